/*
 * Exercises the buffer that a thread keeps between return_content_buffer and the next
 * take_content_buffer. Tests compare capacities and data addresses to tell a reused buffer from a
 * new one, and run on new threads because the kept buffer belongs to the thread.
 */
#include "scanner/thread_state.hpp"

#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace thread_state_test {

using scanner::RETAINED_CONTENT_BYTES;
using scanner::return_content_buffer;
using scanner::take_content_buffer;

// Half filled on purpose, so that an empty buffer after a take proves the contents were cleared
// while the capacity survived.
std::string buffer_of_capacity(std::size_t capacity) {
    std::string s;
    s.reserve(capacity);
    s.assign(capacity / 2, 'x');
    return s;
}

// Starts every case from a thread with nothing kept.
template <typename Fn>
void on_fresh_thread(Fn fn) {
    // Joining before returning keeps the locals that the callable captured by reference alive
    // while it runs.
    std::thread(std::move(fn)).join();
}

TEST(ContentBuffer, TheBufferGivenBackIsTheNextOneTaken) {
    on_fresh_thread([] {
        std::string first = take_content_buffer();
        EXPECT_TRUE(first.empty());
        first = buffer_of_capacity(64 * 1024);
        // At 64 KiB the text lives on the heap, so moving the string keeps this address.
        const char* memory = first.data();
        const std::size_t capacity = first.capacity();
        return_content_buffer(std::move(first));

        std::string again = take_content_buffer();
        EXPECT_TRUE(again.empty());
        EXPECT_EQ(again.data(), memory);
        EXPECT_EQ(again.capacity(), capacity);
        // Taken, it is no longer kept: a second take gets a buffer of its own.
        EXPECT_NE(take_content_buffer().data(), memory);
    });
}

TEST(ContentBuffer, KeepsTheLargerBufferUpToTheCap) {
    struct Case {
        const char* label;
        std::size_t kept_before;
        std::size_t returned;
        std::size_t kept_after;  // 0: nothing useful kept
    };
    const Case cases[] = {
        {"first buffer", 0, 1000, 1000},
        {"larger replaces smaller", 1000, 5000, 5000},
        {"smaller leaves larger", 5000, 1000, 5000},
        {"at the cap is kept", 1000, RETAINED_CONTENT_BYTES, RETAINED_CONTENT_BYTES},
        {"past the cap is freed", 1000, RETAINED_CONTENT_BYTES + 1, 1000},
        {"past the cap with nothing kept", 0, 4 * RETAINED_CONTENT_BYTES, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        on_fresh_thread([&c] {
            if (c.kept_before != 0) return_content_buffer(buffer_of_capacity(c.kept_before));
            std::string returned = buffer_of_capacity(c.returned);
            const char* returned_memory = returned.data();
            return_content_buffer(std::move(returned));
            const std::string taken = take_content_buffer();
            if (c.kept_after == 0) {
                EXPECT_LT(taken.capacity(), 1000u);
            } else {
                EXPECT_GE(taken.capacity(), c.kept_after);
                // The upper bound separates the sizes: when 5000 is kept, a capacity from 5000 to
                // 9999 passes, and the smaller 1000 does not.
                EXPECT_LT(taken.capacity(), 2 * c.kept_after);
            }
            EXPECT_EQ(taken.data() == returned_memory, c.kept_after == c.returned);
        });
    }
}

TEST(ContentBuffer, EachThreadKeepsItsOwn) {
    on_fresh_thread([] {
        return_content_buffer(buffer_of_capacity(10000));
        // The inner thread must not see the outer thread's 10000 bytes, nor use them up before the
        // check that follows.
        on_fresh_thread([] { EXPECT_LT(take_content_buffer().capacity(), 10000u); });
        EXPECT_GE(take_content_buffer().capacity(), 10000u);
    });
}

}  // namespace thread_state_test
