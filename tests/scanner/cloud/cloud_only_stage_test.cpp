/*
 * Tests how the cloud-only client gets built and how the stage sorts files, against a scripted
 * fake, so that no service has to answer. FakeCloud supplies scanner hooks that build a client,
 * answer a submission and count cancels, noting what they were handed. CloudOnlyStageFixture joins
 * a scanner using those hooks to one scan's identity, funnel and usage, which persist between
 * runs, so a test can play several cycles of one scan. Entries go through run into
 * cloud_only_stage and come back as finished or fallback. Environment variables must be set before
 * the fixture is built, or be picked up by a later take_env.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/environment.hpp"
#include "cloud/cloudonly/client.hpp"
#include "cloud/cloudonly/funnel.hpp"
#include "base/feature_flags.hpp"
#include "scanner/run/scan_plan.hpp"
#include "scanner/scanner.hpp"
#include "support/env_var.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/scanner_kit.hpp"
#include "utils/digest.hpp"
#include "utils/hex.hpp"
#include "utils/utils.hpp"
#include "scanner/cloud/cloud_only_stage.hpp"

namespace {

using cloudonly::batch::CandidateFile;
using cloudonly::client::CloudOnlyClient;
using cloudonly::client::JobEnd;
using cloudonly::client::JobOutcome;
using cloudonly::client::JobVerdict;
using cloudonly::protocol::Verdict;
using scanner::CloudOnlyScanIdentity;
using scanner::CloudOnlyStageResult;
using scanner::Scanner;
using scanner::detection::DetectionCategory;
using scanner::finder::FileEntry;

constexpr std::string_view URL = "http://127.0.0.1:9";
// The fixture writes this file into the kit directory, and the client tests expect it to be picked
// when no override path is set.
constexpr std::string_view DICT_NAME = "zstd_dict_mrs_files.dump";
using Clock = std::chrono::steady_clock;


// Sorted, so that comparisons do not depend on the order in which the stage returns entries.
// Duplicates stay, so a file returned twice would still show up as a difference.
std::vector<std::string> paths_of(const std::vector<FileEntry>& entries) {
    std::vector<std::string> paths;
    for (const auto& e : entries) paths.push_back(e.path);
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Records what the stage hands the client and answers what the test scripts.
struct FakeCloud {
    std::vector<std::vector<std::string>> submissions;  // paths of each submission
    // Summed over all submissions, as an independent figure to hold against the bytes the stage
    // books in its usage.
    std::uint64_t submitted_bytes = 0;
    int cancels = 0;
    // Counts attempts, not successes: a build that fail_build turns into an error is included.
    int builds = 0;
    // When set, the build hook returns an error with this text instead of a client.
    std::optional<std::string> fail_build;
    std::optional<cloudonly::CloudOnlyConfig> last_config;
    std::optional<std::filesystem::path> last_dict_path;
    // Answers one submission; empty: every file unresolved.
    std::function<JobOutcome(const std::vector<std::string>& paths)> answer;

    // The lambdas capture this, so the fake must stay at its address and outlive every call made
    // through the hooks. The fixture declares it before the scanner, and members are destroyed in
    // reverse order, so the scanner goes first.
    scanner::ScannerHooks hooks() {
        scanner::ScannerHooks h;
        h.cloud_only.with_breaker = [this](const cloudonly::CloudOnlyConfig& config, cloudonly::LoadedDict dict,
                                           std::shared_ptr<cloudonly::client::BreakerState> breaker)
            -> std::expected<std::shared_ptr<CloudOnlyClient>, utils::Error> {
            // Counting and recording come before the failure check, so a test can also see the
            // attempts that failed.
            ++builds;
            last_config = config;
            last_dict_path = dict.path;
            if (fail_build) return std::unexpected(utils::Error(*fail_build));
            auto client = std::make_shared<CloudOnlyClient>();
            client->base = config.endpoint;
            client->dict = std::move(dict);
            // The breaker pointer is shared, not copied by value, so a test that opens the
            // scanner's breaker opens the client's as well.
            client->breaker = std::move(breaker);
            return client;
        };
        h.cloud_only.submit_and_poll = [this](const CloudOnlyClient&, CloudOnlyScanIdentity& scan,
                                              std::span<const CandidateFile> files, Clock::time_point,
                                              const std::function<bool()>&) {
            // The fake replaces the whole submit call, so it has to mark the identity itself. The
            // cancel hook below does not look at this mark.
            scan.submitted.store(true);
            std::vector<std::string> paths;
            for (const auto& f : files) {
                paths.push_back(f.path);
                submitted_bytes += f.content.size();
            }
            submissions.push_back(paths);
            // The script gets the paths in submission order. The indices in its verdicts and in
            // unresolved are positions in this list, not in the whole scan.
            if (answer) return answer(paths);
            // The default answer carries no end reason and lists every index as unresolved, so no
            // file gets a verdict from it.
            JobOutcome all_unresolved;
            for (std::uint32_t i = 0; i < files.size(); ++i) all_unresolved.unresolved.push_back(i);
            return all_unresolved;
        };
        h.cloud_only.cancel_scan = [this](const CloudOnlyClient&, CloudOnlyScanIdentity&) {
            ++cancels;
            return std::optional<std::pair<std::uint32_t, std::uint32_t>>{};
        };
        return h;
    }
};

// Numbering starts at 0 for each submission. With 513 files split as 512 and 1, the second call
// again answers for index 0.
JobOutcome all_white(const std::vector<std::string>& paths) {
    JobOutcome out;
    for (std::uint32_t i = 0; i < paths.size(); ++i) out.verdicts.push_back({i, Verdict::White, ""});
    return out;
}

// What a test may vary about the fixture. An unset flags, url or token means that the setting is
// absent, which differs from one that is present but blank.
struct StageSpec {
    std::optional<std::string> flags;
    std::vector<std::string> ignore_hashes;
    bool dict_beside_signatures = true;
    std::optional<std::string> url = std::string(URL);
    std::optional<std::string> token = std::string("tok");
};

// A kit and its scanner with the fake's hooks, a cloud-only client and one scan.
struct CloudOnlyStageFixture {
    // Declaration order matters here: the kit is initialised first because the constructor body
    // needs its directory and configuration, and the fake has to exist before the scanner that
    // receives its hooks.
    support::ScannerKit kit;
    FakeCloud fake;
    std::unique_ptr<Scanner> scanner;
    CloudOnlyClient client;
    CloudOnlyScanIdentity scan{cloudonly::client::random_scan_id()};
    // Never reset between runs, so after a second run the counters hold the sum of both.
    cloudonly::funnel::CloudOnlyFunnel funnel;
    // Carries the files and bytes already sent from one run to the next. This is what lets a
    // budget cover a whole scan instead of a single call.
    scanner::CloudOnlyUsage usage;

    // The kit takes its spec at construction, so an immediately called lambda fills the spec
    // inside the initialiser list.
    explicit CloudOnlyStageFixture(StageSpec spec = {})
        : kit([&] {
              support::ScannerKitSpec kit_spec;
              kit_spec.feature_flags_json = spec.flags;
              kit_spec.ignore_hashes = spec.ignore_hashes;
              return kit_spec;
          }()) {
        if (spec.dict_beside_signatures) support::write_file(kit.dir() / DICT_NAME, "shared dictionary bytes");
        auto built = kit.build(kit.config(), fake.hooks());
        EXPECT_TRUE(built.has_value()) << built.error().to_string();
        scanner = std::move(*built);
        // Set after construction so that no cloud hash lookup is built for the token.
        auto config = *scanner->config;
        // The token and the URL are set even when they are empty, so a spec with nullopt really
        // removes them.
        config.cloud_token = spec.token;
        config.cloud_only_scan_url = spec.url;
        // 8 MiB leaves room above the 5,242,880-byte limit that the per-file test probes, so a
        // file one byte over that limit is still below this one.
        config.max_file_size = 8 * 1024 * 1024;
        // The configuration is shared as const. A change therefore copies it, edits the copy and
        // swaps the pointer, and anyone holding the old pointer keeps seeing the old values.
        scanner->config = std::make_shared<const scanner::config::ScanConfig>(std::move(config));
        take_env();
    }

    // The cloud-only variables as the program takes them into the configuration.
    void take_env() {
        // Takes a snapshot of the process environment. A variable set after this call has no
        // effect on the configuration until take_env runs again.
        auto config = *scanner->config;
        config.cloud_only_env = scanner::config::CloudOnlyEnv::from(environment::process());
        scanner->config = std::make_shared<const scanner::config::ScanConfig>(std::move(config));
    }

    // Replaces only the explicit endpoint. Clients that were built earlier keep the base they were
    // given.
    void set_url(std::optional<std::string> url) {
        auto config = *scanner->config;
        config.cloud_only_scan_url = std::move(url);
        scanner->config = std::make_shared<const scanner::config::ScanConfig>(std::move(config));
    }

    // Writes the file and then records it as discovery would, including its size at this moment. A
    // test can alter the file afterwards to play a change between discovery and reading.
    FileEntry entry(std::string_view relative, std::string_view content) const {
        auto path = kit.write_file(relative, content);
        auto e = FileEntry::from_path(path.string(), false);
        EXPECT_TRUE(e.has_value());
        return *e;
    }

    // Zero padding makes name order equal creation order, from f0000.php up to f9999.php. Every
    // file has the same content, and a second call on the same fixture writes the same paths
    // again.
    std::vector<FileEntry> entries(std::size_t count, std::string_view content = "<?php echo 1; ?>") const {
        std::vector<FileEntry> out;
        for (std::size_t i = 0; i < count; ++i) out.push_back(entry(fmt::format("f{:04}.php", i), content));
        return out;
    }

    // The default deadline is computed anew at each call, an hour ahead, so a test that does not
    // pass one will not run into it.
    CloudOnlyStageResult run(std::vector<FileEntry> input, Clock::time_point deadline = Clock::now() + std::chrono::hours(1),
                             const std::function<bool()>& interrupted = {}) {
        return run_with(scan, std::move(input), deadline, interrupted);
    }
    // Lets a test act as a different scan. Only the identity changes: funnel, usage, client and
    // scanner stay those of the fixture.
    CloudOnlyStageResult run_with(CloudOnlyScanIdentity& identity, std::vector<FileEntry> input,
                                  Clock::time_point deadline = Clock::now() + std::chrono::hours(1),
                                  const std::function<bool()>& interrupted = {}) {
        // The stage is handed files already counted as its input, so the fixture adds them here.
        // Tests that expect balanced() rely on this sum matching what the stage books.
        funnel.residue_cloud_unknown += input.size();
        return cloud_only_stage(*scanner, std::move(input), client, identity, deadline, funnel, interrupted, usage);
    }
};

// Doubled braces are fmt escapes for single ones. A param of " " gives {"cloud_only_scan": true,
// "params": {"cloud_only_scan": [" "]}}. The param is pasted in without JSON escaping, so it must
// not contain quotes or backslashes.
std::string flag_json(bool on, std::optional<std::string> param = std::nullopt) {
    if (!param) return fmt::format(R"({{"cloud_only_scan": {}}})", on);
    return fmt::format(R"({{"cloud_only_scan": {}, "params": {{"cloud_only_scan": ["{}"]}}}})", on, *param);
}

// Walks through the reasons for having no client, then the success case. Each refusal has its own
// message and log level, and both are part of what is checked.
TEST(CloudOnlyClientTest, ActivationOutcomes) {
    struct Case {
        std::string name;
        std::optional<std::string> flags;
        std::optional<std::string> url;
        std::optional<std::string> token;
        std::string message;
        bool client;
    };
    // An explicit URL needs no feature flag, as the last two cases show. A blank one, as in
    // "invalid flag url", counts as not given, so the flag's URL is used and judged. The last
    // message stops before the dictionary path because that path differs from run to run.
    const std::vector<Case> cases = {
        {"flag off", std::nullopt, std::nullopt, "tok",
         "DEBUG scanner: Cloud-only scanning off: cloud_only_scan feature flag is not set.", false},
        {"kill switch", flag_json(true, " "), std::nullopt, "tok",
         "INFO scanner: Cloud-only scanning off: cloud_only_scan feature flag carries an empty URL (kill switch).",
         false},
        {"invalid explicit", flag_json(true), "http://example.com", "tok",
         "WARN scanner: Cloud-only scanning off: --cloud-only-scan-url / CLOUD_ONLY_SCAN_URL (\"http://example.com\") "
         "is not a syntactically usable http(s) URL.",
         false},
        {"invalid flag url", flag_json(true, "https://scan.example.com"), "  ", "tok",
         "WARN scanner: Cloud-only scanning off: the endpoint in the cloud_only_scan feature flag "
         "(\"https://scan.example.com\") is not a usable http(s) URL on a trusted host.",
         false},
        {"missing token", std::nullopt, std::string(URL), std::nullopt,
         "DEBUG scanner: Cloud-only scanning off: --cloud-assist token is missing.", false},
        {"enabled", std::nullopt, std::string(URL), "tok", "INFO scanner: Cloud-only scanning enabled: http://127.0.0.1:9 (zstd dict ",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloudOnlyStageFixture stage(StageSpec{.flags = c.flags, .url = c.url, .token = c.token});
        support::LogCapture log;
        auto client = cloud_only_client(*stage.scanner);
        EXPECT_EQ(client != nullptr, c.client);
        EXPECT_TRUE(log.contains(c.message)) << log.lines();
        // A refused configuration must stop before the build hook, not build a client and then
        // drop it.
        EXPECT_EQ(stage.fake.builds, c.client ? 1 : 0);
    }
}

// The daemon bounds every request of its client by its request deadline.
TEST(CloudOnlyClientTest, TheDaemonsRequestLimitBoundsEveryRequest) {
    CloudOnlyStageFixture stage;
    // The fake's build hook sets no timeouts, so the limits checked here must be applied by
    // build_cloud_only_client around the hook.
    auto bounded = build_cloud_only_client(*stage.scanner, std::string(URL), std::chrono::seconds(4));
    ASSERT_NE(bounded, nullptr);
    EXPECT_EQ(bounded->http_options.request_timeout, std::chrono::seconds(4));
    // Only an upper bound, since the connect timeout may be shorter than the limit already. With
    // the 1-second limit below, it is cut to exactly 1 second.
    EXPECT_LE(bounded->http_options.connect_timeout, std::chrono::seconds(4));

    auto tighter = build_cloud_only_client(*stage.scanner, std::string(URL), std::chrono::seconds(1));
    ASSERT_NE(tighter, nullptr);
    EXPECT_EQ(tighter->http_options.request_timeout, std::chrono::seconds(1));
    EXPECT_EQ(tighter->http_options.connect_timeout, std::chrono::seconds(1));
    EXPECT_EQ(stage.fake.builds, 2);
}

TEST(CloudOnlyClientTest, EachScanBuildsItsClientWithTheScannersSettings) {
    // Both variables are set before the fixture, whose constructor copies the environment into the
    // configuration.
    support::EnvVar deadline("CLOUD_ONLY_DEADLINE_SECS", "7");
    support::EnvVar floor("CLOUD_ONLY_POLL_FLOOR_MS", "250");
    CloudOnlyStageFixture stage;
    auto first = cloud_only_client(*stage.scanner);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(stage.fake.builds, 1);
    // The fake leaves the stream unset, so this pointer can only have been attached after the hook
    // returned.
    EXPECT_EQ(first->stream, stage.scanner->stream_state);
    EXPECT_EQ(first->breaker, stage.scanner->breaker);
    ASSERT_TRUE(stage.fake.last_config.has_value());
    EXPECT_EQ(stage.fake.last_config->endpoint, URL);
    EXPECT_EQ(stage.fake.last_config->deadline, std::chrono::seconds(7));
    EXPECT_EQ(stage.fake.last_config->poll_floor, std::chrono::milliseconds(250));
    EXPECT_EQ(stage.fake.last_dict_path, stage.kit.dir() / DICT_NAME);

    // Nothing is kept between scans: the next scan builds its own, for its endpoint.
    stage.set_url("http://localhost:8091");
    auto second = cloud_only_client(*stage.scanner);
    ASSERT_NE(second, nullptr);
    // The first client is still held here, so its address cannot have been reused and different
    // pointers do mean two objects.
    EXPECT_NE(second, first);
    EXPECT_EQ(stage.fake.builds, 2);
    EXPECT_EQ(stage.fake.last_config->endpoint, "http://localhost:8091");

    stage.set_url(std::nullopt);
    // With neither an explicit URL nor a flag, activation ends early and the build count stays at
    // 2.
    EXPECT_EQ(cloud_only_client(*stage.scanner), nullptr);
    EXPECT_EQ(stage.fake.builds, 2);
}

// Covers both ways to a client, the full activation and the direct build. Each yields null on
// failure, and the count of 2 shows that the failed attempts did reach the hook.
TEST(CloudOnlyClientTest, ABuildFailureIsWarnedAboutAndGivesNoClient) {
    CloudOnlyStageFixture stage;
    stage.fake.fail_build = "no sockets";
    support::LogCapture log;
    EXPECT_EQ(cloud_only_client(*stage.scanner), nullptr);
    EXPECT_TRUE(log.has_message("Cloud-only scanning off: cannot build HTTP client: no sockets")) << log.lines();
    EXPECT_EQ(build_cloud_only_client(*stage.scanner, std::string(URL)), nullptr);
    EXPECT_EQ(stage.fake.builds, 2);
}

TEST(CloudOnlyClientTest, RealConstructorSharesTheScannersBreaker) {
    CloudOnlyStageFixture stage;
    // An empty hook makes the scanner fall back to the real client constructor. It is cleared only
    // now because the fixture always installs the fake's hooks.
    stage.scanner->hooks.cloud_only.with_breaker = nullptr;
    const auto client = cloud_only_client(*stage.scanner);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->breaker, stage.scanner->breaker);
    EXPECT_FALSE(client->base.ends_with("/"));
    // The real path must also prepare the dictionary for use, which the fake does not do by
    // itself.
    EXPECT_NE(client->dict.prepared, nullptr);
}

TEST(CloudOnlyClientTest, DictionaryChoiceAndFailure) {
    {
        CloudOnlyStageFixture stage;
        support::EnvVar blank("CLOUD_ONLY_DICT_PATH", "   ");
        // The capture opens before take_env, so a warning given while the variables are being read
        // is caught too.
        support::LogCapture log;
        stage.take_env();
        EXPECT_NE(cloud_only_client(*stage.scanner), nullptr);
        EXPECT_TRUE(log.has_message("CLOUD_ONLY_DICT_PATH is empty; resolving the dictionary from the signatures"))
            << log.lines();
        EXPECT_EQ(stage.fake.last_dict_path, stage.kit.dir() / DICT_NAME);
        // The fixture's dictionary is plain text without a zstd dictionary header, and zstd
        // reports ID 0 for such raw content.
        EXPECT_TRUE(log.has_message(fmt::format("Cloud-only scanning enabled: {} (zstd dict {} id=0)", URL,
                                                (stage.kit.dir() / DICT_NAME).string())))
            << log.lines();
    }
    {
        CloudOnlyStageFixture stage;
        // An override that cannot be read switches the feature off. It does not fall back to the
        // dictionary beside the signatures, although the fixture has written one there.
        const auto missing = stage.kit.dir() / "missing.dump";
        support::EnvVar override_path("CLOUD_ONLY_DICT_PATH", missing.string());
        stage.take_env();
        support::LogCapture log;
        EXPECT_EQ(cloud_only_client(*stage.scanner), nullptr);
        EXPECT_TRUE(log.has_message(fmt::format(
            "Cloud-only scanning off: cannot read zstd dictionary {}: No such file or directory (os error 2)",
            missing.string())))
            << log.lines();
        EXPECT_EQ(stage.fake.builds, 0);
    }
}

// Sends one file per verdict in a single submission, then checks each file's bucket, finding and
// decided record, and finally the totals.
TEST(CloudOnlyStageTest, MapsEveryVerdict) {
    const std::string long_class(100, 'c');
    // 63 one-byte letters and a two-byte character make 65 bytes. Cutting at 64 would leave half a
    // character, so the expected name backs up to 63 bytes.
    const std::string accented = std::string(63, 'a') + "\xC3\xA9";  // the 2-byte character straddles byte 64
    struct Case {
        std::string name;
        Verdict verdict;
        std::string class_name;
        std::optional<DetectionCategory> category;  // none: no finding
        std::string signature;
        bool finished;
        // As checked below, 0 goes with no finding, 1 with a CloudHash finding and 2 with both
        // suspicious categories. Files that are not finished have no decided record, so their
        // value here is not compared.
        std::uint8_t outcome;
    };
    // An empty class name yields a fixed default signature for the verdict, and a given one is
    // used up to 64 bytes. For a clean hash the class name is dropped. Unscannable is the only
    // verdict here that sends the file back to the local scan.
    const std::vector<Case> cases = {
        {"white", Verdict::White, "", std::nullopt, "", true, 0},
        {"clean hash", Verdict::CleanHash, "ignored", std::nullopt, "", true, 0},
        {"unscannable", Verdict::Unscannable, "", std::nullopt, "", false, 0},
        {"black", Verdict::Black, "", DetectionCategory::CloudHash, "SMW-CLOUD-HASH", true, 1},
        {"black long class", Verdict::Black, long_class, DetectionCategory::CloudHash, long_class.substr(0, 64), true,
         1},
        {"injection", Verdict::Injection, "", DetectionCategory::CloudHash, "SMW-INJ-CLOUD", true, 1},
        {"injection class cut at a character", Verdict::Injection, accented, DetectionCategory::CloudHash,
         std::string(63, 'a'), true, 1},
        {"suspicious", Verdict::Suspicious, "", DetectionCategory::Suspicious, "SMW-SUS-CLOUD", true, 2},
        {"suspicious class", Verdict::Suspicious, "SMW-SUS-X", DetectionCategory::Suspicious, "SMW-SUS-X", true, 2},
        {"extended suspicious", Verdict::ExtendedSuspicious, "", DetectionCategory::ExtendedSuspicious,
         "SMW-SUSEXT-CLOUD", true, 2},
    };
    CloudOnlyStageFixture stage;
    std::vector<FileEntry> input;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The index in the content gives each file its own hash, so a result attached to the wrong
        // file is noticed.
        input.push_back(stage.entry(fmt::format("v{}.php", i), fmt::format("<?php /* file {} */ ?>", i)));
    }
    // Kept as a copy because the input itself is moved into the run.
    const auto entries = input;
    stage.fake.answer = [&](const std::vector<std::string>& paths) {
        JobOutcome out;
        // Looking up cases by submission index works only while all files travel in one submission
        // in input order. The check for a single submission below guards the first half of that.
        for (std::uint32_t i = 0; i < paths.size(); ++i) out.verdicts.push_back({i, cases[i].verdict, cases[i].class_name});
        // One index past the end: with 10 files the valid ones are 0 to 9 and this is 10. The
        // stage must log and drop it, and verdicts_black staying at 2 shows that it was not
        // counted.
        out.verdicts.push_back({static_cast<std::uint32_t>(paths.size()), Verdict::Black, ""});
        return out;
    };
    support::LogCapture log;
    auto result = stage.run(std::move(input));
    EXPECT_TRUE(log.contains(fmt::format("[cloud-only] verdict for out-of-range index {}", cases.size())));
    EXPECT_FALSE(log.contains("bucket invariant broken")) << log.lines();
    ASSERT_EQ(stage.fake.submissions.size(), 1U);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& e = entries[i];
        SCOPED_TRACE(c.name);
        const bool in_finished = std::any_of(result.finished.begin(), result.finished.end(),
                                             [&](const FileEntry& f) { return f.path == e.path; });
        const bool in_fallback = std::any_of(result.fallback.begin(), result.fallback.end(),
                                             [&](const FileEntry& f) { return f.path == e.path; });
        EXPECT_EQ(in_finished, c.finished);
        // The two flags must differ, so each file is in exactly one of the buckets, neither lost
        // nor returned twice.
        EXPECT_NE(in_finished, in_fallback);
        auto finding = std::find_if(result.detections.begin(), result.detections.end(),
                                    [&](const auto& d) { return d.path == e.path; });
        auto decided = std::find_if(result.decided.begin(), result.decided.end(),
                                    [&](const auto& d) { return d.path == e.path; });
        const std::string content = fmt::format("<?php /* file {} */ ?>", i);
        if (c.category) {
            ASSERT_NE(finding, result.detections.end());
            EXPECT_EQ(finding->category, *c.category);
            EXPECT_EQ(finding->signature_name, c.signature);
            EXPECT_EQ(finding->sha256, utils::sha256_hex(content));
            EXPECT_EQ(finding->hash, finding->sha256);
            EXPECT_EQ(finding->size, e.size);
            EXPECT_EQ(finding->mtime, static_cast<std::int64_t>(e.mtime));
            EXPECT_EQ(finding->signature_id, 0U);
        } else {
            EXPECT_EQ(finding, result.detections.end());
        }
        if (c.finished) {
            ASSERT_NE(decided, result.decided.end());
            EXPECT_EQ(decided->signature, c.signature);
            EXPECT_EQ(decided->outcome, c.outcome);
            EXPECT_EQ(decided->size, e.size);
            // The decided record holds the digest as raw bytes, whereas the finding holds it as
            // hex text, hence the encoding before the comparison.
            EXPECT_EQ(utils::hex::encode(decided->sha256), utils::sha256_hex(content));
        } else {
            EXPECT_EQ(decided, result.decided.end());
        }
    }
    // The clean hash is counted together with the white verdict, which makes 2.
    EXPECT_EQ(stage.funnel.verdicts_white, 2U);
    EXPECT_EQ(stage.funnel.verdicts_unscannable, 1U);
    EXPECT_EQ(stage.funnel.verdicts_black, 2U);
    EXPECT_EQ(stage.funnel.verdicts_injection, 2U);
    EXPECT_EQ(stage.funnel.verdicts_suspicious, 2U);
    EXPECT_EQ(stage.funnel.verdicts_extended_suspicious, 1U);
    EXPECT_EQ(stage.funnel.uploaded_files, cases.size());
    // Only the unscannable file falls back. It still counts as uploaded, since its content was
    // sent before the verdict came.
    EXPECT_EQ(stage.funnel.fallback_local, 1U);
    EXPECT_TRUE(stage.funnel.balanced());
    EXPECT_EQ(stage.usage.files, cases.size());
    EXPECT_EQ(stage.usage.bytes, stage.fake.submitted_bytes);
    // A scan whose submissions all came to a normal end has nothing left to cancel.
    EXPECT_EQ(stage.fake.cancels, 0);
}

