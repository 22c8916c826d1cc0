#include "php_vm/builtins/registry.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <vector>

#include "php_vm/builtins/names.hpp"
#include "php_vm/builtins/state.hpp"
#include "php_vm/run_work.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"

namespace php_vm::builtins {

// Per-thread, never global: each scanning thread runs its own sandbox.
thread_local std::optional<std::chrono::steady_clock::time_point> VM_DEADLINE;
thread_local const RunDeadline* VM_SHARED_DEADLINE = nullptr;
thread_local BuiltinLimits VM_BUILTIN_LIMITS;
thread_local std::shared_ptr<const std::string> VM_FILE_SOURCE;
// The source slot's text as a PHP string, made on the first read of a run.
thread_local std::optional<value::PhpString> VM_FILE_SOURCE_STRING;
thread_local std::uint64_t VM_FILE_POINTER = 0;
thread_local bool VM_FSEEK_CALLED = false;
thread_local std::unordered_map<const void*, std::uint64_t> ARRAY_PTR_POINTERS;

namespace {

// Set once at start-up by the deobfuscator and read by every thread.
std::atomic<decltype(SafeDecoders::find)> SAFE_FIND{nullptr};
std::atomic<decltype(SafeDecoders::run)> SAFE_RUN{nullptr};
std::atomic<decltype(SafeDecoders::delegate)> SAFE_DELEGATE{nullptr};

// The decoders' allow-list lookup, or the delegate when only that is installed. A
// program installs the decoders as it starts; one that did not would quietly answer
// nothing for every allow-listed name and lose every payload they decode, so the run
// ends the process instead.
decltype(SafeDecoders::find) installed_find() {
    const auto find = SAFE_FIND.load(std::memory_order_acquire);
    if (find == nullptr && SAFE_DELEGATE.load(std::memory_order_acquire) == nullptr) {
        utils::fatal("the sandbox library was started without its safe decoders: the program must install them");
    }
    return find;
}

bool has_ascii_capital(std::string_view name) {
    for (const char c : name)
        if (c >= 'A' && c <= 'Z') return true;
    return false;
}

// One character per byte, so that bytes cross into the decoders' texts unchanged.
std::string latin1_text(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (const char c : bytes) utils::append_utf8(text, static_cast<unsigned char>(c));
    return text;
}

// The low eight bits of each code point: the inverse of latin1_text. A sequence that
// is not UTF-8 counts as U+FFFD.
std::string byte_view(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();)
        bytes.push_back(static_cast<char>(utils::next_code_point(text, pos) & 0xFF));
    return bytes;
}

}  // namespace

bool BuiltinRegistry::has(std::string_view name) const {
    std::string lowered;
    if (has_ascii_capital(name)) {
        lowered = utils::to_ascii_lowercase(name);
        name = lowered;
    }
    if (is_direct_builtin(name)) return true;
    const auto find = installed_find();
    return find != nullptr && find(name).has_value();
}

BuiltinResult BuiltinRegistry::call(std::string_view name, Args args) const {
    std::string lowered;
    if (has_ascii_capital(name)) {
        lowered = utils::to_ascii_lowercase(name);
        name = lowered;
    }
    if (auto result = call_direct(name, args)) return result;
    // An arm refused for memory has ended the run: nothing more is made for it.
    if (run_memory::exhausted()) return std::nullopt;
    return delegate_to_safe_exec(name, args);
}

bool BuiltinRegistry::may_answer(std::string_view lower_name) const {
    if (dispatcher_handler(lower_name) != nullptr) return true;
    if (const auto find = installed_find()) return find(lower_name).has_value();
    // Without the allow-list only a delegate could tell.
    return SAFE_DELEGATE.load(std::memory_order_acquire) != nullptr;
}

BuiltinResult call_direct(std::string_view lower_name, Args args) {
    const Handler handler = dispatcher_handler(lower_name);
    if (handler == nullptr) return std::nullopt;
    return handler(args);
}

