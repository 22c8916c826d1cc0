#pragma once
// scanner::scan_list: the list of discovered paths between discovery and the batch
// loop. Paths stay in memory up to a byte budget; beyond it they go, in push order,
// to an anonymous file (no name on disk) on a disk-backed file system and only
// counters stay in memory. `into_batches` then hands everything back in push order,
// a batch at a time.
//
//   auto list = ScanList::create(scanner::scan_list_spill_dirs(json, csv, cache, config.tmpdir),
//                                config.memory_limit, config.scan_list_budget);
//   for (...) list.push(std::move(path));
//   auto batches = std::move(list).into_batches(batch_size);  // or an error
//   while (auto batch = batches->next()) scan(*batch);
//   if (batches->failure()) ...;  // the spilled paths after it were never handed out
//
// Every failure of the disk route is logged and falls back to memory; pushing never
// fails. A ScanList and its ScanListBatches are owned by one thread at a time.
//
// Spill file format: no header, no trailer; one record per path, the raw path bytes
// followed by one 00 byte. The record count is known only from `spilled`. A path that
// itself holds a 00 byte could not be told apart from two records, so such a path is
// never written: it stays in memory and comes back after the spilled records.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "utils/error.hpp"
#include "utils/unique_fd.hpp"

namespace scanner::scan_list {

inline constexpr std::uint64_t DEFAULT_MEM_BUDGET = 64ULL << 20;
// What a path costs in memory beyond its bytes (the string's own header).
inline constexpr std::uint64_t PATH_OVERHEAD_BYTES = 24;
inline constexpr std::size_t SPILL_BUFFER_BYTES = 256 * 1024;
// A spill directory must have this much free to be chosen...
inline constexpr std::uint64_t MIN_FREE_TO_START = 1ULL << 30;
// ...and spilling stops when less than this is left, checked once per interval.
inline constexpr std::uint64_t MIN_FREE_WHILE_SPILLING = 256ULL << 20;
inline constexpr std::uint64_t SPACE_CHECK_INTERVAL = 1ULL << 20;

inline constexpr long TMPFS_MAGIC = 0x01021994;
inline constexpr long RAMFS_MAGIC = 0x858458F6;

// `variable` (MALVEX_SCANLIST_MEM_BUDGET as the scan's configuration took it) in bytes:
// surrounding white space removed, an optional leading "+", decimal digits fitting in
// 64 bits; 0 is allowed. Unset, not UTF-8 or anything else: DEFAULT_MEM_BUDGET.
std::uint64_t mem_budget(const std::optional<std::string>& variable);

// The list may hold at most this fraction (1/N) of the process memory budget in
// memory: a path costs more than it is accounted for (its slot in the vector, the
// vector's spare room and its copy while it grows), and the engines and the scan of
// the files need the rest.
inline constexpr std::uint64_t PROCESS_BUDGET_SHARE = 4;
// A process without a memory budget.
inline constexpr std::uint64_t UNLIMITED_PROCESS_BUDGET = std::numeric_limits<std::uint64_t>::max();

// mem_budget(variable), but never more than a PROCESS_BUDGET_SHARE-th of
// `process_budget` (the whole budget in bytes, or UNLIMITED_PROCESS_BUDGET for none).
// The variable can lower the budget, never raise it above that share.
std::uint64_t mem_budget(const std::optional<std::string>& variable, std::uint64_t process_budget);

enum class FsKind : std::uint8_t { DiskBacked = 0, MemoryBacked = 1, Unknown = 2 };

struct FsFacts {
    // Bytes available to unprivileged users; saturates at the 64-bit maximum.
    std::uint64_t free_bytes = 0;
    FsKind kind = FsKind::Unknown;
};

// Free space and kind of the file system holding `dir`. Unknown (free 0) when the
// query fails or the path holds a 00 byte. tmpfs and ramfs are memory-backed.
FsFacts fs_facts(const std::filesystem::path& dir);

// Why bytes did not reach the spill file. The display text is the system's text for
// `os`; the caller's message says which step of the spill failed.
struct Error {
    enum class Kind : std::uint8_t { SpillWrite };
    Kind kind = Kind::SpillWrite;
    std::error_code os;

    // "No space left on device (os error 28)".
    std::string to_string() const;
};

// Write side of the spill file: a 256 KiB buffer over the descriptor. On a failed
// write the bytes not yet written stay buffered in order, so what reaches the file
// is always a prefix of what was written to the writer.
struct SpillWriter {
    utils::UniqueFd fd;
    std::string buffer;

