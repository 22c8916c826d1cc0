// The cheap byte tests that decide whether a content is worth a run in the
// deobfuscation sandbox. Nothing is tokenised or allocated.
//
// looks_like_obfuscated_php runs on every PHP and HTML content of a scan with
// --deobfuscate, so it gathers what it weighs in one pass over the content instead
// of one substring search per needle: many of its needles start with bytes that PHP
// code is full of ("$", quotes, "."), and a search for each stops at every one of
// them. The six idiom detectors keep their plain form; the test answers them from
// the pass through twins that weigh the same needles. A quoted code sink (assert,
// create_function, eval) is looked into where the pass meets one: handed to a
// function that calls back by name, it is dynamic code.
//
// Given the content's normalised view too (string concatenations joined, comments
// out), the test runs a second pass over it when the content alone says no, and
// weighs the needles of both: a name built of pieces counts as the name. Sizes, line
// feeds and counts stay the content's own.
//
// Most positions of ordinary PHP start no needle, and even the two-byte table costs
// a look-up (in a table larger than the first-level cache) and a hard-to-predict
// branch at each one. Where the processor has AVX2 the pass first rules out 32
// positions at a time on their first three bytes and visits only the few left.

#include "scanner/pipeline/obfuscation_heuristics.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The names the sandbox runs as code, or as a command, when a callback hands them over
// by name: a call such as call_user_func('assert', $code) is dynamic code as much as
// assert($code), and call_user_func('system', $c) runs a command as system($c) does.
// So is a call through a string holding one: ('system')($c), or $f = 'system' and
// later $f($c). Ordinary code names these functions in strings seldom, and calls them
// through one more seldom still.
constexpr auto CALLBACK_SINKS = std::to_array({"assert"sv, "create_function"sv, "eval"sv, "exec"sv, "passthru"sv,
                                               "pcntl_exec"sv, "popen"sv, "proc_open"sv, "shell_exec"sv,
                                               "system"sv});
// The functions that call back a function given by name, and which of their
// arguments (from 0) names it.
struct CallbackTaker {
    std::string_view name;
    std::size_t callback_arg;
};
constexpr auto CALLBACK_TAKERS = std::to_array<CallbackTaker>({
    {"call_user_func", 0}, {"call_user_func_array", 0}, {"array_map", 0}, {"array_filter", 1},
    {"array_walk", 1}, {"array_walk_recursive", 1}, {"usort", 1}, {"uasort", 1}, {"uksort", 1},
    {"preg_replace_callback", 1}, {"register_shutdown_function", 0}, {"set_error_handler", 0}, {"ob_start", 0},
    {"array_reduce", 1}, {"forward_static_call", 0}, {"forward_static_call_array", 0},
});
// The decoders whose result, kept in a variable that is then called, names the
// function called: $s = base64_decode('c3lzdGVt'); $s($c).
constexpr auto NAME_DECODERS = std::to_array({"base64_decode"sv, "str_rot13"sv, "gzinflate"sv, "gzuncompress"sv,
                                              "hex2bin"sv, "strrev("sv, "convert_uudecode"sv, "rawurldecode"sv,
                                              "urldecode("sv});
// Decoder calls looked into at most, as MAX_QUOTED_SINKS: past that the answer is yes.
constexpr std::size_t MAX_DECODED_NAMES = 64;
constexpr std::size_t LAST_CALLBACK_ARG = 1;
// How far back from a quoted sink name its call is looked for. A call whose earlier
// argument runs longer is taken to hand the sink over: a hostile script can make that
// argument as long as it likes, and a false alarm costs only a sandbox run.
constexpr std::size_t CALLBACK_LOOKBACK_BYTES = 8192;
// Quoted sink names looked into at most: ordinary code quotes them seldom if ever, and
// a content that quotes more of them is worth a sandbox run anyway. Keeps the walks
// back within a fixed amount of work.
constexpr std::size_t MAX_QUOTED_SINKS = 64;

using utils::contains;

