// The scanner program's life cycle and limits, run as a user runs it: stopped by a
// signal in the middle of a scan, ended promptly, refused configurations and
// command lines, output paths that are not plain files, and the limits it keeps.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/signature_db_writer.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using support::samples::PHP_MALWARE;
using support::samples::CLEAN_PHP;
// Every wait of these tests: far beyond what any of these runs needs, so that only a
// program that hangs reaches it.
constexpr auto PATIENCE = 120s;

// An empty needle is found in any text, so an expected message must be non-empty for a check
// through this to prove anything.
bool has(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

// Parsing is not checked here: a caller that cannot rely on the text being JSON has to ask valid()
// first.
support::Json read_json(const fs::path& path) { return support::Json::parse(support::read_file(path)); }

// The messages of a JSON report's error entries, "" for an entry without one. Errors
// or a message of another kind fail the test.
std::vector<std::string> report_errors(const fs::path& path) {
    // A report that does not parse leaves this list empty without failing the test here, which is
    // why the callers assert on the number of entries before they look at one.
    std::vector<std::string> out;
    const auto report = read_json(path);
    if (!report.valid()) return out;
    const auto errors = report["summary"]["errors"];
    EXPECT_TRUE(errors.is_array()) << report.dump(2);
    for (const auto& e : errors.elements()) {
        // The fallback is a JSON empty string, so an entry without a message passes the kind check
        // and still counts as one element; dropping it would hide an extra error from the size
        // checks.
        const auto message = e.value_or("error", support::Json::parse(R"("")"));
        EXPECT_TRUE(message.is_string()) << e.dump(2);
        out.push_back(message.str());
    }
    return out;
}

// What finish() collects from one run: how it ended and the text it wrote on both streams.
struct Outcome {
    std::optional<support::ChildEnd> end;  // none: it had to be killed
    std::string out;
    std::string err;

    // Gives -1 both for a run that had to be killed and for one that ended without an exit status.
    // Expected statuses here are 0 or above, so -1 fails any comparison; tests that care about a
    // hang assert on `end` first to say so.
    int status() const { return end && end->exit_status ? *end->exit_status : -1; }
};

// Fixture for runs of the real binary. The signature database and the Hyperscan folder are built
// once and shared by the tests, which only pass their paths on; whatever a test or its child
// writes goes below dir_, which is new for each test. A test builds a tree, then calls scan(), or
// start() and finish() when it must act while the child runs.
class Lifecycle : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, so start() can count on suite_dir_ being set.
    static void SetUpTestSuite() {
        suite_dir_ = new support::TempDir();
        support::DatabaseSpec spec;
        // The only signature: a regular expression for the literal text eval($_POST. Trees that
        // hold PHP_MALWARE are expected to end with status 2, those with only CLEAN_PHP with 0.
        spec.lists[support::db_line::FLEX] = {R"(eval\(\$_POST)"};
        support::write_database_file(suite_dir_->path() / "sigs.db", spec);
        fs::create_directories(suite_dir_->path() / "hs");
    }
    static void TearDownTestSuite() {
        delete suite_dir_;
        // Cleared so that a repeated run of the suite does not start with a dangling pointer.
        suite_dir_ = nullptr;
    }

    void SetUp() override {
        auto bin = support::malvex_binary();
        // GTEST_SKIP returns from SetUp, so the empty optional is not dereferenced below, and the
        // test body does not run.
        if (!bin) GTEST_SKIP() << "no malvex binary (MALVEX_TEST_BIN_DIR)";
        bin_ = *bin;
    }

    // Enough files that a scan of them is still running when the test signals it, in
    // any build.
    fs::path big_tree() const {
        // Makes 100 directories of 300 files, 30,000 in all, of 3,022 bytes each: about 90 MB to
        // read. This is costly, so a test should build it once and reuse it.
        const fs::path big = dir_.path() / "big";
        const std::string content = "<?php\n" + std::string(3000, '#') + "\necho 'filler';\n";
        for (int d = 0; d < 100; ++d) {
            const fs::path dir = big / fmt::format("d{}", d);
            fs::create_directories(dir);
            for (int f = 0; f < 300; ++f) support::write_file(dir / fmt::format("f{}.php", f), content);
        }
        // One infected file on top makes 30,001. A scan left to finish would then end with the
        // malware status 2, which cannot be mistaken for an end by signal.
        support::write_file(big / "bad.php", PHP_MALWARE);
        return big;
    }
    // The same path goes to the child as MALVEX_DETACHED_BASEDIR, so a scan with id "x" is
    // expected to work in detached/x.
    fs::path detached_base() const { return dir_.path() / "detached"; }
    // Only forms the path; nothing is created.
    fs::path at(std::string_view name) const { return dir_.path() / name; }

    // Trees lie under trees/, apart from the reports and progress files that at() places directly
    // in dir_, so a scan does not pick up its own output. A second call with the same name reuses
    // the directory and rewrites index.php.
    fs::path small_tree(const std::string& name, std::string_view content = CLEAN_PHP) const {
        const fs::path root = dir_.path() / "trees" / name;
        fs::create_directories(root);
        support::write_file(root / "index.php", content);
        return root;
    }

    // Built from nothing rather than from the test's own environment, so that settings of the
    // machine do not change a result. Passing nullopt leaves the trim interval out altogether.
    std::vector<std::string> env(std::optional<std::string> trim_interval = "10") const {
        std::vector<std::string> e = {
            "PATH=/usr/bin:/bin",
            "NO_COLOR=1",
            "MALVEX_FLAGS_PATH=" + (dir_.path() / "feature_flags.json").string(),
            "PATH_IGN_SUS=" + (dir_.path() / "ignore-hashes.txt").string(),
            "MALVEX_DETACHED_BASEDIR=" + detached_base().string(),
        };
        if (trim_interval) e.push_back("MALVEX_TRIM_INTERVAL_MS=" + *trim_interval);
        // These are the exceptions, copied when set: where temporary files go, and the options a
        // sanitizer build needs to behave as the test run was told to. Unset ones must be skipped,
        // since getenv gives null for them.
        for (const char* name : {"TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) e.push_back(std::string(name) + "=" + value);
        }
        return e;
    }

    // malvex with the fixture database and an empty Hyperscan folder first.
    support::ChildProcess start(const std::vector<std::string>& args,
                                std::optional<std::string> trim_interval = "10") const {
        // The shared options come first and the test's own follow, so args holds only what the
        // case is about.
        std::vector<std::string> argv = {bin_.string(), "--avdb", (suite_dir_->path() / "sigs.db").string(), "--hs",
                                         (suite_dir_->path() / "hs").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return support::ChildProcess::start(argv, env(std::move(trim_interval)), dir_.path());
    }

    // Waits before it takes the output, so the texts are those of an ended run. If PATIENCE runs
    // out, `end` stays empty and status() is -1.
    Outcome finish(support::ChildProcess& child) const {
        Outcome r;
        r.end = child.wait(PATIENCE);
        r.out = child.out();
        r.err = child.err();
        return r;
    }

    // For runs that need no handling while they are under way; uses the 10 ms trim interval.
    Outcome scan(const std::vector<std::string>& args) const {
        auto child = start(args);
        return finish(child);
    }

    static support::TempDir* suite_dir_;
    // An instance member, and gtest makes a new fixture object for each test, so no test finds
    // another's files.
    support::TempDir dir_;
    fs::path bin_;
};

support::TempDir* Lifecycle::suite_dir_ = nullptr;

TEST_F(Lifecycle, StopSignalsEndTheScanWithItsReports) {
    // One tree serves all six runs, three signals each attached and detached, because building it
    // is the expensive part.
    const fs::path tree = big_tree();
    for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
        for (const bool detached : {false, true}) {
            // sigabbrev_np gives the name without its prefix, "TERM" for SIGTERM, so this reads
            // "SIGTERM detached".
            const std::string name = fmt::format("SIG{}{}", sigabbrev_np(signo), detached ? " detached" : "");
            SCOPED_TRACE(name);
            const std::string id = fmt::format("sig-{}", signo);
            const fs::path work = detached_base() / id;
            // The name differs for each run, such as progress-15-true.json, because the wait below
            // takes the file's existence as the sign that this scan runs. A name used twice could
            // be satisfied by a leftover.
            const fs::path progress = at(fmt::format("progress-{}-{}.json", signo, detached));
            // A detached scan chooses its own report names inside its work directory; an attached
            // one gets them on the command line.
            const fs::path json = detached ? work / "report.json" : at(fmt::format("report-{}.json", signo));
            const fs::path csv = detached ? work / "report.csv" : at(fmt::format("report-{}.csv", signo));
            std::vector<std::string> args = {"--path", tree.string(), "--progress", progress.string()};
            if (detached) {
                // What an earlier scan of the same id left behind.
                fs::create_directories(work);
                for (const char* stale : {"done", "report.json", "report.csv"}) {
                    // The text "old" lets the CSV check at the end tell a new report from the one
                    // left here; existence alone would not.
                    support::write_file(work / stale, "old");
                }
                args.insert(args.end(), {"--detached", id});
            } else {
                args.insert(args.end(), {"--json_report", json.string(), "--csv_report", csv.string()});
            }

            auto child = start(args);
            // The progress file appears once the files are listed: the scan runs.
            ASSERT_TRUE(support::wait_until([&] { return fs::exists(progress); }, PATIENCE)) << child.err();
            if (detached) {
                // The new scan does not pass for ended, nor its reports for written.
                EXPECT_FALSE(fs::exists(work / "done"));
                EXPECT_FALSE(fs::exists(work / "report.json"));
            }
            ASSERT_EQ(::kill(child.pid(), signo), 0);
            const Outcome r = finish(child);

            ASSERT_TRUE(r.end) << "still running after the signal";
            // The shell's convention for an end by signal, but here as a normal exit status: 143
            // for SIGTERM (15), 130 for SIGINT (2), 129 for SIGHUP (1).
            EXPECT_EQ(r.status(), 128 + signo) << r.err;
            const std::string why = fmt::format("Scan interrupted by SIG{}", sigabbrev_np(signo));
            EXPECT_TRUE(has(r.err, "WARN malvex: " + why + "\n")) << r.err;
            const auto errors = report_errors(json);
            ASSERT_FALSE(errors.empty()) << support::read_file(json);
            // Only the first entry is fixed; the interrupted scan may list further errors after
            // it.
            EXPECT_EQ(errors.front(), why);
            // The scan stopped early: not every file was scanned.
            const auto summary = read_json(json)["summary"];
            const auto scanned = summary.value_or("scanned_files", support::Json::parse("0"));
            // A missing total reads as 0, and no count is below 0, so the comparison further down
            // fails instead of passing on an incomplete summary.
            const auto total = summary.value_or("total_files", support::Json::parse("0"));
            EXPECT_TRUE(scanned.is_number() && total.is_number()) << summary.dump(2);
            EXPECT_LT(scanned.number(), total.number());
            EXPECT_TRUE(fs::exists(csv));
            EXPECT_NE(support::read_file(csv), "old");
            EXPECT_FALSE(fs::exists(progress));
            // The attached run of a signal comes before the detached one, so its work directory
            // does not exist yet and the marker must be absent; the detached run must leave it.
            EXPECT_EQ(fs::exists(work / "done"), detached);
        }
    }
}

TEST_F(Lifecycle, AOneFileScanEndsWithItsWork) {
    // A trimmer interval of ten minutes: a run that waited for its helper thread's
    // next wake-up would only end when the generous bound below has long passed.
    const fs::path root = small_tree("one");
    const auto started = std::chrono::steady_clock::now();
    // 600,000 ms is 600 s, beyond both the 60 s bound and the 120 s of PATIENCE, so a run tied to
    // that interval would fail one check or the other.
    auto child = start({"--path", root.string()}, "600000");
    const auto end = child.wait(PATIENCE);
    ASSERT_TRUE(end) << "the run did not end";
    EXPECT_EQ(end->exit_status, 0) << child.err();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

TEST_F(Lifecycle, DetachedIdsThatNameNoDirectoryOfTheirOwnAreRefused) {
    const fs::path root = small_tree("ids");
    // Joined to the base directory, "." is the base itself and ".." its parent, dir_. The checks
    // at the end of the loop look for stray markers in exactly those two places.
    for (const std::string id : {".", ".."}) {
        SCOPED_TRACE(id);
        const fs::path json = at("given.json");
        const Outcome r = scan({"--path", root.string(), "--detached", id, "--json_report", json.string()});
        EXPECT_EQ(r.status(), 3);
        EXPECT_TRUE(has(r.err, "ERROR malvex: Failed to initialize detached mode: Invalid scan_id")) << r.err;
        // The report path the caller gave still gets the error.
        const auto errors = report_errors(json);
        // Fatal on purpose: errors[0] below would be out of bounds on an empty list.
        ASSERT_EQ(errors.size(), 1u) << support::read_file(json);
        EXPECT_TRUE(errors[0].starts_with("Scan failed: Invalid scan_id")) << errors[0];
        // Both ids use the same report path, so a file left from the first would let the second
        // pass without writing one.
        fs::remove(json);
        EXPECT_FALSE(fs::exists(detached_base() / "done"));
        EXPECT_FALSE(fs::exists(detached_base() / "pid"));
        EXPECT_FALSE(fs::exists(dir_.path() / "done"));
    }
}

TEST_F(Lifecycle, ConfigurationErrorsStillWriteTheReports) {
    const fs::path root = small_tree("config");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        // Compared as a prefix in the report and as a substring in the log, so a case may leave
        // out the tail of the message.
        std::string message;  // the start of the configuration error
    };
    const std::string missing = at("no-such-listing").string();
    // The two listing cases pass no --path, as the listing is the target. /dev/zero exists but has
    // no end, so it must be refused by its kind and not read.
    const std::vector<Case> cases = {
        {"memory text", {"--path", root.string(), "--memory", "abc"}, "Invalid memory limit format"},
        {"fractional size", {"--path", root.string(), "--size", "1.5M"}, "Invalid max size format"},
        {"missing listing", {"--listing", missing}, fmt::format("Listing file does not exist: \"{}\"", missing)},
        {"device listing", {"--listing", "/dev/zero"}, "Listing path is not a file: \"/dev/zero\""},
        // Budgets below what the program needs to start are refused, never taken as
        // unlimited, and the refusal names the smallest one it takes.
        {"zero budget", {"--path", root.string(), "--memory", "0"},
         "Cannot set memory limit to 0: the smallest accepted budget is 1M (what the program needs to start)"},
        {"one-byte budget", {"--path", root.string(), "--memory", "1"},
         "Cannot set memory limit to 1: the smallest accepted budget is 1M (what the program needs to start)"},
        {"one-kilobyte budget", {"--path", root.string(), "--memory", "1K"},
         "Cannot set memory limit to 1K: the smallest accepted budget is 1M (what the program needs to start)"},
        // Enough to set, too little to load the signatures: refused before the scan.
        {"hundred-kilobyte budget", {"--path", root.string(), "--memory", "100K"},
         "Cannot set memory limit to 100K: the smallest accepted budget is 1M (what the program needs to start)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path json = at(c.name + ".json");
        const fs::path csv = at(c.name + ".csv");
        std::vector<std::string> args = c.args;
        // Both report options are added to every case, since a refused configuration must still
        // produce both files.
        args.insert(args.end(), {"--json_report", json.string(), "--csv_report", csv.string()});
        const Outcome r = scan(args);
        EXPECT_EQ(r.status(), 3) << r.err;
        EXPECT_TRUE(has(r.err, "ERROR malvex: Configuration error: " + c.message)) << r.err;
        const auto errors = report_errors(json);
        ASSERT_EQ(errors.size(), 1u) << support::read_file(json);
        EXPECT_TRUE(errors[0].starts_with("Scan failed: " + c.message)) << errors[0];
        EXPECT_TRUE(fs::exists(csv));
        // A budget that was not set is not announced.
        if (std::find(c.args.begin(), c.args.end(), "--memory") != c.args.end()) {
            EXPECT_FALSE(has(r.err, "Memory limit: ")) << r.err;
        }
        EXPECT_FALSE(has(r.err, "Scanning")) << r.err;
    }
}

// The log names the threads that run: as many as TBB lets the program run at once
// (its processors, which the child shares with this test), not what was asked for.
TEST_F(Lifecycle, WorkerCountIsCappedAtWhatThePoolRuns) {
    const fs::path root = small_tree("jobs", PHP_MALWARE);
    // Asked in this process, so the expected number follows the machine instead of being fixed in
    // the test.
    const std::size_t runs = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    for (const std::string jobs : {"99999", "1000000"}) {
        SCOPED_TRACE(jobs);
        const fs::path json = at("jobs-" + jobs + ".json");
        const Outcome r = scan({"--path", root.string(), "--jobs", jobs, "--json_report", json.string()});
        // The tree holds malware, so status 2 shows that the scan really ran with the reduced
        // number of threads.
        EXPECT_EQ(r.status(), 2) << r.err;
        EXPECT_TRUE(has(r.err, fmt::format("WARN scanner: --jobs {} is more than the scan pool supports; "
                                           "scanning with {} threads\n",
                                           jobs, runs)))
            << r.err;
        // On a machine with a single thread the line about parallel threads is not expected.
        if (runs > 1) {
            EXPECT_TRUE(has(r.err, fmt::format("INFO scanner: Scanning with {} parallel threads\n", runs))) << r.err;
        }
        EXPECT_TRUE(has(support::read_file(json), "index.php"));
    }
}

TEST_F(Lifecycle, OneFileForTwoReportsIsRefused) {
    const fs::path root = small_tree("same");
    // The directory has to exist for sub/../report to resolve to the same place as report.
    fs::create_directories(at("sub"));
    const std::string report = at("report").string();
    // Three spellings of one path: identical text, a detour through a subdirectory, and a "./"
    // inside. Comparing the option texts would catch only the first.
    for (const std::string& other : {report, at("sub/../report").string(), at("./report").string()}) {
        SCOPED_TRACE(other);
        const Outcome r = scan({"--path", root.string(), "--json_report", report, "--csv_report", other});
        // A refused command line shares the number 2 with found malware, so the message has to be
        // checked as well.
        EXPECT_EQ(r.status(), 2) << r.err;
        EXPECT_TRUE(has(r.err, "error: '--json_report' and '--csv_report' name the same file: ")) << r.err;
        EXPECT_FALSE(fs::exists(report));
    }
}

TEST_F(Lifecycle, ContentViewsReadOnlyRegularFilesUpToTheSizeLimit) {
    // Nobody writes to this FIFO, so an ordinary blocking open for reading would wait without end;
    // the assertion on `end` below catches that.
    const fs::path fifo = at("views.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& target : {fifo, fs::path("/dev/zero")}) {
        SCOPED_TRACE(target.string());
        auto child = start({"--content-views", target.string()});
        const Outcome r = finish(child);
        ASSERT_TRUE(r.end) << "the dump hung";
        EXPECT_EQ(r.status(), 3);
        EXPECT_TRUE(has(r.err, fmt::format("ERROR malvex: Cannot read {}: not a regular file\n", target.string())))
            << r.err;
        EXPECT_EQ(r.out, "");
    }

    // A sparse file far larger than memory: only the size limit's worth is read.
    const fs::path sparse = at("sparse.php");
    support::write_file(sparse, "<?php echo 1;");
    // truncate extends the file to 20 GiB as a hole, so it takes almost no disk space while its
    // reported size is far above the limit.
    ASSERT_EQ(::truncate(sparse.c_str(), 20LL << 30), 0);
    // The empty text means that --size is left out and the default of 1,048,576 bytes applies; 64K
    // is 64 × 1024 = 65,536.
    const std::vector<std::pair<std::string, std::uint64_t>> limits = {{"", 1048576}, {"64K", 65536}};
    for (const auto& [size, bytes] : limits) {
        SCOPED_TRACE(size);
        std::vector<std::string> args = {"--content-views", sparse.string()};
        if (!size.empty()) args.insert(args.end(), {"--size", size});
        const Outcome r = scan(args);
        EXPECT_EQ(r.status(), 0) << r.err;
        const auto views = support::Json::parse(r.out);
        ASSERT_TRUE(views.valid()) << r.out.substr(0, 200);
        // The dump's size is the number of bytes read, not the file's 20 GiB. Cutting the file
        // short is only a warning, hence status 0 above.
        EXPECT_EQ(views.value_or("size", support::Json::parse("0")), bytes);
        EXPECT_TRUE(has(r.err, "is larger than the size limit")) << r.err;
    }
}

TEST_F(Lifecycle, JsonReportIsTheSameTextInTheFileAndOnStandardOutput) {
    const fs::path root = small_tree("json", PHP_MALWARE);
    const fs::path json = at("report.json");
    const Outcome r = scan({"--path", root.string(), "--json_report", json.string(), "--json-stdout"});
    EXPECT_EQ(r.status(), 2) << r.err;
    // Standard output carries one newline more than the file, which ends without it.
    EXPECT_EQ(r.out, support::read_file(json) + "\n");
}

TEST_F(Lifecycle, ReportErrorsNameTheirFile) {
    const fs::path root = small_tree("errors");
    // A plain file used as a directory makes opening anything below it fail with "Not a
    // directory". Unlike permission bits, this also holds for root.
    support::write_file(at("plain"), "");
    const std::string json = at("plain/report.json").string();
    const std::string csv = at("plain/report.csv").string();
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    // The third case adds the copy on standard output, which must not make up for the report file
    // that failed.
    const std::vector<Case> cases = {
        {{"--json_report", json}, fmt::format("Failed to write reports: JSON report \"{}\": Not a directory", json)},
        {{"--csv_report", csv}, fmt::format("Failed to write reports: CSV report \"{}\": Not a directory", csv)},
        {{"--json_report", json, "--json-stdout"},
         fmt::format("Failed to write reports: JSON report \"{}\": Not a directory", json)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> args = {"--path", root.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = scan(args);
        // The tree is clean, so 3 can come only from the failed report and not from a finding.
        EXPECT_EQ(r.status(), 3) << r.err;
        EXPECT_TRUE(has(r.err, "ERROR malvex: " + c.line + "\n")) << r.err;
    }
}

// A character device like /dev/null, made in the test's own directory.
bool make_null_device(const fs::path& path) { return ::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0; }

TEST_F(Lifecycle, ReportsAreWrittenThroughDevicesAndFifosNeverReplacingThem) {
    // With malware in the tree a run whose reports were written ends with 2, and one whose report
    // failed with 3, so the status alone separates the two.
    const fs::path root = small_tree("nodes", PHP_MALWARE);
    const fs::path device = at("null-device");
    if (make_null_device(device)) {
        const Outcome r = scan({"--path", root.string(), "--json_report", device.string(), "--csv_report",
                            at("report.csv").string()});
        EXPECT_EQ(r.status(), 2) << r.err;
        struct stat st {};
        // lstat looks at the node itself, so a link put in the device's place would show as well.
        // A report renamed over the path would leave a regular file here.
        ASSERT_EQ(::lstat(device.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    } else {
        // Records a failure without leaving the test, so the FIFO, link and directory parts still
        // run.
        ADD_FAILURE_AT(__FILE__, __LINE__) << "mknod is refused here; the device case did not run";
    }

    // A FIFO with a reader gets the whole report and stays a FIFO. The report fits in
    // the pipe's buffer, so the test reads it once the run has ended.
    const fs::path fifo = at("report.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    {
        // Opened before the run, so the child finds a reader. O_NONBLOCK lets this open return
        // although no writer exists yet, and O_CLOEXEC keeps the descriptor out of the child,
        // where it would count as a reader too.
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        const Outcome r = scan({"--path", root.string(), "--json_report", fifo.string()});
        EXPECT_EQ(r.status(), 2) << r.err;
        char buffer[4096];
        // The data stays in the pipe while this reader is open. read gives 0 once it is drained
        // and the writers are gone, which ends the loop; an error ends it too.
        for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) {
            received.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(reader);
    }
    EXPECT_TRUE(support::Json::parse(received).valid()) << received;
    EXPECT_TRUE(has(received, "index.php"));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));

    // Without a reader the report fails at once, naming the FIFO, instead of waiting.
    const Outcome lonely = scan({"--path", root.string(), "--json_report", fifo.string()});
    // The reader was closed with the block above. A non-blocking open for writing then fails with
    // ENXIO, whose text is the "No such device or address" expected below.
    ASSERT_TRUE(lonely.end) << "the run waited for a reader";
    EXPECT_EQ(lonely.status(), 3) << lonely.err;
    EXPECT_TRUE(has(lonely.err, fmt::format("JSON report \"{}\": No such device or address", fifo.string())))
        << lonely.err;
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));

    // A symbolic link at the target is replaced, its target untouched; a directory
    // is an error.
    support::write_file(at("kept"), "kept");
    fs::create_symlink(at("kept"), at("link.json"));
    const Outcome linked = scan({"--path", root.string(), "--json_report", at("link.json").string()});
    EXPECT_EQ(linked.status(), 2) << linked.err;
    // symlink_status does not follow links, so this holds only if the link itself gave way to a
    // regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at("link.json"))));
    EXPECT_EQ(support::read_file(at("kept")), "kept");
    fs::create_directories(at("dir.json"));
    const Outcome dir = scan({"--path", root.string(), "--json_report", at("dir.json").string()});
    EXPECT_EQ(dir.status(), 3) << dir.err;
    EXPECT_TRUE(fs::is_directory(at("dir.json")));
}

TEST_F(Lifecycle, ProgressFileNeverReplacesANodeAndRemovesOnlyItsOwnFile) {
    const fs::path root = small_tree("progress");
    const fs::path device = at("progress-device");
    const fs::path fifo = at("progress.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The FIFO has no reader, so a progress writer that opened it in the ordinary way would block;
    // the assertion on `end` in the loop catches that.
    std::vector<fs::path> nodes = {fifo};
    if (make_null_device(device)) {
        nodes.push_back(device);
    } else {
        ADD_FAILURE_AT(__FILE__, __LINE__) << "mknod is refused here; the device case did not run";
    }
    for (const fs::path& node : nodes) {
        SCOPED_TRACE(node.string());
        // Taken before the run, so one comparison serves both the FIFO and the device.
        const auto before = fs::symlink_status(node).type();
        const Outcome r = scan({"--path", root.string(), "--progress", node.string()});
        ASSERT_TRUE(r.end) << "the run hung on the progress node";
        // Unlike a report that cannot be written, an unusable progress path does not fail the run:
        // it is a message in the log and the clean status 0.
        EXPECT_EQ(r.status(), 0) << r.err;
        ASSERT_TRUE(fs::exists(fs::symlink_status(node)));
        EXPECT_EQ(fs::symlink_status(node).type(), before);
        EXPECT_TRUE(has(r.err, "is not a regular file; no progress is written to it")) << r.err;
    }

    // A regular file there is an earlier progress file: it is replaced by this run's
    // progress, which is removed at the end.
    const fs::path stale = at("progress.json");
    support::write_file(stale, "{\"stage\":\"scan\"}");
    const Outcome r = scan({"--path", root.string(), "--progress", stale.string()});
    EXPECT_EQ(r.status(), 0) << r.err;
    EXPECT_FALSE(fs::exists(stale));
}

}  // namespace
