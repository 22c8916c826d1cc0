#pragma once
// The cleaner's content engine: the cleaning signatures applied to one file's bytes in
// memory, returning the cleaned bytes and what acted. It never touches the file
// system; the caller decides what is written, deleted, backed up and reported.
//
//   auto out = purivo::clean::clean_content(bytes, path, set.signatures, deobfuscate, false);
//   if (!out.content) /* condemned */; else if (!out.matched.empty()) /* rewrite */;
//
// Detect types (signatures::is_detect) empty the serialized string holding a match or
// condemn the file; edit types replace matches by the signature's template, in the raw
// bytes and through the derived views, whose matches are first mapped back onto the
// bytes.
// A position is only ever used in the text it was found in: a match of another text
// that cannot be located in the current bytes changes nothing.
//
// The engine's parts have headers of their own: the edit primitives (clean_edits.hpp),
// the mapping of normalised matches back to raw bytes (clean_mapping.hpp) and the
// replacement of encoded blocks (clean_blocks.hpp). All are pure; a call owns its
// match contexts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "purivo/content.hpp"
#include "purivo/signatures.hpp"

namespace purivo::clean {

struct MatchedSignature {
    std::string id;
    bool emptied = false;
    signatures::SigType sig_type = signatures::SigType::Edit;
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
    // Ids of the signatures that acted and still match the cleaned content (its bytes
    // or its views other than the decoded one), in signature order, each once: the
    // bound on their work stopped them, a replacement made the match again, or a later
    // match could not be located. The caller reports the file as not fully cleaned.
    std::vector<std::string> still_matching;
};

// Wall-clock time one file may spend locating view matches in its raw bytes.
inline constexpr std::chrono::milliseconds DEFAULT_MAPPING_BUDGET{2000};

// The work one edit signature may spend on a file, in steps (bytes searched, copied
// and rewritten by its passes): so many per byte of the file, and at least the floor.
// One pass over a file takes a few steps per byte, so the bound only stops a loop
// that never ends, such as a replacement that makes its match again.
inline constexpr std::uint64_t DEFAULT_EDIT_WORK_PER_BYTE = 64;
inline constexpr std::uint64_t DEFAULT_EDIT_WORK_FLOOR = std::uint64_t{1} << 20;

// What one edit signature's passes over a file took.
struct EditWork {
    std::uint64_t passes = 0;
    std::uint64_t match_calls = 0;  // PCRE2 matches on the bytes and the normalised view
    std::uint64_t steps = 0;
    bool bounded = false;  // the bound ended the passes
};

struct CleanLimits {
    std::chrono::milliseconds mapping_budget = DEFAULT_MAPPING_BUDGET;
    content::DecodeFn decode;  // the decoded view's builder; none leaves it absent
    std::uint64_t edit_work_per_byte = DEFAULT_EDIT_WORK_PER_BYTE;
    std::uint64_t edit_work_floor = DEFAULT_EDIT_WORK_FLOOR;
    // Told, after each edit signature whose mask applied, what its passes took.
    std::function<void(std::string_view id, const EditWork& work)> on_edit_work;
};

CleanOutcome clean_content(std::string_view content, std::string_view path,
                           const std::vector<signatures::CleanSignature>& signatures, bool deobfuscate,
                           bool whole_lines);
CleanOutcome clean_content(std::string_view content, std::string_view path,
                           const std::vector<signatures::CleanSignature>& signatures, bool deobfuscate,
                           bool whole_lines, const CleanLimits& limits);

}  // namespace purivo::clean
