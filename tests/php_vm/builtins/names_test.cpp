// The three name tables and the dispatcher's index, built from the family tables.

#include <gtest/gtest.h>

#include <set>
#include <span>
#include <string>
#include <vector>

#include "php_vm/builtins/registry.hpp"
#include "php_vm/builtins/builtins_test_support.hpp"
#include "php_vm/builtins/families.hpp"
#include "php_vm/builtins/names.hpp"

namespace builtins_names_test {

using namespace builtins_test_support;
using php_vm::builtins::BuiltinFunction;
using php_vm::builtins::dispatcher_handler;
using php_vm::builtins::Handler;
using php_vm::builtins::is_direct_builtin;
using php_vm::builtins::is_known_function;
namespace b = php_vm::builtins;

// The handler of `name` in one family's table, or null.
Handler row_of(std::span<const BuiltinFunction> family, std::string_view name) {
    // A linear scan that does not go through the dispatcher's index, so the tests can compare the
    // index with the tables it should agree with.
    for (const auto& row : family)
        if (row.name == name) return row.handler;
    return nullptr;
}

// The index is checked from both sides: its names are unique and resolve to a handler, and the
// family rows lead back through it to their own handlers.
TEST(BuiltinNames, TheDispatcherKnowsEachNameOnceWithItsFamily) {
    const auto names = php_vm::builtins::dispatcher_names();
    const std::set<std::string_view> unique(names.begin(), names.end());
    // A repeated name would collapse in the set and make it smaller than the list.
    EXPECT_EQ(unique.size(), names.size());
    for (const auto name : names) {
        EXPECT_NE(dispatcher_handler(name), nullptr) << name;
        // The length bounds are matched by samples just outside them: "ab" has 2 characters and
        // "register_shutdown_functions" has 27.
        EXPECT_GE(name.size(), 3U);
        EXPECT_LE(name.size(), 26U);
    }
    // Every row of every family is reached through the dispatcher, with its own handler.
    std::size_t rows = 0;
    for (const auto family : b::FAMILIES) {
        for (const auto& row : family) {
            EXPECT_EQ(dispatcher_handler(row.name), row.handler) << row.name;
            ++rows;
        }
    }
    // A name in the index that no family defines would leave this count short.
    EXPECT_EQ(rows, names.size());
    struct Row {
        // An owning string, because one sample is built from a temporary std::string to carry a
        // NUL byte; a view of it would dangle once the table is built.
        std::string name;
        std::span<const BuiltinFunction> family;  // empty: no family has the name
    };
    // The rows without a family are mostly near misses of strlen: other case, one letter less, one
    // more, and a trailing NUL that makes it 7 bytes long. Lookup must compare the full length and
    // exact bytes.
    const std::vector<Row> samples = {
        {"fopen", b::FILE_FUNCTIONS},       {"each", b::FILE_FUNCTIONS},           {"pos", b::FILE_FUNCTIONS},
        {"exec", b::NETWORK_FUNCTIONS},     {"mysqli_real_escape_string", b::NETWORK_FUNCTIONS},
        {"register_shutdown_function", b::RUNTIME_FUNCTIONS},                    {"gmdate", b::RUNTIME_FUNCTIONS},
        {"strlen", b::STRING_CASE_FUNCTIONS}, {"str_replace", b::STRING_SEARCH_FUNCTIONS},
        {"sprintf", b::STRING_FORMAT_FUNCTIONS}, {"preg_split", b::REGEX_FUNCTIONS}, {"range", b::ARRAY_FUNCTIONS},
        {"urldecode", b::ENCODING_FUNCTIONS}, {"md5", b::HASH_FUNCTIONS},        {"pack", b::PACKING_FUNCTIONS},
        {"var_export", b::SERIALISATION_FUNCTIONS}, {"abs", b::MATH_FUNCTIONS}, {"is_real", b::MATH_FUNCTIONS},
        {"eval", {}},                       {"base64_decode", {}},                 {"STRLEN", {}},
        {"strle", {}},                      {"strlenx", {}},                       {"", {}},
        {"ab", {}},                         {std::string("strlen\0", 7), {}},
        {"register_shutdown_functions", {}},
    };
    for (const auto& row : samples) {
        if (row.family.empty()) {
            EXPECT_EQ(dispatcher_handler(row.name), nullptr) << row.name;
        } else {
            // This has to come first and stop the test: if the family had lost the name and the
            // dispatcher too, the next line would compare null with null and pass.
            ASSERT_NE(row_of(row.family, row.name), nullptr) << row.name;
            EXPECT_EQ(dispatcher_handler(row.name), row_of(row.family, row.name)) << row.name;
        }
    }
}

// Being direct and being known are independent, and the rows cover all four combinations: strlen
// is both, each is just direct, pos is just known and var_dump is neither.
TEST(BuiltinNames, TheOtherTablesDifferFromTheDispatcherWhereTheyShould) {
    struct Row {
        std::string name;
        bool direct;
        bool known;
    };
    // Names are matched as given. Another case, a leading @ or a leading backslash makes strlen
    // unknown to both tables, so a caller has to strip such prefixes beforehand.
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

// Each set is counted as the dispatcher names it accepts plus its own extra names. The sum is
// right only while those extras are absent from the dispatcher, since a shared name would be
// counted twice.
TEST(BuiltinNames, SetSizesFollowTheTables) {
    std::size_t direct = 0;
    std::size_t known = 0;
    std::size_t longest_direct = 0;
    for (const auto name : php_vm::builtins::dispatcher_names()) {
        if (is_direct_builtin(name)) {
            ++direct;
            // The length is tracked for dispatcher names alone; the direct-only names below do not
            // enter into it.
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
    // These totals are fixed by hand, so adding or removing a builtin means updating the ones it
    // affects.
    EXPECT_EQ(php_vm::builtins::dispatcher_names().size(), 437U);
    EXPECT_EQ(direct, 313U);
    EXPECT_EQ(known, 443U);
    EXPECT_EQ(longest_direct, 25U);
}

// Every name of the fake host's families reaches an arm of its own: with one
// argument, none of them declines.
TEST(BuiltinNames, EveryFakeHostNameHasAnArm) {
    // The variable is not used by name, but it lives to the end of the test, so the calls below
    // are made while a script run exists.
    ScriptRun run("<?php");
    const std::vector<PhpValue> one = {s("x")};
    // The explicit spans give the braced list a single element type, which the loop needs in order
    // to deduce it.
    for (const auto family : {std::span<const BuiltinFunction>(b::FILE_FUNCTIONS),
                              std::span<const BuiltinFunction>(b::NETWORK_FUNCTIONS),
                              std::span<const BuiltinFunction>(b::RUNTIME_FUNCTIONS)})
        for (const auto& row : family)
            EXPECT_TRUE(php_vm::builtins::call_direct(row.name, one).has_value()) << row.name;
}

}  // namespace builtins_names_test
