/*
 * Follows an upload job from its file to the signal that reports the verdict. A job file is named
 * after the waiting process; the listed files are opened with the rights of the job file's owner,
 * scanned, and summed up in one verdict, which goes to that process as SIGUSR1 or SIGUSR2. The
 * first tests take the pieces alone: parsers, target check, signal, latency, permission rule and
 * path walk. The later ones run whole jobs through UploadFixture, with a VerdictWaiter child as
 * the receiver. Tests that need files or processes of another user skip unless run as root.
 */
#include "resident/upload_job.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_agent.hpp"
#include "support/files.hpp"
#include "support/forked.hpp"
#include "support/log_capture.hpp"
#include "support/scanner_kit.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"
#include "utils/text.hpp"

namespace resident_upload_job_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using resident::ResidentError;
using resident::ResidentStats;
using resident::job::Job;
using resident::job::JobType;
using resident::JobScanner;
using namespace resident::upload;

// The unprivileged user the tests act as, also used as a group number. Some expected log texts
// spell it out as 65534 and must change with it.
constexpr uid_t NOBODY = 65534;
// An upper limit for a loaded machine. It must stay above the 1 s given to the waiter in
// AnotherUsersProcessIsNeverSignalled, where the wait has to end without a signal.
constexpr auto VERDICT_PATIENCE = 20s;

// The job file as the daemon reads it, whether or not its text is a job.
std::optional<resident::job::FileIdentity> as_read(const fs::path& path) {
    // The identity is taken from the failure as well as from the success, which is why the tests
    // can write a bare "{}" as the job file. It is empty if the file could not be read at all.
    auto job = Job::parse_once(path, JobType::Upload);
    return job ? job->file : job.error().file;
}

// One pattern for malware and one for merely suspicious code. The verdict tests rely on the
// suspicious sample matching only the second, since any malware match would outrank it.
support::ScannerKitSpec upload_spec() {
    support::ScannerKitSpec spec;
    spec.signatures.lists[support::db_line::FLEX] = {R"(eval\(\$_POST)"};
    spec.signatures.lists[support::db_line::SUS] = {R"(shell_exec\()"};
    return spec;
}

// Malware alone has a signal of its own. The other three verdicts share SIGUSR2, so the receiver
// cannot tell an error from a clean result; the log can.
TEST(ResidentUploadJobTest, VerdictsAndTheirSignals) {
    EXPECT_EQ(verdict_signal(UploadVerdict::Malware), SIGUSR1);
    for (const auto v : {UploadVerdict::Clean, UploadVerdict::Suspicious, UploadVerdict::Error}) {
        EXPECT_EQ(verdict_signal(v), SIGUSR2) << debug_name(v);
    }
    EXPECT_EQ(debug_name(UploadVerdict::Suspicious), "Suspicious");
}

// The first number of the line that begins with "Uid:" is wanted, and the whole word must be a
// decimal number that fits 32 bits. 4294967296 is 2 to the power of 32, one too many, and "12ab"
// is refused rather than read as 12.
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

// The start time is field 22 of the line. Counting has to begin after the last closing
// parenthesis, because the name in field 2 can contain blanks and parentheses; the state that
// follows is field 3, which makes the start time the 20th word from there.
TEST(ResidentUploadJobTest, StartTimeOfAStatText) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"42 (php-fpm) S 1 42 42 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 987654 1000 10 18446744073709551615\n",
         987654},
        // The command name may hold blanks and parentheses.
        {"42 (a) b) c) S 1 42 42 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 55 1000\n", 55},
        {"42 (php) S 1 42 42 0 -1\n", std::nullopt},
        {"42 php S 1 42 42 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 55 1000\n", std::nullopt},
        {"42 (php) S 1 42 42 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 5x5 1000\n", std::nullopt},
    };
    // A line that ends early, has no parentheses or holds a non-digit in that field gives nullopt,
    // so no half-read time is ever compared.
    for (const auto& [text, ticks] : cases) EXPECT_EQ(parse_stat_start_ticks(text), ticks) << text;
}

