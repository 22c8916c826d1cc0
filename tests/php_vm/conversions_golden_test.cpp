// The value model's conversions and operators against PHP's own answers. The golden
// file is made by golden/gen_conversions.php with php-cli (PHP 8); the sandbox plays
// PHP 7.4 with rules of its own, so every row where it answers otherwise on purpose is
// listed in the deviations table below with its reason. Any other difference is a bug.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "php_vm/conversions.hpp"
#include "php_vm/value.hpp"
#include "support/php_tokens.hpp"

namespace conversions_golden {

using php_vm::value::ArrayMap;
using php_vm::value::PhpArray;
using php_vm::value::PhpArrayKey;
using php_vm::value::PhpObject;
using php_vm::value::PhpString;
using php_vm::value::PhpValue;

// A parsed token: a value, or the name of the exception PHP threw.
struct Outcome {
    // Empty when PHP threw, which the test must tell apart from a PHP null; that is a value of its
    // own.
    std::optional<PhpValue> value;
    std::string thrown;
};

// A case line's or an answer's tokens.
class TokenReader : public support::PhpTokenReader {
public:
    using support::PhpTokenReader::PhpTokenReader;

    // The exception prefix is tested before a value is parsed, because it is not a value token.
    // The two prefix characters are dropped and the name is copied out of the line.
    Outcome outcome() {
        if (rest().starts_with("E:")) return {std::nullopt, std::string(word().substr(2))};
        return {value(), {}};
    }
};

// Strict identity of two results: same kind and payload; floats by bits, NaN equal to
// NaN (var_export writes every NaN alike).
bool same_value(const PhpValue& a, const PhpValue& b) {
    // Kinds must agree first, so the integer 0 and the float 0.0 are different results here even
    // though PHP's loose comparison calls them equal.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case PhpValue::Kind::Null: return true;
        case PhpValue::Kind::Bool: return a.bool_value() == b.bool_value();
        case PhpValue::Kind::Int: return a.int_value() == b.int_value();
        case PhpValue::Kind::Float:
            // Comparing bits keeps 0.0 and -0.0 apart, which a plain == would merge. NaN needs its
            // own test because its bit patterns can vary.
            return (std::isnan(a.float_value()) && std::isnan(b.float_value())) ||
                   std::bit_cast<std::uint64_t>(a.float_value()) == std::bit_cast<std::uint64_t>(b.float_value());
        case PhpValue::Kind::String: return a.string() == b.string();
        default: return false;  // results are never arrays, objects or closures
    }
}

// The token form of a result, as the golden file and the deviations table write it.
std::string show(const PhpValue& v) {
    // Serves the failure messages; the comparisons themselves work on values, so a float spelled
    // differently from the golden file does no harm.
    switch (v.kind()) {
        case PhpValue::Kind::Null: return "N";
        case PhpValue::Kind::Bool: return v.bool_value() ? "T" : "F";
        case PhpValue::Kind::Int: return fmt::format("i{}", v.int_value());
        case PhpValue::Kind::Float: {
            const double d = v.float_value();
            // NaN and the infinities are handled before the general format, which would write them
            // in lower case and not as the tokens NAN and INF.
            if (std::isnan(d)) return "dNAN";
            if (std::isinf(d)) return d > 0 ? "dINF" : "d-INF";
            return fmt::format("d{}", d);
        }
        case PhpValue::Kind::String: {
            std::string out = "s\"";
            for (unsigned char c : v.string().bytes()) {
                // A space is escaped as \x20 like the control bytes, so a string token never
                // contains a raw space. Quote and backslash are escaped because they delimit the
                // token and start an escape.
                if (c < 0x21 || c > 0x7e || c == '"' || c == '\\') {
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out += static_cast<char>(c);
                }
            }
            return out + "\"";
        }
        default: return "?";
    }
}

// Text that is not a number turns into null, so the numeric cases can write that answer as the
// token N.
PhpValue from_number(std::optional<php_vm::value::Number> n) {
    return n ? PhpValue::from_number(*n) : PhpValue::null();
}

