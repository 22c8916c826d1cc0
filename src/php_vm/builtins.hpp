#pragma once
// php_vm::builtins: the sandbox's library of PHP builtin functions, reached by name,
// and the per-thread state a sandbox run shares with it (the run's deadline and the
// script's own text, which the file-reading builtins answer with).
// Thread-safe: the per-thread state belongs to the calling thread only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "php_vm/value.hpp"

namespace php_vm::builtins {

// A call's arguments, read but never modified by the library.
using Args = std::span<const value::PhpValue>;
// What a library function answers: a PHP value, or nullopt, the not-handled marker,
// which lets the caller try the safe decoders and finally treat the call as null.
using BuiltinResult = std::optional<value::PhpValue>;

// The library's size limits for what its builders make, copied from the run's own
// limits when a run starts; a thread that never ran the sandbox has these values.
struct BuiltinLimits {
    std::uint64_t max_string_len = 10'485'760;
    std::uint64_t max_array_entries = 100'000;
};
BuiltinLimits builtin_limits();
void set_builtin_limits(BuiltinLimits limits);

// Runs the PHP builtin `name` on the arguments (each passed as a PHP string) and
// answers its result as text, invalid UTF-8 replaced by U+FFFD; none when the
// library has no answer. The argument views need only live for the call.
std::optional<std::string> execute_via_vm(std::string_view name,
                                          std::span<const std::string_view> args);

// Called when a run starts (with its deadline) and when it ends (with none): records
// the thread's deadline and empties the script-source slot, so nothing of one run is
// seen by the next on the same thread.
void set_vm_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);
// The deadline last given to set_vm_deadline on this thread.
std::optional<std::chrono::steady_clock::time_point> vm_deadline();

// Keeps a shared copy of `source` as this thread's script text unless the slot already
// holds one: the first text lexed in a run is the script itself, and the code strings
// it lexes later (eval and the like) do not replace it.
void set_script_source(std::string_view source);
// This thread's script text, or null when the slot is empty.
const std::shared_ptr<const std::string>& vm_file_source();

}  // namespace php_vm::builtins
