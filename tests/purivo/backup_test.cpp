#include "purivo/backup.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace purivo_backup_test {

namespace fs = std::filesystem;
using purivo::backup::BackupManager;
using purivo::file::FileHandle;

BackupManager make_manager(const fs::path& dir) {
    auto made = BackupManager::create(dir);
    EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
    return made ? std::move(*made) : BackupManager{};
}

std::vector<fs::path> tree_of(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) out.push_back(entry.path());
    return out;
}

// The copy of `source` in the mirror tree.
fs::path copy_of(const fs::path& backup_dir, const fs::path& source) { return backup_dir / source.relative_path(); }

TEST(Backup, DirectoryIsCreatedPrivateAndNeverALink) {
    support::TempDir dir;
    const BackupManager manager = make_manager(dir.path() / "deep" / "bk");
    EXPECT_EQ(support::permission_bits(dir.path() / "deep" / "bk"), 0770u);

    fs::create_directory(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "link");
    auto refused = BackupManager::create(dir.path() / "link");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Backup directory is a symbolic link: \"" + (dir.path() / "link").string() + "\"");
    EXPECT_EQ(support::permission_bits(dir.path() / "elsewhere"), 0755u);
}

TEST(Backup, CopyMirrorsTheAbsolutePathAndDropsSetidBits) {
    support::TempDir dir;
    BackupManager manager = make_manager(dir.path() / "bk");
    struct Case {
        const char* name;
        std::uint32_t mode;
        std::uint32_t copy_mode;
    };
    const Case cases[] = {
        {"index.php", 0644, 0644}, {"ro.php", 0444, 0444}, {"none.php", 0000, 0000},
        {"suid", 04755, 0755},     {"sgid", 02755, 0755},  {"sticky", 01644, 01644},
    };
    fs::create_directories(dir.path() / "www" / "html");
    for (const Case& c : cases) {
        const fs::path source = dir.path() / "www" / "html" / c.name;
        support::write_file(source, std::string("content of ") + c.name);
        ASSERT_EQ(::chmod(source.c_str(), c.mode), 0);
        auto copy = manager.add_file(source);
        ASSERT_TRUE(copy) << c.name << ": " << copy.error().to_string();
        EXPECT_EQ(*copy, copy_of(dir.path() / "bk", source));
        EXPECT_EQ(support::read_file(*copy), std::string("content of ") + c.name);
        EXPECT_EQ(support::permission_bits(*copy), c.copy_mode) << c.name;
        EXPECT_EQ(support::permission_bits(source), c.mode) << c.name;
        EXPECT_EQ(manager.backed_up.back(), *copy);
    }
    EXPECT_EQ(manager.backed_up.size(), std::size(cases));
}

TEST(Backup, RelativeAndAbsolutePathsOfDifferentFilesGetDifferentCopies) {
    support::TempDir dir;
    BackupManager manager = make_manager(dir.path() / "bk");
    // Relative to the working directory "work", "tmp/x/f" names another file than
    // the absolute "/tmp/x/f" would, even though the two spell the same words.
    const fs::path absolute = dir.path() / "f";
    const fs::path relative = dir.path().relative_path() / "f";
    fs::create_directories(dir.path() / "work" / relative.parent_path());
    support::write_file(absolute, "absolute");
    support::write_file(dir.path() / "work" / relative, "relative");
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir.path() / "work");
    auto from_relative = manager.add_file(relative);
    auto from_absolute = manager.add_file(absolute);
    auto dotted = manager.add_file(fs::path(".") / relative);
    fs::current_path(old_cwd);
    ASSERT_TRUE(from_relative && from_absolute && dotted);
    EXPECT_NE(*from_relative, *from_absolute);
    EXPECT_EQ(*dotted, *from_relative);
    EXPECT_EQ(support::read_file(*from_relative), "relative");
    EXPECT_EQ(support::read_file(*from_absolute), "absolute");
}

