#pragma once
// purivo::cloud_common: what the cleaner's two cloud clients share: the failure
// back-off, the digest check applied before a digest from a reply goes into a URL, and
// the strict reading of a reply body.
//
//   cloud_common::Backoff backoff;
//   if (!backoff.admits()) return {};
//   if (failed) backoff.record("purivo::cloud_cas", "CAS API error: ", "CAS disabled ...", message);
//
// Single-threaded: the orchestrator's thread is the only caller.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace purivo::cloud_common {

inline constexpr std::uint64_t INITIAL_BACKOFF_SECS = 60;
inline constexpr std::uint64_t MAX_BACKOFF_SECS = 600;
// The limit of one request, connection included.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{60};
// Longest lookup reply read. The clean-copy lookup asks about every distinct file
// content of a run in one request, so this is far above any honest reply.
inline constexpr std::size_t MAX_REPLY_BYTES = 64u << 20;

// After each recorded failure no request is sent for a window that doubles from 60 s
// (120, 240, 480); a failure that would double it to 600 s or more switches the
// client off for the rest of the run. A success resets nothing.
struct Backoff {
    using Clock = std::chrono::steady_clock;

    std::optional<Clock::time_point> last_error;
    std::uint64_t backoff_secs = INITIAL_BACKOFF_SECS;
    bool disabled = false;
    // Lets a test move time on without waiting.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };

    // False while disabled or within the window of the last failure.
    bool admits() const;
    // Logs "{prefix}{message}" at warning level under `target`, starts a new window
    // and, at the ceiling, logs `disabled_message` and disables.
    void record(std::string_view target, std::string_view prefix, std::string_view disabled_message,
                std::string_view message);
};

// The base address with every trailing "/" removed.
std::string_view trim_base_url(std::string_view base_url);

// 64 hexadecimal digits, the form of a SHA-256 digest.
bool is_sha256_digest(std::string_view text);

// The reply body as JSON; a syntax error or an object holding a key twice is an
// error with the reader's text.
std::expected<nlohmann::json, std::string> parse_reply(std::string_view body);

// {"hashes":[...]} with the digests in order, compact.
std::string hashes_body(const std::vector<std::string>& hashes);

}  // namespace purivo::cloud_common
