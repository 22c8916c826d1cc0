/*
 * Peels nested eval calls off a PHP text by running it in the interpreter and turning what the run
 * decoded back into a text that can be run again. Each run can yield two candidates, the
 * reconstructed source and the bare payload, and their lengths decide between them. When the
 * payload wins, code that surrounded the eval call in the source may be joined back onto it. The
 * decoded text is all that passes from one run to the next; the limits and one absolute deadline
 * are common to all runs.
 */
#include "deobfuscator/extended_deob.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "deobfuscator/postprocess.hpp"
#include "deobfuscator/reconstruct.hpp"
#include "deobfuscator/results.hpp"
#include "deobfuscator/text_scan.hpp"
#include "deobfuscator/wrapper_trim.hpp"

namespace deobfuscator::extended_deob {

using namespace text_scan;
using wrapper_trim::strip_obfuscation_wrapper;

namespace {

// Tab, line feed, form feed, carriage return and space; not vertical tab.
constexpr bool xdeob_is_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string_view xdeob_ltrim(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && xdeob_is_blank(s[i])) ++i;
    return s.substr(i);
}

std::string_view xdeob_rtrim(std::string_view s) {
    std::size_t n = s.size();
    while (n > 0 && xdeob_is_blank(s[n - 1])) --n;
    return s.substr(0, n);
}

std::string_view xdeob_trim(std::string_view s) { return xdeob_rtrim(xdeob_ltrim(s)); }

bool xdeob_opens_tag(std::string_view s) { return s.starts_with("<?"); }  // "<?php" included

// "?>", blanks, then an open tag, after leading blanks: the position after that "?>".
std::optional<std::size_t> xdeob_close_then_open(std::string_view s) {
    // The lengths before and after trimming differ by the number of leading blanks, which gives a
    // position in `s`. For two blanks followed by "?><?php" that is 2, so the result is 4.
    const std::size_t lead = s.size() - xdeob_ltrim(s).size();
    if (!s.substr(lead).starts_with("?>")) return std::nullopt;
    const std::size_t after = lead + 2;
    if (!xdeob_opens_tag(xdeob_ltrim(s.substr(after)))) return std::nullopt;
    return after;
}

bool xdeob_ends_with_close_tag(std::string_view s) { return xdeob_rtrim(s).ends_with("?>"); }

// `m` cut just before its final "?>" (trailing blanks ignored), that tag and the blanks dropped.
void xdeob_cut_final_close_tag(std::string& m) {
    const std::string_view trimmed = xdeob_rtrim(m);
    if (trimmed.ends_with("?>")) m.resize(trimmed.size() - 2);
}

// The brace depth before `end`, braces inside quoted strings not counted.
long xdeob_brace_depth(std::string_view text, std::size_t end) {
    long depth = 0;
    char quote = 0;
    for (std::size_t i = 0; i < end; ++i) {
        const char c = text[i];
        if (quote != 0) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            --depth;
        }
    }
    return depth;
}

// Whether the argument of the eval call in `span` is request input or a quoted piece
// of a dropper: such a call is not run again, since the payload is not in the file.
bool xdeob_argument_stops(std::string_view span) {
    // An empty argument list, or one of blanks only, reads on like any other argument.
    const std::size_t open = span.find('(');
    if (open == std::string_view::npos) return false;
    const std::string_view arg = xdeob_ltrim(span.substr(open + 1));
    if (arg.empty()) return false;
    static constexpr std::array<std::string_view, 8> INPUTS = {"$_POST",    "$_GET",   "$_REQUEST", "$_SERVER",
                                                               "$_FILES",   "$_COOKIE", "$_SESSION", "$_ENV"};
    // Only the start of the argument counts: `eval($_POST['x'])` stops the reruns, while
    // `eval(base64_decode($_POST['x']))` does not.
    for (const auto input : INPUTS) {
        if (arg.starts_with(input)) return true;
    }
    if (arg[0] == '\'' || arg[0] == '"') {
        const std::string_view quoted = arg.substr(1);
        if (!quoted.empty() && (quoted[0] == '$' || quoted[0] == '@')) return true;
        if (quoted.starts_with("if") || quoted.starts_with("function") || quoted.starts_with("error_reporting"))
            return true;
    }
    return false;
}

bool xdeob_has_simulated_input(std::string_view content) {
    static constexpr std::array<std::string_view, 4> KEYS = {"$_POST[", "$_GET[", "$_COOKIE[", "$_REQUEST["};
    return std::any_of(KEYS.begin(), KEYS.end(),
                       [content](std::string_view key) { return content.find(key) != std::string_view::npos; });
}

}  // namespace

