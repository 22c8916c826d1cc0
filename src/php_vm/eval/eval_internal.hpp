#pragma once
// The evaluator's internals: the Evaluator class with its records (scopes, control
// flow, declared functions and classes, the table of called names) and the helpers its
// source files share. Only the interpreter's own files and the tests of its internals
// include it; everything else uses eval/evaluator.hpp, which holds the type incomplete.
//
//   php_vm::PhpVm vm;
//   php_vm::evaluator::Evaluator ev(vm);    // the fake PHP 7.4 environment, one global scope
//   auto result = ev.execute_statements(statements);   // the script's value, or a VmError

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "php_vm/ast.hpp"
#include "php_vm/eval/evaluator.hpp"
#include "php_vm/php_vm.hpp"
#include "php_vm/run_memory.hpp"
#include "php_vm/run_work.hpp"
#include "php_vm/value.hpp"

namespace php_vm::evaluator {

// Name-keyed tables that are looked up by a view of the name, without a copy.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};
using VarMap = std::unordered_map<std::string, PhpValue, NameHash, std::equal_to<>>;
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// One variable scope: the global scope, or the scope of one call. Whoever adds a name
// to `vars` or `statics` charges `names` for it (note_name); the charge goes with the
// scope.
struct Scope {
    std::vector<std::string> globals;  // names declared `global`, in order
    VarMap vars;                       // by exact name, without `$`
    VarMap statics;                    // first value of each `static`
    run_memory::Held names;            // the tables' nodes and names
    // The variables of a running closure that it captured by reference and that live
    // in the scope that made it; only those whose scope still runs.
    std::vector<value::ClosureReference> references;
    // 0 until a closure captures a variable of this scope by reference; then unique in
    // the run, so that the closure can tell this scope from a later one at its place.
    std::uint64_t id = 0;

    Scope() { vars.reserve(8); }
    void note_name(std::string_view name) noexcept { names.add(run_memory::name_entry(name.size())); }
    void forget_name(std::string_view name) noexcept { names.remove(run_memory::name_entry(name.size())); }
    // Charges the names of `vars` as they stand, for a table filled in one go.
    void note_all_names() noexcept;
};

// How a statement ended.
struct ControlFlow {
    struct Normal {};
    struct Break { std::int64_t levels = 1; };     // at least 1
    struct Continue { std::int64_t levels = 1; };  // at least 1
    struct Return { PhpValue value; };
    struct Goto { std::string label; };            // as written
    std::variant<Normal, Break, Continue, Return, Goto> kind;

    bool is_normal() const noexcept { return kind.index() == 0; }
};

// What a statement or a statement list gives: its value (of an expression statement,
// an assignment, or the last statement a list ran; mostly null) and how it ended.
struct StmtResult {
    PhpValue value;
    ControlFlow flow;
};
using StmtOutcome = Result<StmtResult>;

// A function the script declared; the parameter list and body are the tree's shared
// immutable lists, never copied per call.
struct UserFunction {
    ast::SharedList<ast::FuncParam> params;
    ast::SharedList<ast::Stmt> body;
};

// A class the script declared. Copying it copies everything (the trees deep, as
// ast.hpp copies them).
struct StoredClass {
    std::string name;  // as written in the declaration
    std::optional<std::string> parent;
    std::vector<ast::ClassProperty> properties;
    std::vector<ast::ClassMethod> methods;
    std::vector<ast::ClassConstant> constants;
};

// A name the evaluator answers itself, with its handlers: a row of its table
// (calls.cpp); resolver_names() lists their names.
struct ResolverFunction;

// A function that calls back a function it is given by name, with where that name and
// the callback's arguments stand in its call (spelled_calls.cpp).
struct CallbackTaker;
const CallbackTaker* callback_taker(std::string_view lower) noexcept;
// The direct call of `name` with `args` as their source would write them, cut at
// PhpVm::MAX_SPELLED_CALL_BYTES: call_user_func('system', $_GET['c']) spells
// system($_GET['c']).
std::string spell_call(std::string_view name, std::span<const ast::Expr> args);

// A called name as its resolution needs it, worked out once per name and run: the
// form the script's declarations are found under, and which steps of the resolution
// besides the script's own functions may answer it. All of it but the last field
// depends only on the name.
struct CallName {
    std::string lower;
    const ResolverFunction* resolver = nullptr;  // its row when the evaluator answers it itself
    bool hash_function = false;  // the simulated input's shortcut
    bool write_capture = false;  // fwrite, fputs, file_put_contents
    bool eval = false;
    bool array = false;
    bool builtin = false;  // the library may answer it
    bool spelled = false;  // is_spelled_call_name
    const CallbackTaker* taker = nullptr;
    // The size of the run's function table when the name was last looked up there
    // and not found. Functions are only ever added, so while the table keeps that
    // size the name is still not in it.
    std::size_t absent_at_functions = SIZE_MAX;
};

// The interpreter state of one run. Holds the run's PhpVm by reference for its whole
// life; the PhpVm must outlive it.
class Evaluator {
    // First of the members: made before and gone after every value of the run.
    run_memory::RunBudget budget_;
    // The run's work meter, which the library's loops charge (run_work.hpp).
    run_work::Meter work_;

public:
    // The fake environment: PHP 7.4.0 on "localhost", the script at "/tmp/file.php".
    // The run's memory limit is the PhpVm's at this point.
    explicit Evaluator(PhpVm& vm);
    Evaluator(const Evaluator&) = delete;
    Evaluator& operator=(const Evaluator&) = delete;

