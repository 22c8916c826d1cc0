// Statements and control flow: one statement, a statement list with its hoisted
// declarations and goto labels, loops, switch, try, and the end of a program.
#include <algorithm>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "php_vm/eval/eval_internal.hpp"
#include "php_vm/php_vm.hpp"
#include "utils/stack.hpp"

namespace php_vm::evaluator {

using detail::normal;
using detail::with_flow;

namespace {

// Joins several lambdas into one overload set, so std::visit picks the one whose parameter fits
// the alternative held.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 16).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A while loop differs from the other loops in two ways, both in loop_flow: the statement value it
// gives on a return, and what it does with a goto its body left unresolved.
enum class LoopKind { While, Other };

// What a loop does with the flow its body ended with: nullopt to go on with the next
// iteration, else the loop's own outcome.
std::optional<StmtResult> loop_flow(ControlFlow& flow, LoopKind kind) {
    return std::visit(
        Overloaded{
            [](ControlFlow::Normal&) -> std::optional<StmtResult> { return std::nullopt; },
            [](ControlFlow::Break& b) -> std::optional<StmtResult> {
                // Each loop uses up one level. For `break 2` in two nested loops, the inner one
                // ends and passes on 1, and the outer one then ends with normal flow.
                if (b.levels > 1) return StmtResult{{}, ControlFlow{ControlFlow::Break{b.levels - 1}}};
                return StmtResult{};
            },
            [](ControlFlow::Continue& c) -> std::optional<StmtResult> {
                // `continue 2` ends this loop and reaches the enclosing one as level 1, which
                // there means the next iteration.
                if (c.levels > 1) return StmtResult{{}, ControlFlow{ControlFlow::Continue{c.levels - 1}}};
                return std::nullopt;
            },
            [kind](ControlFlow::Return& r) -> std::optional<StmtResult> {
                // The value is copied here because r is moved into the flow on the next line. For
                // the other loops the statement's own value is null, but the flow still carries
                // what was returned.
                PhpValue value = kind == LoopKind::While ? r.value : PhpValue();
                return StmtResult{std::move(value), ControlFlow{std::move(r)}};
            },
            [kind](ControlFlow::Goto& g) -> std::optional<StmtResult> {
                // A while loop drops a goto its body could not resolve and goes on.
                if (kind == LoopKind::While) return std::nullopt;
                return StmtResult{{}, ControlFlow{std::move(g)}};
            },
        },
        flow.kind);
}

// The text a thrown value carries.
std::string thrown_text(const PhpValue& v) {
    // An object gives its message property, or its class name when it has none; any other value
    // gives its string form. Only this text travels on with the error, not the object.
    if (v.is_object()) {
        const auto& object = v.object();
        if (const auto it = object.properties.find("message"); it != object.properties.end())
            return it->second.to_php_string().to_string_lossy();
        return object.class_name;
    }
    return v.to_php_string().to_string_lossy();
}

}  // namespace

// Nested blocks recurse through this function, so the work runs under stack::grow. The step is
// counted first, so a spent limit stops the run before the statement has any effect.
StmtOutcome Evaluator::exec_stmt(const ast::Stmt& stmt) {
    EV_TRY(tick());
    return utils::stack::grow([&] { return exec_stmt_inner(stmt); });
}

// A pass over the list before it runs, so that functions and classes can be used above their
// declaration and a goto can jump forward. It looks only at the statements of this list; those
// nested in an `if` or loop body are hoisted when exec_stmts runs that body.
Result<void> Evaluator::hoist(std::span<const ast::Stmt> stmts, std::unordered_map<std::string, std::size_t>& labels) {
    for (std::size_t i = 0; i < stmts.size(); ++i) {
        const auto& node = stmts[i].node;
        if (const auto* f = std::get_if<ast::Stmt::FunctionDecl>(&node)) {
            auto name = detail::ascii_lower(f->name);
            // The first of two functions with the same name wins in this pass. The declaration
            // statement itself replaces the entry when execution reaches it.
            if (!functions.contains(name)) {
                // Counted before the name is moved into the table, since a moved-from string no
                // longer has a dependable length.
                note_table_entry(name);
                functions.emplace(std::move(name), std::make_shared<const UserFunction>(UserFunction{f->params, f->body}));
            }
        } else if (const auto* l = std::get_if<ast::Stmt::Label>(&node)) {
            // Labels are matched without regard to case, and of two with the same name the later
            // one wins.
            labels.insert_or_assign(detail::ascii_lower(l->name), i);
        } else if (const auto* c = std::get_if<ast::Stmt::ClassDef>(&node)) {
            if (classes.contains(detail::ascii_lower(c->name))) continue;
            // The declaration's own errors are dropped here; one that ends the run ends it.
            auto declared = exec_class_def(*c);
            if (!declared && detail::is_run_ending(declared.error())) return std::unexpected(std::move(declared.error()));
        }
    }
    return {};
}

// Runs a list until its end, a halt, an error or a flow it cannot handle itself. The labels belong
// to this list alone: a goto to any other label is handed up as flow, so that an enclosing list
// can resolve it.
StmtOutcome Evaluator::exec_stmts(std::span<const ast::Stmt> stmts) {
    std::unordered_map<std::string, std::size_t> labels;
    EV_TRY(hoist(stmts, labels));
    if (halted) return normal();

    PhpValue last;
    std::size_t i = 0;
    while (i < stmts.size()) {
        // This step comes on top of the one exec_stmt counts, so a statement in a list costs two
        // before its own work. Jumps back through goto therefore use up the step limit too.
        EV_TRY(tick());
        // Every statement's value replaces the last one: dropping it first keeps a
        // string or array the next statement appends to unshared.
        last = PhpValue();
        StmtResult r = EV_VALUE(exec_stmt(stmts[i]));
        last = std::move(r.value);
        if (r.flow.is_normal()) {
            ++i;
        } else if (auto* g = std::get_if<ControlFlow::Goto>(&r.flow.kind)) {
            const auto it = labels.find(detail::ascii_lower(g->label));
            if (it == labels.end()) return with_flow(std::move(r.flow), std::move(last));
            // goto_count is a member and is not reset here, so the limit is shared by all lists
            // and calls and not granted to each anew.
            if (++goto_count > MAX_GOTO_JUMPS) return std::unexpected(VmError::instruction_limit(MAX_GOTO_JUMPS));
            // A label does nothing itself, so execution resumes after it: a label at index 4
            // continues at 5. When the label is the last statement, i reaches the end and the loop
            // stops.
            i = it->second + 1;
        } else {
            return with_flow(std::move(r.flow), std::move(last));
        }
        // A halt is not an error. This list ends with the last value and normal flow, and an
        // enclosing list finds the same flag set after its own statement and stops as well.
        if (halted) break;
    }
    return normal(std::move(last));
}

// When several parts fail, the error of the statements is reported first, then that of the
// destructors, then that of the shutdown functions. All three have run by the time the results are
// looked at.
Result<PhpValue> Evaluator::execute_statements(std::span<const ast::Stmt> stmts) {
    auto outcome = exec_stmts(stmts);
    // The destructors and shutdown functions run after an error too; their own errors
    // are dropped, but one that ends the run ends it, even after statements that
    // completed.
    auto destructed = run_destructors();
    auto shut_down = run_shutdown_functions();
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (!destructed) return std::unexpected(std::move(destructed.error()));
    if (!shut_down) return std::unexpected(std::move(shut_down.error()));
    // A top-level return gives its value and a normal end gives the last statement's value. A
    // break, continue or goto that nothing took up gives null.
    return std::visit(Overloaded{
                          [&](ControlFlow::Normal&) { return std::move(outcome->value); },
                          [](ControlFlow::Return& r) { return std::move(r.value); },
                          [](auto&) { return PhpValue(); },
                      },
                      outcome->flow.kind);
}

// An ordinary error in one function is dropped and the next one still runs; an error that ends the
// run leaves the rest uncalled.
Result<void> Evaluator::run_shutdown_functions() {
    // Functions registered while these run wait for the next end of a statement list.
    auto registered = std::exchange(shutdown_functions, {});
    for (auto& [name, args] : registered) {
        auto r = call_function_by_name(detail::ascii_lower(name), std::move(args));
        if (!r && detail::is_run_ending(r.error())) return std::unexpected(std::move(r.error()));
    }
    return {};
}

// The result is at least 1: a plain `break`, `break 0` and `break -3` all mean one level, while
// `break 3` means three. The level may be an expression, so evaluating it can have side effects or
// fail.
Result<std::int64_t> Evaluator::loop_levels(const std::optional<ast::Expr>& level) {
    if (!level) return 1;
    const PhpValue v = EV_VALUE(eval_expr(*level));
    const std::int64_t n = v.to_int();
    return n < 2 ? 1 : n;
}

// The branch is chosen at compile time from the node's type. The static_assert in the last one
// turns a new statement kind without a branch into a build error, where it would otherwise
// silently do nothing.
StmtOutcome Evaluator::exec_stmt_inner(const ast::Stmt& stmt) {
    return std::visit(
        [&](const auto& s) -> StmtOutcome {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, ast::Stmt::Expression>) {
                return normal(EV_VALUE(eval_expr(s.expr)));
            } else if constexpr (std::is_same_v<T, ast::Stmt::Echo>) {
                // Each expression is written before the next one is evaluated, so the earlier
                // output stands when a later expression fails.
                for (const auto& e : s.exprs) {
                    const PhpValue v = EV_VALUE(eval_expr(e));
                    write_output(v.to_php_string().bytes());
                }
                return normal();
            } else if constexpr (std::is_same_v<T, ast::Stmt::Assign>) {
                return exec_assign_stmt(s);
            } else if constexpr (std::is_same_v<T, ast::Stmt::CompoundAssign>) {
                return exec_compound_assign_stmt(s);
            } else if constexpr (std::is_same_v<T, ast::Stmt::If>) {
                return exec_if(s);
            } else if constexpr (std::is_same_v<T, ast::Stmt::While>) {
                return exec_while(s);
            } else if constexpr (std::is_same_v<T, ast::Stmt::DoWhile>) {
                return exec_do_while(s);
            } else if constexpr (std::is_same_v<T, ast::Stmt::For>) {
                return exec_for(s);
            } else if constexpr (std::is_same_v<T, ast::Stmt::ForEach>) {
                return exec_foreach(s);
            } else if constexpr (std::is_same_v<T, ast::Stmt::Switch>) {
                return exec_switch(s);
            } else if constexpr (std::is_same_v<T, ast::Stmt::Return>) {
                PhpValue v;
                if (s.value) v = EV_VALUE(eval_expr(*s.value));
                // The value is needed twice: the flow carries it up to whoever ends the call, and
                // it is also the value of this statement.
                PhpValue copy = v;
                return with_flow(ControlFlow{ControlFlow::Return{std::move(v)}}, std::move(copy));
            } else if constexpr (std::is_same_v<T, ast::Stmt::Break>) {
                const std::int64_t levels = EV_VALUE(loop_levels(s.level));
                return with_flow(ControlFlow{ControlFlow::Break{levels}});
            } else if constexpr (std::is_same_v<T, ast::Stmt::Continue>) {
                const std::int64_t levels = EV_VALUE(loop_levels(s.level));
                return with_flow(ControlFlow{ControlFlow::Continue{levels}});
            } else if constexpr (std::is_same_v<T, ast::Stmt::FunctionDecl>) {
                // Replaces an existing function of that name, unlike hoist, so the declaration
                // executed last wins. The name is counted only when the entry is new.
                if (functions.insert_or_assign(detail::ascii_lower(s.name),
                                               std::make_shared<const UserFunction>(UserFunction{s.params, s.body}))
                        .second)
                    note_table_entry(s.name);
                return normal();
            } else if constexpr (std::is_same_v<T, ast::Stmt::Global>) {
                // Only the name is recorded; holder_index then sends reads and writes of it to
                // scope 0. At the top level this changes nothing, as the names live there already.
                auto& names = current_scope().globals;
                // A repeated name changes nothing; keeping it once keeps a `global`
                // statement in a loop from making every variable read slower.
                for (const auto& name : s.names)
                    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
                return normal();
            } else if constexpr (std::is_same_v<T, ast::Stmt::StaticVar>) {
                return exec_static_var(s);
            } else if constexpr (std::is_same_v<T, ast::Stmt::Unset>) {
                for (const auto& e : s.exprs) {
                    const auto* v = std::get_if<ast::Expr::Variable>(&e.node);
                    if (!v) {
                        // Anything but a plain variable goes to unset_property, and an error there
                        // leaves the remaining operands untouched.
                        EV_TRY(unset_property(e));
                        continue;
                    }
                    Scope& scope = current_scope();
                    // Erases from the current scope itself and not from the one holder_index would
                    // find, so a variable captured by reference keeps its value in the scope it
                    // came from.
                    if (scope.vars.erase(v->name) != 0) scope.forget_name(v->name);
                    // A variable a closure captured by reference is the closure's own again.
                    std::erase_if(scope.references, [&](const auto& r) { return r.name == v->name; });
                }
                return normal();
            } else if constexpr (std::is_same_v<T, ast::Stmt::Goto>) {
                return with_flow(ControlFlow{ControlFlow::Goto{s.label}});
            } else if constexpr (std::is_same_v<T, ast::Stmt::ClassDef>) {
                return exec_class_def(s);
            } else if constexpr (std::is_same_v<T, ast::Stmt::TryCatch>) {
                return exec_try(s);
            } else if constexpr (std::is_same_v<T, ast::Stmt::Throw>) {
                const PhpValue v = EV_VALUE(eval_expr(s.expr));
                // A throw becomes an ordinary runtime error that passes up through the lists and
                // loops as a failed result, until exec_try turns it into an object again.
                return std::unexpected(VmError::runtime_error(thrown_text(v)));
            } else if constexpr (std::is_same_v<T, ast::Stmt::Include>) {
                // Nothing is ever loaded; the path's side effects still happen.
                (void)EV_VALUE(eval_expr(s.path));
                return normal();
            } else if constexpr (std::is_same_v<T, ast::Stmt::InlineHtml>) {
                // Text outside the PHP tags is written only while an output buffer is open, where
                // the script can read it back. Otherwise it is left out of the run's output.
                if (!vm_.output_buffers.empty())
                    write_output(std::string_view(reinterpret_cast<const char*>(s.html.data()), s.html.size()));
                return normal();
            } else {
                static_assert(std::is_same_v<T, ast::Stmt::Noop> || std::is_same_v<T, ast::Stmt::Label>);
                return normal();
            }
        },
        stmt.node);
}

