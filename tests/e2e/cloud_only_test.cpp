// Cloud-only scanning through the real program: `malvex` sends the site's files to a
// loopback fake of the cloud-only service as one dictionary-compressed job, polls it,
// and the service's verdicts become findings; without an answer the files scan locally.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/cloudonly_wire.hpp"
#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/signature_db_writer.hpp"
#include "support/temp_dir.hpp"

namespace cloud_only_e2e {

namespace fs = std::filesystem;
namespace wire = support::cloudonly_wire;

constexpr std::string_view CO_TOKEN = "e2e-cloud-only-token-51f0";

// Scratch directory for one test. write_site() has to come before run(), which passes the scanner
// the paths of the database, the hs directory and the dictionary that write_site() creates.
struct CloudOnlySite {
    support::TempDir dir;
    // Kept in memory as well as written to dict.dump: the fake service decodes the upload with
    // these bytes while the scanner reads them from the file, so both sides must hold the same
    // dictionary.
    std::string dict = wire::trained_dictionary();

    // A subdirectory, so that the database, the dictionary and the report lie outside the scanned
    // tree and are not counted among the uploaded files.
    fs::path root() const { return dir.path() / "site"; }

    void write_site() const {
        // One signature that no file of the site holds: a database without any is refused.
        support::DatabaseSpec spec;
        spec.lists[support::db_line::FLEX] = {"cloud_only_fixture_never_matches"};
        support::write_database_file(dir.path() / "sigs.db", spec);
        fs::create_directories(dir.path() / "hs");
        fs::create_directories(root() / "sub");
        support::write_file(dir.path() / "dict.dump", dict);
        support::write_file(root() / "index.php", support::samples::CLEAN_PHP);
        // Differs from index.php only by the trailing comment, and the local signature matches
        // neither file, so a finding here can only come from the service.
        support::write_file(root() / "sub" / "backdoor.php", std::string(support::samples::CLEAN_PHP) + "\n// backdoor");
    }

    // One base url serves both services: the hash lookup is pointed at a path below it. The debug
    // log matters, since the tests look in err for counters and messages.
    support::ChildEnd run(const std::string& url, const fs::path& report, std::string& err) const {
        return support::run_scanner(dir.path(),
                                    {"--avdb",
                                     (dir.path() / "sigs.db").string(),
                                     "--hs",
                                     (dir.path() / "hs").string(),
                                     "--path",
                                     root().string(),
                                     "--cloud-only-scan-url",
                                     url,
                                     "--cloud-assist",
                                     std::string(CO_TOKEN),
                                     "--json_report",
                                     report.string()},
                                    {"CLOUD_ONLY_DICT_PATH=" + (dir.path() / "dict.dump").string(), "CLOUD_ONLY_POLL_FLOOR_MS=20", "CLOUDSCAN_URL=" + url + "/api/hashes/check", "MALVEX_LOG=debug"}, err);
    }
};

// Files reach the cloud-only service only when the cloud hash lookup left them
// unknown: an answer with every list empty.
support::FakeHttpAnswer hash_lookup_knows_nothing() {
    return support::FakeHttpAnswer{.status = 200, .body = R"({"status":"ok","result":{}})"};
}

// Cloud-only uploads follow the cloud hash lookup; a program built without it never
// uploads, which these tests cannot then observe.
bool hash_lookup_missing(const std::string& err) {
    // Relies on the exact log text. If that wording changes, this returns false and the tests run
    // on to their expectations instead of skipping.
    return err.find("the cloud hash lookup is not available in this build") != std::string::npos;
}

// Judges every file whose path ends with "/backdoor.php" Black, the others White.
struct FakeCloudOnlyService {
    // A reference, so the site that owns the dictionary must outlive the service.
    const std::string& dict;
    // Guards paths and msg_types, which the request handler writes and the test reads.
    std::mutex mutex;
    // Files of the latest job only, in the order sent; a verdict refers to a file by its index
    // here.
    std::vector<std::string> paths;
    // Grows with each decoded job and is never cleared, so a second upload would show up as a
    // second element.
    std::vector<std::uint8_t> msg_types;

