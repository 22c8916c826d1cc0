// A file the cleaner changed, put back from the run's backup archive with
// scripts/restore-backup.py as root: as it was (bytes, mode with set-id bits, owner,
// group, mtime), and never through a link, into something that is not a regular file,
// or from an archive someone else could have written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/clean_db_writer.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace purivox_restore_e2e {

namespace fs = std::filesystem;

constexpr uid_t SITE_OWNER = 65534;
constexpr std::string_view INFECTED = "<?php eval($x); echo 1;\n";

struct Outcome {
    int status = -1;  // -1: did not exit normally
    std::string out;
    std::string err;
};

class PurivoxRestore : public ::testing::Test {
protected:
    void SetUp() override {
        auto bin = support::purivox_binary();
        if (!bin) GTEST_SKIP() << "no purivox binary (MALVEX_TEST_BIN_DIR)";
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the site's files belong to another user";
        if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3 for the restore script";
        bin_ = *bin;
        // The site's owner must reach its own directory.
        ::chmod(dir_.path().c_str(), 0755);
        support::write_file(dir_.path() / "login.defs", "UID_MIN 1000\n");
        support::write_clean_database_file(
            db(), support::clean_db_text({{.id = "PHP-BKDR-1-eval", .mask = "MENDRA_PHP", .pattern = R"(eval\(@<v>@\))"}}));
        fs::create_directory(site());
        ASSERT_EQ(::chown(site().c_str(), SITE_OWNER, SITE_OWNER), 0);
    }

    fs::path db() const { return dir_.path() / "clean.db"; }
    fs::path site() const { return dir_.path() / "www"; }
    fs::path archive() const { return dir_.path() / "backup.zip"; }

    // A site file of the site's owner, with the given mode and mtime.
    fs::path site_file(const std::string& name, std::uint32_t mode, gid_t gid, std::time_t mtime) {
        const fs::path path = site() / name;
        support::write_file(path, INFECTED);
        EXPECT_EQ(::chown(path.c_str(), SITE_OWNER, gid), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return path;
    }

    Outcome start(const std::vector<std::string>& argv) {
        const fs::path out = dir_.path() / ("out" + std::to_string(runs_++));
        fs::create_directories(out);
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "NO_COLOR=1", "TZ=UTC",
                                        "MALVEX_LOGIN_DEFS_PATH=" + (dir_.path() / "login.defs").string()};
        if (const char* tmp = std::getenv("TMPDIR")) env.push_back(std::string("TMPDIR=") + tmp);
        auto child = support::ChildProcess::start(argv, env, out);
        Outcome r;
        const auto end = child.wait(std::chrono::seconds(60));
        if (end && end->exit_status) r.status = *end->exit_status;
        r.out = child.out();
        r.err = child.err();
        return r;
    }

    // The cleaner over `files`, with its backups in "backup" beside the site; no
    // service is asked.
    Outcome clean(const std::vector<fs::path>& files) {
        std::string listed;
        for (const fs::path& f : files) listed += f.string() + "\n";
        support::write_file(dir_.path() / "list.txt", listed);
        return start({bin_.string(), "--log", (dir_.path() / "run.log").string(), "--progress",
                      (dir_.path() / "progress.json").string(), "--backup", (dir_.path() / "backup").string(),
                      "--avdb", db().string(), "--disable-cloud-assist", "--disable-cloudav", "--list",
                      (dir_.path() / "list.txt").string()});
    }

    Outcome restore(const fs::path& from, const fs::path& file, std::vector<std::string> target = {}) {
        const fs::path script = fs::path(MALVEX_SCRIPTS_DIR) / "restore-backup.py";
        std::vector<std::string> argv = {"/usr/bin/python3", script.string(), from.string(),
                                         file.relative_path().string()};
        argv.insert(argv.end(), target.begin(), target.end());
        return start(argv);
    }

    support::TempDir dir_;
    fs::path bin_;
    int runs_ = 0;
};

