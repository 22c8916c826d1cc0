#include "purivo/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "filters/filters.hpp"
#include "purivo/backup.hpp"
#include "support/files.hpp"
#include "support/forked.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace purivo_file_test {

namespace fs = std::filesystem;
using purivo::file::FileHandle;
using purivo::file::RegularFile;

void set_mode(const fs::path& path, std::uint32_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

// dir/site/{name} holding `content`, the file 0444 and the directory 0555.
fs::path locked_site(const fs::path& dir, const char* name, std::string_view content) {
    const fs::path site = dir / "site";
    fs::create_directory(site);
    support::write_file(site / name, content);
    set_mode(site / name, 0444);
    set_mode(site, 0555);
    return site;
}

// A target prepared the way the orchestrator prepares one before it cleans.
RegularFile examined(const fs::path& path) {
    RegularFile file{path, {}, {}, {}};
    EXPECT_TRUE(file.collect_stat()) << path;
    EXPECT_TRUE(file.collect_dir_stat()) << path;
    return file;
}

template <typename E>
std::string error_text(const std::expected<void, E>& result) {
    return result ? std::string() : result.error().to_string();
}

// Runs a step with the working directory moved to `dir`.
class InDirectory {
public:
    explicit InDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~InDirectory() { fs::current_path(old_); }
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;

private:
    fs::path old_;
};

TEST(FileWalk, RefusesWhatItCannotWalkSafely) {
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {"/var/www/../etc/x", "unsupported path component (.. or prefix)"},
        {"a/..", "unsupported path component (.. or prefix)"},
        {"", "empty path"},
        {"/", "empty path"},
        {"/././/", "empty path"},
        {std::string("/tmp/a\0b", 8), "path contains NUL byte"},
    };
    for (const Case& c : cases) {
        auto fd = purivo::file::open_leaf_no_follow(c.path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        ASSERT_FALSE(fd) << c.path;
        EXPECT_EQ(fd.error().to_string(), c.message) << c.path;
        EXPECT_EQ(fd.error().code.value(), EINVAL) << c.path;
    }
}

TEST(FileWalk, WalksRelativePathsFromTheWorkingDirectory) {
    support::TempDir dir;
    fs::create_directories(dir.path() / "a" / "b");
    support::write_file(dir.path() / "a" / "b" / "f", "x");
    const InDirectory here(dir.path());
    for (const char* path : {"./a/./b/f", "a/b/f", "a//b/f"}) {
        auto fd = purivo::file::open_leaf_no_follow(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        ASSERT_TRUE(fd) << path << ": " << fd.error().to_string();
        char c = 0;
        EXPECT_EQ(::read(fd->get(), &c, 1), 1);
        EXPECT_EQ(c, 'x');
    }
}

// A tree root/a/b/c/f.php where one chosen component is a symbolic link to a real
// copy of the rest: every change must fail and leave the real file as it was.
TEST(FileWalk, SymlinkAtAnyLevelStopsEveryChange) {
    const std::vector<std::string> levels = {"a", "b", "c", "f.php"};
    for (std::size_t level = 0; level < levels.size(); ++level) {
        SCOPED_TRACE("link at " + levels[level]);
        support::TempDir dir;
        const fs::path real = dir.path() / "real";
        const fs::path root = dir.path() / "root";
        fs::path link_parent = root;
        for (std::size_t i = 0; i < level; ++i) link_parent /= levels[i];
        fs::create_directories(link_parent);
        fs::path real_target = real;
        for (std::size_t i = level; i + 1 < levels.size(); ++i) real_target /= levels[i];
        fs::create_directories(real_target);
        support::write_file(real_target / "f.php", "<?php evil();");
        set_mode(real_target / "f.php", 0444);
        const fs::path link_to = level + 1 == levels.size() ? real_target / "f.php" : real / levels[level];
        fs::create_symlink(link_to, link_parent / levels[level]);
        const fs::path path = root / "a" / "b" / "c" / "f.php";

        EXPECT_FALSE(purivo::file::open_leaf_no_follow(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        EXPECT_FALSE(purivo::file::chmod_no_follow(path, 0777));

        // Nothing is opened or even looked at through the link, so nothing reads or
        // changes the file it points to, nor lends its owner and times to the record.
        RegularFile file{path, {}, {}, {}};
        EXPECT_FALSE(file.collect_stat());
        EXPECT_EQ(file.state.mode, 0u);
        EXPECT_FALSE(file.open());
        EXPECT_FALSE(file.read(1000));
        EXPECT_FALSE(file.write_content("clean"));
        EXPECT_FALSE(file.truncate());
        EXPECT_FALSE(file.remove(false, true));
        EXPECT_FALSE(file.elevate_permissions());
        EXPECT_TRUE(fs::is_symlink(link_parent / levels[level]));
        EXPECT_EQ(support::read_file(real_target / "f.php"), "<?php evil();");
        EXPECT_EQ(support::permission_bits(real_target / "f.php"), 0444u);
    }
}

TEST(FileWalk, ChmodRefusesASymlinkLeaf) {
    support::TempDir dir;
    support::write_file(dir.path() / "target", "x");
    set_mode(dir.path() / "target", 0600);
    fs::create_symlink(dir.path() / "target", dir.path() / "link");
    auto changed = purivo::file::chmod_no_follow(dir.path() / "link", 0777);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().to_string(), "refusing to chmod a symlink leaf");
    EXPECT_EQ(support::permission_bits(dir.path() / "target"), 0600u);
}

TEST(FileWrite, ReadOnlyFileInReadOnlyDirectoryIsRewrittenAndKeepsItsModes) {
    support::TempDir dir;
    const fs::path site = locked_site(dir.path(), "index.php", "<?php evil(); ?>ok");

    RegularFile file = examined(site / "index.php");
    std::uint32_t dir_mode_during = 0;
    file.hooks.at_replace_step = [&](purivo::file::ReplaceStep step) {
        if (step == purivo::file::ReplaceStep::TempWritten) dir_mode_during = support::permission_bits(site);
    };
    const auto written = file.write_content("ok");
    ASSERT_TRUE(written) << error_text(written);
    // The directory is opened up for the rename; the old file is never written, so
    // its mode is left alone and the new content gets it.
    EXPECT_EQ(dir_mode_during, 0755u);
    EXPECT_FALSE(file.state.file_elevated);
    EXPECT_TRUE(file.state.dir_elevated);
    EXPECT_EQ(support::read_file(site / "index.php"), "ok");
    EXPECT_EQ(support::permission_bits(site / "index.php"), 0444u);
    EXPECT_EQ(support::permission_bits(site), 0555u);
    set_mode(site, 0755);
}

TEST(FileWrite, WritableFileIsNotChmodded) {
    support::TempDir dir;
    support::write_file(dir.path() / "a.php", "old");
    set_mode(dir.path() / "a.php", 0640);
    RegularFile file = examined(dir.path() / "a.php");
    ASSERT_TRUE(file.elevate_permissions());
    ASSERT_TRUE(file.elevate_dir_permissions());
    EXPECT_FALSE(file.state.file_elevated);
    ASSERT_TRUE(file.write_content("new"));
    EXPECT_FALSE(file.state.file_elevated);
    EXPECT_EQ(support::permission_bits(dir.path() / "a.php"), 0640u);
    EXPECT_EQ(support::read_file(dir.path() / "a.php"), "new");
}

// A hard link to another user's file put under the examined name, before the file
// is opened (the open refuses it) or after (the change refuses it): that file is
// neither written, truncated, removed nor chmod-ed.
TEST(FileWrite, LeafSwappedAfterExaminationIsNotChanged) {
    support::TempDir dir;
    const fs::path path = dir.path() / "f.php";
    const fs::path victim = dir.path() / "victim";
    support::write_file(victim, "someone else's data");
    set_mode(victim, 0600);

    struct Step {
        const char* name;
        bool opened_first;
        const char* message;
    };
    for (const Step step : {Step{"before the open", false, "not the file that was examined"},
                            Step{"after the open", true, "changed during cleaning"}}) {
        SCOPED_TRACE(step.name);
        support::write_file(path, "<?php evil();");
        RegularFile file{path, {}, {}, {}};
        ASSERT_TRUE(file.collect_stat());
        if (step.opened_first) {
            ASSERT_TRUE(file.open());
        }
        fs::remove(path);
        fs::create_hard_link(victim, path);
        const auto written = file.write_content("clean");
        ASSERT_FALSE(written);
        EXPECT_NE(written.error().to_string().find(step.message), std::string::npos) << written.error().to_string();
        EXPECT_FALSE(file.truncate());
        EXPECT_FALSE(file.remove(true, false));
        EXPECT_FALSE(file.remove(false, true));
        EXPECT_EQ(support::read_file(victim), "someone else's data");
        EXPECT_EQ(support::permission_bits(victim), 0600u);
        fs::remove(path);
    }
}

TEST(FileWrite, NonRegularLeafIsNotRewritten) {
    support::TempDir dir;
    const fs::path fifo = dir.path() / "pipe.php";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    RegularFile file{fifo, {}, {}, {}};
    const auto written = file.write_content("x");
    ASSERT_FALSE(written);
    EXPECT_NE(error_text(written).find("not a regular file"), std::string::npos) << error_text(written);
    // A FIFO is never opened for reading: nobody writing to it cannot hang the run.
    RegularFile probed{fifo, {}, {}, {}};
    EXPECT_FALSE(probed.is_elf());
}

TEST(FileWrite, ModesArePutBackThroughTheDescriptorsWhereverTheDirectoryMoved) {
    support::TempDir dir;
    const fs::path site = locked_site(dir.path(), "a.php", "evil");
    RegularFile file = examined(site / "a.php");
    ASSERT_TRUE(file.elevate_permissions());
    ASSERT_TRUE(file.elevate_dir_permissions());
    // Once the file is open, its directory moves away and another takes its name.
    fs::rename(site, dir.path() / "moved");
    fs::create_directory(site);
    set_mode(site, 0700);
    const auto written = file.write_content("clean");
    EXPECT_TRUE(written) << error_text(written);
    ASSERT_TRUE(file.restore_permissions());
    ASSERT_TRUE(file.restore_dir_permissions());
    EXPECT_EQ(support::read_file(dir.path() / "moved" / "a.php"), "clean");
    EXPECT_EQ(support::permission_bits(dir.path() / "moved" / "a.php"), 0444u);
    EXPECT_EQ(support::permission_bits(dir.path() / "moved"), 0555u);
    EXPECT_EQ(support::permission_bits(site), 0700u);
    set_mode(dir.path() / "moved", 0755);
}

// Once the file is open its directory is swapped for another holding a file of the
// same name: the change reaches the examined file, never the one swapped in.
TEST(FileChange, DirectorySwappedDuringTheOperation) {
    struct Case {
        const char* name;
        std::function<purivo::file::ChangeResult(RegularFile&)> change;
        const char* examined_after;  // nullptr: unlinked
    };
    const Case cases[] = {
        {"unlink", [](RegularFile& f) { return f.remove(false, true); }, nullptr},
        {"truncate", [](RegularFile& f) { return f.remove(true, false); }, ""},
        {"rewrite", [](RegularFile& f) { return f.write_content("clean"); }, "clean"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        const fs::path site = dir.path() / "site";
        fs::create_directory(site);
        support::write_file(site / "evil.php", "evil");
        RegularFile file = examined(site / "evil.php");
        fs::rename(site, dir.path() / "old");
        fs::create_directory(site);
        support::write_file(site / "evil.php", "innocent");
        const auto changed = c.change(file);
        ASSERT_TRUE(changed) << changed.error().to_string();
        if (c.examined_after == nullptr) {
            EXPECT_FALSE(fs::exists(dir.path() / "old" / "evil.php"));
        } else {
            EXPECT_EQ(support::read_file(dir.path() / "old" / "evil.php"), c.examined_after);
        }
        EXPECT_EQ(support::read_file(site / "evil.php"), "innocent");
    }
}

TEST(FileRemove, SoftAndForceChooseTheAction) {
    struct Case {
        bool soft;
        bool force_remove;
        bool removed;
    };
    const Case cases[] = {{false, false, true}, {false, true, true}, {true, false, false}, {true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "soft " << c.soft << " force " << c.force_remove);
        support::TempDir dir;
        const fs::path site = locked_site(dir.path(), "x.php", "evil");
        RegularFile file = examined(site / "x.php");
        const auto removed = file.remove(c.soft, c.force_remove);
        ASSERT_TRUE(removed) << removed.error().to_string();
        EXPECT_EQ(fs::exists(site / "x.php"), !c.removed);
        if (!c.removed) {
            EXPECT_EQ(fs::file_size(site / "x.php"), 0u);
            EXPECT_EQ(support::permission_bits(site / "x.php"), 0444u);
        }
        EXPECT_EQ(support::permission_bits(site), 0555u);
        set_mode(site, 0755);
    }
}

// As a user who may write the file but not its directory (nor raise the
// directory's mode), the unlink fails: the file is truncated instead, unless the
// removal is forced.
TEST(FileRemove, FailedUnlinkFallsBackToTruncationUnlessForced) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    support::TempDir dir;
    const fs::path site = dir.path() / "site";
    fs::create_directory(site);
    set_mode(dir.path(), 0755);
    set_mode(site, 0755);
    constexpr uid_t NOBODY = 65534;
    for (const char* name : {"soft.php", "forced.php"}) {
        support::write_file(site / name, "evil");
        ASSERT_EQ(::chown((site / name).c_str(), NOBODY, NOBODY), 0);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(2);
        RegularFile fallback{site / "soft.php", {}, {}, {}};
        RegularFile forced{site / "forced.php", {}, {}, {}};
        const bool truncated = fallback.collect_stat() && fallback.remove(false, false).has_value();
        const auto refused = forced.collect_stat() ? forced.remove(false, true) : purivo::file::ChangeResult();
        const bool ok = truncated && !refused && refused.error().to_string().starts_with("Failed to remove: ");
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(support::read_file(site / "soft.php"), "");
    EXPECT_EQ(support::read_file(site / "forced.php"), "evil");
}

TEST(FileRead, CapAndElfProbe) {
    support::TempDir dir;
    support::write_file(dir.path() / "100", std::string(100, 'a'));
    support::write_file(dir.path() / "101", std::string(101, 'a'));
    RegularFile at_cap{dir.path() / "100", {}, {}, {}};
    RegularFile over{dir.path() / "101", {}, {}, {}};
    auto ok = at_cap.read(100);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 100u);
    auto too_big = over.read(100);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().to_string(), "File grew past size cap during cleanup (101+ bytes > 100 max): \"" +
                                               (dir.path() / "101").string() + "\"");
    EXPECT_TRUE(over.read(UINT64_MAX));

    support::write_file(dir.path() / "elf3", "\x7f" "EL");
    support::write_file(dir.path() / "elf4", "\x7f" "ELF\x02");
    RegularFile short_elf{dir.path() / "elf3", {}, {}, {}};
    EXPECT_EQ(short_elf.is_elf(), false);
    RegularFile opened_elf{dir.path() / "elf4", {}, {}, {}};
    EXPECT_EQ(opened_elf.is_elf(), true);
    RegularFile missing{dir.path() / "missing", {}, {}, {}};
    EXPECT_FALSE(missing.is_elf());

    RegularFile hashed{dir.path() / "elf3", {}, {}, {}};
    ASSERT_TRUE(hashed.compute_hash(3));
    EXPECT_EQ(hashed.state.hash.size(), 64u);
    RegularFile over_cap{dir.path() / "elf4", {}, {}, {}};
    EXPECT_FALSE(over_cap.compute_hash(4));
    EXPECT_EQ(over_cap.state.hash, "") << "a file past the cap is not hashed";
}

TEST(FileKind, CrontabPathsAndUserNames) {
    struct Case {
        const char* path;
        bool crontab;
    };
    const Case cases[] = {
        {"/var/spool/cron/crontabs/alice", true},
        {"/var/spool/cron/alice", true},
        {"/var/spool/cron/crontabs", false},
        {"/var/spool/cron/crontabs/", false},
        {"/var/spool/cron/-bad", false},
        {"/var/spool/cron/a b", false},
        {"/var/spool/cron/..", false},
        {"/var/spool/cron/crontabs/..", false},
        {"/var/spool/cron/../../etc/shadow", false},
        {"/var/spool/cron/crontabs/../../../etc/shadow", false},
        {"/var/spool/cronjobs/alice", false},
        {"/home/alice/crontab", false},
    };
    for (const Case& c : cases) {
        const FileHandle handle = FileHandle::create(c.path);
        EXPECT_EQ(handle.is_crontab(), c.crontab) << c.path;
        if (c.crontab) {
            EXPECT_EQ(std::get<purivo::file::CrontabFile>(handle.target).username, "alice");
        }
        EXPECT_EQ(handle.path(), fs::path(c.path));
    }
}

TEST(OwnerRule, SystemOwnedFiles) {
    struct Case {
        const char* path;
        std::uint32_t uid;
        bool system_owned;
    };
    const Case cases[] = {
        {"/etc/passwd", 48, false},
        {"/etc/passwd", 33, false},
        {"/etc/passwd", 99, false},
        {"/home/u/a.php", 1000, false},
        {"/var/spool/cron/root", 0, false},
        {"/var/spool/cron/crontabs/root", 0, false},
        {"/etc/passwd", 0, true},
        {"/etc/passwd", 999, true},
        // The spool exemption is decided on components, and ".." is never exempt.
        {"/var/spool/cron/../../etc/shadow", 0, true},
        {"/var/spool/cronjobs/x", 0, true},
        {"/home/u/../../etc/x.php", 1000, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(filters::is_system_owned_for_cleanup(c.path, c.uid, 1000), c.system_owned)
            << c.path << " uid " << c.uid;
}

}  // namespace purivo_file_test

namespace purivo_file_replace_test {

namespace fs = std::filesystem;
using purivo::file::ChangeFailure;
using purivo::file::FileHandle;
using purivo::file::RegularFile;
using purivo::file::ReplaceStep;

// The names in a directory that a replace may have left behind.
std::vector<std::string> temp_files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".purivox-tmp") != std::string::npos) out.push_back(name);
    }
    return out;
}

