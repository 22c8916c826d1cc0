/*
 * Runs the backup manager on real files in temporary directories: it copies sources into a mirror
 * of their absolute paths, packs the copies into a zip archive, and guards rewrites and removals
 * by a prior copy. The usual path is make_manager, then back_up for each source, then create_zip,
 * whose result read_zip opens again with libzip to compare names, contents, modes, owners and
 * times. Much of the rest plants links, FIFOs and foreign directories where the manager is about
 * to write, and checks both the outcome and that nothing outside the backup tree changed. Cases
 * that change ownership run only as root, and stalls or full disks are provoked through helpers
 * that isolate them from the test program.
 */
#include "purivo/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/forked.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace purivo_backup_test {

namespace fs = std::filesystem;
using purivo::backup::BackupManager;
using purivo::file::FileHandle;

// A failure is recorded without stopping, since gtest's fatal assertions cannot be used in a
// function that returns a value. The test then goes on with a default manager and fails at its
// next step.
BackupManager make_manager(const fs::path& dir) {
    auto made = BackupManager::create(dir);
    EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
    return made ? std::move(*made) : BackupManager{};
}

// Lists directories as well as files, in no fixed order. Links to directories are listed but not
// entered.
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
    // "deep" did not exist either, so missing parents are created on the way.
    EXPECT_EQ(support::permission_bits(dir.path() / "deep" / "bk"), 0700u);

    // Under a set-group-id directory of another group (a site's, the web server's),
    // the new directory would be that group's: it is made the running user's own.
    if (::geteuid() == 0) {
        const fs::path site = dir.path() / "site";
        fs::create_directory(site);
        ASSERT_EQ(::chown(site.c_str(), 65534, 65534), 0);
        // With the set-group-id bit, new entries take group 65534, and new directories inherit the
        // bit as well. The checks on group and on all of 07777 below cover both.
        ASSERT_EQ(::chmod(site.c_str(), 02775), 0);
        const BackupManager inherited = make_manager(site / "bk");
        struct stat st {};
        ASSERT_EQ(::lstat((site / "bk").c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, ::getegid());
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }

    fs::create_directory(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "link");
    auto refused = BackupManager::create(dir.path() / "link");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Backup directory is a symbolic link: \"" + (dir.path() / "link").string() + "\"");
    // A chmod that followed the link would have left 0700 here. The expected 0755 is what
    // create_directory gives under a umask of 022.
    EXPECT_EQ(support::permission_bits(dir.path() / "elsewhere"), 0755u);
}

TEST(Backup, CopyMirrorsTheAbsolutePathAndKeepsTheMode) {
    support::TempDir dir;
    BackupManager manager = make_manager(dir.path() / "bk");
    // Each row expects the copy's mode to equal the source's, including the set-id and sticky bits
    // and a mode with no permissions.
    struct Case {
        const char* name;
        std::uint32_t mode;
        std::uint32_t copy_mode;
    };
    const Case cases[] = {
        {"index.php", 0644, 0644}, {"ro.php", 0444, 0444}, {"none.php", 0000, 0000},
        {"suid", 04755, 04755},    {"sgid", 02755, 02755}, {"sticky", 01644, 01644},
    };
    fs::create_directories(dir.path() / "www" / "html");
    for (const Case& c : cases) {
        const fs::path source = dir.path() / "www" / "html" / c.name;
        support::write_file(source, std::string("content of ") + c.name);
        // The mode is set after writing: 0444 or 0000 would keep an ordinary user from filling the
        // file, and a write can clear set-id bits.
        ASSERT_EQ(::chmod(source.c_str(), c.mode), 0);
        auto copy = back_up(manager, source);
        ASSERT_TRUE(copy) << c.name << ": " << copy.error().to_string();
        EXPECT_EQ(*copy, copy_of(dir.path() / "bk", source));
        EXPECT_EQ(support::read_file(*copy), std::string("content of ") + c.name);
        EXPECT_EQ(support::permission_bits(*copy), c.copy_mode) << c.name;
        // Backing up must leave the source's own mode as it was.
        EXPECT_EQ(support::permission_bits(source), c.mode) << c.name;
        // The manager lists its copies in the order they were made; create_zip later packs what is
        // on that list.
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
    // Dropping the leading slash yields the same words as a relative path, which is then recreated
    // under "work" so that it names a second, different file.
    const fs::path relative = dir.path().relative_path() / "f";
    fs::create_directories(dir.path() / "work" / relative.parent_path());
    support::write_file(absolute, "absolute");
    support::write_file(dir.path() / "work" / relative, "relative");
    // The working directory belongs to the whole process. It is restored before the first fatal
    // assertion, so a failure here cannot leave later tests inside a directory that is about to be
    // deleted.
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir.path() / "work");
    auto from_relative = back_up(manager, relative);
    auto from_absolute = back_up(manager, absolute);
    // A leading "./" names the same file, so it must lead to the same place in the mirror.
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
    // Opening a FIFO for reading normally blocks until a writer appears, so a regression may show
    // up as a hang instead of a wrong message.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.php").c_str(), 0644), 0);
    struct Case {
        fs::path path;
        std::string message_start;
    };
    const std::string refused = "Failed to open backup source (NOFOLLOW): ";
    // In order: a link in the middle of the path, a link as the last component, a directory, a
    // FIFO, a device and a missing file.
    const Case cases[] = {
        {dir.path() / "dirlink" / "sub" / "f.php", refused}, {dir.path() / "leaflink.php", refused},
        {dir.path() / "real" / "sub", refused},              {dir.path() / "fifo.php", refused},
        {"/dev/null", refused},                              {dir.path() / "missing.php", refused},
    };
    for (const Case& c : cases) {
        auto copy = back_up(manager, c.path);
        ASSERT_FALSE(copy) << c.path;
        // Only the beginning is compared, up to the quoted path; the system's reason after it
        // differs from case to case.
        EXPECT_TRUE(copy.error().to_string().starts_with(c.message_start + "\"" + c.path.string() + "\""))
            << copy.error().to_string();
    }
    EXPECT_TRUE(manager.backed_up.empty());
}

