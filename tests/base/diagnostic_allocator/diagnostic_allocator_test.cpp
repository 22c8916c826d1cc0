/*
 * Exercises the memory budget at three levels. The arithmetic tests use local allocator instances
 * and compare the charged and remaining counters with a tally kept by hand, also under racing
 * threads. The report test captures standard error from a direct report that returns. The global
 * tests go through operator new and delete, which charge the shared ALLOCATOR; because running out
 * of its budget ends the process with status 7, those breaches run as death tests in a child
 * process, so the lowered limit never reaches the parent. In such a child the budget is shrunk
 * last, just before the request meant to fail.
 */
#include "base/diagnostic_allocator.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "scanner/detached.hpp"

namespace {

using diagnostic_allocator::ALLOCATOR;
using diagnostic_allocator::DiagnosticAllocator;
using diagnostic_allocator::UNLIMITED;
using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Keeps allocations in the death tests from being optimised away.
void* volatile sink;

// The backtrace part of the report.
const char* const BACKTRACE_LINES =
    "OOM-BT base=0x[0-9a-f]+ frames=[1-9][0-9]* v" MALVEX_VERSION "\n(OOM-BT 0x[0-9a-f]+\n)+";

// The alignment must not be zero, since it is the divisor here.
bool aligned_to(const void* p, std::size_t alignment) {
    return reinterpret_cast<std::uintptr_t>(p) % alignment == 0;
}

// All blocks stay live until the end, so the tally has to be right across malloc-style and
// over-aligned blocks together, not just for one block at a time. The zero-size row also expects a
// usable, non-null pointer and a charge of nothing.
TEST(DiagnosticAllocatorArithmetic, UnlimitedCountsLiveBytesAndHonoursAlignment) {
    DiagnosticAllocator a;
    struct Case {
        std::size_t size;
        std::size_t alignment;
        bool zeroed;
    };
    // Small alignments go to malloc/calloc; larger ones, or ones above the size, to
    // posix_memalign (at least pointer-aligned).
    const std::vector<Case> cases = {
        {1, 1, false},   {24, 16, true},  {4, 8, false},      {3, 2, true},
        {100, 64, true}, {10, 4096, false}, {0, 1, false},    {1 << 20, 32, true},
    };
    std::vector<std::pair<void*, Case>> live;
    std::uint64_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes aligned " << c.alignment);
        void* p = c.zeroed ? a.alloc_zeroed(c.size, c.alignment) : a.alloc(c.size, c.alignment);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(aligned_to(p, std::max<std::size_t>(c.alignment, 1)));
        if (c.zeroed) {
            const auto* bytes = static_cast<const unsigned char*>(p);
            // This has to run before the memset below, which overwrites the block with a non-zero
            // pattern.
            EXPECT_TRUE(std::all_of(bytes, bytes + c.size, [](unsigned char b) { return b == 0; }));
        }
        // Writing every requested byte makes a block that is too small show up as heap corruption
        // or as a sanitizer error.
        std::memset(p, 0xAB, c.size);
        expected += c.size;
        EXPECT_EQ(a.allocated(), expected);
        live.emplace_back(p, c);
    }
    EXPECT_EQ(a.limit(), UNLIMITED);
    // Even without a limit the budget is counted down like any other. The cases add up to 142 +
    // 1048576 = 1048718 bytes, so the remaining figure is UNLIMITED - 1048718.
    EXPECT_EQ(a.remaining(), UNLIMITED - expected);
    // Size and alignment are passed back exactly as requested, because the refund is worked out
    // from the size given here.
    for (const auto& [p, c] : live) a.dealloc(p, c.size, c.alignment);
    EXPECT_EQ(a.allocated(), 0u);
    EXPECT_EQ(a.remaining(), UNLIMITED);
}

