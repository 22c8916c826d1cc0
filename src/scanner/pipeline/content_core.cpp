// The content core: what one buffer of file content is. Stages run in a fixed order
// (skip tests, normalisation, whitelist and ignore-hash tests, inline verification,
// deobfuscation, extra views, Hyperscan stage, signature group checks) and the first
// confirmed match ends the scan of the content.

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "deobfuscator/helpers/string_ops.hpp"
#include "filters/filters.hpp"
#include "cloud/hash_verdicts.hpp"
#include "hyperscan/inline_verify.hpp"
#include "base/logging.hpp"
#include "scanner/log_target.hpp"
#include "scanner/config.hpp"
#include "scanner/engines.hpp"
#include "scanner/file_helpers.hpp"
#include "scanner/pipeline/content_core.hpp"
#include "scanner/pipeline/file_budget.hpp"
#include "scanner/pipeline/group_checks.hpp"
#include "scanner/pipeline/scanner_views.hpp"
#include "scanner/inline_verify_stats.hpp"
#include "scanner/thread_state.hpp"
#include "views/base64_expand.hpp"
#include "views/content_views_dump.hpp"
#include "scanner/pipeline/deobfuscation.hpp"
#include "views/normalize.hpp"
#include "scanner/file_helpers.hpp"
#include "scanner/scanner.hpp"
#include "scanner/pipeline/match_context.hpp"
#include "base/state_tracker.hpp"
#include "utils/clock.hpp"
#include "utils/digest.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"
#include "whitelist/ignore_lists.hpp"
#include "whitelist/whitelist_db.hpp"

namespace scanner {

namespace {

using Clock = std::chrono::steady_clock;
using detection::Detection;
using detection::DetectionCategory;

// Beyond this many bytes the "<?php" marker search runs when the classifier said no.
constexpr std::size_t MARKER_SEARCH_FROM = 1024;
// Counted from the first non-blank byte, so leading blank lines do not use up the window.
constexpr std::size_t HEURISTIC_WINDOW = 200;
// The exception window around an inline-verify match.
constexpr std::size_t EXCEPTION_LEAD = 10;
// The length includes the lead. A match at offset 100 gives bytes 90 to 159 of the normalised
// view; a match at offset 4 gives bytes 0 to 69.
constexpr std::size_t EXCEPTION_WINDOW = 70;

using utils::contains;

using utils::to_seconds;

Duration since(Clock::time_point start) { return std::chrono::duration_cast<Duration>(Clock::now() - start); }

// A vertical tab or a 00 byte does not count as blank, so content opening with one keeps its
// heuristic window at that byte.
bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Markers that the cheap classifiers miss: an open tag past the first KiB, or a
// comment- or variable-led obfuscation opening.
bool looks_like_php_beyond_classifier(std::string_view content, bool is_php, bool is_html) {
    // Only the tail from byte 1024 on is searched, and only when the classifier said no, so short
    // content and content already known as PHP skip the cost.
    if (content.size() > MARKER_SEARCH_FROM && !is_php) {
        std::string_view rest = content.substr(MARKER_SEARCH_FROM);
        if (contains(rest, "<?php") || contains(rest, "<?PHP")) return true;
    }
    if (content.size() > 20 && !is_php && !is_html) {
        std::size_t start = 0;
        while (start < content.size() && is_blank_byte(content[start])) ++start;
        // All-blank content puts the window back at its beginning; it holds blanks only, so
        // neither opening below matches.
        if (start == content.size()) start = 0;
        std::string_view window = content.substr(start, HEURISTIC_WINDOW);
        // Both halves of a test must fall inside the window. For "\n\n$a=1;eval($a);" the start is
        // 2, the window opens with "$" and contains "eval(", so the content counts as PHP.
        if ((window.starts_with("/*!") || window.starts_with("/**/")) && contains(window, "goto ")) return true;
        if (window.starts_with("$") && contains(window, "eval(")) return true;
    }
    return false;
}

// The source is a span over the content's own bytes and not a copy, so it is usable only while the
// content's buffer lives.
hash_verdicts::HashSource raw_source(std::string_view content) {
    return hash_verdicts::hash_source::Content{
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())};
}

// None is the one value that suppresses the "pcre" no-match and submission records in run().
// Undecided remains when there is no engine, or when inline verification ran and nothing asked for
// a label.
enum class HsHit : std::uint8_t { None, Hit, Undecided };

// Per signature family, whether its rows run over the normalised and raw views too.
struct FullChecks {
    // A false flag leaves out the passes over the two main views only; group_checks still runs the
    // PHP passes over decoded views and the joined-strings view of HTML.
    bool php = true;
    bool js = true;
    bool sus = true;
    bool cron = true;

