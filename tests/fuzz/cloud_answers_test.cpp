// What the fakes of the cloud services write (the writers the cloud answers' seeds
// come from) reads back to the verdicts they were given, and an answer cut short is
// refused whole rather than read in part.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/cis/response.hpp"
#include "cloud/cloudonly/protocol.hpp"
#include "cloud/cloudscan/response.hpp"
#include "purivo/cloud_cas.hpp"
#include "purivo/cloud_clean.hpp"
#include "support/cloudonly_wire.hpp"
#include "support/fake_cleaner_cloud.hpp"
#include "support/fake_http_server.hpp"

namespace {

// Replies refer to a digest by its position in this request, so the order matters: index 1 means
// the digest made of "b".
const std::vector<std::string> DIGESTS = {std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'),
                                          std::string(64, 'd')};

// Only a view: the text has to outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The batch covers the possible outcomes: black with a verdict, black without one, white and
// vulnerable at once, and no answer. The fourth digest gets no entry in the results, not an empty
// one.
TEST(CloudAnswerWriters, HashCheckReplyReadsBackByDigest) {
    const std::string reply = support::hash_check_reply(
        DIGESTS, {{DIGESTS[0], "SMW-A"}, {DIGESTS[1], std::nullopt}}, {DIGESTS[2]}, {{DIGESTS[2], {"CVE-1", "7"}}});
    purivo::cloud_cas::CasResults results;
    ASSERT_TRUE(purivo::cloud_cas::read_check_reply(reply, DIGESTS, results).has_value());
    const purivo::cloud_cas::CasResults expected = {
        {DIGESTS[0], {.verdict = "SMW-A", .black = true}},
        {DIGESTS[1], {.black = true}},
        {DIGESTS[2], {.vulnerability_ids = {"CVE-1", "7"}, .white = true, .vulnerable = true}},
    };
    EXPECT_EQ(results, expected);

    // Cut anywhere, the reply is an error and leaves an earlier batch's answers alone.
    const purivo::cloud_cas::CasResults earlier = {{std::string(64, 'e'), {.white = true}}};
    for (std::size_t cut = 0; cut < reply.size(); ++cut) {
        // A fresh copy for each cut, so a change made by one refused reply can't be hidden by or
        // blamed on another. The digest of "e" is not part of the batch, so anything the reply
        // added would stand out.
        auto kept = earlier;
        EXPECT_FALSE(purivo::cloud_cas::read_check_reply(reply.substr(0, cut), DIGESTS, kept).has_value()) << cut;
        EXPECT_EQ(kept, earlier) << cut;
    }
}

// Clean copies and patches arrive as separate maps and are merged by digest. The first digest has
// both, the last only a patch, and the two in between get no entry. The patch hash "x" shows that
// the reader does not insist on 64 characters.
TEST(CloudAnswerWriters, CleanLookupReplyReadsBackByDigest) {
    const std::string reply = support::clean_lookup_reply(
        DIGESTS, {{DIGESTS[0], std::string(64, 'f')}}, {{DIGESTS[0], std::string(64, 'e')}, {DIGESTS[3], "x"}});
    const auto offers = purivo::cloud_clean::read_clean_reply(reply);
    ASSERT_TRUE(offers.has_value()) << offers.error();
    const purivo::cloud_clean::CloudCleanResults expected = {
        {DIGESTS[0], {.clean_hash = std::string(64, 'f'), .patch_hash = std::string(64, 'e')}},
        {DIGESTS[3], {.patch_hash = "x"}},
    };
    EXPECT_EQ(*offers, expected);
    for (std::size_t cut = 0; cut < reply.size(); ++cut) {
        EXPECT_FALSE(purivo::cloud_clean::read_clean_reply(reply.substr(0, cut)).has_value()) << cut;
    }
}

TEST(CloudAnswerWriters, HashLookupAnswerReadsBackByPath) {
    // The numbers are positions in the request. Injection index 9 lies past the four paths and
    // must be dropped when the answer is turned into a result, without making the whole answer
    // fail.
    const std::string answer = support::hash_lookup_answer({.white = {0},
                                                            .white_extended = {3},
                                                            .black = {{1, "SMW-B"}},
                                                            .injection = {{2, "SMW-I"}, {9, "SMW-FAR"}},
                                                            .vulnerable = {{3, {"CVE-2", "11"}}}});
    const auto parsed = cloudscan::response::parse_answer(answer);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->status, "ok");
    EXPECT_FALSE(parsed->error.has_value());
    const std::vector<std::string> paths = {"/w/a", "/w/b", "/w/c", "/w/d"};
    const auto result = parsed->result.to_result(paths, DIGESTS);
    // The plain and the extended white lists end up in one set, index 0 giving "/w/a" and index 3
    // giving "/w/d". The latter is also vulnerable, so the two findings do not exclude each other.
    EXPECT_EQ(result.white, (std::set<std::string>{"/w/a", "/w/d"}));
    EXPECT_EQ(result.black, (std::map<std::string, std::string>{{"/w/b", "SMW-B"}}));
    EXPECT_EQ(result.injection, (std::map<std::string, std::string>{{"/w/c", "SMW-I"}}));
    EXPECT_EQ(result.vulnerable, (std::map<std::string, std::vector<std::string>>{{"/w/d", {"CVE-2", "11"}}}));
    // Hashes are kept only for black and injected paths; white and vulnerable ones have none.
    EXPECT_EQ(result.hashes, (std::map<std::string, std::string>{{"/w/b", DIGESTS[1]}, {"/w/c", DIGESTS[2]}}));
    for (std::size_t cut = 0; cut < answer.size(); ++cut) {
        EXPECT_FALSE(cloudscan::response::parse_answer(answer.substr(0, cut)).has_value()) << cut;
    }
}