TEST(Backup, ParentComponentIsRefusedBeforeAnythingIsCreated) {
    support::TempDir dir;
    BackupManager manager = make_manager(dir.path() / "bk");
    // Each path is refused for containing "..", wherever it stands and wherever the path would end
    // up. The message repeats the path as given, not normalised.
    for (const char* path : {"/var/www/../../etc/shadow", "../x.php", "a/../../b"}) {
        auto copy = back_up(manager, path);
        ASSERT_FALSE(copy) << path;
        EXPECT_EQ(copy.error().to_string(), std::string("Path traversal detected in backup: \"") + path + "\"");
    }
    // Neither a copy nor any directory of the mirror may exist after a refusal.
    EXPECT_TRUE(tree_of(dir.path() / "bk").empty());
}

// One archive entry as read back, with the metadata needed to compare it with the original file.
// Owner and time stay empty when the field is absent or malformed.
struct ZipEntry {
    std::string name;
    std::string data;
    std::uint32_t unix_mode = 0;
    // From the Unix owner and extended-timestamp fields, in the central directory
    // and in the entry's local header (each field must say the same in both).
    std::optional<std::pair<std::uint32_t, std::uint32_t>> owner;
    std::optional<std::int64_t> mtime;
};

// Combines bytes lowest first: 01 02 00 00 gives 0x0201 = 513. Each byte is widened to unsigned
// before shifting, since shifting a promoted int by 24 could reach the sign bit.
std::uint32_t le32(const zip_uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// One extra field of an entry, or empty when either header lacks it or the two differ.
std::string extra_field(zip_t* zip, zip_uint64_t index, zip_uint16_t id) {
    // Zip stores extra fields twice, and extractors may use either place. Treating a difference
    // like an absent field makes the callers' size checks fail, so the mismatch surfaces as
    // missing metadata.
    std::string seen[2];
    const zip_flags_t headers[2] = {ZIP_FL_CENTRAL, ZIP_FL_LOCAL};
    for (int i = 0; i < 2; ++i) {
        zip_uint16_t length = 0;
        // Index 0 picks the first field with this id. The returned pointer belongs to libzip, so
        // the bytes are copied into a string.
        const zip_uint8_t* data = zip_file_extra_field_get_by_id(zip, index, id, 0, &length, headers[i]);
        if (data == nullptr) return {};
        seen[i].assign(reinterpret_cast<const char*>(data), length);
    }
    return seen[0] == seen[1] ? seen[0] : std::string();
}

// Reads the whole archive into memory, in archive order. An archive that cannot be opened is
// recorded as a failure and yields no entries.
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
        // The upper 16 bits hold the Unix mode: 0x81A40000 >> 16 is 0x81A4, which is octal 100644,
        // a regular file with mode 0644.
        entry.unix_mode = attributes >> 16;
        const auto index = static_cast<zip_uint64_t>(i);
        // Layout checked here: one byte with value 1, a length byte 4, four bytes of uid, a length
        // byte 4, four bytes of gid, 11 bytes in all. That puts the uid at offset 2 and the gid at
        // offset 7.
        if (const std::string ux = extra_field(zip, index, 0x7875);
            ux.size() == 11 && ux[0] == 1 && ux[1] == 4 && ux[6] == 4) {
            const auto* p = reinterpret_cast<const zip_uint8_t*>(ux.data());
            entry.owner = std::pair{le32(p + 2), le32(p + 7)};
        }
        // One flag byte, whose lowest bit says that a modification time follows, then four bytes
        // of seconds. The cast to a signed 32-bit value keeps times before 1970 negative.
        if (const std::string ut = extra_field(zip, index, 0x5455); ut.size() == 5 && (ut[0] & 1) != 0)
            entry.mtime = static_cast<std::int32_t>(le32(reinterpret_cast<const zip_uint8_t*>(ut.data()) + 1));
        zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
        char buffer[4096];
        zip_int64_t n = 0;
        // Both the end of the data and a read error stop the loop, and an entry that cannot be
        // opened stays empty. The caller's comparison of contents then shows the loss.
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
    // Both directory names lead to x.zip: an extension is replaced, and where there is none it is
    // added.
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
        // Entries carry the absolute path without its leading slash, the same as the place in the
        // mirror tree.
        EXPECT_EQ(entries[0].name, (dir.path() / "www" / "index.php").relative_path().string());
        EXPECT_EQ(entries[0].data, "<?php evil();");
        EXPECT_EQ(entries[1].data, "binary");
        // The type bits are stored along with the permissions. 0644 is the mode a new file gets
        // under a umask of 022.
        EXPECT_EQ(entries[0].unix_mode, static_cast<std::uint32_t>(S_IFREG | 0644));
        EXPECT_EQ(entries[1].unix_mode, static_cast<std::uint32_t>(S_IFREG | 04755));
        // The copies stay.
        EXPECT_TRUE(fs::exists(manager.backed_up[0]));
        // Removed so that the second round finds x.zip free; otherwise its archive would take a
        // numbered name.
        fs::remove(*archive);
    }
    // Built directly, so no directory is created. A path ending in a slash has an empty last
    // component, and the name must still come from "bk".
    const BackupManager trailing_slash{"bk/", {}};
    EXPECT_EQ(trailing_slash.zip_path(), fs::path("bk.zip"));
}