    // Lets group_checks skip the prefilter over the main views when no family would use its
    // candidates.
    bool any() const { return php || js || sus || cron; }
};

// One content's pass through the pipeline.
class CoreRun {
public:
    // Everything is kept by reference or view, so the content, path, meta and file context must
    // outlive the object, and engines.database must not be null. The members are not reset between
    // runs, so one object serves one content.
    CoreRun(const Scanner& scanner, const engines::EngineSet& engines, std::string_view content,
            std::string_view path, const DetectionMeta& meta, FileContext& file)
        : scanner_(scanner),
          engines_(engines),
          db_(*engines.database),
          content_(content),
          path_(path),
          meta_(meta),
          file_(file) {}

    // The normalised view's buffer goes back to the thread for the next content,
    // unless the thread still holds a bigger one (a run that stopped before its view).
    ~CoreRun() {
        // run() took the thread's buffer by move, so normally the spare is small and this one
        // replaces it, on early returns as well. A buffer above VIEW_BUFFER_KEEP_BYTES is freed
        // instead, which bounds what an idle thread holds on to.
        std::string& spare = view_buffers().output;
        if (normalised_.capacity() <= views::VIEW_BUFFER_KEEP_BYTES && normalised_.capacity() > spare.capacity()) {
            spare = std::move(normalised_);
        }
    }
    CoreRun(const CoreRun&) = delete;
    CoreRun& operator=(const CoreRun&) = delete;

    std::optional<Detection> run(std::string_view extension, bool esus_only);

private:
    void record(std::string_view checker, std::string_view decision, std::uint64_t size) const {
        if (file_.decisions != nullptr) file_.decisions->add(checker, decision, path_, false, size);
    }
    void record(std::string_view checker, std::string_view decision) const { record(checker, decision, content_.size()); }
    // The "hyperscan" decision, made at most once per content; also a hash verdict.
    void record_hyperscan(std::string_view label) {
        // The first label wins and later calls do nothing, so a confirmed match and the end of
        // run() can both call this without checking what came before.
        if (hyperscan_recorded_) return;
        hyperscan_recorded_ = true;
        record("hyperscan", label);
        hash_verdicts::record("hyperscan", label, raw_source(content_), file_.records.sha256_hex);
    }
    // There is no once-only guard here. The count stays at one because decided() leads straight to
    // a return, and the "no_match" call in run() is reached only when no row matched.
    void record_pcre(std::string_view decision) {
        record("pcre", decision);
        hash_verdicts::record("pcre", decision, raw_source(content_), file_.records.sha256_hex);
    }
    Detection finish(Detection detection) const;
    // Widens the file's reservation to cover the views of the decoded result too,
    // before they are built; a result whose views do not fit the memory budget is
    // dropped and noted in the file's context.
    void reserve_result_views();
    std::optional<Detection> esus_detection() const;
    std::optional<Detection> group_checks(const FullChecks& full, bool php_group, bool js_group, bool sus_group);

    const Scanner& scanner_;
    const engines::EngineSet& engines_;
    const signatures::loader::SignatureDatabase& db_;
    std::string_view content_;
    std::string_view path_;
    const DetectionMeta& meta_;
    FileContext& file_;