// Assigning $GLOBALS to a plain variable stores no array. The target's name is entered in
// globals_aliases and the statement's value is an empty array; every other assignment evaluates
// its right side and stores it through assign_target.
StmtOutcome Evaluator::exec_assign_stmt(const ast::Stmt::Assign& s) {
    if (const auto* target = std::get_if<ast::AssignTarget::Variable>(&s.target.node)) {
        const auto* source = std::get_if<ast::Expr::Variable>(&s.value.node);
        if (std::holds_alternative<ast::Expr::Globals>(s.value.node) ||
            (source && detail::is_globals_name(source->name))) {
            // From here on get_var builds the array of globals on each read of this name, so later
            // changes to globals show through it.
            if (globals_aliases.insert(target->name).second) note_table_entry(target->name);
            return normal(PhpValue(PhpArray()));
        }
        // An assignment of anything else ends the alias. If the name stayed listed, get_var would
        // go on answering with the globals and never reach the stored value.
        if (!globals_aliases.empty()) globals_aliases.erase(target->name);
    }
    PhpValue v = EV_VALUE(eval_expr(s.value));
    // Passed without a move because v is also the statement's value.
    EV_TRY(assign_target(s.target, v));
    return normal(std::move(v));
}

// The right side is evaluated before the target is read, so in `$a .= f()` a change that f makes
// to a global $a comes first.
StmtOutcome Evaluator::exec_compound_assign_stmt(const ast::Stmt::CompoundAssign& s) {
    const PhpValue rhs = EV_VALUE(eval_expr(s.value));
    PhpValue current;
    std::optional<PhpValue> next = EV_VALUE(compound_value(s.target, s.op, rhs, current));
    // An empty result is not a failure: the statement's value is then what compound_value left in
    // current.
    if (!next) return normal(std::move(current));
    return normal(std::move(*next));
}

