// The calls a script makes to a command or code function by a name it built at run
// time ($f = 'sys' . 'tem'; $f($c)) or hands to a function that calls back by name
// (call_user_func('system', $c)), spelled as the direct calls they stand for. The
// scanner's patterns look for the direct spelling, which such a file never writes.
//
// The arguments are spelled from their source as the call wrote them, not from their
// values: what matters is where a command comes from ($_GET['c']), and the fake
// request's values say nothing of it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "php_vm/eval/eval_internal.hpp"

namespace php_vm::evaluator {

// A function that calls back a function given by name: which argument names it, and
// which arguments the callback is handed, as its direct call would take them.
struct CallbackTaker {
    std::string_view name;
    std::uint8_t callback;
    std::uint8_t first_passed;
    // ALL_AFTER: every argument from first_passed on.
    std::uint8_t passed;
    // The one passed argument is an argument list (call_user_func_array).
    bool spread = false;
    // The callback is the "options" entry of the array at `callback` (filter_var).
    bool in_options = false;
    // The callback is called once per element of the one passed argument (array_map).
    bool per_element = false;
};

namespace {

constexpr std::uint8_t ALL_AFTER = UINT8_MAX;

constexpr std::array<CallbackTaker, 15> CALLBACK_TAKERS = {{
    {.name = "array_filter", .callback = 1, .first_passed = 0, .passed = 1, .per_element = true},
    {.name = "array_map", .callback = 0, .first_passed = 1, .passed = 1, .per_element = true},
    {.name = "array_reduce", .callback = 1, .first_passed = 0, .passed = 1, .per_element = true},
    {.name = "array_walk", .callback = 1, .first_passed = 0, .passed = 1, .per_element = true},
    {.name = "array_walk_recursive", .callback = 1, .first_passed = 0, .passed = 1, .per_element = true},
    {.name = "call_user_func", .callback = 0, .first_passed = 1, .passed = ALL_AFTER},
    {.name = "call_user_func_array", .callback = 0, .first_passed = 1, .passed = 1, .spread = true},
    {.name = "filter_var", .callback = 2, .first_passed = 0, .passed = 1, .in_options = true},
    {.name = "forward_static_call", .callback = 0, .first_passed = 1, .passed = ALL_AFTER},
    {.name = "forward_static_call_array", .callback = 0, .first_passed = 1, .passed = 1, .spread = true},
    {.name = "preg_replace_callback", .callback = 1, .first_passed = 2, .passed = 1},
    {.name = "register_shutdown_function", .callback = 0, .first_passed = 1, .passed = ALL_AFTER},
    {.name = "uasort", .callback = 1, .first_passed = 0, .passed = 1, .per_element = true},
    {.name = "uksort", .callback = 1, .first_passed = 0, .passed = 1, .per_element = true},
    {.name = "usort", .callback = 1, .first_passed = 0, .passed = 1, .per_element = true},
}};

// The functions that run commands, code or writes: the ones a scan looks for by name.
constexpr std::array<std::string_view, 13> SPELLED_NAMES = {
    "assert", "create_function", "eval", "exec", "file_put_contents", "fputs", "fwrite",
    "passthru", "pcntl_exec", "popen", "proc_open", "shell_exec", "system",
};

// Beyond these the spelling stops: the start of a call is what a pattern reads.
constexpr std::size_t MAX_SPELLED_BYTES = PhpVm::MAX_SPELLED_CALL_BYTES;
constexpr std::size_t MAX_SPELLED_DEPTH = 8;

// `name` as a lookup finds it: lower case, without the global namespace's backslash.
std::string_view bare_name(std::string_view name) {
    while (name.starts_with('\\')) name.remove_prefix(1);
    return name;
}

struct Speller {
    std::string out;

    bool full() const { return out.size() >= MAX_SPELLED_BYTES; }

    void put(std::string_view text) {
        if (full()) return;
        out.append(text.substr(0, MAX_SPELLED_BYTES - out.size()));
    }

    void quoted(std::string_view bytes) {
        put("'");
        for (const char c : bytes) {
            if (full()) return;
            if (c == '\\' || c == '\'') out.push_back('\\');
            out.push_back(c);
        }
        put("'");
    }

    void list(std::span<const ast::Expr> exprs, std::size_t depth) {
        for (std::size_t i = 0; i < exprs.size() && !full(); ++i) {
            if (i > 0) put(", ");
            expr(exprs[i], depth);
        }
    }

