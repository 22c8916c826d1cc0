// The three name tables and the dispatcher's index.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "php_vm/builtins/registry.hpp"
#include "php_vm/builtins/builtins_test_support.hpp"
#include "php_vm/builtins/names.hpp"

namespace builtins_names_test {

using namespace builtins_test_support;
using php_vm::builtins::dispatcher_family;
using php_vm::builtins::Family;
using php_vm::builtins::is_direct_builtin;
using php_vm::builtins::is_known_function;

TEST(BuiltinNames, TheDispatcherKnowsEachNameOnceWithItsFamily) {
    const auto names = php_vm::builtins::dispatcher_names();
    const std::set<std::string_view> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size());
    for (const auto name : names) {
        EXPECT_TRUE(dispatcher_family(name).has_value()) << name;
        EXPECT_GE(name.size(), 3U);
        EXPECT_LE(name.size(), 26U);
    }
    struct Row {
        std::string name;
        std::optional<Family> family;
    };
    const std::vector<Row> rows = {
        {"fopen", Family::Files},       {"each", Family::Files},           {"pos", Family::Files},
        {"exec", Family::Network},      {"mysqli_real_escape_string", Family::Network},
        {"register_shutdown_function", Family::Runtime},                   {"gmdate", Family::Runtime},
        {"strlen", Family::StringCase}, {"str_replace", Family::StringSearch}, {"sprintf", Family::StringFormat},
        {"preg_split", Family::Regex},  {"range", Family::Arrays},         {"urldecode", Family::Encoding},
        {"md5", Family::Hashes},        {"pack", Family::Packing},         {"var_export", Family::Serialisation},
        {"abs", Family::Math},          {"is_real", Family::Math},
        {"eval", std::nullopt},         {"base64_decode", std::nullopt},   {"STRLEN", std::nullopt},
        {"strle", std::nullopt},        {"strlenx", std::nullopt},         {"", std::nullopt},
        {"ab", std::nullopt},           {std::string("strlen\0", 7), std::nullopt},
        {"register_shutdown_functions", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(dispatcher_family(row.name), row.family) << row.name;
}

TEST(BuiltinNames, TheOtherTablesDifferFromTheDispatcherWhereTheyShould) {
    struct Row {
        std::string name;
        bool direct;
        bool known;
    };
    const std::vector<Row> rows = {
        {"current", false, true},       {"key", false, true},           {"next", false, true},
        {"prev", false, true},          {"reset", false, true},         {"end", false, true},
        {"pos", false, true},           {"each", true, false},          {"is_callable", true, true},
        {"preg_replace_callback", true, true}, {"array_walk_recursive", true, true},
        {"instanceof", true, false},    {"eval", false, true},          {"echo", false, true},
        {"print", false, true},         {"base64_decode", false, true}, {"gzinflate", false, true},
        {"var_dump", false, false},     {"hash", false, false},         {"ob_get_clean", false, false},
        {"strlen", true, true},         {"register_shutdown_function", false, true},
        {"STRLEN", false, false},       {"@strlen", false, false},      {"\\strlen", false, false},
        {"no_such_function", false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(is_direct_builtin(row.name), row.direct) << row.name;
        EXPECT_EQ(is_known_function(row.name), row.known) << row.name;
    }
}

TEST(BuiltinNames, SetSizesFollowTheTables) {
    std::size_t direct = 0;
    std::size_t known = 0;
    std::size_t longest_direct = 0;
    for (const auto name : php_vm::builtins::dispatcher_names()) {
        if (is_direct_builtin(name)) {
            ++direct;
            longest_direct = std::max(longest_direct, name.size());
        }
        known += is_known_function(name) ? 1 : 0;
    }
    for (const auto name : php_vm::builtins::direct_only_names()) {
        EXPECT_TRUE(is_direct_builtin(name)) << name;
        ++direct;
    }
    for (const auto name : php_vm::builtins::known_only_names()) {
        EXPECT_TRUE(is_known_function(name)) << name;
        ++known;
    }
    EXPECT_EQ(php_vm::builtins::dispatcher_names().size(), 437U);
    EXPECT_EQ(direct, 313U);
    EXPECT_EQ(known, 443U);
    EXPECT_EQ(longest_direct, 25U);
}

// Every name of the fake host's families reaches an arm of its own: with one
// argument, none of them declines.
TEST(BuiltinNames, EveryFakeHostNameHasAnArm) {
    ScriptRun run("<?php");
    const std::vector<PhpValue> one = {s("x")};
    for (const auto name : php_vm::builtins::dispatcher_names()) {
        const auto family = dispatcher_family(name);
        if (family != Family::Files && family != Family::Network && family != Family::Runtime) continue;
        EXPECT_TRUE(php_vm::builtins::call_direct(name, one).has_value()) << name;
    }
}

}  // namespace builtins_names_test
