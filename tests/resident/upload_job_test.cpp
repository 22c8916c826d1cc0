#include "resident/upload_job.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_agent.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/scanner_kit.hpp"
#include "support/temp_dir.hpp"

namespace resident_upload_job_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using resident::ResidentError;
using resident::ResidentStats;
using resident::job::Job;
using resident::job::JobType;
using resident::notify::JobScanner;
using namespace resident::upload;

constexpr uid_t NOBODY = 65534;
constexpr auto VERDICT_PATIENCE = 20s;

support::ScannerKitSpec upload_spec() {
    support::ScannerKitSpec spec;
    spec.signatures.lists[support::db_line::FLEX] = {R"(eval\(\$_POST)"};
    spec.signatures.lists[support::db_line::SUS] = {R"(shell_exec\()"};
    return spec;
}

TEST(ResidentUploadJobTest, VerdictsAndTheirSignals) {
    EXPECT_EQ(verdict_signal(UploadVerdict::Malware), SIGUSR1);
    for (const auto v : {UploadVerdict::Clean, UploadVerdict::Suspicious, UploadVerdict::Error}) {
        EXPECT_EQ(verdict_signal(v), SIGUSR2) << debug_name(v);
    }
    EXPECT_EQ(debug_name(UploadVerdict::Suspicious), "Suspicious");
}

TEST(ResidentUploadJobTest, UidOfAStatusText) {
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"Name:\tphp\nUid:\t1000\t1000\t1000\t1000\nGid:\t5\n", 1000},
        {"Uid:  +42 0 0 0\r\n", 42},
        {"Name: x\nGid:\t0\n", std::nullopt},
        {"Uid:\n", std::nullopt},
        {"Uid:\t-1\t0\n", std::nullopt},
        {"Uid:\t4294967296\n", std::nullopt},
        {"Uid:\t12ab\n", std::nullopt},
        // Only the first such line counts.
        {"Uid:\tx\nUid:\t7\n", std::nullopt},
        {"XUid:\t3\nUid:\t4\n", 4},
    };
    for (const auto& [text, uid] : cases) EXPECT_EQ(parse_status_uid(text), uid) << text;
}

TEST(ResidentUploadJobTest, TheOwnerCheckRefusesWithTheFirstFailingRule) {
    const support::TempDir dir;
    auto waiter = support::VerdictWaiter::start();
    const pid_t pid = waiter.pid();
    const fs::path job = dir.path() / fmt::format("{}.upload_job", pid);
    support::write_file(job, "{}");
    const fs::path proc = dir.path() / "proc";
    const fs::path status = proc / std::to_string(pid) / "status";

    const auto zero = validate_signal_target(0, job);
    EXPECT_EQ(zero.refusal, "PID 0 is not a valid signal target");
    EXPECT_FALSE(zero.job_mtime.has_value());

    const auto no_job = validate_signal_target(static_cast<std::uint32_t>(pid), dir.path() / "gone.upload_job");
    ASSERT_TRUE(no_job.refusal.has_value());
    EXPECT_TRUE(no_job.refusal->starts_with("could not stat job file: No such file or directory")) << *no_job.refusal;

    const auto no_status = validate_signal_target(static_cast<std::uint32_t>(pid), job, proc);
    ASSERT_TRUE(no_status.refusal.has_value());
    EXPECT_TRUE(no_status.refusal->starts_with(fmt::format("could not read {}: ", status.string())))
        << *no_status.refusal;
    EXPECT_TRUE(no_status.job_mtime.has_value());

    fs::create_directories(status.parent_path());
    support::write_file(status, "Name:\tsleep\nGid:\t0\t0\t0\t0\n");
    EXPECT_EQ(validate_signal_target(static_cast<std::uint32_t>(pid), job, proc).refusal,
              fmt::format("could not parse Uid from {}", status.string()));

    const uid_t other = ::geteuid() == 0 ? 1000 : 0;
    support::write_file(status, fmt::format("Uid:\t{0}\t{0}\t{0}\t{0}\n", other));
    EXPECT_EQ(validate_signal_target(static_cast<std::uint32_t>(pid), job, proc).refusal,
              fmt::format("UID mismatch: job file owned by {} but PID {} owned by {}", ::geteuid(), pid, other));

    const auto accepted = validate_signal_target(static_cast<std::uint32_t>(pid), job);
    EXPECT_TRUE(accepted.accepted()) << accepted.refusal.value_or("");
    EXPECT_TRUE(accepted.job_mtime.has_value());
    EXPECT_EQ(accepted.job_owner, ::geteuid());
}

