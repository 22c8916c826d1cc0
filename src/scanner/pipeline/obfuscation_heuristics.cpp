// The cheap byte tests that decide whether a content is worth a run in the
// deobfuscation sandbox. Every test is a few linear substring scans; nothing is
// tokenised or allocated.

#include "scanner/pipeline/obfuscation_heuristics.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "scanner/scanner.hpp"
#include "utils/text.hpp"

namespace scanner {

namespace {

using namespace std::string_view_literals;

// Below this size the "function " count is cheap enough to use as a library signal.
constexpr std::size_t LARGE_CONTENT_BYTES = 102400;
constexpr std::size_t CHR_OR_HEX_ESCAPE_MIN = 50;
// Hand-written libraries declare many functions; obfuscated droppers rarely do.
constexpr std::size_t FEW_FUNCTIONS_MAX = 30;
constexpr std::size_t MANY_FUNCTIONS_MAX = 100;
constexpr std::size_t LINE_FEEDS_MAX = 5000;
constexpr std::size_t SCORE_MIN = 5;
constexpr std::size_t TAIL_MIN_BYTES = 32768;
constexpr std::size_t BINARY_SAMPLE_BYTES = 2048;
constexpr std::size_t PREG_WINDOW_BYTES = 200;

constexpr auto EVAL_CALLS = std::to_array({"eval("sv, "eval ("sv, "eval/*"sv});
constexpr auto DYNAMIC_CODE_NAMES = std::to_array({"assert("sv, "assert_options("sv, "create_function"sv});
constexpr auto FIRST_DECODERS = std::to_array(
    {"base64_decode"sv, "gzinflate"sv, "gzuncompress"sv, "str_rot13"sv, "str_replace"sv, "create_function"sv});
constexpr auto SECOND_DECODERS = std::to_array({
    "chr("sv, "pack("sv, "preg_replace"sv, "strrev("sv, "convert_uudecode"sv, "\\x"sv, "\\1"sv,
    "call_user_func"sv, "${"sv, "$$"sv, "array_map"sv, "rawurldecode"sv, "urldecode("sv, "array_filter"sv,
    "hex2bin"sv, "implode"sv, "substr("sv,
});
constexpr auto SCORE_NEEDLES = std::to_array({
    "base64_decode"sv, "gzinflate"sv, "gzuncompress"sv, "str_rot13"sv, "str_replace"sv, "chr("sv, "pack("sv,
    "strrev("sv, "convert_uudecode"sv, "\\x"sv, "call_user_func"sv, "${"sv, "$$"sv, "urldecode("sv, "hex2bin"sv,
    "rawurldecode"sv,
});
constexpr auto TAIL_DECODERS = std::to_array({"base64_decode"sv, "gzinflate"sv, "gzuncompress"sv, "str_rot13"sv});
constexpr auto ENCODER_MARKERS = std::to_array(
    {"IonCube"sv, "ioncube"sv, "SourceGuardian"sv, "sg_load"sv, "Zend Guard"sv, "phpSHIELD"sv});
static_assert(SECOND_DECODERS.size() == 17 && SCORE_NEEDLES.size() == 16);

using utils::contains;

template <std::size_t N>
bool contains_any(std::string_view hay, const std::array<std::string_view, N>& needles) {
    return std::ranges::any_of(needles, [hay](std::string_view n) { return contains(hay, n); });
}

std::size_t count_non_overlapping(std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + needle.size())) {
        ++n;
    }
    return n;
}

using utils::ascii_lower;

// Whether `lower` (lower-case ASCII) occurs at some position in a spelling that
// differs from it, i.e. with at least one upper-case letter; `accept_next` further
// filters on the byte right after the match (none when the match ends the content).
template <typename Next>
bool has_case_variant(std::string_view content, std::string_view lower, std::size_t extra, Next accept_next) {
    if (content.size() < lower.size() + extra) return false;
    const std::size_t last = content.size() - lower.size() - extra;
    for (std::size_t p = 0; p <= last; ++p) {
        if (ascii_lower(content[p]) != lower[0]) continue;
        const auto candidate = content.substr(p, lower.size());
        if (candidate == lower) continue;
        bool same = true;
        for (std::size_t i = 1; i < lower.size() && same; ++i) same = ascii_lower(candidate[i]) == lower[i];
        if (same && accept_next(p + lower.size())) return true;
    }
    return false;
}

bool has_eval_case_variant(std::string_view content) {
    return has_case_variant(content, "eval", 1, [content](std::size_t next) {
        const char c = content[next];
        return c == ' ' || c == '(' || c == '/';
    });
}

bool has_dynamic_code(std::string_view content) {
    return contains_any(content, EVAL_CALLS) || has_eval_case_variant(content) ||
           contains_any(content, DYNAMIC_CODE_NAMES);
}

bool any_idiom_detector(std::string_view content) {
    return has_case_insensitive_create_function(content) || has_preg_replace_e(content) ||
           has_sourcecop_pattern(content) || has_dropper_pattern(content) ||
           has_string_built_eval(content) || has_concat_function_call(content);
}

bool tail_has_eval_and_decoder(std::string_view content) {
    const std::size_t tail_len = std::max(TAIL_MIN_BYTES, content.size() / 4);
    const auto tail = content.size() <= tail_len ? content : content.substr(content.size() - tail_len);
    return (contains(tail, "eval(") || contains(tail, "eval (")) && contains_any(tail, TAIL_DECODERS);
}

}  // namespace

