/*
 * Keeps a small JSON snapshot of a run on disk for as long as the run lasts. update() stores the
 * newest counters on each call, but goes on to render() and the atomic write only when the
 * injected clock shows that a second has gone by. The total is fixed at construction, and
 * cleanup() takes the file away again.
 */
#include "purivo/progress.hpp"

#include <unistd.h>

#include <ctime>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "utils/error.hpp"
#include "utils/utils.hpp"

namespace purivo::progress {

namespace {

constexpr std::string_view LOG_TARGET = "purivo::progress";

}  // namespace

ProgressWriter::ProgressWriter(std::string path, std::uint64_t total, Clock now, WallClock wall)
    : path_(std::move(path)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      wall_(wall ? std::move(wall) : WallClock([] { return static_cast<std::int64_t>(std::time(nullptr)); })),
      total_(total) {
    // In the past, so that the first update always writes.
    last_write_ = now_() - std::chrono::seconds(2);
}

std::string ProgressWriter::render(std::string_view file, std::int64_t timestamp) const {
    nlohmann::ordered_json doc;
    doc["timestamp"] = timestamp;
    doc["file"] = std::string(file);
    doc["current"] = current_;
    doc["total"] = total_;
    doc["cleaned"] = cleaned_;
    doc["skipped"] = skipped_;
    doc["skipped_system_owner"] = skipped_system_owner_;
    doc["stage"] = 1;
    // With the replace handler, bytes in a path that are not valid UTF-8 become U+FFFD; the
    // default handler would make dump() throw.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void ProgressWriter::update(std::string_view file, std::uint64_t current, std::uint64_t cleaned,
                            std::uint64_t skipped, std::uint64_t skipped_system_owner) {
    current_ = current;
    cleaned_ = cleaned;
    skipped_ = skipped;
    skipped_system_owner_ = skipped_system_owner;
    const auto now = now_();
    // After a write at 10.0 s, a call at 10.6 s only stores its values, while one at 11.0 s
    // writes.
    if (now - last_write_ < std::chrono::seconds(1)) return;
    if (auto written = utils::atomic_write(path_, render(file, wall_())); !written)
        logging::debug(LOG_TARGET, "Failed to write progress: {}", utils::os_error_text(written.error()));
    // Moved on after a failed write too, so a path that cannot be written is tried about once a
    // second and not for every file.
    last_write_ = now;
}

void ProgressWriter::cleanup() { ::unlink(path_.c_str()); }

}  // namespace purivo::progress
