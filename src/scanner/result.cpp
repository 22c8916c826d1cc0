/*
 * Collects the outcome of a scan: findings sorted into one list per category, errors, counters and
 * times. list_for is the single mapping from category to list, and both add_detection and merge
 * rely on it, so a finding's category and its list agree. Partial results are folded together with
 * merge. sanitize_admin_tools_detections then moves findings between lists, which changes what
 * has_malware and the summary report, so it has to run before either is consulted.
 */
#include "scanner/result.hpp"

#include <cstdio>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "pcre2_utils/quick.hpp"

namespace scanner::result {

namespace {

constexpr std::string_view LOG_TARGET = "scanner::result";

// Matches "admin-tool" and "Admin.Tools" alike, but not "admintool", since one dot or dash is
// required between the words.
constexpr std::string_view ADMIN_TOOLS_PATTERN = R"((?i)admin[\.\-]tools?)";
// Alternatives in this order so that the infix -BLKH-SA- is replaced as a whole.
constexpr std::string_view DEMOTED_INFIX_PATTERN = "-(BLKH-SA|BLKH|INJ|SA)-";
// Both dashes belong to the match, so the replacement brings its own: "X-INJ-admin.tool" becomes
// "X-ESUS-admin.tool". A name without such an infix keeps its text.
constexpr std::string_view DEMOTED_INFIX = "-ESUS-";

template <typename T>
void append_all(std::vector<T>& into, std::vector<T>& from) {
    // The two vectors must be different objects, as a range inserted into a vector may not come
    // from that same vector.
    into.insert(into.end(), std::make_move_iterator(from.begin()),
                std::make_move_iterator(from.end()));
    // Moving leaves emptied-out elements behind; clearing drops them, so the source does not
    // report hollow findings.
    from.clear();
}

// Moves the admin-tool findings of `list` to `extended`, last first; the others keep
// their order.
void demote_admin_tools(std::vector<Detection>& list, std::vector<Detection>& extended) {
    // Marks are kept apart from the list because elements are moved out before the list is closed
    // up, and a moved-from name could no longer be tested.
    std::vector<bool> demoted(list.size(), false);
    bool any = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        Detection& d = list[i];
        if (!pcre2_utils::quick::is_match(ADMIN_TOOLS_PATTERN, d.signature_name)) continue;
        d.signature_name = pcre2_utils::quick::replace_all_str(DEMOTED_INFIX_PATTERN,
                                                               d.signature_name, DEMOTED_INFIX);
        // The category changes together with the list, so that a later list_for on this finding
        // leads to where it is stored.
        d.category = DetectionCategory::ExtendedSuspicious;
        demoted[i] = true;
        any = true;
    }
    if (!any) return;
    // The decrement sits in the condition so that the unsigned index stops after 0 without
    // wrapping. With x and y demoted from A, x, B, y, `extended` receives y, then x.
    for (std::size_t i = list.size(); i-- > 0;) {
        if (demoted[i]) extended.push_back(std::move(list[i]));
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (demoted[i]) continue;
        // Closes the gaps in place: A, x, B, y becomes A, B with `kept` at 2. The test avoids
        // moving an element onto itself.
        if (kept != i) list[kept] = std::move(list[i]);
        ++kept;
    }
    list.resize(kept);
}

}  // namespace

ScanResult ScanResult::error_result(std::string scan_path, std::string db_version,
                                    std::string failure) {
    ScanResult r;
    // The path is copied here and moved only afterwards; the other order would leave the error
    // entry with a moved-from path. An empty `failure` gives the bare message, "timeout" gives
    // "Scan failed: timeout".
    r.errors.push_back(ScanError{
        .path = scan_path,
        .message = failure.empty() ? std::string("Scan failed") : "Scan failed: " + failure,
    });
    r.scan_path = std::move(scan_path);
    r.db_version = std::move(db_version);
    return r;
}

// Phishing, adware and both suspicious lists do not count; the same three lists make up "Total
// Critical" in the summary.
bool ScanResult::has_malware() const {
    return !php_malware.empty() || !js_malware.empty() || !cloud_hash.empty();
}

std::vector<Detection>& ScanResult::list_for(DetectionCategory c) {
    // as_const selects the const overload; without it this function would call itself forever.
    // Casting the const away is valid because this object is not const here.
    return const_cast<std::vector<Detection>&>(std::as_const(*this).list_for(c));
}

const std::vector<Detection>& ScanResult::list_for(DetectionCategory c) const {
    // There is no default case, so a compiler can warn when a new category has no list.
    switch (c) {
        case DetectionCategory::PhpMalware: return php_malware;
        case DetectionCategory::JsMalware: return js_malware;
        case DetectionCategory::Phishing: return phishing;
        case DetectionCategory::Adware: return adware;
        case DetectionCategory::Suspicious: return suspicious;
        case DetectionCategory::ExtendedSuspicious: return extended_suspicious;
        case DetectionCategory::CloudHash: return cloud_hash;
        case DetectionCategory::IgnoredByHash: return ignored;
    }
    // Categories are checked where they are read in; another value is a bug here.
    utils::fatal(fmt::format("invalid detection category {}", static_cast<unsigned>(c)));
}

void ScanResult::add_detection(Detection d) {
    // The category is read before push_back moves the finding, since std::move by itself moves
    // nothing.
    list_for(d.category).push_back(std::move(d));
}