// The ignore list is applied after the verdict: the Black answer still produces a finding with its
// signature, but under the ignored category and with outcome 3. The file counts as finished and is
// not scanned again locally.
TEST(CloudOnlyStageTest, IgnoredHashBecomesCategorySeven) {
    const std::string content = "<?php known_false_positive(); ?>";
    CloudOnlyStageFixture stage(StageSpec{.ignore_hashes = {utils::sha256_hex(content)}});
    stage.fake.answer = [](const std::vector<std::string>&) {
        JobOutcome out;
        out.verdicts.push_back({0, Verdict::Black, "SMW-X"});
        return out;
    };
    auto result = stage.run({stage.entry("fp.php", content)});
    ASSERT_EQ(result.detections.size(), 1U);
    EXPECT_EQ(result.detections[0].category, DetectionCategory::IgnoredByHash);
    ASSERT_EQ(result.decided.size(), 1U);
    EXPECT_EQ(result.decided[0].outcome, 3);
    EXPECT_EQ(result.decided[0].signature, "SMW-X");
    EXPECT_EQ(result.finished.size(), 1U);
}

TEST(CloudOnlyStageTest, PerFileCapAndSubmissionSplit) {
    {
        CloudOnlyStageFixture stage;
        stage.fake.answer = all_white;
        // The limit is inclusive. 5,242,880 bytes, which is 5 * 1024 * 1024, is uploaded, and one
        // byte more goes to the local scan.
        auto at_cap = stage.entry("cap.php", std::string(5'242'880, 'a'));
        auto above = stage.entry("above.php", std::string(5'242'881, 'b'));
        auto result = stage.run({at_cap, above});
        EXPECT_EQ(stage.funnel.uploaded_files, 1U);
        EXPECT_EQ(stage.funnel.uploaded_bytes, 5'242'880U);
        EXPECT_EQ(stage.funnel.excluded_budget, 1U);
        // The larger file must be booked under its own size limit and not under one of the limits
        // for the whole scan.
        EXPECT_EQ(stage.funnel.excluded_scan_bytes_cap + stage.funnel.excluded_scan_files_cap, 0U);
        EXPECT_EQ(paths_of(result.fallback), std::vector<std::string>{above.path});
        EXPECT_EQ(paths_of(result.finished), std::vector<std::string>{at_cap.path});
        EXPECT_TRUE(stage.funnel.balanced());
    }
    {
        CloudOnlyStageFixture stage;
        stage.fake.answer = all_white;
        // One file more than a submission holds: 513 entries become 512 and 1, and the last one
        // sent is also the last one finished.
        auto result = stage.run(stage.entries(513));
        ASSERT_EQ(stage.fake.submissions.size(), 2U);
        EXPECT_EQ(stage.fake.submissions[0].size(), 512U);
        EXPECT_EQ(stage.fake.submissions[1].size(), 1U);
        EXPECT_EQ(stage.fake.submissions[1][0], result.finished.back().path);
        EXPECT_EQ(result.finished.size(), 513U);
        EXPECT_EQ(stage.usage.files, 513U);
        EXPECT_TRUE(stage.funnel.balanced());
    }
}