    std::string ext_;
    bool is_php_ = false;
    bool is_html_ = false;
    bool is_js_ext_ = false;
    bool normalised_equals_raw_ = false;
    bool has_deobfuscated_ = false;
    std::string normalised_;
    std::optional<std::string> first_normalised_;
    deobfuscation::StageOutput deob_;
    bool hyperscan_recorded_ = false;
    HsHit hs_hit_ = HsHit::Undecided;
    // A value here means an extended-suspicious hit is waiting, and only then does esus_id_ mean
    // anything. The hit is reported only if no signature group confirms a match.
    std::optional<std::string> esus_label_;
    std::uint32_t esus_id_ = 0;
    // Held back instead of recorded at once: it becomes the "hyperscan" decision either when a row
    // is confirmed in decided() or at the end of run().
    std::optional<std::string> precheck_label_;
};

void CoreRun::reserve_result_views() {
    // Without a reservation there is no budget to keep, and the decoded views stay as they are.
    if (file_.memory == nullptr) return;
    std::uint64_t result_bytes = 0;
    for (const auto* view : {&deob_.deobfuscated, &deob_.eval_payload, &deob_.goto_unwrapped})
        if (*view) result_bytes += (*view)->size();
    // Nothing was decoded, so the reservation already made for the content is enough.
    if (result_bytes == 0) return;
    const std::uint64_t content_bytes = content_.size() + result_bytes;
    if (file_budget::InFlight::process().extend(*file_.memory, content_bytes, file_.memory_limit)) return;
    file_.unscanned_views = utils::Error(fmt::format(
        "Decoded content too large for the memory budget: {}: {} bytes decoded from {} bytes, budget {} (files up to "
        "{} bytes fit); decoded views not scanned",
        utils::quoted(path_), result_bytes, content_.size(), file_.memory_limit,
        file_budget::largest_scannable(file_.memory_limit)));
    // All three go together, whichever one was large. run() then takes its branch for undecoded
    // content, so the raw and normalised views are still scanned and only the decoded ones are
    // lost.
    deob_.deobfuscated.reset();
    deob_.eval_payload.reset();
    deob_.goto_unwrapped.reset();
}

// Both digests are taken over the raw content, even when the match came from a normalised or
// decoded view, so they identify the content as given. They are computed here, on a match, and not
// for every content.
Detection CoreRun::finish(Detection detection) const {
    detection.path = meta_.path;
    detection.size = meta_.size;
    detection.mtime = meta_.mtime;
    detection.ctime = meta_.ctime;
    detection.sha256 = utils::hex::encode(utils::sha256(content_));
    detection.hash = compute_sha1(content_);
    // A PHP rule that hits in a file with a JavaScript extension is reported as JavaScript
    // malware; the signature's name and id stay as they were.
    if (is_js_ext_ && detection.category == DetectionCategory::PhpMalware) {
        detection.category = DetectionCategory::JsMalware;
    }
    return detection;
}

// The fallback result once nothing stronger was confirmed. With id 17 the name becomes
// "SMW-ESUS-17"; without a waiting hit the content has no detection.
std::optional<Detection> CoreRun::esus_detection() const {
    if (!esus_label_) return std::nullopt;
    Detection d;
    d.signature_name = fmt::format("SMW-ESUS-{}", esus_id_);
    d.signature_id = esus_id_;
    d.category = DetectionCategory::ExtendedSuspicious;
    return finish(std::move(d));
}

// An empty result covers skipped, whitelisted, ignored and unmatched content alike. The flag
// esus_only changes only the moment at which "checker_before_norm" is recorded: before
// normalisation, or after the Hyperscan stage for content that gets that far.
std::optional<Detection> CoreRun::run(std::string_view extension, bool esus_only) {
    // Later tests compare with lowercase names such as "txt" and "htm", so the extension must come
    // without its dot.
    ext_ = utils::to_ascii_lowercase(extension);
    if (is_pure_binary_extension(ext_)) return std::nullopt;

    is_php_ = views::normalize::is_likely_php(content_);
    is_html_ = views::normalize::is_likely_html(content_);
    // The extra markers can only turn the PHP flag on; they never overrule a classifier that said
    // yes.
    if (looks_like_php_beyond_classifier(content_, is_php_, is_html_)) is_php_ = true;
    is_js_ext_ = is_js_extension(ext_);

    const auto core_start = Clock::now();
    if (!esus_only) record("checker_before_norm", "SCAN");

    const auto norm_start = Clock::now();
    // Borrows the thread's spare buffer so that its capacity is reused from one content to the
    // next; the destructor hands one back.
    normalised_ = std::move(view_buffers().output);
    normalize_content_with_hints_into(content_, false, is_php_, is_html_, normalised_);
    state_tracker::record_substate("normalization", to_seconds(since(norm_start)));

    // Content holding a 00 byte is looked up by the SHA-1 of its exact bytes, other content by its
    // text hash. The needle needs its explicit length: made from a plain C string it would stop at
    // the 00 byte and be empty.
    if (scanner_.whitelist->db) {
        std::string key = contains(content_, std::string_view("\0", 1)) ? utils::sha1_hex(content_)
                                                                        : whitelist_text_hash(content_);
        if (scanner_.whitelist->db->contains(key)) {
            logging::trace(LOG_TARGET, "Content {} is whitelisted (hash: {})", utils::quoted(path_), key);
            return std::nullopt;
        }
    }

    // The size test comes first so that an empty list costs no SHA-256 over the content.
    if (auto hashes = scanner_.ignore_hashes->hashes(); hashes->size() > 0) {
        std::string sha256 = utils::hex::encode(utils::sha256(content_));
        if (hashes->contains(sha256)) {
            logging::debug(LOG_TARGET, "Content {} ignored by SHA256 hash ({})", utils::quoted(path_), sha256);
            return std::nullopt;
        }
    }

    PerfTimings& timings = file_.records.timings;
    const bool iv_ran = engines_.hyperscan != nullptr && engines_.inline_lookup != nullptr;
    // Starts true so that, when inline verification does not run, every family gets its full PCRE2
    // passes.
    bool iv_inconclusive = true;
    bool iv_hs_matched = false;
    hyperscan::inline_verify::UnscannedFamilies iv_unscanned;
    if (iv_ran) {
        const auto iv_start = Clock::now();
        auto outcome = hyperscan::engine::scan_inline_verify(*engines_.hyperscan, content_, normalised_,
                                                             *engines_.inline_lookup, scanning_context(),
                                                             std::filesystem::path(std::string(path_)),
                                                             scanner_.config->with_suspicious);
        add_duration(timings.scan_time_hs, since(iv_start));
        scanner_.inline_verify_stats->record_file(outcome);
        // Any detection counts as inconclusive, including one that is excepted or of a higher
        // category below, so the full passes follow unless this block returns. Only a run without
        // a detection lets families be skipped.
        iv_inconclusive = outcome.detection.has_value();
        iv_hs_matched = outcome.stats.hs_matches > 0;
        iv_unscanned = outcome.unscanned;
        // Only categories 0 and 1 can end the scan here; a detection of another category falls
        // through to the group checks.
        if (outcome.detection && outcome.detection->category < 2) {
            bool excepted = false;
            if (!db_.except_flex.empty()) {
                std::size_t offset = outcome.detection->match_offset;
                // The offset is unsigned, so subtracting the lead from an offset of 4 would wrap
                // around; such a match starts its window at 0.
                std::size_t from = offset > EXCEPTION_LEAD ? offset - EXCEPTION_LEAD : 0;
                // substr throws when the start lies past the end, so an offset outside the
                // normalised view gives an empty window instead.
                std::string_view window = from < normalised_.size()
                                              ? std::string_view(normalised_).substr(from, EXCEPTION_WINDOW)
                                              : std::string_view();
                excepted = exception_matches(window, db_, scanning_context());
            }
            if (!excepted) {
                Duration elapsed = since(core_start);
                add_duration(timings.scan_time_preg, elapsed);
                state_tracker::record_substate("pcre_matching", to_seconds(elapsed));
                // Must be read before the next line moves the detection out of the outcome.
                const std::uint8_t view_code = iv_view_code(outcome);
                Detection found = confirmed_detection(std::move(*outcome.detection));
                record_iv_observations(path_, content_, normalised_.size(), found, view_code, file_.decisions,
                                       file_.records.sha256_hex);
                return finish(std::move(found));
            }
        }
    }

    const auto deob_start = Clock::now();
    // The obfuscation test weighs the normalised view too: a decoder name built of
    // pieces is whole there, as the signatures see it.
    deob_ = deobfuscation::run_stage(content_, path_, is_php_, is_html_, scanner_.config->deobfuscate,
                                     scanner_.config->max_decompress_size, normalised_);
    Duration deob_elapsed = since(deob_start);
    add_duration(timings.deobfuscate_time, deob_elapsed);
    if (deob_.incomplete) ++timings.deobfuscation_incomplete;
    state_tracker::record_substate("deobfuscation", to_seconds(deob_elapsed));
    // Has to come before the normalised forms of the decoded texts are built below, since it may
    // drop those texts.
    reserve_result_views();
    if (scanner_.config->deobfuscate) {
        record("deobfuscator", deob_.deobfuscated ? "deobfuscated" : "nothing_to_deobfuscate");
    }

    if (!deob_.deobfuscated) {
        normalised_equals_raw_ = normalised_ == content_;
    } else {
        // A moved-from optional still reports a value, hence the explicit reset after the move.
        std::string deobfuscated = std::move(*deob_.deobfuscated);
        deob_.deobfuscated.reset();
        // A changed length is the sign that something was expanded; with an equal length the text
        // is kept as it was.
        if (std::string expanded = views::base64_expand::expand_inline_base64_evals(deobfuscated); expanded.size() != deobfuscated.size()) {
            deobfuscated = std::move(expanded);
        }
        has_deobfuscated_ = true;
        // The old view must be moved away before normalised_ is assigned from the decoded text;
        // from here on normalised_ means the decoded view.
        first_normalised_ = std::move(normalised_);
        normalised_ = normalize_content_with_hints(deobfuscated, true, false, false);
    }
    // With nothing decoded there is no first view, and the same normalised view is passed for
    // both.
    views::content_views::record_normalization(file_.views, is_php_, is_html_, has_deobfuscated_,
                                        first_normalised_ ? *first_normalised_ : normalised_, normalised_);
    bool b64_expanded = false;
    // The two substring tests keep the expansion away from content that cannot need it. An
    // expansion sets b64_expanded, which forces full passes, because inline verification saw the
    // view before it was expanded.
    if (is_php_ && contains(normalised_, "base64_decode") && contains(normalised_, "eval(")) {
        if (std::string expanded = views::base64_expand::expand_inline_base64_evals(normalised_); expanded.size() != normalised_.size()) {
            normalised_ = std::move(expanded);
            b64_expanded = true;
            views::content_views::record_deobfuscated_normalized(file_.views, normalised_);
        }
    }

    // In a non-zero mode these two extensions continue to the group checks even without a
    // Hyperscan candidate, and the PHP group stays open for them.
    const bool text_ext_beyond_basic =
        scanner_.config->mode != 0 && (ext_ == "txt" || ext_ == "htaccess");
    // Filled only by the precheck that runs in place of inline verification. While it is empty,
    // all three groups stay open.
    std::optional<hyperscan::engine::HyperscanPrecheck> gate;
    if (engines_.hyperscan) {
        const auto& engine = *engines_.hyperscan;
        record("files_submitted_to_scan_hs", "original");
        record("files_submitted_to_scan_hs", "unwrapped", normalised_.size());
        const auto hs_start = Clock::now();
        // The normalised view is tried first and the raw content only if that misses; the label
        // tells which of the two matched. A hit does not stop the scan, since a confirmed
        // signature match takes precedence.
        if (engine.susext) {
            if (auto id = engine.susext->scan(normalised_)) {
                esus_label_ = "match_o:?,u:1_sus_extended";
                esus_id_ = *id;
            } else if (auto raw_id = engine.susext->scan(content_)) {
                esus_label_ = "match_o:1,u:0_sus_extended";
                esus_id_ = *raw_id;
            }
        }
        const bool with_sus = scanner_.config->with_suspicious;
        if (iv_ran) {
            // With inline verification done, this part only works out the decision label. The
            // precheck below is run for the statistics alone, and its candidates do not narrow the
            // groups.
            const bool stats_on = file_.decisions != nullptr;
            if (stats_on || hash_verdicts::ENABLED.load(std::memory_order_relaxed)) {
                if (esus_label_) {
                    record_hyperscan(*esus_label_);
                } else if (!iv_hs_matched && !iv_unscanned.any()) {
                    // "no_match" needs both conditions: no Hyperscan match, and no family left
                    // unscanned, since an unscanned family says nothing about the content.
                    record_hyperscan("no_match");
                    hs_hit_ = HsHit::None;
                } else if (stats_on) {
                    auto pre = hyperscan::engine::precheck(engine, content_, normalised_, with_sus);
                    if (!(pre.php_candidate || pre.js_candidate || pre.cron_candidate || pre.sus_candidate)) {
                        record_hyperscan("no_match");
                        hs_hit_ = HsHit::None;
                    } else {
                        precheck_label_ = std::move(pre.match_label);
                        hs_hit_ = HsHit::Hit;
                    }
                }
            }
        } else {
            auto pre = hyperscan::engine::precheck(engine, content_, normalised_, with_sus);
            if (pre.php_candidate || pre.js_candidate || pre.cron_candidate || pre.sus_candidate) {
                precheck_label_ = pre.match_label;
                hs_hit_ = HsHit::Hit;
                gate = std::move(pre);
            } else {
                record_hyperscan(esus_label_ ? std::string_view(*esus_label_) : std::string_view("no_match"));
                hs_hit_ = HsHit::None;
                // No family has a candidate, so the PCRE2 stage is skipped and only a waiting
                // extended-suspicious hit can be reported. Expanded base64 and the text extensions
                // go on regardless.
                if (!b64_expanded && !text_ext_beyond_basic) return esus_detection();
                gate = std::move(pre);
            }
        }
        add_duration(timings.scan_time_hs, since(hs_start));
    }

    if (esus_only) record("checker_before_norm", "SCAN");

    bool php_group = true;
    bool js_group = true;
    bool sus_group = true;
    // For a .txt file in a non-zero mode that is neither PHP nor HTML and has no candidates, the
    // PHP group is open and the JavaScript and suspicious groups are closed. The adware, phishing
    // and cron rows do not depend on these flags.
    if (gate) {
        php_group = is_php_ || is_html_ || gate->php_candidate || text_ext_beyond_basic;
        js_group = is_html_ || gate->js_candidate;
        sus_group = gate->sus_candidate;
    }

    const auto pcre_start = Clock::now();
    if (hs_hit_ != HsHit::None) {
        record("files_submitted_to_scan_pcre", "original");
        record("files_submitted_to_scan_pcre", "unwrapped", normalised_.size());
    }
    // Decoded or expanded text was not what inline verification scanned, so its miss cannot be
    // relied on for such views.
    const bool full_scan = b64_expanded || iv_inconclusive || has_deobfuscated_;
    FullChecks full{full_scan, full_scan, full_scan, full_scan};
    if (iv_ran) {
        // The inline verification's miss rules out only the families it had a
        // database for and whose scans ran; the others are left to PCRE2 alone.
        const auto& hs = *engines_.hyperscan;
        // Take an engine with only a PHP database and a miss whose scans all ran: full.php is
        // false, while full.js and full.sus are true because nothing covered those families. A
        // combined database covers all three.
        full.php = full_scan || (!hs.combined && !hs.php) || iv_unscanned.php;
        full.js = full_scan || (!hs.combined && !hs.js) || iv_unscanned.js;
        full.sus = full_scan || (!hs.combined && !hs.sus) || iv_unscanned.sus;
        // The combined database does not count for cron; only a cron database of its own can rule
        // that family out.
        full.cron = full_scan || !hs.cron || iv_unscanned.cron;
    }
    auto matched = group_checks(full, php_group, js_group, sus_group);
    Duration elapsed = since(pcre_start);
    add_duration(timings.scan_time_preg, elapsed);
    state_tracker::record_substate("pcre_matching", to_seconds(elapsed));
    if (matched) return matched;

    // Reached only without a confirmed match. The extended-suspicious label goes before the
    // precheck label when both are there.
    if (!hyperscan_recorded_) {
        if (esus_label_) {
            record_hyperscan(*esus_label_);
        } else if (precheck_label_) {
            record_hyperscan(*precheck_label_);
        }
    }
    if (hs_hit_ != HsHit::None) record_pcre("no_match");
    return esus_detection();
}

// Rows in the order of the group table; the first confirmed match wins.
std::optional<Detection> CoreRun::group_checks(const FullChecks& full, bool php_group, bool js_group, bool sus_group) {
    using prefilter::super_prefilter::SuperPrefilterResult;
    const bool prefilter_on = !scanner_.config->disable_prefilter;
    const auto& prefilter = *engines_.prefilter;

    std::optional<SuperPrefilterResult> norm_cands;
    std::optional<SuperPrefilterResult> raw_cands;
    if (prefilter_on && full.any()) {
        norm_cands = prefilter.find_candidates(normalised_);
        // With equal views the raw passes are skipped and need no candidates; the cron row, which
        // reads the raw content in either case, then gets a null candidate list.
        if (!normalised_equals_raw_) raw_cands = prefilter.find_candidates(content_);
    }
    // Candidates of an extra view, when the prefilter is on.
    auto view_cands = [&](std::string_view view) -> std::optional<SuperPrefilterResult> {
        if (!prefilter_on) return std::nullopt;
        return prefilter.find_candidates(view);
    };
    // Null stands for no prefilter result. Otherwise the pointer aims into the optional, which
    // must outlive the check that uses it.
    auto php_of = [](const std::optional<SuperPrefilterResult>& r) { return r ? &r->php : nullptr; };
    auto js_of = [](const std::optional<SuperPrefilterResult>& r) { return r ? &r->js : nullptr; };
    auto sus_of = [](const std::optional<SuperPrefilterResult>& r) { return r ? &r->sus : nullptr; };
    auto cron_of = [](const std::optional<SuperPrefilterResult>& r) { return r ? &r->cron : nullptr; };

    // A match of a row with a decision form settles the "hyperscan" decision and
    // makes the "pcre" record.
    auto decided = [&](Detection d, std::string_view form_prefix) {
        // The group name is taken from the category before finish() may turn PHP malware into
        // JavaScript malware, so the "pcre" record keeps the signature's own group.
        if (!hyperscan_recorded_ && precheck_label_) record_hyperscan(*precheck_label_);
        record_pcre(fmt::format("{}{}", form_prefix, iv_group(d.category)));
        return finish(std::move(d));
    };
    constexpr std::string_view ON_NORMALISED = "match_o:?,u:1_";
    constexpr std::string_view ON_RAW = "match_o:1,u:0_";

    const bool raw_differs = !normalised_equals_raw_;
    if (php_group) {
        // The passes run from the normalised view over the decoded ones to the raw content, so
        // when several views match, the earliest in this order gives the detection.
        if (full.php) {
            if (auto d = check_php_malware_first(normalised_, db_, php_of(norm_cands))) {
                return decided(std::move(*d), ON_NORMALISED);
            }
        }
        if (has_deobfuscated_ && first_normalised_) {
            auto cands = view_cands(*first_normalised_);
            if (auto d = check_php_malware_first(*first_normalised_, db_, php_of(cands))) {
                return decided(std::move(*d), ON_NORMALISED);
            }
        }
        // Matches in the payload and goto views go through finish() directly, so they make neither
        // a "hyperscan" nor a "pcre" record.
        if (deob_.eval_payload) {
            std::string view = normalize_content_with_hints(*deob_.eval_payload, true, false, false);
            views::content_views::record_vm_eval_normalized(file_.views, view);
            auto cands = view_cands(view);
            if (auto d = check_php_malware_first(view, db_, php_of(cands))) return finish(std::move(*d));
        }
        if (deob_.goto_unwrapped) {
            std::string view = normalize_content_with_hints(*deob_.goto_unwrapped, true, false, false);
            views::content_views::record_goto_unwrapped_normalized(file_.views, view);
            auto cands = view_cands(view);
            if (auto d = check_php_malware_first(view, db_, php_of(cands))) return finish(std::move(*d));
        }
        if (full.php && raw_differs) {
            if (auto d = check_php_malware_first(content_, db_, php_of(raw_cands))) {
                return decided(std::move(*d), ON_RAW);
            }
        }
    }
    if (js_group) {
        if (full.js) {
            if (auto d = check_js_malware_first(normalised_, db_, js_of(norm_cands))) {
                return decided(std::move(*d), ON_NORMALISED);
            }
        }
        // Joining string pieces needs string literals, so HTML without any quote character skips
        // building this view.
        if (is_html_ && (contains(content_, "\"") || contains(content_, "'"))) {
            std::string joined = deobfuscator::helpers::string_ops::concat_strings_in_content(
                utils::decode_utf8_lossy(content_));
            std::string view;
            // A borrowed result means nothing was stripped, so the joined text itself can be moved
            // into the view without a copy; the stripped result is not used after that move.
            if (auto stripped = views::normalize::strip_multibyte_utf8(joined); stripped.is_borrowed()) {
                view = std::move(joined);
            } else {
                view = std::move(stripped).into_string();
            }
            auto cands = view_cands(view);
            if (auto d = check_js_malware_first(view, db_, js_of(cands))) return finish(std::move(*d));
        }
        if (full.js && raw_differs) {
            if (auto d = check_js_malware_first(content_, db_, js_of(raw_cands))) {
                return decided(std::move(*d), ON_RAW);
            }
        }
    }
    // Adware rows run for every content that reaches this point, whatever the group flags and full
    // checks say, and take no prefilter candidates.
    if (auto d = check_adware_first(normalised_, db_)) return decided(std::move(*d), ON_NORMALISED);
    if (raw_differs) {
        if (auto d = check_adware_first(content_, db_)) return decided(std::move(*d), ON_RAW);
    }
    const bool phishing_ext = filters::FileFilter::is_php_ext(ext_) || ext_ == "htm" || ext_ == "html" ||
                              ext_ == "shtml" || ext_ == "xhtml" || ext_ == "khtml" || ext_ == "tpl";
    if (phishing_ext) {
        if (auto d = check_phishing_first(normalised_, db_)) return decided(std::move(*d), ON_NORMALISED);
        if (raw_differs) {
            if (auto d = check_phishing_first(content_, db_)) return decided(std::move(*d), ON_RAW);
        }
    }
    // All three conditions must hold: the family still needs its PCRE2 passes, its group is open,
    // and suspicious rules are switched on.
    if (full.sus && sus_group && scanner_.config->with_suspicious) {
        if (auto d = check_suspicious_first(normalised_, db_, sus_of(norm_cands))) {
            return decided(std::move(*d), ON_NORMALISED);
        }
        if (has_deobfuscated_ && first_normalised_) {
            auto cands = view_cands(*first_normalised_);
            if (auto d = check_suspicious_first(*first_normalised_, db_, sus_of(cands))) {
                return decided(std::move(*d), ON_NORMALISED);
            }
        }
        if (raw_differs) {
            if (auto d = check_suspicious_first(content_, db_, sus_of(raw_cands))) {
                return decided(std::move(*d), ON_RAW);
            }
        }
    }
    // Cron rows look at the raw content only, and only for paths recognised as crontabs.
    if (full.cron && is_crontab_file(path_) && !db_.cron_db.empty()) {
        if (auto d = check_cron_first(content_, db_, cron_of(raw_cands))) return decided(std::move(*d), ON_RAW);
    }
    return std::nullopt;
}

}  // namespace

