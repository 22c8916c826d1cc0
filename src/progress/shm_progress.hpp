#pragma once
// shm_progress::ShmProgress: the scan's progress as one compact JSON object in a
// System V shared-memory segment of 5000 bytes, for a supervising wrapper that reads
// it, also after the scanner has died. The segment holds nothing but the text and
// zero bytes after it; a reader takes the bytes up to the first zero byte. Readers
// are not synchronised with the writer, but a rewrite puts the new text in place
// before clearing what follows it, so a reader never meets an empty segment.
//
//   auto shm = shm_progress::ShmProgress::create(key, /*create=*/false);
//   if (!shm) logging::warn(..., "{}", shm.error());  // shm_progress::Error
//
// Without `create` the reporter attaches to the wrapper's segment under `key`, which
// must belong to the current user: a root scan never publishes its paths into a
// segment that another user prepared. With `create` it makes the segment itself
// (mode 0600) and removes it again when dropped.
//
// Threads: the reporter has no lock of its own; the owner shares it behind a mutex
// and every call is made under that mutex. Updates never report failure to the
// caller: a failed write is logged as a warning and the next update tries again.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/display.hpp"

namespace shm_progress {

inline constexpr std::size_t SEGMENT_SIZE = 5000;
// The longest text the segment carries: at least one zero byte always follows it.
inline constexpr std::size_t MAX_RECORD_BYTES = SEGMENT_SIZE - 1;
inline constexpr std::string_view DEFAULT_SELF = "/opt/malvex/malvex";

// Values fixed by the record's readers.
enum class ProgressStage : std::uint8_t { Start = 0, List = 1, Scan = 2, Done = 3 };

// "start", "list", "scan", "done".
std::string_view to_string(ProgressStage stage);

// Why the segment could not be set up or written. Callers branch on the kind; the
// display text names the failed system call with the system's text for `os_error`.
struct Error {
    enum class Kind : std::uint8_t {
        Serialize,      // the record did not become JSON; `detail` says why
        CreateSegment,  // shmget with IPC_CREAT refused
        AttachSegment,  // no segment under the key, or shmget refused
        StatSegment,    // shmctl(IPC_STAT) refused
        ForeignOwner,   // the segment `segment_id` belongs to `owner_uid`, not to `euid`
        TooSmall,       // the segment holds `segment_bytes`, fewer than SEGMENT_SIZE
        Map,            // shmat refused
        NotAttached,    // a write after the segment was given up
    };
    Kind kind = Kind::NotAttached;
    int os_error = 0;
    int segment_id = -1;
    std::uint64_t owner_uid = 0;
    std::uint64_t euid = 0;
    std::uint64_t segment_bytes = 0;
    std::string detail;

    // "shmget(create) failed: File exists", "shm not attached", ...
    std::string to_string() const;
};

// The path of the running executable as bytes, or none when it cannot be read.
std::optional<std::string> read_executable_path();

// The reporter's clocks and its own path; tests replace them.
struct Hooks {
    std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<std::chrono::system_clock::time_point()> system_now = [] {
        return std::chrono::system_clock::now();
    };
    std::function<std::optional<std::string>()> executable_path = [] {
        return read_executable_path();
    };
};

// The record, serialised with its keys in this order.
struct ProgressData {
    std::string self;           // executable path as text; DEFAULT_SELF when unknown
    double started = 0.0;       // Unix seconds at creation (0.0 before 1970)
    double updated = 0.0;       // Unix seconds of the last update
    double progress = 0.0;      // percent done, 0 to 100
    std::uint64_t time_elapsed = 0;  // whole seconds since the scan timer started
    std::uint64_t time_left = 0;
    std::uint64_t files_left = 0;
    std::uint64_t files_total = 0;
    std::string current_file;   // text of the path reported last
    ProgressStage stage = ProgressStage::Start;
    std::optional<double> list_speed;  // files per second; none until known
    std::optional<double> scan_speed;

    // Stage "start", both times the current Unix time (one reading), the rest zero.
    static ProgressData make_default(const Hooks& hooks = {});
};

// The compact JSON text of a record ("JSON serialization failed: ..." on failure).
// Floats always show a fraction part; non-finite floats and absent speeds are null.
std::expected<std::string, Error> to_json(const ProgressData& record);

class ShmProgress {
public:
    // Creates (`create`) or attaches to the segment under `key` and publishes the
    // default record. On failure nothing is left behind; the error is one of the
    // set-up kinds or the first write's.
    static std::expected<ShmProgress, Error> create(int key, bool create, Hooks hooks = {});

    ShmProgress(ShmProgress&& other) noexcept;
    ShmProgress& operator=(ShmProgress&& other) noexcept;
    ShmProgress(const ShmProgress&) = delete;
    ShmProgress& operator=(const ShmProgress&) = delete;
    // Detaches; removes the segment only when this process created it.
    ~ShmProgress();

    // Copies the record into the segment. A record longer than MAX_RECORD_BYTES is
    // published with a shortened "current_file" (cut at a character boundary and
    // followed by "..."); the record in memory keeps the full name.
    std::expected<void, Error> write();

    void update_list(std::uint64_t files_found, const std::filesystem::path& path);
    void update_scan(const std::filesystem::path& path, std::uint64_t files_done,
                     std::uint64_t files_total);
    void set_files_total(std::uint64_t n);
    // Restarts the elapsed time; does not rewrite the segment.
    void reset_scan_timer();
    void set_stage(ProgressStage stage);
    // Stage "done", progress 100, nothing left.
    void done();

    const ProgressData& record() const { return record_; }
    int segment_id() const { return segment_id_; }
    bool created_here() const { return created_here_; }

private:
    ShmProgress(Hooks hooks, void* addr, int id, bool created_here);

    void release() noexcept;
    // Sets "updated" and "time_elapsed", then writes, logging a failure.
    void publish();
    double seconds_since_start() const;
    void store(std::string_view text);

    std::shared_ptr<const Hooks> hooks_;  // never null
    ProgressData record_;
    std::chrono::steady_clock::time_point scan_start_;
    void* segment_addr_ = nullptr;
    int segment_id_ = -1;
    bool created_here_ = false;
    std::atomic<bool> attached_{false};
};

}  // namespace shm_progress

template <>
struct fmt::formatter<shm_progress::Error> : utils::DisplayFormatter {
    auto format(const shm_progress::Error& e, format_context& ctx) const { return write(e.to_string(), ctx); }
};
