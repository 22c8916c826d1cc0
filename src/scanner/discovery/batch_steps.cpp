/*
 * Turns paths into admitted, sorted and readable scan entries, and keeps the counts right when a
 * path drops out. A walked file is put to the finder first, and a refused one may still raise the
 * owner-pruned counter. Listed paths can then be grouped by extension and read into entries. A
 * failed read is logged, stored in the caller's error list and counted as processed, so progress
 * can still reach the total.
 */
#include "scanner/discovery/batch_steps.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "filters/vardex.hpp"
#include "base/logging.hpp"
#include "progress/progress.hpp"
#include "scanner/config.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace scanner {

namespace {

constexpr std::string_view DISCOVERY_LOG_TARGET = "scanner::discovery";

}  // namespace

bool vardex_ignores(const filters::vardex::VardexFilter* vardex, std::string_view path) {
    if (!vardex) return false;
    using filters::vardex::VardexFilterResult;
    switch (vardex->check(utils::decode_utf8_lossy(path))) {
        case VardexFilterResult::IgnoredByAdminPattern:
        case VardexFilterResult::IgnoredByAdminPath:
        case VardexFilterResult::IgnoredByInternalPattern: return true;
        case VardexFilterResult::Scan:
        case VardexFilterResult::WatchedByAdminPattern: return false;
    }
    // Only a value outside the enumeration gets here, and its file stays in the scan.
    return false;
}

void update_shm_progress(const std::shared_ptr<config::SharedShmProgress>& shm, std::string_view path,
                         std::uint64_t processed, std::uint64_t total) {
    if (!shm) return;
    const std::lock_guard lock(shm->mutex);
    shm->progress.update_scan(std::filesystem::path(std::string(path)), processed, total);
}

std::uint8_t ext_order(std::string_view path) {
    const auto ext = utils::final_extension(path);
    if (!ext) return 5;
    // Called for every comparison of a batch's sort: no copies. The names are ASCII,
    // so a match is valid UTF-8 already.
    const auto is = [&](std::string_view name) {
        // The four-iterator form also compares lengths, so "ph" does not match "php". Only the
        // path's side is lowered, so the names passed in must be lower case.
        return std::equal(ext->begin(), ext->end(), name.begin(), name.end(), [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        });
    };
    if (is("php") || is("php5") || is("php7") || is("phtml")) return 0;
    if (is("js")) return 1;
    if (is("htm") || is("html")) return 2;
    if (is("css")) return 3;
    return utils::is_valid_utf8(*ext) ? 4 : 5;
}

void order_by_file_type(std::vector<std::string>& batch) {
    constexpr std::size_t KEYS = 6;
    std::vector<std::uint8_t> keys;
    keys.reserve(batch.size());
    // A counting sort: each key is counted one slot higher, so the running sums leave in start[k]
    // the number of paths with a smaller key. Keys 4, 0, 4 give start[0] = 0 and start[4] = 1, and
    // the paths land at 1, 0 and 2.
    std::array<std::size_t, KEYS + 1> start{};
    for (const auto& path : batch) {
        keys.push_back(ext_order(path));
        ++start[keys.back() + 1];
    }
    for (std::size_t k = 1; k <= KEYS; ++k) start[k] += start[k - 1];
    std::vector<std::string> ordered(batch.size());
    // Going through the batch in listed order and advancing the slot after each use keeps equal
    // keys in order.
    for (std::size_t i = 0; i < batch.size(); ++i) ordered[start[keys[i]]++] = std::move(batch[i]);
    batch = std::move(ordered);
}

std::optional<std::string> walk_step(const finder::Finder& finder, std::string path, const struct stat& st) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (finder.record(path, size, st.st_uid, false, true)) return path;
    // Both tests must hold, so a file that would be refused whatever its owner is not counted.
    if (finder.filter.should_skip_by_owner(path, st.st_uid) && finder.is_candidate_apart_from_owner(path, size)) {
        finder.owner_pruned->fetch_add(1);
    }
    return std::nullopt;
}

namespace {

std::expected<finder::FileEntry, result::ScanError> entry_or_error(
    std::expected<finder::FileEntry, finder::Error> read) {
    if (read) return std::move(*read);
    std::string message = utils::os_error_text(read.error().os);
    // Logged before the return below moves the path and the message away.
    logging::warn(DISCOVERY_LOG_TARGET, "Failed to stat file {}: {}", utils::quoted(read.error().path), message);
    return std::unexpected(result::ScanError{std::move(read.error().path), std::move(message)});
}

}  // namespace

std::expected<finder::FileEntry, result::ScanError> batch_entry(std::string path) {
    return entry_or_error(finder::FileEntry::from_path(std::move(path), true));
}

std::optional<finder::FileEntry> batch_step(std::expected<finder::FileEntry, finder::Error> read,
                                            BatchProgress& sink) {
    auto entry = entry_or_error(std::move(read));
    if (entry) return std::move(*entry);
    // The path now lives in the list's element; the reference holds because nothing is appended
    // before its use.
    const result::ScanError& error = sink.errors.emplace_back(std::move(entry.error()));
    sink.count_processed(error.path);
    return std::nullopt;
}

std::optional<finder::FileEntry> batch_step(std::string path, BatchProgress& sink) {
    return batch_step(finder::FileEntry::from_path(std::move(path), true), sink);
}

void BatchProgress::count_processed(std::string_view path) {
    // fetch_add returns the old count, so adding 1 gives each caller its own ordinal: after 4
    // files, this one is 5.
    const std::uint64_t ordinal = processed.fetch_add(1) + 1;
    if (progress) progress->update_scan(path);
    update_shm_progress(shm, path, ordinal, total);
}

}  // namespace scanner