    // --- Variables (state.cpp) ---
    // A copy of the variable's value; null when there is none. Counts no step.
    PhpValue get_var(std::string_view name) const;
    // Stores the value (into the global scope when the current scope declared the name
    // global). Counts no step.
    void set_var(std::string_view name, PhpValue value);
    // Every variable of the global scope under its name (string keys), values copied.
    PhpValue globals_array() const;
    // The index in `scopes` of the scope whose table holds `name` for the current
    // scope: the global scope for a name declared global, the scope a running closure
    // came from for a variable it captured by reference, else the current scope.
    std::size_t holder_index(std::string_view name) const;
    // Binds a closure's by-reference captures into the new scope of its call: those
    // whose scope still runs become references (and leave `scope.vars`); the others
    // stay the captured values already in it.
    void bind_closure_references(Scope& scope, std::span<const value::ClosureReference> references) const;

    // --- Statements (statements.cpp) ---
    StmtOutcome exec_stmt(const ast::Stmt& stmt);
    StmtOutcome exec_stmts(std::span<const ast::Stmt> stmts);
    Result<ControlFlow> exec_switch_from(std::span<const ast::SwitchCase> cases, std::size_t start);
    // A whole program or eval layer: the list, then the end-of-run work. The value of
    // a top-level return or of the last statement; null after a stray break or goto.
    Result<PhpValue> execute_statements(std::span<const ast::Stmt> stmts);
    // Declares (or replaces) a class.
    StmtOutcome exec_class_def(const ast::Stmt::ClassDef& def);

    // --- Expressions (expressions.cpp, composite.cpp) ---
    // The one entry for evaluating an expression: a step, the depth bound, the stack.
    Result<PhpValue> eval_expr(const ast::Expr& expr);
    Result<PhpValue> eval_concat_chain(const ast::Expr& left, const ast::Expr& right);
    Result<PhpValue> eval_function_call(const ast::Expr& name, std::span<const ast::Expr> args);

    // --- Calls (calls.cpp: resolution and the functions the evaluator answers itself;
    // functions.cpp: user functions, closures, calls by name and callbacks) ---
    // A user function's or closure's call: a fresh scope with the parameters bound.
    Result<PhpValue> call_user_function(const ast::SharedList<ast::FuncParam>& params,
                                        const ast::SharedList<ast::Stmt>& body, std::vector<PhpValue> args);
    Result<PhpValue> call_closure(const ast::SharedList<ast::FuncParam>& params, const ast::SharedList<ast::Stmt>& body,
                                  VarMap captured, std::vector<PhpValue> args,
                                  std::span<const value::ClosureReference> references = {});
    Result<PhpValue> call_function_by_name(std::string_view name, std::vector<PhpValue> args);
    // [object-or-class, method] callbacks.
    Result<PhpValue> call_array_callback(const PhpValue& target, std::string_view method, std::vector<PhpValue> args);
    // eval or assert of a string reached through a call: the code is recorded, then run
    // in the current scope; only the depth limit and the memory charge fail the call.
    Result<PhpValue> run_code_by_name(const PhpValue& code);
    // compact(): the named variables that hold something other than null.
    PhpValue compact_variables(std::span<const PhpValue> names) const;
    // Any callback value: a closure, an [object-or-class, method] array, or a name.
    Result<PhpValue> call_callback_value(const PhpValue& callback, std::vector<PhpValue> args);

