/*
 * Straightens PHP code whose statements were cut into labelled blocks and chained by goto, so that
 * they read in the order they run. unwrap_goto_in_functions treats function bodies with enough
 * jumps on their own and then the whole result, both through a Rewriter that lives for one call.
 * Its steps edit one working text in a fixed order: labels and bare conditionals are normalised,
 * closing braces get synthetic labels, conditional jumps become if, else and loop blocks, and last
 * a walk follows the jumps and copies each block it reaches once. A failed gate or walk hands back
 * the input unchanged.
 */
#include "deobfuscator/goto.hpp"

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "deobfuscator/helpers/replacements.hpp"
#include "deobfuscator/helpers/string_ops.hpp"
#include "pcre2_utils/quick.hpp"
#include "utils/text.hpp"

namespace deobfuscator::goto_ {

namespace {

namespace quick = pcre2_utils::quick;
using pcre2_utils::GroupList;

constexpr std::string_view GOTO_WORD = "goto ";
constexpr std::string_view FUNCTION_WORD = "function ";
// A function body whose rewrite is shorter than this keeps its own text.
constexpr std::size_t MIN_BODY_RESULT_BYTES = 11;
constexpr std::size_t MIN_GOTOS_PER_BODY = 3;
constexpr int MAX_BARE_IF_ROUNDS = 100;
constexpr int MAX_BLOCK_LABELS = 2000;
constexpr std::size_t MAX_CONDITIONALS = 200;
// A text with 10 gotos gets 3 * 10 + 100 = 130 steps, unless MAX_GOTOS is lower.
constexpr std::size_t WALK_STEPS_PER_GOTO = 3;
constexpr std::size_t WALK_EXTRA_STEPS = 100;

constexpr std::string_view IF_GOTO_BARE_PATTERN =
    R"((?msi)\b(if\s*(\([^)(]*+(?:(?2)[^)(]*)*+\))\s*)(goto\s*\w+;))";
// A fmt template, not yet a pattern: the doubled braces become single ones and {} takes the
// synthetic label prefix, so a literal brace added here must be doubled too.
constexpr std::string_view IF_COND_GOTO_TEMPLATE =
    R"((?msi)\b(\w+):\s*if\s*(\([^)(]*+(?:(?2)[^)(]*)*+\))\s*\{{\s*goto\s*(\w+);\s*({}[0-9]+):\s*\}}\s*goto\s*(\w+);)";
// The branch reset (?|...) gives the quoted data the same group number for either kind of quote:
// group 1 here, group 2 in the pack pattern, whose group 1 is the format.
constexpr std::string_view HEX_CALL_PATTERN = R"re((?msi)hex2bin\s*\((?|"([^"]*)"|'([^']*)')\))re";
constexpr std::string_view PACK_CALL_PATTERN =
    R"re((?msi)pack\s*\(\s*"([^"]+)"\s*,\s*(?|"([^"]*)"|'([^']*)')\s*\))re";

// Byte classes of the hand-written scans (not PCRE2's): every byte of 0x80 or above is
// a word byte, so labels in any script are whole words.
bool is_word_byte(char c) {
    return utils::is_ascii_alnum(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool can_start_label(char c) { return is_word_byte(c) && !utils::is_ascii_digit(c); }
bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The positions of one ASCII character in either case, in order, found with two
// byte searches instead of a test of every byte.
class EitherCase {
public:
    EitherCase(std::string_view text, char lower)
        : text_(text), lower_(lower), upper_(utils::is_ascii_alpha(lower) ? static_cast<char>(lower - 'a' + 'A') : lower),
          next_lower_(text.find(lower_)), next_upper_(upper_ == lower_ ? next_lower_ : text.find(upper_)) {}

    std::size_t next() {
        // npos is the largest value, so the minimum still picks the live search once the other has
        // run out. Only the search that supplied the hit moves on, which keeps the text from being
        // scanned again for the other case.
        const std::size_t at = std::min(next_lower_, next_upper_);
        if (at == std::string_view::npos) return at;
        if (next_lower_ == at) next_lower_ = text_.find(lower_, at + 1);
        // For a character without case both searches are one, and the line above has already moved
        // it on. With the two lines swapped, the old position would be copied and returned a
        // second time.
        if (next_upper_ == at) next_upper_ = upper_ == lower_ ? next_lower_ : text_.find(upper_, at + 1);
        return at;
    }

private:
    // The declaration order is the initialisation order: the two positions are computed from
    // lower_ and upper_ and must stay below them.
    std::string_view text_;
    char lower_;
    char upper_;
    std::size_t next_lower_;
    std::size_t next_upper_;
};

// Whether `text` holds `lower_needle` in any ASCII case: what a caseless pattern of
// ours (byte mode, which folds ASCII letters only) needs to find before it can match.
bool contains_ascii_ci(std::string_view text, std::string_view lower_needle) {
    EitherCase first(text, lower_needle.front());
    for (std::size_t at = first.next(); at != std::string_view::npos; at = first.next()) {
        if (utils::starts_with_ascii_ci(text.substr(at), lower_needle)) return true;
    }
    return false;
}

void replace_every(std::string& text, std::string_view from, std::string_view to) {
    // An empty `from` would be found at every position without moving `pos`, and the loop would
    // not end.
    if (from.empty() || text.find(from) == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, pos)) {
        out.append(text, pos, at - pos);
        out.append(to);
        pos = at + from.size();
    }
    out.append(text, pos);
    text = std::move(out);
}

void replace_once(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
}

std::string group(const GroupList& groups, std::size_t i) {
    if (i < groups.size() && groups[i]) return *groups[i];
    return {};
}
bool has_group(const GroupList& groups, std::size_t i) { return i < groups.size() && groups[i].has_value(); }

// The two patterns the loops run, compiled once for the process; an empty slot skips
// its step for good.
const std::optional<pcre2_utils::Pcre2Code>& if_goto_bare_re() {
    static const std::optional<pcre2_utils::Pcre2Code> code = [] {
        auto built = pcre2_utils::Pcre2Code::create(IF_GOTO_BARE_PATTERN, false, false, false, true);
        return built ? std::optional<pcre2_utils::Pcre2Code>(std::move(*built)) : std::nullopt;
    }();
    return code;
}

const std::optional<pcre2_utils::Pcre2Code>& if_cond_goto_re() {
    static const std::optional<pcre2_utils::Pcre2Code> code = [] {
        const std::string pattern = fmt::format(fmt::runtime(IF_COND_GOTO_TEMPLATE), SYNTHETIC_LABEL_PREFIX);
        auto built = pcre2_utils::Pcre2Code::create(pattern, false, false, false, true);
        return built ? std::optional<pcre2_utils::Pcre2Code>(std::move(*built)) : std::nullopt;
    }();
    return code;
}

// One recognised conditional: groups 0 to 5 of the conditional pattern.
struct CondMatch {
    std::string whole;
    std::string head;        // L1
    std::string condition;   // C, with its parentheses
    std::string then_label;  // L2
    std::string block;       // T, a synthetic label
    std::string else_label;  // L3
};

std::string negate(std::string_view condition) {
    if (condition.size() >= 2 && condition.starts_with("(!") && condition.ends_with(")")) {
        return fmt::format("({})", condition.substr(2, condition.size() - 3));
    }
    // The outer parentheses matter to the callers: "($a)" becomes "(!($a))", which can follow `if`
    // directly.
    return fmt::format("(!{})", condition);
}

// The state of one unwrap_goto call.
struct Rewriter {
    std::string_view input;
    std::string work;
    std::uint64_t counter = 0;

    // One counter serves renamed labels and closing braces alike, so no two synthetic labels made
    // in one call are equal.
    std::string next_label() { return fmt::format("{}{}", SYNTHETIC_LABEL_PREFIX, ++counter); }

    bool gates_pass() const {
        if (input.size() > MAX_TEXT_BYTES) return false;
        const std::size_t gotos = count_gotos(input);
        if (gotos == 0 || gotos > MAX_GOTOS) return false;
        bool label_colon = false;
        for (std::size_t i = 0; i + 1 < input.size() && !label_colon; ++i) {
            if (input[i + 1] != ':' || !is_word_byte(input[i])) continue;
            label_colon = i + 2 >= input.size() || (input[i + 2] != ':' && input[i + 2] != '=');
        }
        if (!label_colon) return false;
        return quick::is_match(R"re((?msi)\$[^\[\(\)\]=\+\-"']{1,20})re", input);
    }

    // Labels made of bytes PCRE2's \w does not match get ASCII names.
    void rename_non_word_labels() {
        std::vector<std::pair<std::string, std::string>> renames;
        for (const GroupList& m : quick::captures_iter(R"((?msi)\bgoto\s+([^\w;]+);)", work)) {
            if (has_group(m, 1)) renames.emplace_back(group(m, 1), next_label());
        }
        for (const auto& [old_label, new_label] : renames) {
            replace_every(work, fmt::format("goto {};", old_label), fmt::format("goto {}; ", new_label));
            replace_every(work, fmt::format("{}:", old_label), fmt::format("{}:", new_label));
        }
    }

    // `if (c) goto x;` gains braces: `if (c) { goto x; } `.
    void brace_bare_conditionals() {
        const auto& code = if_goto_bare_re();
        if (!code) return;
        auto ctx = pcre2_utils::Pcre2MatchContext::for_deobfuscation();
        for (int round = 0; round < MAX_BARE_IF_ROUNDS; ++round) {
            auto m = code->captures(ctx, work);
            if (!m || !*m) return;
            const std::string whole = group(**m, 0);
            if (whole.empty()) return;
            // `if ($a) goto x;` becomes `if ($a)  { goto x; } `. The brace now stands between
            // condition and goto, so the pattern cannot match there again, and identical copies
            // are done in the same round.
            replace_every(work, whole, fmt::format("{} {{ {} }} ", group(**m, 1), group(**m, 3)));
        }
    }

    std::string prefix_and_php_quirk() {
        std::string out;
        out.reserve(work.size());
        // The lazy group takes what stands before the first jump or label, for instance "<?php".
        // The walk appends its blocks after it, since the walk itself copies only code that
        // follows a label.
        if (auto m = quick::captures(R"((?msi)(.*?)(?:goto\s+\w+;|\w+:))", work)) {
            out.append(utils::trim_unicode_whitespace(group(*m, 1)));
            out.push_back('\n');
        }
        // The pattern tries a label at every word of the text; most texts hold no open
        // tag for it to reach.
        if (!contains_ascii_ci(work, "<?php")) return out;
        if (auto m = quick::captures_with_offsets(R"((?msi)\w{1,99}:\s*(<\?php))", work)) {
            if (m->offsets.size() > 1 && m->offsets[1]) {
                // With "a: <?php a: echo 1;" the tag starts at 3, `before` is "a: ", and removing
                // "<?php a: " leaves "a: echo 1;".
                const std::string before = work.substr(0, m->offsets[1]->first);
                replace_every(work, fmt::format("<?php {}", before), "");
            }
        }
        return out;
    }

    // Every "}" followed by a goto gets a synthetic label, so the walk can reach the
    // code after a closed block.
    void label_closing_braces() {
        for (int round = 0; round < MAX_BLOCK_LABELS; ++round) {
            auto m = quick::captures_with_offsets(R"((?msi)(?<!:\s)\}\s*goto\s*\w+;)", work);
            if (!m || m->offsets.empty() || !m->offsets[0]) return;
            // The inserted label ends in a colon and one space, which is what the lookbehind
            // refuses; the next round therefore passes this brace and finds the following one.
            // Without that space the loop would label the same brace until its cap.
            work.insert(m->offsets[0]->first, fmt::format("{}: ", next_label()));
        }
    }

    std::vector<CondMatch> collect_conditionals() {
        std::vector<CondMatch> found;
        const auto& code = if_cond_goto_re();
        // Every match ends at one of the synthetic labels, which many texts lack.
        if (!code || !contains_ascii_ci(work, SYNTHETIC_LABEL_PREFIX)) return found;
        auto ctx = pcre2_utils::Pcre2MatchContext::for_deobfuscation();
        std::size_t pos = 0;
        while (found.size() < MAX_CONDITIONALS && pos < work.size()) {
            auto m = code->captures_with_offsets_at(ctx, work, pos);
            if (!m || !*m || !has_group((*m)->groups, 0)) break;
            const GroupList& g = (*m)->groups;
            // Copies, not positions: the rewrites that follow change `work`, and each finds its
            // conditional again by its full text.
            found.push_back(CondMatch{group(g, 0), group(g, 1), group(g, 2), group(g, 3), group(g, 4), group(g, 5)});
            const auto at = work.find(found.back().whole, pos);
            if (at == std::string::npos) break;
            pos = at + found.back().whole.size();
        }
        return found;
    }

    // The queries here are built from the file's own labels: each is compiled for its
    // one use, so that labels never pile up in the thread's pattern cache.
    void rewrite_conditional(const CondMatch& c) {
        // An earlier rewrite can have changed this conditional's text; it is then left alone.
        if (work.find(c.whole) == std::string::npos) return;
        const std::string l1 = quick::escape(c.head);
        const std::string l2 = quick::escape(c.then_label);
        const std::string l3 = quick::escape(c.else_label);
        // These questions about the surrounding blocks are asked before the first edit, because
        // the edits below change the text they look for. In order: a block that jumps back to the
        // head, an else block that is nothing but a label and a jump, and a block that runs into
        // the then label.
        const auto q_back = quick::captures_once(fmt::format(R"((?msi)\b\w+:\s*(\w+):\s*goto\s*{})", l1), work);
        const auto q_after = quick::captures_once(fmt::format(R"((?msi)\b{}:\s*(\w+):\s*goto\s*(\w+);)", l3), work);
        const auto q_then = quick::captures_once(fmt::format(R"((?msi)\b(\w+):\s*{}:\s*goto\s*(\w+);)", l2), work);

        bool if_else = false;
        std::optional<GroupList> q_chain;
        if (q_then && has_group(*q_then, 1)) {
            q_chain = quick::captures_once(
                fmt::format(R"((?msi)\b(\w+):\s*goto\s*(\w+);\s*goto\s*{};)", quick::escape(group(*q_then, 1))), work);
            if (q_chain) {
                if_else = true;
                if (has_group(*q_chain, 2)) {
                    // A chain that closes with a jump back to the head belongs to a loop, so the
                    // if/else reading is withdrawn.
                    const auto q_close = quick::captures_once(
                        fmt::format(R"((?msi)\b(\w+):\s*{}:\s*goto\s*(\w+);)", quick::escape(group(*q_chain, 2))), work);
                    if (q_close && group(*q_close, 2) == c.head) if_else = false;
                }
            }
        }
        bool back = false;
        if (q_back) {
            back = !has_group(*q_back, 1) ||
                   quick::is_match_once(fmt::format(R"((?msi)\b\w+:\s*goto\s*{};\s*goto\s*\w+;)",
                                                    quick::escape(group(*q_back, 1))),
                                        work);
        }

        if (if_else) {
            // The else brace stays open here and is closed by the second replacement, at the block
            // where the branches meet. The walk then reads the condition, the then branch, the
            // synthetic label's block, which is "} else {", the else branch and the final "}".
            replace_once(work, c.whole,
                         fmt::format("{}: if {} {{ goto {}; {}: }} else {{ goto {};", c.head, c.condition, c.then_label,
                                     c.block, c.else_label));
            const std::string y = group(*q_chain, 2);
            if (auto m = quick::captures_once(
                    fmt::format(R"((?msi)(\w+):\s*({}):\s*goto\s*(\w+);)", quick::escape(y)), work)) {
                replace_once(work, group(*m, 0),
                             fmt::format("{}: goto {}; {}: }} goto {};", group(*m, 1), c.block, group(*m, 2), group(*m, 3)));
            }
        } else if (q_after) {
            // Opens the loop at the block that runs into the then label: "x: L2: goto " becomes
            // "x: do { goto L2; L2: goto ". The conditional itself turns into the closing "}
            // while".
            if (auto m = quick::captures_once(fmt::format(R"((?msi)(\w+):\s*({}):\s*goto\s*)", l2), work)) {
                replace_once(work, group(*m, 0),
                             fmt::format("{}: do {{ goto {}; {}: goto ", group(*m, 1), group(*m, 2), group(*m, 2)));
            }
            replace_once(work, c.whole, fmt::format("{}: }} while {}; goto {};", c.head, c.condition, c.else_label));
        } else if (back) {
            // In a loop tested at its head the else label leads to the body and the then label
            // leads out, so the condition is negated.
            const std::string n = negate(c.condition);
            if (has_group(*q_back, 1)) {
                const std::string z = group(*q_back, 1);
                if (auto m = quick::captures_once(fmt::format(R"((?msi)\w+:\s*goto\s*({})\b)", quick::escape(z)),
                                                  work)) {
                    const std::string w = group(*m, 0);
                    std::string renamed = w;
                    // The jump that went to the label before the head now goes to the synthetic
                    // label, whose block is the loop's closing brace.
                    replace_every(renamed, z, c.block);
                    replace_once(work, w, renamed);
                }
            }
            replace_once(work, c.whole,
                         fmt::format("{}: while ({}) {{goto {}; {}: }} goto {};", c.head, n, c.else_label, c.block,
                                     c.then_label));
        } else {
            // The then label is where the code joins up again, so what runs under the condition is
            // the else path, and the condition is negated for it. With "($a)" the conditional
            // becomes `L1: if (!($a)) { goto L3; T: } goto L2;`.
            const std::string n = negate(c.condition);
            replace_once(work, c.whole,
                         fmt::format("{}: if {} {{ goto {}; {}: }} goto {};", c.head, n, c.else_label, c.block,
                                     c.then_label));
            if (auto m = quick::captures_once(fmt::format(R"((?msi)(\w+):\s*({}):\s*goto\s*(\w+))", l2), work)) {
                replace_once(work, group(*m, 0),
                             fmt::format("{}: goto {}; {}: goto {}", group(*m, 1), c.block, group(*m, 2), group(*m, 3)));
            }
        }
    }

    // Label name -> offset of its name; the first definition wins.
    std::unordered_map<std::string_view, std::size_t> label_table() const {
        // The keys are views into `work`, so the table is valid only until `work` is next changed.
        std::unordered_map<std::string_view, std::size_t> table;
        const std::string_view text = work;
        std::size_t i = 0;
        while (i < text.size()) {
            if (!can_start_label(text[i])) {
                ++i;
                continue;
            }
            const std::size_t start = i;
            while (i < text.size() && is_word_byte(text[i])) ++i;
            const bool colon = i < text.size() && text[i] == ':' &&
                               (i + 1 >= text.size() || (text[i + 1] != ':' && text[i + 1] != '='));
            if (colon) table.emplace(text.substr(start, i - start), start);
        }
        return table;
    }

    // The next "goto" (any case) followed by whitespace at or after `from`, in the
    // lowered text; npos when there is none.
    static std::size_t find_goto(std::string_view lowered, std::size_t from) {
        for (auto at = lowered.find("goto", from); at != std::string_view::npos; at = lowered.find("goto", at + 1)) {
            if (at + 4 < lowered.size() && is_blank(lowered[at + 4])) return at;
        }
        return std::string_view::npos;
    }

    // Appends the blocks in the order the jumps reach them. False when the text
    // cannot be walked (no labels, a jump to an undefined label).
    bool walk(std::string& out) const {
        // "goto b; a: echo 2; goto c; b: echo 1; goto a; c:" gives "echo 1; echo 2; ": the first
        // jump leads to b, whose block ends at `goto a`, whose block ends at `goto c`, and c has
        // no text left.
        const auto table = label_table();
        std::unordered_set<std::string_view> visited;
        visited.reserve(table.size());
        // Offsets found in the lowered copy are used in `text`, which works because ASCII
        // lower-casing keeps every byte in its place.
        const std::string lowered = utils::to_ascii_lowercase(work);
        const std::string_view text = work;
        std::size_t budget = std::min(WALK_STEPS_PER_GOTO * count_gotos(work) + WALK_EXTRA_STEPS, MAX_GOTOS);
        std::size_t pos = 0;
        while (budget > 0) {
            const std::size_t at = find_goto(lowered, pos);
            if (at == std::string_view::npos) break;
            std::size_t t = at + 4;
            while (t < text.size() && is_blank(text[t])) ++t;
            const std::size_t semi = text.find(';', t);
            if (semi == std::string_view::npos) break;
            const std::string_view target = utils::trim_unicode_whitespace(text.substr(t, semi - t));
            if (target.empty() || !can_start_label(target.front()) ||
                !std::all_of(target.begin(), target.end(), is_word_byte)) {
                break;
            }
            if (table.empty()) return false;
            // Jumps to targets already visited cost a step too, so the loop ends on any text.
            --budget;
            const auto label = table.find(target);
            // A jump to a label that does not exist leaves the order unknown; false makes run()
            // discard the partial output.
            if (label == table.end()) return false;
            if (visited.contains(target)) {
                // A block is copied only once, so a circle of jumps cannot repeat it; the scan
                // goes on with the next goto in the text.
                pos = semi + 1;
                continue;
            }
            visited.insert(target);
            // Steps over the name and its colon: a label "ab" at 10 has its block at 13.
            const std::size_t block_start = label->second + label->first.size() + 1;
            if (block_start >= text.size()) {
                pos = text.size();
                continue;
            }
            std::size_t block_end = find_goto(lowered, block_start);
            if (block_end == std::string_view::npos) block_end = text.size();
            if (block_end == block_start) {
                pos = block_start;
                continue;
            }
            const std::string_view block = utils::trim_unicode_whitespace(text.substr(block_start, block_end - block_start));
            if (!block.empty()) {
                out.append(block);
                out.push_back(' ');
            }
            // Stands on the goto that ended the block, so that the next round follows that very
            // jump; this is what chains the blocks.
            pos = block_end;
        }
        return true;
    }

    static std::string clean_up(std::string out) {
        out = quick::replace_all_str(R"((?msi)\w{1,20}:(?!//))", out, "");
        // Must come before the two calls are looked for: a name or an argument written with
        // escapes is readable only after this.
        out = helpers::string_ops::stripcslashes_latin1(out);
        if (out.find("hex2bin(") != std::string::npos) {
            out = quick::replace_all(HEX_CALL_PATTERN, out, helpers::replacements::hex2bin_call_replacement);
        }
        if (out.find("pack(") != std::string::npos) {
            out = quick::replace_all(PACK_CALL_PATTERN, out, helpers::replacements::pack_call_replacement);
        }
        return out;
    }

    std::string run() {
        if (!gates_pass()) return std::string(input);
        work.assign(input);
        rename_non_word_labels();
        brace_bare_conditionals();
        std::string out = prefix_and_php_quirk();
        // The conditional pattern asks for a synthetic label before the closing brace, so the
        // braces must exist and be labelled before conditionals are collected.
        label_closing_braces();
        for (const CondMatch& c : collect_conditionals()) rewrite_conditional(c);
        if (!walk(out)) return std::string(input);
        return clean_up(std::move(out));
    }
};

// The offset of the brace that closes the body opened just before `from`, or npos
// when the text ends first. Quotes are skipped to their unescaped partner; comments
// and heredocs get no special treatment.
std::size_t body_end(std::string_view text, std::size_t from) {
    std::size_t depth = 1;
    std::size_t i = from;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            std::size_t j = i + 1;
            while (j < text.size() && !(text[j] == c && text[j - 1] != '\\')) ++j;
            if (j >= text.size()) return std::string_view::npos;
            i = j + 1;
            continue;
        }
        if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            return i;
        }
        ++i;
    }
    return std::string_view::npos;
}

// The next "function " at or after `from` that does not end a longer word.
std::size_t find_function(std::string_view text, std::size_t from) {
    // The trailing space of the word is part of the search, so `function(` is not found;
    // "myfunction " is refused by the byte before it.
    for (auto at = text.find(FUNCTION_WORD, from); at != std::string_view::npos;
         at = text.find(FUNCTION_WORD, at + 1)) {
        if (at == 0) return at;
        const char before = text[at - 1];
        if (!utils::is_ascii_alnum(before) && before != '_') return at;
    }
    return std::string_view::npos;
}

}  // namespace

std::size_t count_gotos(std::string_view text) {
    std::size_t count = 0;
    EitherCase g(text, 'g');
    for (std::size_t i = g.next(); i != std::string_view::npos && i + 5 <= text.size(); i = g.next()) {
        if (utils::starts_with_ascii_ci(text.substr(i + 1), "oto") && is_blank(text[i + 4])) ++count;
    }
    return count;
}

std::size_t count_goto_words(std::string_view text) {
    // The word cannot overlap itself, so every position where it starts counts. It
    // runs over every PHP and HTML file of a scan with --deobfuscate, nearly all of
    // which hold no goto at all.
    std::size_t count = 0;
    const std::size_t size = text.size();
    const char* const bytes = text.data();
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen starts at a time: a "g" with an "o" three bytes on (the word's first and
    // fourth byte) is rare in text, and only those starts are compared whole. The two
    // loads reach byte i + 18, a whole comparison at most byte i + 19.
    static_assert(GOTO_WORD.size() == 5 && GOTO_WORD[0] == 'g' && GOTO_WORD[3] == 'o');
    constexpr std::size_t BLOCK = 16;
    const __m128i first = _mm_set1_epi8('g');
    const __m128i fourth = _mm_set1_epi8('o');
    for (; i + BLOCK + GOTO_WORD.size() - 1 <= size; i += BLOCK) {
        const __m128i at_first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        // Loaded three bytes further on, so that byte k of both registers belongs to the same
        // start i + k.
        const __m128i at_fourth = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i + 3));
        auto starts = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(at_first, first), _mm_cmpeq_epi8(at_fourth, fourth))));
        while (starts != 0) {
            const auto k = static_cast<std::size_t>(__builtin_ctz(starts));
            if (std::memcmp(bytes + i + k, GOTO_WORD.data(), GOTO_WORD.size()) == 0) ++count;
            starts &= starts - 1;
        }
    }
