#pragma once
// Results with one finding of every category on awkward paths, and pinned clock and
// process statistics, shared by the report tests.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/proc_stats.hpp"
#include "report/json_report.hpp"
#include "scanner/result.hpp"

namespace report_test {

inline constexpr std::int64_t NOW = 1700000000;
// The program version the golden documents show.
inline constexpr std::string_view VERSION = "33.3.20";

inline scanner::detection::Detection detection(scanner::detection::DetectionCategory c, std::string path,
                                               std::string name, std::uint64_t id) {
    scanner::detection::Detection d;
    d.path = std::move(path);
    d.signature_name = std::move(name);
    d.signature_id = id;
    const auto n = static_cast<std::int64_t>(c);
    d.sha256 = "sha" + std::to_string(n);
    d.hash = "h" + std::to_string(n);
    d.size = static_cast<std::uint64_t>(100 + n);
    d.mtime = 2000 + n;
    d.ctime = 1000 + n;
    d.category = c;
    return d;
}

inline report::json_report::ReportHooks pinned_hooks() {
    report::json_report::ReportHooks hooks;
    hooks.unix_now = [] { return NOW; };
    hooks.proc_stats = [] {
        proc_stats::ProcStats ps;
        ps.cpu_user = 0.25;
        ps.rchar = 1;
        ps.wchar = 2;
        ps.syscr = 3;
        ps.syscw = 4;
        ps.read_bytes = 5;
        ps.write_bytes = 6;
        ps.cancelled_write_bytes = 7;
        ps.mem_peak = 4096;
        return ps;
    };
    return hooks;
}

// One detection per category, in category order, on paths with a quote, a line feed,
// a comma, a backslash, the byte 0xFF, a tab and a control character.
inline scanner::result::ScanResult odd_result() {
    using C = scanner::detection::DetectionCategory;
    using namespace std::chrono_literals;
    scanner::result::ScanResult r;
    r.scan_path = "/w";
    r.db_version = "db-1";
    r.add_detection(detection(C::PhpMalware, "/w/a\"q.php", "PHP-X", 4660));
    r.add_detection(detection(C::JsMalware, "/w/line\nbreak.js", "JS-Y", 0xdeadbeef));
    r.add_detection(detection(C::Phishing, "/w/back\\slash.html", "PH-Z", 1));
    r.add_detection(detection(C::Adware, "/w/tab\there\x01.js", "AD", 2));
    r.add_detection(detection(C::Suspicious, "/w/\xFF.php", "SUS", 3));
    r.add_detection(detection(C::ExtendedSuspicious, "/w/e.php", "ESUS-X", 7));
    r.add_detection(detection(C::CloudHash, "/w/c,omma.php", "cloud", 0));
    r.add_detection(detection(C::IgnoredByHash, "/w/i.php", "IGN", 5));
    r.errors.push_back({"/w/\xFF" "err", "Permission denied"});
    r.errors.push_back({"/w/\xFF" "err", "second message"});
    r.scan_time = 1500ms;
    r.finder_time = 250ms;
    r.scan_time_hs = 1ns;
    r.cas_time = 2s;
    r.cis_time = 3s;
    r.total_files = 9;
    r.scanned_files = 8;
    r.io_pause_count = 3;
    r.cis_submitted = 1;
    r.cis_errors = 2;
    r.cis_skipped = 3;
    r.cis_capped = 4;
    r.cis_esus_submitted = 5;
    r.cis_esus_errors = 6;
    return r;
}

}  // namespace report_test
