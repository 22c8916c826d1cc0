/*
 * Lexes small PHP sources and compares the resulting tokens with expected lists written by hand.
 * The table tests go through `expect_lexes`, which runs `lex` on a source, appends the closing
 * `Eof` to the expected list, and compares the two as text made by `dump`. Tests that need a
 * deadline, a reused vector or the raw result build a `Tokenizer` themselves. Lexing also touches
 * state kept per thread: the first source lexed after `set_vm_deadline` stays readable through
 * `vm_file_source`, so tests that look at that slot empty it first with another `set_vm_deadline`
 * call.
 */
#include "php_vm/parse/tokenizer.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "php_vm/builtins/registry.hpp"

namespace lexer_test {

using php_vm::tokenizer::Token;
using php_vm::tokenizer::Tokenizer;
using K = php_vm::tokenizer::TokenKind;
using namespace std::string_literals;

// These builders cover the kinds that carry a value. A kind without one is written in the tables
// as a bare `K` value and converts to `Token`.
Token I(std::int64_t v) { return Token::int_literal(v); }
Token F(double v) { return Token::float_literal(v); }
// Takes a `std::string`, so a zero byte survives only when the argument has the `s` suffix, as in
// `"\xff\0"s`; a plain literal would be cut at the first zero.
Token S(std::string bytes) { return Token::string_literal(std::move(bytes)); }
Token Id(std::string text) { return Token::identifier(std::move(text)); }
Token V(std::string text) { return Token::variable(std::move(text)); }
Token H(std::string bytes) { return Token::inline_html(std::move(bytes)); }

// Comparing this text instead of the tokens gives readable failures and is stricter for floats:
// `F(0.0)` equals `F(-0.0)` as a token, but the debug text of the second keeps its sign. A NaN,
// which never equals itself, can still be matched by its text.
std::string dump(const std::vector<Token>& tokens) {
    std::string out;
    for (const auto& t : tokens) {
        if (!out.empty()) out += ", ";
        out += t.debug();
    }
    return out;
}

std::vector<Token> lex(std::string_view source) {
    Tokenizer lexer{.input = source};
    auto tokens = lexer.tokenize();
    // `EXPECT_TRUE` is needed here because the `ASSERT_` macros return without a value and so
    // don't compile in a function that returns one. On failure the empty vector dumps as an empty
    // string, which cannot match an expected list ending in `Eof`, so the caller's check fails
    // too.
    EXPECT_TRUE(tokens.has_value());
    return tokens ? *tokens : std::vector<Token>{};
}

struct LexCase {
    // Owns its bytes, so a row may build its source at run time, and a source with zero bytes
    // needs the `s` suffix.
    std::string source;
    std::vector<Token> expected;  // Eof is implied at the end
};

void expect_lexes(const std::vector<LexCase>& cases) {
    for (const auto& c : cases) {
        std::vector<Token> want = c.expected;
        want.emplace_back(K::Eof);
        EXPECT_EQ(dump(lex(c.source)), dump(want)) << "source: " << c.source;
    }
}

// Pins the numeric order of the kinds at the borders of its groups. A kind inserted in the middle
// shifts those after it: one added between `If` and `KeywordXor` would move `KeywordXor` from 65
// to 66 and fail here.
TEST(TokenizerTokens, OrderNamesAndOrdinals) {
    EXPECT_EQ(Token(K::IntLiteral).ordinal(), 0u);
    EXPECT_EQ(Token(K::VariableVariable).ordinal(), 5u);
    EXPECT_EQ(Token(K::If).ordinal(), 6u);
    EXPECT_EQ(Token(K::KeywordXor).ordinal(), 65u);
    EXPECT_EQ(Token(K::Backslash).ordinal(), 67u);
    EXPECT_EQ(Token(K::NullCoalesceAssign).ordinal(), 107u);
    EXPECT_EQ(Token(K::OpenTag).ordinal(), 124u);
    EXPECT_EQ(Token(K::Eof).ordinal(), 126u);
    std::vector<std::string_view> names;
    // Casting each index to a kind relies on the enumerators being numbered from 0 without gaps.
    for (std::size_t i = 0; i < php_vm::tokenizer::TOKEN_KIND_COUNT; ++i) {
        names.push_back(php_vm::tokenizer::token_kind_name(static_cast<K>(i)));
    }
    EXPECT_EQ(names[33], "Die");
    EXPECT_EQ(names[66], "InlineHtml");
    EXPECT_EQ(names[119], "ObjectOp");
    // Sorting puts equal names side by side, where `adjacent_find` can see them. It has to come
    // after the checks by index above, because it destroys the ordinal order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "names are unique";
}

// Strings and inline HTML print as lists of decimal byte values, while identifiers and variables
// print as quoted, escaped text. Floats keep a `.0` when whole and switch to an exponent for large
// and small values: 0.0001 is written out but 1e-5 is not, and 9999999999999998.0 is written out
// but 1e16 is not.
TEST(TokenizerTokens, DebugTexts) {
    // The smallest 64-bit integer is spelled `-9223372036854775807 - 1` because
    // 9223372036854775808 does not fit a signed 64-bit literal, and the minus sign is applied only
    // after the literal is read.
    const std::pair<Token, std::string> rows[] = {
        {K::Semicolon, "Semicolon"},
        {K::Eof, "Eof"},
        {I(5), "IntLiteral(5)"},
        {I(-9223372036854775807 - 1), "IntLiteral(-9223372036854775808)"},
        {S("hi"), "StringLiteral([104, 105])"},
        {S("\xff\0"s), "StringLiteral([255, 0])"},
        {S(""), "StringLiteral([])"},
        {H("a"), "InlineHtml([97])"},
        {Id("foo"), R"(Identifier("foo"))"},
        {V("a\"b"), R"(Variable("a\"b"))"},
        {F(1.5), "FloatLiteral(1.5)"},
        {F(1.0), "FloatLiteral(1.0)"},
        {F(-0.0), "FloatLiteral(-0.0)"},
        {F(0.1), "FloatLiteral(0.1)"},
        {F(1e16), "FloatLiteral(1e16)"},
        {F(9999999999999998.0), "FloatLiteral(9999999999999998.0)"},
        {F(1e-5), "FloatLiteral(1e-5)"},
        {F(0.0001), "FloatLiteral(0.0001)"},
        {F(1.5e300), "FloatLiteral(1.5e300)"},
        {F(123456789012345680.0), "FloatLiteral(1.2345678901234568e17)"},
        {F(std::numeric_limits<double>::infinity()), "FloatLiteral(inf)"},
        {F(-std::numeric_limits<double>::infinity()), "FloatLiteral(-inf)"},
        {F(std::nan("")), "FloatLiteral(NaN)"},
    };
    for (const auto& [token, text] : rows) EXPECT_EQ(token.debug(), text);
}

