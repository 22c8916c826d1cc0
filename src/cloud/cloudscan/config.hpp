#pragma once
// cloudscan::config: the settings of the cloud hash lookup and the choice of its
// token. A CloudScanConfig is a plain value, copied freely; the scanner construction
// fills one when a token exists and hands it to the hash-lookup stage.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment.hpp"

namespace cloudscan::config {

// The built-in endpoint; CLOUDSCAN_URL (set and not empty) replaces it. The host is a
// deployment setting.
inline constexpr std::string_view DEFAULT_URL = "https://cloudscan.vardexpro.invalid/api/hashes/check";
inline constexpr std::string_view TOKEN_ENV = environment::name_of(environment::Var::CloudAssist);

struct CloudScanConfig {
    std::string token;  // sent as the query key server_id
    std::string url = std::string(DEFAULT_URL);
    std::uint64_t max_file_size = 650ULL * 1024;         // bytes, --cloudscan-size default
    std::uint64_t max_elf_size = 100ULL * 1024 * 1024;   // bytes, --cloudscan-max-elf-size default
    std::uint64_t files_per_batch = 5000;
    std::uint64_t hashes_per_request = 1000;  // largest number of hashes in one request
    std::uint64_t timeout_secs = 60;          // deadline of one request

    // The command-line value when present and not empty, else CLOUD_ASSIST when set
    // to valid, non-empty UTF-8, else nothing. Logs its choice at debug level.
    static std::optional<std::string> resolve_token(const std::optional<std::string>& cli_value,
                                                    const environment::Snapshot& env = environment::process());
};

}  // namespace cloudscan::config
