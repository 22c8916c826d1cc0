// The evaluator's state: the fake environment a run starts in, the two primitive
// variable operations, and the run limits that every other part of the evaluator
// goes through (steps, deadline, memory).
#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "php_vm/eval/eval_internal.hpp"
#include "php_vm/php_vm.hpp"

namespace php_vm::evaluator {

namespace {

// The names and texts are views of string literals, so the tables cost no allocation until the
// constructor copies each entry into the evaluator's own table.
struct IntConstant {
    std::string_view name;
    std::int64_t value;
};

// PHP_VERSION_ID is derived from the three version numbers: 7 * 10000 + 4 * 100 + 0 = 70400.
// Change them together, and PHP_VERSION among the text constants with them. E_ALL is 32767, every
// bit below 32768, so it covers each of the E_ flags listed here.
constexpr std::array INT_CONSTANTS = {
    IntConstant{"__LINE__", 1},
    IntConstant{"PHP_INT_MAX", INT64_MAX},
    IntConstant{"PHP_INT_MIN", INT64_MIN},
    IntConstant{"PHP_INT_SIZE", 8},
    IntConstant{"PHP_MAJOR_VERSION", 7},
    IntConstant{"PHP_MINOR_VERSION", 4},
    IntConstant{"PHP_RELEASE_VERSION", 0},
    IntConstant{"PHP_VERSION_ID", 70400},
    IntConstant{"SORT_REGULAR", 0},
    IntConstant{"SORT_NUMERIC", 1},
    IntConstant{"SORT_STRING", 2},
    IntConstant{"SORT_ASC", 4},
    IntConstant{"SORT_DESC", 3},
    IntConstant{"ARRAY_FILTER_USE_BOTH", 1},
    IntConstant{"ARRAY_FILTER_USE_KEY", 2},
    IntConstant{"STR_PAD_RIGHT", 1},
    IntConstant{"STR_PAD_LEFT", 0},
    IntConstant{"STR_PAD_BOTH", 2},
    IntConstant{"PREG_SPLIT_NO_EMPTY", 1},
    IntConstant{"PREG_SET_ORDER", 2},
    IntConstant{"ENT_QUOTES", 3},
    IntConstant{"ENT_COMPAT", 2},
    IntConstant{"E_ERROR", 1},
    IntConstant{"E_WARNING", 2},
    IntConstant{"E_NOTICE", 8},
    IntConstant{"E_USER_ERROR", 256},
    IntConstant{"E_USER_WARNING", 512},
    IntConstant{"E_USER_NOTICE", 1024},
    IntConstant{"E_STRICT", 2048},
    IntConstant{"E_RECOVERABLE_ERROR", 4096},
    IntConstant{"E_DEPRECATED", 8192},
    IntConstant{"E_USER_DEPRECATED", 16384},
    IntConstant{"E_ALL", 32767},
};

struct TextConstant {
    std::string_view name;
    std::string_view value;
};

// The paths agree with FAKE_SERVER: __FILE__ equals SCRIPT_FILENAME, __DIR__ equals DOCUMENT_ROOT,
// and PHP_SELF is the file path with that root taken off. A script that compares them sees one
// consistent place.
constexpr std::array TEXT_CONSTANTS = {
    TextConstant{"__FILE__", "/tmp/file.php"},
    TextConstant{"__DIR__", "/tmp"},
    TextConstant{"__FUNCTION__", ""},
    TextConstant{"__CLASS__", ""},
    TextConstant{"__METHOD__", ""},
    TextConstant{"__NAMESPACE__", ""},
    TextConstant{"__TRAIT__", ""},
    TextConstant{"PHP_EOL", "\n"},
    // The version phpversion() answers.
    TextConstant{"PHP_VERSION", "7.4.0"},
    TextConstant{"PHP_EXTRA_VERSION", ""},
    TextConstant{"PHP_OS", "Linux"},
    TextConstant{"DIRECTORY_SEPARATOR", "/"},
    TextConstant{"PATH_SEPARATOR", ":"},
    TextConstant{"PHP_SAPI", "cli"},
};

// These names exist in the constant table but hold null, since no stream stands behind them.
constexpr std::array NULL_CONSTANTS = {std::string_view("STDIN"), std::string_view("STDOUT"),
                                       std::string_view("STDERR")};

constexpr std::size_t FAKE_CONSTANT_COUNT = INT_CONSTANTS.size() + TEXT_CONSTANTS.size() + NULL_CONSTANTS.size();
// 33 integers, 14 texts and 3 nulls. Adding or dropping a row stops the build here until the
// number is changed too.
static_assert(FAKE_CONSTANT_COUNT == 50);

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> FAKE_SERVER = {{
    {"SCRIPT_FILENAME", "/tmp/file.php"},
    {"PHP_SELF", "/file.php"},
    {"REQUEST_METHOD", "GET"},
    {"HTTP_HOST", "localhost"},
    {"DOCUMENT_ROOT", "/tmp"},
    {"SERVER_SOFTWARE", "Apache"},
    {"REMOTE_ADDR", "127.0.0.1"},
    {"HTTP_USER_AGENT", "Mozilla/5.0 (Windows NT 6.1; rv:11.0) Gecko/20100101 Firefox/11.0"},
}};

// _SERVER is not listed because the constructor fills it from FAKE_SERVER instead of leaving it
// empty.
constexpr std::array EMPTY_SUPERGLOBALS = {"_POST", "_GET", "_REQUEST", "_COOKIE", "_SESSION", "_FILES", "_ENV"};

// Asked on every variable access, and scopes that declare no globals are most: the
// test for none is inline.
bool contains_listed(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}
inline bool contains(const std::vector<std::string>& names, std::string_view name) {
    return !names.empty() && contains_listed(names, name);
}

}  // namespace

// The first scope pushed here is the global one and has to stay at the front: holder_index answers
// 0 for a global name, and get_var compares its holder with scopes.front().
Evaluator::Evaluator(PhpVm& vm)
    : budget_(vm.memory_limit), work_(vm), vm_(vm) {
    scopes.reserve(4);
    scopes.emplace_back();
    constants.reserve(FAKE_CONSTANT_COUNT + 1);
    functions.reserve(4);
    classes.reserve(2);
    for (const auto& c : INT_CONSTANTS) constants.emplace(std::string(c.name), PhpValue::from_int(c.value));
    for (const auto& c : TEXT_CONSTANTS) constants.emplace(std::string(c.name), PhpValue::from_bytes(c.value));
    for (const auto name : NULL_CONSTANTS) constants.emplace(std::string(name), PhpValue());

    auto& globals = scopes.front().vars;
    for (const char* name : EMPTY_SUPERGLOBALS) globals.emplace(name, PhpValue(PhpArray()));
    PhpArray server;
    auto& entries = server.as_mut_map();
    for (const auto& [key, text] : FAKE_SERVER) entries.insert(PhpArrayKey::from_bytes(key), PhpValue::from_bytes(text));
    globals.emplace("_SERVER", PhpValue(std::move(server)));
    // The seeds went straight into the map and not through set_var, which counts each new name
    // itself. The count comes after _SERVER, the last seed, or that name would be missing from the
    // scope's total.
    scopes.front().note_all_names();
    for (const auto& [name, v] : constants) note_table_entry(name);
}

// This adds to the running total and does not replace it, so calling it twice on one scope would
// count its names twice.
void Scope::note_all_names() noexcept {
    std::size_t bytes = 0;
    for (const auto& [name, v] : vars) bytes += run_memory::name_entry(name.size());
    names.add(bytes);
}

// Uses the same lookup as a running script, so global declarations, captured references and
// superglobals resolve as they would in the current scope.
PhpValue variable(const Evaluator& ev, std::string_view name) { return ev.get_var(name); }

// The seeded superglobals such as _SERVER and _POST sit in the same map as the script's own
// globals, so they are part of the result.
std::vector<std::pair<std::string, PhpValue>> global_variables(const Evaluator& ev) {
    const auto& vars = ev.global_scope().vars;
    return {vars.begin(), vars.end()};
}

// Function declarations are keyed by their lower-cased name, so that is the form returned, not the
// spelling in the script.
std::vector<std::string> function_names(const Evaluator& ev) {
    std::vector<std::string> names;
    names.reserve(ev.functions.size());
    for (const auto& entry : ev.functions) names.push_back(entry.first);
    return names;
}

std::vector<std::string> class_names(const Evaluator& ev) {
    std::vector<std::string> names;
    names.reserve(ev.classes.size());
    for (const auto& entry : ev.classes) names.push_back(entry.first);
    return names;
}

// The name comes without its dollar sign and case matters: `_POST` matches, `_post` does not.
bool is_superglobal(std::string_view name) noexcept {
    static constexpr std::array NAMES = {"_GET",    "_ENV",     "_POST",    "_FILES",    "_COOKIE",
                                         "_SERVER", "GLOBALS",  "_REQUEST", "_SESSION",  "_GLOBALS"};
    return std::find(NAMES.begin(), NAMES.end(), name) != NAMES.end();
}

// Builds a new array on each call, at a cost that grows with the number of globals. Adding or
// removing keys in the result leaves the global scope as it was.
PhpValue Evaluator::globals_array() const {
    PhpArray result;
    auto& map = result.as_mut_map();
    const auto& vars = global_scope().vars;
    map.reserve(vars.size());
    // A name is always a string key here, even one that looks like a number.
    for (const auto& [name, v] : vars) map.insert(PhpArrayKey::from_bytes(name), v);
    return PhpValue(std::move(result));
}

namespace {

// The first entry with the name wins. The pointer leads into the list, so it must not be kept
// across a change to that list.
const value::ClosureReference* find_reference(const std::vector<value::ClosureReference>& references,
                                              std::string_view name) {
    for (const auto& reference : references)
        if (reference.name == name) return &reference;
    return nullptr;
}

}  // namespace

// Finds the scope that really stores a variable, starting at the innermost one; the scope list
// must not be empty. If scope 3 captured $x by reference from scope 1, the walk goes from 3 to 1
// and answers 1, or 0 when scope 1 itself declares `global $x`.
std::size_t Evaluator::holder_index(std::string_view name) const {
    // A reference always leads to a scope below the one holding it, so the walk ends.
    std::size_t at = scopes.size() - 1;
    for (;;) {
        const Scope& scope = scopes[at];
        // Tested before the references, so a `global` declaration wins when a scope has both for
        // one name.
        if (contains(scope.globals, name)) return 0;
        if (scope.references.empty()) return at;
        const value::ClosureReference* reference = find_reference(scope.references, name);
        // The id tells the captured scope from a later one that took the same index after it was
        // popped. Following a stale entry would reach another call's variables; instead the name
        // belongs to the scope reached so far. The index test comes first, so scopes is not read
        // out of range.
        if (!reference || reference->scope_index >= at || scopes[reference->scope_index].id != reference->scope_id)
            return at;
        at = reference->scope_index;
    }
}

void Evaluator::bind_closure_references(Scope& scope, std::span<const value::ClosureReference> references) const {
    for (const auto& reference : references) {
        // When the captured scope is gone, the reference is not bound, and a value the closure's
        // scope already has under that name stays in use.
        if (reference.scope_index >= scopes.size() || scopes[reference.scope_index].id != reference.scope_id) continue;
        // holder_index would follow the reference past a local of the same name, so the local is
        // removed and its counted bytes are given back.
        if (scope.vars.erase(reference.name) != 0) scope.forget_name(reference.name);
        scope.references.push_back(reference);
    }
}

// Tries the $GLOBALS aliases, then the holder scope, then the global scope for a superglobal. An
// undefined variable reads as null, not as an error.
PhpValue Evaluator::get_var(std::string_view name) const {
    const std::string_view key = name;
    if (!globals_aliases.empty() && globals_aliases.find(key) != globals_aliases.end()) return globals_array();
    const Scope& holder = scopes[holder_index(name)];
    if (const auto it = holder.vars.find(key); it != holder.vars.end()) return it->second;
    // The address test saves a second search when the holder already was the global scope.
    if (&holder != &scopes.front() && is_superglobal(name)) {
        const auto& globals = global_scope().vars;
        if (const auto it = globals.find(key); it != globals.end()) return it->second;
    }
    return PhpValue();
}

// A store to a global or captured name lands in the scope that owns it, because holder_index picks
// the map.
void Evaluator::set_var(std::string_view name, PhpValue value) {
    Scope& scope = scopes[holder_index(name)];
    // Most stores are to a variable that exists: found by the view, no name built.
    if (const auto it = scope.vars.find(name); it != scope.vars.end()) {
        it->second = std::move(value);
        return;
    }
    scope.vars.emplace(std::string(name), std::move(value));
    // Only a new name adds bytes. Code that erases a variable has to call forget_name, as the
    // unset statement does, to keep the total true.
    scope.note_name(name);
}

// Null means the variable does not exist; nothing is created. The aliases and the superglobal
// fallback of get_var do not apply here. Use the pointer before anything can add or remove
// variables or scopes.
PhpValue* Evaluator::var_slot(const std::string& name) {
    auto& vars = scopes[holder_index(name)].vars;
    const auto it = vars.find(name);
    return it == vars.end() ? nullptr : &it->second;
}

// Counts a step and tests the nesting limit without raising expr_depth. A depth of MAX_EXPR_DEPTH
// - 1 passes, MAX_EXPR_DEPTH fails.
Result<void> Evaluator::literal_step() {
    if (auto counted = tick(); !counted) return counted;
    if (expr_depth >= MAX_EXPR_DEPTH) return std::unexpected(VmError::parse_error("expression evaluation depth exceeded"));
    return {};
}

// The stop flag is looked at on every call, but the deadline only when the step count is a
// multiple of 1024: at 2048, not at 2049.
Result<void> Evaluator::check_deadline() const {
    if (work_.stopped()) return halted_error();
    if (vm_.instruction_count % 1024 == 0 && vm_.deadline_passed()) return std::unexpected(VmError::timeout());
    return {};
}

// Works out afterwards which limit stopped the run, so it returns an error on every path. Memory
// is asked first, then the step count, and the deadline is what remains. With a limit of 1000
// steps, step 1000 is still within it and 1001 is over.
Result<void> Evaluator::halted_error() const {
    if (budget_.exhausted()) return memory_limit_error();
    if (vm_.instruction_count > vm_.max_instructions)
        return std::unexpected(VmError::instruction_limit(vm_.max_instructions));
    return std::unexpected(VmError::timeout());
}

Result<void> Evaluator::memory_limit_error() const { return std::unexpected(VmError::memory_limit(budget_.limit())); }

// Writes to the innermost open buffer, or to the run's output when none is open. Text past
// max_string_bytes is cut without an error: with a limit of 100 and 95 bytes there, a write of 10
// keeps the first 5.
void Evaluator::write_output(std::string_view bytes) {
    std::string& target = vm_.output_buffers.empty() ? vm_.output : vm_.output_buffers.back();
    // The sizes are unsigned, so without the comparison a target already over the limit would wrap
    // to a huge room.
    const std::size_t room = target.size() < vm_.max_string_bytes ? vm_.max_string_bytes - target.size() : 0;
    const std::size_t n = std::min(bytes.size(), room);
    if (n == 0) return;
    // Memory is asked for before the string grows. With 28 bytes in a capacity of 30, 10 more need
    // 38, so the request covers max(38, 60) = 60. When it is refused, the whole write is dropped.
    const std::size_t before = target.capacity();
    // The string doubles when it grows.
    if (target.size() + n > before &&
        !budget_.allow(run_memory::string_heap(std::max(target.size() + n, 2 * before)) - run_memory::string_heap(before)))
        return;
    vm_.write_output(bytes.substr(0, n));
    // Counts the capacity the string really took, not the estimate asked for above. This relies on
    // vm_.write_output appending to the same string as target.
    output_held_.add(run_memory::string_heap(target.capacity()) - run_memory::string_heap(before));
}

// Memory is asked for only when the list is full: a capacity of 4 asks for the step to 8, and an
// empty list, where doubling gives 0, asks for 1.
void Evaluator::push_output_buffer() {
    auto& buffers = vm_.output_buffers;
    const std::size_t before = buffers.capacity();
    const auto list_bytes = [](std::size_t capacity) { return run_memory::heap_block(capacity * sizeof(std::string)); };
    if (buffers.size() == before && !budget_.allow(list_bytes(std::max<std::size_t>(2 * before, 1)) - list_bytes(before)))
        return;
    buffers.emplace_back();
    output_held_.add(list_bytes(buffers.capacity()) - list_bytes(before));
}

// At least one buffer must be open, as back() on an empty list is undefined. The text's bytes
// leave the output total with it, while the list's own block stays counted because popping does
// not shrink it.
std::string Evaluator::pop_output_buffer() {
    auto& buffers = vm_.output_buffers;
    std::string inner = std::move(buffers.back());
    buffers.pop_back();
    output_held_.remove(run_memory::string_heap(inner.capacity()));
    return inner;
}

namespace {

// What the PhpVm's lists of recorded code hold.
std::size_t records_bytes(const PhpVm& vm) noexcept {
    // Counts capacities, which is what the strings really occupy, and starts from zero each time.
    // Callers can then set the total outright and need not know what a push dropped.
    std::size_t bytes = run_memory::heap_block(vm.eval_results.capacity() * sizeof(std::string)) +
                        run_memory::heap_block(vm.lambda_bodies.capacity() * sizeof(std::string)) +
                        run_memory::heap_block(vm.spelled_calls.capacity() * sizeof(std::string));
    for (const auto& s : vm.eval_results) bytes += run_memory::string_heap(s.capacity());
    for (const auto& s : vm.lambda_bodies) bytes += run_memory::string_heap(s.capacity());
    for (const auto& s : vm.spelled_calls) bytes += run_memory::string_heap(s.capacity());
    return bytes;
}

// A whole list of PhpVm::MAX_EVAL_RESULTS strings, asked for beside each new string:
// the list may grow to take it.
constexpr std::size_t RECORD_LIST_BYTES = run_memory::heap_block(PhpVm::MAX_EVAL_RESULTS * sizeof(std::string));

}  // namespace

// The memory is charged before the copy is made. Unlike the lambda bodies and spelled calls below,
// a string that does not fit is an error for the caller.
Result<void> Evaluator::record_eval_string(std::string_view code) {
    // A full list drops a string no longer than its shortest: nothing to copy or count
    // (a loop that evals the same code again and again meets this every time).
    const auto full = [this] { return vm_.eval_results.size() >= PhpVm::MAX_EVAL_RESULTS; };
    // shortest_record_ counts only once the list is full, so full() is asked first. With a
    // shortest of 40 bytes, a 40-byte string stops here and a 41-byte one goes on.
    if (full() && code.size() <= shortest_record_) return check_memory();
    EV_TRY(charge_memory(run_memory::string_heap(code.size()) + RECORD_LIST_BYTES));
    vm_.push_eval_result(std::string(code));
    records_held_.set(records_bytes(vm_));
    if (full()) {
        // The push may have changed which string is shortest, and the test at the top relies on
        // this number, so it is worked out again after each push that leaves the list full.
        shortest_record_ = SIZE_MAX;
        for (const auto& s : vm_.eval_results) shortest_record_ = std::min(shortest_record_, s.size());
    }
    return check_memory();
}

// The first MAX_LAMBDA_BODIES bodies are kept and later ones ignored. Repeated bodies each take a
// place, unlike in keep_spelled_call.
void Evaluator::record_lambda_body(std::string_view body) {
    if (vm_.lambda_bodies.size() >= PhpVm::MAX_LAMBDA_BODIES) return;
    // Not kept when it does not fit; the run goes on without it.
    if (budget_.room() < run_memory::string_heap(body.size()) + RECORD_LIST_BYTES) return;
    vm_.lambda_bodies.emplace_back(body);
    records_held_.set(records_bytes(vm_));
}

void Evaluator::keep_spelled_call(std::string call) {
    auto& kept = vm_.spelled_calls;
    if (kept.size() >= PhpVm::MAX_SPELLED_CALLS) return;
    // A loop that makes the same call again and again keeps it once.
    if (std::ranges::find(kept, call) != kept.end()) return;
    // Not kept when it does not fit; the run goes on without it.
    const std::size_t list_bytes = run_memory::heap_block(PhpVm::MAX_SPELLED_CALLS * sizeof(std::string));
    if (budget_.room() < run_memory::string_heap(call.size()) + list_bytes) return;
    // Takes the list's whole block at once, the same amount the room test above allowed for, so
    // later pushes do not reallocate it.
    kept.reserve(PhpVm::MAX_SPELLED_CALLS);
    kept.push_back(std::move(call));
    records_held_.set(records_bytes(vm_));
}

}  // namespace php_vm::evaluator
