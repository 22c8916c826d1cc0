#include "scanner/detached.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace scanner::detached {

namespace {

// A length of 0 means no path. The length is published after the bytes, so a
// reader that sees a length also sees the path it belongs to.
char done_marker_path[DONE_MARKER_PATH_MAX + 1];
std::atomic<std::size_t> done_marker_length{0};
std::atomic<bool> crash_handling_installed{false};

static_assert(sizeof done_marker_path == 4096);
static_assert(std::atomic<std::size_t>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free,
              "read from signal handlers");

}  // namespace

bool set_done_marker_path(std::string_view path) {
    if (path.size() > DONE_MARKER_PATH_MAX || path.find('\0') != std::string_view::npos) {
        return false;
    }
    done_marker_length.store(0);
    if (!path.empty()) std::memcpy(done_marker_path, path.data(), path.size());
    done_marker_path[path.size()] = '\0';
    done_marker_length.store(path.size());
    return true;
}

void install_crash_handling() { crash_handling_installed.store(true); }

void write_done_marker_signal_safe() noexcept {
    if (!crash_handling_installed.load() || done_marker_length.load() == 0) return;
    const int fd = ::open(done_marker_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

}  // namespace scanner::detached