    // --- Dynamic code (capture.cpp: eval, assert, create_function, the harvesting
    // passes; variables_from.cpp: extract and parse_str) ---
    Result<PhpValue> eval_eval(const ast::Expr& code);
    // The new function's lambda name, or null. Fails only when the run has ended (its
    // steps, time or memory ran out while the text was parsed or injected code ran).
    Result<PhpValue> eval_create_function(std::span<const PhpValue> args);
    void extract_significant_strings();
    void extract_globals_tables();
    // The number of variables set.
    std::int64_t eval_extract(const PhpValue& source);
    Result<PhpValue> eval_parse_str_byref(std::span<const ast::Expr> args);

    // --- Pattern replacement (preg.cpp) ---
    Result<PhpValue> eval_preg_replace(std::span<const PhpValue> args);
    Result<PhpValue> eval_preg_replace_callback(std::span<const PhpValue> args);
    // Never fails.
    PhpValue eval_str_replace_arrays(std::string_view lower_name, std::span<const PhpValue> args);

    // --- Classes and objects (classes.cpp) ---
    std::optional<ast::ClassMethod> find_method_in_chain(const StoredClass& cls, std::string_view method);
    Result<void> init_class_properties(const StoredClass& cls, std::unordered_map<std::string, PhpValue>& properties);
    Result<PhpValue> call_constructor(PhpValue object, const StoredClass& cls, std::vector<PhpValue> args);
    Result<PhpValue> call_method_on_object(PhpValue object, std::string_view class_name,
                                           const ast::ClassMethod& method, std::vector<PhpValue> args);
    Result<void> assign_object_property(const ast::AssignTarget& object_target, std::string_view property,
                                        PhpValue value);
    Result<PhpValue> eval_new(const ast::Expr::New& e);
    Result<PhpValue> eval_new_dynamic(const ast::Expr::NewDynamic& e);
    Result<PhpValue> eval_method_call(const ast::Expr::MethodCall& e);
    Result<PhpValue> eval_property_access(const ast::Expr::PropertyAccess& e);
    Result<PhpValue> eval_property_access_dynamic(const ast::Expr::PropertyAccessDynamic& e);
    // The storage of the static property `property` that `class_name` (as written,
    // self, static and parent included) means: the declaring class's nearest in the
    // parent chain, set to its default on first use. Stable for the whole run.
    Result<PhpValue*> static_property_slot(std::string_view class_name, std::string_view property);
    // unset($o->p), unset($o->$p): the property leaves the object where it is held.
    Result<void> unset_property(const ast::Expr& operand);
    Result<PhpValue> eval_static_method_call(const ast::Expr::StaticMethodCall& e);
    Result<PhpValue> eval_static_access(const ast::Expr::StaticAccess& e);

    // --- Sorts (sorts.cpp), in PHP 7.4's order; one cut short by the run's limits
    // leaves the array as it was ---
    // sort, rsort, shuffle; asort, arsort, ksort, krsort: the plain variable of the
    // first argument sorted, with the flags of the second.
    Result<PhpValue> eval_sort_byref(std::string_view lower_name, std::span<const ast::Expr> args);
    Result<PhpValue> eval_assoc_sort_byref(std::string_view lower_name, std::span<const ast::Expr> args);
    // usort, uasort, uksort of a value that is no variable: sorted for what the
    // callback does, and dropped.
    Result<PhpValue> eval_usort(std::string_view lower_name, std::span<const PhpValue> args);
    // usort, uasort, uksort of the plain variable of the first argument.
    Result<PhpValue> eval_usort_byref(std::string_view lower_name, std::span<const ast::Expr> args);

    // --- Array functions with callbacks and references (array_callbacks.cpp) ---
    Result<PhpValue> eval_array_map(std::span<const PhpValue> args);
    Result<PhpValue> eval_array_filter(std::span<const PhpValue> args);
    Result<PhpValue> eval_array_walk_byref(std::span<const ast::Expr> args);

