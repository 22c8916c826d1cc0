/*
 * Checks the texts and the storage classification of ResidentError, the counters and latency
 * figures of ResidentStats, and the debug forms of notify outcomes. Each recorded latency feeds a
 * running count and total as well as a bounded store of samples, and percentiles are worked out
 * from a list of samples. Time points are passed in, so the sending interval is checked without
 * waiting.
 */
#include "resident/resident.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "resident/notify.hpp"

namespace resident_root_test {

using resident::ResidentError;
using resident::ResidentStats;

TEST(ResidentRootTest, ErrorTexts) {
    // Job file paths appear bare in the text, while report paths are quoted and escaped: a line
    // break in a report's name comes out as \n and the message stays on one line.
    const struct {
        ResidentError error;
        std::string text;
    } cases[] = {
        {ResidentError::init("Failed to secure directory \"/r\": x"), "Initialization failed: Failed to secure directory \"/r\": x"},
        {ResidentError::job_parse("/j/abc.upload_job", "Could not extract PID from upload job filename"),
         "Failed to parse job file /j/abc.upload_job: Could not extract PID from upload job filename"},
        {ResidentError::scanner("boom"), "Scanner error: boom"},
        {ResidentError::signal(42, std::error_code(ESRCH, std::generic_category())),
         "Failed to send signal to PID 42: No such process (os error 3)"},
        {ResidentError::report_write("/out/x.report", std::error_code(EACCES, std::generic_category())),
         "Failed to write report to \"/out/x.report\": Permission denied (os error 13)"},
        {ResidentError::report_write("/out/a\nb.report", std::error_code(ENOSPC, std::system_category())),
         "Failed to write report to \"/out/a\\nb.report\": No space left on device (os error 28)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// Only the storage's own failures spare a job the failed-start count: a report the
// job itself cannot have (a name too long, a file in the way) still counts.
TEST(ResidentRootTest, StorageFailuresOfReports) {
    const struct {
        int code;
        bool storage;
    } cases[] = {
        {ENOSPC, true}, {EDQUOT, true}, {EIO, true}, {EROFS, true},
        {EACCES, false}, {ENOTDIR, false}, {ENAMETOOLONG, false}, {EINVAL, false},
    };
    for (const auto& c : cases) {
        // The same errno value can arrive under either category, and both must be classified
        // alike.
        for (const auto* category : {&std::system_category(), &std::generic_category()}) {
            const auto error = ResidentError::report_write("/out/x.report", std::error_code(c.code, *category));
            EXPECT_EQ(error.storage_failure(), c.storage)
                << c.code << " " << category->name();
        }
    }
    // The same codes in another error kind are no report's.
    EXPECT_FALSE(ResidentError::signal(1, std::error_code(EIO, std::system_category())).storage_failure());
}

TEST(ResidentRootTest, UploadLatencies) {
    ResidentStats stats;
    // The total is 100 + 10000 + 10001 = 20101, and one sample lies above the bound.
    for (const std::uint64_t ms : {100u, 10000u, 10001u}) stats.record_upload_job(ms);
    EXPECT_EQ(stats.upload_jobs, 3u);
    EXPECT_EQ(stats.upload_latency_total_ms, 20101u);
    EXPECT_EQ(stats.upload_job_latency_overflow, 1u);  // 10000 ms is still within bounds

    // Samples may come in any order, and none at all gives zeros. The figures are samples
    // themselves, not averages: for 1 to 10 the p50 is 6, the upper of the two middle values, not
    // 5.5.
    const struct {
        std::vector<std::uint64_t> samples;
        std::uint64_t p50, p95;
    } cases[] = {
        {{}, 0, 0},
        {{7}, 7, 7},
        {{300, 100, 200}, 200, 300},
        {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 6, 10},
    };
    for (const auto& c : cases) {
        const auto [p50, p95] = ResidentStats::upload_latency_quantiles_from(c.samples);
        EXPECT_EQ(p50, c.p50);
        EXPECT_EQ(p95, c.p95);
    }
}

TEST(ResidentRootTest, SampleStoreIsBoundedAndResetKeepsLastSent) {
    ResidentStats stats;
    // Five more than the store holds: the job count goes on while the list of samples stops
    // growing, so the two may differ.
    for (std::size_t i = 0; i < ResidentStats::MAX_LATENCY_SAMPLES + 5; ++i) stats.record_upload_job(1);
    EXPECT_EQ(stats.upload_latencies_ms.size(), ResidentStats::MAX_LATENCY_SAMPLES);
    EXPECT_EQ(stats.upload_jobs, ResidentStats::MAX_LATENCY_SAMPLES + 5);

    const auto sent = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    stats.mark_stats_sent(sent);
    stats.cas_time = 1.5;
    // Clears the counters, the samples and cas_time but keeps last_sent, from which the next
    // sending time is worked out.
    stats.reset_counters();
    EXPECT_EQ(stats.upload_jobs, 0u);
    EXPECT_TRUE(stats.upload_latencies_ms.empty());
    EXPECT_EQ(stats.cas_time, 0.0);
    EXPECT_EQ(stats.last_sent, sent);
    // The interval is 10800 seconds, three hours, and reaching it exactly already makes the next
    // report due.
    EXPECT_FALSE(stats.should_send_stats(sent + std::chrono::seconds(10799)));
    EXPECT_TRUE(stats.should_send_stats(sent + std::chrono::seconds(10800)));
}

TEST(ResidentRootTest, NotifyOutcomeDebugForms) {
    using R = resident::notify::NotifyJobResult;
    EXPECT_EQ(R{R::Empty{}}.debug_string(), "Empty");
    EXPECT_EQ(R{R::Interrupted{}}.debug_string(), "Interrupted");
    EXPECT_TRUE(R{R::Interrupted{}}.interrupted());
    EXPECT_EQ(R{R::Clean{3}}.debug_string(), "Clean { files_scanned: 3 }");
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ((R{R::MalwareFound{1, "/o/x.report"}}.debug_string()), "MalwareFound { count: 1, report_path: \"/o/x.report\" }");
}

}  // namespace resident_root_test
