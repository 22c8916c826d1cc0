#include "scanner/pipeline/root_escape.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "scanner/finder.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace root_escape_test {

namespace fs = std::filesystem;
using scanner::finder::FileEntry;
using scanner::root_escape::lies_within;
using scanner::root_escape::lies_within_by_canonical;
using scanner::root_escape::open_within;

// The identity that the batch step gives an entry (metadata following links); none
// for a path that does not exist.
struct Identity {
    std::uint64_t dev = 0;
    std::uint64_t inode = 0;
};
Identity identity_of(const fs::path& path) {
    auto entry = FileEntry::from_path(path.string(), true);
    return entry ? Identity{entry->dev, entry->inode} : Identity{};
}

// Asks the question both ways the prescan does, and checks that the answer is the one
// of canonicalising the whole path. A file handed over opened must be the entry's,
// readable, and only ever one that lies within. `opened` tells whether it was.
bool within(const fs::path& path, const std::vector<fs::path>& roots, Identity id, bool* opened = nullptr) {
    const bool full = lies_within_by_canonical(path.string(), roots);
    const auto tested = open_within(path.string(), id.dev, id.inode, roots);
    EXPECT_EQ(tested.inside, full) << path;
    if (tested.file) {
        EXPECT_TRUE(tested.inside) << path;
        struct stat st {};
        EXPECT_EQ(::fstat(tested.file.get(), &st), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_dev), id.dev) << path;
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_ino), id.inode) << path;
        EXPECT_EQ(st.st_ino, tested.st.st_ino) << path;
        char byte = 0;
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(::pread(tested.file.get(), &byte, 1, 0), 1) << path;
        }
    }
    if (opened != nullptr) *opened = tested.file.valid();
    const bool quick = lies_within(path.string(), id.dev, id.inode, roots);
    EXPECT_EQ(quick, full) << path;
    return quick;
}
bool within(const fs::path& path, const std::vector<fs::path>& roots, bool* opened = nullptr) {
    return within(path, roots, identity_of(path), opened);
}

// site/ is the scan root; elsewhere/ lies beside it, and "site2" shares its text prefix.
struct Tree {
    support::TempDir tmp;
    fs::path base = fs::canonical(tmp.path());
    fs::path site = base / "site";
    fs::path elsewhere = base / "elsewhere";

    Tree() {
        fs::create_directories(site / "sub" / "deep");
        fs::create_directories(elsewhere / "sub");
        fs::create_directories(base / "site2");
        for (const auto& f : {site / "a.php", site / "sub" / "b.php", site / "sub" / "deep" / "c.php",
                              elsewhere / "secret.php", elsewhere / "sub" / "b.php", base / "site2" / "x.php"}) {
            support::write_file(f, "<?php echo 1;");
        }
        fs::create_symlink(site / "sub" / "b.php", site / "link_in.php");
        fs::create_symlink("../elsewhere/secret.php", site / "link_out.php");
        fs::create_symlink(base / "site2" / "x.php", site / "link_prefix.php");
        fs::create_symlink("sub", site / "dir_in");
        fs::create_symlink(elsewhere, site / "dir_out");
        fs::create_symlink("dir_in", site / "dir_chain");
        fs::create_symlink("missing.php", site / "dangling.php");
        fs::create_symlink(site, base / "site_link");
    }
};