bool Scanner::looks_like_obfuscated_php(std::string_view content) {
    if (!has_dynamic_code(content)) {
        if (!any_idiom_detector(content)) {
            if (content.size() >= LARGE_CONTENT_BYTES) return false;
            return count_non_overlapping(content, "chr(") >= CHR_OR_HEX_ESCAPE_MIN ||
                   count_non_overlapping(content, "\\x") >= CHR_OR_HEX_ESCAPE_MIN;
        }
    }

    // Decoder evidence. The "function " count is skipped for large contents here and
    // computed at most once.
    std::optional<std::size_t> functions;
    if (content.size() < LARGE_CONTENT_BYTES) {
        functions = count_non_overlapping(content, "function ");
        if (*functions <= FEW_FUNCTIONS_MAX) return true;
    }
    if (!contains_any(content, FIRST_DECODERS) && !contains_any(content, SECOND_DECODERS)) return false;

    // Weighing.
    if (has_sourcecop_pattern(content) || has_dropper_pattern(content) || has_string_built_eval(content)) return true;
    if (static_cast<std::size_t>(std::ranges::count(content, '\n')) > LINE_FEEDS_MAX) return false;
    if (!functions) functions = count_non_overlapping(content, "function ");
    if (*functions <= FEW_FUNCTIONS_MAX) return true;
    if (*functions <= MANY_FUNCTIONS_MAX) {
        const auto score = std::ranges::count_if(SCORE_NEEDLES, [content](std::string_view n) {
            return contains(content, n);
        });
        if (static_cast<std::size_t>(score) >= SCORE_MIN) return true;
    }
    return tail_has_eval_and_decoder(content);
}

bool Scanner::is_ioncube_or_binary(std::string_view content) {
    if (contains_any(content, ENCODER_MARKERS)) return true;
    const auto sample = content.substr(0, std::min(content.size(), BINARY_SAMPLE_BYTES));
    const auto control = std::ranges::count_if(sample, [](char ch) {
        const auto b = static_cast<unsigned char>(ch);
        return b < 32 && b != '\t' && b != '\n' && b != '\r';
    });
    if (static_cast<std::size_t>(control) * 10 <= sample.size()) return false;
    // Mostly control bytes, but PHP text with binary data embedded is still runnable.
    return !contains(content, "<?php") && !contains(content, "<? ");
}

bool has_case_insensitive_create_function(std::string_view content) {
    return has_case_variant(content, "create_function", 0, [](std::size_t) { return true; });
}

bool has_preg_replace_e(std::string_view content) {
    constexpr std::string_view NEEDLE = "preg_replace";
    for (auto pos = content.find(NEEDLE); pos != std::string_view::npos; pos = content.find(NEEDLE, pos + NEEDLE.size())) {
        const auto window = content.substr(pos, PREG_WINDOW_BYTES);
        // A slash followed by letters holding a lower-case e looks like the /e modifier.
        for (std::size_t slash = 1; slash + 1 < window.size(); ++slash) {
            if (window[slash] != '/') continue;
            for (std::size_t i = slash + 1; i < window.size() && utils::is_ascii_alpha(window[i]); ++i) {
                if (window[i] == 'e') return true;
            }
        }
    }
    return false;
}

bool has_sourcecop_pattern(std::string_view content) {
    return (contains(content, "$GLOBALS['_") || contains(content, "$GLOBALS[\"_")) &&
           (contains(content, "Array(base64_decode") || contains(content, "array(base64_decode") ||
            contains(content, "Array( base64_decode"));
}

bool has_dropper_pattern(std::string_view content) {
    return (contains(content, "file_put_contents") || contains(content, "fwrite")) &&
           (contains(content, "base64_decode") || contains(content, "gzinflate") || contains(content, "str_rot13"));
}

bool has_string_built_eval(std::string_view content) {
    constexpr auto PIECES = std::to_array(
        {".= 'se'"sv, ".= 'rt'"sv, ".= 'al'"sv, ".= \"se\""sv, ".= \"rt\""sv, ".= \"al\""sv});
    const bool builds_name =
        contains_any(content, PIECES) || (contains(content, "\"as\"") && contains(content, "\"rt\""));
    if (!builds_name) return false;
    return contains(content, "base64_decode") || contains(content, "str_rot13") || contains(content, "gzinflate") ||
           contains(content, "gzuncompress");
}

bool has_concat_function_call(std::string_view content) {
    const bool has_quote = contains(content, "'") || contains(content, "\"");
    if (!has_quote || !contains(content, ".")) return false;
    constexpr auto CREATE_PIECES = std::to_array({"'cr'.'ea'"sv, "'cr'.'eat'"sv, "\"cr\".\"ea\""sv, "\"cr\".\"eat\""sv});
    if (contains_any(content, CREATE_PIECES) && contains(content, "ction")) return true;
    if ((contains(content, "'e'.'v'") || contains(content, "\"e\".\"v\"")) &&
        (contains(content, "'al'") || contains(content, "\"al\""))) {
        return true;
    }
    return contains(content, "'ev'.'al'") || contains(content, "\"ev\".\"al\"");
}

}  // namespace scanner
