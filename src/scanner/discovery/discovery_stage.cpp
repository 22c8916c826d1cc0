#include "scanner/discovery/discovery_stage.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "scanner/log_target.hpp"
#include "progress/progress.hpp"
#include "scanner/config.hpp"
#include "scanner/discovery/batch_steps.hpp"
#include "scanner/io_pacer.hpp"
#include "scanner/discovery/listing.hpp"
#include "scanner/path_at.hpp"
#include "scanner/discovery/scan_list.hpp"
#include "scanner/scanner.hpp"
#include "scanner/file_records.hpp"
#include "scanner/discovery/walk.hpp"
#include "scanner/file_helpers.hpp"
#include "base/state_tracker.hpp"
#include "utils/digest.hpp"
#include "utils/error.hpp"
#include "utils/stop.hpp"
#include "utils/text.hpp"
#include "whitelist/whitelist_db.hpp"

namespace scanner {

namespace {

constexpr std::uint64_t PROGRESS_EVERY = 1024;
constexpr std::uint64_t PACE_EVERY = 512;
// Metadata readers beside the walk of a scan on several threads. They list
// directories and read metadata ahead, but the walk hands files on serially; more
// readers than this only wait on it.
constexpr std::size_t MAX_WALK_READ_AHEAD = 3;

// What the readers may hold, at most: a share of the process budget beside the scan
// list's, so that listing ahead never ends a scan the walk alone would finish.
constexpr std::uint64_t WALK_READ_AHEAD_SHARE = 16;

std::size_t walk_read_ahead_bytes(const config::ScanConfig& config) {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(walk::DEFAULT_READ_AHEAD_BYTES, config.memory_limit / WALK_READ_AHEAD_SHARE));
}

// The walk's own listings on its way down keep to half that share.
std::size_t walk_listing_bytes(const config::ScanConfig& config) {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(walk::DEFAULT_LISTING_BYTES, config.memory_limit / WALK_READ_AHEAD_SHARE / 2));
}

// One reader fewer than the scan's threads, up to the cap: a scan on one thread
// walks on that thread alone.
std::size_t walk_read_ahead_threads(const config::ScanConfig& config) {
    const std::size_t threads = config::scan_thread_count(config);
    return std::min(threads == 0 ? 0 : threads - 1, MAX_WALK_READ_AHEAD);
}

using detection::Detection;
using detection::DetectionCategory;

void report_list(DiscoveryInputs& in, std::uint64_t count, std::string_view path) {
    const std::filesystem::path shown{std::string(path)};
    in.progress.update_list(count, shown);
    if (in.shm) {
        const std::lock_guard lock(in.shm->mutex);
        in.shm->progress.update_list(count, shown);
    }
}

// Whether the listed file passes the size and name checks of the file filter. A file
// whose metadata cannot be read now is left for the batch step to report; one that
// only its size keeps out is noted as too big.
bool listing_filter_keeps(const finder::Finder& finder, const filters::FileFilter& filter, const std::string& path) {
    const auto at = path_at::resolve(path);
    struct stat st {};
    if (!at || ::fstatat(at->dirfd(), at->name.c_str(), &st, 0) != 0) return true;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const auto size_reason = filter.size_reason(size);
    if (!size_reason) return !filter.non_size_reason(path);
    if (*size_reason == filters::SkipReason::TooBig && !filter.non_size_reason(path)) finder.note_too_big(path, size);
    return false;
}

// How many names the listing's set of names already given may hold: half as many
// bytes as the scan list keeps in memory before it spills, and never so few that a
// small budget turns the check off.
std::size_t seen_paths_capacity(const scan_list::ScanList& list) {
    constexpr std::uint64_t MIN_ENTRIES = 64 * 1024;
    const std::uint64_t entries = list.budget / 2 / listing::SeenPaths::ENTRY_BYTES;
    return static_cast<std::size_t>(std::min<std::uint64_t>(std::max(entries, MIN_ENTRIES), SIZE_MAX));
}

