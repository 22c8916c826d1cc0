/*
 * Walks a job's listed files, opens those that start with a zip signature and feeds their members
 * one by one to the scanner's content pipeline. The signature test, the size check and the member
 * walk all use one descriptor, so they judge the same open file even if its path is replaced
 * meanwhile. Files that are not archives are set aside during the walk and handed to the ordinary
 * job scan once it ends. Unavailable engines travel up as an error and end the job, while an
 * archive's or a member's own failure becomes an error entry and the walk goes on.
 */
#include "archive/zip_scanner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "archive/zip_reader.hpp"
#include "cloud/cloudonly/funnel.hpp"
#include "base/logging.hpp"
#include "scanner/config.hpp"
#include "scanner/engines.hpp"
#include "scanner/file_records.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"
#include "utils/utils.hpp"
#include "whitelist/ignore_lists.hpp"

namespace archive {

namespace {

constexpr std::string_view LOG_TARGET = "archive";

// Folds one archive's scan into the job's result: a failed archive becomes its error
// entry. Engines that are unavailable end the whole job: they are handed back.
std::optional<scanner::engines::EnginesUnavailable> merge_archive_scan(
    scanner::result::ScanResult& job,
    std::expected<std::optional<scanner::result::ScanResult>, ArchiveScanError> scanned, const std::string& path) {
    if (!scanned) {
        if (auto* unavailable = std::get_if<scanner::engines::EnginesUnavailable>(&scanned.error()))
            return std::move(*unavailable);
        // The variant has two alternatives and the engines one has returned above, so this get
        // finds an Error.
        const auto& why = std::get<Error>(scanned.error());
        logging::warn(LOG_TARGET, "Failed to scan archive {}: {}", utils::quoted(path), why.to_string());
        job.errors.push_back(scanner::result::ScanError{path, fmt::format("Archive scan error: {}", why.to_string())});
    } else if (scanned->has_value()) {
        // An empty optional, which is what an archive above the size cap gives, leaves the job as
        // it was: no error entry and no counts.
        job.merge(std::move(**scanned));
    }
    return std::nullopt;
}

using scanner::result::ScanError;
using scanner::result::ScanResult;

// O_NONBLOCK: a FIFO in a job's list must not hang the job in open(); for regular
// files the flag changes nothing.
std::expected<utils::UniqueFd, std::error_code> open_for_reading(const std::filesystem::path& path) {
    utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // errno has to be taken here, before a later system call can overwrite it.
    if (!fd) return std::unexpected(std::error_code(errno, std::system_category()));
    return fd;
}

// Fills `out` from the file's start or says how far it got; a read error counts as
// the end. Positional, so a descriptor shared with other readers keeps its offset.
std::size_t read_prefix(int fd, std::span<char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the file and a negative count an error; the caller sees either just
        // as a short length. A FIFO ends here too, since pread cannot seek on it, and so counts as
        // zero bytes long.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool starts_with_zip_signature(int fd) {
    char magic[4];
    // A file of 3 bytes fills only 3 of the 4 and is therefore no archive; comparing the whole
    // array would read a byte that was never set.
    if (read_prefix(fd, magic) < sizeof magic) return false;
    return zip::has_zip_signature(std::string_view(magic, sizeof magic));
}

// Only the extension has to be valid UTF-8, not the whole name. A name without one and a name
// whose extension is not UTF-8 both give the empty string, and the result is a copy that does not
// point into `name`.
std::string member_extension(std::string_view name) {
    const auto ext = utils::final_extension(name);
    if (!ext || !utils::is_valid_utf8(*ext)) return {};
    return std::string(*ext);
}

// The descriptor an entry is read through: its handle (which stays the entry's), else
// the file opened by its path now.
struct EntryFd {
    // Owns a descriptor only when the file was opened by its path; it stays empty when `fd` is
    // borrowed from the entry's handle, which must then not be closed here. Keep the struct alive
    // for as long as `fd` is in use.
    utils::UniqueFd opened;
    int fd = -1;
};

std::expected<EntryFd, std::error_code> entry_fd(const scanner::finder::FileEntry& entry) {
    if (entry.handle) return EntryFd{utils::UniqueFd(), entry.handle->get()};
    auto opened = open_for_reading(entry.path);
    if (!opened) return std::unexpected(opened.error());
    // Taken before the move below: braces are evaluated left to right, so calling get() in the
    // second place would ask an object already moved from.
    const int fd = opened->get();
    return EntryFd{std::move(*opened), fd};
}

}  // namespace

std::string Error::to_string() const {
    switch (kind) {
        case Kind::Open:
        case Kind::Stat: return utils::os_error_text(os);
        case Kind::OpenArchive:
            return fmt::format("Failed to open ZIP archive: {}",
                               reader ? reader->to_string() : utils::os_error_text(os));
    }
    // Reached only by a `kind` outside the enumerators, as each case above returns.
    return utils::os_error_text(os);
}

scanner::ScanPlan ZipArchiveScanner::plain_file_plan(const scanner::ScanPlan& job) {
    // The change is made on a copy, so archive members are still scanned with the job's own plan.
    scanner::ScanPlan plan = job;
    plan.funnel_summary = cloudonly::funnel::SummaryLevel::Debug;
    return plan;
}

std::expected<bool, Error> ZipArchiveScanner::is_archive(const std::filesystem::path& path) {
    auto fd = open_for_reading(path);
    if (!fd) return std::unexpected(Error{Error::Kind::Open, fd.error(), std::nullopt});
    return starts_with_zip_signature(fd->get());
}

std::expected<std::optional<ScanResult>, ArchiveScanError> ZipArchiveScanner::scan_with_content_cap(
    const scanner::finder::FileEntry& archive, const scanner::ScanPlan& plan) const {
    auto opened = entry_fd(archive);
    if (!opened) return std::unexpected(ArchiveScanError(Error{Error::Kind::Open, opened.error(), std::nullopt}));
    if (!starts_with_zip_signature(opened->fd)) {
        logging::debug(LOG_TARGET, "File is not a ZIP archive: {}", utils::quoted(archive.path));
        return std::nullopt;
    }
    // `opened` lives until this call returns, which keeps a descriptor opened by path valid for
    // the whole walk.
    return scan_recognised(opened->fd, archive.path, plan);
}

std::expected<std::optional<ScanResult>, ArchiveScanError> ZipArchiveScanner::scan_recognised(
    int fd, const std::string& archive, const scanner::ScanPlan& plan) const {
    // The size of what was opened, not of whatever the name holds by now.
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const std::error_code os(errno, std::system_category());
        return std::unexpected(ArchiveScanError(Error{Error::Kind::Stat, os, std::nullopt}));
    }
    const auto archive_size = static_cast<std::uint64_t>(st.st_size);
    // The cap itself is still allowed: with a maximum of 20971520 bytes an archive of exactly that
    // size is walked, and one of 20971521 is passed over.
    if (archive_size > max_archive_size) {
        logging::debug(LOG_TARGET, "Skipping ZIP archive (too large): {} ({} bytes > {} max)", utils::quoted(archive),
                       archive_size, max_archive_size);
        return std::nullopt;
    }
    return scan_members(fd, archive, plan);
}