// Maps a case's operation name to the value model's method. An operation added to the golden file
// needs a branch here.
PhpValue run_op(std::string_view op, const std::vector<PhpValue>& args) {
    // The checked access throws on a case with too few operands instead of reading past the
    // vector.
    const PhpValue& a = args.at(0);
    if (op == "bool") return PhpValue::from_bool(a.to_bool());
    if (op == "int") return PhpValue::from_int(a.to_int());
    if (op == "float") return PhpValue::from_float(a.to_float());
    if (op == "string") return PhpValue(a.to_php_string());
    // This operation works on the raw text, so its operand has to be a string token.
    if (op == "numeric") return from_number(php_vm::value::parse_numeric_string(a.string().bytes()));
    // Fetched after the one-operand operations have returned; any earlier and each of them would
    // throw here.
    const PhpValue& b = args.at(1);
    if (op == "add") return a.add(b);
    if (op == "sub") return a.sub(b);
    if (op == "mul") return a.mul(b);
    if (op == "div") return a.div(b);
    if (op == "mod") return a.modulo(b);
    if (op == "concat") return a.concat(b);
    if (op == "xor") return a.bitwise_xor(b);
    if (op == "eq") return PhpValue::from_bool(a.eq_loose(b));
    if (op == "lt") return PhpValue::from_bool(a.less_than(b));
    // Also reached by a misspelled name. The exception leaves the test body, so GoogleTest reports
    // a failure and the remaining rows are not run.
    throw std::runtime_error(fmt::format("unknown op {}", op));
}

// Reasons, shared by the rows they explain.
constexpr const char* HEX = "the PHP 7 rules read \"0x\" hexadecimal as a number (PHP 7 and 8 read 0)";
// The kind of the result matters as well: adding 1 to '0x1Az' gives the float 1, while with a
// leading space the sum is the integer 27.
constexpr const char* HEX_ARITH =
    "the arithmetic number of a string follows its own rule: '0x1A' is 26, '0x1Az' the float 0.0, ' 0x1Az' 26";
// Digits must come first: '-.5e1' has none before the point and reads 0. The rule also reaches
// loose equality, where '1e3' reads 1 and so differs from 1000.
constexpr const char* LEADING_INT = "a string's integer is its leading integer digits: '1e3' is 1 (PHP 7.1+ reads 1000)";
// A sign without digits after it, as in "1e+", falls under the same rule.
constexpr const char* INCOMPLETE_EXP = "the scanned run \"1e\" is not a number, so it reads 0.0, not 1.0";
// The position matters little: in front it makes the text read 0, and behind a number such as 1e5
// it makes the text not numeric.
constexpr const char* VTAB = "vertical tab is not white space to the number readers (PHP skips it)";
// The bound is exact: 9223372036854775808 is one past the largest integer and already reads 0.
// Hexadecimal text fills the 64 bits instead, so sixteen F digits read -1.
constexpr const char* BIG_DECIMAL_INT = "decimal integer text beyond 64 bits reads as 0 (PHP saturates)";
// Shown as the token N, the null that from_number makes of a missing number.
constexpr const char* BIG_DECIMAL_NUMERIC = "decimal integer text beyond 64 bits is not numeric (PHP reads a float)";
constexpr const char* NAN_FALSE = "NaN is false (PHP says true)";
// The float 2^63 already lies past the upper bound, so it gives 9223372036854775807 just as
// 1.0E+300 does.
constexpr const char* FLOAT_INT = "float to integer saturates at the 64-bit bounds, infinities too (PHP wraps or gives 0)";
// Places beyond the shortest digits are filled with zeros: 2^63 prints 9223372036854776000, not
// its exact value ending in 5808. Small numbers are written out as well, 1.0E-7 as 0.0000001.
// Concatenation uses the same form.
constexpr const char* FLOAT_FORM =
    "floats print their shortest round-trip digits, never an exponent; -0.0 prints 0 (PHP: precision 14)";
// The maximum added to itself is 2^64 - 2 and wraps to -2; multiplied by itself it leaves 1 in the
// low 64 bits.
constexpr const char* WRAP = "integer overflow wraps around (PHP promotes to float)";
// Operands are converted before the zero check, so null, false and -0.0 count as zero. For the
// remainder 0.25 becomes 0 too, which is why 0.5 modulo 0.25 is false; NaN as the divisor ends the
// same way.
constexpr const char* ZERO_DIV =
    "division and remainder by zero give false; remainder takes integer operands (PHP 8 throws DivisionByZeroError)";
