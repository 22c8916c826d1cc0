// Classes and objects.
#include "php_vm/eval/eval_internal.hpp"

namespace php_vm::evaluator {

std::optional<ast::ClassMethod> Evaluator::find_method_in_chain(const StoredClass&, std::string_view) {
    return std::nullopt;
}

Result<void> Evaluator::init_class_properties(const StoredClass&, std::unordered_map<std::string, PhpValue>&) {
    return {};
}

Result<PhpValue> Evaluator::call_constructor(PhpValue object, const StoredClass&, std::vector<PhpValue>) {
    return object;
}

Result<PhpValue> Evaluator::call_method_on_object(PhpValue, std::string_view, const ast::ClassMethod&,
                                                  std::vector<PhpValue>) {
    return PhpValue();
}

Result<void> Evaluator::assign_object_property(const ast::AssignTarget&, std::string_view, PhpValue) { return {}; }

// Until objects are made, every form yields null once its operands have run.
Result<PhpValue> Evaluator::eval_new(const ast::Expr::New& e) { return eval_args_for_effect(e.args); }

Result<PhpValue> Evaluator::eval_method_call(const ast::Expr::MethodCall& e) {
    (void)EV_VALUE(eval_expr(*e.object));
    return eval_args_for_effect(e.args);
}

Result<PhpValue> Evaluator::eval_property_access(const ast::Expr::PropertyAccess& e) {
    const PhpValue object = EV_VALUE(eval_expr(*e.object));
    if (!object.is_object()) return PhpValue();
    const auto& properties = object.object().properties;
    const auto it = properties.find(e.property);
    return it == properties.end() ? PhpValue() : it->second;
}

Result<PhpValue> Evaluator::eval_static_method_call(const ast::Expr::StaticMethodCall& e) {
    return eval_args_for_effect(e.args);
}

Result<PhpValue> Evaluator::eval_static_access(const ast::Expr::StaticAccess&) { return PhpValue(); }

}  // namespace php_vm::evaluator
