#include "hyperscan/engine.hpp"

#include <fcntl.h>
#include <hs.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"
#include "utils/utils.hpp"

namespace hyperscan::engine {

namespace {

constexpr std::string_view LOG_TARGET = "hyperscan::engine";

static_assert(HS_RESULT_SUCCESS == HS_SUCCESS);
static_assert(HS_RESULT_INVALID == HS_INVALID);
static_assert(HS_RESULT_SCAN_TERMINATED == HS_SCAN_TERMINATED);

// Hyperscan's in-memory database header (struct hs_database in its database.h, the
// same since 4.x): magic, version, bytecode length, padding, platform, CRC-32,
// two reserved words, then the bytecode's offset from the start of the header.
// hs_alloc_scratch trusts `length` and `bytecode` when it checksums the bytecode, so
// a truncated file would make it read past the end of the mapping; these offsets let
// us check both against the file size first.
constexpr std::size_t MEM_HEADER_LENGTH_OFFSET = 8;
constexpr std::size_t MEM_HEADER_BYTECODE_OFFSET = 36;
constexpr std::size_t MEM_HEADER_MIN_SIZE = MEM_HEADER_BYTECODE_OFFSET + sizeof(std::uint32_t);

std::uint32_t load_u32(const std::byte* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Whether a mapped file's in-memory header describes bytecode that lies inside it.
bool mapped_header_fits(const Mmap& map) {
    if (map.size() < MEM_HEADER_MIN_SIZE) return false;
    const std::uint64_t length = load_u32(map.data() + MEM_HEADER_LENGTH_OFFSET);
    const std::uint64_t bytecode = load_u32(map.data() + MEM_HEADER_BYTECODE_OFFSET);
    return bytecode + length <= map.size();
}

std::error_code last_error() { return {errno, std::system_category()}; }

utils::Error io_error(std::string_view what, const std::filesystem::path& path, std::error_code ec) {
    return utils::Error(ec.message()).context(fmt::format("{} {}", what, path.string()));
}

// Reads up to `size` bytes from the start of `fd` into `into`; fewer only at the end
// of the file.
std::expected<std::size_t, std::error_code> read_prefix(int fd, std::byte* into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, into + got, size - got, static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

bool metadata_readable(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Hyperscan rejects a null data pointer even for an empty buffer.
const char* scan_data(std::string_view data) {
    static constexpr char EMPTY = '\0';
    return data.data() != nullptr ? data.data() : &EMPTY;
}

int function_trampoline(unsigned int id, unsigned long long from, unsigned long long to, unsigned int /*flags*/,
                        void* context) {
    const auto& on_match = *static_cast<const MatchHandler*>(context);
    return on_match(id, from, to) ? 1 : 0;
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

// The "Mode: ..." part of a database's info text ("Version: 5.4.0 Features: AVX2
// Mode: STREAM"), or a stand-in when Hyperscan gives none.
std::string mode_text(const hs_database_t* db) {
    const auto info = HsDb::info(db);
    if (!info) return "mode unknown";
    const auto at = info->find("Mode: ");
    return at == std::string::npos ? "mode unknown" : std::string(utils::trim_unicode_whitespace(info->substr(at)));
}

// Why a database that Hyperscan decoded cannot serve the block-mode scans every caller
// makes; nothing when it can. Hyperscan accepts a streaming or vectored database and
// a database for another CPU at load time and only refuses them at each scan, which
// would make every file read as "no match"; a scratch space and one empty block-mode
// scan find that out once, here.
std::optional<std::string> block_scan_refusal(const hs_database_t* db) {
    hs_scratch_t* raw = nullptr;
    const int alloc = hs_alloc_scratch(db, &raw);
    const std::unique_ptr<hs_scratch, HsScratchDeleter> scratch(raw);
    if (alloc != HS_SUCCESS || scratch == nullptr) {
        if (alloc == HS_DB_PLATFORM_ERROR) {
            return fmt::format("it was built for another platform or CPU features (error {})", alloc);
        }
        return fmt::format("no scratch space can be made for it (error {})", alloc);
    }
    const int rc = hs_scan(db, scan_data({}), 0, 0, scratch.get(), nullptr, nullptr);
    if (rc == HS_SUCCESS) return std::nullopt;
    if (rc == HS_DB_MODE_ERROR) {
        return fmt::format("it was not compiled for block mode ({}); compile it with HS_MODE_BLOCK", mode_text(db));
    }
    return fmt::format("a block-mode scan with it fails (error {})", rc);
}

// Logs the refusal of a database that block_scan_refusal turned down.
void warn_unusable(const std::filesystem::path& path, std::string_view reason) {
    logging::warn(LOG_TARGET, "Hyperscan database {} cannot be used for block-mode scanning, skipping load: {}",
                  utils::quoted_path(path), reason);
}

}  // namespace

void HsDatabaseDeleter::operator()(hs_database* db) const noexcept {
    if (db != nullptr) hs_free_database(db);
}

void HsScratchDeleter::operator()(hs_scratch* scratch) const noexcept {
    if (scratch != nullptr) hs_free_scratch(scratch);
}

Mmap::Mmap(Mmap&& other) noexcept
    : addr_(std::exchange(other.addr_, nullptr)), length_(std::exchange(other.length_, 0)) {}

Mmap& Mmap::operator=(Mmap&& other) noexcept {
    if (this != &other) {
        if (addr_ != nullptr) ::munmap(addr_, length_);
        addr_ = std::exchange(other.addr_, nullptr);
        length_ = std::exchange(other.length_, 0);
    }
    return *this;
}

Mmap::~Mmap() {
    if (addr_ != nullptr) ::munmap(addr_, length_);
}

int match_callback(unsigned int id, unsigned long long /*from*/, unsigned long long /*to*/, unsigned int /*flags*/,
                   void* context) {
    auto* state = static_cast<AnyMatchState*>(context);
    state->pattern_id = id;
    state->matched = true;
    return 1;
}

std::string_view hs_library_version() { return hs_version(); }

std::expected<std::optional<HsDb>, utils::Error> HsDb::load_from_file(const std::filesystem::path& path) {
    const std::string shown = path.string();
    if (!metadata_readable(path)) {
        logging::debug(LOG_TARGET, "Hyperscan database not found: {}", shown);
        return std::nullopt;
    }
    utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(io_error("Failed to open", path, last_error()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error("Failed to read metadata for", path, last_error()));
    const auto size = static_cast<std::uint64_t>(st.st_size);

    if (size == 0) {
        logging::warn(LOG_TARGET, "Hyperscan database is empty, skipping load: {}", shown);
        return std::nullopt;
    }
    const bool small = size < MMAP_MIN_SIZE;
    if (small) {
        logging::warn(LOG_TARGET, "Hyperscan database too small for mmap header ({} bytes), trying deserialize only: {}",
                      size, shown);
    } else {
        // Anonymous memory filled from the file, not a mapping of the file: pages of a
        // file mapping (private ones included) that are touched after the file was
        // truncated fault with SIGBUS, and an updater may rewrite or cut the file while
        // a scan runs. The read fills every page, so they are all faulted in at once
        // up front, far cheaper than one fault per page during the copy.
        void* addr =
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (addr == MAP_FAILED) return std::unexpected(io_error("Failed to mmap", path, last_error()));
        Mmap map(addr, size);
        const auto got = read_prefix(fd.get(), static_cast<std::byte*>(addr), size);
        if (!got) return std::unexpected(io_error("Failed to read", path, got.error()));
        if (::mprotect(addr, size, PROT_READ) != 0) {
            return std::unexpected(io_error("Failed to mmap", path, last_error()));
        }

        int rc = HS_INVALID;
        // A file that shrank since its size was taken is left to the deserialisation,
        // which reads it again.
        if (*got == size && mapped_header_fits(map)) {
            hs_scratch_t* probe = nullptr;
            rc = hs_alloc_scratch(reinterpret_cast<const hs_database_t*>(map.data()), &probe);
            if (rc == HS_SUCCESS && probe != nullptr) {
                hs_free_scratch(probe);
                // The bytes are a database in the in-memory layout, so deserialising
                // them could not do better: a refusal here is final.
                const auto* mapped = reinterpret_cast<const hs_database_t*>(map.data());
                if (auto refusal = block_scan_refusal(mapped)) {
                    warn_unusable(path, *refusal);
                    return std::nullopt;
                }
                logging::info(LOG_TARGET, "Loaded Hyperscan database (direct mmap): {} ({} bytes)", shown, map.size());
                HsDb out;
                out.source = path;
                out.db = mapped;
                out.storage = std::move(map);
                return out;
            }
            if (probe != nullptr) hs_free_scratch(probe);
        }
        logging::debug(LOG_TARGET, "Mmap failed (error {}), trying deserialization for {}", rc, shown);
    }
    fd.reset();

    auto bytes = utils::read_file(path);
    if (!bytes) return std::unexpected(io_error("Failed to read", path, bytes.error()));
    hs_database_t* raw = nullptr;
    const int rc = hs_deserialize_database(bytes->data(), bytes->size(), &raw);
    HsDatabasePtr owned(raw);
    if (rc != HS_SUCCESS || owned == nullptr) {
        if (small) {
            logging::warn(LOG_TARGET, "Failed to load hyperscan database {}: file too small and deserialize failed (error {})",
                          shown, rc);
        } else {
            logging::warn(LOG_TARGET, "Failed to load hyperscan database {}: all methods failed (deserialize error {})",
                          shown, rc);
        }
        return std::nullopt;
    }
    if (auto refusal = block_scan_refusal(owned.get())) {
        warn_unusable(path, *refusal);
        return std::nullopt;
    }
    logging::info(LOG_TARGET, "Loaded Hyperscan database (deserialized): {} ({} bytes)", shown, bytes->size());
    HsDb out;
    out.source = path;
    out.db = owned.get();
    out.owned_db = std::move(owned);
    return out;
}

std::optional<std::string> HsDb::info(const hs_database* database) {
    char* text = nullptr;
    if (database == nullptr || hs_database_info(database, &text) != HS_SUCCESS || text == nullptr) return std::nullopt;
    std::string out = utils::decode_utf8_lossy(text);
    std::free(text);  // hs_database_info allocates with Hyperscan's misc allocator, malloc by default
    return out;
}

std::optional<ScratchWrapper> HsDb::get_scratch() const {
    {
        std::lock_guard lock(scratch_pool->mutex);
        auto& free = scratch_pool->free;
        if (!free.empty()) {
            ScratchWrapper out = std::move(free.back());
            free.pop_back();
            return out;
        }
    }
    return alloc_scratch();
}

void HsDb::return_scratch(ScratchWrapper scratch) const {
    std::lock_guard lock(scratch_pool->mutex);
    scratch_pool->free.push_back(std::move(scratch));
}

std::optional<ScratchWrapper> HsDb::alloc_scratch() const {
    hs_scratch_t* raw = nullptr;
    const int rc = hs_alloc_scratch(db, &raw);
    ScratchWrapper out{std::unique_ptr<hs_scratch, HsScratchDeleter>(raw)};
    if (rc != HS_SUCCESS || out.get() == nullptr) {
        logging::warn(LOG_TARGET,
                      "Failed to allocate hyperscan scratch: error {} (HS_INVALID=-1, HS_NOMEM=-2, HS_DB_PLATFORM=-6)", rc);
        return std::nullopt;
    }
    return out;
}

std::size_t HsDb::pooled_scratch_count() const {
    std::lock_guard lock(scratch_pool->mutex);
    return scratch_pool->free.size();
}

std::expected<ScanEnd, ScanError> HsDb::scan_raw(std::string_view data, RawMatchHandler handler, void* context) const {
    if (data.size() > std::numeric_limits<unsigned int>::max()) {
        return std::unexpected(ScanError{ScanError::Kind::TooLarge, HS_INVALID});
    }
    auto scratch = get_scratch();
    if (!scratch) return std::unexpected(ScanError{ScanError::Kind::NoScratch, 0});
    const int rc = hs_scan(db, scan_data(data), static_cast<unsigned int>(data.size()), 0, scratch->get(), handler,
                           context);
    return_scratch(std::move(*scratch));
    if (rc == HS_SUCCESS) return ScanEnd::Completed;
    if (rc == HS_SCAN_TERMINATED) return ScanEnd::Stopped;
    return std::unexpected(ScanError{ScanError::Kind::Hyperscan, rc});
}

std::expected<ScanEnd, ScanError> HsDb::scan_with(std::string_view data, const MatchHandler& on_match) const {
    return scan_raw(data, function_trampoline, const_cast<MatchHandler*>(&on_match));
}

std::string ScanError::to_string() const {
    switch (kind) {
        case Kind::NoScratch: return "no scratch space";
        case Kind::TooLarge: return "the data does not fit a 32-bit length";
        case Kind::Hyperscan: return fmt::format("error {}", code);
    }
    return fmt::format("error {}", code);
}

std::optional<std::uint32_t> HsDb::scan(std::string_view data) const {
    AnyMatchState state;
    auto ended = scan_raw(data, match_callback, &state);
    if (!ended) {
        // A failed scan found nothing because it did not run: say so, since the
        // caller can only read it as no match.
        logging::warn(LOG_TARGET, "hs_scan with {} did not run: {}", utils::quoted_path(source),
                      ended.error().to_string());
        return std::nullopt;
    }
    if (!state.matched) return std::nullopt;
    logging::debug(LOG_TARGET, "hs_scan found pattern {}", state.pattern_id);
    return state.pattern_id;
}

const std::shared_ptr<const HsDb>& HyperscanEngine::database(DbKind kind) const {
    switch (kind) {
        case DbKind::Php: return php;
        case DbKind::Js: return js;
        case DbKind::Sus: return sus;
        case DbKind::Cron: return cron;
        case DbKind::Combined: return combined;
        case DbKind::Susext: return susext;
        case DbKind::EarlyFilter: return early_filter;
    }
    return php;  // unreachable: every kind is handled above
}

std::expected<std::optional<HyperscanEngine>, utils::Error> HyperscanEngine::load(const std::filesystem::path& folder) {
    if (!metadata_readable(folder)) {
        logging::warn(LOG_TARGET, "Hyperscan database folder not found: {}", folder.string());
        return std::nullopt;
    }
    logging::info(LOG_TARGET, "Hyperscan library version: {} (variant: {})", hs_version(), "core2");

    HyperscanEngine engine;
    const auto version_path = folder / VERSION_FILE;
    if (!metadata_readable(version_path)) {
        logging::warn(LOG_TARGET, "No version.txt found in Hyperscan folder");
    } else if (auto text = utils::read_file(version_path); text && utils::is_valid_utf8(*text)) {
        engine.version = std::string(utils::trim_unicode_whitespace(*text));
    }

    std::array<std::shared_ptr<const HsDb>*, DB_KIND_COUNT> fields = {
        &engine.php, &engine.js, &engine.sus, &engine.cron, &engine.combined, &engine.susext, &engine.early_filter,
    };
    for (std::size_t i = 0; i < DB_KIND_COUNT; ++i) {
        auto loaded = HsDb::load_from_file(folder / DB_FILE_NAMES[i]);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        if (*loaded) *fields[i] = std::make_shared<const HsDb>(std::move(**loaded));
    }

    if (engine.early_filter) logging::info(LOG_TARGET, "Early filter database loaded");
    if (!engine.php && !engine.js && !engine.sus && !engine.cron) {
        logging::warn(LOG_TARGET, "No Hyperscan databases could be loaded");
        return std::nullopt;
    }
    // A family without its own database is never ruled out by the pre-check, so every
    // file goes to its PCRE2 signatures: an operator should hear of it.
    const std::array<std::pair<DbKind, std::string_view>, 4> families = {{
        {DbKind::Php, "PHP"}, {DbKind::Js, "JS"}, {DbKind::Sus, "SUS"}, {DbKind::Cron, "CRON"},
    }};
    for (const auto& [kind, family] : families) {
        if (engine.database(kind)) continue;
        logging::warn(LOG_TARGET, "No usable Hyperscan database {}: {} signatures are matched by PCRE2 without it",
                      (folder / db_file_name(kind)).string(), family);
    }
    if (engine.php) {
        if (auto text = HsDb::info(engine.php->db)) logging::info(LOG_TARGET, "PHP database info: {}", *text);
    }
    if (engine.combined) logging::info(LOG_TARGET, "Combined (PHP+JS+SUS) database loaded - single-scan mode enabled");
    logging::info(LOG_TARGET,
                  "Hyperscan engine initialized: PHP={}, JS={}, SUS={}, CRON={}, COMBINED={}, SUSEXT={}, "
                  "EARLY_FILTER={}, version={}",
                  bool_text(engine.php != nullptr), bool_text(engine.js != nullptr), bool_text(engine.sus != nullptr),
                  bool_text(engine.cron != nullptr), bool_text(engine.combined != nullptr),
                  bool_text(engine.susext != nullptr), bool_text(engine.early_filter != nullptr), engine.version);
    return engine;
}

}  // namespace hyperscan::engine
