#include "php_vm/builtins/regex_engine.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <variant>

#include "php_vm/pattern_cache.hpp"
#include "php_vm/run_memory.hpp"
#include "php_vm/run_work.hpp"
#include "utils/text.hpp"

namespace php_vm::builtins {

namespace {

// An empty subject may have no data pointer, and RE2 reports a group that took no
// part by a null one: give every subject a real address.
re2::StringPiece piece_of(std::string_view subject) {
    static constexpr char EMPTY[1] = {};
    return subject.data() == nullptr ? re2::StringPiece(EMPTY, 0) : re2::StringPiece(subject.data(), subject.size());
}

bool deadline_reached(const Deadline& deadline) {
    return deadline && std::chrono::steady_clock::now() > *deadline;
}

// What one search costs beside the bytes it scans: the engine's set-up per call and
// the groups it fills, some hundreds of nanoseconds.
constexpr std::uint64_t SEARCH_UNITS = 256;
// What compiling costs per byte of pattern, beside the search units: parsing,
// simplifying and building the program.
constexpr std::uint64_t COMPILE_UNITS_PER_BYTE = 8;
// What building the program costs per instruction.
constexpr std::uint64_t COMPILE_UNITS_PER_INSTRUCTION = 64;

// A replacement parsed once per call: literal runs and group references.
using ReplacementPart = std::variant<std::string_view, std::size_t>;

bool is_group_name_byte(char c) { return utils::is_ascii_alnum(c) || c == '_'; }

std::optional<std::size_t> parse_index(std::string_view digits) {
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    std::size_t n = 0;
    for (const char c : digits) {
        if (!utils::is_ascii_digit(c)) return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

}  // namespace

GeneralRegex::GeneralRegex(std::unique_ptr<re2::RE2> re, bool bytes)
    : re_(std::move(re)), bytes_(bytes), program_size_(static_cast<std::size_t>(std::max(re_->ProgramSize(), 1))) {}
GeneralRegex::~GeneralRegex() = default;

GeneralRegex::Memory GeneralRegex::memory_of(std::string_view pattern) {
    // Measured peaks of the engine's parse: about 50 bytes a byte for "a|a|..." and
    // "a*a*...", 9 for a literal, 4 inside a class. A byte is taken to be in a class
    // only where the engine surely reads it so («\Q...\E» is literal text, a POSIX
    // class ends the count of its class early): what is not sure costs the most.
    constexpr std::size_t PER_BYTE = 64;
    constexpr std::size_t PER_CLASS_BYTE = 4;
    std::size_t outside = 0;
    std::size_t inside = 0;
    const std::size_t n = pattern.size();
    for (std::size_t i = 0; i < n;) {
        const char c = pattern[i];
        if (c == '\\') {
            if (i + 1 < n && pattern[i + 1] == 'Q') {
                const std::size_t end = pattern.find("\\E", i + 2);
                const std::size_t stop = end == std::string_view::npos ? n : end + 2;
                outside += stop - i;
                i = stop;
                continue;
            }
            outside += std::min<std::size_t>(2, n - i);
            i += 2;
            continue;
        }
        if (c != '[') {
            ++outside;
            ++i;
            continue;
        }
        // A class: a ']' right after the bracket (or "[^") is one of its members.
        std::size_t j = i + 1;
        if (j < n && pattern[j] == '^') ++j;
        if (j < n && pattern[j] == ']') ++j;
        while (j < n && pattern[j] != ']') j += pattern[j] == '\\' ? 2 : 1;
        const std::size_t end = std::min(j + 1, n);
        inside += end - i;
        i = end;
    }
    constexpr std::size_t KEPT_PER_LITERAL_BYTE = 4;  // a literal keeps its text as 4-byte runes
    const auto program = static_cast<std::size_t>(MAX_PROGRAM_BYTES);
    return {.compiling = program + PER_BYTE * outside + PER_CLASS_BYTE * inside,
            .kept = program + n + KEPT_PER_LITERAL_BYTE * outside};
}

std::shared_ptr<const GeneralRegex> GeneralRegex::compile(std::string_view pattern, RegexOptions options) {
    re2::RE2::Options re_options;
    re_options.set_encoding(options.bytes ? re2::RE2::Options::EncodingLatin1 : re2::RE2::Options::EncodingUTF8);
    re_options.set_case_sensitive(!options.caseless);
    re_options.set_dot_nl(options.dot_all);
    re_options.set_max_mem(MAX_PROGRAM_BYTES);
    // RE2 would print a bad pattern to standard error: the sandbox writes nothing.
    re_options.set_log_errors(false);
    // The engine compiles in one go: charged before it starts, so a run that has
    // stopped compiles nothing more.
    if (!run_work::charge(SEARCH_UNITS + COMPILE_UNITS_PER_BYTE * pattern.size())) return nullptr;
    // The memory it takes is looked for before it starts; a refusal is no reason to
    // end the run, which may well go on without this pattern.
    if (memory_of(pattern).compiling > run_memory::room()) return nullptr;
    auto re = std::make_unique<re2::RE2>(piece_of(pattern), re_options);
    if (!re->ok()) return nullptr;
    // A short pattern can stand for a long program ("(a|b){1000}"): building it is
    // charged by its size.
    (void)run_work::charge(COMPILE_UNITS_PER_INSTRUCTION * static_cast<std::uint64_t>(std::max(re->ProgramSize(), 0)));
    return std::shared_ptr<const GeneralRegex>(new GeneralRegex(std::move(re), options.bytes));
}

std::size_t GeneralRegex::group_count() const { return static_cast<std::size_t>(re_->NumberOfCapturingGroups()); }

std::optional<std::size_t> GeneralRegex::group_index(std::string_view name) const {
    const auto& named = re_->NamedCapturingGroups();
    const auto it = named.find(std::string(name));
    if (it == named.end()) return std::nullopt;
    return static_cast<std::size_t>(it->second);
}

std::optional<RegexMatch> GeneralRegex::find_at(std::string_view subject, std::size_t start) const {
    if (start > subject.size()) return std::nullopt;
    // The worst case: every instruction of the program at every byte.
    const std::uint64_t worst = program_size_ * (subject.size() - start);
    std::optional<std::chrono::steady_clock::time_point> started;
    if (worst >= UNTIMED_SEARCH_WORK) {
        if (!run_work::afford(worst * WORST_PER_INSTRUCTION_BYTE)) return std::nullopt;
        started = std::chrono::steady_clock::now();
    }
    // A timed search is charged at least what it took, a unit a nanosecond.
    const auto charge = [&](std::uint64_t units) {
        if (started) {
            const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - *started);
            units = std::max(units, static_cast<std::uint64_t>(took.count()));
        }
        (void)run_work::charge(units);
    };
    const re2::StringPiece text = piece_of(subject);
    std::vector<re2::StringPiece> groups(group_count() + 1);
    if (!re_->Match(text, start, text.size(), re2::RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) {
        // The search went to the end of the subject.
        charge(SEARCH_UNITS + (subject.size() - start));
        return std::nullopt;
    }
    // The search went to the end of the match; groups take one more pass over it.
    const auto match_end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    const std::size_t group_pass = groups.size() > 1 ? groups[0].size() : 0;
    charge(SEARCH_UNITS + (match_end - start) + group_pass);
    RegexMatch match;
    match.groups.reserve(groups.size());
    for (const auto& group : groups) {
        if (group.data() == nullptr) {
            match.groups.emplace_back();
        } else {
            const auto begin = static_cast<std::size_t>(group.data() - text.data());
            match.groups.push_back(RegexSpan{begin, begin + group.size()});
        }
    }
    return match;
}

RegexStop GeneralRegex::for_each_match(std::string_view subject, Deadline deadline,
                                       const std::function<bool(const RegexMatch&)>& on_match) const {
    std::size_t position = 0;
    while (position <= subject.size()) {
        if (run_work::stopped() || deadline_reached(deadline)) return RegexStop::Deadline;
        const auto match = find_at(subject, position);
        // The search's own work may have stopped the run.
        if (run_work::stopped()) return RegexStop::Deadline;
        if (!match) return RegexStop::Done;
        if (!on_match(*match)) return RegexStop::Stopped;
        const RegexSpan whole = match->whole();
        if (whole.end > whole.start) {
            position = whole.end;
            continue;
        }
        if (whole.end >= subject.size()) return RegexStop::Done;
        position = whole.end;
        if (bytes_) {
            ++position;
        } else {
            (void)utils::next_code_point(subject, position);
        }
    }
    return RegexStop::Done;
}

std::optional<std::vector<std::string_view>> GeneralRegex::split(std::string_view subject, std::size_t max_pieces,
                                                                 Deadline deadline) const {
    std::vector<std::string_view> pieces;
    std::size_t piece_start = 0;
    bool too_many = false;
    const auto stop = for_each_match(subject, deadline, [&](const RegexMatch& match) {
        // The last piece, after the final match, needs room too.
        if (pieces.size() + 1 >= max_pieces) {
            too_many = true;
            return false;
        }
        const RegexSpan whole = match.whole();
        pieces.push_back(subject.substr(piece_start, whole.start - piece_start));
        piece_start = whole.end;
        return true;
    });
    if (stop == RegexStop::Deadline || too_many || max_pieces == 0) return std::nullopt;
    pieces.push_back(subject.substr(piece_start));
    return pieces;
}

std::optional<std::string> GeneralRegex::replace_all(std::string_view subject, std::string_view replacement,
                                                     std::size_t max_len, Deadline deadline) const {
    std::vector<ReplacementPart> parts;
    std::size_t literal_start = 0;
    const auto flush_literal = [&](std::size_t end) {
        if (end > literal_start) parts.emplace_back(replacement.substr(literal_start, end - literal_start));
    };
    // A reference to a group this pattern lacks reads as empty.
    const std::size_t missing = group_count() + 1;
    // The next "}" at or after a position, found again only once passed: a replacement
    // of many unclosed "${" is read in one pass, not one pass per "${".
    std::size_t next_close = 0;
    if (!run_work::charge(replacement.size())) return std::nullopt;
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        if (replacement[i] != '$' || i + 1 >= replacement.size()) continue;
        const char next = replacement[i + 1];
        if (utils::is_ascii_digit(next)) {
            std::size_t end = i + 1;
            while (end < replacement.size() && utils::is_ascii_digit(replacement[end])) ++end;
            flush_literal(i);
            parts.emplace_back(parse_index(replacement.substr(i + 1, end - i - 1)).value_or(missing));
            literal_start = end;
            i = end - 1;
        } else if (next == '{') {
            if (next_close != std::string_view::npos && next_close < i + 2) next_close = replacement.find('}', i + 2);
            const std::size_t close = next_close;
            if (close == std::string_view::npos) continue;
            const auto name = replacement.substr(i + 2, close - i - 2);
            if (name.empty() || !std::all_of(name.begin(), name.end(), is_group_name_byte)) continue;
            flush_literal(i);
            auto index = parse_index(name);
            if (!index) index = group_index(name);
            parts.emplace_back(index.value_or(missing));
            literal_start = close + 1;
            i = close;
        }
    }
    flush_literal(replacement.size());

    std::string out;
    std::size_t copied = 0;
    bool too_long = false;
    const auto append = [&](std::string_view piece) {
        if (piece.size() > max_len - out.size()) {
            too_long = true;
            return false;
        }
        // A stop is seen at the next match.
        (void)run_work::charge(piece.size());
        out += piece;
        return true;
    };
    const auto stop = for_each_match(subject, deadline, [&](const RegexMatch& match) {
        // Every part is looked at, whether it adds bytes or not.
        (void)run_work::charge(parts.size());
        const RegexSpan whole = match.whole();
        if (!append(subject.substr(copied, whole.start - copied))) return false;
        for (const auto& part : parts) {
            std::string_view piece;
            if (const auto* literal = std::get_if<std::string_view>(&part)) {
                piece = *literal;
            } else {
                const std::size_t index = std::get<std::size_t>(part);
                if (index < match.groups.size() && match.groups[index])
                    piece = subject.substr(match.groups[index]->start,
                                           match.groups[index]->end - match.groups[index]->start);
            }
            if (!append(piece)) return false;
        }
        copied = whole.end;
        return true;
    });
    if (stop == RegexStop::Deadline || too_long) return std::nullopt;
    if (!append(subject.substr(copied))) return std::nullopt;
    return out;
}

namespace {

struct RegexCache {
    PatternCache<GeneralRegex> entries;
    std::string key;
};
static_assert(PatternCache<GeneralRegex>::MAX_ENTRIES == REGEX_CACHE_ENTRIES);

RegexCache& regex_cache() {
    thread_local RegexCache cache;
    return cache;
}

}  // namespace

std::shared_ptr<const GeneralRegex> cached_regex(std::string_view pattern, RegexOptions options) {
    auto& cache = regex_cache();
    // The options byte goes first, so no pattern's bytes can stand for another's flags.
    cache.key.clear();
    cache.key.push_back(static_cast<char>((options.caseless ? 1 : 0) | (options.dot_all ? 2 : 0) |
                                          (options.bytes ? 4 : 0)));
    cache.key.append(pattern);
    if (auto hit = cache.entries.find(cache.key)) return hit;
    const auto memory = GeneralRegex::memory_of(pattern);
    cache.entries.make_room(cache.key.size(), memory.compiling);
    auto compiled = GeneralRegex::compile(pattern, options);
    if (!compiled) return nullptr;
    (void)cache.entries.keep(cache.key, compiled, memory.kept);
    return compiled;
}

std::size_t regex_cache_size() { return regex_cache().entries.size(); }

namespace {

bool starts_group_name(char c) { return utils::is_ascii_alpha(c) || c == '_'; }

}  // namespace

std::string engine_group_names(std::string_view pattern) {
    if (pattern.find("(?<") == std::string_view::npos) return std::string(pattern);
    std::string out;
    out.reserve(pattern.size() + 8);
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            if (pattern[i + 1] == 'Q') {
                const auto end = pattern.find("\\E", i + 2);
                const std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
                out.append(pattern.substr(i, stop - i));
                i = stop - 1;
                continue;
            }
            out.append(pattern.substr(i, 2));
            ++i;
            continue;
        }
        if (in_class) {
            if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
                const auto end = pattern.find(":]", i + 2);
                if (end != std::string_view::npos) {
                    out.append(pattern.substr(i, end + 2 - i));
                    i = end + 1;
                    continue;
                }
            }
            in_class = c != ']';
            out.push_back(c);
            continue;
        }
        if (c == '[') {
            in_class = true;
            out.push_back(c);
            // A ']' first in the class, after an optional '^', is a member.
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') out.push_back(pattern[++i]);
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') out.push_back(pattern[++i]);
            continue;
        }
        if (c == '(' && pattern.substr(i, 3) == "(?<" && i + 3 < pattern.size() && starts_group_name(pattern[i + 3])) {
            out.append("(?P<");
            i += 2;
            continue;
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace php_vm::builtins