TEST(CloudOnlyStageTest, ScanFileBudget) {
    {
        support::EnvVar files("CLOUD_ONLY_MAX_SCAN_FILES", "3");
        CloudOnlyStageFixture stage;
        stage.fake.answer = all_white;
        support::LogCapture log;
        auto result = stage.run(stage.entries(5));
        EXPECT_EQ(stage.funnel.max_scan_files, 3U);
        EXPECT_EQ(stage.funnel.uploaded_files, 3U);
        EXPECT_EQ(stage.funnel.excluded_scan_files_cap, 2U);
        // The same two files appear in the general budget count and in the count for the file cap,
        // so these two counters must not be added together.
        EXPECT_EQ(stage.funnel.excluded_budget, 2U);
        EXPECT_EQ(result.fallback.size(), 2U);
        EXPECT_EQ(log.count("excluded before read (ScanBudgetFiles); scanning locally"), 2U) << log.lines();
        EXPECT_TRUE(stage.funnel.balanced());
        // The budget spans the cycles of one scan through the caller's usage.
        auto next = stage.run(stage.entries(1));
        // Usage already stands at 3 of 3, so even a single new file falls back and the submission
        // count stays at 1.
        EXPECT_EQ(next.fallback.size(), 1U);
        EXPECT_EQ(stage.fake.submissions.size(), 1U);
    }
    {
        // Warned once, when the configuration takes the variable, not at every run.
        support::EnvVar files("CLOUD_ONLY_MAX_SCAN_FILES", "0");
        // The capture has to open before the fixture, because the warning is given while the
        // fixture's constructor takes in the environment.
        support::LogCapture log;
        CloudOnlyStageFixture stage;
        stage.run(stage.entries(1));
        EXPECT_TRUE(log.has_message("[cloud-only] CLOUD_ONLY_MAX_SCAN_FILES=0 ignored; keeping the built-in budget"))
            << log.lines();
        // Zero does not mean "no files" or "no limit"; the built-in value of 8192 stays in force.
        EXPECT_EQ(stage.funnel.max_scan_files, 8192U);
        EXPECT_EQ(stage.funnel.uploaded_files, 1U);
        stage.run(stage.entries(1));
        EXPECT_EQ(log.count("CLOUD_ONLY_MAX_SCAN_FILES=0 ignored"), 1U) << log.lines();
    }
}

