/*
 * Starts real threads through utils::spawn_thread and checks what a new thread sees of itself. The
 * thread body records its own name and stack size in a local of the test, which reads it only
 * after join() has returned. The other tests check how failures come back: an escaping exception
 * as the error of join(), and an impossible stack size as the error of spawn_thread itself.
 */
#include "utils/thread.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Observed {
    std::string name;
    std::size_t stack_size = 0;
};

Observed observe_current_thread() {
    Observed seen;
    // Linux keeps at most 15 bytes of a thread name plus the terminating NUL, so 16 bytes are
    // enough.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    seen.name = name;
    pthread_attr_t attr;
    // If the query fails, stack_size stays 0 and the lower-bound checks in the tests fail.
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
        ::pthread_attr_getstacksize(&attr, &seen.stack_size);
        ::pthread_attr_destroy(&attr);
    }
    return seen;
}

std::size_t default_stack_size() {
    pthread_attr_t attr;
    std::size_t size = 0;
    ::pthread_attr_init(&attr);
    ::pthread_attr_getstacksize(&attr, &size);
    ::pthread_attr_destroy(&attr);
    return size;
}

TEST(SpawnThread, NamesTheThreadAndSetsItsStack) {
    struct Case {
        std::string name;
        std::size_t stack_bytes;
        std::string expected_name;
    };
    const std::vector<Case> cases = {
        {"scanner", 8u << 20, "scanner"},
        {"purivo-main", 256u << 20, "purivo-main"},
        {"php-vm-worker-12", 16u << 20, "php-vm-worker-1"},  // cut to 15 bytes
        {"tiny", 100'000, "tiny"},                           // rounded up to whole pages
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Observed seen;
        auto handle =
            utils::spawn_thread(c.name, c.stack_bytes, [&] { seen = observe_current_thread(); });
        ASSERT_TRUE(handle.has_value()) << handle.error().message();
        // The thread writes seen by reference and without a lock, so join() has to finish before
        // the reads below.
        ASSERT_TRUE(handle->join().has_value());
        EXPECT_EQ(seen.name, c.expected_name);
        // The C library may hand out a cached, somewhat larger stack, never a smaller one.
        EXPECT_GE(seen.stack_size, c.stack_bytes);
        // Only a request below the default shows that the size was really applied. With a default
        // of 8 MiB, the 100'000 byte case gets this check and the 8 MiB case does not.
        if (c.stack_bytes < default_stack_size()) {
            EXPECT_LT(seen.stack_size, default_stack_size());
        }
    }
}

TEST(SpawnThread, ZeroStackKeepsTheDefault) {
    Observed seen;
    auto handle =
        utils::spawn_thread("malloc-trimmer", 0, [&] { seen = observe_current_thread(); });
    ASSERT_TRUE(handle.has_value());
    ASSERT_TRUE(handle->join().has_value());
    EXPECT_EQ(seen.name, "malloc-trimmer");
    EXPECT_GE(seen.stack_size, default_stack_size());
}

TEST(SpawnThread, AnEscapingExceptionBecomesTheJoinError) {
    struct Case {
        const char* name;
        void (*body)();
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"runtime_error", [] { throw std::runtime_error("index out of range"); },
         "index out of range"},
        {"not a std::exception", [] { throw 42; }, "unknown panic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto handle = utils::spawn_thread("panicking", 0, c.body);
        ASSERT_TRUE(handle.has_value());
        const auto joined = handle->join();
        ASSERT_FALSE(joined.has_value());
        EXPECT_EQ(joined.error(), c.expected);
    }
}

// The flag is captured as a shared_ptr by value because the dropped thread may outlive the block
// that held its handle.
TEST(SpawnThread, HandleJoinsOnceAndDetachesWhenDropped) {
    auto handle = utils::spawn_thread("joined", 0, [] {});
    ASSERT_TRUE(handle.has_value());
    EXPECT_TRUE(handle->joinable());
    EXPECT_TRUE(handle->join().has_value());
    EXPECT_FALSE(handle->joinable());
    EXPECT_FALSE(handle->join().has_value());

    // Dropped unjoined: the thread still runs to its end.
    auto done = std::make_shared<std::atomic<bool>>(false);
    { auto dropped = utils::spawn_thread("dropped", 0, [done] { done->store(true); }); }
    while (!done->load()) std::this_thread::yield();
}

TEST(SpawnThread, ImpossibleStackIsAnError) {
    // 4 EiB is more than a process can map. The shift needs a size_t operand, since shifting an
    // int by 62 bits is undefined.
    auto handle = utils::spawn_thread("huge", std::size_t{1} << 62, [] {});
    ASSERT_FALSE(handle.has_value());
    EXPECT_FALSE(handle.error().message().empty());
}

}  // namespace
