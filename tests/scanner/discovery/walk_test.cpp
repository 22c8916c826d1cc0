#include "scanner/discovery/walk.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "filters/glob.hpp"
#include "support/deep_path.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/unique_fd.hpp"

// The sanitizer runtime's count of heap bytes in use, present only when the code
// under test is linked with it (the test code itself may be built without it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

namespace fs = std::filesystem;
using scanner::walk::WalkCounts;
using scanner::walk::WalkOptions;
using scanner::walk::walk_regular_files;

struct Walked {
    std::vector<std::string> files;  // paths below the root, sorted
    std::map<std::string, off_t> sizes;
    WalkCounts counts;
    std::vector<std::pair<std::string, std::string>> errors;  // (path, message) as told to on_error
};

// Walks `root` and strips it (and the separator) from every reported path.
Walked walk(const std::string& root, WalkOptions opts) {
    Walked out;
    opts.on_error = [&](std::string_view path, std::string_view message) {
        out.errors.emplace_back(std::string(path), std::string(message));
    };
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
    EXPECT_EQ(walk(root_ + "/link_file", WalkOptions{.follow_symlinks = true}).counts.files, 1u);

    // A root that gives nothing to read is said to be one, never an empty walk that
    // would read as a clean one.
    const auto q = [](const std::string& p) { return "\"" + p + "\""; };
    struct Case {
        std::string root;
        std::string message;
    };
    const std::vector<Case> refused = {
        {root_ + "/link_file", "Not scanning " + q(root_ + "/link_file") +
                                   ": a symbolic link, followed only with --follow-symlinks"},
        {root_ + "/fifo", "Not scanning " + q(root_ + "/fifo") + ": not a regular file or directory"},
        {root_ + "/sock", "Not scanning " + q(root_ + "/sock") + ": not a regular file or directory"},
        {root_ + "/nope", "Cannot read scan root " + q(root_ + "/nope") + ": No such file or directory (os error 2)"},
        {root_ + "/dangling", "Cannot follow scan root " + q(root_ + "/dangling") +
                                  ": No such file or directory (os error 2)"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.root);
        const auto w = walk(c.root, {});
        EXPECT_EQ(w.counts.files, 0u);
        EXPECT_EQ(w.counts.errors, 1u);
        EXPECT_EQ(w.errors, (std::vector<std::pair<std::string, std::string>>{{c.root, c.message}}));
    }
}

TEST(WalkTest, LinkLoopsEndWithEachDirectoryWalkedOnceUnderItsOwnPath) {
    support::TempDir dir;
    const fs::path r = dir.path();
    fs::create_directories(r / "a");
    fs::create_directories(r / "b");
    support::write_file(r / "a" / "f", "f");
    fs::create_symlink("..", r / "a" / "up");          // back to the root
    fs::create_symlink("../a", r / "b" / "to_a");      // a second chain into a
    fs::create_symlink(".", r / "a" / "self");         // a directory to itself
    fs::create_symlink(r, r / "b" / "root");           // the root by its absolute path
    // Whichever order the directories list their entries in, a is reported as a.
    const Walked w = walk(str(r), WalkOptions{.follow_symlinks = true});
    EXPECT_EQ(w.files, (std::vector<std::string>{"a/f"}));
    EXPECT_EQ(w.counts.errors, 0u);
    EXPECT_EQ(w.counts.dirs, 3u);  // root, a, b
    EXPECT_TRUE(w.errors.empty());
}

