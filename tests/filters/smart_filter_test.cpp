/*
 * Checks how file content decides whether a file is scanned, skipped or given the EsusOnly kind,
 * and the reason reported with it. The samples go through decide, which cuts each one into the
 * pieces should_scan_smart expects. Two further tests cover the recognition of logs that open with
 * an immediate PHP exit, and the regex helper's answer when a match is aborted.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filters/filters.hpp"

namespace {

using filters::SmartDecision;
using filters::SmartFilterReason;
using Kind = filters::SmartDecision::Kind;

// What the prescan passes: the first 17 bytes, the content, the last two bytes.
SmartDecision decide(const std::string& ext, const std::string& content) {
    // Built on the first call and reused for all later samples, which works because the filter is
    // const and keeps nothing from one sample to the next.
    static const auto smart = filters::SmartFilter::create();
    const std::string head = content.substr(0, 17);
    std::optional<std::string_view> tail;
    // With fewer than two bytes, size() - 2 would wrap around and substr would throw, so the tail
    // stays empty. The view points into `content`, which outlives the call.
    if (content.size() >= 2) tail = std::string_view(content).substr(content.size() - 2);
    return smart.should_scan_smart(ext, head, content, tail);
}

TEST(SmartFilterTest, DecisionsOnContentSamples) {
    // The length of 18 is given because the bytes contain NULs, at which a plain literal would be
    // cut off. The filler bytes are unprintable and hold no text that could count as critical
    // content.
    const std::string jpeg_body = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01", 18) +
                                  std::string(64, '\x9c');
    // FF D9 is the JPEG end marker. Without it the last two bytes are filler, and the picture
    // counts as cut.
    const std::string jpeg = jpeg_body + "\xFF\xD9";
    // The literal is split after \x7F because the E that follows is a hex digit and would be read
    // as part of the escape.
    const std::string elf = std::string("\x7F" "ELF\x02\x01\x01\x00", 8) + std::string(40, '\0');
    struct Case {
        std::string name;
        std::string ext;
        std::string content;
        SmartDecision expected;
    };
    // The rows fix which rule wins. Critical content beats a complete JPEG or an ELF header, a
    // critical extension is enough even for four NUL bytes, and "zip" gives EsusOnly although the
    // content holds eval. The BASE64_DECODE row shows that the content search ignores case.
    const std::vector<Case> cases = {
        {"complete jpeg", "jpg", jpeg, {Kind::Skip, SmartFilterReason::NotInteresting}},
        {"jpeg with a cut tail", "jpg", jpeg_body, {Kind::Scan, SmartFilterReason::InterestingHeader}},
        {"php inside a jpeg", "jpg", jpeg_body + "<?php eval($_POST['x']); ?>\xFF\xD9",
         {Kind::Scan, SmartFilterReason::CriticalContent}},
        {"elf binary", "bin", elf, {Kind::Skip, SmartFilterReason::NotInteresting}},
        // The ELF header bytes would not count: the header test is skipped for ELF.
        {"elf with printable head", "", std::string("\x7F" "ELFabcdefghijklmnop", 20),
         {Kind::Skip, SmartFilterReason::NotInteresting}},
        {"elf calling system", "", elf + "system(", {Kind::Scan, SmartFilterReason::CriticalContent}},
        {"php in a .jpg", "jpg", "<?php echo 1; ?>", {Kind::Scan, SmartFilterReason::InterestingHeader}},
        {"shebang", "", "#!/bin/sh\n", {Kind::Scan, SmartFilterReason::InterestingHeader}},
        {"ten printable bytes", "dat", "abcdefghij\x01", {Kind::Scan, SmartFilterReason::InterestingHeader}},
        {"binary noise", "dat", std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8),
         {Kind::Skip, SmartFilterReason::NotInteresting}},
        {"binary with base64_decode", "dat", std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) + "BASE64_DECODE",
         {Kind::Scan, SmartFilterReason::CriticalContent}},
        {"critical extension", "js", std::string(4, '\0'), {Kind::Scan, SmartFilterReason::CriticalExtension}},
        {"zip is esus only", "zip", "<?php eval(1);", {Kind::EsusOnly, SmartFilterReason::NotInteresting}},
        {"htaccess as extension", "htaccess", "x", {Kind::Scan, SmartFilterReason::CriticalExtension}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = decide(c.ext, c.content);
        // Cast to int so that a failure prints a number; the reason is compared by name for the
        // same purpose.
        EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(c.expected.kind));
        EXPECT_EQ(filters::debug_name(got.reason), filters::debug_name(c.expected.reason));
    }
}

// Content and tail are optional. When both are missing the head alone decides, and two unprintable
// bytes are not enough for a scan.
TEST(SmartFilterTest, WithoutContentOnlyTheHeaderCounts) {
    const auto smart = filters::SmartFilter::create();
    EXPECT_EQ(smart.should_scan_smart("dat", std::string("\x01\x02", 2), std::nullopt, std::nullopt),
              (SmartDecision{Kind::Skip, SmartFilterReason::NotInteresting}));
    // A one-byte head cannot be a JPEG marker.
    EXPECT_EQ(smart.should_scan_smart("dat", "\xFF", std::nullopt, std::nullopt),
              (SmartDecision{Kind::Skip, SmartFilterReason::NotInteresting}));
    // A JPEG head with no tail at all is scanned.
    EXPECT_EQ(smart.should_scan_smart("dat", "\xFF\xD8", std::nullopt, std::nullopt),
              (SmartDecision{Kind::Scan, SmartFilterReason::InterestingHeader}));
    EXPECT_EQ(smart.critical_extensions.size(), 27u);
}

// The file has to start with the open tag, after white space at most, and the first statement has
// to be die or exit, closed by a semicolon. The argument may be absent or one plain quoted string;
// a "$" in it is refused even in single quotes. A wrong yes would take running code for dead log
// text, so doubtful forms give false.
TEST(DieGuardedLogTest, RecognisesImmediateExits) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"<?php die;", true},
        {"  \n<?PHP EXIT();\n[log lines]", true},
        {"<?php\r\n\tdie ;", true},
        {"<?php die('Access denied');", true},
        {"<?php die(\"x\" );", true},
        {"<?php die('a$b');", false},
        {"<?php die('mismatched\");", false},
        // Text to PHP while short_open_tag is off, its default.
        {"<? exit(1);", false},
        {"<?die; ?>", false},
        // Not PHP's white space after the open tag: no open tag at all.
        {"<?php\vdie;", false},
        {"<?php\fdie;", false},
        {"<?phpdie;", false},
        // The escaped quote does not end the string: system() runs before die does.
        {"<?php die('\\');'.system($_GET[1]).'');", false},
        {"<?php die", false},
        {"x<?php die;", false},
        {"<?php echo 1; die;", false},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(filters::is_die_guarded_log(text), expected);
    }
}

TEST(SmartFilterTest, AbortedMatchCountsAsNoMatch) {
    // A pathological pattern on a long subject hits the match limit: no match.
    auto code = pcre2_utils::Pcre2Code::create("(a+)+$", false, false, false, false);
    ASSERT_TRUE(code.has_value());
    // Forty a's can be split into groups in 2^39 ways, and the final "b" makes each of them fail,
    // so the search is cut short. The caller sees false, not an error.
    EXPECT_FALSE(filters::filter_match(*code, std::string(40, 'a') + "b"));
    // Shows that the pattern itself can match, so the false above comes from the subject.
    EXPECT_TRUE(filters::filter_match(*code, "aaa"));
}

}  // namespace
