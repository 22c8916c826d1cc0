/*
 * Checks how the lowest ordinary uid is read from login.defs, using files written to a temporary
 * directory. read_uid_min_from_login_defs is called with a path, while read_uid_min takes the path
 * from an environment snapshot.
 */
#include "filters/filters.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/environment.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace login_defs_test {

TEST(LoginDefs, UidMinLines) {
    const support::TempDir dir;
    struct Case {
        std::string text;
        std::uint32_t expected;
    };
    // The last valid line wins, and a bad value leaves the earlier one in force: 99999999999 does
    // not fit 32 bits, so 500 stays. Without a usable line the result is 1000.
    const std::vector<Case> cases = {
        {"", 1000},
        {"UID_MIN 500\n", 500},
        {"  UID_MIN\t\t+600  # note\r\n", 600},
        {"UID_MIN 500\nUID_MIN bad\nUID_MIN 700\n", 700},
        {"UID_MIN 500\nUID_MIN 99999999999\n", 500},
        {"#UID_MIN 10\nUID_MAX 60000\n", 1000},
        {"UID_MIN -5\n", 1000},
    };
    for (const Case& c : cases) {
        const auto path = dir.path() / "login.defs";
        support::write_file(path, c.text);
        EXPECT_EQ(filters::read_uid_min_from_login_defs(path), c.expected) << c.text;
    }
    // One byte that is not UTF-8 voids the whole file, even though its UID_MIN line is good.
    support::write_file(dir.path() / "bad.defs", "UID_MIN 10\n\xff\n");
    EXPECT_EQ(filters::read_uid_min_from_login_defs(dir.path() / "bad.defs"), std::nullopt);
    EXPECT_EQ(filters::read_uid_min_from_login_defs(dir.path() / "missing"), std::nullopt);

    support::write_file(dir.path() / "zero.defs", "UID_MIN 0\n");
    environment::Snapshot env;
    env.set(environment::Var::MalvexLoginDefsPath, (dir.path() / "zero.defs").string());
    // A minimum of 0 is replaced by 1000, as no uid lies below 0. A low but non-zero 200 is kept.
    EXPECT_EQ(filters::read_uid_min(env), 1000u);
    support::write_file(dir.path() / "low.defs", "UID_MIN 200\n");
    env.set(environment::Var::MalvexLoginDefsPath, (dir.path() / "low.defs").string());
    EXPECT_EQ(filters::read_uid_min(env), 200u);
}

}  // namespace login_defs_test
