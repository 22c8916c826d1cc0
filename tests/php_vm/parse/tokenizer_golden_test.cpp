// The lexer's literals against PHP itself: tests/php_vm/golden/lexer_literals.txt holds,
// for each literal of gen_lexer_literals.php, the value PHP gives it. Here each literal
// is lexed and its tokens (a literal, or a concatenation of strings and variable reads)
// are evaluated against the same fixture variables.

#include <algorithm>
#include <bit>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/hex_bytes.hpp"
#include "php_vm/parse/tokenizer.hpp"

namespace lexer_golden_test {

using php_vm::tokenizer::Token;
using php_vm::tokenizer::Tokenizer;
using K = php_vm::tokenizer::TokenKind;

// What the generator's fixture variables hold, by access path: a variable, then
// "[i:N]" / "[s:bytes]" per index (PHP's key rules: a decimal string is an integer
// key) and "->name" per property.
const std::map<std::string, std::string>& fixture_strings() {
    static const std::map<std::string, std::string> values = {
        {"b", "B"}, {"c", "C"}, {"name", "b"}, {"i", "5"},
        {"a[i:0]", "A0"}, {"a[i:1]", "A1"}, {"a[i:5]", "A5"}, {"a[i:-3]", "AM3"},
        {"a[s:key]", "AK"}, {"a[s:if]", "AIF"}, {"a[s:01]", "A01"}, {"a[s:0x1A]", "AX"},
        {"a[s:-0]", "AN0"}, {"a[s:1_0]", "AU"}, {"a[s:k][s:x]", "AKX"},
        {"o->b", "OB"}, {"o->p", "OP"},
    };
    return values;
}

std::string key_step(const Token& key) {
    if (key.kind == K::IntLiteral) return "[i:" + std::to_string(key.int_value) + "]";
    if (key.kind == K::Variable) {
        const auto& v = fixture_strings();
        const auto it = v.find(key.text);
        return it == v.end() ? "[?]" : (key.text == "i" ? "[i:" + it->second + "]" : "[s:" + it->second + "]");
    }
    const std::string& s = key.text;
    const bool decimal = !s.empty() && s.size() < 19 && s.find_first_not_of("-0123456789") == std::string::npos &&
                         (s == "0" || (s[0] != '0' && s != "-" && s.rfind("-0", 0) != 0));
    return decimal ? "[i:" + s + "]" : "[s:" + s + "]";
}

// Evaluates the tokens of one literal up to the statement's end: "int N", "float
// <big-endian hex of the double>" or "string <hex>"; nullopt when they are not a
// literal or a concatenation of fixture reads.
std::optional<std::string> evaluate(const std::vector<Token>& tokens) {
    std::size_t i = 0;
    auto at = [&](K kind) { return i < tokens.size() && tokens[i].kind == kind; };
    if (tokens.size() >= 2 && (at(K::IntLiteral) || at(K::FloatLiteral)) &&
        (tokens[1].kind == K::Semicolon || tokens[1].kind == K::Eof)) {
        if (at(K::IntLiteral)) return "int " + std::to_string(tokens[0].int_value);
        const auto bits = std::bit_cast<std::uint64_t>(tokens[0].float_value);
        char buf[17];
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(bits));
        return std::string("float ") + buf;
    }
    std::string result;
    for (;;) {
        if (at(K::StringLiteral)) {
            result += tokens[i++].text;
        } else if (at(K::Variable) || at(K::VariableVariable)) {
            std::string path;
            if (at(K::Variable)) {
                path = tokens[i++].text;
            } else {
                ++i;
                if (!at(K::Identifier)) return std::nullopt;
                const auto it = fixture_strings().find(tokens[i++].text);
                if (it == fixture_strings().end()) return std::nullopt;
                path = it->second;
            }
            for (;;) {
                if (at(K::OpenBracket) && i + 2 < tokens.size() && tokens[i + 2].kind == K::CloseBracket) {
                    path += key_step(tokens[i + 1]);
                    i += 3;
                } else if (at(K::ObjectOp) && i + 1 < tokens.size() && tokens[i + 1].kind == K::Identifier) {
                    path += "->" + tokens[i + 1].text;
                    i += 2;
                } else {
                    break;
                }
            }
            const auto it = fixture_strings().find(path);
            if (it == fixture_strings().end()) return std::nullopt;
            result += it->second;
        } else {
            return std::nullopt;
        }
        if (at(K::Dot)) {
            ++i;
            continue;
        }
        if (at(K::Semicolon) || at(K::Eof)) return "string " + utils::hex::encode_bytes(result);
        return std::nullopt;
    }
}

// Literals whose value differs from PHP's on purpose, with the value they lex to here.
struct Deviation {
    std::string_view source;
    std::string_view ours;
    std::string_view reason;
};
const Deviation DEVIATIONS[] = {
    {R"("\u{D800}")", "string efbfbd",
     "a surrogate code point is not a character: it gives U+FFFD, not PHP's ill-formed 3-byte form"},
    {R"("{$o->b}")", "string 7b4f427d",
     "the braced form holds a variable with indexes only; a property inside it is read as "
     "\"{\" . $o->b . \"}\""},
    {R"("${a[1]}")", "string 247b615b315d7d", "«${name[...]}» is not a variable form here; it stays text"},
    {"<<<EOT\n  a\n   b\n  EOT\n", "string 2020610a20202062",
     "an indented closing label does not remove that indentation from the body lines"},
};

