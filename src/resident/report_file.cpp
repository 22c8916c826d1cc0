/*
 * Turns a scan result into a report held in memory, then into JSON text, then into a file.
 * from_scan_result copies what it needs, so the report does not depend on the scan result
 * afterwards. write_atomic calls to_json itself and reports directory, serialization and write
 * failures alike as a ResidentError.
 */
#include "resident/report_file.hpp"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "report/json_report.hpp"
#include "utils/base64.hpp"
#include "utils/utils.hpp"

namespace resident::report {

namespace {

constexpr std::string_view TARGET = "resident::report";

using nlohmann::ordered_json;
using scanner::detection::Detection;

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// members in the file.
ordered_json entry_json(const ReportEntry& e) {
    ordered_json j = ordered_json::object();
    j["fn"] = e.fn;
    j["sigid"] = e.sigid;
    j["sn"] = e.sn;
    j["pos"] = e.pos;
    j["sz"] = e.sz;
    j["ct"] = e.ct;
    j["mt"] = e.mt;
    j["et"] = e.et;
    j["sha256"] = e.sha256;
    return j;
}

ordered_json entries_json(const std::vector<ReportEntry>& entries) {
    // Starting from an explicit array makes an empty list come out as [] rather than null.
    ordered_json list = ordered_json::array();
    for (const auto& e : entries) list.push_back(entry_json(e));
    return list;
}

// Gives one entry per detection in the same order; duplicates are kept.
std::vector<ReportEntry> entries_of(const std::vector<Detection>& detections, bool encode_b64) {
    std::vector<ReportEntry> out;
    out.reserve(detections.size());
    for (const auto& d : detections) out.push_back(ReportEntry::from_detection(d, encode_b64));
    return out;
}

}  // namespace

// The clock is read for each entry, so times within one report can differ from each other and from
// the summary's report time. With encoding on, a name such as "a.php" becomes "YS5waHA=".
ReportEntry ReportEntry::from_detection(const Detection& d, bool encode_b64_filenames) {
    // The scan report's entry carries the same signature naming and file facts.
    const auto shared =
        ::report::json_report::MalwareEntry::from_detection(d, false, ::report::json_report::unix_now_seconds());
    ReportEntry e;
    // The agent decodes "fn" as text, so base64 carries the repaired text rather
    // than raw bytes it could not show either.
    e.fn = encode_b64_filenames ? utils::base64::encode(shared.fn) : shared.fn;
    e.sigid = shared.sigid;
    e.sn = shared.sn;
    // Taken from the detection itself, unlike the other fields, which come from the shared entry.
    e.pos = d.match_offset;
    e.sz = shared.sz;
    e.ct = shared.ct;
    e.mt = shared.mt;
    e.et = shared.et;
    e.sha256 = shared.sha256;
    return e;
}

ResidentReport ResidentReport::from_scan_result(const scanner::result::ScanResult& result, const std::string& scan_id,
                                                bool encode_b64_filenames, std::string_view version) {
    ResidentReport r;
    // As a double, 1700000000 is written as 1700000000.0.
    r.summary.report_time = static_cast<double>(::report::json_report::unix_now_seconds());
    r.summary.scan_id = scan_id;
    r.summary.scan_time = scanner::result::duration_secs(result.scan_time);
    r.summary.total_files = result.scanned_files;
    r.summary.sk_version = fmt::format("malvex-{}", version);
    r.summary.db_version = result.db_version;
    // The base64 choice is not passed on here; it affects only the names in the detection lists
    // below.
    r.summary.errors = ::report::errors::build_report_errors(result.errors);
    r.php_malware = entries_of(result.php_malware, encode_b64_filenames);
    r.js_malware = entries_of(result.js_malware, encode_b64_filenames);
    r.sus = entries_of(result.suspicious, encode_b64_filenames);
    r.extended_suspicious = entries_of(result.extended_suspicious, encode_b64_filenames);
    r.cloudhash = entries_of(result.cloud_hash, encode_b64_filenames);
    r.phishing = entries_of(result.phishing, encode_b64_filenames);
    r.adware = entries_of(result.adware, encode_b64_filenames);
    return r;
}

std::string ResidentReport::to_json() const {
    ordered_json summary_json = ordered_json::object();
    summary_json["scan_id"] = summary.scan_id;
    summary_json["scan_time"] = summary.scan_time;
    summary_json["report_time"] = summary.report_time;
    summary_json["total_files"] = summary.total_files;
    summary_json["sk_version"] = summary.sk_version;
    summary_json["db_version"] = summary.db_version;
    // Stays in the summary as [] when the scan had no errors.
    ordered_json errors = ordered_json::array();
    for (const auto& e : summary.errors) {
        ordered_json item = ordered_json::object();
        item["type"] = e.type;
        item["file"] = e.file;
        item["hash"] = e.hash;
        item["component"] = e.component;
        item["error"] = e.error;
        errors.push_back(std::move(item));
    }
    summary_json["errors"] = std::move(errors);

    ordered_json doc = ordered_json::object();
    doc["summary"] = std::move(summary_json);
    doc["php_malware"] = entries_json(php_malware);
    doc["js_malware"] = entries_json(js_malware);
    doc["sus"] = entries_json(sus);
    // This key has a hyphen, unlike the field name. The five lists up to "cloudhash" are written
    // even when empty.
    doc["extended-suspicious"] = entries_json(extended_suspicious);
    doc["cloudhash"] = entries_json(cloudhash);
    // A reader has to take a missing "phishing" or "adware" key as an empty list.
    if (!phishing.empty()) doc["phishing"] = entries_json(phishing);
    if (!adware.empty()) doc["adware"] = entries_json(adware);
    // Error messages and signature names may carry bytes that are not UTF-8;
    // replacing them keeps the document readable instead of failing the job.
    return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::expected<void, ResidentError> ResidentReport::write_atomic(const std::filesystem::path& path) const {
    // A bare file name has an empty parent and needs no directory, so creation is skipped. A
    // directory that already exists is not an error.
    if (const auto parent = path.parent_path(); !parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(ResidentError::report_write(path, ec));
    }
    std::string text;
    // The whole text is built before the target is touched, so a failed conversion leaves an
    // earlier report in place. JSON exceptions carry no system error code, so invalid_argument is
    // used; other exceptions pass through to the caller.
    try {
        text = to_json();
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(ResidentError::report_write(path, std::make_error_code(std::errc::invalid_argument)));
    }
    // Mode 0600 lets only the file's owner read and write it.
    if (auto written = utils::atomic_write(path, text, 0600); !written) {
        return std::unexpected(ResidentError::report_write(path, written.error()));
    }
    logging::debug(TARGET, "Wrote report to {}", utils::quoted_path(path));
    return {};
}

}  // namespace resident::report
