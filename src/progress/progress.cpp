/*
 * Turns per-file reports from scan threads into a redrawn console line and a small JSON status
 * file. Listing reports go through update_list; scanning reports go through update_scan, which
 * counts the file and then tests two separate intervals to decide whether to write, print, both or
 * neither. Console text passes through console_name and format_time_left, file text through
 * compact_json and write_json_file, which swaps in a finished file by rename. Shared state is
 * split over several mutexes, and an update slot is claimed under its lock before the slow work
 * starts, so threads arriving within the interval skip it. reset_timer belongs between the two
 * stages, because speeds are measured from scan_start_.
 */
#include "progress/progress.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "utils/clock.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"
#include "utils/utils.hpp"

namespace progress {

namespace {

constexpr std::string_view LOG_TARGET = "progress";
constexpr std::size_t NAME_MAX_BYTES = 60;
// Three less than NAME_MAX_BYTES, so that "..." plus the longest tail comes to exactly 60 bytes.
constexpr std::size_t NAME_TAIL_BYTES = 57;


// A non-negative float truncated to an integer, saturating at `cap`.
std::uint64_t saturate_to_u64(double value, std::uint64_t cap) {
    // Written as a negated comparison so that NaN, which compares false with everything, also
    // gives 0 along with zero and negative values.
    if (!(value > 0.0)) return 0;
    // 2^64 as a double; any double at or above it (or above cap) saturates.
    if (value >= 18446744073709551616.0) return cap;
    // Converting a double outside the target's range is undefined in C++, so this cast relies on
    // both tests above having passed.
    const auto v = static_cast<std::uint64_t>(value);
    return v > cap ? cap : v;
}

// Holds the standard-output lock, so no other writer's bytes land inside the line.
struct StdoutLock {
    // stdio stream locks are recursive: the thread that holds this one can still call fwrite and
    // fflush on stdout, as write_stdout does.
    StdoutLock() { ::flockfile(stdout); }
    ~StdoutLock() { ::funlockfile(stdout); }
    StdoutLock(const StdoutLock&) = delete;
    StdoutLock& operator=(const StdoutLock&) = delete;
};

constexpr char HEX[] = "0123456789abcdef";

void append_control_escape(std::string& out, unsigned cp) {
    switch (cp) {
        case 0x00: out += "\\0"; return;
        case 0x09: out += "\\t"; return;
        case 0x0A: out += "\\n"; return;
        case 0x0D: out += "\\r"; return;
        default: break;
    }
    out += "\\u{";
    if (cp >= 0x10) out += HEX[(cp >> 4) & 0xF];
    out += HEX[cp & 0xF];
    out += '}';
}

// The JSON object compactly; nlohmann::json keeps its keys sorted, which is the
// order the progress file promises. Empty when it cannot be serialised.
std::string compact_json(const nlohmann::json& object) {
    try {
        // dump throws on a string that is not valid UTF-8. The empty result then makes
        // write_json_file return early, so the previous file stays in place.
        return object.dump();
    } catch (const nlohmann::json::exception&) {
        return {};
    }
}

constexpr int TEMP_NAME_TRIES = 16;

}  // namespace

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

// The flush is needed because a redrawn console line carries no newline and could otherwise sit in
// the stdio buffer.
void write_stdout(std::string_view bytes) {
    (void)std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    (void)std::fflush(stdout);
}

// Zero parts are dropped only at the end, never in the middle: 3600 gives "1 h", 3660 gives "1 h 1
// m", and 3605 gives "1 h 0 m 5 s" because the seconds are not zero.
std::string format_time_left(std::uint64_t eta) {
    const std::uint64_t hours = eta / 3600;
    const std::uint64_t minutes = (eta % 3600) / 60;
    const std::uint64_t secs = eta % 60;
    if (eta < 60) return fmt::format("{} s", secs);
    if (eta < 3600) {
        return secs == 0 ? fmt::format("{} m", minutes) : fmt::format("{} m {} s", minutes, secs);
    }
    if (secs != 0) return fmt::format("{} h {} m {} s", hours, minutes, secs);
    return minutes == 0 ? fmt::format("{} h", hours) : fmt::format("{} h {} m", hours, minutes);
}

// Walks the text once, appending either an escape or a whole character to `escaped` and noting
// where each begins. Shortening comes last, so the 60-byte limit applies to the escaped form: 20
// bytes of 0x1B grow to 120 bytes and are shortened.
std::string console_name(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    // Start offsets of the whole characters and escapes, so a shortened name never
    // begins inside either.
    std::vector<std::size_t> starts;
    starts.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        starts.push_back(escaped.size());
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) {
            append_control_escape(escaped, b);
            ++i;
            continue;
        }
        // Reads as 0 at the end of the text, which fails the range test below, so a final 0xC2 is
        // never paired with a byte past the end.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
        // U+0080 to U+009F are encoded in UTF-8 as 0xC2 followed by 0x80 to 0x9F, so the second
        // byte is also the code point to print.
        if (b == 0xC2 && next >= 0x80 && next <= 0x9F) {
            append_control_escape(escaped, next);
            i += 2;
            continue;
        }
        // Continuation bytes have the form 10xxxxxx; taking them all along with the lead byte
        // keeps a multi-byte character in one piece with one start offset.
        std::size_t len = 1;
        while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) {
            ++len;
        }
        escaped.append(text.substr(i, len));
        i += len;
    }
    if (escaped.size() <= NAME_MAX_BYTES) return escaped;

    // For 70 escaped bytes the tail may start at offset 13 at the earliest. If a three-byte
    // character occupies 12 to 14, the first usable start is 15, and the result is "..." plus 55
    // bytes.
    const std::size_t earliest = escaped.size() - NAME_TAIL_BYTES;
    std::size_t start = escaped.size();
    for (const std::size_t s : starts) {
        if (s >= earliest) {
            start = s;
            break;
        }
    }
    return "..." + escaped.substr(start);
}

