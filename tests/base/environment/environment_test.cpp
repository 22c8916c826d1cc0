/*
 * Checks that the table of environment variables is consistent and that a snapshot keeps what the
 * process environment held when it was captured. The tests change the real environment through
 * support::EnvVar, capture it, and compare the result by enum value and by name. The last test
 * follows the installed process snapshot, which is shared state: a change to the environment shows
 * there only after a new capture is installed.
 */
#include "base/environment.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "support/env_var.hpp"

namespace {

using environment::Snapshot;
using environment::Var;

TEST(Environment, EveryVariableHasOneDistinctName) {
    std::set<std::string_view> names;
    for (const auto& v : environment::VARIABLES) {
        EXPECT_FALSE(v.name.empty());
        EXPECT_FALSE(v.meaning.empty()) << v.name;
        // insert() reports false in its second member for a name already in the set, which is how
        // a duplicate shows up.
        EXPECT_TRUE(names.insert(v.name).second) << v.name << " is listed twice";
        EXPECT_EQ(environment::var_named(v.name), v.var) << v.name;
    }
    EXPECT_EQ(environment::var_named("PATH"), std::nullopt);
}

TEST(Environment, CaptureKeepsEachVariableAsSetAndTellsUnsetFromEmpty) {
    struct Case {
        Var var;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {Var::MalvexLog, "debug"},
        {Var::NoColor, ""},                    // set, empty
        {Var::PathIgnSus, "/srv/\xFF" "list"},  // any bytes
        {Var::VmDebug, std::nullopt},
    };
    // The guards sit in an array outside the loop so that all four settings are still in force
    // when the snapshot is captured below.
    std::optional<support::EnvVar> set[std::size(cases)];
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        set[i].emplace(std::string(environment::name_of(cases[i].var)).c_str(), cases[i].value);
    }
    const Snapshot snapshot = Snapshot::capture();
    for (const auto& c : cases) {
        const std::string name(environment::name_of(c.var));
        SCOPED_TRACE(name);
        EXPECT_EQ(snapshot.get(c.var), c.value);
        EXPECT_EQ(snapshot.lookup(name), c.value);
        const char* raw = snapshot.c_str(c.var);
        EXPECT_EQ(raw == nullptr, !c.value);
        if (raw != nullptr) {
            EXPECT_EQ(std::string(raw), *c.value);
        }
        // Two char pointers compare by address here, so both lookups must hand out the same stored
        // string, or null for an unset variable.
        EXPECT_EQ(snapshot.c_str(name), raw);
    }
    // A name the programs do not read is never looked up.
    EXPECT_EQ(snapshot.lookup("PATH"), std::nullopt);
    EXPECT_EQ(snapshot.c_str(std::string_view("PATH")), nullptr);
}

TEST(Environment, TheProcessSnapshotIgnoresLaterChangesAndStaysValid) {
    const support::EnvVar restore("MALVEX_LOG", std::nullopt);
    environment::install(Snapshot{}.set(Var::MalvexLog, "warn"));
    // This reference is held across the second install() on purpose: the last check reads through
    // it, so installing must neither overwrite nor free the older snapshot.
    const Snapshot& before = environment::process();
    // Changed behind the snapshot's back, as a library or a later thread might.
    ::setenv("MALVEX_LOG", "debug", 1);
    EXPECT_EQ(environment::process().get(Var::MalvexLog), "warn");
    environment::install(Snapshot::capture());
    EXPECT_EQ(environment::process().get(Var::MalvexLog), "debug");
    // What a caller read earlier is still there, unchanged.
    EXPECT_STREQ(before.c_str(Var::MalvexLog), "warn");
}

}  // namespace
