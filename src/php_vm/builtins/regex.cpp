// The library's regular-expression family: preg_match, preg_match_all, preg_split and
// preg_quote, and the old POSIX names, on the general engine.
#include "php_vm/builtins/regex.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "php_vm/builtins/regex_engine.hpp"
#include "php_vm/builtins/strings.hpp"
#include "php_vm/run_work.hpp"
#include "utils/text.hpp"

namespace php_vm::builtins {

using value::ArrayMap;
using value::PhpArray;
using value::PhpString;
using value::PhpValue;

namespace {


// preg_quote escapes these; ']' and NUL stay as they are.
constexpr std::string_view QUOTE_SPECIAL = ".\\+*?[^$(){}=!<>|:-#";
// What lowering text with the Unicode mapping costs per byte: it decodes and encodes.
constexpr std::uint64_t LOWERING_UNITS_PER_BYTE = 4;

// A pattern and a subject that are both UTF-8 are matched as text; anything else byte
// by byte, so that no byte of a binary subject is lost on the way to an answer. None
// too once the run has stopped.
std::shared_ptr<const GeneralRegex> compile_for(std::string_view pattern, std::string_view subject, bool caseless,
                                                bool dot_all) {
    // Both are read whole to tell their encoding.
    if (!run_work::charge(pattern.size() + subject.size())) return nullptr;
    const bool bytes = !utils::is_valid_utf8(pattern) || !utils::is_valid_utf8(subject);
    return cached_regex(engine_group_names(pattern), {.caseless = caseless, .dot_all = dot_all, .bytes = bytes});
}

// How every preg_ call starts: an answer when it ends before matching (too few
// arguments, the deadline, a pattern that does not compile), else the subject a1 and
// the pattern literal a0 compiled for it, the dot matching a line feed.
struct PregStart {
    std::optional<BuiltinResult> answer;
    PhpString subject;
    std::shared_ptr<const GeneralRegex> re;
};

PregStart start_preg(Args args) {
    if (args.size() < 2) return {false_value(), {}, nullptr};
    if (vm_deadline_passed()) return {BuiltinResult(), {}, nullptr};
    const BarePattern bare = strip_php_regex_delimiters(args[0].to_php_string().bytes());
    PregStart start{std::nullopt, args[1].to_php_string(), nullptr};
    start.re = compile_for(bare.pattern, start.subject.bytes(), bare.caseless, true);
    if (run_work::stopped()) {
        start.answer = BuiltinResult();
    } else if (!start.re) {
        start.answer = false_value();
    }
    return start;
}

std::string_view group_text(std::string_view subject, const std::optional<RegexSpan>& span) {
    return span ? subject.substr(span->start, span->end - span->start) : std::string_view();
}

// What an answer may still take of the run's limits: entries of all its arrays
// together, bytes of all its strings together.
class AnswerBudget {
public:
    AnswerBudget()
        : entries_left_(vm_builtin_limits().max_array_entries), bytes_left_(vm_builtin_limits().max_string_len) {}