// Whatever holds the archive's name already (an earlier run's archive, or a link
// planted there) is left as it is: the archive takes the next free name.
TEST(BackupZip, TakenArchiveNameIsNeverReplacedOrFollowed) {
    support::TempDir dir;
    support::write_file(dir.path() / "f", "x");
    support::write_file(dir.path() / "victim", "keep");
    // A link to an existing file: an archive opened by this name without care would overwrite
    // "victim".
    fs::create_symlink(dir.path() / "victim", dir.path() / "bk.zip");
    support::write_file(dir.path() / "bk.1.zip", "an earlier run's archive");
    BackupManager manager = make_manager(dir.path() / "bk");
    ASSERT_TRUE(back_up(manager, dir.path() / "f"));
    auto archive = manager.create_zip();
    ASSERT_TRUE(archive) << archive.error().to_string();
    // bk.zip and bk.1.zip are taken, so the numbering goes on to 2.
    EXPECT_EQ(*archive, dir.path() / "bk.2.zip");
    EXPECT_EQ(read_zip(*archive).size(), 1u);
    EXPECT_EQ(support::read_file(dir.path() / "victim"), "keep");
    EXPECT_TRUE(fs::is_symlink(dir.path() / "bk.zip"));
    EXPECT_EQ(support::read_file(dir.path() / "bk.1.zip"), "an earlier run's archive");
}

// What a tenant plants under the archive's coming names beside the backup directory,
// and the files outside the backup tree each plant aims at.
enum class Plant : std::uint8_t { LinkToOpenFile, LinkToSecret, LinkToFifo, HardLinkToOpenFile, Fifo, DanglingLink };

// Targets that a followed link or a reused hard link would damage. The modes are set explicitly so
// that the umask has no say in later comparisons.
struct Victims {
    fs::path open;    // mode 0666, "open"
    fs::path secret;  // root-only 0600, "secret"
    fs::path fifo;
    // Only the path is kept; nothing is created there, so its later existence proves that the
    // dangling link was followed.
    fs::path absent;  // where following the dangling link would create a file

    explicit Victims(const fs::path& dir)
        : open(dir / "open"), secret(dir / "secret"), fifo(dir / "fifo"), absent(dir / "absent") {
        fs::create_directory(dir);
        support::write_file(open, "open");
        ::chmod(open.c_str(), 0666);
        support::write_file(secret, "secret");
        ::chmod(secret.c_str(), 0600);
        ::mkfifo(fifo.c_str(), 0600);
    }
};

// Puts one kind of obstacle at `at`. The filesystem calls throw if the name is taken already; the
// FIFO's result is not looked at, and still_planted checks it later.
void plant(Plant kind, const fs::path& at, const Victims& v) {
    switch (kind) {
        case Plant::LinkToOpenFile: fs::create_symlink(v.open, at); break;
        case Plant::LinkToSecret: fs::create_symlink(v.secret, at); break;
        case Plant::LinkToFifo: fs::create_symlink(v.fifo, at); break;
        // Here the name is the victim file itself, not a pointer to it, so refusing links is no
        // protection: any write or chmod through it would change "open".
        case Plant::HardLinkToOpenFile: fs::create_hard_link(v.open, at); break;
        case Plant::Fifo: ::mkfifo(at.c_str(), 0666); break;
        case Plant::DanglingLink: fs::create_symlink(v.absent, at); break;
    }
}

// The plant is still there, as planted.
bool still_planted(Plant kind, const fs::path& at, const Victims& v) {
    // lstat looks at the planted entry itself, not at what a link leads to.
    struct stat st {};
    struct stat open {};
    if (::lstat(at.c_str(), &st) != 0 || ::lstat(v.open.c_str(), &open) != 0) return false;
    switch (kind) {
        case Plant::LinkToOpenFile: return S_ISLNK(st.st_mode) && fs::read_symlink(at) == v.open;
        case Plant::LinkToSecret: return S_ISLNK(st.st_mode) && fs::read_symlink(at) == v.secret;
        case Plant::LinkToFifo: return S_ISLNK(st.st_mode) && fs::read_symlink(at) == v.fifo;
        // A hard link has no type of its own; it is recognised by sharing the inode number of
        // "open". Both lie in the same temporary directory, so the number is enough.
        case Plant::HardLinkToOpenFile: return st.st_ino == open.st_ino;
        case Plant::Fifo: return S_ISFIFO(st.st_mode);
        case Plant::DanglingLink: return S_ISLNK(st.st_mode) && fs::read_symlink(at) == v.absent;
    }
    return false;
}

