// The string family of search, comparison and replacement.
#include <string.h>  // memmem, memrchr

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "php_vm/builtins/strings.hpp"
#include "php_vm/builtins/strings_search.hpp"
#include "php_vm/byte_set.hpp"
#include "php_vm/run_work.hpp"

namespace php_vm::builtins {

using value::PhpString;
using value::PhpValue;

namespace {

// What one search call, one replaced term or one match costs beside the bytes it
// scans or copies: the call's set-up, as an entry visited.
constexpr std::uint64_t SEARCH_CALL = run_work::ENTRY;

// Turns the search's npos into PHP's false. The callers deal with a stopped run first, since that
// is an empty optional and not a position.
PhpValue position_result(std::size_t pos) {
    if (pos == std::string_view::npos) return PhpValue::from_bool(false);
    return PhpValue::from_int(static_cast<std::int64_t>(pos));
}

// A copy of the bytes as a value, charged before it is made.
BuiltinResult charged_bytes(std::string_view bytes) {
    // Charging first means a stopped run does not pay for a long copy.
    if (!run_work::charge(bytes.size())) return std::nullopt;
    return PhpValue::from_bytes(bytes);
}

// Two kinds of failure must stay apart here: an empty optional from the search means that the run
// stopped and the call has no answer, while npos means that the needle is absent and the answer is
// false.
BuiltinResult strpos_impl(Args args, bool caseless) {
    if (args.size() < 2) return std::nullopt;
    const PhpString h = args[0].to_php_string();
    const PhpString n = args[1].to_php_string();
    const std::int64_t offset = args.size() > 2 ? args[2].to_int() : 0;
    if (n.is_empty() || offset < 0 || static_cast<std::uint64_t>(offset) > h.size())
        return PhpValue::from_bool(false);
    const auto pos = ChargedSearch(h.bytes(), n.bytes(), caseless).find(static_cast<std::size_t>(offset));
    if (!pos) return std::nullopt;
    return position_result(*pos);
}

// Leaves the backward search to ChargedSearch::rfind, which tries the last start positions first,
// so a needle near the end costs little even in a long string.
BuiltinResult strrpos_impl(Args args, bool caseless) {
    if (args.size() < 2) return std::nullopt;
    const PhpString h = args[0].to_php_string();
    const PhpString n = args[1].to_php_string();
    if (n.is_empty()) return PhpValue::from_bool(false);
    const auto pos = ChargedSearch(h.bytes(), n.bytes(), caseless).rfind();
    if (!pos) return std::nullopt;
    return position_result(*pos);
}

// Finds the first occurrence and answers either the part before it or the rest from it on. For
// "user@host" and "@" that is "@host", or "user" when the third argument is true. The
// case-insensitive form still answers the original bytes.
BuiltinResult strstr(Args args, bool caseless) {
    if (args.size() < 2) return std::nullopt;
    const PhpString h = args[0].to_php_string();
    const PhpString n = args[1].to_php_string();
    const bool before = args.size() > 2 && args[2].to_bool();
    if (n.is_empty()) return PhpValue::from_bool(false);
    const auto found = ChargedSearch(h.bytes(), n.bytes(), caseless).find(0);
    if (!found) return std::nullopt;
    const std::size_t pos = *found;
    if (pos == std::string_view::npos) return PhpValue::from_bool(false);
    if (before) return charged_bytes(h.bytes().substr(0, pos));
    // The occurrence is at the very start, so the result is the whole string and the value already
    // at hand serves without a charged copy.
    if (pos == 0) return PhpValue(h);
    return charged_bytes(h.bytes().substr(pos));
}

// Looks for one byte only: the low byte of an integer argument, or the first byte of the
// argument's string form. Answers the string from the last occurrence on.
BuiltinResult strrchr(Args args) {
    if (args.size() < 2) return std::nullopt;
    const PhpString h = args[0].to_php_string();
    char needle = 0;
    if (args[1].is_int()) {
        needle = static_cast<char>(static_cast<std::uint64_t>(args[1].int_value()) & 0xFF);
    } else {
        const PhpString n = args[1].to_php_string();
        if (n.is_empty()) return PhpValue::from_bool(false);
        needle = n.bytes()[0];
    }
    // From the end, a window at a time.
    const std::string_view b = h.bytes();
    // The windows can lie side by side without overlap because a single byte cannot straddle an
    // edge. Going from the end, the first window with a hit holds the last occurrence.
    for (std::size_t end = b.size(); end > 0;) {
        const std::size_t begin = end > WORK_WINDOW ? end - WORK_WINDOW : 0;
        if (!run_work::charge(end - begin)) return std::nullopt;
        const void* hit = ::memrchr(b.data() + begin, needle, end - begin);
        if (hit != nullptr) {
            // memrchr answers a pointer, and taking it from the start of the whole string rather
            // than of the window gives the position directly.
            const auto pos = static_cast<std::size_t>(static_cast<const char*>(hit) - b.data());
            return charged_bytes(b.substr(pos));
        }
        end = begin;
    }
    return PhpValue::from_bool(false);
}

BuiltinResult strtok(Args args) {
    const PhpString s = args[0].to_php_string();
    const PhpString tokens = args.size() > 1 ? args[1].to_php_string() : PhpString::from_latin1(" ");
    // A set, not find_first_of: that compares every byte with every token.
    const auto set = charged_byte_set(tokens.bytes());
    if (!set) return std::nullopt;
    const std::string_view b = s.bytes();
    std::size_t pos = std::string_view::npos;
    // `pos` doubles as the stop signal: the inner loop ends at the first hit, and the callback
    // then answers false to ask for no further window.
    const bool done = for_each_window(b.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end && pos == std::string_view::npos; ++i)
            if (set->contains(b[i])) pos = i;
        return pos == std::string_view::npos;
    });
    if (!done) return std::nullopt;
    if (pos == std::string_view::npos) return PhpValue(s);
    return charged_bytes(b.substr(0, pos));
}