template <std::size_t N>
bool contains_any(std::string_view hay, const std::array<std::string_view, N>& needles) {
    return std::ranges::any_of(needles, [hay](std::string_view n) { return contains(hay, n); });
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

constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
constexpr bool is_name_byte(char c) { return utils::is_ascii_alnum(c) || c == '_'; }

// The position past blanks and block comments from `at` on; none when a comment runs
// past `limit`. Every search here stays within its window, so that no content can make
// the test's work grow faster than its length.
std::optional<std::size_t> skip_blanks_forward(std::string_view s, std::size_t at, std::size_t limit) {
    for (;;) {
        while (at < s.size() && is_blank(s[at])) ++at;
        if (s.substr(at, 2) != "/*") return at;
        const auto close = s.substr(0, std::min(s.size(), limit)).find("*/", at + 2);
        if (close == std::string_view::npos) return std::nullopt;
        at = close + 2;
    }
}

// The end of what stands before `at` once blanks and block comments are skipped,
// looking no further back than `floor`.
std::size_t skip_blanks_backward(std::string_view s, std::size_t at, std::size_t floor) {
    for (;;) {
        while (at > floor && is_blank(s[at - 1])) --at;
        if (at - floor < 4 || s.substr(at - 2, 2) != "*/") return at;
        std::size_t open = at - 4;
        while (open > floor && s.substr(open, 2) != "/*") --open;
        if (s.substr(open, 2) != "/*") return at;
        at = open;
    }
}

// Past the closing quote of the sink name quoted at `q` (optionally led by one or two
// backslashes, the global namespace's, in any letter case), or 0 when none is there.
std::size_t quoted_sink_end(std::string_view s, std::size_t q) {
    const char quote = s[q];
    std::size_t at = q + 1;
    for (int i = 0; i < 2 && at < s.size() && s[at] == '\\'; ++i) ++at;
    if (at >= s.size()) return 0;
    const char first = ascii_lower(s[at]);
    for (const std::string_view sink : CALLBACK_SINKS) {
        if (sink[0] != first || s.size() - at <= sink.size() || s[at + sink.size()] != quote) continue;
        bool same = true;
        for (std::size_t i = 0; i < sink.size() && same; ++i) same = ascii_lower(s[at + i]) == sink[i];
        if (same) return at + sink.size() + 1;
    }
    return 0;
}

// Where the quoted string that ends with the quote at `close` opens (a quote of its
// kind not escaped by a backslash), or none within `floor`.
std::optional<std::size_t> string_open_before(std::string_view s, std::size_t close, std::size_t floor) {
    for (std::size_t at = close; at > floor;) {
        if (s[--at] != s[close]) continue;
        std::size_t slashes = 0;
        while (at - slashes > floor && s[at - slashes - 1] == '\\') ++slashes;
        if (slashes % 2 == 0) return at;
    }
    return std::nullopt;
}

// The variable assigned what starts at `at` ($name = ... or $name .= ...), without its
// "$"; empty when none is.
std::string_view assigned_variable_before(std::string_view s, std::size_t at) {
    const std::size_t floor = at > CALLBACK_LOOKBACK_BYTES ? at - CALLBACK_LOOKBACK_BYTES : 0;
    at = skip_blanks_backward(s, at, floor);
    if (at < floor + 3 || s[at - 1] != '=') return {};
    --at;
    if (s[at - 1] == '.') --at;
    else if (s[at - 1] == '=' || s[at - 1] == '!' || s[at - 1] == '<' || s[at - 1] == '>') return {};
    const std::size_t name_end = skip_blanks_backward(s, at, floor);
    std::size_t name_start = name_end;
    while (name_start > floor && is_name_byte(s[name_start - 1])) --name_start;
    if (name_start == name_end || name_start == 0 || s[name_start - 1] != '$') return {};
    return s.substr(name_start, name_end - name_start);
}

// Whether the variable `name` (without "$") is called somewhere in `s`: $name(...).
bool variable_called(std::string_view s, std::string_view name) {
    for (std::size_t at = s.find(name); at != std::string_view::npos; at = s.find(name, at + 1)) {
        const std::size_t end = at + name.size();
        if (at == 0 || s[at - 1] != '$' || (end < s.size() && is_name_byte(s[end]))) continue;
        const auto next = skip_blanks_forward(s, end, end + CALLBACK_LOOKBACK_BYTES);
        if (next && *next < s.size() && s[*next] == '(') return true;
    }
    return false;
}

// Whether the quoted sink name from `q` to `end` is called as a string: 'system'(...)
// or ('system')(...).
bool called_as_string(std::string_view s, std::size_t q, std::size_t end) {
    const auto after = skip_blanks_forward(s, end, end + CALLBACK_LOOKBACK_BYTES);
    if (!after || *after >= s.size()) return false;
    if (s[*after] == '(') return true;
    if (s[*after] != ')') return false;
    // The name alone in parentheses, not an argument of a call.
    const std::size_t floor = q > CALLBACK_LOOKBACK_BYTES ? q - CALLBACK_LOOKBACK_BYTES : 0;
    const std::size_t open = skip_blanks_backward(s, q, floor);
    if (open == floor || s[open - 1] != '(') return false;
    const std::size_t before = skip_blanks_backward(s, open - 1, floor);
    const bool after_open_tag = before >= floor + 5 && s.substr(before - 5, 5) == "<?php";
    if (before > floor && !after_open_tag &&
        (is_name_byte(s[before - 1]) || s[before - 1] == ')' || s[before - 1] == ']')) {
        return false;
    }
    const auto call = skip_blanks_forward(s, *after + 1, *after + 1 + CALLBACK_LOOKBACK_BYTES);
    return call && *call < s.size() && s[*call] == '(';
}

// Whether the quoted sink name at `q` is the "options" entry of an array, as
// filter_var's FILTER_CALLBACK takes its callback: 'options' => 'system'.
bool options_callback_at(std::string_view s, std::size_t q) {
    const std::size_t floor = q > CALLBACK_LOOKBACK_BYTES ? q - CALLBACK_LOOKBACK_BYTES : 0;
    std::size_t at = skip_blanks_backward(s, q, floor);
    if (at < floor + 2 || s.substr(at - 2, 2) != "=>") return false;
    at = skip_blanks_backward(s, at - 2, floor);
    constexpr std::string_view KEY = "options";
    if (at < floor + KEY.size() + 2) return false;
    const char quote = s[at - 1];
    return (quote == '\'' || quote == '"') && s[at - KEY.size() - 2] == quote &&
           s.substr(at - KEY.size() - 1, KEY.size()) == KEY;
}

bool is_taken_callback_at(std::string_view s, std::size_t q, std::size_t end);

// Whether the quoted sink name from `q` to `end` is called through the string: by a
// callback taker, as a string, through a variable it is assigned to, or as
// filter_var's callback.
bool is_callback_sink_at(std::string_view s, std::size_t q, std::size_t end) {
    if (called_as_string(s, q, end) || options_callback_at(s, q)) return true;
    if (const auto variable = assigned_variable_before(s, q); !variable.empty() && variable_called(s, variable)) {
        return true;
    }
    return is_taken_callback_at(s, q, end);
}

// Whether the quoted sink name from `q` to `end` is a whole argument of a call of one
// of CALLBACK_TAKERS, in the place where that function takes its callback.
bool is_taken_callback_at(std::string_view s, std::size_t q, std::size_t end) {
    const auto after = skip_blanks_forward(s, end, end + CALLBACK_LOOKBACK_BYTES);
    if (after && (*after >= s.size() || (s[*after] != ',' && s[*after] != ')'))) return false;
    const std::size_t floor = q > CALLBACK_LOOKBACK_BYTES ? q - CALLBACK_LOOKBACK_BYTES : 0;
    std::size_t at = skip_blanks_backward(s, q, floor);
    if (at == floor) return floor > 0;
    std::size_t arg = 0;
    if (s[at - 1] == ',') {
        // Back over the argument before, to the call's "(".
        arg = 1;
        --at;
        std::size_t depth = 0;
        for (;;) {
            if (at == floor) return floor > 0;
            const char c = s[--at];
            if (c == ')' || c == ']' || c == '}') {
                ++depth;
            } else if (c == '(' || c == '[' || c == '{') {
                if (depth == 0) {
                    if (c != '(') return false;
                    break;
                }
                --depth;
            } else if (depth == 0 && (c == ',' || c == ';')) {
                return false;  // past the last argument that names a callback, or not in a call
            } else if (c == '\'' || c == '"') {
                const auto open = string_open_before(s, at, floor);
                if (!open) return floor > 0;
                at = *open;
            }
        }
    } else if (s[at - 1] == '(') {
        --at;
    } else {
        return false;
    }
    const std::size_t name_end = skip_blanks_backward(s, at, floor);
    std::size_t name_start = name_end;
    while (name_start > floor && is_name_byte(s[name_start - 1])) --name_start;
    // A variable holding a function, not the function.
    if (name_start > 0 && s[name_start - 1] == '$') return false;
    const std::string_view name = s.substr(name_start, name_end - name_start);
    return std::ranges::any_of(CALLBACK_TAKERS, [&](const CallbackTaker& taker) {
        if (taker.callback_arg != arg || taker.name.size() != name.size()) return false;
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (ascii_lower(name[i]) != taker.name[i]) return false;
        }
        return true;
    });
}

