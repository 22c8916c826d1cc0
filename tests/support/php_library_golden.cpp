/*
 * Checks a library function's answers against recorded PHP answers. Case lines and golden lines
 * are paired by position, and each call is parsed to a syntax tree whose literals are folded
 * straight into values, without running any PHP. The checker then makes each call through the
 * caller's function, decodes the expected token and compares values rather than text; tokens
 * written from values serve mainly the failure messages. The parsing helpers throw on bad input,
 * and the two public readers turn those exceptions into recorded test failures.
 */
#include "support/php_library_golden.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "php_vm/ast.hpp"
#include "php_vm/parse/parser.hpp"
#include "php_vm/parse/tokenizer.hpp"
#include "support/php_tokens.hpp"

namespace support {

namespace {

using php_vm::builtins::BuiltinResult;
using php_vm::value::ArrayMap;
using php_vm::value::PhpArray;
using php_vm::value::PhpArrayKey;
using php_vm::value::PhpString;
using php_vm::value::PhpValue;
namespace ast = php_vm::ast;

// Binary mode keeps the bytes as they are, so a carriage return before the newline stays in the
// line. A final newline adds no empty last line.
std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// PHP's key of an array literal: integers and canonical decimal strings are integer
// keys; bools and floats become integers, null the empty string.
PhpArrayKey literal_key(const PhpValue& v) {
    switch (v.kind()) {
        case PhpValue::Kind::Int: return v.int_value();
        case PhpValue::Kind::Bool: return std::int64_t{v.bool_value() ? 1 : 0};
        case PhpValue::Kind::Float: return static_cast<std::int64_t>(v.float_value());
        case PhpValue::Kind::Null: return PhpArrayKey(PhpString());
        case PhpValue::Kind::String: {
            const std::string_view s = v.string().bytes();
            std::int64_t i = 0;
            const auto r = std::from_chars(s.data(), s.data() + s.size(), i);
            // Only text that prints back unchanged is an integer key. "8" becomes 8, but "08"
            // parses to 8 and prints as "8", so it stays a string, as does "-0".
            // "9223372036854775808" is out of range for from_chars and stays a string too.
            if (r.ec == std::errc() && r.ptr == s.data() + s.size() && std::to_string(i) == s) return i;
            return PhpArrayKey(v.string());
        }
        default: throw std::runtime_error("unsupported array key");
    }
}

// Declared ahead because literal() and array_literal() call each other for nested arrays.
PhpValue literal(const ast::Expr& e);

// Builds the array in source order, which same_value() later relies on. An element without a key
// takes the map's next integer key; when push() refuses, the case is rejected rather than losing
// an element.
PhpValue array_literal(const ast::Expr::ArrayLiteral& a) {
    ArrayMap map;
    for (const ast::ArrayElement& el : a.elements) {
        PhpValue v = literal(el.value);
        if (el.key) {
            map.insert(literal_key(literal(*el.key)), std::move(v));
        } else if (!map.push(std::move(v))) {
            throw std::runtime_error("no next array key");
        }
    }
    return PhpValue(PhpArray(std::move(map)));
}

// Names match exactly, case included. Any other constant rejects the case, so a new one has to be
// added here before a case file can use it.
PhpValue constant(const std::string& name) {
    if (name == "PHP_INT_MAX") return PhpValue::from_int(INT64_MAX);
    if (name == "PHP_INT_MIN") return PhpValue::from_int(INT64_MIN);
    if (name == "INF") return PhpValue::from_float(INFINITY);
    if (name == "NAN") return PhpValue::from_float(NAN);
    if (name == "PHP_EOL") return PhpValue::from_bytes("\n");
    throw std::runtime_error("unsupported constant " + name);
}

// Folds a literal expression by visiting its node type and recursing into operands and elements.
// Whatever has no branch, such as a variable or a nested call, throws, and the error ends up
// naming the case line.
PhpValue literal(const ast::Expr& e) {
    return std::visit(
        [&](const auto& n) -> PhpValue {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, ast::Expr::IntLiteral>) {
                return PhpValue::from_int(n.value);
            } else if constexpr (std::is_same_v<N, ast::Expr::FloatLiteral>) {
                return PhpValue::from_float(n.value);
            } else if constexpr (std::is_same_v<N, ast::Expr::StringLiteral>) {
                return PhpValue::from_bytes(std::string_view(reinterpret_cast<const char*>(n.value.data()), n.value.size()));
            } else if constexpr (std::is_same_v<N, ast::Expr::Null>) {
                return PhpValue::null();
            } else if constexpr (std::is_same_v<N, ast::Expr::True>) {
                return PhpValue::from_bool(true);
            } else if constexpr (std::is_same_v<N, ast::Expr::False>) {
                return PhpValue::from_bool(false);
            } else if constexpr (std::is_same_v<N, ast::Expr::ConstantRef>) {
                return constant(n.name);
            } else if constexpr (std::is_same_v<N, ast::Expr::ArrayLiteral>) {
                return array_literal(n);
            } else if constexpr (std::is_same_v<N, ast::Expr::UnaryOp>) {
                const PhpValue v = literal(*n.operand);
                if (n.op == ast::UnaryOp::Plus) return v;
                if (n.op != ast::UnaryOp::Negate) throw std::runtime_error("unsupported unary operator");
                // PHP_INT_MIN is the constant that brings INT64_MIN here. Its negation does not
                // fit in 64 bits and would be undefined behaviour in C++, so it has to be caught
                // before the minus below.
                if (v.is_int()) {
                    // -PHP_INT_MIN written as -9223372036854775808 is a float in PHP.
                    if (v.int_value() == INT64_MIN) return PhpValue::from_float(9223372036854775808.0);
                    return PhpValue::from_int(-v.int_value());
                }
                if (v.is_float()) return PhpValue::from_float(-v.float_value());
                throw std::runtime_error("negation of a non-number");
            } else if constexpr (std::is_same_v<N, ast::Expr::BinaryOp>) {
                if (n.op != ast::BinOp::Concat) throw std::runtime_error("unsupported binary operator");
                return literal(*n.left).concat(literal(*n.right));
            } else {
                throw std::runtime_error("not a literal");
            }
        },
        e.node);
}

// The call of one case line: its name and literal arguments.
void parse_call(LibraryCase& c) {
    // A case line is bare source without an open tag or semicolon; both are added so that it
    // parses as one statement.
    const std::string code = "<?php " + c.call + ";";
    auto tokens = php_vm::tokenizer::Tokenizer{.input = code}.tokenize();
    if (!tokens) throw std::runtime_error("lexer: " + tokens.error().to_string());
    php_vm::parser::Parser parser{.tokens = *tokens};
    auto statements = parser.parse();
    // The count of dropped statements is checked as well as the size: one surviving statement is
    // not enough if the parser discarded others from the same line.
    if (!statements || statements->size() != 1 || parser.dropped_statements != 0)
        throw std::runtime_error("not one statement");
    const auto* expression = std::get_if<ast::Stmt::Expression>(&statements->front().node);
    const auto* call = expression ? std::get_if<ast::Expr::FunctionCall>(&expression->expr.node) : nullptr;
    // Each step yields null when the node is of another type, so a single test at the end covers
    // them all. The callee must be a plain name; a call through a variable is refused.
    const auto* name = call ? std::get_if<ast::Expr::StringLiteral>(&call->name->node) : nullptr;
    if (!name) throw std::runtime_error("not a function call");
    // Lowers ASCII letters only, whatever the locale: 'A' is 0x41 and becomes 0x61, 'a'. Name and
    // arguments are appended, so the case must arrive with both empty.
    for (const unsigned char ch : name->value)
        c.name += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 0x20 : ch);
    for (const ast::Expr& arg : call->args) c.args.push_back(literal(arg));
}