// Where the needle has to stand for contains to answer true.
enum class Edge : unsigned char { Anywhere, Start, End };

BuiltinResult contains(Args args, Edge edge) {
    if (args.size() < 2) return std::nullopt;
    const PhpString h = args[0].to_php_string();
    const PhpString n = args[1].to_php_string();
    if (edge == Edge::Anywhere) {
        const auto pos = ChargedSearch(h.bytes(), n.bytes()).find(0);
        if (!pos) return std::nullopt;
        return PhpValue::from_bool(*pos != std::string_view::npos);
    }
    // A test at an edge compares at most the shorter of the two lengths, so it is charged for that
    // and not for the whole haystack.
    if (!run_work::charge(std::min(h.size(), n.size()))) return std::nullopt;
    if (edge == Edge::Start) return PhpValue::from_bool(h.bytes().starts_with(n.bytes()));
    return PhpValue::from_bool(h.bytes().ends_with(n.bytes()));
}

// Measures the leading run of bytes whose membership in the mask equals `in_mask`, which lets one
// loop serve strspn and strcspn. For "42abc" and the mask "0123456789" the first gives 2 and the
// second 0.
BuiltinResult span(Args args, bool in_mask) {
    if (args.size() < 2) return std::nullopt;
    const PhpString s = args[0].to_php_string();
    const PhpString mask = args[1].to_php_string();
    const auto member = charged_byte_set(mask.bytes());
    if (!member) return std::nullopt;
    std::size_t pos = 0;
    if (args.size() > 2) {
        const std::int64_t start = args[2].to_int();
        if (start > 0 && static_cast<std::uint64_t>(start) < s.size()) pos = static_cast<std::size_t>(start);
    }
    const std::string_view rest = s.bytes().substr(pos);
    // Declared outside the callback because it is the result: it is left on the first byte that
    // breaks the run, or on the end of the last window when none does. Empty input leaves it at 0.
    std::size_t n = 0;
    const bool done = for_each_window(rest.size(), [&](std::size_t begin, std::size_t end) {
        for (n = begin; n < end && member->contains(rest[n]) == in_mask; ++n) {}
        // Being short of the window's end means the run is broken, so no later window may be
        // looked at: it would overwrite n.
        return n == end;
    });
    if (!done) return std::nullopt;
    return PhpValue::from_int(static_cast<std::int64_t>(n));
}

// The n forms compare at most their third argument's count of bytes.
BuiltinResult strcmp_family(Args args, bool bounded, bool caseless) {
    if (args.size() < 2) return std::nullopt;
    const PhpString sa = args[0].to_php_string();
    const PhpString sb = args[1].to_php_string();
    std::string_view a = sa.bytes();
    std::string_view b = sb.bytes();
    if (bounded) {
        const std::int64_t n = args.size() > 2 ? args[2].to_int() : static_cast<std::int64_t>(a.size());
        if (n >= 0) {
            // Cutting both sides first makes the bounded forms ordinary comparisons: "abcdef" and
            // "abcxyz" with 3 both become "abc" and compare as equal. The cast to unsigned is
            // sound because n is not negative here.
            a = a.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), a.size())));
            b = b.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), b.size())));
        }
    }
    const auto c = charged_compare(a, b, caseless);
    if (!c) return std::nullopt;
    return PhpValue::from_int(*c);
}

BuiltinResult version_compare(Args args) {
    if (args.size() < 2) return std::nullopt;
    // The two temporary strings live until the end of this full expression, so the views into them
    // hold for the whole comparison.
    const auto compared = charged_compare(args[0].to_php_string().bytes(), args[1].to_php_string().bytes());
    if (!compared) return std::nullopt;
    const int c = *compared;
    if (args.size() < 3) return PhpValue::from_int(c);
    const PhpString op_string = args[2].to_php_string();
    const std::string_view op = op_string.bytes();
    if (op == "<" || op == "lt") return PhpValue::from_bool(c < 0);
    if (op == "<=" || op == "le") return PhpValue::from_bool(c <= 0);
    if (op == ">" || op == "gt") return PhpValue::from_bool(c > 0);
    if (op == ">=" || op == "ge") return PhpValue::from_bool(c >= 0);
    if (op == "==" || op == "eq") return PhpValue::from_bool(c == 0);
    if (op == "!=" || op == "ne") return PhpValue::from_bool(c != 0);
    return PhpValue::from_bool(false);
}

// Counts first and builds second. The count gives the exact size, so an overlong result is refused
// before any output is allocated and the buffer never has to grow.
BuiltinResult addslashes(Args args) {
    const PhpString s = args[0].to_php_string();
    const std::string_view b = s.bytes();
    std::uint64_t size = b.size();
    const bool counted = for_each_window(b.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const char c = b[i];
            // Each of the four special bytes grows by one, the zero byte included, since it turns
            // into a backslash and the digit 0. The build pass below has to escape the same four,
            // or the reserved size no longer fits.
            size += c == '\0' || c == '\'' || c == '"' || c == '\\' ? 1 : 0;
        }
    });
    if (!counted || size > vm_builtin_limits().max_string_len) return std::nullopt;
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    const bool built = for_each_window(b.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const char c = b[i];
            if (c == '\0') {
                out += "\\0";
                continue;
            }
            if (c == '\'' || c == '"' || c == '\\') out += '\\';
            out += c;
        }
    });
    if (!built) return std::nullopt;
    return string_result(std::move(out));
}

