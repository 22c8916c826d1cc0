#include "cloud/http/log_text.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using http::server_text_for_log;

TEST(ServerTextForLog, EveryFormOfASecretIsTakenOutAndTheTextIsOneQuotedLine) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // Both secrets at once, as the clients hand them: the server identity and the
    // agent's token.
    const Case cases[] = {
        {"as sent", "X-Auth: ab/cd+e", R"("X-Auth: [redacted]")"},
        {"JSON-escaped slash", R"(X-Auth: ab\/cd+e)", R"("X-Auth: [redacted]")"},
        {"escaped twice or more", R"(ab\\\/cd+e ab\\/cd\\u002be)", R"("[redacted] [redacted]")"},
        {"JSON u-escapes, either case", R"(ab\u002Fcd\u002be or ab\u002fcd+e)", R"("[redacted] or [redacted]")"},
        {"%-encoded, either case, mixed", "ab%2Fcd%2Be ab%2fcd%2be ab/cd%2Be", R"("[redacted] [redacted] [redacted]")"},
        {"a line feed and a quote", "srv-1\nWARN forged: \"x\"", R"("[redacted]\nWARN forged: \"x\"")"},
        {"the identity JSON-escaped beside the token", R"({"h":"srv-1 ab\/cd+e"})",
         R"("{\"h\":\"[redacted] [redacted]\"}")"},
        {"a prefix alone is not the secret", "ab/cd srv-", R"("ab/cd srv-")"},
        {"nothing to take out", "busy", R"("busy")"},
        {"empty", "", R"("")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server_text_for_log(c.text, {"srv-1", "ab/cd+e"}), c.expected) << c.name;
    }
}

TEST(ServerTextForLog, NonAsciiAndBackslashSecretsInTheirJsonForms) {
    // "é" is written by a JSON encoder as \u00e9; a backslash as \\ (or as it is).
    EXPECT_EQ(server_text_for_log(R"(t\u00e9k and t\u00C9k)", {"t\xc3\xa9k"}), R"("[redacted] and t\\u00C9k")");
    EXPECT_EQ(server_text_for_log(R"(a\\b a\b a%5Cb)", {"a\\b"}), R"("[redacted] [redacted] [redacted]")");
    // "%" either as it is or %-encoded itself.
    EXPECT_EQ(server_text_for_log("50%25off 50%off", {"50%off"}), R"("[redacted] [redacted]")");
}

TEST(ServerTextForLog, LongTextsAreCutButNeverThroughASecret) {
    const std::string head(10, 'x');
    EXPECT_EQ(server_text_for_log(head + "tok-123 tail", {"tok-123"}, 12), "\"" + head + "[redacted]...\"");
    EXPECT_EQ(server_text_for_log(head + "tok-123 tail", {"tok-123"}, 10), "\"" + head + "...\"");
    // A cut never splits a character.
    EXPECT_EQ(server_text_for_log("\xc3\xa9\xc3\xa9", {}, 1), "\"\xc3\xa9...\"");
}

TEST(ServerTextForLog, AMarkerThatWouldSpellTheSecretAgainLeavesNothingOfTheText) {
    EXPECT_EQ(server_text_for_log("nothing here", {"", "tok"}), R"("nothing here")");
    // "d]x" replaced leaves "[redacted]x", which holds it again.
    EXPECT_EQ(server_text_for_log("d]xx", {"d]x"}), R"("[redacted]")");
    // The marker itself holds "d]".
    EXPECT_EQ(server_text_for_log("d]d]", {"d]"}), "");
    // Quoting writes a line feed as "\n", which is this secret.
    EXPECT_EQ(server_text_for_log("a\nb", {"\\n"}), R"("[redacted]")");
}

}  // namespace