    bool take_entries(std::uint64_t n) {
        if (n > entries_left_) return false;
        entries_left_ -= n;
        return true;
    }
    bool take_bytes(std::uint64_t n) {
        if (n > bytes_left_) return false;
        bytes_left_ -= n;
        return true;
    }

private:
    std::uint64_t entries_left_;
    std::uint64_t bytes_left_;
};

// Takes the entries and the bytes of one match's groups from the budget.
bool take_match(AnswerBudget& budget, const RegexMatch& match) {
    if (!budget.take_entries(match.groups.size())) return false;
    for (const auto& span : match.groups)
        if (span && !budget.take_bytes(span->end - span->start)) return false;
    return true;
}

BuiltinResult list_of_groups(std::string_view subject, const std::vector<std::optional<RegexSpan>>& groups) {
    ArrayMap map;
    map.reserve(groups.size());
    for (const auto& span : groups) {
        const std::string_view text = group_text(subject, span);
        if (!run_work::charge_entries(1, text.size())) return std::nullopt;
        map.push(PhpValue::from_bytes(text));
    }
    return PhpValue(PhpArray(std::move(map)));
}

BuiltinResult preg_match_all(Args args) {
    PregStart start = start_preg(args);
    if (start.answer) return *start.answer;
    const PhpString& subject_value = start.subject;
    const std::string_view subject = subject_value.bytes();
    const GeneralRegex& re = *start.re;

    const std::size_t groups = re.group_count() + 1;
    AnswerBudget budget;
    if (!budget.take_entries(groups)) return std::nullopt;
    // Spans first, match after match: nothing is copied before the whole answer is
    // known to fit.
    std::vector<std::optional<RegexSpan>> spans;
    bool too_big = false;
    const RegexStop stop = re.for_each_match(subject, vm_deadline(), [&](const RegexMatch& match) {
        if (!take_match(budget, match)) {
            too_big = true;
            return false;
        }
        spans.insert(spans.end(), match.groups.begin(), match.groups.end());
        return true;
    });
    if (stop == RegexStop::Deadline || too_big) return std::nullopt;

    const std::size_t matches = spans.size() / groups;
    ArrayMap outer;
    outer.reserve(groups);
    for (std::size_t j = 0; j < groups; ++j) {
        ArrayMap list;
        list.reserve(matches);
        for (std::size_t k = 0; k < matches; ++k) {
            const std::string_view text = group_text(subject, spans[k * groups + j]);
            if (!run_work::charge_entries(1, text.size())) return std::nullopt;
            list.push(PhpValue::from_bytes(text));
        }
        outer.push(PhpValue(PhpArray(std::move(list))));
    }
    return PhpValue(PhpArray(std::move(outer)));
}

BuiltinResult preg_quote(Args args) {
    if (args.empty()) return std::nullopt;
    std::array<bool, 256> special{};
    for (const char c : QUOTE_SPECIAL) special[static_cast<unsigned char>(c)] = true;
    if (args.size() > 1) {
        // Held by name: a range over a temporary's bytes would outlive the temporary.
        const PhpString delimiters = args[1].to_php_string();
        const auto extra = charged_byte_set(delimiters.bytes());
        if (!extra) return std::nullopt;
        for (std::size_t c = 0; c < special.size(); ++c) special[c] = special[c] || extra->member[c];
    }
    const PhpString text = args[0].to_php_string();
    const std::string_view b = text.bytes();
    std::uint64_t escapes = 0;
    const bool counted = for_each_window(b.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) escapes += special[static_cast<unsigned char>(b[i])] ? 1 : 0;
    });
    if (!counted) return std::nullopt;
    if (escapes == 0) return PhpValue(text);
    if (text.size() + escapes > vm_builtin_limits().max_string_len) return std::nullopt;
    std::string out;
    out.reserve(static_cast<std::size_t>(text.size() + escapes));
    const bool built = for_each_window(b.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            if (special[static_cast<unsigned char>(b[i])]) out.push_back('\\');
            out.push_back(b[i]);
        }
    });
    if (!built) return std::nullopt;
    return PhpValue(PhpString(std::move(out)));
}

// ereg and eregi test for a substring, whatever the pattern's bytes: both sides are
// lower-cased with the Unicode mapping; bytes that are not UTF-8 stay as they are, so
// two different invalid bytes never meet as one replacement character.
BuiltinResult ereg(Args args) {
    if (args.size() < 2) return std::nullopt;
    const PhpString pattern_value = args[0].to_php_string();
    const PhpString subject_value = args[1].to_php_string();
    // The lowering reads each side whole, a few units a byte: charged before it runs.
    if (!run_work::charge(LOWERING_UNITS_PER_BYTE * (pattern_value.size() + subject_value.size())))
        return std::nullopt;
    const std::string pattern = utils::to_lowercase_unicode(pattern_value.bytes());
    const std::string subject = utils::to_lowercase_unicode(subject_value.bytes());
    const auto pos = ChargedSearch(subject, pattern).find(0);
    if (!pos) return std::nullopt;
    if (*pos == std::string_view::npos) return false_value();
    return PhpValue::from_int(1);
}