std::string insert_before_close_tag(std::string_view code, std::string_view insertion) {
    const std::string_view trimmed = xdeob_rtrim(code);
    std::string out;
    out.reserve(code.size() + insertion.size());
    if (trimmed.ends_with("?>")) {
        const std::size_t tag = trimmed.size() - 2;
        out.append(code.substr(0, tag));
        out.append(insertion);
        out.append(code.substr(tag));
    } else {
        out.append(code);
        out.append(insertion);
    }
    return out;
}

std::string wrap_raw_payload(std::string_view payload, bool source_ends_with_close_tag) {
    std::string_view p = payload;
    if (const auto after = xdeob_close_then_open(p)) p = p.substr(*after);
    std::string out;
    if (!xdeob_opens_tag(p)) out = "<?php ";
    out.append(p);
    if (source_ends_with_close_tag && !xdeob_ends_with_close_tag(out)) out.append("?>");
    return out;
}

std::string build_raw_with_suffix(std::string_view wrapped, std::string_view source, const php_vm::PhpVm& vm) {
    const std::size_t wrapped_len = wrapped.size();
    const std::string_view tag = extract_php_open_tag(source);
    // The payload is fetched again because `wrapped` no longer shows how it began:
    // wrap_raw_payload may have dropped a leading "?>" or added an open tag.
    const std::string_view best = results::best_deobfuscation_result(vm).value_or(std::string_view{});
    const bool best_opens_php = xdeob_opens_tag(best) || xdeob_close_then_open(best).has_value();
    const bool best_leads_with_close = xdeob_ltrim(best).starts_with("?>");
    // The source's prefix goes in front only when the payload opens PHP itself; a "?>" that
    // wrapping dropped is then put back, so the prefix is closed before the payload's own open
    // tag.
    const auto make = [&]() {
        std::string m;
        if (!tag.empty() && best_opens_php) {
            m.append(tag);
            if (best_leads_with_close) m.append("?>");
        }
        m.append(wrapped);
        return m;
    };

    const auto span = find_eval_span(source);
    if (!span) {
        if (wrapped_len > 2 * source.size()) return make();
        if (const auto close = find_top_level_close_tag(source)) {
            const std::string_view suffix = source.substr(*close);
            if (!has_meaningful_suffix(suffix)) return make();
            std::string m = make();
            xdeob_cut_final_close_tag(m);
            return m + strip_block_comments(suffix);
        }
        const auto clean = find_clean_code_suffix(source);
        if (!clean) return make();
        return make() + " " + strip_block_comments(source.substr(*clean));
    }

    // The end is clamped because substr throws when it starts past the end of the text.
    const std::string_view tail = strip_obfuscation_wrapper(source.substr(std::min(span->end, source.size())));
    if (tail.size() > wrapped_len) return make();
    const std::size_t span_len = std::max<std::size_t>(span->end - span->start, 1);
    // Whole-number division: with an eval call of 100 bytes, a payload of 499 bytes gives 4 and
    // goes on, while one of 500 gives 5 and drops the tail. The max above keeps the divisor from
    // being zero.
    if (tail.size() >= 201 && wrapped_len / span_len > 4) return make();

    std::string m = make();
    if (has_meaningful_suffix(tail)) {
        if (xdeob_ltrim(tail).starts_with("?>")) {
            if (!xdeob_ends_with_close_tag(m)) {
                const auto& evals = vm.eval_strings();
                if (std::any_of(evals.begin(), evals.end(),
                                [](const std::string& e) { return xdeob_ends_with_close_tag(e); })) {
                    m.append(" ?>");
                }
            }
        } else {
            // The tail continues in PHP mode, so a "?>" left before it would turn its code into
            // plain output.
            xdeob_cut_final_close_tag(m);
        }
        return m + strip_block_comments(tail);
    }

    std::optional<std::string_view> pre;
    const std::string_view trimmed_tail = xdeob_trim(tail);
    // Reached only when the tail is not worth keeping whole; a statement just before its final
    // "?>" can still be saved and is placed inside the payload's closing tag below.
    if (trimmed_tail.ends_with("?>")) pre = find_pre_close_statement(trimmed_tail.substr(0, trimmed_tail.size() - 2));

    const auto& evals = vm.eval_strings();
    if (evals.size() > 1 && !pre) {
        const auto leaf = results::find_leaf_eval_result(std::span<const std::string>(evals));
        for (const std::string& e : evals) {
            // Compared by content, so each copy of the innermost layer is passed over, not just
            // one. The first other layer whose trimmed comment has 1 to 199 bytes and is not a
            // bare "?>" supplies it.
            if ((leaf && e == *leaf) || e.size() < 20) continue;
            const auto comment = find_trailing_comment(e);
            if (!comment) continue;
            const std::string_view ct = xdeob_trim(*comment);
            if (ct.empty() || ct == "?>" || ct.size() >= 200) continue;
            return insert_before_close_tag(m, *comment);
        }
    }
    if (pre) return insert_before_close_tag(m, xdeob_trim(*pre));
    return m;
}