// The rows run in order against one allocator that has 1000 bytes charged throughout, so each row
// starts from the limit the previous one left. Reordering them changes the expected values: the
// refused limits 999 and 0 expect 5000 and 4000 because the first row set them.
TEST(DiagnosticAllocatorArithmetic, SetLimitAgainstChargedBytes) {
    DiagnosticAllocator a;
    void* p = a.alloc(1000, 8);
    ASSERT_NE(p, nullptr);

    struct Case {
        std::uint64_t limit;
        bool accepted;
        std::uint64_t limit_after;
        std::uint64_t remaining_after;
    };
    const std::vector<Case> cases = {
        {5000, true, 5000, 4000},        // lowering from unlimited
        {999, false, 5000, 4000},        // below the bytes charged: nothing changes
        {0, false, 5000, 4000},
        {1000, true, 1000, 0},           // exactly the bytes charged
        {1500, true, 1500, 500},         // raising adds the difference
        {UNLIMITED, true, UNLIMITED, UNLIMITED - 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(a.set_limit(c.limit), c.accepted);
        EXPECT_EQ(a.limit(), c.limit_after);
        EXPECT_EQ(a.remaining(), c.remaining_after);
        // Changing the limit must move the limit and the remaining budget together; the charged
        // bytes stay at 1000 whether the change was accepted or refused.
        EXPECT_EQ(a.allocated(), 1000u);
    }
    a.dealloc(p, 1000, 8);
    EXPECT_EQ(a.allocated(), 0u);
}

// A request equal to the whole budget must succeed: 256 of 256 leaves 0, which is a valid state
// and not yet a breach.
TEST(DiagnosticAllocatorArithmetic, BudgetDownToExactlyZero) {
    DiagnosticAllocator a;
    ASSERT_TRUE(a.set_limit(256));
    void* p = a.alloc(256, 16);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(a.remaining(), 0u);
    EXPECT_EQ(a.allocated(), 256u);
    // Refused outright: nothing is subtracted and nothing wraps.
    EXPECT_FALSE(a.try_charge(1));
    EXPECT_EQ(a.remaining(), 0u);
    // A charge of zero bytes fits even when nothing remains.
    EXPECT_TRUE(a.try_charge(0));
    a.dealloc(p, 256, 16);
    // The full 256 come back, which also shows that the refused and the empty charge above left no
    // trace in the counters.
    EXPECT_EQ(a.remaining(), 256u);
}

TEST(DiagnosticAllocatorArithmetic, ReallocGrowsAndShrinksKeepingContent) {
    // The braces give all three values the type std::size_t, so the initializer list has a single
    // element type.
    for (const std::size_t alignment : {std::size_t{8}, std::size_t{16}, std::size_t{64}}) {
        SCOPED_TRACE(alignment);
        DiagnosticAllocator a;
        ASSERT_TRUE(a.set_limit(4096));
        auto* p = static_cast<unsigned char*>(a.alloc(100, alignment));
        ASSERT_NE(p, nullptr);
        for (int i = 0; i < 100; ++i) p[i] = static_cast<unsigned char>(i);

        // Growing from 100 to 4096 under a limit of 4096 works only if the difference is charged:
        // 3996 more bytes fit exactly in the 3996 left. Charging the new size on top of the old
        // one would need 4196 and go over the limit.
        p = static_cast<unsigned char*>(a.realloc(p, 100, alignment, 4096));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(aligned_to(p, alignment));
        EXPECT_EQ(a.allocated(), 4096u);
        EXPECT_EQ(a.remaining(), 0u);
        // Only the first 100 bytes have a known value; the grown part is not checked.
        for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], i);

        // Shrinking while the budget is exhausted succeeds and gives the difference back.
        p = static_cast<unsigned char*>(a.realloc(p, 4096, alignment, 10));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(aligned_to(p, alignment));
        EXPECT_EQ(a.allocated(), 10u);
        EXPECT_EQ(a.remaining(), 4086u);
        for (int i = 0; i < 10; ++i) ASSERT_EQ(p[i], i);

        // An unchanged size must neither charge nor refund anything, and the block must still be
        // usable afterwards.
        p = static_cast<unsigned char*>(a.realloc(p, 10, alignment, 10));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(a.allocated(), 10u);
        a.dealloc(p, 10, alignment);
        EXPECT_EQ(a.allocated(), 0u);
    }
}

