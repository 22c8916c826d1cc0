/*
 * Keeps the list of job directories with their types, and answers from an inotify queue whether a
 * matching name has turned up in one directory. The constructor tries to set up the watch; rearm()
 * empties the queue and clears both flags, and arrived() drains the queue into those flags, so a
 * yes stays until the next rearm(). One mutex guards the descriptor and the flags, and drain()
 * expects its caller to hold it. Once the descriptor is invalid, never set up or dropped by
 * drain(), each question lists the directory.
 */
#include "resident/watcher.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/logging.hpp"
#include "utils/error.hpp"
#include "utils/utils.hpp"

namespace resident::watcher {

namespace {

constexpr std::string_view TARGET = "resident::watcher";
constexpr std::uint32_t ARRIVAL_EVENTS = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE;

}  // namespace

void JobPoller::add_directory(std::filesystem::path dir, job::JobType type) {
    logging::debug("resident::watcher", "Polling {} for {} jobs", utils::quoted_path(dir), job::to_string(type));
    dirs_.emplace_back(std::move(dir), type);
}

std::vector<std::filesystem::path> JobPoller::directories(job::JobType type) const {
    std::vector<std::filesystem::path> out;
    for (const auto& [dir, kind] : dirs_) {
        if (kind == type) out.push_back(dir);
    }
    return out;
}

bool has_entry_ending_with(const std::filesystem::path& dir, std::string_view suffix) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return false;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return false;
        if (it->path().filename().native().ends_with(suffix)) return true;
    }
    return false;
}

ArrivalWatch::ArrivalWatch(std::filesystem::path dir, std::string suffix)
    : dir_(std::move(dir)), suffix_(std::move(suffix)) {
    utils::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    // The descriptor reaches fd_ only after the watch was added, so a valid fd_ means there is a
    // watch behind it. IN_ONLYDIR makes the call fail on a path that is no directory.
    if (fd && ::inotify_add_watch(fd.get(), dir_.c_str(), ARRIVAL_EVENTS | IN_ONLYDIR) >= 0) {
        fd_ = std::move(fd);
        return;
    }
    logging::warn(TARGET, "Cannot watch {} for new job files ({}); listing it instead", utils::quoted_path(dir_),
                  utils::os_error_text(errno));
}

bool ArrivalWatch::watching() const {
    const std::lock_guard lock(mutex_);
    return fd_.valid();
}

void ArrivalWatch::drain() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof(inotify_event);
            // The name field follows the 16-byte header and its length includes NUL padding:
            // event.len of 16 moves `at` by 32. The padding is also why the suffix test below
            // needs strnlen().
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            if ((event.mask & IN_Q_OVERFLOW) != 0) overflowed_ = true;
            if ((event.mask & IN_IGNORED) != 0) {
                // The directory itself went away: only a listing can answer now.
                logging::warn(TARGET, "Watch on {} ended; listing it instead", utils::quoted_path(dir_));
                fd_.reset();
                return;
            }
            if (event.len > 0 && at <= got && std::string_view(name, ::strnlen(name, event.len)).ends_with(suffix_)) {
                arrived_ = true;
            }
        }
    }
}

void ArrivalWatch::rearm() {
    const std::lock_guard lock(mutex_);
    // Discards what was queued before this point; otherwise an old event would set arrived_ again
    // at the next question.
    if (fd_) drain();
    arrived_ = false;
    overflowed_ = false;
}

bool ArrivalWatch::arrived() {
    const std::lock_guard lock(mutex_);
    if (!fd_) return has_entry_ending_with(dir_, suffix_);
    drain();
    // drain() may just have dropped the watch, so the descriptor is tested a second time.
    if (!fd_) return has_entry_ending_with(dir_, suffix_);
    if (overflowed_) {
        // Events were lost: one listing stands in for them, and the queue counts
        // again from here.
        overflowed_ = false;
        arrived_ = arrived_ || has_entry_ending_with(dir_, suffix_);
    }
    return arrived_;
}

}  // namespace resident::watcher
