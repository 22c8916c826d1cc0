/*
 * Checks how command-line options, a supplied clock and environment variables turn into one
 * PurivoConfig record. The tests hand a list of options to config_of, which parses it and builds
 * the record at the moment given by fixed_now, so that time-stamped file names can be compared as
 * exact strings. Environment variables belong to the whole process, so a test that depends on one
 * sets it before the record is built.
 */
#include "purivo/config.hpp"

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/env_var.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace purivo_config_test {

using purivo::config::InputFormat;
using purivo::config::PurivoConfig;

// The two clocks are set separately and need not agree: the backup directory name takes
// unix_seconds, the log name takes the local fields. Months count from 0 and years from 1900, so
// tm_mon 2 and tm_year 126 come out as 03 and 2026 in "05-03-2026_07_08_09".
purivo::config::Now fixed_now() {
    purivo::config::Now now;
    now.unix_seconds = 1'700'000'000;
    now.local.tm_mday = 5;
    now.local.tm_mon = 2;
    now.local.tm_year = 2026 - 1900;
    now.local.tm_hour = 7;
    now.local.tm_min = 8;
    now.local.tm_sec = 9;
    return now;
}

// Takes the options without a program name and puts one in front, where argv[0] would be. EXPECT
// is used because ASSERT cannot return from a function with a result; after a failed parse or
// build the test goes on with a default object instead of reading an empty result.
PurivoConfig config_of(std::vector<std::string> args) {
    args.insert(args.begin(), "purivox");
    auto cli = purivo::cli::parse(args);
    EXPECT_TRUE(cli.has_value()) << (cli ? "" : cli.error().text);
    auto config = PurivoConfig::from_cli(cli ? std::move(*cli) : purivo::cli::PurivoCli{}, fixed_now());
    EXPECT_TRUE(config.has_value());
    return config ? std::move(*config) : PurivoConfig{};
}

TEST(PurivoConfig, DefaultsWithoutOptions) {
    // Points the lookup at a file that does not exist, so the uid_min of 1000 checked below is the
    // fallback and not a value from the host's own login.defs.
    const support::EnvVar defs("MALVEX_LOGIN_DEFS_PATH", "/nonexistent/login.defs");
    const PurivoConfig c = config_of({});
    EXPECT_EQ(c.input_format, InputFormat::Plain);
    EXPECT_EQ(c.input_path, "SKANVOR-DOUBLECHECK.php");
    EXPECT_EQ(c.backup_dir, "backup_1700000000");
    EXPECT_EQ(c.progress_path, "mendra_progress_file.json");
    EXPECT_EQ(c.log_path, "SKANVOR-MENDRA_05-03-2026_07_08_09.log");
    EXPECT_TRUE(c.log_path_is_default) << "a predictable name must never be appended to";
    EXPECT_EQ(c.db_location, "internal");
    EXPECT_EQ(c.db_path, "");
    EXPECT_FALSE(c.signature_b64);
    // 15 MiB: 15 * 1,048,576 = 15,728,640 bytes.
    EXPECT_EQ(c.max_file_size, 15'728'640u);
    EXPECT_TRUE(c.cloudav_enabled);
    EXPECT_TRUE(c.cas_enabled);
    EXPECT_FALSE(c.token);
    EXPECT_EQ(c.uid_min, 1000u);
}

// Precedence goes by kind of list, not by position: JSON beats CSV and CSV beats plain, even
// though --list comes first on these command lines.
TEST(PurivoConfig, FirstPresentInputListWins) {
    struct Case {
        std::vector<std::string> args;
        InputFormat format;
        std::string path;
    };
    const std::vector<Case> cases = {
        {{"--list", "a", "--json-list", "b", "--csv-list", "c"}, InputFormat::Json, "b"},
        {{"--list", "a", "--csv-list", "c"}, InputFormat::Csv, "c"},
        {{"-l", "a"}, InputFormat::Plain, "a"},
    };
    for (const Case& c : cases) {
        const PurivoConfig config = config_of(c.args);
        EXPECT_EQ(config.input_format, c.format) << c.path;
        EXPECT_EQ(config.input_path, c.path);
    }
    // The numeric values are pinned as well, so reordering the enumerators fails here.
    EXPECT_EQ(static_cast<int>(InputFormat::Json), 1);
    EXPECT_EQ(static_cast<int>(InputFormat::Csv), 2);
}

TEST(PurivoConfig, SizeCapInBytes) {
    // The option counts MiB: 10240 * 1,048,576 = 10,737,418,240, which does not fit in 32 bits, so
    // the multiplication has to be done in a wider type.
    EXPECT_EQ(config_of({"--size", "10240"}).max_file_size, 10'737'418'240u);
    EXPECT_EQ(config_of({"--size", "1"}).max_file_size, 1'048'576u);
}

// A --signature value is either a path or an inline set. An existing file, or a name like
// "/no/such.db" even when absent, is taken as a path and wins over --avdb; other text is kept
// undecoded in signature_b64. Next to an inline set, --avdb is kept even if missing, but alone it
// counts only when the file exists, otherwise the database stays "internal".
TEST(PurivoConfig, SignatureSource) {
    const support::TempDir dir;
    const std::string existing_db = (dir.path() / "clean.db").string();
    const std::string existing_other = (dir.path() / "sigs.txt").string();
    support::write_file(existing_db, "x");
    support::write_file(existing_other, "x");
    struct Case {
        std::vector<std::string> args;
        std::string location;
        std::string db_path;
        std::optional<std::string> inline_set;
    };
    const std::vector<Case> cases = {
        {{"--signature", "/no/such.db"}, "external", "/no/such.db", std::nullopt},
        {{"--signature", existing_other, "--avdb", existing_db}, "external", existing_other, std::nullopt},
        {{"--signature", "c2lnCXRleHQ="}, "external", "", "c2lnCXRleHQ="},
        {{"--signature", "c2lnCXRleHQ=", "--avdb", "/missing/avdb"}, "external", "/missing/avdb", "c2lnCXRleHQ="},
        // Too short to be a database name.
        {{"--signature", "db"}, "external", "", "db"},
        {{"--avdb", existing_db}, "external", existing_db, std::nullopt},
        {{"--avdb", "/missing"}, "internal", "", std::nullopt},
    };
    for (const Case& c : cases) {
        const PurivoConfig config = config_of(c.args);
        // The option's value labels a failure; each case therefore needs at least two arguments.
        EXPECT_EQ(config.db_location, c.location) << c.args[1];
        EXPECT_EQ(config.db_path, c.db_path) << c.args[1];
        EXPECT_EQ(config.signature_b64, c.inline_set) << c.args[1];
    }
}

TEST(PurivoConfig, CopiesSwitchesAndInvertsCloudFlags) {
    const PurivoConfig c = config_of({"--disable-cloudav", "--disable-cloud-assist", "--username", "web1",
                                      "--black-list", "force.txt", "--rescan", "--standard-only",
                                      "--report-hashes", "--patch-vulnerabilities", "--do-not-use-umask",
                                      "-r", "out.json", "--csv-result", "out.csv", "-g", "my.log", "-b", "bk"});
    // The options say "disable" while the fields say "enabled", so giving the switch must yield
    // false.
    EXPECT_FALSE(c.cloudav_enabled);
    EXPECT_FALSE(c.cas_enabled);
    EXPECT_EQ(c.username, "web1");
    EXPECT_EQ(c.black_list, "force.txt");
    EXPECT_TRUE(c.rescan && c.standard_only && c.report_hashes && c.patch_vulnerabilities && c.do_not_use_umask);
    EXPECT_EQ(c.json_result, "out.json");
    EXPECT_EQ(c.csv_result, "out.csv");
    EXPECT_EQ(c.log_path, "my.log");
    // Naming a log with -g clears the flag, which is true only for the generated name.
    EXPECT_FALSE(c.log_path_is_default);
    EXPECT_EQ(c.backup_dir, "bk");
}

TEST(PurivoConfig, CloudAssistOnlyWarns) {
    // Capturing has to start before the record is built, since the warning is written during that
    // call. The comparison covers the whole of stderr, so further output would fail too.
    testing::internal::CaptureStderr();
    const PurivoConfig with = config_of({"--cloud-assist"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(purivo::config::CLOUD_ASSIST_WARNING));
    EXPECT_TRUE(with.cloudav_enabled);
    EXPECT_TRUE(with.cas_enabled);
}

// The variables are read into the record as it is made, from the command line or by
// hand; a value that is not UTF-8 counts as unset.
TEST(PurivoConfig, EnvironmentIsReadWhenTheRecordIsMade) {
    // Both variables are given the same value; kept is what the record must then hold.
    struct Case {
        std::optional<std::string> value;
        std::optional<std::string> kept;
    };
    // An empty string stays distinct from unset, and surrounding blanks are not trimmed.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt}, {"", ""}, {" tok \t", " tok \t"}, {"bad\xff", std::nullopt}};
    support::EnvVar token("CLOUD_TOKEN", std::nullopt);
    support::EnvVar build("SKANVOR_BUILD_PATH", std::nullopt);
    for (const Case& c : cases) {
        token.set(c.value);
        build.set(c.value);
        // Both records are made anew on each pass, after the variables are set; one made before
        // the loop would still hold the earlier values.
        for (const PurivoConfig& config : {config_of({}), PurivoConfig{}}) {
            EXPECT_EQ(config.environment.cloud_token, c.kept) << c.value.value_or("(unset)");
            EXPECT_EQ(config.environment.build_path, c.kept) << c.value.value_or("(unset)");
        }
    }
}

}  // namespace purivo_config_test