// Conditions are evaluated in order up to the first true one, so the side effects of later ones do
// not happen. The chosen body's flow goes up unchanged, which lets a break inside an `if` reach
// its loop.
StmtOutcome Evaluator::exec_if(const ast::Stmt::If& s) {
    if (EV_VALUE(eval_expr(s.condition)).to_bool()) return exec_stmts(s.then_body);
    for (const auto& [condition, body] : s.elseif_clauses)
        if (EV_VALUE(eval_expr(condition)).to_bool()) return exec_stmts(body);
    if (s.else_body) return exec_stmts(*s.else_body);
    return normal();
}

// A step is counted before the loop and after each iteration, apart from any the body counts, so a
// loop with an empty body still runs into the step limit.
StmtOutcome Evaluator::exec_while(const ast::Stmt::While& s) {
    EV_TRY(tick());
    for (;;) {
        EV_TRY(check_deadline());
        if (!EV_VALUE(eval_expr(s.condition)).to_bool()) break;
        StmtResult r = EV_VALUE(exec_stmts(s.body));
        if (auto done = loop_flow(r.flow, LoopKind::While)) return std::move(*done);
        EV_TRY(tick());
    }
    return normal();
}

StmtOutcome Evaluator::exec_do_while(const ast::Stmt::DoWhile& s) {
    EV_TRY(tick());
    for (;;) {
        EV_TRY(check_deadline());
        StmtResult r = EV_VALUE(exec_stmts(s.body));
        // A plain `continue` comes back as nullopt and so reaches the condition below, which is
        // tested before the body runs again.
        if (auto done = loop_flow(r.flow, LoopKind::Other)) return std::move(*done);
        if (!EV_VALUE(eval_expr(s.condition)).to_bool()) break;
        EV_TRY(tick());
    }
    return normal();
}