TEST(RootEscape, AnswersAsCanonicalisingTheWholePath) {
    const Tree t;
    const std::vector<fs::path> site = {t.site};
    const std::vector<fs::path> sub_only = {t.site / "sub"};
    const std::vector<fs::path> one_file = {t.site / "a.php"};
    const std::vector<fs::path> nested = {t.site, t.site / "sub"};
    const std::vector<fs::path> two = {t.site / "sub", t.elsewhere};
    const std::vector<fs::path> trailing = {fs::path(t.site.string() + "/")};
    struct Case {
        const char* name;
        fs::path path;
        const std::vector<fs::path>* roots;
        bool inside;
        bool opens;  // the test's own open proved it, so the file comes back opened
    };
    const std::vector<Case> cases = {
        {"plain file", t.site / "a.php", &site, true, true},
        {"plain file two levels down", t.site / "sub" / "deep" / "c.php", &site, true, true},
        {"file link inside", t.site / "link_in.php", &site, true, false},
        {"file link outside", t.site / "link_out.php", &site, false, false},
        {"file link to a sibling with the root's prefix", t.site / "link_prefix.php", &site, false, false},
        {"dangling link", t.site / "dangling.php", &site, false, false},
        {"directory link inside", t.site / "dir_in" / "b.php", &site, true, true},
        {"directory link outside", t.site / "dir_out" / "secret.php", &site, false, false},
        {"chain of directory links", t.site / "dir_chain" / "deep" / "c.php", &site, true, true},
        {"directory below a directory link outside", t.site / "dir_out" / "sub" / "b.php", &site, false, false},
        {"dot-dot staying inside", t.site / "sub" / ".." / "a.php", &site, true, true},
        {"dot-dot leaving the root", t.site / "sub" / ".." / ".." / "elsewhere" / "secret.php", &site, false, false},
        {"dot-dot after a directory link goes up from its target",
         t.site / "dir_out" / ".." / "site" / "a.php", &site, true, true},
        {"dot component", t.site / "." / "sub" / "b.php", &site, true, true},
        {"doubled separators", fs::path(t.site.string() + "//sub//b.php"), &site, true, true},
        {"root requested through a link", t.base / "site_link" / "sub" / "b.php", &site, true, true},
        {"outside link reached through the root's link", t.base / "site_link" / "dir_out" / "secret.php", &site,
         false, false},
        {"missing file", t.site / "sub" / "gone.php", &site, false, false},
        {"missing directory", t.site / "nowhere" / "x.php", &site, false, false},
        {"a file taken for a directory", t.site / "a.php" / "x.php", &site, false, false},
        {"narrower root: outside it", t.site / "a.php", &sub_only, false, false},
        {"narrower root: reached through a link", t.site / "dir_in" / "deep" / "c.php", &sub_only, true, true},
        {"root that is the file itself", t.site / "a.php", &one_file, true, true},
        {"root that is another file", t.site / "sub" / "b.php", &one_file, false, false},
        {"nested roots", t.site / "sub" / "deep" / "c.php", &nested, true, true},
        {"second of two roots", t.site / "dir_out" / "secret.php", &two, true, true},
        {"same name under another root", t.elsewhere / "sub" / "b.php", &two, true, true},
        {"root with a trailing separator", t.site / "sub" / "b.php", &trailing, true, true},
        {"sibling with the root's prefix", t.base / "site2" / "x.php", &site, false, false},
    };
    // Twice: the second pass is served by the directories cached in the first.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (pass == 0 ? " (first)" : " (cached)"));
            bool opened = false;
            EXPECT_EQ(within(c.path, *c.roots, &opened), c.inside) << c.path;
            EXPECT_EQ(opened, c.opens) << c.path;
        }
    }
}

TEST(RootEscape, AnEntryWithoutIdentityOrARelativePathGetsTheFullTest) {
    const Tree t;
    const std::vector<fs::path> site = {t.site};
    EXPECT_TRUE(within(t.site / "a.php", site, Identity{}));
    EXPECT_FALSE(within(t.site / "link_out.php", site, Identity{}));
    // A relative path means what it means from the working directory.
    const fs::path cwd = fs::current_path();
    fs::current_path(t.site);
    EXPECT_TRUE(within("sub/b.php", site));
    EXPECT_FALSE(within("dir_out/secret.php", site));
    fs::current_path(cwd);
}

// Another file at the path than the one discovered: the full test decides, and the
// open that follows refuses it.
TEST(RootEscape, AFileReplacedSinceDiscoveryIsAskedInFull) {
    const Tree t;
    const std::vector<fs::path> site = {t.site};
    const fs::path file = t.site / "sub" / "b.php";
    ASSERT_TRUE(within(file, site));
    const Identity before = identity_of(file);
    fs::remove(file);
    support::write_file(file, "<?php echo 2;");
    EXPECT_TRUE(within(file, site, before));
    // Made while the file exists, so that it cannot take over its inode number.
    const Identity second = identity_of(file);
    support::write_file(t.site / "fresh.php", "<?php echo 3;");
    fs::rename(t.site / "fresh.php", file);
    bool opened = true;
    EXPECT_TRUE(within(file, site, second, &opened));
    EXPECT_FALSE(opened) << "another inode is never handed over";
    fs::remove(file);
    EXPECT_FALSE(within(file, site, before));
}

