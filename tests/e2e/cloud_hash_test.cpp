// The cloud hash lookup through the real program: with a cloud token, `malvex` asks a
// loopback fake of the hash-lookup service about its files first; what the service
// knows is reported by its verdict and not scanned locally, the rest is scanned as
// usual.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/signature_db_writer.hpp"
#include "support/temp_dir.hpp"
#include "utils/digest.hpp"
#include "utils/utils.hpp"

namespace cloud_hash_e2e {

namespace fs = std::filesystem;
using support::FakeHttpAnswer;
using support::FakeHttpRequest;

constexpr std::string_view LOOKUP_TOKEN = "e2e-lookup-token-91c4";
// Two malware files with their own content each, so the service can tell them apart.
const std::string KNOWN_BAD = std::string(support::samples::PHP_MALWARE) + "\n// known";
const std::string UNKNOWN_BAD = std::string(support::samples::PHP_MALWARE) + "\n// unknown";
const std::string KNOWN_CLEAN_LOOKING = std::string(support::samples::CLEAN_PHP) + "\n// dropper";

struct LookupScan {
    support::TempDir dir;

    fs::path root() const { return dir.path() / "site"; }

    void write_site() const {
        support::DatabaseSpec spec;
        spec.lists[support::db_line::FLEX] = {R"(eval\(\$_POST)"};
        support::write_database_file(dir.path() / "sigs.db", spec);
        fs::create_directories(dir.path() / "hs");
        fs::create_directories(root());
        // The service calls this one clean: it is not scanned, so its local match is not reported.
        support::write_file(root() / "whitelisted.php", KNOWN_BAD);
        support::write_file(root() / "unknown.php", UNKNOWN_BAD);
        // Clean to the local engines, known malicious to the service.
        support::write_file(root() / "dropper.php", KNOWN_CLEAN_LOOKING);
    }

    support::ChildEnd run(const std::string& lookup_url, const fs::path& report, std::string& err) const {
        return support::run_scanner(dir.path(),
                                    {"--avdb",
                                     (dir.path() / "sigs.db").string(),
                                     "--hs",
                                     (dir.path() / "hs").string(),
                                     "--path",
                                     root().string(),
                                     "--cloud-assist",
                                     std::string(LOOKUP_TOKEN),
                                     "--json_report",
                                     report.string()},
                                    {"CLOUDSCAN_URL=" + lookup_url, "MALVEX_LOG=debug"}, err);
    }
};

// The "fn" of every entry of every list of the report that names files.
std::multiset<std::string> reported(const support::Json& report, std::string_view list) {
    std::multiset<std::string> out;
    for (const auto& entry : report.value_or(list, support::Json::parse("[]")).elements()) out.insert(entry["fn"].str());
    return out;
}

// Answers the service's way: the position of each known hash in the request's list.
FakeHttpAnswer lookup_answer(const FakeHttpRequest& r) {
    nlohmann::json result = {{"white", nlohmann::json::array()},
                             {"black", nlohmann::json::array()},
                             {"verdicts_black", nlohmann::json::array()}};
    const auto hashes = nlohmann::json::parse(r.body)["hashes"];
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        if (hashes[i] == utils::sha256_hex(KNOWN_BAD)) result["white"].push_back(i);
        if (hashes[i] == utils::sha256_hex(KNOWN_CLEAN_LOOKING)) {
            result["black"].push_back(i);
            result["verdicts_black"].push_back("SMW-CLOUD-DROPPER");
        }
    }
    return FakeHttpAnswer{.body = nlohmann::json{{"status", "ok"}, {"result", result}, {"error", nullptr}}.dump()};
}

TEST(MalvexCloudHashLookup, KnownFilesTakeTheCloudVerdictAndAFailingServiceLeavesAllToTheLocalScan) {
    if (!support::malvex_binary()) GTEST_SKIP() << "no malvex binary (MALVEX_TEST_BIN_DIR)";
    struct Case {
        const char* name;
        bool failing;
        std::multiset<std::string> want_cloudhash;
        std::multiset<std::string> want_local;
    };
    const std::vector<Case> cases = {
        {"service answers", false, {"dropper.php"}, {"unknown.php"}},
        {"service failing", true, {}, {"unknown.php", "whitelisted.php"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LookupScan scan;
        scan.write_site();
        support::FakeHttpServer server([&](const FakeHttpRequest& r) {
            if (c.failing) return FakeHttpAnswer{.status = 503, .body = R"({"error":"down"})"};
            return lookup_answer(r);
        });
        const fs::path report_path = scan.dir.path() / "report.json";
        std::string err;
        const auto end = scan.run(server.url() + "/api/hashes/check", report_path, err);
        ASSERT_TRUE(end.exit_status.has_value()) << err;
        EXPECT_EQ(*end.exit_status, 2) << err;

        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), 1U) << err;
        EXPECT_EQ(seen[0].target, "/api/hashes/check?server_id=" + std::string(LOOKUP_TOKEN) + "&indexed=1");
        EXPECT_EQ(nlohmann::json::parse(seen[0].body)["hashes"].size(), 3U);

        const auto report = support::Json::parse(support::read_file(report_path));
        ASSERT_TRUE(report.valid()) << err;
        const auto named = [&](const std::multiset<std::string>& names) {
            std::multiset<std::string> out;
            for (const auto& n : names) out.insert((scan.root() / n).string());
            return out;
        };
        EXPECT_EQ(reported(report, "cloudhash"), named(c.want_cloudhash)) << report.dump(2);
        EXPECT_EQ(reported(report, "php_malware"), named(c.want_local)) << report.dump(2);
        EXPECT_EQ(err.find(LOOKUP_TOKEN), std::string::npos) << err;
    }
}

// A file the service calls malicious whose hash the operator listed (PATH_IGN_SUS)
// is kept under "Ignored (by hash)" and the report's "ignored-suspicious" list, not
// as a cloud verdict, and does not make the scan fail.
TEST(MalvexCloudHashLookup, AListedHashTurnsTheCloudVerdictIntoAnIgnoredFinding) {
    if (!support::malvex_binary()) GTEST_SKIP() << "no malvex binary (MALVEX_TEST_BIN_DIR)";
    LookupScan scan;
    scan.write_site();
    fs::remove(scan.root() / "unknown.php");
    support::write_file(scan.dir.path() / "ignore-hashes.txt", utils::sha256_hex(KNOWN_CLEAN_LOOKING) + "\n");
    support::FakeHttpServer server(lookup_answer);
    const fs::path report_path = scan.dir.path() / "report.json";
    std::string err;
    const auto end = scan.run(server.url() + "/api/hashes/check", report_path, err);
    ASSERT_TRUE(end.exit_status.has_value()) << err;
    EXPECT_EQ(*end.exit_status, 0) << err;
    ASSERT_EQ(server.requests().size(), 1U) << err;

    const auto report = support::Json::parse(support::read_file(report_path));
    ASSERT_TRUE(report.valid()) << err;
    EXPECT_EQ(reported(report, "ignored-suspicious"),
              (std::multiset<std::string>{(scan.root() / "dropper.php").string()}))
        << report.dump(2);
    EXPECT_TRUE(reported(report, "cloudhash").empty()) << report.dump(2);
    EXPECT_TRUE(reported(report, "php_malware").empty()) << report.dump(2);
}

}  // namespace cloud_hash_e2e
