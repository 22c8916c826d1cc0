#include "scanner/cloud/cloud_hash_stage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/cloudscan/cloudscan.hpp"
#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "utils/digest.hpp"
#include "utils/unique_fd.hpp"
#include "utils/utils.hpp"

namespace cloud_hash_stage_test {

// The discovery handle is the one the content scan reads next: the lookup must hash
// through it without moving its offset, or the file would be scanned as empty.
TEST(CloudHashLookupEntries, HashesThroughTheDiscoveryHandleWithoutMovingIt) {
    support::TempDir dir;
    const std::string content = "<?php echo 'hello'; ?>";
    const auto path = dir.path() / "a.php";
    support::write_file(path, content);
    support::FakeHttpServer server([](const support::FakeHttpRequest&) {
        return support::FakeHttpAnswer{.body = R"({"result":{"white":[0]}})"};
    });
    cloudscan::config::CloudScanConfig settings;
    settings.token = "tok";
    settings.url = server.url() + "/api/hashes/check";
    settings.timeout_secs = 5;
    auto stage = cloudscan::CloudScanner::create(settings);
    ASSERT_TRUE(stage.has_value());

    scanner::finder::FileEntry entry;
    entry.path = path.string();
    entry.size = content.size();
    entry.handle = std::make_shared<utils::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(entry.handle->valid());
    // Remove the path: only the handle can still give the content.
    std::filesystem::remove(path);

    const std::vector<scanner::finder::FileEntry> entries = {entry};
    const auto answer = scanner::process_files(*stage, entries);
    EXPECT_TRUE(answer.white.contains(entry.path));
    EXPECT_FALSE(answer.incomplete);
    ASSERT_EQ(server.request_count(), 1U);
    EXPECT_EQ(nlohmann::json::parse(server.requests().at(0).body)["hashes"],
              nlohmann::json::array({utils::sha256_hex(content)}));
    EXPECT_EQ(::lseek(entry.handle->get(), 0, SEEK_CUR), 0);
}

}  // namespace cloud_hash_stage_test