// Links that part and meet again (L1/a and L1/b both lead to L2, and so on) made
// the walk take every one of the 2^depth paths; each level is entered once.
TEST(WalkTest, LinkLatticeWalksEachLevelOnce) {
    constexpr int DEPTH = 18;
    support::TempDir dir;
    const fs::path tree = dir.path() / "tree";
    fs::create_directories(tree / "sub");
    support::write_file(tree / "sub" / "s.php", "s");
    fs::create_symlink(tree / "sub", tree / "again");  // a link to a directory inside the tree
    // The lattice lies outside the tree: it is reached through links only.
    for (int level = 1; level <= DEPTH; ++level) {
        const fs::path here = dir.path() / fmt::format("L{}", level);
        fs::create_directories(here);
        support::write_file(here / "f", fmt::format("L{}", level));
        if (level < DEPTH) {
            const fs::path next = dir.path() / fmt::format("L{}", level + 1);
            fs::create_symlink(next, here / "a");
            fs::create_symlink(next, here / "b");
        }
    }
    fs::create_symlink(dir.path() / "L1", tree / "lattice");

    std::map<std::string, int> seen;  // content of each reported file: how often
    std::vector<std::string> paths;
    const auto counts = walk_regular_files(str(tree), WalkOptions{.follow_symlinks = true},
                                           [&](std::string_view path, const struct stat&) {
                                               paths.emplace_back(path);
                                               ++seen[support::read_file(std::string(path))];
                                           });
    EXPECT_EQ(counts.files, DEPTH + 1u);
    EXPECT_EQ(counts.dirs, DEPTH + 2u);  // the tree, sub and every level
    EXPECT_EQ(counts.errors, 0u);
    EXPECT_EQ(seen["s"], 1);
    for (int level = 1; level <= DEPTH; ++level) EXPECT_EQ(seen[fmt::format("L{}", level)], 1) << level;
    // The file inside the tree keeps its own path; the link to its directory adds
    // nothing.
    EXPECT_NE(std::find(paths.begin(), paths.end(), str(tree / "sub" / "s.php")), paths.end());
}

