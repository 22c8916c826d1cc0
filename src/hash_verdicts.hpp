#pragma once
// Sampled reporting of local decisions by file hash ("hyperscan:no_match" with the
// file's SHA-256) to the cloud hash-report service.
//
// Only the switched-off side exists in this build: the reporter and its
// "hash-verdicts" sender thread come with the HTTP transport. Until then the gate
// stays closed, so callers see reporting off: `refresh_gate_from` and `init` answer
// false, `current` answers none, `reports` answers false and `record` does nothing.
// Every function may be called from any thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace hash_verdicts {

// A deployment points these at the real service; the built-in host is a placeholder.
inline constexpr std::string_view DEFAULT_API_URL = "https://hashes.vardexpro.invalid/api/hashes/report";
inline constexpr std::string_view DEFAULT_TOKEN_PATH = "/var/vardexpro/vxid-token";
inline constexpr std::uint64_t DEFAULT_TIMEOUT_SECS = 30;

struct Config {
    std::string api_url;
    std::filesystem::path token_path;
    std::uint64_t timeout_secs = DEFAULT_TIMEOUT_SECS;

    // HASH_VERDICTS_API_URL (verbatim) and HASH_VERDICTS_TOKEN_PATH when set and not
    // empty, else the defaults above.
    static Config create_default();
};

// Process-wide switch: reporting is on. Callers read it before any hash-verdict work.
extern std::atomic<bool> ENABLED;

// The lower-case hex SHA-256 of the file being scanned on this thread, shared by all
// of its verdicts. The per-file pipeline empties it at the start of each file's
// pre-scan and of each content scan.
extern thread_local constinit std::optional<std::string> FILE_HASH;

// What `record` hashes when the thread has no FILE_HASH yet. Both views are borrowed
// for the call only.
namespace hash_source {
struct Content {
    std::span<const std::uint8_t> bytes;
};
struct Reader {
    std::istream& stream;  // read to its end
};
}  // namespace hash_source
using HashSource = std::variant<hash_source::Content, hash_source::Reader>;

// The armed reporter; never built in this build (see above).
struct Reporter;

// Stores the settings for arming, then refreshes the gate from the flag file of
// feature_flags::flags_path(); answers whether reporting is on.
bool init(Config config);

// Re-evaluates the gate; answers whether reporting is on. Always off for now.
bool refresh_gate_from(const std::filesystem::path& flags_file);

// The armed reporter, or none.
std::shared_ptr<Reporter> current();

// Whether `record` would report this stage/outcome label at present.
bool reports(std::string_view stage, std::string_view outcome);

// Queues the file's hash under the label "stage:outcome" when it is reported; never
// fails, and does nothing (not even hashing) while reporting is off.
void record(std::string_view stage, std::string_view outcome, HashSource source);

// Stops reporting and forgets the stored settings.
void close();

}  // namespace hash_verdicts