// Two tokens are equal only if both kind and value agree, so integer 1 differs from float 1.0 and
// a string differs from inline HTML with the same bytes. Floats follow the usual `double` rules:
// NaN is unequal to itself and the two zeros are equal.
TEST(TokenizerTokens, Equality) {
    EXPECT_NE(I(1), F(1.0));
    EXPECT_NE(F(std::nan("")), F(std::nan("")));
    EXPECT_EQ(F(0.0), F(-0.0));
    EXPECT_EQ(S("ab"), S("ab"));
    EXPECT_NE(S("ab"), H("ab"));
    EXPECT_NE(Id("a"), V("a"));
    EXPECT_EQ(Token(K::Dot), Token(K::Dot));
    EXPECT_NE(Token(K::Dot), Token(K::Comma));
}

// Letters, digits and underscores pass through; a byte outside ASCII becomes `_x` and two
// lowercase hex digits. The two bytes C3 A9 therefore give `_xc3_xa9`, which is the spelling the
// lexer tables expect in names.
TEST(TokenizerTokens, NameText) {
    using php_vm::tokenizer::bytes_to_var_name;
    EXPECT_EQ(bytes_to_var_name("abc_1"), "abc_1");
    EXPECT_EQ(bytes_to_var_name("\xC3\xA9t\xC3\xA9"), "_xc3_xa9t_xc3_xa9");
    EXPECT_EQ(bytes_to_var_name("\xFF"), "_xff");
    EXPECT_EQ(bytes_to_var_name(""), "");
}

// Keywords match whole words in any case, and `exit` shares the kind `Die`. Words such as `true`,
// `null` and `fn` stay identifiers with their spelling kept. Casts and some newer operators have
// no token of their own: `(string)` is three tokens, `<=>` is `LtEq` then `Gt`, and `?->` is
// `Question` then `ObjectOp`.
TEST(TokenizerWords, KeywordsAndIdentifiers) {
    expect_lexes({
        {"<?php exit; DIE; eXiT", {K::Die, K::Semicolon, K::Die, K::Semicolon, K::Die}},
        {"<?php INCLUDE_ONCE Create_Function EchO", {K::IncludeOnce, K::CreateFunction, K::Echo}},
        {"<?php true TRUE null array var fn", {Id("true"), Id("TRUE"), Id("null"), Id("array"), Id("var"), Id("fn")}},
        {"<?php if1 _if if_", {Id("if1"), Id("_if"), Id("if_")}},
        {"<?php (string)$a", {K::OpenParen, Id("string"), K::CloseParen, V("a")}},
        {"<?php ( int /* c */ )", {K::OpenParen, Id("int"), K::CloseParen}},
        {"<?php a<=>b ?->", {Id("a"), K::LtEq, K::Gt, Id("b"), K::Question, K::ObjectOp}},
        {"<?php a\\b", {Id("a"), K::Backslash, Id("b")}},
        {"<?php and OR xor", {K::KeywordAnd, K::KeywordOr, K::KeywordXor}},
        {"<?php \xC3\xA9t\xC3\xA9", {Id("_xc3_xa9t_xc3_xa9")}},
    });
}

