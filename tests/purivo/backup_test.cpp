#include "purivo/backup.hpp"

#include <fcntl.h>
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

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/forked.hpp"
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

// Backs up the file at `path` the way the cleaner does: opened first, then copied
// through that descriptor.
std::expected<fs::path, utils::Error> back_up(BackupManager& manager, const fs::path& path) {
    purivo::file::RegularFile source{path, {}, {}, {}};
    return manager.add_file(source);
}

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
        auto copy = back_up(manager, source);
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
    auto from_relative = back_up(manager, relative);
    auto from_absolute = back_up(manager, absolute);
    auto dotted = back_up(manager, fs::path(".") / relative);
    fs::current_path(old_cwd);
    ASSERT_TRUE(from_relative && from_absolute && dotted);
    EXPECT_NE(*from_relative, *from_absolute);
    // The same file again: a second copy beside the first, which it never replaces.
    EXPECT_EQ(dotted->string(), from_relative->string() + ".1");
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
    const std::string refused = "Failed to open backup source (NOFOLLOW): ";
    const Case cases[] = {
        {dir.path() / "dirlink" / "sub" / "f.php", refused}, {dir.path() / "leaflink.php", refused},
        {dir.path() / "real" / "sub", refused},              {dir.path() / "fifo.php", refused},
        {"/dev/null", refused},                              {dir.path() / "missing.php", refused},
    };
    for (const Case& c : cases) {
        auto copy = back_up(manager, c.path);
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
        auto copy = back_up(manager, path);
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
        ASSERT_TRUE(back_up(manager, dir.path() / "www" / "index.php"));
        ASSERT_TRUE(back_up(manager, dir.path() / "www" / "suid"));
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

// Whatever holds the archive's name already (an earlier run's archive, or a link
// planted there) is left as it is: the archive takes the next free name.
TEST(BackupZip, TakenArchiveNameIsNeverReplacedOrFollowed) {
    support::TempDir dir;
    support::write_file(dir.path() / "f", "x");
    support::write_file(dir.path() / "victim", "keep");
    fs::create_symlink(dir.path() / "victim", dir.path() / "bk.zip");
    support::write_file(dir.path() / "bk.1.zip", "an earlier run's archive");
    BackupManager manager = make_manager(dir.path() / "bk");
    ASSERT_TRUE(back_up(manager, dir.path() / "f"));
    auto archive = manager.create_zip();
    ASSERT_TRUE(archive) << archive.error().to_string();
    EXPECT_EQ(*archive, dir.path() / "bk.2.zip");
    EXPECT_EQ(read_zip(*archive).size(), 1u);
    EXPECT_EQ(support::read_file(dir.path() / "victim"), "keep");
    EXPECT_TRUE(fs::is_symlink(dir.path() / "bk.zip"));
    EXPECT_EQ(support::read_file(dir.path() / "bk.1.zip"), "an earlier run's archive");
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
    // No archive that holds only part of the copies is left behind.
    EXPECT_FALSE(fs::exists(dir.path() / "bk.zip"));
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
    EXPECT_EQ(rewritten.error().kind, purivo::file::ChangeFailure::BackupFailed);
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

// Every level of the backup tree that is a link, before the manager reaches it or
// swapped in after: no copy goes anywhere but the real backup directory.
TEST(BackupTree, LinksAtAnyLevelNeverRedirectACopy) {
    support::TempDir dir;
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory(dir.path() / "site");
    support::write_file(dir.path() / "site" / "a.php", "<?php evil();");
    support::write_file(dir.path() / "site" / "b.php", "<?php evil2();");

    // Before: a level above the backup directory, and the directory itself.
    fs::create_directory_symlink(elsewhere, dir.path() / "up");
    auto refused = BackupManager::create(dir.path() / "up" / "bk");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("is a symbolic link"), std::string::npos) << refused.error().to_string();

    // A level of the mirror planted as a link.
    BackupManager planted = make_manager(dir.path() / "bk1");
    fs::create_directory_symlink(elsewhere, dir.path() / "bk1" / dir.path().relative_path().begin()->string());
    auto through_link = back_up(planted, dir.path() / "site" / "a.php");
    ASSERT_FALSE(through_link);
    EXPECT_TRUE(through_link.error().to_string().starts_with("Failed to create backup parent dir: "))
        << through_link.error().to_string();

    // After: the backup directory and then a mirror level swapped for links.
    BackupManager swapped = make_manager(dir.path() / "bk2");
    ASSERT_TRUE(back_up(swapped, dir.path() / "site" / "a.php"));
    fs::rename(dir.path() / "bk2", dir.path() / "bk2-held");
    fs::create_directory_symlink(elsewhere, dir.path() / "bk2");
    auto copy = back_up(swapped, dir.path() / "site" / "b.php");
    ASSERT_TRUE(copy) << copy.error().to_string();
    EXPECT_EQ(support::read_file(copy_of(dir.path() / "bk2-held", dir.path() / "site" / "b.php")), "<?php evil2();");
    const fs::path mirror_site = copy_of(dir.path() / "bk2-held", dir.path() / "site");
    fs::rename(mirror_site, mirror_site.string() + "-moved");
    fs::create_directory_symlink(elsewhere, mirror_site);
    EXPECT_FALSE(back_up(swapped, dir.path() / "site" / "a.php"));

    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(BackupTree, ExistingDirectoryMustBeOursAndAReusedOneKeepsEarlierBackups) {
    support::TempDir dir;
    fs::create_directory(dir.path() / "site");
    support::write_file(dir.path() / "site" / "a.php", "first");
    if (::geteuid() == 0) {
        fs::create_directory(dir.path() / "theirs");
        ASSERT_EQ(::chown((dir.path() / "theirs").c_str(), 65534, 65534), 0);
        ::chmod((dir.path() / "theirs").c_str(), 0755);
        auto refused = BackupManager::create(dir.path() / "theirs");
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().to_string().find("not by the running user"), std::string::npos)
            << refused.error().to_string();
        EXPECT_EQ(support::permission_bits(dir.path() / "theirs"), 0755u);
    }

    BackupManager first = make_manager(dir.path() / "bk");
    ASSERT_TRUE(back_up(first, dir.path() / "site" / "a.php"));
    ASSERT_EQ(first.create_zip().value_or(""), dir.path() / "bk.zip");

    support::write_file(dir.path() / "site" / "a.php", "second");
    BackupManager again = make_manager(dir.path() / "bk");
    auto copy = back_up(again, dir.path() / "site" / "a.php");
    ASSERT_TRUE(copy);
    EXPECT_EQ(support::read_file(*copy), "second");
    EXPECT_EQ(support::read_file(copy_of(dir.path() / "bk", dir.path() / "site" / "a.php")), "first");
    ASSERT_EQ(again.create_zip().value_or(""), dir.path() / "bk.1.zip");
    ASSERT_EQ(read_zip(dir.path() / "bk.zip").size(), 1u);
    EXPECT_EQ(read_zip(dir.path() / "bk.zip")[0].data, "first");
    EXPECT_EQ(read_zip(dir.path() / "bk.1.zip")[0].data, "second");
}

// No room for the copy: the file is left alone, no cut copy stays behind, and with
// nothing backed up there is nothing to archive.
TEST(BackupFullDisk, NoRoomForTheCopyLeavesTheFileAlone) {
    support::TempDir dir;
    const fs::path mount = dir.path() / "fs";
    const std::string original(100 * 1024, 'o');
    support::write_file(dir.path() / "a.php", original);
    const auto report = support::in_small_tmpfs(mount, "64k", [&] {
        auto manager = BackupManager::create(mount / "bk");
        if (!manager) return "no manager: " + manager.error().to_string();
        FileHandle target = FileHandle::create(dir.path() / "a.php");
        (void)target.collect_stat();
        auto result = purivo::backup::rewrite_backed_up(&*manager, target, "clean");
        std::size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(mount / "bk"))
            if (entry.is_regular_file()) ++files;
        return fmt::format("{}\n{}\n{}", result ? std::string("rewritten") : result.error().to_string(), files,
                           manager->backed_up.size());
    });
    if (!report) GTEST_SKIP() << "no private tmpfs mount on this machine";
    EXPECT_TRUE(report->starts_with("Backup failed, file left unchanged: ")) << *report;
    EXPECT_NE(report->find("No space left on device"), std::string::npos) << *report;
    EXPECT_TRUE(report->ends_with("\n0\n0")) << *report;
    EXPECT_EQ(support::read_file(dir.path() / "a.php"), original);
}

}  // namespace purivo_backup_test
