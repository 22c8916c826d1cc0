// Call resolution and the functions the evaluator answers itself.
#include "php_vm/builtins/regex_engine.hpp"
#include "php_vm/eval/eval_internal.hpp"
#include "php_vm/php_vm.hpp"

namespace php_vm::evaluator {

Result<PhpValue> Evaluator::eval_function_call(const ast::Expr& name, std::span<const ast::Expr> args) {
    EV_TRY(tick());
    (void)EV_VALUE(eval_expr(name));
    // No function answers yet: a call is null once its arguments have been evaluated.
    return eval_args_for_effect(args);
}

}  // namespace php_vm::evaluator

namespace php_vm {

std::shared_ptr<const builtins::GeneralRegex> PhpVm::get_regex(std::string_view, bool, bool) { return nullptr; }

}  // namespace php_vm