// Operators sharing a prefix must be tried longest first, or `**=` would come out as `Power` and
// `Assign`. Two dots match no longer form and give two `Dot` tokens. The backslash in `?\?=` keeps
// the C++ source free of the trigraph for `#` and does not change the string.
TEST(TokenizerOperators, LongestFormFirst) {
    expect_lexes({
        {"<?php !== != ! %= % && &= & ** **= *= * ++ += + -- -= -> -",
         {K::NotIdentical, K::NotEq, K::Exclaim, K::PercentAssign, K::Percent, K::DoubleAmp, K::AmpAssign,
          K::Amp, K::Power, K::PowerAssign, K::StarAssign, K::Star, K::Increment, K::PlusAssign, K::Plus,
          K::Decrement, K::MinusAssign, K::ObjectOp, K::Minus}},
        {"<?php .= ... .. . /= / :: : ; <<= << <= <> < === == => = >= >>= >> >",
         {K::DotAssign, K::Ellipsis, K::Dot, K::Dot, K::Dot, K::SlashAssign, K::Slash, K::DoubleColon, K::Colon,
          K::Semicolon, K::ShiftLeftAssign, K::ShiftLeft, K::LtEq, K::NotEq, K::Lt, K::Identical, K::Eq,
          K::Arrow, K::Assign, K::GtEq, K::ShiftRightAssign, K::ShiftRight, K::Gt}},
        {"<?php ?\?= ?? ? @ [ ] \\ ^= ^ { } |= || | ~ , ( )",
         {K::NullCoalesceAssign, K::DoubleQuestion, K::Question, K::At, K::OpenBracket, K::CloseBracket,
          K::Backslash, K::CaretAssign, K::Caret, K::OpenBrace, K::CloseBrace, K::PipeAssign, K::DoublePipe,
          K::Pipe, K::Tilde, K::Comma, K::OpenParen, K::CloseParen}},
        // Bytes that start no token are dropped.
        {"<?php a \x01\x0b\x0c\x7f b", {Id("a"), Id("b")}},
    });
}

// Tags leave no tag tokens: `<?=` turns into `Echo`, and `?>` only ends the code, without adding a
// semicolon. Text before the first tag is dropped, text after `?>` becomes `InlineHtml` with its
// leading newline kept, and an empty stretch between two tags gives nothing. A `#` or `//` comment
// stops at `?>`, while a block comment hides it. `#[` starts an ordinary line comment.
TEST(TokenizerTags, OpenAndCloseTags) {
    expect_lexes({
        {"<?php echo 1; ?>hello<?php echo 2;",
         {K::Echo, I(1), K::Semicolon, H("hello"), K::Echo, I(2), K::Semicolon}},
        {"lead<?php echo 1;", {K::Echo, I(1), K::Semicolon}},
        {"<?php echo 1 ?><?= $a ?>x", {K::Echo, I(1), K::Echo, V("a"), H("x")}},
        {"<?php a ?>\nb", {Id("a"), H("\nb")}},
        {"<?PHP echo 1;", {Id("PHP"), K::Echo, I(1), K::Semicolon}},
        {"<?xml version=\"1.0\"?>", {Id("xml"), Id("version"), K::Assign, S("1.0")}},
        {"<?phpecho 1;", {K::Echo, I(1), K::Semicolon}},
        {"<?php a; <?php // c\nb;",
         {Id("a"), K::Semicolon, K::Slash, K::Slash, Id("c"), Id("b"), K::Semicolon}},
        {"<?php a <? b <?= c", {Id("a"), Id("b"), K::Echo, Id("c")}},
        {"<?php a <?", {Id("a")}},
        {"<?php a ?>", {Id("a")}},
        {"<?php a # c ?> b", {Id("a"), H(" b")}},
        {"<?php a // c ?>b<?php d", {Id("a"), H("b"), Id("d")}},
        {"<?php a /* ?> */ b", {Id("a"), Id("b")}},
        {"<?php a /* note", {Id("a")}},
        {"<?php a #[Attr] b", {Id("a")}},
    });
}

// A source with no open tag can still be lexed as code, and these rows fix when. Those starting
// with `$`, `@`, a word or a comment are, also after a UTF-8 byte order mark, while a bare number
// or blank text yields only `Eof`. A closing `</script>` is cut off even with whitespace after it.
// Sources starting with markup mostly give nothing, but `<html> $a; </html>` loses its outer tags
// and keeps the statement.
TEST(TokenizerTags, CodeWithoutOpenTag) {
    expect_lexes({
        {"$a = 1;", {V("a"), K::Assign, I(1), K::Semicolon}},
        {"<html> $a; </html>", {V("a"), K::Semicolon}},
        {"<html><body>$a", {}},
        {"hello world", {Id("hello"), Id("world")}},
        {"123", {}},
        {"", {}},
        {"   ", {}},
        {"\xEF\xBB\xBF$a;", {V("a"), K::Semicolon}},
        {"@f();", {K::At, Id("f"), K::OpenParen, K::CloseParen, K::Semicolon}},
        {"// c\n$a", {V("a")}},
        {"$a = 1; </script>", {V("a"), K::Assign, I(1), K::Semicolon}},
        {"$a = 1; </script>  \n", {V("a"), K::Assign, I(1), K::Semicolon}},
        {"$a < b >", {V("a"), K::Lt, Id("b"), K::Gt}},
        {"</a>$x>", {}},
        {"<a", {}},
    });
}

