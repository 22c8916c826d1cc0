// The scanner program over obfuscated PHP: what its sandboxed interpreter uncovers is
// scanned, so a signature of the hidden code matches only with --deobfuscate, and a
// run that the interpreter's limits end costs the file its decoded view, never the
// scan. The samples are tests/fixtures/deobfuscation (gen_samples.php), each hiding
// `echo "PAYLOAD-MARKER-<n>";`.
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/signature_db_writer.hpp"
#include "support/temp_dir.hpp"
#include "utils/base64.hpp"
#include "utils/digest.hpp"

namespace deobfuscation_e2e {

namespace fs = std::filesystem;

// The samples and the marker each one hides.
struct Sample {
    std::string file;
    int marker;
};
const std::vector<Sample>& samples() {
    static const std::vector<Sample> all = {
        {"1_layers.php", 1},        {"2_create_function.php", 2}, {"3_preg_replace_e.php", 3},
        {"4_goto.php", 4},          {"5_globals_table.php", 5},   {"6_halt_compiler.php", 6},
    };
    return all;
}

std::string marker_pattern(int n) { return fmt::format(R"(echo "PAYLOAD-MARKER-{}")", n); }
std::string marker_name(int n) { return fmt::format("PHP-deob-fixture-{}", n); }

// A run that ends on the interpreter's memory limit: each entry copies a 1 MiB
// string, within the string limit, and a hundred of them pass the 10 MiB a run may
// hold. Its own text matches the raw-view signature.
constexpr std::string_view MEMORY_HOG =
    "<?php\n$tag = 'RAW-VIEW-MARKER';\n$s = str_repeat('AAAA', 262144);\n"
    "$k = array();\nfor ($i = 0; $i < 100; $i++) { $k[] = $s . $i; }\neval(gzinflate($k[0]));\n";
// The same run without anything a signature knows.
constexpr std::string_view CLEAN_MEMORY_HOG =
    "<?php\n$s = str_repeat('AAAA', 262144);\n"
    "$k = array();\nfor ($i = 0; $i < 100; $i++) { $k[] = $s . $i; }\neval(gzinflate($k[0]));\n";
constexpr std::string_view RAW_VIEW_PATTERN = "RAW-VIEW-MARKER";
constexpr std::string_view RAW_VIEW_NAME = "PHP-raw-view-fixture";
// The process's memory budget: a run that held what its script asks for would pass it.
constexpr std::string_view PROCESS_MEMORY = "96M";
// What the scanner exits with when the process's memory budget is passed.
constexpr int MEMORY_BUDGET_STATUS = 7;

struct Outcome {
    std::optional<int> status;
    std::string out;
    std::string err;
};

class Deobfuscation : public ::testing::Test {
protected:
    void SetUp() override {
        if (!support::malvex_binary()) GTEST_SKIP() << "no malvex binary (MALVEX_TEST_BIN_DIR)";
        support::DatabaseSpec spec;
        for (const Sample& s : samples()) {
            const std::string pattern = marker_pattern(s.marker);
            spec.lists[support::db_line::FLEX].push_back(pattern);
            spec.names.push_back(marker_name(s.marker));
            spec.ids.push_back(fmt::format("{:x}", utils::crc32(pattern)));
        }
        spec.lists[support::db_line::FLEX].emplace_back(RAW_VIEW_PATTERN);
        spec.names.emplace_back(RAW_VIEW_NAME);
        spec.ids.push_back(fmt::format("{:x}", utils::crc32(RAW_VIEW_PATTERN)));
        support::write_database_file(db(), spec);
        fs::create_directories(dir_.path() / "hs");
        fs::create_directories(dir_.path() / "out");
    }

    fs::path db() const { return dir_.path() / "sigs.db"; }

    // A scan root holding the fixture samples.
    fs::path sample_tree() const {
        const fs::path root = dir_.path() / "samples";
        fs::create_directories(root);
        for (const Sample& s : samples()) {
            fs::copy_file(fs::path(MALVEX_DEOBFUSCATION_FIXTURES_DIR) / s.file, root / s.file,
                          fs::copy_options::overwrite_existing);
        }
        support::write_file(root / "index.php", "<?php echo 'hello'; ?>");
        return root;
    }

    Outcome run(std::vector<std::string> args) const {
        args.insert(args.begin(), support::malvex_binary()->string());
        auto child =
            support::ChildProcess::start(args, support::scanner_environment(dir_.path(), extra_env_), dir_.path() / "out");
        const auto end = child.wait(std::chrono::minutes(2));
        Outcome o;
        if (end) o.status = end->exit_status;
        o.out = child.out();
        o.err = child.err();
        return o;
    }