// Repeats the manager's numbering for a backup directory called "bk": 0 gives bk.zip, 2 gives
// bk.2.zip.
std::string archive_name(std::size_t n) { return n == 0 ? "bk.zip" : fmt::format("bk.{}.zip", n); }

// A tenant who plants links, hard links and FIFOs under the archive's name and every
// later numbered name, before the run or at any step of writing the archive: nothing
// outside the backup tree is followed, written, chmod-ed or replaced, nothing stalls,
// and the archive takes the first name left free, mode 0600 and whole.
TEST(BackupZip, NamesPlantedBesideTheDirectoryAreNeitherFollowedNorReplaced) {
    using purivo::backup::ArchiveStep;
    const std::vector<Plant> plants = {Plant::LinkToOpenFile, Plant::LinkToSecret, Plant::LinkToFifo,
                                       Plant::HardLinkToOpenFile, Plant::Fifo, Plant::DanglingLink};
    struct Case {
        const char* when;
        std::optional<ArchiveStep> step;  // none: planted before the run
    };
    const Case cases[] = {
        {"before the run", std::nullopt},
        {"when the archive's own name is chosen", ArchiveStep::Writing},
        {"once the zip writer is done", ArchiveStep::Written},
        {"once the archive is synced", ArchiveStep::Synced},
        {"just before each name is tried", ArchiveStep::Placing},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.when);
        // Each kind of plant takes the first name in some case.
        std::vector<Plant> order = plants;
        // Rotating left by i brings plant i to the front: case 0 begins with LinkToOpenFile, case
        // 4 with Fifo. The others follow in order under the numbered names.
        std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(i % order.size()), order.end());
        support::TempDir dir;
        const Victims victims(dir.path() / "victims");
        fs::create_directory(dir.path() / "site");
        support::write_file(dir.path() / "site" / "a.php", "<?php evil();");
        // Remembered to show at the end that the manager did not change the mode of the directory
        // around it.
        const std::uint32_t dir_mode = support::permission_bits(dir.path());

        // The archive is made in a child process, which sends back one text. Assertions stay in
        // the parent, where gtest can count them.
        const support::ChildText child = support::text_of_child([&]() -> std::string {
            ::alarm(120);  // a stall on a FIFO ends the child, not the whole test program
            BackupManager manager = make_manager(dir.path() / "bk");
            if (!back_up(manager, dir.path() / "site" / "a.php")) return "no copy";
            // Counts the names taken so far and is also the number of the next one. Both lambdas
            // share it by reference, so no name is planted twice.
            std::size_t planted = 0;
            const auto plant_next = [&] {
                plant(order[planted], dir.path() / archive_name(planted), victims);
                ++planted;
            };
            if (!c.step)
                while (planted < order.size()) plant_next();
            // The manager calls this at each step with the name concerned. At a step that does not
            // belong to the case it does nothing.
            manager.hooks.at_archive_step = [&](ArchiveStep at, std::string_view name) {
                if (!c.step || at != *c.step) return;
                // Before placing, the first matching call plants all six at once and later calls
                // find none left. At Placing only the name about to be tried is planted: bk.zip,
                // then bk.1.zip, up to bk.5.zip, after which bk.6.zip stays free.
                if (at != ArchiveStep::Placing)
                    while (planted < order.size()) plant_next();
                else if (planted < order.size() && name == archive_name(planted))
                    plant_next();
            };
            auto archive = manager.create_zip();
            // A failure text cannot equal the expected path, so the comparison below prints the
            // reason.
            return archive ? archive->string() : "failed: " + archive.error().to_string();
        });
        // The alarm's signal kills the child, which then has not exited normally; an early death
        // is caught in the same way.
        ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)
            << "the archive step stalled or died, wait status " << child.status;
        // Six plants occupy numbers 0 to 5, so the archive must be bk.6.zip.
        const fs::path archive = dir.path() / archive_name(order.size());
        EXPECT_EQ(child.text, archive.string());

        struct stat st {};
        ASSERT_EQ(::lstat(archive.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // A single link means no second name, such as a temporary one, still refers to the
        // archive.
        EXPECT_EQ(st.st_nlink, 1u);
        const auto entries = read_zip(archive);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].data, "<?php evil();");

        EXPECT_EQ(support::permission_bits(victims.open), 0666u);
        EXPECT_EQ(support::read_file(victims.open), "open");
        EXPECT_EQ(support::permission_bits(victims.secret), 0600u);
        EXPECT_EQ(support::read_file(victims.secret), "secret");
        EXPECT_TRUE(fs::is_fifo(victims.fifo));
        EXPECT_EQ(support::permission_bits(victims.fifo), 0600u);
        // symlink_status does not follow links, so even a dangling link at this place would count
        // as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(victims.absent)));
        for (std::size_t n = 0; n < order.size(); ++n)
            EXPECT_TRUE(still_planted(order[n], dir.path() / archive_name(n), victims)) << archive_name(n);
        EXPECT_EQ(support::permission_bits(dir.path()), dir_mode);
        // Nothing else was made beside the directory, and nothing is left inside it.
        std::vector<std::string> beside;
        for (const auto& entry : fs::directory_iterator(dir.path())) beside.push_back(entry.path().filename());
        std::vector<std::string> expected = {"bk", "site", "victims"};
        // Runs one past the plants to include the archive itself: seven archive names and three
        // directories.
        for (std::size_t n = 0; n <= order.size(); ++n) expected.push_back(archive_name(n));
        // Directory iteration has no fixed order, so both lists are sorted before comparing.
        std::sort(beside.begin(), beside.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(beside, expected);
        for (const fs::path& inside : tree_of(dir.path() / "bk"))
            EXPECT_FALSE(inside.filename().string().starts_with(".purivox-archive")) << inside;
    }
}