// A link put where a discovered file was: answered for the link's target, and the
// target is never handed over opened, whether it lies inside or out.
TEST(RootEscape, AFileSwappedForALinkIsAskedInFullAndNotOpened) {
    const Tree t;
    const std::vector<fs::path> site = {t.site};
    struct Case {
        const char* name;
        fs::path target;
        bool inside;
    };
    const std::vector<Case> cases = {
        {"link to a file inside", t.site / "sub" / "b.php", true},
        {"link to a file outside", t.elsewhere / "secret.php", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = t.site / "swapped.php";
        support::write_file(file, "<?php echo 3;");
        ASSERT_TRUE(within(file, site));  // its directory is cached now
        for (const bool identity_after : {false, true}) {
            const Identity before = identity_of(file);
            fs::remove(file);
            fs::create_symlink(c.target, file);
            // Discovery after the swap gives the target's identity (metadata follows links).
            const Identity id = identity_after ? identity_of(file) : before;
            bool opened = true;
            EXPECT_EQ(within(file, site, id, &opened), c.inside);
            EXPECT_FALSE(opened);
            fs::remove(file);
            support::write_file(file, "<?php echo 3;");
        }
        fs::remove(file);
    }
}

// A FIFO in a discovered file's place is opened without waiting for a writer. Under
// another inode it is not handed over; under the discovered one (an inode number
// reused) it is, for the reader to refuse as not a regular file.
TEST(RootEscape, AFifoInTheFilesPlaceDoesNotBlockTheOpen) {
    const Tree t;
    const std::vector<fs::path> site = {t.site};
    const fs::path file = t.site / "sub" / "b.php";
    const Identity before = identity_of(file);
    ASSERT_TRUE(within(file, site, before));
    const fs::path fresh = t.site / "sub" / "fresh";
    ASSERT_EQ(::mkfifo(fresh.c_str(), 0600), 0);
    fs::rename(fresh, file);

    bool opened = true;
    EXPECT_TRUE(within(file, site, before, &opened));
    EXPECT_FALSE(opened);

    struct stat fifo {};
    ASSERT_EQ(::stat(file.c_str(), &fifo), 0);
    const auto tested = open_within(file.string(), static_cast<std::uint64_t>(fifo.st_dev),
                                    static_cast<std::uint64_t>(fifo.st_ino), site);
    EXPECT_TRUE(tested.inside);
    ASSERT_TRUE(tested.file.valid());
    EXPECT_TRUE(S_ISFIFO(tested.st.st_mode));
}

// A directory that was inside when it was cached and is then swapped for a link out of
// the root, or moved out of the root with a link left in its place, must not keep its
// cached answer: whether discovery saw the file before or after the swap, and whether
// this thread or another one cached it.
TEST(RootEscape, ADirectorySwappedAfterItWasCachedIsNotTrusted) {
    struct Case {
        const char* name;
        bool move_out;        // move the directory out and link to it, else link to another directory
        bool identity_after;  // discovery ran after the swap
        bool cached_elsewhere;
    };
    const std::vector<Case> cases = {
        {"linked elsewhere, discovered before", false, false, false},
        {"linked elsewhere, discovered after", false, true, false},
        {"moved out, discovered before", true, false, false},
        {"moved out, discovered after", true, true, false},
        {"linked elsewhere, cached on another thread", false, false, true},
        {"moved out, cached on another thread", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Tree t;
        const std::vector<fs::path> site = {t.site};
        const fs::path file = t.site / "sub" / "b.php";
        const Identity before = identity_of(file);
        const auto cache_them = [&] {
            EXPECT_TRUE(within(file, site, before));
            EXPECT_TRUE(within(t.site / "sub" / "deep" / "c.php", site));
        };
        if (c.cached_elsewhere) {
            std::thread(cache_them).join();
        } else {
            cache_them();
        }
        if (c.move_out) {
            fs::rename(t.site / "sub", t.elsewhere / "moved");
            fs::create_symlink(t.elsewhere / "moved", t.site / "sub");
        } else {
            fs::rename(t.site / "sub", t.site / "old_sub");
            fs::create_symlink(t.elsewhere / "sub", t.site / "sub");
        }
        const Identity id = c.identity_after ? identity_of(file) : before;
        bool opened = true;
        EXPECT_FALSE(within(file, site, id, &opened));
        EXPECT_FALSE(opened) << "nothing outside the root is opened for reading";
        EXPECT_FALSE(within(file, site, id));
        EXPECT_FALSE(within(t.site / "sub" / "deep" / "c.php", site, &opened));
        EXPECT_FALSE(opened);
        // Put back, the directory is inside again.
        fs::remove(t.site / "sub");
        fs::rename(c.move_out ? t.elsewhere / "moved" : t.site / "old_sub", t.site / "sub");
        EXPECT_TRUE(within(file, site));
    }
}

// A directory is resolved from its parent's cached form and one look at its own name;
// that name turning into a link after the parent was resolved is seen at once.
TEST(RootEscape, ADirectoryThatBecameALinkBelowACachedParentIsFollowed) {
    const Tree t;
    const std::vector<fs::path> site = {t.site};
    EXPECT_TRUE(within(t.site / "sub" / "b.php", site));  // caches site/sub
    fs::rename(t.site / "sub" / "deep", t.site / "old_deep");
    fs::create_symlink(t.elsewhere / "sub", t.site / "sub" / "deep");
    bool opened = true;
    EXPECT_FALSE(within(t.site / "sub" / "deep" / "b.php", site, &opened));
    EXPECT_FALSE(opened);
    // A link that stays inside is followed to where it leads, and the file opened there.
    fs::remove(t.site / "sub" / "deep");
    fs::create_symlink(t.site / "old_deep", t.site / "sub" / "deeper");
    EXPECT_TRUE(within(t.site / "sub" / "deeper" / "c.php", site, &opened));
    EXPECT_TRUE(opened);
}

// Past the levels derived at once, the rest of a deep path is resolved in full; a
// link among the derived levels is still followed.
TEST(RootEscape, ADeepTreeIsAnsweredAtEveryDepth) {
    const Tree t;
    const std::vector<fs::path> site = {t.site};
    fs::path dir = t.site;
    std::vector<fs::path> files;
    for (int level = 0; level < 80; ++level) {
        dir /= "d";
        fs::create_directories(dir);
        if (level % 20 == 19) {
            files.push_back(dir / "f.php");
            support::write_file(files.back(), "x");
        }
    }
    fs::create_symlink(t.elsewhere, dir / "out");
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        bool opened = false;
        EXPECT_TRUE(within(*it, site, &opened)) << *it;
        EXPECT_TRUE(opened) << *it;
    }
    EXPECT_FALSE(within(dir / "out" / "sub" / "b.php", site));
}

// The cached directories belong to the roots they were judged against.
TEST(RootEscape, ChangingTheRootsDropsTheCachedAnswers) {
    const Tree t;
    const fs::path file = t.site / "sub" / "b.php";
    EXPECT_TRUE(within(file, {t.site}));
    EXPECT_FALSE(within(file, {t.elsewhere}));
    EXPECT_TRUE(within(file, {t.site / "sub"}));
    EXPECT_FALSE(within(file, {t.site / "sub" / "deep"}));
}

// More directories than one thread keeps, on several threads at once.
TEST(RootEscape, ManyDirectoriesOnSeveralThreads) {
    const support::TempDir tmp;
    const fs::path base = fs::canonical(tmp.path());
    const fs::path site = base / "site";
    std::vector<fs::path> files;
    for (int d = 0; d < 150; ++d) {
        const fs::path dir = site / ("d" + std::to_string(d));
        fs::create_directories(dir);
        files.push_back(dir / "f.php");
        support::write_file(files.back(), "x");
    }
    fs::create_directories(base / "out");
    support::write_file(base / "out" / "f.php", "x");
    fs::create_symlink(base / "out", site / "d7" / "link");
    files.push_back(site / "d7" / "link" / "f.php");
    const std::vector<fs::path> roots = {site};
    std::vector<Identity> ids;
    for (const auto& f : files) ids.push_back(identity_of(f));

    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
            for (int round = 0; round < 3; ++round) {
                for (std::size_t i = 0; i < files.size(); ++i) {
                    const bool expected = i + 1 != files.size();
                    if (lies_within(files[i].string(), ids[i].dev, ids[i].inode, roots) != expected) ++wrong[w];
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int w = 0; w < 4; ++w) EXPECT_EQ(wrong[w], 0) << "thread " << w;
}

}  // namespace root_escape_test
