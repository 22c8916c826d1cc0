// The run's memory budget: what values charge while they live, what builders are
// refused before they allocate, and how budgets of runs on one thread meet.
#include "php_vm/run_memory.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "php_vm/builtins/registry.hpp"
#include "php_vm/value.hpp"

namespace run_memory_test {

using php_vm::run_memory::RunBudget;
using php_vm::value::ArrayMap;
using php_vm::value::PhpArray;
using php_vm::value::PhpClosure;
using php_vm::value::PhpObject;
using php_vm::value::PhpString;
using php_vm::value::PhpValue;

// One gibibyte, far above what the tests using it create, so a budget of this size measures
// charges without running out.
constexpr std::size_t ROOMY = std::size_t{1} << 30;

// Pushes 0 to n - 1 in order, so the array holds n entries and the tests can expect a charge of at
// least n times the entry size. With n of 0 the array stays empty.
PhpValue list_of_ints(std::int64_t n) {
    PhpArray a;
    for (std::int64_t i = 0; i < n; ++i) a.as_mut_map().push(PhpValue::from_int(i));
    return PhpValue(std::move(a));
}

// Holds a maker instead of a finished value, because storage is charged to the budget current when
// it is made: the test must open its budget first and call this afterwards.
struct MadeCase {
    const char* what;
    std::function<PhpValue()> make;
    std::size_t at_least;  // bytes the value must be charged
};

// Every kind of storage is charged while it lives, a copy that shares it costs
// nothing more, and the run gets it all back when the last holder goes.
TEST(RunMemoryTest, ValuesAreChargedWhileTheyLive) {
    const MadeCase cases[] = {
        {"string", [] { return PhpValue(PhpString(std::string(100'000, 'x'))); }, 100'000},
        {"copied bytes", [] { return PhpValue::from_bytes(std::string(50'000, 'y')); }, 50'000},
        {"concatenation",
         [] { return PhpValue(PhpString::concat(PhpString(std::string(30'000, 'a')), PhpString(std::string(30'000, 'b')))); },
         60'000},
        {"appended in place",
         [] {
             // Starts empty and grows by 1000 appends of 100 bytes, 100,000 in all, so the charge
             // has to follow the storage as it grows and not only when a string is constructed.
             PhpString s;
             for (int i = 0; i < 1000; ++i) s.append(std::string(100, 'z'));
             return PhpValue(std::move(s));
         },
         100'000},
        {"array", [] { return list_of_ints(10'000); }, 10'000 * sizeof(ArrayMap::Entry)},
        {"array of strings",
         [] {
             // The bound counts only the bytes of the 100 strings; the array's own entries come on
             // top of it.
             PhpArray a;
             for (int i = 0; i < 100; ++i) a.as_mut_map().push(PhpValue(PhpString(std::string(1000, 'q'))));
             return PhpValue(std::move(a));
         },
         100 * 1000},
        {"object",
         [] {
             // The values are null, so the bound rests on the property names: 100 names of 200
             // bytes, 20,000 in all. The appended index keeps the names distinct; with equal names
             // emplace would keep just the first.
             PhpObject o;
             o.class_name = "Holder";
             for (int i = 0; i < 100; ++i) o.properties.emplace(std::string(200, 'p') + std::to_string(i), PhpValue());
             return PhpValue(std::move(o));
         },
         100 * 200},
        {"closure",
         [] {
             PhpClosure c;
             for (int i = 0; i < 100; ++i) c.captured.emplace(std::string(200, 'c') + std::to_string(i), PhpValue());
             return PhpValue(std::move(c));
         },
         100 * 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunBudget budget(ROOMY);
        // Taken as a baseline so that the later checks compare differences and do not depend on
        // what a new budget starts with.
        const std::size_t before = budget.held();
        {
            PhpValue v = c.make();
            const std::size_t with_value = budget.held();
            // A lower bound, since storage may reserve more than its contents need.
            EXPECT_GE(with_value - before, c.at_least);
            const PhpValue copy = v;
            std::vector<PhpValue> more(10, v);
            // Eleven further holders of the same storage must leave the count unchanged. Objects
            // and closures are exempt from this check; for them the test asks only for the minimum
            // charge and the full refund.
            if (!v.is_object() && !v.is_closure()) {
                EXPECT_EQ(budget.held(), with_value) << "shared storage is charged once";
            }
        }
        // The value, its copy and the vector have all gone with the block above, so the count must
        // return exactly to the baseline.
        EXPECT_EQ(budget.held(), before);
        EXPECT_FALSE(budget.exhausted());
    }
}

TEST(RunMemoryTest, AWriteToSharedStorageChargesItsOwnCopy) {
    RunBudget budget(ROOMY);
    PhpValue a = list_of_ints(5000);
    PhpValue b = a;
    const std::size_t shared = budget.held();
    // Both variables share one block until this write, which gives b a block of its own while a
    // keeps the first. One pushed entry therefore costs at least 5000 entries' worth.
    b.array().as_mut_map().push(PhpValue::from_int(-1));
    EXPECT_GE(budget.held() - shared, 5000 * sizeof(ArrayMap::Entry));

    PhpString s(std::string(40'000, 's'));
    PhpString t = s;
    const std::size_t before_append = budget.held();
    // Adding a single byte costs a full copy of 40,000 bytes, because s still holds the original
    // and must stay as it was.
    t.append("!");
    EXPECT_GE(budget.held() - before_append, 40'000u);
    EXPECT_EQ(s.size(), 40'000u);
}

TEST(RunMemoryTest, PassingTheLimitExhaustsTheBudgetForGood) {
    // The limit is 65,536 bytes: asking for 32,768 fits, while the 100,000-byte string made below
    // goes past it. Constructing a string has no way to refuse, so the overrun shows up as an
    // exhausted budget.
    RunBudget budget(64 * 1024);
    EXPECT_TRUE(budget.allow(32 * 1024));
    {
        const PhpString big(std::string(100'000, 'x'));
        EXPECT_TRUE(budget.exhausted());
    }
    // Giving the bytes back does not bring the run back: it is over.
    EXPECT_LT(budget.held(), 64u * 1024);
    EXPECT_TRUE(budget.exhausted());
    EXPECT_FALSE(budget.allow(1));

    RunBudget refused(64 * 1024);
    // One byte more than the whole limit. The refused question alone ends the run, without any
    // storage having been made.
    EXPECT_FALSE(refused.allow(64 * 1024 + 1));
    EXPECT_TRUE(refused.exhausted());
    EXPECT_EQ(refused.held(), 0u) << "asking takes nothing";
}

struct RefusedCall {
    const char* name;
    std::function<std::vector<PhpValue>()> args;  // made before the run starts
};

// The library's builders ask before they allocate: a result the run has no room for
// is never made, the call is not handled, and the run is out of memory.
TEST(RunMemoryTest, LibraryBuildersAreRefusedBeforeTheyAllocate) {
    const auto s = [](std::string bytes) { return PhpValue(PhpString(std::move(bytes))); };
    const auto i = [](std::int64_t n) { return PhpValue::from_int(n); };
    // Inputs are small next to their results: str_repeat would make 1,000,000 bytes from two, and
    // str_replace turns 100,000 single letters into ten each, also 1,000,000. Both are well past
    // the 262,144 bytes allowed below.
    const RefusedCall calls[] = {
        {"str_repeat", [&] { return std::vector{s("ab"), i(500'000)}; }},
        {"str_pad", [&] { return std::vector{s("x"), i(1'000'000), s("-")}; }},
        {"explode", [&] { return std::vector{s(","), s(std::string(60'000, ','))}; }},
        {"str_split", [&] { return std::vector{s(std::string(90'000, 'c'))}; }},
        {"implode",
         [&] {
             PhpArray parts;
             for (int k = 0; k < 100; ++k) parts.as_mut_map().push(s(std::string(10'000, 'i')));
             return std::vector{s(","), PhpValue(std::move(parts))};
         }},
        {"range", [&] { return std::vector{i(1), i(99'999)}; }},
        {"array_fill", [&] { return std::vector{i(0), i(99'999), s("v")}; }},
        {"array_pad", [&] { return std::vector{PhpValue(PhpArray()), i(99'999), i(0)}; }},
        {"array_merge", [&] { return std::vector{list_of_ints(30'000), list_of_ints(30'000)}; }},
        {"array_flip", [&] { return std::vector{list_of_ints(30'000)}; }},
        {"array_values", [&] { return std::vector{list_of_ints(30'000)}; }},
        {"str_replace", [&] { return std::vector{s("a"), s(std::string(10, 'b')), s(std::string(100'000, 'a'))}; }},
        {"sprintf", [&] { return std::vector{s("%900000s"), s("x")}; }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        // Built before the budget exists, so large arguments are not charged to it and cannot be
        // what exhausts it.
        const std::vector<PhpValue> args = c.args();
        RunBudget budget(256 * 1024);
        const auto answer = php_vm::builtins::BuiltinRegistry{}.call(c.name, args);
        EXPECT_FALSE(answer.has_value());
        EXPECT_TRUE(budget.exhausted());
        EXPECT_LE(budget.held(), 256u * 1024) << "nothing was made past the limit";
    }
}

TEST(RunMemoryTest, AStorageBlockIsRefundedOnlyToTheRunItWasChargedTo) {
    // Declared outside the first budget's scope so that the string outlives the run that paid for
    // it.
    std::optional<PhpValue> kept;
    {
        RunBudget first(ROOMY);
        kept = PhpValue(PhpString(std::string(100'000, 'k')));
        EXPECT_GE(first.held(), 100'000u);
    }
    RunBudget second(ROOMY);
    const std::size_t before = second.held();
    // Frees the old block while the second budget is current. Crediting it there would take
    // 100,000 bytes off a run that never paid them.
    kept.reset();
    EXPECT_EQ(second.held(), before) << "a block of an earlier run gives this one nothing back";
    EXPECT_EQ(php_vm::run_memory::current(), &second);
}

TEST(RunMemoryTest, BudgetsNestAndMayEndInEitherOrder) {
    EXPECT_EQ(php_vm::run_memory::current(), nullptr);
    // Held by pointers, not scopes, so the older budget can be ended before the newer one.
    auto outer = std::make_unique<RunBudget>(ROOMY);
    auto inner = std::make_unique<RunBudget>(ROOMY);
    EXPECT_EQ(php_vm::run_memory::current(), inner.get());
    {
        // Only the innermost budget pays; the charge is not passed on to the one around it.
        const PhpString s(std::string(10'000, 'n'));
        EXPECT_GE(inner->held(), 10'000u);
        EXPECT_EQ(outer->held(), 0u);
    }
    // The older one ends first (an owner replaced by a newer one): the newer stays
    // current, and ending it leaves none.
    outer.reset();
    EXPECT_EQ(php_vm::run_memory::current(), inner.get());
    // The outer budget is already gone, so ending the inner one must not make it current again.
    inner.reset();
    EXPECT_EQ(php_vm::run_memory::current(), nullptr);

    // Outside any run nothing is charged or refused.
    const PhpString free_standing(std::string(10'000, 'f'));
    // Even the largest possible request passes, as there is no limit to compare it with.
    EXPECT_TRUE(php_vm::run_memory::allow(SIZE_MAX));
    EXPECT_FALSE(php_vm::run_memory::exhausted());
}

}  // namespace run_memory_test
