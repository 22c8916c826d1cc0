#pragma once
// Sampled reporting of local decisions by file hash ("hyperscan:no_match" with the
// file's SHA-256) to the cloud hash-report service.
//
// The feature flag `hash_verdicts_enabled` opens the gate; the first open gate after
// init() arms a reporter: scan threads hash and batch in memory (5000 hashes a
// batch) and hand full batches over without waiting, while one "hash-verdicts"
// thread posts them. A batch is dropped when two are already waiting, so scanning
// never waits for the network. close() flushes, then waits a few seconds at most for
// the sender, so a black-holed endpoint cannot hold the program's exit.
// Every function may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/environment.hpp"
#include "utils/channel.hpp"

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
    static Config create_default(const environment::Snapshot& env = environment::process());
};

// Process-wide switch: reporting is on. Callers read it before any hash-verdict work.
extern std::atomic<bool> ENABLED;

// What `record` hashes when the file's SHA-256 is not known yet. Both views are
// borrowed for the call only.
namespace hash_source {
struct Content {
    std::span<const std::uint8_t> bytes;
};
struct Reader {
    std::istream& stream;  // read to its end
};
}  // namespace hash_source
using HashSource = std::variant<hash_source::Content, hash_source::Reader>;

inline constexpr std::size_t BATCH_HASHES = 5000;
inline constexpr std::size_t QUEUED_BATCHES = 2;
// The longest close() waits for the sender; what is still queued then is abandoned.
inline constexpr std::chrono::seconds CLOSE_GRACE{5};

// Label ("stage:outcome") → the hashes recorded under it, in recording order.
using BatchMap = std::unordered_map<std::string, std::vector<std::string>>;

struct Counters {
    std::atomic<std::uint64_t> recorded{0};
    std::atomic<std::uint64_t> batches_sent{0};
    std::atomic<std::uint64_t> batches_failed{0};
    std::atomic<std::uint64_t> dropped{0};
    // Seconds since the Unix epoch after which queued batches are abandoned; 0: none.
    std::atomic<std::uint64_t> close_deadline{0};
};

struct Reporter {
    std::shared_ptr<Counters> counters = std::make_shared<Counters>();
    std::shared_ptr<utils::BoundedChannel<BatchMap>> channel =
        std::make_shared<utils::BoundedChannel<BatchMap>>(QUEUED_BATCHES);

    // Adds one hash; a batch that reaches BATCH_HASHES is handed over without waiting.
    void add(const std::string& label, std::string hash);
    // Hands the pending batch over when it holds something and, with a maximum age,
    // once its first hash is at least that old.
    void flush_older_than(std::optional<std::chrono::seconds> max_age);
    // An empty map is discarded; a batch that cannot be queued counts as dropped.
    void send(BatchMap batch, bool wait);
    // Takes the pending batch out, leaving it empty.
    BatchMap take_batch();

    std::mutex batch_mutex;
    BatchMap by_label;
    std::size_t count = 0;
    std::optional<std::chrono::steady_clock::time_point> started;

    std::mutex send_mutex;
    std::mutex thread_mutex;
    std::thread sender;
    std::shared_ptr<std::atomic<bool>> sender_done = std::make_shared<std::atomic<bool>>(false);
};

// Stores the settings for arming, then refreshes the gate from `flags_file`; answers
// whether reporting is on.
bool init(Config config, const std::filesystem::path& flags_file);

// Re-evaluates the gate (flag, "sample=N" parameter, hash_verdicts_all_labels),
// arming the reporter on first need; answers whether reporting is on.
bool refresh_gate_from(const std::filesystem::path& flags_file);

// The armed reporter, or none.
std::shared_ptr<Reporter> current();

// Whether `record` would report this stage/outcome label at present.
bool reports(std::string_view stage, std::string_view outcome);

// Queues the file's hash under the label "stage:outcome" when it is reported; never
// fails, and does nothing (not even hashing) while reporting is off. `file_sha256`
// is the file's lower-case hex SHA-256 when the caller knows it; otherwise `source`
// is hashed and the digest left there, so that all verdicts of one file share one
// hashing.
void record(std::string_view stage, std::string_view outcome, HashSource source,
            std::optional<std::string>& file_sha256);

// Stops reporting, flushes the pending batch, waits for the sender (CLOSE_GRACE at
// most) and logs the counters; forgets the stored settings.
void close();

}  // namespace hash_verdicts