std::optional<std::string> run_vm_once_inner(std::string_view content, const ExtendedDeobLimits& limits,
                                             std::chrono::steady_clock::time_point deadline, bool simulate_input) {
    php_vm::PhpVm vm;
    vm.set_instruction_limit(limits.max_instructions);
    vm.set_string_size_limit(limits.max_string_bytes);
    vm.set_array_entry_limit(limits.max_array_entries);
    vm.set_memory_limit(limits.memory_limit);
    vm.set_eval_depth_limit(limits.max_eval_depth);
    vm.set_deadline(deadline);
    vm.fill_missing_superglobals = simulate_input;
    (void)vm.execute(content);

    const std::string_view end_trimmed = xdeob_rtrim(content);
    const bool close_tag = end_trimmed.size() >= 2 && end_trimmed.ends_with("?>");

    std::optional<std::string> raw;
    // The outcome of execute is ignored: a run cut short by a limit may still have decoded
    // something, and the results are read from the interpreter's state.
    if (const auto payload = results::best_deobfuscation_result(vm)) raw = wrap_raw_payload(*payload, close_tag);
    std::optional<std::string> reconstructed = reconstruct::reconstruct_source(vm, content);

    if (!raw) return reconstructed;
    if (!reconstructed) return raw;
    const std::size_t raw_len = raw->size();
    // For a payload of 1,000 bytes, a reconstruction of up to 1,000 is returned as it is and one
    // above 1,250 gives way to the payload. Between the two, the payload wins only if the eval
    // call nearly fills the file.
    if (reconstructed->size() > raw_len + raw_len / 4) return build_raw_with_suffix(*raw, content, vm);
    if (reconstructed->size() > raw_len) {
        if (const auto span = find_eval_span(content)) {
            const std::size_t whole = std::max<std::size_t>(content.size(), 1);
            // In whole percent, rounded down: an eval call of 9,600 bytes in a file of 10,000
            // counts as 96 and passes, 9,599 counts as 95 and does not.
            if ((span->end - span->start) * 100 / whole >= 96) return build_raw_with_suffix(*raw, content, vm);
        }
    }
    return reconstructed;
}

std::optional<std::string> deobfuscate_with_vm_extended(std::string_view content, const ExtendedDeobLimits& limits,
                                                        std::uint32_t budget_seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(budget_seconds);
    // Judged on the original text and used for the first run only; the reruns pass false.
    const bool simulate = xdeob_has_simulated_input(content);

    auto first = run_vm_once_inner(content, limits, deadline, simulate);
    if (!first || first->empty() || *first == content) return std::nullopt;

    // An input of 3,000 bytes has a cap of 10,000, one of 20,000 a cap of 40,000. The cap is
    // tested before a text is run, so the last result may be longer than it.
    const std::size_t size_cap = std::max(content.size() * 2, EXTENDED_DEOB_MIN_SIZE_CAP);
    std::string current = std::move(*first);
    // Each break leaves `current` at the last accepted text, so a failed or useless rerun loses
    // nothing already decoded.
    for (std::size_t rerun = 0; rerun < EXTENDED_DEOB_MAX_RERUNS; ++rerun) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        const auto span = find_eval_span(current);
        if (!span) break;
        if (xdeob_brace_depth(current, span->start) > 0) break;
        if (xdeob_argument_stops(std::string_view(current).substr(span->start, span->end - span->start))) break;
        if (current.size() > size_cap) break;
        auto next = run_vm_once_inner(current, limits, deadline, false);
        // A rerun that shrinks the text below a tenth is rejected: from 5,000 bytes, 500 is
        // accepted and 499 is not.
        if (!next || next->empty() || *next == current || next->size() * 10 < current.size()) break;
        current = std::move(*next);
    }
    return postprocess::postprocess_deob_result(current);
}

}  // namespace deobfuscator::extended_deob
