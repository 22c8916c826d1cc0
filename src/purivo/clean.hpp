#pragma once
// The cleaner's content engine: the cleaning signatures applied to one file's bytes in
// memory, returning the cleaned bytes and what acted. It never touches the file
// system; the caller decides what is written, deleted, backed up and reported.
//
//   auto out = purivo::clean::clean_content(bytes, path, set.signatures, deobfuscate, false);
//   if (!out.content) /* condemned */; else if (!out.matched.empty()) /* rewrite */;
//
// Detect types (1, 3) empty the serialized string holding a match or condemn the file;
// edit types (0, 4, 5) replace matches by the signature's template, in the raw bytes
// and through the derived views, whose matches are first mapped back onto the bytes.
// A position is only ever used in the text it was found in: a match of another text
// that cannot be located in the current bytes changes nothing.
//
// Also here: the edit primitives (template expansion, splicing with serialized-length
// upkeep, empty PHP tag removal), the mapping of normalised matches back to raw bytes
// and the replacement of encoded blocks. All are pure; a call owns its match contexts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pcre2_utils/pcre2_utils.hpp"
#include "purivo/content.hpp"
#include "purivo/signatures.hpp"

namespace purivo::clean {

struct MatchedSignature {
    std::string id;
    bool emptied = false;
    std::uint8_t sig_type = 0;
    bool operator==(const MatchedSignature&) const = default;
};

struct CleanOutcome {
    std::vector<MatchedSignature> matched;
    std::optional<std::string> content;  // absent: the whole file is condemned
    bool whitespace_only = false;
    // A signature matched but no edit could be made from the match.
    bool matched_unchanged = false;
    // The search for a view match in the raw bytes ran out of the file's time budget;
    // what it would have changed was left alone.
    bool mapping_timed_out = false;
    // Ids of the signatures a match of which (in the bytes or any view) ran into the
    // PCRE2 match or depth limit, in signature order, each once. Such a match counts
    // as a miss, so the caller reports the file as not fully evaluated rather than
    // clean.
    std::vector<std::string> unevaluated;
};

// Wall-clock time one file may spend locating view matches in its raw bytes.
inline constexpr std::chrono::milliseconds DEFAULT_MAPPING_BUDGET{2000};

struct CleanLimits {
    std::chrono::milliseconds mapping_budget = DEFAULT_MAPPING_BUDGET;
    content::DecodeFn decode;  // the decoded view's builder; none leaves it absent
};

CleanOutcome clean_content(std::string_view content, std::string_view path,
                           const std::vector<signatures::CleanSignature>& signatures, bool deobfuscate,
                           bool whole_lines);
CleanOutcome clean_content(std::string_view content, std::string_view path,
                           const std::vector<signatures::CleanSignature>& signatures, bool deobfuscate,
                           bool whole_lines, const CleanLimits& limits);

// ---- edit primitives

std::string expand_backreferences(std::string_view tmpl, const pcre2_utils::GroupList& groups);
// text[0, start) + replacement + text[end, ...); with whole_lines the lines of the
// range are removed instead. A serialized string s:N:"..."; whose value holds the
// whole range (and every one around it, for serialized data inside a string) gets
// its declared length corrected. An edit that takes only part of such a string's
// header, value or closing would leave no right length: try_apply_replacement
// refuses it (none), apply_replacement makes it without touching any length.
std::optional<std::string> try_apply_replacement(std::string_view text, std::string_view replacement,
                                                 std::size_t start, std::size_t end, bool whole_lines);
std::string apply_replacement(std::string_view text, std::string_view replacement, std::size_t start,
                              std::size_t end, bool whole_lines);

struct SerializedLength {
    std::uint64_t declared = 0;
    std::size_t digits_start = 0;
    std::size_t digits_len = 0;
};
// The serialized string nearest before `pos` whose value holds it and whose declared
// length the text bears out.
std::optional<SerializedLength> get_serialized_length(std::string_view text, std::size_t pos);
// That string emptied to s:0:""; (lengths of strings around it corrected).
std::optional<std::string> clear_serialized_value(std::string_view text, std::size_t pos);

std::string remove_empty_php_tags_bytes(std::string_view bytes);
// Removes empty PHP tags from `w`; true (and `w` emptied) when no PHP code and no
// text outside PHP is left.
bool apply_empty_tag_removal(std::string& w);

// ---- mapping view matches back to raw bytes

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
MapResult try_normalized_match_inner(std::string& w, const pcre2_utils::Pcre2Code& pattern, std::string_view tmpl,
                                     std::string_view view, pcre2_utils::Pcre2MatchContext& ctx, bool whole_lines,
                                     int& no_progress, bool whole_file_allowed, MappingBudget& budget,
                                     bool* limit_hit = nullptr);

// ---- encoded blocks

bool try_base64_block_replacement(std::string& w, const pcre2_utils::Pcre2Code& pattern, std::string_view tmpl,
                                  pcre2_utils::Pcre2MatchContext& ctx, bool whole_lines, bool* limit_hit = nullptr);
bool try_goto_block_replacement(std::string& w, const pcre2_utils::Pcre2Code& pattern, std::string_view goto_view,
                                pcre2_utils::Pcre2MatchContext& ctx, bool* limit_hit = nullptr);

}  // namespace purivo::clean
