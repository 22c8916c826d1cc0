/*
 * Edits a file whose match shows only in decoded or unwrapped code. The base64 route goes from one
 * loader opening to the next, decodes the literal, peels nested loaders and matches the payload
 * alone, then the file with the payload spliced in; the first block that can be edited ends the
 * search. The goto route clears the whole text when the match covers enough of the view. A call
 * makes at most one edit, and w is untouched when it returns false.
 */
#include "purivo/clean_blocks.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "deobfuscator/helpers/decode_ops.hpp"
#include "deobfuscator/helpers/safe_exec.hpp"
#include "purivo/clean_edits.hpp"
#include "purivo/clean_internal.hpp"
#include "purivo/clean_mapping.hpp"
#include "views/php_tokenizer.hpp"
#include "utils/text.hpp"

namespace purivo::clean {

namespace {

using views::php_tokenizer::PhpTokenizer;

enum class BlockForm : std::uint8_t { Zlib, RawDeflate, Plain };

struct BlockOpening {
    BlockForm form;
    std::string_view text;
    std::size_t closing;
};

// The number is the count of brackets the text opens and the parser must see closed: eval,
// gzuncompress and base64_decode make 3.
constexpr std::array<BlockOpening, 3> BLOCK_OPENINGS = {{
    {BlockForm::Zlib, "eval(gzuncompress(base64_decode(", 3},
    {BlockForm::RawDeflate, "eval(gzinflate(base64_decode(", 3},
    {BlockForm::Plain, "eval(base64_decode(", 2},
}};

constexpr std::size_t MIN_BLOCK_LITERAL = 11;
constexpr std::uint64_t MAX_BLOCK_INFLATED = 1'999'999;
constexpr int MAX_BLOCK_LAYERS = 20;
constexpr std::size_t BLOCK_SKIP = 5;

// literal points into the parsed text and dies with it; end is an offset in that same text.
struct EncodedBlock {
    BlockForm form = BlockForm::Plain;
    std::size_t end = 0;
    std::string_view literal;
};

bool is_base64_literal_byte(char c) { return utils::is_ascii_alnum(c) || c == '+' || c == '/' || c == '='; }

// Needs b no greater than the size of w, as substr throws beyond it. For a plain loader at 0 with
// 12 literal characters, the quote is at 19, the literal at 20 to 31, the closing quote at 32, the
// brackets at 33 and 34 and the semicolon at 35, so end is 36.
std::optional<EncodedBlock> parse_block_at(std::string_view w, std::size_t b) {
    for (const auto& opening : BLOCK_OPENINGS) {
        if (!w.substr(b).starts_with(opening.text)) continue;
        std::size_t i = b + opening.text.size();
        if (i >= w.size() || (w[i] != '\'' && w[i] != '"')) return std::nullopt;
        const char quote = w[i];
        const auto close = w.find(quote, i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view literal = w.substr(i + 1, close - i - 1);
        if (literal.size() < MIN_BLOCK_LITERAL ||
            !std::all_of(literal.begin(), literal.end(), is_base64_literal_byte)) {
            return std::nullopt;
        }
        i = close + 1;
        for (std::size_t k = 0; k < opening.closing; ++k, ++i) {
            if (i >= w.size() || w[i] != ')') return std::nullopt;
        }
        // The semicolon is optional but belongs to the block, so that replacing the block leaves
        // no stray one behind.
        if (i < w.size() && w[i] == ';') ++i;
        return EncodedBlock{opening.form, i, literal};
    }
    return std::nullopt;
}

std::optional<std::string> decode_block(const EncodedBlock& block) {
    using deobfuscator::helpers::safe_exec::Compression;
    auto bytes = deobfuscator::helpers::decode_ops::decode_base64_bytes(
        deobfuscator::helpers::decode_ops::bytes_to_latin1(block.literal));
    if (!bytes) return std::nullopt;
    if (block.form == BlockForm::Plain) return bytes;
    auto inflated = deobfuscator::helpers::safe_exec::decompress_bytes(
        block.form == BlockForm::Zlib ? Compression::Zlib : Compression::RawDeflate, *bytes, MAX_BLOCK_INFLATED);
    // An empty result is refused for the compressed forms; the plain form returns its bytes before
    // this test.
    if (!inflated || inflated->empty() || inflated->size() > MAX_BLOCK_INFLATED) return std::nullopt;
    return inflated;
}

// The code a payload that is itself a PHP file holding one more loader ends up as.
std::string unwrap_nested_layers(std::string decoded) {
    for (int layer = 0; layer < MAX_BLOCK_LAYERS; ++layer) {
        // More than 5 bytes are required so that the byte behind the tag can be read. At exactly 6
        // with a blank there, the parser starts at the end and finds nothing.
        if (!decoded.starts_with("<?php") || decoded.size() <= 5) break;
        std::size_t at = 5;
        if (is_blank(static_cast<unsigned char>(decoded[at]))) ++at;
        const auto inner = parse_block_at(decoded, at);
        if (!inner) break;
        auto next = decode_block(*inner);
        if (!next) break;
        // The inner literal points into decoded, so the next layer must be complete before decoded
        // is overwritten.
        decoded = std::move(*next);
    }
    return decoded;
}

std::size_t next_block_opening(std::string_view w, std::size_t from) {
    std::size_t best = std::string_view::npos;
    // A missing opening gives npos, the largest value, so min passes over it and npos remains only
    // when none is found.
    for (const auto& opening : BLOCK_OPENINGS) best = std::min(best, w.find(opening.text, from));
    return best;
}

}  // namespace

bool try_base64_block_replacement(std::string& w, const pcre2_utils::Pcre2Code& pattern, std::string_view tmpl,
                                  pcre2_utils::Pcre2MatchContext& ctx, bool whole_lines, bool* limit_hit) {
    std::size_t s = 0;
    while (true) {
        const std::size_t b = next_block_opening(w, s);
        if (b == std::string_view::npos) return false;
        // Moved on before any continue, so a block that cannot be used does not hold the loop:
        // after an opening at 100 the search resumes at 105.
        s = b + BLOCK_SKIP;
        const auto block = parse_block_at(w, b);
        if (!block) continue;
        auto first_layer = decode_block(*block);
        if (!first_layer) continue;
        const std::string decoded = unwrap_nested_layers(std::move(*first_layer));

        const std::string normalized = PhpTokenizer::normalize_for_scanning(decoded);
        // Must name the text caps was taken from, since the group offsets mean nothing in the
        // other one.
        const std::string* matched_text = &normalized;
        auto caps = captures_from_start(pattern, ctx, normalized, limit_hit);
        if (!caps) {
            matched_text = &decoded;
            caps = captures_from_start(pattern, ctx, decoded, limit_hit);
        }
        if (caps && !caps->offsets.empty() && caps->offsets[0]) {
            // A group of the decoded code has no bytes of its own in the file.
            const auto groups = groups_in_raw(tmpl, *caps, *matched_text, w, Span{b, block->end}, nullptr);
            if (!groups) continue;
            auto edited = try_apply_replacement(w, expand_backreferences(tmpl, *groups), b, block->end, whole_lines);
            if (!edited) continue;
            w = std::move(*edited);
            return true;
        }

        // The payload alone did not match, but the pattern may need code around the block as well,
        // so the payload is put in the block's place and the whole is searched.
        std::string spliced = w.substr(0, b);
        spliced += decoded;
        spliced += std::string_view(w).substr(block->end);
        const std::string n2 = PhpTokenizer::normalize_for_scanning(spliced);
        if (auto c2 = captures_from_start(pattern, ctx, n2, limit_hit); c2 && !c2->offsets.empty() && c2->offsets[0]) {
            // The spliced text only shows where the match is: the edit goes into the
            // file's own bytes, over the whole block where the match reaches into it.
            const auto [m, e] = *c2->offsets[0];
            const auto found = m == e ? std::nullopt
                                      : find_normalized_text_in_raw(spliced, std::string_view(n2).substr(m, e - m));
            if (!found || found->second - found->first < (e - m) / 2) continue;
            const std::size_t decoded_end = b + decoded.size();
            // Turns offsets of the spliced text into offsets of w. With b 100, a payload of 50
            // bytes and a block ending at 300, 80 stays 80 and 170 becomes 320; 120 lies within
            // the payload and becomes 100 as a start or 300 as an end.
            const auto to_raw = [&](std::size_t at, std::size_t inside) {
                if (at <= b) return at;
                if (at >= decoded_end) return at - decoded_end + block->end;
                return inside;
            };
            const auto groups = groups_in_raw(tmpl, *c2, n2, spliced, found, nullptr, Span{b, decoded_end});
            if (!groups) continue;
            auto edited = try_apply_replacement(w, expand_backreferences(tmpl, *groups), to_raw(found->first, b),
                                                to_raw(found->second, block->end), whole_lines);
            if (!edited) continue;
            w = std::move(*edited);
            return true;
        }
    }
}

bool try_goto_block_replacement(std::string& w, const pcre2_utils::Pcre2Code& pattern, std::string_view goto_view,
                                pcre2_utils::Pcre2MatchContext& ctx, bool* limit_hit) {
    const auto span = plain_match(pattern, ctx, goto_view, limit_hit);
    // The test for an empty view also keeps the division below from dividing by zero.
    if (!span || span->first == span->second || goto_view.empty()) return false;
    // A match of 60 bytes in a view of 100 clears the file, one of 40 leaves it alone. No template
    // is used here.
    if (static_cast<double>(span->second - span->first) / static_cast<double>(goto_view.size()) < 0.5) return false;
    w.clear();
    return true;
}

}  // namespace purivo::clean
