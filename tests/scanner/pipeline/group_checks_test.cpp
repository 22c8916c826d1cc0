/*
 * Checks how a view of file text is searched for malware signatures, using small hand-built
 * signature databases. The tests compile patterns through sig(), put them in database families or
 * exception lists, run a check and compare the returned Detection field by field. They start at
 * the per-family front ends, go on to list order and candidate sets, and then to the matching of a
 * single signature with its exceptions and merged branches. Several tests also read the log, so
 * the LogCapture has to exist before the check runs.
 */
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pcre2_utils/pcre2_utils.hpp"
#include "scanner/detection.hpp"
#include "scanner/scanner.hpp"
#include "signatures/compiler.hpp"
#include "signatures/loader.hpp"
#include "support/log_capture.hpp"
#include "utils/bitset.hpp"
#include "scanner/pipeline/group_checks.hpp"

namespace {

using scanner::Scanner;
using scanner::detection::Detection;
using scanner::detection::DetectionCategory;
using signatures::compiler::CompiledSignature;
using signatures::loader::SignatureDatabase;
using signatures::loader::SignatureList;

// A pattern that does not compile records a non-fatal failure and yields an empty signature, so
// the test carries on and is still reported as failed. The name is built from the id in decimal,
// which lets a test expect "Sig.3" for id 3.
CompiledSignature sig(std::string_view pattern, std::uint64_t id, std::uint8_t category = 0) {
    auto compiled = signatures::compiler::compile_signature_with_id(pattern, id, fmt::format("Sig.{}", id), category);
    if (!compiled) {
        ADD_FAILURE() << "cannot compile " << pattern << ": " << compiled.error().to_string();
        return {};
    }
    return std::move(*compiled);
}

// Keeps the order of the list, which matters because a family is searched by position and not by
// id. The signatures all get category 0.
SignatureList sigs(const std::vector<std::pair<std::string, std::uint64_t>>& list) {
    SignatureList out;
    for (const auto& [pattern, id] : list) out.push_back(sig(pattern, id));
    return out;
}

// The size is passed separately from the set bits, so a set can be made larger than the family it
// is used with. Indices in the list must be below size.
utils::BitSet bits(std::size_t size, const std::vector<std::size_t>& set) {
    utils::BitSet out(size);
    for (std::size_t i : set) out.set(i);
    return out;
}

// The closing newline is part of the expected text. It pins the end of the message, so a pattern
// logged with even one byte too many does not match.
std::string trace_line(std::string_view message) { return fmt::format("TRACE scanner: {}\n", message); }

// Since the view matches in all families, a front end that read the wrong one would still find
// something, but with a foreign id. The category numbers given to sig() come back as
// DetectionCategory values: 0 as PhpMalware, 1 as JsMalware, 2 as Phishing, 3 as Adware and 4 as
// Suspicious.
TEST(GroupCheckFrontEnds, EachSearchesItsOwnFamilyWithItsCategory) {
    // Every family holds a signature that matches the view, each with its own id.
    SignatureDatabase db;
    db.flex_db_she = {sig("~needle~", 1, 0)};
    db.js_vir_sig = {sig("~needle~", 2, 1)};
    db.sus_db = {sig("~needle~", 3, 4)};
    db.cron_db = {sig("~needle~", 4, 0)};
    db.adware_sig = {sig("~needle~", 5, 3)};
    db.phishing_sig = {sig("~needle~", 6, 2)};
    db.db_she = {sig("~needle~", 90, 0)};      // read by no check
    db.x_js_vir_sig = {sig("~needle~", 91, 1)};  // read by no check

    using Check = std::function<std::optional<Detection>(std::string_view, const SignatureDatabase&)>;
    // The lambdas give the front ends one signature: four of them take a candidate set, passed as
    // null here, while the adware and phishing checks have no such parameter.
    struct Case {
        const char* name;
        Check check;
        std::uint64_t id;
        DetectionCategory category;
    };
    const std::vector<Case> cases = {
        {"php", [](auto v, const auto& d) { return scanner::check_php_malware_first(v, d, nullptr); }, 1,
         DetectionCategory::PhpMalware},
        {"js", [](auto v, const auto& d) { return scanner::check_js_malware_first(v, d, nullptr); }, 2,
         DetectionCategory::JsMalware},
        {"suspicious", [](auto v, const auto& d) { return scanner::check_suspicious_first(v, d, nullptr); }, 3,
         DetectionCategory::Suspicious},
        {"cron", [](auto v, const auto& d) { return scanner::check_cron_first(v, d, nullptr); }, 4,
         DetectionCategory::PhpMalware},
        {"adware", [](auto v, const auto& d) { return scanner::check_adware_first(v, d); }, 5,
         DetectionCategory::Adware},
        {"phishing", [](auto v, const auto& d) { return scanner::check_phishing_first(v, d); }, 6,
         DetectionCategory::Phishing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = c.check("hay needle hay", db);
        ASSERT_TRUE(found.has_value());
        // The whole struct is compared, so fields left at their defaults are checked too. In "hay
        // needle hay" the match starts at offset 4 and is 6 bytes long.
        Detection expected;
        expected.signature_id = c.id;
        expected.signature_name = fmt::format("Sig.{}", c.id);
        expected.match_offset = 4;
        expected.match_length = 6;
        expected.category = c.category;
        EXPECT_EQ(*found, expected);  // nothing but the signature and match fields is set
        EXPECT_FALSE(c.check("hay only", db).has_value());
    }
}

// The first signature in the family that matches wins, wherever its match lies. Without
// candidates, 100 fails and 101 matches "late" at offset 21, so 102 is not reported although
// "early" stands at offset 0.
TEST(CheckSignaturesFirst, ListOrderAndCandidateSetDecide) {
    // "early" sits at the start of the view, "late" at its end.
    const SignatureList family =
        sigs({{"~nowhere~", 100}, {"~late~", 101}, {"~early~", 102}, {"~early~", 103}});
    const std::string view = "early text text text late";
    SignatureDatabase db;

    struct Case {
        const char* name;
        // nullopt becomes a null pointer, meaning that the whole family is tried. A set that is
        // present but has no bits means the opposite: nothing is tried.
        std::optional<utils::BitSet> candidates;
        std::optional<std::uint64_t> id;
    };
    const std::vector<Case> cases = {
        {"no candidate set: list order beats text position", std::nullopt, 101},
        {"empty candidate set of size 0", utils::BitSet(), std::nullopt},
        {"candidate set with no bit set", utils::BitSet(4), std::nullopt},
        {"lowest set bit first", bits(4, {2, 3}), 102},
        {"only the set bits are tried", bits(4, {0, 3}), 103},
        {"bit at the family's end", bits(5, {4}), std::nullopt},
        {"bits beyond the family's end", bits(64, {0, 9, 40}), std::nullopt},
        {"bits inside and beyond", bits(64, {3, 9}), 103},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const support::LogCapture log("trace");
        auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
        const auto found =
            scanner::check_signatures_first_ctx(view, family, db, c.candidates ? &*c.candidates : nullptr, ctx);
        ASSERT_EQ(found.has_value(), c.id.has_value());
        if (found) {
            EXPECT_EQ(found->signature_id, *c.id);
        } else {
            // No signature that could match was run.
            EXPECT_FALSE(log.contains("Pattern match")) << log.lines();
        }
    }

    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    EXPECT_FALSE(scanner::check_signatures_first_ctx(view, SignatureList{}, db, nullptr, ctx).has_value());
}

// A match is dropped when an exception matches the text around it, and the search then resumes one
// byte after the start of the dropped match, on the same whole view. The dashes "-*" show this:
// matches at offsets 0 to 10 still have the leading "Q" in their window, and the one at 11 is the
// first without it, leaving 120 - 11 = 109 bytes. Resuming at the end of a dropped match would
// skip it.
TEST(MatchSignatureWithOffset, ExceptionDropsSearchOnThroughTheWholeView) {
    // The first "evil" is at offset 10, right behind "safe_call(". The second is at 16 + 80 = 96,
    // and the dashes keep the call out of its window.
    const std::string covered = "safe_call(evil);" + std::string(80, '-') + "evil--";
    const std::string look_behind = "Q---------aa" + std::string(20, '-') + "a---";
    struct Case {
        const char* name;
        std::string view;
        std::string pattern;
        std::vector<std::string> exceptions;
        std::optional<std::size_t> offset;
        std::size_t length;
    };
    const std::vector<Case> cases = {
        {"no exception matches", covered, "~evil~", {"~nothing~"}, 10, 4},
        {"covered first match, uncovered second", covered, "~evil~", {"~nothing~", "~safe_call\\(~"}, 96, 4},
        {"every match covered", "safe_call(evil) evil", "~evil~", {"~evil~"}, std::nullopt, 0},
        // Searching a slice from the next byte would see no "a" before offset 11.
        {"look-behind keeps its meaning", look_behind, "~(?<!a)a~s", {"~\\AQ~s"}, 32, 1},
        // A slice from offset 11 would be matched by "^" and escape the exception.
        {"anchor keeps its meaning", std::string(12, 'a') + "!", "~^a~s", {"~\\Aa{12}!~s"}, std::nullopt, 0},
        {"empty matches advance one byte", "Q" + std::string(119, '-'), "~-*~s", {"~\\AQ~s"}, 11, 109},
        {"empty match at the last byte", "Q", "~x*~s", {"~\\AQ~s"}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignatureDatabase db;
        // Exception ids start at 500, so they cannot be confused with the reported id 7.
        for (std::size_t i = 0; i < c.exceptions.size(); ++i) db.except_flex.push_back(sig(c.exceptions[i], 500 + i));
        auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
        const auto found = scanner::match_signature_with_offset_ctx(c.view, sig(c.pattern, 7), db, ctx);
        ASSERT_EQ(found.has_value(), c.offset.has_value()) << (found ? found->match_offset : 0);
        if (found) {
            EXPECT_EQ(found->match_offset, *c.offset);
            EXPECT_EQ(found->match_length, c.length);
            EXPECT_EQ(found->signature_id, 7u);
        }
    }
}

// The window starts 10 bytes before the match, or at the start of the view if that is nearer, and
// is cut off at the end of the view. A match at 100 gives [90, 120); one at 5 gives [0, 70).
TEST(MatchSignatureWithOffset, ExceptionWindowSurroundsTheMatch) {
    // 120 bytes, no two windows alike; the signature matches the one "#".
    std::string view;
    for (std::size_t i = 0; i < 120; ++i) view.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[i % 36]);
    struct Case {
        std::size_t match_at;
        std::size_t from;
        std::size_t to;
        bool dropped;  // an exception matching exactly view[from, to) drops the match
    };
    // Beside each exact window stand ranges with one edge moved by a byte. These must not drop the
    // match, which fixes both edges exactly.
    const std::vector<Case> cases = {
        {5, 0, 70, true},     {5, 0, 69, false},    {5, 0, 71, false},    {5, 1, 70, false},
        {100, 90, 120, true}, {100, 89, 120, false}, {100, 91, 120, false}, {100, 90, 119, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("match at {}, exception on [{}, {})", c.match_at, c.from, c.to));
        std::string subject = view;
        subject[c.match_at] = '#';
        SignatureDatabase db;
        // Anchoring with \A and \z makes the exception match only if the window equals this slice,
        // neither longer nor shorter. Letters, digits and "#" are literal here, so the slice needs
        // no escaping.
        db.except_flex = {sig(fmt::format("~\\A{}\\z~s", subject.substr(c.from, c.to - c.from)), 500)};
        auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
        const auto found = scanner::match_signature_with_offset_ctx(subject, sig("~#~s", 7), db, ctx);
        EXPECT_EQ(found.has_value(), !c.dropped);
        if (found) {
            EXPECT_EQ(found->match_offset, c.match_at);
        }
    }
}

// In a merged signature, a group named X plus eight hex digits carries the id of its branch. The
// first such group that took part in the match supplies the id: "..zw" sets both 0x10 and 0x11 and
// reports 0x10, while "qw" leaves the first unset and reports 0x11. If no mapped group took part,
// as with "plain", the signature's own id and name are used.
TEST(MatchSignatureWithOffset, MergedSignatureReportsTheBranchThatMatched) {
    signatures::loader::Mnemo mnemo = {{0xa, "Adware.Alpha"}, {0xb, "Adware.Beta"}, {0x11, "Adware.W"}};
    const SignatureList merged = SignatureDatabase::compile_cached_patterns(
        {"~(?<X0000000a>alpha)|(?<X0000000b>beta)|(?<X0000000c>gamma)~",
         "~(?:q|(?<X00000010>z))(?<X00000011>w)~", "~(plain)|(?<X00000020>k)~"},
        3, mnemo);
    // The cases index this list by position, so a missing signature has to stop the test here.
    ASSERT_EQ(merged.size(), 3u);
    SignatureDatabase db;
    db.mnemo = mnemo;

    struct Case {
        const char* name;
        std::size_t signature;
        std::string view;
        std::uint64_t id;
        std::string signature_name;
        std::size_t offset;
    };
    const std::vector<Case> cases = {
        {"first branch: the signature's own id and name", 0, "an alpha", 0xa, "Adware.Alpha", 3},
        {"second branch: mapped id, name from the table", 0, "a beta", 0xb, "Adware.Beta", 2},
        {"mapped id without a name", 0, "gamma", 0xc, "sig_0000000c", 0},
        {"lowest participating group wins", 1, "..zw", 0x10, merged[1].name, 2},
        {"unset group is passed over", 1, "qw", 0x11, "Adware.W", 0},
        {"group without a mapping falls back to the own id", 2, "plain", 0x20, merged[2].name, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const support::LogCapture log("trace");
        auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
        const auto found = scanner::match_signature_with_offset_ctx(c.view, merged[c.signature], db, ctx);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->signature_id, c.id);
        EXPECT_EQ(found->signature_name, c.signature_name);
        EXPECT_EQ(found->match_offset, c.offset);
        EXPECT_EQ(found->category, DetectionCategory::Adware);
        // The trace carries the id of the matched branch, padded to eight hex digits, but the
        // pattern of the whole merged signature.
        EXPECT_TRUE(log.contains(trace_line(fmt::format("Pattern match: sig_id={:08x} offset={} len={} pattern={}", c.id,
                                                        c.offset, found->match_length, merged[c.signature].pattern))))
            << log.lines();
    }
}

// The limit counts bytes and includes the opening delimiter, so 99 of the 120 "b" remain. In the
// last case a cut at 100 would split the two-byte character, so the text ends after 99 bytes.
TEST(MatchSignatureWithOffset, TraceShowsAtMostHundredPatternBytesOnACharacterBoundary) {
    struct Case {
        const char* name;
        std::string pattern;
        std::string view;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"short pattern in full", "~ev(a)l~", "eval", "~ev(a)l~"},
        {"ASCII cut at 100 bytes", "~" + std::string(120, 'b') + "~", std::string(120, 'b'),
         "~" + std::string(99, 'b')},
        // Bytes 99 and 100 are one character.
        {"cut before a character", "~" + std::string(98, 'a') + "\xC3\xA9~", std::string(98, 'a') + "\xC3\xA9",
         "~" + std::string(98, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const support::LogCapture log("trace");
        SignatureDatabase db;
        auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
        const auto found = scanner::match_signature_with_offset_ctx(c.view, sig(c.pattern, 0x1234abcd), db, ctx);
        ASSERT_TRUE(found.has_value());
        // The patterns match their entire view, hence offset 0 and a length equal to the view's
        // size.
        EXPECT_TRUE(log.contains(trace_line(
            fmt::format("Pattern match: sig_id=1234abcd offset=0 len={} pattern={}", c.view.size(), c.shown))))
            << log.lines();
    }
}

// A signature that hits the match limit is logged and skipped, and the search goes on to the next
// in the family, so id 8 is still found.
TEST(CheckSignaturesFirst, MatchErrorCountsAsNoMatch) {
    SignatureDatabase db;
    db.flex_db_she = sigs({{"~(x+x+)+y~", 7}, {"~needle~", 8}});
    // The forty "x" make the nested repeats backtrack until the limit is reached. The final "y" is
    // needed: PCRE2 can reject a subject at once if a character the pattern requires does not
    // occur in it, and then no error would arise.
    const std::string view = std::string(40, 'x') + "! needle y";
    const support::LogCapture log("debug");
    const auto found = scanner::check_php_malware_first(view, db, nullptr);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->signature_id, 8u);
    EXPECT_TRUE(log.contains("DEBUG scanner: PCRE error for signature 7: PCRE2 match limit exceeded\n")) << log.lines();
}

}  // namespace
