#include "purivo/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filters/filters.hpp"
#include "support/files.hpp"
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
    RegularFile file{path, {}, {}};
    EXPECT_TRUE(file.collect_stat()) << path;
    EXPECT_TRUE(file.collect_dir_stat()) << path;
    return file;
}

std::string error_text(const std::expected<void, utils::Error>& result) {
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

        RegularFile file = examined(path);
        EXPECT_FALSE(file.write_content("clean", std::nullopt));
        EXPECT_FALSE(file.truncate());
        auto read = file.read(1000);
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(*read, "<?php evil();");

        RegularFile doomed = examined(path);
        const auto removed = doomed.remove(false, true);
        if (level + 1 == levels.size()) {
            // Unlinking a link removes the link itself and nothing it points to.
            EXPECT_TRUE(removed) << error_text(removed);
            EXPECT_FALSE(fs::is_symlink(link_parent / levels[level]));
        } else {
            EXPECT_FALSE(removed);
        }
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
    std::uint32_t file_mode_during = 0;
    std::uint32_t dir_mode_during = 0;
    file.hooks.before_leaf_change = [&] {
        file_mode_during = support::permission_bits(site / "index.php");
        dir_mode_during = support::permission_bits(site);
    };
    const auto written = file.write_content("ok", std::nullopt);
    ASSERT_TRUE(written) << error_text(written);
    EXPECT_EQ(file_mode_during, 0644u);
    EXPECT_EQ(dir_mode_during, 0755u);
    EXPECT_TRUE(file.state.file_elevated);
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
    ASSERT_TRUE(file.write_content("new", std::nullopt));
    EXPECT_FALSE(file.state.file_elevated);
    EXPECT_EQ(support::permission_bits(dir.path() / "a.php"), 0640u);
    EXPECT_EQ(support::read_file(dir.path() / "a.php"), "new");
}

TEST(FileWrite, LeafSwappedAfterExaminationIsNotTruncated) {
    support::TempDir dir;
    const fs::path path = dir.path() / "f.php";
    const fs::path victim = dir.path() / "victim";
    support::write_file(path, "<?php evil();");
    support::write_file(victim, "someone else's data");
    set_mode(victim, 0600);

    struct Step {
        const char* name;
        bool swap_in_hook;
    };
    for (const Step step : {Step{"before the call", false}, Step{"during the walk", true}}) {
        SCOPED_TRACE(step.name);
        support::write_file(path, "<?php evil();");
        RegularFile file = examined(path);
        // A hard link to another file under the examined name.
        const auto swap = [&] {
            fs::remove(path);
            fs::create_hard_link(victim, path);
        };
        if (step.swap_in_hook) {
            file.hooks.before_leaf_change = swap;
        } else {
            swap();
        }
        const auto written = file.write_content("clean", std::nullopt);
        ASSERT_FALSE(written);
        EXPECT_NE(error_text(written).find("not the file that was examined"), std::string::npos)
            << error_text(written);
        EXPECT_FALSE(file.truncate());
        EXPECT_FALSE(file.remove(true, false));
        EXPECT_EQ(support::read_file(victim), "someone else's data");
        EXPECT_EQ(support::permission_bits(victim), 0600u);
        fs::remove(path);
    }
}

TEST(FileWrite, NonRegularLeafIsNotRewritten) {
    support::TempDir dir;
    const fs::path fifo = dir.path() / "pipe.php";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    RegularFile file{fifo, {}, {}};
    const auto written = file.write_content("x", std::nullopt);
    ASSERT_FALSE(written);
    EXPECT_NE(error_text(written).find("not a regular file"), std::string::npos) << error_text(written);
    // Reading a FIFO nobody writes to must not hang the run.
    EXPECT_TRUE(RegularFile::is_elf(fifo).has_value());
}