// These blocks are released by pointer alone, so the allocator has to find the charged size by
// itself. The bytes it needs for that must not appear in the counters: the cases here charge 0 + 1
// + 17 + 1000 + 5 + 4096 = 5119 in total.
TEST(DiagnosticAllocatorArithmetic, HeaderBlocksChargeTheRequestedSizeOnly) {
    DiagnosticAllocator a;
    ASSERT_TRUE(a.set_limit(1 << 20));
    const std::vector<std::pair<std::size_t, std::size_t>> cases = {
        {0, 16}, {1, 16}, {17, 16}, {1000, 32}, {5, 64}, {4096, 4096},
    };
    std::vector<void*> blocks;
    std::uint64_t expected = 0;
    for (const auto& [size, alignment] : cases) {
        SCOPED_TRACE(testing::Message() << size << " bytes aligned " << alignment);
        void* p = a.new_block(size, alignment);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(aligned_to(p, alignment));
        // Earlier blocks are still live, so each address must be new, including the one for the
        // zero-size block.
        EXPECT_TRUE(std::find(blocks.begin(), blocks.end(), p) == blocks.end());
        std::memset(p, 0xCD, size);
        expected += size;
        EXPECT_EQ(a.allocated(), expected);
        blocks.push_back(p);
    }
    for (void* p : blocks) a.delete_block(p);
    // Deleting null must change nothing. It runs when the charge is already back to zero, so a
    // wrong refund would show in the checks below.
    a.delete_block(nullptr);
    EXPECT_EQ(a.allocated(), 0u);
    EXPECT_EQ(a.remaining(), 1u << 20);
}

// SIZE_MAX - 4 leaves room for only 4 more bytes before size_t wraps, so adding a larger header or
// padding would turn the request into a tiny one. The caller must get null, the process must go
// on, and no charge may remain.
TEST(DiagnosticAllocatorArithmetic, UnrepresentableSizeIsACLibraryFailureNotACharge) {
    DiagnosticAllocator a;  // unlimited: the budget itself would cover it
    EXPECT_EQ(a.new_block(SIZE_MAX - 4, 16), nullptr);
    EXPECT_EQ(a.allocated(), 0u);
}

// Charges from many threads at once never take more than the budget, and the
// counters stay consistent: the budget never wraps below zero.
TEST(DiagnosticAllocatorArithmetic, ConcurrentChargesNeverExceedTheLimit) {
    // Only the counters are under test, so the threads charge and uncharge without allocating
    // memory for those bytes. A thread releases after about one round in three, so its holdings
    // grow until the budget runs out and refusals become frequent.
    constexpr std::uint64_t LIMIT = 10'000;
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 20'000;
    DiagnosticAllocator a;
    ASSERT_TRUE(a.set_limit(LIMIT));

    std::atomic<bool> done{false};
    std::atomic<bool> overdrawn{false};
    // The counters are unsigned, so a budget that dropped below zero would read as a huge number.
    // Comparing with LIMIT therefore catches a wrap as well as an overdraft while the workers run.
    std::thread watcher([&] {
        while (!done.load()) {
            if (a.remaining() > LIMIT || a.allocated() > LIMIT) overdrawn.store(true);
        }
    });
    std::vector<std::uint64_t> held(THREADS, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&, t] {
            // Each thread has its own generator and seed, so no random state is shared and the
            // sequences differ.
            std::mt19937 rng(static_cast<unsigned>(t));
            std::uniform_int_distribution<std::uint64_t> size(1, 700);
            std::vector<std::uint64_t> mine;
            for (int i = 0; i < ROUNDS; ++i) {
                const std::uint64_t bytes = size(rng);
                if (a.try_charge(bytes)) mine.push_back(bytes);
                if (!mine.empty() && (rng() % 3 == 0)) {
                    a.uncharge(mine.back());
                    mine.pop_back();
                }
            }
            // What the thread still holds is recorded for the final tally. Each thread writes its
            // own slot of a vector that is never resized, and the slots are read after the joins,
            // so no lock is needed.
            for (const auto b : mine) held[t] += b;
        });
    }
    for (auto& w : workers) w.join();
    // The watcher is stopped after the workers have finished, so it samples during the whole run;
    // the flag must be set before its join, or the join would never return.
    done.store(true);
    watcher.join();

    std::uint64_t total = 0;
    for (const auto h : held) total += h;
    EXPECT_FALSE(overdrawn.load());
    EXPECT_LE(total, LIMIT);
    EXPECT_EQ(a.allocated(), total);
    EXPECT_EQ(a.remaining(), LIMIT - total);
}

