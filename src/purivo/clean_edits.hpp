#pragma once
// The cleaning engine's edit primitives: template expansion, splicing with
// serialized-length upkeep and empty PHP tag removal. Pure functions over the text
// they are given.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pcre2_utils/pcre2_utils.hpp"

namespace purivo::clean {

// The work of one signature's edits on a file, in steps (bytes searched, copied or
// written), and the size the text may grow to. The bounds keep a pathological file (a
// replacement that makes the match again, serialized strings crafted to be looked at
// by every edit) from taking more than a fixed multiple of the file's size in time and
// memory; what they leave undone stays in the file, where the check after cleaning
// finds it.
class WorkMeter {
public:
    static constexpr std::uint64_t UNBOUNDED = std::numeric_limits<std::uint64_t>::max();

    WorkMeter() = default;
    WorkMeter(std::uint64_t bound, std::uint64_t size_cap) : bound_(bound), size_cap_(size_cap) {}

    void charge(std::uint64_t steps) { steps_ = steps > UNBOUNDED - steps_ ? UNBOUNDED : steps_ + steps; }
    void count_match() { ++match_calls_; }
    // Whether more work may start that leaves a text of `size` bytes; a no is noted.
    bool allows(std::uint64_t size = 0) {
        if (steps_ < bound_ && size <= size_cap_) return true;
        stopped_ = true;
        return false;
    }
    // Whether a text of `size` bytes may be made, whatever the steps so far.
    bool fits(std::uint64_t size) {
        if (size <= size_cap_) return true;
        stopped_ = true;
        return false;
    }
    // A bound said no.
    bool stopped() const { return stopped_; }
    std::uint64_t steps() const { return steps_; }
    std::uint64_t match_calls() const { return match_calls_; }

private:
    std::uint64_t bound_ = UNBOUNDED;
    std::uint64_t size_cap_ = UNBOUNDED;
    std::uint64_t steps_ = 0;
    std::uint64_t match_calls_ = 0;
    bool stopped_ = false;
};

// One edit of a text: [start, end) becomes `text`.
struct Replacement {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string text;
    bool operator==(const Replacement&) const = default;
};

struct Splice {
    std::string text;
    // How many of the edits, from the first, are in `text`.
    std::size_t applied = 0;
    // The edit after those would cut through a serialized string (or overlaps the
    // edit before it); when it is not set and edits are left, the meter stopped them.
    bool refused = false;
};

// The edits (ascending, none overlapping the one before), made in one left-to-right
// splice with the same result as making them one after another, each as
// try_apply_replacement: the declared lengths of the serialized strings around each
// edit are kept right, and the first edit that would cut through a string stops the
// splice there. With whole_lines the lines of every edit are removed. The meter is
// charged for the strings looked at and the bytes written; no edit is made that would
// grow the text past the meter's size, nor, once the serialized strings have taken
// more looks than the text has bytes, past its steps.
Splice apply_replacements(std::string_view text, const std::vector<Replacement>& edits, bool whole_lines,
                          WorkMeter* meter = nullptr);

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

}  // namespace purivo::clean
