#pragma once
// A sandbox run on this thread as the library sees it, for tests that call library
// functions or the safe decoders directly: the work meter their loops charge, over an
// interpreter with the given deadline.
//
//   const support::MeteredRun run(std::chrono::steady_clock::now() - std::chrono::seconds(1));
//   EXPECT_FALSE(call_in<HASH_FUNCTIONS>("md5", {long_string}));   // stopped once it read the clock
//   const support::MeteredRun stopped(past, support::ClockRead::Now);   // stopped already
//
// The meter is the thread's current one for the object's life (meters nest).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "php_vm/php_vm.hpp"
#include "php_vm/run_work.hpp"

namespace support {

// When the meter first reads the clock: once the calls have charged it enough work,
// as in a run, or at once, so that a deadline already passed has stopped it.
enum class ClockRead { AtTheFirstCheck, Now };

class MeteredRun {
public:
    explicit MeteredRun(std::optional<std::chrono::steady_clock::time_point> deadline,
                        ClockRead read = ClockRead::AtTheFirstCheck) {
        vm_.set_deadline(deadline);
        if (read == ClockRead::Now) read_the_clock();
    }
    MeteredRun(const MeteredRun&) = delete;
    MeteredRun& operator=(const MeteredRun&) = delete;

    // The steps the run has counted, its charged work included.
    std::uint64_t steps() const { return vm_.instruction_count; }
    // Charges the meter enough to read the clock: a run past its deadline stops.
    void read_the_clock() const { (void)php_vm::run_work::charge(php_vm::run_work::UNITS_PER_CHECK); }

private:
    php_vm::PhpVm vm_;
    php_vm::run_work::Meter meter_{vm_};
};

// The work units `work` charges a fresh run with no limit in reach, to within a step
// (the meter counts whole steps; the units still pending are counted by forcing one
// more reading of the clock).
inline std::uint64_t units_charged(const std::function<void()>& work) {
    namespace run_work = php_vm::run_work;
    php_vm::PhpVm vm;
    run_work::Meter meter(vm);
    work();
    (void)run_work::charge(run_work::UNITS_PER_CHECK);
    return vm.instruction_count * run_work::UNITS_PER_STEP - run_work::UNITS_PER_CHECK;
}

}  // namespace support
