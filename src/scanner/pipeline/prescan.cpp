// The entry of the per-file pipeline: the prescan gates that decide, from cheap
// tests, whether a discovered file is skipped, answered by the ELF heuristics, or
// read and handed to the content core; and the one way a scanned file is opened.
//
// A scanned file is opened once: by the scan-root escape test, whose descriptor the
// gates and the read then share, or else by open_verified at the first use. Either
// way the descriptor is checked to be a regular file and the very file discovery
// found (device and inode) before anything is read. Between discovery and the read
// a site user may swap the path for a symbolic link, a FIFO, a device or another
// file; none of those is read.

#include "scanner/pipeline/prescan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "filters/filters.hpp"
#include "filters/vardex.hpp"
#include "cloud/hash_verdicts.hpp"
#include "base/logging.hpp"
#include "scanner/log_target.hpp"
#include "scanner/config.hpp"
#include "scanner/path_at.hpp"
#include "scanner/engines.hpp"
#include "scanner/file_helpers.hpp"
#include "scanner/pipeline/content_core.hpp"
#include "scanner/pipeline/file_budget.hpp"
#include "scanner/pipeline/root_escape.hpp"
#include "scanner/scanner.hpp"
#include "scanner/thread_state.hpp"
#include "base/state_tracker.hpp"
#include "utils/digest.hpp"
#include "utils/display.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"
#include "whitelist/whitelist_db.hpp"

namespace scanner {

namespace {

using Clock = std::chrono::steady_clock;
using detection::Detection;
using detection::DetectionCategory;
using finder::FileEntry;

constexpr std::size_t SMART_HEAD_BYTES = 17;
constexpr std::size_t SMART_TAIL_BYTES = 2;
constexpr std::size_t DIE_GUARD_WINDOW = 200;
constexpr std::size_t READ_CHUNK = 64 * 1024;

void record_decision(const FileContext& context, const FileEntry& entry, std::string_view checker,
                     std::string_view decision) {
    if (context.decisions != nullptr) context.decisions->add(checker, decision, entry.path, false, entry.size);
}

// A path in its quoted form, quoted only when a log line that shows it is written:
// most files log nothing.
struct QuotedPath {
    std::string_view path;
};

hash_verdicts::HashSource bytes_source(std::string_view bytes) {
    return hash_verdicts::hash_source::Content{
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())};
}

utils::Error os_error(int err, std::string context) {
    return utils::Error(utils::os_error_text(err)).context(std::move(context));
}

struct OpenedFile {
    utils::UniqueFd fd;
    struct stat st {};
};

// The file must be a regular file and, where the entry knows them, on the entry's
// device with the entry's inode.
std::expected<void, utils::Error> check_opened(const struct stat& st, const FileEntry& entry) {
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(utils::Error(fmt::format("Not a regular file: {}", utils::quoted(entry.path))));
    }
    const bool other_dev = entry.dev != 0 && static_cast<std::uint64_t>(st.st_dev) != entry.dev;
    const bool other_inode = entry.inode != 0 && static_cast<std::uint64_t>(st.st_ino) != entry.inode;
    if (other_dev || other_inode) {
        return std::unexpected(
            utils::Error(fmt::format("Not the file that was discovered: {}", utils::quoted(entry.path))));
    }
    return {};
}

std::expected<OpenedFile, utils::Error> verify_opened(utils::UniqueFd fd, const FileEntry& entry) {
    OpenedFile opened{std::move(fd), {}};
    if (::fstat(opened.fd.get(), &opened.st) != 0) {
        return std::unexpected(
            os_error(errno, fmt::format("Failed to read metadata of file {}", utils::quoted(entry.path))));
    }
    if (auto ok = check_opened(opened.st, entry); !ok) return std::unexpected(std::move(ok.error()));
    return opened;
}