ContentScanResult Scanner::scan_content(std::string_view content, std::string_view path,
                                        std::string_view extension, ::views::content_views::ContentViews* views,
                                        decision_stats::DecisionStats* decisions) const {
    state_tracker::start_file(utils::decode_utf8_lossy(path));
    // Ends the tracker's file on every way out, the early returns and exceptions included, so it
    // has to stand right after start_file.
    struct EndFile {
        ~EndFile() { state_tracker::end_file(); }
    } end_file;
    FileContext file{.decisions = decisions, .views = views};
    if (content.empty()) return {std::nullopt, {}};
    // Content of exactly max_file_size is still scanned. Empty and oversized content both return
    // no detection and empty records.
    if (content.size() > config->max_file_size) {
        logging::trace(LOG_TARGET, "Skipping {}: content too large ({} > {})", utils::quoted(path), content.size(),
                       config->max_file_size);
        return {std::nullopt, {}};
    }
    // A bare buffer has no file times, so both are zero. The core keeps a reference to this
    // object, which must therefore live until the scan returns.
    DetectionMeta meta{std::string(path), content.size(), 0, 0};
    auto outcome = scan_content_core(*this, content, path, extension, false, meta, file);
    return {std::move(outcome), std::move(file.records)};
}

ContentScanOutcome scan_content_core(const Scanner& scanner, std::string_view content, std::string_view path,
                                     std::string_view extension, bool esus_only, const DetectionMeta& meta,
                                     FileContext& file) {
    const auto& built = scanner.engines->get();
    // Engines that failed to build give an error and not an empty result, so the caller can tell
    // "not scanned" from "nothing found".
    if (const auto* failure = std::get_if<std::string>(&built)) {
        return std::unexpected(engines::EnginesUnavailable{*failure});
    }
    const auto& set = *std::get<std::shared_ptr<const engines::EngineSet>>(built);
    // The run object lives for this one call; its destructor returns the view buffer to the thread
    // after the result has been made.
    CoreRun run(scanner, set, content, path, meta, file);
    return run.run(extension, esus_only);
}

}  // namespace scanner