TEST(FileWrite, ModeThatCannotBePutBackIsAWarningNotAFailedWrite) {
    support::TempDir dir;
    const fs::path site = locked_site(dir.path(), "a.php", "evil");
    RegularFile file = examined(site / "a.php");
    // Once the walk holds the directory, it moves away: the content still goes to
    // the examined file, but the modes can no longer be restored by path.
    file.hooks.before_leaf_change = [&] { fs::rename(site, dir.path() / "moved"); };
    support::LogCapture log("purivo::file=warn");
    const auto written = file.write_content("clean", std::nullopt);
    EXPECT_TRUE(written) << error_text(written);
    EXPECT_TRUE(log.contains("written, but its mode was not restored")) << log.lines();
    EXPECT_EQ(support::read_file(dir.path() / "moved" / "a.php"), "clean");
    // The descriptor still put the file's own mode back.
    EXPECT_EQ(support::permission_bits(dir.path() / "moved" / "a.php"), 0444u);
    set_mode(dir.path() / "moved", 0755);
}

// Once the walk holds the directory it is swapped for another holding a file of the
// same name: the change reaches the examined file, never the one swapped in.
TEST(FileChange, DirectorySwappedDuringTheOperation) {
    struct Case {
        const char* name;
        std::function<std::expected<void, utils::Error>(RegularFile&)> change;
        const char* examined_after;  // nullptr: unlinked
    };
    const Case cases[] = {
        {"unlink", [](RegularFile& f) { return f.remove(false, true); }, nullptr},
        {"truncate", [](RegularFile& f) { return f.remove(true, false); }, ""},
        {"rewrite", [](RegularFile& f) { return f.write_content("clean", std::nullopt); }, "clean"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        const fs::path site = dir.path() / "site";
        fs::create_directory(site);
        support::write_file(site / "evil.php", "evil");
        RegularFile file = examined(site / "evil.php");
        file.hooks.before_leaf_change = [&] {
            fs::rename(site, dir.path() / "old");
            fs::create_directory(site);
            support::write_file(site / "evil.php", "innocent");
        };
        const auto changed = c.change(file);
        ASSERT_TRUE(changed) << error_text(changed);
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
        ASSERT_TRUE(removed) << error_text(removed);
        EXPECT_EQ(fs::exists(site / "x.php"), !c.removed);
        if (!c.removed) {
            EXPECT_EQ(fs::file_size(site / "x.php"), 0u);
            EXPECT_EQ(support::permission_bits(site / "x.php"), 0444u);
        }
        EXPECT_EQ(support::permission_bits(site), 0555u);
        set_mode(site, 0755);
    }
}

TEST(FileRemove, FailedUnlinkFallsBackToTruncationUnlessForced) {
    support::TempDir dir;
    // A directory where the file was: unlinkat fails, and so does the truncation.
    fs::create_directories(dir.path() / "x.php" / "inner");
    RegularFile file{dir.path() / "x.php", {}, {}};
    support::LogCapture log("purivo::file=debug");
    EXPECT_FALSE(file.remove(false, false));
    EXPECT_TRUE(log.contains("trying truncate fallback")) << log.lines();
    const auto forced = file.remove(false, true);
    ASSERT_FALSE(forced);
    EXPECT_TRUE(error_text(forced).starts_with("Failed to remove: ")) << error_text(forced);
    EXPECT_TRUE(fs::exists(dir.path() / "x.php" / "inner"));
}

TEST(FileRead, CapAndElfProbe) {
    support::TempDir dir;
    support::write_file(dir.path() / "100", std::string(100, 'a'));
    support::write_file(dir.path() / "101", std::string(101, 'a'));
    const RegularFile at_cap{dir.path() / "100", {}, {}};
    const RegularFile over{dir.path() / "101", {}, {}};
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
    EXPECT_EQ(RegularFile::is_elf(dir.path() / "elf3"), false);
    EXPECT_EQ(RegularFile::is_elf(dir.path() / "elf4"), true);
    EXPECT_FALSE(RegularFile::is_elf(dir.path() / "missing"));

    RegularFile hashed{dir.path() / "elf3", {}, {}};
    ASSERT_TRUE(hashed.compute_hash());
    EXPECT_EQ(hashed.state.hash.size(), 64u);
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
