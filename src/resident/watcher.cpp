#include "resident/watcher.hpp"

#include "logging.hpp"
#include "utils/utils.hpp"

namespace resident::watcher {

void JobPoller::add_directory(std::filesystem::path dir, job::JobType type) {
    logging::debug("resident::watcher", "Polling {} for {} jobs", utils::quoted_path(dir), job::to_string(type));
    dirs_.emplace_back(std::move(dir), type);
}

std::vector<std::filesystem::path> JobPoller::poll_type(job::JobType type) const {
    std::vector<std::filesystem::path> out;
    for (const auto& [dir, kind] : dirs_) {
        if (kind != type) continue;
        auto found = job::find_jobs(dir, kind);
        out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    return out;
}

}  // namespace resident::watcher
