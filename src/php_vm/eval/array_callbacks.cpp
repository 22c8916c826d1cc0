// The array functions that take callbacks or write their argument.
#include "php_vm/eval/eval_internal.hpp"

namespace php_vm::evaluator {

Result<PhpValue> Evaluator::eval_sort_byref(std::string_view, std::span<const ast::Expr>) {
    return PhpValue::from_bool(true);
}

Result<PhpValue> Evaluator::eval_assoc_sort_byref(std::string_view, std::span<const ast::Expr>) {
    return PhpValue::from_bool(true);
}

Result<PhpValue> Evaluator::eval_usort(std::span<const PhpValue>) { return PhpValue::from_bool(true); }

Result<PhpValue> Evaluator::eval_array_map(std::span<const PhpValue>) { return PhpValue(); }

Result<PhpValue> Evaluator::eval_array_filter(std::span<const PhpValue>) { return PhpValue(); }

Result<PhpValue> Evaluator::eval_array_walk_byref(std::span<const ast::Expr>) { return PhpValue::from_bool(true); }

}  // namespace php_vm::evaluator
