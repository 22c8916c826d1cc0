/*
 * Checks how a JSON flag file is turned into flag values and parameter lists, and when the file is
 * read again. The tests write small files with a pinned modification time and query them through
 * read_flag_from() and read_flag_with_params_from(), which share a cache that remembers the last
 * path and its time. Because that cache outlives a single lookup, the order of writes and lookups
 * matters, and cases use a new file name, a new time or another path to force a reread. The
 * captured log shows whether a file was judged unparseable.
 */
#include "base/feature_flags.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/env_var.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/text.hpp"

namespace {

namespace fs = std::filesystem;

// Writes the flag file and pins its modification time, so a change is visible to
// the cache without waiting for the clock to move.
void write_flags(const fs::path& path, std::string_view content, std::int64_t mtime_sec) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. A write arriving after utimensat() would move the modification time again.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    const timespec times[2] = {{mtime_sec, 0}, {mtime_sec, 0}};
    // A failed ASSERT returns from this helper only, so the calling test records the failure but
    // carries on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class FeatureFlags : public ::testing::Test {
protected:
    // Builds the warning only up to the opening parenthesis, so the tests do not depend on the
    // wording of the parser's reason that follows.
    std::string warning_for(const fs::path& path) const {
        return "WARN feature_flags: feature flags file " + utils::quoted(path.native()) + " is unparseable (";
    }

    support::TempDir dir_;
    // Everything the flags module logs at its default level.
    support::LogCapture log_{"info"};
};