TEST(CloudAnswerWriters, CisAnswerReadsBackAsVerdicts) {
    const std::string answer = support::cis_answer("SMW-CB", "SMW-CI");
    auto parsed = cis::response::CisApiResponse::parse(answer);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // This call consumes the parsed answer, so parsed must not be read afterwards. One file can
    // get both verdicts, black first and injection second.
    const auto verdicts = std::move(*parsed).into_verdicts("/w/a", DIGESTS[0]);
    using cis::response::CisVerdictType;
    EXPECT_EQ(verdicts, (std::vector<cis::response::CisVerdict>{{"/w/a", "SMW-CB", DIGESTS[0], CisVerdictType::Black},
                                                                {"/w/a", "SMW-CI", DIGESTS[0], CisVerdictType::Injection}}));
    for (std::size_t cut = 0; cut < answer.size(); ++cut) {
        EXPECT_FALSE(cis::response::CisApiResponse::parse(answer.substr(0, cut)).has_value()) << cut;
    }
}

// The JSON reader takes a NUL byte for the end of the text: a whole answer followed by
// one and anything else must not be read as that answer.
TEST(CloudAnswerWriters, BytesAfterAWholeJsonAnswerRefuseIt) {
    // The length has to be given, since the constructor without it would stop at the leading NUL
    // and add nothing. The 15 bytes are that NUL, the 13 characters of the object and the
    // literal's own closing NUL.
    const std::string tail("\0{\"black\":[0]}", 15);
    EXPECT_FALSE(cis::response::CisApiResponse::parse(support::cis_answer("") + tail).has_value());
    EXPECT_FALSE(cloudscan::response::parse_answer(support::hash_lookup_answer({}) + tail).has_value());
    // Starts empty, so the check after the refused read shows that nothing was stored on the way
    // to the error.
    purivo::cloud_cas::CasResults results;
    EXPECT_FALSE(purivo::cloud_cas::read_check_reply(support::hash_check_reply(DIGESTS, {}, {}, {}) + tail, DIGESTS,
                                                     results)
                     .has_value());
    EXPECT_TRUE(results.empty());
    EXPECT_FALSE(purivo::cloud_clean::read_clean_reply(support::clean_lookup_reply(DIGESTS, {}, {}) + tail).has_value());
}

TEST(CloudAnswerWriters, CloudOnlyPollFrameReadsBackAsVerdicts) {
    namespace protocol = cloudonly::protocol;
    // Raw wire numbers go in and named values come out: state 1 reads as Partial, verdict 2 as
    // Black and 3 as Injection. An empty class name is a valid one.
    const std::string frame = support::cloudonly_wire::poll_resp(1, {{0, 2, "SMW-OB"}, {3, 3, ""}});
    const auto decoded = protocol::decode_frame(bytes_of(frame));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    // Points into decoded, which has to stay alive and unchanged while poll is used. A frame of
    // another kind would give a null pointer here.
    const auto* poll = std::get_if<protocol::PollResp>(&*decoded);
    ASSERT_NE(poll, nullptr);
    EXPECT_EQ(*poll, (protocol::PollResp{.state = protocol::JobState::Partial,
                                         .verdicts = {{0, protocol::Verdict::Black, "SMW-OB"},
                                                      {3, protocol::Verdict::Injection, ""}}}));
    // Every proper prefix is tried, from the empty input up to one byte short, so cuts inside the
    // header and inside the payload are both covered.
    for (std::size_t cut = 0; cut < frame.size(); ++cut) {
        EXPECT_FALSE(protocol::decode_frame(bytes_of(frame).first(cut)).has_value()) << cut;
    }
}

}  // namespace
