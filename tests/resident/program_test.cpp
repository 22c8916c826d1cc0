/*
 * Runs bodies on a spawned thread and checks the text made from what join returns, for a standard
 * exception, another thrown value and a normal end.
 */
#include "resident/program.hpp"

#include <functional>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "utils/thread.hpp"

namespace resident_program_test {

TEST(ResidentProgramTest, PanicPayloadShowsTheMessageQuoted) {
    const auto payload_of = [](std::function<void()> body) {
        auto handle = utils::spawn_thread("panic-test", 0, std::move(body));
        EXPECT_TRUE(handle.has_value());
        return resident::program::resident_panic_payload(handle->join());
    };
    EXPECT_EQ(payload_of([] { throw std::runtime_error("bad\nline \"x\""); }), "\"bad\\nline \\\"x\\\"\"");
    // An int carries no what() text, so a fixed quoted message stands in.
    EXPECT_EQ(payload_of([] { throw 42; }), "\"unknown panic\"");
    EXPECT_EQ(payload_of([] {}), "Any { .. }");
}

}  // namespace resident_program_test