// Each listed path goes on as it is read, so that the listing costs no memory beyond
// the scan list's own budget and the set of names already given.
std::expected<void, utils::Error> discover_from_listing(const Scanner& scanner, const std::filesystem::path& listing,
                                                        DiscoveryInputs& in, std::uint64_t& excluded) {
    const config::ScanConfig& config = *scanner.config;
    // With a re-scan cache the cache decides about every listed file, filtered or not.
    const bool filtered = !(config.quickmark_account_scan_dir && config.cloud_token);
    listing::SeenPaths seen(seen_paths_capacity(in.list));
    std::uint64_t repeated = 0;
    std::uint64_t collected = 0;
    std::uint64_t dropped = 0;
    auto stats = listing::read_listing(listing.native(), config.encode_b64_filenames, [&](std::string path) {
        // A file named twice is scanned, and reported, once.
        if (!seen.first_time(path)) {
            ++repeated;
            return;
        }
        ++collected;
        if (filtered && !listing_filter_keeps(scanner.finder, scanner.file_filter, path)) {
            ++dropped;
            return;
        }
        admit_discovered(scanner.vardex_filter, std::move(path), excluded, in.list);
    });
    if (!stats) {
        logging::warn(LOG_TARGET, "Failed to read listing file: {}", stats.error());
        return std::unexpected(std::move(stats.error()));
    }
    if (repeated != 0) {
        logging::info(LOG_TARGET, "Listing named {} path(s) again; each file is scanned once", repeated);
    }
    if (seen.restarts() != 0) {
        logging::info(LOG_TARGET,
                      "Listing names more than {} distinct files: a name listed again after that many others "
                      "is scanned again",
                      seen_paths_capacity(in.list));
    }
    if (dropped != 0) {
        logging::info(LOG_TARGET, "FileFilter dropped {} of {} listing files (size/excludes/extension)", dropped,
                      collected);
    }
    return {};
}

// Walks one root. What the walk could not read becomes an error of the scan, so that
// an incomplete scan never reads as a clean one. False when the root itself could
// not be walked at all; `failure` then holds why.
bool walk_root(const Scanner& scanner, const std::filesystem::path& root, DiscoveryInputs& in,
               std::uint64_t& accepted, std::uint64_t& excluded, result::ScanResult& result,
               std::string& failure) {
    const finder::Finder& finder = scanner.finder;
    std::string first_error;
    const walk::WalkOptions options{
        .follow_symlinks = finder.filter.follow_symlinks,
        .prune_entries = &finder.filter.exclude_globs,
        .prune_dirs = finder.filter.skip_dir_globs.empty() ? nullptr : &finder.filter.skip_dir_globs,
        .on_error =
            [&](std::string_view path, std::string_view message) {
                logging::warn(LOG_TARGET, "{}", message);
                if (first_error.empty()) first_error = message;
                result.errors.push_back({std::string(path), std::string(message)});
            },
        .interrupted = utils::stop::requested,
        .read_ahead_threads = walk_read_ahead_threads(*scanner.config),
        .read_ahead_bytes = walk_read_ahead_bytes(*scanner.config),
        .listing_bytes = walk_listing_bytes(*scanner.config),
    };
    const auto counts = walk::walk_regular_files(root.native(), options, [&](std::string_view path, const struct stat& st) {
        auto admitted = walk_step(finder, std::string(path), st);
        if (!admitted) return;
        ++accepted;
        if (accepted % PROGRESS_EVERY == 0) report_list(in, accepted, *admitted);
        admit_discovered(scanner.vardex_filter, std::move(*admitted), excluded, in.list);
        if (accepted % PACE_EVERY == 0) in.pacer.pace();
    });
    if (counts.files == 0 && counts.dirs == 0 && !first_error.empty()) {
        failure = std::move(first_error);
        return false;
    }
    return true;
}

