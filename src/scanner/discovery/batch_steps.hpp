#pragma once
// The steps the scan loop runs around the Finder (scanner/finder.hpp) while it
// discovers files and batches them:
//  - walk_step: the admission of one walked regular file, with the owner-pruned count;
//  - admit_discovered: the product filter's last word before a path enters the scan list;
//  - batch_entry / batch_step: a listed path becomes a FileEntry, or a per-file error
//    that still advances the progress counts;
//  - update_shm_progress, ext_order and order_by_file_type, the shared-memory
//    progress update and the order of a batch.
//
// Threads: walk_step and admit_discovered run on the scan thread; batch_step appends
// to the caller's error list and so belongs to one thread at a time; the rest may be
// called from any thread.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scanner/finder.hpp"
#include "scanner/result.hpp"

namespace filters::vardex {
class VardexFilter;
}
namespace progress {
class Progress;
}
namespace scanner::config {
struct SharedShmProgress;
}

namespace scanner {

// True when the product filter is present and gives one of its three ignoring
// verdicts for the path (invalid UTF-8 replaced).
bool vardex_ignores(const filters::vardex::VardexFilter* vardex, std::string_view path);

// Pushes an admitted path onto the scan list (anything with push(std::string)), or
// counts it in `excluded` when the product filter ignores it. True when pushed.
template <typename ScanList>
bool admit_discovered(const std::shared_ptr<const filters::vardex::VardexFilter>& vardex, std::string path,
                      std::uint64_t& excluded, ScanList& list) {
    if (vardex_ignores(vardex.get(), path)) {
        ++excluded;
        return false;
    }
    list.push(std::move(path));
    return true;
}

// Does nothing without a record; otherwise updates it under its mutex.
void update_shm_progress(const std::shared_ptr<config::SharedShmProgress>& shm, std::string_view path,
                         std::uint64_t processed, std::uint64_t total);

// The sort key of a path by file type: 0 PHP, 1 JavaScript, 2 HTML, 3 CSS, 4 any other
// or an empty extension ("name."), 5 no extension or one that is not UTF-8.
std::uint8_t ext_order(std::string_view path);

// Orders a batch by ext_order, keeping the listed order among paths of one key (what a
// stable sort by that key gives), with one key computed per path.
void order_by_file_type(std::vector<std::string>& batch);

// One regular file the walk yielded, with the metadata the walk already read: the
// path when admitted. A file that only the owner check kept out counts in
// owner_pruned.
std::optional<std::string> walk_step(const finder::Finder& finder, std::string path, const struct stat& st);

// The entry of one listed path (metadata read following symbolic links, file not
// opened), or the per-file error that stands in for it, logged as a warning.
std::expected<finder::FileEntry, result::ScanError> batch_entry(std::string path);

// Where batch_step reports a path that yields no entry.
struct BatchProgress {
    std::vector<result::ScanError>& errors;
    std::atomic<std::uint64_t>& processed;
    std::uint64_t total = 0;
    progress::Progress* progress = nullptr;  // console progress; may be null
    std::shared_ptr<config::SharedShmProgress> shm;

    // One more file handled by any route: counted, and both progress records told.
    // Safe from several threads (the progress records lock for themselves).
    void count_processed(std::string_view path);
};

// batch_entry, and for a failed path: its error appended, one more processed file,
// and both progress records told about it.
std::optional<finder::FileEntry> batch_step(std::string path, BatchProgress& sink);
// The same for metadata already read with FileEntry::from_path (following links),
// so that the reads of a batch can run on several threads while the failures are
// still logged and counted in the batch's order.
std::optional<finder::FileEntry> batch_step(std::expected<finder::FileEntry, finder::Error> read,
                                            BatchProgress& sink);

}  // namespace scanner