// The init and update parts run as statements, so they count steps and their errors end the loop,
// while their values are dropped. A `continue` in the body still runs the updates. With no
// condition, the loop goes on until a break, a return, a goto or an error.
StmtOutcome Evaluator::exec_for(const ast::Stmt::For& s) {
    for (const auto& init : s.init) EV_TRY(exec_stmt(init));
    EV_TRY(tick());
    for (;;) {
        EV_TRY(check_deadline());
        // Only the last condition decides; the ones before it are not evaluated.
        if (!s.condition.empty() && !EV_VALUE(eval_expr(s.condition.back())).to_bool()) break;
        StmtResult r = EV_VALUE(exec_stmts(s.body));
        if (auto done = loop_flow(r.flow, LoopKind::Other)) return std::move(*done);
        for (const auto& update : s.update) EV_TRY(exec_stmt(update));
        EV_TRY(tick());
    }
    return normal();
}

StmtOutcome Evaluator::exec_foreach(const ast::Stmt::ForEach& s) {
    const PhpValue iterable = EV_VALUE(eval_expr(s.iterable));
    // Anything that is not an array, an object included, skips the loop without an error.
    if (!iterable.is_array()) return normal();
    // The loop walks the array as it was: the body's writes go to a copy of their own.
    const PhpArray snapshot = iterable.array();
    const auto& map = snapshot.map();
    for (std::size_t i = 0; i < map.size(); ++i) {
        EV_TRY(tick());
        const auto& [key, element] = map.entry_at(i);
        // Integer keys stay integers: for [7 => 'a', 'k' => 'b'] the key variable is the integer
        // 7, then the string 'k'. The key is set before the value, so when both use one variable
        // the value remains.
        if (s.key_var) set_var(*s.key_var, key.is_int() ? PhpValue::from_int(key.as_int()) : PhpValue(key.as_str()));
        // The loop variables are ordinary variables set through set_var. They may belong to the
        // global or a captured scope, and they keep their last values after the loop.
        set_var(s.value_var, element);
        StmtResult r = EV_VALUE(exec_stmts(s.body));
        if (auto done = loop_flow(r.flow, LoopKind::Other)) return std::move(*done);
    }
    return normal();
}