// The rules are tried in a fixed order and the first failure is reported. The test repairs one
// obstacle at a time, so each refusal shows that the earlier rules were passed.
TEST(ResidentUploadJobTest, TheOwnerCheckRefusesWithTheFirstFailingRule) {
    const support::TempDir dir;
    // A real child process, because the accepted case at the end has to find it running.
    auto waiter = support::VerdictWaiter::start();
    const pid_t pid = waiter.pid();
    const fs::path job = dir.path() / fmt::format("{}.upload_job", pid);
    support::write_file(job, "{}");
    // Stands in for the system's process directory where it is passed as the third argument. Calls
    // without that argument look at the real one.
    const fs::path proc = dir.path() / "proc";
    const fs::path status = proc / std::to_string(pid) / "status";

    // To kill(), 0 means the caller's whole process group. It is refused before the job file is
    // considered, so no modification time comes back even though the file exists.
    const auto zero = validate_signal_target(0, as_read(job));
    EXPECT_EQ(zero.refusal, "PID 0 is not a valid signal target");
    EXPECT_FALSE(zero.job_mtime.has_value());

    // Without the file there is no owner to compare the process with, so its signal cannot be
    // authorised.
    const auto no_job = validate_signal_target(static_cast<std::uint32_t>(pid), as_read(dir.path() / "gone.upload_job"));
    EXPECT_EQ(no_job.refusal, "the job file's metadata are unknown");

    const auto no_status = validate_signal_target(static_cast<std::uint32_t>(pid), as_read(job), proc);
    ASSERT_TRUE(no_status.refusal.has_value());
    EXPECT_TRUE(no_status.refusal->starts_with(fmt::format("could not read {}: ", utils::quoted(status.string()))))
        << *no_status.refusal;
    // A refused target still carries the modification time once the job file was read, so that
    // time does not depend on whether a signal may be sent.
    EXPECT_TRUE(no_status.job_mtime.has_value());

    fs::create_directories(status.parent_path());
    support::write_file(status, "Name:\tsleep\nGid:\t0\t0\t0\t0\n");
    EXPECT_EQ(validate_signal_target(static_cast<std::uint32_t>(pid), as_read(job), proc).refusal,
              fmt::format("could not parse Uid from {}", utils::quoted(status.string())));

    // Picks a user that surely differs from the one running the test: 1000 for root, 0 for anybody
    // else.
    const uid_t other = ::geteuid() == 0 ? 1000 : 0;
    support::write_file(status, fmt::format("Uid:\t{0}\t{0}\t{0}\t{0}\n", other));
    EXPECT_EQ(validate_signal_target(static_cast<std::uint32_t>(pid), as_read(job), proc).refusal,
              fmt::format("UID mismatch: job file owned by {} but PID {} owned by {}", ::geteuid(), pid, other));

    // Now against the real process directory: the waiter runs as the same user who wrote the job
    // file, so every rule holds.
    const auto accepted = validate_signal_target(static_cast<std::uint32_t>(pid), as_read(job));
    EXPECT_TRUE(accepted.accepted()) << accepted.refusal.value_or("");
    EXPECT_TRUE(accepted.job_mtime.has_value());
    EXPECT_EQ(accepted.job_owner, ::geteuid());
}

// Between the check and the signal a process can end and its number can pass to another. The
// target therefore stays tied to the process that was checked, not merely to its number.
TEST(ResidentUploadJobTest, TheSignalReachesOnlyTheCheckedProcess) {
    const support::TempDir dir;
    for (const auto& [verdict, expected] : {std::pair{UploadVerdict::Malware, SIGUSR1},
                                           std::pair{UploadVerdict::Error, SIGUSR2}}) {
        auto waiter = support::VerdictWaiter::start();
        const auto pid = static_cast<std::uint32_t>(waiter.pid());
        const fs::path job = dir.path() / fmt::format("{}.upload_job", pid);
        support::write_file(job, "{}");
        // Made once and used twice below, the second time after the process has ended.
        const auto target = validate_signal_target(pid, as_read(job));
        ASSERT_TRUE(target.accepted()) << target.refusal.value_or("");
        ASSERT_TRUE(signal_upload_result(target, pid, verdict).has_value());
        EXPECT_EQ(waiter.wait(VERDICT_PATIENCE), expected) << debug_name(verdict);
        // The checked process is gone and reaped: whoever holds its PID now, the
        // signal is not sent.
        support::LogCapture log("resident::upload=warn");
        // The target was accepted while the process lived, so the signalling step has to notice
        // the loss by itself. It counts as success with a warning: there is nobody left to tell.
        ASSERT_TRUE(signal_upload_result(target, pid, verdict).has_value());
        EXPECT_TRUE(log.contains(fmt::format("Process {} not found, signal not sent", pid))) << log.lines();
    }
    // A process that no longer exists is refused when it is checked.
    const pid_t gone = ::fork();
    // Leaves through _exit so that the child does not run the exit handlers or flush the buffers
    // it inherited from the test program.
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const fs::path job = dir.path() / fmt::format("{}.upload_job", gone);
    support::write_file(job, "{}");
    EXPECT_FALSE(validate_signal_target(static_cast<std::uint32_t>(gone), as_read(job)).accepted());
}

// Both clocks are passed in as values, which makes the results exact. The file's age on the wall
// clock is preferred because it includes the time the job spent waiting.
TEST(ResidentUploadJobTest, LatencyCountsFromTheJobFileWhenItCan) {
    const auto now = std::chrono::system_clock::now();
    const auto steady = std::chrono::steady_clock::now();
    EXPECT_EQ(upload_latency_ms(now - 1500ms, steady - 20ms, now, steady), 1500u);
    // An age of zero is a valid answer and must not trigger the fallback, which would give 20
    // here.
    EXPECT_EQ(upload_latency_ms(now, steady - 20ms, now, steady), 0u);
    // A modification time in the future, or none: from the start of processing.
    EXPECT_EQ(upload_latency_ms(now + 10s, steady - 20ms, now, steady), 20u);
    // Without a file time, the steady clock gives only the time since processing began: 7 ms.
    EXPECT_EQ(upload_latency_ms(std::nullopt, steady - 7ms, now, steady), 7u);
}