// Writes null, booleans, numbers, strings and arrays in the form PhpTokenReader reads back.
// Objects show just their class name and closures a fixed word, which is enough for a message but
// cannot be read back.
std::string value_token(const PhpValue& v) {
    switch (v.kind()) {
        case PhpValue::Kind::Null: return "N";
        case PhpValue::Kind::Bool: return v.bool_value() ? "T" : "F";
        case PhpValue::Kind::Int: return "i" + std::to_string(v.int_value());
        case PhpValue::Kind::Float: {
            const double d = v.float_value();
            if (std::isnan(d)) return "dNAN";
            if (std::isinf(d)) return d < 0 ? "d-INF" : "dINF";
            // The shortest form that reads back to the same double needs at most 24 characters, so
            // the buffer cannot run out. It may differ from PHP's spelling (1e+25 against
            // 1.0E+25), which is why floats are compared as values and not as tokens.
            char buf[64];
            const auto r = std::to_chars(buf, buf + sizeof buf, d);
            return "d" + std::string(buf, r.ptr);
        }
        case PhpValue::Kind::String: {
            std::string out = "s\"";
            for (const char ch : v.string().bytes()) {
                const auto c = static_cast<unsigned char>(ch);
                // The space (0x20) is escaped too, so a string token never contains the separator:
                // "a b" is written s"a\x20b".
                if (c < 0x21 || c > 0x7e || c == '"' || c == '\\') {
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out += ch;
                }
            }
            return out + '"';
        }
        case PhpValue::Kind::Array: {
            // The entry count comes first, then keys and values in turn, all split by single
            // spaces. [1, 'k' => true] gives a2 i0 i1 s"k" T.
            std::string out = "a" + std::to_string(v.array().size());
            for (const auto& [key, entry] : v.array().map()) {
                out += ' ';
                out += key.is_int() ? value_token(PhpValue::from_int(key.as_int())) : value_token(PhpValue(key.as_str()));
                out += ' ';
                out += value_token(entry);
            }
            return out;
        }
        case PhpValue::Kind::Object: return "o\"" + v.object().class_name + "\"";
        case PhpValue::Kind::Closure: return "closure";
    }
    return "?";
}

