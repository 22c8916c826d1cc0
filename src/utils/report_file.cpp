#include "utils/report_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <utility>

#include "utils/utils.hpp"

namespace utils {

namespace {

// Taken while the program is still single-threaded: umask() can only be read by
// setting it, which would race with other threads creating files later on.
const mode_t STARTUP_UMASK = [] {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}();

constexpr int REPORT_TEMP_NAME_TRIES = 128;

bool is_special(mode_t mode) { return !S_ISREG(mode) && !S_ISLNK(mode) && !S_ISDIR(mode); }

}  // namespace

std::uint32_t current_umask() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("Umask:")) continue;
        std::uint32_t mask = 0;
        std::size_t digits = 0;
        for (char c : std::string_view(line).substr(6)) {
            if (c == ' ' || c == '\t') continue;
            if (c < '0' || c > '7') break;
            mask = mask * 8 + static_cast<std::uint32_t>(c - '0');
            ++digits;
        }
        if (digits > 0 && mask <= 0777) return mask;
        break;
    }
    return static_cast<std::uint32_t>(STARTUP_UMASK);
}

std::expected<ReportFile, std::error_code> ReportFile::create(const std::filesystem::path& target) {
    if (target.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    if (!target.has_filename()) return std::unexpected(std::make_error_code(std::errc::is_a_directory));

    std::filesystem::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(ec);
    } else {
        parent = ".";
    }

    ReportFile file;
    file.file_name_ = target.filename().string();
    // The temporary file and the rename work relative to one directory handle, so
    // both stay in the same place even if the path is changed meanwhile.
    file.dir_.reset(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!file.dir_) return std::unexpected(errno_code(errno));

    struct stat there {};
    if (::fstatat(file.dir_.get(), file.file_name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(there.st_mode)) return std::unexpected(errno_code(EISDIR));
        if (is_special(there.st_mode)) {
            if (auto opened = file.open_special(); !opened) return std::unexpected(opened.error());
            if (file.fd_) return file;
            // Replaced by a regular file meanwhile: that one is replaced as usual.
        }
    }

    for (int attempt = 0; attempt < REPORT_TEMP_NAME_TRIES && !file.fd_; ++attempt) {
        std::string name = utils::random_file_name(".report.tmp", 10);
        file.fd_.reset(::openat(file.dir_.get(), name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.fd_) {
            file.temp_name_ = std::move(name);
        } else if (errno != EEXIST) {
            return std::unexpected(errno_code(errno));
        }
    }
    if (!file.fd_) return std::unexpected(std::make_error_code(std::errc::file_exists));
    return file;
}

std::expected<void, std::error_code> ReportFile::open_special() {
    // O_NONBLOCK only for the open: a FIFO nobody reads fails at once instead of
    // holding the end of the scan; the writes then block as on any pipe.
    UniqueFd fd(::openat(dir_.get(), file_name_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno_code(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_code(errno));
    if (!is_special(st.st_mode)) return {};
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno_code(errno));
    fd_ = std::move(fd);
    return {};
}

ReportFile::ReportFile(ReportFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      fd_(std::move(other.fd_)),
      temp_name_(std::exchange(other.temp_name_, {})),
      file_name_(std::exchange(other.file_name_, {})) {}

ReportFile& ReportFile::operator=(ReportFile&& other) noexcept {
    if (this != &other) {
        discard();
        dir_ = std::move(other.dir_);
        fd_ = std::move(other.fd_);
        temp_name_ = std::exchange(other.temp_name_, {});
        file_name_ = std::exchange(other.file_name_, {});
    }
    return *this;
}

ReportFile::~ReportFile() { discard(); }

void ReportFile::discard() {
    fd_.reset();
    if (dir_ && !temp_name_.empty()) ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
    temp_name_.clear();
}

std::expected<void, std::error_code> ReportFile::write(std::string_view bytes) {
    if (!fd_) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    return write_all(fd_.get(), bytes);
}

std::expected<void, std::error_code> ReportFile::commit() {
    if (!fd_) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    auto fail = [this](int e) -> std::expected<void, std::error_code> {
        discard();
        return std::unexpected(errno_code(e));
    };
    if (temp_name_.empty()) {
        if (::close(fd_.release()) != 0 && errno != EINTR) return fail(errno);
        return {};
    }
    // Created 0600 so nobody reads the file while it is incomplete; it ends up with
    // the mode a plain creation would have given it.
    if (::fchmod(fd_.get(), static_cast<mode_t>(0666 & ~current_umask())) != 0) return fail(errno);
    while (::fsync(fd_.get()) != 0) {
        if (errno != EINTR) return fail(errno);
    }
    // Linux closes the descriptor even when close reports EINTR; never retry it.
    if (::close(fd_.release()) != 0 && errno != EINTR) return fail(errno);
    if (::renameat(dir_.get(), temp_name_.c_str(), dir_.get(), file_name_.c_str()) != 0) {
        return fail(errno);
    }
    temp_name_.clear();
    return {};
}

BufferedOutput::BufferedOutput(std::size_t capacity, Flush flush)
    : capacity_(capacity), flush_(std::move(flush)) {
    buffer_.reserve(capacity_);
}

void BufferedOutput::put(std::string_view bytes) {
    if (error_) return;
    buffer_.append(bytes);
    if (buffer_.size() >= capacity_) flush_buffer();
}

void BufferedOutput::put(char c) { put(std::string_view(&c, 1)); }

void BufferedOutput::flush_buffer() {
    if (error_ || buffer_.empty()) return;
    if (auto r = flush_(buffer_); !r) error_ = r.error();
    buffer_.clear();
}

std::expected<void, std::error_code> BufferedOutput::finish() {
    flush_buffer();
    if (error_) return std::unexpected(*error_);
    return {};
}

}  // namespace utils
