/*
 * Drives notify job processing end to end against a real scanner built from two signatures, in
 * temporary directories, with loopback HTTP servers standing in for the cloud and a socket
 * listener for the agent. NotifyFixture owns the configuration, scanner and counters, and a test
 * hands it a Job listing files, then checks the returned result, the report on disk, the log lines
 * and the counters together. Jobs that give way to an interruption are followed through a
 * NotifyProgress passed back in on the next call, or through a NotifyProgressBook that keeps one
 * per job. CloudOnlyNotify layers a fake cloud service over the same fixture, and has to bring
 * that service up before the scanner is built.
 */
#include "resident/notify_job.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/cloudonly/client.hpp"
#include "resident/job_state.hpp"
#include "resident/stats_reporter.hpp"
#include "support/cloudonly_wire.hpp"
#include "support/env_var.hpp"
#include "support/fake_agent.hpp"
#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log_capture.hpp"
#include "support/scanner_kit.hpp"
#include "support/temp_dir.hpp"
#include "utils/digest.hpp"
#include "utils/hex.hpp"

namespace resident_notify_job_test {

namespace fs = std::filesystem;
using resident::ResidentError;
using resident::ResidentStats;
using resident::config::ResidentConfig;
using resident::job::Job;
using resident::job::JobType;
using resident::JobScanner;
using resident::notify::NotifyJobResult;
using resident::notify::process_notify_job;
using resident::notify::should_write_report;
using scanner::detection::Detection;
using scanner::detection::DetectionCategory;
using scanner::result::ScanResult;
using support::db_line::FLEX;
using support::db_line::SUS;

// Used as the stem of the job file's name. Tests expect it back as the stem of the report's name
// and as the report's summary.scan_id.
constexpr std::string_view UUID = "0b5c2a46-8f0e-4c7e-9a43-2d1b6c7f9e10";

// One pattern per list is enough to tell the two outcomes apart: a finding from the first list is
// expected to count as malware, one from the second as merely suspicious.
support::ScannerKitSpec notify_spec() {
    support::ScannerKitSpec spec;
    spec.signatures.lists[FLEX] = {R"(eval\(\$_POST)"};
    spec.signatures.lists[SUS] = {R"(shell_exec\()"};
    return spec;
}

// A kit, its scanner and a resident directory whose sensor socket a listener holds.
struct NotifyFixture {
    // Members are built in this order, and the constructor body relies on it: the kit supplies the
    // scanner's configuration and the temporary directory supplies the paths before the scanner is
    // made.
    support::ScannerKit kit{notify_spec()};
    support::TempDir resident;
    ResidentConfig config;
    JobScanner scan;
    // Shared by all runs of one fixture, so the expected counts in a test add up over the jobs it
    // has run so far.
    ResidentStats stats;

    // With a token, the scanner's hash lookup asks CLOUDSCAN_URL as the environment has it.
    // `adjust` changes the scanner's configuration before it is built.
    explicit NotifyFixture(std::optional<std::string> cloud_token = std::nullopt,
                           const std::function<void(scanner::config::ScanConfig&)>& adjust = {}) {
        // This sets the socket's path without opening anything there. A test that wants to see the
        // nudge puts a SensorListener on this path before it runs the job.
        config =
            ResidentConfig{}.with_resident_dir(resident.path()).with_sensor_socket(resident.path() / "sensor.sock");
        // Keeps file names in the report as plain text, so that tests can compare "fn" directly
        // with the path they wrote.
        config.encode_b64_filenames = false;
        // The reports go here. The tests of a failing report write put a plain file in place of
        // this directory.
        fs::create_directories(config.output_dir());
        auto scan_config = kit.config();
        // Suspicious findings have to be produced by the scanner even where the job does not
        // report them, because tests check that they are counted.
        scan_config.with_suspicious = true;
        scan_config.cloud_token = std::move(cloud_token);
        // Runs after the defaults and the token are set, so a test can override any of them, and
        // before the configuration is moved into the scanner, after which changes would have no
        // effect.
        if (adjust) adjust(scan_config);
        std::shared_ptr<const scanner::Scanner> scanner = kit.scanner(std::move(scan_config));
        scan = JobScanner::from_config(std::move(scanner), config);
    }

    // Builds the Job in memory and creates no job file on disk. The name matters because the scan
    // identifier is taken from it.
    Job job(std::vector<std::string> files, std::string name = std::string(UUID)) const {
        return Job{config.notify_dir() / (name + ".notify_job"), std::move(files), {}, JobType::Notify};
    }