// Decodes the escapes from left to right. An escape takes at least two bytes and writes one, so
// the output cannot be longer than the input and the first reserve suffices.
BuiltinResult stripcslashes(Args args) {
    const PhpString s = args[0].to_php_string();
    const std::string_view b = s.bytes();
    std::string out;
    out.reserve(b.size());
    WalkCharge walk;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (!walk.at(i)) return std::nullopt;
        // A backslash that ends the string has nothing to escape and is kept as it is. The test
        // also guards the read of the next byte below.
        if (b[i] != '\\' || i + 1 == b.size()) {
            out += b[i];
            continue;
        }
        const char c = b[++i];
        switch (c) {
            case 'n': out += '\n'; continue;
            case 't': out += '\t'; continue;
            case 'r': out += '\r'; continue;
            case 'a': out += '\a'; continue;
            case 'v': out += '\v'; continue;
            case 'b': out += '\b'; continue;
            case 'f': out += '\f'; continue;
            case 'x':
                // One or two hex digits are taken: \x41 gives 4 * 16 + 1 = 65, the letter A, and
                // \x4g gives the byte 4 followed by g. The lookahead keeps `i` on the last byte
                // consumed, as the loop's own step expects.
                if (i + 1 < b.size() && hex_digit_value(b[i + 1]) >= 0) {
                    unsigned value = static_cast<unsigned>(hex_digit_value(b[++i]));
                    if (i + 1 < b.size() && hex_digit_value(b[i + 1]) >= 0)
                        value = value * 16 + static_cast<unsigned>(hex_digit_value(b[++i]));
                    out += static_cast<char>(value);
                    continue;
                }
                break;  // an 'x' without a hex digit is the letter itself
            default: break;
        }
        // Up to three octal digits from the one after the backslash, their value cut
        // to a byte ('\101' is 'A', '\400' the byte 0); any other byte stands for
        // itself, the backslash dropped.
        unsigned value = 0;
        std::size_t digits = 0;
        // `i` already stands on the byte after the backslash, so the first digit is read from
        // there and not from the one after it.
        while (digits < 3 && i < b.size() && b[i] >= '0' && b[i] <= '7') {
            value = value * 8 + static_cast<unsigned>(b[i++] - '0');
            ++digits;
        }
        if (digits == 0) {
            out += c;
        } else {
            out += static_cast<char>(value & 0xFF);
            // The digit loop leaves `i` one past the last digit and the for loop will step again,
            // so it goes back by one. Without this the byte after an octal escape would be lost.
            --i;
        }
    }
    return string_result(std::move(out));
}

// Builds a table from byte to its index in `from` and then rewrites a copy of the subject in
// place, so the length does not change and the cost per byte does not depend on how long `from`
// is.
BuiltinResult strtr_bytes(Args args) {
    const PhpString s = args[0].to_php_string();
    const PhpString from = args[1].to_php_string();
    const PhpString to = args[2].to_php_string();
    // The first place of a byte in `from` is the one that counts.
    std::array<std::size_t, 256> map;
    map.fill(std::string_view::npos);
    const bool mapped = for_each_window(from.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            if (map[from[i]] == std::string_view::npos) map[from[i]] = i;
    });
    if (!mapped || !run_work::charge(s.size())) return std::nullopt;
    std::string out(s.bytes());
    const bool done = for_each_window(out.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            const std::size_t i = map[static_cast<unsigned char>(out[k])];
            // One test covers two cases: a byte that is not in `from` has npos, and a byte of
            // `from` without a partner in a shorter `to` has an index past its end. With "abc" and
            // "xy" the byte c has index 2 and stays as it is.
            if (i < to.size()) out[k] = static_cast<char>(to[i]);
        }
    });
    if (!done) return std::nullopt;
    return string_result(std::move(out));
}

// An integer key takes part with its decimal digits, so the key 12 matches the text "12".
std::string key_bytes(const value::PhpArrayKey& key) {
    if (key.is_str()) return std::string(key.as_str().bytes());
    return std::to_string(key.as_int());
}

// The pairs grouped by key length, longest first; at each subject position only the
// groups that have a key starting with that byte are looked up, so the walk costs a few
// hash probes per position instead of one comparison per pair. A probe hashes as many
// bytes as its group's keys are long: the walk is charged by that work, not by
// position.
BuiltinResult strtr_pairs(const PhpString& subject, const value::PhpArray& pairs) {
    struct Group {
        std::size_t length = 0;
        // Lets a group be skipped without hashing when none of its keys starts with the subject's
        // current byte.
        std::array<bool, 256> first_byte{};
        // Keys and replacements are views into the two deques below, so moving a group when the
        // vector grows or is sorted copies no text and leaves the views valid.
        std::unordered_map<std::string_view, std::string_view> values;
    };
    // The bytes the groups' views point into; a deque never moves its elements. The
    // values are held, not copied: many keys may share one long value.
    std::deque<std::string> keys;
    std::deque<PhpString> values;
    std::vector<Group> groups;
    // The union of the groups' first bytes: most useful for text with few matches, where one test
    // replaces the walk over the groups.
    std::array<bool, 256> any_first_byte{};
    for (const auto& [key, val] : pairs.map()) {
        std::string k = key_bytes(key);
        // The number of groups is part of the charge because the search for the right group below
        // is linear.
        if (!run_work::charge_entries(1, k.size() + groups.size())) return std::nullopt;
        // An empty key would match at each position without moving on.
        if (k.empty()) continue;
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.length == k.size(); });
        if (group == groups.end()) {
            group = groups.insert(groups.end(), Group{});
            group->length = k.size();
        }
        const auto first = static_cast<unsigned char>(k[0]);
        // The first of two keys with the same bytes (1 and "1") wins, as in array order.
        if (group->values.contains(k)) continue;
        const std::string_view stored_key = keys.emplace_back(std::move(k));
        const std::string_view stored_value = values.emplace_back(val.to_php_string()).bytes();
        group->values.emplace(stored_key, stored_value);
        group->first_byte[first] = true;
        any_first_byte[first] = true;
    }
    if (groups.empty()) return PhpValue(subject);
    // Longest first makes the first hit the longest match. With the keys "h" and "hi" the text
    // "hi" is replaced as "hi". The iterators and references into `groups` taken above are no
    // longer used after this.
    std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.length > b.length; });

    const std::string_view s = subject.bytes();
    const std::uint64_t limit = vm_builtin_limits().max_string_len;
    // Work done since the last charge.
    std::uint64_t work = 0;
    std::string out;
    out.reserve(s.size());
    // The walk makes its next charge only after a full window of work, so this one lets a run that
    // has already stopped end before it starts.
    if (!run_work::charge(0)) return std::nullopt;
    for (std::size_t pos = 0; pos < s.size();) {
        if (work >= WORK_WINDOW) {
            if (!run_work::charge(work)) return std::nullopt;
            work = 0;
        }
        // Each position costs something even if no group is tried, so text without any match is
        // charged too.
        ++work;
        const auto byte = static_cast<unsigned char>(s[pos]);
        std::string_view replacement;
        std::size_t matched = 0;
        if (any_first_byte[byte]) {
            for (const Group& g : groups) {
                ++work;
                // Passes on instead of leaving the loop: the groups that follow are shorter and
                // may still fit into what is left of the subject.
                if (g.length > s.size() - pos || !g.first_byte[byte]) continue;
                work += g.length;
                const auto it = g.values.find(s.substr(pos, g.length));
                if (it != g.values.end()) {
                    replacement = it->second;
                    // The matched length is kept apart from the replacement because a replacement
                    // may be empty and still has to consume its key.
                    matched = g.length;
                    break;
                }
            }
        }
        if (matched > 0) {
            if (out.size() + replacement.size() > limit) return std::nullopt;
            if (!reserve_within(out, replacement.size(), limit)) return std::nullopt;
            out.append(replacement);
            work += replacement.size();
            // Moves past the key in the subject, while the replacement went to `out`. Replaced
            // text is therefore not looked at again: with "a" to "b" and "b" to "a" the text "ab"
            // becomes "ba".
            pos += matched;
        } else {
            if (out.size() + 1 > limit) return std::nullopt;
            if (!reserve_within(out, 1, limit)) return std::nullopt;
            out += s[pos++];
        }
    }
    return string_result(std::move(out));
}

