#include "scanner/walk.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filters/glob.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using scanner::walk::WalkCounts;
using scanner::walk::WalkOptions;
using scanner::walk::walk_regular_files;

struct Walked {
    std::vector<std::string> files;  // paths below the root, sorted
    std::map<std::string, off_t> sizes;
    WalkCounts counts;
};

// Walks `root` and strips it (and the separator) from every reported path.
Walked walk(const std::string& root, const WalkOptions& opts) {
    Walked out;
    out.counts = walk_regular_files(root, opts, [&](std::string_view path, const struct stat& st) {
        EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
        std::string rel(path);
        if (rel.starts_with(root + "/")) rel.erase(0, root.size() + 1);
        out.sizes[rel] = st.st_size;
        out.files.push_back(std::move(rel));
    });
    std::sort(out.files.begin(), out.files.end());
    return out;
}

std::string str(const fs::path& p) { return p.string(); }

void make_socket(const fs::path& p) {
    utils::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(p.string().size(), sizeof(addr.sun_path));
    std::strcpy(addr.sun_path, p.c_str());
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
}

filters::glob::GlobSet globs(const std::vector<std::string>& patterns) {
    auto set = filters::glob::GlobSet::build(patterns);
    EXPECT_TRUE(set.has_value());
    return set ? *set : filters::glob::GlobSet();
}

// Regular files with odd names, links and special files side by side.
class WalkTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = str(dir_.path() / "root");
        const fs::path r = root_;
        fs::create_directories(r / "sub" / "deeper");
        fs::create_directories(dir_.path() / "outside");
        support::write_file(r / "a b.php", "12345");
        support::write_file(r / "new\nline.php", "x");
        support::write_file(r / "bad\xff\xfe.php", "xy");
        support::write_file(r / "sub" / "deeper" / "f.js", "");
        support::write_file(dir_.path() / "outside" / "o.php", "outside");
        fs::create_symlink(r / "a b.php", r / "link_file");
        fs::create_symlink(dir_.path() / "outside", r / "link_dir");
        fs::create_symlink(r / "gone", r / "dangling");
        ASSERT_EQ(::mkfifo((r / "fifo").c_str(), 0644), 0);
        make_socket(r / "sock");
        // Device nodes need privileges; when they cannot be made the walk simply
        // sees one kind of special file fewer.
        if (::geteuid() == 0) ::mknod((r / "null").c_str(), S_IFCHR | 0666, makedev(1, 3));
    }

    support::TempDir dir_;
    std::string root_;
};

TEST_F(WalkTreeTest, ReportsRegularFilesOnlyAndFollowsLinksOnlyWhenAsked) {
    struct Case {
        bool follow;
        std::vector<std::string> files;
        std::uint64_t errors;
    };
    const std::vector<Case> cases = {
        {false, {"a b.php", "bad\xff\xfe.php", "new\nline.php", "sub/deeper/f.js"}, 0},
        // The dangling link is the one error.
        {true,
         {"a b.php", "bad\xff\xfe.php", "link_dir/o.php", "link_file", "new\nline.php", "sub/deeper/f.js"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.follow);
        // A FIFO that were opened would block the walk here.
        const Walked w = walk(root_, WalkOptions{.follow_symlinks = c.follow});
        EXPECT_EQ(w.files, c.files);
        EXPECT_EQ(w.counts.files, c.files.size());
        EXPECT_EQ(w.counts.errors, c.errors);
        EXPECT_EQ(w.sizes.at("a b.php"), 5);
        EXPECT_EQ(w.sizes.at("bad\xff\xfe.php"), 2);
        if (c.follow) {
            EXPECT_EQ(w.sizes.at("link_file"), 5) << "metadata of the link's target";
        }
    }
}

TEST_F(WalkTreeTest, PathsAreRootPlusRawNames) {
    std::vector<std::string> paths;
    walk_regular_files(root_ + "/", {}, [&](std::string_view p, const struct stat&) { paths.emplace_back(p); });
    EXPECT_NE(std::find(paths.begin(), paths.end(), root_ + "/sub/deeper/f.js"), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), root_ + "/bad\xff\xfe.php"), paths.end());
}

