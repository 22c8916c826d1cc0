#pragma once
// A loopback fake of the cleaner's two cloud services, the hash check and the clean
// copies, answering by file content: a test says which contents are black, white or
// vulnerable and which have a clean copy or a patch, and the fake answers for their
// SHA-256 digests as the services do.
//
//   support::FakeCleanerCloud cloud;
//   cloud.black("<?php evil();", "SMW-TEST");
//   cloud.clean_copy("<?php infected();", "<?php clean();");
//   run_cleaner("--debug-ca", cloud.url());
//   EXPECT_EQ(cloud.downloads().size(), 1u);
//
// Downloads are answered with the copy unless a queued answer for that digest comes
// first (`queue_download`), and with 401 when `accepted_token` is set and the request
// carries another one. `on_hash_check` runs when the hash check arrives, that is after
// the cleaner has hashed every listed file and before it cleans any.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http_server.hpp"

namespace support {

// The reply bodies the fake sends for the digests of one request: the hash check
// answers by position in `hashes`, the clean-copy lookup by digest.
std::string hash_check_reply(const std::vector<std::string>& hashes,
                             const std::map<std::string, std::optional<std::string>>& black,
                             const std::set<std::string>& white,
                             const std::map<std::string, std::vector<std::string>>& vulnerable);
std::string clean_lookup_reply(const std::vector<std::string>& hashes, const std::map<std::string, std::string>& clean,
                               const std::map<std::string, std::string>& patch);

class FakeCleanerCloud {
public:
    FakeCleanerCloud();

    std::string url() const { return server_.url(); }

    void black(std::string_view content, std::optional<std::string> verdict = std::nullopt);
    void white(std::string_view content);
    void vulnerable(std::string_view content, std::vector<std::string> ids);
    // Offers `copy` (by its digest) as the clean copy of `content` and serves it.
    void clean_copy(std::string_view content, std::string_view copy);
    void patch(std::string_view content, std::string_view patched);
    // Offers `offered` as the clean copy's digest without serving anything for it.
    void offer_clean_digest(std::string_view content, std::string offered);
    // The next download of `digest` gets this answer instead of the copy.
    void queue_download(const std::string& digest, FakeHttpAnswer answer);
    void accepted_token(std::string token);
    void on_hash_check(std::function<void()> hook);

    // The digests asked about, per service, and the digests downloaded, in order.
    std::vector<std::string> checked() const;
    std::vector<std::string> looked_up() const;
    std::vector<std::string> downloads() const;
    // The X-Auth header of every download request, in order.
    std::vector<std::string> download_tokens() const;
    // The path of every request that reached the fake, whatever the service, in order.
    std::vector<std::string> request_paths() const;

private:
    FakeHttpAnswer answer(const FakeHttpRequest& request);
    FakeHttpAnswer hash_check(const std::vector<std::string>& hashes);
    FakeHttpAnswer lookup(const std::vector<std::string>& hashes);
    FakeHttpAnswer download(const FakeHttpRequest& request);

    mutable std::mutex mutex_;
    std::map<std::string, std::optional<std::string>> black_;
    std::set<std::string> white_;
    std::map<std::string, std::vector<std::string>> vulnerable_;
    std::map<std::string, std::string> clean_, patch_;  // content digest -> offered digest
    std::map<std::string, std::string> files_;          // offered digest -> bytes
    std::map<std::string, std::deque<FakeHttpAnswer>> queued_;
    std::optional<std::string> accepted_token_;
    std::function<void()> on_hash_check_;
    std::vector<std::string> checked_, looked_up_, downloads_, download_tokens_;
    // Last: its threads call answer() until it is destroyed.
    FakeHttpServer server_;
};

}  // namespace support