bool same_value(const PhpValue& a, const PhpValue& b) {
    // No conversion between kinds: the integer 1 and the float 1.0 are different answers.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case PhpValue::Kind::Null: return true;
        case PhpValue::Kind::Bool: return a.bool_value() == b.bool_value();
        case PhpValue::Kind::Int: return a.int_value() == b.int_value();
        case PhpValue::Kind::Float:
            // Comparing bits keeps 0.0 and -0.0 apart, which == would call equal. NaN needs its
            // own test because its payload bits may differ.
            return (std::isnan(a.float_value()) && std::isnan(b.float_value())) ||
                   std::bit_cast<std::uint64_t>(a.float_value()) == std::bit_cast<std::uint64_t>(b.float_value());
        case PhpValue::Kind::String: return a.string().bytes() == b.string().bytes();
        case PhpValue::Kind::Array: {
            const ArrayMap& x = a.array().map();
            const ArrayMap& y = b.array().map();
            if (x.size() != y.size()) return false;
            // Walks both maps by position, so the same entries in another order count as a
            // difference.
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!(x.entry_at(i).first == y.entry_at(i).first)) return false;
                if (!same_value(x.entry_at(i).second, y.entry_at(i).second)) return false;
            }
            return true;
        }
        default: return value_token(a) == value_token(b);
    }
}

}  // namespace

