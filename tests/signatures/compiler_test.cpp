/*
 * Checks how signature texts of the form delimiter, body, delimiter, flags become PCRE2 code,
 * mostly by matching subjects against the result. compile_skanvor_pattern_impl splits off
 * delimiters and flags and compiles the body, or falls back to the whole text when the form does
 * not fit. compile_signature_with_id first adds an empty group named X plus the id, so that a
 * match can be traced to its signature, and returns the code with its name, id and category.
 */
#include "signatures/compiler.hpp"

#include <pcre2.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace {

using signatures::compiler::CompileError;
using signatures::compiler::compile_signature_with_id;
using signatures::compiler::compile_skanvor_pattern_impl;

// A matching error is recorded as a test failure and then returned as false, so the calling loop
// carries on with its remaining cases.
bool matches(const pcre2_utils::Pcre2Code& code, std::string_view subject) {
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    auto result = code.is_match(ctx, subject);
    EXPECT_TRUE(result.has_value());
    return result.value_or(false);
}

// PCRE2 numbers groups from 1 and returns a negative error code for an unknown name, so callers
// test for a result above 0.
int group_number(const pcre2_utils::Pcre2Code& code, const std::string& name) {
    return pcre2_substring_number_from_name(code.raw(), reinterpret_cast<PCRE2_SPTR>(name.c_str()));
}

// Flags replace the defaults and do not add to them: "~a.b~" has dot-all on, while "~a.b~i" has it
// off and fails on a line feed. An unaccepted flag makes the delimiters and flags part of the
// pattern, so "~eval~q" no longer matches "eval" but finds "~EVAL~Q" without regard to case.
TEST(CompileSkanvorPattern, OptionsAndBodyShowInWhatMatches) {
    struct Case {
        std::string pattern;
        std::string subject;
        bool matches;
    };
    const std::vector<Case> cases = {
        // Empty flags: caseless, multi-line and dot-all all on.
        {"~eval~", "EVAL", true},
        {"~a.b~", "a\nb", true},
        {"~^b~", "a\nb", true},
        // "i" alone: caseless only.
        {"~eval~i", "EVAL", true},
        {"~a.b~i", "A\nB", false},
        {"~a.b~i", "AxB", true},
        {"~^b~i", "a\nb", false},
        {"~a.b~s", "a\nb", true},
        {"~a.b~s", "A\nB", false},
        {"~^b~m", "a\nb", true},
        {"~^B~m", "a\nb", false},
        // The other accepted letters switch nothing on, x (extended) included.
        {"~eval~x", "EVAL", false},
        {"~eval~x", "eval", true},
        {"~a b~x", "a b", true},
        {"~a.b~ADJSUXnux", "a\nb", false},
        {"~a.b~ADJSUXnux", "A.B", false},
        {"~a.b~ADJSUXnux", "axb", true},
        // Anything else after the closing delimiter: the whole text, all options on.
        {"~eval~q", "eval", false},
        {"~eval~q", "x ~EVAL~Q y", true},
        {"~eval~ i", "eval", false},
        {"~eval~ i", "~EVAL~ I", true},
        {"~eval~1", "eval", false},
        {"~a~\xC3\xA9", "a", false},
        // The last occurrence closes.
        {"/a/b/i", "A/B", true},
        {"/a/b/i", "ab", false},
        {"~a~b~ms", "a~b", true},
        {"~a~b~ms", "A~B", false},
        // Every delimiter of the set; bracket pairs are not delimiters.
        {"#a.b#", "A\nB", true},
        {"!x!i", "X", true},
        {"%x%", "X", true},
        {"(a)i", "a", false},
        {"(a)i", "AI", true},
        // Degenerate forms are compiled whole.
        {"~~", "~~", true},
        {"~~", "x", false},
        {"~~i", "~~I", true},
        {"~~i", "x", false},
        {"~", "~", true},
        {"~", "a", false},
        {"eval", "EVAL", true},
        {"a.b", "A\nB", true},
        {"^b", "a\nb", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "pattern " << c.pattern << " subject " << c.subject);
        auto code = compile_skanvor_pattern_impl(c.pattern);
        ASSERT_TRUE(code.has_value()) << code.error().to_string();
        ASSERT_NE(*code, nullptr);
        EXPECT_EQ(matches(**code, c.subject), c.matches);
    }
}