    // Passes no progress object, so an interrupted job run again through here starts over from its
    // first file. Tests of resumption call process_notify_job or the book directly. The default
    // check never asks the job to stop.
    std::expected<NotifyJobResult, ResidentError> run(const Job& job, std::function<bool()> interrupted = [] {
        return false;
    }) {
        return process_notify_job(job, config, scan, stats, interrupted);
    }
};

// The path is the same for all findings because the functions under test here are exercised by
// category alone.
Detection write_report_detection(DetectionCategory category) {
    Detection d;
    d.path = "/w/x.php";
    d.category = category;
    return d;
}

// The two expected columns are the answers for the second argument true and false, that is, with
// and without the reporting of lesser detections.
TEST(ResidentNotifyJobTest, WhenAReportIsDue) {
    struct Case {
        const char* name;
        std::vector<DetectionCategory> found;
        std::vector<std::string> errors;
        bool with_detections;
        bool without_detections;
    };
    // Malware and cloud hash findings make a report due either way; suspicious, phishing and
    // adware findings need the flag. A file ignored by hash never makes one due. The two error
    // rows differ on purpose: an ordinary read error needs the flag, while a file left without a
    // verdict by the router is reported regardless.
    const Case cases[] = {
        {"nothing", {}, {}, false, false},
        {"php malware", {DetectionCategory::PhpMalware}, {}, true, true},
        {"js malware", {DetectionCategory::JsMalware}, {}, true, true},
        {"cloud hash", {DetectionCategory::CloudHash}, {}, true, true},
        {"suspicious", {DetectionCategory::Suspicious}, {}, true, false},
        {"extended suspicious", {DetectionCategory::ExtendedSuspicious}, {}, true, false},
        {"phishing", {DetectionCategory::Phishing}, {}, true, false},
        {"adware", {DetectionCategory::Adware}, {}, true, false},
        {"ignored by hash", {DetectionCategory::IgnoredByHash}, {}, false, false},
        {"a read error", {}, {"Permission denied"}, true, false},
        {"a file the router could not judge", {}, {"cis-route: no verdict"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScanResult result;
        for (const auto category : c.found) result.add_detection(write_report_detection(category));
        for (const auto& e : c.errors) result.errors.push_back({"/w/x.php", e});
        EXPECT_EQ(should_write_report(result, true), c.with_detections);
        EXPECT_EQ(should_write_report(result, false), c.without_detections);
    }
}

// Feeds hand-made totals to count_scan_result, without a scanner, to pin down which category lands
// in which counter.
TEST(ResidentNotifyJobTest, CloudVerdictsCountAsMalwareInTheStatistics) {
    ScanResult result;
    result.scanned_files = 3;
    for (const auto category : {DetectionCategory::PhpMalware, DetectionCategory::CloudHash,
                                DetectionCategory::CloudHash, DetectionCategory::Suspicious,
                                DetectionCategory::ExtendedSuspicious, DetectionCategory::ExtendedSuspicious})
        result.add_detection(write_report_detection(category));
    // One of the two extended-suspicious findings is the cloud's.
    result.cloud_esus_verdicts = 1;
    // The four lookup totals are all different, so a counter filled from the wrong one shows up in
    // the expectations below.
    result.cas_white = 4;
    result.cas_white_extended = 5;
    result.cas_black = 2;
    result.cas_injection = 3;
    ResidentStats stats;
    resident::notify::count_scan_result(result, stats);
    EXPECT_EQ(stats.files_scanned, 3u);
    // One PHP malware finding and two cloud hash findings make 3.
    EXPECT_EQ(stats.malware_detected, 3u);
    // Three findings have a suspicious category, yet 2 are expected: the plain suspicious one and
    // the single extended one that came from the cloud.
    EXPECT_EQ(stats.suspicious_detected, 2u);
    EXPECT_EQ(stats.white_count, 4u);
    EXPECT_EQ(stats.white_extended_count, 5u);
    // Blacklisted and injected answers share one counter: 2 + 3 = 5.
    EXPECT_EQ(stats.black_count, 5u);
}

// The hash lookup's answers reach the usage report: a loopback lookup service that
// knows one file as white, one as black, one as injected and one as vulnerable, and
// a loopback statistics endpoint that receives the report.
TEST(ResidentNotifyJobTest, HashLookupAnswersReachTheUsageReport) {
    const std::string white_text = "<?php echo 'known good';";
    const std::string black_text = "<?php echo 'known bad';";
    const std::string injected_text = "<?php echo 'known injected';";
    const std::string vulnerable_text = "<?php echo 'known vulnerable';";
    // The fake service recognises a file by the hex SHA-256 of its text, so the texts above must
    // be written to disk byte for byte as they stand.
    const auto hex = [](std::string_view text) { return utils::hex::encode(utils::sha256(text)); };
    support::FakeHttpServer lookup([&](const support::FakeHttpRequest& request) {
        const auto hashes = support::Json::parse(request.body)["hashes"].elements();
        // Finds the position of a text's hash in the request, since the answer refers to files by
        // index into the list that was sent. An empty string means this request did not ask about
        // that text, which keeps the service right even if the hashes arrive spread over several
        // requests.
        const auto at = [&](std::string_view text) {
            for (std::size_t i = 0; i < hashes.size(); ++i) {
                if (hashes[i] == hex(text)) return fmt::format("{}", i);
            }
            return std::string();
        };
        // Turns an index into a JSON array: "2" becomes [2], and an absent hash becomes [].
        const auto list = [](const std::string& i) { return i.empty() ? std::string("[]") : "[" + i + "]"; };
        // Doubled braces are fmt's escape for literal ones, so the body is ordinary JSON with four
        // index lists filled in.
        return support::FakeHttpAnswer{
            .body = fmt::format(R"({{"status":"ok","result":{{"white":{},"black":{},"verdicts_black":["SMW-BLACK"],)"
                                R"("injection":{},"verdicts_injection":["SMW-INJ"],"vulnerable":{},)"
                                R"("vulnerable_vulnerability_ids":[["CVE-2026-1"]]}}}})",
                                list(at(white_text)), list(at(black_text)), list(at(injected_text)),
                                list(at(vulnerable_text)))};
    });
    support::FakeHttpServer endpoint([](const support::FakeHttpRequest&) { return support::FakeHttpAnswer{}; });
    // Has to be set before the fixture builds its scanner, and stays in scope until the test ends
    // so that the lookup keeps going to the loopback server.
    const support::EnvVar lookup_url("CLOUDSCAN_URL", lookup.url() + "/api/hashes/check");
    NotifyFixture f("token");
    // Without a cloud scanner there would be no lookup at all, and the counter checks below would
    // fail for a reason that is hard to see.
    ASSERT_NE(f.scan.scanner->cloud_scanner, nullptr);
    std::vector<std::string> files;
    for (const auto* text : {&white_text, &black_text, &injected_text, &vulnerable_text}) {
        // The current size numbers the files, giving f0.php to f3.php in the order white, black,
        // injected, vulnerable.
        files.push_back(f.kit.write_file(fmt::format("f{}.php", files.size()), *text).string());
    }
    const auto outcome = f.run(f.job(files));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    // A lower bound, because the test does not fix how many requests the hashes are divided into.
    ASSERT_GE(lookup.request_count(), 1u);
    // The black and the injected file make the 2; the vulnerable one is a suspicious finding and
    // stays out of this count.
    EXPECT_TRUE(outcome->debug_string().starts_with("MalwareFound { count: 2,")) << outcome->debug_string();
    EXPECT_EQ(f.stats.white_count, 1u);
    EXPECT_EQ(f.stats.white_extended_count, 0u);
    EXPECT_EQ(f.stats.black_count, 2u);
    EXPECT_EQ(f.stats.malware_detected, 2u);
    // The vulnerable file is the cloud's extended-suspicious verdict.
    EXPECT_EQ(f.stats.suspicious_detected, 1u);

    auto reporter = resident::stats_reporter::StatsReporter::create("v", "db", std::chrono::steady_clock::now(),
                                                                    {.endpoint = endpoint.url() + "/api/send-message"});
    ASSERT_TRUE(reporter.has_value());
    // Sends the counters the job has just filled, so the payload checks cover the whole path from
    // lookup answer to usage report.
    reporter->send_with(f.stats, {}, {}, std::chrono::steady_clock::now());
    ASSERT_EQ(endpoint.request_count(), 1u);
    const auto payload = support::Json::parse(endpoint.requests().at(0).body)["payload"];
    EXPECT_EQ(payload["white_count"], 1);
    EXPECT_EQ(payload["white_extended_count"], 0);
    EXPECT_EQ(payload["black_count"], 2);
}

// One malicious file, one harmless file and one that does not exist: the missing path neither
// fails the job nor enters the totals, which is why the expected file counts are 2 and not 3.
TEST(ResidentNotifyJobTest, MalwareLeavesAReportAndNudgesTheAgent) {
    NotifyFixture f;
    support::SensorListener sensor(f.config.sensor_socket);
    const auto bad = f.kit.write_file("bad.php", support::samples::PHP_MALWARE);
    const auto good = f.kit.write_file("good.php", support::samples::CLEAN_PHP);
    const auto outcome = f.run(f.job({bad.string(), good.string(), "/nonexistent/x.php"}));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    const fs::path report = f.config.output_dir() / (std::string(UUID) + ".report");
    EXPECT_EQ(outcome->debug_string(),
              fmt::format("MalwareFound {{ count: 1, report_path: \"{}\" }}", report.string()));
    const auto j = support::Json::parse(support::read_file(report));
    ASSERT_TRUE(j.valid());
    EXPECT_EQ(j["summary"]["scan_id"], std::string(UUID));
    EXPECT_EQ(j["summary"]["total_files"], 2);
    EXPECT_EQ(j["php_malware"][0]["fn"], bad.string());
    // The message arrives on the listener's side independently of the job's return, so the test
    // waits for it. The long limit costs time only when the message does not come.
    ASSERT_TRUE(sensor.wait_for(1, std::chrono::seconds(10)));
    EXPECT_EQ(sensor.messages().at(0), "{\"method\": \"NOOP\"}\n");
    EXPECT_EQ(f.stats.notify_jobs, 1u);
    EXPECT_EQ(f.stats.files_notify, 2u);
    EXPECT_EQ(f.stats.files_scanned, 2u);
    EXPECT_EQ(f.stats.malware_detected, 1u);
}

TEST(ResidentNotifyJobTest, JobsWithNothingToScan) {
    NotifyFixture f;
    // The file is written just so that its parent directory exists; the job is then given the
    // directory itself.
    const auto dir = f.kit.write_file("sub/keep.txt", "x").parent_path();
    // An empty list and a list in which nothing can be scanned are told apart in the result, as
    // Empty and NoFiles, but both count as a processed job.
    const auto empty = f.run(f.job({}));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->debug_string(), "Empty");
    // Missing files, a directory: nothing that exists as a regular file.
    const auto none = f.run(f.job({"/nonexistent/a.php", dir.string()}));
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->debug_string(), "NoFiles");
    EXPECT_EQ(f.stats.notify_jobs, 2u);
    EXPECT_EQ(f.stats.files_scanned, 0u);
}

TEST(ResidentNotifyJobTest, FilesBeyondTheBatchLimitAreNeverLookedAt) {
    NotifyFixture f;
    // Three files are listed and the malicious one comes last, so scanning past the limit would
    // change the result from Clean to MalwareFound.
    f.config.max_files = 2;
    const auto a = f.kit.write_file("a.php", support::samples::CLEAN_PHP);
    const auto b = f.kit.write_file("b.php", support::samples::CLEAN_PHP);
    const auto bad = f.kit.write_file("bad.php", support::samples::PHP_MALWARE);
    const auto outcome = f.run(f.job({a.string(), b.string(), bad.string()}));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->debug_string(), "Clean { files_scanned: 2 }");
    EXPECT_TRUE(fs::is_empty(f.config.output_dir()));
}

