#pragma once
// deobfuscator::helpers::delegation: the sandbox library's second chance for a call
// its own functions did not handle. An allow-listed name runs in the safe executor on
// the arguments' PHP string bytes, and its answer comes back as a PHP string holding
// exactly the bytes the executor produced: a binary payload (gzip, base64 of binary
// data) passes unchanged, and a decompressed result is moved into the string, never
// copied.
//
//   auto r = delegation::delegate_to_safe_exec("gzinflate", args);
//   // none: not handled (off the list, or the run stopped); false: the decoder
//   // refused; otherwise the decoded string.
//
// Reads the calling thread's run deadline (php_vm::builtins::vm_deadline) before and
// after the decoder runs; the decoders charge their work to the thread's sandbox run
// as they go (php_vm/run_work.hpp), which stops on that deadline or the step limit.
// Thread-safe.

#include <optional>
#include <span>
#include <string_view>

#include "php_vm/value.hpp"

namespace deobfuscator::helpers::delegation {

// `name` is the lower-cased function name, `args` the call's arguments in order.
// None (the library's not-handled marker) when the name is not allow-listed, when the
// deadline had passed or the run had stopped before the decoder ran, or when either
// happened while it ran; PHP false when the decoder gave no answer; else a PHP string.
std::optional<php_vm::value::PhpValue> delegate_to_safe_exec(std::string_view name,
                                                             std::span<const php_vm::value::PhpValue> args);

}  // namespace deobfuscator::helpers::delegation