// The descriptor is opened with O_NONBLOCK, which keeps a FIFO swapped in for the
// file from blocking the open (it is refused right after); a regular file ignores
// the flag, so it stays set unless a read says otherwise (see read_up_to).
std::expected<OpenedFile, utils::Error> open_verified(const FileEntry& entry, bool follow_symlinks) {
    if (entry.handle && entry.handle->valid()) {
        utils::UniqueFd dup(::fcntl(entry.handle->get(), F_DUPFD_CLOEXEC, 0));
        if (!dup) {
            return std::unexpected(
                os_error(errno, fmt::format("Failed to clone file handle for {}", utils::quoted(entry.path))));
        }
        // Duplicates share one file position: every user rewinds before reading.
        if (::lseek(dup.get(), 0, SEEK_SET) < 0) {
            return std::unexpected(os_error(errno, fmt::format("Failed to seek file {}", utils::quoted(entry.path))));
        }
        return verify_opened(std::move(dup), entry);
    }
    int flags = O_RDONLY | O_NONBLOCK;
    if (!follow_symlinks) flags |= O_NOFOLLOW;
    auto fd = path_at::open(entry.path, flags);
    if (!fd) return std::unexpected(os_error(fd.error(), fmt::format("Failed to open file {}", utils::quoted(entry.path))));
    return verify_opened(std::move(*fd), entry);
}

// Turns O_NONBLOCK off; false when it was not on (or cannot be changed).
bool clear_nonblock(int fd) {
    const int fl = ::fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
}

// The one descriptor that a prescan reads its file through: the one the scan-root
// escape test opened, or else opened at the first use. A failed open is tried again
// by the next user, as each user opened the file on its own before.
class PrescanFile {
public:
    PrescanFile(const FileEntry& entry, bool follow_symlinks) : entry_(entry), follow_(follow_symlinks) {}

    void adopt(utils::UniqueFd fd, const struct stat& st) {
        opened_.emplace(OpenedFile{std::move(fd), st});
        verified_ = false;
    }

    std::expected<OpenedFile*, utils::Error> get() {
        if (opened_ && !verified_) {
            if (auto ok = check_opened(opened_->st, entry_); !ok) {
                opened_.reset();
                return std::unexpected(std::move(ok.error()));
            }
        }
        if (!opened_) {
            auto fresh = open_verified(entry_, follow_);
            if (!fresh) return std::unexpected(std::move(fresh.error()));
            opened_.emplace(std::move(*fresh));
        }
        verified_ = true;
        return &*opened_;
    }

    // The descriptor for a reader of its own (a stream, a digest), made blocking;
    // this object no longer holds it. Still at offset 0: only the bounded read moves
    // the position, and nothing takes the file after it.
    std::expected<utils::UniqueFd, utils::Error> take() {
        auto got = get();
        if (!got) return std::unexpected(std::move(got.error()));
        utils::UniqueFd fd = std::move((*got)->fd);
        opened_.reset();
        clear_nonblock(fd.get());
        return fd;
    }

private:
    const FileEntry& entry_;
    bool follow_;
    std::optional<OpenedFile> opened_;
    bool verified_ = false;
};

// Reads until `want` bytes are in `out` or the file ends; retries interrupted reads.
// `positional` reads at offset out.size() and leaves the file position alone.
// Reads go straight into the string's spare capacity, which grows only when the
// file turns out longer than it: a buffer reserved for the whole file is neither
// zero-filled first nor moved to a larger block.
std::expected<void, int> read_up_to(int fd, std::string& out, std::uint64_t want, bool positional = false) {
    while (out.size() < want) {
        const std::size_t total = out.size();
        if (out.capacity() == total) out.reserve(total + READ_CHUNK);
        const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(out.capacity() - total, want - total));
        ssize_t n = 0;
        int err = 0;
        out.resize_and_overwrite(total + step, [&](char* data, std::size_t) {
            n = positional ? ::pread(fd, data + total, step, static_cast<off_t>(total)) : ::read(fd, data + total, step);
            err = errno;
            return total + (n > 0 ? static_cast<std::size_t>(n) : 0);
        });
        if (n < 0) {
            if (err == EINTR) continue;
            // Only a file system that honours O_NONBLOCK for regular files says so.
            if (err == EAGAIN && clear_nonblock(fd)) continue;
            return std::unexpected(err);
        }
        if (n == 0) break;
    }
    return {};
}

// The first bytes of the file, at most ELF_SNIFF_BYTES; none on any failure,
// including a file shorter than its metadata says. Read in place: the file position
// stays at the start for the readers that follow.
std::optional<std::string> sniff_head(PrescanFile& file) {
    auto opened = file.get();
    if (!opened) return std::nullopt;
    const auto want = std::min<std::uint64_t>(static_cast<std::uint64_t>((*opened)->st.st_size), ELF_SNIFF_BYTES);
    std::string head;
    if (!read_up_to((*opened)->fd.get(), head, want, true) || head.size() != want) return std::nullopt;
    return head;
}