// Whether the quote at `q` opens a sink name handed to a callback-taking function;
// `seen` counts the quoted sink names met so far, and past MAX_QUOTED_SINKS of them the
// answer is yes.
bool callback_sink_at(std::string_view s, std::size_t q, std::size_t& seen) {
    const std::size_t end = quoted_sink_end(s, q);
    if (end == 0) return false;
    return ++seen > MAX_QUOTED_SINKS || is_callback_sink_at(s, q, end);
}

bool tail_has_eval_and_decoder(std::string_view content) {
    const std::size_t tail_len = std::max(TAIL_MIN_BYTES, content.size() / 4);
    const auto tail = content.size() <= tail_len ? content : content.substr(content.size() - tail_len);
    return (contains(tail, "eval(") || contains(tail, "eval (")) && contains_any(tail, TAIL_DECODERS);
}

// Every needle that looks_like_obfuscated_php asks about, found in one pass. None
// of the counted ones ("function ", "chr(", "\\x") can overlap itself, so counting
// every occurrence counts the non-overlapping ones.
constexpr auto PASS_NEEDLES = std::to_array<std::string_view>({
    "eval("sv, "eval ("sv, "eval/*"sv, "assert("sv, "assert_options("sv, "create_function"sv,
    "base64_decode"sv, "gzinflate"sv, "gzuncompress"sv, "str_rot13"sv, "str_replace"sv,
    "chr("sv, "pack("sv, "preg_replace"sv, "strrev("sv, "convert_uudecode"sv, "\\x"sv, "\\1"sv,
    "call_user_func"sv, "${"sv, "$$"sv, "array_map"sv, "rawurldecode"sv, "urldecode("sv, "array_filter"sv,
    "hex2bin"sv, "implode"sv, "substr("sv, "function "sv,
    // has_sourcecop_pattern
    "$GLOBALS['_"sv, "$GLOBALS[\"_"sv, "Array(base64_decode"sv, "array(base64_decode"sv, "Array( base64_decode"sv,
    // has_dropper_pattern
    "file_put_contents"sv, "fwrite"sv,
    // has_string_built_eval
    ".= 'se'"sv, ".= 'rt'"sv, ".= 'al'"sv, ".= \"se\""sv, ".= \"rt\""sv, ".= \"al\""sv, "\"as\""sv, "\"rt\""sv,
    // has_concat_function_call
    "'cr'.'ea'"sv, "'cr'.'eat'"sv, "\"cr\".\"ea\""sv, "\"cr\".\"eat\""sv, "ction"sv, "'e'.'v'"sv, "\"e\".\"v\""sv,
    "'al'"sv, "\"al\""sv, "'ev'.'al'"sv, "\"ev\".\"al\""sv,
});
constexpr std::size_t PASS_NEEDLE_COUNT = PASS_NEEDLES.size();