TEST(ResidentNotifyJobTest, FilesBeyondTheBatchLimitAreNamedOnceTheJobIsDone) {
    NotifyFixture f;
    f.config.max_files = 2;
    const auto a = f.kit.write_file("a.php", support::samples::CLEAN_PHP);
    const auto b = f.kit.write_file("b.php", support::samples::CLEAN_PHP);
    const auto bad = f.kit.write_file("bad.php", support::samples::PHP_MALWARE);
    const auto more = f.kit.write_file("more.php", support::samples::CLEAN_PHP);
    // The job is built once and run twice, so that both runs see the same list and differ only in
    // the answer of the interrupt check.
    const Job job = f.job({a.string(), b.string(), bad.string(), more.string()});
    support::LogCapture log("resident::notify=warn");
    // A run that gives way says nothing yet: the job runs again.
    const auto interrupted = f.run(job, [] { return true; });
    ASSERT_TRUE(interrupted.has_value());
    EXPECT_TRUE(interrupted->interrupted());
    EXPECT_FALSE(log.contains("not scanned")) << log.lines();
    EXPECT_EQ(f.stats.files_unscanned, 0u);

    // With no progress passed, the job starts afresh, and the skipped files are logged and counted
    // in this finished run alone.
    const auto outcome = f.run(job);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->debug_string(), "Clean { files_scanned: 2 }");
    // Four listed less the limit of 2 leaves 2, and the first one left out is the third in the
    // list, bad.php.
    const std::string line = fmt::format(
        "Notify job {}: 2 of 4 listed files not scanned, past the limit of 2 per job (first: \"{}\")", UUID,
        bad.string());
    EXPECT_TRUE(log.has_message(line)) << log.lines();
    EXPECT_EQ(f.stats.files_unscanned, 2u);

    // A job whose scanned part lists nothing that exists still names what it left.
    log.clear();
    // The limit cuts the list before existence is checked: the two missing paths use up both
    // places, so bad.php is left over although nothing was scanned. The counter goes from 2 to 3.
    const auto none = f.run(f.job({"/nonexistent/1.php", "/nonexistent/2.php", bad.string()}));
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->debug_string(), "NoFiles");
    EXPECT_TRUE(log.contains("1 of 3 listed files not scanned")) << log.lines();
    EXPECT_EQ(f.stats.files_unscanned, 3u);
}