TEST(CloudOnlyStageTest, InertOnEntry) {
    struct Case {
        std::string name;
        bool deadline_passed;
        bool breaker_open;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"deadline passed", true, false,
         "[cloud-only] stage inert on entry (deadline_passed=true, breaker_open=false); 3 file(s) scan locally"},
        {"breaker open", false, true,
         "[cloud-only] stage inert on entry (deadline_passed=false, breaker_open=true); 3 file(s) scan locally"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloudOnlyStageFixture stage;
        stage.scanner->breaker->open.store(c.breaker_open);
        support::LogCapture log;
        // A deadline equal to the current time is already reached when the stage looks at it.
        auto deadline = c.deadline_passed ? Clock::now() : Clock::now() + std::chrono::hours(1);
        auto result = stage.run(stage.entries(3), deadline);
        EXPECT_TRUE(log.has_message(c.message)) << log.lines();
        EXPECT_TRUE(stage.fake.submissions.empty());
        EXPECT_EQ(result.fallback.size(), 3U);
        EXPECT_TRUE(result.finished.empty());
        // Each file is booked twice, once for why it was excluded and once for where it went, so
        // both counters read 3 for the same three files.
        EXPECT_EQ(stage.funnel.excluded_budget, 3U);
        EXPECT_EQ(stage.funnel.fallback_local, 3U);
        // The cancel is issued even though this run submitted nothing.
        EXPECT_EQ(stage.fake.cancels, 1);
        EXPECT_FALSE(log.contains("bucket invariant broken"));
    }
}