TEST(CompileSkanvorPattern, ErrorsCarryTheirDisplayText) {
    auto empty = compile_skanvor_pattern_impl("");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().kind, CompileError::Kind::EmptyPattern);
    EXPECT_EQ(empty.error().to_string(), "Empty pattern");
    EXPECT_EQ(fmt::format("{}", empty.error()), "Empty pattern");

    struct Case {
        std::string pattern;
        std::string compiled;  // the text PCRE2 is given
        bool caseless, multiline, dotall;
    };
    const std::vector<Case> cases = {
        {"~a(~i", "a(", true, false, false},
        {"(", "(", true, true, true},
        {"~a(~q", "~a(~q", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        // Compiling the expected text directly yields the error to compare with, so PCRE2's
        // wording is not fixed here. The options must fit the case: "~a(~i" is compiled as "a("
        // with caseless alone, while "~a(~q" stays whole with all three on.
        auto expected = pcre2_utils::Pcre2Code::create(c.compiled, c.caseless, c.multiline, c.dotall, true);
        ASSERT_FALSE(expected.has_value());
        auto code = compile_skanvor_pattern_impl(c.pattern);
        ASSERT_FALSE(code.has_value());
        EXPECT_EQ(code.error().kind, CompileError::Kind::CompileFailed);
        EXPECT_EQ(code.error().detail, expected.error().to_string());
        EXPECT_EQ(code.error().to_string(), "Failed to compile pattern: " + expected.error().to_string());
        EXPECT_TRUE(code.error().to_string().starts_with(
            "Failed to compile pattern: PCRE2 compile error at offset "));
        EXPECT_EQ(fmt::format("{}", code.error()), code.error().to_string());
    }
}

// The limit counts bytes, and a character that would cross it is dropped whole. With 57 letters
// and "bb" in front, a two-byte character starts at offset 59 and would end past 60, so 59 bytes
// are shown; after a single "b" it ends exactly at 60 and stays.
TEST(CompileSkanvorPattern, TraceShowsAtMostSixtyBytesWithoutSplittingCharacters) {
    const std::string a57(57, 'a');
    struct Case {
        std::string body;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"eval", "eval"},
        {std::string(60, 'a'), std::string(60, 'a')},
        {std::string(61, 'a'), std::string(60, 'a')},
        {a57 + "bb\xC3\xA9z", a57 + "bb"},            // 2-byte character at bytes 59-60
        {a57 + "b\xE2\x82\xAC", a57 + "b"},           // 3-byte character at bytes 58-60
        {a57 + "\xF0\x9F\x98\x80z", a57},              // 4-byte character at bytes 57-60
        {a57 + "b\xC3\xA9z", a57 + "b\xC3\xA9"},      // ends right at byte 60
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // A new capture for each case keeps a message from an earlier pattern from satisfying the
        // check.
        support::LogCapture log("signatures::compiler=trace");
        auto code = compile_skanvor_pattern_impl("~" + c.body + "~");
        ASSERT_TRUE(code.has_value()) << code.error().to_string();
        // The JIT value is read from the compiled code, so the check holds whether or not JIT is
        // available.
        EXPECT_TRUE(log.has_message(
            fmt::format("Compiled pattern with JIT={}: {}", (*code)->jit() ? "true" : "false", c.shown)))
            << log.lines();
    }
}

