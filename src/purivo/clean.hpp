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

}  // namespace purivo::clean
