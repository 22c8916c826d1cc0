#include "purivo/black_urls.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "utils/base64.hpp"

namespace purivo_black_urls_test {

namespace fs = std::filesystem;
namespace bu = purivo::black_urls;

std::vector<std::uint32_t> entry_ids(const std::vector<bu::UrlEntry>& entries) {
    std::vector<std::uint32_t> v;
    for (const auto& e : entries) v.push_back(e.id);
    return v;
}

std::vector<std::string> removal_ids(const std::vector<purivo::clean::MatchedSignature>& list) {
    std::vector<std::string> v;
    for (const auto& m : list) {
        EXPECT_FALSE(m.emptied);
        EXPECT_EQ(m.sig_type, purivo::signatures::SigType::Edit);
        v.push_back(m.id);
    }
    return v;
}

struct UrlDbFixture : ::testing::Test {
    support::TempDir dir;

    bu::BlackUrlDb black(std::string_view lines) {
        support::write_file(dir.path() / "blacklistedUrls.db", lines);
        auto db = bu::BlackUrlDb::load(dir.path() / "blacklistedUrls.db");
        EXPECT_TRUE(db.has_value());
        return db ? std::move(*db) : bu::BlackUrlDb{};
    }
    bu::WhiteUrlDb white(std::string_view lines) {
        support::write_file(dir.path() / "whitelistUrls.db", lines);
        auto db = bu::WhiteUrlDb::load(dir.path() / "whitelistUrls.db");
        EXPECT_TRUE(db.has_value());
        return db ? std::move(*db) : bu::WhiteUrlDb{};
    }
};

TEST(UrlGrab, PatternPiecesAreAsWritten) {
    const std::string grab = bu::url_grab_pattern();
    EXPECT_TRUE(grab.starts_with(R"((?|<(script|iframe|object|a)\s*[^<]{0,3000}?((?:https?:)?(?:\\?/|%2F))"));
    EXPECT_TRUE(grab.ends_with(R"(=\\\\]*))))"));
}

TEST_F(UrlDbFixture, BadLinesAreSkippedAndTheRestLoads) {
    const std::string lines =
        "12-//bad.example\n"
        "  \n"
        "+7-evil\\.example\n"
        "1a-x\n"
        "-x\n"
        "9-\n"
        "no dash\n"
        "4294967296-x\n"
        "4294967295-max\\.example\n"
        "3-unclosed(\n"
        "\r\n"
        "5-ok\\.example\r\n";
    const auto db = black(lines);
    EXPECT_EQ(entry_ids(db.entries), (std::vector<std::uint32_t>{12, 7, 4294967295U, 5}));

    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    const auto& www = db.entries[0];
    EXPECT_TRUE(www.pattern->match_at(ctx, "//www.bad.example/x", 0).value_or(-1) >= 0);
    EXPECT_TRUE(www.pattern->match_at(ctx, "//bad.example/x", 0).value_or(-1) >= 0);
}

TEST_F(UrlDbFixture, MissingOrUnreadableDatabases) {
    const fs::path sigdb = dir.path() / "mendra2.db";
    auto [none_black, none_white] = bu::load_url_dbs_from_avdb_dir(sigdb);
    EXPECT_FALSE(none_black);
    EXPECT_FALSE(none_white);

    support::write_file(dir.path() / "whitelistUrls.db", "1-fine\\.example\n");
    auto [b1, w1] = bu::load_url_dbs_from_avdb_dir(sigdb);
    EXPECT_FALSE(b1);
    ASSERT_TRUE(w1);
    EXPECT_EQ(w1->entries.size(), 1U);

    support::write_file(dir.path() / "blacklistedUrls.db", "1-\xFF\xFE\n");
    auto [b2, w2] = bu::load_url_dbs_from_avdb_dir(sigdb);
    EXPECT_FALSE(b2);
    EXPECT_TRUE(w2);

    auto [b3, w3] = bu::load_url_dbs_from_avdb_dir("mendra2.db");
    EXPECT_FALSE(b3);
    EXPECT_FALSE(w3);
}

struct RemovalCase {
    std::string name;
    std::string input;
    std::string expected;
    std::vector<std::string> reasons;
};

class RemovalTable : public UrlDbFixture, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(RemovalTable, RemovesBlackTags) {
    const auto bl = black("10-//evil\\.example\n20-one\\.example/x\" data=\"http://two\n30-//worse\\.example\n");
    const auto wl = white("1-evil\\.example/ok\n2-fine\\.example\n");
    std::string text = GetParam().input;
    const auto removed = bu::remove_black_urls(text, bl, &wl);
    EXPECT_EQ(text, GetParam().expected);
    EXPECT_EQ(removal_ids(removed), GetParam().reasons);
}

std::string eval_chain(std::string_view text) {
    const std::string b64 = utils::base64::encode(text);
    const std::size_t half = b64.size() / 2;
    return "eval(base64_decode('" + b64.substr(0, half) + "' . \"" + b64.substr(half) + "\"));";
}

INSTANTIATE_TEST_SUITE_P(
    Urls, RemovalTable,
    ::testing::Values(
        RemovalCase{"ScriptTag", "a<script src=\"https://evil.example/x.js\"></script>b", "ab", {"CMW-URL-10"}},
        RemovalCase{"WwwPrefixedDomain", "a<iframe src=\"//www.evil.example/\"></iframe>b", "ab", {"CMW-URL-10"}},
        RemovalCase{"WhitelistedAnchorStays", "<a href=\"http://evil.example/ok\">t</a>",
                    "<a href=\"http://evil.example/ok\">t</a>", {}},
        RemovalCase{"BlackPieceBeatsWhitelist",
                    "<a href=\"http://fine.example/\" data-x=\"http://worse.example/\">t</a>", "", {"CMW-URL-30"}},
        // Two clean pieces: the text they make together is still tested.
        RemovalCase{"CleanPiecesFallThroughToWholeUrl",
                    "p<a href=\"http://one.example/x\" data=\"http://two.example/y\">t</a>q", "pq", {"CMW-URL-20"}},
        RemovalCase{"AdjacentTags",
                    "<img src=\"http://evil.example/a.gif\"><img src=\"http://worse.example/b.gif\">!", "!",
                    {"CMW-URL-10", "CMW-URL-30"}},
        RemovalCase{"BareUrl", "see http://worse.example/page now", "see  now", {"CMW-URL-30"}},
        RemovalCase{"BbcodeUrl", "x[url=http://evil.example/]click[/url]y", "xy", {"CMW-URL-10"}},
        RemovalCase{"CleanTagStays", "<a href=\"http://nice.example/\">t</a>", "<a href=\"http://nice.example/\">t</a>",
                    {}},
        RemovalCase{"SerializedLengthFollows", "s:45:\"<a href=\"http://evil.example/\">t</a> and more\";",
                    "s:9:\" and more\";", {"CMW-URL-10"}},
        RemovalCase{"EvalBase64WithBlackLink",
                    "<?php " + eval_chain("echo '<script src=\"http://evil.example/x\"></script>';") + " echo 1;",
                    "<?php  echo 1;", {"CMW-URL-10"}},
        RemovalCase{"EvalBase64WithCleanLinkStays",
                    "<?php " + eval_chain("echo '<a href=\"http://fine.example/\">x</a>';") + " echo 1;",
                    "<?php " + eval_chain("echo '<a href=\"http://fine.example/\">x</a>';") + " echo 1;", {}},
        RemovalCase{"UndecodableEvalStays", "<?php eval(base64_decode('abc' . 'de'));",
                    "<?php eval(base64_decode('abc' . 'de'));", {}}),
    [](const ::testing::TestParamInfo<RemovalCase>& param_info) { return param_info.param.name; });

TEST_F(UrlDbFixture, WithoutEntriesNothingIsRemoved) {
    const auto bl = black("bad line\n");
    std::string text = "<script src=\"http://evil.example/\"></script>";
    EXPECT_TRUE(bu::remove_black_urls(text, bl, nullptr).empty());
    EXPECT_EQ(text, "<script src=\"http://evil.example/\"></script>");
}

}  // namespace purivo_black_urls_test
