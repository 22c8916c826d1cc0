/*
 * Writes a finished scan as CSV rows through a fixed-size buffer into a report file that is
 * committed only once every row has gone out. An error at creation, in the buffered output or at
 * commit comes back as one CsvFile error.
 */
#include "report/csv_report.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "report/json_report.hpp"
#include "utils/base64.hpp"
#include "utils/report_file.hpp"
#include "utils/text.hpp"

namespace report::csv_report {

using scanner::detection::Detection;
using scanner::detection::DetectionCategory;

// PHP malware, phishing and adware share "p", so this field alone does not tell them apart.
std::string_view kind_of(DetectionCategory c) {
    switch (c) {
        case DetectionCategory::PhpMalware: return "p";
        case DetectionCategory::JsMalware: return "j";
        case DetectionCategory::Phishing: return "p";
        case DetectionCategory::Adware: return "p";
        case DetectionCategory::Suspicious: return "s";
        case DetectionCategory::ExtendedSuspicious: return "es";
        case DetectionCategory::CloudHash: return "c";
        case DetectionCategory::IgnoredByHash: return "is";
    }
    return "p";
}

// For example, a"b becomes "a""b", while a plain a.php is returned unchanged.
std::string csv_field(std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(field);
    std::string out = "\"";
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::expected<void, Error> CsvReport::write(const scanner::result::ScanResult& result,
                                            const std::filesystem::path& path, bool encode_b64,
                                            const std::function<std::int64_t()>& unix_now) {
    const auto failed = [&](std::error_code os) {
        return std::unexpected(Error{Error::Kind::CsvFile, path.native(), os});
    };
    auto file = utils::ReportFile::create(path);
    if (!file) return failed(file.error());
    // One clock reading serves all rows; a time before the epoch is written as 0.
    const std::int64_t report_time =
        std::max<std::int64_t>(0, unix_now ? unix_now() : json_report::unix_now_seconds());

    utils::BufferedOutput out(CSV_BUFFER_SIZE, [&](std::string_view bytes) { return file->write(bytes); });
    const std::vector<Detection>* lists[] = {
        &result.php_malware, &result.js_malware,          &result.phishing,   &result.adware,
        &result.suspicious,  &result.extended_suspicious, &result.cloud_hash, &result.ignored,
    };
    for (const auto* list : lists) {
        for (const Detection& d : *list) {
            // This leaves only the inner loop; the later lists stop here too, at their first
            // detection. The error itself is picked up from finish() below.
            if (out.failed()) break;
            // Base64 never needs quoting; the raw bytes are what the cleaner reopens.
            const std::string path_field =
                encode_b64 ? utils::base64::encode(d.path) : csv_field(utils::decode_utf8_lossy(d.path));
            // The third field is always empty but keeps its place, so a row has eleven fields.
            out.put(fmt::format("{},{},,{},{},{},{},{},{},{},{}\n", kind_of(d.category), path_field, d.ctime,
                                d.mtime, d.size, report_time, d.signature_id, csv_field(d.hash),
                                csv_field(d.signature_name), csv_field(d.sha256)));
        }
    }
    // finish() must succeed before commit(), or a file lacking its last rows could be put in
    // place.
    if (auto r = out.finish(); !r) return failed(r.error());
    if (auto r = file->commit(); !r) return failed(r.error());
    return {};
}

}  // namespace report::csv_report