TEST(CloudOnlyStageTest, ServiceEndsAbandonTheRun) {
    struct Case {
        std::string name;
        std::optional<JobEnd> end;
        bool open_breaker;  // the fake opens the shared breaker during the call
        std::size_t submissions;
        std::string warning;  // empty: none
        int cancels;
    };
    // The first three cases stop after one submission. In the third the answer gives no end
    // reason, so the stage must notice the open breaker itself. A job that exceeded its deadline
    // or failed does not stop the later submissions, and of these two only the exceeded deadline
    // leads to a cancel.
    const std::vector<Case> cases = {
        {"breaker opens", JobEnd::BreakerOpen, true, 1,
         "[cloud-only] endpoint unusable (Some(BreakerOpen)); remaining batches scan locally", 1},
        {"version mismatch", JobEnd::VersionMismatch, false, 1,
         "[cloud-only] endpoint unusable (Some(VersionMismatch)); remaining batches scan locally", 1},
        {"breaker open without end", std::nullopt, true, 1,
         "[cloud-only] endpoint unusable (None); remaining batches scan locally", 1},
        {"deadline exceeded", JobEnd::DeadlineExceeded, false, 3, "", 1},
        {"job failed", JobEnd::JobFailed, false, 3, "", 0},
    };
    // One file per submission.
    support::EnvVar bytes("CLOUD_ONLY_MAX_SUBMISSION_BYTES", "20");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloudOnlyStageFixture stage;
        stage.fake.answer = [&](const std::vector<std::string>&) {
            if (c.open_breaker) stage.scanner->breaker->open.store(true);
            JobOutcome out;
            // Index 0 is the only valid one, as each submission carries a single file.
            out.unresolved = {0};
            out.end = c.end;
            return out;
        };
        support::LogCapture log;
        // The content is 13 bytes, so two files would make 26 and pass the 20-byte submission
        // limit. Three entries therefore mean up to three submissions.
        auto result = stage.run(stage.entries(3, "<?php x(); ?>"));
        EXPECT_EQ(stage.fake.submissions.size(), c.submissions);
        EXPECT_EQ(result.fallback.size(), 3U);
        if (c.warning.empty()) {
            EXPECT_FALSE(log.contains("endpoint unusable")) << log.lines();
        } else {
            // Warned once for the whole run, not once for each batch that is skipped.
            EXPECT_EQ(log.count(c.warning), 1U) << log.lines();
        }
        EXPECT_EQ(stage.fake.cancels, c.cancels);
        // Files in batches that were never sent must not use up the scan's budget.
        EXPECT_EQ(stage.usage.files, c.submissions);
        EXPECT_FALSE(log.contains("bucket invariant broken"));
    }
}

