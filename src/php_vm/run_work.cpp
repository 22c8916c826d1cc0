/*
 * Links the meters of one thread into a stack through `outer_` and turns charged units into steps
 * of the run. Charges gather in `pending_` until settle() adds them to the VM's count and checks
 * step limit and deadline. afford() asks before work that cannot be interrupted, and stops the
 * meter when too little time is left.
 */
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
    // Whole steps are counted and the remainder is kept, so no work is lost to rounding: 70000
    // pending units add 68 steps and leave 368 units for the next check.
    vm_.instruction_count += pending_ / UNITS_PER_STEP;
    pending_ %= UNITS_PER_STEP;
    if (vm_.instruction_count > vm_.max_instructions || vm_.deadline_passed()) stopped_ = true;
    return !stopped_;
}

std::optional<std::chrono::nanoseconds> Meter::time_left() const noexcept {
    const auto at = vm_.deadline_at();
    if (!at) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (*at <= now) return std::chrono::nanoseconds::zero();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(*at - now);
}

std::optional<std::chrono::nanoseconds> time_left() noexcept {
    const Meter* meter = detail::current;
    return meter == nullptr ? std::nullopt : meter->time_left();
}

bool afford(std::chrono::nanoseconds worst) noexcept {
    Meter* meter = detail::current;
    if (meter == nullptr) return true;
    if (meter->stopped()) return false;
    const auto left = meter->time_left();
    if (!left || worst <= *left + AFFORD_SLACK) return true;
    meter->stop();
    return false;
}

void stop() noexcept {
    if (Meter* meter = detail::current) meter->stop();
}

}  // namespace php_vm::run_work
