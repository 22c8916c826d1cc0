/*
 * Covers the hash-verdict settings, the gate and the label filter without ever arming a reporter.
 * Settings come from an environment snapshot, init() has to refuse them when the token or URL is
 * unusable, and reports() and record() then do nothing. ENABLED is shared by the whole process, so
 * the test that forces it on must also turn it off.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/hash_verdicts.hpp"
#include "base/environment.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(HashVerdictsConfig, DefaultsGiveWayToNonEmptyEnvironment) {
    struct Case {
        const char* name;
        std::optional<std::string> url;
        std::optional<std::string> token;
        std::string expected_url;
        std::string expected_token;
    };
    const std::string default_url(hash_verdicts::DEFAULT_API_URL);
    const std::string default_token(hash_verdicts::DEFAULT_TOKEN_PATH);
    // An empty value counts as unset and gives the default. The last row keeps the spaces around
    // its URL, which shows that a set value is not trimmed.
    const std::vector<Case> cases = {
        {"unset", std::nullopt, std::nullopt, default_url, default_token},
        {"empty", "", "", default_url, default_token},
        {"set, used verbatim", " https://h.example/r ", "/etc/tok", " https://h.example/r ",
         "/etc/tok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        environment::Snapshot env;
        env.set(environment::Var::HashVerdictsApiUrl, c.url).set(environment::Var::HashVerdictsTokenPath, c.token);
        // The values reach create_default() through the snapshot passed in, so the test need not
        // change the process environment.
        const auto config = hash_verdicts::Config::create_default(env);
        EXPECT_EQ(config.api_url, c.expected_url);
        EXPECT_EQ(config.token_path.string(), c.expected_token);
        EXPECT_EQ(config.timeout_secs, 30u);
    }
    EXPECT_TRUE(default_url.starts_with("https://"));
    EXPECT_TRUE(default_url.ends_with("/api/hashes/report"));
}

TEST(HashVerdicts, StaysOffWithoutStoredSettingsOrUsableTransport) {
    const support::TempDir dir;
    const auto flags = dir.path() / "flags.json";
    support::write_file(flags, R"({"hash_verdicts_enabled": true, "hash_verdicts_all_labels": true})");
    const support::LogCapture log;

    // The flag alone arms nothing: init() never stored the settings.
    EXPECT_FALSE(hash_verdicts::refresh_gate_from(flags));
    struct Case {
        const char* name;
        std::string url;
        std::string token_path;
        const char* why;
    };
    const auto token = dir.path() / "token";
    support::write_file(token, "aaaa.bbbb.cccc\n");
    // Each row has a single obstacle: the first pairs an https URL with a missing token file, the
    // second a readable token with an http URL. The flags are on in both, so they cannot be the
    // cause.
    const std::vector<Case> cases = {
        {"no token file", "https://hashes.example/api/hashes/report", (dir.path() / "missing").string(),
         "hash-verdict transport unavailable: no usable vxid token: "},
        {"plain http to another host", "http://hashes.example/api/hashes/report", token.string(),
         "hash-verdict transport unavailable: unusable hash-report URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(hash_verdicts::init({.api_url = c.url, .token_path = c.token_path}, flags));
        // The capture spans the whole test and collects the messages of both rows. The reasons
        // differ in text, so an earlier row cannot satisfy a later check.
        EXPECT_TRUE(log.contains(c.why)) << log.lines();
        EXPECT_FALSE(hash_verdicts::ENABLED.load());
        EXPECT_EQ(hash_verdicts::current(), nullptr);
    }
    // The outcomes include clean ones and a match: while the switch is off, the label makes no
    // difference.
    for (const auto* outcome : {"no_match", "is_die", "match"}) {
        SCOPED_TRACE(outcome);
        EXPECT_FALSE(hash_verdicts::reports("pcre", outcome));
        EXPECT_FALSE(hash_verdicts::reports("smart_scan", outcome));
    }

    // Nothing is hashed: the stream is not read and no hash is left for the file.
    std::optional<std::string> file_hash;
    std::istringstream file("<?php echo 1;");
    hash_verdicts::record("hyperscan", "no_match", hash_verdicts::hash_source::Reader{file}, file_hash);
    EXPECT_EQ(file.tellg(), 0);
    EXPECT_FALSE(file_hash.has_value());

    // Closing with no reporter armed is allowed, and it must not write the closing summary.
    hash_verdicts::close();
    EXPECT_FALSE(hash_verdicts::ENABLED.load());
    EXPECT_FALSE(log.contains("hash-verdict reporting closed")) << log.lines();
}

// Stage and outcome both count. "no_match" is reported for pcre and hyperscan but not for elf, and
// detections such as "match" and "is_interesting" are held back.
TEST(HashVerdicts, CleanOnlyLabelFilterOnceEnabled) {
    // The gate cannot open yet; the filter is checked with the switch forced on.
    hash_verdicts::ENABLED.store(true);
    struct Case {
        const char* stage;
        const char* outcome;
        bool reported;
    };
    const std::vector<Case> cases = {
        {"pcre", "no_match", true},
        {"pcre", "match", false},
        {"hyperscan", "no_match", true},
        {"hyperscan", "no_match_after_views", true},
        {"smart_scan", "is_die", true},
        {"smart_scan", "is_not_critical", true},
        {"smart_scan", "is_not_interesting", true},
        {"smart_scan", "is_interesting", false},
        {"elf", "no_match", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stage) + ":" + c.outcome);
        EXPECT_EQ(hash_verdicts::reports(c.stage, c.outcome), c.reported);
    }
    // Restores the shared switch, or later tests in this process would start with reporting on.
    // The checks above are EXPECTs, which do not leave the test, so a failed row still gets here.
    hash_verdicts::ENABLED.store(false);
}

}  // namespace
