// The scanner program run as a user runs it: the built `malvex` binary in a child
// process, over trees and a signature database written for each test. The child gets
// a small fixed environment, so nothing of the machine's own configuration (feature
// flags, ignore-hash list, detached base directory, log filter) reaches it.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/deep_path.hpp"
#include "support/files.hpp"
#include "support/hyperscan_db_builder.hpp"
#include "support/json.hpp"
#include "support/signature_db_writer.hpp"
#include "support/temp_dir.hpp"
#include "utils/digest.hpp"

namespace {

namespace fs = std::filesystem;

using support::db_line::FLEX;
using support::db_line::ADWARE;
using support::db_line::PHISHING;
using support::db_line::JS;
using support::db_line::SUS;

using support::samples::CLEAN_PHP;
using support::samples::PHP_MALWARE;
using support::samples::PHP_SUSPICIOUS;
using support::samples::HTML_ADWARE;
constexpr std::string_view HTML_PHISHING = "<html><form action=\"http://bank-login.example/\"></form></html>";
constexpr std::string_view ADMIN_TOOL = "<?php /* file manager */ adminer_exec($_GET['q']); ?>";
constexpr std::string_view ADMIN_TOOL_ENTRY = R"(adminer_exec\(\$_GET)";
using support::samples::JS_MALWARE;

struct RunResult {
    int status = -1;  // -1: not a normal exit
    pid_t pid = 0;
    std::string out;
    std::string err;
};

class Malvex : public ::testing::Test {
protected:
    void SetUp() override {
        auto bin = support::malvex_binary();
        if (!bin) GTEST_SKIP() << "no malvex binary (MALVEX_TEST_BIN_DIR)";
        bin_ = *bin;
        support::DatabaseSpec spec;
        spec.lists[FLEX] = {R"(eval\(\$_POST)", std::string(ADMIN_TOOL_ENTRY)};
        // Admin-tool findings are told apart by their signature's name.
        spec.names = {"PHP-SA-admin-tools"};
        spec.ids = {fmt::format("{:x}", utils::crc32(ADMIN_TOOL_ENTRY))};
        spec.lists[ADWARE] = {R"(adserver\.example)"};
        spec.lists[PHISHING] = {R"(bank-login\.example)"};
        spec.lists[JS] = {R"(document\.write\(unescape)"};
        spec.lists[SUS] = {R"(shell_exec\()"};
        support::write_database_file(db(), spec);
        // An empty Hyperscan folder: every signature is confirmed by PCRE2 alone.
        fs::create_directories(hs());
    }

    fs::path db() const { return dir_.path() / "sigs.db"; }
    fs::path hs() const { return dir_.path() / "hs"; }
    fs::path detached_base() const { return dir_.path() / "detached"; }

    // A fresh scan root holding the given files.
    fs::path tree(const std::string& name, const std::vector<std::pair<std::string, std::string_view>>& files) const {
        const fs::path root = dir_.path() / "trees" / name;
        fs::create_directories(root);
        for (const auto& [relative, content] : files) {
            fs::create_directories((root / relative).parent_path());
            support::write_file(root / relative, content);
        }
        return root;
    }

    // Runs malvex with the fixture database and Hyperscan folder first.
    RunResult scan(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--avdb", db().string(), "--hs", hs().string()});
        return run(args);
    }

