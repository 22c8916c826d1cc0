/*
 * Publishes scan progress as JSON text in a System V shared memory segment for other processes to
 * read. ShmProgress::create makes or attaches the segment and writes a first record; after that,
 * most update methods change record_ and call publish, which stamps the times and passes through
 * write and to_json to store. write shortens the file name when the text would not fit. A segment
 * created here is marked for removal on release, while one merely attached to is only detached.
 * The updates take no lock, so callers must not run them on one reporter at the same time.
 */
#include "progress/shm_progress.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"

namespace shm_progress {

namespace {

constexpr std::string_view TARGET = "shm_progress";
constexpr std::size_t ELLIPSIS_ROOM = 3;  // "..." after a shortened name
constexpr int MAX_RETRIES = 10;

// shmat reports failure with this pointer value, not with null.
void* const SHMAT_FAILED = reinterpret_cast<void*>(-1);

using utils::errno_text;
using utils::floor_char_boundary;


std::uint64_t truncate_to_u64(double value) {
    // The negated test also sends NaN to 0; the next one keeps the cast below within the range
    // where it is defined.
    if (!(value > 0.0)) return 0;
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// A speed not measured yet appears as null, which a reader can tell apart from a measured 0.
nlohmann::ordered_json float_or_null(std::optional<double> v) {
    if (!v) return nullptr;
    return *v;  // the serialiser writes a non-finite value as null
}

}  // namespace

std::string_view to_string(ProgressStage stage) {
    switch (stage) {
        case ProgressStage::Start: return "start";
        case ProgressStage::List: return "list";
        case ProgressStage::Scan: return "scan";
        case ProgressStage::Done: return "done";
    }
    // Reached only by a value outside the enumerators, for instance one made by a cast.
    return "start";
}

std::optional<std::string> read_executable_path() {
    std::error_code ec;
    // The link leads to the running program's file. Failure is reported through `ec`, not an
    // exception, and becomes nullopt, for which make_default substitutes DEFAULT_SELF.
    auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return target.native();
}

ProgressData ProgressData::make_default(const Hooks& hooks) {
    ProgressData data;
    const auto exe = hooks.executable_path();
    // A path may hold arbitrary bytes, while the JSON serialiser throws on invalid UTF-8, so it is
    // decoded here once.
    data.self = exe ? utils::decode_utf8_lossy(*exe) : std::string(DEFAULT_SELF);
    data.started = utils::unix_seconds(hooks.system_now());
    // Copied instead of reading the clock again, so a fresh record has equal times.
    data.updated = data.started;
    return data;
}

// Each kind uses only the fields its failure filled in: os_error for system calls, detail for
// serialisation, and the ids or sizes for a rejected segment.
std::string Error::to_string() const {
    switch (kind) {
        case Kind::Serialize: return fmt::format("JSON serialization failed: {}", detail);
        case Kind::CreateSegment: return fmt::format("shmget(create) failed: {}", errno_text(os_error));
        case Kind::AttachSegment: return fmt::format("shmget(attach) failed: {}", errno_text(os_error));
        case Kind::StatSegment: return fmt::format("shmctl(IPC_STAT) failed: {}", errno_text(os_error));
        case Kind::ForeignOwner:
            return fmt::format("shared memory segment {} belongs to uid {}, not to the current user (uid {})",
                               segment_id, owner_uid, euid);
        case Kind::TooSmall:
            return fmt::format("shared memory segment too small: {} bytes (need {} bytes)", segment_bytes,
                               SEGMENT_SIZE);
        case Kind::Map: return fmt::format("shmat failed: {}", errno_text(os_error));
        case Kind::NotAttached: break;
    }
    return "shm not attached";
}

std::expected<std::string, Error> to_json(const ProgressData& record) {
    try {
        // The ordered variant keeps keys in the order of insertion, so the assignments below fix
        // their order in the output; a plain nlohmann::json would sort them.
        nlohmann::ordered_json object;
        object["self"] = record.self;
        object["started"] = record.started;
        object["updated"] = record.updated;
        object["progress"] = record.progress;
        object["time_elapsed"] = record.time_elapsed;
        object["time_left"] = record.time_left;
        object["files_left"] = record.files_left;
        object["files_total"] = record.files_total;
        object["current_file"] = record.current_file;
        object["stage"] = to_string(record.stage);
        object["list_speed"] = float_or_null(record.list_speed);
        object["scan_speed"] = float_or_null(record.scan_speed);
        // dump throws when a string is not valid UTF-8; the handler turns that into a Serialize
        // error, so write reports it as a value.
        return object.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(Error{.kind = Error::Kind::Serialize, .detail = e.what()});
    }
}

std::expected<ShmProgress, Error> ShmProgress::create(int key, bool create, Hooks hooks) {
    const auto os_failure = [](Error::Kind kind, int err) { return std::unexpected(Error{.kind = kind, .os_error = err}); };
    int id = -1;
    void* addr = nullptr;
    if (create) {
        // IPC_EXCL makes the call fail if the key is already in use, so this branch never adopts,
        // and later deletes, a segment made by someone else. Mode 0600 limits access to the same
        // user.
        id = ::shmget(key, SEGMENT_SIZE, IPC_CREAT | IPC_EXCL | 0600);
        if (id == -1) return os_failure(Error::Kind::CreateSegment, errno);
        addr = ::shmat(id, nullptr, 0);
        if (addr == nullptr || addr == SHMAT_FAILED) {
            // Saved first, because the clean-up call below may overwrite errno. Without that
            // clean-up the new segment would outlive the process, since no reporter owns it yet.
            const int err = errno;
            ::shmctl(id, IPC_RMID, nullptr);
            return os_failure(Error::Kind::Map, err);
        }
        std::memset(addr, 0, SEGMENT_SIZE);
    } else {
        // Without IPC_CREAT this only looks up an existing segment, and size 0 accepts one of any
        // size; the real size is checked below.
        id = ::shmget(key, 0, 0);
        if (id == -1) return os_failure(Error::Kind::AttachSegment, errno);
        struct shmid_ds info {};
        if (::shmctl(id, IPC_STAT, &info) == -1) {
            return os_failure(Error::Kind::StatSegment, errno);
        }
        // The record carries the scanned paths: never hand them to another user's segment.
        const uid_t me = ::geteuid();
        if (info.shm_perm.uid != me) {
            return std::unexpected(Error{.kind = Error::Kind::ForeignOwner,
                                         .segment_id = id,
                                         .owner_uid = info.shm_perm.uid,
                                         .euid = me});
        }
        // store always writes SEGMENT_SIZE bytes, text plus zero fill, so a smaller segment would
        // be overrun.
        if (info.shm_segsz < SEGMENT_SIZE) {
            return std::unexpected(Error{.kind = Error::Kind::TooSmall, .segment_bytes = info.shm_segsz});
        }
        addr = ::shmat(id, nullptr, 0);
        if (addr == nullptr || addr == SHMAT_FAILED) {
            return os_failure(Error::Kind::Map, errno);
        }
    }
    logging::debug(TARGET, "ShmProgress: {} shm segment key={} id={} ptr={}",
                   create ? "created" : "attached to", key, id, fmt::ptr(addr));

    // From here the reporter owns the mapping: if the first write fails, its destructor detaches
    // the segment and, if it was created here, marks it for removal.
    ShmProgress reporter(std::move(hooks), addr, id, create);
    if (auto written = reporter.write(); !written) return std::unexpected(std::move(written.error()));
    return reporter;
}

// hooks_ has to be initialised before record_ and scan_start_, since both read a clock through it.
ShmProgress::ShmProgress(Hooks hooks, void* addr, int id, bool created_here)
    : hooks_(std::make_shared<const Hooks>(std::move(hooks))),
      record_(ProgressData::make_default(*hooks_)),
      scan_start_(hooks_->monotonic_now()),
      segment_addr_(addr),
      segment_id_(id),
      created_here_(created_here),
      attached_(true) {}

// The hooks are shared, not moved: a moved-from reporter stays callable, and its
// updates fail as "shm not attached".
ShmProgress::ShmProgress(ShmProgress&& other) noexcept
    : hooks_(other.hooks_),
      record_(std::move(other.record_)),
      scan_start_(other.scan_start_),
      segment_addr_(std::exchange(other.segment_addr_, nullptr)),
      segment_id_(std::exchange(other.segment_id_, -1)),
      created_here_(std::exchange(other.created_here_, false)),
      attached_(other.attached_.exchange(false)) {}

ShmProgress& ShmProgress::operator=(ShmProgress&& other) noexcept {
    // Without this test, self-assignment would release the segment and leave the reporter
    // detached.
    if (this != &other) {
        // The reporter's own segment must go first; overwriting its address and id would leave it
        // attached and, if created here, never removed.
        release();
        hooks_ = other.hooks_;
        record_ = std::move(other.record_);
        scan_start_ = other.scan_start_;
        segment_addr_ = std::exchange(other.segment_addr_, nullptr);
        segment_id_ = std::exchange(other.segment_id_, -1);
        created_here_ = std::exchange(other.created_here_, false);
        attached_.store(other.attached_.exchange(false));
    }
    return *this;
}

ShmProgress::~ShmProgress() { release(); }

// Can be called repeatedly: attached_ and created_here_ are cleared on the way, so neither the
// detach nor the removal runs twice. A failed detach is logged and does not stop the removal.
void ShmProgress::release() noexcept {
    const bool was_attached = attached_.exchange(false);
    if (was_attached && segment_addr_ != nullptr && segment_addr_ != SHMAT_FAILED) {
        if (::shmdt(segment_addr_) == -1) logging::error(TARGET, "shmdt failed: {}", errno_text(errno));
    }
    segment_addr_ = nullptr;
    if (created_here_) {
        logging::debug(TARGET, "Marking shm segment {} for deletion", segment_id_);
        // Marking is enough: the system destroys the segment once the last process has detached,
        // so a reader still attached keeps its view.
        if (::shmctl(segment_id_, IPC_RMID, nullptr) == -1) {
            logging::debug(TARGET, "shmctl(IPC_RMID) failed (may be already deleted): {}",
                           errno_text(errno));
        }
        created_here_ = false;
    }
}

// The text must not be longer than SEGMENT_SIZE; otherwise the copy overruns the segment and the
// length of the clearing wraps around. write keeps to this by holding the text to
// MAX_RECORD_BYTES.
void ShmProgress::store(std::string_view text) {
    auto* segment = static_cast<char*>(segment_addr_);
    // New text first, then clear the rest: a concurrent reader sees either text
    // (perhaps with an old tail) but never an empty segment.
    std::memcpy(segment, text.data(), text.size());
    std::atomic_thread_fence(std::memory_order_release);
    std::memset(segment + text.size(), 0, SEGMENT_SIZE - text.size());
}

// Stores the record as it is when it fits. Otherwise it shortens current_file in a copy, so
// record_ keeps the full name, and serialises again until the result fits or the retries run out.
std::expected<void, Error> ShmProgress::write() {
    if (!attached_.load()) return std::unexpected(Error{.kind = Error::Kind::NotAttached});

    auto full = to_json(record_);
    if (!full) return std::unexpected(std::move(full.error()));
    if (full->size() <= MAX_RECORD_BYTES) {
        store(*full);
        return {};
    }

    const std::size_t n = full->size();
    ProgressData copy = record_;
    copy.current_file.clear();
    // Serialising with an empty name measures all the other fields, and what remains of the limit
    // is the room for the name.
    auto base_text = to_json(copy);
    if (!base_text) return std::unexpected(std::move(base_text.error()));
    const std::size_t base = base_text->size();
    const std::size_t limit = MAX_RECORD_BYTES - ELLIPSIS_ROOM;
    // The comparison comes first because the sizes are unsigned: when the other fields alone fill
    // the limit, the subtraction would wrap to a huge room.
    std::size_t room = base >= limit ? 0 : limit - base;
    const std::string& name = record_.current_file;
    const std::size_t name_len = name.size();

    std::string text;
    for (int retries = 0;;) {
        if (room == 0) {
            copy.current_file.clear();
        } else if (name_len <= room) {
            copy.current_file = name;
        } else {
            // Cutting at a character boundary keeps the name valid UTF-8, without which to_json
            // would fail. With room for 100 bytes, a 250-byte name becomes at most 100 bytes plus
            // "...".
            copy.current_file.assign(name, 0, floor_char_boundary(name, room));
            copy.current_file += "...";
        }
        auto attempt = to_json(copy);
        if (!attempt) return std::unexpected(std::move(attempt.error()));
        text = std::move(*attempt);
        if (text.size() <= MAX_RECORD_BYTES) {
            if (retries == 0 && name_len > room) {
                logging::warn(TARGET, "Progress JSON too large ({} bytes), truncated current_file from {} to {} bytes",
                              n, name_len, copy.current_file.size());
            }
            break;
        }
        ++retries;
        // A name shown whole that was still too long (its escaped form is longer than
        // its bytes) must be cut on the next attempt, so shrink from its length.
        const std::size_t used = std::min(room, name_len);
        // The extra 10 bytes make every retry shrink the name by at least 11, so a small excess
        // does not use up the attempts one byte at a time.
        const std::size_t shrink = text.size() - MAX_RECORD_BYTES + 10;
        // With room 100, a 40-byte name and 6 bytes too many, used is 40 and shrink is 16. The new
        // room of 24 is below the name's length, so the next pass cuts it; starting from 100 would
        // give 84 and change nothing.
        room = used > shrink ? used - shrink : 0;
        if (retries == MAX_RETRIES) {
            logging::error(TARGET,
                           "BUG: Truncated JSON still too large after {} retries ({} bytes), forcing byte truncation",
                           MAX_RETRIES, text.size());
            // No longer JSON, but at least whole UTF-8 characters.
            text.resize(floor_char_boundary(text, MAX_RECORD_BYTES));
            break;
        }
    }
    store(text);
    return {};
}

double ShmProgress::seconds_since_start() const {
    return utils::to_seconds(hooks_->monotonic_now() - scan_start_);
}

// Common last step of the updates. A failed write is only logged, so reporting cannot stop a scan,
// and record_ keeps its new values for the next attempt.
void ShmProgress::publish() {
    record_.updated = utils::unix_seconds(hooks_->system_now());
    record_.time_elapsed = truncate_to_u64(seconds_since_start());
    if (auto written = write(); !written) {
        logging::warn(TARGET, "Failed to write shm progress: {}", written.error());
    }
}

void ShmProgress::update_list(std::uint64_t files_found, const std::filesystem::path& path) {
    record_.stage = ProgressStage::List;
    record_.progress = 0.0;
    record_.files_total = files_found;
    record_.files_left = 0;
    record_.current_file = utils::decode_utf8_lossy(path.native());
    const double elapsed = seconds_since_start();
    // Avoids a division by zero; when it does not hold, list_speed keeps its earlier value, null
    // at first unless the default record sets one.
    if (files_found != 0 && elapsed > 0.0) {
        record_.list_speed = static_cast<double>(files_found) / elapsed;
    }
    publish();
}

// Does not touch the stage: the caller has to announce scanning through set_stage. 50 of 200 files
// after 4 s give progress 25, speed 12.5, 150 files left and 12 s remaining.
void ShmProgress::update_scan(const std::filesystem::path& path, std::uint64_t files_done,
                              std::uint64_t files_total) {
    record_.current_file = utils::decode_utf8_lossy(path.native());
    // Clamped to 0 so that a count beyond the total does not wrap the unsigned difference.
    record_.files_left = files_done >= files_total ? 0 : files_total - files_done;
    record_.files_total = files_total;
    // With a total of 0 there is nothing to divide by, and progress keeps its previous value.
    if (files_total != 0) {
        record_.progress = static_cast<double>(files_done) / static_cast<double>(files_total) * 100.0;
    }
    const double elapsed = seconds_since_start();
    if (files_done != 0 && elapsed > 0.0) {
        const double speed = static_cast<double>(files_done) / elapsed;
        record_.scan_speed = speed;
        if (speed > 0.0) record_.time_left = truncate_to_u64(static_cast<double>(record_.files_left) / speed);
    }
    publish();
}

void ShmProgress::set_files_total(std::uint64_t n) {
    record_.files_total = n;
    // Assumes no file has been scanned yet, so the whole total is still left; calling it in
    // mid-scan would undo the countdown until the next update_scan.
    record_.files_left = n;
    publish();
}

// Call this when scanning starts, or the listing time would count towards the scan speed. It
// publishes nothing, and the record's `started` time stays as it was.
void ShmProgress::reset_scan_timer() {
    scan_start_ = hooks_->monotonic_now();
    logging::debug(TARGET, "ShmProgress: reset scan timer");
}

void ShmProgress::set_stage(ProgressStage stage) {
    record_.stage = stage;
    publish();
}

// Sets the final figures directly, whatever the last update left, so a scan that ended early also
// reads as 100 percent with nothing remaining. The total, the last file name and the speeds are
// kept.
void ShmProgress::done() {
    record_.stage = ProgressStage::Done;
    record_.progress = 100.0;
    record_.time_left = 0;
    record_.files_left = 0;
    publish();
}

}  // namespace shm_progress