// As a divisor such text counts as zero, so 1 divided by 'abc' is false while 'abc' divided by 1
// is 0.
constexpr const char* NOT_NUMERIC_TEXT = "a string that is not numeric reads its leading number, else 0 (PHP 8 throws)";
// The entries make no difference: an array holding one element plus 1 is 1, the same as for an
// empty array. As a divisor it gives false.
constexpr const char* ARRAY_ARITH = "an array reads as 0 in arithmetic (PHP 8 throws a TypeError)";
// So the object plus 1 is 1, and the object minus 1 is -1.
constexpr const char* OBJECT_ARITH = "an object reads as 0 in arithmetic (PHP 8 throws a TypeError)";
constexpr const char* OBJECT_VALUE =
    "an object is a value: its string is its class name, it equals no scalar (PHP converts or throws)";
// The empty string has no leading digits and reads 0, so it equals 0 as well.
constexpr const char* STR_INT_EQ =
    "an integer equals a string's leading integer: 'abc' == 0 (PHP 7 rule; PHP 8 compares as strings)";
// The rule can also turn equality off: the text 'INF' has no leading digits and reads 0, so it
// does not equal the float infinity, although PHP finds the two equal.
constexpr const char* FLOAT_STR_EQ =
    "a float equals a string's leading float: 1.0 == '1abc' (PHP 7 rule; PHP 8 compares as strings)";
constexpr const char* EMPTY_ARRAY = "an empty array equals 0 and 0.0 (PHP: an array is never equal to a number)";
// Both '1e1000' and '2e1000' overflow to infinity and therefore compare equal.
constexpr const char* INF_STRINGS =
    "numeric strings compare as floats, overflowing ones too (PHP compares those as strings)";
// For false and -1 the order flips: as numbers 0 < -1 is false, but as booleans false comes before
// true.
constexpr const char* BOOL_LT = "null and booleans order by their numbers: null < 0, true < 2 (PHP compares as booleans)";
// Two arrays both read 'Array', so neither is less than the other whatever they hold. The integer
// 1 sorts before an object of class stdClass because '1' comes before 's'.
constexpr const char* LT_STRINGS =
    "a pair that is not numeric on both sides orders as strings, 'Array' for an array (PHP orders arrays by entries)";

// One accepted difference from PHP. The case text is a lookup key and must match the golden file
// character for character, including PHP's float spelling such as d1.0E+300; the result is parsed
// as a token, so there the value counts and not the spelling.
struct Deviation {
    const char* line;      // the case as the golden file writes it, up to " => "
    const char* ours;      // our result, as a token
    const char* reason;
};

