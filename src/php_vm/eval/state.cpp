// The evaluator's state: the fake environment a run starts in, the two primitive
// variable operations, and the run limits that every other part of the evaluator
// goes through (steps, deadline, memory).
#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "php_vm/eval/eval_internal.hpp"
#include "php_vm/evaluator.hpp"
#include "php_vm/php_vm.hpp"

namespace php_vm::evaluator {

namespace {

struct IntConstant {
    std::string_view name;
    std::int64_t value;
};

constexpr std::array INT_CONSTANTS = {
    IntConstant{"__LINE__", 1},
    IntConstant{"PHP_INT_MAX", INT64_MAX},
    IntConstant{"PHP_INT_MIN", INT64_MIN},
    IntConstant{"PHP_INT_SIZE", 8},
    IntConstant{"PHP_MAJOR_VERSION", 7},
    IntConstant{"PHP_MINOR_VERSION", 4},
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

constexpr std::array TEXT_CONSTANTS = {
    TextConstant{"__FILE__", "/tmp/file.php"},
    TextConstant{"__DIR__", "/tmp"},
    TextConstant{"__FUNCTION__", ""},
    TextConstant{"__CLASS__", ""},
    TextConstant{"__METHOD__", ""},
    TextConstant{"__NAMESPACE__", ""},
    TextConstant{"__TRAIT__", ""},
    TextConstant{"PHP_EOL", "\n"},
    TextConstant{"PHP_OS", "Linux"},
    TextConstant{"DIRECTORY_SEPARATOR", "/"},
    TextConstant{"PATH_SEPARATOR", ":"},
    TextConstant{"PHP_SAPI", "cli"},
};

constexpr std::array NULL_CONSTANTS = {std::string_view("STDIN"), std::string_view("STDOUT"),
                                       std::string_view("STDERR")};

static_assert(INT_CONSTANTS.size() + TEXT_CONSTANTS.size() + NULL_CONSTANTS.size() == 47);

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

constexpr std::array EMPTY_SUPERGLOBALS = {"_POST", "_GET", "_REQUEST", "_COOKIE", "_SESSION", "_FILES", "_ENV"};

// Rough costs of storage beyond its bytes: a string's handle block, an array entry
// with its hash bucket, an array's own block.
constexpr std::size_t STRING_OVERHEAD = 32;
constexpr std::size_t ENTRY_COST = sizeof(value::ArrayMap::Entry) + 16;
constexpr std::size_t ARRAY_OVERHEAD = 64;
// Memory is measured once this much has been noted (or a share of the limit, or of
// what the last measurement found, whichever is more), so that measuring costs a
// bounded share of the work that allocates.
constexpr std::size_t MIN_MEASURE_INTERVAL = 64 * 1024;

// Asked on every variable access, and scopes that declare no globals are most: the
// test for none is inline.
bool contains_listed(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}
inline bool contains(const std::vector<std::string>& names, std::string_view name) {
    return !names.empty() && contains_listed(names, name);
}

// Walks values without native recursion, counting each shared storage block once.
class MemoryWalk {
public:
    void add(const PhpValue& v) {
        pending_.push_back(&v);
        drain();
    }
    void add_bytes(std::size_t n) { total_ += n; }
    std::size_t total() const { return total_; }

private:
    void drain() {
        while (!pending_.empty()) {
            const PhpValue* v = pending_.back();
            pending_.pop_back();
            visit(*v);
        }
    }
    void add_string(const PhpString& s) {
        if (s.is_empty() || !seen_.insert(s.data()).second) return;
        total_ += s.size() + STRING_OVERHEAD;
    }
    void add_name_map(const std::unordered_map<std::string, PhpValue>& map) {
        for (const auto& [name, v] : map) {
            total_ += name.size() + ENTRY_COST;
            pending_.push_back(&v);
        }
    }
    void visit(const PhpValue& v) {
        switch (v.kind()) {
        case PhpValue::Kind::String:
            add_string(v.string());
            break;
        case PhpValue::Kind::Array: {
            const PhpArray& a = v.array();
            if (!seen_.insert(a.storage_id()).second) break;
            total_ += ARRAY_OVERHEAD + a.size() * ENTRY_COST;
            for (const auto& [key, element] : a.map()) {
                if (key.is_str()) add_string(key.as_str());
                pending_.push_back(&element);
            }
            break;
        }
        case PhpValue::Kind::Object:
            total_ += v.object().class_name.size();
            add_name_map(v.object().properties);
            break;
        case PhpValue::Kind::Closure:
            add_name_map(v.closure().captured);
            break;
        default:
            break;
        }
    }

    std::vector<const PhpValue*> pending_;
    std::unordered_set<const void*> seen_;
    std::size_t total_ = 0;
};

}  // namespace

Evaluator::Evaluator(PhpVm& vm) : vm_(vm), vm_debug_at_start_(std::getenv("VM_DEBUG") != nullptr) {
    scopes.reserve(4);
    scopes.emplace_back();
    constants.reserve(48);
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

    memory_threshold_ = std::max(MIN_MEASURE_INTERVAL, vm_.memory_limit / 16);
}

bool is_superglobal(std::string_view name) noexcept {
    static constexpr std::array NAMES = {"_GET",    "_ENV",     "_POST",    "_FILES",    "_COOKIE",
                                         "_SERVER", "GLOBALS",  "_REQUEST", "_SESSION",  "_GLOBALS"};
    return std::find(NAMES.begin(), NAMES.end(), name) != NAMES.end();
}

PhpValue Evaluator::globals_array() const {
    PhpArray result;
    auto& map = result.as_mut_map();
    const auto& vars = global_scope().vars;
    map.reserve(vars.size());
    // A name is always a string key here, even one that looks like a number.
    for (const auto& [name, v] : vars) map.insert(PhpArrayKey::from_bytes(name), v);
    return PhpValue(std::move(result));
}

PhpValue Evaluator::get_var(std::string_view name) const {
    const std::string_view key = name;
    if (!globals_aliases.empty() && globals_aliases.find(key) != globals_aliases.end()) return globals_array();
    const Scope& current = current_scope();
    const auto& globals = global_scope().vars;
    if (contains(current.globals, name)) {
        const auto it = globals.find(key);
        return it == globals.end() ? PhpValue() : it->second;
    }
    if (const auto it = current.vars.find(key); it != current.vars.end()) return it->second;
    if (is_superglobal(name)) {
        if (const auto it = globals.find(key); it != globals.end()) return it->second;
    }
    return PhpValue();
}

void Evaluator::set_var(std::string_view name, PhpValue value) {
    Scope& current = current_scope();
    auto& vars = contains(current.globals, name) ? scopes.front().vars : current.vars;
    // Most stores are to a variable that exists: found by the view, no name built.
    if (const auto it = vars.find(name); it != vars.end()) {
        it->second = std::move(value);
        return;
    }
    vars.emplace(std::string(name), std::move(value));
}

PhpValue* Evaluator::var_slot(const std::string& name) {
    Scope& current = current_scope();
    auto& vars = contains(current.globals, name) ? scopes.front().vars : current.vars;
    const auto it = vars.find(name);
    return it == vars.end() ? nullptr : &it->second;
}

Result<void> Evaluator::literal_step() {
    if (auto counted = tick(); !counted) return counted;
    if (expr_depth >= MAX_EXPR_DEPTH) return std::unexpected(VmError::parse_error("expression evaluation depth exceeded"));
    return {};
}

Result<void> Evaluator::check_deadline() const {
    if (vm_.instruction_count % 1024 == 0 && vm_.deadline_passed()) return std::unexpected(VmError::timeout());
    return {};
}

std::size_t Evaluator::fresh_footprint(const PhpValue& v) noexcept {
    // Storage another holder shares costs nothing new.
    switch (v.kind()) {
    case PhpValue::Kind::String:
        return v.string().use_count() > 1 ? 0 : v.string().size() + STRING_OVERHEAD;
    case PhpValue::Kind::Array:
        return v.array().use_count() > 1 ? 0 : ARRAY_OVERHEAD + v.array().size() * ENTRY_COST;
    case PhpValue::Kind::Object:
        return v.object().properties.size() * ENTRY_COST;
    case PhpValue::Kind::Closure:
        return v.closure().captured.size() * ENTRY_COST;
    default:
        return 0;
    }
}

Result<void> Evaluator::charge_memory(std::size_t bytes) {
    memory_pending_ += bytes;
    if (memory_pending_ <= memory_threshold_) return {};
    memory_pending_ = 0;
    const std::size_t held = measure_memory();
    if (held > vm_.memory_limit) return std::unexpected(VmError::memory_limit(vm_.memory_limit));
    memory_threshold_ = std::max({MIN_MEASURE_INTERVAL, vm_.memory_limit / 16, held / 2});
    return {};
}

std::size_t Evaluator::measure_memory() const {
    MemoryWalk walk;
    for (const Scope& scope : scopes) {
        for (const auto& [name, v] : scope.vars) {
            walk.add_bytes(name.size() + ENTRY_COST);
            walk.add(v);
        }
        for (const auto& [name, v] : scope.statics) {
            walk.add_bytes(name.size() + ENTRY_COST);
            walk.add(v);
        }
    }
    for (const auto& v : this_stack) walk.add(v);
    for (const auto& args : call_args_stack)
        for (const auto& v : args) walk.add(v);
    for (const auto& [name, args] : shutdown_functions)
        for (const auto& v : args) walk.add(v);
    for (const auto& [name, v] : constants) walk.add(v);
    walk.add_bytes(vm_.output.size());
    for (const auto& buffer : vm_.output_buffers) walk.add_bytes(buffer.size());
    for (const auto& s : vm_.eval_results) walk.add_bytes(s.size());
    for (const auto& s : vm_.lambda_bodies) walk.add_bytes(s.size());
    return walk.total();
}

}  // namespace php_vm::evaluator
