// Resident jobs routed through the CIS batch service: the routing switch, the router
// cache of the scan context, and what answers, timeouts and a closed port make of
// upload and notify jobs. The service is a local fake.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "resident/cis_router.hpp"
#include "resident/context.hpp"
#include "resident/notify_job.hpp"
#include "resident/upload_job.hpp"
#include "scanner/scanner.hpp"
#include "support/cloudonly_wire.hpp"
#include "support/env_var.hpp"
#include "support/fake_agent.hpp"
#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/scanner_kit.hpp"
#include "support/temp_dir.hpp"
#include "utils/digest.hpp"
#include "utils/utils.hpp"

namespace resident_cis_routing_test {

namespace fs = std::filesystem;

// The job file as the daemon reads it (its text need not be a job).
std::optional<resident::job::FileIdentity> as_read(const fs::path& path) {
    // Success and failure both carry the identity of the file, so a text such as "{}" still yields
    // one. Callers store it in Job::file, and must therefore write the job file first.
    auto job = resident::job::Job::parse_once(path, resident::job::JobType::Upload);
    return job ? job->file : job.error().file;
}
namespace wire = support::cloudonly_wire;
using namespace std::chrono_literals;
using resident::ResidentError;
using resident::ResidentScanContext;
using resident::ResidentStats;
using resident::cis_route::JobKind;
using resident::cis_route::ResidentCisRouter;
using resident::job::Job;
using resident::job::JobType;
using resident::notify::NotifyJobResult;
using resident::upload::UploadVerdict;

// Upper bound on the wait for the verdict signal, far above the fixture's routing deadline of 300
// ms, so a timed-out batch still has time to be turned into a signal.
constexpr auto ROUTING_PATIENCE = 20s;
// Names the notify job and, with another extension, the report in the output directory. The tests
// share it, so within one fixture a second report would land on the path of the first.
constexpr std::string_view ROUTING_UUID = "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";

// What the fake service answers for every batch.
enum class Service { BlackFirstFile, ExtendedSuspiciousFirstFile, Slow, Closed };

// A scanner kit (the local pipeline finds nothing in the clean sample), a resident
// directory, a flag file (the scanner's and the context's), a dictionary and a fake
// batch service, with the routing switch set as the daemon takes MALVEX_RESIDENT_CIS
// at start (into its context).
struct RoutingFixture {
    // Declaration order matters from here on: flags and ignore_hashes_env are initialised from
    // dir, and the server's handler reads service, so dir and service have to be declared above
    // them.
    support::ScannerKit kit;
    support::TempDir dir;
    resident::config::ResidentConfig config;
    resident::JobScanner scan;
    ResidentStats stats;
    std::optional<ResidentScanContext> context;
    Service service = Service::BlackFirstFile;
    // The handler captures this and reads service at each request, so a test may change the
    // behaviour after construction, and the fixture has to stay where it was built.
    support::FakeHttpServer server{[this](const support::FakeHttpRequest&) { return answer(); }};
    fs::path flags = dir.path() / "flags.json";
    // Short enough that the Slow service runs into it quickly. A test that needs a longer wait
    // sets the same variable again after building the fixture.
    support::EnvVar deadline_env{"MALVEX_RESIDENT_CIS_DEADLINE_MS", "300"};
    support::EnvVar routing_env{"MALVEX_RESIDENT_CIS", std::nullopt};
    // The file does not exist at first, so nothing is skipped until a test writes digests to it.
    support::EnvVar ignore_hashes_env{whitelist::IGNORE_HASHES_PATH_ENV.data(), (dir.path() / "ignore-hashes").string()};