// The threads that scan files: the pool's and the one that drives it. The CPU count
// is read once; scan_thread_count reads it from the system on every call.
std::uint64_t scanning_threads(const config::ScanConfig& config) {
    static const std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    std::size_t pool = 1;
    if (config.jobs) {
        pool = std::min(*config.jobs, config::MAX_SCAN_THREADS);
    } else if (config.parallel) {
        pool = std::min(cpus, config::MAX_SCAN_THREADS);
    }
    return std::max<std::size_t>(pool, 1) + 1;
}

// The capacity up to which this thread keeps a buffer for its next file: the usual
// one unless the memory budget's share for kept buffers allows less. The content
// buffer and the four view buffers count.
std::size_t kept_buffer_bytes(const config::ScanConfig& config) {
    constexpr std::uint64_t BUFFERS = 5;
    return static_cast<std::size_t>(file_budget::kept_buffer_bytes(config.memory_limit, scanning_threads(config),
                                                                   BUFFERS, views::VIEW_BUFFER_KEEP_BYTES));
}

void give_back_content(std::string bytes, std::size_t keep) {
    if (bytes.capacity() <= keep) return_content_buffer(std::move(bytes));
}

// Why a file is left unscanned when its scan does not fit the memory budget.
utils::Error too_large_for_budget(const FileEntry& entry, std::uint64_t bytes, std::uint64_t memory_limit) {
    return utils::Error(fmt::format(
        "File too large for the memory budget: {}: {} bytes, budget {} (files up to {} bytes fit); not scanned",
        utils::quoted(entry.path), bytes, memory_limit, file_budget::largest_scannable(memory_limit)));
}

std::expected<BoundedRead, utils::Error> read_opened_bounded(PrescanFile& file, const FileEntry& entry,
                                                             std::uint64_t limit) {
    auto opened = file.get();
    if (!opened) return std::unexpected(std::move(opened.error()));
    const auto current = static_cast<std::uint64_t>((*opened)->st.st_size);
    if (current != entry.size) {
        logging::warn(LOG_TARGET, "File size changed during scan: {} (expected {}, got {})", utils::quoted(entry.path),
                      entry.size, current);
    }
    BoundedRead read;
    read.size_at_read = current;
    read.bytes = take_content_buffer();
    // Room for one byte more than the file holds, so that the read that finds its end
    // needs no larger block.
    read.bytes.reserve(static_cast<std::size_t>(std::min(current, limit)) + 1);
    // One byte past the limit tells whether the file was complete.
    const std::uint64_t want = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
    if (auto ok = read_up_to((*opened)->fd.get(), read.bytes, want); !ok) {
        return std::unexpected(os_error(ok.error(), fmt::format("Failed to read file {}", utils::quoted(entry.path))));
    }
    read.complete = read.bytes.size() <= limit;
    if (!read.complete) read.bytes.resize(static_cast<std::size_t>(limit));
    return read;
}

}  // namespace

}  // namespace scanner

template <>
struct fmt::formatter<scanner::QuotedPath> : utils::DisplayFormatter {
    auto format(const scanner::QuotedPath& p, format_context& ctx) const { return write(utils::quoted(p.path), ctx); }
};

