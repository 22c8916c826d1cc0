/*
 * Checks the pure decisions that settle whether files are uploaded, to which URL, and how the
 * separate ESUS endpoint and its cap are chosen. Each test lists its inputs and expected results
 * in a table, then passes every row to the function under test and compares whole result values.
 * The precedence between inputs shows in rows where two rules apply at once. The tests share
 * constants and two small builders but no changing state, so they can run in any order.
 */
#include "cloud/cis/cis.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using cis::CisActivation;
using cis::EsusCapDecision;
using cis::EsusRouting;

const std::optional<std::string> TOKEN = "cloud-token";
const std::optional<std::string> NO_TOKEN = std::nullopt;
// An https URL whose host lies below a trusted domain, so it passes both the transport rule and
// the origin rule. Rows that use it as a flag parameter can fail to be enabled only for some other
// reason, such as a missing token.
const std::string TRUSTED = "https://cis.eu.vardexpro.invalid:8091";

// The inner braces pick the alternative and the outer ones wrap it in the activation, so a row can
// be compared with the function's result in one step.
CisActivation enabled(std::string url) { return {CisActivation::Enabled{std::move(url)}}; }
CisActivation invalid_url(std::string value) { return {CisActivation::InvalidUrl{std::move(value)}}; }

// The rows fix the order of the checks. A non-blank explicit URL is trimmed and judged first,
// whatever the flag says. Without one, the flag must be on; then no parameter means the default
// URL, a blank first parameter means the kill switch, and another value must pass the flag's URL
// rules. The token comes last: a bad URL and the kill switch are both reported ahead of a missing
// token.
TEST(CisActivationTest, DecideActivation) {
    struct Case {
        std::string name;
        bool flag;
        // Only the first entry counts. An empty list and a list that starts with a blank string
        // differ: the first selects the default URL, the second switches uploads off.
        std::vector<std::string> params;
        std::optional<std::string> explicit_url;
        std::optional<std::string> token;
        CisActivation expected;
    };
    const std::vector<Case> cases = {
        {"explicit URL beats a flag that is off", false, {}, " https://scan.example.com/ ", TOKEN,
         enabled("https://scan.example.com/")},
        {"explicit URL beats the kill switch", true, {""}, "https://scan.example.com", TOKEN,
         enabled("https://scan.example.com")},
        {"explicit URL beats a good flag URL", true, {TRUSTED}, "https://other.example.com", TOKEN,
         enabled("https://other.example.com")},
        {"explicit https needs no trusted host", true, {}, "https://203.0.113.9:443/x", TOKEN,
         enabled("https://203.0.113.9:443/x")},
        {"explicit plain http to a remote host", true, {TRUSTED}, "http://scan.example.com", TOKEN,
         invalid_url("http://scan.example.com")},
        {"explicit garbage", true, {}, "  not a url ", TOKEN, invalid_url("not a url")},
        {"explicit invalid beats a missing token", true, {}, "ftp://x.vardexpro.invalid", NO_TOKEN,
         invalid_url("ftp://x.vardexpro.invalid")},
        {"explicit URL of spaces is absent", false, {TRUSTED}, "   ", TOKEN, {CisActivation::FlagDisabled{}}},
        {"explicit good URL without token", false, {}, "https://scan.example.com", NO_TOKEN,
         {CisActivation::MissingToken{}}},
        {"flag off", false, {TRUSTED}, std::nullopt, TOKEN, {CisActivation::FlagDisabled{}}},
        {"flag on without params selects the default", true, {}, std::nullopt, TOKEN,
         enabled(std::string(cis::DEFAULT_CIS_URL))},
        {"default endpoint still needs the token", true, {}, std::nullopt, NO_TOKEN,
         {CisActivation::MissingToken{}}},
        {"two spaces are the kill switch", true, {"  ", TRUSTED}, std::nullopt, TOKEN,
         {CisActivation::UrlKillSwitch{}}},
        {"kill switch wins over a missing token", true, {""}, std::nullopt, NO_TOKEN,
         {CisActivation::UrlKillSwitch{}}},
        {"trusted flag URL, trimmed", true, {" " + TRUSTED + "\n"}, std::nullopt, TOKEN, enabled(TRUSTED)},
        {"only the first param counts", true, {"https://evil.example.com", TRUSTED}, std::nullopt, TOKEN,
         invalid_url("https://evil.example.com")},
        {"flag https to an untrusted host", true, {"https://scan.example.com"}, std::nullopt, TOKEN,
         invalid_url("https://scan.example.com")},
        {"flag URL on the bare trusted domain", true, {"https://vardexpro.invalid/"}, std::nullopt, TOKEN,
         invalid_url("https://vardexpro.invalid/")},
        {"flag URL on a look-alike domain", true, {"https://xvardexpro.invalid/"}, std::nullopt, TOKEN,
         invalid_url("https://xvardexpro.invalid/")},
        {"flag http to a trusted domain", true, {"http://cis.vardexpro.invalid/"}, std::nullopt, TOKEN,
         invalid_url("http://cis.vardexpro.invalid/")},
        {"flag http to loopback", true, {"http://127.0.0.1:9000/"}, std::nullopt, TOKEN,
         enabled("http://127.0.0.1:9000/")},
        {"flag good URL without token", true, {TRUSTED}, std::nullopt, NO_TOKEN, {CisActivation::MissingToken{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = cis::decide_activation(c.flag, c.params, c.explicit_url, c.token);
        // The streamed form is printed on failure and names the alternative that was really
        // chosen, which the row's name alone would not tell.
        EXPECT_EQ(outcome, c.expected) << outcome.debug_string();
    }
}

// Pins the exact text, since other checks rely on it to describe a result. Quotes inside a value
// are escaped with a backslash; in the raw string literals those backslashes are real characters
// of the expected output.
TEST(CisActivationTest, DebugForms) {
    EXPECT_EQ(CisActivation{CisActivation::FlagDisabled{}}.debug_string(), "FlagDisabled");
    EXPECT_EQ(CisActivation{CisActivation::UrlKillSwitch{}}.debug_string(), "UrlKillSwitch");
    EXPECT_EQ(CisActivation{CisActivation::MissingToken{}}.debug_string(), "MissingToken");
    EXPECT_EQ(invalid_url("a \"b\"").debug_string(), R"(InvalidUrl { value: "a \"b\"" })");
    EXPECT_EQ(enabled("https://h/x").debug_string(), R"(Enabled { url: "https://h/x" })");
}

// Judges two independent rules on the same URLs. A usable URL is https to a host that parses, or
// plain http to loopback. A trusted origin is loopback or a name below one of two domains, but not
// the bare domain itself. A flag URL needs both, which is why neither function may assume that the
// other has run.
TEST(CisUrlRulesTest, TransportAndOrigin) {
    struct Case {
        std::string url;
        bool usable;
        bool trusted;
    };
    const std::vector<Case> cases = {
        {"https://scan.example.com/api", true, false},
        {"http://scan.example.com/api", false, false},
        {"http://127.0.0.5:8080/x", true, true},
        {"http://localhost/", true, true},
        {"HTTP://LOCALHOST:80", true, true},
        {"http://[::1]:9000/x", true, true},
        {"http://[0:0:0:0:0:0:0:1]/", true, true},
        {"http://[::2]:9000/x", false, false},
        {"http://128.0.0.1/", false, false},
        {"http://0x7f.1/", true, true},  // the parser reads it as 127.0.0.1
        // Our parser takes the backslash for a "/"; libcurl connects to the host after the "@".
        {"http://127.0.0.1\\@example.com/", false, false},
        {"https://cis.vardexpro.invalid\\@example.com/", true, false},
        {"https://cis.vardexpro.invalid:8091", true, true},
        {"https://a.b.vardexcloud.invalid/", true, true},
        {"https://CIS.VardexPro.Invalid/", true, true},
        {"https://vardexpro.invalid/", true, false},
        {"https://vardexcloud.invalid", true, false},
        {"https://cis.vardexpro.invalid.example.com/", true, false},
        {"https://user:pw@cis.vardexpro.invalid/", true, true},
        {"https://cis.vardexpro.invalid@evil.example.com/", true, false},
        {"ftp://cis.vardexpro.invalid/", false, true},  // the origin rule ignores the scheme
        {"https://", false, false},
        {"https://host:99999/", false, false},
        {"https://host:12a/", false, false},
        {"https://[::1/", false, false},
        {"https://bad host/", false, false},
        {"not a url", false, false},
        {"", false, false},
        {"mailto:someone@vardexpro.invalid", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(cis::is_usable_cis_url(c.url), c.usable);
        EXPECT_EQ(cis::is_trusted_flag_origin(c.url), c.trusted);
    }
}

// With the flag on, a missing parameter or a URL equivalent to the main one shares the main
// client; a different valid URL gets a dedicated client. A blank parameter is invalid here, not a
// kill switch. Dedicated and Invalid both carry the trimmed text as it was written, not its
// normalised form.
TEST(CisEsusTest, Routing) {
    struct Case {
        std::string name;
        bool flag;
        std::vector<std::string> params;
        std::string main_url;
        EsusRouting expected;
    };
    const std::string main = "https://cis.vardexpro.invalid:8091";
    const std::vector<Case> cases = {
        {"flag off", false, {"https://esus.vardexpro.invalid"}, main, {EsusRouting::Off{}}},
        {"no params", true, {}, main, {EsusRouting::SharedClient{}}},
        {"blank param", true, {" "}, main, {EsusRouting::Invalid{""}}},
        {"untrusted host", true, {" https://esus.example.com "}, main, {EsusRouting::Invalid{"https://esus.example.com"}}},
        {"plain http to a remote host", true, {"http://esus.vardexpro.invalid"}, main,
         {EsusRouting::Invalid{"http://esus.vardexpro.invalid"}}},
        {"same URL", true, {main}, main, {EsusRouting::SharedClient{}}},
        {"empty path against a trailing slash", true, {main + "/"}, main, {EsusRouting::SharedClient{}}},
        {"explicit default port", true, {"https://cis.vardexpro.invalid:443/api"}, "https://cis.vardexpro.invalid/api",
         {EsusRouting::SharedClient{}}},
        {"host case and dot segments", true, {"https://CIS.vardexpro.invalid:8091/a/./b/../c"},
         main + "/a/c", {EsusRouting::SharedClient{}}},
        {"IPv6 loopback written two ways", true, {"https://[0:0::1]:443"}, "https://[::1]/",
         {EsusRouting::SharedClient{}}},
        {"other port", true, {"https://cis.vardexpro.invalid:8092"}, main,
         {EsusRouting::Dedicated{"https://cis.vardexpro.invalid:8092"}}},
        {"other host, trimmed", true, {"\thttps://esus.vardexpro.invalid:8091/ "}, main,
         {EsusRouting::Dedicated{"https://esus.vardexpro.invalid:8091/"}}},
        {"other path", true, {main + "/esus"}, main, {EsusRouting::Dedicated{main + "/esus"}}},
        {"unparsable main URL compares bytes", true, {"https://esus.vardexpro.invalid"}, "not a url",
         {EsusRouting::Dedicated{"https://esus.vardexpro.invalid"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cis::decide_esus_routing(c.flag, c.params, c.main_url), c.expected);
    }
}

// The cap is an unsigned 64-bit decimal with at most one leading "+". Flag off, no parameter and a
// blank parameter all give the default, while "0" is a real cap of zero. An Invalid result keeps
// the parameter untrimmed, so " 12a " comes back with its spaces, unlike the URL decisions.
TEST(CisEsusTest, Cap) {
    struct Case {
        bool flag;
        std::vector<std::string> params;
        EsusCapDecision expected;
    };
    // 18446744073709551615 is the largest value 64 bits can hold and is accepted; one more is
    // Invalid instead of wrapping to 0. "-0" is refused as well, because the sign itself is not
    // allowed, whatever its value.
    const std::vector<Case> cases = {
        {false, {"12"}, {EsusCapDecision::Default{}}},
        {true, {}, {EsusCapDecision::Default{}}},
        {true, {" "}, {EsusCapDecision::Default{}}},
        {true, {"+12"}, {EsusCapDecision::Cap{12}}},
        {true, {" 7 ", "x"}, {EsusCapDecision::Cap{7}}},
        {true, {"0"}, {EsusCapDecision::Cap{0}}},
        {true, {"18446744073709551615"}, {EsusCapDecision::Cap{18446744073709551615ULL}}},
        {true, {"18446744073709551616"}, {EsusCapDecision::Invalid{"18446744073709551616"}}},
        {true, {"-5"}, {EsusCapDecision::Invalid{"-5"}}},
        {true, {"-0"}, {EsusCapDecision::Invalid{"-0"}}},
        {true, {" 12a "}, {EsusCapDecision::Invalid{" 12a "}}},
        {true, {"+"}, {EsusCapDecision::Invalid{"+"}}},
        {true, {"-"}, {EsusCapDecision::Invalid{"-"}}},
        {true, {"++1"}, {EsusCapDecision::Invalid{"++1"}}},
        {true, {"+-1"}, {EsusCapDecision::Invalid{"+-1"}}},
        {true, {"1 2"}, {EsusCapDecision::Invalid{"1 2"}}},
    };
    for (const auto& c : cases) {
        // front() on an empty vector is undefined, so the row without parameters needs a label of
        // its own.
        SCOPED_TRACE(c.params.empty() ? std::string("(none)") : c.params.front());
        EXPECT_EQ(cis::decide_esus_cap(c.flag, c.params), c.expected);
    }
}

}  // namespace