std::filesystem::path golden_dir() { return std::filesystem::path(__FILE__).parent_path().parent_path() / "golden"; }

// The golden rows of one file: the source, and PHP's value as written there.
using GoldenRows = std::vector<std::pair<std::string, std::string>>;

template <typename ParseLine>
GoldenRows read_golden(const std::string& name, ParseLine parse_line) {
    GoldenRows rows;
    std::ifstream in(golden_dir() / name);
    EXPECT_TRUE(in) << golden_dir() / name;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        rows.push_back(parse_line(fields));
    }
    EXPECT_FALSE(rows.empty()) << name << " is empty";
    return rows;
}

// What `ours` gives for each row must be PHP's value, or, for a row of the
// deviations, the value listed there (which must still differ from PHP's).
template <typename Ours>
void compare_with_php(const GoldenRows& rows, std::span<const Deviation> deviations, Ours ours) {
    std::size_t deviations_seen = 0;
    for (const auto& [source, php] : rows) {
        const std::string got = ours(source);
        const auto deviation = std::find_if(deviations.begin(), deviations.end(),
                                            [&](const Deviation& d) { return d.source == source; });
        if (deviation != deviations.end()) {
            ++deviations_seen;
            EXPECT_EQ(got, deviation->ours) << source << ": " << deviation->reason;
            EXPECT_NE(php, deviation->ours) << source << " no longer differs from PHP";
            continue;
        }
        EXPECT_EQ(got, php) << "source: " << source;
    }
    EXPECT_EQ(deviations_seen, deviations.size()) << "every deviation names a golden row";
}

std::string tokens_text(const std::vector<Token>& tokens) {
    std::string shown;
    for (const auto& t : tokens) shown += t.debug() + " ";
    return shown;
}

TEST(TokenizerGolden, LiteralsEvaluateAsInPhp) {
    const GoldenRows rows = read_golden("lexer_literals.txt", [](std::istringstream& fields) {
        std::string src_hex, type, value;
        fields >> src_hex >> type >> value;
        return std::pair(support::bytes_from_hex(src_hex), type + " " + value);
    });
    compare_with_php(rows, DEVIATIONS, [](const std::string& source) {
        const std::string code = "<?php " + source + ";";
        Tokenizer lexer{.input = code};
        auto tokens = lexer.tokenize();
        if (!tokens) return std::string("lexing failed");
        return evaluate(*tokens).value_or("not evaluable: " + tokens_text(*tokens));
    });
}

// What a script of echo statements and inline HTML prints, read from its tokens (a
// close tag ends a statement); nullopt for any other construct.
std::optional<std::string> script_output(const std::vector<Token>& tokens) {
    std::string out;
    std::size_t i = 0;
    auto at = [&](K kind) { return i < tokens.size() && tokens[i].kind == kind; };
    auto statement_end = [&] { return i >= tokens.size() || at(K::Semicolon) || at(K::InlineHtml) || at(K::Echo) || at(K::Eof); };
    while (i < tokens.size() && !at(K::Eof)) {
        if (at(K::InlineHtml)) {
            out += tokens[i++].text;
        } else if (at(K::Semicolon)) {
            ++i;
        } else if (at(K::Echo)) {
            ++i;
            for (;;) {
                if (at(K::StringLiteral)) {
                    out += tokens[i++].text;
                } else if (at(K::IntLiteral)) {
                    out += std::to_string(tokens[i++].int_value);
                } else {
                    return std::nullopt;
                }
                if (at(K::Dot) || at(K::Comma)) {
                    ++i;
                    continue;
                }
                if (statement_end()) break;
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// Scripts whose output differs from PHP's on purpose, with the output they lex to here.
const Deviation OUTPUT_DEVIATIONS[] = {
    {"<?php echo 1 ?>\nx", "1\nx", "the line break right after a close tag stays in the inline HTML"},
    {"<?php echo 1 ?>\r\nx", "1\r\nx", "the line break right after a close tag stays in the inline HTML"},
    {"<?php echo 1;?>\n", "1\n", "the line break right after a close tag stays in the inline HTML"},
    {"<?php echo 1 ?>\n\nx", "1\n\nx", "the line break right after a close tag stays in the inline HTML"},
    {"lead<?php echo 1;", "1", "the text before the first open tag is not lexed: the sandbox runs the code"},
};

TEST(TokenizerGolden, TagsAndInlineHtmlPrintAsInPhp) {
    const GoldenRows rows = read_golden("lexer_output.txt", [](std::istringstream& fields) {
        std::string src_hex, out_hex;
        fields >> src_hex >> out_hex;
        return std::pair(support::bytes_from_hex(src_hex), out_hex == "-" ? std::string() : support::bytes_from_hex(out_hex));
    });
    compare_with_php(rows, OUTPUT_DEVIATIONS, [](const std::string& source) {
        Tokenizer lexer{.input = source};
        auto tokens = lexer.tokenize();
        if (!tokens) return std::string("lexing failed");
        return script_output(*tokens).value_or("not evaluable: " + tokens_text(*tokens));
    });
}

}  // namespace lexer_golden_test
