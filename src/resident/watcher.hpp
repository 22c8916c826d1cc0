#pragma once
// resident::watcher: the job directories the daemon polls, and the watch that tells a
// running notify job that an upload job has arrived.
//
// JobPoller remembers nothing of earlier polls: every poll lists every job file
// present. ArrivalWatch answers without listing, so that a directory stuffed with
// other names cannot make the question expensive.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "resident/job.hpp"
#include "utils/unique_fd.hpp"

namespace resident::watcher {

class JobPoller {
public:
    void add_directory(std::filesystem::path dir, job::JobType type);
    // The registered directories of `type`, in registration order.
    std::vector<std::filesystem::path> directories(job::JobType type) const;

private:
    std::vector<std::pair<std::filesystem::path, job::JobType>> dirs_;
};

// Whether `dir` holds a name ending in `suffix`; false when it cannot be listed.
bool has_entry_ending_with(const std::filesystem::path& dir, std::string_view suffix);

// Tells, through inotify, whether a name ending in `suffix` was created, moved in or
// closed after writing in `dir` since the last rearm(). The owner rearms it right
// before it lists the directory itself, so that what the listing saw and what the
// watch reports together cover every file. Without inotify, or once its event queue
// overflowed, it lists the directory instead. Safe to call from several threads.
class ArrivalWatch {
public:
    ArrivalWatch(std::filesystem::path dir, std::string suffix);

    void rearm();
    bool arrived();
    // False when inotify could not be set up and every question lists the directory.
    bool watching() const;

private:
    void drain();  // REQUIRES: mutex_ held

    const std::filesystem::path dir_;
    const std::string suffix_;
    mutable std::mutex mutex_;
    utils::UniqueFd fd_;       // guarded by mutex_
    bool arrived_ = false;     // guarded by mutex_
    bool overflowed_ = false;  // guarded by mutex_
};

}  // namespace resident::watcher