TEST_F(WalkTreeTest, PruneSets) {
    const fs::path r = root_;
    fs::create_directories(r / "cache" / "x");
    fs::create_directories(r / "sub" / "cache");
    support::write_file(r / "cache" / "x" / "c.php", "c");
    support::write_file(r / "sub" / "cache" / "d.php", "d");
    support::write_file(r / "sub" / "skip.log", "l");
    const auto logs = globs({"*.log"});
    const auto sub = globs({"*/sub"});
    const auto caches = globs({"*/cache"});
    const auto empty = filters::glob::GlobSet();
    const std::string base = "a b.php|bad\xff\xfe.php|new\nline.php|";
    struct Case {
        const char* name;
        const filters::glob::GlobSet* entries;
        const filters::glob::GlobSet* dirs;
        std::string files;  // joined by '|', in any order
    };
    const std::vector<Case> cases = {
        {"none", nullptr, nullptr, base + "cache/x/c.php|sub/cache/d.php|sub/deeper/f.js|sub/skip.log"},
        {"entry glob drops files", &logs, nullptr,
         base + "cache/x/c.php|sub/cache/d.php|sub/deeper/f.js"},
        {"entry glob prunes directories", &sub, nullptr, base + "cache/x/c.php"},
        {"directory glob at every depth", nullptr, &caches, base + "sub/deeper/f.js|sub/skip.log"},
        {"directory glob ignores files", nullptr, &logs,
         base + "cache/x/c.php|sub/cache/d.php|sub/deeper/f.js|sub/skip.log"},
        {"empty sets", &empty, &empty, base + "cache/x/c.php|sub/cache/d.php|sub/deeper/f.js|sub/skip.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Walked w = walk(root_, WalkOptions{.prune_entries = c.entries, .prune_dirs = c.dirs});
        std::vector<std::string> expected;
        for (std::size_t start = 0, bar = 0; start < c.files.size(); start = bar + 1) {
            bar = std::min(c.files.find('|', start), c.files.size());
            expected.push_back(c.files.substr(start, bar - start));
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(w.files, expected);
    }
}

TEST_F(WalkTreeTest, RootRules) {
    const auto caches = globs({"*/root"});
    // The directory prune set applies below the root only; the entry set also to it.
    EXPECT_EQ(walk(root_, WalkOptions{.prune_dirs = &caches}).files.size(), 4u);
    EXPECT_EQ(walk(root_, WalkOptions{.prune_entries = &caches}).counts.files, 0u);

    // A root that is a file is reported itself.
    std::vector<std::string> paths;
    const auto one = walk_regular_files(root_ + "/a b.php", {}, [&](std::string_view p, const struct stat&) {
        paths.emplace_back(p);
    });
    EXPECT_EQ(paths, std::vector<std::string>{root_ + "/a b.php"});
    EXPECT_EQ(one.files, 1u);

    // A root link to a directory is walked without following links below it; a
    // root link to a file is a link like any other.
    EXPECT_EQ(walk(root_ + "/link_dir", {}).files, std::vector<std::string>{"o.php"});
    EXPECT_EQ(walk(root_ + "/link_file", {}).counts.files, 0u);
    EXPECT_EQ(walk(root_ + "/link_file", WalkOptions{.follow_symlinks = true}).counts.files, 1u);

    const auto missing = walk(root_ + "/nope", {});
    EXPECT_EQ(missing.counts.files, 0u);
    EXPECT_EQ(missing.counts.errors, 1u);
}

TEST(WalkTest, LinkLoopsTerminateWithEachChainOnce) {
    support::TempDir dir;
    const fs::path r = dir.path();
    fs::create_directories(r / "a");
    fs::create_directories(r / "b");
    support::write_file(r / "a" / "f", "f");
    fs::create_symlink("..", r / "a" / "up");          // back to the root
    fs::create_symlink("../a", r / "b" / "to_a");      // a second chain into a
    fs::create_symlink(".", r / "a" / "self");         // a directory to itself
    const Walked w = walk(str(r), WalkOptions{.follow_symlinks = true});
    EXPECT_EQ(w.files, (std::vector<std::string>{"a/f", "b/to_a/f"}));
    // a/up, a/self, b/to_a/up, b/to_a/self
    EXPECT_EQ(w.counts.errors, 4u);
    EXPECT_EQ(w.counts.dirs, 4u);  // root, a, b, b/to_a
}

// Runs in a child process so that, when the tests run as root, the walk can drop to
// an unprivileged user for whom the permission bits count.
TEST(WalkTest, UnreadableDirectoryIsSkipped) {
    support::TempDir dir;
    const fs::path r = dir.path();
    fs::create_directories(r / "locked");
    fs::create_directories(r / "open");
    support::write_file(r / "locked" / "hidden.php", "x");
    support::write_file(r / "open" / "seen.php", "x");
    fs::permissions(r, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(r / "locked", fs::perms::none);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
        int code = 0;
        {
            support::LogCapture log("scanner::walk=debug");
            const Walked w = walk(str(r), {});
            if (w.files != std::vector<std::string>{"open/seen.php"}) code |= 1;
            if (w.counts.errors != 1) code |= 2;
            if (!log.contains("DEBUG scanner::walk: Skipping unreadable directory")) code |= 4;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    fs::permissions(r / "locked", fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "cannot drop root privileges";
    // 1: wrong files, 2: wrong error count, 4: no debug line.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A narrow descriptor bound makes the walk close and reopen ancestors, both through
// ".." and, for directories entered through links, by name.
TEST(WalkTest, DeepTreesUnderATightDescriptorBound) {
    support::TempDir dir;
    const fs::path r = dir.path();
    fs::path d = r / "real";
    std::vector<std::string> expected;
    std::string rel = "real";
    for (int depth = 0; depth < 12; ++depth) {
        fs::create_directories(d / "side");
        support::write_file(d / "side" / "s", "s");
        support::write_file(d / "f", "f");
        expected.push_back(rel + "/side/s");
        expected.push_back(rel + "/f");
        d /= "n";
        rel += "/n";
    }
    fs::create_symlink("real/n/n", r / "via");
    // Climbing back out of a linked directory reopens its parent by name, several
    // levels deep.
    fs::create_directories(r / "other");
    support::write_file(r / "other" / "o", "o");
    fs::create_symlink(r / "other", r / "real" / "n" / "n" / "jump");
    std::vector<std::string> with_link = expected;
    with_link.insert(with_link.end(), {"other/o", "real/n/n/jump/o", "via/jump/o"});
    expected.push_back("other/o");
    for (const auto& e : expected) {
        if (e.starts_with("real/n/n/")) with_link.push_back("via/" + e.substr(9));
    }
    std::sort(expected.begin(), expected.end());
    std::sort(with_link.begin(), with_link.end());
    for (std::size_t bound : {1u, 2u, 5u}) {
        SCOPED_TRACE(bound);
        const Walked plain = walk(str(r), WalkOptions{.max_open_dirs = bound});
        EXPECT_EQ(plain.files, expected);
        EXPECT_EQ(plain.counts.errors, 0u);
        const Walked linked = walk(str(r), WalkOptions{.follow_symlinks = true, .max_open_dirs = bound});
        EXPECT_EQ(linked.files, with_link);
        EXPECT_EQ(linked.counts.errors, 0u);
    }
}

}  // namespace