// The access ACL of a directory: its owner, one named user and the mask get the given
// permissions (7 = rwx, 5 = r-x), the owning group and others r-x. False where the
// file system keeps no ACLs.
bool set_directory_acl(const fs::path& dir, std::uint32_t named_uid, std::uint16_t named, std::uint16_t mask) {
    // Builds the raw value of the ACL attribute by hand: a four-byte version followed by five
    // entries of eight bytes, 44 bytes in all.
    std::string blob;
    // Writes the low byte first, since the kernel expects these fields in little-endian order on
    // every machine.
    const auto put16 = [&](std::uint16_t v) { blob.append({static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}); };
    const auto put32 = [&](std::uint32_t v) {
        put16(static_cast<std::uint16_t>(v & 0xFFFF));
        put16(static_cast<std::uint16_t>(v >> 16));
    };
    const auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
        put16(tag);
        put16(perm);
        put32(id);
    };
    // Fills the id of entries that name nobody in particular; only the named user's entry carries
    // a real uid.
    constexpr std::uint32_t NO_ID = 0xFFFFFFFFu;
    put32(2);                     // the ACL format's version
    entry(0x01, 7, NO_ID);        // owner
    // The entries must stay in this order, or the kernel rejects the value. What the named user
    // really gets is `named` and `mask` combined: 7 & 5 = 5, which leaves no write permission.
    entry(0x02, named, named_uid);  // named user
    entry(0x04, 5, NO_ID);        // owning group
    entry(0x10, mask, NO_ID);     // mask
    entry(0x20, 5, NO_ID);        // others
    return ::setxattr(dir.c_str(), "system.posix_acl_access", blob.data(), blob.size(), 0) == 0;
}