FileHandle opened_target(const fs::path& path) {
    FileHandle target = FileHandle::create(path);
    EXPECT_TRUE(target.collect_stat());
    EXPECT_TRUE(target.open());
    return target;
}

// A process killed at any step of the replace leaves the original or the cleaned
// file, never a cut one and never a temporary file, and the backup holds the original.
TEST(FileReplace, ACrashAtAnyStepLeavesTheOriginalOrTheCleanedFile) {
    struct Case {
        ReplaceStep step;
        bool cleaned;
    };
    const Case cases[] = {
        {ReplaceStep::TempCreated, false},  {ReplaceStep::TempPartlyWritten, false},
        {ReplaceStep::TempWritten, false},  {ReplaceStep::TempSynced, false},
        {ReplaceStep::BeforeRename, false}, {ReplaceStep::Renamed, true},
    };
    const std::string original = "<?php evil(); ?>" + std::string(3u << 20, 'o');
    const std::string cleaned(3u << 20, 'c');  // more than one write chunk
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        support::TempDir dir;
        const fs::path site = dir.path() / "site";
        fs::create_directory(site);
        const fs::path path = site / "index.php";
        support::write_file(path, original);
        const int status = support::run_in_child([&] {
            auto backups = purivo::backup::BackupManager::create(dir.path() / "bk");
            if (!backups) ::_exit(3);
            FileHandle target = opened_target(path);
            std::get<RegularFile>(target.target).hooks.at_replace_step = [&](ReplaceStep step) {
                if (step == c.step) ::_exit(0);
            };
            (void)purivo::backup::rewrite_backed_up(&*backups, target, cleaned);
            ::_exit(4);  // the step was never reached
        });
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(support::read_file(path) == (c.cleaned ? cleaned : original));
        EXPECT_TRUE(temp_files_in(site).empty());
        EXPECT_TRUE(support::read_file(dir.path() / "bk" / path.relative_path()) == original);
    }
}

