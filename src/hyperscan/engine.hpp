#pragma once
// The prebuilt Hyperscan databases of one folder, loaded once and shared read-only by
// every scan worker:
//
//   auto loaded = hyperscan::engine::HyperscanEngine::load(folder);
//   if (!loaded) { /* I/O failure: run without Hyperscan */ }
//   else if (*loaded) {
//       auto engine = std::make_shared<const HyperscanEngine>(std::move(**loaded));
//       if (engine->php) {
//           auto id = engine->php->scan(content);   // first matching pattern id, if any
//       }
//   }
//
// Each database is an HsDb: the Hyperscan database (the file's bytes used in place from
// a copy in memory, or deserialised) and a pool of scratch spaces, so concurrent scans of one
// database neither share a scratch space nor allocate one per scan.
//
// Threads: HyperscanEngine and HsDb are immutable after loading apart from the scratch
// pool, which has its own mutex; every const member function may be called from any
// number of threads at once. <hs.h> stays out of this header: the Hyperscan handle
// types are only forward-declared.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/error.hpp"

struct hs_database;
struct hs_scratch;

namespace hyperscan::engine {

// The database files of a folder, in load order. Every one is optional.
inline constexpr std::string_view PHP_DB_FILE = "hs_php.db";
inline constexpr std::string_view JS_DB_FILE = "hs_js.db";
inline constexpr std::string_view SUS_DB_FILE = "hs_sus.db";
inline constexpr std::string_view CRON_DB_FILE = "hs_cron.db";
inline constexpr std::string_view COMBINED_DB_FILE = "hs_combined.db";
inline constexpr std::string_view SUSEXT_DB_FILE = "hs_susext.db";
inline constexpr std::string_view EARLY_FILTER_DB_FILE = "hs_early_filter.db";
inline constexpr std::string_view VERSION_FILE = "version.txt";

// The kinds of database, indexed like DB_FILE_NAMES (load order).
enum class DbKind : std::uint8_t { Php, Js, Sus, Cron, Combined, Susext, EarlyFilter };
inline constexpr std::size_t DB_KIND_COUNT = 7;
inline constexpr std::array<std::string_view, DB_KIND_COUNT> DB_FILE_NAMES = {
    PHP_DB_FILE, JS_DB_FILE, SUS_DB_FILE, CRON_DB_FILE, COMBINED_DB_FILE, SUSEXT_DB_FILE, EARLY_FILTER_DB_FILE,
};
constexpr std::string_view db_file_name(DbKind kind) { return DB_FILE_NAMES[static_cast<std::size_t>(kind)]; }

// Files shorter than this go straight to deserialisation; longer ones are first tried
// as a database in Hyperscan's in-memory layout, used in place from a copy in memory.
inline constexpr std::size_t MMAP_MIN_SIZE = 24;

// Hyperscan's result codes that callers branch on.
inline constexpr int HS_RESULT_SUCCESS = 0;
inline constexpr int HS_RESULT_INVALID = -1;
inline constexpr int HS_RESULT_SCAN_TERMINATED = -3;

struct HsDatabaseDeleter {
    void operator()(hs_database* db) const noexcept;
};
struct HsScratchDeleter {
    void operator()(hs_scratch* scratch) const noexcept;
};
using HsDatabasePtr = std::unique_ptr<hs_database, HsDatabaseDeleter>;

// Sole owner of one Hyperscan scratch space (freed on destruction). Movable only.
// A scratch space serves one scan at a time.
struct ScratchWrapper {
    std::unique_ptr<hs_scratch, HsScratchDeleter> scratch;

    hs_scratch* get() const { return scratch.get(); }
};

// A read-only anonymous mapping that holds a copy of a whole file, so that nothing done
// to the file later reaches it; unmapped on destruction.
class Mmap {
public:
    Mmap() = default;
    Mmap(void* addr, std::size_t length) : addr_(addr), length_(length) {}
    Mmap(const Mmap&) = delete;
    Mmap& operator=(const Mmap&) = delete;
    Mmap(Mmap&& other) noexcept;
    Mmap& operator=(Mmap&& other) noexcept;
    ~Mmap();

    const std::byte* data() const { return static_cast<const std::byte*>(addr_); }
    std::size_t size() const { return length_; }

private:
    void* addr_ = nullptr;
    std::size_t length_ = 0;
};

// Mmap when the file's bytes are used in place as the database; empty when it was
// deserialised.
using DbStorage = std::variant<std::monostate, Mmap>;

// Why a scan did not run to its end.
struct ScanError {
    enum class Kind : std::uint8_t {
        NoScratch,  // no scratch space could be had (already logged as a warning)
        TooLarge,   // the buffer does not fit Hyperscan's 32-bit length
        Hyperscan,  // hs_scan returned an error; `code` holds it
    };
    Kind kind;
    int code = 0;  // Hyperscan's result code for Kind::Hyperscan

