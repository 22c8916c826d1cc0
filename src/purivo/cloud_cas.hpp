#pragma once
// purivo::cloud_cas: the hash-check client. It asks which file contents, by SHA-256
// digest, are known malicious (with a verdict text), known good, or known vulnerable
// (with vulnerability identifiers). No credentials are sent.
//
//   auto cas = CasClient::create(base_url);          // nothing when HTTP cannot be set up
//   auto answers = cas->check_hashes(digests);        // never fails: empty on trouble
//
// Requests go out in batches of at most 5,000 digests and the service answers with
// positions within the batch. A failure is logged, ends the call with what earlier
// batches gave, and opens the back-off window (cloud_common::Backoff).
//
// Single-threaded: only the orchestrator's thread calls it.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cloud/http/http.hpp"
#include "purivo/cloud_common.hpp"

namespace purivo::cloud_cas {

inline constexpr std::string_view DEFAULT_BASE_URL = "https://cas.vardexpro.invalid";
inline constexpr std::size_t BATCH_SIZE = 5000;
inline constexpr std::string_view SERVER_ID = "VARDEXLITE";

struct CasResult {
    std::vector<std::string> vulnerability_ids;
    std::optional<std::string> verdict;
    bool black = false;
    bool white = false;
    bool vulnerable = false;

    bool operator==(const CasResult&) const = default;
};

using CasResults = std::unordered_map<std::string, CasResult>;

// Reads one batch's reply body into `results`, by the digests of `batch` (the
// positions the service answers with); positions past the batch are ignored. A reply
// that is not valid, or says it failed, changes nothing and is the text logged for it.
std::expected<void, std::string> read_check_reply(std::string_view body, const std::vector<std::string>& batch,
                                                  CasResults& results);

class CasClient {
public:
    // The request address is the base without trailing "/" plus "/api/hashes/check".
    static std::optional<CasClient> create(std::string_view base_url);

    CasResults check_hashes(const std::vector<std::string>& hashes);

    const std::string& url() const { return url_; }
    std::uint64_t backoff_secs() const { return backoff_.backoff_secs; }
    bool disabled() const { return backoff_.disabled; }
    cloud_common::Backoff& backoff() { return backoff_; }

private:
    CasClient(std::string url, http::Client http) : url_(std::move(url)), http_(std::move(http)) {}
    // One batch into `results`; false after a recorded failure.
    bool check_batch(const std::vector<std::string>& batch, CasResults& results);

    std::string url_;
    http::Client http_;
    cloud_common::Backoff backoff_;
};

}  // namespace purivo::cloud_cas