// The ACL entry format of the kernel's "system.posix_acl_access" attribute: the
// owner rw-, user 65534 r--, the group r--, mask r--, others nothing.
std::string acl_with_named_user() {
    std::string out;
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
        out.push_back(static_cast<char>(tag & 0xFF));
        out.push_back(static_cast<char>(tag >> 8));
        out.push_back(static_cast<char>(perm & 0xFF));
        out.push_back(static_cast<char>(perm >> 8));
        u32(id);
    };
    u32(2);
    entry(0x01, 6, 0xFFFFFFFF);
    entry(0x02, 4, 65534);
    entry(0x04, 4, 0xFFFFFFFF);
    entry(0x10, 4, 0xFFFFFFFF);
    entry(0x20, 0, 0xFFFFFFFF);
    return out;
}

std::optional<std::string> xattr_of(const fs::path& path, const char* name) {
    char buffer[256];
    const ssize_t n = ::getxattr(path.c_str(), name, buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

TEST(FileReplace, NewContentKeepsOwnerModeAttributesAndAcl) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    support::TempDir dir;
    const fs::path path = dir.path() / "a.php";
    support::write_file(path, "<?php evil(); ?>ok");
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(path.c_str(), 04640), 0);
    const std::string acl = acl_with_named_user();
    const bool has_acl = ::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
    const bool has_xattr = ::setxattr(path.c_str(), "user.origin", "tenant", 6, 0) == 0;
    ASSERT_EQ(::chmod(path.c_str(), 04640), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const auto acl_before = xattr_of(path, "system.posix_acl_access");

    FileHandle target = opened_target(path);
    ASSERT_TRUE(target.write_content("ok"));
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, 65534u);
    EXPECT_EQ(after.st_gid, 65534u);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(support::read_file(path), "ok");
    if (has_xattr) {
        EXPECT_EQ(xattr_of(path, "user.origin"), "tenant");
    }
    if (has_acl) {
        ASSERT_TRUE(acl_before.has_value());
        EXPECT_EQ(xattr_of(path, "system.posix_acl_access"), acl_before);
    }
}