namespace scanner {

FileScanResult Scanner::scan_file(const FileEntry& entry, const config::ScanConfig& scan_config,
                                  decision_stats::DecisionStats* decisions, ReadDigest digest) const {
    const bool tracing = scan_config.state_trace;
    if (tracing) state_tracker::start_file(utils::decode_utf8_lossy(entry.path));
    struct EndFile {
        bool on;
        ~EndFile() {
            if (on) state_tracker::end_file();
        }
    } end_file{tracing};

    FileContext context{.decisions = decisions, .read_digest = digest};
    const auto done = [&context](FileScanOutcome outcome) {
        return FileScanResult{std::move(outcome), std::move(context.records)};
    };
    auto outcome = prescan_file(*this, entry, scan_config, context);
    if (!outcome) return done(std::unexpected(FileScanError(std::move(outcome.error()))));
    if (const auto* skip = std::get_if<PrescanSkip>(&*outcome)) {
        if (!skip->too_large) return done(std::nullopt);
        return done(std::unexpected(
            FileScanError(SkippedForSize{skipped_for_size(entry.path, entry.size, scan_config.max_file_size)})));
    }
    if (auto* found = std::get_if<PrescanDetections>(&*outcome)) return done(std::move(found->detections));

    auto& content = std::get<PrescanContent>(*outcome);
    // The report path is worked out for a finding only: most files have none.
    const DetectionMeta meta{{}, content.size_at_read, static_cast<std::int64_t>(entry.mtime),
                             static_cast<std::int64_t>(entry.ctime)};
    // The views of a decoded result are reserved beside the file's own before they are built.
    context.memory = &content.memory;
    context.memory_limit = scan_config.memory_limit;
    auto scanned =
        scan_content_core(*this, content.content, entry.path, content.extension, content.esus_only, meta, context);
    context.memory = nullptr;
    if (digest == ReadDigest::Take && content.complete && scanned) {
        context.records.whole_file = WholeFileDigest{utils::sha256(content.content), content.content.size()};
    }
    const std::size_t keep = kept_buffer_bytes(scan_config);
    give_back_content(std::move(content.content), keep);
    if (keep < views::VIEW_BUFFER_KEEP_BYTES) view_buffers().release_oversized(keep);
    if (!scanned) return done(std::unexpected(FileScanError(std::move(scanned.error()))));
    if (!scanned->has_value()) {
        // Clean only when its decoded views were scanned too.
        if (context.unscanned_views) return done(std::unexpected(FileScanError(std::move(*context.unscanned_views))));
        return done(std::vector<Detection>{});  // scanned to the end, clean
    }
    Detection found = std::move(**scanned);
    found.path = resolve_report_path(entry.path).native();
    return done(std::vector<Detection>{std::move(found)});
}

std::expected<PrescanOutcome, utils::Error> prescan_file(const Scanner& scanner, const FileEntry& entry,
                                                         const config::ScanConfig& scan_config, FileContext& context) {
    const QuotedPath path_q{entry.path};
    const bool follow = scanner.file_filter.follow_symlinks;
    PrescanFile file(entry, follow);

    // Hands the file itself to the hash-verdict reporter, opened only when the label
    // is reported at all.
    auto verdict_with_file = [&](std::string_view checker, std::string_view decision) {
        if (!hash_verdicts::reports(checker, decision)) return;
        auto opened = file.take();
        if (!opened) return;
        __gnu_cxx::stdio_filebuf<char> buf(opened->release(), std::ios::in);
        std::istream in(&buf);
        hash_verdicts::record(checker, decision, hash_verdicts::hash_source::Reader{in},
                              context.records.sha256_hex);
    };

    if (!follow) {
        bool inside = false;
        if (entry.handle && entry.handle->valid()) {
            // Read through the handle: the test need not open the path for reading.
            inside = root_escape::lies_within(entry.path, entry.dev, entry.inode, scanner.canonical_roots);
        } else {
            // The open that proves where the file lies is the one it is read through.
            auto within = root_escape::open_within(entry.path, entry.dev, entry.inode, scanner.canonical_roots);
            inside = within.inside;
            if (within.file) file.adopt(std::move(within.file), within.st);
        }
        if (!inside) {
            logging::warn(LOG_TARGET, "Skipping file outside scan root (possible symlink escape): {}", path_q);
            return PrescanSkip{};
        }
    }

    if (scan_config.elf_mode != config::ElfMode::Off) {
        const auto head = sniff_head(file);
        const ElfKind kind = head ? elf_kind(*head) : ElfKind::NotElf;
        if (kind == ElfKind::NotElf) {
            record_decision(context, entry, "elf", "SKIP");
        } else if (kind == ElfKind::CoreDump) {
            record_decision(context, entry, "core_dump", "SCAN");
            logging::trace(LOG_TARGET, "Skipping {}: core dump file", path_q);
            return PrescanSkip{};
        } else if (scan_config.elf_mode == config::ElfMode::HeuristicsIgnore) {
            record_decision(context, entry, "core_dump", "SKIP");
            record_decision(context, entry, "elf", "heuristics_ignore");
            verdict_with_file("elf", "heuristics_ignore");
            logging::trace(LOG_TARGET, "Skipping {}: ELF binary (heuristics-ignore mode)", path_q);
            return PrescanSkip{};
        } else {
            const bool suspicious = scan_config.elf_mode == config::ElfMode::HeuristicsSuspicious;
            const std::string_view decision = suspicious ? "heuristics_suspicious" : "heuristics";
            record_decision(context, entry, "core_dump", "SKIP");
            record_decision(context, entry, "elf", decision);

            auto opened = file.take();
            if (!opened) {
                logging::warn(LOG_TARGET, "Failed to read ELF file {}, skipping: {}", path_q, opened.error());
                return PrescanSkip{};
            }
            auto digests = utils::stream_sha256_sha1(std::move(*opened));
            if (!digests) {
                logging::warn(LOG_TARGET, "Failed to read ELF file {}, skipping: {}", path_q,
                              utils::os_error_text(digests.error()));
                return PrescanSkip{};
            }
            if (digests->bytes_read == 0) {
                logging::warn(LOG_TARGET, "ELF file {} is empty", path_q);
                return PrescanSkip{};
            }
            // The reporter takes the digest ready made.
            context.records.sha256_hex = digests->sha256_hex;
            if (context.read_digest == ReadDigest::Take) {
                // Read to its end: the digest is the whole file's.
                if (auto raw = utils::hex::decode(digests->sha256_hex); raw && raw->size() == 32) {
                    WholeFileDigest whole{.size = digests->bytes_read};
                    std::copy(raw->begin(), raw->end(), whole.sha256.begin());
                    context.records.whole_file = whole;
                }
            }
            hash_verdicts::record("elf", decision, bytes_source({}), context.records.sha256_hex);
            if (scanner.whitelist->db && scanner.whitelist->db->contains(digests->sha1_hex)) {
                logging::trace(LOG_TARGET, "Skipping {}: ELF whitelisted by SKANVOR-WHITELIST.db (sha1: {})", path_q,
                               digests->sha1_hex);
                return PrescanSkip{};
            }
            Detection found;
            found.path = scanner.resolve_report_path(entry.path).native();
            found.signature_name = "SMW-HEUR-ELF";
            found.sha256 = std::move(digests->sha256_hex);
            found.hash = std::move(digests->sha1_hex);
            found.signature_id = 0;
            found.size = digests->bytes_read;
            found.mtime = static_cast<std::int64_t>(entry.mtime);
            found.ctime = static_cast<std::int64_t>(entry.ctime);
            found.category = suspicious ? DetectionCategory::Suspicious : DetectionCategory::PhpMalware;
            std::vector<Detection> detections{std::move(found)};
            auto ignored = scanner.extract_ignored(detections);
            for (auto& d : ignored) detections.push_back(std::move(d));
            return PrescanDetections{std::move(detections)};
        }
    }

    const bool above_limit = entry.size > scan_config.max_file_size;
    if (above_limit && !scan_config.content_cap) {
        record_decision(context, entry, "checker_size_range_sig_scan", "TOO_BIG");
        verdict_with_file("checker_size_range_sig_scan", "TOO_BIG");
        logging::trace(LOG_TARGET, "Skipping {}: file too large ({} > {})", path_q, entry.size,
                       scan_config.max_file_size);
        return PrescanSkip{.too_large = true};
    }
    record_decision(context, entry, "checker_size_range_sig_scan", "SCAN");

    if (scanner.vardex_filter) {
        const auto verdict = scanner.vardex_filter->check(utils::decode_utf8_lossy(entry.path));
        if (!filters::vardex::is_scanned(verdict)) {
            logging::trace(LOG_TARGET, "Skipping {}: matched Vardex internal filter", path_q);
            return PrescanSkip{};
        }
    }

    const std::uint64_t limit =
        above_limit && scan_config.content_cap ? *scan_config.content_cap : scan_config.max_file_size;
    // Room in the memory budget first: a file whose scan cannot fit it is not read at
    // all, and the others wait while the files in flight leave too little.
    auto opened = file.get();
    if (!opened) return std::unexpected(std::move(opened.error()));
    const std::uint64_t content_bytes = std::min(static_cast<std::uint64_t>((*opened)->st.st_size), limit);
    auto memory = file_budget::InFlight::process().reserve(content_bytes, scan_config.memory_limit);
    if (!memory) return std::unexpected(too_large_for_budget(entry, content_bytes, scan_config.memory_limit));
    // A file that grows while it is read is read no further than the budget allows.
    const std::uint64_t read_limit = std::min(limit, file_budget::largest_scannable(scan_config.memory_limit));
    const auto read_start = Clock::now();
    auto read = read_opened_bounded(file, entry, read_limit);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!read->complete && read_limit < limit) {
        return std::unexpected(too_large_for_budget(entry, read_limit + 1, scan_config.memory_limit));
    }
    // Bytes not handed on to the content core go back to the thread's buffer.
    struct GiveBack {
        std::string& bytes;
        std::size_t keep;
        ~GiveBack() { give_back_content(std::move(bytes), keep); }
    } give_back{read->bytes, kept_buffer_bytes(scan_config)};
    if (!read->complete) {
        logging::debug(LOG_TARGET,
                       "hash-verdict: {} read truncated at {} bytes; pre-read verdicts not reported (their PHP hash "
                       "is whole-file)",
                       path_q, read->bytes.size());
    }
    state_tracker::record_substate("read_file", std::chrono::duration<double>(Clock::now() - read_start).count());

