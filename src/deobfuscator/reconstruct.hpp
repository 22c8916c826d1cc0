#pragma once
// deobfuscator::reconstruct: the source reconstruction, a scanned file with its
// outermost eval call replaced by the decoded code a sandbox run brought out, so that
// the signature engines see the whole file as it really runs. The clean code around
// the call stays; the decoder scaffolding (decoder functions, resets, the wrapper's
// closing remainder) goes. A file without any eval call gets the decoded code under
// its own open tag, with the clean statements that stand before or after the
// obfuscated block.
//
//   (void)vm.execute(file);
//   if (auto whole = deobfuscator::reconstruct::reconstruct_source(vm, file)) scan(*whole);
//
// reconstruct_source is reconstruct_with over the run's chosen result (results.hpp)
// and its eval strings; the pieces below are the splice and the dressing of the
// decoded code with PHP tags. The output is for scanning: it is never written
// back over a file. Every step is a bounded scan of its inputs (text_scan.hpp,
// wrapper_trim.hpp). Pure functions (reconstruct_source only reads the interpreter it
// is given); any thread may call them.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace php_vm {
class PhpVm;
}  // namespace php_vm

namespace deobfuscator::reconstruct {

// The reconstruction of `source` around the result chosen from the last run of `vm`
// (results::best_deobfuscation_result), followed by the calls the run reached by names
// it built (PhpVm::spelled_calls), spelled as direct calls; `source` itself before
// those calls when no result was chosen. None when the run gave neither.
std::optional<std::string> reconstruct_source(const php_vm::PhpVm& vm, std::string_view source);

// The reconstruction of `source` around `best`, the decoded code chosen from a run
// whose eval strings are `eval_results` (oldest first).
std::string reconstruct_with(std::string_view source, std::string_view best,
                             std::span<const std::string> eval_results);

// `source` with `payload` spliced in place of its first eval call, or, without one,
// `payload` dressed as a PHP file in the source's tag style with the clean code of
// the source kept around it.
std::string replace_eval_in(std::string source, std::string_view payload);

// The payload as a standalone PHP text: under the source's open-tag prefix (or
// "<?php " when it has none) unless it opens with its own tag, and closed with a line
// break and "?>" when the source ends with one.
std::string wrap_payload(std::string_view payload, std::string_view source);

// `text` with the source's open-tag prefix in front when the payload begins with its
// own "<?".
std::string maybe_prepend_php_tag(std::string text, std::string_view payload, std::string_view source);

// The text without a leading "?>" and the spaces after it on the same line when a
// "<?" follows them: the pair would only close and reopen PHP.
std::string strip_leading_close_open(std::string_view text);

}  // namespace deobfuscator::reconstruct