TEST(ResidentNotifyJobTest, AnInterruptedJobTouchesNoCounter) {
    NotifyFixture f;
    std::vector<std::string> files;
    for (int i = 0; i < 5; ++i) files.push_back(f.kit.write_file(fmt::format("f{}.php", i), "<?php echo 1;").string());
    support::LogCapture log("resident::notify=debug");
    // The check answers yes to its first question, so the job stops before any file is scanned.
    const auto before = f.run(f.job(files), [] { return true; });
    ASSERT_TRUE(before.has_value());
    EXPECT_TRUE(before->interrupted());
    EXPECT_TRUE(log.contains("interrupted before scanning")) << log.lines();
    // Pending from the third question on: stopped in the middle of the batch.
    int calls = 0;
    // The first two questions are answered no, which lets scanning begin, and the third stops it.
    // Neither run may leave a count or a report behind, since the same job is expected to be run
    // again.
    const auto during = f.run(f.job(files), [&calls] { return ++calls >= 3; });
    ASSERT_TRUE(during.has_value());
    EXPECT_TRUE(during->interrupted());
    EXPECT_TRUE(log.contains("preempted mid-batch after")) << log.lines();
    EXPECT_EQ(f.stats.notify_jobs, 0u);
    EXPECT_EQ(f.stats.files_scanned, 0u);
    EXPECT_TRUE(fs::is_empty(f.config.output_dir()));
}

