// Edits of PHP serialized data against php-cli's own answers. golden/gen_serialized_edits.php,
// run by hand with php-cli, wrote golden/serialized_edits.txt: for every text and edit
// the bytes PHP's serialize() gives for the edited data, and whether unserialize()
// accepts the result. The edit primitive and the cleaning engine must give exactly
// those bytes, or refuse the edits that would cut through a string.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "purivo/clean.hpp"
#include "purivo/clean_edits.hpp"
#include "support/clean_db_writer.hpp"
#include "support/hex_bytes.hpp"

namespace purivo_serialized_golden_test {

namespace clean = purivo::clean;

struct SerializedEditCase {
    std::string name;
    std::string kind;  // inside, outside, across
    std::string text;
    std::string needle;
    std::string replacement;
    std::optional<std::string> expected;  // none: refused
    bool expected_unserialises = false;
    bool plain_splice_unserialises = false;
};

std::vector<SerializedEditCase> read_serialized_edit_cases() {
    const std::string path = std::string(MALVEX_PURIVO_GOLDEN_DIR) + "/serialized_edits.txt";
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::vector<SerializedEditCase> cases;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string field; std::getline(fields, field, '|');) f.push_back(field);
        if (f.size() != 8) {
            ADD_FAILURE() << "malformed golden line: " << line;
            continue;
        }
        cases.push_back({f[0], f[1], support::bytes_from_hex(f[2]), support::bytes_from_hex(f[3]),
                         support::bytes_from_hex(f[4]),
                         f[5] == "-" ? std::nullopt : std::optional(support::bytes_from_hex(f[5])), f[6] == "1",
                         f[7] == "1"});
    }
    EXPECT_GE(cases.size(), 1U);
    return cases;
}

// A pattern matching `bytes` literally.
std::string literal_pattern(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) {
            out += c;
        } else {
            static constexpr char HEX[] = "0123456789abcdef";
            out += "\\x";
            out += HEX[u >> 4];
            out += HEX[u & 0xF];
        }
    }
    return out;
}

TEST(SerializedEditsGolden, PrimitiveGivesPhpsBytesOrRefuses) {
    for (const auto& c : read_serialized_edit_cases()) {
        SCOPED_TRACE(c.name);
        const auto at = c.text.find(c.needle);
        ASSERT_NE(at, std::string::npos);
        // The golden file says why: the plain splice breaks every inside and across case.
        EXPECT_TRUE(c.expected_unserialises);
        EXPECT_EQ(c.plain_splice_unserialises, c.kind == "outside");
        const std::string plain = c.text.substr(0, at) + c.replacement + c.text.substr(at + c.needle.size());
        const auto edited = clean::try_apply_replacement(c.text, c.replacement, at, at + c.needle.size(), false);
        EXPECT_EQ(edited, c.expected);
        // The unchecked form never refuses: an edit across a string goes ahead as a
        // plain splice, touching no length.
        EXPECT_EQ(clean::apply_replacement(c.text, c.replacement, at, at + c.needle.size(), false),
                  c.expected.value_or(plain));
    }
}

TEST(SerializedEditsGolden, CleaningEngineKeepsTheDataReadable) {
    for (const auto& c : read_serialized_edit_cases()) {
        SCOPED_TRACE(c.name);
        // A replacement that holds the needle again would be applied until the pass limit.
        if (c.replacement.find(c.needle) != std::string::npos) continue;
        auto set = purivo::signatures::parse_tsv_signatures(
            support::clean_db_text({{.id = "S", .pattern = literal_pattern(c.needle), .replacement = c.replacement}}),
            false);
        ASSERT_TRUE(set.has_value());
        const auto out = clean::clean_content(c.text, "/home/u/www/options.php", set->signatures, false, false);
        if (c.expected) {
            EXPECT_EQ(out.content, c.expected);
            EXPECT_EQ(out.matched.size(), 1U);
        } else {
            EXPECT_EQ(out.content, c.text);
            EXPECT_TRUE(out.matched.empty());
            EXPECT_TRUE(out.matched_unchanged);
        }
    }
}

}  // namespace purivo_serialized_golden_test
