#pragma once
// deobfuscator::extended_deob: the cleaner's own driver around the sandbox. It runs a
// file again and again, each run on a fresh interpreter, peeling one eval layer per
// run, and rebuilds a runnable file around the innermost payload so that the cleaning
// signatures see the code the file really runs.
//
//   namespace xdeob = deobfuscator::extended_deob;
//   auto decoded = xdeob::deobfuscate_with_vm_extended(file, xdeob::ExtendedDeobLimits{}, 5);
//
// The scanner does not use this: its sandbox runs are its own. Nothing here reports
// an error: a run that fails leaves what it gathered before the failure, and a result
// that is no use is none.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "php_vm/php_vm.hpp"

namespace deobfuscator::extended_deob {

// The limits every run of the cleaner gets.
struct ExtendedDeobLimits {
    std::uint64_t max_instructions = 5'000'000;
    std::size_t max_string_bytes = 10 * 1024 * 1024;
    std::size_t max_array_entries = 100'000;
    std::size_t memory_limit = 50 * 1024 * 1024;
    std::uint32_t max_eval_depth = 10;
};

// Time one extended deobfuscation may take, for all its runs together.
inline constexpr std::uint32_t EXTENDED_DEOB_TIME_BUDGET_SECONDS = 5;
// Runs after the first one, at most.
inline constexpr std::size_t EXTENDED_DEOB_MAX_RERUNS = 14;
// A text is not run again once it is longer than twice the input, or this.
inline constexpr std::size_t EXTENDED_DEOB_MIN_SIZE_CAP = 10'000;

// The post-processed decoded code of `content`, or none when the first run gave
// nothing new.
std::optional<std::string> deobfuscate_with_vm_extended(std::string_view content, const ExtendedDeobLimits& limits,
                                                        std::uint32_t budget_seconds);

// One run on a fresh interpreter: the rebuilt file around what the run decoded, or none.
std::optional<std::string> run_vm_once_inner(std::string_view content, const ExtendedDeobLimits& limits,
                                             std::chrono::steady_clock::time_point deadline, bool simulate_input);

// A decoded payload as a file of its own: opened with "<?php " unless it opens PHP
// itself (a leading "?>" before an open tag is dropped), closed with "?>" when the
// source was.
std::string wrap_raw_payload(std::string_view payload, bool source_ends_with_close_tag);

// The wrapped payload with the source's prefix up to its open tag and the source's
// code after the decoded part, as far as it is real code.
std::string build_raw_with_suffix(std::string_view wrapped, std::string_view source, const php_vm::PhpVm& vm);

// `insertion` placed before a final "?>" of `code` (trailing blanks ignored), else after it.
std::string insert_before_close_tag(std::string_view code, std::string_view insertion);

}  // namespace deobfuscator::extended_deob
