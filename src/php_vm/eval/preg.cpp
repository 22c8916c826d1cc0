// The evaluator's own pattern replacement.
#include "php_vm/eval/eval_internal.hpp"
#include "php_vm/php_vm.hpp"
#include "pcre2_utils/pcre2_utils.hpp"

namespace php_vm::evaluator {

Result<PhpValue> Evaluator::eval_preg_replace(std::span<const PhpValue>) { return PhpValue(); }

Result<PhpValue> Evaluator::eval_preg_replace_callback(std::span<const PhpValue>) { return PhpValue(); }

PhpValue Evaluator::eval_str_replace_arrays(std::string_view, std::span<const PhpValue>) { return PhpValue(); }

std::optional<std::pair<std::string, std::string>> strip_php_regex(std::string_view) { return std::nullopt; }

std::string expand_backreferences(std::string_view replacement, std::span<const std::string>) {
    return std::string(replacement);
}

}  // namespace php_vm::evaluator

namespace php_vm {

std::shared_ptr<const pcre2_utils::Pcre2Code> PhpVm::get_pcre(std::string_view, bool, bool, bool) { return nullptr; }

}  // namespace php_vm