    const std::string_view content = read->bytes;
    if (content.empty()) {
        record_decision(context, entry, "checker_before_norm", "failed_to_read");
        return PrescanSkip{};
    }
    // A truncated buffer is not the file whose hash would be reported.
    auto verdict_with_bytes = [&](std::string_view checker, std::string_view decision) {
        if (read->complete) {
            hash_verdicts::record(checker, decision, bytes_source(content), context.records.sha256_hex);
        }
    };

    std::string extension = filters::path_extension(entry.path);
    auto passed = [&](bool esus_only) -> PrescanOutcome {
        return PrescanContent{std::move(read->bytes), std::move(extension), read->size_at_read, esus_only,
                              read->complete, std::move(*memory)};
    };

    if (scan_config.smart) {
        const auto smart_start = Clock::now();
        const std::optional<std::string_view> tail =
            content.size() >= SMART_TAIL_BYTES ? std::optional(content.substr(content.size() - SMART_TAIL_BYTES))
                                               : std::nullopt;
        const auto decision = scanner.smart_filter.should_scan_smart(extension, content.substr(0, SMART_HEAD_BYTES),
                                                                     content, tail);
        add_duration(context.records.timings.smart_time_preg,
                     std::chrono::duration_cast<Duration>(Clock::now() - smart_start));
        switch (decision.kind) {
            case filters::SmartDecision::Kind::Skip:
                record_decision(context, entry, "smart_scan", "is_not_interesting");
                verdict_with_bytes("smart_scan", "is_not_interesting");
                logging::trace(LOG_TARGET, "Smart filter: skipping {} (reason: {})", path_q,
                               filters::debug_name(decision.reason));
                return PrescanSkip{.smart_skipped = true};
            case filters::SmartDecision::Kind::EsusOnly:
                record_decision(context, entry, "checker_before_norm", "interesting_for_esus");
                verdict_with_bytes("checker_before_norm", "interesting_for_esus");
                logging::trace(LOG_TARGET, "Smart filter: ESUS-only check for {}", path_q);
                return passed(true);
            case filters::SmartDecision::Kind::Scan:
                record_decision(context, entry, "smart_scan", "SCAN");
                logging::trace(LOG_TARGET, "Smart filter: scanning {} (reason: {})", path_q,
                               filters::debug_name(decision.reason));
                break;
        }
    }

