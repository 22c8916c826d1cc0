#include "purivo/file.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "filters/filters.hpp"
#include "purivo/backup.hpp"
#include "support/files.hpp"
#include "support/forked.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"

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

template <typename T, typename E>
std::string error_text(const std::expected<T, E>& result) {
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

// Runs `body` in a child that has become uid and gid 65534 and returns its text;
// empty when the machine does not let a test become another user.
std::optional<std::string> as_nobody(const std::function<std::string()>& body) {
    if (::geteuid() != 0) return std::nullopt;
    const auto child = support::text_of_child([&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        return body();
    });
    if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) != 0) return "child status " + std::to_string(child.status);
    return child.text;
}

// Root may write the file and the directory without their write bits: no mode is
// raised, not even for a moment, and the new content gets the old file's mode.
TEST(FileWrite, ReadOnlyFileInReadOnlyDirectoryIsRewrittenAndKeepsItsModes) {
    support::TempDir dir;
    const fs::path site = locked_site(dir.path(), "index.php", "<?php evil(); ?>ok");

    RegularFile file = examined(site / "index.php");
    std::vector<std::uint32_t> dir_modes;
    int mode_steps = 0;
    file.hooks.at_replace_step = [&](purivo::file::ReplaceStep) { dir_modes.push_back(support::permission_bits(site)); };
    file.hooks.at_mode_step = [&](purivo::file::ModeStep) { ++mode_steps; };
    ASSERT_TRUE(file.read(1000));
    const auto written = file.write_content("ok");
    ASSERT_TRUE(written) << error_text(written);
    EXPECT_EQ(mode_steps, 0);
    EXPECT_EQ(dir_modes, std::vector<std::uint32_t>(5, 0555u));
    EXPECT_EQ(support::read_file(site / "index.php"), "ok");
    EXPECT_EQ(support::permission_bits(site / "index.php"), 0444u);
    EXPECT_EQ(support::permission_bits(site), 0555u);
    set_mode(site, 0755);
}