TEST(CloudOnlyStageTest, InterruptionStopsAndCancels) {
    CloudOnlyStageFixture stage;
    stage.fake.answer = all_white;
    // Counts how often the stage asks about an interruption, which fixes the stopping point
    // without any timing.
    int asked = 0;
    // Answers yes from the second question on: the first entry is read, then the run stops.
    auto result = stage.run(stage.entries(4), Clock::now() + std::chrono::hours(1), [&asked] { return ++asked > 1; });
    // The entry that had already been read is not sent either: it falls back with the other three,
    // and all four are booked as excluded.
    EXPECT_TRUE(stage.fake.submissions.empty());
    EXPECT_EQ(result.fallback.size(), 4U);
    EXPECT_EQ(stage.funnel.excluded_budget, 4U);
    EXPECT_EQ(stage.fake.cancels, 1);
}

TEST(CloudOnlyStageTest, UnauthorizedStopsUploadsForTheScan) {
    // Keeps two 13-byte files out of one submission, so that stopping after the first answer can
    // be seen.
    support::EnvVar bytes("CLOUD_ONLY_MAX_SUBMISSION_BYTES", "20");
    CloudOnlyStageFixture stage;
    stage.fake.answer = [](const std::vector<std::string>&) {
        JobOutcome out;
        out.unresolved = {0};
        out.end = JobEnd::Unauthorized;
        return out;
    };
    support::LogCapture log;
    auto result = stage.run(stage.entries(3, "<?php x(); ?>"));
    EXPECT_EQ(stage.fake.submissions.size(), 1U);
    EXPECT_EQ(result.fallback.size(), 3U);
    EXPECT_TRUE(log.has_message("[cloud-only] endpoint unusable (Some(Unauthorized)); remaining batches scan locally"))
        << log.lines();
    // The fake reports only the end reason, so it is the stage that stores the refusal in the
    // scan's identity, where later cycles find it.
    EXPECT_TRUE(stage.scan.unauthorized.load());

    // The next cycle of the same scan sends nothing.
    log.clear();
    // Neither the breaker nor the deadline stops this run; the mark left in the identity does.
    auto next = stage.run(stage.entries(2, "<?php y(); ?>"));
    EXPECT_EQ(stage.fake.submissions.size(), 1U);
    EXPECT_EQ(next.fallback.size(), 2U);
    EXPECT_TRUE(log.has_message("[cloud-only] stage inert on entry: the endpoint rejected our credentials earlier in "
                                "this scan; 2 file(s) scan locally"))
        << log.lines();

    // A resident job's scan gets a fresh identity and tries again.
    scanner::CloudOnlyJobShare fresh;
    EXPECT_FALSE(fresh.scan_id.unauthorized.load());
    EXPECT_NE(fresh.scan_id.scan_id, stage.scan.scan_id);
    // Client and scanner are the same as before, so the successful submission shows that the
    // refusal belongs to the identity alone.
    stage.run_with(fresh.scan_id, stage.entries(1));
    EXPECT_EQ(stage.fake.submissions.size(), 2U);
}