    Outcome scan(const fs::path& root, std::vector<std::string> options) const {
        std::vector<std::string> args = {"--avdb", db().string(), "--hs", (dir_.path() / "hs").string(),
                                         "--path", root.string(), "--json-stdout"};
        args.insert(args.end(), options.begin(), options.end());
        return run(args);
    }

    support::TempDir dir_;
    std::vector<std::string> extra_env_;  // for the scanner's environment
};

// File name -> name of the signature it was found by, from a JSON report's PHP malware.
std::map<std::string, std::string> found_by(const support::Json& report) {
    std::map<std::string, std::string> out;
    const auto list = report.value_or("php_malware", support::Json::parse("[]"));
    for (const auto& entry : list.elements()) {
        out[fs::path(entry["fn"].str()).filename().string()] = entry["sn"].str();
    }
    return out;
}

TEST_F(Deobfuscation, HiddenPayloadsAreFoundOnlyByTheInterpreter) {
    const fs::path root = sample_tree();

    const Outcome raw = scan(root, {});
    EXPECT_EQ(raw.status, 0) << raw.err;
    const auto raw_report = support::Json::parse(raw.out);
    ASSERT_TRUE(raw_report.valid()) << raw.out << raw.err;
    EXPECT_TRUE(found_by(raw_report).empty()) << raw.out;

    const Outcome deob = scan(root, {"--deobfuscate"});
    EXPECT_EQ(deob.status, 2) << deob.err;
    const auto report = support::Json::parse(deob.out);
    ASSERT_TRUE(report.valid()) << deob.out << deob.err;
    const auto found = found_by(report);
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.file);
        const auto it = found.find(s.file);
        ASSERT_NE(it, found.end()) << deob.out;
        EXPECT_EQ(it->second, marker_name(s.marker));
    }
    EXPECT_EQ(found.count("index.php"), 0u);
}

// The scanner loads the crypto library's configuration when it starts: a digest in
// a sandbox run does not make the library open it then. The watch on the
// configuration file and on the scanned file reports their opens in order. The
// built-in signatures compute no digest while they load, as a database file does.
TEST_F(Deobfuscation, TheCryptoConfigurationIsReadBeforeAnyFileIsScanned) {
    const fs::path conf = dir_.path() / "openssl.cnf";
    support::write_file(conf, "# no settings\n");
    extra_env_ = {"OPENSSL_CONF=" + conf.string()};
    const fs::path root = dir_.path() / "digests";
    fs::create_directories(root);
    const fs::path shell = root / "shell.php";
    support::write_file(shell, "<?php $k = md5('k') . sha1('k'); eval(base64_decode('" +
                                   utils::base64::encode("eval($_POST[1]);") + "'));");

    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    const int conf_watch = ::inotify_add_watch(watch, conf.c_str(), IN_OPEN);
    const int shell_watch = ::inotify_add_watch(watch, shell.c_str(), IN_OPEN);
    ASSERT_GE(conf_watch, 0);
    ASSERT_GE(shell_watch, 0);
    const Outcome o = run({"--path", root.string(), "--json-stdout", "--deobfuscate"});
    std::vector<std::string> opened;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            opened.push_back(event->wd == conf_watch ? "configuration" : "scanned file");
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);

    EXPECT_EQ(o.status, 2) << o.err;
    const auto report = support::Json::parse(o.out);
    ASSERT_TRUE(report.valid()) << o.out << o.err;
    EXPECT_EQ(found_by(report).count("shell.php"), 1u) << o.out;
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.front(), "configuration");
    EXPECT_EQ(std::count(opened.begin(), opened.end(), "configuration"), 1);
}

// The dump shows the raw views without the payload and the decoded view with it.
TEST_F(Deobfuscation, ContentViewsShowTheDecodedText) {
    const fs::path root = sample_tree();
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.file);
        const Outcome o = run({"--content-views", (root / s.file).string()});
        ASSERT_EQ(o.status, 0) << o.err;
        const auto dump = support::Json::parse(o.out);
        ASSERT_TRUE(dump.valid()) << o.out;
        const std::string marker = fmt::format("PAYLOAD-MARKER-{}", s.marker);
        EXPECT_TRUE(dump["deobfuscated"].boolean()) << o.out;
        const auto& views = dump["views"];
        EXPECT_EQ(views["raw"].str().find(marker), std::string::npos);
        EXPECT_EQ(views["raw_normalized"].str().find(marker), std::string::npos);
        ASSERT_TRUE(views["deobfuscated_normalized"].is_string()) << o.out;
        EXPECT_NE(views["deobfuscated_normalized"].str().find(marker_pattern(s.marker)), std::string::npos) << o.out;
    }
}

