// scripts/run.sh as a newcomer runs it: from some other directory, with paths
// relative to that directory. The script runs from a copy of the checkout whose
// install and build steps are stand-ins and whose build/src/malvex is the built
// scanner, so the test builds nothing and installs nothing.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/temp_dir.hpp"

namespace run_script_e2e {

namespace fs = std::filesystem;

TEST(RunScript, PathsAreTheCallersWhileTheBuildStaysInTheCheckout) {
    const auto malvex = support::malvex_binary();
    if (!malvex) GTEST_SKIP() << "no malvex binary (MALVEX_TEST_BIN_DIR)";
    const support::TempDir tmp;
    const fs::path checkout = tmp.path() / "checkout";
    fs::create_directories(checkout / "scripts");
    fs::create_directories(checkout / "build" / "src");
    fs::copy_file(fs::path(MALVEX_SCRIPTS_DIR) / "run.sh", checkout / "scripts" / "run.sh");
    support::write_file(checkout / "scripts" / "install-deps.sh", "exit 0\n");
    // The build step says where it ran.
    support::write_file(checkout / "scripts" / "build.sh", "pwd -P > \"$(dirname \"$0\")/../built-in\"\n");
    fs::create_symlink(fs::absolute(*malvex), checkout / "build" / "src" / "malvex");

    const fs::path caller = tmp.path() / "caller";
    fs::create_directories(caller / "site");
    support::write_file(caller / "site" / "index.php", "<?php echo 1;\n");

    struct Case {
        std::string args;
        std::string report;  // the JSON report the run leaves in the caller's directory
    };
    const Case cases[] = {
        {"--path site --json_report r.json", "r.json"},
        {"--json_report=out/r.json --path=./site", "out/r.json"},
        {"site", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const fs::path out = tmp.path() / ("out-" + std::to_string(&c - cases));
        fs::create_directories(out);
        if (!c.report.empty()) fs::create_directories((caller / c.report).parent_path());
        // Started by a relative path, as `bash ../checkout/scripts/run.sh` would be.
        auto child = support::ChildProcess::start(
            {"/bin/sh", "-c", "cd \"$1\" && exec bash ../checkout/scripts/run.sh " + c.args, "sh", caller.string()},
            support::scanner_environment(tmp.path()), out);
        const auto end = child.wait(std::chrono::minutes(2));
        ASSERT_TRUE(end && end->exit_status) << child.err();
        EXPECT_EQ(*end->exit_status, 0) << child.err();
        EXPECT_EQ(child.err().find("does not exist"), std::string::npos) << child.err();
        EXPECT_NE(child.out().find("Files scanned: 1/1"), std::string::npos) << child.out();
        EXPECT_EQ(support::read_file(checkout / "built-in"), fs::canonical(checkout).string() + "\n");
        if (c.report.empty()) continue;
        const auto report = support::Json::parse(support::read_file(caller / c.report));
        ASSERT_TRUE(report.valid()) << "no report at " << (caller / c.report);
        EXPECT_EQ(report["summary"]["scanned_files"].integer(), 1);
        EXPECT_FALSE(fs::exists(checkout / c.report));
    }
}

}  // namespace run_script_e2e