    // --- Assignment targets (assign.cpp) ---
    Result<PhpValue> read_target(const ast::AssignTarget& target);
    Result<void> assign_target(const ast::AssignTarget& target, PhpValue value);
    Result<void> assign_array_element(const ast::AssignTarget& base, std::optional<PhpValue> key, PhpValue value);
    Result<std::string> resolve_inc_dec_target(const ast::Expr& expr);

    // --- Run limits (state.cpp) ---
    // One step on the run: InstructionLimit past the step limit, Timeout on a step
    // that reads a passed deadline. Inline (below the class): almost every
    // evaluation takes one.
    inline Result<void> tick();
    // What evaluating a literal costs, as eval_expr counts it: one step, and the depth
    // limit one level down. For callers that read a string literal's bytes in place.
    Result<void> literal_step();
    // The deadline test of a loop iteration, without a step.
    Result<void> check_deadline() const;
    // Asked before making `bytes` of new storage: MemoryLimit when they would take the
    // run past its memory limit (and from then on, at every step).
    Result<void> charge_memory(std::size_t bytes) {
        if (budget_.allow(bytes)) [[likely]]
            return {};
        return memory_limit_error();
    }
    // MemoryLimit once the run is out of memory: storage made without asking first
    // (a library result, a copy) is charged as it is made. Timeout (or InstructionLimit)
    // once a library loop stopped on the work it charged. Inline: it follows every
    // library call.
    Result<void> check_memory() const {
        if (!budget_.exhausted() && !work_.stopped()) [[likely]]
            return {};
        return halted_error();
    }

    // --- The run's records in its PhpVm, charged as they change (state.cpp) ---
    // PhpVm::write_output, when the run has the memory for what it writes.
    void write_output(std::string_view bytes);
    // PhpVm::push_eval_result. The copy is made when the run has the memory for it;
    // MemoryLimit otherwise.
    Result<void> record_eval_string(std::string_view code);
    // Appends a create_function body while fewer than PhpVm::MAX_LAMBDA_BODIES are kept
    // and the run has the memory for it; a body that does not fit is not kept, and the
    // run goes on.
    void record_lambda_body(std::string_view body);
    // A call of `name` with `args` (is_spelled_call_name) that its call did not spell
    // out, kept spelled while fewer than PhpVm::MAX_SPELLED_CALLS are and the run has
    // the memory for it (spelled_calls.cpp, state.cpp).
    void record_spelled_call(std::string_view name, std::span<const ast::Expr> args);
    void keep_spelled_call(std::string call);
    // A call of a callback taker: the call of its callback, when that names a spelled
    // function, from the evaluated `values`, or, before they are evaluated (empty), from
    // a literal written in the callback's place.
    void note_callback(const CallbackTaker& taker, std::span<const ast::Expr> args,
                       std::span<const PhpValue> values);
    // ob_start's new buffer, and the innermost buffer taken off.
    void push_output_buffer();
    std::string pop_output_buffer();
    // Charges the run for an entry added to one of its tables (constants, functions,
    // classes, aliases, shutdown functions, kept parse trees): its node and name, and
    // `extra` bytes it holds besides.
    void note_table_entry(std::string_view name, std::size_t extra = 0) noexcept {
        tables_held_.add(run_memory::name_entry(name.size()) + extra);
    }
    // The statements of `source` for the run to execute: the tokens and the tree are
    // asked of the run's memory before they are made, and `tree` holds the tree's
    // charge for as long as the caller keeps the statements. A lexer or parser error as
    // it came; MemoryLimit when the run has not the memory.
    struct RunCode {
        std::vector<ast::Stmt> statements;
        run_memory::Held tree;
    };
    Result<RunCode> parse_run_code(std::string_view source);
    using ParsedTree = std::shared_ptr<const std::vector<ast::Stmt>>;

    PhpVm& vm() noexcept { return vm_; }
    const PhpVm& vm() const noexcept { return vm_; }
    const Scope& global_scope() const noexcept { return scopes.front(); }
    Scope& current_scope() noexcept { return scopes.back(); }
    const Scope& current_scope() const noexcept { return scopes.back(); }