BuiltinResult delegate_to_safe_exec(std::string_view lower_name, Args args) {
    // A call that an arm left unhandled because the run stopped is not tried again.
    if (run_work::stopped()) return std::nullopt;
    // The delegate turns away the names it does not know before it reads the clock:
    // most calls that get this far are of such names.
    if (const auto delegate = SAFE_DELEGATE.load(std::memory_order_acquire)) return delegate(lower_name, args);
    const auto find = installed_find();
    if (vm_deadline_passed()) return std::nullopt;
    const auto run = SAFE_RUN.load(std::memory_order_acquire);
    if (find == nullptr || run == nullptr || !find(lower_name)) return std::nullopt;

    std::vector<std::string> texts;
    texts.reserve(args.size());
    for (const auto& arg : args) {
        const value::PhpString bytes = arg.to_php_string();
        // Each byte becomes up to two of text.
        if (!run_work::charge(3 * std::uint64_t{bytes.size()})) return std::nullopt;
        texts.push_back(latin1_text(bytes.bytes()));
    }
    const std::vector<std::string_view> views(texts.begin(), texts.end());

    auto out = run(lower_name, views);
    // The decoders' loops charge the run as they go: a decoder that the run stopped,
    // or that ran past the deadline, answers not handled, whatever it made of its
    // work.
    if (run_work::stopped() || vm_deadline_passed()) return std::nullopt;
    if (!out) return value::PhpValue::from_bool(false);
    if (!run_work::charge(out->size())) return std::nullopt;
    return value::PhpValue(value::PhpString(byte_view(*out)));
}

void install_safe_decoders(SafeDecoders decoders) noexcept {
    SAFE_RUN.store(decoders.run, std::memory_order_release);
    SAFE_DELEGATE.store(decoders.delegate, std::memory_order_release);
    SAFE_FIND.store(decoders.find, std::memory_order_release);
}

BarePattern strip_php_regex_delimiters(std::string_view literal) {
    if (literal.empty()) return {};
    char close = 0;
    switch (literal.front()) {
        case '!': case '#': case '%': case '/': case '@': case '_': case '~': close = literal.front(); break;
        case '(': close = ')'; break;
        case '[': close = ']'; break;
        case '{': close = '}'; break;
        default: return {std::string(literal), false};
    }
    const auto end = literal.rfind(close);
    if (end == std::string_view::npos || end == 0) return {std::string(literal), false};
    const auto modifiers = literal.substr(end + 1);
    return {std::string(literal.substr(1, end - 1)), modifiers.find('i') != std::string_view::npos};
}

std::optional<std::string> execute_via_vm(std::string_view name, std::span<const std::string_view> args) {
    std::vector<value::PhpValue> values;
    values.reserve(args.size());
    for (const auto arg : args) {
        // The copy of each argument.
        if (!run_work::charge(arg.size())) return std::nullopt;
        values.push_back(value::PhpValue::from_bytes(arg));
    }
    const auto result = BuiltinRegistry{}.call(name, values);
    if (!result) return std::nullopt;
    const value::PhpString text = result->is_string() ? result->string() : result->to_php_string();
    // The text made of the result's bytes.
    if (!run_work::charge(2 * std::uint64_t{text.size()})) return std::nullopt;
    return text.to_string_lossy();
}

const BuiltinLimits& vm_builtin_limits() noexcept { return VM_BUILTIN_LIMITS; }
void set_vm_builtin_limits(BuiltinLimits limits) noexcept { VM_BUILTIN_LIMITS = limits; }

void set_vm_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    VM_DEADLINE = deadline;
    VM_SHARED_DEADLINE = nullptr;
    VM_FILE_SOURCE.reset();
    VM_FILE_SOURCE_STRING.reset();
    VM_FILE_POINTER = 0;
    // A new table, so that the old one's memory goes with it.
    std::unordered_map<const void*, std::uint64_t>().swap(ARRAY_PTR_POINTERS);
    VM_FSEEK_CALLED = false;
}