// The index of a needle; a needle missing from PASS_NEEDLES does not compile.
consteval std::size_t at(std::string_view needle) {
    for (std::size_t i = 0; i < PASS_NEEDLE_COUNT; ++i) {
        if (PASS_NEEDLES[i] == needle) return i;
    }
    throw "not a pass needle";
}

// Checks that are not exact needles, started from the same two-byte table.
constexpr std::uint8_t EVAL_CASE_VARIANT = PASS_NEEDLE_COUNT;
constexpr std::uint8_t CREATE_FUNCTION_CASE_VARIANT = PASS_NEEDLE_COUNT + 1;
constexpr std::uint8_t CALLBACK_SINK = PASS_NEEDLE_COUNT + 2;
static_assert(PASS_NEEDLE_COUNT + 3 <= UINT8_MAX, "the checks must fit a byte");
// The bytes that may follow the opening quote of a quoted sink name: its first letter
// in either case, or a backslash.
constexpr auto SINK_QUOTE_NEXT = std::to_array({'a', 'A', 'c', 'C', 'e', 'E', 'p', 'P', 's', 'S', '\\'});

// What one pass found in a content.
struct PassFacts {
    std::bitset<PASS_NEEDLE_COUNT> present;
    std::size_t functions = 0;
    std::size_t chr_calls = 0;
    std::size_t hex_escapes = 0;
    bool eval_case_variant = false;
    bool create_function_case_variant = false;
    bool callback_sink = false;
    std::size_t quoted_sinks = 0;
    std::size_t decoded_names = 0;

    bool has(std::size_t needle) const { return present.test(needle); }
    template <std::size_t N>
    bool has_any(const std::array<std::size_t, N>& needles) const {
        return std::ranges::any_of(needles, [this](std::size_t n) { return present.test(n); });
    }
};

template <std::size_t N>
consteval std::array<std::size_t, N> indices_of(const std::array<std::string_view, N>& group) {
    std::array<std::size_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = at(group[i]);
    return out;
}
constexpr auto EVAL_CALL_NEEDLES = indices_of(EVAL_CALLS);
constexpr auto DYNAMIC_CODE_NEEDLES = indices_of(DYNAMIC_CODE_NAMES);
constexpr auto FIRST_DECODER_NEEDLES = indices_of(FIRST_DECODERS);
constexpr auto SECOND_DECODER_NEEDLES = indices_of(SECOND_DECODERS);
constexpr auto SCORE_NEEDLE_INDICES = indices_of(SCORE_NEEDLES);

constexpr auto NAME_DECODER_NEEDLES = indices_of(NAME_DECODERS);
constexpr std::array<bool, PASS_NEEDLE_COUNT> NAME_DECODER_IDS = [] {
    std::array<bool, PASS_NEEDLE_COUNT> ids{};
    for (const std::size_t i : NAME_DECODER_NEEDLES) ids[i] = true;
    return ids;
}();

// Whether the decoder call at `p` is assigned to a variable that is then called.
bool decoded_name_called(std::string_view s, std::size_t p) {
    const auto variable = assigned_variable_before(s, p);
    return !variable.empty() && variable_called(s, variable);
}

// One check that may start at a position: a needle, or one of the two case checks.
// `head` holds the needle's first (up to) four bytes where `mask` is set, to rule
// most candidates out with one comparison.
struct Check {
    std::uint32_t head = 0;
    std::uint32_t mask = 0;
    std::uint8_t id = 0;
};

