/*
 * Renders tokens as debug text, compares them, and spells names in ASCII. The debug text starts
 * from a name table indexed by the kind's number, then adds the payload that kind carries, with
 * floats laid out by a helper private to this code. Both the debug text and the comparison pick
 * the payload by kind, so a new kind with a payload needs a case in each. Name spelling is
 * separate from tokens: one pass counts the high bytes, a second writes the text.
 */
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "php_vm/parse/tokenizer.hpp"
#include "utils/text.hpp"

namespace php_vm::tokenizer {

namespace {

// Must follow the order of TokenKind entry by entry. The array size rejects a name too many, but a
// swapped name still compiles and a missing one leaves an empty name at the end.
constexpr std::array<std::string_view, TOKEN_KIND_COUNT> TOKEN_KIND_NAMES = {
    "IntLiteral", "FloatLiteral", "StringLiteral", "Identifier", "Variable", "VariableVariable",
    "If", "Else", "ElseIf", "While", "For", "ForEach", "As", "Do", "Return", "Function", "Eval",
    "Assert", "Echo", "Print", "Define", "List", "Switch", "Case", "Default", "Break", "Continue",
    "Goto", "Global", "Static", "Isset", "Unset", "Empty", "Die", "CreateFunction", "Class",
    "Interface", "Trait", "Abstract", "Extends", "Implements", "Try", "Catch", "Finally", "Throw",
    "Final", "Namespace", "Use", "Instanceof", "New", "Include", "IncludeOnce", "Require",
    "RequireOnce", "EndIf", "EndWhile", "EndFor", "EndForEach", "EndSwitch", "Public", "Private",
    "Protected", "Const", "KeywordAnd", "KeywordOr", "KeywordXor",
    "InlineHtml",
    "Backslash", "Ellipsis", "Plus", "Minus", "Star", "Power", "Slash", "Percent", "Dot", "Amp",
    "Pipe", "Caret", "Tilde", "Exclaim", "At", "DoubleAmp", "DoublePipe", "ShiftLeft", "ShiftRight",
    "Eq", "NotEq", "Identical", "NotIdentical", "Lt", "Gt", "LtEq", "GtEq", "Assign", "PlusAssign",
    "MinusAssign", "StarAssign", "SlashAssign", "DotAssign", "AmpAssign", "PipeAssign",
    "CaretAssign", "PercentAssign", "ShiftLeftAssign", "ShiftRightAssign", "PowerAssign",
    "NullCoalesceAssign", "Increment", "Decrement", "OpenParen", "CloseParen", "OpenBracket",
    "CloseBracket", "OpenBrace", "CloseBrace", "Semicolon", "Comma", "Arrow", "ObjectOp",
    "DoubleColon", "Question", "Colon", "DoubleQuestion",
    "OpenTag", "CloseTag", "Eof",
};

// The shortest text that reads back as the same double, laid out the way the parser's
// messages show floats: plain decimals with at least one fractional digit from 1e-4 up
// to below 1e16, exponent form («1e16», «1.5e-5») outside that range.
std::string float_debug_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Taken from the sign bit, since -0.0 < 0 is false: negative zero prints as "-0.0".
    std::string out = std::signbit(v) ? "-" : "";
    const double mag = std::fabs(v);
    // Zero lies below 1e-4 and would otherwise come out in exponent form, as "0e0".
    if (mag == 0.0) return out + "0.0";
    char buf[64];
    // With no precision given, to_chars writes the fewest digits that read back exactly: 150.0
    // gives "1.5e+02", hence digits "15" and exponent 2.
    const auto res = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at)) {
        if (c != '.') digits.push_back(c);
    }
    // atoi accepts the leading '+' of "+02"; it needs a terminated string, which to_chars does not
    // write, hence the copy.
    const int exp10 = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
    if (mag >= 1e-4 && mag < 1e16) {
        if (exp10 >= 0) {
            const auto int_len = static_cast<std::size_t>(exp10) + 1;
            // 150.0 has int_len 3 and two digits, so one zero is added: "150.0". 12.5 has digits
            // "125" and int_len 2, and is split into "12.5".
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, int_len);
                out += '.';
                out += digits.substr(int_len);
            }
        } else {
            out += "0.";
            // 0.00015 has exponent -4: three zeros, then "15".
            out.append(static_cast<std::size_t>(-exp10 - 1), '0');
            out += digits;
        }
        return out;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exp10);
    return out;
}

}  // namespace

std::string_view token_kind_name(TokenKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    // The enum's byte can hold values past the table's end; these read as "Eof".
    return i < TOKEN_KIND_NAMES.size() ? TOKEN_KIND_NAMES[i] : std::string_view("Eof");
}

std::string Token::debug() const {
    std::string out(token_kind_name(kind));
    switch (kind) {
        case TokenKind::IntLiteral:
            out += '(' + std::to_string(int_value) + ')';
            break;
        case TokenKind::FloatLiteral:
            out += '(' + float_debug_text(float_value) + ')';
            break;
        case TokenKind::StringLiteral:
        case TokenKind::InlineHtml: {
            out += "([";
            for (std::size_t i = 0; i < text.size(); ++i) {
                if (i > 0) out += ", ";
                // Through unsigned char, so byte 0xC3 prints as 195 and not as a negative number.
                out += std::to_string(static_cast<unsigned char>(text[i]));
            }
            out += "])";
            break;
        }
        case TokenKind::Identifier:
        case TokenKind::Variable:
            out += '(' + utils::quoted(text) + ')';
            break;
        default:
            break;
    }
    return out;
}

bool operator==(const Token& a, const Token& b) {
    // Checked first, so that below both tokens hold the same union member.
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case TokenKind::IntLiteral: return a.int_value == b.int_value;
        case TokenKind::FloatLiteral: return a.float_value == b.float_value;
        case TokenKind::StringLiteral:
        case TokenKind::InlineHtml:
        case TokenKind::Identifier:
        case TokenKind::Variable: return a.text == b.text;
        default: return true;
    }
}

std::size_t high_name_bytes(std::string_view bytes) {
    std::size_t high = 0;
    // The unsigned loop variable matters: as a signed char, a high byte would be negative and
    // never reach 0x80.
    for (unsigned char c : bytes) high += c >= 0x80;
    return high;
}

// `high` must be the count high_name_bytes gives for the same bytes: 0 returns them unchanged
// without looking, any other value only sizes the reservation.
std::string spelled_name(std::string_view bytes, std::size_t high) {
    if (high == 0) return std::string(bytes);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    // Each high byte grows from one character to four: the two bytes of «é» need 2 + 3 * 2 = 8,
    // "_xc3_xa9".
    out.reserve(spelled_name_size(bytes.size(), high));
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out += "_x";
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0xF]);
        }
    }
    return out;
}

std::string bytes_to_var_name(std::string_view bytes) { return spelled_name(bytes, high_name_bytes(bytes)); }

}  // namespace php_vm::tokenizer