    RunResult run(const std::vector<std::string>& args) const {
        const fs::path out = dir_.path() / "stdout";
        const fs::path err = dir_.path() / "stderr";
        std::vector<std::string> env = {
            "PATH=/usr/bin:/bin",
            "NO_COLOR=1",
            "MALVEX_FLAGS_PATH=" + (dir_.path() / "feature_flags.json").string(),
            "PATH_IGN_SUS=" + (dir_.path() / "ignore-hashes.txt").string(),
            "MALVEX_DETACHED_BASEDIR=" + detached_base().string(),
            "MALVEX_TRIM_INTERVAL_MS=10",
        };
        for (const char* name : {"TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        }
        std::vector<std::string> argv_text = {bin_.string()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        RunResult r;
        r.pid = ::fork();
        if (r.pid == 0) {
            const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(127);
            if (closed_stdout_) {
                // Standard output is a pipe whose reader has gone, as in `malvex ... | true`.
                int fds[2];
                if (::pipe(fds) != 0 || ::close(fds[0]) != 0 || ::dup2(fds[1], 1) < 0) ::_exit(127);
            }
            if (unprivileged_ && ::geteuid() == 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)) {
                ::_exit(DROP_FAILED);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        int wstatus = 0;
        if (r.pid > 0 && ::waitpid(r.pid, &wstatus, 0) == r.pid && WIFEXITED(wstatus)) {
            r.status = WEXITSTATUS(wstatus);
        }
        r.out = support::read_file(out);
        r.err = support::read_file(err);
        return r;
    }

    static bool has(const std::string& text, std::string_view needle) {
        return text.find(needle) != std::string::npos;
    }

    // From now on the program runs as an unprivileged user, for whom permission bits
    // count (tests run as root here); the scratch directory is opened up for it. A
    // run whose privileges cannot be dropped ends with DROP_FAILED.
    void run_unprivileged() {
        unprivileged_ = true;
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    }

    static constexpr uid_t NOBODY = 65534;
    static constexpr int DROP_FAILED = 126;

    support::TempDir dir_;
    fs::path bin_;
    bool unprivileged_ = false;
    bool closed_stdout_ = false;
};

// The text `key` of every entry of the list `name` of `parent`: none when there is no
// such list, "" for an entry without it. A list, an entry or a text of another kind
// fails the test.
std::vector<std::string> listed_texts(const support::Json& parent, std::string_view name, std::string_view key) {
    std::vector<std::string> out;
    const auto list = parent.value_or(name, support::Json::parse("[]"));
    EXPECT_TRUE(list.is_array()) << parent.dump(2);
    for (const auto& entry : list.elements()) {
        const auto text = entry.value_or(key, support::Json::parse(R"("")"));
        EXPECT_TRUE(text.is_string()) << entry.dump(2);
        out.push_back(text.str());
    }
    return out;
}

// The "fn" of every entry of a report list.
std::vector<std::string> report_files(const support::Json& report, const std::string& list) {
    return listed_texts(report, list, "fn");
}

// The "file" of every error entry of a report.
std::vector<std::string> report_errors(const support::Json& report) {
    std::vector<std::string> out = listed_texts(report["summary"], "errors", "file");
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(Malvex, ExitStatusTellsCleanSuspiciousAndMalwareApart) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string_view>> files;
        std::vector<std::string> options;
        int status;
        std::string summary_line;  // a line the summary must hold
    };
    const std::vector<Case> cases = {
        {"clean", {{"index.php", CLEAN_PHP}, {"app.js", "var x = 1;"}}, {}, 0, "PHP Malware: 0"},
        {"adware and phishing only",
         {{"ad.html", HTML_ADWARE}, {"login.html", HTML_PHISHING}},
         {},
         0,
         "Adware: 1"},
        {"suspicious", {{"sus.php", PHP_SUSPICIOUS}}, {"--with-suspicious"}, 1, "Suspicious: 1"},
        {"php malware", {{"bad.php", PHP_MALWARE}, {"index.php", CLEAN_PHP}}, {}, 2, "PHP Malware: 1"},
        {"js malware with suspicious",
         {{"evil.js", JS_MALWARE}, {"sus.php", PHP_SUSPICIOUS}},
         {"--with-suspicious"},
         2,
         "JS Malware: 1"},
        // Findings of admin-tool signatures are demoted to extended-suspicious and do
        // not count...
        {"admin tool demoted", {{"tools/fm.php", ADMIN_TOOL}}, {}, 0, "Extended Suspicious: 1"},
        // ...unless the operator asks for them.
        {"admin tool detected",
         {{"tools/fm.php", ADMIN_TOOL}},
         {"--detect-admin-tools"},
         2,
         "PHP Malware: 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--path", tree(c.name, c.files).string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = scan(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(has(r.out, "=== Scan Summary ===")) << r.out;
        EXPECT_TRUE(has(r.out, "\n  " + c.summary_line + "\n")) << r.out;
    }
}

// A family's Hyperscan database that cannot block-scan (compiled for streaming or
// vectored mode) is refused by name, and its family is matched by PCRE2 as if the
// file were missing: the shell is found whatever the folder holds.
TEST_F(Malvex, AHyperscanDatabaseThatCannotBlockScanStillFindsTheShell) {
    using support::HsMode;
    struct Case {
        std::string name;
        HsMode mode;
        std::string refusal;  // the reason the log must give; empty: no refusal
    };
    const std::vector<Case> cases = {
        {"block", HsMode::Block, ""},
        {"stream", HsMode::Stream, "it was not compiled for block mode (Mode: STREAM)"},
        {"vectored", HsMode::Vectored, "it was not compiled for block mode (Mode: VECTORED)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::DatabaseSpec sigs;
        support::HsFolderSpec folder;
        support::add_linked_signature(sigs, folder, {.kind = hyperscan::engine::DbKind::Php, .line = FLEX,
                                                     .id = 1001, .entry = R"(eval\(\$_POST)"});
        support::add_linked_signature(sigs, folder, {.kind = hyperscan::engine::DbKind::Js, .line = JS,
                                                     .id = 1002, .entry = R"(document\.write\(unescape)"});
        const fs::path base = dir_.path() / c.name;
        fs::create_directories(base);
        support::write_database_file(base / "sigs.db", sigs);
        support::write_hs_folder(base / "hs", folder);
        // Only the PHP family's file is in the mode of the case; the JS one stays usable.
        const std::string php_db = (base / "hs" / "hs_php.db").string();
        support::write_hs_database_file(php_db, folder.databases[hyperscan::engine::DbKind::Php],
                                        support::HsLayout::Serialized, c.mode);

        const RunResult r = run({"--avdb", (base / "sigs.db").string(), "--hs", (base / "hs").string(), "--path",
                                 tree(c.name, {{"shell.php", PHP_MALWARE}, {"index.php", CLEAN_PHP}}).string()});
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_TRUE(has(r.out, "\n  PHP Malware: 1\n")) << r.out;
        if (c.refusal.empty()) {
            EXPECT_FALSE(has(r.err, "cannot be used for block-mode scanning")) << r.err;
            continue;
        }
        EXPECT_TRUE(has(r.err, fmt::format("Hyperscan database \"{}\" cannot be used for block-mode scanning, skipping "
                                           "load: {}",
                                           php_db, c.refusal)))
            << r.err;
        EXPECT_TRUE(has(r.err, fmt::format("No usable Hyperscan database {}: PHP signatures are matched by PCRE2 "
                                           "without it",
                                           php_db)))
            << r.err;
        EXPECT_TRUE(has(r.err, "Hyperscan enabled: PHP=false, JS=true")) << r.err;
    }
}

// Without --avdb the built-in set scans: stock code whose preg_replace patterns hold
// the letter e stays clean, and only the e modifier is malware.
TEST_F(Malvex, BuiltInSignaturesTellTheEModifierFromStockCode) {
    const std::vector<std::pair<std::string, std::string_view>> stock = {
        {"wp-includes/formatting.php",
         "<?php\nfunction sanitize_key( $key ) {\n\t$key = preg_replace( '/[^a-z0-9_\\-]/', '', strtolower( $key ) );\n"
         "\treturn preg_replace( '@<(script|style)[^>]*?>.*?</\\\\1>@si', '', $key );\n}\n"},
        {"includes/Sanitizer.php",
         "<?php\n$title = preg_replace( '/[\\r\\n\\t ]+/', ' ', $title );\n"
         "$s = preg_replace( \"/(<\\/?)(\\w+)([^>]*>)/i\", '<$2>', $s );\n"},
    };
    const RunResult clean = run({"--hs", hs().string(), "--path", tree("stock", stock).string()});
    EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
    EXPECT_TRUE(has(clean.err, "Using built-in signatures")) << clean.err;
    EXPECT_TRUE(has(clean.out, "\n  PHP Malware: 0\n")) << clean.out;

    auto with_shell = stock;
    with_shell.emplace_back("up.php", "<?php preg_replace('/.*/e', $_REQUEST['c'], '');");
    const RunResult found = run({"--hs", hs().string(), "--path", tree("stock-and-shell", with_shell).string()});
    EXPECT_EQ(found.status, 2) << found.out << found.err;
    EXPECT_TRUE(has(found.out, "\n  PHP Malware: 1\n")) << found.out;
}

// The built-in set's shell-function signature: database and regular-expression
// methods named exec stay clean, a call of PHP's own function is malware.
TEST_F(Malvex, BuiltInSignaturesTellShellCallsFromMethodsOfTheSameName) {
    const std::vector<std::pair<std::string, std::string_view>> stock = {
        {"lib/Db.php",
         "<?php\nclass Db {\n  function run($sql) { return $this->pdo->exec($sql); }\n"
         "  static function all($q) { return self::exec($q) ?: $this->pdo?->exec($q); }\n}\n"},
        {"js/parse.js", "var m = regex.exec($input);\nwhile ((m = re.exec( $text )) !== null) {}\n"},
        {"page.html", "<script>var m = /(\\d+)/.exec($value);</script>"},
    };
    const RunResult clean = run({"--hs", hs().string(), "--path", tree("methods", stock).string()});
    EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
    EXPECT_TRUE(has(clean.err, "Using built-in signatures")) << clean.err;
    EXPECT_TRUE(has(clean.out, "\n  PHP Malware: 0\n  JS Malware: 0\n")) << clean.out;

    for (const std::string_view shell : {"<?php echo '<pre>'.shell_exec($_GET['c']);",
                                         "<?php\n@system($_REQUEST['c']);", "<?php \\exec($c, $out);"}) {
        SCOPED_TRACE(shell);
        auto with_shell = stock;
        with_shell.emplace_back("up.php", shell);
        const RunResult found = run({"--hs", hs().string(), "--path", tree("methods-and-shell", with_shell).string()});
        EXPECT_EQ(found.status, 2) << found.out << found.err;
        EXPECT_TRUE(has(found.out, "\n  PHP Malware: 1\n")) << found.out;
    }
}

// A die guard hides only what PHP itself would run: a page or a script behind one is
// sent to the browser whole and is scanned.
TEST_F(Malvex, ADieGuardHidesNothingOutsidePhpFiles) {
    const std::string guard = "<?php die(); ?>\n";
    const std::string php = guard + std::string(PHP_MALWARE);
    const std::string js = guard + std::string(JS_MALWARE);
    const std::string html = guard + std::string(HTML_PHISHING);
    struct Case {
        const char* file;
        const std::string* content;
        int status;
        std::string line;
    };
    for (const Case& c : {Case{"log.php", &php, 0, "PHP Malware: 0"}, Case{"miner.js", &js, 2, "JS Malware: 1"},
                          Case{"login.html", &html, 0, "Phishing: 1"}}) {
        SCOPED_TRACE(c.file);
        const RunResult r = scan({"--path", tree(std::string("guard-") + c.file, {{c.file, *c.content}}).string()});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(has(r.out, "\n  " + c.line + "\n")) << r.out;
    }
}

// A webshell padded past --size is not read, and the reports say so: an error entry
// naming it with its size and the limit, a warning, and the summary counting it as
// skipped. What was found still decides the exit status.
TEST_F(Malvex, AFileAboveTheSizeLimitIsNamedAsSkippedNotPassedOverAsClean) {
    std::string padded(PHP_MALWARE);
    padded.resize(2u << 20, ' ');
    const fs::path alone = tree("padded-alone", {{"up/shell.php", padded}, {"index.php", CLEAN_PHP}});
    const fs::path beside = tree("padded-beside", {{"up/shell.php", padded}, {"bad.php", PHP_MALWARE}});
    const std::string text = "File too large: 2097152 bytes, limit 1048576; not scanned";
    struct Case {
        fs::path root;
        int status;
        std::vector<std::string> malware;
    };
    for (const Case& c : {Case{alone, 0, {}}, Case{beside, 2, {(beside / "bad.php").string()}}}) {
        SCOPED_TRACE(c.root.string());
        const fs::path json = c.root.string() + ".json";
        const RunResult r = scan({"--path", c.root.string(), "--json_report", json.string()});
        EXPECT_EQ(r.status, c.status) << r.err;
        const auto report = support::Json::parse(support::read_file(json));
        ASSERT_TRUE(report.valid()) << support::read_file(json);
        EXPECT_EQ(report_files(report, "php_malware"), c.malware);
        const std::string shell = (c.root / "up/shell.php").string();
        EXPECT_EQ(report_errors(report), std::vector<std::string>{shell});
        EXPECT_EQ(listed_texts(report["summary"], "errors", "error"), std::vector<std::string>{text});
        EXPECT_EQ(report["summary"].value_or("total_files", support::Json::parse("0")), 2);
        EXPECT_EQ(report["summary"].value_or("scanned_files", support::Json::parse("0")), 1);
        EXPECT_TRUE(has(r.out, "Files scanned: 1/2\n  Skipped (size): 1\n")) << r.out;
        EXPECT_TRUE(has(r.out, "\nErrors: 1\n")) << r.out;
        EXPECT_TRUE(has(r.err, "WARN scanner: \"" + shell + "\": " + text + "\n")) << r.err;
    }
    // Within a larger limit the shell is read and found.
    const RunResult bigger = scan({"--path", alone.string(), "--size", "4M"});
    EXPECT_EQ(bigger.status, 2) << bigger.err;
    EXPECT_TRUE(has(bigger.out, "Files scanned: 2/2\n")) << bigger.out;
    EXPECT_FALSE(has(bigger.out, "Skipped (size)")) << bigger.out;
}

TEST_F(Malvex, FailuresEndWithThreeAndStillWriteTheReports) {
    const fs::path root = tree("failures", {{"bad.php", PHP_MALWARE}});
    const fs::path broken_db = dir_.path() / "broken.db";
    support::write_file(broken_db, "not a signature database\n");
    const std::string json = (dir_.path() / "report.json").string();
    const std::string csv = (dir_.path() / "report.csv").string();

    // A configuration error scans nothing, but its report says why.
    const RunResult config = scan({"--path", root.string(), "--memory", "lots", "--json_report", json});
    EXPECT_EQ(config.status, 3);
    EXPECT_TRUE(has(config.err, "ERROR malvex: Configuration error: Invalid memory limit format\n")) << config.err;
    EXPECT_TRUE(has(support::read_file(json), "Scan failed: Invalid memory limit format"));
    fs::remove(json);

    // A database that does not load fails the scan, and the reports say so.
    const RunResult broken = run({"--avdb", broken_db.string(), "--hs", hs().string(), "--path", root.string(),
                            "--json_report", json, "--csv_report", csv});
    EXPECT_EQ(broken.status, 3);
    EXPECT_TRUE(has(broken.err, "ERROR malvex: Failed to initialize scanner: scan engines unavailable")) << broken.err;
    EXPECT_TRUE(has(broken.err, "ERROR malvex: Scanner failed: scan engines unavailable")) << broken.err;
    EXPECT_TRUE(has(broken.out, "=== Scan Summary ===")) << broken.out;
    const auto report = support::Json::parse(support::read_file(json));
    ASSERT_TRUE(report.valid());
    EXPECT_TRUE(has(report.dump(), "Scan failed: scan engines unavailable")) << report.dump(2);
    EXPECT_TRUE(fs::exists(csv));

    // A scan root that does not exist is a failed scan, not a clean one.
    const fs::path missing = dir_.path() / "no-such-site";
    const RunResult nothing = scan({"--path", missing.string()});
    EXPECT_EQ(nothing.status, 3);
    EXPECT_TRUE(has(nothing.err, "Scan path does not exist: \"" + missing.string() + "\"")) << nothing.err;
}

TEST_F(Malvex, ReportsOnStandardOutputAndAFailedReportFile) {
    const fs::path root = tree("reports", {{"bad.php", PHP_MALWARE}});

    // With --json-stdout standard output carries the JSON report alone.
    const RunResult piped = scan({"--path", root.string(), "--json-stdout"});
    EXPECT_EQ(piped.status, 2) << piped.err;
    const auto report = support::Json::parse(piped.out);
    ASSERT_TRUE(report.valid()) << piped.out;
    EXPECT_FALSE(has(piped.out, "=== Scan Summary ==="));

    // A report file that cannot be written fails the run, even though the copy on
    // standard output was written.
    // Its directory is a plain file.
    support::write_file(dir_.path() / "plain", "");
    const std::string unwritable = (dir_.path() / "plain" / "report.json").string();
    const RunResult failed = scan({"--path", root.string(), "--json-stdout", "--json_report", unwritable});
    EXPECT_EQ(failed.status, 3) << failed.err;
    EXPECT_TRUE(support::Json::parse(failed.out).valid()) << failed.out;
    EXPECT_TRUE(has(failed.err, "WARN malvex: Failed to write JSON report to \"" + unwritable + "\": ")) << failed.err;
    EXPECT_TRUE(has(failed.err, "ERROR malvex: Failed to write reports: ")) << failed.err;
}

TEST_F(Malvex, BannerQuotesTheScanPath) {
    const fs::path root = tree("ctl\x1b[31mdir", {{"index.php", CLEAN_PHP}});
    const RunResult r = scan({"--path", root.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string quoted = "\"" + (dir_.path() / "trees" / "ctl\\u{1b}[31mdir").string() + "\"";
    EXPECT_TRUE(has(r.err, "INFO malvex: Malvex v33.3.20 - Scanning " + quoted + "\n")) << r.err;
    EXPECT_FALSE(has(r.err, "\x1b")) << r.err;
}

// The log says where the budget came from: the option, or its default.
TEST_F(Malvex, TheMemoryLimitLineNamesItsSource) {
    const fs::path root = tree("budget-source", {{"index.php", CLEAN_PHP}});
    const RunResult by_default = scan({"--path", root.string()});
    EXPECT_EQ(by_default.status, 0) << by_default.err;
    EXPECT_TRUE(has(by_default.err, "INFO malvex: Memory limit: 1024MB (source: default)\n")) << by_default.err;
    EXPECT_FALSE(has(by_default.err, "CLI --memory")) << by_default.err;
    const RunResult given = scan({"--path", root.string(), "--memory", "1G"});
    EXPECT_EQ(given.status, 0) << given.err;
    EXPECT_TRUE(has(given.err, "INFO malvex: Memory limit: 1024MB (source: CLI --memory)\n")) << given.err;
}

TEST_F(Malvex, ScanBeyondTheMemoryBudgetEndsWithSeven) {
    // Loading these signatures alone takes more than the budget.
    support::DatabaseSpec spec;
    for (int i = 0; i < 4000; ++i) spec.lists[FLEX].push_back(fmt::format("unique_{}_{}", i, std::string(300, 'p')));
    const fs::path big_db = dir_.path() / "big-sigs.db";
    support::write_database_file(big_db, spec);
    const fs::path root = tree("memory", {{"index.php", CLEAN_PHP}});
    const RunResult r = run({"--avdb", big_db.string(), "--hs", hs().string(), "--path", root.string(), "--memory",
                             "1M", "--detached", "oom"});
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_TRUE(has(r.err, "INFO malvex: Memory limit: 1MB (source: CLI --memory)\n")) << r.err;
    EXPECT_TRUE(has(r.err, "FATAL: Malvex memory limit exceeded!")) << r.err;
    // The agent waiting on a detached scan still learns that it ended.
    EXPECT_TRUE(fs::exists(detached_base() / "oom" / "done"));
}

// A file whose scan would not fit the budget is an error of the scan, which goes on:
// what was scanned decides the status.
TEST_F(Malvex, AFileTooLargeForTheMemoryBudgetIsAnErrorAndTheScanGoesOn) {
    std::string page = "<?php\n";
    while (page.size() < (2u << 20)) page += "echo 'a line of an ordinary page';\n";
    const fs::path infected = tree("big-and-shell", {{"dump.php", page}, {"shell.php", PHP_MALWARE}});
    const fs::path clean = tree("big-alone", {{"dump.php", page}, {"index.php", CLEAN_PHP}});
    // Half of 16 MiB for the files in flight, 24 bytes for each byte of content.
    constexpr std::uint64_t LARGEST = (16u << 20) / 2 / 24;
    const std::string startup = fmt::format(
        "WARN malvex: --size 1073741824 is more than the 16MB memory budget allows: files above {} bytes are "
        "reported as errors and not scanned (raise --memory to scan them)\n",
        LARGEST);
    struct Case {
        fs::path root;
        int status;
        std::vector<std::string> malware;
    };
    for (const Case& c : {Case{infected, 2, {(infected / "shell.php").string()}}, Case{clean, 0, {}}}) {
        SCOPED_TRACE(c.root.string());
        const RunResult r = scan({"--path", c.root.string(), "--size", "1G", "--memory", "16M", "--json-stdout"});
        EXPECT_EQ(r.status, c.status) << r.err;
        const auto report = support::Json::parse(r.out);
        ASSERT_TRUE(report.valid()) << r.out;
        EXPECT_EQ(report_files(report, "php_malware"), c.malware);
        const fs::path big = c.root / "dump.php";
        EXPECT_EQ(report_errors(report), std::vector<std::string>{big.string()});
        const std::string text =
            fmt::format("File too large for the memory budget: \"{}\": {} bytes, budget {} (files up to {} bytes "
                        "fit); not scanned",
                        big.string(), page.size(), 16u << 20, LARGEST);
        EXPECT_EQ(listed_texts(report["summary"], "errors", "error"), std::vector<std::string>{text});
        EXPECT_TRUE(has(r.err, "WARN scanner: " + text + "\n")) << r.err;
        const auto said = [&](const std::string& line) {
            std::size_t n = 0;
            for (auto at = r.err.find(line); at != std::string::npos; at = r.err.find(line, at + 1)) ++n;
            return n;
        };
        EXPECT_EQ(said(startup), 1u) << r.err;
    }
    // The default size limit fits a budget of 64 MiB: nothing to say at start-up.
    const RunResult quiet = scan({"--path", clean.string(), "--memory", "64M"});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_FALSE(has(quiet.err, "is more than the")) << quiet.err;
}

// Files just small enough for the budget, of the content whose views cost the most
// (PHP whose bytes are not UTF-8), scanned four at a time: the budget holds.
TEST_F(Malvex, FilesAtTheLargestSizeTheBudgetAllowsAreScannedOnManyThreads) {
    constexpr std::size_t LARGEST = (32u << 20) / 2 / 24;
    const std::string invalid = "<?php " + std::string(LARGEST - 6, '\xff');
    std::string binary(LARGEST, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 2654435761u) >> 13);
    const fs::path root = tree("at-the-largest", {{"a.php", invalid},
                                                  {"b.php", invalid},
                                                  {"c.php", invalid},
                                                  {"d.php", invalid},
                                                  {"e.bin", binary},
                                                  {"f.bin", binary},
                                                  {"shell.php", PHP_MALWARE}});
    const RunResult r = scan(
        {"--path", root.string(), "--all", "--size", "1G", "--memory", "32M", "--jobs", "4", "--json-stdout"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_FALSE(has(r.err, "FATAL")) << r.err;
    const auto report = support::Json::parse(r.out);
    ASSERT_TRUE(report.valid()) << r.out;
    EXPECT_EQ(report_files(report, "php_malware"), std::vector<std::string>{(root / "shell.php").string()});
    EXPECT_TRUE(report_errors(report).empty()) << report.dump(2);
    EXPECT_EQ(report["summary"].value_or("scanned_files", support::Json::parse("0")), 7);
}

// Discovery keeps within --memory whatever the tree's shape: a deep chain of
// directories walked with readers, one directory of many long names walked alone
// (each about twice what it held before, in a budget it fits in now). The scan ends
// with its report and the shell at the bottom or beside the names found.
TEST_F(Malvex, DeepChainsAndHugeDirectoriesEndWithTheirReport) {
    struct Case {
        std::string name;
        std::size_t depth;    // of a chain of one-byte directories, or 0
        std::size_t entries;  // of names of 250 bytes in one directory, or 0
        std::vector<std::string> options;
    };
    const std::vector<Case> cases = {
        {"4,000 nested directories walked with readers in 32M", 4'000, 0, {"--jobs", "4", "--memory", "32M"}},
        {"20,000 names of 250 bytes in one directory walked alone in 12M", 0, 20'000, {"--jobs", "1", "--memory", "12M"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = dir_.path() / "trees" / fmt::format("shape-{}-{}", c.depth, c.entries);
        fs::create_directories(root);
        std::optional<support::DirChain> chain;
        fs::path shell;
        if (c.depth != 0) {
            chain.emplace(root, c.depth, "d", "shell.php", PHP_MALWARE);
        } else {
            // Hard links to one clean file: the fixture costs directory entries only.
            support::write_file(root / "clean", CLEAN_PHP);
            for (std::size_t i = 0; i < c.entries; ++i) {
                std::string name = fmt::format("{:06}", i);
                name.resize(250, 'n');
                ASSERT_EQ(::link((root / "clean").c_str(), (root / name).c_str()), 0);
            }
            support::write_file(root / "shell.php", PHP_MALWARE);
        }
        std::vector<std::string> args = {"--path", root.string(), "--json-stdout"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = scan(args);
        EXPECT_EQ(r.status, 2) << r.err.substr(0, 4000);
        EXPECT_FALSE(has(r.err, "FATAL")) << r.err.substr(0, 4000);
        const auto report = support::Json::parse(r.out);
        ASSERT_TRUE(report.valid()) << r.out.substr(0, 4000);
        const auto found = report_files(report, "php_malware");
        ASSERT_EQ(found.size(), 1u);
        EXPECT_TRUE(found[0].ends_with("/shell.php")) << found[0].substr(0, 200);
        chain.reset();
        fs::remove_all(root);
    }
}

TEST_F(Malvex, ContentViewsDumpOneFile) {
    const fs::path root = tree("views", {{"shell.php", PHP_MALWARE}, {"noext", PHP_MALWARE}});
    const fs::path broken_db = dir_.path() / "broken.db";
    support::write_file(broken_db, "not a signature database\n");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string path;  // the dumped file; empty: no dump expected
    };
    const std::string php = (root / "shell.php").string();
    const std::string noext = (root / "noext").string();
    const std::vector<Case> cases = {
        // Malware in the file does not change the status: the dump matches nothing,
        // and it never reads the named database.
        {"php file", {"--content-views", php, "--avdb", broken_db.string()}, php},
        {"no extension", {"--content-views", noext}, noext},
        // The dumped file replaces the scan target, whatever --path names.
        {"with --path", {"--path", (dir_.path() / "missing-dir").string(), "--content-views", php}, php},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        const auto views = support::Json::parse(r.out);
        ASSERT_TRUE(views.valid()) << r.out;
        const auto no_text = support::Json::parse(R"("")");
        EXPECT_EQ(views.value_or("path", no_text), c.path);
        EXPECT_EQ(views["views"].value_or("raw", no_text), PHP_MALWARE);
        EXPECT_TRUE(r.out.starts_with("{\n  \"content_type\": ")) << r.out;
        // The scanner was never set up over the --path directory.
        EXPECT_FALSE(has(r.err, "missing-dir")) << r.err;
    }

    const std::string missing = (root / "missing.php").string();
    const RunResult r = run({"--content-views", missing});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has(r.err, "ERROR malvex: Cannot read " + missing + ": No such file or directory (os error 2)\n"))
        << r.err;
}

TEST_F(Malvex, DetachedScanLeavesPidReportsAndDone) {
    const fs::path root = tree("detached", {{"bad.php", PHP_MALWARE}});
    const RunResult r = scan({"--path", root.string(), "--detached", "scan-1"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_FALSE(has(r.out, "=== Scan Summary ===")) << r.out;
    const fs::path work = detached_base() / "scan-1";
    EXPECT_EQ(support::read_file(work / "pid"), std::to_string(r.pid));
    EXPECT_TRUE(fs::exists(work / "done"));
    EXPECT_TRUE(has(support::read_file(work / "report.json"), "bad.php"));
    EXPECT_TRUE(has(support::read_file(work / "report.csv"), "bad.php"));

    // A configuration error still ends the detached scan: the agent gets an error
    // report and the done marker instead of waiting forever.
    const RunResult bad = scan({"--path", root.string(), "--detached", "scan-2", "--memory", "lots"});
    EXPECT_EQ(bad.status, 3) << bad.err;
    const fs::path failed = detached_base() / "scan-2";
    EXPECT_TRUE(fs::exists(failed / "done"));
    EXPECT_TRUE(has(support::read_file(failed / "report.json"), "Scan failed: Invalid memory limit format"));

    // A refused scan id creates nothing.
    const RunResult refused = scan({"--path", root.string(), "--detached", "../escape"});
    EXPECT_EQ(refused.status, 3);
    EXPECT_TRUE(has(refused.err, "ERROR malvex: Failed to initialize detached mode: Invalid scan_id")) << refused.err;
    EXPECT_FALSE(fs::exists(dir_.path() / "escape"));
}

// A reader of standard output that has gone away (`malvex ... | true`) loses the
// summary, not the scan: the report is whole and the status is the scan's own.
TEST_F(Malvex, AClosedStandardOutputKeepsTheReportsAndTheStatus) {
    const fs::path root = tree("closed-out", {{"bad.php", PHP_MALWARE}, {"index.php", CLEAN_PHP}});
    const fs::path json = dir_.path() / "report.json";
    closed_stdout_ = true;
    const RunResult r = scan({"--path", root.string(), "--json_report", json.string()});
    EXPECT_EQ(r.status, 2) << r.err;
    const auto report = support::Json::parse(support::read_file(json));
    ASSERT_TRUE(report.valid()) << support::read_file(json);
    EXPECT_EQ(report_files(report, "php_malware"), (std::vector<std::string>{(root / "bad.php").string()}));
}

// A listing that names one file over and over gets it scanned and reported once.
TEST_F(Malvex, AFileListedManyTimesIsReportedOnce) {
    const fs::path root = tree("listed", {{"bad.php", PHP_MALWARE}});
    const std::string bad = (root / "bad.php").string();
    std::string listing;
    for (int i = 0; i < 10'000; ++i) listing += bad + "\n";
    const fs::path list = dir_.path() / "listing.txt";
    support::write_file(list, listing);
    const fs::path json = dir_.path() / "report.json";
    const RunResult r = scan({"--listing", list.string(), "--json_report", json.string()});
    EXPECT_EQ(r.status, 2) << r.err;
    const auto report = support::Json::parse(support::read_file(json));
    ASSERT_TRUE(report.valid()) << support::read_file(json);
    EXPECT_EQ(report_files(report, "php_malware"), std::vector<std::string>{bad});
}

// Files, directories and named targets that the scan cannot read are errors of the
// scan, in the report and the log, never a silently smaller clean scan.
TEST_F(Malvex, WhatCannotBeReadIsAnErrorOfTheScan) {
    run_unprivileged();
    const fs::path root = tree("partial", {{"open/bad.php", PHP_MALWARE},
                                           {"open/index.php", CLEAN_PHP},
                                           {"locked/hidden.php", PHP_MALWARE},
                                           {"enter_only/named.php", PHP_MALWARE},
                                           {"unreadable.php", PHP_MALWARE}});
    const fs::path clean = tree("clean-but-locked", {{"index.php", CLEAN_PHP}, {"locked/hidden.php", PHP_MALWARE}});
    using P = fs::perms;
    const auto dir_perms = P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec;
    for (const fs::path& d : {dir_.path() / "trees", root, root / "open", clean}) fs::permissions(d, dir_perms);
    fs::permissions(root / "open" / "bad.php", P::owner_read | P::others_read);
    fs::permissions(root / "open" / "index.php", P::owner_read | P::others_read);
    fs::permissions(clean / "index.php", P::owner_read | P::others_read);
    fs::permissions(root / "locked", P::none);
    fs::permissions(clean / "locked", P::none);
    // Enterable by name, as a web server needs, but not listable.
    fs::permissions(root / "enter_only", P::owner_all | P::group_exec | P::group_write | P::others_exec |
                                             P::others_write);
    fs::permissions(root / "unreadable.php", P::none);

    const RunResult r = scan({"--path", root.string(), "--json-stdout"});
    if (r.status == DROP_FAILED) GTEST_SKIP() << "cannot drop root privileges";
    // What was read decides the status as ever: the malware found.
    EXPECT_EQ(r.status, 2) << r.err;
    const auto report = support::Json::parse(r.out);
    ASSERT_TRUE(report.valid()) << r.out;
    EXPECT_EQ(report_files(report, "php_malware"), std::vector<std::string>{(root / "open" / "bad.php").string()});
    EXPECT_EQ(report_errors(report), (std::vector<std::string>{(root / "enter_only").string(),
                                                               (root / "locked").string(),
                                                               (root / "unreadable.php").string()}));
    const auto q = [](const fs::path& p) { return "\"" + p.string() + "\""; };
    for (const fs::path& d : {root / "locked", root / "enter_only"}) {
        EXPECT_TRUE(has(r.err, "WARN scanner: Skipping unreadable directory " + q(d) + ": Permission denied"))
            << r.err;
    }
    EXPECT_TRUE(has(r.err, "WARN scanner: Failed to open file " + q(root / "unreadable.php") + ": Permission denied"))
        << r.err;

    // Nothing found in what could be read: the status stays 0, and the report and
    // the summary carry the error.
    const RunResult c = scan({"--path", clean.string()});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_TRUE(has(c.out, "\nErrors: 1\n")) << c.out;
    EXPECT_TRUE(has(c.err, "WARN scanner: Skipping unreadable directory " + q(clean / "locked"))) << c.err;

    // A root that cannot be read at all gives nothing to scan: a failed scan.
    const RunResult none = scan({"--path", (clean / "locked").string()});
    EXPECT_EQ(none.status, 3) << none.err;
    EXPECT_TRUE(has(none.err, "ERROR malvex: Scanner failed: Skipping unreadable directory " + q(clean / "locked")))
        << none.err;
    fs::permissions(root / "locked", P::owner_all);
    fs::permissions(root / "enter_only", P::owner_all);
    fs::permissions(clean / "locked", P::owner_all);
}

TEST_F(Malvex, NamedTargetsThatCannotBeScannedFailTheScan) {
    const fs::path root = tree("named", {{"bad.php", PHP_MALWARE}});
    const fs::path link = root / "link.php";
    const fs::path fifo = root / "fifo.php";
    fs::create_symlink(root / "bad.php", link);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    struct Case {
        fs::path target;
        std::vector<std::string> options;
        int status;
        std::string failure;  // empty: none
    };
    const std::vector<Case> cases = {
        {link, {}, 3, "a symbolic link, followed only with --follow-symlinks"},
        {fifo, {}, 3, "not a regular file or directory"},
        {fifo, {"--follow-symlinks"}, 3, "not a regular file or directory"},
        {link, {"--follow-symlinks"}, 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.string() + (c.options.empty() ? "" : " " + c.options[0]));
        std::vector<std::string> args = {"--file", c.target.string(), "--json-stdout"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = scan(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        const auto report = support::Json::parse(r.out);
        ASSERT_TRUE(report.valid()) << r.out;
        if (c.failure.empty()) {
            EXPECT_EQ(report_files(report, "php_malware").size(), 1u);
            continue;
        }
        const std::string text = "Not scanning \"" + c.target.string() + "\": " + c.failure;
        EXPECT_TRUE(has(r.err, "WARN scanner: " + text)) << r.err;
        EXPECT_EQ(report_errors(report), std::vector<std::string>{c.target.string()});
        const auto message = report["summary"]["errors"][0].value_or("error", support::Json::parse(R"("")"));
        EXPECT_TRUE(has(message.str(), text)) << report.dump(2);
    }
}

TEST_F(Malvex, MalwareBelowAPathOfFiveThousandBytesIsFound) {
    const fs::path root = tree("deep", {{"index.php", CLEAN_PHP}});
    const std::string deep = support::write_deep_file(root, 5000, "shell.php", PHP_MALWARE);
    ASSERT_GE(deep.size(), 5000u);
    const RunResult r = scan({"--path", root.string(), "--json-stdout"});
    EXPECT_EQ(r.status, 2) << r.err;
    const auto report = support::Json::parse(r.out);
    ASSERT_TRUE(report.valid()) << r.out;
    EXPECT_EQ(report_files(report, "php_malware"), std::vector<std::string>{deep});
    EXPECT_TRUE(report_errors(report).empty()) << report.dump(2);
}

TEST_F(Malvex, ScanPathWithPatternCharactersThatExistsIsScannedItself) {
    const fs::path literal = tree("site[1]", {{"index.php", CLEAN_PHP}});
    tree("site1", {{"bad.php", PHP_MALWARE}});
    const RunResult r = scan({"--path", literal.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Files scanned: 1/1")) << r.out;
    // Without the literal directory the text is a pattern as before.
    const RunResult pattern = scan({"--path", (dir_.path() / "trees" / "site[0-9]").string()});
    EXPECT_EQ(pattern.status, 2) << pattern.err;
}

// Followed links that loop back to the root or meet again end, each file once.
TEST_F(Malvex, FollowedLinksVisitEachDirectoryOnce) {
    const fs::path root = tree("links", {{"bad.php", PHP_MALWARE}, {"sub/index.php", CLEAN_PHP}});
    fs::create_symlink(root, root / "sub" / "loop");
    fs::create_symlink(root / "sub", root / "again");
    constexpr int DEPTH = 18;
    const fs::path lattice = dir_.path() / "lattice";
    for (int level = 1; level <= DEPTH; ++level) {
        const fs::path here = lattice / fmt::format("L{}", level);
        fs::create_directories(here);
        support::write_file(here / "page.php", fmt::format("<?php echo {}; ?>", level));
        if (level < DEPTH) {
            fs::create_symlink(lattice / fmt::format("L{}", level + 1), here / "a");
            fs::create_symlink(lattice / fmt::format("L{}", level + 1), here / "b");
        }
    }
    support::write_file(lattice / fmt::format("L{}", DEPTH) / "deep.php", PHP_MALWARE);
    fs::create_symlink(lattice / "L1", root / "lattice");
    const RunResult r = scan({"--path", root.string(), "--follow-symlinks", "--json-stdout"});
    EXPECT_EQ(r.status, 2) << r.err;
    const auto report = support::Json::parse(r.out);
    ASSERT_TRUE(report.valid()) << r.out;
    EXPECT_EQ(report["summary"].value_or("total_files", support::Json::parse("0")), 2 + DEPTH + 1);
    // Findings through followed links are reported under their canonical paths.
    auto found = report_files(report, "php_malware");
    std::sort(found.begin(), found.end());
    std::vector<std::string> expected = {fs::canonical(root / "bad.php").string(),
                                         fs::canonical(lattice / fmt::format("L{}", DEPTH) / "deep.php").string()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
}

// The ignore-hash list (PATH_IGN_SUS) takes a listed file out of the findings. The
// content scan yields nothing at all for listed content; a finding made without it
// (here an ELF heuristic) is kept under "Ignored (by hash)" and in the report's
// "ignored-suspicious" list. Neither counts for the exit status, and an entry in
// upper case matches nothing.
TEST_F(Malvex, FilesOnTheIgnoreHashListAreNotReportedAsFindings) {
    const std::string listed_php = std::string(PHP_MALWARE) + "\n// known clean";
    const std::string upper_php = std::string(PHP_MALWARE) + "\n// listed in capitals";
    // An ELF executable header (not a core dump) and a body of its own.
    const std::string elf_head("\x7f" "ELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00", 18);
    const std::string listed_elf = elf_head + "listed tool";
    const std::string other_elf = elf_head + "other tool";
    auto upper = utils::sha256_hex(upper_php);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    support::write_file(dir_.path() / "ignore-hashes.txt",
                        "# known clean files\n" + utils::sha256_hex(listed_php) + "\n  " +
                            utils::sha256_hex(listed_elf) + "  \n\n" + upper + "\n");

    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string_view>> files;
        int status;
        std::vector<std::string> malware;  // the report's php_malware, sorted
        std::vector<std::string> ignored;  // its ignored-suspicious
    };
    const std::vector<Case> cases = {
        {"listed only", {{"listed.php", listed_php}, {"tool", listed_elf}}, 0, {}, {"tool"}},
        {"listed beside unlisted",
         {{"listed.php", listed_php},
          {"tool", listed_elf},
          {"bad.php", PHP_MALWARE},
          {"upper.php", upper_php},
          {"other", other_elf}},
         2,
         {"bad.php", "other", "upper.php"},
         {"tool"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = tree(c.name, c.files);
        const fs::path json = dir_.path() / "report.json";
        const fs::path csv = dir_.path() / "report.csv";
        const RunResult r =
            scan({"--path", root.string(), "--use-heuristics", "--json_report", json.string(), "--csv_report",
                  csv.string()});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(has(r.err, "Ignore-hash list loaded with 3 SHA256 hashes")) << r.err;
        EXPECT_TRUE(has(r.out, fmt::format("\n  PHP Malware: {}\n", c.malware.size()))) << r.out;
        EXPECT_TRUE(has(r.out, fmt::format("\n  Ignored (by hash): {}\n", c.ignored.size()))) << r.out;

        const auto report = support::Json::parse(support::read_file(json));
        ASSERT_TRUE(report.valid()) << support::read_file(json);
        const auto named = [&](const std::vector<std::string>& names) {
            std::vector<std::string> out;
            for (const auto& n : names) out.push_back((root / n).string());
            return out;
        };
        auto malware = report_files(report, "php_malware");
        std::sort(malware.begin(), malware.end());
        EXPECT_EQ(malware, named(c.malware)) << report.dump(2);
        EXPECT_EQ(report_files(report, "ignored-suspicious"), named(c.ignored)) << report.dump(2);
        for (const char* list : {"js_malware", "cloudhash", "phishing", "suspicious", "extended-suspicious", "adware"}) {
            EXPECT_TRUE(report_files(report, list).empty()) << list << "\n" << report.dump(2);
        }

        // The CSV report agrees: the ELF tool on an "is" row, the listed script on none.
        const std::string rows = support::read_file(csv);
        EXPECT_TRUE(has(rows, "is," + (root / "tool").string() + ",")) << rows;
        EXPECT_FALSE(has(rows, "listed.php")) << rows;
    }
}

}  // namespace