    // Files and directories come first, then the scanner, then the context, because the later
    // steps take paths and settings from the earlier ones. The context gets the fake server's URL
    // and a token but a null scanner: local scans go through the scan member, which owns the kit's
    // scanner together with the same config.
    RoutingFixture() {
        support::write_file(flags, "{}");
        support::write_file(dir.path() / "dict.dump", wire::trained_dictionary());
        config = resident::config::ResidentConfig{}
                     .with_resident_dir(dir.path() / "resident")
                     .with_sensor_socket(dir.path() / "sensor.sock");
        config.encode_b64_filenames = false;
        config.cis_dict_path = (dir.path() / "dict.dump").string();
        fs::create_directories(config.output_dir());
        fs::create_directories(config.upload_dir());
        auto scan_config = kit.config();
        scan_config.with_suspicious = true;
        scan_config.flags_path = flags;
        std::shared_ptr<const scanner::Scanner> scanner = kit.scanner(std::move(scan_config));
        scan = resident::JobScanner::from_config(std::move(scanner), config);
        context.emplace(ResidentScanContext::create(
            config, {.cis_endpoint_override = server.url(), .cloud_assist_token = "server-7", .flags_path = flags},
            nullptr));
    }

    // Runs for each request and answers for the first file of the batch, index 0: code 2 with
    // Cloud.Black, or code 6 with Cloud.SusExt. Closed has no branch of its own, because the test
    // for it stops the server before any request is made.
    support::FakeHttpAnswer answer() const {
        if (service == Service::Slow) {
            // The delayed answer is a black verdict on purpose: a job that wrongly waited for it
            // would end as Malware, not as an error, and the test would notice.
            auto slow = wire::answer(wire::poll_resp(2, {{0, 2, "Cloud.Black"}}));
            slow.delay = 120s;  // far past the routing deadline, however loaded the machine
            return slow;
        }
        const bool esus = service == Service::ExtendedSuspiciousFirstFile;
        auto a = wire::answer(wire::poll_resp(2, {{0, esus ? 6 : 2, esus ? "Cloud.SusExt" : "Cloud.Black"}}));
        a.headers.emplace_back("X-CIS-Profile", "malvex_only");
        return a;
    }

    // Sets the value held by the context, not the environment variable, so the change applies to
    // the next job without a new context.
    void route(std::optional<std::string> value) { context->cis_routing_env = std::move(value); }

    // Runs one upload job from start to end. The pid reaches process_upload_job through the name
    // of the job file, which is how the verdict signal finds the waiting process. The file list is
    // given in memory, so the text on disk is a mere "{}".
    std::expected<UploadVerdict, ResidentError> upload(pid_t pid, std::vector<std::string> files) {
        const fs::path path = config.upload_dir() / fmt::format("{}.upload_job", pid);
        support::write_file(path, "{}");
        Job job{path, std::move(files), {}, JobType::Upload};
        // Taken after the write above, since the identity has to be that of the file now on disk.
        job.file = as_read(path);
        resident::upload::UploadSettings settings;
        const whitelist::IgnorePathList ignore;
        return resident::upload::process_upload_job(job, scan, stats, settings, ignore, &*context);
    }

