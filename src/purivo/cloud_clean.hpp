#pragma once
// purivo::cloud_clean: the clean-copy client. It asks, for file digests, whether the
// service holds a clean copy or a patched version (each named by its own digest), and
// downloads those by digest. It authenticates with the cloud token in "X-Auth".
//
//   auto cloudav = CloudAvClient::create(base_url, token);
//   auto offers = cloudav->lookup_clean_hashes(digests);
//   if (auto bytes = cloudav->download_file(*offers[d].clean_hash)) replace_with(*bytes);
//
// Nothing here fails towards the caller: a failure is a warning, an empty answer and,
// for the failures the service is to blame for, a growing back-off
// (cloud_common::Backoff) that holds off lookups and downloads alike. A body that
// breaks off or times out after a success status is such a failure. A download is
// only handed out when it is non-empty and its SHA-256 is the digest asked for, so a
// broken or hostile service cannot make the cleaner write anything but the file it
// named. All downloads of a run together get at most the download budget; once it is
// spent the client asks for no more and the files are cleaned by the signatures.
// The back-off and the budget both read the time from backoff().now.
//
// The token is never logged. Single-threaded: only the orchestrator's thread calls it.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cloud/http/http.hpp"
#include "purivo/cloud_common.hpp"

namespace purivo::cloud_clean {

inline constexpr std::string_view DEFAULT_BASE_URL = "https://cloudav.vardexpro.invalid";
// Largest download accepted, both as announced and as read.
inline constexpr std::size_t MAX_DOWNLOAD_BYTES = 15u << 20;
// The most time all clean-copy downloads of one run may take together. A clean copy
// is one PHP file, a few KiB, which an honest service delivers in well under a second,
// so a run of hundreds of such files stays far below it; a service that answers 200
// and then trickles the body would otherwise hold every file for the whole request
// limit. Past it the cleaner still cleans those files, by the signatures.
inline constexpr std::chrono::seconds DOWNLOAD_BUDGET{300};

struct CloudAvOptions {
    // The limit of one request.
    std::chrono::milliseconds request_timeout = cloud_common::REQUEST_TIMEOUT;
    // The run's download budget (DOWNLOAD_BUDGET); no single download is given more
    // than what is left of it.
    std::chrono::milliseconds download_budget = DOWNLOAD_BUDGET;
};

struct CloudCleanResult {
    std::optional<std::string> clean_hash;
    std::optional<std::string> patch_hash;

    bool operator==(const CloudCleanResult&) const = default;
};

using CloudCleanResults = std::unordered_map<std::string, CloudCleanResult>;

// The clean copies and patches a lookup reply offers, by the digest asked about. A
// reply that is not valid, says it failed or offers nothing of either kind is the
// text logged for it.
std::expected<CloudCleanResults, std::string> read_clean_reply(std::string_view body);

struct CloudAvHooks {
    // Reads the token again after a download was refused with 401; without it there
    // is no other token to be had.
    std::function<std::optional<std::string>()> read_token;
};

class CloudAvClient {
public:
    static std::optional<CloudAvClient> create(std::string_view base_url, std::string token,
                                               CloudAvHooks hooks = {}, CloudAvOptions options = {});

    CloudCleanResults lookup_clean_hashes(const std::vector<std::string>& hashes);
    std::optional<std::string> download_file(std::string_view hash);
    // Records a failure of this client.
    void handle_error(std::string_view message);

    const std::string& clean_url() const { return clean_url_; }
    const std::string& file_url() const { return file_url_; }
    std::uint64_t backoff_secs() const { return backoff_.backoff_secs; }
    bool disabled() const { return backoff_.disabled; }
    // The time downloads have taken so far, by backoff().now.
    cloud_common::Backoff::Clock::duration download_time() const { return download_time_; }
    cloud_common::Backoff& backoff() { return backoff_; }
    // For tests of the token renewal; never log it.
    const std::string& token() const { return token_; }

private:
    CloudAvClient(std::string token, std::string base, http::Client lookups, http::Client downloads,
                  CloudAvHooks hooks, CloudAvOptions options);
    std::optional<std::string> download_within_budget(std::string_view hash,
                                                      cloud_common::Backoff::Clock::time_point started);
    std::optional<std::expected<http::Response, http::HttpError>> fetch(std::string_view hash,
                                                                        std::chrono::milliseconds limit);
    // False when no token could be read; the old one stays.
    bool renew_token();

    std::string token_;
    std::string clean_url_;
    std::string file_url_;
    // Two clients because replies are capped apart: lookups at the reply cap,
    // downloads at the download limit.
    http::Client lookup_http_;
    http::Client download_http_;
    CloudAvHooks hooks_;
    CloudAvOptions options_;
    cloud_common::Backoff backoff_;
    cloud_common::Backoff::Clock::duration download_time_{};
    bool budget_spent_ = false;
};

}  // namespace purivo::cloud_clean
