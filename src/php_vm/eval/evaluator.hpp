#pragma once
// php_vm::evaluator: the tree-walking interpreter of the sandbox. One Evaluator runs one
// sandbox run over the syntax tree the parser built, inside the limits of the run's
// PhpVm:
//
//   php_vm::PhpVm vm;                       // the run: limits, counters, output, captures
//   php_vm::value::PhpValue r;
//   auto result = vm.run(code, [&](const php_vm::evaluator::Evaluator& ev) {
//       r = php_vm::evaluator::variable(ev, "r");   // what the script left in $r
//   });                                     // the script's value, or a VmError
//
// Every statement and every expression counts a step on the run (PhpVm::tick); the
// clock is read on every 1024th step. Expressions nest at most MAX_EXPR_DEPTH deep,
// goto jumps are bounded per run, and statement and expression evaluation move to a
// fresh stack segment when the thread's stack runs low (utils::stack), so no script
// can exhaust the thread's stack. Every byte the run holds counts against its memory
// limit: the evaluator is the run's memory budget (run_memory.hpp), which its values
// charge as they are made, and which every builder asks before it allocates
// (charge_memory); a run out of memory fails at its next step with MemoryLimit.
//
// Errors are values: a thrown PHP exception is a VmError (RuntimeError) like any other.
// Missing things are quiet: an undefined variable reads as null, an undefined constant
// as its own name, a missing element as null. Reads copy, writes store copies (strings
// and arrays share storage copy-on-write); the one reference is a closure's
// use (&$x), which reads and writes the enclosing scope's variable while that scope
// runs.
//
// Calls run: user functions, methods, closures, eval'd code, and the
// library through its registry (builtins/registry.hpp); a function that nothing
// answers gives null once its arguments have been evaluated for their effects.
//
// Layout: eval/state.cpp holds the environment, the variables, the run limits and the
// run's records in its PhpVm; eval/statements.cpp the statements and control flow;
// eval/expressions.cpp the limit wrapper, the dispatcher and the operators;
// eval/composite.cpp the composite expressions; eval/assign.cpp the assignment targets
// and array writes; eval/calls.cpp the calls and the library hand-over,
// eval/functions.cpp user functions and closures, eval/classes.cpp classes and
// objects, eval/array_callbacks.cpp and eval/sorts.cpp the callback functions and the
// sorts, eval/preg.cpp the pattern replacement, eval/capture.cpp the capture of code reaching eval.
//
// This header is the evaluator's public face: the type, incomplete, with the few
// functions that read the state of a finished run (what PhpVm::run hands its
// observer), the run's limits, and the value helpers that need none of its state.
// The class itself, its records and the helpers of its source files are in
// eval/eval_internal.hpp, which only the interpreter's own files and the tests of
// its internals include: it brings the syntax tree (ast.hpp) with it.
//
// Threads: an Evaluator is used by the thread that made it and by no other; the values
// it hands out stay on that thread (value.hpp).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "php_vm/value.hpp"

namespace php_vm::evaluator {

using value::PhpArray;
using value::PhpArrayKey;
using value::PhpString;
using value::PhpValue;
using value::VmError;

template <class T>
using Result = std::expected<T, VmError>;

// Nested expression evaluations beyond this fail with ParseError "expression
// evaluation depth exceeded".
inline constexpr std::uint32_t MAX_EXPR_DEPTH = 4096;
// Goto jumps taken in one run beyond this fail with InstructionLimit(1000000).
inline constexpr std::uint64_t MAX_GOTO_JUMPS = 1'000'000;
// User-function, method, constructor and destructor nesting.
inline constexpr std::uint32_t MAX_CALL_DEPTH = 256;

// The interpreter state of one run (eval/eval_internal.hpp).
class Evaluator;

// What an observer of a run (PhpVm::RunObserver) reads of the state it left.
// A copy of the variable `name` (without `$`) as the current scope reads it, which is
// the global scope once the run has ended; null when there is none.
PhpValue variable(const Evaluator& ev, std::string_view name);
// The variables of the global scope under their names, values copied, in no
// particular order.
std::vector<std::pair<std::string, PhpValue>> global_variables(const Evaluator& ev);
// The lower-case names of the functions and of the classes the script declared, in
// no particular order.
std::vector<std::string> function_names(const Evaluator& ev);
std::vector<std::string> class_names(const Evaluator& ev);

// Every name of the table of functions the evaluator answers itself (calls.cpp), for
// tests that must reach each.
std::span<const std::string_view> resolver_names() noexcept;
// Whether a call of `name` (any letter case, a leading global-namespace backslash
// allowed) reached by a name built at run time is kept spelled as a direct call
// (PhpVm::spelled_calls): the functions that run commands or code or write files.
bool is_spelled_call_name(std::string_view name) noexcept;

// Whether `name` (without `$`) is one of PHP's superglobals (exact case).
bool is_superglobal(std::string_view name) noexcept;
// Whether the lower-case `name` is one of the hash functions that the simulate-input
// switch answers: md5, sha1, hash, crc32, sha256, hash_hmac.
bool is_hash_function(std::string_view name) noexcept;
// The === test of the sandbox: arrays, objects and closures are identical to nothing.
bool identical(const PhpValue& a, const PhpValue& b) noexcept;
// A PHP string as a name: its bytes as UTF-8 text, invalid sequences replaced.
std::string php_string_to_string(const PhpString& s);
// Percent and plus decoding of a query-string part (variables_from.cpp).
std::string url_decode(std::string_view bytes);
// A pattern literal's bare pattern and its modifiers; none when the text is no
// pattern literal (preg.cpp).
std::optional<std::pair<std::string, std::string>> strip_php_regex(std::string_view pattern);
// The `$n` and `\n` references (n a single digit) of a replacement, filled from the
// captures (a missing group is empty), group 9 first and group 0 last (preg.cpp). None
// when the text would grow past `max_bytes`.
std::optional<std::string> expand_backreferences(std::string_view replacement,
                                                 std::span<const std::string_view> captures, std::size_t max_bytes);
// Any value as an array key ("12" is the integer 12; "012", "+5", "1e3" stay strings).
PhpArrayKey php_value_to_array_key(const PhpValue& v);
// One element of an array, or one byte of a string; null (or "") when missing.
PhpValue array_access(const PhpValue& container, const PhpValue& key);
// Writes `value` through nested arrays of `container`, creating them on the way. An
// intermediate or final key that is absent is the array's next integer key. Fails
// with ArraySizeLimit when a write would grow an array past `max_entries`; an append
// to an array that has no next integer key stores nothing.
Result<void> set_nested_array(PhpValue& container, std::span<const std::optional<PhpValue>> keys,
                              const std::optional<PhpValue>& final_key, PhpValue value,
                              std::size_t max_entries);

}  // namespace php_vm::evaluator