TEST(ResidentNotifyJobTest, AJobThatKeepsGivingWayGoesOnWhereItStoppedAndReportsEveryRun) {
    using resident::notify::NOTIFY_FILES_PER_STEP;
    using resident::notify::NotifyProgress;
    struct Case {
        std::string name;
        // The interrupt check's answer to its n-th question of a run.
        std::function<bool(int)> pending;
    };
    // Questions are numbered from 1 within each run. In the first case a run is asked to stop from
    // the outset; in the second it gets past its first question and is asked to stop at later
    // ones. Both must still reach the end.
    const Case cases[] = {
        {"an upload pending at every question", [](int) { return true; }},
        {"an upload arriving during every step", [](int n) { return n >= 2; }},
    };
    for (const auto& c : cases) {
        NotifyFixture f;
        support::LogCapture log("resident::notify=debug");
        constexpr int FILES = 20;
        std::vector<std::string> files;
        for (int i = 0; i < FILES; ++i) {
            // Malware sits in the first and the last file, so the final report is complete only if
            // findings from the earliest run survive until the run that finishes the job.
            const bool bad = i == 0 || i == FILES - 1;
            files.push_back(f.kit.write_file(fmt::format("f{:02}.php", i),
                                             bad ? support::samples::PHP_MALWARE : support::samples::CLEAN_PHP)
                                .string());
        }
        const Job job = f.job(files);
        // Lives outside the loop: it carries the position and the findings from one interrupted
        // run to the next.
        NotifyProgress progress;
        std::optional<NotifyJobResult> last;
        int runs = 0;
        // The limit of 50 runs turns a job that makes no headway into a failed test in place of an
        // endless loop.
        while (runs < 50) {
            ++runs;
            int questions = 0;
            auto outcome = process_notify_job(job, f.config, f.scan, f.stats,
                                              [&] { return c.pending(++questions); }, nullptr, &progress);
            ASSERT_TRUE(outcome.has_value()) << c.name << outcome.error().to_string();
            if (!outcome->interrupted()) {
                last = *outcome;
                break;
            }
            EXPECT_EQ(f.stats.files_scanned, 0u) << c.name << ": counted once the job is done";
        }
        ASSERT_TRUE(last.has_value()) << c.name << log.lines();
        // One run that gave way before scanning, then one step per run at least.
        EXPECT_LE(runs, 1 + (FILES + static_cast<int>(NOTIFY_FILES_PER_STEP) - 1) / static_cast<int>(NOTIFY_FILES_PER_STEP))
            << c.name;
        const fs::path report = f.config.output_dir() / (std::string(UUID) + ".report");
        EXPECT_EQ(last->debug_string(), fmt::format("MalwareFound {{ count: 2, report_path: \"{}\" }}", report.string()))
            << c.name;
        const auto j = support::Json::parse(support::read_file(report));
        ASSERT_TRUE(j.valid()) << c.name;
        EXPECT_EQ(j["php_malware"].size(), 2u) << c.name;
        // The findings must also keep the order of the job's list across runs.
        EXPECT_EQ(j["php_malware"][0]["fn"], files.front()) << c.name;
        EXPECT_EQ(j["php_malware"][1]["fn"], files.back()) << c.name;
        // However many runs it took, the job is counted once and each file once.
        EXPECT_EQ(f.stats.notify_jobs, 1u) << c.name;
        EXPECT_EQ(f.stats.files_notify, static_cast<std::uint64_t>(FILES)) << c.name;
        EXPECT_EQ(f.stats.files_scanned, static_cast<std::uint64_t>(FILES)) << c.name;
        EXPECT_EQ(progress.next_file, 0u) << c.name << ": a finished job leaves nothing behind";
    }
}

// A loopback cloud-only service that judges every uploaded file white, and a hash
// lookup on the same server that knows no file. Keeps the scan id and the files of
// every submission.
struct WhiteCloudOnlyService {
    // The same dictionary decodes the submissions here and is written to disk for the scanner, so
    // that both ends of the exchange agree.
    std::string dict = support::cloudonly_wire::trained_dictionary();
    // Guards the fields below: the server calls in while handling requests, and tests read and
    // clear the same records. A test must release it before running a job, or the service cannot
    // answer.
    std::mutex mutex;
    std::vector<support::cloudonly_wire::Id> scan_ids;  // one per submission
    std::vector<std::string> uploaded;
    // Size of the latest submission. A poll is answered from it without looking at the job asked
    // about, which fits a client that collects one submission's verdicts before sending the next.
    std::size_t last_count = 0;
    std::vector<std::size_t> cancel_at;  // the submissions made before each cancel

    support::FakeHttpAnswer operator()(const support::FakeHttpRequest& r) {
        namespace wire = support::cloudonly_wire;
        std::lock_guard lock(mutex);
        // An empty result means that no hash is known, so the lookup settles nothing and the files
        // remain for the cloud-only stage.
        if (r.path == "/api/hashes/check") {
            return support::FakeHttpAnswer{.status = 200, .body = R"({"status":"ok","result":{}})"};
        }
        if (r.method == "POST" && r.path == "/api/v2/jobs") {
            auto sent = wire::decode_submission(r.body, dict);
            // A submission that cannot be decoded is answered with an error frame and is not
            // recorded, so it cannot pass for an upload.
            if (!sent) return wire::answer(wire::error_frame(3, sent.error()));
            scan_ids.push_back(sent->scan_id);
            for (const auto& file : sent->files) uploaded.push_back(file.path);
            last_count = sent->files.size();
            return wire::answer(wire::submit_resp(wire::make_id(0x40), static_cast<std::uint32_t>(last_count), {}, 0));
        }
        if (r.method == "GET") {
            std::vector<std::tuple<std::uint32_t, std::uint8_t, std::string>> verdicts;
            // Gives one verdict for each index from 0 to last_count - 1, so no uploaded file is
            // left without an answer.
            for (std::uint32_t i = 0; i < last_count; ++i) verdicts.emplace_back(i, 1, "");
            return wire::answer(wire::poll_resp(2, verdicts));
        }
        if (r.path == "/api/v2/cancel") {
            // The number stored is also the index in scan_ids of the first submission after the
            // cancel: with one submission made before it, 1 is stored and scan_ids[1] is the next.
            cancel_at.push_back(scan_ids.size());
            return wire::answer(wire::cancel_resp(0, 0));
        }
        return wire::answer("", 404);
    }
};

