#include "views/base64_expand.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <optional>

#include "deobfuscator/helpers/decode_ops.hpp"
#include "utils/inflate.hpp"

namespace views::base64_expand {

namespace {

namespace decode_ops = deobfuscator::helpers::decode_ops;

enum class Payload { zlib, raw_deflate, plain };

struct WrapperForm {
    std::string_view prefix;
    std::size_t closing_parens;
    Payload payload;
};

constexpr std::string_view EVAL_OPEN = "eval(";

constexpr std::array<WrapperForm, 3> FORMS = {{
    {"eval(gzuncompress(base64_decode(", 3, Payload::zlib},
    {"eval(gzinflate(base64_decode(", 3, Payload::raw_deflate},
    {"eval(base64_decode(", 2, Payload::plain},
}};
static_assert(FORMS[0].prefix.size() == 32 && FORMS[1].prefix.size() == 29 &&
              FORMS[2].prefix.size() == 19);

// Every prefix starts with "eval(", so the earliest prefix occurrence is the earliest
// "eval(" that one of them continues: one search instead of three.
const WrapperForm* form_at(std::string_view text, std::size_t pos) {
    const std::string_view rest = text.substr(pos);
    for (const auto& form : FORMS) {
        if (rest.starts_with(form.prefix)) return &form;
    }
    return nullptr;
}

bool is_payload_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// The zlib state of one expansion call is made once and reused by every wrapper it
// tries: a file of many tiny compressed wrappers would otherwise pay for a fresh stream
// per attempt.
using Inflater = utils::inflate::Inflater;

// What each call of zlib may write, and the least first buffer.
constexpr std::size_t INFLATE_STEP_BYTES = 16 * 1024;

// Inflates straight into the string it returns, which never grows past
// MAX_INFLATED_SIZE and one step, so a bomb costs at most that much memory. A stream
// that ends early, fails its checksum or gives nothing is refused.
std::optional<std::string> inflate_bounded(Inflater& inflater, std::string_view input, Payload kind) {
    if (input.size() > UINT_MAX) return std::nullopt;
    std::string out;
    out.reserve(std::min(std::max(input.size() * 4, INFLATE_STEP_BYTES), MAX_INFLATED_SIZE + 1));
    const auto r = inflater.inflate_into(
        out, input,
        {.format = kind == Payload::zlib ? utils::inflate::Format::Zlib : utils::inflate::Format::Raw,
         .max_output = MAX_INFLATED_SIZE,
         .step = INFLATE_STEP_BYTES});
    if (r.status != utils::inflate::Status::Done || out.empty()) return std::nullopt;
    return out;
}

struct Opened {
    std::string code;
    std::size_t span_end;  // one past the replaced span
};

std::optional<Opened> open_wrapper(std::string_view text, std::size_t start, const WrapperForm& form,
                                   Inflater& inflater) {
    const std::size_t quote_pos = start + form.prefix.size();
    if (quote_pos >= text.size()) return std::nullopt;
    const char quote = text[quote_pos];
    if (quote != '\'' && quote != '"') return std::nullopt;

    // Stopping at the first byte outside the payload alphabet finds the same closing
    // quote as searching for it (quotes are outside the alphabet), without rescanning
    // the rest of the file for every unclosed wrapper.
    std::size_t end = quote_pos + 1;
    while (end < text.size() && is_payload_char(text[end])) ++end;
    if (end >= text.size() || text[end] != quote) return std::nullopt;
    const std::string_view payload = text.substr(quote_pos + 1, end - quote_pos - 1);

    std::size_t span_end = end + 1;
    if (text.size() - span_end < form.closing_parens) return std::nullopt;
    for (std::size_t i = 0; i < form.closing_parens; ++i) {
        if (text[span_end + i] != ')') return std::nullopt;
    }
    span_end += form.closing_parens;
    if (payload.size() < MIN_PAYLOAD_LEN) return std::nullopt;

    auto decoded = decode_ops::decode_base64_bytes(decode_ops::bytes_to_latin1(payload));
    if (!decoded) return std::nullopt;
    if (form.payload != Payload::plain) {
        decoded = inflate_bounded(inflater, *decoded, form.payload);
        if (!decoded) return std::nullopt;
    }

    if (span_end < text.size() && text[span_end] == ';') ++span_end;
    return Opened{std::move(*decoded), span_end};
}

struct PassResult {
    std::string text;
    bool expanded = false;
    bool hit_output_cap = false;
};

PassResult run_pass(std::string_view text, std::size_t output_cap, Inflater& inflater) {
    PassResult result;
    std::string& out = result.text;
    out.reserve(text.size());
    std::size_t cursor = 0;
    while (cursor < text.size()) {
        std::size_t found = text.find(EVAL_OPEN, cursor);
        const WrapperForm* form = nullptr;
        while (found != std::string_view::npos && (form = form_at(text, found)) == nullptr) {
            found = text.find(EVAL_OPEN, found + 1);
        }
        if (form == nullptr) break;

        out.append(text, cursor, found - cursor);
        auto opened = open_wrapper(text, found, *form, inflater);
        if (!opened) {
            out.append(EVAL_OPEN);
            cursor = found + EVAL_OPEN.size();
            continue;
        }
        // Counting the untouched rest as well keeps the pass's final result within the
        // cap, since every later wrapper is checked the same way.
        if (out.size() + opened->code.size() + (text.size() - opened->span_end) > output_cap) {
            result.hit_output_cap = true;
            cursor = found;
            break;
        }
        out.append(opened->code);
        cursor = opened->span_end;
        result.expanded = true;
    }
    if (cursor < text.size()) out.append(text, cursor);
    return result;
}

}  // namespace

std::size_t max_expanded_size(std::size_t input_size) {
    // Content already past the ceiling may not grow at all; below it nothing overflows.
    if (input_size >= MAX_OUTPUT_CEILING) return input_size;
    return std::min(std::max(input_size * MAX_OUTPUT_GROWTH_FACTOR, input_size + MAX_OUTPUT_HEADROOM),
                    MAX_OUTPUT_CEILING);
}

std::string expand_inline_base64_evals(std::string_view content) {
    constexpr std::string_view marker = "base64_decode";
    if (content.find(marker) == std::string_view::npos) return std::string(content);

    // Measured against the original input, not each pass's, so nesting cannot
    // compound the growth.
    const std::size_t output_cap = max_expanded_size(content.size());
    std::string current(content);
    Inflater inflater;
    for (int pass = 0; pass < MAX_PASSES; ++pass) {
        if (current.find(EVAL_OPEN) == std::string::npos || current.find(marker) == std::string::npos) break;
        PassResult next = run_pass(current, output_cap, inflater);
        if (!next.expanded || next.text == current) break;
        current = std::move(next.text);
        if (next.hit_output_cap) break;
    }
    return current;
}

}  // namespace views::base64_expand