// Falls through as PHP does: after the starting case, the bodies of the following cases run too,
// until one ends with a flow other than normal. The statements run one by one and not through
// exec_stmts, so labels are not looked up here and a goto goes up to the enclosing list.
Result<ControlFlow> Evaluator::exec_switch_from(std::span<const ast::SwitchCase> cases, std::size_t start) {
    for (std::size_t c = start; c < cases.size(); ++c) {
        for (const auto& stmt : cases[c].body) {
            StmtResult r = EV_VALUE(exec_stmt(stmt));
            if (!r.flow.is_normal()) return std::move(r.flow);
        }
    }
    return ControlFlow{};
}

// Tests the cases in order with loose comparison and stops at the first match, so later case
// expressions are not evaluated.
StmtOutcome Evaluator::exec_switch(const ast::Stmt::Switch& s) {
    const PhpValue subject = EV_VALUE(eval_expr(s.expr));
    std::optional<std::size_t> start;
    std::optional<std::size_t> default_case;
    for (std::size_t c = 0; c < s.cases.size() && !start; ++c) {
        if (!s.cases[c].value) {
            // Only noted, as a match further down takes precedence. If the default comes first and
            // nothing matches, execution starts there and falls into the cases after it.
            default_case = c;
            continue;
        }
        const PhpValue test = EV_VALUE(eval_expr(*s.cases[c].value));
        if (test.eq_loose(subject)) start = c;
    }
    if (!start) start = default_case;
    if (!start) return normal();
    ControlFlow flow = EV_VALUE(exec_switch_from(s.cases, *start));
    // A switch is one level for break and continue, as in PHP: `break 2` in a switch
    // inside a loop leaves the loop too (the exit of a flattened state machine). A
    // plain `continue` goes on to the loop.
    if (auto* b = std::get_if<ControlFlow::Break>(&flow.kind)) {
        if (b->levels > 1) return with_flow(ControlFlow{ControlFlow::Break{b->levels - 1}});
        return normal();
    }
    // One level is taken off as for break, but level 1 passes through unchanged. In a switch
    // inside a loop, `continue` and `continue 2` thus both reach the loop as level 1 and start its
    // next iteration.
    if (auto* c = std::get_if<ControlFlow::Continue>(&flow.kind); c && c->levels > 1)
        return with_flow(ControlFlow{ControlFlow::Continue{c->levels - 1}});
    // A return or a goto leaves the switch as it is, and so does normal flow after the last case.
    return with_flow(std::move(flow));
}