// A notify fixture whose scanner asks that service, on loopback, for both the hash
// lookup and the cloud-only stage; `adjust` changes the scanner's configuration further.
struct CloudOnlyNotify {
    // The order of the members matters. The service exists before the server that calls it, the
    // server before the URL taken from it, and all of them before the fixture, whose constructor
    // builds the scanner. Destruction runs the other way, so the server is gone before the
    // service. The server's handler holds this object's address, so the object must stay where it
    // was built.
    WhiteCloudOnlyService service;
    support::FakeHttpServer server{[this](const support::FakeHttpRequest& r) { return service(r); }};
    const support::EnvVar lookup_url{"CLOUDSCAN_URL", server.url() + "/api/hashes/check"};
    support::TempDir dict_dir;
    NotifyFixture f;

    explicit CloudOnlyNotify(const std::function<void(scanner::config::ScanConfig&)>& adjust = {})
        : f("token", [&](scanner::config::ScanConfig& config) {
              const fs::path dict = dict_dir.path() / "dict.dump";
              // The dictionary file has to be in place before the scanner is built from a
              // configuration that names it.
              support::write_file(dict, service.dict);
              config.cloud_only_scan_url = server.url();
              config.cloud_instant_scan_url = server.url();
              config.cloud_only_env.dict_path = dict.string();
              // A short floor between polls keeps the tests from spending their time waiting.
              config.cloud_only_env.poll_floor_ms = 1;
              if (adjust) adjust(config);
          }) {}
};

// The cloud-only budget and scan identity are the job's: however many steps the job
// takes and however often it gives way, it uploads no more files than the per-job
// budget, all under one scan id; the next job has a budget and an identity of its own.
TEST(ResidentNotifyJobTest, AJobsCloudOnlyUploadsShareOneBudgetAndOneScanId) {
    using resident::notify::NotifyProgress;
    constexpr std::uint64_t BUDGET = 5;
    constexpr int FILES = 20;
    // Ensures that the job takes at least three steps. A budget applied to each step anew would
    // then let through more than 5 uploads: with a step of 8, the steps of 8, 8 and 4 files would
    // send 5 + 5 + 4 = 14.
    static_assert(FILES > static_cast<int>(2 * resident::notify::NOTIFY_FILES_PER_STEP));
    struct Case {
        const char* name;
        bool pending;  // an upload is pending at every question: the job gives way after each step
    };
    for (const Case c : {Case{"never giving way", false}, Case{"giving way after every step", true}}) {
        SCOPED_TRACE(c.name);
        CloudOnlyNotify cloud([&](scanner::config::ScanConfig& config) {
            config.cloud_only_env.max_scan_files = BUDGET;
            config.cloudscan_timeout_secs = 3;  // the daemon's request deadline
        });
        WhiteCloudOnlyService& service = cloud.service;
        NotifyFixture& f = cloud.f;
        ASSERT_NE(f.scan.scanner->cloud_scanner, nullptr);
        std::vector<std::string> files;
        for (int i = 0; i < FILES; ++i) {
            // Each file gets its own text, so the files have different hashes and cannot be taken
            // for copies of one another.
            files.push_back(f.kit.write_file(fmt::format("f{:02}.php", i), fmt::format("<?php echo {};", i)).string());
        }
        // Runs one job to its end with a progress object of its own, so nothing carries over to
        // the next job through it. Returns nothing if a run fails or if ten runs all give way.
        const auto run_job = [&](const Job& job) -> std::optional<NotifyJobResult> {
            NotifyProgress progress;
            for (int run = 0; run < 10; ++run) {
                auto outcome = process_notify_job(job, f.config, f.scan, f.stats, [&] { return c.pending; }, nullptr,
                                                  &progress);
                if (!outcome) {
                    ADD_FAILURE() << outcome.error().to_string();
                    return std::nullopt;
                }
                if (!outcome->interrupted()) return *outcome;
            }
            return std::nullopt;
        };

        const auto first = run_job(f.job(files));
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->debug_string(), fmt::format("Clean {{ files_scanned: {} }}", FILES));
        std::vector<support::cloudonly_wire::Id> first_ids;
        {
            std::lock_guard lock(service.mutex);
            EXPECT_EQ(service.uploaded.size(), BUDGET) << "the budget is the job's, not a step's";
            ASSERT_FALSE(service.scan_ids.empty());
            first_ids = service.scan_ids;
            // The records are cleared so that the second job's uploads and scan ids can be checked
            // by themselves; the first job's ids are kept for comparison.
            service.scan_ids.clear();
            service.uploaded.clear();
        }
        EXPECT_EQ(std::set(first_ids.begin(), first_ids.end()).size(), 1U) << "one scan id for the whole job";
        {
            // The client is kept in state shared by the scanner's jobs, which has its own mutex,
            // so it is read under that lock.
            std::lock_guard lock(f.scan.jobs->mutex);
            ASSERT_TRUE(f.scan.jobs->cloud_only_client.has_value()) << "the daemon keeps its client for the next job";
            EXPECT_EQ(f.scan.jobs->cloud_only_client->second->http_options.request_timeout, std::chrono::seconds(3))
                << "every cloud request of a job is bounded by the daemon's request deadline";
        }

        // The same files under another job name: the full budget is used again, which shows that
        // it belongs to the job and not to the scanner or the client that outlives it.
        const auto second = run_job(f.job(files, "66666666-7777-4888-9999-000000000000"));
        ASSERT_TRUE(second.has_value());
        // Held to the end of the loop body. It is declared after the fixture, so it is released
        // before the server is taken down.
        std::lock_guard lock(service.mutex);
        EXPECT_EQ(service.uploaded.size(), BUDGET) << "the next job has a budget of its own";
        ASSERT_FALSE(service.scan_ids.empty());
        EXPECT_NE(service.scan_ids.front(), first_ids.front()) << "and an identity of its own";
    }
}

