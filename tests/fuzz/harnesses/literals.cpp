/*
 * Checks that the literals extracted from a pattern are sound for ruling texts out: a subject the
 * compiled pattern matches must contain at least one of them, or a search by literals would miss
 * it.
 */
#include <string>

#include "fuzz/harness.hpp"
#include "pcre2_utils/pcre2_utils.hpp"
#include "prefilter/literal_extractor.hpp"
#include "signatures/compiler.hpp"
#include "utils/text.hpp"

namespace fuzz {

// The first line is a signature pattern, the other lines subjects: in every subject
// the pattern matches, one of its literals must occur (ASCII case ignored).
int literal_extractor(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    const auto nl = text.find('\n');
    // Without a line feed nl is npos, so the whole input is the pattern and just the lower-case
    // check applies.
    const std::string_view pattern = text.substr(0, nl);
    const auto literals = prefilter::literal_extractor::extract_literals(pattern);
    for (const auto& literal : literals) {
        require(literal == utils::to_ascii_lowercase(literal), "literals are lower case");
    }
    // An empty list promises nothing about matching texts, so there is nothing to test.
    if (literals.empty() || nl == std::string_view::npos) return 0;
    auto code = signatures::compiler::compile_skanvor_pattern_impl(pattern);
    if (!code) return 0;
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    std::string_view rest = text.substr(nl + 1);
    for (int n = 0; n < 16 && !rest.empty(); ++n) {
        const auto end = rest.find('\n');
        const std::string_view subject = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        auto hit = (*code)->is_match(ctx, subject);
        // A failed match attempt is skipped like a non-match.
        if (!hit || !*hit) continue;
        const std::string lower = utils::to_ascii_lowercase(subject);
        bool found = false;
        // One literal is enough, since alternatives such as foo|bar need not share any.
        for (const auto& literal : literals) found = found || lower.find(literal) != std::string::npos;
        require(found, "a literal occurs in every text the pattern matches");
    }
    return 0;
}

}  // namespace fuzz
