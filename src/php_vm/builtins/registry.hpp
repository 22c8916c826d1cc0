#pragma once
// php_vm::builtins: the sandbox's library of PHP builtin functions, reached by name,
// and the per-thread state a sandbox run shares with it (the run's deadline and
// limits, the script's own text, the one fake read stream, the internal pointers of
// arrays).
//
//   const BuiltinRegistry registry;
//   BuiltinResult r = registry.call("StrLen", args);   // names in any ASCII case
//   if (!r) ...   // not handled: the evaluator treats the call as null
//
// The library never reaches the host: files, network, processes, the clock and the
// environment meet one fixed fake world, and the only readable file is the script
// itself, served from memory. A call the library's own arms do not handle goes to
// the safe decoders (installed by the deobfuscator, see install_safe_decoders).
//
// Threads: the per-thread state belongs to the calling thread only; a run sets it at
// its start and clears it at its end (RunStateGuard), so nothing of one run is seen
// by the next on the same thread. Functions may be re-entered on one thread (a safe
// decoder calling execute_via_vm inside a library call): no state stays borrowed
// across a call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "php_vm/run_deadline.hpp"
#include "php_vm/value.hpp"

namespace php_vm::builtins {

// A call's arguments, read but never modified by the library.
using Args = std::span<const value::PhpValue>;
// What a library function answers: a PHP value, or nullopt, the not-handled marker,
// which lets the caller try the safe decoders and finally treat the call as null.
using BuiltinResult = std::optional<value::PhpValue>;

// The front door of the library. Stateless: hold one by value.
struct BuiltinRegistry {
    // Whether `name` (any ASCII case) is a library function the evaluator should
    // report as existing: a name of is_direct_builtin or of the safe decoders'
    // allow-list (which also forgives a leading '@').
    bool has(std::string_view name) const;
    // Runs `name` (any ASCII case): the library's own arm, else the safe decoders.
    // Not handled when neither answers.
    BuiltinResult call(std::string_view name, Args args) const;
    // False only for a lower-case name that `call` surely leaves unhandled: no arm of
    // the library and no safe decoder has it, whatever the arguments.
    bool may_answer(std::string_view lower_name) const;
};

// Runs the arm of a lower-case dispatcher name; not handled for any other name.
BuiltinResult call_direct(std::string_view lower_name, Args args);

// Hands a lower-case name to the safe decoders: not handled when the run's deadline
// has passed (before or after the decoder ran) or the allow-list lacks the name; false
// when the decoder has no answer; else its result as a string. Arguments and result
// cross as Latin-1 text, one character per byte, so every byte survives.
BuiltinResult delegate_to_safe_exec(std::string_view lower_name, Args args);

// The safe decoders, as the deobfuscator installs them: the allow-list lookup and
// the runner over UTF-8 texts carrying bytes as Latin-1 characters. The library sits
// below the deobfuscator and cannot call it directly: every program that runs the
// sandbox installs them as it starts. Asking the library about a name of neither its
// own rows nor the allow-list before then ends the process with a message, so that a
// program started without them cannot scan on quietly without its decoders.
// Thread-safe; the functions must be.
struct SafeDecoders {
    std::optional<std::string_view> (*find)(std::string_view name) = nullptr;
    std::optional<std::string> (*run)(std::string_view name, std::span<const std::string_view> args) = nullptr;
    // When set, takes the place of `run`: the decoders' own hand-over over PHP values,
    // which keeps bytes as bytes without the text round trip. It leaves every name
    // unhandled that `find` does not know.
    BuiltinResult (*delegate)(std::string_view lower_name, Args args) = nullptr;
};
void install_safe_decoders(SafeDecoders decoders) noexcept;

// A PHP pattern literal without its delimiters, and whether its modifiers ask for
// caseless matching (every other modifier is ignored).
struct BarePattern {
    std::string pattern;
    bool caseless = false;
};
// The first byte delimits when it is one of ! # % / @ _ ~ (closed by itself) or ( [ {
// (closed by ) ] }); the pattern ends at the last closing delimiter. Without either
// the whole literal is the pattern. Never fails.
BarePattern strip_php_regex_delimiters(std::string_view literal);

// Runs the PHP builtin `name` on the arguments (each passed as a PHP string with the
// same bytes) and answers its result as text, invalid UTF-8 replaced by U+FFFD; none
// when the library has no answer. The argument views need only live for the call.
std::optional<std::string> execute_via_vm(std::string_view name,
                                          std::span<const std::string_view> args);

// The library's size limits: the longest string and the most array entries a
// builder may make.
struct BuiltinLimits {
    std::uint64_t max_string_len = 10'485'760;
    std::uint64_t max_array_entries = 100'000;
};
// This thread's limits; the defaults on a thread that never ran the sandbox.
const BuiltinLimits& vm_builtin_limits() noexcept;
void set_vm_builtin_limits(BuiltinLimits limits) noexcept;

// Called when a run starts (with its deadline) and when it ends (with none): records
// the thread's deadline and empties the script-source slot, the fake stream's position
// and seek flag and the array pointers, so nothing of one run is seen by the next on
// the same thread; it forgets the shared deadline too. The limits are not touched.
void set_vm_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);
// The run's shared deadline, which another thread may bring forward; null for none.
// It must outlive the run (RunStateGuard forgets it when the run ends).
void set_vm_shared_deadline(const RunDeadline* deadline) noexcept;
// The deadline last given to set_vm_deadline on this thread, or the shared deadline
// as it now stands when that is earlier.
std::optional<std::chrono::steady_clock::time_point> vm_deadline();
// Whether this thread's deadline is set and already passed; when it has, the run on this
// thread is stopped too (run_work::stop), as a passed deadline stops its work meter.
bool vm_deadline_passed();

// Keeps a shared copy of `source` as this thread's script text unless the slot already
// holds one: the first text lexed in a run is the script itself, and the code strings
// it lexes later (eval and the like) do not replace it.
void set_script_source(std::string_view source);
// This thread's script text, or null when the slot is empty.
const std::shared_ptr<const std::string>& vm_file_source();

// The per-thread state of one run, set up on construction and cleared on every way
// out: the deadline, source slot, stream and pointers are emptied and the limits go
// back to their defaults, so a run that fails early leaves nothing stale behind.
class RunStateGuard {
public:
    RunStateGuard(std::optional<std::chrono::steady_clock::time_point> deadline, BuiltinLimits limits,
                  const RunDeadline* shared_deadline = nullptr);
    ~RunStateGuard();
    RunStateGuard(const RunStateGuard&) = delete;
    RunStateGuard& operator=(const RunStateGuard&) = delete;
};

}  // namespace php_vm::builtins
