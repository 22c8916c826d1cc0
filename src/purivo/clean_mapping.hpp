#pragma once
// The mapping of matches seen in a normalised view back onto the raw bytes they were
// made from: a fuzzy search that undoes blanks, comments, escapes, concatenation and
// transliteration, under a per-file time budget.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pcre2_utils/pcre2_utils.hpp"
#include "purivo/clean_edits.hpp"

namespace purivo::clean {

// A per-file deadline for the fuzzy search. Checked between candidate positions.
class MappingBudget {
public:
    explicit MappingBudget(std::chrono::milliseconds budget);
    bool spent();
    bool exhausted() const { return exhausted_; }

private:
    std::chrono::steady_clock::time_point deadline_;
    bool exhausted_ = false;
};

using Span = std::pair<std::size_t, std::size_t>;

// [start, end) of R that reads as S once normalisation is undone; none when there is
// none or the budget ran out before one was found.
std::optional<Span> find_normalized_text_in_raw(std::string_view r, std::string_view s,
                                                MappingBudget* budget = nullptr);
std::optional<Span> try_fuzzy_match_at(std::string_view r, std::string_view s, std::size_t start);
std::size_t backtrack_over_whitespace_and_comments(std::string_view r, std::size_t pos);
std::optional<std::pair<unsigned char, std::size_t>> try_parse_hex_escape(std::string_view r, std::size_t pos);
std::optional<std::pair<unsigned char, std::size_t>> try_parse_octal_escape(std::string_view r, std::size_t pos);
std::optional<std::pair<unsigned char, std::size_t>> try_parse_url_encoding(std::string_view r, std::size_t pos);
bool is_string_concat_boundary(std::string_view r, std::size_t pos);
std::size_t string_concat_skip_len(std::string_view r, std::size_t end, std::size_t pos);

enum class MapResult : std::uint8_t { Replaced, MatchedNotMappable, NoMatch };

// Here and in the block replacements, `limit_hit` (when given) is set once a match
// runs into the match or depth limit; such a match counts as a miss.
struct ViewPass {
    MapResult result = MapResult::NoMatch;
    // With Replaced: how many matches were edited, and whether the view's next match
    // could not be located or edited (it and those after it were left).
    std::size_t edits = 0;
    bool rest_unmappable = false;
};

// Up to `max_matches` matches of the view, left to right, each located in w after the
// one before it and edited there, in one splice. The first match decides as
// try_normalized_match_inner does (not mappable, or the whole file replaced); a later
// one that cannot be located or edited ends the pass with what came before it made.
// The meter is charged for the bytes searched and written; once it stops the work
// no further match is taken (the first always is), and a match the meter left
// unedited is no miss (ask the meter).
ViewPass map_view_matches(std::string& w, const pcre2_utils::Pcre2Code& pattern, std::string_view tmpl,
                          std::string_view view, pcre2_utils::Pcre2MatchContext& ctx, bool whole_lines,
                          int& no_progress, bool whole_file_allowed, MappingBudget& budget, bool* limit_hit,
                          WorkMeter* meter, std::size_t max_matches);

// The first match of the view alone.
MapResult try_normalized_match_inner(std::string& w, const pcre2_utils::Pcre2Code& pattern, std::string_view tmpl,
                                     std::string_view view, pcre2_utils::Pcre2MatchContext& ctx, bool whole_lines,
                                     int& no_progress, bool whole_file_allowed, MappingBudget& budget,
                                     bool* limit_hit = nullptr);

}  // namespace purivo::clean