std::uint32_t load4(const char* bytes) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// For each pair of leading bytes, the checks that may start there: a position whose
// two bytes lead no needle (most of them) costs one table look-up.
struct PairTable {
    std::array<std::uint8_t, 65536> slot_of_pair{};  // 0: no check starts with the pair
    std::array<std::uint16_t, 257> first_of_slot{};  // checks of slot s: [first[s], first[s + 1])
    std::vector<Check> checks;

    static unsigned pair(unsigned char a, unsigned char b) { return static_cast<unsigned>(a) << 8 | b; }

    PairTable() {
        std::vector<std::vector<Check>> by_slot(1);
        auto add = [&](unsigned key, Check check) {
            if (slot_of_pair[key] == 0) {
                slot_of_pair[key] = static_cast<std::uint8_t>(by_slot.size());
                by_slot.emplace_back();
            }
            by_slot[slot_of_pair[key]].push_back(check);
        };
        for (std::size_t i = 0; i < PASS_NEEDLE_COUNT; ++i) {
            const auto n = PASS_NEEDLES[i];
            Check check{.id = static_cast<std::uint8_t>(i)};
            std::array<char, 4> head{};
            std::array<unsigned char, 4> mask{};
            for (std::size_t b = 0; b < std::min<std::size_t>(4, n.size()); ++b) {
                head[b] = n[b];
                mask[b] = 0xFF;
            }
            std::memcpy(&check.head, head.data(), 4);
            std::memcpy(&check.mask, mask.data(), 4);
            add(pair(static_cast<unsigned char>(n[0]), static_cast<unsigned char>(n[1])), check);
        }
        // Every spelling of the first two letters, for the case-insensitive checks.
        for (const auto& [a, b, id] : {std::tuple{'e', 'v', EVAL_CASE_VARIANT},
                                       std::tuple{'c', 'r', CREATE_FUNCTION_CASE_VARIANT}}) {
            for (const char x : {a, static_cast<char>(a - 'a' + 'A')}) {
                for (const char y : {b, static_cast<char>(b - 'a' + 'A')}) {
                    add(pair(static_cast<unsigned char>(x), static_cast<unsigned char>(y)), Check{.id = id});
                }
            }
        }
        for (const char quote : {'\'', '"'}) {
            for (const char next : SINK_QUOTE_NEXT) {
                add(pair(static_cast<unsigned char>(quote), static_cast<unsigned char>(next)),
                    Check{.id = CALLBACK_SINK});
            }
        }
        // Slot 0, one per needle at most, the eight spellings of the two case checks and
        // the starts of a quoted sink name.
        static_assert(1 + PASS_NEEDLE_COUNT + 8 + 2 * SINK_QUOTE_NEXT.size() <= 256, "the slots must fit a byte");
        for (std::size_t slot = 0; slot < by_slot.size(); ++slot) {
            first_of_slot[slot] = static_cast<std::uint16_t>(checks.size());
            checks.insert(checks.end(), by_slot[slot].begin(), by_slot[slot].end());
        }
        for (std::size_t slot = by_slot.size(); slot < first_of_slot.size(); ++slot) {
            first_of_slot[slot] = static_cast<std::uint16_t>(checks.size());
        }
    }
};

const PairTable& pair_table() {
    static const PairTable table;
    return table;
}

// `lower` spelt at `p` ASCII-case-insensitively but not exactly.
bool case_variant_at(std::string_view content, std::size_t p, std::string_view lower) {
    const auto candidate = content.substr(p, lower.size());
    if (candidate.size() < lower.size() || candidate == lower) return false;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        if (ascii_lower(candidate[i]) != lower[i]) return false;
    }
    return true;
}

// What the checks starting at `p` (which has a byte after it) add to `facts`.
void add_facts_at(const PairTable& table, std::string_view content, std::size_t p, PassFacts& facts) {
    const char* data = content.data();
    const std::size_t size = content.size();
    const unsigned key = PairTable::pair(static_cast<unsigned char>(data[p]), static_cast<unsigned char>(data[p + 1]));
    const std::uint8_t slot = table.slot_of_pair[key];
    if (slot == 0) [[likely]] return;
    const bool whole_word = p + 4 <= size;
    const std::uint32_t word = whole_word ? load4(data + p) : 0;
    for (std::size_t c = table.first_of_slot[slot]; c < table.first_of_slot[slot + 1]; ++c) {
        const Check& check = table.checks[c];
        if (check.id == EVAL_CASE_VARIANT) {
            // A space, "(" or "/" must follow the spelling.
            if (!facts.eval_case_variant && p + 5 <= size && case_variant_at(content, p, "eval")) {
                const char next = data[p + 4];
                facts.eval_case_variant = next == ' ' || next == '(' || next == '/';
            }
            continue;
        }
        if (check.id == CREATE_FUNCTION_CASE_VARIANT) {
            if (!facts.create_function_case_variant) {
                facts.create_function_case_variant = case_variant_at(content, p, "create_function");
            }
            continue;
        }
        if (check.id == CALLBACK_SINK) {
            if (!facts.callback_sink) facts.callback_sink = callback_sink_at(content, p, facts.quoted_sinks);
            continue;
        }
        const std::string_view needle = PASS_NEEDLES[check.id];
        if (whole_word) {
            if ((word & check.mask) != check.head) continue;
            if (needle.size() > 4 && content.compare(p + 4, needle.size() - 4, needle.substr(4)) != 0) continue;
        } else if (content.compare(p, needle.size(), needle) != 0) {
            continue;
        }
        facts.present.set(check.id);
        if (NAME_DECODER_IDS[check.id]) {
            if (!facts.callback_sink) {
                facts.callback_sink = ++facts.decoded_names > MAX_DECODED_NAMES || decoded_name_called(content, p);
            }
        } else if (check.id == at("function ")) {
            ++facts.functions;
        } else if (check.id == at("chr(")) {
            ++facts.chr_calls;
        } else if (check.id == at("\\x")) {
            ++facts.hex_escapes;
        }
    }
}