    support::FakeHttpAnswer operator()(const support::FakeHttpRequest& r) {
        std::lock_guard lock(mutex);
        if (r.method == "POST" && r.path == "/api/v2/jobs") {
            auto sent = wire::decode_submission(r.body, dict);
            // An upload that does not decode is answered with the decoder's own error text and
            // leaves the recorded state untouched.
            if (!sent) return wire::answer(wire::error_frame(3, sent.error()));
            msg_types.push_back(sent->msg_type);
            paths.clear();
            for (const auto& f : sent->files) paths.push_back(f.path);
            return wire::answer(wire::submit_resp(wire::make_id(0x30), static_cast<std::uint32_t>(paths.size()), {}, 0));
        }
        // Any GET counts as a poll, whatever its path or job id, and gets the full verdict list of
        // the latest job at once.
        if (r.method == "GET") {
            std::vector<std::tuple<std::uint32_t, std::uint8_t, std::string>> verdicts;
            for (std::uint32_t i = 0; i < paths.size(); ++i) {
                const bool bad = paths[i].ends_with("/backdoor.php");
                // With paths {".../index.php", ".../sub/backdoor.php"} this yields (0, 1, "") and
                // (1, 2, "Cloud.Php.Backdoor").
                verdicts.emplace_back(i, bad ? 2 : 1, bad ? "Cloud.Php.Backdoor" : "");
            }
            return wire::answer(wire::poll_resp(2, verdicts));
        }
        if (r.path == "/api/v2/cancel") return wire::answer(wire::cancel_resp(0, 0));
        if (r.path == "/api/hashes/check") return hash_lookup_knows_nothing();
        return wire::answer("", 404);
    }
};

TEST(MalvexCloudOnlyScan, VerdictsOfTheServiceBecomeFindings) {
    if (!support::malvex_binary()) GTEST_SKIP() << "no malvex binary (MALVEX_TEST_BIN_DIR)";
    CloudOnlySite site;
    site.write_site();
    FakeCloudOnlyService service{site.dict};
    // The lambda captures the service by reference because its mutex makes it uncopyable, and the
    // test reads its records afterwards. Being declared last, the server is destroyed before the
    // service and the site it uses.
    support::FakeHttpServer server([&](const support::FakeHttpRequest& r) { return service(r); });
    const fs::path report_path = site.dir.path() / "report.json";
    std::string err;
    const auto end = site.run(server.url(), report_path, err);
    ASSERT_TRUE(end.exit_status.has_value()) << err;
    // Can only be decided after the run, from its log, and must precede the expectations that need
    // an upload.
    if (hash_lookup_missing(err)) GTEST_SKIP() << "this build has no cloud hash lookup";
    EXPECT_EQ(*end.exit_status, 2) << err;

    std::vector<std::string> sent;
    {
        // Copies the paths under the lock; the single expected element also proves that both files
        // went in one job.
        std::lock_guard lock(service.mutex);
        sent = service.paths;
        EXPECT_EQ(service.msg_types, std::vector<std::uint8_t>{11}) << err;
    }
    // The order of files within a job is not part of what is tested, so both sides are compared
    // sorted.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{(site.root() / "index.php").string(),
                                              (site.root() / "sub" / "backdoor.php").string()}))
        << err;
    EXPECT_NE(err.find("uploaded_files=2"), std::string::npos) << err;

    const auto report = support::Json::parse(support::read_file(report_path));
    ASSERT_TRUE(report.valid()) << err;
    const auto dumped = report.dump(2);
    EXPECT_NE(dumped.find("Cloud.Php.Backdoor"), std::string::npos) << dumped;
    EXPECT_NE(dumped.find((site.root() / "sub" / "backdoor.php").string()), std::string::npos) << dumped;
    // The closing quote limits the match to a JSON string that ends with this path; the file
    // judged White must not be named that way.
    EXPECT_EQ(dumped.find((site.root() / "index.php").string() + "\""), std::string::npos) << dumped;
    // The token must stay out of the log even at debug level.
    EXPECT_EQ(err.find(CO_TOKEN), std::string::npos) << err;
}

TEST(MalvexCloudOnlyScan, AFailingServiceLeavesTheFilesToTheLocalEngine) {
    if (!support::malvex_binary()) GTEST_SKIP() << "no malvex binary (MALVEX_TEST_BIN_DIR)";
    CloudOnlySite site;
    site.write_site();
    support::FakeHttpServer server([](const support::FakeHttpRequest& r) {
        // The lookup still answers, so the files get as far as the upload and it is the upload
        // that is refused.
        if (r.path == "/api/hashes/check") return hash_lookup_knows_nothing();
        return wire::answer(wire::error_frame(2, "no such agent"), 401);
    });
    const fs::path report_path = site.dir.path() / "report.json";
    std::string err;
    const auto end = site.run(server.url(), report_path, err);
    ASSERT_TRUE(end.exit_status.has_value()) << err;
    if (hash_lookup_missing(err)) GTEST_SKIP() << "this build has no cloud hash lookup";
    // Zero although backdoor.php is present: without the service's verdict, the local signature
    // matches nothing.
    EXPECT_EQ(*end.exit_status, 0) << err;
    // Both files of the site are counted as handed back to the local scan.
    EXPECT_NE(err.find("fallback_local=2"), std::string::npos) << err;
    // The quoted reason is the text of the error frame sent above, so this also shows that the
    // body of a 401 answer is decoded.
    EXPECT_NE(err.find(R"(endpoint rejected our credentials (HTTP 401 "no such agent"); this batch scans locally)"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find(CO_TOKEN), std::string::npos) << err;
    const auto report = support::Json::parse(support::read_file(report_path));
    ASSERT_TRUE(report.valid()) << err;
}

}  // namespace cloud_only_e2e