// Fails when no root could be walked at all: nothing was looked at, and the scan
// must not end as a clean one.
std::expected<void, utils::Error> discover_by_walking(const Scanner& scanner, DiscoveryInputs& in,
                                                      std::uint64_t& excluded, result::ScanResult& result) {
    std::uint64_t accepted = 0;
    std::string failure;
    if (scanner.scan_paths.size() > 1) {
        logging::info(LOG_TARGET, "Discovering files in {} directories (from glob {})", scanner.scan_paths.size(),
                      utils::quoted(scanner.config->path.native()));
        bool any_walked = false;
        for (const auto& root : scanner.scan_paths) {
            logging::debug(LOG_TARGET, "Walking {}", utils::quoted(root.native()));
            std::string root_failure;
            if (walk_root(scanner, root, in, accepted, excluded, result, root_failure)) {
                any_walked = true;
            } else if (failure.empty()) {
                failure = std::move(root_failure);
            }
        }
        if (any_walked) return {};
        return std::unexpected(utils::Error(std::move(failure)));
    }
    const std::filesystem::path& root = scanner.scan_paths.empty() ? scanner.config->path : scanner.scan_paths.front();
    logging::info(LOG_TARGET, "Discovering files in {}", utils::quoted(root.native()));
    if (walk_root(scanner, root, in, accepted, excluded, result, failure)) return {};
    return std::unexpected(utils::Error(std::move(failure)));
}

// The finding for one oversize ELF binary, or nothing when it is skipped.
std::optional<Detection> oversize_elf_detection(const Scanner& scanner, const std::string& path,
                                                DetectionCategory category) {
    const std::string path_q = utils::quoted(path);
    auto entry = finder::FileEntry::from_path(path, true);
    if (!entry) {
        logging::warn(LOG_TARGET, "Can't stat oversize ELF {}, skipping: {}", path_q, utils::os_error_text(entry.error().os));
        return std::nullopt;
    }
    // Refuses a link (unless links are followed), a FIFO or anything but the file the
    // metadata described.
    auto opened = scanner.open_file_entry(*entry);
    if (!opened) {
        logging::warn(LOG_TARGET, "Failed to read oversize ELF {}, skipping: {}", path_q, opened.error());
        return std::nullopt;
    }
    auto digests = utils::stream_sha256_sha1(std::move(*opened));
    if (!digests) {
        logging::warn(LOG_TARGET, "Failed to read oversize ELF {}, skipping: {}", path_q,
                      utils::os_error_text(digests.error()));
        return std::nullopt;
    }
    if (digests->bytes_read == 0) {
        logging::warn(LOG_TARGET, "Oversize ELF {} is empty", path_q);
        return std::nullopt;
    }
    if (scanner.whitelist && scanner.whitelist->db && scanner.whitelist->db->contains(digests->sha1_hex)) {
        logging::trace(LOG_TARGET, "Skipping oversize ELF {}: whitelisted by SKANVOR-WHITELIST.db (sha1: {})", path_q,
                       digests->sha1_hex);
        return std::nullopt;
    }
    Detection found;
    found.path = scanner.resolve_report_path(path).native();
    found.signature_name = "SMW-HEUR-ELF";
    found.sha256 = std::move(digests->sha256_hex);
    found.hash = std::move(digests->sha1_hex);
    found.size = digests->bytes_read;
    found.mtime = static_cast<std::int64_t>(entry->mtime);
    found.ctime = static_cast<std::int64_t>(entry->ctime);
    found.category = category;
    return found;
}

