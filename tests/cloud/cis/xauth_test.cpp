/*
 * Checks how a token source reads its file: surrounding white space is trimmed, the rest must be
 * three non-empty base64url segments, and failures carry a kind, the path and a printable text.
 * The tests write small files into a temporary directory and read them through one source object,
 * which must go back to the disk on each call.
 */
#include "cloud/cis/xauth.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using cis::xauth::XAuthError;
using cis::xauth::XAuthTokenSource;

TEST(XAuthTokenSourceTest, ReadsAndChecksTheTokenFile) {
    struct Case {
        std::string name;
        std::string content;
        std::optional<std::string> token;   // expected token, or
        // Default for the rows whose text is readable but malformed; not looked at where a token
        // is expected.
        XAuthError::Kind kind = XAuthError::Kind::NotJwt;
    };
    // Trailing = padding is accepted, as are - and _, while + belongs to plain base64 and is
    // refused. The bad byte in the last row gives Unreadable, not NotJwt, so the encoding error
    // takes precedence over the segment check.
    const std::vector<Case> cases = {
        {"token with newline", "eyJhbGci.eyJzdWIi.c2ln-_==\n", "eyJhbGci.eyJzdWIi.c2ln-_=="},
        {"surrounding white space", " \t aA0.bB1.cC2 \r\n", "aA0.bB1.cC2"},
        {"empty segment", "a..c\n", std::nullopt},
        {"empty last segment", "a.b.\n", std::nullopt},
        {"two segments", "a.b\n", std::nullopt},
        {"four segments", "a.b.c.d\n", std::nullopt},
        {"space inside", "a.b c.d\n", std::nullopt},
        {"plus sign", "a.b+.c", std::nullopt},
        {"only white space", " \n\t\n", std::nullopt, XAuthError::Kind::Empty},
        {"empty file", "", std::nullopt, XAuthError::Kind::Empty},
        {"invalid UTF-8", "a.b.\xff", std::nullopt, XAuthError::Kind::Unreadable},
    };
    const support::TempDir dir;
    const XAuthTokenSource source{dir.path() / "vxid-token"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::write_file(source.path, c.content);
        const auto result = source.read();
        if (c.token) {
            ASSERT_TRUE(result.has_value()) << result.error().to_string();
            EXPECT_EQ(*result, *c.token);
        } else {
            ASSERT_FALSE(result.has_value()) << *result;
            EXPECT_EQ(result.error().kind, c.kind);
            EXPECT_EQ(result.error().path, source.path);
        }
    }
}

TEST(XAuthTokenSourceTest, ErrorTextsAndRereading) {
    const support::TempDir dir;
    const XAuthTokenSource source{dir.path() / "vxid-token"};
    const std::string path = source.path.string();

    // Nothing has been written yet, so the read fails in the system and the text ends with the
    // system's message for a missing file.
    const auto missing = source.read();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, XAuthError::Kind::Unreadable);
    EXPECT_EQ(missing.error().to_string(), "cannot read " + path + ": No such file or directory");

    support::write_file(source.path, "\n");
    EXPECT_EQ(source.read().error().to_string(), path + " is empty");
    support::write_file(source.path, "a.b\n");
    EXPECT_EQ(source.read().error().to_string(), path + " does not contain a JWT (want 3 base64url segments)");

    // Repaired on disk: the next read sees it.
    support::write_file(source.path, "a.b.c\n");
    // value_or turns a failed read into an empty string, which then shows up as a mismatch.
    EXPECT_EQ(source.read().value_or(""), "a.b.c");
}

TEST(XAuthTokenSourceTest, DefaultSource) {
    EXPECT_EQ(XAuthTokenSource::default_source().path, "/var/vardexpro/vxid-token");
}

}  // namespace
