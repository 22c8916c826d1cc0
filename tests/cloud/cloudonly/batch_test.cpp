/*
 * Tests how files are gathered into submissions under two sets of limits, and how a numeric
 * environment value is read. A SubmissionBuilder is offered one candidate at a time and accepts
 * it, hands it back as full, or hands it back as excluded with a reason. Full means that the
 * candidate can go into the next submission; excluded means that a size limit or a budget of the
 * whole scan rules it out. The scan counters outlive one builder: the caller reads them from the
 * old one and passes them to create() for the next.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cloud/cloudonly/batch.hpp"
#include "support/log_capture.hpp"

namespace {

using cloudonly::batch::CandidateFile;
using cloudonly::batch::ExcludeReason;
using cloudonly::batch::SubmissionBuilder;
namespace push = cloudonly::batch::push;

constexpr const char* VAR = "CLOUD_ONLY_MAX_SCAN_FILES";

// The value is passed in as an argument, so the test does not touch the process environment; VAR
// serves as the name shown in warnings.
TEST(ReadEnvU64, ParsesTrimmedPositiveNumbersAndWarnsOnTheRest) {
    struct Case {
        const char* name;
        // nullopt is passed on as a null pointer, which stands for an unset variable.
        std::optional<std::string> value;
        std::optional<std::uint64_t> expected;
        std::string warning;  // empty: nothing may be logged
    };
    const std::string not_positive = " is not a positive integer; keeping the built-in budget";
    // Unset, blank and non-UTF-8 values are ignored silently; other bad values log a warning. The
    // warning quotes the text after trimming, so " 12k " appears as "12k", while a zero is printed
    // as plain 0 even when written " +000 ". 18446744073709551615 is the largest 64-bit value and
    // is accepted; one more overflows and is reported as not a positive integer.
    const std::vector<Case> cases = {
        {"unset", std::nullopt, std::nullopt, ""},
        {"empty", "", std::nullopt, ""},
        {"blanks only", " \t\n ", std::nullopt, ""},
        {"not UTF-8", "\xff" "12", std::nullopt, ""},
        {"plain", "5", 5, ""},
        {"plus sign", "+5", 5, ""},
        {"blanks around", " 7 ", 7, ""},
        {"plus with blanks", "  +12\t", 12, ""},
        {"largest u64", "18446744073709551615", UINT64_MAX, ""},
        {"zero", "0", std::nullopt,
         "[cloud-only] CLOUD_ONLY_MAX_SCAN_FILES=0 ignored; keeping the built-in budget"},
        {"zero with plus and blanks", " +000 ", std::nullopt,
         "[cloud-only] CLOUD_ONLY_MAX_SCAN_FILES=0 ignored; keeping the built-in budget"},
        {"letters", "abc", std::nullopt,
         "[cloud-only] CLOUD_ONLY_MAX_SCAN_FILES=\"abc\"" + not_positive},
        {"minus", "-1", std::nullopt, "[cloud-only] CLOUD_ONLY_MAX_SCAN_FILES=\"-1\"" + not_positive},
        {"suffix", " 12k ", std::nullopt,
         "[cloud-only] CLOUD_ONLY_MAX_SCAN_FILES=\"12k\"" + not_positive},
        {"lone plus", "+", std::nullopt, "[cloud-only] CLOUD_ONLY_MAX_SCAN_FILES=\"+\"" + not_positive},
        {"inner blank", "1 2", std::nullopt,
         "[cloud-only] CLOUD_ONLY_MAX_SCAN_FILES=\"1 2\"" + not_positive},
        {"overflow", "18446744073709551616", std::nullopt,
         "[cloud-only] CLOUD_ONLY_MAX_SCAN_FILES=\"18446744073709551616\"" + not_positive},
        {"quote escaped", "a\"b", std::nullopt,
         "[cloud-only] CLOUD_ONLY_MAX_SCAN_FILES=\"a\\\"b\"" + not_positive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row, so that a warning from an earlier row cannot satisfy or
        // spoil this one.
        const support::LogCapture log;
        EXPECT_EQ(cloudonly::batch::read_env_u64(VAR, c.value ? c.value->c_str() : nullptr), c.expected);
        if (c.warning.empty()) {
            EXPECT_EQ(log.lines(), "");
        } else {
            EXPECT_TRUE(log.has_message("WARN cloudonly::batch: " + c.warning)) << log.lines();
            // One newline in the whole capture proves that the warning was logged once and that
            // nothing else was.
            EXPECT_EQ(log.count("\n"), 1u) << log.lines();
        }
    }
}

// Builds a file whose content has exactly cost bytes, the figure that the limits are checked
// against. The size field is set 7 higher on purpose: code that counted it instead would fail the
// rows that meet a limit exactly.
CandidateFile candidate(std::uint64_t cost, std::string path = "/srv/www/a.php") {
    CandidateFile file;
    file.path = std::move(path);
    file.content.assign(static_cast<std::size_t>(cost), 'x');
    file.sha256.fill(0xab);
    file.size = cost + 7;  // the reported size must not count
    return file;
}

// Starts from the built-in limits, so a table row names just the ones it changes. The order of the
// fields matches the first five arguments of create().
struct Limits {
    std::uint64_t per_file = cloudonly::batch::PER_FILE_LIMIT;
    std::uint64_t files = cloudonly::batch::FILE_LIMIT;
    std::uint64_t submission_bytes = cloudonly::batch::DEFAULT_MAX_SUBMISSION_BYTES;
    std::uint64_t scan_files = cloudonly::batch::DEFAULT_MAX_SCAN_FILES;
    std::uint64_t scan_bytes = cloudonly::batch::DEFAULT_MAX_SCAN_BYTES;
};

enum class Kind { Accepted, Full, Excluded };

TEST(SubmissionBuilder, TryPushChecksInOrderAndHandsBackWhatDoesNotFit) {
    // 5 * 1024 * 1024, written out instead of taken from PER_FILE_LIMIT, so that a change of the
    // built-in limit makes the first two rows fail.
    constexpr std::uint64_t MIB5 = 5'242'880;
    struct Case {
        const char* name;
        Limits limits;
        std::uint64_t files_used;  // before the builder's own files
        std::uint64_t bytes_used;
        std::uint64_t prefill_count;  // files pushed first, each of prefill_cost bytes
        std::uint64_t prefill_cost;
        std::uint64_t cost;
        Kind kind;
        // Looked at in rows of kind Excluded and nowhere else.
        ExcludeReason reason = ExcludeReason::Oversize;
    };
    // The rows fix the order of the checks: oversize, file budget, byte budget, then full. In
    // "byte budget comes before full", two files of 4 bytes bring the scan from 90 to 98; 5 more
    // would make 103, over 100, and the limit of 2 files is reached as well, yet the answer is
    // Excluded. Limits may be met exactly: 95 + 5 = 100 is accepted. An empty submission takes a
    // file even with a file limit of 0; otherwise a caller that opens a new submission after each
    // Full would get no further.
    const std::vector<Case> cases = {
        {"exactly the per-file limit", {}, 0, 0, 0, 0, MIB5, Kind::Accepted},
        {"one byte over the per-file limit", {}, 0, 0, 0, 0, MIB5 + 1, Kind::Excluded,
         ExcludeReason::Oversize},
        {"over the submission limit under a larger per-file limit",
         {.per_file = 100, .submission_bytes = 50}, 0, 0, 0, 0, 51, Kind::Excluded,
         ExcludeReason::Oversize},
        {"oversize comes before the file budget", {.scan_files = 3}, 3, 0, 0, 0, MIB5 + 1,
         Kind::Excluded, ExcludeReason::Oversize},
        {"file budget reached, empty file", {.scan_files = 3}, 3, 0, 0, 0, 0, Kind::Excluded,
         ExcludeReason::ScanBudgetFiles},
        {"file budget comes before the byte budget", {.scan_files = 3, .scan_bytes = 10}, 3, 10,
         0, 0, 5, Kind::Excluded, ExcludeReason::ScanBudgetFiles},
        {"byte budget passed", {.scan_bytes = 100}, 0, 96, 0, 0, 5, Kind::Excluded,
         ExcludeReason::ScanBudgetBytes},
        {"byte budget met exactly", {.scan_bytes = 100}, 0, 95, 0, 0, 5, Kind::Accepted},
        {"byte budget comes before full", {.files = 2, .scan_bytes = 100}, 0, 90, 2, 4, 5,
         Kind::Excluded, ExcludeReason::ScanBudgetBytes},
        {"file limit reached", {}, 0, 0, 512, 1, 1, Kind::Full},
        {"submission bytes would pass the limit", {.submission_bytes = 10}, 0, 0, 1, 6, 5,
         Kind::Full},
        {"submission bytes met exactly", {.submission_bytes = 10}, 0, 0, 1, 5, 5, Kind::Accepted},
        {"empty submission takes a file at the byte limit", {.submission_bytes = 10}, 0, 0, 0, 0,
         10, Kind::Accepted},
        {"empty submission takes a file despite a zero file limit", {.files = 0}, 0, 0, 0, 0, 1,
         Kind::Accepted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto builder =
            SubmissionBuilder::create(c.limits.per_file, c.limits.files, c.limits.submission_bytes,
                                      c.limits.scan_files, c.limits.scan_bytes, c.files_used,
                                      c.bytes_used);
        for (std::uint64_t i = 0; i < c.prefill_count; ++i) {
            // The prefill must go in completely, or the row would test a different state from the
            // one it describes.
            ASSERT_TRUE(std::holds_alternative<push::Accepted>(
                builder.try_push(candidate(c.prefill_cost, "/pre"))));
        }
        // Taken after the prefill, so the checks below measure the effect of the one push under
        // test.
        const auto before_files = builder.files.size();
        const auto before_scan_files = builder.scan_files_used;
        const auto before_scan_bytes = builder.scan_bytes_used;
        const auto before_submission = builder.submission_bytes;

        auto outcome = builder.try_push(candidate(c.cost));

        switch (c.kind) {
            case Kind::Accepted:
                ASSERT_TRUE(std::holds_alternative<push::Accepted>(outcome));
                ASSERT_EQ(builder.files.size(), before_files + 1);
                EXPECT_EQ(builder.files.back().path, "/srv/www/a.php");
                EXPECT_EQ(builder.files.back().content.size(), c.cost);
                EXPECT_EQ(builder.scan_files_used, before_scan_files + 1);
                EXPECT_EQ(builder.scan_bytes_used, before_scan_bytes + c.cost);
                EXPECT_EQ(builder.submission_bytes, before_submission + c.cost);
                // Goes on to the next row of the for loop; a break would lead to the checks below,
                // which demand an unchanged builder.
                continue;
            case Kind::Full: {
                auto* full = std::get_if<push::Full>(&outcome);
                ASSERT_NE(full, nullptr);
                EXPECT_EQ(full->candidate.path, "/srv/www/a.php");
                EXPECT_EQ(full->candidate.content.size(), c.cost);
                // The odd size comes back too, which shows that the candidate is returned as it
                // was given and can be pushed again.
                EXPECT_EQ(full->candidate.size, c.cost + 7);
                break;
            }
            case Kind::Excluded: {
                auto* excluded = std::get_if<push::Excluded>(&outcome);
                ASSERT_NE(excluded, nullptr);
                // Compared by name so that a failure prints readable reasons.
                EXPECT_EQ(cloudonly::batch::to_string(excluded->reason),
                          cloudonly::batch::to_string(c.reason));
                EXPECT_EQ(excluded->candidate.path, "/srv/www/a.php");
                EXPECT_EQ(excluded->candidate.content.size(), c.cost);
                // Byte 31 is the last of a SHA-256 digest, so the hash was not cut short on the
                // way back.
                EXPECT_EQ(excluded->candidate.sha256[31], 0xab);
                break;
            }
        }
        // Nothing handed back may have changed the builder.
        EXPECT_EQ(builder.files.size(), before_files);
        EXPECT_EQ(builder.scan_files_used, before_scan_files);
        EXPECT_EQ(builder.scan_bytes_used, before_scan_bytes);
        EXPECT_EQ(builder.submission_bytes, before_submission);
    }
}

// The first builder holds 2 files of 10 and 20 bytes. The third would bring the submission to 60
// of 100 bytes, so it is the limit of 2 files that makes it Full. The next builder starts from 2
// files and 30 bytes for the scan and ends at 3 and 60, while its own submission counts just the
// 30 bytes of "/c".
TEST(SubmissionBuilder, AFullCandidateOpensTheNextSubmissionWithTheScanCountsCarried) {
    auto first = SubmissionBuilder::create(100, 2, 100, 3, 1000, 0, 0);
    ASSERT_TRUE(std::holds_alternative<push::Accepted>(first.try_push(candidate(10, "/a"))));
    ASSERT_TRUE(std::holds_alternative<push::Accepted>(first.try_push(candidate(20, "/b"))));
    auto outcome = first.try_push(candidate(30, "/c"));
    // Points into outcome, which must stay alive until the candidate has been moved out of it.
    auto* full = std::get_if<push::Full>(&outcome);
    ASSERT_NE(full, nullptr);

    auto next = SubmissionBuilder::create(100, 2, 100, 3, 1000, first.scan_files_used,
                                          first.scan_bytes_used);
    ASSERT_TRUE(std::holds_alternative<push::Accepted>(next.try_push(std::move(full->candidate))));
    EXPECT_EQ(next.files.at(0).path, "/c");
    EXPECT_EQ(next.scan_files_used, 3u);
    EXPECT_EQ(next.scan_bytes_used, 60u);
    EXPECT_EQ(next.submission_bytes, 30u);

    // The scan's third file used the last of its file budget.
    auto after = next.try_push(candidate(0, "/d"));
    auto* excluded = std::get_if<push::Excluded>(&after);
    ASSERT_NE(excluded, nullptr);
    EXPECT_EQ(excluded->reason, ExcludeReason::ScanBudgetFiles);
}

// The scan starts with 40 of 50 bytes used. 11 more would make 51, so "/big" is excluded, but it
// uses up nothing: 4 and then 6 bytes still fit and bring the count to exactly 50.
TEST(SubmissionBuilder, SmallerFilesStillFitAfterOneBreaksTheByteBudget) {
    auto builder = SubmissionBuilder::create(100, 10, 100, 10, 50, 0, 40);
    auto big = builder.try_push(candidate(11, "/big"));
    auto* excluded = std::get_if<push::Excluded>(&big);
    ASSERT_NE(excluded, nullptr);
    EXPECT_EQ(excluded->reason, ExcludeReason::ScanBudgetBytes);
    EXPECT_TRUE(std::holds_alternative<push::Accepted>(builder.try_push(candidate(4, "/s1"))));
    EXPECT_TRUE(std::holds_alternative<push::Accepted>(builder.try_push(candidate(6, "/s2"))));
    EXPECT_EQ(builder.scan_bytes_used, 50u);
    EXPECT_EQ(builder.files.size(), 2u);
}

TEST(SubmissionBuilder, PathsThatDoNotFitTheFrameAreOversize) {
    // The limit holds for the path as it goes on the wire: each invalid byte becomes
    // the three bytes of U+FFFD.
    struct Case {
        std::string path;
        bool accepted;
    };
    // 1366 invalid bytes are well under 4096 as stored, but 1366 * 3 = 4098 on the wire, so a
    // check of the stored length would wrongly let them through.
    const std::vector<Case> cases = {
        {std::string(4096, 'p'), true},
        {std::string(4097, 'p'), false},
        {std::string(1365, '\xff'), true},   // 4095 bytes converted
        {std::string(1366, '\xff'), false},  // 4098 bytes converted
    };
    for (const auto& c : cases) {
        // With one byte of content and roomy limits, the path is the one thing that can make the
        // candidate oversize.
        auto builder = SubmissionBuilder::create(100, 10, 100, 10, 100, 0, 0);
        auto pushed = builder.try_push(candidate(1, c.path));
        if (c.accepted) {
            EXPECT_TRUE(std::holds_alternative<push::Accepted>(pushed)) << c.path.size();
        } else {
            auto* excluded = std::get_if<push::Excluded>(&pushed);
            ASSERT_NE(excluded, nullptr) << c.path.size();
            EXPECT_EQ(excluded->reason, ExcludeReason::Oversize);
            // The path comes back with its original bytes, not in the converted form that was
            // measured.
            EXPECT_EQ(excluded->candidate.path, c.path);
            EXPECT_EQ(builder.scan_files_used, 0u);
        }
    }
}

// The table test above compares reasons by these names, so two reasons sharing a name would be
// indistinguishable there.
TEST(ExcludeReason, DisplaysItsName) {
    EXPECT_EQ(cloudonly::batch::to_string(ExcludeReason::Oversize), "Oversize");
    EXPECT_EQ(cloudonly::batch::to_string(ExcludeReason::ScanBudgetFiles), "ScanBudgetFiles");
    EXPECT_EQ(cloudonly::batch::to_string(ExcludeReason::ScanBudgetBytes), "ScanBudgetBytes");
}

}  // namespace
