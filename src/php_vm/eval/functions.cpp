// User functions, closures, calls by name and callbacks.
#include "php_vm/eval/eval_internal.hpp"

namespace php_vm::evaluator {

Result<PhpValue> Evaluator::call_user_function(const ast::SharedList<ast::FuncParam>&,
                                               const ast::SharedList<ast::Stmt>&, std::vector<PhpValue>) {
    return PhpValue();
}

Result<PhpValue> Evaluator::call_closure(const ast::SharedList<ast::FuncParam>&, const ast::SharedList<ast::Stmt>&,
                                         VarMap, std::vector<PhpValue>) {
    return PhpValue();
}

Result<PhpValue> Evaluator::call_function_by_name(std::string_view, std::vector<PhpValue>) { return PhpValue(); }

Result<PhpValue> Evaluator::call_array_callback(const PhpValue&, std::string_view, std::vector<PhpValue>) {
    return PhpValue();
}

Result<PhpValue> Evaluator::call_callback_value(const PhpValue&, std::vector<PhpValue>) { return PhpValue(); }

}  // namespace php_vm::evaluator