// Every position from `from` on, one at a time.
void add_facts_from(const PairTable& table, std::string_view content, std::size_t from, PassFacts& facts) {
    for (std::size_t p = from; p + 1 < content.size(); ++p) add_facts_at(table, content, p, facts);
}

// The three-byte filter of the vector pass. Every check's first three bytes (any
// third byte for the two-byte needles; every spelling for the case checks) fall in
// one of 16 buckets; a bucket admits a position when each of its three bytes has
// both nibbles among those of the bucket's members at that place. That admits every
// position where a check can match, and a few more that the checks then turn down.
// Buckets group the starts whose nibbles combine into few other bytes: "$t" of
// "$this" or "'er" of 'error' must not be admitted.
constexpr int ANY_BYTE = -1;

constexpr std::size_t filter_bucket(char first, char second, int third) {
    switch (first) {
        case 'e': case 'E': return 0;  // every spelling of "eva"
        case 'c': case 'C': return second == 'r' || second == 'R' ? 1 : 2;
        case 'a': case 'A': return 3;
        case 'b': case 'r': return 4;
        case 'h': case 'i': return 5;
        case 's': case 'u': return 6;
        case 'p': return 7;
        case 'g': return 8;
        case 'f': return 9;
        case '\\': return 10;
        case '$': return second == '{' ? 11 : 12;
        case '.': return 13;
        case '\'': case '"':
            if (second == 'c' || second == 'C' || second == 'r') return 14;
            if (second == 'e' && (third == '\'' || third == '"')) return 13;
            return 15;
        default: break;
    }
    throw "a check starts with a byte no filter bucket takes";
}

// Per half (buckets 0-7, 8-15), per byte place (0-2), the bucket bits of each low
// nibble and of each high nibble.
struct TrigramFilter {
    std::array<std::array<std::array<std::uint8_t, 16>, 6>, 2> nibbles{};

    constexpr void add(char first, char second, int third) {
        const std::size_t bucket = filter_bucket(first, second, third);
        auto& half = nibbles[bucket / 8];
        const auto bit = static_cast<std::uint8_t>(1U << (bucket % 8));
        const auto add_byte = [&](std::size_t place, unsigned char b) {
            half[2 * place][b & 15U] |= bit;
            half[2 * place + 1][b >> 4U] |= bit;
        };
        add_byte(0, static_cast<unsigned char>(first));
        add_byte(1, static_cast<unsigned char>(second));
        if (third == ANY_BYTE) {
            for (auto& bits : half[4]) bits |= bit;
            for (auto& bits : half[5]) bits |= bit;
        } else {
            add_byte(2, static_cast<unsigned char>(third));
        }
    }
};

constexpr TrigramFilter TRIGRAM_FILTER = [] {
    TrigramFilter filter;
    for (const std::string_view n : PASS_NEEDLES) filter.add(n[0], n[1], n.size() > 2 ? n[2] : ANY_BYTE);
    for (const std::string_view lower : {"eva"sv, "cre"sv}) {
        for (unsigned spelling = 0; spelling < 8; ++spelling) {
            std::array<char, 3> b{};
            for (std::size_t i = 0; i < 3; ++i) {
                b[i] = (spelling >> i & 1U) != 0 ? static_cast<char>(lower[i] - 'a' + 'A') : lower[i];
            }
            filter.add(b[0], b[1], b[2]);
        }
    }
    // A quoted sink name: the quote, then the name's first two letters in any case, or
    // a backslash and the first letter (or a second backslash).
    for (const char quote : {'\'', '"'}) {
        for (const std::string_view lead :
             {"as"sv, "cr"sv, "ev"sv, "ex"sv, "pa"sv, "pc"sv, "po"sv, "pr"sv, "sh"sv, "sy"sv}) {
            for (unsigned spelling = 0; spelling < 4; ++spelling) {
                const auto cased = [&](std::size_t i) {
                    return (spelling >> i & 1U) != 0 ? static_cast<char>(lead[i] - 'a' + 'A') : lead[i];
                };
                filter.add(quote, cased(0), cased(1));
                filter.add(quote, '\\', cased(0));
            }
        }
        filter.add(quote, '\\', '\\');
    }
    return filter;
}();