// Refusals leave every name of the file as it was: a file with a second hard link,
// and a file that its owner appends to while the cleaner works.
TEST(FileReplace, HardLinksAndChangesMeanwhileAreRefused) {
    struct Case {
        const char* name;
        ChangeFailure kind;
    };
    for (const Case& c : {Case{"hard link", ChangeFailure::HardLinked},
                          Case{"append after read", ChangeFailure::ChangedMeanwhile},
                          Case{"append before rename", ChangeFailure::ChangedMeanwhile},
                          Case{"link before rename", ChangeFailure::ChangedMeanwhile}}) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        const fs::path path = dir.path() / "a.php";
        support::write_file(path, "<?php evil();\n");
        if (c.kind == ChangeFailure::HardLinked) fs::create_hard_link(path, dir.path() / "elsewhere.php");
        FileHandle target = opened_target(path);
        auto& file = std::get<RegularFile>(target.target);
        ASSERT_TRUE(file.read(1000));
        const auto append = [&] {
            std::FILE* out = std::fopen(path.c_str(), "a");
            std::fputs("log line\n", out);
            std::fclose(out);
        };
        if (std::string_view(c.name) == "append after read") append();
        if (std::string_view(c.name) == "append before rename")
            file.hooks.at_replace_step = [&](ReplaceStep step) {
                if (step == ReplaceStep::TempSynced) append();
            };
        // The name swapped for a link to another file once the new content is ready:
        // neither the link nor what it names is replaced.
        const fs::path victim = dir.path() / "victim";
        if (std::string_view(c.name) == "link before rename") {
            support::write_file(victim, "<?php evil();\nlog line\n");
            file.hooks.at_replace_step = [&](ReplaceStep step) {
                if (step != ReplaceStep::TempSynced) return;
                fs::remove(path);
                fs::create_symlink(victim, path);
            };
        }
        const auto written = target.write_content("<?php\n");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind, c.kind) << written.error().to_string();
        const auto removed = target.remove(false, false);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().kind, c.kind) << removed.error().to_string();
        const std::string expected = c.kind == ChangeFailure::HardLinked ? "<?php evil();\n" : "<?php evil();\nlog line\n";
        EXPECT_EQ(support::read_file(path), expected);
        if (fs::exists(victim)) {
            EXPECT_TRUE(fs::is_symlink(path));
        }
        EXPECT_TRUE(temp_files_in(dir.path()).empty());
    }
}