// Copies what lies outside tags. A '<' opens a tag only before a letter, '/' or '?', so "1 < 2
// <b>x</b>" becomes "1 < 2 x".
BuiltinResult strip_tags_impl(Args args) {
    const PhpString s = args[0].to_php_string();
    const std::string_view b = s.bytes();
    std::string out;
    out.reserve(b.size());
    WalkCharge walk;
    for (std::size_t i = 0; i < b.size();) {
        if (!walk.at(i)) return std::nullopt;
        const char c = b[i];
        const bool opens = c == '<' && i + 1 < b.size() &&
                           ((b[i + 1] >= 'a' && b[i + 1] <= 'z') || (b[i + 1] >= 'A' && b[i + 1] <= 'Z') ||
                            b[i + 1] == '/' || b[i + 1] == '?');
        if (!opens) {
            out += c;
            ++i;
            continue;
        }
        const std::size_t close = b.find('>', i + 1);
        // An opened tag without a '>' drops the rest of the text. Ending here also keeps the work
        // linear, as a search that runs to the end without success happens at most once.
        if (close == std::string_view::npos) break;
        i = close + 1;
    }
    return string_result(std::move(out));
}

struct Replaced {
    // Complete unless `too_long` is set; in that case it may hold just a part and is not to be
    // used.
    std::string bytes;
    std::int64_t hits = 0;  // occurrences replaced
    // Set when the result would pass the limit and also when the memory for it is refused.
    bool too_long = false;
    bool expired = false;  // the run stopped: the rest was copied unreplaced
};

// Replaces every non-overlapping occurrence of `needle` in `subject` (compared with
// A-Z lowered when `caseless`) with `replacement`; the bytes not replaced keep their
// case. Too long past `limit` bytes. REQUIRES: 0 < needle.size() <= subject.size().
Replaced replace_all(std::string_view subject, std::string_view needle, std::string_view replacement,
                     bool caseless, std::uint64_t limit) {
    Replaced r;
    std::string& out = r.bytes;
    // With a replacement no longer than the needle the result cannot outgrow the subject, so one
    // reservation covers it. A longer replacement has no such bound, and the buffer then grows as
    // hits are found.
    if (replacement.size() <= needle.size()) {
        if (!memory_for_strings(subject.size())) {
            r.too_long = true;
            return r;
        }
        out.reserve(subject.size());
    }
    ChargedSearch search(subject, needle, caseless);
    std::size_t pos = 0;
    // The subtraction relies on the precondition and would wrap for a needle longer than the
    // subject. "aaa" with "aa" replaced by "b" has a hit at 0, moves to 2, and 2 <= 1 ends the
    // loop; the tail "a" makes it "ba" with one hit.
    while (pos <= subject.size() - needle.size()) {
        const auto found = search.find(pos);
        if (!found) {
            r.expired = true;
            // Leaves the loop rather than the function, so the tail is still appended and the text
            // stays whole.
            break;
        }
        const std::size_t hit = *found;
        if (hit == std::string_view::npos) break;
        // The untouched stretch before the hit and the replacement are tested as one step, before
        // either is written.
        const std::size_t added = hit - pos + replacement.size();
        if (out.size() + added > limit) {
            r.too_long = true;
            return r;
        }
        if (!reserve_within(out, added, limit)) {
            r.too_long = true;
            return r;
        }
        // The copy is charged; the next search sees a stop.
        (void)run_work::charge(added);
        out.append(subject.substr(pos, hit - pos));
        out.append(replacement);
        ++r.hits;
        pos = hit + needle.size();
    }
    // The tail needs its own test, as the loop looked only at what it appended up to the last hit.
    if (out.size() + (subject.size() - pos) > limit) {
        r.too_long = true;
        return r;
    }
    if (!reserve_within(out, subject.size() - pos, limit)) {
        r.too_long = true;
        return r;
    }
    (void)run_work::charge(subject.size() - pos);
    out.append(subject.substr(pos));
    return r;
}

