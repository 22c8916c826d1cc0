#pragma once
// report::csv_report: one CSV row per detection of a finished scan, no header row,
// the lists in category order and each written in full. Used once, after the scan,
// by the thread that owns the result.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "report/error.hpp"
#include "scanner/result.hpp"

namespace report::csv_report {

inline constexpr std::size_t CSV_BUFFER_SIZE = 8 * 1024;

// The kind field of a category: "p", "j", "s", "es", "c" or "is".
std::string_view kind_of(scanner::detection::DetectionCategory c);

// A field as written: in double quotes, with inner quotes doubled, only when it holds
// a comma, a double quote, a carriage return or a line feed.
std::string csv_field(std::string_view field);

struct CsvReport {
    // Replaces the file at `path` with the rows (see JsonReport::write for how the
    // file is replaced), creating missing parent directories. With `encode_b64` the
    // path field is the base64 of the path's original bytes. `unix_now` is the clock
    // read once for the report-time field; empty means the system clock. The error
    // is a CsvFile one naming `path`.
    static std::expected<void, Error> write(const scanner::result::ScanResult& result,
                                            const std::filesystem::path& path,
                                            bool encode_b64,
                                            const std::function<std::int64_t()>& unix_now = {});
};

}  // namespace report::csv_report