    // Only PHP runs the guard: a web server sends the rest of any other file (a page,
    // a script) to the browser as it stands, whatever PHP-looking text opens it.
    if (scan_config.skip_die && filters::FileFilter::is_php_ext(extension) &&
        filters::is_die_guarded_log(content.substr(0, DIE_GUARD_WINDOW))) {
        record_decision(context, entry, "smart_scan", "is_die");
        verdict_with_bytes("smart_scan", "is_die");
        logging::trace(LOG_TARGET, "Skipping {}: die-guarded log (SKIP_DIE)", path_q);
        return PrescanSkip{};
    }
    return passed(false);
}

std::expected<utils::UniqueFd, utils::Error> Scanner::open_file_entry(const FileEntry& entry) const {
    auto opened = open_verified(entry, file_filter.follow_symlinks);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // Its user may read it with a stream, which takes EAGAIN for an error.
    clear_nonblock(opened->fd.get());
    return std::move(opened->fd);
}

std::expected<BoundedRead, utils::Error> read_file_entry_bounded(const Scanner& scanner, const FileEntry& entry,
                                                                 std::uint64_t limit) {
    PrescanFile file(entry, scanner.file_filter.follow_symlinks);
    return read_opened_bounded(file, entry, limit);
}

void take_entry_into(std::vector<std::optional<FileEntry>>& slots, std::size_t index,
                     std::vector<FileEntry>& target) {
    if (index < slots.size() && slots[index].has_value()) {
        target.push_back(std::move(*slots[index]));
        slots[index].reset();
        return;
    }
    logging::warn(LOG_TARGET, "[cloud-only] internal: entry {} was already consumed", index);
}

}  // namespace scanner