    // The state of the run (fields of the interpreter record; other parts of the
    // evaluator reach them directly).
    std::vector<Scope> scopes;                  // never empty; [0] is the global scope
    std::vector<PhpValue> this_stack;           // the objects of the running methods
    std::vector<std::pair<std::string, std::vector<PhpValue>>> shutdown_functions;
    std::vector<std::vector<PhpValue>> call_args_stack;
    std::optional<std::string> current_class;
    std::optional<std::string> error_handler;
    VarMap constants;  // exact names
    // Lower-case names. Hashed whatever its size: the standard hash makes a small map
    // compare the name with every key instead, on every call. Entries are only ever
    // added (CallName::absent_at_functions relies on it).
    std::unordered_map<std::string, std::shared_ptr<const UserFunction>, NameHash, std::equal_to<>> functions;
    std::unordered_map<std::string, StoredClass> classes;  // lower-case names
    // The values of static properties, under the declaring class's lower-case name,
    // "::$" and the property's name. Entries are never removed.
    std::unordered_map<std::string, PhpValue> static_properties;
    NameSet globals_aliases;  // variables assigned $GLOBALS
    std::uint64_t lambda_counter = 0;
    std::uint64_t goto_count = 0;
    std::uint32_t call_depth = 0;
    std::uint32_t expr_depth = 0;
    bool halted = false;

private:
    // The MemoryLimit error of this run.
    Result<void> memory_limit_error() const;
    // The error of a run whose memory budget or work meter has stopped it.
    Result<void> halted_error() const;
    Result<PhpValue> eval_expr_inner(const ast::Expr& expr);
    StmtOutcome exec_stmt_inner(const ast::Stmt& stmt);
    Result<void> hoist(std::span<const ast::Stmt> stmts, std::unordered_map<std::string, std::size_t>& labels);
    // The shutdown functions registered so far. Their own errors are dropped; the one
    // that ends the run is answered.
    Result<void> run_shutdown_functions();

    StmtOutcome exec_assign_stmt(const ast::Stmt::Assign& s);
    StmtOutcome exec_compound_assign_stmt(const ast::Stmt::CompoundAssign& s);
    StmtOutcome exec_if(const ast::Stmt::If& s);
    StmtOutcome exec_while(const ast::Stmt::While& s);
    StmtOutcome exec_do_while(const ast::Stmt::DoWhile& s);
    StmtOutcome exec_for(const ast::Stmt::For& s);
    StmtOutcome exec_foreach(const ast::Stmt::ForEach& s);
    StmtOutcome exec_switch(const ast::Stmt::Switch& s);
    StmtOutcome exec_try(const ast::Stmt::TryCatch& s);
    StmtOutcome exec_static_var(const ast::Stmt::StaticVar& s);
    Result<std::int64_t> loop_levels(const std::optional<ast::Expr>& level);

    Result<PhpValue> eval_variable(std::string_view name);
    Result<PhpValue> eval_globals_element(const std::string& base_name, const ast::Expr& index);
    Result<PhpValue> eval_binary(const ast::Expr::BinaryOp& e);
    Result<PhpValue> eval_unary(const ast::Expr::UnaryOp& e);
    Result<PhpValue> eval_inc_dec(std::string name, bool is_increment, bool pre);
    // ++ and -- on an element ($a[$k]++): nullopt when the operand is not an element
    // chain on a plain variable.
    Result<std::optional<PhpValue>> eval_inc_dec_element(const ast::Expr& operand, bool is_increment, bool pre);
    // ++ and -- on a property ($o->n++, $o->$k--) or a static property (self::$n++):
    // nullopt for any other operand.
    Result<std::optional<PhpValue>> eval_inc_dec_member(const ast::Expr& operand, bool is_increment, bool pre);
    Result<PhpValue> eval_cast(const ast::Expr::Cast& e);

    Result<PhpValue> eval_ternary(const ast::Expr::Ternary& e);
    Result<PhpValue> eval_isset(const ast::Expr::Isset& e);
    Result<PhpValue> eval_empty(const ast::Expr::EmptyCheck& e);
    Result<PhpValue> eval_array_literal(const ast::Expr::ArrayLiteral& e);
    Result<PhpValue> eval_array_access(const ast::Expr::ArrayAccess& e);
    Result<PhpValue> eval_assign(const ast::Expr::Assign& e);
    // The new value of a compound assignment, or nullopt when a concatenation would
    // pass the string size limit (then nothing is stored and the old value stands).
    Result<std::optional<PhpValue>> compound_value(const ast::AssignTarget& target, ast::CompoundOp op,
                                                   const PhpValue& rhs, PhpValue& current);
    Result<PhpValue> eval_compound_assign(const ast::Expr::CompoundAssign& e);
    Result<PhpValue> eval_error_suppress(const ast::Expr::ErrorSuppress& e);
    Result<PhpValue> eval_die(const ast::Expr::Die& e);
    Result<PhpValue> eval_closure(const ast::Expr::Closure& e);
    Result<PhpValue> eval_args_for_effect(std::span<const ast::Expr> args);