// The word itself is the last token before `Eof`, in its own spelling; the parentheses and
// semicolon after it are not emitted. What follows is data, so an unclosed quote there does no
// harm. The match is on the whole word, which is why `__halt_compilers` lexes on as a normal name.
TEST(TokenizerHaltCompiler, StopsLexingInAnyCase) {
    expect_lexes({
        {"<?php __halt_compiler(); junk $x", {Id("__halt_compiler")}},
        {"<?php __HALT_COMPILER(); junk $x", {Id("__HALT_COMPILER")}},
        {"<?php a; __Halt_Compiler ( ) ; 'unterminated", {Id("a"), K::Semicolon, Id("__Halt_Compiler")}},
        {"<?php __halt_compiler", {Id("__halt_compiler")}},
        {"<?php __halt_compilers(); b", {Id("__halt_compilers"), K::OpenParen, K::CloseParen, K::Semicolon, Id("b")}},
    });
}

// Two dollars make one `VariableVariable` and lexing goes on after them, so `$$a` leaves the
// identifier `a` but `$$$a` leaves the variable `$a`. Before a brace one dollar is enough, even
// with spaces or a comment between. A dollar that starts none of these forms becomes the string
// `$`.
TEST(TokenizerVariables, DollarForms) {
    expect_lexes({
        {"<?php $", {S("$")}},
        {"<?php $ ;", {S("$"), K::Semicolon}},
        {"<?php $$a", {K::VariableVariable, Id("a")}},
        {"<?php $$$a", {K::VariableVariable, V("a")}},
        {"<?php ${a}", {K::VariableVariable, K::OpenBrace, Id("a"), K::CloseBrace}},
        {"<?php $ {a}", {K::VariableVariable, K::OpenBrace, Id("a"), K::CloseBrace}},
        {"<?php $/* c */{a}", {K::VariableVariable, K::OpenBrace, Id("a"), K::CloseBrace}},
        {"<?php $1a", {V("1a")}},
        {"<?php $\xC3\xA9t\xC3\xA9", {V("_xc3_xa9t_xc3_xa9")}},
    });
}

// A literal ends at the first character that does not fit, and the rest is lexed anew: `0128` is
// octal 012, which is 10, and then 8. Yet `089` is decimal 89, and a fraction or exponent makes a
// number with a leading zero a decimal float. A missing exponent gives 0.0, and a bare `0x` or
// `0b` gives 0. The sign is always a separate token.
TEST(TokenizerNumbers, Forms) {
    // The limit is the same in each base: 2^63 - 1 stays an integer and 2^63 becomes a float. In
    // the binary row the expected value is 2^63 - 1024, as doubles just below 2^63 lie 1024 apart.
    expect_lexes({
        {"<?php 0x1F 0XfF 0777 0b101 0B11", {I(31), I(255), I(511), I(5), I(3)}},
        {"<?php 0128", {I(10), I(8)}},
        {"<?php 1. .5 1.e3", {I(1), K::Dot, F(0.5), I(1), K::Dot, Id("e3")}},
        {"<?php 017.5 012e3 089 0o17", {F(17.5), F(12000.0), I(89), I(0), Id("o17")}},
        {"<?php 1e 1e+ 1e3 1E-2 2.5e+1", {F(0.0), F(0.0), F(1000.0), F(0.01), F(25.0)}},
        {"<?php 1_000 -5", {I(1), Id("_000"), K::Minus, I(5)}},
        {"<?php 0x 0b", {I(0), I(0)}},
        {"<?php 9223372036854775807 0x7FFFFFFFFFFFFFFF 0777777777777777777777",
         {I(9223372036854775807), I(9223372036854775807), I(9223372036854775807)}},
        // Too large for 64 bits: a float.
        {"<?php 9223372036854775808 0x8000000000000000 01000000000000000000000",
         {F(9223372036854775808.0), F(9223372036854775808.0), F(9223372036854775808.0)}},
        // Binary digits are added in double arithmetic the way PHP does it, which
        // lands one step below 2^63 here.
        {"<?php 0b1000000000000000000000000000000000000000000000000000000000000000",
         {F(std::bit_cast<double>(std::uint64_t{0x43dfffffffffffff}))}},
        {"<?php 1e999", {F(std::numeric_limits<double>::infinity())}},
        {"<?php " + std::string(400, '9'), {F(std::numeric_limits<double>::infinity())}},
    });
}

// Single quotes undo only `\'` and `\\`; in `\d` the backslash stays. If the closing quote is
// missing, the string and the rest of the source give no token, but tokens before it remain.
// Backticks differ on both counts: nothing inside is unescaped or interpolated, and an unclosed
// one returns the text read so far.
TEST(TokenizerStrings, SingleQuotedAndBacktick) {
    expect_lexes({
        {R"(<?php 'a\'b\\c\d\\' '\')", {S("a'b\\c\\d\\")}},
        {"<?php 'a\nb' 'x'", {S("a\nb"), S("x")}},
        {"<?php 'abc", {}},
        {"<?php f('abc", {Id("f"), K::OpenParen}},
        {"<?php `a\\`b`", {S("a\\`b")}},
        {"<?php `ls $x", {S("ls $x")}},
        {"<?php `a\\", {S("a\\")}},
    });
}