#if defined(__x86_64__)
[[gnu::target("avx2")]] inline __m256i filter_table(std::size_t half, std::size_t table) {
    return _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(TRIGRAM_FILTER.nibbles[half][table].data())));
}

// The buckets of one half that admit each of 32 positions, from the nibbles of the
// positions' three bytes.
[[gnu::target("avx2")]] inline __m256i admitting_buckets(std::size_t half, __m256i lo0, __m256i hi0, __m256i lo1,
                                                          __m256i hi1, __m256i lo2, __m256i hi2) {
    __m256i bits = _mm256_and_si256(_mm256_shuffle_epi8(filter_table(half, 0), lo0),
                                    _mm256_shuffle_epi8(filter_table(half, 1), hi0));
    bits = _mm256_and_si256(bits, _mm256_shuffle_epi8(filter_table(half, 2), lo1));
    bits = _mm256_and_si256(bits, _mm256_shuffle_epi8(filter_table(half, 3), hi1));
    bits = _mm256_and_si256(bits, _mm256_shuffle_epi8(filter_table(half, 4), lo2));
    return _mm256_and_si256(bits, _mm256_shuffle_epi8(filter_table(half, 5), hi2));
}

// The positions [0, returned) through the filter, 32 at a time; the last few
// positions are left to the caller, which has them checked one by one.
[[gnu::target("avx2")]] std::size_t add_facts_avx2(const PairTable& table, std::string_view content,
                                                    PassFacts& facts) {
    const char* data = content.data();
    const std::size_t size = content.size();
    const __m256i low_nibble = _mm256_set1_epi8(0x0F);
    std::size_t i = 0;
    // The block's 32 positions read 34 bytes.
    for (; i + 34 <= size; i += 32) {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 1));
        const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 2));
        const __m256i lo0 = _mm256_and_si256(v0, low_nibble);
        const __m256i hi0 = _mm256_and_si256(_mm256_srli_epi16(v0, 4), low_nibble);
        const __m256i lo1 = _mm256_and_si256(v1, low_nibble);
        const __m256i hi1 = _mm256_and_si256(_mm256_srli_epi16(v1, 4), low_nibble);
        const __m256i lo2 = _mm256_and_si256(v2, low_nibble);
        const __m256i hi2 = _mm256_and_si256(_mm256_srli_epi16(v2, 4), low_nibble);
        const __m256i admitted = _mm256_or_si256(admitting_buckets(0, lo0, hi0, lo1, hi1, lo2, hi2),
                                                 admitting_buckets(1, lo0, hi0, lo1, hi1, lo2, hi2));
        auto positions = ~static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(admitted, _mm256_setzero_si256())));
        while (positions != 0) {
            add_facts_at(table, content, i + static_cast<std::size_t>(std::countr_zero(positions)), facts);
            positions &= positions - 1;
        }
    }
    return i;
}

bool avx2_available() {
    static const bool available = __builtin_cpu_supports("avx2") != 0;
    return available;
}
#endif

PassFacts gather_facts(std::string_view content, obfuscation_pass::Form form) {
    const PairTable& table = pair_table();
    PassFacts facts;
    std::size_t from = 0;
#if defined(__x86_64__)
    if (form == obfuscation_pass::Form::Best && avx2_available()) from = add_facts_avx2(table, content, facts);
#else
    (void)form;
#endif
    add_facts_from(table, content, from, facts);
    return facts;
}

// The idiom detectors over the gathered facts; each gives what its named twin gives
// for the same content.
bool sourcecop_in(const PassFacts& f) {
    return (f.has(at("$GLOBALS['_")) || f.has(at("$GLOBALS[\"_"))) &&
           (f.has(at("Array(base64_decode")) || f.has(at("array(base64_decode")) ||
            f.has(at("Array( base64_decode")));
}

bool dropper_in(const PassFacts& f) {
    return (f.has(at("file_put_contents")) || f.has(at("fwrite"))) &&
           (f.has(at("base64_decode")) || f.has(at("gzinflate")) || f.has(at("str_rot13")));
}

bool string_built_eval_in(const PassFacts& f) {
    const bool builds_name = f.has(at(".= 'se'")) || f.has(at(".= 'rt'")) || f.has(at(".= 'al'")) ||
                             f.has(at(".= \"se\"")) || f.has(at(".= \"rt\"")) || f.has(at(".= \"al\"")) ||
                             (f.has(at("\"as\"")) && f.has(at("\"rt\"")));
    if (!builds_name) return false;
    return f.has(at("base64_decode")) || f.has(at("str_rot13")) || f.has(at("gzinflate")) ||
           f.has(at("gzuncompress"));
}