// Runs in a child process so that, when the tests run as root, the walk can drop to
// an unprivileged user for whom the permission bits count.
TEST(WalkTest, WhatCannotBeReadIsSkippedAndToldToTheErrorCallback) {
    support::TempDir dir;
    const fs::path r = dir.path();
    const auto open_perms = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;
    struct Locked {
        std::string name;
        fs::perms perms;
        std::string failed;  // the path the error names, relative to the root
        std::string message;
    };
    using P = fs::perms;
    const std::vector<Locked> locked = {
        {"none", P::none, "none", "Skipping unreadable directory"},
        // Enterable by name (a web server still reaches the files) but not listable.
        {"enter_only", P::owner_all | P::group_write | P::group_exec | P::others_write | P::others_exec, "enter_only",
         "Skipping unreadable directory"},
        // Listable, but the entries' metadata cannot be read.
        {"list_only", P::owner_all | P::group_read | P::others_read, "list_only/hidden.php",
         "Cannot read metadata of"},
    };
    fs::permissions(r, open_perms);
    fs::create_directories(r / "open");
    support::write_file(r / "open" / "seen.php", "x");
    for (const Locked& l : locked) {
        fs::create_directories(r / l.name);
        support::write_file(r / l.name / "hidden.php", "x");
        fs::permissions(r / l.name, l.perms);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
        int code = 0;
        const Walked w = walk(str(r), {});
        if (w.files != std::vector<std::string>{"open/seen.php"}) code |= 1;
        if (w.counts.errors != locked.size() || w.errors.size() != locked.size()) code |= 2;
        for (const Locked& l : locked) {
            const std::string path = str(r / l.failed);
            const bool told = std::any_of(w.errors.begin(), w.errors.end(), [&](const auto& e) {
                return e.first == path && e.second.starts_with(l.message + " \"" + path + "\": Permission denied");
            });
            if (!told) code |= 4;
        }
        {
            // Without a callback the walk only logs them.
            support::LogCapture log("scanner::walk=debug");
            walk_regular_files(str(r), {}, [](std::string_view, const struct stat&) {});
            if (!log.contains("DEBUG scanner::walk: Skipping unreadable directory")) code |= 8;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (const Locked& l : locked) fs::permissions(r / l.name, fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "cannot drop root privileges";
    // 1: wrong files, 2: wrong error count, 4: an error not told, 8: no debug line.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A narrow descriptor bound makes the walk close and reopen ancestors, both through
// ".." and, for directories entered through links, by name.
TEST(WalkTest, DeepTreesUnderATightDescriptorBound) {
    support::TempDir dir;
    const fs::path r = dir.path() / "tree";
    // A chain of directories 12 deep, each with a side branch, below `top`; its
    // files as paths relative to `top`.
    const auto chain = [](const fs::path& top) {
        std::vector<std::string> files;
        fs::path d = top;
        std::string rel;
        for (int depth = 0; depth < 12; ++depth) {
            fs::create_directories(d / "side");
            support::write_file(d / "side" / "s", "s");
            support::write_file(d / "f", "f");
            files.push_back(rel + "side/s");
            files.push_back(rel + "f");
            d /= "n";
            rel += "n/";
        }
        return files;
    };
    std::vector<std::string> expected;
    for (const auto& f : chain(r / "real")) expected.push_back("real/" + f);
    fs::create_directories(r / "other");
    support::write_file(r / "other" / "o", "o");
    expected.push_back("other/o");
    // The linked directories lie outside the tree, so the walk enters them through
    // the links, and deep inside them under the same bound.
    std::vector<std::string> with_link = expected;
    for (const auto& f : chain(dir.path() / "elsewhere")) with_link.push_back("via/" + f);
    fs::create_symlink(dir.path() / "elsewhere", r / "via");
    fs::create_directories(dir.path() / "far");
    support::write_file(dir.path() / "far" / "o", "o");
    fs::create_symlink(dir.path() / "far", r / "real" / "n" / "n" / "jump");
    with_link.push_back("real/n/n/jump/o");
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

// Everything a walk tells, in the order it tells it: "file <path> <size> <inode>",
// "error <path>: <message>", and last its counts.
std::vector<std::string> transcript_of_walk(const std::string& root, WalkOptions opts, WalkCounts& counts) {
    std::vector<std::string> told;
    opts.on_error = [&](std::string_view path, std::string_view message) {
        told.push_back(fmt::format("error {}: {}", path, message));
    };
    counts = walk_regular_files(root, opts, [&](std::string_view path, const struct stat& st) {
        told.push_back(fmt::format("file {} {} {}", path, st.st_size, st.st_ino));
    });
    told.push_back(fmt::format("counts {} {} {}", counts.files, counts.dirs, counts.errors));
    return told;
}

// Readers beside the walk only make its metadata calls early: on a tree with links,
// loops, special files, unreadable directories and a path beyond the kernel's
// length, every reader count tells the same files and errors in the same order as
// the walk alone, under any descriptor bound. Runs in a child process so that, when
// the tests run as root, the walk can drop to a user for whom the permission bits
// count.
TEST(WalkTest, ReadersBesideTheWalkChangeNothingItTells) {
    support::TempDir dir;
    const fs::path r = dir.path() / "tree";
    const auto open_perms = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(dir.path(), open_perms);
    for (int d = 0; d < 3; ++d) {
        const fs::path sub = r / fmt::format("d{}", d);
        fs::create_directories(sub / "inner");
        for (int f = 0; f < 40; ++f) {
            support::write_file(sub / fmt::format("f{}.php", f), std::string(static_cast<std::size_t>(f), 'x'));
            if (f % 10 == 0) fs::create_directories(sub / fmt::format("sub{}", f));
        }
        support::write_file(sub / "inner" / "i.js", "inner");
    }
    // Files beside the links, so that readers reach some links before the walk does.
    for (int f = 0; f < 10; ++f) support::write_file(r / fmt::format("r{}.php", f), "r");
    fs::create_directories(dir.path() / "outside");
    support::write_file(dir.path() / "outside" / "o.php", "outside");
    fs::create_symlink(r / "d0" / "f1.php", r / "link_file");
    fs::create_symlink(dir.path() / "outside", r / "link_dir");
    fs::create_symlink(dir.path() / "outside", r / "d1" / "link_dir_again");
    fs::create_symlink("..", r / "d2" / "up");
    fs::create_symlink(r / "gone", r / "dangling");
    ASSERT_EQ(::mkfifo((r / "fifo").c_str(), 0644), 0);
    fs::create_directories(r / "deep");
    ASSERT_FALSE(support::write_deep_file(r / "deep", 4300, "leaf.php", "deep").empty());
    // More subdirectories than readers keep listed ahead, nested, some pruned; and one
    // directory large enough that several readers share its entries.
    for (int w = 0; w < 150; ++w) {
        const fs::path sub = r / "wide" / fmt::format("w{}", w);
        fs::create_directories(sub / "n" / "m");
        support::write_file(sub / "a.php", "a");
        support::write_file(sub / "n" / "b.php", "bb");
        if (w % 7 == 0) support::write_file(sub / "n" / "m" / "c.js", "ccc");
    }
    // Its names take more than one piece of the listing, and subdirectories among them
    // close and reopen it under the tight bounds.
    fs::create_directories(r / "large");
    for (int f = 0; f < 3000; ++f) {
        support::write_file(r / "large" / fmt::format("l{}-{}.php", f, std::string(40, 'p')), "l");
        if (f % 1000 == 999) {
            fs::create_directories(r / "large" / fmt::format("s{}", f));
            support::write_file(r / "large" / fmt::format("s{}", f) / "in.php", "s");
        }
    }
    // Enough entries that readers reach some of them before the walk does.
    constexpr int LOCKED_FILES = 30;
    for (const char* locked : {"none", "list_only"}) {
        fs::create_directories(r / locked);
        for (int f = 0; f < LOCKED_FILES; ++f) support::write_file(r / locked / fmt::format("h{}.php", f), "x");
    }
    fs::permissions(r / "none", fs::perms::none);
    fs::permissions(r / "list_only", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
        int code = 0;
        // A file pattern and a directory's, which the readers learn when a directory is listed.
        const auto pruned = globs({"*/f3*.php", "*/d1/sub10", "*/wide/w1?/n/b.php"});
        const auto pruned_dirs = globs({"*/wide/w2*/n", "*/wide/w3?"});
        for (const bool follow : {false, true}) {
            for (const std::size_t bound : {std::size_t{1}, std::size_t{3}, scanner::walk::DEFAULT_MAX_OPEN_DIRS}) {
                const WalkOptions base{.follow_symlinks = follow,
                                       .prune_entries = &pruned,
                                       .prune_dirs = &pruned_dirs,
                                       .max_open_dirs = bound};
                WalkCounts counts;
                const std::vector<std::string> alone = transcript_of_walk(str(r), base, counts);
                // The unreadable directory, each entry of the one that cannot be
                // searched, and with links the dangling one.
                if (counts.errors != 1u + LOCKED_FILES + (follow ? 1u : 0u)) code |= 1;
                for (const std::size_t readers : {1u, 3u, 7u}) {
                    WalkOptions with = base;
                    with.read_ahead_threads = readers;
                    if (transcript_of_walk(str(r), with, counts) != alone) {
                        std::fprintf(stderr, "follow %d, bound %zu, readers %zu: not what the walk alone told\n",
                                     follow, bound, readers);
                        code |= 2;
                    }
                }
            }
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    fs::permissions(r / "none", fs::perms::owner_all);
    fs::permissions(r / "list_only", fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "cannot drop root privileges";
    // 1: the walk alone did not meet the errors the tree holds; 2: readers changed
    // what the walk told.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Under a descriptor limit that readers listing ahead would use up, they keep to their
// share and leave the rest to the walk: with readers the walk tells what it tells
// alone, and misses no directory. In a child process, so that the limit stays there.
TEST(WalkTest, ReadersUnderALowDescriptorLimitMissNothing) {
    support::TempDir dir;
    const fs::path r = dir.path() / "tree";
    for (int d = 0; d < 120; ++d) {
        const fs::path sub = r / fmt::format("d{:03}", d);
        fs::create_directories(sub / "s" / "t");
        support::write_file(sub / "a.php", "a");
        support::write_file(sub / "s" / "b.php", "b");
        support::write_file(sub / "s" / "t" / "c.php", "c");
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        WalkCounts counts;
        const std::vector<std::string> alone = transcript_of_walk(str(r), WalkOptions{}, counts);
        std::size_t open = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open;
        // A little room beyond what is open: the walk needs a few, readers would take many.
        const rlim_t room = static_cast<rlim_t>(open + 40);
        const struct rlimit low {room, room};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(10);
        int code = counts.errors == 0 && counts.files == 360 ? 0 : 1;
        for (const std::size_t readers : {1u, 3u, 7u}) {
            if (transcript_of_walk(str(r), WalkOptions{.read_ahead_threads = readers}, counts) != alone) code |= 2;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 1: the walk alone went wrong; 2: readers changed what it told; 10: no limit set.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Stopped anywhere, with readers listing directories ahead of it, the walk has told
// exactly the first files of the whole walk, in its order, and closes every
// directory the readers opened for it.
TEST(WalkTest, InterruptedWalkTellsAPrefixAndKeepsNoDescriptor) {
    support::TempDir dir;
    for (int d = 0; d < 100; ++d) {
        const fs::path sub = dir.path() / fmt::format("d{}", d);
        fs::create_directories(sub / "inner");
        for (int f = 0; f < 5; ++f) support::write_file(sub / fmt::format("f{}", f), "f");
        support::write_file(sub / "inner" / "i", "i");
    }
    const auto files_of = [&](WalkOptions opts) {
        std::vector<std::string> told;
        const auto counts = walk_regular_files(str(dir.path()), opts, [&](std::string_view path, const struct stat&) {
            told.emplace_back(path);
        });
        EXPECT_EQ(counts.files, told.size());
        return told;
    };
    const std::vector<std::string> whole = files_of(WalkOptions{});
    ASSERT_EQ(whole.size(), 600u);
    const std::size_t fds_before = open_descriptors();
    for (const int stop_after : {0, 1, 7, 40, 333, 599}) {
        SCOPED_TRACE(stop_after);
        int asked = 0;
        const auto told = files_of(WalkOptions{.interrupted = [&] { return ++asked > stop_after; },
                                               .read_ahead_threads = 3});
        ASSERT_LE(told.size(), whole.size());
        EXPECT_TRUE(std::equal(told.begin(), told.end(), whole.begin()));
        EXPECT_EQ(open_descriptors(), fds_before);
    }
}

// Files and directories removed while the walk runs (after readers may have listed
// or read them) only go missing: nothing is told as unreadable, every file told
// existed, and the untouched part of the tree is told whole.
TEST(WalkTest, WhatVanishesDuringTheWalkIsOnlyMissing) {
    support::TempDir dir;
    std::vector<std::string> kept;
    for (int d = 0; d < 40; ++d) {
        const fs::path sub = dir.path() / fmt::format("d{:02}", d);
        fs::create_directories(sub / "inner");
        for (int f = 0; f < 20; ++f) support::write_file(sub / fmt::format("f{}", f), "f");
        support::write_file(sub / "inner" / "i", "i");
        if (d % 2 == 0) {
            for (int f = 0; f < 20; ++f) kept.push_back(str(sub / fmt::format("f{}", f)));
            kept.push_back(str(sub / "inner" / "i"));
        }
    }
    std::sort(kept.begin(), kept.end());
    for (const std::size_t readers : {0u, 3u}) {
        SCOPED_TRACE(readers);
        // Each odd directory goes, with what is in it, the moment a file of the one
        // before it is told.
        std::vector<std::string> told;
        std::vector<std::string> errors;
        const auto counts = walk_regular_files(
            str(dir.path()),
            WalkOptions{.on_error = [&](std::string_view, std::string_view message) { errors.emplace_back(message); },
                        .read_ahead_threads = readers},
            [&](std::string_view path, const struct stat&) {
                told.emplace_back(path);
                const fs::path parent = fs::path(path).parent_path();
                const std::string name = parent.filename().string();
                if (name.size() == 3 && name[0] == 'd' && std::stoi(name.substr(1)) % 2 == 0) {
                    std::error_code ec;
                    fs::remove_all(parent.parent_path() / fmt::format("d{:02}", std::stoi(name.substr(1)) + 1), ec);
                }
            });
        EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors[0]);
        EXPECT_EQ(counts.files, told.size());
        std::sort(told.begin(), told.end());
        EXPECT_TRUE(std::includes(told.begin(), told.end(), kept.begin(), kept.end()));
        // Made again for the next round.
        for (int d = 1; d < 40; d += 2) {
            const fs::path sub = dir.path() / fmt::format("d{:02}", d);
            fs::create_directories(sub / "inner");
            for (int f = 0; f < 20; ++f) support::write_file(sub / fmt::format("f{}", f), "f");
            support::write_file(sub / "inner" / "i", "i");
        }
    }
}

// Heap bytes in use (the sanitizer's own count in a sanitizer build).
std::size_t heap_in_use() {
    if (__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Hard links to one file named by their number and padded to `name_len` bytes in
// `dir`, so that a fixture costs directory entries only: numbers [first, first + count),
// every thousandth (from the 500th) a subdirectory holding the one file "inner".
void link_numbered(const fs::path& dir, std::uint32_t first, std::uint32_t count, std::size_t name_len,
                   const fs::path& target) {
    for (std::uint32_t i = first; i < first + count; ++i) {
        std::string name = fmt::format("{:06}", i);
        name.resize(name_len, 'n');
        if (i % 1000 == 500) {
            fs::create_directories(dir / name);
            ASSERT_EQ(::link(target.c_str(), (dir / name / "inner").c_str()), 0);
        } else {
            ASSERT_EQ(::link(target.c_str(), (dir / name).c_str()), 0);
        }
    }
}

// The numbers of a tree made by link_numbered in the walk's order: each directory's
// entries in the order it lists them, a subdirectory "sub" walked where it is listed.
void numbers_in_walk_order(const fs::path& dir, std::vector<std::uint32_t>& out) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
        if (name == "sub") {
            numbers_in_walk_order(dir / name, out);
        } else if (name != "shell.php") {
            out.push_back(static_cast<std::uint32_t>(std::stoul(name.substr(0, 6))));
        }
    }
}

// A walk holds a bounded part of the tree in memory whatever its shape: a chain of
// thousands of directories costs a little per level (not its whole path and place
// per level), one directory of many long names is read a piece at a time, a chain of
// such directories keeps a piece of only a few of them, and what readers list ahead
// keeps to its budget. The heap is sampled as each file is told, and everything is
// still told, in the walk's order.
TEST(WalkTest, DeepChainsAndHugeDirectoriesHoldBoundedMemory) {
    constexpr std::size_t READ_AHEAD = 2 << 20;
    constexpr std::size_t LISTINGS = 64 << 10;
    enum class Shape : std::uint8_t { Chain, Flat, WideChain };
    struct Case {
        const char* what;
        Shape shape;
        std::size_t readers;
        std::size_t max_open_dirs = scanner::walk::DEFAULT_MAX_OPEN_DIRS;
    };
    // A chain of 5,000 one-byte directories; one of 600 of 200-byte names; 20,000 names
    // of 250 bytes in one directory; 40 nested directories of 300 such names each.
    const Case cases[] = {
        {"a chain of one-byte directories, readers", Shape::Chain, 3},
        {"a chain of 200-byte directories, readers", Shape::Chain, 3},
        {"one directory of long names", Shape::Flat, 0},
        {"the same, readers", Shape::Flat, 3},
        {"the same, readers, reopened after each subdirectory", Shape::Flat, 3, 1},
        {"nested directories of long names", Shape::WideChain, 0},
        {"the same, readers, reopened after each subdirectory", Shape::WideChain, 3, 1},
    };
    struct Tree {
        std::optional<support::TempDir> dir;
        std::optional<support::DirChain> chain;
        std::vector<std::uint32_t> numbers;  // in the walk's order
        std::size_t depth = 0;               // of the chain
        std::size_t name_len = 0;
    };
    // Made once for the rows that walk it.
    Tree trees[4];
    std::size_t chains_made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree* tree = nullptr;
        if (c.shape == Shape::Chain) {
            tree = &trees[chains_made];
            tree->dir.emplace();
            tree->depth = chains_made == 0 ? 5'000 : 600;
            tree->name_len = chains_made == 0 ? 1 : 200;
            tree->chain.emplace(tree->dir->path(), tree->depth, std::string(tree->name_len, 'd'));
            ++chains_made;
        } else {
            tree = &trees[c.shape == Shape::Flat ? 2 : 3];
            if (!tree->dir) {
                tree->dir.emplace();
                tree->name_len = 250;
                const fs::path one = tree->dir->path() / "one";
                support::write_file(one, "x");
                fs::path level = tree->dir->path() / "top";
                fs::create_directories(level);
                if (c.shape == Shape::Flat) {
                    link_numbered(level, 0, 20'000, tree->name_len, one);
                } else {
                    tree->depth = 40;
                    for (std::uint32_t d = 0; d < tree->depth; ++d) {
                        link_numbered(level, d * 1000, 300, tree->name_len, one);
                        level /= "sub";
                        fs::create_directories(level);
                    }
                    support::write_file(level / "shell.php", "x");
                }
                ::unlink(one.c_str());
                numbers_in_walk_order(tree->dir->path() / "top", tree->numbers);
            }
        }
        std::vector<std::uint32_t> told;
        told.reserve(tree->numbers.size());
        bool shell_told = false;
        const std::size_t before = heap_in_use();
        std::size_t peak = 0;
        const WalkCounts counts = walk_regular_files(
            str(tree->dir->path()),
            WalkOptions{.max_open_dirs = c.max_open_dirs,
                        .read_ahead_threads = c.readers,
                        .read_ahead_bytes = READ_AHEAD,
                        .listing_bytes = LISTINGS},
            [&](std::string_view path, const struct stat&) {
                peak = std::max(peak, heap_in_use());
                const fs::path p{std::string(path)};
                if (p.filename() == "shell.php") {
                    shell_told = true;
                } else {
                    const std::string n = (p.filename() == "inner" ? p.parent_path() : p).filename().string();
                    told.push_back(static_cast<std::uint32_t>(std::stoul(n.substr(0, 6))));
                }
            });
        EXPECT_EQ(counts.errors, 0u);
        EXPECT_EQ(told, tree->numbers);
        if (c.shape != Shape::Flat) {
            EXPECT_TRUE(shell_told);
        }
        if (c.shape == Shape::Chain) {
            EXPECT_EQ(counts.dirs, tree->depth + 1);
        }
        // A little per level, the readers' budget and a few buffers and pieces.
        const std::size_t bound =
            (2u << 20) + (c.readers != 0 ? READ_AHEAD : 0) + (tree->depth + 1) * (1024 + 4 * tree->name_len);
        EXPECT_LT(peak - std::min(peak, before), bound) << "peak " << peak << ", before " << before;
    }
}

// Interrupted with readers still at work, the walk ends and leaves no thread behind
// reading a directory it has closed (the sanitizer build tells).
TEST(WalkTest, InterruptedWalkWithReadersEndsAtOnce) {
    support::TempDir dir;
    for (int f = 0; f < 300; ++f) support::write_file(dir.path() / fmt::format("f{}", f), "f");
    int asked = 0;
    std::uint64_t seen = 0;
    const auto counts = walk_regular_files(
        str(dir.path()), WalkOptions{.interrupted = [&] { return ++asked > 5; }, .read_ahead_threads = 3},
        [&](std::string_view, const struct stat&) { ++seen; });
    EXPECT_EQ(counts.files, seen);
    EXPECT_LE(seen, 5u);
}

}  // namespace