#endif
    // Takes the starts the blocks did not cover: in 30 bytes, one block covers starts 0 to 15 and
    // this loop 16 to 25. Without SSE2 it does all the work.
    for (; i + GOTO_WORD.size() <= size; ++i) {
        if (std::memcmp(bytes + i, GOTO_WORD.data(), GOTO_WORD.size()) == 0) ++count;
    }
    return count;
}

std::string get_capture(const GroupList& groups) { return group(groups, 0); }

std::string unwrap_goto(std::string_view text) {
    Rewriter rewriter{.input = text, .work = {}, .counter = 0};
    return rewriter.run();
}

std::string unwrap_goto_in_functions(std::string_view text) {
    if (text.size() > MAX_TEXT_BYTES) return std::string(text);
    if (count_goto_words(text) < MIN_GOTOS_PER_BODY) return std::string(text);

    std::string out;
    out.reserve(text.size());
    bool changed = false;
    std::size_t pos = 0;
    // At the top of each round `out` holds everything before `pos`, copied or rewritten; every
    // break first appends the rest of the text.
    while (pos < text.size()) {
        if (text.size() - pos < FUNCTION_WORD.size()) {
            out.append(text.substr(pos));
            break;
        }
        const std::size_t fn = find_function(text, pos);
        if (fn == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, fn - pos));
        const std::size_t open = text.find('{', fn);
        if (open == std::string_view::npos) {
            out.append(text.substr(fn));
            break;
        }
        out.append(text.substr(fn, open + 1 - fn));
        const std::size_t close = body_end(text, open + 1);
        if (close == std::string_view::npos) {
            out.append(text.substr(open + 1));
            break;
        }
        // The body excludes both braces, and the scan resumes behind it, so a function nested in
        // it is handled as part of it and not on its own.
        const std::string_view body = text.substr(open + 1, close - open - 1);
        if (count_goto_words(body) < MIN_GOTOS_PER_BODY) {
            out.append(body);
        } else {
            std::string rewritten = unwrap_goto(body);
            // unwrap_goto returns its input when it can do nothing, hence the comparison; a result
            // of 10 bytes or fewer counts as too little to replace the body.
            if (rewritten.size() < MIN_BODY_RESULT_BYTES || rewritten == body) {
                out.append(body);
            } else {
                out.append(rewritten);
                changed = true;
            }
        }
        out.push_back('}');
        pos = close + 1;
    }
    // Nothing was rewritten, so `out` equals `text` and the whole text is tried in one go.
    if (!changed) return unwrap_goto(text);
    // Rewritten bodies lose their jumps: a text with five, four of them in a rewritten body, may
    // have one left, which is below the minimum.
    if (count_goto_words(out) < MIN_GOTOS_PER_BODY) return out;
    return unwrap_goto(out);
}

}  // namespace deobfuscator::goto_
