// The safe executor and the sandbox's library share their PHP functions. Where the
// executor takes the library's answer it answers exactly as the library's row does,
// edge cases included; where it keeps a stricter answer of its own, both answers are
// pinned side by side, so that a change to either one is seen here.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deobfuscator/helpers/safe_exec.hpp"
#include "php_vm/builtins/registry.hpp"
#include "php_vm/value.hpp"

namespace deobfuscator_shared_library_test {
namespace {

using namespace std::string_literals;
namespace safe_exec = deobfuscator::helpers::safe_exec;
using php_vm::value::PhpValue;

struct Call {
    std::string name;
    std::vector<std::string> args;
};

std::string label_of(const Call& c) {
    std::string label = c.name + "(";
    for (const auto& a : c.args) label += "'" + a + "' ";
    return label + ")";
}

// The executor over PHP bytes, as the library's delegation calls it.
std::optional<std::string> executor(const Call& c) {
    const std::vector<std::string_view> views(c.args.begin(), c.args.end());
    return safe_exec::execute_bytes(c.name, views);
}

// The library's own row: a string's bytes, an integer in decimal; false and not
// handled are none, as the executor answers them.
std::optional<std::string> library(const Call& c) {
    std::vector<PhpValue> values;
    for (const auto& a : c.args) values.push_back(PhpValue::from_bytes(a));
    const auto result = php_vm::builtins::call_direct(c.name, values);
    if (!result || (result->is_bool() && !result->bool_value())) return std::nullopt;
    return std::string(result->to_php_string().bytes());
}

TEST(SharedLibrary, TheExecutorAnswersAsTheLibrarysRow) {
    const std::string odd = "a\xE9\xFF\0z"s;
    const std::vector<Call> calls = {
        {"strrev", {odd}},         {"strrev", {""}},           {"str_rot13", {"Hello, World" + odd}},
        {"strtolower", {"AbC\xC9"}}, {"strtoupper", {"abc\xE9"}}, {"ucfirst", {""}},
        {"ucfirst", {"\xE9" "a"}}, {"lcfirst", {"ABC"}},       {"strlen", {odd}},
        {"ord", {"\xFF"}},         {"bin2hex", {odd}},         {"md5", {odd}},
        {"sha1", {""}},            {"crc32", {"a"}},           {"crc32", {odd}},
        {"strtr", {"abc", "ab", "x"}}, {"strtr", {"aa", "aa", "xy"}}, {"strtr", {"abc", "", "x"}},
        {"strcmp", {"a", "ab"}},   {"strcmp", {"\xE9", "a"}},  {"strcmp", {"", ""}},
        {"strstr", {"abc", "b"}},  {"strstr", {"abc", ""}},    {"strstr", {"abc", "z"}},
        {"stristr", {"xABc", "bC"}}, {"stristr", {"a\xC9z", "\xE9"}},
        {"substr", {"abcdef", "-2"}}, {"substr", {"abcdef", "1", "-1"}}, {"substr", {"abc", "5"}},
        {"substr", {"abc", "-5", "2"}}, {"substr", {"abc", "0", "-5"}}, {"substr", {"abc", "-1", "-1"}},
        {"str_pad", {"5", "3", "0", "0"}}, {"str_pad", {"5", "4", "ab", "1"}}, {"str_pad", {"abc", "2"}},
        {"dechex", {"-1"}},        {"dechex", {"255"}},        {"decoct", {"-1"}},
        {"decoct", {"8"}},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(label_of(c));
        EXPECT_EQ(executor(c), library(c));
    }
}

// Where the executor reads its arguments more strictly than PHP, or answers none
// where PHP answers an empty or zero value, it keeps its own answer.
TEST(SharedLibrary, TheExecutorsOwnAnswersStandBesideTheLibrarys) {
    struct Kept {
        Call call;
        std::optional<std::string> executor;
        std::optional<std::string> library;
    };
    const std::vector<Kept> kept = {
        {{"ord", {""}}, std::nullopt, "0"},
        {{"substr", {"abc"}}, "abc", std::nullopt},
        {{"substr", {"abc", " 1"}}, "abc", "bc"},
        {{"substr", {"abc", "1", "x"}}, "bc", ""},
        {{"str_pad", {"5", "3", "0", "2"}}, "5", "050"},
        {{"str_pad", {"5", "3.5", "0"}}, std::nullopt, "500"},
        {{"dechex", {" 10"}}, std::nullopt, "a"},
        {{"decoct", {"x"}}, std::nullopt, "0"},
        {{"strstr", {"abc", "b", "1"}}, "bc", "a"},
        {{"hexdec", {"0x1A"}}, "26", "0"},
        {{"intval", {"12abc"}}, "0", "12"},
        {{"intval", {"101", "2"}}, "101", "5"},
        {{"chr", {" 65"}}, "\0"s, "A"},
        {{"str_repeat", {"ab", "3 "}}, std::nullopt, "ababab"},
        {{"sprintf", {"%05d", "7"}}, "%05d", "00007"},
        {{"trim", {"\xC2\xA0x"}}, "x", "\xC2\xA0x"},
        {{"hex2bin", {"4a 4b"}}, "JK", std::nullopt},
        {{"pack", {"H", "4a4b"}}, "JK", "@"},
        {{"base_convert", {"fg", "16", "10"}}, std::nullopt, "15"},
        {{"html_entity_decode", {"&#233;"}}, "\xC3\xA9", "&#233;"},
    };
    for (const auto& k : kept) {
        SCOPED_TRACE(label_of(k.call));
        EXPECT_EQ(executor(k.call), k.executor);
        EXPECT_EQ(library(k.call), k.library);
    }
}

}  // namespace
}  // namespace deobfuscator_shared_library_test
