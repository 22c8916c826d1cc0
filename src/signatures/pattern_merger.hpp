#pragma once
// Merging of signature patterns that share a leading run of regular-expression atoms
// into one alternation (abcX, abcY -> abc(?:X|Y)), so fewer patterns run per file.
//
// A merged pattern matches exactly where one of its members would: back-references
// are renumbered (and octal escapes that added groups could turn into references are
// written as \o{...}), prefixes are compared without letter case only where case
// cannot matter (never inside escapes such as \d/\D or classes), and a pattern is
// only merged where it can be cut between two top-level items and its remainder
// stands on its own as one alternative. Patterns using constructs whose meaning
// depends on the whole pattern (subroutine calls, recursion, backtracking verbs,
// extended mode) stay unmerged. Every merged pattern is proven to compile; a merge
// that does not compile is retried with a smaller size limit and finally left
// unmerged.
//
// Threads: pure functions of their inputs; returned views point into the argument.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace signatures::pattern_merger {

// Atom counts of the merge passes, in order.
inline constexpr std::array<std::size_t, 10> MERGE_PASS_ATOMS = {24, 20, 16, 12, 8, 5, 4, 3, 2, 1};
inline constexpr std::size_t MERGE_SIZE_LIMIT = 8000;
// Limits are halved while above this, so the smallest tried is 125.
inline constexpr std::size_t MERGE_MIN_HALVING_LIMIT = 200;

// An entry that optimize_list leaves out: its id (the CRC-32 of the entry), the entry
// and why ("it does not compile: {PCRE2's reason}", "it cannot carry its id group").
struct DroppedEntry {
    std::uint32_t id = 0;
    std::string entry;
    std::string reason;
};

// The per-list step of the database loader: drops blank entries, appends the id group
// "(?<X{crc32:08x}>)" to each (the CRC-32 of the entry as given), sorts, de-duplicates,
// merges and returns "~{}~msi" texts. An entry in the delimited form ("~body~flags",
// see compiler::split_delimited) stands for its body under its own flags: where
// they leave caseless, multi-line or dot-all off, the body is wrapped in a group
// that turns them off, e.g. "~eval~i" becomes "(?-ms:eval)".
// The group is always a group of its own: an entry left inside \Q gets "\E" before
// it, one ending in an extended-mode comment a line feed; an entry that does not
// compile on its own, or would still not keep the group, is dropped (logged at trace
// level, and added to `dropped` when given, for the caller to name).
std::vector<std::string> optimize_list(const std::vector<std::string>& list,
                                       std::vector<DroppedEntry>* dropped = nullptr);

// Sorts by lower-case form, then runs the merge passes (MERGE_PASS_ATOMS) in place.
void opt_merge_prefixes(std::vector<std::string>& list);

// The patterns that replace the members `group` (positions in `list`) sharing the
// first `prefix_len` bytes `prefix`: batches of at most `limit` estimated bytes, each
// merged and compiled; on a compile failure the whole group is redone with half the
// limit, and below MERGE_MIN_HALVING_LIMIT the members come back unchanged.
std::vector<std::string> merge_group_with_limit(const std::vector<std::string>& list,
                                                const std::vector<std::size_t>& group,
                                                std::string_view prefix, std::size_t prefix_len,
                                                std::size_t limit);

// prefix + suffix for one suffix, prefix(?:s1|s2|...) for more; none for no suffix.
// A suffix with a top-level option setting such as (?-i) gets its own (?:...) when
// alternatives follow it, since the setting would otherwise reach into them.
std::optional<std::string> build_merged_pattern(std::string_view prefix,
                                                const std::vector<std::string>& suffixes);

// The suffix as it must read when its own groups start after `offset` groups of the
// merged pattern instead of after the `prefix_groups` groups of its prefix.
// References to its own groups (\N, \gN, \g{N}, relative \g{-N}) move by
// offset - prefix_groups; relative references into the prefix become absolute;
// octal escapes are written as \o{...}. Class contents, quoted text, named references
// and calls are left alone. `keep` returns the suffix unchanged (the first
// alternative, whose group numbers do not move).
std::string recalculate_backrefs(std::string_view suffix, std::size_t prefix_groups, std::size_t offset,
                                 std::size_t suffix_groups, bool keep);

// The number of capture groups PCRE2 counts in the text: plain and named groups;
// not lookarounds, atomic, non-capturing, option or conditional groups, comments,
// calls, verbs, nor parentheses inside classes, \Q...\E or after a backslash. Inside
// a branch reset (?|...) the alternatives reuse numbers, so it adds its largest
// alternative. Under (?n) plain parentheses do not capture.
std::size_t count_groups(std::string_view text);

// The quantifier starting at `pos` and the number of bytes it takes; empty and 0 when
// none starts there. `unclosed_brace` is set for a '{' with no '}' after it.
struct Quantifier {
    std::string_view text;
    std::size_t length = 0;
    bool unclosed_brace = false;
};
Quantifier extract_quantifier(std::string_view pattern, std::size_t pos);

// The text of the first `atoms` atoms of the pattern (fewer when it has fewer);
// the whole pattern when an unclosed brace quantifier is reached.
std::string_view atom_prefix(std::string_view pattern, std::size_t atoms);

}  // namespace signatures::pattern_merger