TEST(Backup, WhatIsNotARegularFileReachedWithoutLinksIsNotCopied) {
    support::TempDir dir;
    BackupManager manager = make_manager(dir.path() / "bk");
    fs::create_directories(dir.path() / "real" / "sub");
    support::write_file(dir.path() / "real" / "sub" / "f.php", "x");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "dirlink");
    fs::create_symlink(dir.path() / "real" / "sub" / "f.php", dir.path() / "leaflink.php");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.php").c_str(), 0644), 0);
    struct Case {
        fs::path path;
        std::string message_start;
    };
    const Case cases[] = {
        {dir.path() / "dirlink" / "sub" / "f.php", "Failed to open backup source (NOFOLLOW): "},
        {dir.path() / "leaflink.php", "Failed to open backup source (NOFOLLOW): "},
        {dir.path() / "real" / "sub", "Refusing to back up non-regular file: "},
        {dir.path() / "fifo.php", "Refusing to back up non-regular file: "},
        {"/dev/null", "Refusing to back up non-regular file: "},
        {dir.path() / "missing.php", "Failed to open backup source (NOFOLLOW): "},
    };
    for (const Case& c : cases) {
        auto copy = manager.add_file(c.path);
        ASSERT_FALSE(copy) << c.path;
        EXPECT_TRUE(copy.error().to_string().starts_with(c.message_start + "\"" + c.path.string() + "\""))
            << copy.error().to_string();
    }
    EXPECT_TRUE(manager.backed_up.empty());
}

TEST(Backup, ParentComponentIsRefusedBeforeAnythingIsCreated) {
    support::TempDir dir;
    BackupManager manager = make_manager(dir.path() / "bk");
    for (const char* path : {"/var/www/../../etc/shadow", "../x.php", "a/../../b"}) {
        auto copy = manager.add_file(path);
        ASSERT_FALSE(copy) << path;
        EXPECT_EQ(copy.error().to_string(), std::string("Path traversal detected in backup: \"") + path + "\"");
    }
    EXPECT_TRUE(tree_of(dir.path() / "bk").empty());
}

struct ZipEntry {
    std::string name;
    std::string data;
    std::uint32_t unix_mode = 0;
};

std::vector<ZipEntry> read_zip(const fs::path& archive) {
    std::vector<ZipEntry> out;
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    EXPECT_NE(zip, nullptr) << archive;
    if (zip == nullptr) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
        ZipEntry entry;
        entry.name = zip_get_name(zip, static_cast<zip_uint64_t>(i), 0);
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(zip, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes);
        entry.unix_mode = attributes >> 16;
        zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
        char buffer[4096];
        zip_int64_t n = 0;
        while (file != nullptr && (n = zip_fread(file, buffer, sizeof buffer)) > 0)
            entry.data.append(buffer, static_cast<std::size_t>(n));
        if (file != nullptr) zip_fclose(file);
        out.push_back(std::move(entry));
    }
    zip_close(zip);
    return out;
}

TEST(BackupZip, ArchiveBesideTheDirectoryHoldsEveryCopy) {
    support::TempDir dir;
    for (const char* name : {"x.d", "x"}) {
        SCOPED_TRACE(name);
        BackupManager manager = make_manager(dir.path() / name);
        EXPECT_EQ(manager.zip_path(), dir.path() / "x.zip");
        fs::create_directories(dir.path() / "www");
        support::write_file(dir.path() / "www" / "index.php", "<?php evil();");
        support::write_file(dir.path() / "www" / "suid", "binary");
        ::chmod((dir.path() / "www" / "suid").c_str(), 04755);
        ASSERT_TRUE(manager.add_file(dir.path() / "www" / "index.php"));
        ASSERT_TRUE(manager.add_file(dir.path() / "www" / "suid"));
        auto archive = manager.create_zip();
        ASSERT_TRUE(archive) << archive.error().to_string();
        EXPECT_EQ(*archive, dir.path() / "x.zip");
        EXPECT_EQ(support::permission_bits(*archive), 0600u);
        const auto entries = read_zip(*archive);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].name, (dir.path() / "www" / "index.php").relative_path().string());
        EXPECT_EQ(entries[0].data, "<?php evil();");
        EXPECT_EQ(entries[1].data, "binary");
        for (const ZipEntry& e : entries) EXPECT_EQ(e.unix_mode, static_cast<std::uint32_t>(S_IFREG | 0644)) << e.name;
        // The copies stay.
        EXPECT_TRUE(fs::exists(manager.backed_up[0]));
        fs::remove(*archive);
    }
    const BackupManager trailing_slash{"bk/", {}};
    EXPECT_EQ(trailing_slash.zip_path(), fs::path("bk.zip"));
}