Progress::Progress(std::uint64_t total, bool console_enabled, double started, Hooks hooks)
    : total_files(total),
      hooks_(std::move(hooks)),
      started_(started),
      console_enabled_(console_enabled) {
    const auto now = hooks_.monotonic_now();
    scan_start_ = now;
    // Both times are set back by a full interval so that the first update of either kind is due at
    // once.
    last_console_refresh_ = now - CONSOLE_INTERVAL;
    last_file_write_ = now - FILE_INTERVAL;
}

std::shared_ptr<Progress> Progress::create(std::uint64_t total_files, bool suppress_console,
                                           Hooks hooks) {
    const bool console = !suppress_console && hooks.is_terminal();
    const double started = utils::unix_seconds(hooks.system_now());
    // The constructor is private, which rules out std::make_shared. Both hook calls above must
    // come before this line, as it moves the hooks away.
    return std::shared_ptr<Progress>(new Progress(total_files, console, started, std::move(hooks)));
}

std::string Progress::current_file() const {
    std::shared_lock lock(current_file_mutex_);
    return current_file_;
}

void Progress::set_current_file(std::string_view path) {
    // Once per scanned file: a valid name is copied into the kept string's own room,
    // so that no allocation is made per file.
    if (utils::is_valid_utf8(path)) {
        std::unique_lock lock(current_file_mutex_);
        current_file_.assign(path);
        return;
    }
    // Decoding happens before the lock is taken. The swap leaves the old string in `text`, which
    // is destroyed after the lock is released, so neither allocating nor freeing holds up other
    // threads.
    std::string text = utils::decode_utf8_lossy(path);
    std::unique_lock lock(current_file_mutex_);
    current_file_.swap(text);
}

double Progress::elapsed_seconds() {
    std::chrono::steady_clock::time_point start;
    {
        // Only the copy is made under the lock; the clock hook runs after it is released.
        std::lock_guard lock(scan_start_mutex_);
        start = scan_start_;
    }
    return utils::to_seconds(hooks_.monotonic_now() - start);
}

double Progress::unix_now() const { return utils::unix_seconds(hooks_.system_now()); }

void Progress::update_list(std::uint64_t files_found, const std::filesystem::path& path) {
    set_current_file(path.native());
    if (!progress_file_) return;
    {
        // Testing and advancing the time under one lock lets a single thread win each interval.
        // The slot is used up even if the write then fails, so the next attempt waits a full
        // interval.
        std::lock_guard lock(last_file_write_mutex_);
        const auto now = hooks_.monotonic_now();
        if (now - last_file_write_ < FILE_INTERVAL) return;
        last_file_write_ = now;
    }
    write_list_progress_file(*progress_file_, files_found);
}

void Progress::flush_list_complete(std::uint64_t files_found, const std::filesystem::path& path) {
    set_current_file(path.native());
    if (!progress_file_) return;
    // Leaves last_file_write_ alone, so this write does not delay or use up the slot of a later
    // update.
    write_list_progress_file(*progress_file_, files_found);
}