// A new content that does not fit on the file's file system never touches the
// original, with backups or without them, and leaves no temporary file.
TEST(FileReplace, FullFileSystemLeavesTheOriginal) {
    for (const bool with_backup : {false, true}) {
        SCOPED_TRACE(with_backup ? "with a backup" : "without a backup");
        support::TempDir dir;
        const fs::path mount = dir.path() / "fs";
        const std::string original(16 * 1024, 'o');
        const auto report = support::in_small_tmpfs(mount, "64k", [&] {
            support::write_file(mount / "a.php", original);
            ::chmod((mount / "a.php").c_str(), 0440);
            ::chmod(mount.c_str(), 0555);
            std::optional<purivo::backup::BackupManager> backups;
            if (with_backup) backups = purivo::backup::BackupManager::create(dir.path() / "bk").value();
            FileHandle target = opened_target(mount / "a.php");
            auto result = purivo::backup::rewrite_backed_up(backups ? &*backups : nullptr, target,
                                                            std::string(128 * 1024, 'n'));
            // The directory was opened up for the rename and is put back after the failure.
            const auto dir_mode = support::permission_bits(mount);
            const auto mode = support::permission_bits(mount / "a.php");
            return fmt::format("{}\n{}\n{:o}\n{:o} {}", result ? "rewritten" : result.error().to_string(),
                               temp_files_in(mount).size(), dir_mode, mode, support::read_file(mount / "a.php"));
        });
        if (!report) GTEST_SKIP() << "no private tmpfs mount on this machine";
        EXPECT_TRUE(report->starts_with("Failed to write: ")) << report->substr(0, 300);
        EXPECT_NE(report->find("No space left on device"), std::string::npos) << report->substr(0, 300);
        EXPECT_TRUE(report->ends_with("\n0\n555\n440 " + original)) << report->substr(0, 300);
        if (with_backup) {
            EXPECT_EQ(support::read_file(dir.path() / "bk" / (mount / "a.php").relative_path()), original);
        }
    }
}

}  // namespace purivo_file_replace_test
