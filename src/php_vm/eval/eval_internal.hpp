#pragma once
// Helpers shared by the evaluator's source files; not part of its interface.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "php_vm/eval/evaluator.hpp"
#include "php_vm/php_vm.hpp"
#include "php_vm/run_memory.hpp"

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
