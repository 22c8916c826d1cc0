/*
 * Checks that a rescan mode can be read from its name or its number and is printed under its name.
 * Names are matched in any case, but the text is not trimmed, and anything else gives an error
 * that quotes the input and lists the valid names.
 */
#include "quickmarkscan/config.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quickmarkscan::config::parse_rescan_mode;
using quickmarkscan::config::RescanMode;

TEST(RescanModeTest, ParsesNamesAndNumbersInAnyCase) {
    struct Case {
        std::string text;
        std::optional<RescanMode> expected;  // nothing: the invalid-mode error
    };
    // The numbers follow the enum and not the order of the error text: 0 is NONE, 1 is ALL and 2
    // is SUSPICIOUS, so 3 is the first one out of range. The leading blank in " all" makes it
    // invalid.
    const std::vector<Case> cases = {
        {"suspicious", RescanMode::SUSPICIOUS}, {"Suspicious", RescanMode::SUSPICIOUS},
        {"2", RescanMode::SUSPICIOUS},          {"none", RescanMode::NONE},
        {"0", RescanMode::NONE},                {"ALL", RescanMode::ALL},
        {"1", RescanMode::ALL},                 {"3", std::nullopt},
        {"", std::nullopt},                     {" all", std::nullopt},
        {"Bogus", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_rescan_mode(c.text);
        if (c.expected) {
            ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
            EXPECT_EQ(*parsed, *c.expected);
        } else {
            ASSERT_FALSE(parsed.has_value());
            // The input is shown as entered, not upper-cased.
            EXPECT_EQ(parsed.error().to_string(),
                      "Invalid rescan mode '" + c.text + "'. Valid values: NONE, ALL, SUSPICIOUS");
        }
    }
}

TEST(RescanModeTest, PrintsItsNameAndRoundTrips) {
    for (const auto mode : {RescanMode::NONE, RescanMode::ALL, RescanMode::SUSPICIOUS}) {
        const std::string name(to_string(mode));
        SCOPED_TRACE(name);
        // A printed mode must be accepted by the parser, so the two name lists have to change
        // together.
        EXPECT_EQ(parse_rescan_mode(name), mode);
    }
    EXPECT_EQ(to_string(RescanMode::NONE), "NONE");
    EXPECT_EQ(to_string(RescanMode::ALL), "ALL");
    EXPECT_EQ(to_string(RescanMode::SUSPICIOUS), "SUSPICIOUS");
    // Ties the enum's value to the "2" accepted as text above.
    EXPECT_EQ(static_cast<int>(RescanMode::SUSPICIOUS), 2);
}

}  // namespace