    explicit SpillWriter(utils::UniqueFd file);
    // One record: the bytes and the 00 terminator. `bytes` must not hold a 00.
    std::expected<void, Error> write_record(std::string_view bytes);
    std::expected<void, Error> flush();

private:
    std::expected<void, Error> write(std::string_view bytes);
};

// Read side: a 256 KiB buffer over the descriptor.
struct SpillReader {
    utils::UniqueFd fd;
    std::string buffer;
    std::size_t pos = 0;
    std::size_t len = 0;

    explicit SpillReader(utils::UniqueFd file);
    // The next record without its 00; nothing at the end of the file before any byte.
    // The error text is the system's error, or "truncated final record of {} byte(s)"
    // for bytes at the end without a terminator.
    std::expected<std::optional<std::string>, std::string> read_record();
};

// Hands out the scan list's paths in push order, batch by batch: the spilled records
// first, then the paths kept in memory. A read-back failure ends the spilled part
// (logged, kept in `failure`); the in-memory paths still follow.
class ScanListBatches {
public:
    // The next batch of at most `batch_size` paths; nothing once all are handed out.
    std::optional<std::vector<std::string>> next();

    // The first read-back failure; read it after the last batch.
    const std::optional<std::string>& failure() const { return failure_; }

    // For tests: batches over an already written spill file (read from its current
    // offset) holding `records` records, followed by `in_memory`.
    static ScanListBatches from_spill_file(utils::UniqueFd file, std::uint64_t records,
                                           std::vector<std::string> in_memory,
                                           std::uint64_t batch_size);

private:
    friend struct ScanList;
    ScanListBatches() = default;
    void fail(std::string text);

    std::optional<std::string> failure_;
    std::optional<SpillReader> reader_;  // present while the file is being read
    std::vector<std::string> in_memory_;
    std::size_t next_in_memory_ = 0;
    std::uint64_t remaining_spilled_ = 0;
    std::uint64_t batch_size_ = 1;
};

// Fields are public so the discovery loop's state can be inspected; only `push` and
// `into_batches` are meant to change them.
struct ScanList {
    std::vector<std::string> paths;  // in memory, push order
    std::vector<std::filesystem::path> spill_dirs;  // candidates, preferred first
    std::optional<SpillWriter> writer;  // present while spilling
    std::optional<std::filesystem::path> spill_dir;
    std::optional<std::string> last_spilled;
    std::uint64_t mem_bytes = 0;  // sum over `paths` of length + PATH_OVERHEAD_BYTES
    std::uint64_t budget = DEFAULT_MEM_BUDGET;
    std::uint64_t spilled = 0;  // records written to the spill file
    std::uint64_t since_space_check = 0;
    std::uint64_t pushed = 0;
    // Spilling stopped or failed for good; later paths stay in memory.
    bool spill_off = false;

    // Empty, with the budget from mem_budget(budget_variable, process_budget).
    static ScanList create(std::vector<std::filesystem::path> spill_dirs, std::uint64_t process_budget,
                           const std::optional<std::string>& budget_variable);

    // Never fails: disk problems are logged and the path stays in memory.
    void push(std::string path);

    // Ends the pushing phase. Fails only when the spill file cannot be flushed or
    // rewound. A batch size of 0 counts as 1.
    std::expected<ScanListBatches, utils::Error> into_batches(std::uint64_t batch_size) &&;

private:
    void start_spilling();
    std::optional<std::filesystem::path> choose_spill_dir() const;
};

}  // namespace scanner::scan_list

template <>
struct fmt::formatter<scanner::scan_list::Error> : utils::DisplayFormatter {
    auto format(const scanner::scan_list::Error& e, format_context& ctx) const { return write(e.to_string(), ctx); }
};

namespace scanner {

// Spill-directory candidates of a scan, in order: the parent directories of the JSON
// report, the CSV report and the re-scan cache directory (each when given and when
// it has a non-empty parent), then the system temporary directory (`tmpdir`, TMPDIR
// as the configuration took it, when set and not empty, else "/tmp"). A path equal,
// component by component, to one already listed is left out.
std::vector<std::filesystem::path> scan_list_spill_dirs(
    const std::optional<std::string>& json_report, const std::optional<std::string>& csv_report,
    const std::optional<std::string>& cache_dir, const std::optional<std::string>& tmpdir);

}  // namespace scanner