void Progress::write_list_progress_file(const std::filesystem::path& file,
                                        std::uint64_t files_found) {
    const double elapsed = elapsed_seconds();
    // Reported as 0 for the first second, where a tiny divisor would give wild figures. After that
    // it is rounded down: 2501 files in 2 s give 1250.
    const double list_speed =
        elapsed > 1.0 ? std::floor(static_cast<double>(files_found) / elapsed) : 0.0;
    nlohmann::json object = {
        {"current_file", current_file()},
        {"files_left", std::uint64_t{0}},
        {"files_total", files_found},
        {"list_speed", list_speed},
        {"progress", 0.0},
        {"stage", "list"},
        {"started", started_},
        {"time_elapsed", saturate_to_u64(std::round(elapsed), std::numeric_limits<std::uint64_t>::max())},
        {"time_left", std::uint64_t{0}},
        {"updated", unix_now()},
    };
    write_json_file(file, compact_json(object));
}

// Writes the bytes to a new temporary file in the target's directory, syncs it and renames it over
// the target, so a polling reader opens either the old or the new complete file.
void Progress::write_json_file(const std::filesystem::path& file, std::string_view bytes) {
    if (bytes.empty() || !file.has_filename()) return;
    std::filesystem::path parent = file.parent_path();
    // A bare file name has an empty parent path, which open would reject; "." names the working
    // directory instead.
    if (parent.empty()) parent = ".";
    const std::string name = file.filename().native();

    // Held through the rename and the update of written_, so that the recorded identity always
    // belongs to the last file put in place.
    std::lock_guard lock(file_mutex_);
    // Once set, this flag is not cleared, which is what limits the warning below to one.
    if (refused_) return;
    // The lookup, creation, rename and clean-up below all go through this one handle, so they act
    // on the same directory even if the path comes to mean another one meanwhile.
    const utils::UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return;
    struct stat there {};
    // A failed lookup, as for a file that does not exist yet, falls through to the write. A
    // symbolic link passes too, since renameat replaces the link itself and leaves its target
    // untouched.
    if (::fstatat(dir.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(there.st_mode) &&
        !S_ISLNK(there.st_mode)) {
        refused_ = true;
        logging::warn(LOG_TARGET, "Progress file {} is not a regular file; no progress is written to it",
                      utils::quoted(file.native()));
        return;
    }

    std::string temp_name;
    utils::UniqueFd temp;
    for (int attempt = 0; attempt < TEMP_NAME_TRIES && !temp; ++attempt) {
        temp_name = utils::random_file_name(".tmp", 6);
        // O_EXCL makes the call fail with EEXIST rather than open something already there. Only
        // that error is worth another name; any other one ends the write.
        temp.reset(::openat(dir.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0600));
        if (!temp && errno != EEXIST) return;
    }
    if (!temp) return;
    struct stat own {};
    // The order matters: the data must reach the disk before the rename makes it visible, and
    // fstat needs the descriptor still open.
    const bool written = utils::write_all(temp.get(), bytes).has_value() && ::fsync(temp.get()) == 0 && ::fstat(temp.get(), &own) == 0;
    temp.reset();
    if (!written || ::renameat(dir.get(), temp_name.c_str(), dir.get(), name.c_str()) != 0) {
        ::unlinkat(dir.get(), temp_name.c_str(), 0);
        return;
    }
    // A rename keeps device and inode, so the numbers taken from the temporary file identify the
    // target from now on.
    written_ = WrittenFile{static_cast<std::uint64_t>(own.st_dev), static_cast<std::uint64_t>(own.st_ino)};
}

void Progress::remove_progress_file() {
    if (!progress_file_) return;
    // Waits for a write in progress, so the comparison below sees that write's identity.
    std::lock_guard lock(file_mutex_);
    if (!written_) return;
    const std::filesystem::path& file = *progress_file_;
    std::filesystem::path parent = file.parent_path();
    if (parent.empty()) parent = ".";
    const std::string name = file.filename().native();
    const utils::UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat there {};
    if (dir && ::fstatat(dir.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(there.st_mode) &&
        static_cast<std::uint64_t>(there.st_dev) == written_->device &&
        static_cast<std::uint64_t>(there.st_ino) == written_->inode) {
        ::unlinkat(dir.get(), name.c_str(), 0);
    }
    // Forgotten whether or not the file was removed; another call does nothing until a new write
    // succeeds.
    written_.reset();
}

// The three times are set under their own locks, one after the other and never nested, from a
// single clock reading.
void Progress::reset_timer() {
    const auto now = hooks_.monotonic_now();
    {
        std::lock_guard lock(scan_start_mutex_);
        scan_start_ = now;
    }
    {
        std::lock_guard lock(last_file_write_mutex_);
        last_file_write_ = now - FILE_INTERVAL;
    }
    {
        std::lock_guard lock(last_console_refresh_mutex_);
        last_console_refresh_ = now - CONSOLE_INTERVAL;
    }
}

void Progress::update_scan(std::string_view path) {
    // fetch_add returns the old value, so each call gets its own number, starting at 1, even when
    // workers run in parallel.
    const std::uint64_t n = processed.fetch_add(1) + 1;
    set_current_file(path);

    if (progress_file_) {
        bool due = false;
        {
            std::lock_guard lock(last_file_write_mutex_);
            const auto now = hooks_.monotonic_now();
            if (now - last_file_write_ >= FILE_INTERVAL) {
                last_file_write_ = now;
                due = true;
            }
        }
        if (due) write_scan_progress_file(*progress_file_, n);
    }

    // Must stay after the file part: the early return below leaves the whole function when the
    // console is not due.
    if (console_enabled_) {
        {
            std::lock_guard lock(last_console_refresh_mutex_);
            const auto now = hooks_.monotonic_now();
            if (now - last_console_refresh_ < CONSOLE_INTERVAL) return;
            last_console_refresh_ = now;
        }
        display_progress(n);
    }
}

void Progress::write_scan_progress_file(const std::filesystem::path& file, std::uint64_t n) {
    const std::uint64_t total = total_files.load();
    const double elapsed = elapsed_seconds();
    // The factor 1000 and division by 10 keep one decimal: 1 of 3 gives 333.3, rounded to 333,
    // then 33.3.
    const double progress =
        total != 0
            ? std::round(static_cast<double>(n) / static_cast<double>(total) * 1000.0) / 10.0
            : 0.0;
    // Clamped because n can pass a total that is still 0 or too small, and the unsigned difference
    // would wrap.
    const std::uint64_t files_left = n >= total ? 0 : total - n;
    double scan_speed = 0.0;
    std::uint64_t time_left = 0;
    if (elapsed > 1.0) {
        scan_speed = std::floor(static_cast<double>(n) / elapsed);
        // The speed is already rounded down, so below one file per second it is 0 and time_left
        // stays 0. With 50 of 200 files after 4 s, the speed is 12 and 150 / 12 = 12.5 is rounded
        // to 13.
        if (scan_speed > 0.0) {
            time_left = saturate_to_u64(std::round(static_cast<double>(files_left) / scan_speed),
                                        std::numeric_limits<std::int64_t>::max());
        }
    }
    nlohmann::json object = {
        {"current_file", current_file()},
        {"files_left", files_left},
        {"files_total", total},
        {"progress", progress},
        {"scan_speed", scan_speed},
        {"stage", "scan"},
        {"started", started_},
        {"time_elapsed", saturate_to_u64(std::round(elapsed), std::numeric_limits<std::uint64_t>::max())},
        {"time_left", time_left},
        {"updated", unix_now()},
    };
    write_json_file(file, compact_json(object));
}

// Uses the unrounded rate, unlike the file: 50 of 200 files after 4 s give 25.0%, 12.50 files/s
// and 150 / 12.5 = 12 s left.
void Progress::display_progress(std::uint64_t files_done) {
    const std::uint64_t total = total_files.load();
    const double elapsed = elapsed_seconds();
    const double percent =
        total != 0 ? static_cast<double>(files_done) / static_cast<double>(total) * 100.0 : 0.0;
    const double rate = elapsed > 0.0 ? static_cast<double>(files_done) / elapsed : 0.0;
    std::uint64_t eta = 0;
    if (rate > 0.0) {
        const std::uint64_t remaining = files_done >= total ? 0 : total - files_done;
        eta = saturate_to_u64(static_cast<double>(remaining) / rate,
                              std::numeric_limits<std::uint64_t>::max());
    }

    // Held until the function returns, including the write_console call, so that hook must not
    // call back into this reporter's updates.
    std::shared_lock name_lock(current_file_mutex_);
    std::string line = fmt::format(
        "{:5.1f}% [{}] {} of {}. [Avg: {:.2f} files/s Left: {}] [Mlw:{}|{}]", percent,
        console_name(current_file_), files_done, total, rate, format_time_left(eta),
        critical_detections.load(), other_detections.load());
    // The name is at most 60 bytes and starts at byte 8, so this cut falls in the
    // ASCII part of the line.
    if (line.size() > MAX_LINE_BYTES) line.resize(MAX_LINE_BYTES);

    std::string out;
    // Taken before last_line_len_mutex_; any other code needing both must keep this order to avoid
    // a deadlock.
    const StdoutLock stdout_lock;
    {
        std::lock_guard lock(last_line_len_mutex_);
        // A shorter line would leave the end of the old one visible. After 90 bytes, an 80-byte
        // line is preceded by 90 spaces between two carriage returns.
        if (line.size() < last_line_len_) {
            out += '\r';
            out.append(last_line_len_, ' ');
            out += '\r';
        }
        out += '\r';
        out += line;
        hooks_.write_console(out);
        last_line_len_ = line.size();
    }
}

}  // namespace progress