// The first class that fits the user decides, and a refusal there is final even where a later
// class would allow reading.
TEST(ResidentUploadJobTest, ReadPermissionByOwnerGroupOrOthers) {
    // A user in two groups, so that group 33 tests membership beyond the primary group.
    const OwnerIdentity user{1000, {1000, 33}};
    struct Case {
        uid_t uid;
        gid_t gid;
        mode_t mode;
        bool readable;
    };
    // For example, owner 0, group 33 and mode 0604 is refused: the user is in group 33, whose bits
    // are 0, and the read bit for others is never reached.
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
    // User 0 may read whatever the mode says, here 0000 and without any groups.
    EXPECT_TRUE(owner_may_read(OwnerIdentity{0, {}}, 1000, 1000, 0000));
    // The user database gives the primary group first.
    const auto root = OwnerIdentity::of(0);
    // Fatal on failure, because front() on an empty list is undefined.
    ASSERT_FALSE(root.groups.empty());
    EXPECT_EQ(root.groups.front(), 0u);
    // An unknown user gives an empty group list instead of a failure. The test assumes that no
    // account has this number.
    EXPECT_TRUE(OwnerIdentity::of(4000000000U).groups.empty());
}

// A kit, its scanner and an upload-job directory.
struct UploadFixture {
    // Holds the signature lists and the files to be scanned. The constructor body builds the
    // scanner from it.
    support::ScannerKit kit{upload_spec()};
    // Kept apart from the scanned files, so that job files do not appear among them.
    support::TempDir jobs;
    JobScanner scan;
    // Adds up over all runs of one fixture; tests with several jobs check the sums at the end.
    ResidentStats stats;
    // Limits and hooks are to be set before run(), which passes this on as it stands.
    UploadSettings settings;
    whitelist::IgnorePathList ignore;

    UploadFixture() {
        auto scan_config = kit.config();
        // Lets a match of the suspicious list count; MalwareAndCleanUploads needs it for its
        // Suspicious case.
        scan_config.with_suspicious = true;
        std::shared_ptr<const scanner::Scanner> scanner = kit.scanner(std::move(scan_config));
        scan.scanner = std::move(scanner);
    }

    // The process to be signalled is encoded in the file name alone. The lists go into the
    // returned Job and not into the file, whose text stays "{}"; its identity is left unset for
    // run() to fill in.
    Job job(pid_t pid, std::vector<std::string> files, std::vector<std::string> dests = {}) const {
        const fs::path path = jobs.path() / fmt::format("{}.upload_job", pid);
        support::write_file(path, "{}");
        return Job{path, std::move(files), std::move(dests), JobType::Upload};
    }

    // The job as the daemon holds it once it has read its file.
    std::expected<UploadVerdict, ResidentError> run(const Job& job) {
        // Works on a copy and reads the identity only now. Tests change the owner of the job file
        // after job() has written it, and an identity taken earlier would still name the old
        // owner.
        Job read = job;
        if (!read.file) read.file = as_read(job.path);
        return process_upload_job(read, scan, stats, settings, ignore);
    }

