#pragma once
// progress::Progress: the progress of one scan, shown as a console line redrawn in
// place with carriage returns (only when standard output is a terminal and the
// console is not suppressed) and written as a small JSON progress file that another
// program polls. The scan loop creates one reporter per scan, feeds it the listing
// stage (update_list, flush_list_complete), then the scanning stage (reset_timer,
// update_scan from every worker), and calls display_progress once at the end:
//
//   auto reporter = progress::Progress::create(0, quiet || detached);
//   reporter->set_progress_file(options.progress_file);   // before sharing it
//   ... reporter->update_scan(path);                       // from any thread
//
// Threads: every operation may be called concurrently through the shared handle,
// except set_progress_file, which belongs to the set-up before the handle is shared.
// The file is rewritten at most once per second and the console at most every
// 100 ms; callers that find an update not yet due simply skip it. Nothing fails:
// an unwritable progress file and console write errors are ignored.
//
// The progress file replaces a regular file (or a symbolic link, never followed) at
// its path by renaming a fresh file over it; anything else there (a device, a FIFO,
// a socket, a directory) is left alone and no progress is written to it, with one
// warning. remove_progress_file removes only the file this reporter wrote last,
// recognised by device and inode, so a file put there by someone else stays.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace progress {

// isatty() of standard output.
bool stdout_is_terminal();
// Writes the bytes to standard output and flushes it; errors are ignored.
void write_stdout(std::string_view bytes);

// The reporter's contacts with the outside world; tests replace them so that no
// clock has to advance and no terminal is needed. Called from any thread.
struct Hooks {
    std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<std::chrono::system_clock::time_point()> system_now = [] {
        return std::chrono::system_clock::now();
    };
    std::function<bool()> is_terminal = [] { return stdout_is_terminal(); };
    // Receives each console update whole (blanking of a longer previous line
    // included); the reporter holds the standard-output lock around the call.
    std::function<void(std::string_view)> write_console = [](std::string_view bytes) {
        write_stdout(bytes);
    };
};

// The console's "Left:" text for a number of seconds: "59 s", "2 m", "2 m 5 s",
// "1 h", "1 h 1 m", "1 h 0 m 5 s".
std::string format_time_left(std::uint64_t eta_seconds);

// The file name as the console line shows it. Control characters (C0, DEL and the
// C1 range) are escaped first, so that a name taken from a web site cannot move
// the cursor or send terminal commands: \0, \t, \n and \r, every other one as
// \u{..} in lower-case hex, the forms utils::quoted uses (the name itself is not
// put in quotes and its backslashes and quotes stay as they are). A result longer
// than 60 bytes becomes "..." and its longest tail of whole characters and whole
// escapes that fits in 57 bytes. `text` must be valid UTF-8.
std::string console_name(std::string_view text);

class Progress {
public:
    static constexpr std::chrono::milliseconds CONSOLE_INTERVAL{100};
    static constexpr std::chrono::seconds FILE_INTERVAL{1};
    static constexpr std::size_t MAX_LINE_BYTES = 160;

    // `total_files` is usually 0 here and stored into `total_files` once listing
    // is over. The terminal test is made only when the console is not suppressed.
    static std::shared_ptr<Progress> create(std::uint64_t total_files, bool suppress_console,
                                            Hooks hooks = {});

    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // REQUIRES: no other thread uses the reporter yet (the file path is read unlocked).
    void set_progress_file(std::optional<std::filesystem::path> file) {
        progress_file_ = std::move(file);
    }
    const std::optional<std::filesystem::path>& progress_file() const { return progress_file_; }
    bool console_enabled() const { return console_enabled_; }
    // Copy of the path reported last, as text.
    std::string current_file() const;
    // Unix time of creation in seconds (0.0 when the clock reads before 1970).
    double started() const { return started_; }

    // Listing stage: remembers `path`; writes the listing file when one is configured
    // and a second has passed since the last write. Never prints.
    void update_list(std::uint64_t files_found, const std::filesystem::path& path);
    // End of listing: remembers `path` and writes the listing file unconditionally.
    void flush_list_complete(std::uint64_t files_found, const std::filesystem::path& path);
    // Start of scanning: elapsed times count from now; the next update_scan writes
    // the file and refreshes the console at once.
    void reset_timer();
    // One call per file taken for scanning, from any worker; `path` is raw bytes.
    void update_scan(std::string_view path);
    // Builds and prints the console line for `files_done` files.
    void display_progress(std::uint64_t files_done);
    // Writes the listing-stage JSON object to `file`; failures are ignored.
    void write_list_progress_file(const std::filesystem::path& file, std::uint64_t files_found);
    // The end of the scan: removes the progress file when it is still the one this
    // reporter wrote last. Does nothing without a progress file.
    void remove_progress_file();

    // Lock-free counters. The scan loop stores the number of files to scan into
    // `total_files` when scanning begins and counts detections: PHP malware, JS
    // malware and cloud-hash ones as critical, every other category as other.
    // `processed` is advanced only by update_scan.
    std::atomic<std::uint64_t> total_files;
    std::atomic<std::uint64_t> processed{0};
    std::atomic<std::uint64_t> critical_detections{0};
    std::atomic<std::uint64_t> other_detections{0};

private:
    Progress(std::uint64_t total, bool console_enabled, double started, Hooks hooks);

    void set_current_file(std::string_view path);
    double elapsed_seconds();
    double unix_now() const;
    void write_scan_progress_file(const std::filesystem::path& file, std::uint64_t n);

    // Constant after set-up.
    const Hooks hooks_;
    std::optional<std::filesystem::path> progress_file_;
    const double started_;
    const bool console_enabled_;

    mutable std::shared_mutex current_file_mutex_;
    std::string current_file_;  // guarded by current_file_mutex_

    std::mutex scan_start_mutex_;
    std::chrono::steady_clock::time_point scan_start_;  // guarded by scan_start_mutex_

    std::mutex last_console_refresh_mutex_;
    std::chrono::steady_clock::time_point last_console_refresh_;  // guarded by its mutex

    // Also serialises console output, after the standard-output lock.
    std::mutex last_line_len_mutex_;
    std::size_t last_line_len_ = 0;  // guarded by last_line_len_mutex_

    std::mutex last_file_write_mutex_;
    std::chrono::steady_clock::time_point last_file_write_;  // guarded by its mutex

    // Serialises the writes of the progress file and guards what they leave behind.
    struct WrittenFile {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };
    std::mutex file_mutex_;
    std::optional<WrittenFile> written_;  // guarded by file_mutex_
    bool refused_ = false;                // guarded by file_mutex_: a non-regular file was found
    void write_json_file(const std::filesystem::path& file, std::string_view bytes);
};

}  // namespace progress
