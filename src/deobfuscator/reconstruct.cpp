/*
 * Builds the readable version of a PHP file from the code its run decoded. reconstruct_source
 * takes the best decoded string from the finished VM, and reconstruct_with prepares it, trimming a
 * stray end or adding a short tail found in another eval string. replace_eval_in then chooses
 * between two routes: splice_over_eval puts the payload where the source had its eval call, while
 * dress_without_eval gives it the source's tags and the source's own code when there is no such
 * call. Both work on views into the source and return new strings, so nothing is shared between
 * calls. The VM must have finished its run first, because its eval strings and spelled calls are
 * read here.
 */
#include "deobfuscator/reconstruct.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "deobfuscator/results.hpp"
#include "deobfuscator/text_scan.hpp"
#include "deobfuscator/wrapper_trim.hpp"
#include "php_vm/php_vm.hpp"
#include "utils/text.hpp"

namespace deobfuscator::reconstruct {

namespace {

using namespace text_scan;
using namespace wrapper_trim;
// The final space matters: wrap_payload adds a line break only after a tag that does not end in
// whitespace.
constexpr std::string_view DEFAULT_OPEN_TAG = "<?php ";

// A trailing remainder of an eval string longer than this is code of its own, not the
// wrapper's tail.
constexpr std::size_t MAX_SUFFIX_BYTES = 199;
// Eval strings shorter than this are not searched for a trailing remainder.
constexpr std::size_t MIN_SUFFIX_SOURCE_BYTES = 20;
// A payload shorter than this keeps a doubled "?>" at the end of the result.
constexpr std::size_t MIN_CLOSING_CLEANUP_BYTES = 100;
// A prefix between the open tag and the eval call this short is kept as it is.
constexpr std::size_t MAX_SHORT_PREFIX_BYTES = 99;
// The length of "file(__file__)": a shorter prefix cannot hold the call.
constexpr std::size_t MIN_SELF_READ_PREFIX_BYTES = 14;

// Tab, line feed and carriage return count as text. Every byte from 127 up counts as non-text, so
// the bytes of a multi-byte UTF-8 character do too.
bool is_non_text(unsigned char c) { return c >= 127 || (c < 32 && c != '\t' && c != '\n' && c != '\r'); }

// The length of the text without its trailing whitespace.
std::size_t trimmed_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && is_space(text[end - 1])) --end;
    return end;
}

// Cuts a final "?>" (once trailing whitespace is ignored) and the whitespace after it.
void cut_final_close_tag(std::string& text) {
    const std::size_t end = trimmed_end(text);
    // With "a(); ?>" and a line break after it, end is 7, so the erase starts at 5 and leaves
    // "a(); ".
    if (std::string_view(text).substr(0, end).ends_with("?>")) text.erase(end - 2);
}

// A decoded block that ends in "die;" or "exit;" and a "}", with exactly one "{" open
// before that "}" and never closed before: the "}" and what follows it go, as the
// remainder of the wrapper the block was cut from.
void cut_unopened_closing_brace(std::string& best) {
    const std::size_t end = trimmed_end(best);
    if (end < 2 || best[end - 1] != '}') return;
    const std::size_t brace = end - 1;
    const std::size_t statement_end = trimmed_end(std::string_view(best).substr(0, brace));
    const std::string_view before = std::string_view(best).substr(0, statement_end);
    if (!before.ends_with("die;") && !before.ends_with("exit;")) return;

    std::int64_t depth = 0;
    bool closed_to_zero = false;
    for (std::size_t i = 0; i < before.size();) {
        const char c = before[i];
        // Quoted strings are jumped over whole, so a brace inside a literal does not change the
        // depth.
        if (c == '\'' || c == '"') {
            i = end_of_quoted(before, i);
            continue;
        }
        if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (depth == 1 && i > 0) closed_to_zero = true;
            --depth;
        }
        ++i;
    }
    if (depth == 1 && !closed_to_zero) best.erase(brace);
}