// A run that ends on the interpreter's memory limit leaves the file to its other
// views, and the scan goes on to the other files under a process budget that the
// script's own appetite would pass.
TEST_F(Deobfuscation, RunEndedByTheMemoryLimitLeavesTheFileScanned) {
    const fs::path root = dir_.path() / "hogs";
    fs::create_directories(root);
    support::write_file(root / "hog.php", MEMORY_HOG);
    support::write_file(root / "clean_hog.php", CLEAN_MEMORY_HOG);
    fs::copy_file(fs::path(MALVEX_DEOBFUSCATION_FIXTURES_DIR) / "1_layers.php", root / "1_layers.php");

    const Outcome o = scan(root, {"--deobfuscate", "--memory", std::string(PROCESS_MEMORY)});
    ASSERT_TRUE(o.status.has_value());
    EXPECT_NE(*o.status, MEMORY_BUDGET_STATUS) << o.err;
    EXPECT_EQ(o.status, 2) << o.err;
    const auto report = support::Json::parse(o.out);
    ASSERT_TRUE(report.valid()) << o.out << o.err;
    const auto found = found_by(report);
    EXPECT_EQ(found, (std::map<std::string, std::string>{{"hog.php", std::string(RAW_VIEW_NAME)},
                                                         {"1_layers.php", marker_name(1)}}))
        << o.out;

    // The dump of such a file has its raw views and no decoded one.
    const Outcome views = run({"--content-views", (root / "clean_hog.php").string()});
    ASSERT_EQ(views.status, 0) << views.err;
    const auto dump = support::Json::parse(views.out);
    ASSERT_TRUE(dump.valid()) << views.out;
    EXPECT_FALSE(dump["deobfuscated"].boolean()) << views.out;
    EXPECT_TRUE(dump["views"]["deobfuscated_normalized"].is_null()) << views.out;
}

// Hostile files ahead of an obfuscated shell, as many as the interpreter has threads,
// each of which would hold its thread for minutes: single library calls, the harvest
// of what a script leaves in its globals after the run, and a loop whose meter stopped
// part-way. None of them ends the scan, and none keeps the shell's run from a slot:
// the shell, listed last, is found, whether the files are scanned side by side or one
// after the other (then every hostile run has been given up on before the shell's
// starts).
struct HostileSet {
    const char* what;
    std::vector<std::string> files;
};

std::string hidden(std::string_view code) {
    return fmt::format("<?php eval(base64_decode(\"{}\"));\n", utils::base64::encode(code));
}

// 20,000 globals share one 2 MB string; the eval is never reached.
constexpr std::string_view HARVEST_HOG =
    "<?php $s=str_repeat('a',2000000);for($i=0;$i<20000;$i++)${\"v$i\"}=$s;if($i<0)eval($s);\n";

// Thirty lists of 9,999 names that share one 2 MB string, given to compact directly and
// through call_user_func_array.
#define SHARED_NAMES "$n = array_fill(0, 9999, str_repeat('a', 2000000)); "
#define TEN_LISTS "$n, $n, $n, $n, $n, $n, $n, $n, $n, $n"
constexpr std::string_view COMPACT_HOG = SHARED_NAMES "$r = compact(" TEN_LISTS ", " TEN_LISTS ", " TEN_LISTS ");";
constexpr std::string_view CALLED_COMPACT_HOG = SHARED_NAMES "$r = call_user_func_array('compact', array_fill(0, 30, $n));";
#undef SHARED_NAMES
#undef TEN_LISTS

const HostileSet HOSTILE_SETS[] = {
    {"library calls, after a run that builds its memory out of library results",
     {hidden("$a = array_fill(0, 9999, str_repeat('A', 2000000)); $b = array_map('strrev', $a); echo count($b);"),
      hidden("$r = str_replace(range(10000, 19999), 'y', array_fill(0, 10, str_repeat('x', 2000000)));"),
      hidden("$r = str_ireplace(range(10000, 19999), 'y', array_fill(0, 10, str_repeat('x', 2000000)));"),
      hidden("$a = array_fill(0, 9999, array_fill(0, 9999, str_repeat('a', 100000))); "
             "$b = array_fill(0, 9999, array_fill(0, 9999, str_repeat('a', 100000))); $r = ($a == $b);"),
      hidden("$a = array_fill(0, 9999, array_fill(0, 9999, str_repeat('a', 100000))); "
             "$r = in_array(array_fill(0, 9999, str_repeat('a', 100000)), $a);")}},
    {"the harvest of globals that share one string",
     {std::string(HARVEST_HOG), std::string(HARVEST_HOG), std::string(HARVEST_HOG), std::string(HARVEST_HOG)}},
    {"compact of shared 2 MB names",
     {hidden(COMPACT_HOG), hidden(COMPACT_HOG), hidden(CALLED_COMPACT_HOG), hidden(CALLED_COMPACT_HOG)}},
};

