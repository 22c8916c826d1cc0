// docs/signatures.md's worked example, run word for word, and the database script it
// uses. The page's "sh" blocks between its worked-example markers run one after the
// other from a copy of the checkout whose build/src/malvex is the built scanner; a
// "text" block right after one is that block's exact standard output.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/temp_dir.hpp"

namespace signatures_doc_e2e {

namespace fs = std::filesystem;

struct Step {
    std::string script;
    std::optional<std::string> expected_out;
};

// The example's steps, in page order; empty when the markers are missing.
std::vector<Step> example_steps(const std::string& page) {
    const std::string begin = "<!-- worked example: begin -->";
    const std::string end = "<!-- worked example: end -->";
    const auto from = page.find(begin);
    const auto to = page.find(end);
    if (from == std::string::npos || to == std::string::npos || to < from) return {};
    std::istringstream in(page.substr(from, to - from));
    std::vector<Step> steps;
    std::string line;
    std::string block;
    std::optional<std::string> kind;
    while (std::getline(in, line)) {
        if (!kind) {
            if (line == "```sh" || line == "```text") kind = line.substr(3);
            continue;
        }
        if (line != "```") {
            block += line + "\n";
            continue;
        }
        if (*kind == "sh") {
            steps.push_back({block, std::nullopt});
        } else if (!steps.empty() && !steps.back().expected_out) {
            steps.back().expected_out = block;
        } else {
            ADD_FAILURE() << "a text block that follows no command block:\n" << block;
        }
        block.clear();
        kind.reset();
    }
    return steps;
}

// A checkout as the README leaves it: the scripts, and the scanner at build/src/malvex.
fs::path make_checkout(const fs::path& tmp, const std::optional<fs::path>& malvex) {
    const fs::path checkout = tmp / "checkout";
    fs::create_directories(checkout / "build" / "src");
    fs::create_directory_symlink(fs::path(MALVEX_SCRIPTS_DIR), checkout / "scripts");
    if (malvex) fs::create_symlink(fs::absolute(*malvex), checkout / "build" / "src" / "malvex");
    return checkout;
}

struct ScriptRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a bash script in `dir` with `args` as its "$1", "$2", ...; the script is
// handed over in a file so that its text needs no quoting.
ScriptRun run_script(const fs::path& tmp, const fs::path& dir, const std::string& script, int number,
               const std::vector<std::string>& args = {}) {
    const fs::path out = tmp / ("run-" + std::to_string(number));
    fs::create_directories(out);
    support::write_file(out / "script.sh", script);
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$1\" && s=\"$2\" && shift 2 && exec bash \"$s\" \"$@\"",
                                     "sh", dir.string(), (out / "script.sh").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = support::ChildProcess::start(argv, support::scanner_environment(tmp), out);
    const auto end = child.wait(std::chrono::minutes(2));
    ScriptRun run;
    if (end && end->exit_status) run.status = *end->exit_status;
    run.out = child.out();
    run.err = child.err();
    return run;
}

std::vector<std::string> names_in(const support::Json& report, std::string_view list) {
    std::vector<std::string> names;
    for (const auto& finding : report[list].elements()) names.push_back(finding["sn"].str());
    return names;
}

TEST(SignaturesDoc, WorkedExampleRunsAsWritten) {
    const auto malvex = support::malvex_binary();
    if (!malvex) GTEST_SKIP() << "no malvex binary (MALVEX_TEST_BIN_DIR)";
    const std::vector<Step> steps = example_steps(support::read_file(fs::path(MALVEX_DOCS_DIR) / "signatures.md"));
    ASSERT_GE(steps.size(), 4U) << "the worked example's markers or blocks are missing";
    const support::TempDir tmp;
    const fs::path checkout = make_checkout(tmp.path(), *malvex);

    int number = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.script);
        const ScriptRun run = run_script(tmp.path(), checkout, step.script, ++number);
        // A scan of the example site finds malware; every other step succeeds.
        const int expected = step.script.find("build/src/malvex") != std::string::npos ? 2 : 0;
        ASSERT_EQ(run.status, expected) << run.err;
        if (step.expected_out) {
            EXPECT_EQ(run.out, *step.expected_out) << run.err;
        }
    }

    // Whatever the page shows, both scans must have named the example's signatures.
    for (const char* report_name : {"report.json", "report-hs.json"}) {
        SCOPED_TRACE(report_name);
        const auto report = support::Json::parse(support::read_file(checkout / "demo" / report_name));
        ASSERT_TRUE(report.valid());
        EXPECT_EQ(names_in(report, "php_malware"), std::vector<std::string>{"Local-PHP-1001-eval-post"});
        EXPECT_EQ(names_in(report, "js_malware"), std::vector<std::string>{"Local-JS-1002-unescape"});
        EXPECT_EQ(names_in(report, "suspicious"), std::vector<std::string>{"Local-SUS-1003-shell-exec"});
    }
    EXPECT_TRUE(fs::is_regular_file(checkout / "demo" / "sigs.cache.db"));
}