TEST(BackupZip, ArchiveThatIsALinkIsNotFollowed) {
    support::TempDir dir;
    BackupManager manager = make_manager(dir.path() / "bk");
    support::write_file(dir.path() / "f", "x");
    ASSERT_TRUE(manager.add_file(dir.path() / "f"));
    support::write_file(dir.path() / "victim", "keep");
    fs::create_symlink(dir.path() / "victim", dir.path() / "bk.zip");
    auto archive = manager.create_zip();
    ASSERT_FALSE(archive);
    EXPECT_TRUE(archive.error().to_string().starts_with("Failed to create ZIP: ")) << archive.error().to_string();
    EXPECT_EQ(support::read_file(dir.path() / "victim"), "keep");
}

TEST(BackupZip, CopyTooLargeForTheArchiveFailsAndTheCopiesStay) {
    support::TempDir dir;
    BackupManager manager = make_manager(dir.path() / "bk");
    const fs::path huge = dir.path() / "bk" / "huge";
    {
        // Sparse: 4 GiB of holes and one byte cost a block on disk.
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "x", 1, 0xFFFFFFFFll), 1);
        ::close(fd);
    }
    manager.backed_up.push_back(huge);
    auto archive = manager.create_zip();
    ASSERT_FALSE(archive);
    EXPECT_TRUE(archive.error().to_string().starts_with("Failed to add to ZIP: huge: ")) << archive.error().to_string();
    EXPECT_TRUE(fs::exists(huge));
}

TEST(BackupGuard, NoCopyNoChange) {
    support::TempDir dir;
    BackupManager manager = make_manager(dir.path() / "bk");
    const fs::path site = dir.path() / "site";
    fs::create_directory(site);
    support::write_file(site / "a.php", "<?php evil();");
    ::chmod((site / "a.php").c_str(), 0444);
    // A file where the copy's directory must go: the copy cannot be made.
    fs::create_directories(copy_of(dir.path() / "bk", dir.path()));
    support::write_file(copy_of(dir.path() / "bk", site), "in the way");

    FileHandle target = FileHandle::create(site / "a.php");
    ASSERT_TRUE(target.collect_stat());
    auto rewritten = purivo::backup::rewrite_backed_up(&manager, target, "clean");
    ASSERT_FALSE(rewritten);
    EXPECT_TRUE(rewritten.error().to_string().starts_with("Backup failed, file left unchanged: ")) << rewritten.error().to_string();
    EXPECT_FALSE(purivo::backup::remove_backed_up(&manager, target, false, false));
    EXPECT_EQ(support::read_file(site / "a.php"), "<?php evil();");
    EXPECT_EQ(support::permission_bits(site / "a.php"), 0444u);

    // Without backups the change goes ahead.
    ASSERT_TRUE(purivo::backup::rewrite_backed_up(nullptr, target, "clean"));
    EXPECT_EQ(support::read_file(site / "a.php"), "clean");
    EXPECT_EQ(support::permission_bits(site / "a.php"), 0444u);
}

TEST(BackupGuard, CopyIsTakenBeforeTheChange) {
    support::TempDir dir;
    BackupManager manager = make_manager(dir.path() / "bk");
    support::write_file(dir.path() / "a.php", "<?php evil(); ?>ok");
    support::write_file(dir.path() / "b.php", "<?php evil();");
    FileHandle rewritten = FileHandle::create(dir.path() / "a.php");
    FileHandle removed = FileHandle::create(dir.path() / "b.php");
    ASSERT_TRUE(rewritten.collect_stat() && removed.collect_stat());
    ASSERT_TRUE(purivo::backup::rewrite_backed_up(&manager, rewritten, "ok"));
    ASSERT_TRUE(purivo::backup::remove_backed_up(&manager, removed, false, false));
    EXPECT_EQ(support::read_file(dir.path() / "a.php"), "ok");
    EXPECT_FALSE(fs::exists(dir.path() / "b.php"));
    EXPECT_EQ(support::read_file(copy_of(dir.path() / "bk", dir.path() / "a.php")), "<?php evil(); ?>ok");
    EXPECT_EQ(support::read_file(copy_of(dir.path() / "bk", dir.path() / "b.php")), "<?php evil();");
}