// has_concat_function_call also asks for a quote and a ".", but every piece that
// can make it true holds both.
bool concat_function_call_in(const PassFacts& f) {
    if ((f.has(at("'cr'.'ea'")) || f.has(at("'cr'.'eat'")) || f.has(at("\"cr\".\"ea\"")) ||
         f.has(at("\"cr\".\"eat\""))) &&
        f.has(at("ction"))) {
        return true;
    }
    if ((f.has(at("'e'.'v'")) || f.has(at("\"e\".\"v\""))) && (f.has(at("'al'")) || f.has(at("\"al\"")))) {
        return true;
    }
    return f.has(at("'ev'.'al'")) || f.has(at("\"ev\".\"al\""));
}

// The needles of `more` added to `facts`; its counts are not.
void add_needles(PassFacts& facts, const PassFacts& more) {
    facts.present |= more.present;
    facts.eval_case_variant = facts.eval_case_variant || more.eval_case_variant;
    facts.create_function_case_variant = facts.create_function_case_variant || more.create_function_case_variant;
    facts.callback_sink = facts.callback_sink || more.callback_sink;
}

// The test over what the pass found. Size, line feeds and counts are those of
// `content`; `folded`, when not empty, is the text whose needles `f` holds beside the
// content's, and the two tests that look at text again look at both.
bool judge(const PassFacts& f, std::string_view content, std::string_view folded) {
    const auto either = [&](bool (*test)(std::string_view)) {
        return test(content) || (!folded.empty() && test(folded));
    };
    const bool dynamic_code = f.has_any(EVAL_CALL_NEEDLES) || f.eval_case_variant ||
                              f.has_any(DYNAMIC_CODE_NEEDLES) || f.callback_sink;
    if (!dynamic_code) {
        const bool idiom = f.create_function_case_variant ||
                           (f.has(at("preg_replace")) && either(has_preg_replace_e)) || sourcecop_in(f) ||
                           dropper_in(f) || string_built_eval_in(f) || concat_function_call_in(f);
        if (!idiom) {
            if (content.size() >= LARGE_CONTENT_BYTES) return false;
            return f.chr_calls >= CHR_OR_HEX_ESCAPE_MIN || f.hex_escapes >= CHR_OR_HEX_ESCAPE_MIN;
        }
    }

    // Decoder evidence.
    if (content.size() < LARGE_CONTENT_BYTES && f.functions <= FEW_FUNCTIONS_MAX) return true;
    if (!f.has_any(FIRST_DECODER_NEEDLES) && !f.has_any(SECOND_DECODER_NEEDLES)) return false;

    // Weighing.
    if (sourcecop_in(f) || dropper_in(f) || string_built_eval_in(f)) return true;
    if (static_cast<std::size_t>(std::ranges::count(content, '\n')) > LINE_FEEDS_MAX) return false;
    if (f.functions <= FEW_FUNCTIONS_MAX) return true;
    if (f.functions <= MANY_FUNCTIONS_MAX) {
        const auto score = std::ranges::count_if(SCORE_NEEDLE_INDICES, [&f](std::size_t n) { return f.has(n); });
        if (static_cast<std::size_t>(score) >= SCORE_MIN) return true;
    }
    return either(tail_has_eval_and_decoder);
}

}  // namespace

namespace obfuscation_pass {

bool vector_form_available() {
#if defined(__x86_64__)
    return avx2_available();
#else
    return false;
#endif
}

bool looks_like_obfuscated_php(std::string_view content, Form form) {
    return judge(gather_facts(content, form), content, {});
}

bool looks_like_obfuscated_php(std::string_view content, std::string_view folded, Form form) {
    PassFacts facts = gather_facts(content, form);
    if (judge(facts, content, {})) return true;
    // The folded text holds no needle the content lacks unless folding changed it.
    if (folded.empty() || folded == content) return false;
    add_needles(facts, gather_facts(folded, form));
    return judge(facts, content, folded);
}

}  // namespace obfuscation_pass

bool looks_like_obfuscated_php(std::string_view content) {
    return obfuscation_pass::looks_like_obfuscated_php(content, obfuscation_pass::Form::Best);
}

bool looks_like_obfuscated_php(std::string_view content, std::string_view folded) {
    return obfuscation_pass::looks_like_obfuscated_php(content, folded, obfuscation_pass::Form::Best);
}

bool is_ioncube_or_binary(std::string_view content) {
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

bool has_callback_sink(std::string_view content) {
    std::size_t seen = 0;
    for (std::size_t q = 0; q + 1 < content.size(); ++q) {
        if ((content[q] == '\'' || content[q] == '"') && callback_sink_at(content, q, seen)) return true;
    }
    // The decoder calls, as many as the pass looks into.
    std::vector<std::size_t> decoders;
    for (const std::string_view decoder : NAME_DECODERS) {
        for (auto at = content.find(decoder); at != std::string_view::npos; at = content.find(decoder, at + 1)) {
            if (decoders.size() == MAX_DECODED_NAMES) return true;
            decoders.push_back(at);
        }
    }
    return std::ranges::any_of(decoders, [content](std::size_t at) { return decoded_name_called(content, at); });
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
