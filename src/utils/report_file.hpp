#pragma once
// Output files that readers must never see half-written or redirected: the scanner's
// reports. A ReportFile streams into a fresh temporary file beside the target and
// replaces the target by renaming it over it once everything is written and synced.
// A target that exists and is neither a regular file, a symbolic link nor a directory
// (a device, a FIFO, a socket) is not replaced: the report is written through it, as
// to a terminal or a pipe, since renaming over it would destroy the node.
//
//   auto file = utils::ReportFile::create(path);
//   if (!file) return std::unexpected(file.error());
//   utils::BufferedOutput out(256 * 1024, [&](std::string_view b) { return file->write(b); });
//   ... out.put(text) ...
//   if (auto r = out.finish(); !r) return r;       // the destructor removes the temp file
//   return file->commit();
//
// Neither type is thread-safe; each is used by the one thread that writes the report.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "utils/unique_fd.hpp"

namespace utils {

// The process's file-creation mask, read without changing it (the "Umask:" line of
// /proc/self/status; where that is missing, the mask seen when the program started).
std::uint32_t current_umask();

class ReportFile {
public:
    // Creates the missing parent directories of `target` (default permissions, less
    // the umask), then a temporary file in the target's directory, opened with
    // O_EXCL|O_NOFOLLOW under a fresh name. An empty path is invalid_argument; a path
    // without a file name ("/", "dir/") or naming a directory is_a_directory. A
    // device, FIFO or socket at the target is opened for writing instead, without
    // blocking on the open (a FIFO without a reader is ENXIO, as is a socket).
    static std::expected<ReportFile, std::error_code> create(const std::filesystem::path& target);

    ReportFile(ReportFile&& other) noexcept;
    ReportFile& operator=(ReportFile&& other) noexcept;
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;
    // Removes the temporary file unless commit() succeeded.
    ~ReportFile();

    // Writes all of `bytes` to the temporary file.
    std::expected<void, std::error_code> write(std::string_view bytes);

    // Gives the file mode 0666 less the umask, syncs it, and renames it over the
    // target; a symlink at the target is replaced, never followed. After a failure
    // the temporary file is gone and the target untouched. Written through a
    // device, FIFO or socket: only closes it.
    std::expected<void, std::error_code> commit();

private:
    ReportFile() = default;
    void discard();
    // Opens the device, FIFO or socket at the target into fd_; leaves fd_ empty when
    // the target has become a regular file meanwhile.
    std::expected<void, std::error_code> open_special();

    UniqueFd dir_;
    UniqueFd fd_;
    std::string temp_name_;
    std::string file_name_;
};

// Collects output in a buffer and hands it to `flush` each time the buffer holds
// `capacity` bytes or more, and once more at finish(). The first flush error sticks:
// later output is dropped and finish() returns that error.
class BufferedOutput {
public:
    using Flush = std::function<std::expected<void, std::error_code>(std::string_view)>;

    BufferedOutput(std::size_t capacity, Flush flush);

    void put(std::string_view bytes);
    void put(char c);
    bool failed() const { return error_.has_value(); }
    std::expected<void, std::error_code> finish();

private:
    void flush_buffer();

    std::size_t capacity_;
    Flush flush_;
    std::string buffer_;
    std::optional<std::error_code> error_;
};

}  // namespace utils