// The (search, replacement) pairs of one str_replace call, in order: every value of
// a search array with the value at the same position of a replacement array (the
// empty string past its end) or with the one replacement string; a search string
// with the replacement's string form (an array's is "Array").
std::vector<std::pair<PhpString, PhpString>> str_replace_pairs(const PhpValue& search, const PhpValue& replace) {
    // The strings are converted once here and then used for each subject, so an array of subjects
    // does not repeat the conversions.
    std::vector<std::pair<PhpString, PhpString>> pairs;
    if (!search.is_array()) {
        pairs.emplace_back(search.to_php_string(), replace.to_php_string());
        return pairs;
    }
    const value::ArrayMap* replacements = replace.is_array() ? &replace.array().map() : nullptr;
    const PhpString scalar = replacements ? PhpString() : replace.to_php_string();
    pairs.reserve(search.array().size());
    std::size_t i = 0;
    for (const auto& [key, term] : search.array().map()) {
        (void)run_work::charge(SEARCH_CALL);
        PhpString replacement = scalar;
        // Pairs by position and not by key: the counter `i` runs along with the search array,
        // whatever keys either array has.
        if (replacements)
            replacement = i < replacements->size() ? replacements->entry_at(i).second.to_php_string() : PhpString();
        pairs.emplace_back(term.to_php_string(), std::move(replacement));
        ++i;
    }
    return pairs;
}

// Every pair replaced in turn in one subject, each in the result of the one before,
// the replacements counted into `count`. An empty search is passed over. Once the
// run has stopped the case-sensitive form answers the text as it stands and the
// caseless one nothing; nothing either when the text would pass the string-length
// limit.
std::optional<std::string> str_replace_in_subject(std::string_view subject,
                                                  const std::vector<std::pair<PhpString, PhpString>>& pairs,
                                                  bool caseless, std::uint64_t limit, std::int64_t& count) {
    // The copy of the subject is asked for and charged even if no pair matches, since the text is
    // held in full before the first pair runs.
    if (!memory_for_strings(subject.size())) return std::nullopt;
    (void)run_work::charge(subject.size());
    std::string text(subject);
    // With the pairs "a" to "b" and "b" to "c" the text "ab" turns into "bb" and then "cc", and
    // the count is 1 + 2 = 3.
    for (const auto& [search, replacement] : pairs) {
        if (!run_work::charge(SEARCH_CALL)) {
            if (caseless) return std::nullopt;
            break;
        }
        // A search longer than the text finds nothing: no copy for it.
        if (search.is_empty() || search.size() > text.size()) continue;
        Replaced r = replace_all(text, search.bytes(), replacement.bytes(), caseless, limit);
        // Tested before the count and the text are taken over, because an overlong result holds
        // only a part of the text.
        if (r.too_long || (caseless && r.expired)) return std::nullopt;
        count += r.hits;
        text = std::move(r.bytes);
    }
    return text;
}

}  // namespace

// Runs the same pairs over one subject or over each entry of an array, whose keys and order carry
// over to the result. `count` may be null; it is written only when the whole call succeeds and
// sums the hits over all entries. `max_len` takes the place of the usual string-length limit when
// given.
BuiltinResult str_replace_values(const PhpValue& search, const PhpValue& replace, const PhpValue& subject,
                                 bool caseless, std::int64_t* count, std::optional<std::uint64_t> max_len) {
    const std::uint64_t limit = max_len.value_or(vm_builtin_limits().max_string_len);
    const auto pairs = str_replace_pairs(search, replace);
    std::int64_t replaced = 0;
    if (!subject.is_array()) {
        auto out = str_replace_in_subject(subject.to_php_string().bytes(), pairs, caseless, limit, replaced);
        if (!out) return std::nullopt;
        if (count) *count = replaced;
        return string_result(std::move(*out));
    }
    const value::ArrayMap& subjects = subject.array().map();
    // Covers the result's entries; each replaced string asks for its own memory later.
    if (!memory_for_array(subjects.size())) return std::nullopt;
    value::PhpArray result;
    value::ArrayMap& out = result.as_mut_map();
    out.reserve(subjects.size());
    for (const auto& [key, entry] : subjects) {
        // A stopped run makes no more copies: it ends at its next step.
        if (run_work::stopped()) return std::nullopt;
        // Arrays and objects inside are kept as they are.
        if (entry.is_array() || entry.is_object() || entry.is_closure()) {
            out.insert(key, entry);
            continue;
        }
        auto replaced_entry = str_replace_in_subject(entry.to_php_string().bytes(), pairs, caseless, limit, replaced);
        if (!replaced_entry) return std::nullopt;
        out.insert(key, string_result(std::move(*replaced_entry)));
    }
    if (count) *count = replaced;
    return PhpValue(std::move(result));
}

// The needle is lowered once here, while the haystack is lowered a window at a time by the
// searches, so a hit near the start does not pay for the whole text. Callers keep the haystack
// alive as long as they search.
ChargedSearch::ChargedSearch(std::string_view haystack, std::string_view needle, bool caseless)
    : haystack_(haystack), needle_(needle), caseless_(caseless) {
    if (!caseless_) return;
    folded_needle_ = ascii_lower(needle);
    needle_ = folded_needle_;
    // A stop is seen by the first search.
    (void)run_work::charge(needle.size());
}

