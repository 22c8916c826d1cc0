/*
 * Gives a detached scan its work directory and makes its end visible to other processes through a
 * done marker and a socket message. Creation checks the id, makes the directory, clears an earlier
 * scan's results and records the process id; installing the crash handlers comes next, and
 * completion writes the marker and then notifies. After a fatal signal or std::terminate the
 * handlers try to leave the marker but send no message. Signal code cannot allocate, so the marker
 * path is copied into a static buffer beforehand. The rest reads and logs resident memory.
 */
#include "scanner/detached.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"
#include "utils/utils.hpp"

namespace scanner::detached {

namespace {

constexpr std::string_view LOG_TARGET = "scanner::detached";
// One byte more than the longest path, for the terminating NUL that open needs.
constexpr std::size_t CRASH_BUFFER_SIZE = DONE_MARKER_PATH_MAX + 1;

// A length of 0 means no path. The length is published after the bytes, so a
// reader that sees a length also sees the path it belongs to.
char done_marker_path[CRASH_BUFFER_SIZE];
std::atomic<std::size_t> done_marker_length{0};
// Separate from the path: storing a path alone does not arm the marker, both have to be set.
std::atomic<bool> crash_handling_installed{false};

static_assert(sizeof done_marker_path == 4096);
// An atomic built on a lock could deadlock when the signal interrupts the thread that holds it.
static_assert(std::atomic<std::size_t>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free,
              "read from signal handlers");

// Marker and pid files never follow a symlink planted in their place.
constexpr int CREATE_FLAGS = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;

Error os_error(Error::Kind kind, int err, std::string path = {}) {
    return Error{kind, std::move(path), std::error_code(err, std::system_category())};
}

// Adds a slash where one is missing, so "/x" and "/x/" both give "/x/pid". An empty base gives the
// bare name, not a path below "/".
std::string join(std::string_view base, std::string_view name) {
    std::string out(base);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

// The system calls stop at the first NUL and would act on a shorter path than the one checked and
// logged.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool is_directory(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a directory counts as one.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Like mkdir -p, but every directory made here gets mode 0700. Returns 0 or errno.
int create_dir_all_private(const std::string& path) {
    if (path.empty()) return 0;
    // Tries the full path first; only a missing parent (ENOENT) leads to the recursion below, so
    // existing parents are left untouched.
    if (::mkdir(path.c_str(), 0700) == 0) return 0;
    int err = errno;
    // mkdir reports EEXIST for a plain file too, and that has to stay an error.
    if (err == EEXIST) return is_directory(path) ? 0 : EEXIST;
    if (err != ENOENT) return err;

    // Trailing slashes go first, or the parent of "/a/b/" would come out as "/a/b" and not "/a".
    std::string_view parent(path);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    const auto slash = parent.rfind('/');
    // A relative name without a slash has no parent that could be made here, so the first error
    // stands.
    if (slash == std::string_view::npos) return err;
    parent = slash == 0 ? std::string_view("/") : parent.substr(0, slash);
    // Guards against recursing on the same path without end.
    if (parent != path) {
        if (const int perr = create_dir_all_private(std::string(parent)); perr != 0) return perr;
    }
    if (::mkdir(path.c_str(), 0700) == 0) return 0;
    err = errno;
    // Another process may have made it meanwhile.
    if (err == EEXIST && is_directory(path)) return 0;
    return err;
}

// Returns 0 or errno.
int create_empty_file(const std::string& path, mode_t mode) {
    if (has_nul(path)) return EINVAL;
    // An existing file is emptied and accepted, so making the marker twice is no error.
    const int fd = ::open(path.c_str(), CREATE_FLAGS, mode);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

// Signal-safe write of a whole buffer to standard error; errors are ignored.
void write_stderr(const char* data, std::size_t len) noexcept {
    // write may take part of the buffer or be interrupted, so it repeats until everything is out
    // or a real error comes.
    while (len > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

template <std::size_t N>
void write_stderr(const char (&text)[N]) noexcept {
    // Leaves out the literal's terminating NUL; the length comes from the array type.
    write_stderr(text, N - 1);
}

// Copies "VmRSS:..." up to its line end from /proc/self/status to standard error.
void write_rss_line() noexcept {
    // A stack buffer, since this runs in a signal handler where allocating could deadlock. Text
    // past its end is not searched.
    char buf[4096];
    std::size_t len = 0;
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    while (len < sizeof buf) {
        const ssize_t n = ::read(fd, buf + len, sizeof buf - len);
        if (n < 0 && errno == EINTR) continue;
        // An error or the end of the file still leaves the bytes read so far to search.
        if (n <= 0) break;
        len += static_cast<std::size_t>(n);
    }
    ::close(fd);

    constexpr char KEY[] = "VmRSS:";
    constexpr std::size_t KEY_LEN = sizeof KEY - 1;
    // The bound keeps the comparison inside the bytes actually read, and a shorter buffer skips
    // the loop.
    for (std::size_t i = 0; i + KEY_LEN <= len; ++i) {
        if (std::memcmp(buf + i, KEY, KEY_LEN) != 0) continue;
        std::size_t end = i;
        while (end < len && buf[end] != '\n') ++end;
        write_stderr("malvex: ");
        write_stderr(buf + i, end - i);
        write_stderr("\n");
        return;
    }
}

// The terminate handler is a plain function pointer, so its state lives here. Set
// once at start-up and never freed: it is needed until the process ends.
const std::string* terminate_done_file = nullptr;
// Remembered so that the handler below can hand over to whatever was installed before it.
std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void terminate_crash_handler() noexcept {
    // Null until a marker path is installed; the handler then goes straight on to ending the
    // process.
    if (terminate_done_file != nullptr) {
        // No allocation here: the failure that got us here may be exhausted memory.
        const int fd = ::open(terminate_done_file->c_str(), CREATE_FLAGS, 0666);
        if (fd >= 0) {
            ::close(fd);
            write_stderr("malvex: panic in detached scan - created done marker\n");
        } else {
            // Saved at once, because the formatting calls may change errno.
            const int err = errno;
            char line[256];
            const int n = std::snprintf(line, sizeof line,
                                        "malvex: failed to create done marker on panic: %s (os error %d)\n",
                                        std::strerror(err), err);
            // snprintf returns the length it wanted, which can exceed the buffer: for 300 wanted
            // bytes, 255 are written.
            if (n > 0) write_stderr(line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
        }
    }
    if (previous_terminate != nullptr) previous_terminate();
    // Reached when there is no earlier handler or it returns; a terminate handler must not return.
    std::abort();
}

std::string completion_message(std::string_view scan_id) {
    nlohmann::ordered_json msg;
    msg["method"] = "MALWARE_SCAN_COMPLETE";
    msg["scan_id"] = std::string(scan_id);
    // Bytes that are not UTF-8 are replaced, where the default would throw and lose the
    // notification. The message is one compact line, its fields in the order set above.
    return msg.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// The whole message or an error; a peer that does not take the bytes at once makes
// the send fail with EAGAIN instead of blocking the end of the scan.
std::expected<void, Error> send_all_nonblocking(int fd, std::string_view data) {
    // The current flags are read first so that adding O_NONBLOCK keeps the others.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        return std::unexpected(os_error(Error::Kind::SetNonblocking, errno));
    }
    while (!data.empty()) {
        // MSG_NOSIGNAL: a peer that already hung up must not kill the scanner.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error(Error::Kind::SocketWrite, errno));
        if (n == 0) return std::unexpected(Error{Error::Kind::ShortWrite, {}, {}});
        // send may take only part of the data; the loop goes on with what is left.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, Error> notify(const std::string& socket_path, std::string_view message) {
    const auto connect_error = [&](int err) {
        return std::unexpected(os_error(Error::Kind::Connect, err, socket_path));
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equality is refused too, leaving room for a terminating NUL. The address was zeroed, so
    // copying the bytes alone leaves the path terminated.
    if (socket_path.size() >= sizeof addr.sun_path) {
        return std::unexpected(Error{Error::Kind::ConnectPathTooLong, socket_path, {}});
    }
    std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());

    // Owns the socket, so every return below closes it.
    utils::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return connect_error(errno);
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return connect_error(errno);
    return send_all_nonblocking(fd.get(), message);
}

}  // namespace

std::string Error::outermost() const {
    switch (kind) {
        case Kind::EmptyScanId: return "Invalid scan_id: must not be empty";
        case Kind::UnsafeScanId: return "Invalid scan_id: must not contain path separators or traversal sequences";
        case Kind::CreateWorkdir: return fmt::format("Failed to create work directory: {}", utils::quoted(path));
        case Kind::RemoveStale:
            return fmt::format("Failed to remove a file of an earlier scan: {}", utils::quoted(path));
        case Kind::WritePid: return fmt::format("Failed to write PID file: {}", utils::quoted(path));
        case Kind::CreateDoneFile: return fmt::format("Failed to create done file: {}", utils::quoted(path));
        // The system's text is the whole message here; cause() returns nothing for this kind so
        // that to_string does not print it twice.
        case Kind::SetNonblocking: return utils::os_error_text(os);
        case Kind::Connect:
        case Kind::ConnectPathTooLong: return fmt::format("Failed to connect to socket: {}", utils::quoted(path));
        case Kind::SocketWrite:
        case Kind::ShortWrite: return "Failed to write to socket";
    }
    return utils::os_error_text(os);
}

std::optional<std::string> Error::cause() const {
    switch (kind) {
        case Kind::EmptyScanId:
        case Kind::UnsafeScanId:
        case Kind::SetNonblocking: return std::nullopt;
        // This kind and ShortWrite come without an error number, so their cause is fixed text.
        case Kind::ConnectPathTooLong: return "path must be shorter than SUN_LEN";
        case Kind::ShortWrite: return "failed to write whole buffer";
        case Kind::CreateWorkdir:
        case Kind::RemoveStale:
        case Kind::WritePid:
        case Kind::CreateDoneFile:
        case Kind::Connect:
        case Kind::SocketWrite: return utils::os_error_text(os);
    }
    return std::nullopt;
}

std::string Error::to_string() const {
    const auto why = cause();
    return why ? fmt::format("{}: {}", outermost(), *why) : outermost();
}

std::expected<DetachedMode, Error> DetachedMode::create(std::string_view scan_id,
                                                        std::optional<std::string> base_dir,
                                                        std::optional<std::string> sensor_socket,
                                                        std::optional<std::string> json_report,
                                                        std::optional<std::string> csv_report) {
    if (scan_id.empty()) return std::unexpected(Error{Error::Kind::EmptyScanId, {}, {}});
    // The id becomes one directory name below the base. "." would name the base itself, and ".."
    // is refused anywhere, so "a..b" fails too. The explicit length 3 puts the NUL into the set of
    // refused characters.
    if (scan_id == "." || scan_id.find("..") != std::string_view::npos ||
        scan_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
        return std::unexpected(Error{Error::Kind::UnsafeScanId, {}, {}});
    }

    DetachedMode mode;
    mode.scan_id = std::string(scan_id);
    mode.workdir = join(base_dir ? *base_dir : std::string(DEFAULT_BASE_DIR), scan_id);
    // A NUL can still come in through the base directory, so the joined path is checked and
    // reported as EINVAL.
    const int err = has_nul(mode.workdir) ? EINVAL : create_dir_all_private(mode.workdir);
    if (err != 0) {
        return std::unexpected(os_error(Error::Kind::CreateWorkdir, err, mode.workdir));
    }

    mode.pid_file = join(mode.workdir, "pid");
    mode.done_file = join(mode.workdir, "done");
    mode.sensor_socket = sensor_socket ? std::move(*sensor_socket) : std::string(DEFAULT_SENSOR_SOCKET);
    // A given report path is used as it is; the default lies in the work directory.
    mode.json_report = json_report ? std::move(*json_report) : join(mode.workdir, "report.json");
    mode.csv_report = csv_report ? std::move(*csv_report) : join(mode.workdir, "report.csv");

    // A reused id: the marker of the earlier scan would tell the agent that this one
    // has already ended, and its reports would pass for this scan's. Report paths
    // given on the command line are the caller's files and stay.
    const std::string stale_files[] = {mode.done_file, join(mode.workdir, "report.json"),
                                       join(mode.workdir, "report.csv")};
    for (const std::string& stale : stale_files) {
        // A file that is not there is the usual case for a new id. Another failure stops the
        // start, since a leftover marker would be taken for this scan's.
        if (::unlink(stale.c_str()) != 0 && errno != ENOENT) {
            const int unlink_err = errno;
            return std::unexpected(os_error(Error::Kind::RemoveStale, unlink_err, stale));
        }
    }

    // Saved after the old files are gone, so a pid written here does not appear next to an earlier
    // scan's marker.
    if (auto saved = mode.save_pid(); !saved) return std::unexpected(std::move(saved.error()));
    logging::info(LOG_TARGET, "Detached mode initialized: scan_id={}, workdir={}", mode.scan_id,
                  utils::quoted(mode.workdir));
    return mode;
}

std::expected<void, Error> DetachedMode::save_pid() const {
    const auto failure = [&](int err) { return std::unexpected(os_error(Error::Kind::WritePid, err, pid_file)); };
    const pid_t pid = ::getpid();
    const std::string text = std::to_string(pid);
    utils::UniqueFd fd(::open(pid_file.c_str(), CREATE_FLAGS, 0644));
    if (!fd) return failure(errno);
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes sets no errno, so it is reported as EIO.
        if (n <= 0) return failure(n < 0 ? errno : EIO);
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closed by hand because some file systems report write errors only at close. release() gives
    // up ownership first, so the descriptor is not closed a second time.
    if (::close(fd.release()) != 0) return failure(errno);
    logging::debug(LOG_TARGET, "Saved PID {} to {}", pid, utils::quoted(pid_file));
    return {};
}

void DetachedMode::install_crash_handlers() const {
    // Checked ahead of the general test below so that the message can give both sizes. With a
    // buffer of 4096 bytes, a path of 4095 fits and one of 4096 does not.
    if (done_file.size() >= CRASH_BUFFER_SIZE) {
        utils::fatal(fmt::format(
            "detached done-file path too long for crash-handler buffer ({} >= {} bytes): {} — refusing to start "
            "with a disabled OOM done-marker pipeline (would regress QTK-49061)",
            done_file.size(), CRASH_BUFFER_SIZE, utils::quoted(done_file)));
    }
    if (!set_done_marker_path(done_file)) {
        utils::fatal(fmt::format("detached done-file path cannot be stored for the crash handler: {}",
                                 utils::quoted(done_file)));
    }
    // Armed after the path is stored and before the handlers are set, so a signal arriving at any
    // later point finds everything it needs.
    install_crash_handling();
    std::signal(SIGSEGV, crash_signal_handler);
    std::signal(SIGBUS, crash_signal_handler);
    std::signal(SIGABRT, crash_signal_handler);
    // Covers uncaught exceptions. Should the process then abort, the SIGABRT handler set above
    // runs as well and makes the marker again, which does no harm.
    install_panic_crash_handler(done_file);
    logging::info(LOG_TARGET, "Detached crash handlers installed (done={})", utils::quoted(done_file));
}

std::expected<void, Error> DetachedMode::complete() const {
    // 0666 less the umask: the marker is empty and the work directory is private.
    if (const int err = create_empty_file(done_file, 0666); err != 0) {
        return std::unexpected(os_error(Error::Kind::CreateDoneFile, err, done_file));
    }
    logging::info(LOG_TARGET, "Scan complete, created done marker: {}", utils::quoted(done_file));
    // Sent after the marker exists, so a receiver that reacts at once finds it. A failed
    // notification is logged and leaves the result a success.
    send_complete_notification();
    return {};
}

void DetachedMode::send_complete_notification() const {
    struct stat st {};
    // A missing socket means there is nobody to notify, so it is logged at debug level and not as
    // an error.
    if (has_nul(sensor_socket) || ::stat(sensor_socket.c_str(), &st) != 0) {
        logging::debug(LOG_TARGET, "Socket file {} does not exist, skipping notification",
                       utils::quoted(sensor_socket));
        return;
    }
    if (auto sent = notify(sensor_socket, completion_message(scan_id)); !sent) {
        logging::error(LOG_TARGET, "Failed to send completion notification: {}", sent.error().outermost());
        return;
    }
    logging::info(LOG_TARGET, "Sent completion notification to {}: scan_id={}", utils::quoted(sensor_socket),
                  scan_id);
}

bool set_done_marker_path(std::string_view path) {
    if (path.size() > DONE_MARKER_PATH_MAX || has_nul(path)) return false;
    // Withdraws the old path before its bytes change, so a signal during the copy sees no path,
    // not a mixture of two. An empty new path leaves the marker switched off.
    done_marker_length.store(0);
    if (!path.empty()) std::memcpy(done_marker_path, path.data(), path.size());
    // The length check above keeps this index within the buffer, even for the longest path.
    done_marker_path[path.size()] = '\0';
    done_marker_length.store(path.size());
    return true;
}

void install_crash_handling() { crash_handling_installed.store(true); }

void write_done_marker_signal_safe() noexcept {
    // Both checks are plain atomic loads, and open and close may be called from a signal handler,
    // so nothing here can block on a lock the interrupted code holds.
    if (!crash_handling_installed.load() || done_marker_length.load() == 0) return;
    const int fd = ::open(done_marker_path, CREATE_FLAGS, 0644);
    if (fd >= 0) ::close(fd);
}

void crash_signal_handler(int signo) {
    // Not reset, so a second entry from any thread exits with 128 plus the signal number, 139 for
    // SIGSEGV (11) on Linux.
    static std::atomic<bool> entered{false};
    static_assert(std::atomic<bool>::is_always_lock_free);
    // A fault inside this handler, or a second fatal signal: stop at once.
    if (entered.exchange(true)) ::_exit(128 + signo);

    // Comes before the messages: if anything later in the handler fails, the marker has already
    // been attempted.
    write_done_marker_signal_safe();
    switch (signo) {
        case SIGSEGV:
            write_stderr("malvex: caught SIGSEGV during detached scan - created done marker\n");
            break;
        case SIGBUS:
            write_stderr("malvex: caught SIGBUS during detached scan - created done marker\n");
            break;
        case SIGABRT:
            write_stderr("malvex: caught SIGABRT during detached scan - created done marker\n");
            break;
        default:
            write_stderr("malvex: caught fatal signal during detached scan - created done marker\n");
            break;
    }
    write_rss_line();

    // End by the same signal, as the process would have without this handler.
    std::signal(signo, SIG_DFL);
    // With the default action back in place, the process dies of the original signal, and a parent
    // sees that in the wait status.
    std::raise(signo);
}

void install_panic_crash_handler(std::string done_file) {
    const std::terminate_handler previous = std::set_terminate(terminate_crash_handler);
    // Installing twice must not make the handler its own predecessor.
    if (previous != terminate_crash_handler) previous_terminate = previous;
    // Allocated now because the handler cannot count on memory. Installing again points the
    // handler at the new path.
    terminate_done_file = new std::string(std::move(done_file));  // lives until exit
}

std::optional<std::uint64_t> current_rss_kb() { return current_rss_kb("/proc/self/status"); }

std::optional<std::uint64_t> current_rss_kb(const std::string& status_path) {
    std::ifstream in(status_path, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A read error or malformed text gives no value, not a number from partial data.
    if (in.bad() || !utils::is_valid_utf8(status)) return std::nullopt;

    std::string_view rest = status;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        // Without a further newline the position is npos and substr takes the rest, so a last line
        // without an end is still read.
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.starts_with("VmRSS:")) continue;

        // Six is the length of "VmRSS:". From "VmRSS:   20480 kB" the value is "20480 kB", the
        // unit is found at 5 and "20480" is parsed.
        const std::string_view value = utils::trim_unicode_whitespace(line.substr(6));
        const auto unit = value.rfind(" kB");
        // Without the expected unit the number's scale is unknown, so no value is returned.
        if (unit == std::string_view::npos) return std::nullopt;
        return utils::parse_u64_decimal(utils::trim_unicode_whitespace(value.substr(0, unit)));
    }
    return std::nullopt;
}

void log_rss(std::string_view label) { log_rss(label, "/proc/self/status"); }

void log_rss(std::string_view label, const std::string& status_path) {
    if (const auto kb = current_rss_kb(status_path)) {
        // Whole megabytes, rounded down: 20480 kB is logged as 20 and 2047 kB as 1. When no
        // reading is available, nothing is logged.
        logging::info(LOG_TARGET, "[RSS] {} — {} MB", label, *kb / 1024);
    }
}

}  // namespace scanner::detached