// Within `prefix` (the source up to the eval call, or up to the open tag), the start
// of a last statement "$name = file(__FILE__)...;" that reads the file itself, so that
// it and everything after it go with the decoder. `keep` when there is none.
std::size_t self_read_cut(std::string_view prefix, std::size_t keep) {
    const std::size_t end = trimmed_end(prefix);
    if (end < MIN_SELF_READ_PREFIX_BYTES || prefix[end - 1] != ';') return keep;
    // Lowercasing ASCII letters moves no byte, so a position found in this copy is valid in prefix
    // as well. The last call is taken because only the last statement may go.
    const std::string lower = utils::to_ascii_lowercase(prefix.substr(0, end));
    const std::size_t call = lower.rfind("file(__file__)");
    if (call == NPOS) return keep;

    auto skip_space_back = [&](std::size_t i) {
        while (i > 0 && is_space(prefix[i - 1])) --i;
        return i;
    };
    // Walks backwards from the call over "=", the name and "$". In "x(); $a = file(__FILE__);" the
    // call is at 10, the "=" at 8 and the "$" at 5, so 5 is returned and "x(); " stays. Forms such
    // as "$a .= file(" or "$a == file(" find no name directly before the "=" and leave keep
    // unchanged.
    std::size_t i = skip_space_back(call);
    if (i == 0 || prefix[i - 1] != '=') return keep;
    i = skip_space_back(i - 1);
    const std::size_t name_end = i;
    while (i > 0 && is_identifier_byte(prefix[i - 1])) --i;
    if (i == name_end || i == 0 || prefix[i - 1] != '$') return keep;
    const std::size_t dollar = i - 1;
    const std::string_view before = prefix.substr(0, skip_space_back(dollar));
    // The assignment must start a statement. After anything else, such as an opening brace,
    // cutting at the "$" would split a larger construct.
    if (before.empty() || before.ends_with(";") || before.ends_with("*/") || before.ends_with(">")) return dollar;
    return keep;
}

// Measures first, then copies, so the result is allocated once. It owns its bytes, which lets
// callers pass views of temporary strings: those live until the full expression ends.
std::string concat(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    std::string out;
    out.reserve(size);
    for (std::string_view part : parts) out.append(part);
    return out;
}

// Case A: the source has an eval call at [start, end).
std::string splice_over_eval(std::string_view source, std::string_view payload, EvalSpan span) {
    const std::string_view tag = extract_php_open_tag(source);
    const std::size_t t = tag.size();
    const std::size_t s = span.start;
    const std::string_view tail = strip_obfuscation_wrapper(source.substr(span.end));

    // A payload that only closes PHP around its own code: its code alone.
    const std::string_view trimmed = trim(payload);
    // For "?><?php a(); ?><?" the outer "?>" and "<?" go and "<?php a(); ?>" is returned, without
    // the source's prefix or tail. A payload of just "?><?" gives an empty string.
    if (trimmed.ends_with("?><?")) {
        std::string_view inner = trimmed;
        if (inner.starts_with("?>")) inner.remove_prefix(2);
        inner.remove_suffix(2);
        return std::string(trim(inner));
    }

    if (begins_with(payload, "?>")) {
        // An eval call that starts inside the tag has no prefix. This case must leave first,
        // because s - t is unsigned and would wrap around below.
        if (s < t) return concat({tag, strip_leading_close_open(payload), tail});
        const std::string_view before = source.substr(t, s - t);
        const std::size_t before_bytes = count_non_space(before);
        // Blanks are not counted: a prefix of 120 bytes with 30 blanks counts as 90 and can still
        // be kept.
        if (before_bytes >= 1 && before_bytes <= MAX_SHORT_PREFIX_BYTES && !contains_obfuscation_pattern(before)) {
            return concat(
                {strip_block_comments(source.substr(0, s)), payload.substr(skip_space(payload, 0) + 2), tail});
        }
        // The boundary is counted from the end of the tag, hence t + clean, and 0 means that no
        // prefix is worth keeping. The payload keeps its "?>" here, since it has to leave the PHP
        // block that the prefix is still in.
        const std::size_t clean = find_clean_prefix_boundary_inner(before, 2);
        if (clean > 0) return concat({strip_block_comments(source.substr(0, t + clean)), payload, tail});
        return concat({tag.empty() ? DEFAULT_OPEN_TAG : tag, strip_leading_close_open(payload), tail});
    }

    if (s < t) return std::string(payload);
    const std::string_view before = source.substr(t, s - t);
    // Both tests must agree before the prefix is dropped; otherwise the source is kept up to the
    // eval call. self_read_cut can then only move that point further back.
    const bool drop_prefix = contains_obfuscation_pattern(before) && is_obfuscation_only_prefix(before);
    std::size_t keep = drop_prefix ? t : s;
    keep = self_read_cut(source.substr(0, keep), keep);

    std::string out = concat({source.substr(0, keep), payload});
    if (tail.empty()) return out;
    if (!drop_prefix) {
        out.append(tail);
        return out;
    }
    // The tail leaves PHP and comes back: close the payload's PHP before it.
    if (begins_with(tail, "?>") && begins_with(tail.substr(skip_space(tail, 0) + 2), "<?") &&
        !ends_with(payload, "?>")) {
        out.append(" ?>");
    }
    out.append(strip_block_comments(tail));
    return out;
}