// Limit changes racing with charges: every accepted lowering left room for what was
// charged, and the counters end consistent.
TEST(DiagnosticAllocatorArithmetic, ConcurrentLimitChangesStayConsistent) {
    // The workers may hold more than LOW at times, so lowering the limit is sometimes refused and
    // sometimes accepted. HIGH always covers what is charged, so raising it back is expected to
    // work every time.
    constexpr std::uint64_t HIGH = 50'000;
    constexpr std::uint64_t LOW = 20'000;
    DiagnosticAllocator a;
    ASSERT_TRUE(a.set_limit(HIGH));

    std::atomic<bool> done{false};
    std::atomic<bool> wrapped{false};
    std::thread changer([&] {
        while (!done.load()) {
            // The result is ignored because a refusal is a normal outcome here: with 30000 bytes
            // charged, for example, a limit of 20000 cannot be set.
            a.set_limit(LOW);
            // Checked right after the lowering, when a race with a charge could push the unsigned
            // budget below zero and make it read as a value above HIGH.
            if (a.remaining() > HIGH) wrapped.store(true);
            a.set_limit(HIGH);
            (void)a.allocated();  // must return even while the limit keeps changing
        }
    });
    std::vector<std::uint64_t> held(4, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t + 100));
            std::vector<std::uint64_t> mine;
            for (int i = 0; i < 20'000; ++i) {
                const std::uint64_t bytes = 1 + rng() % 2000;
                if (a.try_charge(bytes)) mine.push_back(bytes);
                if (!mine.empty() && rng() % 2 == 0) {
                    a.uncharge(mine.back());
                    mine.pop_back();
                }
            }
            for (const auto b : mine) held[t] += b;
        });
    }
    for (auto& w : workers) w.join();
    done.store(true);
    changer.join();

    std::uint64_t total = 0;
    for (const auto h : held) total += h;
    EXPECT_FALSE(wrapped.load());
    // The loop tests the flag only after a full pass, and each pass ends by setting HIGH, so that
    // is the limit left behind whenever the thread stops.
    EXPECT_EQ(a.limit(), HIGH);
    EXPECT_EQ(a.allocated(), total);
    EXPECT_EQ(a.remaining(), HIGH - total);
}

// The figures are whole MiB, rounded down; a report does not end the process and a
// later one is written again.
TEST(DiagnosticAllocatorReport, ReportsFiguresInWholeMiB) {
    DiagnosticAllocator a;
    // The odd remainders test the rounding: 3 MiB + 1000 bytes must print as 3MB and 2 MiB + 999
    // bytes as 2MB, while the requested size is printed in plain bytes.
    ASSERT_TRUE(a.set_limit((3u << 20) + 1000));
    void* p = a.alloc((2u << 20) + 999, 16);
    ASSERT_NE(p, nullptr);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ::testing::internal::CaptureStderr();
        a.report_oom(5);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_THAT(err, StartsWith("\nFATAL: Malvex memory limit exceeded!\n"
                                    "Allocated: 2MB, Limit: 3MB, Requested: 5 bytes\n"));
        EXPECT_THAT(err, ContainsRegex(BACKTRACE_LINES));
    }
    a.dealloc(p, (2u << 20) + 999, 16);
}

