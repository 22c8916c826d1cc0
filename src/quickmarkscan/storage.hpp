#pragma once
// quickmarkscan::storage: the on-disk stores of the re-scan cache, one directory
// per account:
//   version.txt  "1.0", written when missing, never read back
//   current/     records of the last completed scan (read only)
//   new/         records of the running scan (written only)
//   recovered/   the new/ store an interrupted scan left behind (read only)
// A scan never reads and writes the same store. finish() makes new/ the current
// store; a scan that ends without finish() leaves new/ behind and the next open()
// keeps it as recovered/ unless an existing recovered/ holds more records.
//
// While a QuickmarkScanStorage lives it holds an exclusive flock on the directory,
// so a second scan on the same directory cannot promote or delete the first one's
// live stores: its open() fails with ErrorKind::Busy and it runs without the cache.
//
// Threads: one thread at a time, but for read_values; nothing inside is locked.
// Full batches of puts are written to new/ on a writer thread of the storage's own,
// one batch at a time in the order they were put, while the caller goes on.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "quickmarkscan/error.hpp"
#include "quickmarkscan/record.hpp"
#include "quickmarkscan/scan_config.hpp"
#include "utils/unique_fd.hpp"

namespace leveldb {
class DB;
class WriteBatch;
}

namespace quickmarkscan::storage {

inline constexpr const char* VERSION_FILE = "version.txt";
inline constexpr const char* VERSION_TEXT = "1.0";
inline constexpr const char* CURRENT_DB = "current";
inline constexpr const char* NEW_DB = "new";
inline constexpr const char* RECOVERED_DB = "recovered";

struct StorageCounters {
    std::uint64_t lookups = 0;
    std::uint64_t writes = 0;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t recovered_hits = 0;
    bool operator==(const StorageCounters&) const = default;
};

// Fails (NotFound) only when the parent directory cannot be examined; a directory
// not owned by root or not of mode 700 is warned about and accepted.
std::expected<void, Error> validate_db_path(const std::filesystem::path& dir);

// Records in the store at `store`, opened without creating it; nothing when it is
// not a readable store (or its path is not UTF-8).
std::optional<std::uint64_t> leveldb_record_count(const std::filesystem::path& store);

// Renames `leftover` to `target` when it holds at least as many records, else (or
// when it is no readable store) removes it. Nothing to do without a leftover.
std::expected<void, Error> promote_leftover_if_more_complete(const std::filesystem::path& leftover,
                                                             const std::filesystem::path& target);

// The 8 little-endian bytes under which a record key is stored.
std::string key_bytes(std::int64_t key);

// The values stored under one key in recovered/ and current/, read ahead of get_old.
struct StoredValues {
    std::optional<std::string> recovered;
    std::optional<std::string> current;
};

class QuickmarkScanStorage {
public:
    static std::expected<QuickmarkScanStorage, Error> open(const config::QuickmarkScanConfig& config);

    QuickmarkScanStorage(QuickmarkScanStorage&&) noexcept;
    QuickmarkScanStorage& operator=(QuickmarkScanStorage&&) noexcept;
    ~QuickmarkScanStorage();

    // The record under `key`, recovered/ first, then current/. Values that do not
    // decode are passed over, and so is a record whose identity is not `expected`
    // (another file sharing the key); records without an identity are accepted.
    std::optional<record::QuickmarkScanRecord> get_old(
        std::int64_t key, const std::optional<record::RecordIdentity>& expected = std::nullopt);
    // The same on `values` that read_values gave for this key: the same answer, the
    // same counts and log lines, without reading the stores again.
    std::optional<record::QuickmarkScanRecord> get_old(std::int64_t key,
                                                       const std::optional<record::RecordIdentity>& expected,
                                                       const StoredValues& values);

    // The raw values under `key`, nothing decoded, logged or counted. Unlike every
    // other member it may run on several threads at once, alongside put() too; the
    // stores it reads are never written during a scan.
    StoredValues read_values(std::int64_t key) const;
    // The same for every key of `keys` into `out` (as many), each store read in one
    // pass in key order rather than key by key; duplicate keys are allowed.
    void read_values(std::span<const std::int64_t> keys, std::span<StoredValues> out) const;

    // Into new/; a later put of the same key replaces the value. Puts are written a
    // batch at a time (a rescan puts one record per file); the batch is handed to the
    // writer thread when full and written out by finish() and when the storage is
    // dropped, so an interrupted scan leaves every record it put. A batch is written
    // while the next one fills: a failed write fails the put that hands over the
    // batch after it (or finish()), and its records are not counted as writes.
    std::expected<void, Error> put(std::int64_t key, const record::QuickmarkScanRecord& record);
    // The same with the record's identity taken as `identity`, without a copy of it.
    std::expected<void, Error> put(std::int64_t key, const record::QuickmarkScanRecord& record,
                                   const std::optional<record::RecordIdentity>& identity);

    // Closes every store, removes recovered/ and current/, renames new/ to current/
    // and releases the directory lock, whatever the outcome.
    std::expected<StorageCounters, Error> finish() &&;

    bool has_current() const { return current_ != nullptr; }
    bool has_recovered() const { return recovered_ != nullptr; }
    const StorageCounters& counters() const { return counters_; }

private:
    struct Writer;

    QuickmarkScanStorage() = default;
    std::expected<void, Error> put_bytes(std::int64_t key, std::string_view value);
    // Hands the pending batch to the writer (written here when it has no thread) and
    // reports a write that failed since the last report.
    std::expected<void, Error> hand_over_pending();
    // Everything put so far written; a write that failed since the last report is
    // reported.
    std::expected<void, Error> write_pending();
    std::expected<void, Error> failed_write(std::optional<std::pair<std::string, std::uint64_t>> failure);
    std::optional<record::QuickmarkScanRecord> find_old(std::int64_t key,
                                                        const std::optional<record::RecordIdentity>& expected,
                                                        const StoredValues* read_ahead);

    utils::UniqueFd lock_;  // first, so that it is released after the stores close
    std::unique_ptr<leveldb::DB> current_;
    std::unique_ptr<leveldb::DB> recovered_;
    std::unique_ptr<leveldb::DB> new_;
    std::unique_ptr<leveldb::WriteBatch> pending_;  // puts not yet handed to the writer
    std::uint64_t pending_count_ = 0;
    std::filesystem::path db_dir_;
    StorageCounters counters_;
    std::string scratch_;  // a record's bytes on their way into pending_
    // After new_, so that its thread has stopped before new_ closes.
    std::unique_ptr<Writer> writer_;
};

}  // namespace quickmarkscan::storage