    // The slot `set_var` would store `name` in.
    PhpValue* var_slot(const std::string& name);
    bool is_globals_base(std::string_view name) const;
    Result<std::optional<std::string>> globals_name_of(const ast::AssignTarget& base);

    // Private helpers of the call files (calls.cpp, functions.cpp).
    // Private helpers of the dynamic-code files (capture.cpp, variables_from.cpp).
    // The statements of eval'd `source`, or its lexer or parser error, parsed once per
    // run for short code: a loop that evals the same line keeps re-running one tree.
    using ParsedCode = Result<ParsedTree>;
    ParsedCode parsed_eval_code(const std::string& source);
    // The simulated request input (PhpVm::fill_missing_superglobals): `read`, the value
    // of an element read on `base`, or "1" when it is null and `base` names a
    // superglobal; and whether an == or === (or their negations) is decided by it,
    // because one side reads as "1".
    PhpValue simulated_element_read(const ast::Expr& base, PhpValue read) const;
    bool simulated_input_equal(const PhpValue& left, const PhpValue& right) const;
    // Private helpers of preg.cpp.
    // Private helpers of classes.cpp.
    // A new object of the class `name` (resolved), its constructor given the arguments;
    // null for a class the script did not declare, once the arguments have run.
    Result<PhpValue> instantiate(const std::string& name, std::span<const ast::Expr> arg_exprs);
    // The end-of-run destructors of the objects held directly in live variables. Their
    // own errors are dropped; the one that ends the run is answered.
    Result<void> run_destructors();
    // The keys of the element accesses of a write target, from its root outwards,
    // down to the first target that is not one (none for a push: []), evaluated
    // outermost first.
    Result<std::vector<std::optional<PhpValue>>> element_keys(const ast::AssignTarget& base);
    // A write to an element of a property ($this->t[$k] = $v): `base` is the element's
    // base chain, ending at the property target `property`.
    Result<void> assign_property_element(const ast::AssignTarget& property, const ast::AssignTarget& base,
                                         std::optional<PhpValue> key, PhpValue value);
    // A write to an element of a static property (C::$t[$k] = $v, C::$t[] = $v): `base`
    // is the element's base chain, ending at `property`.
    Result<void> assign_static_property_element(const ast::AssignTarget::StaticProperty& property,
                                                const ast::AssignTarget& base, std::optional<PhpValue> key,
                                                PhpValue value);
    // Where the value of a variable ($this included) or of a fixed-name property chain
    // on one ($v->a->b) is held; null when the variable, an object on the way or the
    // property does not exist.
    PhpValue* target_slot(const ast::AssignTarget& target);
    // The same for a property chain that names some of its properties by expressions:
    // the names are evaluated first, from the root outwards. Null also for a chain that
    // names none that way.
    Result<PhpValue*> dynamic_target_slot(const ast::AssignTarget& target);
    // Private helpers of array_callbacks.cpp.

    PhpVm& vm_;
    // The bytes of the PhpVm's output and buffers, and of its recorded code, as
    // charged to the run.
    run_memory::Held output_held_;
    run_memory::Held records_held_;
    // Once the PhpVm's list of eval strings is full: the length of its shortest.
    std::size_t shortest_record_ = 0;
    // The run's tables beyond the scopes (constants, declarations, aliases, shutdown
    // functions), charged as entries are added.
    run_memory::Held tables_held_;
    // The last id given to a scope (Scope::id).
    std::uint64_t scope_ids_ = 0;
    // Keyed by the exact source bytes; the trees are immutable and never run-dependent.
    std::unordered_map<std::string, ParsedCode> parsed_eval_code_;
    // Keyed by the bytes a call names its function with (calls.cpp). Entries are never
    // removed during the run, so references to them stay valid.
    std::unordered_map<std::string, CallName, NameHash, std::equal_to<>> call_names_;
    CallName& call_name(std::string_view written, CallName& scratch);
    // Emptied argument lists of earlier calls, kept so that a call's list need not be
    // allocated and freed every time: the first `spare_arg_count_` hold room, the rest
    // none. Bounded in number and in the room each keeps. Calls nest only as deep as
    // the scripts nest them.
    static constexpr std::size_t SPARE_ARG_LISTS = 8;
    std::array<std::vector<PhpValue>, SPARE_ARG_LISTS> spare_arg_lists_;
    std::size_t spare_arg_count_ = 0;
    std::vector<PhpValue> take_arg_list(std::size_t size);
    // Empties `list` (its values end here) and keeps its room, when there is space.
    void keep_arg_list(std::vector<PhpValue>& list) noexcept;
};

}  // namespace php_vm::evaluator