// Every form of the global operator new/delete family charges the requested size
// and gives back exactly what it charged.
TEST(GlobalAllocator, EveryNewDeleteFormReturnsWhatItCharged) {
    // The non-trivial destructor matters: delete[] must know how many elements to destroy, so the
    // array new-expression asks for extra room to store the count. That is why its row gives no
    // exact charge.
    struct WithDestructor {
        ~WithDestructor() { value = 0; }
        int value = 1;
    };
    // An alignment of 64 is above the usual default for operator new, which makes a plain
    // new-expression pick the overload that takes std::align_val_t.
    struct alignas(64) OverAligned {
        char bytes[64];
    };
    struct Case {
        const char* name;
        std::uint64_t charged;  // 0: not known exactly (array cookie)
        std::function<void*()> make;
        std::function<void(void*)> release;
    };
    const std::vector<Case> cases = {
        {"plain, unsized delete", 100, [] { return ::operator new(100); },
         [](void* p) { ::operator delete(p); }},
        {"plain, sized delete", 100, [] { return ::operator new(100); },
         [](void* p) { ::operator delete(p, 100); }},
        {"array", 33, [] { return ::operator new[](33); }, [](void* p) { ::operator delete[](p); }},
        {"array, sized delete", 33, [] { return ::operator new[](33); },
         [](void* p) { ::operator delete[](p, 33); }},
        {"nothrow", 7, [] { return ::operator new(7, std::nothrow); },
         [](void* p) { ::operator delete(p, std::nothrow); }},
        {"nothrow array", 7, [] { return ::operator new[](7, std::nothrow); },
         [](void* p) { ::operator delete[](p, std::nothrow); }},
        {"aligned", 10, [] { return ::operator new(10, std::align_val_t{256}); },
         [](void* p) { ::operator delete(p, std::align_val_t{256}); }},
        {"aligned, sized delete", 10, [] { return ::operator new(10, std::align_val_t{256}); },
         [](void* p) { ::operator delete(p, 10, std::align_val_t{256}); }},
        {"aligned array", 10, [] { return ::operator new[](10, std::align_val_t{32}); },
         [](void* p) { ::operator delete[](p, 10, std::align_val_t{32}); }},
        {"aligned nothrow", 10,
         [] { return ::operator new(10, std::align_val_t{128}, std::nothrow); },
         [](void* p) { ::operator delete(p, std::align_val_t{128}, std::nothrow); }},
        {"aligned nothrow array", 10,
         [] { return ::operator new[](10, std::align_val_t{128}, std::nothrow); },
         [](void* p) { ::operator delete[](p, std::align_val_t{128}, std::nothrow); }},
        {"new-expression, over-aligned", sizeof(OverAligned),
         [] { return static_cast<void*>(new OverAligned); },
         [](void* p) { delete static_cast<OverAligned*>(p); }},
        {"new-expression array with destructors", 0,
         [] { return static_cast<void*>(new WithDestructor[5]); },
         [](void* p) { delete[] static_cast<WithDestructor*>(p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The three readings are taken directly around the two calls and all checks wait until
        // afterwards. Test messages and assertions may allocate through the same global allocator,
        // which would shift the figures if they ran in between.
        const std::uint64_t before = ALLOCATOR.allocated();
        void* p = c.make();
        const std::uint64_t during = ALLOCATOR.allocated();
        c.release(p);
        const std::uint64_t after = ALLOCATOR.allocated();
        ASSERT_NE(p, nullptr);
        if (c.charged != 0) {
            EXPECT_EQ(during - before, c.charged);
        } else {
            // The charge covers at least the five elements; the stored count comes on top.
            EXPECT_GE(during - before, 5 * sizeof(WithDestructor));
        }
        EXPECT_EQ(after, before);
    }
}

// The report's text, with the figure the breach asked for; the MiB figures vary
// with what the test process has charged.
::testing::Matcher<const std::string&> report_for(std::uint64_t requested) {
    // Both matchers share this line. The words on either side pin the number down, so a report for
    // 1 byte does not match one for 100 or 1000. The longer passage is compared as plain text
    // because its brackets and dots have special meaning in a regular expression.
    const std::string requested_line = "Requested: " + std::to_string(requested) + " bytes\n";
    return AllOf(
        ContainsRegex("\nFATAL: Malvex memory limit exceeded!\n"
                      "Allocated: [0-9]+MB, Limit: [0-9]+MB, " + requested_line),
        HasSubstr(requested_line +
                  "This is equivalent to PHP's \"Allowed memory size exhausted\" error.\n"
                  "To increase, raise the Vardexpro heap cap for this scan mode\n"
                  "(MALWARE_SCAN_INTENSITY.resident_ram for the realtime resident,\n"
                  "user_scan_ram for on-demand scans), or use the --memory CLI flag\n"
                  "(e.g. --memory=2G).\n"));
}

// Leaves exactly `bytes` of budget above what the process has charged so far.
void leave_budget(std::uint64_t bytes) {
    // The warm-up comes before the limit is computed, so whatever it charges is already part of
    // allocated() and does not eat into the budget left. A refused limit exits with 99, which a
    // test expecting 7 cannot mistake for a breach.
    diagnostic_allocator::warm_up_unwinder();
    if (!ALLOCATOR.set_limit(ALLOCATOR.allocated() + bytes)) std::_Exit(99);
}

// Every breach first takes exactly the 100 bytes left, which must succeed, and then asks for more.
// The report must therefore name 1 byte; naming 100 would mean the allocator refused a request
// that still fitted. The nothrow forms must end the process too, instead of returning null.
TEST(GlobalAllocatorDeathTest, ExhaustingTheBudgetReportsTheRequestAndExitsWith7) {
    struct Case {
        const char* name;
        std::function<void()> breach;  // with 100 bytes of budget left
    };
    const std::vector<Case> cases = {
        {"operator new", [] { sink = ::operator new(100); sink = ::operator new(1); }},
        {"nothrow operator new", [] { sink = ::operator new(100, std::nothrow);
                                      sink = ::operator new(1, std::nothrow); }},
        {"aligned operator new", [] { sink = ::operator new(100, std::align_val_t{64});
                                      sink = ::operator new[](1, std::align_val_t{64}); }},
        {"block allocation", [] { sink = ALLOCATOR.alloc(100, 8);
                                  sink = ALLOCATOR.alloc_zeroed(1, 8); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The exit with 0 is reached only if the second request returned, and it makes the test
        // fail.
        EXPECT_EXIT(
            {
                leave_budget(100);
                c.breach();
                std::_Exit(0);
            },
            ExitedWithCode(7), AllOf(report_for(1), ContainsRegex(BACKTRACE_LINES)));
    }
}

// A request the budget covers but the system refuses (here an address-space limit, as
// `ulimit -v` sets) ends with the budget's exit status and a report that names the
// refusal: the budget was not what ran out.
TEST(GlobalAllocatorDeathTest, ARequestTheSystemRefusesIsNotReportedAsABreach) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator ends the process itself when the system refuses";
#endif
    // One GiB is large enough to exceed the address space left in the child, while the budget of
    // four times that amount still covers it.
    constexpr std::uint64_t REQUEST = 1u << 30;
    // Requires the breach headline to be absent as well as the refusal text to be present, so a
    // process that printed both would fail.
    const auto refusal = [](const std::string& err) {
        return err.find("FATAL: Malvex memory limit exceeded!") == std::string::npos &&
               err.find("\nFATAL: Malvex could not allocate memory: the system refused a request!\n"
                        "Allocated: ") != std::string::npos &&
               err.find("Requested: " + std::to_string(REQUEST) + " bytes\n"
                        "The memory budget (--memory) still covered the request") != std::string::npos;
    };
    // The first field of statm is the current size of the address space in pages. The cap is set
    // 64 MiB above it, so the 1 GiB request cannot be mapped, but small allocations for the report
    // still can. Statuses 98 and 99 mark a failed setup.
    EXPECT_EXIT(
        {
            leave_budget(4 * REQUEST);
            std::size_t pages = 0;
            std::ifstream("/proc/self/statm") >> pages;
            if (pages == 0) std::_Exit(99);
            rlimit cap{};
            if (::getrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(98);
            cap.rlim_cur = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (64u << 20);
            if (::setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(98);
            sink = ::operator new(REQUEST);
            std::_Exit(0);
        },
        ExitedWithCode(7), ::testing::Truly(refusal));
}

// The 64 bytes are charged before the budget is set, so growing to 1000 needs 936 more with only
// 100 left. The report must show the full new size of 1000, not the difference.
TEST(GlobalAllocatorDeathTest, GrowthBeyondTheBudgetReportsTheNewSize) {
    EXPECT_EXIT(
        {
            void* p = ALLOCATOR.alloc(64, 8);
            leave_budget(100);
            p = ALLOCATOR.realloc(p, 64, 8, 1000);
            std::_Exit(p == nullptr ? 98 : 0);
        },
        ExitedWithCode(7), report_for(1000));
}

// With the descriptor closed, writing the report fails. That must not stop the allocator from
// reaching its exit, nor change the status.
TEST(GlobalAllocatorDeathTest, ClosedStandardErrorStillExitsWith7) {
    EXPECT_EXIT(
        {
            leave_budget(0);
            ::close(STDERR_FILENO);
                    sink = ::operator new(1);
            std::_Exit(0);
        },
        ExitedWithCode(7), "");
}

TEST(GlobalAllocatorDeathTest, TwoThreadsExhaustingTogetherGiveAtMostOneReport) {
    // In this style the child runs the test binary afresh instead of carrying on from a bare fork,
    // which suits a test body that starts threads itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto reports = [](const std::string& err) {
        std::size_t count = 0;
        // Searches for the beginning shared by both kinds of report, so a breach and a refusal
        // printed together would also count as two.
        for (auto at = err.find("FATAL: Malvex"); at != std::string::npos;
             at = err.find("FATAL: Malvex", at + 1)) {
            ++count;
        }
        return count <= 1;
    };
    EXPECT_EXIT(
        {
            std::atomic<bool> go{false};
            // Threads are created before the budget shrinks: creating one allocates.
            std::vector<std::thread> threads;
            for (int i = 0; i < 2; ++i) {
                threads.emplace_back([&go] {
                    // Spinning allocates nothing, so neither thread touches the budget before it
                    // is set and both start at nearly the same moment.
                    while (!go.load()) {
                    }
                                    // The loop has no end of its own, so only the allocator can
                                    // finish the process. Two requests take 8192 of the 10000
                                    // bytes, and the third, from whichever thread, goes over; the
                                    // other thread may follow while the first is still reporting.
                                    for (;;) sink = ::operator new(4096);
                });
            }
            leave_budget(10'000);
            go.store(true);
            for (auto& t : threads) t.join();
            std::_Exit(0);
        },
        ExitedWithCode(7), ::testing::Truly(reports));
}

TEST(GlobalAllocatorDeathTest, DoneMarkerIsWrittenBeforeTheExit) {
    // The process id keeps test runs going on at the same time out of each other's directory, and
    // clearing it first stops a leftover marker from passing the test.
    const auto dir = std::filesystem::path(::testing::TempDir()) /
                     ("malvex-oom-marker-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The path is built here, before the child has its budget cut to zero, because building it may
    // allocate.
    const std::string marker = (dir / "scan.done").string();

    // The hook and the marker path must both be in place before the breach, since the marker is
    // written on the way out. The file outlives the child, so the parent can look for it
    // afterwards.
    EXPECT_EXIT(
        {
            ALLOCATOR.set_oom_exit_hook(&scanner::detached::write_done_marker_signal_safe);
            scanner::detached::install_crash_handling();
            if (!scanner::detached::set_done_marker_path(marker)) std::_Exit(99);
            leave_budget(0);
                    sink = ::operator new(8);
            std::_Exit(0);
        },
        ExitedWithCode(7), report_for(8));
    // With an error code these calls do not throw on a missing file. In that case file_size
    // returns the largest possible value, so the comparison with zero fails as it should.
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_regular_file(marker, ec));
    EXPECT_EQ(std::filesystem::file_size(marker, ec), 0u);
    std::filesystem::remove_all(dir);
}

}  // namespace
