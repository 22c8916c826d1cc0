// The run's work meter: work turns into steps of the run, the meter stops on the
// step limit, a passed or cancelled deadline, and for good; meters of runs on one
// thread nest; outside a run nothing is charged.
#include "php_vm/run_work.hpp"

#include <chrono>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "php_vm/php_vm.hpp"
#include "php_vm/run_deadline.hpp"

namespace run_work_test {

namespace run_work = php_vm::run_work;
using Clock = std::chrono::steady_clock;

TEST(RunWorkTest, OutsideARunEveryChargeIsAllowed) {
    EXPECT_TRUE(run_work::charge(UINT64_MAX / 2));
    EXPECT_TRUE(run_work::charge_entries(1'000'000'000, 1'000'000'000));
    EXPECT_FALSE(run_work::stopped());
}

TEST(RunWorkTest, WorkCountsAsStepsUpToTheStepLimit) {
    php_vm::PhpVm vm;
    vm.set_instruction_limit(200);
    run_work::Meter meter(vm);
    // Below one clock reading's worth nothing is counted yet.
    EXPECT_TRUE(run_work::charge(run_work::UNITS_PER_CHECK - 1));
    EXPECT_EQ(vm.instruction_count, 0u);
    EXPECT_TRUE(run_work::charge(1));
    EXPECT_EQ(vm.instruction_count, run_work::UNITS_PER_CHECK / run_work::UNITS_PER_STEP);
    // Entries cost their share beside their bytes; the remainder of a step carries over.
    EXPECT_TRUE(run_work::charge_entries(run_work::UNITS_PER_CHECK / run_work::ENTRY / 2, run_work::UNITS_PER_CHECK / 2));
    EXPECT_EQ(vm.instruction_count, 2 * run_work::UNITS_PER_CHECK / run_work::UNITS_PER_STEP);
    EXPECT_TRUE(run_work::charge(run_work::UNITS_PER_CHECK));
    EXPECT_EQ(vm.instruction_count, 192u);
    EXPECT_FALSE(meter.stopped());
    // Past the limit: stopped, and every later charge is refused, however small.
    EXPECT_FALSE(run_work::charge(run_work::UNITS_PER_CHECK));
    EXPECT_TRUE(run_work::stopped());
    EXPECT_FALSE(run_work::charge(0));
}

// Work that cannot look at the clock once started is started only when its worst case
// ends by the deadline; work that would not stops the run as the deadline would.
TEST(RunWorkTest, WorkIsAffordedOnlyWhatTheTimeLeftAllows) {
    using std::chrono::hours;
    using std::chrono::milliseconds;
    EXPECT_TRUE(run_work::afford(hours(1000)));  // outside a run
    EXPECT_FALSE(run_work::time_left().has_value());
    {
        php_vm::PhpVm vm;  // no deadline: bounded by the limits alone
        run_work::Meter meter(vm);
        EXPECT_TRUE(run_work::afford(hours(1000)));
        EXPECT_FALSE(meter.stopped());
    }
    php_vm::PhpVm vm;
    auto deadline = std::make_shared<php_vm::RunDeadline>(Clock::now() + hours(1));
    vm.set_deadline(std::shared_ptr<const php_vm::RunDeadline>(deadline));
    run_work::Meter meter(vm);
    ASSERT_TRUE(run_work::time_left().has_value());
    EXPECT_GT(*run_work::time_left(), std::chrono::minutes(59));
    EXPECT_TRUE(run_work::afford(std::chrono::minutes(30)));
    EXPECT_FALSE(meter.stopped());
    // Once cancelled no time is left but the slack.
    deadline->cancel();
    EXPECT_EQ(run_work::time_left(), std::chrono::nanoseconds::zero());
    EXPECT_TRUE(run_work::afford(run_work::AFFORD_SLACK / 2));
    EXPECT_FALSE(run_work::afford(milliseconds(50)));
    EXPECT_TRUE(meter.stopped());
    EXPECT_FALSE(run_work::charge(0));
    // A stopped run affords nothing.
    EXPECT_FALSE(run_work::afford(std::chrono::nanoseconds::zero()));
}

TEST(RunWorkTest, APassedOrCancelledDeadlineStopsTheMeterAtItsNextReading) {
    {
        php_vm::PhpVm vm;
        vm.set_deadline(Clock::now() - std::chrono::milliseconds(1));
        run_work::Meter meter(vm);
        EXPECT_TRUE(run_work::charge(run_work::UNITS_PER_CHECK / 2));  // no reading yet
        EXPECT_FALSE(run_work::charge(run_work::UNITS_PER_CHECK / 2));
        EXPECT_TRUE(meter.stopped());
    }
    php_vm::PhpVm vm;
    auto deadline = std::make_shared<php_vm::RunDeadline>(Clock::now() + std::chrono::hours(1));
    vm.set_deadline(std::shared_ptr<const php_vm::RunDeadline>(deadline));
    run_work::Meter meter(vm);
    EXPECT_TRUE(run_work::charge(run_work::UNITS_PER_CHECK));
    deadline->cancel();  // as another thread would
    EXPECT_FALSE(run_work::charge(run_work::UNITS_PER_CHECK));
    EXPECT_TRUE(meter.stopped());
}

TEST(RunWorkTest, MetersNestAndMayEndInEitherOrder) {
    php_vm::PhpVm outer_vm;
    php_vm::PhpVm inner_vm;
    inner_vm.set_instruction_limit(0);
    auto outer = std::make_unique<run_work::Meter>(outer_vm);
    {
        run_work::Meter inner(inner_vm);
        EXPECT_FALSE(run_work::charge(run_work::UNITS_PER_CHECK));  // the inner run's limit
        EXPECT_FALSE(outer->stopped());
    }
    EXPECT_TRUE(run_work::charge(run_work::UNITS_PER_CHECK));  // the outer run again
    EXPECT_EQ(outer_vm.instruction_count, run_work::UNITS_PER_CHECK / run_work::UNITS_PER_STEP);

    // The outer meter ends first: the inner one stays current, then none is.
    auto inner = std::make_unique<run_work::Meter>(inner_vm);
    outer.reset();
    EXPECT_FALSE(run_work::charge(run_work::UNITS_PER_CHECK));
    inner.reset();
    EXPECT_TRUE(run_work::charge(run_work::UNITS_PER_CHECK));
    EXPECT_FALSE(run_work::stopped());
}

}  // namespace run_work_test