// Returns the error of a Result from the enclosing function, which returns a Result
// of any type.
#define EV_TRY(expr)                                                             \
    do {                                                                         \
        if (auto ev_try_result_ = (expr); !ev_try_result_)                       \
            return std::unexpected(std::move(ev_try_result_.error()));           \
    } while (0)

// The value of a Result, or its error returned from the enclosing function. Not to be
// nested within itself.
#define EV_VALUE(expr)                                                           \
    __extension__({                                                              \
        auto&& ev_value_result_ = (expr);                                        \
        if (!ev_value_result_) return std::unexpected(std::move(ev_value_result_.error())); \
        std::move(*ev_value_result_);                                            \
    })

namespace php_vm::evaluator {

// A run out of memory ends at its next step, whatever made it so (a library result,
// a copy, a refused builder); so does a run whose library work met its deadline or
// its step limit.
inline Result<void> Evaluator::tick() {
    if (budget_.exhausted() || work_.stopped()) [[unlikely]]
        return halted_error();
    return vm_.tick();
}

}  // namespace php_vm::evaluator

namespace php_vm::evaluator::detail {

// Whether the run has room for `copies` copies of a name of `name_bytes` bytes beside
// what it holds: asked before a name (a callback, a function or class name from a
// string) is copied, since it may be megabytes long. A refusal leaves the run out of
// memory; it ends at its next step.
inline bool room_for_name_copies(std::size_t name_bytes, std::size_t copies) noexcept {
    return run_memory::allow(copies * run_memory::string_heap(name_bytes));
}

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The bytes a string literal stands for, in place.
inline std::string_view literal_bytes(const ast::Expr::StringLiteral& literal) noexcept {
    return {reinterpret_cast<const char*>(literal.value.data()), literal.value.size()};
}

inline bool is_globals_name(std::string_view name) noexcept { return name == "GLOBALS" || name == "_GLOBALS"; }

inline StmtOutcome normal(PhpValue value = {}) { return StmtResult{std::move(value), ControlFlow{}}; }
inline StmtOutcome with_flow(ControlFlow flow, PhpValue value = {}) {
    return StmtResult{std::move(value), std::move(flow)};
}

// PHP's ** operator.
PhpValue power(const PhpValue& base, const PhpValue& exponent);

// MemoryLimit unless the thread's run has room for `bytes` more: asked before making
// storage where the evaluator itself is not at hand.
inline Result<void> ask_memory(std::size_t bytes) {
    if (run_memory::allow(bytes)) return {};
    return std::unexpected(VmError::memory_limit(run_memory::current()->limit()));
}

// Makes room in `buffer`, a string the run is building and has not been charged for,
// for `more` bytes, when the run has the memory for the grown storage beside the old.
inline Result<void> grow_buffer(std::string& buffer, std::size_t more) {
    const std::size_t needed = buffer.size() + more;
    if (needed <= buffer.capacity()) return {};
    const std::size_t grown = std::max(needed, 2 * buffer.capacity());
    EV_TRY(ask_memory(run_memory::string_heap(grown) + run_memory::string_heap(buffer.capacity())));
    buffer.reserve(grown);
    return {};
}

// The errors no try block catches: the run is over once it has used up its steps,
// its time or its memory.
inline bool is_run_ending(const VmError& e) noexcept {
    return e.kind == VmError::Kind::InstructionLimit || e.kind == VmError::Kind::Timeout ||
           e.kind == VmError::Kind::MemoryLimit;
}

}  // namespace php_vm::evaluator::detail
