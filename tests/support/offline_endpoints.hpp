#pragma once
// The built-in cloud endpoints are placeholder hosts that even a name lookup would
// leave the machine for. Every test process, and every program a test starts, has
// the endpoints that are chosen by environment pointed at a closed loopback port
// unless the test names its own fake: a client a test forgot meets a refused
// connection, never the network.
//
// The instant and cloud-only scan URLs are left alone: setting them switches those
// services on.

#include <array>
#include <string_view>

namespace support {

inline constexpr std::string_view OFFLINE_ENDPOINT = "http://127.0.0.1:1/";
inline constexpr std::array<std::string_view, 3> OFFLINE_ENDPOINT_VARIABLES = {
    "CLOUDSCAN_URL", "HASH_VERDICTS_API_URL", "RESIDENT_STATS_API_URL"};

}  // namespace support
