#pragma once
// archive::ZipArchiveScanner: job scanning with zip archives opened. Each archive among
// a resident job's files is walked member by member through the content pipeline, each
// member reported under "zip://{archive}#{member}"; every other file goes to the
// ordinary job scanner, all of them in one job scan.
//
//   archive::ZipArchiveScanner zips{scanner, 20 << 20, 100, 100};
//   auto result = zips.scan_files_with_interrupt_cloud_mode(scanner::job_files(paths), interrupted, plan);
//
// The walk of one archive is bounded: archives above `max_archive_size` are never
// opened, it stops after `max_files` member files, beyond `max_folders` folder entries
// and at the first member that gives a malicious finding, and each member is inflated
// only up to the scan's size limit (plus the one byte that tells an understated size).
// Nested archives are scanned as plain member content, never opened. Member names are
// only ever text in a report path: nothing is extracted to disk.
//
// Threads: one call runs on the job's thread and keeps no state between calls; the
// scanner is shared read-only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "archive/zip_reader.hpp"
#include "scanner/finder.hpp"
#include "scanner/result.hpp"
#include "scanner/run/scan_plan.hpp"
#include "scanner/scanner.hpp"
#include "utils/display.hpp"

namespace archive {

// Why an archive could not be looked at or walked. Callers name the archive in their
// own message.
struct Error {
    enum class Kind : std::uint8_t {
        Open,         // the file could not be opened to read its signature; `os`
        Stat,         // its size could not be read; `os`
        OpenArchive,  // it could not be opened as an archive: `reader`'s refusal
    };
    Kind kind = Kind::Open;
    std::error_code os;
    std::optional<zip::Error> reader;

    // "No such file or directory (os error 2)", "Failed to open ZIP archive: ...".
    std::string to_string() const;
};

// The engines could not be built (the job fails), or the archive's own error.
using ArchiveScanError = std::variant<scanner::engines::EnginesUnavailable, Error>;

struct ZipArchiveScanner {
    std::shared_ptr<const scanner::Scanner> scanner;  // never null
    std::uint64_t max_archive_size = 0;  // bytes; larger archives are passed over
    std::uint64_t max_files = 0;         // member files scanned per archive
    std::uint64_t max_folders = 0;       // folder entries tolerated per archive

    // True when the file starts with the local file header signature 50 4B 03 04; a
    // shorter or unreadable content is not an archive. Fails only when the file cannot
    // be opened.
    static std::expected<bool, Error> is_archive(const std::filesystem::path& path);

    // The plan the job's files that are not archives are scanned with: the job's own,
    // with the cloud-only funnel's summary at debug, as an archive job has always
    // logged it.
    static scanner::ScanPlan plain_file_plan(const scanner::ScanPlan& job);

    // Nothing when the file is not an archive or is above `max_archive_size`; otherwise
    // the findings and error entries of its members. The archive is read through the
    // entry's handle when it has one (which stays the entry's), else opened once by its
    // path and then read through that descriptor only. With the plan's content cap a
    // member above the size limit is scanned on its first min(cap, limit) bytes instead
    // of being passed over; its decision records are kept as the plan says. Fails with
    // EnginesUnavailable when the engines cannot be built, so that the job fails as it
    // would for an ordinary file, and with an Error when the archive cannot be opened
    // or its central directory read.
    std::expected<std::optional<scanner::result::ScanResult>, ArchiveScanError> scan_with_content_cap(
        const scanner::finder::FileEntry& archive, const scanner::ScanPlan& plan) const;

    // The whole job. `interrupted` is asked before every listed file; archives are
    // walked as they come, and the other files are then scanned together in one job
    // scan with the job's plan (its funnel summary at debug), which is passed the
    // check. A listed path that did not exist is an error entry "File not found". The
    // plain files' findings stand in the result where the first plain file stood in
    // the list. An interrupted job's result is partial: its plain files are not
    // scanned. Fails only when the engines cannot be built; the partial result is then
    // dropped.
    scanner::JobScanResult scan_files_with_interrupt_cloud_mode(scanner::JobFiles files,
                                                                const std::function<bool()>& interrupted,
                                                                const scanner::ScanPlan& plan) const;

private:
    // An archive recognised by its signature on `fd`: its size is read from `fd`, and
    // its members are walked unless it is too large.
    std::expected<std::optional<scanner::result::ScanResult>, ArchiveScanError> scan_recognised(
        int fd, const std::string& archive, const scanner::ScanPlan& plan) const;
    // The member walk over an archive already recognised and sized.
    std::expected<std::optional<scanner::result::ScanResult>, ArchiveScanError> scan_members(
        int fd, const std::string& archive, const scanner::ScanPlan& plan) const;
};

}  // namespace archive

template <>
struct fmt::formatter<archive::Error> : utils::DisplayFormatter {
    auto format(const archive::Error& e, format_context& ctx) const { return write(e.to_string(), ctx); }
};