TEST(ResidentUploadJobTest, TheSignalReachesOnlyTheCheckedProcess) {
    const support::TempDir dir;
    for (const auto& [verdict, expected] : {std::pair{UploadVerdict::Malware, SIGUSR1},
                                           std::pair{UploadVerdict::Error, SIGUSR2}}) {
        auto waiter = support::VerdictWaiter::start();
        const auto pid = static_cast<std::uint32_t>(waiter.pid());
        const fs::path job = dir.path() / fmt::format("{}.upload_job", pid);
        support::write_file(job, "{}");
        const auto target = validate_signal_target(pid, job);
        ASSERT_TRUE(target.accepted()) << target.refusal.value_or("");
        ASSERT_TRUE(signal_upload_result(target, pid, verdict).has_value());
        EXPECT_EQ(waiter.wait(VERDICT_PATIENCE), expected) << debug_name(verdict);
        // The checked process is gone and reaped: whoever holds its PID now, the
        // signal is not sent.
        support::LogCapture log("resident::upload=warn");
        ASSERT_TRUE(signal_upload_result(target, pid, verdict).has_value());
        EXPECT_TRUE(log.contains(fmt::format("Process {} not found, signal not sent", pid))) << log.lines();
    }
    // A process that no longer exists is refused when it is checked.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const fs::path job = dir.path() / fmt::format("{}.upload_job", gone);
    support::write_file(job, "{}");
    EXPECT_FALSE(validate_signal_target(static_cast<std::uint32_t>(gone), job).accepted());
}

TEST(ResidentUploadJobTest, LatencyCountsFromTheJobFileWhenItCan) {
    const auto now = std::chrono::system_clock::now();
    const auto steady = std::chrono::steady_clock::now();
    EXPECT_EQ(upload_latency_ms(now - 1500ms, steady - 20ms, now, steady), 1500u);
    EXPECT_EQ(upload_latency_ms(now, steady - 20ms, now, steady), 0u);
    // A modification time in the future, or none: from the start of processing.
    EXPECT_EQ(upload_latency_ms(now + 10s, steady - 20ms, now, steady), 20u);
    EXPECT_EQ(upload_latency_ms(std::nullopt, steady - 7ms, now, steady), 7u);
}

