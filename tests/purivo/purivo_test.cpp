/*
 * Checks the parts of a cleaning run that surround the cleaning itself: finding the cloud token,
 * wording the final line, refusing a user switch and loading the signature set. The token lookup
 * is given the environment's value and a file path, so the tests control both sources. The
 * signature tests build a cleaner from a config and call ensure_signatures twice, because the
 * outcome of the first call, good or bad, is remembered for the second.
 */
#include "purivo/purivo.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/clean_db_writer.hpp"
#include "support/env_var.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace purivo_root_test {

TEST(CloudToken, EnvironmentFirstThenTokenFile) {
    const support::TempDir dir;
    const auto file = dir.path() / "vxid-token";
    support::write_file(file, " \tfile-token\r\n");
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> expected;
    };
    // Both sources are trimmed, and the environment wins only if something usable remains. Empty,
    // blank and unset values fall through to the file, and so does one holding the byte 0xff,
    // which cannot occur in UTF-8.
    const std::vector<Case> cases = {
        {"  env-token \t", "env-token"},
        {"", "file-token"},
        {" \t\n", "file-token"},
        {std::nullopt, "file-token"},
        {"bad\xff", "file-token"},
    };
    support::EnvVar env("CLOUD_TOKEN", std::nullopt);
    for (const Case& c : cases) {
        // The variable must be set before Environment::current() is called, since that call picks
        // up the value for this case.
        env.set(c.env);
        EXPECT_EQ(purivo::read_cloud_token_from(purivo::config::Environment::current().cloud_token, file), c.expected)
            << c.env.value_or("(unset)");
    }
}

TEST(CloudToken, MissingOrBlankTokenFileGivesNone) {
    const support::TempDir dir;
    const support::EnvVar env("CLOUD_TOKEN", std::nullopt);
    // Capture has to start at debug level: a blank file is logged as a warning, but a missing one
    // only as a debug message.
    support::LogCapture log("debug");
    const auto blank = dir.path() / "blank";
    support::write_file(blank, " \n\t ");
    const auto env_token = purivo::config::Environment::current().cloud_token;
    EXPECT_EQ(purivo::read_cloud_token_from(env_token, blank), std::nullopt);
    EXPECT_TRUE(log.contains("WARN purivo: Token file is empty: \"" + blank.string() + "\"\n")) << log.lines();

    const auto missing = dir.path() / "missing";
    EXPECT_EQ(purivo::read_cloud_token_from(env_token, missing), std::nullopt);
    EXPECT_TRUE(log.contains("DEBUG purivo: Failed to read token file \"" + missing.string() + "\": No such file"))
        << log.lines();
}

TEST(CompletionLine, SuffixOnlyForSystemOwnedSkips) {
    purivo::PurivoResult r{.cleaned = 3, .deleted = 1, .errors = 0, .skipped = 2, .skipped_system_owned = 0};
    EXPECT_EQ(purivo::completion_line(r, false), "Cleanup completed: 3 cleaned, 1 deleted, 2 skipped, 0 errors");
    r.skipped_system_owned = 2;
    EXPECT_EQ(purivo::completion_line(r, false),
              "Cleanup completed: 3 cleaned, 1 deleted, 2 skipped (2 system-owned, manual cleanup required), 0 errors");
    // The dry-run wording leaves out skips and errors altogether, even though r still holds two
    // system-owned skips.
    EXPECT_EQ(purivo::completion_line(r, true), "Dry run completed: 3 files would be cleaned, 1 deleted");
}

TEST(SwitchUser, RefusedNamesLeaveTheProcessAlone) {
    const uid_t before = ::getuid();
    // The lengths are given because a plain literal would end at the NUL and pass just "we". The
    // 22 is 18 characters of message plus the 4 of the name, so the error repeats the name whole.
    EXPECT_EQ(purivo::switch_user(std::string("we\0b", 4)).error(), std::string("Invalid username: we\0b", 22));
    EXPECT_EQ(purivo::switch_user("no-such-user-purivo").error(), "User not found: no-such-user-purivo");
    EXPECT_EQ(::getuid(), before);
}

// The bad base64 does not stop create; it comes to light at the first ensure_signatures. The
// second call reports a different error, which shows that it answers from the remembered failure
// instead of decoding again.
TEST(PurivoSignatures, AFailedLoadIsNotRetried) {
    purivo::config::PurivoConfig config;
    config.db_location = "external";
    config.signature_b64 = "@@@";
    config.nobackup = true;
    auto cleaner = purivo::Purivo::create(std::move(config));
    ASSERT_TRUE(cleaner.has_value()) << cleaner.error().to_string();
    support::LogCapture log("error");
    const auto first = cleaner->ensure_signatures();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().to_string(), "Failed to decode base64 signature");
    EXPECT_TRUE(log.contains("ERROR purivo: Failed to load the signature set from \"\": Failed to decode base64"))
        << log.lines();
    const auto second = cleaner->ensure_signatures();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().to_string(), "the signature set is unavailable: an earlier load failed");
}

TEST(PurivoSignatures, LoadsOnceFromTheExternalDatabase) {
    const support::TempDir dir;
    const auto db = dir.path() / "clean.db";
    // Two lines go in but one signature comes out: the metadata line supplies the version and is
    // not counted.
    support::write_clean_database_file(db, "SIG-1\t\t0\teval\n" + support::clean_db_metadata_line(R"({"version":"9"})"));
    purivo::config::PurivoConfig config;
    config.db_location = "external";
    config.db_path = db.string();
    config.nobackup = true;
    auto cleaner = purivo::Purivo::create(std::move(config));
    ASSERT_TRUE(cleaner.has_value());
    ASSERT_TRUE(cleaner->ensure_signatures().has_value());
    // With the file gone, the second call can succeed only from what is already in memory.
    std::filesystem::remove(db);
    ASSERT_TRUE(cleaner->ensure_signatures().has_value()) << "loaded again";
    EXPECT_EQ(cleaner->signature_set().signatures.size(), 1u);
    EXPECT_EQ(cleaner->signature_set().version, "9");
}

}  // namespace purivo_root_test
