/*
 * Exercises the way from a scan's detections to cloud verdicts in its result: choosing which files
 * to upload, reading them and handing them to a client, then turning the answers into cloud hash
 * entries. Apart from the selection, parsing and bare client tests, the code runs on a scanner
 * whose client calls are replaced by hooks, which record each upload and return verdicts scripted
 * by the test. Verdicts therefore have to be placed in the fake before the stage is applied, and
 * the recorded uploads are read afterwards. Most tests are tables of cases that use a fresh client
 * per case, because skip counts accumulate on the client.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "cloud/cis/client.hpp"
#include "scanner/result.hpp"
#include "scanner/scanner.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/scanner_kit.hpp"
#include "utils/digest.hpp"
#include "utils/utils.hpp"
#include "utils/text.hpp"
#include "scanner/cloud/cis_stage.hpp"

namespace {

using cis::client::CisClient;
using cis::response::CisVerdict;
using cis::response::CisVerdictType;
using scanner::Scanner;
using scanner::detection::Detection;
using scanner::detection::DetectionCategory;

// Upload size limit as the tests expect it, 5242880 bytes. The bound is inclusive: a file of
// exactly this size is handed over, one byte more is skipped.
constexpr std::uint64_t CAP = 5 * 1024 * 1024;

// Sets only the two fields that the selection tests depend on; the rest of the detection keeps its
// defaults.
Detection detection(std::string path, DetectionCategory category) {
    Detection d;
    d.path = std::move(path);
    d.category = category;
    return d;
}


// One recorded upload. The content is reduced to its length, and together with the digest that is
// enough to compare it with the file on disk. The client pointer does not own anything and serves
// to tell which client was used, so it is meaningful only while the test's client is alive.
struct SubmitCall {
    std::string path;
    std::size_t size = 0;
    std::uint32_t uid = 0;
    std::string sha256;
    CisClient* client = nullptr;
};

// Records what the stage hands the client and answers scripted verdicts.
struct FakeCis {
    std::vector<SubmitCall> submits;
    std::vector<CisVerdict> pending;   // answered by drain_pending
    std::vector<CisVerdict> buffered;  // answered by drain_verdicts
    int drain_pending_calls = 0;
    int drain_verdicts_calls = 0;
    std::chrono::milliseconds drain_limit{0};
    std::function<void()> on_drain;  // runs inside drain_pending

    // The three callbacks capture this, so the fake must stay at the same address and outlive
    // every scanner that was given these hooks.
    scanner::ScannerHooks hooks() {
        scanner::ScannerHooks h;
        h.cis.submit = [this](CisClient& client, std::string path, std::string content, std::uint32_t uid,
                              std::string sha) {
            submits.push_back({std::move(path), content.size(), uid, std::move(sha), &client});
        };
        // The time limit is recorded but not waited for, and the stop callback is ignored, so a
        // drain returns at once.
        h.cis.drain_pending = [this](CisClient&, std::chrono::milliseconds limit, const std::function<bool()>&) {
            ++drain_pending_calls;
            drain_limit = limit;
            // Runs before the verdicts are handed back, which lets a test change the file system
            // after the uploads were read but before the answers are applied.
            if (on_drain) on_drain();
            // The exchange leaves the list empty, so scripted verdicts are delivered once and a
            // second drain gets none.
            return std::exchange(pending, {});
        };
        h.cis.drain_verdicts = [this](CisClient&) {
            ++drain_verdicts_calls;
            return std::exchange(buffered, {});
        };
        return h;
    }
};

// A kit and its scanner with the fake's hooks.
struct Stage {
    // Declaration order matters for these three members: the scanner is built from the kit and
    // from hooks pointing into the fake, and members are destroyed in reverse order, so the
    // scanner goes before what it refers to.
    support::ScannerKit kit;
    FakeCis fake;
    std::unique_ptr<Scanner> scanner = kit.scanner(kit.config(), fake.hooks());

    // Runs the upload step with a stop callback that never stops and returns the number of files
    // handed over. The allowance and its skip counter are local, so each call starts from the
    // given remaining value and nothing carries over to the next call. The skip count is copied
    // out only if the caller passes a pointer.
    std::uint64_t submit(CisClient& primary, std::vector<Detection> detections, CisClient* esus = nullptr,
                         bool include_esus = false, std::uint64_t remaining = 200,
                         std::uint64_t* esus_skipped_out = nullptr) {
        std::atomic<std::uint64_t> esus_remaining{remaining};
        std::atomic<std::uint64_t> esus_skipped{0};
        const auto n = submit_detections_to_cis(*scanner, primary, esus, detections, include_esus, esus_remaining,
                                                         esus_skipped, [] { return false; });
        if (esus_skipped_out != nullptr) *esus_skipped_out = esus_skipped.load();
        return n;
    }

    // Builds a result as a scan would leave it, with one suspicious detection per path and no
    // cloud entries yet.
    scanner::result::ScanResult job(const std::vector<std::string>& suspicious_paths) const {
        scanner::result::ScanResult result;
        for (const auto& p : suspicious_paths) result.add_detection(detection(p, DetectionCategory::Suspicious));
        return result;
    }
    void apply(CisClient& client, scanner::result::ScanResult& result) const {
        apply_cis_stage(*scanner, client, result, [] { return false; });
    }
};

// Checks order, deduplication and the allowance limit when choosing files, without reading or
// uploading them; the paths here need not exist.
TEST(SelectCisSubmissions, SuspiciousFirstThenExtendedDistinctPathsUnderTheCap) {
    using C = DetectionCategory;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, C>> detections;
        bool include_esus;
        std::uint64_t remaining;
        std::vector<std::string> want;
        std::uint64_t want_esus_skipped;
    };
    // In the second case b and a come first, in the order of their suspicious entries, then c
    // once; a's earlier extended entry adds nothing and m is not a candidate category. In the last
    // case the allowance is 0, so x and y are skipped and counted once each, giving 2, while s is
    // already chosen as suspicious and its extended entry is not counted.
    const std::vector<Case> cases = {
        {"empty", {}, true, 200, {}, 0},
        {"suspicious before extended, one per path",
         {{"a", C::ExtendedSuspicious}, {"b", C::Suspicious}, {"a", C::Suspicious}, {"c", C::ExtendedSuspicious},
          {"c", C::ExtendedSuspicious}, {"m", C::PhpMalware}},
         true, 200, {"b", "a", "c"}, 0},
        {"extended left out without include_esus",
         {{"a", C::ExtendedSuspicious}, {"b", C::Suspicious}, {"b", C::Suspicious}}, false, 200, {"b"}, 0},
        {"cap used up counts each distinct path once",
         {{"x", C::ExtendedSuspicious}, {"x", C::ExtendedSuspicious}, {"y", C::ExtendedSuspicious},
          {"s", C::Suspicious}, {"s", C::ExtendedSuspicious}},
         true, 0, {"s"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Detection> detections;
        for (const auto& [path, category] : c.detections) detections.push_back(detection(path, category));
        CisClient primary;
        std::atomic<std::uint64_t> remaining{c.remaining};
        std::atomic<std::uint64_t> esus_skipped{0};
        support::LogCapture log("trace");
        const auto chosen =
            scanner::select_cis_submissions(primary, nullptr, detections, c.include_esus, remaining, esus_skipped);
        std::vector<std::string> paths;
        for (const auto* d : chosen) paths.push_back(d->path);
        EXPECT_EQ(paths, c.want);
        EXPECT_EQ(esus_skipped.load(), c.want_esus_skipped);
        // The message is logged once per skipped path, not once per detection, so its count must
        // equal the counter.
        EXPECT_EQ(log.count("[CIS] per-scan ESUS submission cap reached, skipping"), c.want_esus_skipped)
            << log.lines();
        if (c.want_esus_skipped > 0) {
            EXPECT_TRUE(log.contains("skipping \"x\"")) << log.lines();
        }
        EXPECT_EQ(remaining.load(), c.remaining);  // choosing takes no allowance
        // Files left out because of the allowance are counted in the separate counter and not on
        // the client.
        EXPECT_EQ(primary.skipped.load(), 0U);
    }
}

// When no client can take the files, selection returns nothing and adds the number of distinct
// candidate paths to the primary client's skip count.
TEST(SelectCisSubmissions, DisabledClientsCountDistinctCandidatesAsSkipped) {
    using C = DetectionCategory;
    // Distinct candidates are a, b and c, so 3 with extended detections and 1 without them. The
    // repeated a counts once and m does not count.
    const std::vector<Detection> detections = {detection("a", C::Suspicious), detection("a", C::Suspicious),
                                               detection("b", C::ExtendedSuspicious),
                                               detection("c", C::ExtendedSuspicious), detection("m", C::PhpMalware)};
    struct Case {
        const char* name;
        bool esus_present;
        bool esus_disabled;
        bool include_esus;
        std::uint64_t want_skipped;
        std::size_t want_chosen;
    };
    // In the last case the suspicious file a is still chosen although the primary is disabled, and
    // nothing is counted yet; the upload step does that later, as the routing test shows.
    const std::vector<Case> cases = {
        {"no ESUS client, with extended", false, false, true, 3, 0},
        {"no ESUS client, suspicious only", false, false, false, 1, 0},
        {"ESUS client disabled too", true, true, true, 3, 0},
        {"usable ESUS client keeps the selection", true, false, true, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CisClient primary;
        primary.disabled->store(true);
        CisClient esus;
        esus.disabled->store(c.esus_disabled);
        std::atomic<std::uint64_t> remaining{200};
        std::atomic<std::uint64_t> esus_skipped{0};
        const auto chosen = scanner::select_cis_submissions(primary, c.esus_present ? &esus : nullptr, detections,
                                                            c.include_esus, remaining, esus_skipped);
        EXPECT_EQ(chosen.size(), c.want_chosen);
        EXPECT_EQ(primary.skipped.load(), c.want_skipped);
        // Even when both clients are disabled, the skips are charged to the primary alone, so no
        // file is counted twice.
        EXPECT_EQ(esus.skipped.load(), 0U);
    }
}

// Each case submits one suspicious path and expects it either handed over or counted as skipped,
// depending on what is found when the path is opened.
TEST(SubmitDetectionsToCis, ReadsRegularFilesWithinTheCapFromTheOpenedFile) {
    Stage stage;
    const std::string secret = "root-only secret";
    const auto target = stage.kit.write_file("target.txt", secret);
    const auto link = stage.kit.root() / "swapped.php";
    // The link points to a readable regular file on purpose: if the open followed links, the
    // target's content would be uploaded under the link's name and the case would fail.
    std::filesystem::create_symlink(target, link);
    const auto dir = stage.kit.root() / "dir.php";
    std::filesystem::create_directories(dir);
    const auto fifo = stage.kit.root() / "fifo.php";
    // Nothing ever opens this fifo for writing, so a plain blocking open for reading would hang
    // the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        const char* name;
        std::string path;
        std::uint64_t want_handed;
        std::string want_log;  // a debug line that must appear, empty: none expected
    };
    const std::vector<Case> cases = {
        {"one byte", stage.kit.write_file("one.php", "x").string(), 1, ""},
        {"exactly the cap", stage.kit.write_file("cap.php", std::string(CAP, 'a')).string(), 1, ""},
        {"empty", stage.kit.write_file("empty.php", "").string(), 0, ""},
        {"one past the cap", stage.kit.write_file("big.php", std::string(CAP + 1, 'a')).string(), 0, ""},
        {"missing", (stage.kit.root() / "gone.php").string(), 0, "[CIS] Failed to open file for upload"},
        {"symlink swapped in", link.string(), 0, "[CIS] Failed to open file for upload"},
        {"directory", dir.string(), 0, "[CIS] Not a regular file, skipping"},
        {"fifo does not block", fifo.string(), 0, "[CIS] Not a regular file, skipping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake is shared by all cases, so earlier uploads are cleared to keep index 0 the
        // current one.
        stage.fake.submits.clear();
        CisClient client;
        support::LogCapture log("debug");
        EXPECT_EQ(stage.submit(client, {detection(c.path, DetectionCategory::Suspicious)}), c.want_handed);
        // There is one detection per case and want_handed is 0 or 1, so the file that is not
        // handed over must be the one counted as skipped.
        EXPECT_EQ(client.skipped.load(), 1 - c.want_handed);
        ASSERT_EQ(stage.fake.submits.size(), c.want_handed);
        if (c.want_handed == 1) {
            const auto content = support::read_file(c.path);
            EXPECT_EQ(stage.fake.submits[0].path, c.path);
            EXPECT_EQ(stage.fake.submits[0].size, content.size());
            EXPECT_EQ(stage.fake.submits[0].sha256, utils::sha256_hex(content));
            EXPECT_EQ(stage.fake.submits[0].uid, ::getuid());
        }
        if (!c.want_log.empty()) {
            EXPECT_TRUE(log.contains(c.want_log + " " + utils::quoted(c.path))) << log.lines();
        } else {
            // Empty and oversized files are skipped without a log line, even at debug level; only
            // the counter shows them.
            EXPECT_FALSE(log.contains("[CIS]")) << log.lines();
        }
    }
}

// Covers which client receives which file and when a file is refused. The suspicious file is last
// in the input, so seeing it first among the uploads proves that the order comes from the
// selection.
TEST(SubmitDetectionsToCis, RoutingDisabledClientsInFlightCheckAndAllowance) {
    Stage stage;
    const auto s1 = stage.kit.write_file("s1.php", "s1").string();
    const auto e1 = stage.kit.write_file("e1.php", "e1").string();
    const auto e2 = stage.kit.write_file("e2.php", "e2").string();
    const std::vector<Detection> detections = {detection(e1, DetectionCategory::ExtendedSuspicious),
                                               detection(e2, DetectionCategory::ExtendedSuspicious),
                                               detection(s1, DetectionCategory::Suspicious)};
    struct Case {
        const char* name;
        bool primary_disabled;
        bool with_esus_client;
        bool synchronous;
        std::uint64_t in_flight;
        std::uint64_t remaining;
        std::vector<std::string> want_paths;  // in upload order
        std::uint64_t want_primary_skipped;
        std::uint64_t want_esus_skipped;  // the allowance counter
    };
    // With an allowance of 1 the selection lets both extended files through, since choosing takes
    // nothing; e1 then uses the allowance and e2 is counted as skipped. With the primary disabled,
    // s1 is not rerouted but counted on the primary, while e1 and e2 go to the ESUS client. An
    // in-flight count of 10 refuses all three files and 9 refuses none.
    const std::vector<Case> cases = {
        {"everything through the primary", false, false, false, 0, 200, {s1, e1, e2}, 0, 0},
        {"allowance taken at upload time", false, false, false, 0, 1, {s1, e1}, 0, 1},
        {"disabled primary, usable ESUS client", true, true, false, 0, 200, {e1, e2}, 1, 0},
        {"asynchronous client at workers + 9 in flight", false, false, false, 10, 200, {}, 3, 0},
        {"asynchronous client below the limit", false, false, false, 9, 200, {s1, e1, e2}, 0, 0},
        {"synchronous client ignores the in-flight count", false, false, true, 10, 200, {s1, e1, e2}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stage.fake.submits.clear();
        CisClient primary;
        primary.disabled->store(c.primary_disabled);
        primary.synchronous = c.synchronous;
        // The fake's submit does not change this count, so it stays at the case's value for every
        // file.
        primary.in_flight = c.in_flight;
        CisClient esus;
        std::uint64_t esus_skipped = 0;
        const auto handed = stage.submit(primary, detections, c.with_esus_client ? &esus : nullptr, true,
                                         c.remaining, &esus_skipped);
        EXPECT_EQ(handed, c.want_paths.size());
        std::vector<std::string> paths;
        for (const auto& s : stage.fake.submits) {
            paths.push_back(s.path);
            // s1 is the only suspicious file, so any other path is an extended one. Those go to
            // the ESUS client if there is one and otherwise to the primary.
            const bool esus_file = s.path != s1;
            EXPECT_EQ(s.client, esus_file && c.with_esus_client ? &esus : &primary) << s.path;
        }
        EXPECT_EQ(paths, c.want_paths);
        EXPECT_EQ(primary.skipped.load(), c.want_primary_skipped);
        EXPECT_EQ(esus.skipped.load(), 0U);
        EXPECT_EQ(esus_skipped, c.want_esus_skipped);
    }

    // A stop callback that is already true ends the step before the first upload, and the
    // remaining files are not counted as skipped.
    CisClient client;
    std::atomic<std::uint64_t> remaining{200};
    std::atomic<std::uint64_t> esus_skipped{0};
    EXPECT_EQ(submit_detections_to_cis(*stage.scanner, client, nullptr, detections, true, remaining, esus_skipped,
                                                      [] { return true; }),
              0U);
    EXPECT_EQ(client.skipped.load(), 0U);
}

TEST(ParseCisUploadConcurrency, ClampsToSixteenAndFallsBackToOne) {
    struct Case {
        bool flag_on;
        std::vector<std::string> params;
        std::size_t want;
    };
    // A leading plus and surrounding spaces are accepted, and 64 is clamped to 16. Anything that
    // is not entirely a number gives 1, as do 0, a missing parameter and a flag that is off. The
    // 20-digit value does not fit in 64 bits and also gives 1; it is not clamped to 16.
    const std::vector<Case> cases = {
        {true, {"+8"}, 8},  {true, {"64"}, 16}, {true, {" 2 "}, 2},  {true, {"1"}, 1},
        {true, {"0"}, 1},   {true, {"abc"}, 1}, {true, {""}, 1},     {true, {"+"}, 1},
        {true, {"-"}, 1},   {true, {"-3"}, 1},  {true, {"+-3"}, 1},  {true, {"8x"}, 1},
        {true, {"99999999999999999999"}, 1},    {true, {}, 1},       {false, {"8"}, 1},
    };
    for (const auto& c : cases) {
        // Calling front() on an empty vector is undefined, and one case has no parameters.
        SCOPED_TRACE(c.params.empty() ? "(none)" : c.params.front());
        support::LogCapture log("info");
        EXPECT_EQ(scanner::parse_cis_upload_concurrency(c.flag_on, c.params, false), c.want);
        if (c.want >= 2) {
            EXPECT_TRUE(log.has_message(fmt::format(
                "CIS upload concurrency set to {} (cis_upload_concurrency feature flag).", c.want)))
                << log.lines();
        } else {
            // A result of 1 is the default and is not announced, whether it was asked for or came
            // from a rejected value.
            EXPECT_EQ(log.lines(), "");
        }
    }
    support::LogCapture log("info");
    // The third argument only changes the wording of the message here; the clamp stays the same.
    EXPECT_EQ(scanner::parse_cis_upload_concurrency(true, {"64"}, true), 16U);
    EXPECT_TRUE(log.has_message("CIS upload concurrency set to 16 (cis_upload_concurrency feature flag, resident)."))
        << log.lines();
}

TEST(ApplyCisStage, AppliesThisJobsVerdictsOncePerPathAndType) {
    Stage stage;
    const std::string a_content = "<?php a";
    const std::string b_content = "<?php b";
    const auto a = stage.kit.write_file("a.php", a_content).string();
    const auto b = stage.kit.write_file("b.php", b_content).string();
    const auto gone = stage.kit.write_file("gone.php", "<?php gone").string();
    const std::string gone_sha = utils::sha256_hex("<?php gone");
    // Moves the time an hour back so that the expected mtime cannot be mistaken for the current
    // time. The stat below has to come after this change.
    std::filesystem::last_write_time(a, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    struct stat a_stat {};
    ASSERT_EQ(::stat(a.c_str(), &a_stat), 0);

    // Three entries should survive. Both Black verdicts for a share path and type, so the later
    // name replaces the earlier one in its place, and Injection is a separate type. The verdict
    // for b carries the digest of other content, and old.php was not submitted by this job, so
    // both are dropped. The one for gone is kept.
    stage.fake.pending = {
        {a, "First", utils::sha256_hex(a_content), CisVerdictType::Black},
        {a, "Inj", utils::sha256_hex(a_content), CisVerdictType::Injection},
        {a, "Replaced", utils::sha256_hex(a_content), CisVerdictType::Black},
        {b, "OtherContent", utils::sha256_hex("earlier content of b"), CisVerdictType::Black},
        {"/elsewhere/old.php", "Old", utils::sha256_hex("old"), CisVerdictType::Black},
        {gone, "Gone", gone_sha, CisVerdictType::Black},
    };
    // Removes the file between its upload and the handling of its verdict, so its size and mtime
    // can no longer be looked up.
    stage.fake.on_drain = [&] { std::filesystem::remove(gone); };
    auto result = stage.job({a, b, gone});
    CisClient client;
    // Both notice flags are set beforehand to show that applying the stage resets them for a new
    // job.
    client.drain_give_up_noticed = true;
    client.slow_endpoint_noticed->store(true);
    support::LogCapture log("debug");
    stage.apply(client, result);

    EXPECT_FALSE(client.drain_give_up_noticed.load()) << "each job may give its notices once";
    EXPECT_FALSE(client.slow_endpoint_noticed->load());
    ASSERT_EQ(stage.fake.submits.size(), 3U);
    EXPECT_EQ(stage.fake.submits[0].client, &client);

    EXPECT_EQ(stage.fake.drain_pending_calls, 1);
    EXPECT_EQ(stage.fake.drain_limit, std::chrono::milliseconds(5000));
    ASSERT_EQ(result.cloud_hash.size(), 3U);
    const auto& black = result.cloud_hash[0];
    EXPECT_EQ(black.path, a);
    EXPECT_EQ(black.signature_name, "Replaced");
    EXPECT_EQ(black.sha256, utils::sha256_hex(a_content));
    EXPECT_EQ(black.hash, black.sha256);
    EXPECT_EQ(black.category, DetectionCategory::CloudHash);
    EXPECT_EQ(black.signature_id, 0U);
    EXPECT_EQ(black.size, a_content.size());
    EXPECT_EQ(black.mtime, a_stat.st_mtime);
    EXPECT_EQ(black.ctime, 0);
    EXPECT_EQ(result.cloud_hash[1].signature_name, "Inj");
    // A verdict for a file that has since disappeared is still reported, with size and mtime left
    // at 0.
    EXPECT_EQ(result.cloud_hash[2].path, gone);
    EXPECT_EQ(result.cloud_hash[2].size, 0U);
    EXPECT_EQ(result.cloud_hash[2].mtime, 0);
    // Cloud entries are added beside the suspicious detections and do not replace them.
    EXPECT_EQ(result.suspicious.size(), 3U);
    EXPECT_TRUE(log.has_message("CIS: 3 verdict(s) applied to notify-job report")) << log.lines();
    // The path b was submitted, but with a different digest, so a verdict belongs to this job only
    // if both path and content match.
    EXPECT_TRUE(log.contains("[CIS] Dropping verdict for " + utils::quoted(b) + " not submitted by this job"))
        << log.lines();
    EXPECT_TRUE(log.contains("[CIS] Dropping verdict for \"/elsewhere/old.php\" not submitted by this job"))
        << log.lines();
}

TEST(ApplyCisStage, LeftoverVerdictsOfEarlierJobsAreNeverApplied) {
    Stage stage;
    const auto old_file = stage.kit.write_file("old.php", "<?php old").string();
    const auto file = stage.kit.write_file("a.php", "<?php a").string();
    // The digest matches the file on disk, so the verdict can be dropped only because this job did
    // not submit the file.
    const CisVerdict leftover{old_file, "Late", utils::sha256_hex("<?php old"), CisVerdictType::Black};
    CisClient client;
    struct Case {
        const char* name;
        std::vector<std::string> suspicious;
        bool file_present;
    };
    // Both cases end with nothing uploaded. The second deletes the file for good, so it has to
    // stay last if a later case needs it.
    const std::vector<Case> cases = {
        {"job without suspicious detections", {}, true},
        {"job whose uploads were all skipped", {file}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.file_present) std::filesystem::remove(file);
        stage.fake.buffered = {leftover};
        const int drains_before = stage.fake.drain_verdicts_calls;
        auto result = stage.job(c.suspicious);
        support::LogCapture log("debug");
        stage.apply(client, result);
        // The counter grows over the cases, so the difference is checked: buffered verdicts are
        // emptied once even when nothing was uploaded, which keeps them from reaching a later job.
        EXPECT_EQ(stage.fake.drain_verdicts_calls, drains_before + 1);
        // With no upload of its own, a job has no answer to wait for, so the waiting drain is not
        // called in either case.
        EXPECT_EQ(stage.fake.drain_pending_calls, 0);
        EXPECT_TRUE(result.cloud_hash.empty());
        EXPECT_TRUE(log.contains("[CIS] Dropping verdict for " + utils::quoted(old_file))) << log.lines();
        EXPECT_FALSE(log.contains("verdict(s) applied")) << log.lines();
    }
}

// Uses the client itself, without the fake's hooks. A submitted file is dropped without touching
// any counter, so it is not reported as skipped either, and draining and closing return empty
// results.
TEST(CisClient, ClientWithoutUploadersDropsFilesAndAnswersNoVerdicts) {
    CisClient client;
    client.submit("/x.php", "content", 0, utils::sha256_hex("content"));
    EXPECT_EQ(client.skipped.load(), 0U);
    EXPECT_EQ(client.submitted.load(), 0U);
    EXPECT_EQ(client.in_flight.load(), 0U);
    EXPECT_TRUE(client.drain_pending(std::chrono::milliseconds(0), [] { return false; }).empty());
    EXPECT_TRUE(client.drain_verdicts().empty());
    const auto closed = client.close();
    EXPECT_TRUE(closed.verdicts.empty());
    EXPECT_EQ(closed.skipped, 0U);
}

}  // namespace