// A cloud-only stage that cancels its scan at the service (here: an interruption that
// is over by the time the stage ends, so the job goes on) leaves the job's later steps
// its budget, but they submit under a new scan id, never under the one the service
// was told to drop.
TEST(ResidentNotifyJobTest, AfterACancelledCloudOnlyScanTheJobSubmitsUnderANewId) {
    CloudOnlyNotify cloud;
    WhiteCloudOnlyService& service = cloud.service;
    NotifyFixture& f = cloud.f;
    std::vector<std::string> files;
    // Two files more than one step holds, so a second, short step remains to submit something
    // after the first one's scan is cancelled.
    for (std::size_t i = 0; i < resident::notify::NOTIFY_FILES_PER_STEP + 2; ++i) {
        files.push_back(f.kit.write_file(fmt::format("f{:02}.php", i), fmt::format("<?php echo {};", i)).string());
    }
    // Says "stop" once, at the first question after a submission reached the service.
    bool fired = false;
    // Reads the service's records under its mutex because the job asks while the server may be
    // writing them. It answers yes once and then no, so the stage in progress is cut short but the
    // job itself carries on to its end within a single call.
    const auto once_after_submission = [&] {
        std::lock_guard lock(service.mutex);
        if (fired || service.scan_ids.empty()) return false;
        fired = true;
        return true;
    };
    auto outcome = process_notify_job(f.job(files), f.config, f.scan, f.stats, once_after_submission);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_EQ(outcome->debug_string(), fmt::format("Clean {{ files_scanned: {} }}", files.size()));
    std::lock_guard lock(service.mutex);
    ASSERT_EQ(service.cancel_at.size(), 1U) << "the interrupted stage cancels its scan";
    // Splits the submissions into those made before the cancel and those made after it. The
    // comparison with the first id is meaningful only if at least one follows, hence the check
    // below.
    const std::size_t cancelled_after = service.cancel_at.front();
    ASSERT_GT(service.scan_ids.size(), cancelled_after) << "the next step still submits";
    for (std::size_t i = cancelled_after; i < service.scan_ids.size(); ++i) {
        EXPECT_NE(service.scan_ids[i], service.scan_ids.front()) << "submission " << i << " joined the cancelled scan";
    }
}

TEST(ResidentNotifyJobTest, TheDaemonsBookKeepsEachJobsProgressUntilItEnds) {
    NotifyFixture f;
    std::vector<std::string> files;
    for (int i = 0; i < 20; ++i) {
        files.push_back(f.kit.write_file(fmt::format("f{:02}.php", i), support::samples::CLEAN_PHP).string());
    }
    // The malicious file is last in the list, so finding it proves that the resumed job got all
    // the way through.
    files.push_back(f.kit.write_file("bad.php", support::samples::PHP_MALWARE).string());
    resident::notify::NotifyProgressBook book;
    const Job first = f.job(files, "11111111-2222-4333-8444-555555555555");
    const Job second = f.job(files, "66666666-7777-4888-9999-000000000000");
    const auto always = [] { return true; };
    // Two jobs giving way in turn: each keeps its own place.
    for (int round = 0; round < 2; ++round) {
        // The two jobs take turns, so a book with a single shared position would mix them up. They
        // list the same files and differ only in their names.
        for (const Job* job : {&first, &second}) {
            auto outcome = book.run(*job, f.config, f.scan, f.stats, always);
            ASSERT_TRUE(outcome.has_value());
            EXPECT_TRUE(outcome->interrupted());
        }
    }
    EXPECT_EQ(book.waiting(), 2u);
    std::optional<NotifyJobResult> done;
    // The check still asks for a stop at every question, so the job can finish only by going on
    // from its saved position. Ten runs are the limit.
    for (int run = 0; run < 10 && !done; ++run) {
        auto outcome = book.run(first, f.config, f.scan, f.stats, always);
        ASSERT_TRUE(outcome.has_value());
        if (!outcome->interrupted()) done = *outcome;
    }
    ASSERT_TRUE(done.has_value()) << "it went on where it stopped";
    // rfind with position 0 tests for a prefix; the rest of the text holds the report's path,
    // which is not of interest here.
    EXPECT_EQ(done->debug_string().rfind("MalwareFound { count: 1,", 0), 0u) << done->debug_string();
    EXPECT_EQ(book.waiting(), 1u) << "a finished job leaves nothing behind";
    // A job that fails leaves nothing behind either.
    fs::remove_all(f.config.output_dir());
    // A plain file where the output directory should be makes the report write fail when the
    // second job reaches its end.
    support::write_file(f.config.output_dir(), "not a directory");
    // The outer optional says whether the job ended at all and the inner value how it ended, so a
    // job that never stops giving way is not mistaken for one that failed.
    std::optional<std::expected<NotifyJobResult, ResidentError>> failed;
    for (int run = 0; run < 10 && !failed; ++run) {
        auto outcome = book.run(second, f.config, f.scan, f.stats, always);
        if (!outcome || !outcome->interrupted()) failed = outcome;
    }
    ASSERT_TRUE(failed.has_value());
    EXPECT_FALSE(failed->has_value());
    EXPECT_EQ(book.waiting(), 0u);
}