    // The kit's directories are the test's own (0700): other users may search them
    // only once opened up.
    void open_kit_to_everyone() const {
        // Both levels are needed: search permission is checked on every directory above a file, so
        // one closed level would hide everything below it.
        ASSERT_EQ(::chmod(kit.dir().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(kit.root().c_str(), 0755), 0);
    }

    // A job of `owner` listing `files`, and the process that waits for its verdict.
    std::pair<Job, support::VerdictWaiter> job_of(uid_t owner, std::vector<std::string> files) const {
        // The waiter runs as the owner too. Process and job file must belong to the same user, or
        // the verdict would not be signalled.
        auto waiter = support::VerdictWaiter::start(owner);
        Job made = job(waiter.pid(), std::move(files));
        // Changes the job file only. The listed files keep their owner, so a test decides through
        // their modes what the job may read.
        EXPECT_EQ(::chown(made.path.c_str(), owner, owner), 0);
        return {std::move(made), std::move(waiter)};
    }
};

// The mode is set by a separate chmod because one given at creation would be cut down by the
// umask.
void make_dir(const fs::path& dir, uid_t uid, gid_t gid, mode_t mode) {
    fs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
}

// Owner and mode come last, after the content is written, for the same reason as in make_dir: they
// have to be exactly what the case states.
void make_file(const fs::path& file, std::string_view content, uid_t uid, gid_t gid, mode_t mode) {
    support::write_file(file, content);
    ASSERT_EQ(::chown(file.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
}

// Whether the kernel lets `owner` open `path` for reading: asked in a child that has
// taken on the owner's user and groups.
bool kernel_lets_read(const OwnerIdentity& owner, const fs::path& path) {
    // Done in a child because giving up root cannot be undone, and the test still needs root
    // afterwards. Exit code 0 means readable, 1 refused, and 2 that the change of user failed.
    const int status = support::run_in_child([&] {
        // Groups and group ID go first: once setuid has dropped root, the process may no longer
        // change them. The first group becomes the primary one, so the list must not be empty.
        if (::setgroups(owner.groups.size(), owner.groups.data()) != 0 || ::setgid(owner.groups.front()) != 0 ||
            ::setuid(owner.uid) != 0) {
            ::_exit(2);
        }
        // Non-blocking, since opening a FIFO for reading would otherwise wait for a writer.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ::_exit(fd >= 0 ? 0 : 1);
    });
    // Code 2 is reported as a broken test instead of being mistaken for a refusal by the kernel.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not become uid " << owner.uid;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The owner rule over a whole path: search on every directory, read on the file, no
// link followed, nothing but a regular file opened. Wherever the kernel itself can
// answer, a child running as the owner must agree with the walk.
TEST(ResidentUploadJobTest, OpenForOwnerWalksThePathAsTheOwnerWould) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    const support::TempDir tmp;
    const fs::path top = tmp.path() / "top";
    constexpr gid_t SHARED = 4242;  // a group of one owner below, not of the other
    // Two identities of the same user, with and without the shared group: where their results
    // differ, the group alone made the difference.
    const OwnerIdentity plain{NOBODY, {NOBODY}};
    const OwnerIdentity grouped{NOBODY, {NOBODY, SHARED}};
    // Opens the temporary directory itself; otherwise every case would be refused above the part
    // under test.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    make_dir(top, 0, 0, 0755);
    make_dir(top / "private", 0, 0, 0700);
    make_file(top / "private" / "open.php", "<?php", 0, 0, 0644);
    // Mode 0711 lets others search but not list the directory, which is enough to open a file
    // whose name is known.
    make_dir(top / "search_only", 0, 0, 0711);
    make_file(top / "search_only" / "open.php", "<?php", 0, 0, 0644);
    // Mode 0750 allows search to the group and nothing to others, so the open file inside is
    // reachable for one of the two identities.
    make_dir(top / "group_dir", 0, SHARED, 0750);
    make_file(top / "group_dir" / "open.php", "<?php", 0, 0, 0644);
    make_file(top / "group_file.php", "<?php", 0, SHARED, 0640);
    // Everybody may read this file except its owner, who is the very user asking.
    make_file(top / "others_only.php", "<?php", NOBODY, NOBODY, 0044);
    make_file(top / "open.php", "<?php", 0, 0, 0644);
    fs::create_directory_symlink(top / "search_only", top / "linked_dir");
    fs::create_symlink(top / "open.php", top / "linked_file.php");
    ASSERT_EQ(::mkfifo((top / "fifo").c_str(), 0666), 0);
    // A directory further up can still be closed to this user. Then every case would look refused,
    // so the test skips.
    if (!kernel_lets_read(plain, top / "open.php")) GTEST_SKIP() << "the temporary directory is closed to other users";

    using Kind = OwnerOpenError::Kind;
    struct Case {
        std::string path;
        const OwnerIdentity* owner;
        // Empty means that the file must open.
        std::optional<Kind> refusal;
        bool kernel_agrees;  // false where the kernel would follow a link or block on a FIFO
    };
    const std::string t = top.string();
    // Empty and "." parts of a path are passed over, and ".." really goes back up, with the rules
    // applied to the directories entered on the way. A name below a regular file is an error of
    // the system call, while the same file with a trailing slash is reported as not regular.
    const Case cases[] = {
        {t + "/open.php", &plain, std::nullopt, true},
        {t + "/private/open.php", &plain, Kind::NotPermitted, true},  // a 0644 file in a 0700 directory of root
        {t + "/search_only/open.php", &plain, std::nullopt, true},
        {t + "/group_dir/open.php", &grouped, std::nullopt, true},
        {t + "/group_dir/open.php", &plain, Kind::NotPermitted, true},
        {t + "/group_file.php", &grouped, std::nullopt, true},
        {t + "/group_file.php", &plain, Kind::NotPermitted, true},
        {t + "/others_only.php", &plain, Kind::NotPermitted, true},  // the owner's own bits decide for the owner
        {t + "//./search_only/../open.php", &plain, std::nullopt, true},
        {t + "/search_only/../private/open.php", &plain, Kind::NotPermitted, true},
        {t + "/linked_dir/open.php", &plain, Kind::LinkOnPath, false},
        {t + "/linked_file.php", &plain, Kind::NotRegular, false},
        {t + "/fifo", &plain, Kind::NotRegular, false},
        {t + "/search_only", &plain, Kind::NotRegular, false},
        {t + "/missing.php", &plain, Kind::Os, true},
        {t + "/open.php/x", &plain, Kind::Os, true},
        {t + "/open.php/", &plain, Kind::NotRegular, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.owner == &grouped ? " (with the shared group)" : ""));
        const auto opened = open_for_owner(c.path, *c.owner);
        if (c.refusal) {
            ASSERT_FALSE(opened.has_value());
            EXPECT_EQ(opened.error().kind, *c.refusal) << opened.error().to_string();
        } else {
            ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
            ASSERT_NE(opened->handle, nullptr);
            // The path comes back as it was given, with "//./" and ".." untouched, so that logs
            // show the name used in the job.
            EXPECT_EQ(opened->path, c.path);
            struct stat st {};
            // Asks the open descriptor and not the path: inode and size must describe the file
            // that was opened. The size is 5, the length of "<?php".
            ASSERT_EQ(::fstat(opened->handle->get(), &st), 0);
            EXPECT_EQ(st.st_ino, opened->inode);
            EXPECT_EQ(opened->size, 5U);
        }
        if (c.kernel_agrees) {
            // Keeps the table itself honest: an expectation that contradicts the real permission
            // check fails here.
            EXPECT_EQ(kernel_lets_read(*c.owner, c.path), !c.refusal.has_value());
        }
    }
    EXPECT_EQ(open_for_owner(t + "/fifo", plain).error().to_string(), "a FIFO, not a regular file");
    EXPECT_EQ(open_for_owner(t + "/linked_dir/open.php", plain).error().to_string(),
              "a symbolic link on its path, which is not followed");
    // Root reads everything, but follows no link either.
    EXPECT_TRUE(open_for_owner(t + "/private/open.php", OwnerIdentity{0, {0}}).has_value());
    EXPECT_EQ(open_for_owner(t + "/linked_dir/open.php", OwnerIdentity{0, {0}}).error().kind, Kind::LinkOnPath);
}

// An access ACL as the kernel stores it: (tag, perm, id) entries in the kernel's
// order. Tags: 1 the file's owner, 2 a named user, 4 the file's group, 8 a named
// group, 0x10 the mask, 0x20 the others.
std::string acl_text(std::initializer_list<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> entries) {
    // The result is a 4-byte header followed by 8 bytes per entry, so five entries make 44 bytes.
    std::string out;
    // Writes the least significant byte first. The entry (2, 4, 65534) becomes 02 00 04 00 fe ff
    // 00 00.
    const auto put = [&out](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    };
    // The version number that the kernel expects at the start of this attribute.
    put(2, 4);
    for (const auto& [tag, perm, id] : entries) {
        put(tag, 2);
        put(perm, 2);
        put(id, 4);
    }
    return out;
}

// Deny entries and named grants of POSIX ACLs decide for the owner as the kernel
// decides, on the file and on every directory of its path.
TEST(ResidentUploadJobTest, OpenForOwnerHonoursAccessAcls) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    const support::TempDir tmp;
    const fs::path top = tmp.path() / "top";
    constexpr gid_t SHARED = 4242;
    // Fills the ID field of entries that have none: the file's owner and group, the mask and the
    // others.
    constexpr std::uint32_t NONE = 0xffffffff;
    const OwnerIdentity plain{NOBODY, {NOBODY}};
    const OwnerIdentity grouped{NOBODY, {NOBODY, SHARED}};
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    make_dir(top, 0, 0, 0755);
    // Reports failure instead of asserting, so that the first use can also find out whether the
    // file system supports ACLs.
    const auto with_acl = [](const fs::path& path, const std::string& acl) {
        return ::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
    };
    make_file(top / "denied.php", "<?php", 0, 0, 0644);
    // Doubles as that probe. Once it has succeeded, a failure of the later calls is a real error
    // and is asserted.
    if (!with_acl(top / "denied.php", acl_text({{1, 6, NONE}, {2, 0, NOBODY}, {4, 4, NONE}, {0x10, 4, NONE}, {0x20, 4, NONE}}))) {
        GTEST_SKIP() << "no POSIX ACLs on this file system: " << std::strerror(errno);
    }
    make_file(top / "granted.php", "<?php", 0, 0, 0640);
    // Mode 0640 gives others nothing, so reading can come only from the entry naming the user, and
    // the mask of 4 lets it through.
    ASSERT_TRUE(with_acl(top / "granted.php", acl_text({{1, 6, NONE}, {2, 4, NOBODY}, {4, 4, NONE}, {0x10, 4, NONE}, {0x20, 0, NONE}})));
    make_file(top / "masked.php", "<?php", 0, 0, 0604);
    // The user's entry grants 4 and the mask allows 2, which leaves 0. A matching entry is final,
    // so the read bit for others does not help.
    ASSERT_TRUE(with_acl(top / "masked.php", acl_text({{1, 6, NONE}, {2, 4, NOBODY}, {4, 4, NONE}, {0x10, 2, NONE}, {0x20, 4, NONE}})));
    make_file(top / "mask_none.php", "<?php", 0, 0, 0604);
    // Setting the ACL copies the mask into the group bits of the mode, and with those at 0 Linux
    // does not consult the ACL at all. The empty entry for the user therefore has no effect.
    ASSERT_TRUE(with_acl(top / "mask_none.php", acl_text({{1, 6, NONE}, {2, 0, NOBODY}, {4, 4, NONE}, {0x10, 0, NONE}, {0x20, 4, NONE}})));
    make_file(top / "group_denied.php", "<?php", 0, 0, 0644);
    // The shared group's entry grants nothing, and a member is not passed on to the others' bits.
    // A user outside every listed group does reach them and may read.
    ASSERT_TRUE(with_acl(top / "group_denied.php", acl_text({{1, 6, NONE}, {4, 4, NONE}, {8, 0, SHARED}, {0x10, 4, NONE}, {0x20, 4, NONE}})));
    make_dir(top / "closed_dir", 0, 0, 0755);
    // For a directory the execute bit means search, hence 5 and 7 instead of 4 and 6. The user's
    // entry takes it away, although mode 0755 seems to allow it.
    ASSERT_TRUE(with_acl(top / "closed_dir", acl_text({{1, 7, NONE}, {2, 0, NOBODY}, {4, 5, NONE}, {0x10, 5, NONE}, {0x20, 5, NONE}})));
    make_file(top / "closed_dir" / "open.php", "<?php", 0, 0, 0644);
    // Uses a file this user is expected to read, so a refusal here points to a closed directory
    // further up.
    if (!kernel_lets_read(plain, top / "granted.php")) GTEST_SKIP() << "the temporary directory is closed to other users";

    struct Case {
        std::string name;
        const OwnerIdentity* owner;
        bool readable;
    };
    const Case cases[] = {
        {"denied.php", &plain, false},          // a deny entry for the user, though the others may read
        {"granted.php", &plain, true},          // a named grant, though the others may not
        {"masked.php", &plain, false},          // a grant the mask takes back
        {"mask_none.php", &plain, true},        // a mask of nothing: the kernel goes by the others' bits
        {"group_denied.php", &grouped, false},  // a matching group that grants nothing
        {"group_denied.php", &plain, true},
        {"closed_dir/open.php", &plain, false},  // no search on a directory of the path
    };
    for (const auto& c : cases) {
        const std::string path = (top / c.name).string();
        SCOPED_TRACE(path + (c.owner == &grouped ? " (with the shared group)" : ""));
        // Checks the prepared files against the kernel first; only then does a difference below
        // speak against open_for_owner.
        EXPECT_EQ(kernel_lets_read(*c.owner, path), c.readable) << "the case itself is wrong";
        const auto opened = open_for_owner(path, *c.owner);
        EXPECT_EQ(opened.has_value(), c.readable) << (opened ? "" : opened.error().to_string());
        // error() may be asked only when the open has failed.
        if (!c.readable && !opened) {
            EXPECT_EQ(opened.error().kind, OwnerOpenError::Kind::NotPermitted);
        }
    }
    // Text that is not an ACL gives no answer at all, neither a grant nor a refusal, so the caller
    // has to decide.
    EXPECT_EQ(acl_permits(plain, 0, 0, "not an acl", S_IRUSR), std::nullopt);
}

// A directory the owner cannot search hides its files, whatever their own bits say.
TEST(ResidentUploadJobTest, AReadableFileInADirectoryTheOwnerCannotSearchIsNotScanned) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
    UploadFixture f;
    f.open_kit_to_everyone();
    const auto bad = f.kit.write_file("private/bad.php", support::samples::PHP_MALWARE);
    ASSERT_EQ(::chmod(bad.c_str(), 0644), 0);
    // The file keeps mode 0644 while its directory becomes root's alone. A check of the file's own
    // bits would let it through.
    ASSERT_EQ(::chmod(bad.parent_path().c_str(), 0700), 0);
    auto [job, waiter] = f.job_of(NOBODY, {bad.string()});
    support::LogCapture log("resident::upload=warn");
    const auto verdict = f.run(job);
    ASSERT_TRUE(verdict.has_value()) << verdict.error().to_string();
    EXPECT_EQ(*verdict, UploadVerdict::Error);
    EXPECT_EQ(waiter.wait(VERDICT_PATIENCE), SIGUSR2);
    // Counts files that were really scanned; the refused one does not appear.
    EXPECT_EQ(f.stats.files_upload, 0u);
    EXPECT_TRUE(log.contains("not readable by the owner of the upload job (uid 65534)")) << log.lines();
}