TEST_F(PurivoxRestore, CleanedFilesComeBackAsTheyWere) {
    struct Case {
        const char* name;
        std::uint32_t mode;
        gid_t gid;
        std::time_t mtime;
    };
    const Case cases[] = {
        {"read-only.php", 0444, SITE_OWNER, 1'500'000'000},
        {"setuid.php", 04750, 100, 1'234'567'890},
    };
    std::vector<fs::path> files;
    for (const Case& c : cases) files.push_back(site_file(c.name, c.mode, c.gid, c.mtime));
    const Outcome cleaned = clean(files);
    ASSERT_EQ(cleaned.status, 0) << cleaned.err;
    for (const fs::path& f : files) ASSERT_EQ(support::read_file(f).find("eval("), std::string::npos) << f;

    for (std::size_t i = 0; i < files.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const Outcome r = restore(archive(), files[i]);
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st {};
        ASSERT_EQ(::lstat(files[i].c_str(), &st), 0);
        EXPECT_EQ(support::read_file(files[i]), INFECTED);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, SITE_OWNER);
        EXPECT_EQ(st.st_gid, c.gid);
        EXPECT_EQ(st.st_mtim.tv_sec, c.mtime);
    }
    // Nothing of the restore is left beside the files.
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(site())) left.push_back(entry.path());
    EXPECT_EQ(left.size(), files.size());
}

// A symbolic link at any level of the target path, or a target that is not a regular
// file, is refused and nothing is written through it; an archive someone else could
// have written or swapped is not read.
TEST_F(PurivoxRestore, LinksSpecialFilesAndForeignArchivesAreRefused) {
    const fs::path file = site_file("a.php", 0644, SITE_OWNER, 1'500'000'000);
    const Outcome cleaned = clean({file});
    ASSERT_EQ(cleaned.status, 0) << cleaned.err;
    const std::string clean_bytes = support::read_file(file);

    // The site's directory swapped for a link to another directory holding the name.
    const fs::path elsewhere = dir_.path() / "elsewhere";
    fs::rename(site(), elsewhere);
    fs::create_directory_symlink(elsewhere, site());
    const Outcome through_link = restore(archive(), file);
    EXPECT_EQ(through_link.status, 2) << through_link.err;
    EXPECT_NE(through_link.err.find("is a symbolic link or not a directory"), std::string::npos) << through_link.err;
    EXPECT_EQ(support::read_file(elsewhere / "a.php"), clean_bytes);
    fs::remove(site());
    fs::rename(elsewhere, site());

    // Leaves that are not regular files.
    const fs::path fifo = site() / "fifo.php";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const fs::path victim = dir_.path() / "victim";
    support::write_file(victim, "keep");
    fs::create_symlink(victim, site() / "link.php");
    for (const fs::path& leaf : {fifo, site() / "link.php"}) {
        const Outcome refused = restore(archive(), file, {leaf.string()});
        EXPECT_EQ(refused.status, 2) << leaf << ": " << refused.err;
        EXPECT_NE(refused.err.find("not a regular file"), std::string::npos) << refused.err;
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(support::read_file(victim), "keep");

    // Archives that are not the cleaner's own.
    struct Foreign {
        const char* name;
        void (*make)(const fs::path& archive, const fs::path& at);
    };
    const Foreign foreign[] = {
        {"readable by others", [](const fs::path& a, const fs::path& at) {
             fs::copy_file(a, at);
             ::chmod(at.c_str(), 0644);
         }},
        {"another user's", [](const fs::path& a, const fs::path& at) {
             fs::copy_file(a, at);
             ::chown(at.c_str(), SITE_OWNER, SITE_OWNER);
         }},
        {"a link to the archive", [](const fs::path& a, const fs::path& at) { fs::create_symlink(a, at); }},
        {"a second name of the archive", [](const fs::path& a, const fs::path& at) { fs::create_hard_link(a, at); }},
    };
    for (const Foreign& f : foreign) {
        SCOPED_TRACE(f.name);
        const fs::path at = dir_.path() / (std::string("foreign-") + std::to_string(&f - foreign) + ".zip");
        f.make(archive(), at);
        const Outcome refused = restore(at, file);
        EXPECT_EQ(refused.status, 2) << refused.err;
        EXPECT_NE(refused.err.find("archive"), std::string::npos) << refused.err;
        fs::remove(at);
    }
    EXPECT_EQ(support::read_file(file), clean_bytes);

    // The archive itself still restores the file.
    ASSERT_EQ(restore(archive(), file).status, 0);
    EXPECT_EQ(support::read_file(file), INFECTED);
}

}  // namespace purivox_restore_e2e
