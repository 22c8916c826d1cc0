#pragma once
// resident::watcher::JobPoller: the job directories the daemon polls. It remembers
// nothing of earlier polls: every poll lists every job file present.

#include <filesystem>
#include <utility>
#include <vector>

#include "resident/job.hpp"

namespace resident::watcher {

class JobPoller {
public:
    void add_directory(std::filesystem::path dir, job::JobType type);
    // The job files of `type` of every registered directory, in registration order.
    std::vector<std::filesystem::path> poll_type(job::JobType type) const;

private:
    std::vector<std::pair<std::filesystem::path, job::JobType>> dirs_;
};

}  // namespace resident::watcher