// The group must not turn a degenerate pattern into a valid delimited one. Placed between the
// tildes of "~~i" it would form a body that matches any subject, so that text is kept whole and
// "x" must not match. The largest ids show that the group name carries the full 64-bit value in
// decimal.
TEST(CompileSignatureWithId, IdGroupGoesAtTheEndOfTheBodyOrOfTheWholeText) {
    struct Case {
        std::string pattern;
        std::uint64_t id;
        std::string subject;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"~abc~msi", 42, "xABCx", true},
        {"~a~b~ms", 2, "a~b", true},
        {"abc", 5, "ABC", true},
        {"~", 3, "~", true},
        {"~~i", 3, "~~I", true},
        {"~~i", 3, "x", false},
        // "n" is not accepted here: the group follows the flags, so the whole text with
        // its tildes is compiled.
        {"~abc~n", 1, "abc", false},
        {"~abc~n", 1, "~ABC~N", true},
        {"~abc~i", 4294967295ULL, "ABC", true},
        {"~abc~i", std::numeric_limits<std::uint64_t>::max(), "ABC", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pattern << " id " << c.id);
        auto sig = compile_signature_with_id(c.pattern, c.id, std::nullopt, 0);
        ASSERT_TRUE(sig.has_value()) << sig.error().to_string();
        const auto& code = *sig->code;
        EXPECT_EQ(matches(code, c.subject), c.matches);
        const int group = group_number(code, fmt::format("X{}", c.id));
        ASSERT_GT(group, 0);
        if (c.matches) {
            auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
            auto caps = code.captures(ctx, c.subject);
            ASSERT_TRUE(caps.has_value() && caps->has_value());
            const auto& groups = **caps;
            ASSERT_GT(groups.size(), static_cast<std::size_t>(group));
            // An empty string means the group took part in the match; a group that did not would
            // have no value. That difference is what makes the id readable from a match.
            EXPECT_EQ(groups[static_cast<std::size_t>(group)], std::optional<std::string>(""));
        }
    }
}

// compile_skanvor_pattern_impl rejects an empty text, but here the id group is added first, so
// there is something to compile. The loop includes the end of the subject: "ab\nc" has offsets 0
// to 4, and each gives a match of zero length.
TEST(CompileSignatureWithId, EmptyPatternMatchesAtEveryOffset) {
    auto sig = compile_signature_with_id("", 7, std::nullopt, 0);
    ASSERT_TRUE(sig.has_value()) << sig.error().to_string();
    EXPECT_GT(group_number(*sig->code, "X7"), 0);
    const std::string subject = "ab\nc";
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    for (std::size_t start = 0; start <= subject.size(); ++start) {
        SCOPED_TRACE(start);
        auto caps = sig->code->captures_with_offsets_at(ctx, subject, start);
        ASSERT_TRUE(caps.has_value() && caps->has_value());
        ASSERT_FALSE((*caps)->offsets.empty());
        EXPECT_EQ((*caps)->offsets[0], std::optional<pcre2_utils::OffsetPair>({start, start}));
    }
}

// The pattern field keeps the text as it was passed in, without the added id group. A missing name
// becomes "unknown".
TEST(CompileSignatureWithId, FieldsOfTheResult) {
    auto unnamed = compile_signature_with_id("~abc~msi", 42, std::nullopt, 3);
    ASSERT_TRUE(unnamed.has_value());
    EXPECT_EQ(unnamed->name, "unknown");
    EXPECT_EQ(unnamed->pattern, "~abc~msi");
    EXPECT_TRUE(unnamed->group_ids.empty());
    EXPECT_EQ(unnamed->id, 42U);
    EXPECT_EQ(unnamed->category, 3);
    ASSERT_NE(unnamed->code, nullptr);

    auto named = compile_signature_with_id("eval", 9, "Backdoor.Eval", 4);
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->name, "Backdoor.Eval");
    EXPECT_EQ(named->pattern, "eval");
    EXPECT_EQ(named->id, 9U);
    EXPECT_EQ(named->category, 4);
}

TEST(CompileSignatureWithId, CompileErrorIsPassedOn) {
    auto sig = compile_signature_with_id("~a(~i", 1, std::nullopt, 0);
    ASSERT_FALSE(sig.has_value());
    EXPECT_EQ(sig.error().kind, CompileError::Kind::CompileFailed);
    EXPECT_TRUE(sig.error().to_string().starts_with(
        "Failed to compile pattern: PCRE2 compile error at offset "));
}

}  // namespace
