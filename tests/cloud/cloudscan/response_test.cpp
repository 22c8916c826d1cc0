/*
 * Follows a lookup answer from its JSON text to per-path verdicts. parse_answer() yields either an
 * error text or lists of positions, and to_result() turns those positions into paths and hashes by
 * looking them up in the two vectors of the request. merge() then adds one such result to a
 * running total.
 */
#include "cloud/cloudscan/response.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using cloudscan::response::parse_answer;

TEST(CloudScanAnswer, ParsingIsStrict) {
    struct Case {
        std::string body;
        bool ok;
        std::string error_part;
    };
    // Objects and positional arrays are both accepted, unknown keys such as "extra" are ignored,
    // and whitespace may follow the value but other text may not. A repeated key is refused at
    // either level.
    const std::vector<Case> cases = {
        {R"({"result":{},"error":null})", true, ""},
        {R"({"status":"ok","result":{"white":[0]},"extra":{"a":1}} )" "\n\t\r", true, ""},
        {R"(["ok", [[0],[1],[2],["B"]], null])", true, ""},
        {R"({"result":{"white":[0],"white":[1]}})", false, "duplicate field"},
        {R"({"result":{},"result":{}})", false, "duplicate field"},
        {R"({"result":{"black":[-1]}})", false, "non-negative integer"},
        {R"({"result":{"black":[1.5]}})", false, "non-negative integer"},
        {R"({"result":{"vulnerable":[0],"vulnerable_vulnerability_ids":[[1.5]]}})", false,
         "an integer or string vulnerability ID"},
        {R"({"result":{}} trailing)", false, ""},
        {R"(not json)", false, ""},
        {R"({"result":{},"error":7})", false, "expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto parsed = parse_answer(c.body);
        // This has to be an ASSERT, because error() below may be read only when parsing failed.
        // The conditional in the message guards the opposite case.
        ASSERT_EQ(parsed.has_value(), c.ok) << (parsed ? std::string() : parsed.error());
        if (!c.ok) {
            EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
        }
    }
    // In the array form the place decides the field: within the inner result, the second entry is
    // white_extended and the fourth is verdicts_black. Fields after the fourth may be left out.
    const auto arrays = parse_answer(R"(["ok", [[0],[1],[2],["B"]], null])");
    ASSERT_TRUE(arrays.has_value());
    EXPECT_EQ(arrays->result.white_extended, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(arrays->result.verdicts_black, (std::vector<std::string>{"B"}));
    // A body without a result field still parses, and the error keeps the string that was sent
    // instead of turning into nullopt.
    const auto with_error = parse_answer(R"({"error":""})");
    ASSERT_TRUE(with_error.has_value());
    EXPECT_EQ(with_error->error, std::optional<std::string>(""));
}

TEST(CloudScanAnswer, ToResultMapsPositionsToPaths) {
    const auto parsed = parse_answer(R"({"result":{
        "white":[0,9],"white_extended":[1],
        "black":[2,5,3],"verdicts_black":["SIG-A"],
        "injection":[4],"verdicts_injection":[],
        "vulnerable":[0,1,3],"vulnerable_vulnerability_ids":[["CVE-1",42,-7],[]]}})");
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    const std::vector<std::string> paths = {"/a", "/b", "/c", "/d", "/e"};
    const std::vector<std::string> hashes = {"h0", "h1", "h2", "h3", "h4"};
    // Five paths make 0 to 4 the valid positions, so white 9 and black 5 are dropped without being
    // counted. Verdicts pair by place in the list: black 2 takes SIG-A, while black 3 and
    // injection 4 have none and get the fallback names.
    const auto r = parsed->result.to_result(paths, hashes);
    EXPECT_EQ(r.white, (std::set<std::string>{"/a", "/b"}));
    EXPECT_EQ(r.black, (std::map<std::string, std::string>{{"/c", "SIG-A"}, {"/d", "SMW-CLOUD-HASH"}}));
    EXPECT_EQ(r.injection, (std::map<std::string, std::string>{{"/e", "SMW-INJ-CLOUD"}}));
    // Only detected files keep their hash here; the whitelisted /a and /b have no entry.
    EXPECT_EQ(r.hashes, (std::map<std::string, std::string>{{"/c", "h2"}, {"/d", "h3"}, {"/e", "h4"}}));
    // Only the first vulnerable position came with ids.
    EXPECT_EQ(r.vulnerable, (std::map<std::string, std::vector<std::string>>{{"/a", {"CVE-1", "42", "-7"}}}));
    EXPECT_EQ(r.white_count, 1U);
    EXPECT_EQ(r.white_extended_count, 1U);
    EXPECT_EQ(r.black_count, 2U);
    EXPECT_EQ(r.injection_count, 1U);
    EXPECT_FALSE(r.incomplete);

    cloudscan::response::CloudScanResult total;
    total.black_count = 1;
    total.incomplete = true;
    // Counts add up (1 + 2 = 3), while incomplete stays true once set, although r itself is
    // complete. "/e" is known only through r's injection verdict, so settles() must see merged
    // entries of that kind.
    total.merge(r);
    EXPECT_EQ(total.black_count, 3U);
    EXPECT_TRUE(total.incomplete);
    EXPECT_TRUE(total.settles("/e"));
}

}  // namespace