TEST(ResidentNotifyJobTest, SuspiciousFindingsAreReportedOnlyWhenAsked) {
    NotifyFixture f;
    const auto sus = f.kit.write_file("sus.php", support::samples::PHP_SUSPICIOUS);
    const auto quiet = f.run(f.job({sus.string()}));
    ASSERT_TRUE(quiet.has_value());
    EXPECT_EQ(quiet->debug_string(), "Clean { files_scanned: 1 }");
    // The configuration is handed over with each run, so the flag takes effect without building a
    // new scanner.
    f.config.report_detections = true;
    const auto reported = f.run(f.job({sus.string()}));
    ASSERT_TRUE(reported.has_value());
    EXPECT_TRUE(reported->debug_string().starts_with("DetectionsFound { count: 1,")) << reported->debug_string();
    // One from each run: the finding is counted in the first run too, although its result was
    // Clean and no report was asked for.
    EXPECT_EQ(f.stats.suspicious_detected, 2u);
}

TEST(ResidentNotifyJobTest, AReportThatCannotBeWrittenFailsTheJobWithoutANudge) {
    NotifyFixture f;
    support::SensorListener sensor(f.config.sensor_socket);
    // The directory is still empty at this point, which fs::remove requires of a directory.
    fs::remove(f.config.output_dir());
    support::write_file(f.config.output_dir(), "not a directory");
    const auto bad = f.kit.write_file("bad.php", support::samples::PHP_MALWARE);
    const auto outcome = f.run(f.job({bad.string()}));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, ResidentError::Kind::ReportWrite);
    // Silence can be shown only by waiting for a while; a nudge here would point the agent to a
    // report that does not exist.
    EXPECT_FALSE(sensor.wait_for(1, std::chrono::milliseconds(300)));
    // The job runs again later: counted then, not now as well.
    EXPECT_EQ(f.stats.notify_jobs, 0u);
    EXPECT_EQ(f.stats.files_scanned, 0u);
    EXPECT_EQ(f.stats.malware_detected, 0u);
    fs::remove(f.config.output_dir());
    // Once the directory is back, the same job succeeds and the counters read 1 and not 2, so the
    // failed run has left nothing in them.
    fs::create_directories(f.config.output_dir());
    ASSERT_TRUE(f.run(f.job({bad.string()})).has_value());
    EXPECT_EQ(f.stats.notify_jobs, 1u);
    EXPECT_EQ(f.stats.files_scanned, 1u);
    EXPECT_EQ(f.stats.malware_detected, 1u);
}

TEST(ResidentNotifyJobTest, AStaleSensorSocketIsOnlyAWarning) {
    NotifyFixture f;
    { support::SensorListener gone(f.config.sensor_socket); }  // its file stays behind
    // The socket file exists but nobody accepts on it, so connecting is refused. The report is
    // already written by then, which is why the job still succeeds and only a warning is logged.
    support::LogCapture log("resident::notify=warn");
    const auto bad = f.kit.write_file("bad.php", support::samples::PHP_MALWARE);
    const auto outcome = f.run(f.job({bad.string()}));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->debug_string().starts_with("MalwareFound")) << outcome->debug_string();
    EXPECT_TRUE(log.contains("Failed to notify sensor socket: Connection refused")) << log.lines();
}

TEST(ResidentNotifyJobTest, ANameWithoutAUuidGetsAClockIdentifier) {
    NotifyFixture f;
    const auto bad = f.kit.write_file("bad.php", support::samples::PHP_MALWARE);
    // These two bytes are not valid UTF-8, so the job's name cannot supply an identifier and one
    // has to be generated.
    const auto outcome = f.run(f.job({bad.string()}, "\xff\xfe"));
    ASSERT_TRUE(outcome.has_value());
    const auto* found = std::get_if<NotifyJobResult::MalwareFound>(&outcome->value);
    ASSERT_NE(found, nullptr);
    const std::string name = found->report_path.filename().string();
    // 16 characters of identifier and the 7 of ".report".
    ASSERT_EQ(name.size(), 16u + 7u) << name;
    EXPECT_TRUE(name.ends_with(".report"));
    // The first character outside lowercase hex is the dot at index 16, so all 16 before it are
    // hex digits.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 16u) << name;
    EXPECT_TRUE(fs::exists(found->report_path));
}

}  // namespace resident_notify_job_test
