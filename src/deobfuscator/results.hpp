#pragma once
// deobfuscator::results: the choice of the decoded result among what a sandbox run
// recorded: the innermost layer of the strings that reached eval, a create_function
// body, or the printed output.
//
//   (void)vm.execute(file);
//   if (auto best = deobfuscator::results::best_deobfuscation_result(vm)) keep(std::string(*best));
//
// The answers are views into the run's collections (or into the strings given): copy
// what must outlive the interpreter's next reset. Pure functions over what they are
// given; any thread may call them.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace php_vm {
class PhpVm;
}  // namespace php_vm

namespace deobfuscator::results {

// The innermost meaningful layer among eval strings recorded oldest first: the
// newest that is not a repeated stub, comment noise or a bare eval/assert/unset
// call, weighed against a much longer alternative and a quoted eval of nearly the
// same code. None when no entry is 10 bytes long.
std::optional<std::string_view> find_leaf_eval_result(std::span<const std::string> results);

// The decoded result chosen from the last run of `vm`: the leaf eval string, a much
// longer create_function body, or failing both the printed output (unwrapped).
std::optional<std::string_view> best_deobfuscation_result(const php_vm::PhpVm& vm);

// Printed output of the form "{${eval(CODE)}}", whitespace allowed between the tokens
// and around the whole: CODE (untrimmed); any other output whole.
std::string_view strip_output_eval_wrapper(std::string_view output);

}  // namespace deobfuscator::results
