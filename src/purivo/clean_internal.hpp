#pragma once
// Helpers shared by the cleaning engine's source files (the edits, the mapping, the
// encoded blocks and the engine); not part of its interface.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pcre2_utils/pcre2_utils.hpp"
#include "purivo/clean_edits.hpp"
#include "purivo/clean_mapping.hpp"

namespace purivo::clean {

inline constexpr std::string_view LOG_TARGET = "purivo::clean";

constexpr bool is_blank(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

inline bool all_blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return is_blank(static_cast<unsigned char>(c)); });
}

inline bool is_limit_error(const pcre2_utils::MatchError& e) {
    return e.kind == pcre2_utils::MatchError::Kind::MatchLimitExceeded ||
           e.kind == pcre2_utils::MatchError::Kind::DepthLimitExceeded;
}

inline void note_limit(const pcre2_utils::MatchError& e, bool* limit_hit) {
    if (limit_hit != nullptr && is_limit_error(e)) *limit_hit = true;
}

// The first match at or after `at`; an error is none, and given on `error`.
inline std::optional<pcre2_utils::Captures> captures_at(const pcre2_utils::Pcre2Code& pattern,
                                                        pcre2_utils::Pcre2MatchContext& ctx, std::string_view text,
                                                        std::size_t at, bool* limit_hit,
                                                        std::optional<pcre2_utils::MatchError>* error = nullptr) {
    if (ctx.raw_match_data() == nullptr) return std::nullopt;
    auto r = pattern.captures_with_offsets_at(ctx, text, at);
    if (!r) {
        note_limit(r.error(), limit_hit);
        if (error != nullptr) *error = r.error();
        return std::nullopt;
    }
    return std::move(*r);
}

inline std::optional<pcre2_utils::Captures> captures_from_start(
    const pcre2_utils::Pcre2Code& pattern, pcre2_utils::Pcre2MatchContext& ctx, std::string_view text,
    bool* limit_hit, std::optional<pcre2_utils::MatchError>* error = nullptr) {
    return captures_at(pattern, ctx, text, 0, limit_hit, error);
}

// The whole-match span of a plain match from offset 0; errors are misses, a limit
// one also noted on `limit_hit`.
inline std::optional<Span> plain_match(const pcre2_utils::Pcre2Code& pattern, pcre2_utils::Pcre2MatchContext& ctx,
                                       std::string_view text, bool* limit_hit) {
    if (ctx.raw_match_data() == nullptr) return std::nullopt;
    auto r = pattern.captures_offsets_at(ctx, text, 0);
    if (!r) note_limit(r.error(), limit_hit);
    if (!r || !*r || (*r)->empty() || !(**r)[0]) return std::nullopt;
    return *(**r)[0];
}

// Whether the first `count` edits give back the text they replace.
inline bool keep_their_text(std::string_view text, const std::vector<Replacement>& edits, std::size_t count) {
    return std::all_of(edits.begin(), edits.begin() + static_cast<std::ptrdiff_t>(count),
                       [&](const Replacement& r) { return text.substr(r.start, r.end - r.start) == r.text; });
}

// The groups of a match seen in a view, as the file's own bytes that read as them, so
// that a template keeping a group writes the file's text back and not the view's:
// each group the template uses is located in w[raw) after the part of the match
// before it, or else anywhere in that range (the whole file when `raw` is none, where
// group 0 has no place). None when a used group has no such bytes, or only bytes that
// overlap `not_in` (decoded text spliced into w).
std::optional<pcre2_utils::GroupList> groups_in_raw(std::string_view tmpl, const pcre2_utils::Captures& caps,
                                                    std::string_view view, std::string_view w,
                                                    std::optional<Span> raw, MappingBudget* budget,
                                                    std::optional<Span> not_in = std::nullopt);

}  // namespace purivo::clean
