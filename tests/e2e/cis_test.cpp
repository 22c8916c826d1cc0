// The cloud instant scan through the real program: `malvex` uploads the files its
// engines found suspicious to a loopback fake of the service, and the verdicts that
// come back are findings of the JSON report and the exit status.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/signature_db_writer.hpp"
#include "support/temp_dir.hpp"

namespace cis_e2e {

namespace fs = std::filesystem;
using support::FakeHttpAnswer;
using support::FakeHttpRequest;

// Long and unusual enough that finding it in the log can only mean that the scanner printed its
// token.
constexpr std::string_view CLOUD_TOKEN = "e2e-cloud-token-7d3a";

// Each instance has a temporary directory of its own, so cases share no files. Call write_site()
// before run(), because the command line names the database and the folder it creates.
struct CisScan {
    support::TempDir dir;

    // The scanned site is a subfolder: the signature database, the Hyperscan folder and the report
    // lie beside it and are never scanned themselves.
    fs::path root() const { return dir.path() / "site"; }

    // The one signature goes into the suspicious list, not a malware list, so without a verdict
    // from the cloud a scan finds nothing worse than suspicious files. The "hs" folder stays
    // empty. Of the three files only the clean index.php must not be uploaded.
    void write_site() const {
        support::DatabaseSpec spec;
        spec.lists[support::db_line::SUS] = {R"(shell_exec\()"};
        support::write_database_file(dir.path() / "sigs.db", spec);
        fs::create_directories(dir.path() / "hs");
        fs::create_directories(root() / "sub");
        support::write_file(root() / "index.php", support::samples::CLEAN_PHP);
        support::write_file(root() / "backdoor.php", support::samples::PHP_SUSPICIOUS);
        // The added comment makes the bytes differ from backdoor.php, so the two uploads are not
        // copies of one content.
        support::write_file(root() / "sub" / "tool.php", std::string(support::samples::PHP_SUSPICIOUS) + "\n// tool");
    }

