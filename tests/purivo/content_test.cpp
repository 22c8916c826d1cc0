/*
 * Checks which derived views of a PHP text a ContentObject offers: normalised, decoded, decoded
 * then normalised, base64-expanded and goto-unwrapped. The constructor takes the raw text, a
 * switch for the costlier views and, optionally, a decoder function; the tests pass either the
 * real decoder or a small lambda with a known answer. Apart from the normalised view, a view is an
 * optional that stays empty when it does not apply.
 */
#include "purivo/content.hpp"

#include <gtest/gtest.h>

#include <string>

namespace content_view_test {

using purivo::content::ContentObject;

// The marker is readable only after decoding, so finding it in a view proves that the payload was
// unpacked.
constexpr const char* EVAL_BASE64 = "<?php\neval(base64_decode('ZWNobyAiUEFZTE9BRC1NQVJLRVIiOw=='));\n";

// Each round adds a jump to the label right after the next echo. A pad_to of 0 adds no padding;
// otherwise the result is exactly pad_to bytes long. With 3 gotos the code takes 99 bytes, so a
// pad_to of 300 adds "//" and 199 filler characters.
std::string goto_file(std::size_t gotos, std::size_t pad_to) {
    std::string text = "<?php\nfunction f() {\n";
    for (std::size_t i = 0; i < gotos; ++i) {
        text += "goto L" + std::to_string(i) + ";\necho " + std::to_string(i) + ";\nL" + std::to_string(i) + ":\n";
    }
    text += "echo 'done';\n}\n";
    // A trailing comment that the unwrapper's comment stripping drops, so that the
    // view differs from the file.
    if (text.size() < pad_to) text += "//" + std::string(pad_to - text.size() - 2, 'x');
    return text;
}

TEST(ContentViews, SwitchOffBuildsOnlyTheNormalisedViews) {
    // A working decoder is passed on purpose: the missing decoded views are then due to the switch
    // alone.
    const ContentObject obj(EVAL_BASE64, false, purivo::content::extended_decode());
    EXPECT_FALSE(obj.normalized().empty());
    EXPECT_FALSE(obj.decoded());
    EXPECT_FALSE(obj.decoded_normalized());
    EXPECT_TRUE(obj.base64_expanded());
    // Five gotos are above the minimum of three, so the count is not what keeps this view away.
    EXPECT_FALSE(ContentObject(goto_file(5, 0), false).goto_unwrapped());
}

TEST(ContentViews, DecodedViewIsTheSandboxsPayload) {
    const ContentObject obj(EVAL_BASE64, true, purivo::content::extended_decode());
    ASSERT_TRUE(obj.decoded());
    EXPECT_NE(obj.decoded()->text.find("echo \"PAYLOAD-MARKER\""), std::string::npos) << obj.decoded()->text;
    ASSERT_TRUE(obj.decoded_normalized());
    EXPECT_NE(obj.decoded_normalized()->find("PAYLOAD-MARKER"), std::string::npos);
    // Built once: the same object comes back.
    EXPECT_EQ(&*obj.decoded(), &*obj.decoded());
}

// A decoder that returns its input unchanged, or an empty string, gives no decoded view. The count
// of 1 after three requests shows that a negative outcome is remembered too, and that the
// normalised variant shares the same decoding.
TEST(ContentViews, NoDecodedViewWhenDecodingGivesNothingNew) {
    int calls = 0;
    const std::string raw = "<?php echo 1;";
    const auto same = [&calls](std::string_view text) {
        ++calls;
        return std::optional<std::string>(std::string(text));
    };
    const ContentObject obj(raw, true, same);
    EXPECT_FALSE(obj.decoded());
    EXPECT_FALSE(obj.decoded_normalized());
    EXPECT_FALSE(obj.decoded());
    EXPECT_EQ(calls, 1);
    const ContentObject empty(raw, true, [](std::string_view) { return std::optional<std::string>(""); });
    EXPECT_FALSE(empty.decoded());
    // Plain code through the real decoder has no decoded form either.
    EXPECT_FALSE(ContentObject(raw, true, purivo::content::extended_decode()).decoded());
}

TEST(ContentViews, DecodedTextIsValidUtf8) {
    const ContentObject obj("<?php x();", true,
                            [](std::string_view) { return std::optional<std::string>("<?php \xff\xfe y();"); });
    ASSERT_TRUE(obj.decoded());
    // Each invalid byte becomes its own U+FFFD, written EF BF BD in UTF-8, so two bad bytes give
    // two replacement characters.
    EXPECT_EQ(obj.decoded()->text, "<?php \xEF\xBF\xBD\xEF\xBF\xBD y();");
}

TEST(ContentViews, Base64ExpandedNeedsBothWords) {
    EXPECT_FALSE(ContentObject("<?php echo base64_decode('aGk=');", false).base64_expanded());
    EXPECT_FALSE(ContentObject("<?php eval($x);", false).base64_expanded());
    // No decoder is passed and the switch is off: this view depends on neither.
    const ContentObject obj(EVAL_BASE64, false);
    ASSERT_TRUE(obj.base64_expanded());
    EXPECT_NE(*obj.base64_expanded(), obj.normalized());
}

TEST(ContentViews, GotoUnwrappedLimits) {
    struct Case {
        std::size_t gotos;
        std::size_t size;
        bool present;
    };
    // The first pair differs only in the number of gotos and puts the minimum at 3. The second
    // differs by one byte and shows that the size limit is inclusive.
    const Case cases[] = {
        {2, 300, false},
        {3, 300, true},
        {40, purivo::content::GOTO_UNWRAP_MAX_RAW, true},
        {40, purivo::content::GOTO_UNWRAP_MAX_RAW + 1, false},
    };
    for (const auto& c : cases) {
        const std::string text = goto_file(c.gotos, c.size);
        SCOPED_TRACE(testing::Message() << c.gotos << " gotos, " << text.size() << " bytes");
        // Guards the test itself: if the generated text missed its size, the boundary cases would
        // check nothing.
        ASSERT_EQ(text.size(), c.size);
        const ContentObject obj(text, true);
        EXPECT_EQ(obj.goto_unwrapped().has_value(), c.present);
    }
}

// The normalised view is a plain string, so for empty input it is empty rather than absent.
TEST(ContentViews, EmptyTextHasOnlyAnEmptyNormalisedView) {
    const ContentObject obj("", true, purivo::content::extended_decode());
    EXPECT_EQ(obj.normalized(), "");
    EXPECT_FALSE(obj.decoded());
    EXPECT_FALSE(obj.decoded_normalized());
    EXPECT_FALSE(obj.base64_expanded());
    EXPECT_FALSE(obj.goto_unwrapped());
}

}  // namespace content_view_test