// The loader rewrites a few fragments before it keys names by the pattern's CRC-32;
// the script must key them the same way, or such signatures lose their names. The
// folder's name is an odd one, as a user's may be.
TEST(SignaturesDoc, ScriptNamesPatternsTheLoaderRewrites) {
    const auto malvex = support::malvex_binary();
    if (!malvex) GTEST_SKIP() << "no malvex binary (MALVEX_TEST_BIN_DIR)";
    const support::TempDir tmp;
    const fs::path checkout = make_checkout(tmp.path(), *malvex);
    const fs::path work = checkout / "a dir 'with\" odd\nname";
    fs::create_directories(work / "site");
    support::write_file(work / "list.txt",
                        "_FlexDBShe Local-PHP-7-leading-space \\s*evil_call\\(\n"
                        "_FlexDBShe Local-PHP-8-lazy-class [a-zA-Z0-9_]+?_gate\\(\\$_GET\n");
    support::write_file(work / "site" / "a.php", "<?php evil_call(1); ?>\n");
    support::write_file(work / "site" / "b.php", "<?php x_gate($_GET['a']); ?>\n");

    const ScriptRun run = run_script(tmp.path(), checkout,
                               "set -e\n"
                               "python3 scripts/make-signature-db.py \"$1/list.txt\" \"$1/s.db\"\n"
                               "build/src/malvex --path \"$1/site\" --avdb \"$1/s.db\" --json_report \"$1/r.json\" "
                               "|| test $? -eq 2\n",
                               1, {work.string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto report = support::Json::parse(support::read_file(work / "r.json"));
    ASSERT_TRUE(report.valid());
    std::vector<std::string> names = names_in(report, "php_malware");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Local-PHP-7-leading-space", "Local-PHP-8-lazy-class"}));
}

// A refused list says why and leaves the database and its folder as they were.
TEST(SignaturesDoc, ScriptRefusalsNameTheFaultAndWriteNothing) {
    const support::TempDir tmp;
    const fs::path checkout = make_checkout(tmp.path(), std::nullopt);
    struct Case {
        std::string list;
        bool hyperscan;
        std::string message;
    };
    const Case cases[] = {
        {"_FlexDB Local-PHP-1-a eval\n", false, "line 1: unknown list '_FlexDB'"},
        {"_FlexDBShe Local-PHP-1-a\n", false, "line 1: expected LIST_NAME NAME PATTERN"},
        {"_FlexDBShe Local-PHP-1-a eval\n_SusDB Local-PHP-1-a exec\n", false,
         "line 2: the name 'Local-PHP-1-a' is already used on line 1"},
        {"_FlexDBShe Local-PHP-1-a eval\n_JSVirSig Local-JS-2-b eval\n", false,
         "line 2: the same pattern as line 1"},
        {"# nothing\n\n", false, "holds no signature"},
        {"_FlexDBShe NoNumber eval\n", true, "line 1: the name 'NoNumber' carries no id"},
        {"_FlexDBShe Local-PHP-1-a eval\n_SusDB Local-SUS-1-b exec\n", true, "line 2: the id 1 of 'Local-SUS-1-b'"},
        {"_FlexDBShe Local-PHP-1-a eval(\n", true, "hs_php.db: Hyperscan cannot compile the pattern of id 1"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        const fs::path dir = tmp.path() / ("case-" + std::to_string(++number));
        fs::create_directories(dir / "hs");
        support::write_file(dir / "list.txt", c.list);
        support::write_file(dir / "s.db", "old database");
        support::write_file(dir / "hs" / "hs_php.db", "old folder");
        const ScriptRun refused = run_script(tmp.path(), checkout,
                                       "python3 scripts/make-signature-db.py \"$1/list.txt\" \"$1/s.db\"" +
                                           std::string(c.hyperscan ? " --hyperscan \"$1/hs\"" : "") + "\n",
                                       number, {dir.string()});
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
        EXPECT_EQ(support::read_file(dir / "s.db"), "old database");
        EXPECT_EQ(support::read_file(dir / "hs" / "hs_php.db"), "old folder");
    }
}

}  // namespace signatures_doc_e2e
