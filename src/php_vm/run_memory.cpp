#include "php_vm/run_memory.hpp"

namespace php_vm::run_memory {

namespace detail {
constinit thread_local RunBudget* current = nullptr;
}  // namespace detail

namespace {
// Never reused on a thread, so a block's charge can name its budget safely.
constinit thread_local std::uint64_t last_budget_id = 0;
}  // namespace

RunBudget::RunBudget(std::size_t limit_bytes) noexcept
    : limit_(limit_bytes), id_(++last_budget_id), outer_(detail::current) {
    detail::current = this;
}

RunBudget::~RunBudget() {
    if (detail::current == this) {
        detail::current = outer_;
        return;
    }
    // Ended before a budget made after it (an owner replaced by a newer one): the
    // newer ones skip it from now on.
    for (RunBudget* b = detail::current; b != nullptr; b = b->outer_) {
        if (b->outer_ == this) {
            b->outer_ = outer_;
            return;
        }
    }
}

}  // namespace php_vm::run_memory