// A directory of the path swapped for a link to a root-only directory, during the
// walk or after it: either the walk refuses the link, or the scan reads what the walk
// opened, with or without the archive scanner. Root's malware behind the link never
// gives a verdict.
TEST(ResidentUploadJobTest, ADirectorySwappedForALinkNeverGetsItsTargetScanned) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
    enum class When { DuringTheWalk, BeforeTheScan };
    struct Case {
        const char* name;
        // Picks which of the two hooks below performs the swap.
        When when;
        bool archives;  // the archive scanner on
        bool zipped;    // both files are zip archives
        UploadVerdict verdict;
        std::string logged;  // empty: nothing in particular
    };
    const Case cases[] = {
        {"during the walk", When::DuringTheWalk, false, false, UploadVerdict::Error,
         "a symbolic link on its path, which is not followed"},
        {"before the scan", When::BeforeTheScan, false, false, UploadVerdict::Clean, ""},
        {"before the scan, archive scanner on", When::BeforeTheScan, true, false, UploadVerdict::Clean, ""},
        {"before the scan, zip archives", When::BeforeTheScan, true, true, UploadVerdict::Clean,
         "Scanning ZIP archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UploadFixture f;
        f.open_kit_to_everyone();
        f.scan.scan_archive = c.archives;
        // 1 << 20 is 1 MiB, far more than the small archives built here, so no limit interferes
        // with the result.
        f.scan.archive_max_size = 1 << 20;
        f.scan.archive_max_files = 100;
        f.scan.archive_max_folders = 100;
        const auto content = [&](std::string_view php) {
            return c.zipped ? support::build_zip({{.name = "a.php", .content = std::string(php)}}) : std::string(php);
        };
        // Both files are called up.php, so after the swap the path of the upload leads straight to
        // the malware.
        const auto upload = f.kit.write_file("uploads/up.php", content(support::samples::CLEAN_PHP));
        const auto secret = f.kit.write_file("secret/up.php", content(support::samples::PHP_MALWARE));
        ASSERT_EQ(::chmod(upload.c_str(), 0644), 0);
        // Closed to the job's owner but not to this process, which is root. If anything opened the
        // path again by name, the malware would be found and the verdict would change.
        ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
        ASSERT_EQ(::chmod(secret.parent_path().c_str(), 0700), 0);
        const fs::path dir = upload.parent_path();
        // The rename frees the name for the link. A file already opened in the directory stays
        // valid, as descriptors do not depend on names.
        const auto swap = [&] {
            fs::rename(dir, dir.string() + ".old");
            fs::create_directory_symlink(secret.parent_path(), dir);
        };
        if (c.when == When::DuringTheWalk) {
            // Strikes when the walk reaches the upload's directory, before it is looked up. `done`
            // keeps a second visit from renaming again, and the lambda is mutable because it
            // changes that flag.
            f.settings.hooks.open.before_lookup = [&, done = false](std::string_view walked) mutable {
                if (!done && walked == dir.string()) {
                    done = true;
                    swap();
                }
            };
        } else {
            // At this point the file is already open, so the swap can no longer change what is
            // scanned.
            f.settings.hooks.before_scan = swap;
        }
        auto [job, waiter] = f.job_of(NOBODY, {upload.string()});
        // Archive messages are captured at debug level because a Clean verdict alone would not
        // show that the zip case went through the archive scanner.
        support::LogCapture log("resident::upload=warn,archive=debug");
        const auto verdict = f.run(job);
        ASSERT_TRUE(verdict.has_value()) << verdict.error().to_string();
        EXPECT_EQ(*verdict, c.verdict);
        EXPECT_EQ(waiter.wait(VERDICT_PATIENCE), SIGUSR2);
        // Must hold in all four cases: a count above 0 would mean that the file behind the link
        // was read.
        EXPECT_EQ(f.stats.malware_detected, 0u);
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.contains(c.logged)) << log.lines();
        }
    }
}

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
    // One bad file settles the verdict wherever it stands: the malware comes second in its list,
    // and the suspicious file comes before a clean one without being overruled.
    const Case cases[] = {
        {{good.string(), bad.string()}, UploadVerdict::Malware, SIGUSR1},
        {{good.string()}, UploadVerdict::Clean, SIGUSR2},
        {{sus.string(), good.string()}, UploadVerdict::Suspicious, SIGUSR2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(debug_name(c.verdict));
        // A new process for each job, since a waiter takes one verdict.
        auto waiter = support::VerdictWaiter::start();
        const auto verdict = f.run(f.job(waiter.pid(), c.files));
        ASSERT_TRUE(verdict.has_value()) << verdict.error().to_string();
        EXPECT_EQ(*verdict, c.verdict);
        EXPECT_EQ(waiter.wait(VERDICT_PATIENCE), c.signal);
    }
    EXPECT_EQ(f.stats.upload_jobs, 3u);
    // Two files, one file and two files over the three jobs. The latency list below gets one entry
    // per job, not per file.
    EXPECT_EQ(f.stats.files_upload, 5u);
    EXPECT_EQ(f.stats.malware_detected, 1u);
    EXPECT_EQ(f.stats.suspicious_detected, 1u);
    EXPECT_EQ(f.stats.upload_latencies_ms.size(), 3u);
}

