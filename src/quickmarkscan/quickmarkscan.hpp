#pragma once
// quickmarkscan: the re-scan cache, which lets a repeated scan of one account skip
// files that have not changed since an earlier scan judged them.
//  - QuickmarkAccountScan is one scan's use of the cache: open() once, then per
//    batch check_file_with_meta() for every file, preserve_cached() for files whose
//    cached verdict is replayed, record_result() for files that were scanned, and
//    finish() once after the last batch.
//  - Records live in the stores of quickmarkscan::storage, keyed by
//    quickmarkscan::key; what a record means for a file is quickmarkscan::actions.
//
//   auto cache = QuickmarkAccountScan::open(std::move(config));
//   auto check = cache->check_file_with_meta(path, inode, changed, size);
//   if (check && !check->needs_scan) ... replay check->record, preserve_cached
//   cache->record_result(path, Verdict::RX_GOOD, sha256, "", "");
//   auto summary = std::move(*cache).finish();
//
// A file is taken as unchanged without reading it only when neither the change
// time the caller gives nor the file's inode change time (st_ctime, which a user
// cannot set back) is later than the record's judgement.
//
// Threads: one account scan per scan, used by the thread that runs the batches;
// only read_ahead may run elsewhere, while that thread waits.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "quickmarkscan/actions.hpp"
#include "quickmarkscan/error.hpp"
#include "quickmarkscan/record.hpp"
#include "quickmarkscan/scan_config.hpp"
#include "quickmarkscan/storage.hpp"
#include "quickmarkscan/verdict.hpp"

namespace quickmarkscan {

struct CheckOutcome {
    bool needs_scan = true;  // false only for Action::Skip
    std::optional<record::QuickmarkScanRecord> record;
};

// A file's content digest as a check hashes it: at most the hash cap + 1 bytes.
struct ContentDigest {
    record::Sha256 digest{};
    std::uint64_t bytes_read = 0;
};

// What check_file_with_meta reads for one file, read beforehand (read_ahead) so that
// the reads of many files can run at once.
struct ReadAhead {
    std::int64_t key = 0;
    storage::StoredValues values;
    // The file hashed, when the check will hash it (or the failure to).
    std::optional<std::expected<ContentDigest, Error>> content;
};

// A file whose store values read_ahead reads.
struct FileRef {
    std::string_view path;
    std::uint64_t inode = 0;
    // The arguments its check_file_with_meta will be given: with them, a file that
    // the check would hash (no record it may take as unchanged) is hashed ahead too.
    struct Check {
        std::uint64_t latest_change = 0;
        std::uint64_t size = 0;
        std::optional<std::int64_t> status_change;
    };
    std::optional<Check> check;
};

struct QuickmarkScanSummary {
    actions::ActionStats stats;
    std::uint64_t skipped = 0;    // skip decisions
    std::uint64_t rescanned = 0;  // rescan + recalc decisions
    std::uint64_t lookups = 0;
    std::uint64_t writes = 0;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t recovered_hits = 0;
};

class QuickmarkAccountScan {
public:
    // Fails with the store's error; ErrorKind::Busy when another scan holds the
    // directory. Either way the caller scans without the cache.
    static std::expected<QuickmarkAccountScan, Error> open(config::QuickmarkScanConfig config);

    // `path` is raw bytes; `latest_change` is Unix seconds (0: unknown, never the
    // fast path). `status_change` is the file's inode change time when the caller has
    // just read it with the rest of the metadata; without it the file is stat-ed for
    // it. Fails only when the file has to be hashed and cannot be read.
    // `ahead`, when given, is what read_ahead gave for this path and inode: the
    // answer, the counts and the log lines are those of a check without it.
    std::expected<CheckOutcome, Error> check_file_with_meta(std::string_view path, std::uint64_t inode,
                                                            std::uint64_t latest_change, std::uint64_t size,
                                                            std::optional<std::int64_t> status_change = std::nullopt,
                                                            const ReadAhead* ahead = nullptr);

    // The stores' values for the file at `path` with `inode`, for a later
    // check_file_with_meta of it. Any number of threads may call it at once while
    // the thread that runs the batches waits for them.
    ReadAhead read_ahead(std::string_view path, std::uint64_t inode) const;
    // The same for each of `files` into `out` (as many), the stores read in one pass
    // in key order: what each read_ahead of one file gives.
    void read_ahead(std::span<const FileRef> files, std::span<ReadAhead> out) const;

    // A new record for a file that was scanned, timestamped now.
    std::expected<void, Error> record_result(std::string_view path, verdict::Verdict verdict,
                                             const record::Sha256& sha256, std::string_view signature,
                                             std::string_view snippet);

    // Carries a replayed record into the new store; its timestamp stays that of the
    // first judgement.
    std::expected<void, Error> preserve_cached(std::string_view path, const record::QuickmarkScanRecord& record);
    // The same for a caller that has just read the file's inode (following links).
    std::expected<void, Error> preserve_cached(std::string_view path, std::uint64_t inode,
                                               const record::QuickmarkScanRecord& record);

    std::expected<QuickmarkScanSummary, Error> finish() &&;

    const actions::ActionStats& stats() const { return stats_; }
    const config::QuickmarkScanConfig& config() const { return config_; }

private:
    QuickmarkAccountScan(storage::QuickmarkScanStorage storage, config::QuickmarkScanConfig config)
        : storage_(std::move(storage)), config_(std::move(config)) {}

    storage::QuickmarkScanStorage storage_;
    config::QuickmarkScanConfig config_;
    actions::ActionStats stats_;
};

}  // namespace quickmarkscan
