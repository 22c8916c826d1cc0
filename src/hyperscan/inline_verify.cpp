/*
 * Uses Hyperscan as a fast first pass over two views of a file, normalised and raw, to decide what
 * PCRE2 still has to look at. The precheck asks per signature family whether anything hit and
 * leaves a family open when its database is absent or its scan failed. The inline verify path goes
 * further: each Hyperscan report reaches handle_match through a C callback, which runs the
 * signature's own PCRE2 pattern on the current view and stops the scan on a confirmation. One
 * context per call carries the subject, counters, remembered verdicts and detection from scan to
 * scan, so subject and view must be set before a scan starts.
 */
#include "hyperscan/inline_verify.hpp"

#include <array>
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <string>

#include <pcre2.h>

#include "filters/filters.hpp"
#include "base/logging.hpp"
#include "utils/utils.hpp"

namespace hyperscan {

namespace {

constexpr std::string_view ENGINE_TARGET = "hyperscan::engine";
constexpr std::string_view VERIFY_TARGET = "hyperscan::inline_verify";

// Index into remembered_: 0 for the normalised view, 1 for the raw one. The array has two slots,
// so a further view would need a larger array as well as a new index here.
std::size_t view_index(inline_verify::ScanView view) { return view == inline_verify::ScanView::Raw ? 1 : 0; }

struct WholeMatch {
    std::size_t start = 0;
    std::size_t end = 0;
};

// One PCRE2 match of the whole subject from offset 0 with the context's limits;
// nothing when it does not match.
std::expected<std::optional<WholeMatch>, pcre2_utils::MatchError> match_whole(const pcre2_utils::Pcre2Code& code,
                                                                              pcre2_utils::Pcre2MatchContext& ctx,
                                                                              std::string_view subject) {
    // Without match data there is nowhere to put the offsets, so this is reported as an error. The
    // caller then counts it as a PCRE2 error instead of a rejection.
    if (ctx.raw_match_data() == nullptr) {
        return std::unexpected(pcre2_utils::MatchError{pcre2_utils::MatchError::Kind::Other, -1});
    }
    auto rc = code.match_at(ctx, subject, 0);
    if (!rc) return std::unexpected(rc.error());
    // A plain miss arrives as a value, not as an error, and becomes an empty optional. That keeps
    // "rejected" apart from "could not be decided".
    if (*rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    // The offsets live in the context's match data, which the next match overwrites, so the first
    // pair (start and end of the whole match) is copied out.
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(ctx.raw_match_data());
    return WholeMatch{ovector[0], ovector[1]};
}

}  // namespace

namespace inline_verify {

bool InlineVerifyContext::handle_match(std::uint32_t pattern_id) {
    ++stats.hs_matches;

    // An id with no entry, a null signature or no compiled pattern cannot be confirmed. It still
    // counts in hs_matches, and returning false lets the scan go on to other ids.
    const auto found = lookup.find(static_cast<std::uint64_t>(pattern_id));
    if (found == lookup.end() || !found->second || !found->second->code) {
        logging::debug(VERIFY_TARGET, "Unknown pattern_id {} in inline verify", pattern_id);
        return false;
    }
    const auto& sig = *found->second;

    // A repeated report of an id already tried on this subject would give the same
    // verdict; rerunning PCRE2 for each would let a file with thousands of hits cost
    // thousands of full-view matches.
    auto& seen = remembered_[view_index(current_view)];
    // Only rejections and failures are stored, because a confirmation stops the scan. If an id is
    // reported 1000 times in one view and rejected, hs_matches grows by 1000 but pcre_attempts by
    // 1; a remembered failure likewise adds to pcre2_errors once.
    if (const auto it = seen.find(pattern_id); it != seen.end()) {
        if (it->second.verdict == Verdict::Rejected) {
            logging::trace(VERIFY_TARGET, "Inline verify: HS pattern {} rejected by PCRE2 (false positive)",
                           pattern_id);
        } else {
            logging::debug(VERIFY_TARGET, "Inline verify: PCRE2 error for pattern {}: {}", pattern_id,
                           it->second.error.debug());
        }
        return false;
    }

    ++stats.pcre_attempts;
    const auto matched = match_whole(*sig.code, match_context, subject);
    if (!matched) {
        ++stats.pcre2_errors;
        logging::debug(VERIFY_TARGET, "Inline verify: PCRE2 error for pattern {}: {}", pattern_id,
                       matched.error().debug());
        seen.emplace(pattern_id, Remembered{Verdict::Failed, matched.error()});
        return false;
    }
    if (!*matched) {
        logging::trace(VERIFY_TARGET, "Inline verify: HS pattern {} rejected by PCRE2 (false positive)", pattern_id);
        seen.emplace(pattern_id, Remembered{Verdict::Rejected, {}});
        return false;
    }

    const auto [start, end] = **matched;
    ++stats.confirms;
    logging::trace(VERIFY_TARGET, "Inline verify: HS pattern {} confirmed by PCRE2 (sig: {}) at {}..{}", pattern_id,
                   sig.name, start, end);
    ConfirmedSignature confirmed;
    confirmed.signature_name = sig.name;
    confirmed.signature_id = static_cast<std::uint32_t>(sig.id);
    // PCRE2 gives an end offset, while the detection holds a length: a match at 10..25 is stored
    // as offset 10, length 15. Both are relative to the view named by matched_view.
    confirmed.match_offset = start;
    confirmed.match_length = end - start;
    confirmed.category = sig.category;
    detection = std::move(confirmed);
    matched_view = current_view;
    return true;
}

// Hyperscan hands the context back as an untyped pointer, so the cast holds only if the scan was
// started with an InlineVerifyContext, as scan_with_inline_verify does.
int inline_verify_callback(unsigned int id, unsigned long long /*from*/, unsigned long long /*to*/,
                           unsigned int /*flags*/, void* context) {
    auto* ctx = static_cast<InlineVerifyContext*>(context);
    return ctx->handle_match(id) ? 1 : 0;
}

}  // namespace inline_verify

namespace engine {

HyperscanPrecheck precheck(const HyperscanEngine& engine, std::string_view raw_content,
                           std::string_view normalized_content, bool include_sus) {
    logging::trace(ENGINE_TARGET, "precheck: raw_content len={}, normalized_content len={}", raw_content.size(),
                   normalized_content.size());

    // The pointers refer to the engine's members and to fields of the local result, so both must
    // stay in place while the loop runs.
    struct Family {
        const std::shared_ptr<const HsDb>* db;
        std::string_view suffix;
        std::string_view name;  // in messages
        bool* candidate;
        bool wanted;
    };
    HyperscanPrecheck out;
    const std::array<Family, 4> families = {{
        {&engine.php, "php", "PHP", &out.php_candidate, true},
        {&engine.js, "js", "JS", &out.js_candidate, true},
        {&engine.cron, "cron", "CRON", &out.cron_candidate, true},
        {&engine.sus, "sus", "SUS", &out.sus_candidate, include_sus},
    }};
    // An identical raw content cannot hit where the normalised view missed.
    const bool same_views = raw_content == normalized_content;

    std::optional<std::string> label;
    for (const auto& family : families) {
        // A family that was not asked for keeps its default of false, unlike an absent database,
        // which sets the candidate to true.
        if (!family.wanted) continue;
        const auto& db = *family.db;
        if (!db) {
            *family.candidate = true;
            continue;
        }
        // A scan that did not run is no miss: the family stays a candidate.
        bool unscanned = false;
        const auto hit = [&](std::string_view view) {
            AnyMatchState state;
            const auto ended = db->scan_raw(view, match_callback, &state);
            // Completed and Stopped both count as a scan that ran, so the hit flag set by
            // match_callback decides, not the way the scan ended.
            if (ended) return state.matched;
            // Both views of a family can fail, but the warning is given once.
            if (!unscanned) {
                logging::warn(ENGINE_TARGET,
                              "Hyperscan scan with {} did not run ({}): {} signatures are matched by PCRE2 for this "
                              "file",
                              utils::quoted_path(db->source), ended.error().to_string(),
                              family.name);
            }
            unscanned = true;
            return false;
        };
        const bool unwrapped_matched = hit(normalized_content);
        // The raw view is scanned after a normalised miss and also after a normalised scan that
        // failed, so a raw hit can still be found then.
        const bool raw_matched = !unwrapped_matched && !same_views && hit(raw_content);
        const bool matched = unwrapped_matched || raw_matched;
        if (family.candidate == &out.php_candidate) {
            logging::trace(ENGINE_TARGET, "precheck PHP: matched={}, unwrapped_matched={}", matched,
                           unwrapped_matched);
        }
        *family.candidate = matched || unscanned;
        // The first hit in table order fixes the label. If PHP misses and JS hits in the raw view,
        // it is "match_o:1,u:0_js", and a later CRON hit sets its candidate but leaves the label
        // alone.
        if (matched && !label) {
            label = fmt::format("{}{}", unwrapped_matched ? "match_o:?,u:1_" : "match_o:1,u:0_", family.suffix);
        }
    }
    out.match_label = label ? std::move(*label) : std::string("no_match");
    return out;
}

std::expected<ScanEnd, ScanError> scan_with_inline_verify(const HsDb& db, std::string_view data,
                                                          inline_verify::InlineVerifyContext& context) {
    return db.scan_raw(data, inline_verify::inline_verify_callback, &context);
}

inline_verify::InlineVerifyOutcome scan_inline_verify(const HyperscanEngine& engine, std::string_view raw_content,
                                                      std::string_view normalized_content,
                                                      const signatures::loader::UnmergedLookup& lookup,
                                                      pcre2_utils::Pcre2MatchContext& match_context,
                                                      const std::filesystem::path& path, bool include_sus) {
    using inline_verify::ScanView;
    inline_verify::InlineVerifyContext ctx(lookup, match_context);
    // Set before the first step, because step reads it to skip raw scans.
    ctx.stats.raw_scan_skipped = raw_content == normalized_content;

    inline_verify::UnscannedFamilies unscanned;
    // The families a database answers for, and their names for the warning.
    struct Families {
        // The list refers to an array that lives as long as the named Families object it
        // initialises. A copy of the struct would not extend that life, so these are passed by
        // reference.
        std::initializer_list<bool*> marks;
        std::string_view names;
    };
    const Families combined_families{{&unscanned.php, &unscanned.js, &unscanned.sus}, "PHP, JS and SUS"};
    const Families php_family{{&unscanned.php}, "PHP"};
    const Families js_family{{&unscanned.js}, "JS"};
    const Families sus_family{{&unscanned.sus}, "SUS"};
    const Families cron_family{{&unscanned.cron}, "CRON"};

    // True when this step confirmed a signature, which ends the call. A scan that did
    // not run marks its families once, so that their PCRE2 signatures still run.
    const auto step = [&](const std::shared_ptr<const HsDb>& db, ScanView view, const Families& families) {
        if (view == ScanView::Raw && ctx.stats.raw_scan_skipped) return false;
        // Subject and view change together: handle_match runs PCRE2 on the subject but files the
        // verdict under the view, so a mismatch would reuse a verdict from other text.
        ctx.subject = view == ScanView::Raw ? raw_content : normalized_content;
        ctx.current_view = view;
        const auto ended = scan_with_inline_verify(*db, ctx.subject, ctx);
        if (ended) return ctx.detection.has_value();
        // The marks of one database are set together, so the first one tells whether the warning
        // was already given. This needs a non-empty list.
        if (!**families.marks.begin()) {
            logging::warn(ENGINE_TARGET,
                          "Hyperscan scan of {} with {} did not run ({}): {} signatures are matched by PCRE2 for this "
                          "file",
                          utils::quoted_path(path), utils::quoted_path(db->source), ended.error().to_string(),
                          families.names);
        }
        for (bool* mark : families.marks) *mark = true;
        return false;
    };
    const auto both_views = [&](const std::shared_ptr<const HsDb>& db, const Families& families) {
        return step(db, ScanView::Normalized, families) || step(db, ScanView::Raw, families);
    };

    const auto run = [&] {
        // The combined database replaces the separate PHP, JS and SUS scans; include_sus is
        // consulted only in the other branch. A return here leaves just this lambda, so the
        // outcome is still built below.
        if (engine.combined) {
            if (both_views(engine.combined, combined_families)) return;
        } else {
            if (engine.php && both_views(engine.php, php_family)) return;
            if (engine.js && step(engine.js, ScanView::Normalized, js_family)) return;
            if (include_sus && engine.sus && step(engine.sus, ScanView::Normalized, sus_family)) return;
        }
        // Reached only when no earlier step confirmed anything. The result can be dropped because
        // this is the last step and the detection is read from the context.
        if (engine.cron && filters::FileFilter::is_cron_file(path)) both_views(engine.cron, cron_family);
    };
    run();

    if (!ctx.detection) {
        if (ctx.stats.hs_matches != 0) {
            logging::debug(ENGINE_TARGET, "Inline verify: {} HS matches, {} PCRE attempts, {} confirms (no detection)",
                           ctx.stats.hs_matches, ctx.stats.pcre_attempts, ctx.stats.confirms);
        }
        return {std::nullopt, ctx.stats, std::nullopt, unscanned};
    }
    return {std::move(ctx.detection), ctx.stats, ctx.matched_view, unscanned};
}

}  // namespace engine

}  // namespace hyperscan