// Raw strings keep the quotes and escapes as the golden file has them: \x20 stays four characters
// here and is decoded by the token reader. An array token starts with its entry count, so in "add
// a1 i0 i1 i1" the first three tokens form the array and the last is the second operand. The
// lookup map in the test points into this vector, which being const never moves its elements.
const std::vector<Deviation> DEVIATIONS = {
    {R"~(int d1.0E+300)~", R"~(i9223372036854775807)~", FLOAT_INT},
    {R"~(int d-1.0E+300)~", R"~(i-9223372036854775808)~", FLOAT_INT},
    {R"~(int d1.0E+100)~", R"~(i9223372036854775807)~", FLOAT_INT},
    {R"~(string o"stdClass"0)~", R"~(s"stdClass")~", OBJECT_VALUE},
    {R"~(string d-0.0)~", R"~(s"0")~", FLOAT_FORM},
    {R"~(string d0.30000000000000004)~", R"~(s"0.30000000000000004")~", FLOAT_FORM},
    {R"~(string d1000000000000000.0)~", R"~(s"1000000000000000")~", FLOAT_FORM},
    {R"~(string d100000000000000.5)~", R"~(s"100000000000000.5")~", FLOAT_FORM},
    {R"~(string d1.0E-7)~", R"~(s"0.0000001")~", FLOAT_FORM},
    {R"~(int d1.0E+21)~", R"~(i9223372036854775807)~", FLOAT_INT},
    {R"~(string d1.0E+21)~", R"~(s"1000000000000000000000")~", FLOAT_FORM},
    {R"~(int d9.223372036854776E+18)~", R"~(i9223372036854775807)~", FLOAT_INT},
    {R"~(string d9.223372036854776E+18)~", R"~(s"9223372036854776000")~", FLOAT_FORM},
    {R"~(string d-9.223372036854776E+18)~", R"~(s"-9223372036854776000")~", FLOAT_FORM},
    {R"~(bool dNAN)~", R"~(F)~", NAN_FALSE},
    {R"~(int dINF)~", R"~(i9223372036854775807)~", FLOAT_INT},
    {R"~(int d-INF)~", R"~(i-9223372036854775808)~", FLOAT_INT},
    {R"~(string d999999999999999.0)~", R"~(s"999999999999999")~", FLOAT_FORM},
    {R"~(string d1000000000000001.0)~", R"~(s"1000000000000001")~", FLOAT_FORM},
    {R"~(string d123456789012345.67)~", R"~(s"123456789012345.67")~", FLOAT_FORM},
    {R"~(string d1.5E-10)~", R"~(s"0.00000000015")~", FLOAT_FORM},
    {R"~(int s"12e3")~", R"~(i12)~", LEADING_INT},
    {R"~(int s"0x1A")~", R"~(i26)~", HEX},
    {R"~(int s"-0x1A")~", R"~(i-26)~", HEX},
    {R"~(int s"0xFFFFFFFFFFFFFFFF")~", R"~(i-1)~", HEX},
    {R"~(int s"99999999999999999999")~", R"~(i0)~", BIG_DECIMAL_INT},
    {R"~(int s"1e3x")~", R"~(i1)~", LEADING_INT},
    {R"~(float s"1e")~", R"~(d0)~", INCOMPLETE_EXP},
    {R"~(int s"1e999")~", R"~(i1)~", LEADING_INT},
    {R"~(int s"-1e999")~", R"~(i-1)~", LEADING_INT},
    {R"~(int s"1e5")~", R"~(i1)~", LEADING_INT},
    {R"~(int s"9223372036854775808")~", R"~(i0)~", BIG_DECIMAL_INT},
    {R"~(int s"\x0b1")~", R"~(i0)~", VTAB},
    {R"~(float s"\x0b1")~", R"~(d0)~", VTAB},
    {R"~(int s"1e-400")~", R"~(i1)~", LEADING_INT},
    {R"~(int s"1e3abc")~", R"~(i1)~", LEADING_INT},
    {R"~(int s"0x1Az")~", R"~(i26)~", HEX},
    {R"~(int s"\x200x1Az")~", R"~(i26)~", HEX},
    {R"~(int s"\x200x10")~", R"~(i16)~", HEX},
    {R"~(int s"-1e3")~", R"~(i-1)~", LEADING_INT},
    {R"~(int s"1E3")~", R"~(i1)~", LEADING_INT},
    {R"~(int s"1e+3")~", R"~(i1)~", LEADING_INT},
    {R"~(int s"1e-3")~", R"~(i1)~", LEADING_INT},
    {R"~(int s"-.5e1")~", R"~(i0)~", LEADING_INT},
    {R"~(float s"1e+")~", R"~(d0)~", INCOMPLETE_EXP},
    {R"~(int s"0x8000000000000000")~", R"~(i-9223372036854775808)~", HEX},
    {R"~(int s"0x7FFFFFFFFFFFFFFF")~", R"~(i9223372036854775807)~", HEX},
    {R"~(int s"\x201e5\x20")~", R"~(i1)~", LEADING_INT},
    {R"~(int s"1e5\x0b")~", R"~(i1)~", VTAB},
    {R"~(numeric s"0x1A")~", R"~(i26)~", HEX},
    {R"~(numeric s"99999999999999999999")~", R"~(N)~", BIG_DECIMAL_NUMERIC},
    {R"~(numeric s"9223372036854775808")~", R"~(N)~", BIG_DECIMAL_NUMERIC},
    {R"~(numeric s"\x0b1")~", R"~(N)~", VTAB},
    {R"~(numeric s"\x200x10")~", R"~(i16)~", HEX},
    {R"~(numeric s"0x-1A")~", R"~(i-26)~", HEX},
    {R"~(numeric s"0x+1A")~", R"~(i26)~", HEX},
    {R"~(numeric s"0x7FFFFFFFFFFFFFFF")~", R"~(i9223372036854775807)~", HEX},
    {R"~(numeric s"1e5\x0b")~", R"~(N)~", VTAB},
    {R"~(add i9223372036854775807 i1)~", R"~(i-9223372036854775808)~", WRAP},
    {R"~(add i-9223372036854775808 i-1)~", R"~(i9223372036854775807)~", WRAP},
    {R"~(mul i-9223372036854775808 i-1)~", R"~(i-9223372036854775808)~", WRAP},
    {R"~(sub i-9223372036854775808 i1)~", R"~(i9223372036854775807)~", WRAP},
    {R"~(add a0 i1)~", R"~(i1)~", ARRAY_ARITH},
    {R"~(sub a0 i1)~", R"~(i-1)~", ARRAY_ARITH},
    {R"~(mul a0 i1)~", R"~(i0)~", ARRAY_ARITH},
    {R"~(div a0 i1)~", R"~(i0)~", ARRAY_ARITH},
    {R"~(mod a0 i1)~", R"~(i0)~", ARRAY_ARITH},
    {R"~(add a1 i0 i1 i1)~", R"~(i1)~", ARRAY_ARITH},
    {R"~(sub a1 i0 i1 i1)~", R"~(i-1)~", ARRAY_ARITH},
    {R"~(mul a1 i0 i1 i1)~", R"~(i0)~", ARRAY_ARITH},
    {R"~(div a1 i0 i1 i1)~", R"~(i0)~", ARRAY_ARITH},
    {R"~(mod a1 i0 i1 i1)~", R"~(i0)~", ARRAY_ARITH},
    {R"~(add s"abc" i1)~", R"~(i1)~", NOT_NUMERIC_TEXT},
    {R"~(sub s"abc" i1)~", R"~(i-1)~", NOT_NUMERIC_TEXT},
    {R"~(mul s"abc" i1)~", R"~(i0)~", NOT_NUMERIC_TEXT},
    {R"~(div s"abc" i1)~", R"~(i0)~", NOT_NUMERIC_TEXT},
    {R"~(mod s"abc" i1)~", R"~(i0)~", NOT_NUMERIC_TEXT},
    {R"~(add s"0x1Az" i1)~", R"~(d1)~", HEX_ARITH},
    {R"~(sub s"0x1Az" i1)~", R"~(d-1)~", HEX_ARITH},
    {R"~(mul s"0x1Az" i1)~", R"~(d0)~", HEX_ARITH},
    {R"~(div s"0x1Az" i1)~", R"~(d0)~", HEX_ARITH},
    {R"~(add s"\x200x1Az" i1)~", R"~(i27)~", HEX_ARITH},
    {R"~(sub s"\x200x1Az" i1)~", R"~(i25)~", HEX_ARITH},
    {R"~(mul s"\x200x1Az" i1)~", R"~(i26)~", HEX_ARITH},
    {R"~(div s"\x200x1Az" i1)~", R"~(i26)~", HEX_ARITH},
    {R"~(add s"0x1A" i1)~", R"~(i27)~", HEX_ARITH},
    {R"~(sub s"0x1A" i1)~", R"~(i25)~", HEX_ARITH},
    {R"~(mul s"0x1A" i1)~", R"~(i26)~", HEX_ARITH},
    {R"~(div s"0x1A" i1)~", R"~(i26)~", HEX_ARITH},
    {R"~(add s"" i1)~", R"~(i1)~", NOT_NUMERIC_TEXT},
    {R"~(sub s"" i1)~", R"~(i-1)~", NOT_NUMERIC_TEXT},
    {R"~(mul s"" i1)~", R"~(i0)~", NOT_NUMERIC_TEXT},
    {R"~(div s"" i1)~", R"~(i0)~", NOT_NUMERIC_TEXT},
    {R"~(mod s"" i1)~", R"~(i0)~", NOT_NUMERIC_TEXT},
    {R"~(add s"\x20" i1)~", R"~(i1)~", NOT_NUMERIC_TEXT},
    {R"~(sub s"\x20" i1)~", R"~(i-1)~", NOT_NUMERIC_TEXT},
    {R"~(mul s"\x20" i1)~", R"~(i0)~", NOT_NUMERIC_TEXT},
    {R"~(div s"\x20" i1)~", R"~(i0)~", NOT_NUMERIC_TEXT},
    {R"~(mod s"\x20" i1)~", R"~(i0)~", NOT_NUMERIC_TEXT},
    {R"~(add i9223372036854775807 i9223372036854775807)~", R"~(i-2)~", WRAP},
    {R"~(mul i9223372036854775807 i9223372036854775807)~", R"~(i1)~", WRAP},
    {R"~(add i-9223372036854775808 i-9223372036854775808)~", R"~(i0)~", WRAP},
    {R"~(mul i-9223372036854775808 i-9223372036854775808)~", R"~(i0)~", WRAP},
    {R"~(div i10 i0)~", R"~(F)~", ZERO_DIV},
    {R"~(mod i10 i0)~", R"~(F)~", ZERO_DIV},
    {R"~(div i10 d0.0)~", R"~(F)~", ZERO_DIV},
    {R"~(mod i10 d0.0)~", R"~(F)~", ZERO_DIV},
    {R"~(div i10 d-0.0)~", R"~(F)~", ZERO_DIV},
    {R"~(mod i10 d-0.0)~", R"~(F)~", ZERO_DIV},
    {R"~(add i1 s"abc")~", R"~(i1)~", NOT_NUMERIC_TEXT},
    {R"~(sub i1 s"abc")~", R"~(i1)~", NOT_NUMERIC_TEXT},
    {R"~(mul i1 s"abc")~", R"~(i0)~", NOT_NUMERIC_TEXT},
    {R"~(div i1 s"abc")~", R"~(F)~", NOT_NUMERIC_TEXT},
    {R"~(mod i1 s"abc")~", R"~(F)~", NOT_NUMERIC_TEXT},
    {R"~(div i10 N)~", R"~(F)~", ZERO_DIV},
    {R"~(mod i10 N)~", R"~(F)~", ZERO_DIV},
    {R"~(div i10 F)~", R"~(F)~", ZERO_DIV},
    {R"~(mod i10 F)~", R"~(F)~", ZERO_DIV},
    {R"~(add i10 s"")~", R"~(i10)~", NOT_NUMERIC_TEXT},
    {R"~(sub i10 s"")~", R"~(i10)~", NOT_NUMERIC_TEXT},
    {R"~(mul i10 s"")~", R"~(i0)~", NOT_NUMERIC_TEXT},
    {R"~(div i10 s"")~", R"~(F)~", NOT_NUMERIC_TEXT},
    {R"~(mod i10 s"")~", R"~(F)~", NOT_NUMERIC_TEXT},
    {R"~(add i10 a0)~", R"~(i10)~", ARRAY_ARITH},
    {R"~(sub i10 a0)~", R"~(i10)~", ARRAY_ARITH},
    {R"~(mul i10 a0)~", R"~(i0)~", ARRAY_ARITH},
    {R"~(div i10 a0)~", R"~(F)~", ARRAY_ARITH},
    {R"~(mod i10 a0)~", R"~(F)~", ARRAY_ARITH},
    {R"~(mod i1 dNAN)~", R"~(F)~", ZERO_DIV},
    {R"~(div dINF i0)~", R"~(F)~", ZERO_DIV},
    {R"~(mod dINF i0)~", R"~(F)~", ZERO_DIV},
    {R"~(mod d0.5 d0.25)~", R"~(F)~", ZERO_DIV},
    {R"~(add o"stdClass"0 i1)~", R"~(i1)~", OBJECT_ARITH},
    {R"~(sub o"stdClass"0 i1)~", R"~(i-1)~", OBJECT_ARITH},
    {R"~(mul o"stdClass"0 i1)~", R"~(i0)~", OBJECT_ARITH},
    {R"~(div o"stdClass"0 i1)~", R"~(i0)~", OBJECT_ARITH},
    {R"~(mod o"stdClass"0 i1)~", R"~(i0)~", OBJECT_ARITH},
    {R"~(sub i9223372036854775807 i-1)~", R"~(i-9223372036854775808)~", WRAP},
    {R"~(add i9223372036854775807 i2)~", R"~(i-9223372036854775807)~", WRAP},
    {R"~(mul i9223372036854775807 i2)~", R"~(i-2)~", WRAP},
    {R"~(xor s"a" i1)~", R"~(i1)~", NOT_NUMERIC_TEXT},
    {R"~(concat s"" d-0.0)~", R"~(s"0")~", FLOAT_FORM},
    {R"~(concat s"" d0.30000000000000004)~", R"~(s"0.30000000000000004")~", FLOAT_FORM},
    {R"~(concat s"" d1000000000000000.0)~", R"~(s"1000000000000000")~", FLOAT_FORM},
    {R"~(concat s"" d100000000000000.5)~", R"~(s"100000000000000.5")~", FLOAT_FORM},
    {R"~(concat s"" d1.0E-7)~", R"~(s"0.0000001")~", FLOAT_FORM},
    {R"~(concat s"" d1.0E+21)~", R"~(s"1000000000000000000000")~", FLOAT_FORM},
    {R"~(concat s"" d9.223372036854776E+18)~", R"~(s"9223372036854776000")~", FLOAT_FORM},
    {R"~(concat s"" d-9.223372036854776E+18)~", R"~(s"-9223372036854776000")~", FLOAT_FORM},
    {R"~(concat s"" d999999999999999.0)~", R"~(s"999999999999999")~", FLOAT_FORM},
    {R"~(concat s"" d1000000000000001.0)~", R"~(s"1000000000000001")~", FLOAT_FORM},
    {R"~(concat s"" d123456789012345.67)~", R"~(s"123456789012345.67")~", FLOAT_FORM},
    {R"~(concat s"" d1.5E-10)~", R"~(s"0.00000000015")~", FLOAT_FORM},
    {R"~(eq s"abc" i0)~", R"~(T)~", STR_INT_EQ},
    {R"~(eq i0 s"abc")~", R"~(T)~", STR_INT_EQ},
    {R"~(eq s"" i0)~", R"~(T)~", STR_INT_EQ},
    {R"~(eq i0 s"")~", R"~(T)~", STR_INT_EQ},
    {R"~(eq s"1e3" i1000)~", R"~(F)~", LEADING_INT},
    {R"~(eq i1000 s"1e3")~", R"~(F)~", LEADING_INT},
    {R"~(eq s"0x1A" i26)~", R"~(T)~", HEX},
    {R"~(eq i26 s"0x1A")~", R"~(T)~", HEX},
    {R"~(eq i0 s"a")~", R"~(T)~", STR_INT_EQ},
    {R"~(eq s"a" i0)~", R"~(T)~", STR_INT_EQ},
    {R"~(eq d1.0 s"1abc")~", R"~(T)~", FLOAT_STR_EQ},
    {R"~(eq s"1abc" d1.0)~", R"~(T)~", FLOAT_STR_EQ},
    {R"~(eq i0 a0)~", R"~(T)~", EMPTY_ARRAY},
    {R"~(eq a0 i0)~", R"~(T)~", EMPTY_ARRAY},
    {R"~(eq d0.0 a0)~", R"~(T)~", EMPTY_ARRAY},
    {R"~(eq a0 d0.0)~", R"~(T)~", EMPTY_ARRAY},
    {R"~(eq d0.0 s"0abc")~", R"~(T)~", FLOAT_STR_EQ},
    {R"~(eq s"0abc" d0.0)~", R"~(T)~", FLOAT_STR_EQ},
    {R"~(eq d1.5 s"1.5abc")~", R"~(T)~", FLOAT_STR_EQ},
    {R"~(eq s"1.5abc" d1.5)~", R"~(T)~", FLOAT_STR_EQ},
    {R"~(eq s"0x1A" s"26")~", R"~(T)~", HEX},
    {R"~(eq s"26" s"0x1A")~", R"~(T)~", HEX},
    {R"~(eq o"stdClass"0 i1)~", R"~(F)~", OBJECT_VALUE},
    {R"~(eq i1 o"stdClass"0)~", R"~(F)~", OBJECT_VALUE},
    {R"~(eq dINF s"INF")~", R"~(F)~", FLOAT_STR_EQ},
    {R"~(eq s"INF" dINF)~", R"~(F)~", FLOAT_STR_EQ},
    {R"~(eq s"1e1000" s"2e1000")~", R"~(T)~", INF_STRINGS},
    {R"~(eq s"2e1000" s"1e1000")~", R"~(T)~", INF_STRINGS},
    {R"~(lt N i0)~", R"~(T)~", BOOL_LT},
    {R"~(lt T i2)~", R"~(T)~", BOOL_LT},
    {R"~(lt i-1 F)~", R"~(T)~", BOOL_LT},
    {R"~(lt F i-1)~", R"~(F)~", BOOL_LT},
    {R"~(lt s"0x10" s"9")~", R"~(F)~", HEX},
    {R"~(lt s"9" s"0x10")~", R"~(T)~", HEX},
    {R"~(lt a1 i0 i1 a1 i0 i2)~", R"~(F)~", LT_STRINGS},
    {R"~(lt i1 o"stdClass"0)~", R"~(T)~", LT_STRINGS},
};