std::expected<std::optional<ScanResult>, ArchiveScanError> ZipArchiveScanner::scan_members(
    int fd, const std::string& archive, const scanner::ScanPlan& plan) const {
    const std::string archive_q = utils::quoted(archive);
    // Both callers pass an empty `os`, because the reader's error carries the reason and
    // to_string() prefers it.
    auto failed_open = [](std::error_code os, std::optional<zip::Error> why) {
        return std::unexpected(ArchiveScanError(Error{Error::Kind::OpenArchive, os, std::move(why)}));
    };
    auto source = zip::Source::from_fd(fd);
    if (!source) return failed_open({}, std::move(source.error()));
    // The source does not own `fd`, and the reader goes on reading through it for each member, so
    // the caller must not close it before the walk is over.
    auto reader = zip::ZipReader::open(std::move(*source));
    if (!reader) return failed_open({}, std::move(reader.error()));
    logging::debug(LOG_TARGET, "Scanning ZIP archive: {} ({} entries)", archive_q, reader->size());

    ScanResult result;
    result.db_version = scanner->db_version();
    std::uint64_t files = 0;
    std::uint64_t folders = 0;
    const std::uint64_t max = scanner->config->max_file_size;
    const std::string archive_text = utils::decode_utf8_lossy(archive);
    std::string content;  // reused by every member

    for (std::size_t i = 0; i < reader->size(); ++i) {
        auto record = reader->entry(i);
        if (!record) {
            logging::warn(LOG_TARGET, "Failed to read ZIP entry {} in {}: {}", i, archive_q, record.error().to_string());
            result.errors.push_back(ScanError{fmt::format("zip://{}#entry[{}]", archive_text, i),
                                              fmt::format("Failed to read ZIP entry: {}", record.error().to_string())});
            // A record that cannot be read counts neither as a file nor as a folder.
            continue;
        }
        const zip::Entry& entry = record->get();
        if (entry.is_folder) {
            ++folders;
            // Folders are counted before the test and files after it, yet both let exactly the
            // maximum through: with 100 for each, the 101st folder or the 101st file ends the
            // walk. What was found up to there is still returned.
            if (folders > max_folders) {
                logging::debug(LOG_TARGET, "Stopping ZIP scan (too many folders): {} ({} folders > {} max)", archive_q,
                               folders, max_folders);
                break;
            }
            continue;
        }
        const std::uint64_t size = entry.uncompressed_size;
        if (size == 0) continue;

        std::uint64_t limit = max;
        bool capped = false;
        // Three cases, with a size limit of 1000 and a content cap of 200: a declared 800 is read
        // up to 1000, a declared 5000 is cut to its first 200 bytes, and without a cap that 5000
        // is skipped. The cap applies only to a declared size above the limit.
        if (!plan.content_cap || size <= max) {
            if (size > max) {
                logging::debug(LOG_TARGET, "Skipping ZIP entry (uncompressed size too large): {} ({} bytes > {} max)",
                               entry.name, size, max);
                continue;
            }
        } else {
            // A content cap larger than the size limit does not widen it: a cap of 3000 with a
            // limit of 1000 reads 1000.
            limit = std::min(*plan.content_cap, max);
            capped = true;
        }

        // Tested after the size checks, so folders and members passed over for their size use up
        // none of the allowance.
        if (files >= max_files) {
            logging::debug(LOG_TARGET, "Stopping ZIP scan (too many files): {} ({} files >= {} max)", archive_q, files,
                           max_files);
            break;
        }
        // Counted before extraction: a member that then fails to inflate or is refused still takes
        // one of `max_files` and appears in the totals.
        ++files;

        const std::string extension = member_extension(entry.name);
        const std::string member_path = fmt::format("zip://{}#{}", archive_text, entry.name);

        // The reader stops as soon as the member has more than `limit` bytes and says
        // so, which is what reading limit + 1 bytes would tell.
        auto read = reader->read(i, limit, content);
        if (!read) {
            logging::warn(LOG_TARGET, "Failed to extract ZIP entry {}: {}", entry.name, read.error().to_string());
            result.errors.push_back(
                ScanError{member_path, fmt::format("Failed to extract ZIP entry: {}", read.error().to_string())});
            continue;
        }
        // Uncapped, `limit` is the size limit, so more output means the header declared too
        // little: declared 10, limit 1000, over 1000 bytes inflated. The member is refused as a
        // whole and its first bytes are not scanned. For a capped member `more` is the expected
        // outcome.
        if (read->more && !capped) {
            logging::debug(LOG_TARGET, "Skipping ZIP entry (inflated size exceeds cap; header understated): {} (> {} max)",
                           entry.name, limit);
            result.errors.push_back(ScanError{
                member_path,
                fmt::format("ZIP entry inflated size exceeds cap ({} bytes); entry refused (header understated size)",
                            max)});
            continue;
        }
        // A capped member's content already holds exactly its first `limit` bytes.

        auto [scanned, records] = scanner->scan_content(content, member_path, extension, nullptr,
                                                        scanner::decision_sink(result.decision_stats, plan.decisions));
        // Added before the outcome is looked at, so that members without a detection contribute
        // their timings as well.
        scanner::add_timings(result, records.timings);
        if (!scanned) {
            // Without engines no member and no other file can be scanned: the job fails.
            return std::unexpected(ArchiveScanError(std::move(scanned.error())));
        }
        if (!scanned->has_value()) continue;
        result.add_detection(std::move(**scanned));
        // A detection that leaves has_malware() false lets the walk go on.
        if (result.has_malware()) break;
    }

    // Both totals get the same number, the members tried; the archive itself adds nothing to them.
    result.total_files += files;
    result.scanned_files += files;
    return result;
}