// Runs `scenario` in a child with a private mount namespace in which `mount_point`
// is a small tmpfs; the child's report comes back through a file. Empty when the
// machine does not allow it (not root, no namespaces), so the test can skip.
std::optional<std::string> in_small_tmpfs(const fs::path& mount_point, const fs::path& report, const char* size,
                                          const std::function<std::string()>& scenario) {
    fs::create_directories(mount_point);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(77);
        const std::string options = std::string("size=") + size;
        if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, options.c_str()) != 0) ::_exit(77);
        const std::string text = scenario();
        if (std::FILE* out = std::fopen(report.c_str(), "w")) {
            std::fwrite(text.data(), 1, text.size(), out);
            std::fclose(out);
        }
        ::umount2(mount_point.c_str(), MNT_DETACH);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 77) return std::nullopt;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    return support::read_file(report);
}

std::string file_report(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    return fmt::format("{:o} {}", st.st_mode & 07777, support::read_file(path));
}

TEST(BackupFullDisk, NoRoomForTheCopyLeavesTheFileAlone) {
    support::TempDir dir;
    const fs::path mount = dir.path() / "fs";
    const std::string original(40 * 1024, 'o');
    const auto report = in_small_tmpfs(mount, dir.path() / "report", "64k", [&] {
        support::write_file(mount / "a.php", original);
        ::chmod((mount / "a.php").c_str(), 0444);
        auto manager = BackupManager::create(mount / "bk");
        if (!manager) return "no manager: " + manager.error().to_string();
        FileHandle target = FileHandle::create(mount / "a.php");
        (void)target.collect_stat();
        auto result = purivo::backup::rewrite_backed_up(&*manager, target, "clean");
        return (result ? std::string("rewritten") : result.error().to_string()) + "\n" + file_report(mount / "a.php");
    });
    if (!report) GTEST_SKIP() << "no private tmpfs mount on this machine";
    EXPECT_NE(report->find("Backup failed, file left unchanged: "), std::string::npos) << *report;
    EXPECT_NE(report->find("No space left on device"), std::string::npos) << *report;
    EXPECT_TRUE(report->ends_with("\n444 " + original)) << report->substr(0, 300);
}

TEST(BackupFullDisk, ShortWriteRestoresTheFileFromItsCopy) {
    support::TempDir dir;
    const fs::path mount = dir.path() / "fs";
    const std::string original(16 * 1024, 'o');
    // The copy lies outside the small file system; the new content does not fit in it.
    const BackupManager outside = make_manager(dir.path() / "bk");
    const auto report = in_small_tmpfs(mount, dir.path() / "report", "64k", [&] {
        support::write_file(mount / "a.php", original);
        ::chmod((mount / "a.php").c_str(), 0440);
        BackupManager manager = outside;
        FileHandle target = FileHandle::create(mount / "a.php");
        (void)target.collect_stat();
        (void)target.elevate_permissions();
        auto result = purivo::backup::rewrite_backed_up(&manager, target, std::string(128 * 1024, 'n'));
        (void)target.restore_permissions();
        return (result ? std::string("rewritten") : result.error().to_string()) + "\n" + file_report(mount / "a.php");
    });
    if (!report) GTEST_SKIP() << "no private tmpfs mount on this machine";
    EXPECT_TRUE(report->starts_with("Failed to write: ")) << report->substr(0, 300);
    EXPECT_TRUE(report->ends_with("\n440 " + original)) << report->substr(0, 300);
}

}  // namespace purivo_backup_test