TEST_F(Deobfuscation, HostileFilesNeitherEndNorBlindAScan) {
    for (const HostileSet& set : HOSTILE_SETS) {
        SCOPED_TRACE(set.what);
        const fs::path root = dir_.path() / "hostile";
        fs::remove_all(root);
        fs::create_directories(root);
        std::vector<fs::path> listed;
        for (std::size_t i = 0; i < set.files.size(); ++i) {
            listed.push_back(root / fmt::format("hog_{}.php", i));
            // Each file its own content, whatever the scanner keeps of one it has seen.
            support::write_file(listed.back(), fmt::format("{}// {}\n", set.files[i], i));
        }
        listed.push_back(root / "shell.php");
        fs::copy_file(fs::path(MALVEX_DEOBFUSCATION_FIXTURES_DIR) / "1_layers.php", listed.back());
        std::string listing;
        for (const auto& path : listed) listing += path.string() + "\n";
        support::write_file(dir_.path() / "listing.txt", listing);

        for (const std::string jobs : {"4", "1"}) {
            SCOPED_TRACE("-J " + jobs);
            const Outcome o = run({"--avdb", db().string(), "--hs", (dir_.path() / "hs").string(), "--listing",
                                   (dir_.path() / "listing.txt").string(), "--json-stdout", "-y", "-J", jobs});
            ASSERT_TRUE(o.status.has_value()) << "the scan did not end";
            EXPECT_EQ(o.status, 2) << o.err;
            const auto report = support::Json::parse(o.out);
            ASSERT_TRUE(report.valid()) << o.out << o.err;
            EXPECT_EQ(found_by(report), (std::map<std::string, std::string>{{"shell.php", marker_name(1)}})) << o.out;
        }
    }
}

// Tiny files whose decoded results are megabytes of bytes that are not UTF-8 (each
// view of them three times as long), under budgets that hold the files and not the
// views of their results: scanned side by side, the scan ends with its report, each
// file whose result does not fit is named in an error entry, and the shell among
// them is found.
TEST_F(Deobfuscation, DecodedResultsTooLargeForTheBudgetAreErrorEntries) {
    struct Case {
        const char* jobs;
        const char* memory;
        int files;
        const char* code;  // run by each file, with the file's number appended in a comment
    };
    const Case cases[] = {
        {"4", "96M", 4, "eval(str_repeat(chr(128), 2097152));"},
        {"8", "128M", 8, "$c = \"$x = '\" . str_repeat(chr(128), 1500000) . \"';\"; eval($c);"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("-J {} --memory {}", c.jobs, c.memory));
        const fs::path root = dir_.path() / fmt::format("expanding_{}", c.jobs);
        fs::create_directories(root);
        std::vector<std::string> expanding;
        for (int i = 0; i < c.files; ++i) {
            const fs::path file = root / fmt::format("expanding_{}.php", i);
            const std::string code = fmt::format("{} // {}", c.code, i);
            support::write_file(file, fmt::format("<?php eval(base64_decode(\"{}\"));\n", utils::base64::encode(code)));
            expanding.push_back(file.string());
        }
        fs::copy_file(fs::path(MALVEX_DEOBFUSCATION_FIXTURES_DIR) / "1_layers.php", root / "shell.php");

        const Outcome o = scan(root, {"-y", "-J", c.jobs, "--memory", c.memory});
        ASSERT_TRUE(o.status.has_value()) << "the scan did not end";
        EXPECT_EQ(o.status, 2) << o.err;
        const auto report = support::Json::parse(o.out);
        ASSERT_TRUE(report.valid()) << o.out << o.err;
        EXPECT_EQ(found_by(report), (std::map<std::string, std::string>{{"shell.php", marker_name(1)}})) << o.out;
        std::vector<std::string> errors;
        for (const auto& entry : report["summary"]["errors"].elements()) {
            errors.push_back(entry["file"].str());
            EXPECT_NE(entry["error"].str().find("too large for the memory budget"), std::string::npos) << entry.dump(2);
        }
        std::sort(errors.begin(), errors.end());
        EXPECT_EQ(errors, expanding) << report.dump(2);
    }
}

}  // namespace deobfuscation_e2e