StmtOutcome Evaluator::exec_try(const ast::Stmt::TryCatch& s) {
    // The finally block's own outcome is dropped, except an error that ends the run: a
    // limit or the deadline reached inside it must not let the run go on as if it had
    // finished.
    auto run_finally = [&]() -> std::optional<VmError> {
        if (!s.finally_body) return std::nullopt;
        auto finished = exec_stmts(*s.finally_body);
        if (!finished && detail::is_run_ending(finished.error())) return std::move(finished.error());
        return std::nullopt;
    };
    auto outcome = exec_stmts(s.try_body);
    // Three outcomes bypass the catch clauses: success, an error that ends the run, and an
    // ordinary error with no clause to take it. The finally block runs for each of them.
    if (outcome || detail::is_run_ending(outcome.error()) || s.catches.empty()) {
        // An ending error from the finally block replaces the outcome unless that already is one.
        // If the try body returned 5 and the finally block reaches the step limit, the limit error
        // goes up; if the try body had run out of memory, that error stays.
        if (auto ending = run_finally(); ending && (outcome || !detail::is_run_ending(outcome.error()))) {
            return std::unexpected(std::move(*ending));
        }
        return outcome;
    }
    // The first clause catches every error, whatever class it names.
    const ast::CatchClause& clause = s.catches.front();
    // The caught object is built anew from the error. `catch (FooException $e)` gives an object
    // named FooException whatever was thrown, with the error's text as its message and 0 as its
    // code; without a type the name is Exception.
    value::PhpObject caught;
    caught.class_name = clause.type_name ? *clause.type_name : std::string("Exception");
    caught.properties.emplace("message", PhpValue::from_bytes(outcome.error().to_string()));
    caught.properties.emplace("code", PhpValue::from_int(0));
    set_var(clause.var_name, PhpValue(std::move(caught)));
    // An error raised in the catch body is not caught again by this statement. It goes up once the
    // finally block has run, under the same precedence as above.
    auto caught_outcome = exec_stmts(clause.body);
    if (auto ending = run_finally();
        ending && (caught_outcome || !detail::is_run_ending(caught_outcome.error()))) {
        return std::unexpected(std::move(*ending));
    }
    return caught_outcome;
}

// The initialiser is evaluated only the first time. Once the scope's statics hold the name, the
// declaration just puts the stored value back into the variable.
StmtOutcome Evaluator::exec_static_var(const ast::Stmt::StaticVar& s) {
    Scope& scope = current_scope();
    if (const auto it = scope.statics.find(s.name); it != scope.statics.end()) {
        // The name is held in both the statics and the variables, so it is counted once for each
        // map, and only when it is new there.
        if (scope.vars.insert_or_assign(s.name, it->second).second) scope.note_name(s.name);
        return normal();
    }
    // Entered as null before the initialiser runs. If the initialiser fails, the entry remains,
    // and the next run of this declaration in the scope finds null and does not evaluate it again.
    if (scope.statics.emplace(s.name, PhpValue()).second) scope.note_name(s.name);
    if (!s.init) {
        if (scope.vars.insert_or_assign(s.name, PhpValue()).second) scope.note_name(s.name);
        return normal();
    }
    PhpValue v = EV_VALUE(eval_expr(*s.init));
    // The initialiser may have called code that pushed scopes: look the scope up again.
    Scope& now = current_scope();
    // Normally overwrites the null entered above, so no bytes are added. The value is copied into
    // the statics first and moved into the variable last.
    if (now.statics.insert_or_assign(s.name, v).second) now.note_name(s.name);
    if (now.vars.insert_or_assign(s.name, std::move(v)).second) now.note_name(s.name);
    return normal();
}

}  // namespace php_vm::evaluator
