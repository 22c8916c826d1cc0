/*
 * Opens, stats and places real files by path, checking that a path too long for one system call
 * behaves like a short one. Each test builds its tree in a temporary directory and has resolve
 * split a path into a directory descriptor and a last name, which calls such as fstatat and
 * symlinkat then take. Failures are compared as plain errno values, and the last test asks which
 * root a path really leads into.
 */
#include "scanner/path_at.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scanner/finder.hpp"
#include "support/deep_path.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace path_at = scanner::path_at;

// A read error ends the loop just as the end of the file does, so a failure shows up as missing
// text in the caller's comparison.
std::string read_all(int fd) {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// The same calls answer for a short path and for one past the kernel's limit.
TEST(PathAt, ShortAndLongPathsOpenAndStatAlike) {
    support::TempDir dir;
    struct Case {
        std::string name;
        std::string path;
    };
    // The order matters: cases[1] must be the long path for the size check below, and the lambda
    // of the first case writes the short.php that the relative case names.
    const std::vector<Case> cases = {
        {"short", [&] {
             support::write_file(dir.path() / "short.php", "short");
             return (dir.path() / "short.php").string();
         }()},
        {"5000 bytes", support::write_deep_file(dir.path(), 5000, "long.php", "long")},
        {"relative", "short.php"},
    };
    ASSERT_GE(cases[1].path.size(), 5000u);
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto at = path_at::resolve(c.path);
        ASSERT_TRUE(at) << at.error();
        // A directory descriptor is held just for paths of KERNEL_PATH_MAX bytes or more; below
        // that dir stays invalid, and dirfd() must still suit fstatat.
        EXPECT_EQ(at->dir.valid(), c.path.size() >= path_at::KERNEL_PATH_MAX);
        struct stat st {};
        EXPECT_EQ(::fstatat(at->dirfd(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));

        auto fd = path_at::open(c.path, O_RDONLY | O_NOFOLLOW);
        ASSERT_TRUE(fd) << fd.error();
        EXPECT_EQ(read_all(fd->get()), c.name == "5000 bytes" ? "long" : "short");
        // The flags passed above do not ask for close-on-exec, so open has to add it itself.
        EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);

        auto entry = scanner::finder::FileEntry::from_path(c.path, false);
        ASSERT_TRUE(entry) << entry.error().to_string();
        EXPECT_EQ(entry->inode, st.st_ino);
    }
    fs::current_path(cwd);
}

TEST(PathAt, FailuresAreTheSystemErrors) {
    support::TempDir dir;
    const std::string deep = support::write_deep_file(dir.path(), 5000, "f.php", "x");
    ASSERT_FALSE(deep.empty());
    // A directory on the way that is missing, or a file where a directory must be.
    std::string missing = deep;
    // The offset skips the root and its slash, and three bytes replace three, so the path keeps
    // its length while its first directory no longer exists.
    missing.replace(dir.path().string().size() + 1, 3, "zzz");
    EXPECT_EQ(path_at::open(missing, O_RDONLY).error(), ENOENT);
    EXPECT_EQ(path_at::open(deep + "/below", O_RDONLY).error(), ENOTDIR);
    // The explicit length 3 keeps the NUL byte inside the string; without it the path would end at
    // "a".
    EXPECT_EQ(path_at::resolve(std::string("a\0b", 3)).error(), EINVAL);
    // One name longer than a directory entry holds.
    const std::string deep_dir = deep.substr(0, deep.rfind('/'));
    EXPECT_EQ(path_at::open(deep_dir + "/" + std::string(300, 'n'), O_RDONLY).error(), ENAMETOOLONG);
}

// The escape test for paths too long to canonicalise.
TEST(PathAt, LiesWithinClimbsFromTheFileToARoot) {
    support::TempDir dir;
    const fs::path root = dir.path() / "site";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(root);
    fs::create_directories(outside / "sub");
    support::write_file(outside / "sub" / "o.php", "o");
    const std::string deep = support::write_deep_file(root, 5000, "f.php", "x");
    ASSERT_FALSE(deep.empty());
    const std::string deep_dir = deep.substr(0, deep.rfind('/'));
    // A link deep in the tree that leaves it, and one as the file's own name.
    ASSERT_EQ(::symlinkat(outside.c_str(), path_at::resolve(deep_dir + "/out")->dirfd(), "out"), 0);
    // The full path is too long for symlink, so the link is made relative to its parent's
    // descriptor. The resolved temporary lives until the statement ends, which keeps that
    // descriptor open during the call.
    ASSERT_EQ(::symlinkat((outside / "sub" / "o.php").c_str(), path_at::resolve(deep_dir + "/l.php")->dirfd(),
                          "l.php"),
              0);

    const std::vector<fs::path> site{root};
    const std::vector<fs::path> other{outside};
    EXPECT_TRUE(path_at::lies_within(deep, site));
    EXPECT_FALSE(path_at::lies_within(deep, other));
    // The text of this path begins with the site root, but its directory "out" leads elsewhere:
    // where the path ends up decides, not how it is spelled.
    EXPECT_FALSE(path_at::lies_within(deep_dir + "/out/sub/o.php", site));
    EXPECT_TRUE(path_at::lies_within(deep_dir + "/out/sub/o.php", other));
    EXPECT_FALSE(path_at::lies_within(deep_dir + "/l.php", site));
    EXPECT_FALSE(path_at::lies_within(deep_dir + "/gone.php", site));
    // A root that is a file (a single named file) holds that file only.
    const std::vector<fs::path> file_root{outside / "sub" / "o.php"};
    EXPECT_TRUE(path_at::lies_within((outside / "sub" / "o.php").string(), file_root));
    EXPECT_FALSE(path_at::lies_within(deep, file_root));
}

}  // namespace
