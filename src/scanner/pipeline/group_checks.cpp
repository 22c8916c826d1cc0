#include "scanner/pipeline/group_checks.hpp"

#include <pcre2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "scanner/log_target.hpp"
#include "pcre2_utils/pcre2_utils.hpp"
#include "scanner/detection.hpp"
#include "scanner/scanner.hpp"
#include "scanner/pipeline/match_context.hpp"
#include "signatures/compiler.hpp"
#include "signatures/loader.hpp"
#include "utils/bitset.hpp"

namespace scanner {

namespace {

using detection::Detection;
using detection::DetectionCategory;
using signatures::compiler::CompiledSignature;
using signatures::loader::SignatureDatabase;
using SignatureFamily = std::vector<CompiledSignature>;


// The exception window reaches this far back before a match and spans this many bytes.
constexpr std::size_t EXCEPTION_LEAD_BYTES = 10;
constexpr std::size_t EXCEPTION_WINDOW_BYTES = 70;
constexpr std::size_t TRACE_PATTERN_BYTES = 100;

std::uint32_t low32(std::uint64_t id) { return static_cast<std::uint32_t>(id); }

// The first `limit` bytes of a pattern text, shortened so that a UTF-8 character is
// never cut in two.
std::string_view pattern_head(std::string_view pattern, std::size_t limit) {
    if (pattern.size() <= limit) return pattern;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(pattern[cut]) & 0xC0) == 0x80) --cut;
    return pattern.substr(0, cut);
}

// The id a match reports: for a merged signature, the id mapped to the first capture
// group (in group order) that took part in the match, so that the branch that
// matched names the finding; otherwise the signature's own id.
std::uint64_t reported_id(const CompiledSignature& signature, const PCRE2_SIZE* ovector, int rc) {
    if (signature.group_ids.empty()) return signature.id;
    // A count of 0 means the match data was too small and every pair was filled.
    const std::size_t pairs = rc == 0 ? pcre2_utils::MATCH_DATA_PAIRS : static_cast<std::size_t>(rc);
    for (std::size_t group = 1; group < pairs; ++group) {
        if (ovector[2 * group] == PCRE2_UNSET) continue;
        for (const auto& [number, id] : signature.group_ids) {
            if (number == group) return id;
        }
    }
    return signature.id;
}

std::string reported_name(const CompiledSignature& signature, std::uint64_t id,
                          const signatures::loader::Mnemo& mnemo) {
    if (id == signature.id) return signature.name;
    if (auto it = mnemo.find(id); it != mnemo.end()) return it->second;
    return fmt::format("sig_{:08x}", low32(id));
}

// V[w, min(n, w + 70)) with w ten bytes before the match, or 0 near the start.
std::string_view exception_window(std::string_view view, std::size_t start) {
    const std::size_t from = start < EXCEPTION_LEAD_BYTES ? 0 : std::min(start - EXCEPTION_LEAD_BYTES, view.size());
    const std::size_t to = std::min(view.size(), from + EXCEPTION_WINDOW_BYTES);
    return view.substr(from, to - from);
}

}  // namespace

std::optional<Detection> check_php_malware_first(std::string_view view, const SignatureDatabase& db,
                                                 const utils::BitSet* candidates) {
    return check_signatures_first_ctx(view, db.flex_db_she, db, candidates, scanning_context());
}

std::optional<Detection> check_js_malware_first(std::string_view view, const SignatureDatabase& db,
                                                const utils::BitSet* candidates) {
    return check_signatures_first_ctx(view, db.js_vir_sig, db, candidates, scanning_context());
}

std::optional<Detection> check_suspicious_first(std::string_view view, const SignatureDatabase& db,
                                                const utils::BitSet* candidates) {
    return check_signatures_first_ctx(view, db.sus_db, db, candidates, scanning_context());
}

std::optional<Detection> check_cron_first(std::string_view view, const SignatureDatabase& db,
                                          const utils::BitSet* candidates) {
    return check_signatures_first_ctx(view, db.cron_db, db, candidates, scanning_context());
}

std::optional<Detection> check_adware_first(std::string_view view, const SignatureDatabase& db) {
    return check_signatures_first_ctx(view, db.adware_sig, db, nullptr, scanning_context());
}

std::optional<Detection> check_phishing_first(std::string_view view, const SignatureDatabase& db) {
    return check_signatures_first_ctx(view, db.phishing_sig, db, nullptr, scanning_context());
}

std::optional<Detection> check_signatures_first_ctx(std::string_view view, const SignatureFamily& family,
                                                    const SignatureDatabase& db, const utils::BitSet* candidates,
                                                    pcre2_utils::Pcre2MatchContext& ctx) {
    // Bits past the family's end cannot name a signature of it, so the walk stops there.
    const std::size_t end = candidates != nullptr ? std::min(candidates->size(), family.size()) : family.size();
    for (std::size_t i = 0; i < end; ++i) {
        if (candidates != nullptr && !candidates->test(i)) continue;
        if (auto found = match_signature_with_offset_ctx(view, family[i], db, ctx)) return found;
    }
    return std::nullopt;
}

std::optional<Detection> match_signature_with_offset_ctx(std::string_view view, const CompiledSignature& signature,
                                                         const SignatureDatabase& db,
                                                         pcre2_utils::Pcre2MatchContext& ctx) {
    if (signature.code == nullptr) return std::nullopt;
    const std::size_t n = view.size();
    const bool exceptions_apply = !db.except_flex.empty() && ctx.raw_match_data() != nullptr;

    // Every search runs over the whole view from a start offset, so anchors and
    // look-behinds keep their meaning after an exception drop and offsets are already
    // view offsets.
    std::size_t from = 0;
    for (;;) {
        auto rc = signature.code->match_at(ctx, view, from);
        if (!rc) {
            logging::debug(LOG_TARGET, "PCRE error for signature {}: {}", signature.id, rc.error());
            return std::nullopt;
        }
        if (*rc < 0) return std::nullopt;

        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(ctx.raw_match_data());
        const std::size_t start = ovector[0];
        // \K can put the reported start after the end; such a match has no length.
        const std::size_t length = ovector[1] > start ? ovector[1] - start : 0;
        const std::uint64_t id = reported_id(signature, ovector, *rc);

        logging::trace(LOG_TARGET, "Pattern match: sig_id={:08x} offset={} len={} pattern={}", low32(id), start,
                       length, pattern_head(signature.pattern, TRACE_PATTERN_BYTES));

        // The exception test reuses the match data, so everything needed from this
        // match was read above.
        if (exceptions_apply && exception_matches(exception_window(view, start), db, ctx)) {
            // One byte past the dropped match's start (never behind the last search),
            // so an empty match cannot repeat.
            from = std::max(start, from) + 1;
            if (from >= n) return std::nullopt;
            continue;
        }

        Detection found;
        found.signature_id = id;
        found.signature_name = reported_name(signature, id, db.mnemo);
        found.match_offset = start;
        found.match_length = length;
        found.category = static_cast<DetectionCategory>(signature.category);
        return found;
    }
}

bool exception_matches(std::string_view window, const signatures::loader::SignatureDatabase& db,
                       pcre2_utils::Pcre2MatchContext& ctx) {
    if (ctx.raw_match_data() == nullptr) return false;
    for (const CompiledSignature& exception : db.except_flex) {
        if (exception.code == nullptr) continue;
        // An error is no match for this exception; the next one is still tried.
        auto rc = exception.code->match_at(ctx, window, 0);
        if (rc && *rc >= 0) return true;
    }
    return false;
}

}  // namespace scanner