// A replacement of ereg_replace read once: literal runs and group indexes.
using ReplacementPart = std::variant<std::string_view, std::size_t>;

bool is_name_byte(char c) { return utils::is_ascii_alnum(c) || c == '_'; }

// The group a reference names: all digits are a number, anything else a group name;
// a group the pattern lacks is `missing`, which reads as nothing.
std::size_t referenced_group(const GeneralRegex& re, std::string_view name, std::size_t missing) {
    bool digits = true;
    for (const char c : name) digits = digits && utils::is_ascii_digit(c);
    if (!digits) return re.group_index(name).value_or(missing);
    std::size_t n = 0;
    for (const char c : name) {
        n = n * 10 + static_cast<std::size_t>(c - '0');
        if (n >= missing) return missing;
    }
    return n;
}

// Read in one pass, charged as it goes; none once the run has stopped. The next "}" is
// looked for again only once passed, so many unclosed "${" cost no pass each.
std::optional<std::vector<ReplacementPart>> parse_replacement(const GeneralRegex& re, std::string_view replacement) {
    std::vector<ReplacementPart> parts;
    const std::size_t missing = re.group_count() + 1;
    std::size_t literal_start = 0;
    std::size_t next_close = 0;
    const auto flush_literal = [&](std::size_t end) {
        if (end > literal_start) parts.emplace_back(replacement.substr(literal_start, end - literal_start));
    };
    WalkCharge walk;
    for (std::size_t i = 0; i + 1 < replacement.size(); ++i) {
        if (!walk.at(i)) return std::nullopt;
        if (replacement[i] != '$') continue;
        const char next = replacement[i + 1];
        if (next == '$') {
            // The first dollar is dropped, the second is kept as text.
            flush_literal(i);
            literal_start = i + 1;
            ++i;
            continue;
        }
        std::string_view name;
        std::size_t after = 0;
        if (next == '{') {
            if (next_close != std::string_view::npos && next_close < i + 2) next_close = replacement.find('}', i + 2);
            const std::size_t close = next_close;
            if (close == std::string_view::npos || close == i + 2) continue;
            name = replacement.substr(i + 2, close - i - 2);
            after = close + 1;
        } else {
            std::size_t end = i + 1;
            while (end < replacement.size() && is_name_byte(replacement[end])) ++end;
            if (end == i + 1) continue;
            name = replacement.substr(i + 1, end - i - 1);
            after = end;
        }
        flush_literal(i);
        parts.emplace_back(referenced_group(re, name, missing));
        literal_start = after;
        i = after - 1;
    }
    flush_literal(replacement.size());
    return parts;
}

}  // namespace

BuiltinResult builtin_preg_match(Args args) {
    PregStart start = start_preg(args);
    if (start.answer) return *start.answer;
    const PhpString& subject_value = start.subject;
    const std::string_view subject = subject_value.bytes();
    const GeneralRegex& re = *start.re;
    const auto match = re.find_at(subject, 0);
    if (run_work::stopped()) return std::nullopt;
    if (!match) return PhpValue::from_int(0);
    AnswerBudget budget;
    if (!take_match(budget, *match)) return std::nullopt;
    return list_of_groups(subject, match->groups);
}

