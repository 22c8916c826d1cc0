#pragma once
// What the per-file pipeline asks of the Hyperscan databases beyond HsDb::scan:
//
//   // Which signature families may still hold a match, and a label for the decision.
//   auto pre = hyperscan::engine::precheck(engine, raw, normalized, include_sus);
//
//   // Hyperscan pre-selects, each hit is confirmed at once with the signature's own
//   // PCRE2 pattern; the first confirmed signature ends the call.
//   auto out = hyperscan::engine::scan_inline_verify(engine, raw, normalized, lookup,
//                                                    scanner::scanning_context(), path, include_sus);
//   if (out.detection) { /* out.matched_view says which view confirmed it */ }
//
// `raw` is the file's bytes as read, `normalized` the normalised view of them. When
// the two are byte-identical no raw view is scanned at all.
//
// Threads: the engine and the lookup are only read, so any number of workers may call
// these at once; the match context must be the calling thread's own. Nothing persists
// between calls.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "hyperscan/engine.hpp"
#include "pcre2_utils/pcre2_utils.hpp"
#include "signatures/loader.hpp"

namespace hyperscan::engine {

// Per signature family: whether it may still match (true also when its database is
// absent or its scan did not run, since Hyperscan then cannot rule it out).
// `sus_candidate` is false whenever the suspicious family was not asked for.
struct HyperscanPrecheck {
    // "match_o:{raw},u:{normalised}_{family}" for the first family that hit, each mark
    // "1" hit, "0" miss or "?" not scanned (the normalised view already hit);
    // "no_match" when no family hit.
    std::string match_label;
    bool php_candidate = false;
    bool js_candidate = false;
    bool cron_candidate = false;
    bool sus_candidate = false;
};

// Any-match scans of the php, js and cron databases (then sus when `include_sus`),
// the normalised view first and the raw content only when that missed. A scan that
// does not run (no scratch space, a Hyperscan error) leaves its family a candidate,
// after the warning "Hyperscan scan with {} did not run ({why}): {FAMILY} signatures
// are matched by PCRE2 for this file".
HyperscanPrecheck precheck(const HyperscanEngine& engine, std::string_view raw_content,
                           std::string_view normalized_content, bool include_sus);

}  // namespace hyperscan::engine

namespace hyperscan::inline_verify {

enum class ScanView : std::uint8_t { Normalized, Raw };

// The signature a Hyperscan hit was confirmed as, with the PCRE2 match in the view
// that confirmed it: the signature fields of a detection, which the caller completes.
struct ConfirmedSignature {
    std::string signature_name;
    std::uint64_t signature_id = 0;  // the 32-bit id, zero-extended
    std::uint64_t match_offset = 0;
    std::uint64_t match_length = 0;
    std::uint8_t category = 0;  // the signature's detection category byte, as stored
    bool operator==(const ConfirmedSignature&) const = default;
};

// Counters of one scan_inline_verify call. They reflect every Hyperscan report
// handled, also when nothing was confirmed.
struct InlineVerifyStats {
    std::uint64_t hs_matches = 0;     // Hyperscan reports received
    std::uint64_t pcre_attempts = 0;  // PCRE2 matches actually run
    std::uint64_t confirms = 0;       // PCRE2 matches that succeeded
    // The raw content equals the normalised content, so no raw view was scanned.
    bool raw_scan_skipped = false;
    // PCRE2 matches that failed part-way (match, depth or JIT-stack limit, or another
    // PCRE2 error). Such a signature counts as unconfirmed, so a caller that sees a
    // non-zero count knows "no detection" was not a clean verdict.
    std::uint64_t pcre2_errors = 0;
};

// The state Hyperscan's match handler works on during one scan_inline_verify call.
// Bound to the caller's lookup and match context, which must outlive it.
struct InlineVerifyContext {
    InlineVerifyContext(const signatures::loader::UnmergedLookup& lookup_,
                        pcre2_utils::Pcre2MatchContext& match_context_)
        : lookup(lookup_), match_context(match_context_) {}

    std::optional<ConfirmedSignature> detection;  // the confirmed signature
    InlineVerifyStats stats;
    std::string_view subject;  // the view being scanned now
    const signatures::loader::UnmergedLookup& lookup;
    pcre2_utils::Pcre2MatchContext& match_context;
    ScanView current_view = ScanView::Normalized;
    std::optional<ScanView> matched_view;  // where `detection` was confirmed

    // Handles one Hyperscan report: confirms the id's signature with PCRE2 over the
    // whole subject. True (stop the scan) once a signature is confirmed; unknown ids,
    // rejections and PCRE2 errors are logged and the scan goes on.
    // A Hyperscan pattern is often reported many times in one view; PCRE2 runs once
    // per id and view, and later reports reuse that verdict.
    bool handle_match(std::uint32_t pattern_id);

private:
    enum class Verdict : std::uint8_t { Rejected, Failed };
    struct Remembered {
        Verdict verdict = Verdict::Rejected;
        pcre2_utils::MatchError error;  // for Failed
    };
    // Per view, since each view is a different subject; keyed by Hyperscan id.
    std::array<std::unordered_map<std::uint32_t, Remembered>, 2> remembered_;
};

// Hyperscan match handler over an InlineVerifyContext: passes the id to handle_match
// and returns 1 to stop, 0 to continue. Offsets and flags are not used.
int inline_verify_callback(unsigned int id, unsigned long long from, unsigned long long to, unsigned int flags,
                           void* context);

// The signature families whose database did not scan a view (no scratch space, a
// Hyperscan error): for them "no detection" rules nothing out, and the caller matches
// their PCRE2 signatures as if the database were absent.
struct UnscannedFamilies {
    bool php = false;
    bool js = false;
    bool sus = false;
    bool cron = false;
    bool any() const { return php || js || sus || cron; }
    bool operator==(const UnscannedFamilies&) const = default;
};

struct InlineVerifyOutcome {
    std::optional<ConfirmedSignature> detection;
    InlineVerifyStats stats;
    std::optional<ScanView> matched_view;
    UnscannedFamilies unscanned;
};

}  // namespace hyperscan::inline_verify

namespace hyperscan::engine {

// One hs_scan of `data` with inline_verify_callback over `context`: how it ended, or
// why it did not run (no scratch space, a Hyperscan error); nothing is logged here.
std::expected<ScanEnd, ScanError> scan_with_inline_verify(const HsDb& db, std::string_view data,
                                                          inline_verify::InlineVerifyContext& context);

// Scans the views with the family databases (the combined one when loaded, else php
// over both views, js and, when `include_sus`, sus over the normalised view; then cron
// over both views for a cron file's path) and confirms each Hyperscan hit with the
// signature of `lookup`. The first confirmed signature ends the call; its detection
// carries the signature fields and the match position only. A scan that does not run
// marks its families (php, js and sus for the combined database) in `unscanned`, after
// the warning "Hyperscan scan of {path} with {db} did not run ({why}): {FAMILIES}
// signatures are matched by PCRE2 for this file", and the other steps go on.
inline_verify::InlineVerifyOutcome scan_inline_verify(const HyperscanEngine& engine, std::string_view raw_content,
                                                      std::string_view normalized_content,
                                                      const signatures::loader::UnmergedLookup& lookup,
                                                      pcre2_utils::Pcre2MatchContext& match_context,
                                                      const std::filesystem::path& path, bool include_sus);

}  // namespace hyperscan::engine
