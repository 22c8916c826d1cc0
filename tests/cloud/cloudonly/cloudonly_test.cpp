/*
 * Checks in table form how cloud-only mode is switched on and configured: the activation decision,
 * the URL splitter and the two URL predicates, the search for the dictionary file, and the default
 * settings. A table row holds the inputs of a call and the result wanted from it, and SCOPED_TRACE
 * puts the row's name or URL into a failure message. The tests share constants but no mutable
 * state. The dictionary path test is the one that touches the disk, inside its own temporary
 * directory.
 */
#include "cloud/cloudonly/cloudonly.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/cloudonly/client.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using cloudonly::CloudOnlyActivation;

const std::optional<std::string> TOKEN = "cloud-token";
// An https URL whose host is a subdomain of a trusted domain, so it passes both the usable and the
// trusted check. Results are compared as whole strings, port included.
const std::string TRUSTED = "https://scan.eu.vardexcloud.invalid:8091";

// These two helpers build the expected variant with its URL inside, so a result of the right kind
// but with untrimmed text still fails the comparison.
CloudOnlyActivation enabled(std::string url) { return {CloudOnlyActivation::Enabled{std::move(url)}}; }
CloudOnlyActivation invalid_url(std::string value) { return {CloudOnlyActivation::InvalidUrl{std::move(value)}}; }