// The file really is malware, so a Clean verdict can only mean that it was left out.
TEST(ResidentUploadJobTest, DestinationsOnTheIgnoreListAreNotScanned) {
    UploadFixture f;
    const auto bad = f.kit.write_file("bad.php", support::samples::PHP_MALWARE);
    // An entry covers everything below it; the destination used here lies two levels deeper.
    f.ignore.insert("/var/www/ignored");
    auto waiter = support::VerdictWaiter::start();
    const auto verdict = f.run(f.job(waiter.pid(), {bad.string()}, {"/var/www/ignored/site/a.php"}));
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(*verdict, UploadVerdict::Clean);
    EXPECT_EQ(waiter.wait(VERDICT_PATIENCE), SIGUSR2);
    // A job with nothing left to scan is not counted, yet the waiting process has still received
    // its signal, or it would hang until its own timeout.
    EXPECT_EQ(f.stats.upload_jobs, 0u);
    EXPECT_EQ(f.stats.files_scanned, 0u);
}

TEST(ResidentUploadJobTest, FilesBeyondThePerJobLimitAreErrorsNotScans) {
    UploadFixture f;
    // Files are taken in list order: the clean one uses up the limit and the malware falls behind
    // it.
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
    // Two messages are expected: the sum for the whole job here, and the reason for the cut in the
    // next check.
    EXPECT_TRUE(log.contains("1 of 2 listed files not scanned")) << log.lines();
    EXPECT_TRUE(log.contains("lists more than 1 files")) << log.lines();
}