// As the owner without root's rights, each right the operation lacks is raised for
// that operation alone and put back through the descriptors: the read right of a
// 0200 file around the open, the write right of a 0444 file around the truncation's
// open, the directory's write right around making and renaming the new file, and
// around the unlink. At every other step every mode is as found.
TEST(FileModes, RaisedOnlyAroundTheOperationThatNeedsThem) {
    struct Case {
        const char* name;
        std::uint32_t mode;
        std::function<bool(RegularFile&)> operation;
        const char* raised;  // the modes "file dir" seen at each raise
    };
    const Case cases[] = {
        {"read", 0200, [](RegularFile& f) { return f.read(100).has_value(); }, "600 555 "},
        {"rewrite", 0444, [](RegularFile& f) { return f.write_content("clean").has_value(); }, "444 755 444 755 "},
        {"truncate", 0444, [](RegularFile& f) { return f.remove(true, false).has_value(); }, "644 555 "},
        {"unlink", 0444, [](RegularFile& f) { return f.remove(false, true).has_value(); }, "444 755 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        set_mode(dir.path(), 0755);
        const fs::path site = locked_site(dir.path(), "a.php", "evil");
        ASSERT_EQ(::chown(site.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown((site / "a.php").c_str(), 65534, 65534), 0);
        set_mode(site / "a.php", c.mode);
        const auto text = as_nobody([&] {
            RegularFile file = examined(site / "a.php");
            std::string raised;
            std::string elsewhere;
            const auto modes = [&] {
                const std::uint32_t mode = fs::exists(site / "a.php") ? support::permission_bits(site / "a.php") : c.mode;
                return fmt::format("{:o} {:o} ", mode, support::permission_bits(site));
            };
            const auto other_step = [&] {
                if (modes() != fmt::format("{:o} 555 ", c.mode)) elsewhere += modes();
            };
            file.hooks.at_mode_step = [&](purivo::file::ModeStep step) {
                if (step == purivo::file::ModeStep::Raised) raised += modes();
                else other_step();
            };
            file.hooks.at_replace_step = [&](purivo::file::ReplaceStep) { other_step(); };
            const bool done = c.operation(file);
            return fmt::format("{}|{}|{}", done ? "done" : "failed", raised, elsewhere);
        });
        if (!text) GTEST_SKIP() << "needs root to become another user";
        EXPECT_EQ(*text, fmt::format("done|{}|", c.raised));
        if (fs::exists(site / "a.php")) {
            EXPECT_EQ(support::permission_bits(site / "a.php"), c.mode);
        }
        EXPECT_EQ(support::permission_bits(site), 0555u);
        set_mode(site, 0755);
    }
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
    set_mode(dir.path(), 0777);
    const fs::path site = locked_site(dir.path(), "a.php", "evil");
    ASSERT_EQ(::chown(site.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((site / "a.php").c_str(), 65534, 65534), 0);
    const auto text = as_nobody([&] {
        RegularFile file = examined(site / "a.php");
        // Once the new content is ready, the directory moves away and another of
        // the same owner takes its name.
        file.hooks.at_replace_step = [&](purivo::file::ReplaceStep step) {
            if (step != purivo::file::ReplaceStep::TempSynced) return;
            fs::rename(site, dir.path() / "moved");
            fs::create_directory(site);
            ::chmod(site.c_str(), 0500);
        };
        const auto written = file.write_content("clean");
        return written ? std::string("written") : written.error().to_string();
    });
    if (!text) GTEST_SKIP() << "needs root to become another user";
    EXPECT_EQ(*text, "written");
    EXPECT_EQ(support::read_file(dir.path() / "moved" / "a.php"), "clean");
    EXPECT_EQ(support::permission_bits(dir.path() / "moved" / "a.php"), 0444u);
    EXPECT_EQ(support::permission_bits(dir.path() / "moved"), 0555u);
    EXPECT_EQ(support::permission_bits(site), 0500u);
    set_mode(dir.path() / "moved", 0755);
}

// Once the file is open its directory is swapped for another holding a file of the
// same name: the change reaches the examined file, never the one swapped in.
TEST(FileChange, DirectorySwappedDuringTheOperation) {
    struct Case {
        const char* name;
        std::function<std::string(RegularFile&)> change;  // the error, or empty
        const char* examined_after;  // nullptr: unlinked
    };
    const Case cases[] = {
        {"unlink", [](RegularFile& f) { return error_text(f.remove(false, true)); }, nullptr},
        {"truncate", [](RegularFile& f) { return error_text(f.remove(true, false)); }, ""},
        {"rewrite", [](RegularFile& f) { return error_text(f.write_content("clean")); }, "clean"},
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
        ASSERT_EQ(c.change(file), "");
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
        EXPECT_EQ(removed->how, c.removed ? purivo::file::Removal::Unlinked : purivo::file::Removal::Truncated);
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
    const auto text = as_nobody([&] {
        support::LogCapture log("purivo::file=warn");
        RegularFile fallback{site / "soft.php", {}, {}, {}};
        RegularFile forced{site / "forced.php", {}, {}, {}};
        const auto truncated = fallback.collect_stat() ? fallback.remove(false, false) : purivo::file::RemoveResult();
        const auto refused = forced.collect_stat() ? forced.remove(false, true) : purivo::file::RemoveResult();
        return fmt::format("{}|{}|{}", truncated && truncated->how == purivo::file::Removal::Truncated,
                           refused ? "removed" : refused.error().to_string(), log.lines());
    });
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("true|Failed to remove: ")) << *text;
    EXPECT_NE(text->find(fmt::format("Could not remove \"{}\" (Permission denied (os error 13)); emptied it instead",
                                     (site / "soft.php").string())),
              std::string::npos)
        << *text;
    EXPECT_EQ(support::read_file(site / "soft.php"), "");
    EXPECT_EQ(support::read_file(site / "forced.php"), "evil");
}

// A condemned file's other names do not keep it: the listed name is removed, also
// when a name was added after the read, or (truncating) every name is emptied; each
// logged with the count of the other names. A change of the content is still one.
TEST(FileRemove, OtherHardLinksDoNotKeepACondemnedFile) {
    using purivo::file::Removal;
    struct Case {
        const char* name;
        bool soft;
        bool link_after_read;
        bool append_after_read;
        const char* warning;  // empty: refused as changed meanwhile
    };
    const Case cases[] = {
        {"unlink", false, false, false, "Removed \"{}\", but the file has 1 other hard link(s)"},
        {"unlink, linked after the read", false, true, false, "Removed \"{}\", but the file has 2 other hard link(s)"},
        {"truncate", true, false, false, "Emptied \"{}\", and with it the file's 1 other hard link(s)"},
        {"unlink, appended and linked after the read", false, true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        const fs::path path = dir.path() / "shell.php";
        const fs::path other = dir.path() / "elsewhere.php";
        support::write_file(path, "<?php evil();");
        fs::create_hard_link(path, other);
        support::LogCapture log("purivo::file=warn");
        RegularFile file = examined(path);
        ASSERT_TRUE(file.read(1000));
        if (c.link_after_read) fs::create_hard_link(path, dir.path() / "third.php");
        if (c.append_after_read) {
            std::FILE* out = std::fopen(path.c_str(), "a");
            std::fputs("more", out);
            std::fclose(out);
        }
        const auto removed = file.remove(c.soft, false);
        if (*c.warning == '\0') {
            ASSERT_FALSE(removed);
            EXPECT_EQ(removed.error().kind, purivo::file::ChangeFailure::ChangedMeanwhile);
            EXPECT_EQ(support::read_file(path), "<?php evil();more");
            continue;
        }
        ASSERT_TRUE(removed) << removed.error().to_string();
        EXPECT_EQ(removed->how, c.soft ? Removal::Truncated : Removal::Unlinked);
        EXPECT_EQ(fs::exists(path), c.soft);
        EXPECT_EQ(support::read_file(other), c.soft ? "" : "<?php evil();");
        EXPECT_TRUE(log.contains(fmt::format(fmt::runtime(c.warning), path.string()))) << log.lines();
    }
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

// A child's report, one line a field.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

FileHandle opened_target(const fs::path& path) {
    FileHandle target = FileHandle::create(path);
    EXPECT_TRUE(target.collect_stat());
    EXPECT_TRUE(target.open());
    return target;
}

// The replace as a run would make it, in a child of its own (a run of its own):
// "replaced", or why not.
std::string replace_in_child(const fs::path& path, std::string_view content) {
    const support::ChildText child = support::text_of_child([&] {
        FileHandle target = opened_target(path);
        const auto written = target.write_content(content);
        return written ? std::string("replaced") : written.error().to_string();
    });
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    return child.text;
}

// A process killed at any step of the replace leaves the original or the cleaned
// file, never a cut one, and the backup holds the original. Where the new file is
// unnamed until the rename, nothing else is left. Where it is named from the start,
// what is left is no one else's to read (the running user's, 0600, until the last
// step) and the next run that changes a file in the directory removes it.
TEST(FileReplace, ACrashAtAnyStepLeavesTheOriginalOrTheCleanedFile) {
    struct Case {
        ReplaceStep step;
        bool cleaned;
        bool private_leftover;  // where the new file is named from the start
    };
    const Case cases[] = {
        {ReplaceStep::TempCreated, false, true},  {ReplaceStep::TempPartlyWritten, false, true},
        {ReplaceStep::TempWritten, false, true},  {ReplaceStep::TempSynced, false, true},
        {ReplaceStep::BeforeRename, false, false}, {ReplaceStep::Renamed, true, false},
    };
    const std::string original = "<?php evil(); ?>" + std::string(3u << 20, 'o');
    const std::string cleaned(3u << 20, 'c');  // more than one write chunk
    for (const bool named : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "step " << static_cast<int>(c.step) << (named ? " named" : ""));
            support::TempDir dir;
            const fs::path site = dir.path() / "site";
            fs::create_directory(site);
            const fs::path path = site / "index.php";
            support::write_file(path, original);
            if (::geteuid() == 0) {
                ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
            }
            ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
            const int status = support::run_in_child([&] {
                auto backups = purivo::backup::BackupManager::create(dir.path() / "bk");
                if (!backups) ::_exit(3);
                FileHandle target = opened_target(path);
                auto& file = std::get<RegularFile>(target.target);
                file.hooks.without_unnamed_temp = named;
                file.hooks.at_replace_step = [&](ReplaceStep step) {
                    if (step == c.step) ::_exit(0);
                };
                (void)purivo::backup::rewrite_backed_up(&*backups, target, cleaned);
                ::_exit(4);  // the step was never reached
            });
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_TRUE(support::read_file(path) == (c.cleaned ? cleaned : original));
            EXPECT_TRUE(support::read_file(dir.path() / "bk" / path.relative_path()) == original);
            const std::vector<std::string> left = temp_files_in(site);
            if (!named || c.step == ReplaceStep::Renamed) {
                EXPECT_TRUE(left.empty());
            } else {
                ASSERT_EQ(left.size(), 1u);
                struct stat st {};
                ASSERT_EQ(::stat((site / left[0]).c_str(), &st), 0);
                if (c.private_leftover) {
                    EXPECT_EQ(st.st_mode & 07777, 0600u);
                    EXPECT_EQ(st.st_uid, ::geteuid());
                }
            }
            EXPECT_EQ(replace_in_child(path, "next"), "replaced");
            EXPECT_EQ(support::read_file(path), "next");
            EXPECT_TRUE(temp_files_in(site).empty());
        }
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
        const std::string expected = c.kind == ChangeFailure::HardLinked ? "<?php evil();\n" : "<?php evil();\nlog line\n";
        EXPECT_EQ(support::read_file(path), expected);
        // A removal takes the listed name whatever other names the file has, but not
        // a file changed meanwhile.
        const auto removed = target.remove(false, false);
        if (c.kind == ChangeFailure::HardLinked) {
            EXPECT_TRUE(removed) << removed.error().to_string();
            EXPECT_FALSE(fs::exists(path));
            EXPECT_EQ(support::read_file(dir.path() / "elsewhere.php"), expected);
        } else {
            ASSERT_FALSE(removed);
            EXPECT_EQ(removed.error().kind, c.kind) << removed.error().to_string();
            EXPECT_EQ(support::read_file(path), expected);
        }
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
            // Root needs no raise: the directory's mode is never changed.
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

// A process that holds the file open for writing would go on writing into the
// replaced content and lose what it writes: the replace is refused as a change, and
// what the writer writes afterwards is in the file.
TEST(FileReplace, AFileHeldOpenForWritingIsNotReplaced) {
    const std::string original = "<?php evil();\n";
    struct Writer {
        const char* name;
        // Holds the file open for writing; the returned step writes through it.
        std::function<std::function<void()>(const fs::path&)> hold;
        std::string after;
    };
    const Writer writers[] = {
        {"a descriptor of this process",
         [](const fs::path& path) -> std::function<void()> {
             auto fd = std::make_shared<utils::UniqueFd>(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
             EXPECT_TRUE(fd->valid());
             return [fd] { EXPECT_EQ(::write(fd->get(), "late\n", 5), 5); };
         },
         original + "late\n"},
        {"a shared writable mapping, its descriptor closed",
         [&](const fs::path& path) -> std::function<void()> {
             const utils::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
             void* map = ::mmap(nullptr, original.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
             EXPECT_NE(map, MAP_FAILED);
             return [map, size = original.size()] {
                 static_cast<char*>(map)[6] = 'E';
                 ::msync(map, size, MS_SYNC);
                 ::munmap(map, size);
             };
         },
         "<?php Evil();\n"},
        {"another process",
         [](const fs::path& path) -> std::function<void()> {
             int ready[2];
             int go[2];
             EXPECT_EQ(::pipe(ready), 0);
             EXPECT_EQ(::pipe(go), 0);
             const pid_t pid = ::fork();
             if (pid == 0) {
                 const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
                 char c = fd >= 0 ? 'r' : 'e';
                 if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(2);
                 ::_exit(fd >= 0 && ::write(fd, "late\n", 5) == 5 ? 0 : 1);
             }
             char c = 0;
             EXPECT_EQ(::read(ready[0], &c, 1), 1);
             EXPECT_EQ(c, 'r');
             return [pid, ready0 = ready[0], ready1 = ready[1], go0 = go[0], go1 = go[1]] {
                 EXPECT_EQ(::write(go1, "g", 1), 1);
                 int status = 0;
                 EXPECT_EQ(::waitpid(pid, &status, 0), pid);
                 EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                 for (const int fd : {ready0, ready1, go0, go1}) ::close(fd);
             };
         },
         original + "late\n"},
    };
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        support::TempDir dir;
        const fs::path path = dir.path() / "a.php";
        support::write_file(path, original);
        FileHandle target = opened_target(path);
        ASSERT_TRUE(std::get<RegularFile>(target.target).read(1000));
        const std::function<void()> write_late = w.hold(path);
        const auto written = target.write_content("<?php\n");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind, ChangeFailure::ChangedMeanwhile);
        EXPECT_NE(written.error().to_string().find("changed during cleaning (open for writing by another process)"),
                  std::string::npos)
            << written.error().to_string();
        write_late();
        EXPECT_EQ(support::read_file(path), w.after);
        EXPECT_TRUE(temp_files_in(dir.path()).empty());
    }
}

// A process that opens the file for writing while it is being replaced waits until the
// replace is done or given up; the cleaner is neither ended nor held up by it. Before
// the rename, the open is a change and the replace is given up, so that what the
// process writes lands in the file. An open that reaches the file as it was during
// the rename itself (its name looked up before) cannot be undone, but is named.
TEST(FileReplace, AWriterOpeningDuringTheReplaceIsNeitherKilledNorLost) {
    struct Case {
        const char* name;
        ReplaceStep step;
        bool through_earlier_lookup;
        const char* result;
        const char* content;
    };
    const std::string original = "<?php evil();\n";
    const Case cases[] = {
        {"at the last check", ReplaceStep::BeforeRename, false, "changed during cleaning (opened for writing",
         "<?php evil();\nlate\n"},
        {"during the rename", ReplaceStep::Renamed, true, "replaced", "<?php\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        const fs::path path = dir.path() / "a.php";
        support::write_file(path, original);
        const support::ChildText child = support::text_of_child([&] {
            support::LogCapture log("purivo::file=warn");
            FileHandle target = opened_target(path);
            // An open through this reaches the file as it was, like an open whose
            // lookup of the name came before the rename.
            const utils::UniqueFd earlier(::open(path.c_str(), O_PATH | O_CLOEXEC));
            const std::string opened_as = c.through_earlier_lookup ? fmt::format("/proc/self/fd/{}", earlier.get())
                                                                   : path.string();
            pid_t writer = -1;
            char first_open = '?';
            std::get<RegularFile>(target.target).hooks.at_replace_step = [&](ReplaceStep step) {
                if (step != c.step) return;
                int ready[2];
                if (::pipe(ready) != 0) ::_exit(5);
                writer = ::fork();
                if (writer == 0) {
                    // Only what the writer needs: should the cleaner's process end, no
                    // descriptor of its own lives on here.
                    for (int fd = 3; fd < 1024; ++fd)
                        if (fd != ready[1] && fd != earlier.get()) ::close(fd);
                    // A first open that does not wait says whether the file is leased;
                    // the second waits for the lease to go.
                    int fd = ::open(opened_as.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK);
                    const char said = fd >= 0 ? 'o' : errno == EWOULDBLOCK ? 'w' : 'e';
                    if (::write(ready[1], &said, 1) != 1) ::_exit(2);
                    if (fd < 0) fd = ::open(opened_as.c_str(), O_WRONLY | O_APPEND);
                    ::_exit(fd >= 0 && ::write(fd, "late\n", 5) == 5 ? 0 : 1);
                }
                ::close(ready[1]);
                if (::read(ready[0], &first_open, 1) != 1) ::_exit(6);
                ::close(ready[0]);
            };
            const auto written = target.write_content("<?php\n");
            int status = -1;
            if (writer > 0) ::waitpid(writer, &status, 0);
            const bool named = log.contains(fmt::format(
                "Content of {} replaced while a process opened it for writing", utils::quoted(path.string())));
            return fmt::format("{}\n{}\n{}\n{}", written ? "replaced" : written.error().to_string(), first_open,
                               WIFEXITED(status) ? WEXITSTATUS(status) : -1, named ? "named" : "not named");
        });
        // The cleaner's process was not ended by the lease's signal.
        ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
        const std::vector<std::string> lines = lines_of(child.text);
        ASSERT_EQ(lines.size(), 4u) << child.text;
        EXPECT_NE(lines[0].find(c.result), std::string::npos) << lines[0];
        EXPECT_EQ(lines[1], "w");  // the writer waited
        EXPECT_EQ(lines[2], "0");
        EXPECT_EQ(lines[3], c.step == ReplaceStep::Renamed ? "named" : "not named");
        EXPECT_EQ(support::read_file(path), c.content);
        EXPECT_TRUE(temp_files_in(dir.path()).empty());
    }
}

// A tenant who plants names where the cleaner's temporary files would go, every fixed
// and numbered name that earlier versions used and random-looking ones, links among
// them, does not stop the clean; what was planted is left as it was.
TEST(FileReplace, PlantedTemporaryNamesDoNotStopTheClean) {
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named from the start" : "unnamed until the rename");
        support::TempDir dir;
        const fs::path path = dir.path() / "index.php";
        const fs::path victim = dir.path() / "victim";
        support::write_file(path, "<?php evil();");
        support::write_file(victim, "victim");
        std::vector<std::string> planted = {".index.php.purivox-tmp", ".index.php.0123456789abcdef.purivox-tmp",
                                            ".index.php.ffffffffffffffff.purivox-tmp"};
        for (int i = 1; i < 100; ++i) planted.push_back(fmt::format(".index.php.{}.purivox-tmp", i));
        for (std::size_t i = 0; i < planted.size(); ++i) {
            if (i % 10 == 1) {
                fs::create_symlink(victim, dir.path() / planted[i]);
            } else {
                support::write_file(dir.path() / planted[i], "planted");
            }
        }
        const support::LogCapture quiet("purivo::file=off");
        FileHandle target = opened_target(path);
        std::get<RegularFile>(target.target).hooks.without_unnamed_temp = named;
        const auto written = target.write_content("<?php");
        ASSERT_TRUE(written) << written.error().to_string();
        EXPECT_EQ(support::read_file(path), "<?php");
        EXPECT_EQ(support::read_file(victim), "victim");
        for (std::size_t i = 0; i < planted.size(); ++i) {
            if (i % 10 == 1) {
                EXPECT_TRUE(fs::is_symlink(dir.path() / planted[i])) << planted[i];
            } else {
                EXPECT_EQ(support::read_file(dir.path() / planted[i]), "planted") << planted[i];
            }
        }
        EXPECT_EQ(temp_files_in(dir.path()).size(), planted.size());
    }
}

// What a later run finds under names of the temporary form: a leftover of a killed
// run (its mark, one link, held by no one) is removed; what it cannot prove is its
// own is left as it is and named in the log, quoted.
TEST(FileReplace, ALaterRunRemovesItsOwnLeftoversOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mark files in the trusted namespace";
    const std::string lookalike = ".a.php.2222222222222222.purivox-tmp";
    const std::string forged = ".a.php\nWARN purivo::file: forged.purivox-tmp";
    struct Case {
        const char* name;
        // Changes what the killed run left (its name given); the names that must stay.
        std::function<std::vector<std::string>(const fs::path& site, const std::string& left)> tamper;
    };
    const Case cases[] = {
        {"left by a killed run", [](const fs::path&, const std::string&) { return std::vector<std::string>{}; }},
        {"given a second name",
         [](const fs::path& site, const std::string& left) {
             fs::create_hard_link(site / left, site / ".b.php.0000000000000000.purivox-tmp");
             return std::vector<std::string>{".b.php.0000000000000000.purivox-tmp", left};
         }},
        {"renamed",
         [](const fs::path& site, const std::string& left) {
             fs::rename(site / left, site / ".a.php.1111111111111111.purivox-tmp");
             return std::vector<std::string>{".a.php.1111111111111111.purivox-tmp"};
         }},
        {"beside a tenant's lookalikes",
         [&](const fs::path& site, const std::string&) {
             support::write_file(site / lookalike, "planted");
             support::write_file(site / forged, "planted");
             return std::vector<std::string>{lookalike, forged};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        const fs::path site = dir.path();
        const fs::path path = site / "a.php";
        support::write_file(path, "<?php evil();");
        const int killed = support::run_in_child([&] {
            FileHandle target = opened_target(path);
            auto& file = std::get<RegularFile>(target.target);
            file.hooks.without_unnamed_temp = true;
            file.hooks.at_replace_step = [](ReplaceStep step) {
                if (step == ReplaceStep::TempSynced) ::_exit(0);
            };
            (void)target.write_content("<?php");
            ::_exit(4);
        });
        ASSERT_TRUE(WIFEXITED(killed) && WEXITSTATUS(killed) == 0) << killed;
        const std::vector<std::string> left = temp_files_in(site);
        ASSERT_EQ(left.size(), 1u);
        std::vector<std::string> staying = c.tamper(site, left[0]);

        const support::ChildText next = support::text_of_child([&] {
            support::LogCapture log("purivo::file=info");
            FileHandle target = opened_target(path);
            const auto written = target.write_content("<?php");
            return (written ? std::string("replaced") : written.error().to_string()) + "\n" + log.lines();
        });
        ASSERT_TRUE(WIFEXITED(next.status) && WEXITSTATUS(next.status) == 0) << next.status;
        EXPECT_TRUE(next.text.starts_with("replaced\n")) << next.text;
        EXPECT_EQ(support::read_file(path), "<?php");
        std::vector<std::string> now = temp_files_in(site);
        std::ranges::sort(now);
        std::ranges::sort(staying);
        EXPECT_EQ(now, staying);
        for (const std::string& name : staying)
            EXPECT_NE(next.text.find("WARN purivo::file: Left " + utils::quoted((site / name).string())),
                      std::string::npos)
                << name << "\n" << next.text;
        if (staying.empty()) {
            EXPECT_NE(next.text.find("INFO purivo::file: Removed " + utils::quoted((site / left[0]).string())),
                      std::string::npos)
                << next.text;
        }
        EXPECT_EQ(next.text.find("\nWARN purivo::file: forged"), std::string::npos) << next.text;
    }
}

}  // namespace purivo_file_replace_test

namespace purivo_file_inode_flags_test {

namespace fs = std::filesystem;
using purivo::file::ChangeFailure;
using purivo::file::FileHandle;
using purivo::file::RegularFile;
using purivo::file::ReplaceStep;

// The inode flags (chattr) of a file or directory; -1 where they cannot be read.
int flags_of(const fs::path& path) {
    const utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int flags = 0;
    if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return -1;
    return flags;
}

bool set_flags(const fs::path& path, int flags) {
    const utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    return fd && ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

bool change_flags(const fs::path& path, int add, int remove = 0) {
    const int flags = flags_of(path);
    return flags >= 0 && set_flags(path, (flags | add) & ~remove);
}

// Whether files and directories under `dir` take the append-only, immutable, nodump
// and noatime flags.
bool takes_flags(const fs::path& dir) {
    const fs::path probe_dir = dir / "probe";
    fs::create_directory(probe_dir);
    support::write_file(probe_dir / "f", "x");
    const bool ok = change_flags(probe_dir / "f", FS_NODUMP_FL | FS_NOATIME_FL | FS_IMMUTABLE_FL) &&
                    change_flags(probe_dir / "f", 0, FS_IMMUTABLE_FL) && change_flags(probe_dir, FS_APPEND_FL) &&
                    change_flags(probe_dir, 0, FS_APPEND_FL);
    fs::remove_all(probe_dir);
    return ok;
}

// Runs `scenario` in `dir` where its file system takes inode flags, else in a private
// tmpfs that does; empty when neither does.
std::optional<std::string> where_flags_hold(const fs::path& dir,
                                            const std::function<std::string(const fs::path&)>& scenario) {
    if (takes_flags(dir)) return scenario(dir);
    const fs::path mount = dir / "fs";
    constexpr std::string_view NO_FLAGS = "no inode flags here";
    auto text = support::in_small_tmpfs(mount, "1m", [&] {
        return takes_flags(mount) ? scenario(mount) : std::string(NO_FLAGS);
    });
    if (!text || *text == NO_FLAGS) return std::nullopt;
    return text;
}

// Flags that stop a rename, on the file or its directory, stop the replace before any
// file is made: nothing is left in a directory that could not have it removed again.
// A directory that becomes append-only once the new file has its name keeps that
// name, and the log says so. The flags that the owner chose for the file and that can
// be carried over (nodump, noatime) stay with its new content.
TEST(FileReplace, InodeFlagsOfTheFileAndItsDirectory) {
    struct Case {
        const char* name;
        int file_flags;
        int dir_flags;
        bool dir_append_at_rename;
        const char* result;  // "replaced" or a part of the error
    };
    const Case cases[] = {
        {"append-only directory", 0, FS_APPEND_FL, false, "its directory is immutable or append-only"},
        {"immutable directory", 0, FS_IMMUTABLE_FL, false, "its directory is immutable or append-only"},
        {"append-only file", FS_APPEND_FL, 0, false, "the file is immutable or append-only"},
        {"immutable file", FS_IMMUTABLE_FL, 0, false, "the file is immutable or append-only"},
        {"directory made append-only once the name is given", 0, 0, true,
         "Failed to rename the new content over the file"},
        {"nodump and noatime", FS_NODUMP_FL | FS_NOATIME_FL, 0, false, "replaced"},
    };
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set append-only and immutable flags";
    for (const bool named : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << (named ? ", named from the start" : ""));
            support::TempDir scratch;
            const auto report = where_flags_hold(scratch.path(), [&](const fs::path& dir) {
                const fs::path site = dir / "site";
                fs::create_directory(site);
                const fs::path path = site / "a.php";
                support::write_file(path, "<?php evil();");
                if (c.file_flags != 0) {
                    EXPECT_TRUE(change_flags(path, c.file_flags));
                }
                if (c.dir_flags != 0) {
                    EXPECT_TRUE(change_flags(site, c.dir_flags));
                }
                support::LogCapture log("purivo::file=warn");
                FileHandle target = purivo_file_replace_test::opened_target(path);
                auto& file = std::get<RegularFile>(target.target);
                file.hooks.without_unnamed_temp = named;
                if (c.dir_append_at_rename)
                    file.hooks.at_replace_step = [&](ReplaceStep step) {
                        if (step == ReplaceStep::BeforeRename) {
                            EXPECT_TRUE(change_flags(site, FS_APPEND_FL));
                        }
                    };
                const auto written = target.write_content("<?php");
                // Let the scratch directory go.
                change_flags(site, 0, FS_APPEND_FL | FS_IMMUTABLE_FL);
                change_flags(path, 0, FS_APPEND_FL | FS_IMMUTABLE_FL);
                const std::vector<std::string> left = purivo_file_replace_test::temp_files_in(site);
                const bool left_named =
                    left.size() == 1 &&
                    log.contains("Could not remove the temporary file " + utils::quoted((site / left[0]).string()));
                return fmt::format("{}\n{}\n{}\n{:x}\n{}", written ? "replaced" : written.error().to_string(),
                                   support::read_file(path), left.size(), flags_of(path) & (FS_NODUMP_FL | FS_NOATIME_FL),
                                   left_named ? "named" : "not named");
            });
            if (!report) GTEST_SKIP() << "neither the test's directory nor a private tmpfs takes inode flags";
            const std::vector<std::string> lines = purivo_file_replace_test::lines_of(*report);
            ASSERT_EQ(lines.size(), 5u) << *report;
            EXPECT_NE(lines[0].find(c.result), std::string::npos) << lines[0];
            const bool replaced = std::string_view(c.result) == "replaced";
            EXPECT_EQ(lines[1], replaced ? "<?php" : "<?php evil();");
            // An unnamed file is given its name after that step: into an append-only
            // directory, which takes new names but lets none go.
            const bool stuck = c.dir_append_at_rename;
            EXPECT_EQ(lines[2], stuck ? "1" : "0");
            EXPECT_EQ(lines[4], stuck ? "named" : "not named");
            if (replaced) {
                EXPECT_EQ(lines[3], fmt::format("{:x}", FS_NODUMP_FL | FS_NOATIME_FL));
            }
        }
    }
}

}  // namespace purivo_file_inode_flags_test