void set_vm_shared_deadline(const RunDeadline* deadline) noexcept { VM_SHARED_DEADLINE = deadline; }

std::optional<std::chrono::steady_clock::time_point> vm_deadline() {
    if (!VM_SHARED_DEADLINE) return VM_DEADLINE;
    const auto shared = VM_SHARED_DEADLINE->at();
    return VM_DEADLINE ? std::min(*VM_DEADLINE, shared) : shared;
}

bool vm_deadline_passed() {
    const auto deadline = vm_deadline();
    if (!deadline || std::chrono::steady_clock::now() <= *deadline) return false;
    // The call that asked does nothing more; the run ends with it. The interpreter
    // reads the clock on every 1024th step only and would let a run whose last call
    // this was end as one that completed.
    run_work::stop();
    return true;
}

void set_script_source(std::string_view source) {
    if (!VM_FILE_SOURCE) VM_FILE_SOURCE = std::make_shared<const std::string>(source);
}

const std::shared_ptr<const std::string>& vm_file_source() { return VM_FILE_SOURCE; }

RunStateGuard::RunStateGuard(std::optional<std::chrono::steady_clock::time_point> deadline, BuiltinLimits limits,
                             const RunDeadline* shared_deadline) {
    set_vm_deadline(deadline);
    set_vm_shared_deadline(shared_deadline);
    set_vm_builtin_limits(limits);
}

RunStateGuard::~RunStateGuard() {
    set_vm_deadline(std::nullopt);
    set_vm_builtin_limits(BuiltinLimits{});
}

namespace state {

std::optional<value::PhpString> script_source() {
    if (!VM_FILE_SOURCE) return std::nullopt;
    if (!VM_FILE_SOURCE_STRING) VM_FILE_SOURCE_STRING = value::PhpString(std::string(*VM_FILE_SOURCE));
    return VM_FILE_SOURCE_STRING;
}

std::uint64_t file_pointer() noexcept { return VM_FILE_POINTER; }
void set_file_pointer(std::uint64_t position) noexcept { VM_FILE_POINTER = position; }
bool fseek_called() noexcept { return VM_FSEEK_CALLED; }
void set_fseek_called(bool called) noexcept { VM_FSEEK_CALLED = called; }

std::uint64_t array_position(const value::PhpArray& array) {
    const auto it = ARRAY_PTR_POINTERS.find(array.storage_id());
    return it == ARRAY_PTR_POINTERS.end() ? 0 : it->second;
}

// An array that only the call's own argument holds dies with the call, and its
// position with it: kept, the position would pass to the next array made at the same
// address (end(explode(...)) followed by current() of another fresh array).
std::uint64_t set_array_position(const value::PhpArray& array, std::uint64_t position) {
    if (array.use_count() > 1) {
        ARRAY_PTR_POINTERS.insert_or_assign(array.storage_id(), position);
    } else {
        ARRAY_PTR_POINTERS.erase(array.storage_id());
    }
    return position;
}

std::uint64_t advance_array_position(const value::PhpArray& array) {
    const std::uint64_t position = array_position(array);
    return set_array_position(array, position == UINT64_MAX ? position : position + 1);
}

std::uint64_t step_back_array_position(const value::PhpArray& array) {
    const std::uint64_t position = array_position(array);
    return set_array_position(array, position == 0 ? 0 : position - 1);
}

void forget_array_position(const value::PhpArray& array) { ARRAY_PTR_POINTERS.erase(array.storage_id()); }

const value::PhpString& key_str() {
    thread_local const value::PhpString KEY_STR = value::PhpString::from_latin1("key");
    return KEY_STR;
}

const value::PhpString& value_str() {
    thread_local const value::PhpString VALUE_STR = value::PhpString::from_latin1("value");
    return VALUE_STR;
}

}  // namespace state

}  // namespace php_vm::builtins