// Empties the lists of `other` but leaves its counters, so merging the same object twice would
// count them twice. The scan path of this result is kept.
void ScanResult::merge(ScanResult&& other) {
    // Results of one scanner share a version; a mismatch is a caller's slip that must
    // not cost the scan, so keep a known version and say so.
    if (db_version != other.db_version) {
        // `kept` refers to one of the two members, so the assignment comes after the log line;
        // done earlier, the message would show the new value as the old one. With "" here and "v7"
        // in `other`, "v7" is kept.
        const std::string& kept = db_version.empty() ? other.db_version : db_version;
        logging::warn(LOG_TARGET,
                      "Merging scan results with different db_versions: '{}' vs '{}'; keeping '{}'",
                      db_version, other.db_version, kept);
        if (db_version.empty()) db_version = other.db_version;
    }

    for (std::size_t i = 0; i < detection::DETECTION_CATEGORY_COUNT; ++i) {
        // Relies on the categories being numbered from 0 without gaps; a number with no case would
        // end in the fatal call of list_for.
        const auto c = static_cast<DetectionCategory>(i);
        append_all(list_for(c), other.list_for(c));
    }
    append_all(errors, other.errors);

    // Counters and times are added by name, so a new field has to be added here too or its value
    // is lost in a merge.
    total_files += other.total_files;
    scanned_files += other.scanned_files;
    skipped_size += other.skipped_size;
    skipped_smart += other.skipped_smart;
    skipped_early_hs += other.skipped_early_hs;
    deobfuscation_incomplete += other.deobfuscation_incomplete;
    io_pause_count += other.io_pause_count;
    cis_submitted += other.cis_submitted;
    cis_errors += other.cis_errors;
    cis_skipped += other.cis_skipped;
    cis_capped += other.cis_capped;
    cis_esus_submitted += other.cis_esus_submitted;
    cis_esus_errors += other.cis_esus_errors;
    cas_white += other.cas_white;
    cas_white_extended += other.cas_white_extended;
    cas_black += other.cas_black;
    cas_injection += other.cas_injection;
    cloud_esus_verdicts += other.cloud_esus_verdicts;

    // Times are summed, so results from scans that ran side by side can add up to more than the
    // elapsed time.
    finder_time += other.finder_time;
    scan_time += other.scan_time;
    deobfuscate_time += other.deobfuscate_time;
    scan_time_hs += other.scan_time_hs;
    smart_time_hs += other.smart_time_hs;
    scan_time_preg += other.scan_time_preg;
    smart_time_preg += other.smart_time_preg;
    cas_time += other.cas_time;
    io_paused += other.io_paused;
    cis_time += other.cis_time;

    interrupted = interrupted || other.interrupted;
}

void ScanResult::sanitize_admin_tools_detections(bool detect_admin_tools) {
    if (detect_admin_tools) return;
    // Findings arrive in `extended_suspicious` list by list in this order. That list must not be
    // among the sources, because demotion appends to it while reading the source. A second call
    // finds nothing left to move.
    for (auto* list : {&php_malware, &js_malware, &suspicious, &cloud_hash}) {
        demote_admin_tools(*list, extended_suspicious);
    }
}

std::string ScanResult::summary_text() const {
    std::string out;
    // Appends one formatted line and its newline; the format string type lets the arguments be
    // checked at compile time.
    auto line = [&out]<typename... Args>(fmt::format_string<Args...> f, Args&&... args) {
        fmt::format_to(std::back_inserter(out), f, std::forward<Args>(args)...);
        out.push_back('\n');
    };

    line("");
    line("=== Scan Summary ===");
    line("Files scanned: {}/{}", scanned_files, total_files);
    // One nonzero count is enough to print all three, zeros included.
    if (skipped_size != 0 || skipped_smart != 0 || skipped_early_hs != 0) {
        line("  Skipped (size): {}", skipped_size);
        line("  Skipped (smart): {}", skipped_smart);
        line("  Skipped (early HS): {}", skipped_early_hs);
    }
    if (deobfuscation_incomplete != 0) line("  Deobfuscation incomplete: {}", deobfuscation_incomplete);
    line("Scan time: {:.2f}s", duration_secs(scan_time));
    line("Finder time: {:.2f}s", duration_secs(finder_time));
    // Any of these three times opens the block; the smart and CAS times are printed along with
    // them.
    if (deobfuscate_time != Duration::zero() || scan_time_hs != Duration::zero() ||
        scan_time_preg != Duration::zero()) {
        line("Deobfuscate time: {:.2f}s", duration_secs(deobfuscate_time));
        line("Hyperscan scan: {:.2f}s", duration_secs(scan_time_hs));
        line("Hyperscan smart: {:.2f}s", duration_secs(smart_time_hs));
        line("PCRE2 scan: {:.2f}s", duration_secs(scan_time_preg));
        line("PCRE2 smart: {:.2f}s", duration_secs(smart_time_preg));
        line("CAS time: {:.2f}s", duration_secs(cas_time));
    }
    line("");
    line("Detections:");
    line("  PHP Malware: {}", php_malware.size());
    line("  JS Malware: {}", js_malware.size());
    line("  Phishing: {}", phishing.size());
    line("  Adware: {}", adware.size());
    line("  Suspicious: {}", suspicious.size());
    line("  Extended Suspicious: {}", extended_suspicious.size());
    line("  Cloud Hash: {}", cloud_hash.size());
    line("  Ignored (by hash): {}", ignored.size());
    line("");
    line("Total Critical: {}", php_malware.size() + js_malware.size() + cloud_hash.size());
    line("Total Suspicious: {}", suspicious.size());
    if (!errors.empty()) {
        line("");
        line("Errors: {}", errors.size());
    }
    return out;
}

void ScanResult::print_summary() const {
    const std::string text = summary_text();
    // Written by length, not as a format string, so a percent sign in the text would have no
    // effect.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

double duration_secs(Duration d) {
    // Splits off whole seconds, then adds the rest as a fraction: 1.5 s gives 1 + 500000000 / 1e9.
    // The cast truncates toward zero, so for a negative duration both parts are negative and the
    // sum still holds.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = d - secs;
    return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

}  // namespace scanner::result