TEST(ResidentUploadJobTest, ReadPermissionByOwnerGroupOrOthers) {
    const OwnerIdentity user{1000, {1000, 33}};
    struct Case {
        uid_t uid;
        gid_t gid;
        mode_t mode;
        bool readable;
    };
    const Case cases[] = {
        {1000, 1000, 0400, true},  {1000, 1000, 0044, false},  // the owner's bits alone decide for the owner
        {0, 33, 0040, true},       {0, 33, 0604, false},       // a group of the user: the group's bits
        {0, 0, 0004, true},        {0, 0, 0640, false},        // anyone else: the others' bits
        {0, 0, 0600, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(owner_may_read(user, c.uid, c.gid, c.mode), c.readable)
            << c.uid << " " << c.gid << " " << std::oct << c.mode;
    }
    EXPECT_TRUE(owner_may_read(OwnerIdentity{0, {}}, 1000, 1000, 0000));
    // The user database gives the primary group first.
    const auto root = OwnerIdentity::of(0);
    ASSERT_FALSE(root.groups.empty());
    EXPECT_EQ(root.groups.front(), 0u);
    EXPECT_TRUE(OwnerIdentity::of(4000000000U).groups.empty());
}

// A kit, its scanner and an upload-job directory.
struct UploadFixture {
    support::ScannerKit kit{upload_spec()};
    support::TempDir jobs;
    JobScanner scan;
    ResidentStats stats;
    UploadSettings settings;
    whitelist::IgnorePathList ignore;

    UploadFixture() {
        auto scan_config = kit.config();
        scan_config.with_suspicious = true;
        std::shared_ptr<const scanner::Scanner> scanner = kit.scanner(std::move(scan_config));
        scan.scanner = std::move(scanner);
    }

    Job job(pid_t pid, std::vector<std::string> files, std::vector<std::string> dests = {}) const {
        const fs::path path = jobs.path() / fmt::format("{}.upload_job", pid);
        support::write_file(path, "{}");
        return Job{path, std::move(files), std::move(dests), JobType::Upload};
    }

    std::expected<UploadVerdict, ResidentError> run(const Job& job) {
        return process_upload_job(job, scan, stats, settings, ignore);
    }
};

TEST(ResidentUploadJobTest, MalwareAndCleanUploads) {
    UploadFixture f;
    const auto bad = f.kit.write_file("bad.php", support::samples::PHP_MALWARE);
    const auto good = f.kit.write_file("good.php", support::samples::CLEAN_PHP);
    const auto sus = f.kit.write_file("sus.php", support::samples::PHP_SUSPICIOUS);
    struct Case {
        std::vector<std::string> files;
        UploadVerdict verdict;
        int signal;
    };
    const Case cases[] = {
        {{good.string(), bad.string()}, UploadVerdict::Malware, SIGUSR1},
        {{good.string()}, UploadVerdict::Clean, SIGUSR2},
        {{sus.string(), good.string()}, UploadVerdict::Suspicious, SIGUSR2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(debug_name(c.verdict));
        auto waiter = support::VerdictWaiter::start();
        const auto verdict = f.run(f.job(waiter.pid(), c.files));
        ASSERT_TRUE(verdict.has_value()) << verdict.error().to_string();
        EXPECT_EQ(*verdict, c.verdict);
        EXPECT_EQ(waiter.wait(VERDICT_PATIENCE), c.signal);
    }
    EXPECT_EQ(f.stats.upload_jobs, 3u);
    EXPECT_EQ(f.stats.files_upload, 5u);
    EXPECT_EQ(f.stats.malware_detected, 1u);
    EXPECT_EQ(f.stats.suspicious_detected, 1u);
    EXPECT_EQ(f.stats.upload_latencies_ms.size(), 3u);
}

TEST(ResidentUploadJobTest, DestinationsOnTheIgnoreListAreNotScanned) {
    UploadFixture f;
    const auto bad = f.kit.write_file("bad.php", support::samples::PHP_MALWARE);
    f.ignore.insert("/var/www/ignored");
    auto waiter = support::VerdictWaiter::start();
    const auto verdict = f.run(f.job(waiter.pid(), {bad.string()}, {"/var/www/ignored/site/a.php"}));
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(*verdict, UploadVerdict::Clean);
    EXPECT_EQ(waiter.wait(VERDICT_PATIENCE), SIGUSR2);
    EXPECT_EQ(f.stats.upload_jobs, 0u);
    EXPECT_EQ(f.stats.files_scanned, 0u);
}

TEST(ResidentUploadJobTest, FilesBeyondThePerJobLimitAreErrorsNotScans) {
    UploadFixture f;
    f.settings.max_files = 1;
    const auto good = f.kit.write_file("good.php", support::samples::CLEAN_PHP);
    const auto bad = f.kit.write_file("bad.php", support::samples::PHP_MALWARE);
    support::LogCapture log("resident::upload=warn");
    auto waiter = support::VerdictWaiter::start();
    const auto verdict = f.run(f.job(waiter.pid(), {good.string(), bad.string()}));
    ASSERT_TRUE(verdict.has_value());
    // The malware past the limit was never read; the job is not called clean.
    EXPECT_EQ(*verdict, UploadVerdict::Error);
    EXPECT_EQ(waiter.wait(VERDICT_PATIENCE), SIGUSR2);
    EXPECT_EQ(f.stats.files_upload, 1u);
    EXPECT_TRUE(log.contains("1 of 2 listed files not scanned")) << log.lines();
    EXPECT_TRUE(log.contains("lists more than 1 files")) << log.lines();
}

TEST(ResidentUploadJobTest, OnlyFilesTheJobOwnerCanReadAreScanned) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
    UploadFixture f;
    const auto secret = f.kit.write_file("secret.php", support::samples::PHP_MALWARE);
    const auto shared = f.kit.write_file("shared.php", support::samples::CLEAN_PHP);
    ::chmod(secret.c_str(), 0600);
    ::chmod(shared.c_str(), 0644);
    auto waiter = support::VerdictWaiter::start(NOBODY);
    const Job job = f.job(waiter.pid(), {secret.string(), shared.string()});
    ASSERT_EQ(::chown(job.path.c_str(), NOBODY, NOBODY), 0);
    support::LogCapture log("resident::upload=warn");
    const auto verdict = f.run(job);
    ASSERT_TRUE(verdict.has_value());
    // Root's malware is not the upload's: it is an error entry, never a verdict.
    EXPECT_EQ(*verdict, UploadVerdict::Error);
    EXPECT_EQ(waiter.wait(VERDICT_PATIENCE), SIGUSR2);
    EXPECT_EQ(f.stats.files_upload, 1u);
    EXPECT_TRUE(log.contains("not readable by the owner of the upload job (uid 65534)")) << log.lines();
    // Readable through the others' bits: scanned.
    ::chmod(secret.c_str(), 0604);
    auto second = support::VerdictWaiter::start(NOBODY);
    const Job again = f.job(second.pid(), {secret.string()});
    ASSERT_EQ(::chown(again.path.c_str(), NOBODY, NOBODY), 0);
    EXPECT_EQ(f.run(again), UploadVerdict::Malware);
    EXPECT_EQ(second.wait(VERDICT_PATIENCE), SIGUSR1);
}

TEST(ResidentUploadJobTest, ARefusedTargetIsScannedButNotSignalled) {
    UploadFixture f;
    const auto bad = f.kit.write_file("bad.php", support::samples::PHP_MALWARE);
    support::LogCapture log("resident::upload=warn");
    const auto verdict = f.run(f.job(0, {bad.string()}));
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(*verdict, UploadVerdict::Malware);
    EXPECT_EQ(f.stats.upload_jobs, 1u);
    EXPECT_TRUE(log.contains("Refusing to signal PID 0 for job")) << log.lines();
    EXPECT_TRUE(log.contains("PID 0 is not a valid signal target")) << log.lines();

    const Job unnamed{f.jobs.path() / "abc.upload_job", {bad.string()}, {}, JobType::Upload};
    const auto parse = f.run(unnamed);
    ASSERT_FALSE(parse.has_value());
    EXPECT_EQ(parse.error().kind, ResidentError::Kind::JobParse);
    EXPECT_EQ(parse.error().text, "Could not extract PID from upload job filename");
}

TEST(ResidentUploadJobTest, AnotherUsersProcessIsNeverSignalled) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
    UploadFixture f;
    const auto good = f.kit.write_file("good.php", support::samples::CLEAN_PHP);
    auto waiter = support::VerdictWaiter::start(NOBODY, 1s);
    support::LogCapture log("resident::upload=warn");
    const auto verdict = f.run(f.job(waiter.pid(), {good.string()}));
    ASSERT_TRUE(verdict.has_value());
    EXPECT_TRUE(log.contains(fmt::format("UID mismatch: job file owned by 0 but PID {} owned by 65534", waiter.pid())))
        << log.lines();
    EXPECT_EQ(waiter.wait(VERDICT_PATIENCE), std::nullopt);
}

}  // namespace resident_upload_job_test
