/*
 * Turns paths into FileEntry records and decides which files become scan candidates. The central
 * test, record(), classifies oversize ELF binaries first, because such a file may still be a
 * candidate within the cloud limit, and then notes files left out for their size in capped lists.
 * Without decision statistics it answers directly from the filter; with them it walks a chain of
 * named checkers and stops at the first that fails. The lists and their counters sit behind shared
 * pointers made in create(), and the take functions empty them.
 */
#include "scanner/finder.hpp"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "filters/vardex.hpp"
#include "base/logging.hpp"
#include "scanner/path_at.hpp"
#include "scanner/file_helpers.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"

namespace scanner::finder {

namespace {

constexpr std::string_view LOG_TARGET = "scanner::finder";


// Times before 1970 become 0; a plain cast would turn -1 into 18446744073709551615.
std::uint64_t unix_secs_or_zero(std::int64_t secs) { return secs < 0 ? 0 : static_cast<std::uint64_t>(secs); }

std::expected<std::shared_ptr<utils::UniqueFd>, std::error_code> open_handle(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last component is a symlink, rather than opening its
    // target.
    auto fd = path_at::open(path, O_RDONLY | O_NOFOLLOW);
    if (!fd) return std::unexpected(std::error_code(fd.error(), std::system_category()));
    return std::make_shared<utils::UniqueFd>(std::move(*fd));
}

// With open_now false the entry comes back without opening anything; with it true, a failed open
// discards the whole entry and gives the open's error.
std::expected<FileEntry, std::error_code> finish_entry(FileEntry entry, bool open_now) {
    if (open_now) {
        auto handle = open_handle(entry.path);
        if (!handle) return std::unexpected(handle.error());
        entry.handle = std::move(*handle);
    }
    return entry;
}

// The first bytes of the file, up to ELF_SNIFF_BYTES; none on any failure.
std::optional<std::string> read_head(std::string_view path, bool follow) {
    int flags = O_RDONLY;
    if (!follow) flags |= O_NOFOLLOW;
    auto opened = path_at::open(path, flags);
    if (!opened) return std::nullopt;
    const utils::UniqueFd fd = std::move(*opened);
    std::string head(ELF_SNIFF_BYTES, '\0');
    std::size_t got = 0;
    // read may deliver fewer bytes than asked, so it is repeated until the head is full or the
    // file ends; an interrupted call is simply retried.
    while (got < ELF_SNIFF_BYTES) {
        const ssize_t n = ::read(fd.get(), head.data() + got, ELF_SNIFF_BYTES - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Cuts off the zero filling, so a 5-byte file gives a 5-byte head and no padding passes for
    // file content.
    head.resize(got);
    return head;
}

}  // namespace

// struct stat carries no birth time, so this overload leaves entry.ctime at its default; st_ctim,
// the inode change time, goes into status_change.
std::expected<FileEntry, std::error_code> FileEntry::from_metadata(std::string path, const struct stat& st,
                                                                   bool open_now) {
    FileEntry entry;
    entry.path = std::move(path);
    entry.size = static_cast<std::uint64_t>(st.st_size);
    entry.mtime = unix_secs_or_zero(st.st_mtim.tv_sec);
    entry.status_change = static_cast<std::int64_t>(st.st_ctim.tv_sec);
    entry.inode = st.st_ino;
    entry.dev = static_cast<std::uint64_t>(st.st_dev);
    entry.uid = st.st_uid;
    return finish_entry(std::move(entry), open_now);
}

std::expected<FileEntry, std::error_code> FileEntry::from_metadata(std::string path, const struct statx& stx,
                                                                   bool open_now) {
    FileEntry entry;
    entry.path = std::move(path);
    entry.size = stx.stx_size;
    // The mask says which times were really supplied; a field whose bit is missing keeps its
    // default. Note the naming: entry.ctime is the birth time, while the kernel's ctime goes into
    // status_change.
    if (stx.stx_mask & STATX_MTIME) entry.mtime = unix_secs_or_zero(stx.stx_mtime.tv_sec);
    if (stx.stx_mask & STATX_BTIME) entry.ctime = unix_secs_or_zero(stx.stx_btime.tv_sec);
    if (stx.stx_mask & STATX_CTIME) entry.status_change = static_cast<std::int64_t>(stx.stx_ctime.tv_sec);
    entry.inode = stx.stx_ino;
    // statx reports major and minor separately; joining them gives the same form as st_dev in the
    // other overload, so device numbers from both can be compared.
    entry.dev = static_cast<std::uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor));
    entry.uid = stx.stx_uid;
    return finish_entry(std::move(entry), open_now);
}

std::string Error::to_string() const {
    return fmt::format("Failed to stat file {}: {}", utils::quoted(path), utils::os_error_text(os));
}

std::expected<FileEntry, Error> FileEntry::from_path(std::string path, bool follow) {
    struct statx stx {};
    const int flags = AT_STATX_SYNC_AS_STAT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
    int rc = 0;
    // Every listed path comes through here once per scan: a path the kernel takes
    // whole is used as it is, without the copies a resolved one costs.
    if (path.size() < path_at::KERNEL_PATH_MAX && path.find('\0') == std::string::npos) {
        // The NUL test guards this call: c_str() would end at an embedded NUL and a different,
        // shorter path would be examined.
        rc = ::statx(AT_FDCWD, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &stx);
    } else {
        auto at = path_at::resolve(path);
        if (!at) {
            return std::unexpected(Error{Error::Kind::Stat, std::move(path), {at.error(), std::system_category()}});
        }
        // The lookup is relative to the directory descriptor that `at` supplies, so `at` has to
        // outlive this call.
        rc = ::statx(at->dirfd(), at->name.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &stx);
    }
    if (rc != 0) {
        // errno is saved first, before any later call can overwrite it.
        const std::error_code os(errno, std::system_category());
        return std::unexpected(Error{Error::Kind::Stat, std::move(path), os});
    }
    // Fails only in opening the file, which it is not asked to do.
    auto entry = from_metadata(std::move(path), stx, false);
    if (!entry) return std::unexpected(Error{Error::Kind::Stat, {}, entry.error()});
    return std::move(*entry);
}

// record() and the take functions dereference these list and counter pointers without a null test,
// so a Finder has to be made here before they are used. Being shared, they can also be filled from
// const methods, and copies of the Finder add to the same lists.
Finder Finder::create(filters::FileFilter filter) {
    Finder f;
    f.filter = std::move(filter);
    f.owner_pruned = std::make_shared<std::atomic<std::uint64_t>>(0);
    f.big_elf_files = std::make_shared<BigElfList>();
    f.big_elf_unlisted = std::make_shared<std::atomic<std::uint64_t>>(0);
    f.too_big_files = std::make_shared<TooBigList>();
    return f;
}

// Callable only on an rvalue, so it chains onto create(). A non-null `stats` switches record() to
// its checker chain, and record() consults `vardex` only in that chain.
Finder Finder::with_decision_stats(std::shared_ptr<SharedDecisionStats> stats,
                                   std::shared_ptr<const filters::vardex::VardexFilter> vardex) && {
    decision_stats = std::move(stats);
    vardex_filter = std::move(vardex);
    return std::move(*this);
}

// The cheap tests come first, so a file is opened only when it exceeds max_size and no other
// filter rejects it. With max_size 1000 and a cloud limit of 5000, an ELF file of 3000 or exactly
// 5000 bytes is WithinCloudLimit, one of 6000 is AboveCloudLimit and one of 800 is None. A head
// that cannot be read also gives None.
OversizeClass Finder::classify_oversize_elf(std::string_view path, std::uint64_t size) const {
    if (!cloud_elf_limit || size <= filter.max_size) return OversizeClass::None;
    if (filter.non_size_reason(path)) return OversizeClass::None;
    const auto head = read_head(path, filter.follow_symlinks);
    // A core dump is never an oversize binary.
    if (!head || elf_kind(*head) != ElfKind::Elf) return OversizeClass::None;
    return size > *cloud_elf_limit ? OversizeClass::AboveCloudLimit : OversizeClass::WithinCloudLimit;
}

// Gives the filter's answer without the owner test and without noting anything in the lists or
// statistics. A file rejected for its size gets a second chance only as an ELF binary within the
// cloud limit.
bool Finder::is_candidate_apart_from_owner(std::string_view path, std::uint64_t size) const {
    if (!filter.size_reason(size)) return !filter.non_size_reason(path);
    return classify_oversize_elf(path, size) == OversizeClass::WithinCloudLimit;
}

bool Finder::record(std::string_view path, std::uint64_t size, std::uint32_t uid, bool is_dir,
                    bool is_regular_file) const {
    const OversizeClass oversize = classify_oversize_elf(path, size);
    // Worked out up front because it decides the listings below as well as the result: a file
    // skipped for its owner is not reported as too large.
    const bool owner_skips = filter.should_skip_by_owner(path, uid);

    if (oversize == OversizeClass::AboveCloudLimit && !owner_skips) {
        const std::lock_guard lock(big_elf_files->mutex);
        if (big_elf_files->paths.size() < BIG_ELF_LIST_CAP) {
            big_elf_files->paths.emplace_back(path);
        } else {
            // Past the cap only the number grows, which bounds the memory used while
            // take_big_elf_files can still say how many paths went unnamed.
            big_elf_unlisted->fetch_add(1);
        }
    }
    // Requiring class None keeps an ELF binary above the cloud limit out of this second list. The
    // last test leaves out files that another filter would have rejected whatever their size.
    if (oversize == OversizeClass::None && is_regular_file && !owner_skips &&
        filter.size_reason(size) == filters::SkipReason::TooBig && !filter.non_size_reason(path)) {
        note_too_big(path, size);
    }

    if (!decision_stats) {
        const bool candidate = oversize == OversizeClass::WithinCloudLimit ||
                               (!filter.size_reason(size) && !filter.non_size_reason(path));
        return candidate && !owner_skips;
    }

    // Held until the function returns, so one file's chain of records is not interleaved with
    // another thread's.
    const std::lock_guard lock(decision_stats->mutex);
    auto& stats = decision_stats->stats;
    const auto add = [&](std::string_view checker, std::string_view decision) {
        stats.add(checker, decision, path, is_dir, size);
    };
    // Records SCAN or `decision` under `checker`; true when the file goes on.
    const auto step = [&](std::string_view checker, bool fails, std::string_view decision = "SKIP") {
        add(checker, fails ? decision : std::string_view("SCAN"));
        return !fails;
    };

    add("finder", "FOUND_BEFORE_CHECKERS");
    if (!step("checker_is_file", !is_regular_file)) return false;
    // A binary within the cloud limit has had its size accepted already; running the size checker
    // would reject it.
    if (oversize != OversizeClass::WithinCloudLimit) {
        const auto size_reason = filter.size_reason(size);
        // The empty text is passed only when there is no size reason, and then step records SCAN
        // instead of it.
        if (!step("checker_size_range", size_reason.has_value(),
                  size_reason ? filters::checker_subreason(*size_reason) : std::string_view())) {
            return false;
        }
    }

    using filters::SkipReason;
    // One reason is computed and each checker below looks only for its own. With IgnoredFilename,
    // checker_ext records SCAN and checker_ignore_filename_template then records SKIP and ends the
    // chain.
    const auto reason = filter.non_size_reason(path);
    if (!step("checker_ext", reason == SkipReason::Extension)) return false;
    // A checker whose list is not configured leaves no record at all, here and in the next three
    // tests.
    if (!filter.exclude_globs.empty() && !step("checker_ignore_excludes", reason == SkipReason::Excluded)) {
        return false;
    }
    if (!filter.ignore_filename_globs.empty() &&
        !step("checker_ignore_filename_template", reason == SkipReason::IgnoredFilename)) {
        return false;
    }
    if (!filter.only_filepath_globs.empty() &&
        !step("checker_only_filepath_template", reason == SkipReason::NotInOnlyFilepaths)) {
        return false;
    }
    if (!filter.skip_extensions.empty() && !step("checker_ignore_ext", reason == SkipReason::IgnoredExtension)) {
        return false;
    }

    if (filter.skip_system_owner) {
        // Paths under the cron spool go on whatever owner_skips says, and are recorded with a
        // decision of their own.
        if (utils::decode_utf8_lossy(path).starts_with("/var/spool/cron")) {
            add("checker_is_not_system", "SCAN(cron)");
        } else if (!step("checker_is_not_system", owner_skips)) {
            return false;
        }
    }

    if (vardex_filter) {
        const auto verdict = vardex_filter->check(utils::decode_utf8_lossy(path));
        // Recorded before the verdict is tested, so that rejected files appear in the statistics
        // too.
        add("checker_vardex_filter", filters::vardex::subreason(verdict));
        if (!filters::vardex::is_scanned(verdict)) return false;
    }

    add("finder", "FOUND_AFTER_CHECKERS");
    return true;
}

void Finder::note_too_big(std::string_view path, std::uint64_t size) const {
    const std::lock_guard lock(too_big_files->mutex);
    auto& found = too_big_files->found;
    if (found.files.size() < TOO_BIG_LIST_CAP) {
        found.files.push_back({std::string(path), size});
    } else {
        // A plain increment is enough, as the counter is touched only under the list's mutex.
        ++found.unlisted;
    }
}

TooBigFiles Finder::take_too_big_files() const {
    TooBigFiles taken;
    {
        const std::lock_guard lock(too_big_files->mutex);
        // Swapping in an empty value hands each noted file out once; the lock is released before
        // the warning is logged.
        taken = std::exchange(too_big_files->found, {});
    }
    if (taken.unlisted != 0) {
        logging::warn(LOG_TARGET,
                      "Too-large file list hit its {} entry cap; {} further file(s) above --size were not scanned "
                      "and are not named",
                      TOO_BIG_LIST_CAP, taken.unlisted);
    }
    return taken;
}

std::vector<std::string> Finder::take_big_elf_files() const {
    // Reads and clears the counter in one atomic step, so a count is warned about once and
    // additions made meanwhile are kept for the next call.
    const std::uint64_t unlisted = big_elf_unlisted->exchange(0);
    if (unlisted != 0) {
        logging::warn(LOG_TARGET,
                      "Oversize-ELF report list hit its {} entry cap; {} further ELF binary(ies) above "
                      "--cloudscan-max-elf-size were not reported",
                      BIG_ELF_LIST_CAP, unlisted);
    }
    const std::lock_guard lock(big_elf_files->mutex);
    return std::exchange(big_elf_files->paths, {});
}

}  // namespace scanner::finder