scanner::JobScanResult ZipArchiveScanner::scan_files_with_interrupt_cloud_mode(
    scanner::JobFiles files, const std::function<bool()>& interrupted, const scanner::ScanPlan& plan) const {
    scanner->ignore_hashes->maybe_reload();

    ScanResult job;
    job.db_version = scanner->db_version();
    // What comes after the first plain file in the list, merged after the plain files'
    // scan, so that the result keeps the list's order.
    ScanResult after;
    after.db_version = job.db_version;
    scanner::JobFiles plain;
    plain.errors = std::move(files.errors);  // the job scan records them
    // Evaluated at each use, so the target switches for good once the first plain file is set
    // aside. For a.zip, b.txt, c.zip, d.txt the findings of a.zip go to `job` and those of c.zip
    // to `after`, and the merged order is a.zip, b.txt and d.txt, c.zip.
    const auto here = [&]() -> ScanResult& { return plain.entries.empty() ? job : after; };

    const std::size_t n = files.listed();
    std::size_t walked = 0;
    // Asked before every listed file: true ends the job's walk.
    const auto stop = [&] {
        // An empty function means the job cannot be interrupted; it is tested first because
        // calling it would throw.
        if (!interrupted || !interrupted()) return false;
        logging::debug(LOG_TARGET, "ZipArchiveScanner: interrupted after {}/{} files", walked, n);
        // This flag also keeps the plain files from being scanned after the walk.
        job.interrupted = true;
        return true;
    };
    std::optional<scanner::engines::EnginesUnavailable> unavailable;
    const auto walk_entry = [&](std::size_t e) {
        if (stop()) return false;
        ++walked;
        scanner::finder::FileEntry& entry = files.entries[e];
        // Unopenable, or not an archive: the ordinary scan reports what is wrong with it.
        auto opened = entry_fd(entry);
        if (!opened || !starts_with_zip_signature(opened->fd)) {
            // The entry moves with its handle, if it has one; a descriptor opened here by path
            // closes on return, so the walk does not pile up open files.
            plain.entries.push_back(std::move(entry));
            return true;
        }
        logging::debug(LOG_TARGET, "Detected ZIP archive: {}", utils::quoted(entry.path));
        unavailable = merge_archive_scan(here(), scan_recognised(opened->fd, entry.path, plan), entry.path);
        // An archive's own failure is an error entry by now and the walk continues; only missing
        // engines end it.
        return !unavailable;
    };
    const auto walk_missing = [&](const scanner::MissingFile& missing) {
        if (stop()) return false;
        ++walked;
        logging::warn(LOG_TARGET, "File not found: {}", utils::quoted(missing.path));
        here().errors.push_back(ScanError{missing.path, "File not found"});
        return true;
    };
    scanner::for_each_listed(files, walk_entry, walk_missing);
    if (unavailable) return std::unexpected(std::move(*unavailable));

    // A list with errors but no plain files still goes to the job scan, since that is what records
    // them.
    if (!job.interrupted && (!plain.entries.empty() || !plain.errors.empty())) {
        auto scanned =
            scanner->scan_files_with_interrupt_cloud_mode(std::move(plain), interrupted, plain_file_plan(plan));
        if (!scanned) return std::unexpected(std::move(scanned.error()));
        job.merge(std::move(*scanned));
    }
    // Has to come last: `job` held what preceded the first plain file and has just taken in the
    // plain files' results.
    job.merge(std::move(after));
    return job;
}

}  // namespace archive