    // "no scratch space", "the data does not fit a 32-bit length", "error {code}".
    std::string to_string() const;
};

// How a scan that ran ended.
enum class ScanEnd : std::uint8_t {
    Completed,  // the whole buffer was scanned
    Stopped,    // a match handler asked to stop
};

// Hyperscan's own match-handler form (match_event_handler): pattern id, start and end
// offsets, flags (unused by Hyperscan today), the context passed to the scan. Return
// non-zero to stop the scan.
using RawMatchHandler = int (*)(unsigned int id, unsigned long long from, unsigned long long to, unsigned int flags,
                                void* context);

// Called for every match reported; return true to stop the scan. Handlers run inside
// Hyperscan's C code and must not throw.
using MatchHandler = std::function<bool(unsigned int id, unsigned long long from, unsigned long long to)>;

// The state of one any-match scan (HsDb::scan), written by match_callback.
struct AnyMatchState {
    std::uint32_t pattern_id = 0;
    bool matched = false;
};

// Stores the id into the AnyMatchState `context`, sets its hit flag and returns 1,
// which stops the scan at the first match.
int match_callback(unsigned int id, unsigned long long from, unsigned long long to, unsigned int flags,
                   void* context);

// One loaded database with its scratch pool. Movable (while nobody scans with it), not
// copyable; normally held as std::shared_ptr<const HsDb>.
// Drop order: pooled scratch spaces, then the owned database, then the mapping.
struct HsDb {
    struct ScratchPool {
        std::mutex mutex;
        std::vector<ScratchWrapper> free;  // guarded by mutex; last in, first out
    };

    // Members are declared in reverse drop order: destruction runs bottom-up.
    std::filesystem::path source;      // the file it was loaded from, for messages
    DbStorage storage;                 // the mapping, when `db` points into it
    HsDatabasePtr owned_db;            // the deserialised database, when there is no mapping
    const hs_database* db = nullptr;   // the handle every Hyperscan call gets
    std::unique_ptr<ScratchPool> scratch_pool = std::make_unique<ScratchPool>();

    // Loads one database file. Nothing (after a message) for a missing, empty or
    // undecodable file, or one whose database Hyperscan refuses to scan with here: a
    // database not compiled for block mode, or for another platform, is refused with
    // the warning "Hyperscan database {} cannot be used for block-mode scanning,
    // skipping load: {reason}" (the quoted path), as if the file were missing;
    // an error (over the system error) when the file exists but cannot be opened, its
    // metadata read, mapped or read: "Failed to open {}", "Failed to read metadata
    // for {}", "Failed to mmap {}", "Failed to read {}" (the path).
    static std::expected<std::optional<HsDb>, utils::Error> load_from_file(const std::filesystem::path& path);

    // hs_database_info for `database` (e.g. "Version: 5.4.0 Features: ... Mode: BLOCK"),
    // decoded lossily; nothing when Hyperscan fails or gives no text.
    static std::optional<std::string> info(const hs_database* database);

    // A scratch space for one scan: the most recently returned one from the pool, else
    // a new one (alloc_scratch). Nothing after a warning when Hyperscan cannot make one.
    std::optional<ScratchWrapper> get_scratch() const;
    // Puts a scratch space back for the next scan.
    void return_scratch(ScratchWrapper scratch) const;
    // A new scratch space for `db`, or nothing after the warning "Failed to allocate
    // hyperscan scratch: error {} (...)".
    std::optional<ScratchWrapper> alloc_scratch() const;

    // Any-match scan: the id of the first pattern Hyperscan reports, or nothing (no
    // match, or a scan that did not run: no scratch space or a Hyperscan error, with
    // the warning "hs_scan with {} did not run: {why}"). Callers that must tell a
    // miss from a failure use scan_raw.
    std::optional<std::uint32_t> scan(std::string_view data) const;

    // One hs_scan over `data` with a pooled scratch space and the caller's handler and
    // context; nothing is logged here except a scratch failure, so callers word their
    // own messages. Success tells whether a handler stopped the scan.
    std::expected<ScanEnd, ScanError> scan_raw(std::string_view data, RawMatchHandler handler, void* context) const;
    // The same with a std::function handler (true from it stops the scan).
    std::expected<ScanEnd, ScanError> scan_with(std::string_view data, const MatchHandler& on_match) const;

    // Whether the file's bytes are used in place (from their copy in memory).
    bool is_mapped() const { return std::holds_alternative<Mmap>(storage); }
    // Scratch spaces waiting in the pool now (for tests and diagnostics).
    std::size_t pooled_scratch_count() const;
};

// The databases of one folder plus its version text.
struct HyperscanEngine {
    std::string version;  // trimmed content of version.txt; empty when absent or not UTF-8
    std::shared_ptr<const HsDb> php;
    std::shared_ptr<const HsDb> js;
    std::shared_ptr<const HsDb> sus;
    std::shared_ptr<const HsDb> cron;
    std::shared_ptr<const HsDb> combined;      // php + js + sus in one ("single-scan mode")
    std::shared_ptr<const HsDb> susext;        // the extended-suspicious check
    std::shared_ptr<const HsDb> early_filter;  // loaded and reported only

    // Loads the folder. Nothing (after a warning) when the folder does not exist or
    // none of php, js, sus and cron loaded; an error when a database file exists but
    // cannot be opened, its metadata read, mapped or read (see HsDb::load_from_file).
    static std::expected<std::optional<HyperscanEngine>, utils::Error> load(const std::filesystem::path& folder);

    // The database of a kind (null when absent).
    const std::shared_ptr<const HsDb>& database(DbKind kind) const;
};

// hs_version(): the library's constant version text.
std::string_view hs_library_version();

}  // namespace hyperscan::engine
