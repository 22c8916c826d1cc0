#include "scanner/pipeline/root_escape.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "scanner/discovery/finder.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace root_escape_test {

namespace fs = std::filesystem;
using scanner::finder::FileEntry;
using scanner::root_escape::lies_within;
using scanner::root_escape::lies_within_by_canonical;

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

// Asks the question the way the prescan does, and checks that the answer is the one
// of canonicalising the whole path.
bool within(const fs::path& path, const std::vector<fs::path>& roots, Identity id) {
    const bool quick = lies_within(path.string(), id.dev, id.inode, roots);
    EXPECT_EQ(quick, lies_within_by_canonical(path.string(), roots)) << path;
    return quick;
}
bool within(const fs::path& path, const std::vector<fs::path>& roots) { return within(path, roots, identity_of(path)); }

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
    };
    const std::vector<Case> cases = {
        {"plain file", t.site / "a.php", &site, true},
        {"plain file two levels down", t.site / "sub" / "deep" / "c.php", &site, true},
        {"file link inside", t.site / "link_in.php", &site, true},
        {"file link outside", t.site / "link_out.php", &site, false},
        {"file link to a sibling with the root's prefix", t.site / "link_prefix.php", &site, false},
        {"dangling link", t.site / "dangling.php", &site, false},
        {"directory link inside", t.site / "dir_in" / "b.php", &site, true},
        {"directory link outside", t.site / "dir_out" / "secret.php", &site, false},
        {"chain of directory links", t.site / "dir_chain" / "deep" / "c.php", &site, true},
        {"dot-dot staying inside", t.site / "sub" / ".." / "a.php", &site, true},
        {"dot-dot leaving the root", t.site / "sub" / ".." / ".." / "elsewhere" / "secret.php", &site, false},
        {"dot-dot after a directory link goes up from its target",
         t.site / "dir_out" / ".." / "site" / "a.php", &site, true},
        {"dot component", t.site / "." / "sub" / "b.php", &site, true},
        {"doubled separators", fs::path(t.site.string() + "//sub//b.php"), &site, true},
        {"root requested through a link", t.base / "site_link" / "sub" / "b.php", &site, true},
        {"outside link reached through the root's link", t.base / "site_link" / "dir_out" / "secret.php", &site,
         false},
        {"missing file", t.site / "sub" / "gone.php", &site, false},
        {"missing directory", t.site / "nowhere" / "x.php", &site, false},
        {"a file taken for a directory", t.site / "a.php" / "x.php", &site, false},
        {"narrower root: outside it", t.site / "a.php", &sub_only, false},
        {"narrower root: reached through a link", t.site / "dir_in" / "deep" / "c.php", &sub_only, true},
        {"root that is the file itself", t.site / "a.php", &one_file, true},
        {"root that is another file", t.site / "sub" / "b.php", &one_file, false},
        {"nested roots", t.site / "sub" / "deep" / "c.php", &nested, true},
        {"second of two roots", t.site / "dir_out" / "secret.php", &two, true},
        {"same name under another root", t.elsewhere / "sub" / "b.php", &two, true},
        {"root with a trailing separator", t.site / "sub" / "b.php", &trailing, true},
        {"sibling with the root's prefix", t.base / "site2" / "x.php", &site, false},
    };
    // Twice: the second pass is served by the directories cached in the first.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (pass == 0 ? " (first)" : " (cached)"));
            EXPECT_EQ(within(c.path, *c.roots), c.inside) << c.path;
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
    fs::remove(file);
    EXPECT_FALSE(within(file, site, before));
}

// A directory that was inside when it was cached and is then swapped for a link out of
// the root, or moved out of the root with a link left in its place, must not keep its
// cached answer: whether discovery saw the file before or after the swap.
TEST(RootEscape, ADirectorySwappedAfterItWasCachedIsNotTrusted) {
    struct Case {
        const char* name;
        bool move_out;        // move the directory out and link to it, else link to another directory
        bool identity_after;  // discovery ran after the swap
    };
    const std::vector<Case> cases = {
        {"linked elsewhere, discovered before", false, false},
        {"linked elsewhere, discovered after", false, true},
        {"moved out, discovered before", true, false},
        {"moved out, discovered after", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Tree t;
        const std::vector<fs::path> site = {t.site};
        const fs::path file = t.site / "sub" / "b.php";
        const Identity before = identity_of(file);
        ASSERT_TRUE(within(file, site, before));
        ASSERT_TRUE(within(t.site / "sub" / "deep" / "c.php", site));
        if (c.move_out) {
            fs::rename(t.site / "sub", t.elsewhere / "moved");
            fs::create_symlink(t.elsewhere / "moved", t.site / "sub");
        } else {
            fs::rename(t.site / "sub", t.site / "old_sub");
            fs::create_symlink(t.elsewhere / "sub", t.site / "sub");
        }
        const Identity id = c.identity_after ? identity_of(file) : before;
        EXPECT_FALSE(within(file, site, id));
        EXPECT_FALSE(within(file, site, id));
        EXPECT_FALSE(within(t.site / "sub" / "deep" / "c.php", site));
        // Put back, the directory is inside again.
        fs::remove(t.site / "sub");
        fs::rename(c.move_out ? t.elsewhere / "moved" : t.site / "old_sub", t.site / "sub");
        EXPECT_TRUE(within(file, site));
    }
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