TEST_F(FeatureFlags, FileShapesDecideWhichNamesAreFlags) {
    struct Check {
        std::string name;
        bool default_value;
        bool want;
        std::vector<std::string> want_params;
    };
    struct Case {
        std::string label;
        std::string content;
        std::vector<Check> checks;
    };
    // In a list only direct string elements are flags: the name inside the nested array stays off,
    // and matching is case-sensitive. An array under "flags" hides the other members, so "b": true
    // gives false there. If "flags" is not an array it is an ordinary name like the rest.
    // Parameter lists keep their strings, even empty ones, and drop the rest: [1, "p", "", {"k":
    // 1}] becomes "p" and "". A name that is not found returns the caller's default.
    const std::vector<Case> cases = {
        {"list of names",
         R"(["cis_sync_upload", "cloud_only_scan", 5, null, ["cis_xauth_enabled"]])",
         {{"cis_sync_upload", false, true, {}},
          {"cloud_only_scan", false, true, {}},
          {"cis_enabled", true, true, {}},
          {"cis_xauth_enabled", false, false, {}},
          {"CIS_SYNC_UPLOAD", false, false, {}}}},
        {"object with a flags list",
         R"({"flags": ["a", 1], "b": true, "params": {"a": ["x", "y"]}})",
         {{"a", false, true, {"x", "y"}}, {"b", false, false, {}}, {"params", false, false, {}},
          {"flags", true, true, {}}}},
        {"object mapping names to values, flags member a string",
         R"({"a": "yes", "flags": "on", "params": {"a": [1, "p", "", {"k": 1}], "b": [1, 2], "c": "str"}})",
         {{"a", false, true, {"p", ""}},
          {"flags", false, true, {}},
          {"params", false, false, {}},
          {"params", true, true, {}},
          {"b", true, true, {}},
          {"c", false, false, {}}}},
        {"flags member not an array",
         R"({"flags": {"a": true}, "z": 1})",
         {{"a", false, false, {}}, {"z", false, true, {}}, {"flags", false, false, {}}}},
        {"params of a top-level list are not read",
         R"(["a", {"params": {"a": ["x"]}}])",
         {{"a", false, true, {}}}},
        {"surrounding white space", " \n\t[\"a\"]\r\n ", {{"a", false, true, {}}}},
        {"null", "null", {{"a", true, true, {}}, {"a", false, false, {}}}},
        {"boolean", "true", {{"a", false, false, {}}}},
        {"number", "42", {{"a", false, false, {}}}},
        {"string", R"("a")", {{"a", false, false, {}}}},
        {"empty file", "", {{"a", true, true, {}}, {"a", false, false, {}}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // All cases use time 1000, so each needs its own file name; under one name the cache would
        // answer with the content of the case before.
        const fs::path path = dir_.path() / ("flags" + std::to_string(n++) + ".json");
        write_flags(path, c.content, 1000);
        for (const auto& check : c.checks) {
            SCOPED_TRACE(check.name);
            const auto [on, params] = feature_flags::read_flag_with_params_from(path, check.name, check.default_value);
            EXPECT_EQ(on, check.want);
            EXPECT_EQ(params, check.want_params);
            EXPECT_EQ(feature_flags::read_flag_from(path, check.name, check.default_value), check.want);
        }
    }
    // Valid JSON of an unexpected shape and an empty file both fall back to defaults without a
    // warning; the warning is kept for text that does not parse.
    EXPECT_EQ(log_.lines(), "");
}

// Asks for the same value with both defaults. Where the two answers differ, as for "maybe", null,
// arrays and objects, the value carried no meaning and the default came through.
TEST_F(FeatureFlags, ValuesAreInterpretedAgainstTheDefault) {
    struct Case {
        std::string json;
        bool with_default_false;
        bool with_default_true;
    };
    // Strings are matched without regard to case but must match whole. Numbers are true unless
    // they are zero, negative zero included. 18446744073709551615 is the largest unsigned 64-bit
    // value and does not fit a signed one, and 1e-300 would become zero in a float, so neither may
    // be narrowed before the comparison.
    const std::vector<Case> cases = {
        {"true", true, true},
        {"false", false, false},
        {R"("TRUE")", true, true},
        {R"("Yes")", true, true},
        {R"("oN")", true, true},
        {R"("1")", true, true},
        {R"("false")", false, false},
        {R"("OFF")", false, false},
        {R"("No")", false, false},
        {R"("0")", false, false},
        {R"("")", false, false},
        {R"("maybe")", false, true},
        {R"(" true")", false, true},  // no trimming
        {"null", false, true},
        {"[]", false, true},
        {"[true]", false, true},
        {"{}", false, true},
        {"0", false, false},
        {"0.0", false, false},
        {"-0.0", false, false},
        {"2", true, true},
        {"-1", true, true},
        {"0.5", true, true},
        {"18446744073709551615", true, true},
        {"1e-300", true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const fs::path path = dir_.path() / ("value" + std::to_string(n++) + ".json");
        write_flags(path, R"({"f": )" + c.json + "}", 1000);
        EXPECT_EQ(feature_flags::read_flag_from(path, "f", false), c.with_default_false);
        EXPECT_EQ(feature_flags::read_flag_from(path, "f", true), c.with_default_true);
    }
    // Called directly, a null value gives back the default, just as the null row does through a
    // file.
    EXPECT_FALSE(feature_flags::interpret(nullptr, false));
    EXPECT_TRUE(feature_flags::interpret(nullptr, true));
}

TEST_F(FeatureFlags, MissingOrUnreadableFileGivesDefaultsSilently) {
    const fs::path missing = dir_.path() / "missing.json";
    EXPECT_TRUE(feature_flags::read_flag_from(missing, "cis_enabled", true));
    EXPECT_FALSE(feature_flags::read_flag_from(missing, "cloud_only_scan", false));
    EXPECT_TRUE(feature_flags::read_flag_with_params_from(missing, "cloud_only_scan", false).second.empty());

    // A directory cannot be read as a file.
    EXPECT_TRUE(feature_flags::read_flag_from(dir_.path(), "cis_enabled", true));
    EXPECT_EQ(log_.lines(), "");

    // The file appearing later is noticed at the next lookup.
    write_flags(missing, R"({"cis_enabled": false})", 1000);
    EXPECT_FALSE(feature_flags::read_flag_from(missing, "cis_enabled", true));

    // And its disappearing brings the default back.
    fs::remove(missing);
    // The cache still holds false from the lookup before, so a file that has vanished has to drop
    // the cached state and not merely fail to refresh it.
    EXPECT_TRUE(feature_flags::read_flag_from(missing, "cis_enabled", true));
}

TEST_F(FeatureFlags, FileIsReReadOnlyWhenItsModificationTimeChanges) {
    const fs::path path = dir_.path() / "flags.json";
    write_flags(path, R"(["a"])", 1000);
    EXPECT_TRUE(feature_flags::read_flag_from(path, "a", false));

    // Same modification time: the cached state stands.
    write_flags(path, R"([ ])", 1000);
    EXPECT_TRUE(feature_flags::read_flag_from(path, "a", false));

    // The content is the same as in the write before; only the time moves from 1000 to 1001, and
    // that alone makes the flag disappear.
    write_flags(path, R"([ ])", 1001);
    EXPECT_FALSE(feature_flags::read_flag_from(path, "a", false));

    // Only the nanoseconds differ.
    std::ofstream(path, std::ios::trunc) << R"(["a"])";
    // write_flags() sets whole seconds only, so the time is pinned by hand: 1001 s and 5 ns
    // against the cached 1001 s and 0 ns. A comparison of seconds alone would miss this change.
    const timespec times[2] = {{1001, 5}, {1001, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_TRUE(feature_flags::read_flag_from(path, "a", false));
}

TEST_F(FeatureFlags, UnparseableFileWarnsOncePerChangeAndRecoversWhenFixed) {
    const fs::path path = dir_.path() / "broken.json";
    // The three contents are an array that is never closed, a complete array followed by stray
    // text, and a string holding a byte that is not valid UTF-8.
    for (const std::string bad : {R"(["a")", R"(["a"] x)", "{\"a\": \"\xff\"}"}) {
        SCOPED_TRACE(bad);
        log_.clear();
        write_flags(path, bad, 2000);
        EXPECT_TRUE(feature_flags::read_flag_from(path, "a", true));
        EXPECT_FALSE(feature_flags::read_flag_from(path, "a", false));
        // Two lookups came before this and only one warning is allowed, so a failed parse has to
        // be cached under its modification time as well.
        EXPECT_EQ(log_.count(warning_for(path)), 1u) << log_.lines();
        EXPECT_EQ(log_.count("); all flags fall back to defaults\n"), 1u) << log_.lines();
        // Reset the cache so the next content counts as a change.
        feature_flags::read_flag_from(dir_.path() / "other.json", "a", false);
    }

    log_.clear();
    // The time moves on from 2000 to 2001, so the repaired file is read. The default is true here,
    // so a false answer can only come from the file.
    write_flags(path, R"({"a": false})", 2001);
    EXPECT_FALSE(feature_flags::read_flag_from(path, "a", true));
    EXPECT_EQ(log_.lines(), "");
}

// The cache holds one path at a time, so each switch between the two files throws away the other's
// state.
TEST_F(FeatureFlags, AlternatingPathsReReadEachTime) {
    const fs::path bad = dir_.path() / "bad.json";
    const fs::path good = dir_.path() / "good.json";
    write_flags(bad, "{", 3000);
    write_flags(good, R"(["a"])", 3000);
    EXPECT_TRUE(feature_flags::read_flag_from(good, "a", false));
    EXPECT_FALSE(feature_flags::read_flag_from(bad, "a", false));
    // The content changes under an unchanged time; switching paths still re-reads.
    write_flags(good, R"([])", 3000);
    EXPECT_FALSE(feature_flags::read_flag_from(good, "a", false));
    EXPECT_FALSE(feature_flags::read_flag_from(bad, "a", false));
    // The broken file was looked up twice with the good one in between, so it was parsed twice and
    // warned twice. With a cache entry per path this would be one.
    EXPECT_EQ(log_.count(warning_for(bad)), 2u) << log_.lines();
}

TEST_F(FeatureFlags, PathComesFromTheEnvironment) {
    const std::string default_path(feature_flags::DEFAULT_FLAGS_PATH);
    struct Case {
        std::optional<std::string> env;
        std::string want;
    };
    // White space is trimmed from both ends but kept inside the path. A value that is blank after
    // trimming, or not valid UTF-8, counts as unset and gives the default path. A relative path is
    // passed through as it is.
    const std::vector<Case> cases = {
        {std::nullopt, default_path},
        {"", default_path},
        {" \t\n ", default_path},
        {"\xff/flags.json", default_path},
        {"  /tmp/some flags.json \n", "/tmp/some flags.json"},
        {"relative.json", "relative.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.value_or("(unset)"));
        const support::EnvVar env("MALVEX_FLAGS_PATH", c.env);
        EXPECT_EQ(feature_flags::flags_path(), fs::path(c.want));
    }

    // The name has a space inside and the variable is padded with spaces outside, so the file is
    // found only if the trimming stops at the ends.
    const fs::path path = dir_.path() / "env flags.json";
    write_flags(path, R"({"flags": ["cloud_only_scan"], "params": {"cloud_only_scan": ["p1"]}})", 4000);
    const support::EnvVar env("MALVEX_FLAGS_PATH", " " + path.string() + " ");
    EXPECT_TRUE(feature_flags::read_flag_from(feature_flags::flags_path(), "cloud_only_scan", false));
    EXPECT_FALSE(feature_flags::read_flag_from(feature_flags::flags_path(), "cis_sync_upload", false));
    const auto [on, params] =
        feature_flags::read_flag_with_params_from(feature_flags::flags_path(), "cloud_only_scan", false);
    EXPECT_TRUE(on);
    EXPECT_EQ(params, std::vector<std::string>{"p1"});
}

}  // namespace
