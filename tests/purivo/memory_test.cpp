/*
 * Checks the calculation of how much memory the cleaner may still take, from texts and numbers
 * passed in, so the machine running the test has no influence on it.
 */
#include "purivo/memory.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace purivo_memory_test {

TEST(CleanerMemory, HeadroomIsTheLeastOfWhatIsKnown) {
    constexpr std::uint64_t MiB = 1u << 20;
    const std::string meminfo = "MemTotal:       8000000 kB\nMemAvailable:    102400 kB\nSwapFree:     1024 kB\n";
    struct Case {
        const char* name;
        std::optional<std::uint64_t> limit;
        std::uint64_t used;
        std::string max;
        std::string current;
        std::string meminfo;
        std::optional<std::uint64_t> expected;
    };
    // The meminfo text gives 102400 kB + 1024 kB = 101 MiB, and the second cgroup case 64 - 16 =
    // 48 MiB, which is less and wins. Use above a limit gives 0, not a wrapped difference, while
    // no known source gives no value.
    const Case cases[] = {
        {"nothing known", std::nullopt, 0, "", "", "", std::nullopt},
        {"memory and swap", std::nullopt, 0, "max\n", "5\n", meminfo, 101 * MiB},
        {"cgroup below the machine", std::nullopt, 0, "67108864\n", "16777216\n", meminfo, 48 * MiB},
        {"cgroup already over", std::nullopt, 0, "100\n", "200\n", meminfo, 0},
        {"address space below both", 300 * MiB, 290 * MiB, "max\n", "", meminfo, 10 * MiB},
        {"address space used up", 300 * MiB, 400 * MiB, "", "", "", 0},
        {"meminfo without the line", std::nullopt, 0, "", "", "MemTotal: 1 kB\n", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(purivo::memory::headroom_from(c.limit, c.used, c.max, c.current, c.meminfo), c.expected) << c.name;
}

}  // namespace purivo_memory_test