    // Debug logging is on so that the checks for a leaked token cover the most talkative output,
    // not just the warnings. The log comes back through `err`.
    support::ChildEnd run(const std::string& cis_url, const fs::path& report, std::string& err,
                          std::string_view token = CLOUD_TOKEN) const {
        return support::run_scanner(dir.path(),
                                    {"--avdb",
                                     (dir.path() / "sigs.db").string(),
                                     "--hs",
                                     (dir.path() / "hs").string(),
                                     "--with-suspicious",
                                     "--path",
                                     root().string(),
                                     "--cloud-instant-scan",
                                     cis_url,
                                     "--cloud-assist",
                                     std::string(token),
                                     "--json_report",
                                     report.string()},
                                    {"MALVEX_LOG=debug"}, err);
    }
};

// A list absent from the report reads as empty, so "no findings" needs no special case. Sorting
// makes the comparison independent of the order in which files were scanned; duplicates are kept,
// so a file reported twice fails the test.
std::vector<std::string> listed(const support::Json& report, std::string_view list, std::string_view key) {
    std::vector<std::string> out;
    for (const auto& entry : report.value_or(list, support::Json::parse("[]")).elements()) {
        out.push_back(entry[key].str());
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(MalvexCloudInstantScan, VerdictsOfTheServiceBecomeFindingsAndSetTheExitStatus) {
    if (!support::malvex_binary()) GTEST_SKIP() << "no malvex binary (MALVEX_TEST_BIN_DIR)";
    struct Case {
        // The exit status tells the outcomes apart: 2 when the cloud names malware, 1 when only
        // the suspicious findings remain. A failed upload counts as an error and not as submitted,
        // hence 0 and 2 for the failing service although both requests reached it.
        const char* name;
        std::function<FakeHttpAnswer(const FakeHttpRequest&)> answer;
        int want_status;
        std::vector<std::string> want_cloudhash;  // file names under the root
        std::int64_t want_submitted;
        std::int64_t want_errors;
    };
    const std::vector<Case> cases = {
        {"one file judged malicious",
         [](const FakeHttpRequest& r) {
             // The leading slash keeps a name that merely ends in "backdoor.php" from matching. A
             // request without the header falls to the empty verdict, which must produce no
             // finding, as for tool.php.
             const bool bad = r.header("X-Filename").value_or("").ends_with("/backdoor.php");
             return FakeHttpAnswer{.status = 200, .body = support::cis_answer(bad ? "Cloud.Php.Backdoor" : "")};
         },
         2, {"backdoor.php"}, 2, 0},
        {"service failing",
         [](const FakeHttpRequest&) { return FakeHttpAnswer{.status = 500, .body = R"({"error":"down"})"}; },
         1, {}, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CisScan scan;
        scan.write_site();
        support::FakeHttpServer server(c.answer);
        const fs::path report_path = scan.dir.path() / "report.json";
        std::string err;
        const auto end = scan.run(server.url(), report_path, err);
        ASSERT_TRUE(end.exit_status.has_value()) << err;
        EXPECT_EQ(*end.exit_status, c.want_status) << err;

        const auto seen = server.requests();
        // One request for each suspicious file, also when the service answers 500: a retry would
        // raise the count above two.
        ASSERT_EQ(seen.size(), 2U) << err;
        for (const auto& r : seen) {
            EXPECT_EQ(r.path, "/api/v1/scan");
            EXPECT_EQ(r.header("X-Server-ID"), CLOUD_TOKEN);
            EXPECT_NE(r.body.find("shell_exec("), std::string::npos);
        }

        const auto report = support::Json::parse(support::read_file(report_path));
        ASSERT_TRUE(report.valid()) << err;
        std::vector<std::string> want_paths;
        for (const auto& name : c.want_cloudhash) want_paths.push_back((scan.root() / name).string());
        EXPECT_EQ(listed(report, "cloudhash", "fn"), want_paths) << report.dump(2);
        // With no file expected there is no signature name to compare; the empty path list above
        // already covers that case.
        if (!c.want_cloudhash.empty()) {
            EXPECT_EQ(listed(report, "cloudhash", "sn"), std::vector<std::string>{"Cloud.Php.Backdoor"});
        }
        EXPECT_EQ(report["summary"]["cis_submitted"].integer(), c.want_submitted) << report.dump(2);
        EXPECT_EQ(report["summary"]["cis_errors"].integer(), c.want_errors) << report.dump(2);
        EXPECT_EQ(err.find(CLOUD_TOKEN), std::string::npos) << err;
    }
}

// A line break in the token would end the header it is sent in and start one of the
// token's making: the scan goes on without CIS and says why.
TEST(MalvexCloudInstantScan, TokenWithALineBreakTurnsCisOffWithAWarning) {
    if (!support::malvex_binary()) GTEST_SKIP() << "no malvex binary (MALVEX_TEST_BIN_DIR)";
    CisScan scan;
    scan.write_site();
    support::FakeHttpServer server([](const FakeHttpRequest&) { return FakeHttpAnswer{}; });
    std::string err;
    // The CR LF would end the X-Server-ID header and turn the rest of the token into a header line
    // of its own.
    const auto end = scan.run(server.url(), scan.dir.path() / "report.json", err, "tok\r\nX-Injected: 1");
    ASSERT_TRUE(end.exit_status.has_value()) << err;
    // Status 1 shows that the local scan ran to its end and still reported the suspicious files.
    EXPECT_EQ(*end.exit_status, 1) << err;
    EXPECT_EQ(server.request_count(), 0U);
    EXPECT_NE(err.find("Failed to initialize CIS client: the --cloud-assist token contains a control character"),
              std::string::npos)
        << err;
    // The warning may describe the fault but must not quote the token, not even the part after the
    // line break.
    EXPECT_EQ(err.find("X-Injected"), std::string::npos) << err;
}

}  // namespace cis_e2e
