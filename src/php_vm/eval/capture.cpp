// eval, assert and create_function, and the harvesting passes after a run.
#include "php_vm/eval/eval_internal.hpp"

namespace php_vm::evaluator {

Result<PhpValue> Evaluator::eval_eval(const ast::Expr& code) {
    // Running captured code comes later; its text is evaluated for its effects.
    (void)EV_VALUE(eval_expr(code));
    return PhpValue();
}

PhpValue Evaluator::eval_create_function(std::span<const PhpValue>) { return PhpValue(); }

void Evaluator::extract_significant_strings() {}

void Evaluator::extract_globals_tables() {}

}  // namespace php_vm::evaluator