// Case B: the source has no eval call; the payload is dressed as a file of its own.
std::string dress_without_eval(std::string_view source, std::string_view payload) {
    // Without a top-level "?>", the payload is wrapped and any clean code at the source's end is
    // put after it. With one, what follows the tag decides: meaningful text is kept along with a
    // clean prefix, else a statement just before the tag is carried over, else the wrapped payload
    // stands nearly alone.
    const std::string_view tag = extract_php_open_tag(source);
    const std::size_t t = tag.size();
    const std::optional<std::size_t> close = find_top_level_close_tag(source);

    if (!close) {
        if (const auto clean = find_clean_code_suffix(source)) {
            std::string out = wrap_payload(payload, source);
            out += ' ';
            out.append(strip_block_comments(source.substr(*clean)));
            return out;
        }
        return maybe_prepend_php_tag(wrap_payload(payload, source), payload, source);
    }

    const std::size_t d = *close;
    // Nothing lies between the open and the close tag, so there is no code to carry over. Leaving
    // here also keeps d - t below from wrapping around.
    if (d <= t) return wrap_payload(payload, source);
    // Comments go first, so the boundary found next is a position in cleaned and must not be used
    // on source.
    const std::string cleaned = strip_block_comments(source.substr(t, d - t));
    const std::size_t clean = find_clean_prefix_boundary_inner(cleaned, 1);

    if (has_meaningful_suffix(source.substr(d))) {
        std::string wrapped = wrap_payload(payload, source);
        std::string out;
        if (clean > 0) {
            const std::string_view own_tag = extract_php_open_tag(wrapped);
            // The kept prefix goes between the source's tag and the payload, so the tag that
            // wrap_payload added is taken off to avoid opening PHP twice.
            out = concat({tag, std::string_view(cleaned).substr(0, clean),
                          std::string_view(wrapped).substr(own_tag.size())});
        } else {
            out = std::move(wrapped);
        }
        // The text appended next starts at the source's own "?>", so one left at the end of out
        // would be doubled.
        cut_final_close_tag(out);
        out.append(strip_block_comments(source.substr(d)));
        return out;
    }
    if (const auto statement = find_pre_close_statement(source.substr(0, d))) {
        std::string out = wrap_payload(payload, source);
        cut_final_close_tag(out);
        out.append(*statement);
        out.append(source.substr(d));
        return out;
    }
    std::string out = wrap_payload(payload, source);
    if (ends_with(payload, "?>")) out.append(source.substr(d));
    return maybe_prepend_php_tag(std::move(out), payload, source);
}

}  // namespace

std::string replace_eval_in(std::string source, std::string_view payload) {
    // One span is replaced per call; when the source has one, the dressing route is not tried.
    if (const auto span = find_eval_span(source)) return splice_over_eval(source, payload, *span);
    return dress_without_eval(source, payload);
}

std::string wrap_payload(std::string_view payload, std::string_view source) {
    const bool closing = ends_with(source, "?>");
    std::string_view tag = extract_php_open_tag(source);
    if (tag.empty()) tag = DEFAULT_OPEN_TAG;
    // The default has replaced an empty tag by now, so back() has a byte to read. A tag such as
    // "<?php" needs the line break added below, or it would run into the code as "<?phpecho".
    const bool tag_ends_in_space = is_space(tag.back());

    std::string out;
    if (begins_with(payload, "?>")) {
        out = concat({tag, strip_leading_close_open(payload)});
    } else if (payload.empty()) {
        out = concat({tag, tag_ends_in_space ? "" : "\n"});
    } else if (payload.starts_with("<?")) {
        out = std::string(payload);
    } else {
        out = concat({tag, tag_ends_in_space ? "" : "\n", payload});
    }
    if (closing && !ends_with(out, "?>")) out.append("\r\n?>");
    return out;
}

std::string maybe_prepend_php_tag(std::string text, std::string_view payload, std::string_view source) {
    const std::string_view tag = extract_php_open_tag(source);
    if (tag.empty() || !payload.starts_with("<?")) return text;
    return concat({tag, text});
}