    void expr(const ast::Expr& e, std::size_t depth) {
        using E = ast::Expr;
        if (full()) return;
        if (depth > MAX_SPELLED_DEPTH) return put("null");
        const std::size_t next = depth + 1;
        if (const auto* v = std::get_if<E::Variable>(&e.node)) {
            put("$");
            put(v->name);
        } else if (const auto* a = std::get_if<E::ArrayAccess>(&e.node)) {
            expr(*a->base, next);
            put("[");
            expr(*a->index, next);
            put("]");
        } else if (const auto* s = std::get_if<E::StringLiteral>(&e.node)) {
            quoted(detail::literal_bytes(*s));
        } else if (const auto* i = std::get_if<E::IntLiteral>(&e.node)) {
            put(fmt::format("{}", i->value));
        } else if (const auto* f = std::get_if<E::FloatLiteral>(&e.node)) {
            put(fmt::format("{}", f->value));
        } else if (std::holds_alternative<E::Globals>(e.node)) {
            put("$GLOBALS");
        } else if (const auto* vv = std::get_if<E::VariableVariable>(&e.node)) {
            put("${");
            expr(*vv->name, next);
            put("}");
        } else if (const auto* call = std::get_if<E::FunctionCall>(&e.node)) {
            if (const auto* name = std::get_if<E::StringLiteral>(&call->name->node)) {
                put(detail::literal_bytes(*name));
            } else {
                expr(*call->name, next);
            }
            put("(");
            list(call->args, next);
            put(")");
        } else if (const auto* op = std::get_if<E::BinaryOp>(&e.node); op && op->op == ast::BinOp::Concat) {
            expr(*op->left, next);
            put(" . ");
            expr(*op->right, next);
        } else if (const auto* nc = std::get_if<E::NullCoalesce>(&e.node)) {
            expr(*nc->left, next);
            put(" ?? ");
            expr(*nc->right, next);
        } else if (const auto* quiet = std::get_if<E::ErrorSuppress>(&e.node)) {
            put("@");
            expr(*quiet->expr, next);
        } else if (const auto* c = std::get_if<E::ConstantRef>(&e.node)) {
            put(c->name);
        } else if (const auto* arr = std::get_if<E::ArrayLiteral>(&e.node)) {
            put("array(");
            for (std::size_t k = 0; k < arr->elements.size() && !full(); ++k) {
                if (k > 0) put(", ");
                if (arr->elements[k].key) {
                    expr(*arr->elements[k].key, next);
                    put(" => ");
                }
                expr(arr->elements[k].value, next);
            }
            put(")");
        } else if (std::holds_alternative<E::True>(e.node)) {
            put("true");
        } else if (std::holds_alternative<E::False>(e.node)) {
            put("false");
        } else {
            // Nothing a pattern reads in it; the call keeps its shape.
            put("null");
        }
    }
};

// The callback a taker's call names, from its evaluated arguments or, before they
// are evaluated, from a literal written in its place.
std::string_view callback_name(const CallbackTaker& taker, std::span<const ast::Expr> args,
                               std::span<const PhpValue> values) {
    if (taker.callback >= args.size()) return {};
    if (values.empty()) {
        const auto* literal = std::get_if<ast::Expr::StringLiteral>(&args[taker.callback].node);
        return literal && !taker.in_options ? detail::literal_bytes(*literal) : std::string_view();
    }
    const PhpValue* callback = &values[taker.callback];
    if (taker.in_options) {
        if (!callback->is_array()) return {};
        callback = callback->array().map().find(PhpArrayKey::from_bytes("options"));
        if (!callback) return {};
    }
    return callback->is_string() ? callback->string().bytes() : std::string_view();
}

}  // namespace

bool is_spelled_call_name(std::string_view name) noexcept {
    const std::string_view bare = bare_name(name);
    const auto same = [bare](std::string_view spelled) {
        if (bare.size() != spelled.size()) return false;
        for (std::size_t i = 0; i < bare.size(); ++i) {
            const char c = bare[i] >= 'A' && bare[i] <= 'Z' ? static_cast<char>(bare[i] - 'A' + 'a') : bare[i];
            if (c != spelled[i]) return false;
        }
        return true;
    };
    return std::ranges::any_of(SPELLED_NAMES, same);
}

const CallbackTaker* callback_taker(std::string_view lower) noexcept {
    for (const CallbackTaker& taker : CALLBACK_TAKERS) {
        if (lower == taker.name) return &taker;
    }
    return nullptr;
}

std::string spell_call(std::string_view name, std::span<const ast::Expr> args) {
    Speller s;
    s.put(detail::ascii_lower(bare_name(name)));
    s.put("(");
    s.list(args, 0);
    s.put(")");
    return std::move(s.out);
}

void Evaluator::record_spelled_call(std::string_view name, std::span<const ast::Expr> args) {
    if (vm_.spelled_calls.size() < PhpVm::MAX_SPELLED_CALLS) keep_spelled_call(spell_call(name, args));
}

void Evaluator::note_callback(const CallbackTaker& taker, std::span<const ast::Expr> args,
                              std::span<const PhpValue> values) {
    if (vm_.spelled_calls.size() >= PhpVm::MAX_SPELLED_CALLS) return;
    const std::string_view name = callback_name(taker, args, values);
    if (!is_spelled_call_name(name)) return;
    std::span<const ast::Expr> passed;
    if (taker.first_passed < args.size()) {
        passed = args.subspan(taker.first_passed);
        if (taker.passed != ALL_AFTER) passed = passed.first(std::min<std::size_t>(taker.passed, passed.size()));
    }
    const auto* list = passed.size() == 1 ? std::get_if<ast::Expr::ArrayLiteral>(&passed[0].node) : nullptr;
    if (!list || (!taker.spread && !taker.per_element)) return record_spelled_call(name, passed);
    // The list's values are the arguments of one call, or each the argument of a call
    // of its own (the first few: a pattern needs one); its keys name nothing a call
    // shows.
    const auto& elements = list->elements;
    if (taker.per_element) {
        for (std::size_t i = 0; i < std::min(elements.size(), PhpVm::MAX_SPELLED_CALLS); ++i) {
            record_spelled_call(name, std::span(&elements[i].value, 1));
        }
        return;
    }
    Speller s;
    s.put(detail::ascii_lower(bare_name(name)));
    s.put("(");
    for (std::size_t k = 0; k < elements.size() && !s.full(); ++k) {
        if (k > 0) s.put(", ");
        s.expr(elements[k].value, 0);
    }
    s.put(")");
    keep_spelled_call(std::move(s.out));
}

}  // namespace php_vm::evaluator
