#pragma once
// The differential harness of the sandbox's builtin library against php-cli.
//
// A case file lists calls, one per line, as PHP source: a function name and its
// arguments written as literals (`substr('abcdef', -2)`, `implode(', ', [1, null])`);
// blank lines and lines starting with '#' are skipped. A generator script run by hand
// with php-cli writes the golden file beside it: for each call the line
// "<call> => <result token>". The tokens (see gen_strings.php) are
//   N T F                 null, true, false
//   i<decimal>            integer
//   d<var_export>         float (d1.5, d1.0E+25, dINF, d-INF, dNAN)
//   s"<bytes>"            string; bytes outside '!'..'~', '"' and '\' as \xHH
//   a<n> <key> <value>... array of n entries (keys are i or s tokens)
//   E:<class>             PHP threw
// and, on our side only, U for the library's not-handled marker.
//
// read_library_cases() reads both files, checks that the golden file was made from
// this very case list, and turns each call's literals into values with the sandbox's
// own parser (no evaluator needed): literals, negation, array literals, `.` of
// literals and the constants PHP_INT_MAX, PHP_INT_MIN, INF, NAN and PHP_EOL.
// Any failure is reported as a test failure of the caller.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "php_vm/builtins/registry.hpp"
#include "php_vm/value.hpp"

namespace support {

struct LibraryCase {
    std::string call;                          // the case line as written
    std::string name;                          // the lower-case function name
    std::vector<php_vm::value::PhpValue> args;
    std::string expected;                      // PHP's result token
};

// The cases of `case_file` with PHP's answers from `golden_file`; empty (and a test
// failure recorded) when the files cannot be read or do not match.
std::vector<LibraryCase> read_library_cases(const std::string& case_file, const std::string& golden_file);

// The value a result token spells (U: the not-handled marker); none for E:... tokens
// or a malformed token (recorded as a test failure).
std::optional<php_vm::builtins::BuiltinResult> parse_result_token(std::string_view token);

// A result written as a token (floats as their exact shortest form, for messages).
std::string result_token(const php_vm::builtins::BuiltinResult& result);

// Whether two results are the same: same kinds and payloads, array entries in the same
// order, floats bit for bit (any NaN equals any NaN).
bool same_result(const php_vm::builtins::BuiltinResult& a, const php_vm::builtins::BuiltinResult& b);

// A call where the sandbox answers otherwise than PHP on purpose.
struct LibraryDeviation {
    std::string_view call;    // the case line, exactly
    std::string_view ours;    // our result as a token (U: not handled)
    std::string_view reason;
};

// Runs every case through `call` and records a test failure for each difference from
// PHP that no deviation lists, for each deviation whose answer we do not give or that
// PHP gives too (a stale row), and for each deviation without a case.
void check_library_cases(
    const std::vector<LibraryCase>& cases, std::span<const LibraryDeviation> deviations,
    const std::function<php_vm::builtins::BuiltinResult(const std::string& name, php_vm::builtins::Args args)>& call);

}  // namespace support