TEST(ResidentUploadJobTest, OnlyFilesTheJobOwnerCanReadAreScanned) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
    UploadFixture f;
    f.open_kit_to_everyone();
    const auto secret = f.kit.write_file("secret.php", support::samples::PHP_MALWARE);
    const auto shared = f.kit.write_file("shared.php", support::samples::CLEAN_PHP);
    ::chmod(secret.c_str(), 0600);
    ::chmod(shared.c_str(), 0644);
    // Runs as the job's owner so that the signal is permitted. The case is about the files, and an
    // ownership mismatch would hide the result.
    auto waiter = support::VerdictWaiter::start(NOBODY);
    const Job job = f.job(waiter.pid(), {secret.string(), shared.string()});
    // Has to happen before run(), which takes the owner from the file at that moment.
    ASSERT_EQ(::chown(job.path.c_str(), NOBODY, NOBODY), 0);
    support::LogCapture log("resident::upload=warn");
    const auto verdict = f.run(job);
    ASSERT_TRUE(verdict.has_value());
    // Root's malware is not the upload's: it is an error entry, never a verdict.
    EXPECT_EQ(*verdict, UploadVerdict::Error);
    EXPECT_EQ(waiter.wait(VERDICT_PATIENCE), SIGUSR2);
    // The shared file was scanned despite the refusal of the other one, so one unreadable entry
    // does not stop the job.
    EXPECT_EQ(f.stats.files_upload, 1u);
    EXPECT_TRUE(log.contains("not readable by the owner of the upload job (uid 65534)")) << log.lines();
    // Readable through the others' bits: scanned.
    ::chmod(secret.c_str(), 0604);
    auto second = support::VerdictWaiter::start(NOBODY);
    const Job again = f.job(second.pid(), {secret.string()});
    ASSERT_EQ(::chown(again.path.c_str(), NOBODY, NOBODY), 0);
    // Same file and same owner as before; the added read bit alone turns the error into a malware
    // verdict.
    EXPECT_EQ(f.run(again), UploadVerdict::Malware);
    EXPECT_EQ(second.wait(VERDICT_PATIENCE), SIGUSR1);
}

