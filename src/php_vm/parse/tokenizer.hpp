#pragma once
// php_vm::tokenizer: the PHP lexer of the sandbox. It turns the bytes of a script, or of
// a code string the script runs, into the tokens the parser reads:
//
//   php_vm::tokenizer::Tokenizer lexer{.input = code};
//   auto tokens = lexer.tokenize_with_deadline(run_deadline);   // ends with Eof, or Timeout
//
// The lexer never fails on bad input: code with or without an open tag, truncated or
// mixed with HTML, UTF-16LE with a byte-order mark; what it cannot read it drops.
// Interpolated strings come out split into a concatenation («"a$b"» is "a" . $b), so
// the parser never sees string syntax. Its only error is running out of time, and then
// no token is returned at all.
//
// On the way it hands the script text to the builtin library's per-thread source slot
// (php_vm::builtins::set_script_source), which keeps the first text of a run.
//
// Threads: a Tokenizer is used by one thread for one call; it borrows `input`, which
// must outlive the call. Tokens own their payloads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "php_vm/value.hpp"
#include "utils/display.hpp"

namespace php_vm::tokenizer {

// The token kinds, in the fixed order the parser's tables index by (see
// Token::ordinal). Payloads: IntLiteral the integer, FloatLiteral the double,
// StringLiteral and InlineHtml arbitrary bytes, Identifier and Variable name text
// (ASCII when it comes from source bytes: see bytes_to_var_name). Every other kind
// carries nothing.
enum class TokenKind : std::uint8_t {
    IntLiteral, FloatLiteral, StringLiteral, Identifier, Variable, VariableVariable,
    // Keywords, matched in any letter case over the whole word.
    If, Else, ElseIf, While, For, ForEach, As, Do, Return, Function, Eval, Assert, Echo, Print,
    Define, List, Switch, Case, Default, Break, Continue, Goto, Global, Static, Isset, Unset,
    Empty, Die, CreateFunction, Class, Interface, Trait, Abstract, Extends, Implements, Try,
    Catch, Finally, Throw, Final, Namespace, Use, Instanceof, New, Include, IncludeOnce,
    Require, RequireOnce, EndIf, EndWhile, EndFor, EndForEach, EndSwitch, Public, Private,
    Protected, Const, KeywordAnd, KeywordOr, KeywordXor,
    // The text between a close tag and the next open tag.
    InlineHtml,
    // Operators and punctuation.
    Backslash, Ellipsis, Plus, Minus, Star, Power, Slash, Percent, Dot, Amp, Pipe, Caret,
    Tilde, Exclaim, At, DoubleAmp, DoublePipe, ShiftLeft, ShiftRight, Eq, NotEq, Identical,
    NotIdentical, Lt, Gt, LtEq, GtEq, Assign, PlusAssign, MinusAssign, StarAssign,
    SlashAssign, DotAssign, AmpAssign, PipeAssign, CaretAssign, PercentAssign,
    ShiftLeftAssign, ShiftRightAssign, PowerAssign, NullCoalesceAssign, Increment, Decrement,
    OpenParen, CloseParen, OpenBracket, CloseBracket, OpenBrace, CloseBrace, Semicolon, Comma,
    Arrow, ObjectOp, DoubleColon, Question, Colon, DoubleQuestion,
    // OpenTag and CloseTag are never emitted: the lexer consumes open tags and turns a
    // close tag into the InlineHtml that follows it. Every token vector ends with Eof.
    OpenTag, CloseTag, Eof,
};

inline constexpr std::size_t TOKEN_KIND_COUNT = 127;
static_assert(static_cast<std::size_t>(TokenKind::Eof) + 1 == TOKEN_KIND_COUNT);
static_assert(static_cast<std::size_t>(TokenKind::InlineHtml) == 66);
static_assert(static_cast<std::size_t>(TokenKind::DoubleQuestion) == 123);

// The kind's name as the debug text shows it ("Semicolon", "IntLiteral").
std::string_view token_kind_name(TokenKind kind);

struct Token {
    TokenKind kind = TokenKind::Eof;
    union {
        std::int64_t int_value = 0;  // IntLiteral
        double float_value;          // FloatLiteral
    };
    std::string text;  // StringLiteral, InlineHtml: bytes; Identifier, Variable: name text

    Token() = default;
    Token(TokenKind k) : kind(k) {}  // NOLINT: a unit token reads best as its kind

    static Token int_literal(std::int64_t v) {
        Token t(TokenKind::IntLiteral);
        t.int_value = v;
        return t;
    }
    static Token float_literal(double v) {
        Token t(TokenKind::FloatLiteral);
        t.float_value = v;
        return t;
    }
    static Token with_text(TokenKind k, std::string s) {
        Token t(k);
        t.text = std::move(s);
        return t;
    }
    static Token string_literal(std::string bytes) { return with_text(TokenKind::StringLiteral, std::move(bytes)); }
    static Token identifier(std::string name) { return with_text(TokenKind::Identifier, std::move(name)); }
    static Token variable(std::string name) { return with_text(TokenKind::Variable, std::move(name)); }
    static Token inline_html(std::string bytes) { return with_text(TokenKind::InlineHtml, std::move(bytes)); }

    // The kind's position in the fixed order, for tables indexed by token.
    constexpr std::size_t ordinal() const { return static_cast<std::size_t>(kind); }
    bool is(TokenKind k) const { return kind == k; }

    // «IntLiteral(5)», «FloatLiteral(1.5)», «StringLiteral([104, 105])»,
    // «Identifier("foo")», «Semicolon».
    std::string debug() const;