// Beside a backup directory whose parent anyone but the running user can write to,
// another user could swap the archive for one of its own: the archive stays inside
// the backup directory, and the log says where it went and why.
TEST(BackupZip, ArchiveStaysInsideWhenOthersCanWriteBesideTheDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
    // `make` prepares the parent directory, and `inside` says whether the archive is then expected
    // within the backup directory.
    struct Case {
        const char* name;
        std::function<bool(const fs::path&)> make;  // false: not possible here
        bool inside;
    };
    // The sticky bit does not stop others from creating new names, so it counts as writable. The
    // two ACL rows differ only in the mask, which decides whether the named user's write
    // permission takes effect.
    const Case cases[] = {
        {"world-writable", [](const fs::path& p) { return ::chmod(p.c_str(), 0777) == 0; }, true},
        {"sticky like /tmp", [](const fs::path& p) { return ::chmod(p.c_str(), 01777) == 0; }, true},
        {"group-writable", [](const fs::path& p) { return ::chmod(p.c_str(), 0770) == 0; }, true},
        {"another user's", [](const fs::path& p) { return ::chown(p.c_str(), 65534, 65534) == 0; }, true},
        {"an ACL that lets another user write", [](const fs::path& p) { return set_directory_acl(p, 65534, 7, 7); },
         true},
        {"an ACL whose mask withholds writing", [](const fs::path& p) { return set_directory_acl(p, 65534, 7, 5); },
         false},
        {"the running user's alone", [](const fs::path& p) { return ::chmod(p.c_str(), 0755) == 0; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        const fs::path parent = dir.path() / "p";
        // Each case starts from 0755 whatever the umask, so that only `make` decides who can
        // write.
        fs::create_directory(parent);
        ::chmod(parent.c_str(), 0755);
        support::write_file(dir.path() / "a.php", "<?php evil();");
        // Skips this one case, not the test, where the file system refuses the change, for
        // instance for lack of ACLs.
        if (!c.make(parent)) {
            std::printf("skipped %s: not possible on this file system\n", c.name);
            continue;
        }
        BackupManager manager = make_manager(parent / "bk");
        ASSERT_TRUE(back_up(manager, dir.path() / "a.php"));
        // Started after the copy was made, so it sees only what create_zip logs. Level info is
        // needed for the final message as well as the warning.
        support::LogCapture log("purivo::backup=info");
        auto archive = manager.create_zip();
        ASSERT_TRUE(archive) << archive.error().to_string();
        const fs::path expected = c.inside ? parent / "bk" / "bk.zip" : parent / "bk.zip";
        EXPECT_EQ(*archive, expected);
        EXPECT_EQ(support::permission_bits(expected), 0600u);
        EXPECT_EQ(read_zip(expected).size(), 1u);
        // Checks the other place too: when the archive is kept inside, nothing may appear beside
        // the directory.
        EXPECT_EQ(fs::exists(parent / "bk.zip"), !c.inside);
        const std::string warning = "WARN purivo::backup: Backup archive kept in the backup directory \"" +
                                    (parent / "bk").string() + "\": \"" + parent.string() +
                                    "\" can be written by other users\n";
        // The warning has to be there exactly when the archive stays inside; an unneeded one fails
        // the test as well.
        EXPECT_EQ(log.contains(warning), c.inside) << log.lines();
        EXPECT_TRUE(log.contains("INFO purivo::backup: Created backup archive: \"" + expected.string() + "\"\n"))
            << log.lines();
    }
}

TEST(BackupZip, CopyTooLargeForTheArchiveFailsAndTheCopiesStay) {
    support::TempDir dir;
    BackupManager manager = make_manager(dir.path() / "bk");
    // Placed straight into the backup directory instead of going through add_file, which would
    // have to copy all of it.
    const fs::path huge = dir.path() / "bk" / "huge";
    {
        // Sparse: 4 GiB of holes and one byte cost a block on disk.
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // One byte at offset 0xFFFFFFFF makes the file 4294967296 bytes long, one more than 32
        // bits can express.
        ASSERT_EQ(::pwrite(fd, "x", 1, 0xFFFFFFFFll), 1);
        ::close(fd);
    }
    // create_zip works from this list, so adding the path is enough to have the file packed.
    manager.backed_up.push_back(huge);
    auto archive = manager.create_zip();
    ASSERT_FALSE(archive);
    // The message names the entry relative to the backup directory, hence only "huge".
    EXPECT_TRUE(archive.error().to_string().starts_with("Failed to add to ZIP: \"huge\": "))
        << archive.error().to_string();
    EXPECT_TRUE(fs::exists(huge));
    // No archive that holds only part of the copies is left behind, beside the
    // directory or inside it.
    EXPECT_FALSE(fs::exists(dir.path() / "bk.zip"));
    EXPECT_EQ(tree_of(dir.path() / "bk"), std::vector<fs::path>{huge});
}

// Files the cleaner changes, backed up after the file layer raised their mode for the
// change, as the cleaner does: each copy is the original as it was (mode before the
// raise, set-id bits, owner, group, mtime), each archive entry records the same, and
// `unzip -X -K` restores the files from the archive alone with all of it.
TEST(BackupRestore, CopiesAndArchiveEntriesRecordTheOriginalAsItWas) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    struct Case {
        const char* name;
        std::uint32_t mode;
        uid_t uid;
        gid_t gid;
        struct timespec mtime;
    };
    // Covers a read-only file, both set-id bits, differing user and group, and a file without
    // permissions. Most times have nanoseconds, which the mirror copy must keep and the archive
    // cannot.
    const Case cases[] = {
        {"read-only.php", 0444, 65534, 65534, {1'500'000'000, 123'456'789}},
        {"setuid", 04755, 65534, 65534, {1'600'000'000, 0}},
        {"setgid", 02750, 65534, 100, {1'234'567'890, 5}},
        {"no-bits.php", 0000, 1000, 1000, {946'684'800, 999'999'999}},
    };
    support::TempDir dir;
    BackupManager manager = make_manager(dir.path() / "bk");
    const fs::path site = dir.path() / "site";
    fs::create_directory(site);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = site / c.name;
        support::write_file(path, std::string("original ") + c.name);
        // Owner first, then mode, because chown can clear set-id bits. The time comes last, as
        // writing the content had changed it.
        ASSERT_EQ(::chown(path.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        // UTIME_OMIT leaves the access time alone; only the modification time is set.
        const struct timespec times[2] = {{0, UTIME_OMIT}, c.mtime};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

        FileHandle target = FileHandle::create(path);
        // Records the file's state before anything is changed; the rewrite below gets its
        // knowledge of the original from this handle.
        ASSERT_TRUE(target.collect_stat());
        auto changed = purivo::backup::rewrite_backed_up(&manager, target, "cleaned");
        ASSERT_TRUE(changed) << changed.error().to_string();

        struct stat copy {};
        // The rewrite has already replaced the content of the source, so the comparison is with
        // the values from the table, not with the source file.
        ASSERT_EQ(::lstat(copy_of(dir.path() / "bk", path).c_str(), &copy), 0);
        EXPECT_EQ(copy.st_mode & 07777, c.mode);
        EXPECT_EQ(copy.st_uid, c.uid);
        EXPECT_EQ(copy.st_gid, c.gid);
        EXPECT_EQ(copy.st_mtim.tv_sec, c.mtime.tv_sec);
        EXPECT_EQ(copy.st_mtim.tv_nsec, c.mtime.tv_nsec);
    }
    auto archive = manager.create_zip();
    ASSERT_TRUE(archive) << archive.error().to_string();
    const auto entries = read_zip(*archive);
    // Fatal, because the loop below uses the entry's index to find its row in the table; the
    // archive keeps the order of backing up.
    ASSERT_EQ(entries.size(), std::size(cases));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(entries[i].name, (site / c.name).relative_path().string());
        EXPECT_EQ(entries[i].data, std::string("original ") + c.name);
        EXPECT_EQ(entries[i].unix_mode, S_IFREG | c.mode);
        EXPECT_EQ(entries[i].owner, (std::pair<std::uint32_t, std::uint32_t>{c.uid, c.gid}));
        // Only whole seconds: the four-byte time field has no room for the nanoseconds checked on
        // the mirror copy.
        EXPECT_EQ(entries[i].mtime, c.mtime.tv_sec);
    }

    // Returns instead of skipping, so the checks already made still count as a passed test.
    if (!fs::exists("/usr/bin/unzip")) {
        std::printf("unzip is not installed: the archive was not extracted\n");
        return;
    }
    // Extracted files come back with foreign owners and set-id bits, so the directory that
    // receives them is closed to other users.
    const fs::path staging = dir.path() / "staging";
    fs::create_directory(staging);
    ::chmod(staging.c_str(), 0700);
    fs::create_directory(dir.path() / "unzip-out");
    // -X: owner and group, -K: set-id bits.
    auto unzip = support::ChildProcess::start(
        {"/usr/bin/unzip", "-X", "-K", "-q", archive->string(), "-d", staging.string()},
        {"PATH=/usr/bin:/bin", "TZ=UTC"}, dir.path() / "unzip-out");
    // The time limit keeps an unzip that waits for input from blocking the test program.
    const auto end = unzip.wait(std::chrono::minutes(2));
    ASSERT_TRUE(end && end->exit_status == 0) << unzip.err();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Entry names are absolute paths without the slash, so extraction rebuilds the whole path
        // below the staging directory.
        const fs::path staged = staging / (site / c.name).relative_path();
        struct stat st {};
        ASSERT_EQ(::lstat(staged.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
        EXPECT_EQ(st.st_mtim.tv_sec, c.mtime.tv_sec);
        EXPECT_EQ(support::read_file(staged), std::string("original ") + c.name);
    }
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
    // A regular file now sits at the mirror's "site" level, so no directory can be made there to
    // hold the copy of a.php.
    support::write_file(copy_of(dir.path() / "bk", site), "in the way");

    FileHandle target = FileHandle::create(site / "a.php");
    ASSERT_TRUE(target.collect_stat());
    auto rewritten = purivo::backup::rewrite_backed_up(&manager, target, "clean");
    ASSERT_FALSE(rewritten);
    // The kind of the error tells a missing backup apart from a failure of the change itself.
    EXPECT_EQ(rewritten.error().kind, purivo::file::ChangeFailure::BackupFailed);
    EXPECT_TRUE(rewritten.error().to_string().starts_with("Backup failed, file left unchanged: ")) << rewritten.error().to_string();
    // Removal is bound by the same rule: without a copy the file stays.
    EXPECT_FALSE(purivo::backup::remove_backed_up(&manager, target, false, false));
    EXPECT_EQ(support::read_file(site / "a.php"), "<?php evil();");
    // The read-only mode has to be back, or never touched, even when the attempt ends early.
    EXPECT_EQ(support::permission_bits(site / "a.php"), 0444u);

    // Without backups the change goes ahead.
    ASSERT_TRUE(purivo::backup::rewrite_backed_up(nullptr, target, "clean"));
    EXPECT_EQ(support::read_file(site / "a.php"), "clean");
    // The file was read-only, yet it was rewritten; the original mode must be in place again
    // afterwards.
    EXPECT_EQ(support::permission_bits(site / "a.php"), 0444u);
}

TEST(BackupGuard, CopyIsTakenBeforeTheChange) {
    support::TempDir dir;
    BackupManager manager = make_manager(dir.path() / "bk");
    support::write_file(dir.path() / "a.php", "<?php evil(); ?>ok");
    support::write_file(dir.path() / "b.php", "<?php evil();");
    FileHandle rewritten = FileHandle::create(dir.path() / "a.php");
    FileHandle removed = FileHandle::create(dir.path() / "b.php");
    // Both handles are filled before either change, as rewrite and removal are called with a
    // handle whose state is known.
    ASSERT_TRUE(rewritten.collect_stat() && removed.collect_stat());
    ASSERT_TRUE(purivo::backup::rewrite_backed_up(&manager, rewritten, "ok"));
    ASSERT_TRUE(purivo::backup::remove_backed_up(&manager, removed, false, false));
    EXPECT_EQ(support::read_file(dir.path() / "a.php"), "ok");
    EXPECT_FALSE(fs::exists(dir.path() / "b.php"));
    // The old content in the copy proves the order: a copy taken after the rewrite would hold
    // "ok", and after the removal there would be nothing left to copy.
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
    // The link is not the last component but the one above it, so looking only at the final name
    // would miss it.
    auto refused = BackupManager::create(dir.path() / "up" / "bk");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("is a symbolic link"), std::string::npos) << refused.error().to_string();

    // A level of the mirror planted as a link.
    BackupManager planted = make_manager(dir.path() / "bk1");
    // The first component of the temporary directory's path is the topmost level of the mirror.
    // Followed, the link would put the whole tree under "elsewhere".
    fs::create_directory_symlink(elsewhere, dir.path() / "bk1" / dir.path().relative_path().begin()->string());
    auto through_link = back_up(planted, dir.path() / "site" / "a.php");
    ASSERT_FALSE(through_link);
    EXPECT_TRUE(through_link.error().to_string().starts_with("Failed to create backup parent dir: "))
        << through_link.error().to_string();

    // After: the backup directory and then a mirror level swapped for links.
    BackupManager swapped = make_manager(dir.path() / "bk2");
    ASSERT_TRUE(back_up(swapped, dir.path() / "site" / "a.php"));
    // The manager is already in use when its directory is renamed and a link takes over the old
    // name.
    fs::rename(dir.path() / "bk2", dir.path() / "bk2-held");
    fs::create_directory_symlink(elsewhere, dir.path() / "bk2");
    auto copy = back_up(swapped, dir.path() / "site" / "b.php");
    ASSERT_TRUE(copy) << copy.error().to_string();
    // The copy has to arrive in the renamed directory: the manager keeps to the directory it was
    // created with and does not look its path up again.
    EXPECT_EQ(support::read_file(copy_of(dir.path() / "bk2-held", dir.path() / "site" / "b.php")), "<?php evil2();");
    const fs::path mirror_site = copy_of(dir.path() / "bk2-held", dir.path() / "site");
    fs::rename(mirror_site, mirror_site.string() + "-moved");
    // This time the link lies inside the tree the manager does use, at a level it created itself
    // earlier. The next copy must be refused, not redirected.
    fs::create_directory_symlink(elsewhere, mirror_site);
    EXPECT_FALSE(back_up(swapped, dir.path() / "site" / "a.php"));

    // One check for all the attempts above, since each link pointed here.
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
        // The mode alone would not give the directory away; it is refused for its owner.
        auto refused = BackupManager::create(dir.path() / "theirs");
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().to_string().find("not by the running user"), std::string::npos)
            << refused.error().to_string();
        // A refused directory is left as found, not tightened to 0700 first.
        EXPECT_EQ(support::permission_bits(dir.path() / "theirs"), 0755u);
    }

    BackupManager first = make_manager(dir.path() / "bk");
    ASSERT_TRUE(back_up(first, dir.path() / "site" / "a.php"));
    // value_or turns a failure into an empty path, which then fails the comparison.
    ASSERT_EQ(first.create_zip().value_or(""), dir.path() / "bk.zip");

    support::write_file(dir.path() / "site" / "a.php", "second");
    // A second manager on the same directory stands for a later run. It starts with an empty list
    // but meets the first run's copy on disk.
    BackupManager again = make_manager(dir.path() / "bk");
    auto copy = back_up(again, dir.path() / "site" / "a.php");
    ASSERT_TRUE(copy);
    EXPECT_EQ(support::read_file(*copy), "second");
    // The first copy keeps its name and content, so the second one must have gone to another name.
    EXPECT_EQ(support::read_file(copy_of(dir.path() / "bk", dir.path() / "site" / "a.php")), "first");
    ASSERT_EQ(again.create_zip().value_or(""), dir.path() / "bk.1.zip");
    // Fatal, because the next line takes element 0 of the list.
    ASSERT_EQ(read_zip(dir.path() / "bk.zip").size(), 1u);
    EXPECT_EQ(read_zip(dir.path() / "bk.zip")[0].data, "first");
    // Holds the later run's copy, although the earlier one still lies in the same directory: the
    // archive follows the manager's own list, not the content of the tree.
    EXPECT_EQ(read_zip(dir.path() / "bk.1.zip")[0].data, "second");
}

// No room for the copy: the file is left alone, no cut copy stays behind, and with
// nothing backed up there is nothing to archive.
TEST(BackupFullDisk, NoRoomForTheCopyLeavesTheFileAlone) {
    support::TempDir dir;
    const fs::path mount = dir.path() / "fs";
    // 100 KiB against a file system of 64 KiB, so the copy has to fail partway through.
    const std::string original(100 * 1024, 'o');
    support::write_file(dir.path() / "a.php", original);
    // The callback reports as text in three lines: the outcome, the number of regular files left
    // in the backup directory and the length of the manager's list.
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
    // No report means the mount could not be made, which says nothing about the code under test.
    if (!report) GTEST_SKIP() << "no private tmpfs mount on this machine";
    EXPECT_TRUE(report->starts_with("Backup failed, file left unchanged: ")) << *report;
    EXPECT_NE(report->find("No space left on device"), std::string::npos) << *report;
    // No partial copy on disk and none on the list, so a later archive could not pick one up.
    EXPECT_TRUE(report->ends_with("\n0\n0")) << *report;
    // The source lies outside the small file system, so a rewrite would have had room to succeed;
    // only the failed backup held it back.
    EXPECT_EQ(support::read_file(dir.path() / "a.php"), original);
}

}  // namespace purivo_backup_test