// Searches window by window from `from`, charging for the bytes scanned. An empty optional means
// that the run stopped, npos that there is no occurrence. Callers that want several hits keep the
// object and call again with a later start, which lets the caseless form use its lowered window
// again.
std::optional<std::size_t> ChargedSearch::find(std::size_t from) {
    const std::size_t size = haystack_.size();
    const std::size_t n = needle_.size();
    if (from > size) return std::string_view::npos;
    // An empty needle matches where the search starts, the end of the haystack included.
    if (n == 0) return from;
    // A window holds a span of start positions and the needle's length after them: at
    // least a needle long, so that the search's set-up per window stays within the
    // bytes it scans.
    const std::size_t span = std::max(WORK_WINDOW, n);
    std::size_t pos = from;
    // `pos` does not pass `size`, so the subtraction cannot wrap. The loop ends when the needle no
    // longer fits.
    while (n <= size - pos) {
        std::string_view window = haystack_;  // searched from `pos - base`
        std::size_t base = 0;
        if (caseless_) {
            // The kept window serves if it begins at or before `pos` and holds at least one
            // needle's length from there. Without this reuse, many close hits would each lower a
            // full window again.
            if (pos < window_begin_ || window_begin_ + window_.size() < pos + n) {
                // The n - 1 bytes after the last start position let a match that begins there be
                // seen whole.
                const std::size_t end = std::min(size, pos + span + n - 1);
                window_.resize(end - pos);
                const bool folded = for_each_window(end - pos, [&](std::size_t begin, std::size_t stop) {
                    for (std::size_t i = begin; i < stop; ++i) {
                        const char c = haystack_[pos + i];
                        window_[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c;
                    }
                });
                if (!folded) {
                    // Half folded: no window to reuse.
                    window_.clear();
                    return std::nullopt;
                }
                window_begin_ = pos;
            }
            window = window_;
            base = window_begin_;
        } else {
            // The case-sensitive window begins at 0 and is just a view, so `base` stays 0 and only
            // its end moves along.
            window = haystack_.substr(0, std::min(size, pos + span + n - 1));
        }
        const std::size_t hit = find_bytes(window, needle_, pos - base);
        // A hit is charged up to its own end and not for the rest of the window, so many hits in
        // one window together cost about one pass over it.
        const std::size_t scanned_to = hit == std::string_view::npos ? window.size() : hit + n;
        if (!run_work::charge(SEARCH_CALL + (scanned_to - (pos - base)))) return std::nullopt;
        // The hit is counted within the window; adding the base turns it into a position in the
        // haystack.
        if (hit != std::string_view::npos) return base + hit;
        if (base + window.size() == size) break;
        // Goes on with the first start whose needle did not fit. With a needle of 3 and a window
        // ending at 100 the last start tried was 97, and the next is 100 - 3 + 1 = 98, so none is
        // skipped or tried twice.
        pos = base + window.size() - n + 1;
    }
    return std::string_view::npos;
}

// Works through the start positions from the last to the first, one reversed window at a time, and
// answers like find: empty for a stopped run, npos for no occurrence. An empty needle gives npos
// here, unlike in find.
std::optional<std::size_t> ChargedSearch::rfind() {
    const std::size_t size = haystack_.size();
    const std::size_t n = needle_.size();
    if (n == 0 || n > size) return std::string_view::npos;
    // The last occurrence in a window is the first one of the reversed needle in the
    // reversed window: one linear search per window instead of a backward scan.
    if (reversed_needle_.empty()) reversed_needle_.assign(needle_.rbegin(), needle_.rend());
    const std::size_t span = std::max(WORK_WINDOW, n);
    // The start positions still to try are [0, top].
    std::size_t top = size - n;
    while (true) {
        // Compares before subtracting, as the unsigned difference would wrap near the start of the
        // haystack.
        const std::size_t low = top >= span - 1 ? top - (span - 1) : 0;
        const std::size_t end = top + n;
        reversed_window_.resize(end - low);
        const bool copied = for_each_window(end - low, [&](std::size_t begin, std::size_t stop) {
            for (std::size_t k = begin; k < stop; ++k) {
                const char c = haystack_[end - 1 - k];
                reversed_window_[k] = caseless_ && c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c;
            }
        });
        if (!copied || !run_work::charge(SEARCH_CALL + (end - low))) return std::nullopt;
        const std::size_t hit = find_bytes(reversed_window_, reversed_needle_);
        // A reversed hit at k is an occurrence that ends k bytes before `end`, so it starts at top
        // - k. In "abcabc" with "ab" the top is 4, the reversed needle "ba" is found at 1 in
        // "cbacba", and the answer is 3.
        if (hit != std::string_view::npos) return top - hit;
        if (low == 0) return std::string_view::npos;
        // The next window holds starts below `low` but still reaches n - 1 bytes into this one, so
        // an occurrence across the edge is not missed.
        top = low - 1;
    }
}

// Repeated bytes in the list just set the same mark again. The index goes through unsigned char
// because a plain char may be negative for bytes from 128 on.
std::optional<ByteSet> charged_byte_set(std::string_view list) {
    ByteSet set{std::string_view()};
    const bool done = for_each_window(list.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) set.member[static_cast<unsigned char>(list[i])] = true;
    });
    if (!done) return std::nullopt;
    return set;
}

// Answers exactly -1, 0 or 1, in the order of unsigned bytes. Charging per window means that two
// long strings differing early cost one window and not their full length.
std::optional<int> charged_compare(std::string_view a, std::string_view b, bool caseless) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t begin = 0; begin < common; begin += WORK_WINDOW) {
        const std::size_t length = std::min(WORK_WINDOW, common - begin);
        if (!run_work::charge(length)) return std::nullopt;
        if (!caseless) {
            const int c = std::memcmp(a.data() + begin, b.data() + begin, length);
            // memcmp promises only the sign of its result, so it is brought to -1 or 1 here.
            if (c != 0) return c < 0 ? -1 : 1;
            continue;
        }
        for (std::size_t i = begin; i < begin + length; ++i) {
            auto x = static_cast<unsigned char>(a[i]);
            auto y = static_cast<unsigned char>(b[i]);
            if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 0x20);
            if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 0x20);
            if (x != y) return x < y ? -1 : 1;
        }
    }
    // Reached when the common part is equal; the shorter string then comes first, so "abc" against
    // "abcd" gives -1.
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The answer counts from the start of the haystack and not from `from`. Nothing is charged here: a
// caller that needs the work counted does it itself, as ChargedSearch::find does.
std::size_t find_bytes(std::string_view haystack, std::string_view needle, std::size_t from) noexcept {
    if (from > haystack.size()) return std::string_view::npos;
    if (needle.empty()) return from;
    // glibc's memmem is linear (two-way for long needles).
    const void* hit = ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
    if (!hit) return std::string_view::npos;
    return static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data());
}

