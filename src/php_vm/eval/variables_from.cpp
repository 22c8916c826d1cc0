// extract and parse_str: variables from arrays and query strings.
#include "php_vm/eval/eval_internal.hpp"

namespace php_vm::evaluator {

std::int64_t Evaluator::eval_extract(const PhpValue&) { return 0; }

Result<PhpValue> Evaluator::eval_parse_str_byref(std::span<const ast::Expr> args) {
    return eval_args_for_effect(args);
}

std::string url_decode(std::string_view bytes) { return std::string(bytes); }

}  // namespace php_vm::evaluator