TEST(CloudOnlyActivationTest, Decide) {
    struct Case {
        std::string name;
        bool flag;
        std::vector<std::string> params;
        std::optional<std::string> url_override;
        std::optional<std::string> token;
        CloudOnlyActivation expected;
    };
    const std::vector<Case> cases = {
        {"explicit plain http to a remote host is not replaced by the flag", true, {TRUSTED},
         "http://scan.example.com/", TOKEN, invalid_url("http://scan.example.com/")},
        {"explicit https needs neither flag nor trusted host", false, {}, " https://scan.example.com ", TOKEN,
         enabled("https://scan.example.com")},
        {"explicit URL beats the kill switch", true, {""}, "https://scan.example.com", TOKEN,
         enabled("https://scan.example.com")},
        {"explicit white space is ignored", true, {TRUSTED}, " \t", TOKEN, enabled(TRUSTED)},
        {"explicit good URL without token", false, {}, "https://scan.example.com", std::nullopt,
         {CloudOnlyActivation::MissingToken{}}},
        {"flag off", false, {TRUSTED}, std::nullopt, TOKEN, {CloudOnlyActivation::FlagDisabled{}}},
        {"flag on without params", true, {}, std::nullopt, TOKEN, enabled(std::string(cloudonly::DEFAULT_ENDPOINT))},
        {"single blank param is the kill switch", true, {" ", TRUSTED}, std::nullopt, TOKEN,
         {CloudOnlyActivation::UrlKillSwitch{}}},
        {"trusted flag URL", true, {" " + TRUSTED + " "}, std::nullopt, TOKEN, enabled(TRUSTED)},
        {"flag https to an untrusted host", true, {"https://scan.example.com"}, std::nullopt, TOKEN,
         invalid_url("https://scan.example.com")},
        {"flag URL on the bare trusted domain", true, {"https://vardexcloud.invalid"}, std::nullopt, TOKEN,
         invalid_url("https://vardexcloud.invalid")},
        {"flag http to loopback", true, {"http://127.0.0.1:8080/"}, std::nullopt, TOKEN,
         enabled("http://127.0.0.1:8080/")},
        {"flag good URL without token", true, {TRUSTED}, std::nullopt, std::nullopt,
         {CloudOnlyActivation::MissingToken{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cloudonly::decide_cloud_only_activation(c.flag, c.params, c.url_override, c.token), c.expected);
    }
}

TEST(CloudOnlyActivationTest, TokenNotRequired) {
    EXPECT_EQ(cloudonly::decide_cloud_only_activation(true, {TRUSTED}, std::nullopt, std::nullopt, false),
              enabled(TRUSTED));
    // Waiving the token, the last argument, does not loosen the URL rules: this host is reached by
    // https but is not trusted, so the param is still refused.
    EXPECT_EQ(cloudonly::decide_cloud_only_activation(true, {"https://x.example.com"}, std::nullopt, std::nullopt,
                                                      false),
              invalid_url("https://x.example.com"));
}

TEST(CloudOnlyUrlTest, SplitSchemeHost) {
    struct Case {
        std::string url;
        // No value means the whole URL was refused; there is no partly filled result.
        std::optional<cloudonly::SchemeHost> expected;
    };
    using SH = cloudonly::SchemeHost;
    // The host comes back in lower case without user info or port, and an IPv6 address in its
    // short form with brackets, so "[0:0::1]:8080" gives "[::1]". The scheme is matched as
    // written, which is why "HTTPS" fails. A port may be left out, but a colon needs a number up
    // to 65535 after it. Spaces, control bytes and non-ASCII bytes in the host refuse the URL.
    const std::vector<Case> cases = {
        {"https://Scan.Example.COM:8091/x", SH{"https", "scan.example.com"}},
        {"http://127.0.0.1", SH{"http", "127.0.0.1"}},
        {"http://user@host/", SH{"http", "host"}},
        {"http://user:pw@host:+80?q", SH{"http", "host"}},
        {"http://[0:0::1]:8080/", SH{"http", "[::1]"}},
        {"http://[::1]", SH{"http", "[::1]"}},
        {"http://host\\path", SH{"http", "host"}},
        {"http://@host/", std::nullopt},
        {"http://a@b@host/", std::nullopt},
        {"http://[::1]:99999/", std::nullopt},
        {"http://[::1]x/", std::nullopt},
        {"http://[::1/", std::nullopt},
        {"http://[]/", std::nullopt},
        {"http://[nope]/", std::nullopt},
        {"HTTPS://host/", std::nullopt},
        {"ftp://host/", std::nullopt},
        {"http://host:/", std::nullopt},
        {"http://host:1:2/", std::nullopt},
        {"http://host:65536/", std::nullopt},
        {"http://host:65535/", SH{"http", "host"}},
        {"http://:80/", std::nullopt},
        {"http://ho st/", std::nullopt},
        {"http://host\x7f/", std::nullopt},
        {"http://h\xc3\xa9st/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(cloudonly::split_scheme_host(c.url), c.expected);
    }
}

TEST(CloudOnlyUrlTest, UsableAndTrusted) {
    struct Case {
        std::string url;
        bool usable;
        bool trusted;
    };
    const std::vector<Case> cases = {
        {"https://scan.example.com", true, false},
        {"http://scan.example.com", false, false},
        {"http://localhost:8080/", true, true},
        {"http://LocalHost/", true, true},
        {"http://127.0.0.1/", true, true},
        {"http://127.255.0.9:99/", true, true},
        {"http://[::1]:80/", true, true},
        // The HTTP client cannot send to a bracketed IPv4 address.
        {"http://[127.0.0.1]/", false, false},
        // The splitter stops the authority at the backslash; libcurl connects to the
        // host after the "@".
        {"http://127.0.0.1\\@example.com/", false, false},
        {"https://a.vardexpro.invalid\\@example.com/", true, false},
        {"http://[::2]/", false, false},
        {"http://128.0.0.1/", false, false},
        {"https://a.vardexpro.invalid/", true, true},
        {"https://a.b.vardexcloud.invalid:8091", true, true},
        {"http://a.vardexpro.invalid/", false, true},
        {"https://vardexpro.invalid/", true, false},
        {"https://xvardexcloud.invalid/", true, false},
        {"HTTPS://a.vardexpro.invalid/", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(cloudonly::is_usable_cloud_only_url(c.url), c.usable);
        EXPECT_EQ(cloudonly::is_trusted_flag_origin(c.url), c.trusted);
    }
}

TEST(CloudOnlyDictPathTest, Resolve) {
    const support::TempDir dir;
    const auto with_dict = dir.path() / "with";
    const auto without = dir.path() / "without";
    const auto dir_named_like_dict = dir.path() / "dirlike";
    std::filesystem::create_directories(with_dict);
    std::filesystem::create_directories(without);
    // Creates a directory under the dictionary's own file name, so a lookup that asked merely
    // whether the path exists would wrongly accept it.
    std::filesystem::create_directories(dir_named_like_dict / "zstd_dict_mrs_files.dump");
    support::write_file(with_dict / "zstd_dict_mrs_files.dump", "dict");
    // The test does not create this file and expects the path back all the same. It equals the
    // default dict_path checked further down.
    const std::filesystem::path fallback = "/var/vardexpro/files/sigs/v1/skanvor/zstd_dict_mrs_files.dump";

    struct Case {
        std::string name;
        std::optional<std::string> override_path;
        std::optional<std::filesystem::path> signatures;
        std::filesystem::path expected;
    };
    // No sigs.db is ever created: the lookup needs just the parent directory of that path. A
    // non-blank override wins over a dictionary beside the signatures, and "/" has no parent to
    // look in, so it ends at the fallback.
    const std::vector<Case> cases = {
        {"override trimmed", "  /opt/dict.dump \n", with_dict / "sigs.db", "/opt/dict.dump"},
        {"blank override ignored", "   ", with_dict / "sigs.db", with_dict / "zstd_dict_mrs_files.dump"},
        {"beside the signatures", std::nullopt, with_dict / "sigs.db", with_dict / "zstd_dict_mrs_files.dump"},
        {"no file beside the signatures", std::nullopt, without / "sigs.db", fallback},
        {"a directory is not the dictionary", std::nullopt, dir_named_like_dict / "sigs.db", fallback},
        {"no signatures path", std::nullopt, std::nullopt, fallback},
        {"root has no parent", std::nullopt, std::filesystem::path("/"), fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cloudonly::resolve_dict_path(c.override_path, c.signatures), c.expected);
    }
}

TEST(CloudOnlyConfigTest, Defaults) {
    const cloudonly::CloudOnlyConfig config;
    EXPECT_EQ(config.endpoint, cloudonly::DEFAULT_ENDPOINT);
    // Checks scheme and port against literals, because the comparison with DEFAULT_ENDPOINT would
    // still pass if that constant itself changed.
    EXPECT_TRUE(config.endpoint.starts_with("https://") && config.endpoint.ends_with(":8091"));
    EXPECT_EQ(config.dict_path, "/var/vardexpro/files/sigs/v1/skanvor/zstd_dict_mrs_files.dump");
    // Server id and credentials start unset, so whoever builds a client has to fill them in first.
    EXPECT_FALSE(config.server_id.has_value());
    EXPECT_FALSE(config.xauth.has_value());
    EXPECT_EQ(config.deadline, std::chrono::seconds(900));
    EXPECT_EQ(config.poll_floor, std::chrono::milliseconds(500));

    // A fresh breaker is closed with a count of zero; its probe interval of 60,000 ms is one
    // minute.
    const cloudonly::client::BreakerState breaker;
    EXPECT_EQ(breaker.opened_at_ms.load(), 0u);
    EXPECT_EQ(breaker.probe_interval_ms, 60'000u);
    EXPECT_EQ(breaker.consecutive_errors.load(), 0u);
    EXPECT_FALSE(breaker.open.load());
}

}  // namespace
