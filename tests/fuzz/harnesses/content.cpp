/*
 * Feeds one input to the PHP tokenizer, the normalising steps, the HTML entity decoder and the
 * inline base64 expander, and checks what comes back. Several results must equal those of
 * reference_views on the same input; others are held to a size bound, to valid UTF-8 or to giving
 * the input back. Calls cast to void have no expected value: they just have to return. The
 * harnesses share no state.
 */
#include <string>
#include <vector>

#include "fuzz/harness.hpp"
#include "views/base64_expand.hpp"
#include "views/entities.hpp"
#include "views/normalize.hpp"
#include "views/php_tokenizer.hpp"
#include "scanner/scanner.hpp"
#include "views/reference_views.hpp"
#include "utils/text.hpp"
#include "scanner/pipeline/scanner_views.hpp"

namespace fuzz {

namespace {

// Compares addresses, not characters, so a copy with equal text fails. An empty part at the very
// end of whole passes.
bool inside(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

int php_tokenizer(const std::uint8_t* data, std::size_t size) {
    using views::php_tokenizer::PhpTokenizer;
    const std::string_view source = as_text(data, size);
    std::string joined;
    for (const auto& token : PhpTokenizer::tokenize(source)) {
        // The size of joined is where the next token must start: after tokens of 5 and 3 bytes,
        // the third must start at 8. A gap or an overlap fails at the token where it appears, and
        // a token of no length is refused.
        require(token.len > 0 && token.start == joined.size(), "tokens tile the input");
        joined.append(token.text(source));
    }
    // The loop cannot notice input left over after the last token; this comparison does.
    require(joined == source, "tokens give the input back");
    if (auto split = PhpTokenizer::split_halt_compiler(source)) {
        require(inside(split->first, source) && inside(split->second, source), "halt split views the input");
    }
    // The views feed digests: they must equal the implementation they replaced.
    namespace ref = reference_views::tokenizer;
    require(PhpTokenizer::normalize(source).view() == ref::normalize(source).view(),
            "normalize equals its reference");
    (void)PhpTokenizer::strip_comments_fast(source);
    const std::string scanning = PhpTokenizer::normalize_for_scanning(source);
    require(utils::is_valid_utf8(scanning), "scanning view is UTF-8");
    require(scanning == ref::normalize_for_scanning(source), "scanning view equals its reference");
    (void)PhpTokenizer::parse_number(source.substr(0, 64));
    (void)views::php_tokenizer::fuse_at_ws_ops(source);
    (void)views::php_tokenizer::collapse_whitespace(source);
    return 0;
}

// Every normalised view the scanner builds, with each set of hints, and the single
// steps on their own.
int normalize(const std::uint8_t* data, std::size_t size) {
    namespace n = views::normalize;
    const std::string_view bytes = as_text(data, size);
    // The counter's three low bits are the three flags, so 0 to 7 covers each combination: 5 is
    // 101 in binary and passes true, false, true.
    for (int hints = 0; hints < 8; ++hints) {
        (void)scanner::normalize_content_with_hints(bytes, (hints & 4) != 0, (hints & 2) != 0,
                                                             (hints & 1) != 0);
    }
    // The reference checks run on this decoded text and on the raw bytes, because lossy decoding
    // replaces the malformed sequences that the raw form still carries.
    const std::string text = utils::decode_utf8_lossy(bytes);
    namespace ref = reference_views::normalize;
    require(n::normalize_like_php(text) == ref::normalize_like_php(text),
            "normalised view equals its reference");
    require(n::normalize_like_php(bytes) == ref::normalize_like_php(bytes),
            "normalised view of raw bytes equals its reference");
    require(n::collapse_and_normalize(bytes) == ref::collapse_and_normalize(bytes),
            "blank squeezing equals its reference");
    (void)n::normalize_regex_based(text);
    (void)n::normalize_deobfuscated_content(bytes);
    (void)n::normalize_html_whitespace(bytes);
    (void)n::normalize_php_content_bytes(bytes);
    (void)n::strip_multibyte_utf8(bytes);
    (void)n::decode_chr_calls(text);
    (void)n::parse_php_int(text.substr(0, 64));
    (void)n::compute_xor_expression(text.substr(0, 256));
    (void)n::decode_escape_sequences(text);
    (void)n::url_decode_content(text);
    (void)n::homoglyph_normalize_titles(text);
    // Claimed for the decoded text alone, since raw bytes may be invalid UTF-8 before any
    // squeezing.
    require(utils::is_valid_utf8(n::collapse_and_normalize(text)), "blank squeezing keeps UTF-8 valid");
    (void)n::remove_string_concat(text);
    (void)n::collapse_whitespace_fast(bytes);
    (void)n::is_likely_php(bytes);
    (void)n::is_likely_html(bytes);
    return 0;
}

int html_entities(const std::uint8_t* data, std::size_t size) {
    namespace n = views::normalize;
    const std::string_view bytes = as_text(data, size);
    const std::string text = utils::decode_utf8_lossy(bytes);
    require(n::decode_html_entities(text) == reference_views::normalize::decode_html_entities(text),
            "entity decoding equals its reference");
    require(n::decode_html_entities(bytes) == reference_views::normalize::decode_html_entities(bytes),
            "entity decoding of raw bytes equals its reference");
    (void)n::decode_single_entity(text.substr(0, 64));
    (void)n::homoglyph_normalize(bytes);
    return 0;
}

int base64_expand(const std::uint8_t* data, std::size_t size) {
    namespace e = views::base64_expand;
    const std::string_view bytes = as_text(data, size);
    const std::string out = e::expand_inline_base64_evals(bytes);
    require(out.size() <= e::max_expanded_size(bytes.size()), "expansion within its bound");
    // The search is case-sensitive, so an input that spells the name solely as BASE64_DECODE must
    // also come back unchanged.
    if (bytes.find("base64_decode") == std::string_view::npos) require(out == bytes, "nothing to expand");
    return 0;
}

}  // namespace fuzz
