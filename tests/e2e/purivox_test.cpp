// The cleaner program run as an operator runs it: the built `purivox` binary in a
// child process with a small fixed environment, over lists written for each test.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/clean_db_writer.hpp"
#include "support/fake_cleaner_cloud.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal.hpp"
#include "utils/base64.hpp"
#include "utils/digest.hpp"
#include "utils/utils.hpp"

namespace purivox_e2e {

namespace fs = std::filesystem;

// The cleaner's default log name for a local time.
std::string purivo_log_name(const std::tm& local) {
    // The finished name is 38 characters, 15 of prefix, 19 of date and time and 4 of ".log", so 64
    // bytes hold it with its terminator. A longer format must still fit, because strftime leaves
    // the buffer's contents unspecified when it does not.
    char text[64];
    std::strftime(text, sizeof text, "SKANVOR-MENDRA_%d-%m-%Y_%H_%M_%S.log", &local);
    return text;
}

// Both streams are filled in however the child ended, so a failed status check can still print
// err.
struct PurivoxRun {
    int status = -1;  // -1: did not exit normally
    std::string out;
    std::string err;
};

// Base fixture: each path a test hands to the program is derived from one temporary directory, and
// run() adds the options that keep a run inside it. Tests that need another layout overwrite
// list() or db() before calling run().
class Purivox : public ::testing::Test {
protected:
    // GTEST_SKIP returns from this function and keeps the test body from running, so bin_ can be
    // relied on in every test body.
    void SetUp() override {
        auto bin = support::purivox_binary();
        if (!bin) GTEST_SKIP() << "no purivox binary (MALVEX_TEST_BIN_DIR)";
        bin_ = *bin;
        // Readable by the user a test switches to.
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        // Neither path is created here. Tests on this default list rely on the two files being
        // absent, which gives the "2 skipped" they look for.
        support::write_file(list(), "/var/www/a.php\n/var/www/b.php\n");
        // One signature is enough for the suite: PHP test files containing "eval($x)" are meant to
        // hit it, and its id is what outcomes() then shows for a file cleaned by signature.
        support::write_clean_database_file(
            db(), support::clean_db_text({{.id = "PHP-BKDR-1-eval", .mask = "MENDRA_PHP", .pattern = R"(eval\(@<v>@\))"}}));
    }

    fs::path db() const { return dir_.path() / "clean.db"; }

    // These accessors just build paths. The log in particular must not exist before a run, since
    // several tests plant something at that name or check that it was not created.
    fs::path list() const { return dir_.path() / "list.txt"; }
    fs::path log() const { return dir_.path() / "run.log"; }

    // Runs purivox with the test's progress path first, and its log and database
    // unless the test names them.
    PurivoxRun run(std::vector<std::string> args, std::vector<std::string> extra_env = {}) const {
        // The fixture's options come first and the test's own last. An option given without its
        // value at the end of args, like the lone "--list" in the usage test, therefore really is
        // the last word of the command line.
        std::vector<std::string> argv = {bin_.string(), "--progress", (dir_.path() / "progress.json").string(),
                                         "--backup", (dir_.path() / "backup").string()};
        // The search compares whole arguments, so a test overrides the log by passing "--log" and
        // the path as two separate elements; a joined "--log=path" would not be noticed and both
        // would be passed.
        if (std::find(args.begin(), args.end(), "--log") == args.end()) argv.insert(argv.end(), {"--log", log().string()});
        // A test using "--signature" still gets this default database as well, because "--avdb" is
        // the one name looked for.
        if (std::find(args.begin(), args.end(), "--avdb") == args.end()) argv.insert(argv.end(), {"--avdb", db().string()});
        // The cloud hash check is on by default and its built-in endpoint is no place
        // for a test: a test that wants it names its loopback fake.
        if (std::find(args.begin(), args.end(), "--debug-ca") == args.end()) argv.push_back("--disable-cloud-assist");
        argv.insert(argv.end(), args.begin(), args.end());
        // The environment is built from nothing instead of copied, so the developer's own settings
        // cannot change a result. NO_COLOR keeps the expected messages free of escape sequences.
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "NO_COLOR=1",
                                        "MALVEX_LOGIN_DEFS_PATH=" + (dir_.path() / "login.defs").string()};
        // Passed through when set: the temporary directory, and the sanitizer options that a
        // sanitizer build of the binary reads at start-up.
        for (const char* name : {"TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        }
        // Each entry must contain '='. Without one, find returns npos, adding 1 wraps to 0, the
        // name becomes empty, and starts_with("") would erase every variable collected so far.
        for (const std::string& entry : extra_env) {
            // A test's own value replaces the default of the same variable.
            const std::string name = entry.substr(0, entry.find('=') + 1);
            // The '=' is part of the compared name. "MALVEX_LOG=debug" thus looks for
            // "MALVEX_LOG=" and leaves MALVEX_LOGIN_DEFS_PATH alone, which a comparison without
            // the '=' would have removed.
            std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
            env.push_back(entry);
        }
        // A test may call run() several times, so each child gets its own numbered directory,
        // out0, out1 and so on, and an earlier run's output is not overwritten.
        const fs::path out_dir = dir_.path() / ("out" + std::to_string(runs_++));
        fs::create_directories(out_dir);
        auto child = support::ChildProcess::start(argv, env, out_dir);
        PurivoxRun r;
        const auto end = child.wait(std::chrono::seconds(60));
        // Two things can be absent here, the end itself and an exit status within it. Either way
        // status stays -1, which no test expects, so a hang or a crash shows up as a failed
        // comparison.
        if (end && end->exit_status) r.status = *end->exit_status;
        r.out = child.out();
        r.err = child.err();
        return r;
    }

    // A log that was not created reads as an empty string, so a check that some text is missing
    // from it also holds when there is no log.
    std::string log_text() const { return fs::exists(log()) ? support::read_file(log()) : std::string(); }

    support::TempDir dir_;
    fs::path bin_;
    // Mutable because run() is const yet must number its output directories; the planted-log test
    // also uses the count to make its file names distinct.
    mutable int runs_ = 0;
};

TEST_F(Purivox, VersionHelpAndUsageErrors) {
    const PurivoxRun version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "purivox 33.3.20\n");