TEST(ResidentUploadJobTest, ARefusedTargetIsScannedButNotSignalled) {
    UploadFixture f;
    const auto bad = f.kit.write_file("bad.php", support::samples::PHP_MALWARE);
    support::LogCapture log("resident::upload=warn");
    // The 0 goes into the file name and is read back from there. A refused target affects only the
    // signal: scan, verdict and statistics are as usual.
    const auto verdict = f.run(f.job(0, {bad.string()}));
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(*verdict, UploadVerdict::Malware);
    EXPECT_EQ(f.stats.upload_jobs, 1u);
    EXPECT_TRUE(log.contains("Refusing to signal PID 0 for job")) << log.lines();
    EXPECT_TRUE(log.contains("PID 0 is not a valid signal target")) << log.lines();

    // A name without a number is different: no process is known at all, so the run ends in an
    // error and gives no verdict.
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
    // Gives up after 1 s. No signal is expected, and this limit decides how long the test takes.
    auto waiter = support::VerdictWaiter::start(NOBODY, 1s);
    support::LogCapture log("resident::upload=warn");
    // The job file is left with root as its owner while the process belongs to another user, and
    // that is the mismatch.
    const auto verdict = f.run(f.job(waiter.pid(), {good.string()}));
    ASSERT_TRUE(verdict.has_value());
    EXPECT_TRUE(log.contains(fmt::format("UID mismatch: job file owned by 0 but PID {} owned by 65534", waiter.pid())))
        << log.lines();
    // Nothing arrived before the waiter gave up: the refusal was acted on and not just logged.
    EXPECT_EQ(waiter.wait(VERDICT_PATIENCE), std::nullopt);
}

TEST(ResidentUploadJobTest, WhatIsNotARegularFileGivesTheErrorVerdict) {
    UploadFixture f;
    const auto good = f.kit.write_file("good.php", support::samples::CLEAN_PHP);
    const fs::path link = f.jobs.path() / "link.php";
    // Points to a clean regular file, so the refusal is due to the link and not to its target.
    fs::create_symlink(good, link);
    const fs::path fifo = f.jobs.path() / "fifo.php";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const fs::path dir = f.jobs.path() / "dir.php";
    fs::create_directory(dir);
    const std::pair<const char*, fs::path> cases[] = {
        {"symbolic link", link}, {"FIFO", fifo}, {"directory", dir},
        {"missing file", f.jobs.path() / "missing.php"}, {"device", "/dev/null"},
    };
    for (const auto& [name, path] : cases) {
        SCOPED_TRACE(name);
        // Captures from info level, since the closing line about the processed job is checked
        // along with the warnings.
        support::LogCapture log("resident::upload=info");
        auto waiter = support::VerdictWaiter::start();
        // The good file is scanned in every case, so the one entry left out must be enough to turn
        // Clean into Error.
        const auto verdict = f.run(f.job(waiter.pid(), {good.string(), path.string()}));
        ASSERT_TRUE(verdict.has_value());
        EXPECT_EQ(*verdict, UploadVerdict::Error);
        // Not malware, so the waiting process hears SIGUSR2 all the same.
        EXPECT_EQ(waiter.wait(VERDICT_PATIENCE), SIGUSR2);
        EXPECT_TRUE(log.contains(fmt::format("Upload job processed: pid={}, verdict=Error", waiter.pid())))
            << log.lines();
        // Left open at the end: the reason follows the path and differs from case to case.
        const std::string named =
            fmt::format("1 of 2 listed files not scanned (first: {}", utils::quoted(path.string()));
        EXPECT_TRUE(log.contains(named)) << log.lines();
    }
}

TEST(ResidentUploadJobTest, TheDaemonNeverSignalsItself) {
    UploadFixture f;
    const auto good = f.kit.write_file("good.php", support::samples::CLEAN_PHP);
    // A thread of this process that lives through the job.
    std::promise<pid_t> tid;
    // Holds the thread until both runs are over; an ID of a thread that has ended would be refused
    // for another reason.
    std::promise<void> done;
    std::thread thread([&] {
        tid.set_value(::gettid());
        done.get_future().wait();
    });
    const pid_t thread_id = tid.get_future().get();
    // A thread's ID must be recognised too: on Linux, kill() with such an ID reaches the whole
    // process, whose default reaction to these signals is to end.
    for (const pid_t pid : {::getpid(), thread_id}) {
        support::LogCapture log("resident::upload=warn");
        // This process does not handle the verdict signals: being here afterwards
        // shows that none was sent.
        const auto verdict = f.run(f.job(pid, {good.string()}));
        ASSERT_TRUE(verdict.has_value());
        EXPECT_EQ(*verdict, UploadVerdict::Clean);
        EXPECT_TRUE(log.contains(fmt::format("Refusing to signal PID {} for job", pid))) << log.lines();
        EXPECT_TRUE(log.contains(fmt::format("PID {} is this daemon", pid))) << log.lines();
    }
    // Releases the thread before the join, which would otherwise wait for ever.
    done.set_value();
    thread.join();
}

}  // namespace resident_upload_job_test