std::string strip_leading_close_open(std::string_view text) {
    // Only blanks on the same line may separate the two tags, and at least one is required. "?>
    // <?php a();" becomes "<?php a();", while "?><?php a();" and a "?>" followed by a line break
    // come back unchanged. Whitespace before the "?>" is kept.
    const std::size_t close = skip_space(text, 0);
    if (!text.substr(close).starts_with("?>")) return std::string(text);
    std::size_t run_end = close + 2;
    while (run_end < text.size() && is_space(text[run_end]) && text[run_end] != '\n' && text[run_end] != '\r') {
        ++run_end;
    }
    const bool run_ok = run_end > close + 2 && (run_end == text.size() || (text[run_end] != '\n' && text[run_end] != '\r'));
    if (!run_ok || !text.substr(run_end).starts_with("<?")) return std::string(text);
    return concat({text.substr(0, close), text.substr(run_end)});
}

std::string reconstruct_with(std::string_view source, std::string_view chosen,
                             std::span<const std::string> eval_results) {
    std::string best(chosen);
    if (!best.empty() && !find_eval_span(source)) cut_unopened_closing_brace(best);

    // The first other eval string that yields a usable tail decides the result, so the order of
    // eval_results matters. An unfit candidate moves on to the next entry, but an entry with
    // neither an eval call nor a trailing comment ends the search.
    if (eval_results.size() >= 2) {
        for (const std::string& entry : eval_results) {
            if (entry == chosen || entry.size() < MIN_SUFFIX_SOURCE_BYTES) continue;
            const auto binary = std::count_if(entry.begin(), entry.end(),
                                              [](char c) { return is_non_text(static_cast<unsigned char>(c)); });
            // Skips entries that are more than a quarter non-text: of 40 bytes, 10 may be
            // non-text, 11 may not.
            if (4 * static_cast<std::size_t>(binary) > entry.size()) continue;

            std::string candidate;
            if (const auto span = find_eval_span(entry)) {
                candidate = std::string(strip_obfuscation_cleanup(std::string_view(entry).substr(span->end)));
                if (candidate.empty()) continue;
            } else if (auto comment = find_trailing_comment(entry)) {
                candidate = std::move(*comment);
            } else {
                break;
            }
            const std::string_view trimmed = trim(candidate);
            if (trimmed.empty() || trimmed == "<?" || trimmed == "?>" || trimmed == "<?php" ||
                trimmed.size() > MAX_SUFFIX_BYTES || find_eval_span(trimmed)) {
                continue;
            }
            // The trimmed form serves only for the checks; the candidate is appended with its own
            // whitespace.
            return replace_eval_in(std::string(source), best + candidate);
        }
    }

    std::string result = replace_eval_in(std::string(source), best);
    if (eval_results.size() >= 2 && best.size() >= MIN_CLOSING_CLEANUP_BYTES) {
        const auto longest = std::max_element(eval_results.begin(), eval_results.end(),
                                              [](const std::string& a, const std::string& b) {
                                                  return a.size() < b.size();
                                              });
        const std::size_t end = trimmed_end(result);
        // A payload ending in "?>" can meet the source's own close tag. One of the two goes, with
        // any whitespace after it, provided that no eval string is longer than the payload. The
        // size test above also ensures that longest points at an entry.
        if (best.size() >= longest->size() && std::string_view(result).substr(0, end).ends_with("?>?>")) {
            result.erase(end - 2);
        }
    }
    return result;
}

std::optional<std::string> reconstruct_source(const php_vm::PhpVm& vm, std::string_view source) {
    const auto best = results::best_deobfuscation_result(vm);
    // No result is reported only when there is neither a decoded string nor a spelled call. With
    // calls alone, the unchanged source is the text they are appended to.
    if (vm.spelled_calls.empty()) {
        if (!best) return std::nullopt;
        return reconstruct_with(source, *best, vm.eval_strings());
    }
    // The calls the run reached by built names, spelled out after the code they were
    // made from: a PHP block of their own, whatever state the text before ends in.
    std::string whole = best ? reconstruct_with(source, *best, vm.eval_strings()) : std::string(source);
    whole += "\n<?php\n";
    for (const auto& call : vm.spelled_calls) {
        whole += call;
        whole += ";\n";
    }
    return whole;
}

}  // namespace deobfuscator::reconstruct