    const PurivoxRun help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Purivox - Malware cleanup and remediation tool\n\n")) << help.out;

    // The cases cover two sizes that must be refused, an unknown option and an option lacking its
    // value. All expect status 2, which sets a bad command line apart from a run that started and
    // failed with status 1.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--size", "0"}, {"--size", "10241"}, {"--bogus"}, {"--list"}}) {
        const PurivoxRun refused = run(args);
        EXPECT_EQ(refused.status, 2) << args.front();
        EXPECT_FALSE(refused.err.empty());
    }
    // run() passed "--log" with this path each time, so its absence shows that the arguments are
    // judged before the log is opened.
    EXPECT_FALSE(fs::exists(log())) << "a refused command line opened the log";
}

TEST_F(Purivox, RunReadsItsListAndLogsTheSummary) {
    const PurivoxRun r = run({"--list", list().string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string logged = log_text();
    EXPECT_NE(logged.find("Loaded 2 files to process"), std::string::npos) << logged;
    // Neither listed file exists: both are skipped.
    EXPECT_NE(logged.find("Cleanup completed: 0 cleaned, 0 deleted, 2 skipped, 0 errors\n"), std::string::npos)
        << logged;
    // The summary must reach both places: the log file, checked above, and standard error, checked
    // here.
    EXPECT_NE(r.err.find("Cleanup completed: 0 cleaned"), std::string::npos) << r.err;
    EXPECT_EQ(logged.find('\033'), std::string::npos);

    // The same list with "--test" ends in a differently worded summary, so a dry run cannot be
    // mistaken for a real one.
    const PurivoxRun dry = run({"--list", list().string(), "--test"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.err.find("Dry run completed: 0 files would be cleaned, 0 deleted"), std::string::npos) << dry.err;
}

TEST_F(Purivox, RunWritesAnEmptyReport) {
    const fs::path json = dir_.path() / "report.json";
    const fs::path csv = dir_.path() / "report.csv";
    // Old content is put in the CSV beforehand, so the empty file expected below proves that the
    // run truncates it even when it has no rows to write.
    support::write_file(csv, "stale\n");
    const PurivoxRun r = run({"--list", list().string(), "-r", json.string(), "--csv-result", csv.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(support::read_file(json), "[]");
    EXPECT_EQ(support::read_file(csv), "");
    // Both listed files are taken up, found missing and skipped without an entry.
    EXPECT_NE(r.err.find("\n=== Cleanup Summary ===\nFiles processed: 2\n"), std::string::npos) << r.err;

    const PurivoxRun extended = run({"--list", list().string(), "-r", json.string(), "-e"});
    ASSERT_EQ(extended.status, 0) << extended.err;
    // Just the beginning is compared, because the value after "mem_peak" differs from run to run.
    // With "-e" the entries move from a bare array into the "result" member of an object.
    EXPECT_TRUE(support::read_file(json).starts_with(R"({"result":[],"summary":{"db_location":"external","db_version":"n/a","mem_peak":)"));

    // The directory "no" does not exist, so the report cannot be created. A run whose report is
    // lost must end with status 1 even though the cleaning itself had nothing to fail on.
    const PurivoxRun unwritable = run({"--list", list().string(), "-r", (dir_.path() / "no" / "r.json").string()});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_NE(unwritable.err.find("Cleanup failed: Failed to write JSON report: "), std::string::npos)
        << unwritable.err;
}

TEST_F(Purivox, ColourOnlyOnStandardError) {
    // Colour is for a terminal only, so standard error is one here.
    const support::StderrRun coloured = support::run_with_stderr(
        {bin_.string(), "--log", log().string(), "--progress", (dir_.path() / "progress.json").string(), "--nobackup",
         "--avdb", db().string(), "--list", list().string()},
        {"PATH=/usr/bin:/bin", "MALVEX_LOGIN_DEFS_PATH=" + (dir_.path() / "login.defs").string()},
        support::StderrKind::Terminal);
    ASSERT_EQ(coloured.exit_status, 0) << coloured.err;
    // run() cannot be used for this test, since it sets NO_COLOR and does not give the child a
    // terminal. The escape character must appear on the terminal, while the log of the same run
    // must have none.
    EXPECT_NE(coloured.err.find('\033'), std::string::npos);
    EXPECT_NE(log_text().find("Loaded 2 files to process"), std::string::npos) << log_text();
    EXPECT_EQ(log_text().find('\033'), std::string::npos);
}

TEST_F(Purivox, CloudAssistWarnsOnce) {
    const PurivoxRun r = run({"--list", list().string(), "--cloud-assist"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string warning = "Warning: --cloud-assist is deprecated and ignored.";
    ASSERT_NE(r.err.find(warning), std::string::npos) << r.err;
    // The second search begins one character after the first match, so npos here means that the
    // warning was printed exactly once.
    EXPECT_EQ(r.err.find(warning, r.err.find(warning) + 1), std::string::npos);
}

TEST_F(Purivox, WrongInputIsAFailedRun) {
    const fs::path report_as_list = dir_.path() / "report.json";
    // This is well-formed JSON in the shape of a report entry, not of a file list, so it must fail
    // on its structure. The next file is cut off in the middle and must fail earlier, in the
    // parser, with a different message.
    support::write_file(report_as_list, R"([{"f":"/var/www/a.php","e":0,"d":6,"s":"x"}])");
    const fs::path broken = dir_.path() / "broken.json";
    support::write_file(broken, R"({"php_malware":[)");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--json-list", report_as_list.string()}, "Cleanup failed: Invalid JSON list"},
        {{"--json-list", broken.string()}, "Cleanup failed: Failed to parse JSON list"},
        {{"--list", (dir_.path() / "missing.txt").string()}, "Cleanup failed: Failed to read plain list: "},
    };
    for (const Case& c : cases) {
        const PurivoxRun r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[1];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // A run that could not read its input must not print a summary, which would look like a
        // successful run with nothing to do.
        EXPECT_EQ(r.err.find("Cleanup completed"), std::string::npos) << r.err;
    }
}

TEST_F(Purivox, SignatureSetThatCannotBeUsedFailsTheRun) {
    const fs::path bad_db = dir_.path() / "bad.db";
    // Each of the two lines is unusable for its own reason: the first has three fields, the second
    // has four but an empty second one. With no signature left the run must fail instead of
    // reporting every file as clean.
    support::write_clean_database_file(bad_db, "only\tthree\tfields\nX\t\t2\tpattern\n");
    const PurivoxRun all_bad = run({"--list", list().string(), "--signature", bad_db.string()});
    EXPECT_EQ(all_bad.status, 1);
    EXPECT_NE(all_bad.err.find("Cleanup failed: No usable cleaning signature"), std::string::npos) << all_bad.err;

    const fs::path garbage = dir_.path() / "garbage.db";
    // The content is plain text with spaces, so it is rejected at the first decoding step, before
    // any line of it could be looked at as a signature.
    support::write_file(garbage, "not a database");
    const PurivoxRun broken = run({"--list", list().string(), "--signature", garbage.string()});
    EXPECT_EQ(broken.status, 1);
    EXPECT_NE(broken.err.find("Cleanup failed: Base64 decode failed"), std::string::npos) << broken.err;

    // Nothing to clean: the set is never read.
    const fs::path empty_list = dir_.path() / "empty.txt";
    support::write_file(empty_list, "\n");
    // The same broken database that failed the run above must do no harm here, because a list
    // holding a single blank line has no files in it.
    EXPECT_EQ(run({"--list", empty_list.string(), "--signature", garbage.string()}).status, 0);

    // The whole signature set is handed over as the value of "--signature" in place of a path. The
    // report is still expected to call it "external", as it does for a database file.
    const std::string inline_set = support::clean_db_inline("JS-INJ-1-js\tMENDRA_JS\t4\tdocument\\.write");
    const PurivoxRun inline_run = run({"--list", list().string(), "--signature", inline_set, "-r",
                                       (dir_.path() / "r.json").string(), "-e"});
    ASSERT_EQ(inline_run.status, 0) << inline_run.err;
    EXPECT_NE(support::read_file(dir_.path() / "r.json").find(R"("db_location":"external","db_version":"n/a")"),
              std::string::npos);
}

TEST_F(Purivox, MissingBuiltInDatabaseFailsTheRun) {
    // With a built-in database at either place the program could fall back on it, and the failure
    // expected below would not happen.
    if (fs::exists("/opt/skanvor/mendra2.db") || fs::exists(bin_.parent_path() / "mendra2.db"))
        GTEST_SKIP() << "a built-in database is installed";
    const PurivoxRun r = run({"--list", list().string(), "--avdb", (dir_.path() / "missing.db").string()});
    EXPECT_EQ(r.status, 1);
    // The message must name both places in the order they are tried: the fixed path first, then
    // the directory of the binary itself.
    EXPECT_NE(r.err.find("Cleanup failed: No internal signature DB found. Tried: \"/opt/skanvor/mendra2.db\", \"" +
                         (bin_.parent_path() / "mendra2.db").string() + "\""),
              std::string::npos)
        << r.err;
}

TEST_F(Purivox, PlantedLogLinkIsRefused) {
    const fs::path victim = dir_.path() / "victim";
    support::write_file(victim, "precious\n");
    fs::create_symlink(victim, log());
    const PurivoxRun r = run({"--list", list().string()});
    EXPECT_EQ(r.status, 1);
    // The text after the colon is left out of the comparison here; the planted-names test below
    // checks the exact reason for each kind of planted entry.
    EXPECT_NE(r.err.find("Failed to open log file \"" + log().string() + "\": "), std::string::npos) << r.err;
    EXPECT_EQ(support::read_file(victim), "precious\n");
}

// A log name the operator chose, planted before the run by whoever can write there:
// nothing planted receives a byte, and the run does not start.
TEST_F(Purivox, PlantedLogNamesAreRefusedAndNeverWritten) {
    // Root is needed to give a file to uid 65534, and the expected message also spells out uid 0
    // as the user running the program.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const fs::path secret = dir_.path() / "secret";
    // plant creates the obstacle at the path it is given, and reason is the exact rest of the
    // error line after the log's name.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"another user's file",
         [](const fs::path& at) {
             // ASSERT_EQ inside the lambda leaves just the lambda. A failed chown is recorded as a
             // test failure, but the loop below still goes on to run the program.
             support::write_file(at, "tenant\n");
             ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
         },
         "it belongs to uid 65534, not to the user running this program (uid 0)"},
        {"hard link to a root-only file", [&](const fs::path& at) { fs::create_hard_link(secret, at); },
         "it has 2 hard links"},
        {"FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }, "not a regular file"},
        {"symlink to a root-only file", [&](const fs::path& at) { fs::create_symlink(secret, at); },
         "Too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, so that a case which damaged the file cannot make the
        // following ones fail too.
        support::write_file(secret, "root only\n");
        ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
        // runs_ goes up with every run(), so the cases use planted-0.log, planted-1.log and so on.
        const fs::path planted = dir_.path() / ("planted-" + std::to_string(runs_) + ".log");
        c.plant(planted);
        const PurivoxRun r = run({"--list", list().string(), "--log", planted.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Failed to open log file \"" + planted.string() + "\": " + c.reason + "\n"),
                  std::string::npos)
            << r.err;
        // The list is loaded after the log is opened, so this line missing shows that the refusal
        // came before any file could be touched.
        EXPECT_EQ(r.err.find("Loading file list"), std::string::npos) << "the run started: " << r.err;
        EXPECT_EQ(support::read_file(secret), "root only\n");
        // symlink_status does not follow links, so the link and the FIFO are left out, and the
        // hard link is left out by its count of 2. What remains is the other user's file; the two
        // links are covered by the check of secret above.
        if (fs::is_regular_file(fs::symlink_status(planted)) && fs::hard_link_count(planted) == 1) {
            EXPECT_EQ(support::read_file(planted), "tenant\n");
        }
        // Removes the planted entry itself, not what it points to. For the hard link this also
        // brings the secret's link count back down to 1 before the next case.
        fs::remove(planted);
    }
}

// The default log name is made from the date and time, so a tenant whose directory
// the cleaner runs in can plant it ahead. Whatever is planted is left alone and the
// log goes to a fresh private name beside it; the run goes on.
TEST_F(Purivox, APlantedDefaultLogNameIsLeftAloneAndTheLogGoesToAFreshPrivateName) {
    const fs::path work = dir_.path() / "site";
    fs::create_directories(work);
    const fs::path victim = dir_.path() / "victim";
    support::write_file(victim, "precious\n");
    // Every name of the next ten minutes, so that no slowness of the machine lets
    // the run start after them.
    const std::time_t now = std::time(nullptr);
    // Starting five seconds back and stopping before now + 600 gives 605 names, one for each
    // second.
    for (std::time_t t = now - 5; t < now + 600; ++t) {
        std::tm local{};
        ::localtime_r(&t, &local);
        // The name must be computed in the same time zone as the child uses, which is why TZ is
        // handed on to it below.
        fs::create_symlink(victim, work / purivo_log_name(local));
    }
    // The shell takes work as $0 and the remaining words as "$@", so it changes into that
    // directory and then runs the binary with its arguments unchanged. exec replaces the shell, so
    // the exit status is the program's own. No "--log" is given, which is what makes the default
    // name apply.
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", work.string(), bin_.string(),
                                     "--list", list().string(), "--progress", (dir_.path() / "progress.json").string(),
                                     "--avdb", db().string(), "--nobackup", "--disable-cloud-assist"};
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "NO_COLOR=1",
                                    "MALVEX_LOGIN_DEFS_PATH=" + (dir_.path() / "login.defs").string()};
    if (const char* tz = std::getenv("TZ")) env.push_back(std::string("TZ=") + tz);
    // The child inherits the mask at start, and a mask of 0 removes no permission bits. The 0600
    // checked later must then come from the program itself. The old mask is put back right after
    // the start so that the test process keeps its own.
    const mode_t old_mask = ::umask(0);
    auto child = support::ChildProcess::start(argv, env, dir_.path());
    ::umask(old_mask);
    const auto end = child.wait(std::chrono::seconds(60));
    ASSERT_TRUE(end && end->exit_status) << child.err();
    EXPECT_EQ(*end->exit_status, 0) << child.err();
    EXPECT_EQ(support::read_file(victim), "precious\n");

    std::vector<fs::path> logs;
    for (const auto& entry : fs::directory_iterator(work)) {
        // Everything planted is a symbolic link, so any entry that is not one was made by the run.
        if (!entry.is_symlink()) logs.push_back(entry.path());
    }
    ASSERT_EQ(logs.size(), 1u) << child.err();
    const std::string fresh = logs[0].filename().string();
    EXPECT_TRUE(fresh.starts_with("SKANVOR-MENDRA_") && fresh.ends_with(".log")) << fresh;
    // The last 17 characters are 13 that the program added plus ".log". Cutting them off and
    // appending ".log" must give one of the planted names, for example 51 characters shortened to
    // 34 and extended to 38.
    EXPECT_TRUE(fs::is_symlink(work / (fresh.substr(0, fresh.size() - 17) + ".log")))
        << fresh << " is not beside the planted name it replaces";
    struct stat st {};
    ASSERT_EQ(::stat(logs[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the log is private whatever the caller's umask";
    const std::string logged = support::read_file(logs[0]);
    EXPECT_NE(logged.find("already exists; logging to \"" + fresh + "\" instead"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Cleanup completed: "), std::string::npos) << logged;
    EXPECT_NE(child.err().find("logging to \"" + fresh + "\" instead"), std::string::npos) << child.err();
}

// A listed name holding a line feed and a forged line after it: every line of the
// log is one event of the run.
TEST_F(Purivox, AListedNameWithALineFeedStaysOneLogLine) {
    // The name holds a line feed, a carriage return and a terminal sequence starting with the
    // escape character, so one path tests all three ways of disturbing a log.
    const fs::path forged = dir_.path() / "a.php\nFORGED LINE\r\x1b[2J";
    support::write_file(forged, "<?php echo 1;\n");
    // A plain list holds one path per line and would split this name in two, so it is encoded. The
    // same path is listed twice.
    support::write_file(list(), utils::base64::encode(forged.string()) + "\n" +
                                    utils::base64::encode(forged.string()) + "\n");
    const PurivoxRun r = run({"--list", list().string(), "--input-fn-b64-encoded"}, {"MALVEX_LOG=debug"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string logged = log_text();
    EXPECT_NE(logged.find("a.php\\nFORGED LINE\\r\\u{1b}[2J"), std::string::npos) << logged;
    for (const std::string& text : {logged, r.err}) {
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            // On a last line with no line feed, end is npos and the difference is a huge number;
            // substr then stops at the end of the text, and the loop leaves through the break
            // below.
            const std::string line = text.substr(start, end - start);
            if (line.find("FORGED") != std::string::npos) {
                // A line holding the forged text must begin like a genuine event: a year starting
                // with "20", and "Z " after 26 characters. That fits a date of 10, a separator, a
                // time of 8, a dot and 6 fraction digits.
                EXPECT_TRUE(line.starts_with("20") && line.find("Z ") == 26) << line;
            }
            EXPECT_FALSE(line.starts_with("FORGED")) << text;
            EXPECT_EQ(line.find('\r'), std::string::npos) << line;
            EXPECT_EQ(line.find('\033'), std::string::npos) << line;
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
}

TEST_F(Purivox, UnknownUserStopsBeforeTheRun) {
    const PurivoxRun r = run({"--list", list().string(), "--username", "no-such-user-purivox"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("User not found: no-such-user-purivox\n"), std::string::npos) << r.err;
    // The user is looked up before any work begins, so a mistyped name must not lead to the files
    // being handled under the original identity.
    EXPECT_EQ(log_text().find("Loading file list"), std::string::npos);
}

TEST_F(Purivox, SwitchesToAnotherUserAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    support::write_file(list(), "/var/www/a.php\n");
    // The list must be readable by others, since it is opened after the switch to "nobody". The
    // directory itself was opened to others in SetUp.
    fs::permissions(list(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    // The run's work happens under the new identity: a list only root may read fails.
    const fs::path private_list = dir_.path() / "private.txt";
    support::write_file(private_list, "/var/www/a.php\n");
    fs::permissions(private_list, fs::perms::owner_read | fs::perms::owner_write);

    // The backup directory would have to be made by the new user in a directory it
    // cannot write to.
    const PurivoxRun r =
        run({"--list", list().string(), "--username", "nobody", "--nobackup"}, {"CLOUD_TOKEN=  secret-token \t"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string logged = log_text();
    EXPECT_NE(logged.find("Switched to user nobody"), std::string::npos) << logged;
    // The switched process keeps writing to the log root opened, which stays root's.
    EXPECT_NE(logged.find("Cleanup completed: "), std::string::npos) << logged;
    struct stat st {};
    ASSERT_EQ(::stat(log().c_str(), &st), 0);
    // Owner 0 with mode 0600 means that "nobody" could not have opened this file by itself; the
    // summary found above must have gone through the descriptor opened before the switch.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The token was passed with spaces and a tab around it. Searching for the bare word finds it
    // whether it was printed trimmed or as given.
    EXPECT_EQ(logged.find("secret-token"), std::string::npos);
    EXPECT_EQ(r.err.find("secret-token"), std::string::npos);

    // Status 1 here is the proof that privileges really were dropped, because root could read this
    // list regardless of its mode.
    const PurivoxRun denied = run({"--list", private_list.string(), "--username", "nobody", "--nobackup"});
    EXPECT_EQ(denied.status, 1);
    EXPECT_NE(denied.err.find("Failed to read plain list: "), std::string::npos) << denied.err;
}

// The cleaner against a loopback fake of the hash-check and clean-copy services, over
// files of the test's own tree.
class PurivoxCloud : public Purivox {
protected:
    // A skip in the base SetUp returns from that function alone, so it has to be asked for here
    // before continuing.
    void SetUp() override {
        Purivox::SetUp();
        if (IsSkipped()) return;
        // The site's files belong to an ordinary user: as root they are given to
        // "nobody", else the test's own uid counts as ordinary.
        support::write_file(dir_.path() / "login.defs", ::geteuid() == 0 ? "UID_MIN 1000\n" : "UID_MIN 1\n");
    }

    static constexpr uid_t SITE_OWNER = 65534;

    // Creates the file and adds its path to listed_, so files are listed in the order a test makes
    // them. name may contain directories, which are created as needed. Outside root the file keeps
    // the test's own uid.
    fs::path site_file(const std::string& name, std::string_view bytes) {
        const fs::path path = dir_.path() / "www" / name;
        fs::create_directories(path.parent_path());
        support::write_file(path, bytes);
        if (::geteuid() == 0 && ::chown(path.c_str(), SITE_OWNER, SITE_OWNER) != 0) ADD_FAILURE() << "chown " << path;
        listed_ += path.string() + "\n";
        return path;
    }

    fs::path report_path() const { return dir_.path() / "report.json"; }

    // Writes the list anew from all site files made so far, so a second call in the same test
    // covers them again and replaces the report. Passing "--debug-ca" also stops run() from adding
    // "--disable-cloud-assist".
    PurivoxRun clean(std::vector<std::string> args = {}) {
        support::write_file(list(), listed_);
        std::vector<std::string> argv = {"--list", list().string(), "--debug-ca", cloud_.url(), "-r",
                                         report_path().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, {"CLOUD_TOKEN=e2e-token"});
    }

    // The report's entries of one path, each as (e, d, s).
    std::vector<std::string> outcomes(const fs::path& path) const {
        // A file without an entry gives an empty vector, which is how tests state that it was left
        // out of the report. A deletion reads "0,6,SMW-E2E-BLACK", and an entry lacking "d" has
        // "-" in the middle, as in "4,-,patch_unavailable::CVE-3".
        std::vector<std::string> out;
        const auto report = nlohmann::json::parse(support::read_file(report_path()));
        // Accepts both report forms, the bare array and the object that "-e" writes with its
        // entries under "result".
        const auto& entries = report.is_array() ? report : report.at("result");
        for (const auto& e : entries) {
            if (e.at("f") != path.string()) continue;
            out.push_back(std::to_string(e.at("e").get<int>()) + "," +
                          (e.contains("d") ? std::to_string(e.at("d").get<int>()) : std::string("-")) + "," +
                          e.at("s").get<std::string>());
        }
        return out;
    }

    using Outcomes = std::vector<std::string>;

    support::FakeCleanerCloud cloud_;
    std::string listed_;
};

// Contains the text the default signature is meant for, so the file is cleaned even when no copy
// can be downloaded. The later "echo 1;" makes this a script with other code around the match.
constexpr std::string_view E2E_INFECTED = "<?php eval($x); echo 1;\n";
constexpr std::string_view E2E_COPY = "<?php echo 'clean copy';\n";

TEST_F(PurivoxCloud, VerdictsCleanCopiesAndSignaturesWithBackupsAndReports) {
    const fs::path black = site_file("black.php", "<?php black();\n");
    // The harmless file also contains the signature's text on purpose. If the white verdict were
    // ignored, the signature would alter the file and the comparison below would fail.
    const fs::path white = site_file("white.php", "<?php eval($x); white();\n");
    const fs::path vulnerable = site_file("vulnerable.php", "<?php eval($x); old();\n");
    const fs::path restored = site_file("restored.php", E2E_INFECTED);
    const fs::path edited = site_file("edited.php", "<?php eval($x); keep();\n");
    // The fake is told about contents, not paths, so the strings here must equal the files' bytes
    // exactly.
    cloud_.black("<?php black();\n", "SMW-E2E-BLACK");
    cloud_.white("<?php eval($x); white();\n");
    cloud_.vulnerable("<?php eval($x); old();\n", {"CVE-7"});
    cloud_.clean_copy(E2E_INFECTED, E2E_COPY);
    const fs::path csv = dir_.path() / "report.csv";

    const PurivoxRun r = clean({"--csv-result", csv.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(outcomes(black), Outcomes{"0,6,SMW-E2E-BLACK"});
    EXPECT_EQ(outcomes(white), Outcomes{});
    EXPECT_EQ(outcomes(vulnerable), Outcomes{"0,0,PHP-BKDR-1-eval"}) << "outside patch mode it is cleaned";
    EXPECT_EQ(outcomes(restored), Outcomes{"0,0,SMW-CLOUD-AV"});
    EXPECT_EQ(outcomes(edited), Outcomes{"0,0,PHP-BKDR-1-eval"});
    EXPECT_FALSE(fs::exists(black));
    EXPECT_EQ(support::read_file(white), "<?php eval($x); white();\n");
    EXPECT_EQ(support::read_file(restored), E2E_COPY);
    EXPECT_EQ(support::read_file(edited).find("eval("), std::string::npos) << support::read_file(edited);
    EXPECT_NE(support::read_file(edited).find("keep();"), std::string::npos);
    EXPECT_NE(support::read_file(csv).find("SMW-CLOUD-AV"), std::string::npos);
    // The three cleaned files are vulnerable, restored and edited, the deleted one is black, and
    // the skipped one is white.
    EXPECT_NE(r.err.find("Cleanup completed: 3 cleaned, 1 deleted, 1 skipped, 0 errors"), std::string::npos) << r.err;

    // The copies taken before each change, and their archive.
    const fs::path backup = dir_.path() / "backup";
    // The backup mirrors the full path below its own directory. relative_path drops the leading
    // slash; joining an absolute path would discard the backup part and compare the original file
    // with itself.
    EXPECT_EQ(support::read_file(backup / black.relative_path()), "<?php black();\n");
    EXPECT_EQ(support::read_file(backup / restored.relative_path()), E2E_INFECTED);
    EXPECT_TRUE(fs::exists(dir_.path() / "backup.zip"));
    // The progress file is there during a run and must be gone once the run has ended.
    EXPECT_FALSE(fs::exists(dir_.path() / "progress.json"));
}

TEST_F(PurivoxCloud, PatchModeReplacesOnlyVulnerableFilesWithAPatch) {
    const fs::path patched = site_file("patched.php", "<?php old();\n");
    const fs::path unpatched = site_file("unpatched.php", "<?php old2();\n");
    const fs::path other = site_file("other.php", E2E_INFECTED);
    cloud_.vulnerable("<?php old();\n", {"CVE-1", "CVE-2"});
    cloud_.patch("<?php old();\n", "<?php fixed();\n");
    cloud_.vulnerable("<?php old2();\n", {"CVE-3"});
    const PurivoxRun r = clean({"--patch-vulnerabilities"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The ids are joined with a comma inside the third field, so the commas of this string do not
    // all separate fields.
    EXPECT_EQ(outcomes(patched), Outcomes{"0,10,VULN-ESUS-CVE-1,CVE-2"});
    EXPECT_EQ(outcomes(unpatched), Outcomes{"4,-,patch_unavailable::CVE-3"});
    EXPECT_EQ(outcomes(other), Outcomes{});
    EXPECT_EQ(support::read_file(patched), "<?php fixed();\n");
    // This file matches the signature, yet patch mode must leave it alone, because the service did
    // not call it vulnerable.
    EXPECT_EQ(support::read_file(other), E2E_INFECTED);
}

TEST_F(PurivoxCloud, FailedOrForeignDownloadsFallBackToTheSignaturesAndA401IsRetried) {
    // restored says whether the clean copy must end up in the file; otherwise the signature has to
    // have cleaned it. Queued answers are used up first and then the copy itself is served, so
    // "401 then 200" needs just the 401 here.
    struct Case {
        std::string name;
        std::vector<support::FakeHttpAnswer> answers;  // queued before the served copy
        bool restored;
    };
    // The order matters, as the files are listed in it. "after a 503" queues nothing and its copy
    // would be served, but it must still fall back, since the failure before it holds off further
    // downloads. Put earlier, the 503 would spoil the cases behind it.
    const std::vector<Case> cases = {
        {"404", {{.status = 404, .body = "{}"}}, false},
        {"empty", {{.body = "", .content_type = "application/octet-stream"}}, false},
        {"foreign", {{.body = "<?php planted();\n", .content_type = "application/octet-stream"}}, false},
        {"oversize",
         {{.body = std::string((15u << 20) + 1, 'x'), .content_type = "application/octet-stream"}},
         false},
        {"401 then 200", {{.status = 401, .body = "{}"}}, true},
        // Last: a failure of the service holds off the downloads after it.
        {"503", {{.status = 503, .body = "{}"}}, false},
        {"after a 503", {}, false},
    };
    std::vector<fs::path> paths;
    for (const Case& c : cases) {
        // Each file its own content, so that each has its own copy and queue.
        const std::string content = "<?php eval($x); /* " + c.name + " */\n";
        const std::string copy = "<?php /* copy for " + c.name + " */\n";
        paths.push_back(site_file(c.name + ".php", content));
        cloud_.clean_copy(content, copy);
        // The queue is found by the SHA-256 of the clean copy, not of the infected content.
        for (const auto& answer : c.answers) cloud_.queue_download(utils::sha256_hex(copy), answer);
    }
    const PurivoxRun r = clean();
    ASSERT_EQ(r.status, 0) << r.err;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string now = support::read_file(paths[i]);
        if (cases[i].restored) {
            EXPECT_EQ(outcomes(paths[i]), Outcomes{"0,0,SMW-CLOUD-AV"}) << cases[i].name;
            EXPECT_EQ(now, "<?php /* copy for " + cases[i].name + " */\n");
        } else {
            EXPECT_EQ(outcomes(paths[i]), Outcomes{"0,0,PHP-BKDR-1-eval"}) << cases[i].name;
            EXPECT_EQ(now.find("eval("), std::string::npos) << cases[i].name << ": " << now;
            // The case's name stands in a comment of the original content, so finding it shows
            // that the signature removed its match and kept the rest of the file.
            EXPECT_NE(now.find(cases[i].name), std::string::npos) << cases[i].name;
        }
    }
    for (const auto& token : cloud_.download_tokens()) EXPECT_EQ(token, "e2e-token");
    EXPECT_EQ(r.err.find("e2e-token"), std::string::npos);
    EXPECT_EQ(log_text().find("e2e-token"), std::string::npos);
}

TEST_F(PurivoxCloud, AFileChangedAfterTheCheckIsCleanedByItsContent) {
    const fs::path black = site_file("black.php", "<?php black();\n");
    const fs::path copied = site_file("copied.php", E2E_INFECTED);
    cloud_.black("<?php black();\n");
    cloud_.clean_copy(E2E_INFECTED, E2E_COPY);
    // The callback runs when the hash check reaches the fake, after the program has read the files
    // for their hashes, so the verdicts it receives belong to contents that are no longer on disk.
    // It captures the local paths by reference, so they must outlive the run.
    cloud_.on_hash_check([&] {
        support::write_file(black, "<?php eval($x); owner();\n");
        support::write_file(copied, "<?php eval($x); newer();\n");
    });
    const PurivoxRun r = clean();
    ASSERT_EQ(r.status, 0) << r.err;
    // The verdict would have deleted this file. It must survive with the owner's new code, cleaned
    // by signature like any other file.
    EXPECT_EQ(outcomes(black), Outcomes{"0,0,PHP-BKDR-1-eval"});
    EXPECT_EQ(outcomes(copied), Outcomes{"0,0,PHP-BKDR-1-eval"});
    EXPECT_NE(support::read_file(black).find("owner();"), std::string::npos);
    EXPECT_NE(support::read_file(copied).find("newer();"), std::string::npos);
    EXPECT_NE(log_text().find("changed after the cloud check"), std::string::npos) << log_text();
}

TEST_F(PurivoxCloud, ADryRunWritesBacksUpDeletesAndChmodsNothing) {
    const fs::path black = site_file("black.php", "<?php black();\n");
    const fs::path restored = site_file("restored.php", E2E_INFECTED);
    const fs::path edited = site_file("edited.php", "<?php eval($x); keep();\n");
    // The literal is split because E is a hexadecimal digit: written as one string, the escape
    // would take it in as well and the first bytes would be wrong.
    const fs::path elf = site_file("tool", "\x7f" "ELF\x02\x01 binary");
    cloud_.black("<?php black();\n");
    cloud_.clean_copy(E2E_INFECTED, E2E_COPY);
    for (const fs::path& path : {black, restored, edited, elf}) fs::permissions(path, fs::perms::owner_read);
    // Done after all files exist, because a directory without write permission would not let an
    // ordinary user create them.
    fs::permissions(dir_.path() / "www", fs::perms::owner_read | fs::perms::owner_exec);
    struct Before {
        fs::path path;
        std::string bytes;
        struct stat st;
    };
    std::vector<Before> before;
    for (const fs::path& path : {black, restored, edited, elf, dir_.path() / "www"}) {
        // The directory itself is recorded too, with empty bytes, since creating, renaming or
        // deleting an entry in it would change its times.
        Before b{path, fs::is_regular_file(path) ? support::read_file(path) : std::string(), {}};
        ASSERT_EQ(::stat(path.c_str(), &b.st), 0);
        before.push_back(b);
    }
    const PurivoxRun r = clean({"--test"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The verdict was set up without a name this time, and the report then shows "cld" in its
    // place.
    EXPECT_EQ(outcomes(black), Outcomes{"0,6,cld"});
    EXPECT_EQ(outcomes(restored), Outcomes{"0,0,SMW-CLOUD-AV"});
    EXPECT_EQ(outcomes(edited), Outcomes{"0,0,PHP-BKDR-1-eval"});
    EXPECT_EQ(outcomes(elf), Outcomes{"0,7,SMW-HEUR-ELF"});
    for (const Before& b : before) {
        struct stat st {};
        ASSERT_EQ(::stat(b.path.c_str(), &st), 0) << b.path;
        EXPECT_EQ(st.st_mode, b.st.st_mode) << b.path;
        EXPECT_EQ(st.st_mtim.tv_sec, b.st.st_mtim.tv_sec) << b.path;
        EXPECT_EQ(st.st_mtim.tv_nsec, b.st.st_mtim.tv_nsec) << b.path;
        // Not even changed and put back.
        EXPECT_EQ(st.st_ctim.tv_sec, b.st.st_ctim.tv_sec) << b.path;
        EXPECT_EQ(st.st_ctim.tv_nsec, b.st.st_ctim.tv_nsec) << b.path;
        // Reading can update the access time but none of the values compared above. The directory
        // has no content to compare and is passed over.
        if (fs::is_regular_file(b.path)) {
            EXPECT_EQ(support::read_file(b.path), b.bytes) << b.path;
        }
    }
    // Gives the directory its write permission back so that its entries can be removed at the end
    // of the test. This changes its ctime, so it has to come after the comparisons.
    fs::permissions(dir_.path() / "www", fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(dir_.path() / "backup")) << "not even the backup directory is made";
    EXPECT_FALSE(fs::exists(dir_.path() / "backup.zip"));
    // The two that would be cleaned are restored and edited; the two that would be deleted are
    // black and the ELF file.
    EXPECT_NE(r.err.find("Dry run completed: 2 files would be cleaned, 2 deleted"), std::string::npos) << r.err;
}

}  // namespace purivox_e2e

namespace purivox_e2e {

// The payload is only in the code the file runs: rot13 hides it from every other view.
constexpr std::string_view E2E_ROT13_DROPPER = "<?php eval(str_rot13('rpub \"CNLYBNQ-ZNEXRE\";'));\n";

TEST_F(PurivoxCloud, DeobfuscationFindsAPayloadOnlyTheDecodedCodeShows) {
    // Replaces the database from SetUp. Its signature would match the visible eval call in this
    // file, and the test could no longer tell whether the decoded code was searched.
    support::write_clean_database_file(
        db(), support::clean_db_text({{.id = "PHP-E2E-decoded", .mask = "MENDRA_PHP", .pattern = "PAYLOAD-MARKER"}}));
    const fs::path file = site_file("dropper.php", E2E_ROT13_DROPPER);

    const PurivoxRun plain = clean();
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(outcomes(file), Outcomes{}) << "without deobfuscation nothing matches";

    // Matched in the decoded code, which has no bytes in the file: the file stays as
    // it is and is reported as matched but not cleaned.
    const PurivoxRun decoding = clean({"--deobfuscate"});
    ASSERT_EQ(decoding.status, 0) << decoding.err;
    EXPECT_EQ(support::read_file(file), E2E_ROT13_DROPPER);
    const Outcomes reported = outcomes(file);
    ASSERT_EQ(reported.size(), 1u);
    // The leading 6 is the entry's "e" value for a match that could not be removed; the other two
    // fields are left open.
    EXPECT_TRUE(reported[0].starts_with("6,")) << reported[0];
}

TEST_F(Purivox, DecodePrintsTheNormalisedText) {
    const fs::path file = dir_.path() / "obf.php";
    // The sample has a block comment, a line comment, extra spaces and an '@' before the variable,
    // so each thing the normalised text must lack is present in the input.
    support::write_file(file, "<?php\n/* note */\n$a   =   1 ;   // tail\necho  @$a ;\n");
    const PurivoxRun decoded = run({"--decode", file.string()});
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_FALSE(decoded.out.empty());
    EXPECT_EQ(decoded.out.find("note"), std::string::npos) << decoded.out;
    EXPECT_EQ(decoded.out.find("tail"), std::string::npos) << decoded.out;
    EXPECT_EQ(decoded.out.find('@'), std::string::npos) << decoded.out;
    EXPECT_NE(decoded.out.find("echo"), std::string::npos) << decoded.out;
    EXPECT_FALSE(decoded.out.ends_with("\n")) << "no line break is added";
    // run() still passes a log path with "--decode", so the missing file shows that this mode ends
    // before the log is opened.
    EXPECT_FALSE(fs::exists(log())) << "nothing else runs";

    const fs::path missing = dir_.path() / "missing.php";
    const PurivoxRun refused = run({"--decode", missing.string()});
    EXPECT_EQ(refused.status, 1);
    // starts_with requires the warning to be the first thing on standard error, with nothing from
    // a normal run before it.
    EXPECT_TRUE(refused.err.starts_with("Warning: cannot read \"" + missing.string() + "\": ")) << refused.err;
    EXPECT_TRUE(refused.out.empty());
}

}  // namespace purivox_e2e