void report_oversize_elfs(const Scanner& scanner, DiscoveryInputs& in, std::uint64_t files_total,
                          result::ScanResult& result) {
    std::vector<std::string> big = scanner.finder.take_big_elf_files();
    if (scanner.vardex_filter) {
        const std::size_t before = big.size();
        std::erase_if(big, [&](const std::string& p) { return vardex_ignores(scanner.vardex_filter.get(), p); });
        if (const std::size_t dropped = before - big.size(); dropped != 0) {
            logging::info(LOG_TARGET, "Vardex filter: {} oversize ELF(s) excluded from reporting", dropped);
        }
    }
    if (big.empty()) return;

    std::optional<DetectionCategory> category;
    switch (scanner.config->elf_mode) {
        case config::ElfMode::Heuristics: category = DetectionCategory::PhpMalware; break;
        case config::ElfMode::HeuristicsSuspicious: category = DetectionCategory::Suspicious; break;
        case config::ElfMode::Off:
        case config::ElfMode::HeuristicsIgnore: break;
    }

    std::vector<Detection> findings;
    if (category) {
        for (const auto& path : big) {
            in.pacer.pace();
            report_list(in, files_total, path);
            auto found = oversize_elf_detection(scanner, path, *category);
            if (!found) continue;
            std::vector<Detection> one{std::move(*found)};
            auto ignored = scanner.extract_ignored(one);
            for (auto& d : one) findings.push_back(std::move(d));
            for (auto& d : ignored) findings.push_back(std::move(d));
        }
    }
    const auto reported = std::count_if(findings.begin(), findings.end(), [](const Detection& d) {
        return d.category != DetectionCategory::IgnoredByHash;
    });
    logging::info(LOG_TARGET,
                  "Oversize-ELF channel: {} of {} ELF binary(ies) above --cloudscan-max-elf-size reported as "
                  "SMW-HEUR-ELF without scanning",
                  reported, big.size());
    for (auto& d : findings) result.add_detection(std::move(d));
}

// The files that only their size kept out of the scan become errors of the scan, each
// warned about: a file padded past --size is named in the reports and counted as
// skipped, not passed over as if it were clean.
std::uint64_t report_too_big_files(const Scanner& scanner, result::ScanResult& result) {
    auto taken = scanner.finder.take_too_big_files();
    std::erase_if(taken.files,
                  [&](const finder::TooBigFile& f) { return vardex_ignores(scanner.vardex_filter.get(), f.path); });
    for (auto& f : taken.files) {
        result.errors.push_back(skipped_for_size(std::move(f.path), f.size, scanner.config->max_file_size));
    }
    const std::uint64_t skipped = taken.files.size() + taken.unlisted;
    result.skipped_size += skipped;
    return skipped;
}

}  // namespace

std::expected<std::uint64_t, utils::Error> run_discovery_stage(const Scanner& scanner, DiscoveryInputs& in,
                                                               result::ScanResult& result) {
    // The scan loop started the state; every way out of here ends it.
    struct EndState {
        ~EndState() { state_tracker::end_state(); }
    } end_state;

    const config::ScanConfig& config = *scanner.config;
    std::uint64_t excluded = 0;
    if (config.listing) {
        if (auto listed = discover_from_listing(scanner, *config.listing, in, excluded); !listed) {
            return std::unexpected(std::move(listed.error()));
        }
    } else if (auto walked = discover_by_walking(scanner, in, excluded, result); !walked) {
        return std::unexpected(std::move(walked.error()));
    }

    result.finder_time =
        std::chrono::duration_cast<result::Duration>(std::chrono::steady_clock::now() - in.started);
    const std::uint64_t files_total = in.list.pushed;
    logging::info(LOG_TARGET, "Found {} files to scan", files_total);
    result.total_files = files_total;

    if (in.decisions == DecisionRecords::Kept && scanner.finder.decision_stats) {
        decision_stats::DecisionStats taken;
        {
            const std::lock_guard lock(scanner.finder.decision_stats->mutex);
            taken = std::exchange(scanner.finder.decision_stats->stats, {});
        }
        result.decision_stats.merge(taken);
    }

    if (excluded != 0) logging::info(LOG_TARGET, "Vardex filter: {} files excluded from scanning", excluded);

    report_oversize_elfs(scanner, in, files_total, result);
    // Discovered, though not to be scanned.
    result.total_files += report_too_big_files(scanner, result);

    in.progress.total_files.store(files_total);
    const std::filesystem::path last =
        in.list.paths.empty() ? config.path : std::filesystem::path(in.list.paths.back());
    in.progress.flush_list_complete(files_total, last);
    if (in.shm) {
        const std::lock_guard lock(in.shm->mutex);
        in.shm->progress.update_list(files_total, last);
    }
    return files_total;
}

}  // namespace scanner