std::size_t rfind_bytes(std::string_view haystack, std::string_view needle) {
    if (needle.empty() || needle.size() > haystack.size()) return std::string_view::npos;
    // For a single byte a plain backward scan is already linear, so the two reversed copies are
    // spared.
    if (needle.size() == 1) return haystack.rfind(needle[0]);
    // The last occurrence is the first one of the reversed needle in the reversed
    // haystack: one linear search instead of a quadratic backward scan.
    const std::string rh(haystack.rbegin(), haystack.rend());
    const std::string rn(needle.rbegin(), needle.rend());
    const std::size_t pos = find_bytes(rh, rn);
    if (pos == std::string_view::npos) return pos;
    // Turns the reversed position back: "ab" in "abcab" is found at 0 of "bacba", and 5 - 0 - 2 =
    // 3.
    return haystack.size() - pos - needle.size();
}

// Makes room for `extra` more bytes, growing by doubling so that many small appends stay linear
// overall. False means that the memory was refused, with `out` unchanged. The limit shapes only
// the spare room: if the needed size is already past it, that size is still reserved, so callers
// test the length themselves.
bool reserve_within(std::string& out, std::size_t extra, std::uint64_t limit) {
    const std::size_t needed = out.size() + extra;
    if (needed <= out.capacity()) return true;
    const std::uint64_t doubled = std::max<std::uint64_t>(needed, std::uint64_t{out.capacity()} * 2);
    // With a capacity of 100, 110 bytes needed and a limit of 150, doubling gives 200 and the
    // target is 150. With a limit of 1000 it is 200.
    const auto target = static_cast<std::size_t>(std::min(doubled, std::max<std::uint64_t>(limit, needed)));
    // Both buffers exist while the bytes are moved, so both are asked for.
    if (!run_memory::allow(run_memory::string_heap(target) + run_memory::string_heap(out.capacity()))) return false;
    if (target >= std::uint64_t{out.capacity()} * 2) {
        out.reserve(target);
        return true;
    }
    // libstdc++ rounds a smaller growth up to twice the capacity, which would pass the
    // limit: move to a buffer of exactly the target instead.
    std::string bigger;
    bigger.reserve(target);
    bigger.append(out);
    out.swap(bigger);
    return true;
}

// Asks for the handles and the bytes of `count` strings at once. For several strings just their
// total length is known, so string_heap(1) is added for each on top of the bytes.
bool memory_for_strings(std::size_t total_bytes, std::size_t count) {
    const std::size_t handles = count * value::PhpString::storage_bytes_for(0);
    const std::size_t heap = count == 1 ? run_memory::string_heap(total_bytes)
                                        : total_bytes + count * run_memory::string_heap(1);
    return run_memory::allow(handles + heap);
}

bool memory_for_array(std::size_t entries) { return run_memory::allow(value::ArrayMap::storage_bytes_for(entries)); }

// Changes A to Z alone, whatever the locale, so other bytes, those of UTF-8 sequences included,
// pass through and the length stays the same.
std::string ascii_lower(std::string_view bytes) {
    std::string out(bytes);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    return out;
}

std::optional<std::string> bytes_replace(std::string_view haystack, std::string_view needle,
                                         std::string_view replacement) {
    // These two cases have nothing to replace and would break replace_all's precondition, so they
    // answer a plain copy.
    if (needle.empty() || needle.size() > haystack.size()) {
        (void)run_work::charge(haystack.size());
        return std::string(haystack);
    }
    Replaced r = replace_all(haystack, needle, replacement, false, vm_builtin_limits().max_string_len);
    if (r.too_long) return std::nullopt;
    return std::move(r.bytes);
}

BuiltinResult builtin_strpos(Args args) { return strpos_impl(args, false); }
BuiltinResult builtin_stripos(Args args) { return strpos_impl(args, true); }
BuiltinResult builtin_strrpos(Args args) { return strrpos_impl(args, false); }
BuiltinResult builtin_strripos(Args args) { return strrpos_impl(args, true); }

// Three arguments map single bytes, two replace whole keys from an array. Two arguments with
// something else than an array are not handled.
BuiltinResult builtin_strtr(Args args) {
    if (args.size() < 2) return std::nullopt;
    if (args.size() >= 3) return strtr_bytes(args);
    if (!args[1].is_array()) return std::nullopt;
    return strtr_pairs(args[0].to_php_string(), args[1].array());
}

BuiltinResult builtin_substr_count(Args args) {
    if (args.size() < 2) return std::nullopt;
    const PhpString h = args[0].to_php_string();
    const PhpString n = args[1].to_php_string();
    if (n.is_empty()) return std::nullopt;
    // One object for all rounds; its charges add up over the hits.
    ChargedSearch search(h.bytes(), n.bytes());
    std::int64_t count = 0;
    for (std::size_t from = 0;;) {
        const auto pos = search.find(from);
        if (!pos) return std::nullopt;
        if (*pos == std::string_view::npos) break;
        ++count;
        // Steps over the whole occurrence, so overlapping ones are not counted: "aaa" holds "aa"
        // once. As the needle is not empty, each hit moves the start forward and the loop ends.
        from = *pos + n.size();
    }
    return PhpValue::from_int(count);
}

