// The front end on hostile input: every statement rule nested far past the limits,
// a file cut off at every token, and random bytes and token soup. Nothing may crash or
// hang, and the parse must end with the statements after the damage still read.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "php_vm/parse/parser_test_support.hpp"

namespace parser_robustness_test {

using php_vm::parser::Parser;
using php_vm::tokenizer::Token;

// Feeds the parser oversized, cut-off and random PHP built in memory and checks that it still
// finishes, without pinning down whole trees. The nesting test goes through the shared parse
// helper and looks only at the last statement, while the other two build a Parser over a token
// vector and require parse() to succeed. The random test also reads the parser's depth counters
// afterwards, since they show whether the levels entered were left again.
struct Nesting {
    std::string_view open;
    std::string_view close;
};

// Each rule wraps `$x;` N times; the statement after the whole construct still parses.
TEST(ParserRobustness, EveryStatementRuleNestedDeep) {
    constexpr std::size_t N = 20'000;
    // An empty close marks a form whose body is one statement, so the single `$x;` ends all its
    // levels at once. Entries such as `else ` and `catch (E $e) {` have no construct in front of
    // them and exercise stray branches, and those with `[function () {` or `public $p = [` nest
    // through expressions too.
    const Nesting rules[] = {
        {"if (1) {", "}"},         {"if (1) ", ""},           {"if (1): ", "endif;"},
        {"if (1) {} else ", ""},   {"if (1) {} elseif (1) ", ""}, {"while (1) ", ""},
        {"while (1): ", "endwhile;"}, {"do {", "} while (1);"}, {"for (;;) ", ""},
        {"for (;;): ", "endfor;"}, {"foreach ($a as $v) ", ""}, {"foreach ($a as $v): ", "endforeach;"},
        {"switch (1) { case 1: ", "}"}, {"switch (1): default: ", "endswitch;"}, {"try {", "} catch (E $e) {}"},
        {"try { } finally {", "}"}, {"function f() {", "}"}, {"class A { function f() {", "} }"},
        {"$f = function () {", "};"}, {"function () {", "};"}, {"static function () {", "};"},
        {"namespace A {", "}"},    {"else ", ""},             {"elseif (1) ", ""},
        {"catch (E $e) {", "}"},   {"else {", "}"},           {"interface I {", "}"},
        {"f(function () {", "});"}, {"$a = [function () {", "}];"}, {"class A { public $p = [", "]; }"},
        {"function f($a = [", "]) {}"}, {"{", "}"},
    };
    for (const auto& rule : rules) {
        std::string code;
        // The spare 32 bytes cover `$x;` and ` $after;`, 11 in all. For `if (1) {` with `}` the
        // loops write 20,000 * 9 = 180,000 characters.
        code.reserve(N * (rule.open.size() + rule.close.size()) + 32);
        for (std::size_t i = 0; i < N; ++i) code += rule.open;
        code += "$x;";
        for (std::size_t i = 0; i < N; ++i) code += rule.close;
        code += " $after;";
        const auto statements = parser_test_support::parse(code);
        // back() on an empty vector is undefined, so this has to stop the test first.
        ASSERT_FALSE(statements.empty()) << rule.open;
        EXPECT_EQ(php_vm::ast::debug(statements.back()), R"(Expression(Variable("after")))") << rule.open;
    }
}

// A script that uses every statement form, cut after each of its tokens: every prefix
// parses, with or without the tokens' Eof.
TEST(ParserRobustness, TruncatedAtEveryToken) {
    // Cutting the token list rather than the text keeps each token whole, so a cut never lands
    // inside `'x.php'`; what is left unfinished is the grammar.
    const auto tokens = parser_test_support::lex(R"(
        namespace A\B; use C\D; const K = 1; label: goto label;
        echo 1, 2; print 3; global $g, ${'h'}; static $s = 1, $t; unset($u[0]);
        include 'x.php'; throw new E();
        if ($a): $b; elseif ($c): $d; else: $e; endif;
        if ($a) { $b; } elseif ($c) $d; else if ($e) {} else { $f; }
        while ($a) { break 1; continue; } while ($a): endwhile;
        do { $x++; } while ($x < 3);
        for ($i = 0, $j = 0; $i < 3; $i++, $j--) {} for (;;): endfor;
        foreach ($a as $k => &$v) {} foreach ($a as $$w): endforeach;
        switch ($a) { case 1: case 2; $b; break; default: $c; } switch ($a): case 1: endswitch;
        try { $a; } catch (\A\B | C $e) { $b; } catch (E) {} finally { $c; }
        function &f(?int $a, A|B &$b = [1, 2], ...$c): ?\R { return $a; }
        $cl = function ($x,) use (&$y, $z): int { return $x; };
        $cf = create_function('$a', 'return $a;');
        abstract class C extends \P implements I, J {
            use T { f as g; }
            public static int $n = 1, $m; const X = 2; var $v;
            abstract protected function f(); public static function list(): static { return new static; }
        }
        interface I { function f(); } trait T { function g() {} }
        [$p, , [$q]] = $r; ?>html<?php $after;
    )");
    for (std::size_t cut = 0; cut <= tokens.size(); ++cut) {
        std::vector<Token> prefix(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(cut));
        Parser bare{.tokens = prefix};
        ASSERT_TRUE(bare.parse()) << cut;
        // Both runs share this vector, so the Eof goes in only after the bare run is done.
        prefix.emplace_back(php_vm::tokenizer::TokenKind::Eof);
        Parser ended{.tokens = prefix};
        ASSERT_TRUE(ended.parse()) << cut;
    }
}

// Random bytes behind an open tag, and random sequences of PHP's own words and signs,
// which reach much deeper into the grammar than bytes do.
TEST(ParserRobustness, RandomBytesAndTokenSoup) {
    // A fixed seed and plain `%` make a failing round repeatable: the standard fixes the output of
    // mt19937, but not that of its distributions.
    std::mt19937 random(20261215);
    const std::string_view words[] = {
        "if", "else", "elseif", "endif", "while", "endwhile", "do", "for", "endfor", "foreach", "endforeach",
        "as", "switch", "case", "default", "endswitch", "try", "catch", "finally", "throw", "function", "fn",
        "static", "abstract", "final", "class", "interface", "trait", "extends", "implements", "use", "namespace",
        "public", "private", "protected", "const", "var", "global", "unset", "echo", "print", "return", "break",
        "continue", "goto", "include", "require_once", "new", "list", "create_function", "eval", "$a", "$$b",
        "${", "a", "\\", "(", ")", "{", "}", "[", "]", ";", ",", ":", "?", "=", "=>", "&", "|", "...", "->",
        "::", "'s'", "1", "?>x<?php ", ".", "+", "**=", "?\?=", "$this",
    };
    for (int round = 0; round < 300; ++round) {
        // The tokenizer is called directly here, so the text must bring its own open tag or it
        // would be read as inline HTML.
        std::string soup = "<?php ";
        const int length = 1 + static_cast<int>(random() % 400);
        for (int i = 0; i < length; ++i) {
            soup += words[random() % std::size(words)];
            // Without the space `$a` and `else` would fuse into one variable, `$aelse`.
            soup += ' ';
        }
        auto tokens = php_vm::tokenizer::Tokenizer{.input = soup}.tokenize();
        ASSERT_TRUE(tokens) << soup;
        Parser parser{.tokens = *tokens};
        ASSERT_TRUE(parser.parse()) << soup;
        // Nonzero here means some path left a level without giving it back, which would bring the
        // nesting limit closer for later statements.
        EXPECT_EQ(parser.depth, 0U) << soup;
        EXPECT_EQ(parser.statement_depth, 0U) << soup;

        std::string bytes = "<?php ";
        // Four bytes per word of the round, so 4 to 1,600, each from 0 to 255 with NUL included.
        for (int i = 0; i < length * 4; ++i) bytes += static_cast<char>(random() & 0xff);
        auto byte_tokens = php_vm::tokenizer::Tokenizer{.input = bytes}.tokenize();
        ASSERT_TRUE(byte_tokens);
        Parser byte_parser{.tokens = *byte_tokens};
        ASSERT_TRUE(byte_parser.parse());
    }
}

}  // namespace parser_robustness_test