// The directory comes from a macro that must be a string literal supplied at compile time.
std::string golden_path() { return std::string(MALVEX_PHP_VM_GOLDEN_DIR) + "/conversions.txt"; }

// Checks in both directions: each golden row must match PHP or its listed deviation, and each
// listed deviation must still be needed and present in the golden file. Most checks are EXPECTs,
// so one run reports all differing rows.
TEST(ConversionsGolden, EveryRowMatchesPhpOrItsListedDeviation) {
    std::ifstream in(golden_path());
    // Stops here when the file cannot be opened; going on would report every deviation row as
    // absent and hide the real cause.
    ASSERT_TRUE(in) << "cannot open " << golden_path();

    // The transparent comparator lets the lookup below use a string_view of the line without
    // building a string for each row.
    std::map<std::string, const Deviation*, std::less<>> deviations;
    for (const auto& d : DEVIATIONS) {
        // emplace keeps the first entry and reports false for a repeated case, so a second row
        // with another result cannot silently replace it.
        EXPECT_TRUE(deviations.emplace(d.line, &d).second) << "listed twice: " << d.line;
    }

    std::string line;
    std::size_t rows = 0;
    // Collects the listed cases met while reading, for the check after the loop.
    std::map<std::string, bool, std::less<>> seen;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        ++rows;
        // The first arrow is the separator, since spaces inside string tokens are written \x20 and
        // cannot form one.
        const std::size_t arrow = line.find(" => ");
        // Must stop rather than continue: without an arrow the offset arithmetic below would wrap
        // around and parse the answer from near the start of the line.
        ASSERT_NE(arrow, std::string::npos) << line;
        const std::string_view case_text = std::string_view(line).substr(0, arrow);
        // Reads from a view into the line buffer, which stays valid until the next getline.
        TokenReader reader(case_text);
        // The first word names the operation and the remaining tokens are its operands. The case
        // "add i10 a0" gives the operation add with the integer 10 and an empty array.
        const std::string op(reader.word());
        std::vector<PhpValue> args;
        while (!reader.at_end()) args.push_back(reader.value());
        // Skips the four characters of the arrow and its two spaces.
        const Outcome php = TokenReader(std::string_view(line).substr(arrow + 4)).outcome();

        const PhpValue ours = run_op(op, args);
        const auto dev = deviations.find(case_text);
        // A listed case must give exactly the listed result. PHP's own answer then serves to prove
        // that the listing is still justified.
        if (dev != deviations.end()) {
            // Marked before the checks, so a row that fails them is not reported as absent too.
            seen[std::string(case_text)] = true;
            const PhpValue expected = TokenReader(dev->second->ours).value();
            EXPECT_TRUE(same_value(ours, expected))
                << case_text << ": listed deviation says " << dev->second->ours << ", we give " << show(ours);
            // When PHP threw there is no value to agree with, so such a row counts as a real
            // deviation. Once our rule and PHP's coincide, the row has to leave the table.
            EXPECT_FALSE(php.value && same_value(*php.value, expected))
                << case_text << ": listed as a deviation but PHP agrees";
            continue;
        }
        // The value model returns a result where PHP threw, so such a case needs a deviation row;
        // there is no PHP value to compare with.
        if (!php.value) {
            ADD_FAILURE() << case_text << ": PHP threw " << php.thrown << ", we give " << show(ours);
            continue;
        }
        EXPECT_TRUE(same_value(ours, *php.value))
            << case_text << ": PHP gives " << show(*php.value) << ", we give " << show(ours);
    }
    // An empty golden file would skip the loop body entirely, so at least one row is required.
    EXPECT_GT(rows, 0U);
    // Catches rows left behind when a case is removed from the golden file or spelled differently
    // there. Without this a stale entry would sit in the table unnoticed.
    for (const auto& [text, d] : deviations) {
        EXPECT_TRUE(seen.contains(text)) << "deviation row not in the golden file: " << text;
    }
}

}  // namespace conversions_golden