BuiltinResult builtin_str_replace(Args args) {
    if (args.size() < 3) return PhpValue::from_bool(false);
    return str_replace_values(args[0], args[1], args[2], false);
}

BuiltinResult builtin_str_ireplace(Args args) {
    if (args.size() < 3) return std::nullopt;
    return str_replace_values(args[0], args[1], args[2], true);
}

BuiltinResult builtin_substr_replace(Args args) {
    if (args.size() < 3) return std::nullopt;
    const PhpString s = args[0].to_php_string();
    const PhpString replacement = args[1].to_php_string();
    std::optional<std::int64_t> length;
    if (args.size() > 3) length = args[3].to_int();
    const ByteRange r = substr_range(s.size(), args[2].to_int(), length);
    // The subtraction comes first and stays within the string's size. Replacing the range from 0
    // to 1 of "Hello" with "J" gives 5 - 1 + 1 = 5 bytes, "Jello".
    const std::uint64_t size = s.size() - (r.end - r.start) + replacement.size();
    if (size > vm_builtin_limits().max_string_len) return std::nullopt;
    if (!run_work::charge(size)) return std::nullopt;
    std::string out;
    out.reserve(size);
    out.append(s.bytes().substr(0, r.start));
    out.append(replacement.bytes());
    out.append(s.bytes().substr(r.end));
    return string_result(std::move(out));
}

// Builds a table of the bytes to escape from the list, counts the exact output size and then
// writes it. The count and the build must classify each byte alike, because the limit is tested on
// the count alone.
BuiltinResult builtin_addcslashes(Args args) {
    if (args.size() < 2) return std::nullopt;
    const PhpString s = args[0].to_php_string();
    const PhpString list_string = args[1].to_php_string();
    const std::string_view list = list_string.bytes();
    std::array<bool, 256> member{};
    WalkCharge walk;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!walk.at(i)) return std::nullopt;
        const auto c = static_cast<unsigned char>(list[i]);
        // A range takes four bytes of the list, so the lookahead demands all of them. Dots that do
        // not form a whole range are ordinary members.
        if (i + 3 < list.size() && list[i + 1] == '.' && list[i + 2] == '.') {
            // A reversed range ("z..a") means the same bytes as its forward form.
            const auto other = static_cast<unsigned char>(list[i + 3]);
            // `x` is wider than a byte, so a range that ends at 255 lets it reach 256 and stop
            // instead of wrapping to 0.
            for (unsigned x = std::min(c, other); x <= std::max(c, other); ++x) member[x] = true;
            // Three bytes are skipped here and the loop's own step takes the fourth.
            i += 3;
            continue;
        }
        member[c] = true;
    }
    static constexpr std::string_view LETTERS = "abtnvfr";  // the bytes 7 to 13
    const std::string_view b = s.bytes();
    std::uint64_t size = 0;
    const bool counted = for_each_window(b.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const auto c = static_cast<unsigned char>(b[i]);
            // A byte outside the list stays 1 byte, a letter escape or an escaped plain byte takes
            // 2, and an octal escape takes 4: the backslash and three digits.
            size += !member[c] ? 1 : (c >= 7 && c <= 13) || (c >= 32 && c != 127) ? 2 : 4;
        }
    });
    if (!counted || size > vm_builtin_limits().max_string_len) return std::nullopt;
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    const bool built = for_each_window(b.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const char ch = b[i];
            const auto c = static_cast<unsigned char>(ch);
            if (!member[c]) {
                out += ch;
                continue;
            }
            out += '\\';
            if (c >= 7 && c <= 13) {
                // The offset from 7 picks the letter, so a line feed, byte 10, takes index 3 and
                // becomes a backslash and n.
                out += LETTERS[c - 7];
            } else if (c < 32 || c == 127) {
                // Three digits in full, the highest first: byte 127 gives 1, 7 and 7, and byte 1
                // gives 0, 0 and 1. The fixed width keeps a digit that follows in the text from
                // being read as part of the escape.
                out += static_cast<char>('0' + (c >> 6));
                out += static_cast<char>('0' + ((c >> 3) & 7));
                out += static_cast<char>('0' + (c & 7));
            } else {
                out += ch;
            }
        }
    });
    if (!built) return std::nullopt;
    return string_result(std::move(out));
}

BuiltinResult builtin_strip_tags(Args args) {
    if (args.empty()) return std::nullopt;
    return strip_tags_impl(args);
}

BuiltinResult builtin_strstr(Args args) { return strstr(args, false); }
BuiltinResult builtin_stristr(Args args) { return strstr(args, true); }
BuiltinResult builtin_strrchr(Args args) { return strrchr(args); }
BuiltinResult builtin_str_contains(Args args) { return contains(args, Edge::Anywhere); }
BuiltinResult builtin_str_starts_with(Args args) { return contains(args, Edge::Start); }
BuiltinResult builtin_str_ends_with(Args args) { return contains(args, Edge::End); }
BuiltinResult builtin_strspn(Args args) { return span(args, true); }
BuiltinResult builtin_strcspn(Args args) { return span(args, false); }
BuiltinResult builtin_strcmp(Args args) { return strcmp_family(args, false, false); }
BuiltinResult builtin_strncmp(Args args) { return strcmp_family(args, true, false); }
BuiltinResult builtin_strcasecmp(Args args) { return strcmp_family(args, false, true); }
BuiltinResult builtin_strncasecmp(Args args) { return strcmp_family(args, true, true); }
BuiltinResult builtin_version_compare(Args args) { return version_compare(args); }
// Each of these needs its subject.
BuiltinResult builtin_strtok(Args args) { return args.empty() ? std::nullopt : strtok(args); }
BuiltinResult builtin_addslashes(Args args) { return args.empty() ? std::nullopt : addslashes(args); }
BuiltinResult builtin_stripcslashes(Args args) { return args.empty() ? std::nullopt : stripcslashes(args); }

}  // namespace php_vm::builtins