BuiltinResult builtin_preg_split(Args args) {
    PregStart start = start_preg(args);
    if (start.answer) return *start.answer;
    const PhpString& subject_value = start.subject;
    const std::string_view subject = subject_value.bytes();
    const GeneralRegex& re = *start.re;
    const std::int64_t limit = args.size() >= 3 ? args[2].to_int() : -1;

    const std::uint64_t kept_pieces = limit >= 1 ? static_cast<std::uint64_t>(limit) : UINT64_MAX;
    const BuiltinLimits& limits = vm_builtin_limits();
    std::vector<std::string_view> pieces;
    // The pieces past the limit, joined without what separated them.
    std::optional<std::string> rest;
    bool too_big = false;
    const auto add_piece = [&](std::string_view piece) {
        if (!rest && pieces.size() < kept_pieces) {
            if (pieces.size() >= limits.max_array_entries) return false;
            pieces.push_back(piece);
            return true;
        }
        if (!rest) {
            // The joined rest is one more entry.
            if (pieces.size() >= limits.max_array_entries) return false;
            rest.emplace();
        }
        if (piece.size() > limits.max_string_len - rest->size()) return false;
        // A stop is seen at the next match.
        (void)run_work::charge(piece.size());
        rest->append(piece);
        return true;
    };
    std::size_t piece_start = 0;
    const RegexStop stop = re.for_each_match(subject, vm_deadline(), [&](const RegexMatch& match) {
        const RegexSpan whole = match.whole();
        if (!add_piece(subject.substr(piece_start, whole.start - piece_start))) {
            too_big = true;
            return false;
        }
        piece_start = whole.end;
        return true;
    });
    if (stop == RegexStop::Deadline || too_big) return std::nullopt;
    if (!add_piece(subject.substr(piece_start))) return std::nullopt;

    ArrayMap map;
    map.reserve(pieces.size() + (rest ? 1 : 0));
    if (pieces.size() == 1 && !rest) {
        map.push(PhpValue(subject_value));
    } else {
        for (const std::string_view piece : pieces) {
            if (!run_work::charge_entries(1, piece.size())) return std::nullopt;
            map.push(PhpValue::from_bytes(piece));
        }
    }
    if (rest) map.push(PhpValue(PhpString(std::move(*rest))));
    return PhpValue(PhpArray(std::move(map)));
}

namespace {

BuiltinResult ereg_replace(Args args, bool caseless) {
    if (args.size() < 3) return false_value();
    if (vm_deadline_passed()) return std::nullopt;
    const PhpString pattern = args[0].to_php_string();
    const PhpString replacement = args[1].to_php_string();
    const PhpString subject_value = args[2].to_php_string();
    const std::string_view subject = subject_value.bytes();
    const auto re = compile_for(pattern.bytes(), subject, caseless, false);
    if (run_work::stopped()) return std::nullopt;
    if (!re) return false_value();
    const auto parsed = parse_replacement(*re, replacement.bytes());
    if (!parsed) return std::nullopt;
    const std::vector<ReplacementPart>& parts = *parsed;

    const std::uint64_t max_len = vm_builtin_limits().max_string_len;
    std::string out;
    std::size_t copied = 0;
    bool matched = false;
    bool too_long = false;
    const auto append = [&](std::string_view piece) {
        if (out.size() > max_len || piece.size() > max_len - out.size()) {
            too_long = true;
            return false;
        }
        // A stop is seen at the next match.
        (void)run_work::charge(piece.size());
        out.append(piece);
        return true;
    };
    const RegexStop stop = re->for_each_match(subject, vm_deadline(), [&](const RegexMatch& match) {
        matched = true;
        // Every part is looked at, whether it adds bytes or not.
        (void)run_work::charge(parts.size());
        const RegexSpan whole = match.whole();
        if (!append(subject.substr(copied, whole.start - copied))) return false;
        for (const auto& part : parts) {
            std::string_view piece;
            if (const auto* literal = std::get_if<std::string_view>(&part)) {
                piece = *literal;
            } else if (const std::size_t group = std::get<std::size_t>(part); group < match.groups.size()) {
                piece = group_text(subject, match.groups[group]);
            }
            if (!append(piece)) return false;
        }
        copied = whole.end;
        return true;
    });
    if (stop == RegexStop::Deadline || too_long) return std::nullopt;
    if (!matched) return PhpValue(subject_value);
    if (!append(subject.substr(copied))) return std::nullopt;
    return PhpValue(PhpString(std::move(out)));
}

}  // namespace

BuiltinResult builtin_ereg_replace(Args args) { return ereg_replace(args, false); }
BuiltinResult builtin_eregi_replace(Args args) { return ereg_replace(args, true); }
BuiltinResult builtin_preg_match_all(Args args) { return preg_match_all(args); }
BuiltinResult builtin_preg_quote(Args args) { return preg_quote(args); }
BuiltinResult builtin_ereg(Args args) { return ereg(args); }

}  // namespace php_vm::builtins
