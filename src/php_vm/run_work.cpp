#include "php_vm/run_work.hpp"

#include "php_vm/php_vm.hpp"

namespace php_vm::run_work {

Meter::Meter(PhpVm& vm) noexcept : vm_(vm), outer_(detail::current) { detail::current = this; }

Meter::~Meter() {
    if (detail::current == this) {
        detail::current = outer_;
        return;
    }
    // Ended before a meter made after it: the newer ones skip it from now on.
    for (Meter* m = detail::current; m != nullptr; m = m->outer_) {
        if (m->outer_ == this) {
            m->outer_ = outer_;
            return;
        }
    }
}

bool Meter::settle() noexcept {
    vm_.instruction_count += pending_ / UNITS_PER_STEP;
    pending_ %= UNITS_PER_STEP;
    if (vm_.instruction_count > vm_.max_instructions || vm_.deadline_passed()) stopped_ = true;
    return !stopped_;
}

}  // namespace php_vm::run_work