// Three files that fail or leave the prescan in different ways, none of which may reach the
// client.
TEST(CloudOnlyStageTest, PrescanOutcomes) {
    CloudOnlyStageFixture stage;
    stage.fake.answer = all_white;
    // The entry records 13 bytes, and the rewrite below makes it 18. These are the two numbers in
    // the expected message, the size read first.
    auto changing = stage.entry("grows.php", "<?php a(); ?>");
    support::write_file(changing.path, "<?php a(); b(); ?>");
    // Outside the scan root: the prescan skips it.
    support::write_file(stage.kit.dir() / "outside.php", "<?php c(); ?>");
    auto outside = FileEntry::from_path((stage.kit.dir() / "outside.php").string(), false);
    ASSERT_TRUE(outside.has_value());
    // Replaced by another file after discovery: the prescan refuses the new inode.
    auto vanished = stage.entry("swapped.php", "<?php d(); ?>");
    support::write_file(stage.kit.dir() / "other.php", "<?php e(); ?>");
    // The replacement is also 13 bytes long, so a size comparison alone would not notice it; the
    // changed inode is what gives it away.
    std::filesystem::rename(stage.kit.dir() / "other.php", vanished.path);

    support::LogCapture log;
    auto result = stage.run({changing, *outside, vanished});
    EXPECT_TRUE(stage.fake.submissions.empty());
    EXPECT_TRUE(log.contains(fmt::format("[cloud-only] \"{}\" changed size between stat and read (18 != 13); "
                                         "scanning locally",
                                         changing.path)))
        << log.lines();
    // The grown file and the swapped file both count as failed reads, and both go back to the
    // local scan.
    EXPECT_EQ(stage.funnel.read_failed, 2U);
    EXPECT_EQ(stage.funnel.smart_skipped, 1U);
    EXPECT_EQ(paths_of(result.fallback), paths_of({changing, vanished}));
    // A file skipped by the prescan counts as finished without an upload, so it is not scanned
    // locally either.
    EXPECT_EQ(paths_of(result.finished), std::vector<std::string>{outside->path});
    EXPECT_TRUE(stage.funnel.balanced());
}