    // Runs one notify job that exists in memory alone: no job file is written, and its path serves
    // to give the UUID that the report is named after. The callback answers false each time, so
    // the job is not interrupted for an upload.
    std::expected<NotifyJobResult, ResidentError> notify(std::vector<std::string> files) {
        const Job job{config.notify_dir() / (std::string(ROUTING_UUID) + ".notify_job"), std::move(files), {},
                      JobType::Notify};
        return resident::notify::process_notify_job(job, config, scan, stats, [] { return false; }, &*context);
    }
};

// The key joins the flag and the endpoint with a bar, and an empty endpoint keeps the bar:
// "false|". The digest text has two lower-case digits for each byte, so 0x0a keeps its leading
// zero and 32 bytes give 2 + 60 + 2 = 64 characters.
TEST(ResidentCisRouting, CacheKeyAndDigestText) {
    EXPECT_EQ(resident::cis_route::router_cache_key(true, "http://127.0.0.1:1"), "true|http://127.0.0.1:1");
    EXPECT_EQ(resident::cis_route::router_cache_key(false, ""), "false|");
    std::array<std::uint8_t, 32> digest{};
    digest[0] = 0x0a;
    digest[31] = 0xff;
    EXPECT_EQ(resident::cis_route::hex_of(digest), "0a" + std::string(60, '0') + "ff");
}

// The clean sample tells the two paths apart: local scanning finds nothing in it and the service
// calls it black, so the verdict itself shows which path a job took. One fixture serves all the
// cases, so its counters add up over the table.
TEST(ResidentCisRouting, EveryValueOfTheSwitchForUploadAndNotifyJobs) {
    RoutingFixture f;
    const auto good = f.kit.write_file("good.php", support::samples::CLEAN_PHP).string();
    struct Case {
        std::optional<std::string> value;
        bool upload_routed;
        bool notify_routed;
    };
    // "1" means uploads alone, not both kinds. " Both " shows that case and surrounding blanks do
    // not matter, and an unknown word such as "maybe" routes nothing, like "off".
    const std::vector<Case> cases = {
        {std::nullopt, false, false}, {"off", false, false},  {"0", false, false},    {"upload", true, false},
        {"1", true, false},           {"notify", false, true}, {" Both ", true, true}, {"maybe", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("unset"));
        f.route(c.value);
        // The server counts over the whole table, so each case compares against the count at its
        // own start.
        const std::size_t before = f.server.request_count();
        // Each case needs its own waiting process, whose pid names the job file and which receives
        // one verdict signal.
        auto waiter = support::VerdictWaiter::start();
        const auto verdict = f.upload(waiter.pid(), {good});
        ASSERT_TRUE(verdict.has_value()) << verdict.error().to_string();
        // The service calls the file black; the local pipeline finds it clean.
        EXPECT_EQ(*verdict, c.upload_routed ? UploadVerdict::Malware : UploadVerdict::Clean);
        // SIGUSR1 blocks the upload and SIGUSR2 lets it through, so the signal has to agree with
        // the returned verdict.
        EXPECT_EQ(waiter.wait(ROUTING_PATIENCE), c.upload_routed ? SIGUSR1 : SIGUSR2);

        const auto outcome = f.notify({good});
        ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
        if (c.notify_routed) {
            ASSERT_TRUE(std::holds_alternative<NotifyJobResult::MalwareFound>(outcome->value)) << outcome->debug_string();
            const auto report = support::read_file(f.config.output_dir() / (std::string(ROUTING_UUID) + ".report"));
            EXPECT_NE(report.find("Cloud.Black"), std::string::npos) << report;
            // Every case uses the same UUID, so a report left here could satisfy the check of a
            // later case that wrote none.
            fs::remove(f.config.output_dir() / (std::string(ROUTING_UUID) + ".report"));
        } else {
            EXPECT_TRUE(std::holds_alternative<NotifyJobResult::Clean>(outcome->value)) << outcome->debug_string();
        }
        // A routed job sends exactly one batch and a local one sends none: " Both " adds 2
        // requests, "upload" adds 1, "off" adds 0. The same file is sent again each time, so no
        // earlier answer is reused.
        EXPECT_EQ(f.server.request_count() - before,
                  static_cast<std::size_t>(c.upload_routed) + static_cast<std::size_t>(c.notify_routed));
    }
    // One black verdict each from "upload", "1" and "notify", and two from " Both ": 1 + 1 + 1 + 2
    // = 5.
    EXPECT_EQ(f.context->cis_stats->black.load(), 5U);
    EXPECT_TRUE(f.context->cis_stats->balances());
}

// Follows one cache entry through its states: filled by the first routed job, kept while either
// kind is routed, dropped when routing is off, and filled again with a null router when building
// fails.
TEST(ResidentCisRouting, TheCachedRouterIsKeptUntilRoutingIsTurnedOff) {
    RoutingFixture f;
    const auto good = f.kit.write_file("good.php", support::samples::CLEAN_PHP).string();
    const support::LogCapture log("info");
    f.route("both");
    ASSERT_TRUE(f.notify({good}).has_value());
    ASSERT_TRUE(f.context->router_cache.has_value());
    const auto first = f.context->router_cache->router;
    ASSERT_NE(first, nullptr);
    // The other kind only: scanned locally, the router stays.
    f.route("upload");
    ASSERT_TRUE(f.notify({good}).has_value());
    // The same pointer shows that a job of the kind not routed leaves the entry alone. Dropping it
    // here would cost a rebuild at each change between kinds.
    EXPECT_EQ(f.context->router_cache->router, first);
    f.route("both");
    ASSERT_TRUE(f.notify({good}).has_value());
    // Three jobs have run by now and the message appears once, so the router was built once and
    // reused after the switch went back to "both".
    EXPECT_EQ(log.count("Resident CIS routing ON"), 1U) << log.lines();

    f.route("off");
    ASSERT_TRUE(f.notify({good}).has_value());
    // The second job finds no router left to release, so the message about turning off must not
    // appear again.
    ASSERT_TRUE(f.notify({good}).has_value());
    EXPECT_FALSE(f.context->router_cache.has_value());
    EXPECT_EQ(log.count("Resident CIS routing turned off (Off); router released, local pipeline resumes."), 1U)
        << log.lines();

    // A router that cannot be built is not tried again for the same key.
    f.context->cloud_assist_token.reset();
    f.route("notify");
    ASSERT_TRUE(f.notify({good}).has_value());
    // The first job stores the failed attempt under its key. This one finds that entry and neither
    // builds nor logs, which keeps a daemon without a token from repeating the message for each
    // job.
    ASSERT_TRUE(f.notify({good}).has_value());
    EXPECT_EQ(log.count("but CIS is not active: MissingToken"), 1U) << log.lines();
    ASSERT_TRUE(f.context->router_cache.has_value());
    // An entry with a null router means "tried and failed for this key", while no entry at all
    // means "nothing built yet or released". Code that uses the cache has to tell these apart.
    EXPECT_EQ(f.context->router_cache->router, nullptr);
}

// Covers the two ways a batch can end without an answer. The upload is let through but reported as
// Error and counted, and the notify job ends with errors, so neither result can be mistaken for a
// file that was checked and found clean.
TEST(ResidentCisRouting, NoVerdictIsNeverAClean) {
    struct Case {
        const char* name;
        Service service;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"timeout", Service::Slow, "deadline"},
        {"closed port", Service::Closed, "transport"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case starts the counters at zero, which the exact counts below
        // rely on.
        RoutingFixture f;
        f.service = c.service;
        // Stopped after the context has taken the URL, so the router still tries that port and
        // finds nobody listening.
        if (c.service == Service::Closed) f.server.stop();
        const auto good = f.kit.write_file("good.php", support::samples::CLEAN_PHP).string();
        f.route("both");
        const support::LogCapture log("info");

        auto waiter = support::VerdictWaiter::start();
        const auto verdict = f.upload(waiter.pid(), {good});
        ASSERT_TRUE(verdict.has_value()) << verdict.error().to_string();
        // The verdict is Error although the signal below is SIGUSR2, the same one a clean upload
        // gets. The signal alone therefore cannot tell the two apart; the verdict, the log and the
        // counter can.
        EXPECT_EQ(*verdict, UploadVerdict::Error);
        EXPECT_EQ(waiter.wait(ROUTING_PATIENCE), SIGUSR2);
        EXPECT_TRUE(log.contains("[cis-route] Upload batch of 1 file(s) produced no verdicts: ")) << log.lines();
        EXPECT_TRUE(log.has_message("[cis-route] ALLOWING upload without a verdict for 1/1 file(s) ([\"unresolved\"]); "
                                    "policy is allow-and-count: no local fallback, no rescan"))
            << log.lines();
        EXPECT_EQ(f.context->cis_stats->uploads_allowed_without_verdict.load(), 1U);

        // A notify job gets a report naming the files without a verdict, even without
        // --resident-report-detections.
        const auto outcome = f.notify({good});
        ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
        ASSERT_TRUE(std::holds_alternative<NotifyJobResult::ErrorsOnly>(outcome->value)) << outcome->debug_string();
        const auto report = support::read_file(f.config.output_dir() / (std::string(ROUTING_UUID) + ".report"));
        // The reason follows a fixed prefix, "deadline" for the slow service and "transport" for
        // the closed port, so a reader of the report can tell a slow service from an unreachable
        // one.
        EXPECT_NE(report.find("cis-route: no verdict: " + c.reason), std::string::npos) << report;
        // One file from the upload job and the same file from the notify job: 1 + 1 = 2. The
        // counter of allowed uploads above stays with the upload alone.
        EXPECT_EQ(f.context->cis_stats->unresolved.load(), 2U);
        EXPECT_TRUE(f.context->cis_stats->balances());
    }
}

// Calls the router directly, without a job around it, to see the error of each file. The steps
// build on each other: the request count has to stay at zero until the first accepted file, so
// their order matters.
TEST(ResidentCisRouting, FilesThatAreNotSubmitted) {
    RoutingFixture f;
    f.route("both");
    const support::LogCapture log("info");
    // router_for builds the router and fills the cache, so router_cache may be read only after
    // this call.
    ASSERT_NE(f.context->router_for(JobKind::Notify), nullptr) << log.lines();
    const auto router = f.context->router_cache->router;
    // 6291456 bytes are 6 MiB, one more than the limit of 5242880 bytes (5 MiB) that the message
    // below quotes.
    const auto big = f.kit.write_file("big.php", std::string(6291456, 'a'));
    const auto fifo = f.dir.path() / "fifo";
    // Nobody writes to this FIFO. A plain blocking open for reading would wait for a writer and
    // hang the test, so the router has to recognise it without waiting.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto missing = f.dir.path() / "missing.php";
    const auto dir = f.dir.path();
    // In list order, the missing one among them.
    const scanner::JobFiles files = scanner::job_files(std::vector<fs::path>{big, fifo, missing, dir});
    const auto result = router->scan_job_interruptible(files, JobKind::Notify, [] { return false; });
    ASSERT_TRUE(result.has_value());
    // One error for each file in the order of the list, so a file that cannot be opened does not
    // end the scan and the indexes below match the list.
    ASSERT_EQ(result->errors.size(), 4U);
    EXPECT_EQ(result->errors[0].message, "cis-route: not submitted: too_large: 6291456 > 5242880 bytes");
    EXPECT_EQ(result->errors[1].message, "cis-route: not submitted: not_a_regular_file");
    EXPECT_TRUE(result->errors[2].message.starts_with("cis-route: not submitted: open failed: "))
        << result->errors[2].message;
    EXPECT_EQ(result->errors[3].message, "cis-route: not submitted: not_a_regular_file");
    EXPECT_EQ(f.server.request_count(), 0U);
    // All four refusals count as read errors, the file that is too large among them.
    EXPECT_EQ(f.context->cis_stats->read_errors.load(), 4U);

    // A check on the opened file refuses it before anything is read; an interrupt
    // before the send sends nothing.
    const auto good = f.kit.write_file("good.php", support::samples::CLEAN_PHP);
    const scanner::JobFiles one = scanner::job_files(std::vector<fs::path>{good});
    // The last argument is given the stat of the opened file and here refuses it whatever it
    // holds. The scan itself still succeeds, and the refusal appears as the error of that one
    // file.
    const auto refused = router->scan_job_interruptible(one, JobKind::Upload, [] { return false; },
                                                        [](const struct stat&) { return false; });
    ASSERT_TRUE(refused.has_value());
    ASSERT_EQ(refused->errors.size(), 1U);
    EXPECT_EQ(refused->errors[0].message, "cis-route: not submitted: not readable by the owner of the job");
    int asked = 0;
    // The first question gets "no" (1 > 1 is false) and the second "yes" (2 > 1), so the scan
    // starts and is then stopped before the batch leaves.
    const auto stopped = router->scan_job_interruptible(one, JobKind::Notify, [&asked] { return ++asked > 1; });
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(stopped->interrupted);
    // Still zero after six refused or stopped files, so the count below starts from the first
    // batch that was really sent.
    EXPECT_EQ(f.server.request_count(), 0U);

    // A detection carries the file's digest as its hash and the class's CRC-32 as its id.
    const auto routed = router->scan_job_interruptible(one, JobKind::Notify, [] { return false; });
    ASSERT_TRUE(routed.has_value());
    ASSERT_EQ(routed->cloud_hash.size(), 1U);
    const auto& d = routed->cloud_hash[0];
    EXPECT_EQ(d.signature_name, "Cloud.Black");
    EXPECT_EQ(d.sha256, utils::sha256_hex(support::samples::CLEAN_PHP));
    // Both fields hold the SHA-256 text, so code that reads either one gets the same value.
    EXPECT_EQ(d.hash, d.sha256);
    EXPECT_EQ(d.signature_id, utils::crc32("Cloud.Black"));
    EXPECT_EQ(d.size, support::samples::CLEAN_PHP.size());
    EXPECT_GT(d.mtime, 0);
    EXPECT_EQ(routed->scanned_files, 1U);
    EXPECT_EQ(routed->cis_submitted, 1U);

    // Every file on the ignore-hash list: no batch at all, an empty result.
    const std::size_t sent = f.server.request_count();
    // Written while the router is already in use, and the next scan obeys it, so a change to the
    // list needs no new router.
    support::write_file(f.dir.path() / "ignore-hashes", utils::sha256_hex(support::samples::CLEAN_PHP) + "\n");
    const auto skipped = router->scan_job_interruptible(one, JobKind::Notify, [] { return false; });
    ASSERT_TRUE(skipped.has_value());
    EXPECT_TRUE(skipped->errors.empty());
    EXPECT_TRUE(skipped->cloud_hash.empty());
    EXPECT_EQ(f.server.request_count(), sent);
    // A skipped file shows up in this counter and not among the errors, so an ignored file does
    // not turn a job into one without a verdict.
    EXPECT_EQ(f.context->cis_stats->ignore_hash_skipped.load(), 1U);
}

// A routed notify job gives way to an upload while its batch waits for the service:
// it ends interrupted at once (the event loop queues it again), with no "cis-route"
// error and nothing counted against the breaker.
TEST(ResidentCisRouting, ABatchTheServiceHoldsGivesWayToAnUpload) {
    // Set in the server's handler and read by the interrupt callback, hence atomic. It is declared
    // before the server so that it outlives the handler that refers to it.
    std::atomic<bool> held{false};
    support::FakeHttpServer service([&held](const support::FakeHttpRequest&) {
        held.store(true);
        auto answer = wire::answer(wire::poll_resp(2, {{0, 2, "Cloud.Black"}}));
        answer.delay = 120s;
        return answer;
    });
    // The fixture's own server goes unused here. The context is built again below because its
    // endpoint is fixed at creation and has to point at the holding service.
    RoutingFixture f;
    // Far beyond the check interval; the request would otherwise wait this long.
    support::EnvVar deadline("MALVEX_RESIDENT_CIS_DEADLINE_MS", "60000");
    f.context.emplace(ResidentScanContext::create(
        f.config, {.cis_endpoint_override = service.url(), .cloud_assist_token = "server-7", .flags_path = f.flags},
        nullptr));
    f.route("notify");
    const support::LogCapture log("info");
    ASSERT_NE(f.context->router_for(JobKind::Notify), nullptr) << log.lines();
    ASSERT_TRUE(log.contains("deadline=60000ms")) << log.lines();
    const auto router = f.context->router_cache->router;
    const auto good = f.kit.write_file("good.php", support::samples::CLEAN_PHP);
    const scanner::JobFiles one = scanner::job_files(std::vector<fs::path>{good});
    const auto start = std::chrono::steady_clock::now();
    // The callback turns true only once the request has reached the service, so the interrupt
    // falls into the wait for the answer and not before the send. The request count of 1 below
    // confirms it.
    const auto result = router->scan_job_interruptible(one, JobKind::Notify, [&held] { return held.load(); });
    // 30 s lies below both the deadline of 60 s and the answer's delay of 120 s, so only the
    // interrupt can end the scan in time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->interrupted);
    EXPECT_TRUE(result->errors.empty());
    EXPECT_EQ(service.request_count(), 1U);
    // Giving way says nothing about the health of the service. If it counted as an error, a run of
    // uploads could open the breaker of a service that works.
    EXPECT_EQ(router->client->breaker->consecutive_errors.load(), 0U);
    service.stop();
}

// An upload's files reach the router opened: it submits what was opened, whatever
// the name holds by then.
TEST(ResidentCisRouting, AnOpenedFileIsSubmittedAsOpened) {
    RoutingFixture f;
    f.route("upload");
    const support::LogCapture log("info");
    ASSERT_NE(f.context->router_for(JobKind::Upload), nullptr) << log.lines();
    const auto router = f.context->router_cache->router;
    const auto listed = f.kit.write_file("up.php", support::samples::CLEAN_PHP);
    const auto other = f.kit.write_file("other.php", support::samples::PHP_MALWARE);
    // Opened while the name still leads to the clean sample. The effective user is passed as the
    // owner because that user has just written the file.
    auto opened = resident::upload::open_for_owner(listed.string(), resident::upload::OwnerIdentity{::geteuid(), {}});
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    // The rename puts another file behind the same name, while the opened one still refers to the
    // old content. Opening the path again would submit the malware sample.
    fs::rename(other, listed);
    scanner::JobFiles files;
    // Moved, as the entry takes over the opened file and has to keep it open until the scan has
    // read it.
    files.entries.push_back(std::move(*opened));
    const auto routed = router->scan_job_interruptible(files, JobKind::Upload, [] { return false; });
    ASSERT_TRUE(routed.has_value());
    ASSERT_EQ(routed->cloud_hash.size(), 1U);
    // The path is the name as listed, while the digest below belongs to the content that was
    // opened; after the rename the two no longer match on disk.
    EXPECT_EQ(routed->cloud_hash[0].path, listed.string());
    EXPECT_EQ(routed->cloud_hash[0].sha256, utils::sha256_hex(support::samples::CLEAN_PHP));
    EXPECT_EQ(routed->cis_submitted, 1U);
}

// The daemon may read more than the user who asks for the scan. A file which that user cannot read
// has to end as an error before its content goes to the service.
TEST(ResidentCisRouting, ARoutedUploadNeverSendsWhatTheJobOwnerCouldNotRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the job file another owner";
    RoutingFixture f;
    f.route("upload");
    const auto secret = f.kit.write_file("secret.php", support::samples::CLEAN_PHP);
    // Mode 0600 with root as the owner shuts out user 65534, while the test process itself could
    // still read the file.
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    auto waiter = support::VerdictWaiter::start(65534);
    const fs::path path = f.config.upload_dir() / fmt::format("{}.upload_job", waiter.pid());
    support::write_file(path, "{}");
    // Has to come before as_read below, so that the identity describes the file with its new
    // owner.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    Job job{path, {secret.string()}, {}, JobType::Upload};
    job.file = as_read(path);
    resident::upload::UploadSettings settings;
    const whitelist::IgnorePathList ignore;
    const support::LogCapture log("info");
    const auto verdict =
        resident::upload::process_upload_job(job, f.scan, f.stats, settings, ignore, &*f.context);
    ASSERT_TRUE(verdict.has_value()) << verdict.error().to_string();
    EXPECT_EQ(*verdict, UploadVerdict::Error);
    EXPECT_EQ(waiter.wait(ROUTING_PATIENCE), SIGUSR2);
    // The important check: the Error verdict alone could also come from a failed batch, while zero
    // requests prove that nothing was sent.
    EXPECT_EQ(f.server.request_count(), 0U) << log.lines();
}

// The service's extended-suspicious verdict counts with the suspicious findings of
// the statistics, as the local signatures' suspicious findings do.
TEST(ResidentCisRouting, AnExtendedSuspiciousVerdictIsCounted) {
    RoutingFixture f;
    f.service = Service::ExtendedSuspiciousFirstFile;
    f.route("notify");
    const auto file = f.kit.write_file("x.php", support::samples::CLEAN_PHP);
    const auto outcome = f.notify({file.string()});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_EQ(f.server.request_count(), 1U);
    // The same finding appears in both sets of counters: the routing statistics count it as
    // extended suspicious, the resident statistics as suspicious and not as malware.
    EXPECT_EQ(f.context->cis_stats->esus.load(), 1U);
    EXPECT_EQ(f.stats.suspicious_detected, 1U);
    EXPECT_EQ(f.stats.malware_detected, 0U);
}

}  // namespace resident_cis_routing_test