std::vector<LibraryCase> read_library_cases(const std::string& case_file, const std::string& golden_file) {
    std::vector<LibraryCase> cases;
    try {
        std::vector<std::string> calls;
        for (std::string& line : read_lines(case_file)) {
            // Only the case file may hold blank lines and comments. In the golden file such a line
            // would count as an answer and upset the pairing.
            if (line.empty() || line.starts_with('#')) continue;
            calls.push_back(std::move(line));
        }
        const std::vector<std::string> golden = read_lines(golden_file);
        // Must come before the loop, which indexes golden by the position of the call.
        if (golden.size() != calls.size())
            throw std::runtime_error(fmt::format("{} cases but {} golden lines: run the generator again",
                                                 calls.size(), golden.size()));
        for (std::size_t i = 0; i < calls.size(); ++i) {
            // The whole call is matched instead of searching for the arrow, since an array
            // argument can contain " => " itself. For strlen('abc') the golden line "strlen('abc')
            // => i3" leaves "i3" as the expected token.
            const std::string prefix = calls[i] + " => ";
            if (!golden[i].starts_with(prefix))
                throw std::runtime_error(fmt::format("golden line {} is not of case {:?}", i + 1, calls[i]));
            LibraryCase c;
            c.call = calls[i];
            c.expected = golden[i].substr(prefix.size());
            // Caught and thrown again to put the case line in front of a message that would not
            // say where it arose.
            try {
                parse_call(c);
            } catch (const std::exception& e) {
                throw std::runtime_error(fmt::format("case {:?}: {}", calls[i], e.what()));
            }
            cases.push_back(std::move(c));
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        // All or nothing: one bad line drops the cases already read, so no partial list is
        // checked.
        cases.clear();
    }
    return cases;
}

std::optional<BuiltinResult> parse_result_token(std::string_view token) {
    if (token.starts_with("E:")) return std::nullopt;
    try {
        PhpTokenReader reader(token);
        // The token reader has no U tag, so the marker is handled before value() is called. The
        // returned optional is engaged but holds an empty result, unlike the nullopt that means
        // there is no result to compare.
        if (token == "U") return BuiltinResult{};  // the not-handled marker
        BuiltinResult r = reader.value();
        if (!reader.at_end()) throw std::runtime_error("trailing bytes");
        return r;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "bad result token " << token << ": " << e.what();
        return std::nullopt;
    }
}

std::string result_token(const BuiltinResult& result) { return result ? value_token(*result) : "U"; }

bool same_result(const BuiltinResult& a, const BuiltinResult& b) {
    // Two not-handled results agree, but a not-handled result differs from a returned null.
    if (!a || !b) return !a && !b;
    return same_value(*a, *b);
}

void check_library_cases(const std::vector<LibraryCase>& cases, std::span<const LibraryDeviation> deviations,
                         const std::function<BuiltinResult(const std::string&, php_vm::builtins::Args)>& call) {
    // Keyed by views into the deviation rows, which must outlive this call. If two rows name the
    // same call, the later one is used.
    std::map<std::string_view, const LibraryDeviation*> by_call;
    for (const LibraryDeviation& d : deviations) by_call[d.call] = &d;
    std::set<std::string_view> seen;
    for (const LibraryCase& c : cases) {
        const BuiltinResult ours = call(c.name, c.args);
        const auto php = parse_result_token(c.expected);
        if (const auto it = by_call.find(c.call); it != by_call.end()) {
            seen.insert(it->first);
            // A deviation must spell a value or U. A PHP error token gives nullopt here and is
            // reported, since the sandbox's result has no form for a thrown error.
            const auto intended = parse_result_token(it->second->ours);
            if (!intended) {
                ADD_FAILURE() << c.call << ": the deviation's answer is no result token";
                continue;
            }
            EXPECT_TRUE(same_result(ours, *intended))
                << c.call << ": ours " << result_token(ours) << ", the rules say " << it->second->ours;
            // When PHP threw, there is no value to agree with, so the row cannot be stale.
            EXPECT_FALSE(php && same_result(*php, *intended)) << c.call << " is listed as a deviation but PHP agrees";
            continue;
        }
        if (!php) {
            ADD_FAILURE() << c.call << ": PHP gave " << c.expected << " and no deviation is listed";
            continue;
        }
        EXPECT_TRUE(same_result(ours, *php)) << c.call << ": ours " << result_token(ours) << ", PHP " << c.expected;
    }
    // A row whose text differs from its case line, even by a space, was never looked up
    // successfully and shows up here.
    for (const LibraryDeviation& d : deviations)
        EXPECT_TRUE(seen.contains(d.call)) << "no case for deviation " << d.call;
}

}  // namespace support
