#pragma once
// deobfuscator::helpers::safe_exec: runs a fixed allow-list of PHP decoding and
// string functions by name on text arguments, with no side effects (no file,
// process, network or code execution) and no error that escapes: every failure,
// bad input or name off the list is an answer of none. What none means is the
// caller's to decide.
//
//   std::array<std::string_view, 1> args{"4a4b"};
//   auto out = safe_exec::execute_wrapper("hex2bin", args);   // "JK"
//
// Arguments and results are UTF-8 texts carrying PHP bytes as described in
// decode_ops.hpp (byte view, Latin-1 text). All functions are pure and
// thread-safe; argument views need only live for the call.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace deobfuscator::helpers::safe_exec {

// The canonical allow-list entry for a PHP function name, or none. The name is
// lower-cased (full Unicode mapping), trimmed of Unicode white space and stripped
// of every leading '@' (PHP's error suppression), then compared exactly. The
// answer views a constant of static storage.
std::optional<std::string_view> convert_to_safe_func(std::string_view name);

// Runs the emulation of an allow-listed name; none for a name off the list, for
// fewer arguments than the function needs, or when the emulation has no answer.
// Arguments beyond those a function reads are ignored.
std::optional<std::string> execute_wrapper_core(std::string_view name,
                                                std::span<const std::string_view> args);

// Runs any name: allow-listed names through execute_wrapper_core, whose none is
// final, every other name through the sandbox's builtin library.
std::optional<std::string> execute_wrapper(std::string_view name,
                                           std::span<const std::string_view> args);

// execute_wrapper with the library replaced, so tests can see which calls reach it.
using LibraryCall =
    std::function<std::optional<std::string>(std::string_view, std::span<const std::string_view>)>;
std::optional<std::string> execute_wrapper_with_library(std::string_view name,
                                                        std::span<const std::string_view> args,
                                                        const LibraryCall& library);

// PHP's hex2bin: keeps only the ASCII hex digits of the text (so blanks, a "0x"
// prefix and punctuation are dropped), reads them in pairs into bytes and answers
// their Latin-1 text. None for an odd number of digits.
std::optional<std::string> hex_to_bin(std::string_view text);

// PHP's bin2hex over the text's byte view: two lower-case hex digits per character.
std::string bin_to_hex(std::string_view text);

}  // namespace deobfuscator::helpers::safe_exec
