/*
 * Exercises the lookup stage from the open file to the merged result. Files are hashed under two
 * size caps, the hashes are posted in requests within batches to a local fake server, and the
 * positions in each answer are mapped back to paths. StageKit supplies the files, the canned
 * answers and a scanner pointed at that server. The scanner's client keeps its error state between
 * batches, so one failed request affects the batches that follow.
 */
#include "cloud/cloudscan/cloudscan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/digest.hpp"

namespace {

using cloudscan::CloudScanner;
using cloudscan::HashedFile;
using cloudscan::LookupFile;
using cloudscan::TooBig;

// The literal is split because E is a hex digit and would otherwise be read as part of the \x7F
// escape.
const std::string ELF_HEAD("\x7F" "ELF", 4);

// Owns one read-only descriptor for a test round. A failed open leaves -1, which the destructor
// skips, so callers check fd before use.
struct StageFd {
    int fd;
    explicit StageFd(const std::filesystem::path& p) : fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~StageFd() {
        if (fd >= 0) ::close(fd);
    }
};

// Both caps are inclusive, and the first four bytes decide which one applies. With the 4-byte
// head, 16 more bytes make 20 and pass, while 17 make 21 and give TooBig. Three bytes of the head
// are not enough to count as ELF.
TEST(CloudScanStage, HashingAppliesThePlainAndTheElfCap) {
    support::TempDir dir;
    struct Case {
        std::string name;
        std::string content;
        bool hashed;
        bool elf;
    };
    // Plain cap 10, ELF cap 20.
    const std::vector<Case> cases = {
        {"empty", "", true, false},
        {"short ELF-looking head", "\x7F" "EL", true, false},
        {"plain at its cap", std::string(10, 'a'), true, false},
        {"plain one over", std::string(11, 'a'), false, false},
        {"ELF over the plain cap", ELF_HEAD + std::string(16, 'x'), true, true},
        {"ELF one over its cap", ELF_HEAD + std::string(17, 'x'), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path() / "f";
        support::write_file(path, c.content);
        StageFd f(path);
        ASSERT_GE(f.fd, 0);
        // The descriptor's own offset is where a later stage goes on reading: the
        // hashing must leave it alone.
        ASSERT_EQ(::lseek(f.fd, 2, SEEK_SET), 2);
        // The offset is 2 at this point, yet the digest and size must cover the whole content, so
        // the hashing has to read from the start of the file by itself.
        const auto out = cloudscan::stream_hash_with_caps(f.fd, 10, 20);
        EXPECT_EQ(::lseek(f.fd, 0, SEEK_CUR), 2);
        ASSERT_EQ(std::holds_alternative<HashedFile>(out), c.hashed);
        if (!c.hashed) {
            EXPECT_TRUE(std::holds_alternative<TooBig>(out));
            // A TooBig outcome holds no HashedFile, and std::get below would throw on it.
            continue;
        }
        const auto& h = std::get<HashedFile>(out);
        EXPECT_EQ(h.sha256, utils::sha256_hex(c.content));
        EXPECT_EQ(h.size, c.content.size());
        EXPECT_EQ(h.is_elf, c.elf);
    }
}

// One scanner's surroundings: a scratch directory, a fake server and its scripted answers. The
// server's handler reads answers and seen through this, so answers must be filled before the first
// request; with an empty list, size() - 1 would wrap around.
struct StageKit {
    support::TempDir dir;
    std::vector<std::string> answers;  // one per request, in order; the last repeats
    support::FakeHttpServer server{[this](const support::FakeHttpRequest&) {
        // With three answers, requests 0, 1 and 2 take entries 0, 1 and 2, and request 3 takes
        // entry 2 again.
        const std::size_t i = std::min(seen++, answers.size() - 1);
        // "FAIL" is a marker and not a body: it makes the server answer 503.
        if (answers[i] == "FAIL") return support::FakeHttpAnswer{.status = 503, .body = "busy"};
        return support::FakeHttpAnswer{.body = answers[i]};
    }};
    std::size_t seen = 0;

    // Both caps are 100 bytes, so a 101-byte file is oversized whatever its type. The batch and
    // request sizes are parameters because the failure tests depend on how files are split.
    CloudScanner stage(std::uint64_t files_per_batch = 5000, std::uint64_t per_request = 1000) {
        cloudscan::config::CloudScanConfig c;
        c.token = "tok";
        c.url = server.url() + "/api/hashes/check";
        c.max_file_size = 100;
        c.max_elf_size = 100;
        c.files_per_batch = files_per_batch;
        c.hashes_per_request = per_request;
        c.timeout_secs = 5;
        auto made = CloudScanner::create(c);
        EXPECT_TRUE(made.has_value());
        return std::move(*made);
    }
    LookupFile file(const std::string& name, const std::string& content) {
        const auto p = dir.path() / name;
        support::write_file(p, content);
        return LookupFile{p.string(), content.size(), -1};
    }
};

// Files a and b have equal content, and their hash is sent twice, so position 0 and position 1 can
// carry different verdicts. The oversized and the missing file send no hash and take no position.
TEST(CloudScanStage, EachPathGetsItsOwnVerdictAndSize) {
    StageKit kit;
    kit.answers = {R"({"result":{"black":[0],"verdicts_black":["SIG"],"injection":[1],"white":[2]}})"};
    auto stage = kit.stage();
    std::vector<LookupFile> files = {kit.file("a", "same"), kit.file("b", "same"), kit.file("c", "other"),
                                     kit.file("big", std::string(101, 'x')),
                                     LookupFile{(kit.dir.path() / "gone").string(), 1, -1}};
    support::LogCapture log;
    const auto r = stage.process_lookup(files);
    ASSERT_EQ(kit.server.request_count(), 1U);
    const auto sent = nlohmann::json::parse(kit.server.requests().at(0).body)["hashes"];
    EXPECT_EQ(sent, (nlohmann::json{utils::sha256_hex("same"), utils::sha256_hex("same"), utils::sha256_hex("other")}));
    EXPECT_EQ(r.black.at(files[0].path), "SIG");
    EXPECT_EQ(r.injection.at(files[1].path), "SMW-INJ-CLOUD");
    EXPECT_TRUE(r.white.contains(files[2].path));
    EXPECT_EQ(r.sizes.at(files[0].path), 4U);
    EXPECT_EQ(r.hashes.at(files[1].path), utils::sha256_hex("same"));
    EXPECT_FALSE(r.incomplete);
    // Only the oversized file is counted as skipped; the missing one is not. The two detections in
    // the next message are one black and one injection.
    EXPECT_TRUE(log.has_message("CloudScan: Skipped 1 files exceeding size limits")) << log.lines();
    EXPECT_TRUE(log.has_message("CloudScan: Completed - 1 whitelisted, 2 detected")) << log.lines();
}

// A list whose only file cannot be opened ends like an empty list: no request, one log line per
// lookup, and a result that is not marked incomplete.
TEST(CloudScanStage, NothingToHashSendsNothing) {
    StageKit kit;
    kit.answers = {R"({"result":{}})"};
    auto stage = kit.stage();
    support::LogCapture log;
    const std::vector<LookupFile> none;
    const std::vector<LookupFile> missing = {LookupFile{(kit.dir.path() / "gone").string(), 1, -1}};
    for (const auto* files : {&none, &missing}) {
        const auto r = stage.process_lookup(*files);
        EXPECT_FALSE(r.incomplete);
        EXPECT_TRUE(r.white.empty());
    }
    EXPECT_EQ(kit.server.request_count(), 0U);
    EXPECT_EQ(log.count("CloudScan: No files to check"), 2U) << log.lines();
}

TEST(CloudScanStage, AFailedRequestMarksTheResultIncompleteAndTheWindowHoldsLaterBatches) {
    StageKit kit;
    kit.answers = {R"({"result":{"white":[0,1]}})", "FAIL", R"({"result":{"white":[0,1]}})"};
    // Ten files split into batches of 4, 4 and 2, and the first batch into the requests f0-f1 and
    // f2-f3. Were a later batch sent, the third answer would add its files to the whitelist and
    // the check on r.white would fail.
    auto stage = kit.stage(/*files_per_batch=*/4, /*per_request=*/2);
    std::vector<LookupFile> files;
    for (int i = 0; i < 10; ++i) files.push_back(kit.file("f" + std::to_string(i), "content " + std::to_string(i)));
    const auto r = stage.process_lookup(files);
    // Batch 1: requests 0 (answered) and 1 (failed); batches 2 and 3 fall inside the window.
    EXPECT_EQ(kit.server.request_count(), 2U);
    EXPECT_TRUE(r.incomplete);
    EXPECT_EQ(r.white, (std::set<std::string>{files[0].path, files[1].path}));
    EXPECT_EQ(r.white_count, 2U);
    // One failure holds back the remaining batches, but backing_off() still reports false; the
    // next test sees it true once the client is disabled.
    EXPECT_FALSE(stage.backing_off());
}

TEST(CloudScanStage, ADisabledClientStopsTheStageAfterTheBatch) {
    StageKit kit;
    kit.answers = {"FAIL"};
    auto stage = kit.stage(/*files_per_batch=*/1);
    // Four failures bring the window to its ceiling; the next one disables.
    for (int i = 0; i < 4; ++i) {
        stage.client->set_error();
    }
    // Moves the client's clock an hour ahead so that the window opened by the failures above is
    // over. Without this the first batch would be held back, and no request could bring the
    // failure that disables the client.
    stage.client->now = [] { return cloudscan::client::CloudScanClient::Clock::now() + std::chrono::hours(1); };
    std::vector<LookupFile> files = {kit.file("a", "1"), kit.file("b", "2"), kit.file("c", "3")};
    support::LogCapture log;
    const auto r = stage.process_lookup(files);
    // Only the first file's request goes out; its failure disables the client, and the files b and
    // c are never sent.
    EXPECT_EQ(kit.server.request_count(), 1U);
    EXPECT_TRUE(r.incomplete);
    EXPECT_TRUE(stage.backing_off());
    EXPECT_EQ(log.count("CloudScan: Client disabled, stopping batch processing"), 1U) << log.lines();
    EXPECT_TRUE(log.has_message("CloudScan: Completed - 0 whitelisted, 0 detected")) << log.lines();
}

}  // namespace