TEST(CloudOnlyStageTest, BucketCheck) {
    // An empty slot stands for an entry that was consumed, so three empty slots with 2 in fallback
    // and 1 finished add up to the input of 3.
    std::vector<std::optional<FileEntry>> slots(3);
    {
        support::LogCapture log;
        scanner::assert_cloud_only_buckets(slots, 2, 1, 3);
        EXPECT_FALSE(log.contains("bucket invariant broken"));
    }
    struct Case {
        std::string name;
        bool leave_entry;
        std::size_t fallback;
        std::string message;
    };
    // In the first case 1 + 1 falls short of 3. In the second the leftover entry would bring the
    // sum to 3, yet the check still reports it, because an unconsumed slot is a breach by itself.
    const std::vector<Case> cases = {
        {"count off", false, 1, "[cloud-only] bucket invariant broken: input=3 finished=1 fallback=1 unconsumed=0"},
        {"entry left", true, 1, "[cloud-only] bucket invariant broken: input=3 finished=1 fallback=1 unconsumed=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The slots are shared by the cases and not cleared again, so the case that leaves an
        // entry has to come last.
        if (c.leave_entry) slots[0] = FileEntry{};
        support::LogCapture log;
        scanner::assert_cloud_only_buckets(slots, c.fallback, 1, 3);
        EXPECT_TRUE(log.has_message(c.message)) << log.lines();
    }
}

}  // namespace
