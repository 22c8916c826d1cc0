#pragma once
// scanner::finder: which discovered files become scan candidates, and the records
// they become when their batch is scanned.
//  - Finder::record is the admission rule the directory walk and the listing apply
//    to every entry; with decision statistics attached it records one decision per
//    checker. It also collects ELF binaries too large even for the cloud hash lookup,
//    and the files that only their size keeps out, which the scan must name.
//  - FileEntry is one file of a batch, built from its metadata.
//
//   auto finder = Finder::create(std::move(filter));
//   if (finder.record(path, size, uid, false, true)) list.push(path);
//   for (auto& elf : finder.take_big_elf_files()) ...
//   for (auto& big : finder.take_too_big_files().files) ...
//
// Threads: a Finder is not changed after set-up; its list and counters are shared
// handles (copies of the Finder see the same ones), guarded by a mutex or atomic, so
// record() may be called from any thread. The decision-statistics mutex is held for
// the whole admission of one path, so the decisions of a path stay together.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "filters/filters.hpp"
#include "scanner/decision_stats.hpp"
#include "utils/display.hpp"
#include "utils/unique_fd.hpp"

namespace filters::vardex {
class VardexFilter;
}

namespace scanner::finder {

// Oversize ELF binaries kept for the report; later ones are only counted.
inline constexpr std::size_t BIG_ELF_LIST_CAP = 10000;

struct SharedDecisionStats {
    std::mutex mutex;
    decision_stats::DecisionStats stats;
};

struct BigElfList {
    std::mutex mutex;
    std::vector<std::string> paths;  // at most BIG_ELF_LIST_CAP
};

// Files above the maximum size that every other check admits, kept for the scan's
// errors; later ones are only counted.
inline constexpr std::size_t TOO_BIG_LIST_CAP = 10000;

struct TooBigFile {
    std::string path;
    std::uint64_t size = 0;
};

struct TooBigFiles {
    std::vector<TooBigFile> files;  // at most TOO_BIG_LIST_CAP, in the order found
    std::uint64_t unlisted = 0;     // found after the list was full
};

struct TooBigList {
    std::mutex mutex;
    TooBigFiles found;
};

// How an ELF binary above the filter's maximum size is treated.
enum class OversizeClass : std::uint8_t {
    None = 0,              // not an oversize ELF binary
    WithinCloudLimit = 1,  // admitted so that the scan can look its hash up
    AboveCloudLimit = 2,   // listed in big_elf_files, never admitted
};

// Why a file's metadata could not be read: its parent directory could not be opened
// or statx refused the file.
struct Error {
    enum class Kind : std::uint8_t { Stat };
    Kind kind = Kind::Stat;
    std::string path;
    std::error_code os;

    // "Failed to stat file \"/w/a.php\": No such file or directory (os error 2)".
    std::string to_string() const;
};

struct FileEntry {
    std::string path;  // raw bytes, as discovered
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;  // Unix seconds; 0 when unknown or before 1970
    std::uint64_t ctime = 0;  // birth time in Unix seconds; 0 when unknown or before 1970
    std::uint64_t inode = 0;
    std::uint64_t dev = 0;  // device of the file system; 0 when unknown
    // The inode change time (st_ctime) in Unix seconds, read with the rest of the
    // metadata; none when it was not read.
    std::optional<std::int64_t> status_change;
    std::shared_ptr<utils::UniqueFd> handle;  // read-only; null unless asked for
    std::uint32_t uid = 0;

    // `open_now` opens the file read-only without following a final symbolic link;
    // the error is that of the open. A plain stat carries no birth time: ctime is 0.
    static std::expected<FileEntry, std::error_code> from_metadata(std::string path, const struct stat& st,
                                                                   bool open_now);
    static std::expected<FileEntry, std::error_code> from_metadata(std::string path, const struct statx& stx,
                                                                   bool open_now);
    // Reads the metadata (birth time included), following a final symbolic link when
    // `follow`, and builds the entry without opening the file.
    static std::expected<FileEntry, Error> from_path(std::string path, bool follow);
};

struct Finder {
    // Absent disables the oversize-ELF handling.
    std::optional<std::uint64_t> cloud_elf_limit;
    filters::FileFilter filter;
    std::shared_ptr<std::atomic<std::uint64_t>> owner_pruned;
    std::shared_ptr<BigElfList> big_elf_files;
    std::shared_ptr<std::atomic<std::uint64_t>> big_elf_unlisted;
    std::shared_ptr<TooBigList> too_big_files;
    // Null when decision statistics are off.
    std::shared_ptr<SharedDecisionStats> decision_stats;
    // Consulted by record() only while decision statistics are on.
    std::shared_ptr<const filters::vardex::VardexFilter> vardex_filter;

    static Finder create(filters::FileFilter filter);
    Finder with_decision_stats(std::shared_ptr<SharedDecisionStats> stats,
                               std::shared_ptr<const filters::vardex::VardexFilter> vardex) &&;

    // Reads at most 18 bytes, and only of files above the maximum size that pass the
    // other filter checks. Any failure to read the file gives None.
    OversizeClass classify_oversize_elf(std::string_view path, std::uint64_t size) const;
    // True when the file is admitted as a scan candidate. A regular file refused for
    // being above the maximum size alone (no other check, the owner check included,
    // refuses it, and it is no oversize ELF binary) is noted as too big.
    bool record(std::string_view path, std::uint64_t size, std::uint32_t uid, bool is_dir,
                bool is_regular_file) const;
    // Adds a file to the too-big list, or counts it once the list is full.
    void note_too_big(std::string_view path, std::uint64_t size) const;
    // Hands the too-big files over, leaving the list empty; warns when files went
    // unlisted.
    TooBigFiles take_too_big_files() const;
    // Whether the file passes everything but the owner check: what owner_pruned counts.
    bool is_candidate_apart_from_owner(std::string_view path, std::uint64_t size) const;
    // Hands the list over, leaving it empty; warns when binaries went unlisted.
    std::vector<std::string> take_big_elf_files() const;
};

}  // namespace scanner::finder

template <>
struct fmt::formatter<scanner::finder::Error> : utils::DisplayFormatter {
    auto format(const scanner::finder::Error& e, format_context& ctx) const { return write(e.to_string(), ctx); }
};