    // Same kind and equal payload; floats compare as IEEE doubles (NaN is unequal to
    // itself, 0.0 equals -0.0).
    friend bool operator==(const Token& a, const Token& b);
};

// The text of a name's bytes: unchanged when all are ASCII, else every byte from 0x80
// written as "_x" and two lower-case hex digits («été» gives "_xc3_xa9t_xc3_xa9").
std::string bytes_to_var_name(std::string_view bytes);
// The same in two steps, for a caller that must know the size before the text is
// made: the bytes from 0x80 in `bytes`, the size of the spelled text, the text.
std::size_t high_name_bytes(std::string_view bytes);
constexpr std::size_t spelled_name_size(std::size_t size, std::size_t high) { return size + 3 * high; }
std::string spelled_name(std::string_view bytes, std::size_t high);

using Deadline = std::optional<std::chrono::steady_clock::time_point>;
using TokenResult = std::expected<std::vector<Token>, value::VmError>;

// The lexer record, built in place: `Tokenizer lexer{.input = code};`. Serves one call.
struct Tokenizer {
    std::string_view input;      // the code; its end may move earlier once (a trailing "</tag>")
    // A vector to build the tokens in, taken over with the capacity an earlier call
    // left it (its elements are dropped first): a caller that lexes script after
    // script reuses memory it has already touched. None: a new vector.
    std::vector<Token>* storage = nullptr;
    std::size_t pos = 0;         // the next byte to read
    std::vector<Token> pending;  // produced, not yet delivered: an "<?=" Echo, split string parts
    Deadline deadline;           // set by tokenize_with_deadline; none means no time limit
    // Bytes asked of the thread's run (run_memory::allow) for every token there will be
    // room for, before the token storage grows: the token and what a caller will build
    // from it. A run that has not the memory ends the lexing with MemoryLimit. 0: the
    // run is not asked.
    std::size_t run_bytes_per_token = 0;
    // While the run is asked: the heap bytes of the tokens' texts so far. The run is
    // asked for them twice beside the tokens (the tokens' copy and the tree's), before
    // a name is spelled out longer than its source bytes and as the texts grow; a
    // caller that keeps a tree charges them once more for it.
    std::size_t text_bytes = 0;
    bool text_refused = false;  // a name's text was refused: the run is out of memory

    // Where the last comments scanned end, so that a comment read again (after a string
    // form that backs up) costs nothing: from any position in [from, to) a line comment
    // ends at `to`; a block comment opened at or after `block_from` closes at
    // `block_close` ("*/", npos when there is none), if it opens no later than
    // `block_close` - 2.
    struct CommentMemo {
        std::size_t line_from = 0, line_to = 0;
        std::size_t block_from = std::string_view::npos, block_close = 0;
    };
    CommentMemo comment_memo;

    // A reader that could not read its construct; what it consumed stays consumed.
    struct ReadFailure {};
    template <typename T>
    using Read = std::expected<T, ReadFailure>;

    struct OpenTagScan {
        std::string_view skipped;  // the bytes before the tag (all of them when none was found)
        bool found = false;
        bool timed_out = false;    // the deadline passed during the scan
    };

    // The whole input as tokens ending with Eof, or Timeout (and then no token).
    TokenResult tokenize_with_deadline(Deadline run_deadline);
    TokenResult tokenize() { return tokenize_with_deadline(std::nullopt); }

    // The readers; each starts at `pos` and leaves it just after what it consumed.
    void skip_whitespace_and_comments();
    OpenTagScan skip_to_php_open();
    Token read_identifier();
    Token read_number();
    Read<Token> read_single_quoted_string();
    Read<Token> read_double_quoted_string();
    Read<std::optional<Token>> read_interpolation_index();
    // Just after "<<<".
    Read<Token> read_heredoc();

private:
    bool deadline_passed() const;
    void apply_no_open_tag_rule();
    TokenResult run_main_loop();
    // Appends one token read at `pos` by its first byte; false (nothing appended) for a
    // byte that starts no token or a reader that failed.
    bool lex_one(std::vector<Token>& out);
    Token read_variable();
    Token read_backtick_string();
    // `quote` is the string's own quote, the one a backslash turns into itself ('"',
    // or 0 in a heredoc body, where «\"» stays two bytes).
    void read_escape(std::string& out, char quote);
    // The parts of an interpolated string up to its closing quote (quote '"') or to the
    // end of the input (a heredoc body, quote 0): the first part is returned, the others
    // are queued in `pending`.
    Read<Token> read_interpolated(char quote);
    Read<bool> read_dollar_in_string(std::string& buf, std::vector<Token>& parts);
    Read<bool> read_index_chain(std::vector<Token>& group);
    bool read_simple_offset(std::vector<Token>& group);
    std::string_view name_run_at(std::size_t at) const;
    // The token text of a name's bytes (bytes_to_var_name). Spelled out longer than
    // the bytes only when the run has room for it; else empty, and the lexing ends
    // with MemoryLimit.
    std::string name_text(std::string_view bytes);
    // The token text of a variable named by a quoted string: its UTF-8 reading, made
    // only when the run has room for it (as name_text).
    std::string quoted_name_text(std::string_view bytes);
    // Whether the run has room for the tokens the storage holds and for the texts
    // counted so far, with `more_text` bytes of text beside them.
    bool run_has_room(std::size_t token_capacity, std::size_t more_text) const;
};

}  // namespace php_vm::tokenizer

template <>
struct fmt::formatter<php_vm::tokenizer::Token> : utils::DisplayFormatter {
    auto format(const php_vm::tokenizer::Token& t, format_context& ctx) const { return write(t.debug(), ctx); }
};