// `\x` takes one or two hex digits, so `\x4G` is byte 4 and a `G`. Octal takes up to three digits
// and keeps the low eight bits: `\400` is 256 and becomes 0, `\777` is 511 and becomes 255. A
// braced code point that is empty, not hex, a surrogate or above 10FFFF becomes U+FFFD. Unknown
// escapes keep their backslash.
TEST(TokenizerStrings, DoubleQuotedEscapes) {
    // Some expected literals are split, as in `"\x01" "8"`, because a C++ hex escape swallows
    // every hex digit that follows it.
    expect_lexes({
        {R"(<?php "\"\$\\\e\f\n\r\t\v")", {S("\"$\\\x1b\f\n\r\t\v")}},
        {R"(<?php "\x41\X4a\x4G\xg\101\0\400\777\18")", {S("AJ\x04G\\xgA\0"s + "\0\xff\x01" "8"s)}},
        {R"(<?php "\u{41}\u{e9}\u{1F600}\u{0000041}")", {S("A\xC3\xA9\xF0\x9F\x98\x80" "A")}},
        {R"(<?php "\u{D800}\u{110000}\u{}\u{zz}\u41")", {S("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\\u41")}},
        {R"(<?php "\q\'\{\`")", {S("\\q\\'\\{\\`")}},
        {"<?php \"\\", {}},
        {"<?php \"abc", {}},
        {"<?php \"\"", {S("")}},
    });
}

// The parts of a string are joined with `Dot`, and empty text parts are left out, so `"$b"` is
// just the variable. A braced form drops its braces and may chain several indexes, where a bare
// word lexes as in code: `[if]` gives `If` and `[k]` an identifier.
TEST(TokenizerStrings, Interpolation) {
    // A braced form that does not fit is backed out of, and its brace becomes text. `{$a[ 1 ]}`
    // fails on the space, so `{` is text, `$a` is read as a simple variable and `[ 1 ]}` is text
    // again. With `[-1]` the braced form also fails, but the simple form that follows accepts the
    // index. A quote left open inside the braces runs over the closing double quote, so the whole
    // string gives no token.
    expect_lexes({
        {R"(<?php "a$b c")", {S("a"), K::Dot, V("b"), K::Dot, S(" c")}},
        {R"(<?php "$b")", {V("b")}},
        {R"(<?php "{$b}{$c}")", {V("b"), K::Dot, V("c")}},
        {R"(<?php "a{$b[1]}c")", {S("a"), K::Dot, V("b"), K::OpenBracket, I(1), K::CloseBracket, K::Dot, S("c")}},
        {R"(<?php "{$b['k']["x\n"][$i][if][k]}")",
         {V("b"), K::OpenBracket, S("k"), K::CloseBracket, K::OpenBracket, S("x\n"), K::CloseBracket,
          K::OpenBracket, V("i"), K::CloseBracket, K::OpenBracket, K::If, K::CloseBracket, K::OpenBracket,
          Id("k"), K::CloseBracket}},
        {R"(<?php "{$a[1}")", {V("a"), K::OpenBracket, I(1)}},
        {R"(<?php "{$a[ 1 ]}")", {S("{"), K::Dot, V("a"), K::Dot, S("[ 1 ]}")}},
        {R"(<?php "{$a[-1]}")", {S("{"), K::Dot, V("a"), K::OpenBracket, I(-1), K::CloseBracket, K::Dot, S("}")}},
        {R"(<?php "{$ x}")", {S("{$ x}")}},
        {R"(<?php "${b}")", {V("b")}},
        {R"(<?php "${'b'}")", {V("b")}},
        {R"(<?php "${"b\x41"}")", {V("bA")}},
        {"<?php \"${'\xff'}\"", {V("\xEF\xBF\xBD")}},
        {R"(<?php "${$b}")", {K::VariableVariable, Id("b")}},
        {R"(<?php "${$b[0]}")", {K::VariableVariable, Id("b"), K::OpenBracket, I(0), K::CloseBracket}},
        {R"(<?php "${$b x")", {S("${"), K::Dot, V("b"), K::Dot, S(" x")}},
        {R"(<?php "${'b' x")", {S("${'b' x")}},
        {R"(<?php "${'b")", {}},
        {R"(<?php "{$a['b}")", {}},
        {R"(<?php "$1 $ x $")", {S("$1 $ x $")}},
        {R"(<?php "\$a \{$b}")", {S("$a \\{"), K::Dot, V("b"), K::Dot, S("}")}},
    });
}

// Simple interpolation reads one index or one property after the name, as PHP does.
TEST(TokenizerStrings, SimpleIndexAndProperty) {
    // Only an index in plain decimal form that fits 64 bits is an integer; `-0`, `01`, `0x1A` and
    // 9223372036854775808 stay strings. A bare word is a string too, even `if`, unlike in the
    // braced form. One index or property is read and the rest is text, so `$a[0][1]` ends in the
    // string `[1]`. An index that is empty, unclosed or holds a space, or an arrow with no name
    // after it, is also left as text.
    expect_lexes({
        {R"(<?php "$b[1] x")", {V("b"), K::OpenBracket, I(1), K::CloseBracket, K::Dot, S(" x")}},
        {R"(<?php "$a[0][1]")", {V("a"), K::OpenBracket, I(0), K::CloseBracket, K::Dot, S("[1]")}},
        {R"(<?php "$a[key]")", {V("a"), K::OpenBracket, S("key"), K::CloseBracket}},
        {R"(<?php "$a[if]")", {V("a"), K::OpenBracket, S("if"), K::CloseBracket}},
        {R"(<?php "$a[$i]")", {V("a"), K::OpenBracket, V("i"), K::CloseBracket}},
        {R"(<?php "$a[-3]")", {V("a"), K::OpenBracket, I(-3), K::CloseBracket}},
        {R"(<?php "$a[-0] $a[01] $a[0x1A] $a[1_0]")",
         {V("a"), K::OpenBracket, S("-0"), K::CloseBracket, K::Dot, S(" "), K::Dot, V("a"), K::OpenBracket,
          S("01"), K::CloseBracket, K::Dot, S(" "), K::Dot, V("a"), K::OpenBracket, S("0x1A"), K::CloseBracket,
          K::Dot, S(" "), K::Dot, V("a"), K::OpenBracket, S("1_0"), K::CloseBracket}},
        {R"(<?php "$a[9223372036854775808]")", {V("a"), K::OpenBracket, S("9223372036854775808"), K::CloseBracket}},
        {R"(<?php "$a[ 0] $a[] $a[0 $a[$]")", {V("a"), K::Dot, S("[ 0] "), K::Dot, V("a"), K::Dot, S("[] "),
                                                K::Dot, V("a"), K::Dot, S("[0 "), K::Dot, V("a"), K::Dot, S("[$]")}},
        {R"(<?php "$a[")", {V("a"), K::Dot, S("[")}},
        {R"(<?php "$a->b")", {V("a"), K::ObjectOp, Id("b")}},
        {R"(<?php "$a->b->c $a-> $a->1")",
         {V("a"), K::ObjectOp, Id("b"), K::Dot, S("->c "), K::Dot, V("a"), K::Dot, S("-> "), K::Dot, V("a"),
          K::Dot, S("->1")}},
        {R"(<?php "{$b->c}")", {S("{"), K::Dot, V("b"), K::ObjectOp, Id("c"), K::Dot, S("}")}},
        {R"(<?php "$a-")", {V("a"), K::Dot, S("-")}},
    });
}

// The line break before the closing label is not part of the body, and a semicolon directly after
// the label is consumed with it; one on the next line stays a token. The label may be indented,
// but `EOT,` and `EOTX` do not close the body. A body with no label runs to the end of the source.
// Quoting the label with single quotes turns off escapes and interpolation, and in the other forms
// `\"` keeps its backslash.
TEST(TokenizerHeredoc, BodiesAndLabels) {
    expect_lexes({
        {"<?php <<<EOT\nabc $b\n  xyz\nEOT;\necho 1;",
         {S("abc "), K::Dot, V("b"), K::Dot, S("\n  xyz"), K::Echo, I(1), K::Semicolon}},
        {"<?php <<<\"EOT\"\na\\tb {$c[0]}\nEOT\n;",
         {S("a\tb "), K::Dot, V("c"), K::OpenBracket, I(0), K::CloseBracket, K::Semicolon}},
        {"<?php <<<'EOT'\na\\tb $c\nEOT;", {S("a\\tb $c")}},
        {"<?php <<<EOT\nsay \\\"hi\\\" \"x\"\nEOT;", {S("say \\\"hi\\\" \"x\"")}},
        {"<?php <<<EOT\r\nline\r\n  EOT;\r\nx", {S("line"), Id("x")}},
        {"<?php <<<EOT\nEOT,\nEOTX\nEOT", {S("EOT,\nEOTX")}},
        {"<?php <<<EOT\nEOT;", {S("")}},
        {"<?php <<<EOT\nunterminated $x\n", {S("unterminated "), K::Dot, V("x")}},
        {"<?php <<<EOT", {S("")}},
        {"<?php <<<EOT junk", {S("")}},
        {"<?php <<< EOT\n", {Id("EOT")}},
        {"<?php <<<'-x", {K::Minus, Id("x")}},
        {"<?php <<<EOT\n${'x\nEOT;\nb;", {Id("b"), K::Semicolon}},
    });
}

TEST(TokenizerUtf16, LittleEndianWithByteOrderMark) {
    // Prefixes the little-endian mark FF FE and widens each character with a zero high byte, which
    // is correct for ASCII input only.
    auto utf16 = [](std::string_view ascii) {
        std::string out = "\xFF\xFE";
        for (char c : ascii) {
            out.push_back(c);
            out.push_back('\0');
        }
        return out;
    };
    php_vm::builtins::set_vm_deadline(std::nullopt);
    // U+20AC is stored low byte first, as AC 20, and comes out as `?`. The second `utf16` call
    // adds its own byte order mark, which `substr(2)` removes so that only one stands at the
    // front.
    std::string euro = utf16("$a='") + "\xAC\x20" + utf16("';").substr(2) + "x";  // odd final byte dropped
    expect_lexes({
        {utf16("$a=1;"), {V("a"), K::Assign, I(1), K::Semicolon}},
        {euro, {V("a"), K::Assign, S("?"), K::Semicolon}},
        {"\xFE\xFF\0$\0a"s, {}},
    });
    // The table above has already filled the slot with its first source, and only an empty slot
    // takes a new text. The check below shows that the converted text is kept, not the UTF-16
    // bytes.
    php_vm::builtins::set_vm_deadline(std::nullopt);
    (void)lex(utf16("<?php echo 1;"));
    ASSERT_TRUE(php_vm::builtins::vm_file_source());
    EXPECT_EQ(*php_vm::builtins::vm_file_source(), "<?php echo 1;");
    php_vm::builtins::set_vm_deadline(std::nullopt);
}

TEST(TokenizerScriptSource, FirstTextOfARunIsKept) {
    using namespace php_vm::builtins;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    // Setting a deadline also empties the slot, which earlier tests on this thread may have
    // filled.
    set_vm_deadline(deadline);
    EXPECT_EQ(vm_deadline(), deadline);
    EXPECT_FALSE(vm_file_source());
    const std::string script = "lead <?php eval('x');";
    (void)lex(script);
    (void)lex("<?php x;");
    ASSERT_TRUE(vm_file_source());
    EXPECT_EQ(*vm_file_source(), script);
    // Holds on to the text across the next `set_vm_deadline`, which empties the slot itself.
    const auto held = vm_file_source();
    set_vm_deadline(std::nullopt);
    EXPECT_FALSE(vm_file_source());
    EXPECT_FALSE(vm_deadline());
    EXPECT_EQ(*held, script) << "a reader keeps its copy after the slot is emptied";
    (void)lex("<?php y;");
    ASSERT_TRUE(vm_file_source());
    EXPECT_EQ(*vm_file_source(), "<?php y;");

    // The slot and the deadline belong to the thread: another thread sees neither and
    // keeps its own text.
    std::string other_text;
    // Starts as true so that the check fails if the thread never stores its answer.
    bool other_saw_ours = true;
    std::thread other([&] {
        other_saw_ours = vm_file_source() != nullptr || vm_deadline().has_value();
        (void)lex("<?php other;");
        other_text = vm_file_source() ? *vm_file_source() : "";
    });
    // The thread writes both locals without a lock, so they may be read only after the join.
    other.join();
    EXPECT_FALSE(other_saw_ours);
    EXPECT_EQ(other_text, "<?php other;");
    EXPECT_EQ(*vm_file_source(), "<?php y;");
    // Leaves the slot and the deadline empty for the tests that run later on this thread.
    set_vm_deadline(std::nullopt);
}

TEST(TokenizerDeadline, PassedDeadlineIsATimeout) {
    // Already a second old, so the outcome does not depend on how fast the machine is.
    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    std::string long_html(100'000, 'x');
    const std::string sources[] = {
        "<?php echo 1;",          // the first open-tag scan reads the clock at once
        "$a = 1;",                // no open tag at all
        long_html + "<?php a;",  // the tag lies beyond the first clock stride
        "<?php " + std::string(5000, ';'),
    };
    for (const auto& source : sources) {
        Tokenizer lexer{.input = source};
        auto tokens = lexer.tokenize_with_deadline(past);
        // Must be an assertion, since `error()` may be read only when there is no value. The
        // message is cut to 40 characters because one source is over 100,000 bytes long.
        ASSERT_FALSE(tokens.has_value()) << source.substr(0, 40);
        EXPECT_EQ(tokens.error(), php_vm::value::VmError::timeout());
    }
    Tokenizer lexer{.input = "<?php echo 1;"};
    auto tokens = lexer.tokenize_with_deadline(std::chrono::steady_clock::now() + std::chrono::hours(1));
    ASSERT_TRUE(tokens.has_value());
    // `Echo`, the integer, `Semicolon` and `Eof`; unlike in the tables, the end token is counted
    // here.
    EXPECT_EQ(tokens->size(), 4u);
}

// A script with every construct, cut after each byte, and seeded random byte soup:
// the lexer always ends with one Eof and never emits a tag token.
TEST(TokenizerRobustness, TruncatedAndRandomInputs) {
    // Packs comments, both heredoc kinds, interpolation forms, number bases and tags together, so
    // that a cut can fall inside each of them.
    const std::string script =
        "lead<?php /* c */ # x\n$a = \"x{$b['k'][1]}y$c[0]$d->e${f}${'g'}${$h}\\u{41}\\x41\\101\";\n"
        "$s = 'q\\'z'; $t = `ls`; $n = 0x1F + 0777 + 0b1 + 1.5e3 + .5;\n"
        "echo <<<EOT\nbody $a[1] {$b}\nEOT;\n$w = <<<'N'\nraw\nN;\n"
        "if ($a <=> $b ?? $c) { $$x = ${y}; } ?>html<?= $z ?>tail<? __halt_compiler(); junk";
    // A lambda returning nothing, so the `ASSERT_` macros may be used. They leave only this call,
    // and the loops go on with the next input.
    auto check = [](std::string_view source) {
        Tokenizer lexer{.input = source};
        auto tokens = lexer.tokenize();
        ASSERT_TRUE(tokens.has_value());
        ASSERT_FALSE(tokens->empty());
        EXPECT_EQ(tokens->back().kind, K::Eof);
        for (std::size_t i = 0; i + 1 < tokens->size(); ++i) {
            const auto kind = (*tokens)[i].kind;
            ASSERT_TRUE(kind != K::Eof && kind != K::OpenTag && kind != K::CloseTag);
        }
    };
    // Includes both ends: cut 0 is the empty source and the last cut is the whole script.
    for (std::size_t cut = 0; cut <= script.size(); ++cut) check(std::string_view(script).substr(0, cut));

    std::mt19937 rng(20261215);
    // The `s` suffix is required: without it the string would end at `\x00` and lose the
    // characters behind it. Characters are drawn one by one, so the repeated `<` only makes tags
    // and heredocs more likely.
    const std::string alphabet = "<?php=$'\"`\\{}[]()-> \n\r\t;#/*.0123456789xeEbuaAz_\xC3\xFF\x00<<<EOT"s;
    // Both bounds of this distribution are inclusive, hence the `- 1`.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<std::size_t> length(0, 200);
    for (int round = 0; round < 3000; ++round) {
        // Even rounds start inside code; odd rounds test the search for an open tag and the
        // handling of sources without one.
        std::string source = round % 2 == 0 ? "<?php " : "";
        const std::size_t len = length(rng);
        for (std::size_t i = 0; i < len; ++i) source.push_back(alphabet[pick(rng)]);
        check(source);
    }
}

// Strings whose forms back up over what they read (a braced index holding a comment
// that never closes, a line comment) must still be read in one pass, not once per form.
TEST(TokenizerRobustness, BackingUpFormsStayLinear) {
    std::string block = "<?php \"";
    std::string line = "<?php \"";
    // Each opening starts a comment that runs on to the end. Rescanning it for every opening would
    // read about 30,000 times an average of 90,000 bytes in `block`, some 2.7 billion steps.
    for (int i = 0; i < 30'000; ++i) {
        block += "{$a[/*";
        line += "{$a[#";
    }
    block += "\";";
    line += "\";";
    for (const auto& source : {block, line}) {
        Tokenizer lexer{.input = source};
        // The limit is generous on purpose: one pass is far below it on a slow machine, and
        // running past it is reported as an error.
        auto tokens = lexer.tokenize_with_deadline(std::chrono::steady_clock::now() + std::chrono::minutes(5));
        ASSERT_TRUE(tokens.has_value());
        EXPECT_EQ(tokens->back().kind, K::Eof);
    }
}

// Lexing into a vector an earlier call left gives the tokens a new vector gets,
// whatever that vector still held, and builds them in its storage.
TEST(TokenizerStorage, ReusedVectorGivesTheSameTokens) {
    const std::vector<std::string> sources = {
        "",
        "<?php",
        "<?php $a = 'x' . \"y{$b[0]}\" ; ?>tail<?= $c ?>",
        "no open tag at all",
        "<?php echo <<<EOT\nline $v\nEOT;\n__halt_compiler(); junk",
        "\xFF\xFE<\0?\0p\0h\0p\0 \0$\0x\0;\0"s,  // UTF-16LE, lexed through a converted copy
        "<?php " + std::string(5000, ';'),
    };
    std::vector<Token> storage;
    // The second pass starts with a vector that has already been through every source.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& source : sources) {
            SCOPED_TRACE(source.substr(0, 40));
            // Strings of 100 bytes are too long for the small-string buffer, so the leftovers own
            // heap memory that must be released or replaced properly.
            storage.assign(3, Token::string_literal(std::string(100, 'z')));  // leftovers must go
            // The largest source gives 5,001 tokens, 5,000 semicolons and `Eof`, so 8,192 slots
            // rule out a reallocation. This must come before `data()` is read, as `reserve` itself
            // may move the buffer.
            storage.reserve(8192);
            const Token* const kept = storage.data();
            Tokenizer reusing{.input = source, .storage = &storage};
            auto reused = reusing.tokenize();
            ASSERT_TRUE(reused.has_value());
            EXPECT_EQ(dump(*reused), dump(lex(source)));
            // The same address shows that the tokens were built in the given vector and handed
            // over by a move, not copied.
            EXPECT_EQ(reused->data(), kept);
            // Brings the buffer back for the next round, since the result had taken it over.
            storage = std::move(*reused);
        }
    }
}

}  // namespace lexer_test
