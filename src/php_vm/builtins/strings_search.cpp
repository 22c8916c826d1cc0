// The string family of search, comparison and replacement.
#include <string.h>  // memmem

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "php_vm/builtins/families.hpp"
#include "php_vm/builtins/strings.hpp"

namespace php_vm::builtins {

using value::PhpString;
using value::PhpValue;

namespace {

// Replacement loops read the clock at most once per this many subject positions.
constexpr std::size_t CLOCK_STRIDE = 4096;

PhpValue position_result(std::size_t pos) {
    if (pos == std::string_view::npos) return PhpValue::from_bool(false);
    return PhpValue::from_int(static_cast<std::int64_t>(pos));
}

// Tells when a walk over a subject has passed the next clock reading.
class ClockStride {
public:
    // Whether the deadline has passed, read only when `pos` entered a new stride.
    bool expired_at(std::size_t pos) {
        if (pos < next_) return false;
        next_ = (pos / CLOCK_STRIDE + 1) * CLOCK_STRIDE;
        return deadline_passed();
    }

private:
    std::size_t next_ = 0;
};

BuiltinResult strpos_impl(Args args, bool caseless) {
    if (args.size() < 2) return std::nullopt;
    const PhpString h = args[0].to_php_string();
    const PhpString n = args[1].to_php_string();
    const std::int64_t offset = args.size() > 2 ? args[2].to_int() : 0;
    if (n.is_empty() || offset < 0 || static_cast<std::uint64_t>(offset) > h.size())
        return PhpValue::from_bool(false);
    const auto from = static_cast<std::size_t>(offset);
    if (!caseless) return position_result(find_bytes(h.bytes(), n.bytes(), from));
    return position_result(find_bytes(ascii_lower(h.bytes()), ascii_lower(n.bytes()), from));
}

BuiltinResult strrpos_impl(Args args, bool caseless) {
    if (args.size() < 2) return std::nullopt;
    const PhpString h = args[0].to_php_string();
    const PhpString n = args[1].to_php_string();
    if (n.is_empty()) return PhpValue::from_bool(false);
    if (!caseless) return position_result(rfind_bytes(h.bytes(), n.bytes()));
    return position_result(rfind_bytes(ascii_lower(h.bytes()), ascii_lower(n.bytes())));
}

BuiltinResult strstr(Args args, bool caseless) {
    if (args.size() < 2) return std::nullopt;
    const PhpString h = args[0].to_php_string();
    const PhpString n = args[1].to_php_string();
    const bool before = args.size() > 2 && args[2].to_bool();
    if (n.is_empty()) return PhpValue::from_bool(false);
    const std::size_t pos = caseless ? find_bytes(ascii_lower(h.bytes()), ascii_lower(n.bytes()))
                                     : find_bytes(h.bytes(), n.bytes());
    if (pos == std::string_view::npos) return PhpValue::from_bool(false);
    if (before) return PhpValue::from_bytes(h.bytes().substr(0, pos));
    if (pos == 0) return PhpValue(h);
    return PhpValue::from_bytes(h.bytes().substr(pos));
}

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
    const std::size_t pos = h.bytes().rfind(needle);
    if (pos == std::string_view::npos) return PhpValue::from_bool(false);
    return PhpValue::from_bytes(h.bytes().substr(pos));
}

BuiltinResult strtok(Args args) {
    const PhpString s = args[0].to_php_string();
    const PhpString tokens = args.size() > 1 ? args[1].to_php_string() : PhpString::from_latin1(" ");
    const std::size_t pos = s.bytes().find_first_of(tokens.bytes());
    if (pos == std::string_view::npos) return PhpValue(s);
    return PhpValue::from_bytes(s.bytes().substr(0, pos));
}

enum class Edge : unsigned char { Anywhere, Start, End };

BuiltinResult contains(Args args, Edge edge) {
    if (args.size() < 2) return std::nullopt;
    const PhpString h = args[0].to_php_string();
    const PhpString n = args[1].to_php_string();
    switch (edge) {
        case Edge::Anywhere: return PhpValue::from_bool(find_bytes(h.bytes(), n.bytes()) != std::string_view::npos);
        case Edge::Start: return PhpValue::from_bool(h.bytes().starts_with(n.bytes()));
        case Edge::End: return PhpValue::from_bool(h.bytes().ends_with(n.bytes()));
    }
    return std::nullopt;
}

BuiltinResult span(Args args, bool in_mask) {
    if (args.size() < 2) return std::nullopt;
    const PhpString s = args[0].to_php_string();
    const PhpString mask = args[1].to_php_string();
    std::array<bool, 256> member{};
    for (const char c : mask.bytes()) member[static_cast<unsigned char>(c)] = true;
    std::size_t pos = 0;
    if (args.size() > 2) {
        const std::int64_t start = args[2].to_int();
        if (start > 0 && static_cast<std::uint64_t>(start) < s.size()) pos = static_cast<std::size_t>(start);
    }
    std::size_t n = 0;
    for (; pos + n < s.size() && member[s[pos + n]] == in_mask; ++n) {}
    return PhpValue::from_int(static_cast<std::int64_t>(n));
}

int compare_bytes(std::string_view a, std::string_view b) {
    const int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

BuiltinResult strcmp_family(std::string_view name, Args args, bool caseless) {
    if (args.size() < 2) return std::nullopt;
    const PhpString sa = args[0].to_php_string();
    const PhpString sb = args[1].to_php_string();
    std::string_view a = sa.bytes();
    std::string_view b = sb.bytes();
    const bool bounded = name == "strncmp" || name == "strncasecmp";
    if (bounded) {
        const std::int64_t n = args.size() > 2 ? args[2].to_int() : static_cast<std::int64_t>(a.size());
        if (n >= 0) {
            a = a.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), a.size())));
            b = b.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), b.size())));
        }
    }
    if (!caseless) return PhpValue::from_int(compare_bytes(a, b));
    return PhpValue::from_int(compare_bytes(ascii_lower(a), ascii_lower(b)));
}

BuiltinResult version_compare(Args args) {
    if (args.size() < 2) return std::nullopt;
    const int c = compare_bytes(args[0].to_php_string().bytes(), args[1].to_php_string().bytes());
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

BuiltinResult addslashes(Args args) {
    const PhpString s = args[0].to_php_string();
    std::uint64_t size = s.size();
    for (const char c : s.bytes()) size += c == '\0' || c == '\'' || c == '"' || c == '\\' ? 1 : 0;
    if (size > vm_builtin_limits().max_string_len) return std::nullopt;
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    for (const char c : s.bytes()) {
        if (c == '\0') {
            out += "\\0";
            continue;
        }
        if (c == '\'' || c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return string_result(std::move(out));
}

BuiltinResult stripcslashes(Args args) {
    const PhpString s = args[0].to_php_string();
    const std::string_view b = s.bytes();
    std::string out;
    out.reserve(b.size());
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (b[i] != '\\' || i + 1 == b.size()) {
            out += b[i];
            continue;
        }
        const char c = b[++i];
        switch (c) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'v': out += '\v'; break;
            case 'f': out += '\f'; break;
            case 'e':
            case 'E': out += '\x1b'; break;
            case '0': {
                unsigned value = 0;
                std::size_t digits = 0;
                while (digits < 2 && i + 1 < b.size() && b[i + 1] >= '0' && b[i + 1] <= '7') {
                    value = value * 8 + static_cast<unsigned>(b[++i] - '0');
                    ++digits;
                }
                out += static_cast<char>(value & 0xFF);
                break;
            }
            case 'x':
            case 'X': {
                if (i + 1 >= b.size() || hex_digit_value(b[i + 1]) < 0) {
                    out += '\\';
                    out += c;
                    break;
                }
                unsigned value = static_cast<unsigned>(hex_digit_value(b[++i]));
                if (i + 1 < b.size() && hex_digit_value(b[i + 1]) >= 0) value = value * 16 + static_cast<unsigned>(hex_digit_value(b[++i]));
                out += static_cast<char>(value);
                break;
            }
            default: out += c;
        }
    }
    return string_result(std::move(out));
}

BuiltinResult strtr_bytes(Args args) {
    const PhpString s = args[0].to_php_string();
    const PhpString from = args[1].to_php_string();
    const PhpString to = args[2].to_php_string();
    std::array<int, 256> map;
    map.fill(-1);
    for (std::size_t i = from.size(); i-- > 0;) map[from[i]] = static_cast<int>(i);
    std::string out(s.bytes());
    for (char& c : out) {
        const int i = map[static_cast<unsigned char>(c)];
        if (i >= 0 && static_cast<std::size_t>(i) < to.size()) c = static_cast<char>(to[static_cast<std::size_t>(i)]);
    }
    return string_result(std::move(out));
}

std::string key_bytes(const value::PhpArrayKey& key) {
    if (key.is_str()) return std::string(key.as_str().bytes());
    return std::to_string(key.as_int());
}

// The pairs grouped by key length, longest first; at each subject position only the
// groups that have a key starting with that byte are looked up, so the walk costs a few
// hash probes per position instead of one comparison per pair. A probe hashes as many
// bytes as its group's keys are long: the clock is read by that work, not by position.
BuiltinResult strtr_pairs(const PhpString& subject, const value::PhpArray& pairs) {
    struct Group {
        std::size_t length = 0;
        std::array<bool, 256> first_byte{};
        std::unordered_map<std::string_view, std::string_view> values;
    };
    // The bytes the groups' views point into; a deque never moves its elements.
    std::deque<std::string> storage;
    std::vector<Group> groups;
    std::array<bool, 256> any_first_byte{};
    for (const auto& [key, val] : pairs.map()) {
        std::string k = key_bytes(key);
        if (k.empty()) continue;
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.length == k.size(); });
        if (group == groups.end()) {
            group = groups.insert(groups.end(), Group{});
            group->length = k.size();
        }
        const auto first = static_cast<unsigned char>(k[0]);
        // The first of two keys with the same bytes (1 and "1") wins, as in array order.
        if (group->values.contains(k)) continue;
        const std::string_view stored_key = storage.emplace_back(std::move(k));
        const std::string_view stored_value = storage.emplace_back(val.to_php_string().bytes());
        group->values.emplace(stored_key, stored_value);
        group->first_byte[first] = true;
        any_first_byte[first] = true;
    }
    if (groups.empty()) return PhpValue(subject);
    std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.length > b.length; });

    const std::string_view s = subject.bytes();
    const std::uint64_t limit = vm_builtin_limits().max_string_len;
    std::uint64_t work = 0;
    std::uint64_t next_clock = 0;
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        if (work >= next_clock) {
            if (deadline_passed()) return std::nullopt;
            next_clock = work + CLOCK_STRIDE * 16;
        }
        ++work;
        const auto byte = static_cast<unsigned char>(s[pos]);
        std::string_view replacement;
        std::size_t matched = 0;
        if (any_first_byte[byte]) {
            for (const Group& g : groups) {
                if (g.length > s.size() - pos || !g.first_byte[byte]) continue;
                work += g.length;
                const auto it = g.values.find(s.substr(pos, g.length));
                if (it != g.values.end()) {
                    replacement = it->second;
                    matched = g.length;
                    break;
                }
            }
        }
        if (matched > 0) {
            if (out.size() + replacement.size() > limit) return std::nullopt;
            if (!reserve_within(out, replacement.size(), limit)) return std::nullopt;
            out.append(replacement);
            pos += matched;
        } else {
            if (out.size() + 1 > limit) return std::nullopt;
            if (!reserve_within(out, 1, limit)) return std::nullopt;
            out += s[pos++];
        }
    }
    return string_result(std::move(out));
}

BuiltinResult strip_tags_impl(Args args) {
    const PhpString s = args[0].to_php_string();
    const std::string_view b = s.bytes();
    std::string out;
    out.reserve(b.size());
    for (std::size_t i = 0; i < b.size();) {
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
        if (close == std::string_view::npos) break;
        i = close + 1;
    }
    return string_result(std::move(out));
}

struct Replaced {
    std::string bytes;
    bool too_long = false;
    bool expired = false;  // the rest was copied unreplaced
};

// Replaces every non-overlapping occurrence of `needle` in `searched` (the subject as
// compared: itself or a case-folded copy) with `replacement`, copying the bytes between
// from `subject`. REQUIRES: 0 < needle.size() <= subject.size() == searched.size().
Replaced replace_all(std::string_view searched, std::string_view subject, std::string_view needle,
                     std::string_view replacement) {
    const std::uint64_t limit = vm_builtin_limits().max_string_len;
    ClockStride clock;
    Replaced r;
    std::string& out = r.bytes;
    if (replacement.size() <= needle.size()) {
        if (!memory_for_strings(subject.size())) {
            r.too_long = true;
            return r;
        }
        out.reserve(subject.size());
    }
    std::size_t pos = 0;
    while (pos <= subject.size() - needle.size()) {
        if (clock.expired_at(pos)) {
            r.expired = true;
            break;
        }
        // Search no further than the next clock reading, so a long stretch without a
        // match still meets the clock; a window is at least a needle long, so the
        // search's set-up per window stays within the bytes it scans.
        const std::size_t span = std::max(CLOCK_STRIDE, needle.size());
        const std::size_t window_end =
            std::min(subject.size(), (pos / CLOCK_STRIDE) * CLOCK_STRIDE + span + needle.size() - 1);
        const std::size_t hit = find_bytes(searched.substr(0, window_end), needle, pos);
        const std::size_t copy_to = hit == std::string_view::npos ? window_end - needle.size() + 1 : hit;
        const std::size_t added = copy_to - pos + (hit == std::string_view::npos ? 0 : replacement.size());
        if (out.size() + added > limit) {
            r.too_long = true;
            return r;
        }
        if (!reserve_within(out, added, limit)) {
            r.too_long = true;
            return r;
        }
        out.append(subject.substr(pos, copy_to - pos));
        if (hit == std::string_view::npos) {
            pos = copy_to;
            continue;
        }
        out.append(replacement);
        pos = hit + needle.size();
    }
    if (out.size() + (subject.size() - pos) > limit) {
        r.too_long = true;
        return r;
    }
    if (!reserve_within(out, subject.size() - pos, limit)) {
        r.too_long = true;
        return r;
    }
    out.append(subject.substr(pos));
    return r;
}

}  // namespace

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
    if (needle.size() == 1) return haystack.rfind(needle[0]);
    // The last occurrence is the first one of the reversed needle in the reversed
    // haystack: one linear search instead of a quadratic backward scan.
    const std::string rh(haystack.rbegin(), haystack.rend());
    const std::string rn(needle.rbegin(), needle.rend());
    const std::size_t pos = find_bytes(rh, rn);
    if (pos == std::string_view::npos) return pos;
    return haystack.size() - pos - needle.size();
}

bool reserve_within(std::string& out, std::size_t extra, std::uint64_t limit) {
    const std::size_t needed = out.size() + extra;
    if (needed <= out.capacity()) return true;
    const std::uint64_t doubled = std::max<std::uint64_t>(needed, std::uint64_t{out.capacity()} * 2);
    const auto target = static_cast<std::size_t>(std::min(doubled, std::max<std::uint64_t>(limit, needed)));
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

bool memory_for_strings(std::size_t total_bytes, std::size_t count) {
    const std::size_t handles = count * value::PhpString::storage_bytes_for(0);
    const std::size_t heap = count == 1 ? run_memory::string_heap(total_bytes)
                                        : total_bytes + count * run_memory::string_heap(1);
    return run_memory::allow(handles + heap);
}

bool memory_for_array(std::size_t entries) { return run_memory::allow(value::ArrayMap::storage_bytes_for(entries)); }

std::string ascii_lower(std::string_view bytes) {
    std::string out(bytes);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    return out;
}

std::optional<std::string> bytes_replace(std::string_view haystack, std::string_view needle,
                                         std::string_view replacement) {
    if (needle.empty() || needle.size() > haystack.size()) return std::string(haystack);
    Replaced r = replace_all(haystack, haystack, needle, replacement);
    if (r.too_long) return std::nullopt;
    return std::move(r.bytes);
}

BuiltinResult builtin_strpos(Args args) { return strpos_impl(args, false); }
BuiltinResult builtin_stripos(Args args) { return strpos_impl(args, true); }
BuiltinResult builtin_strrpos(Args args) { return strrpos_impl(args, false); }
BuiltinResult builtin_strripos(Args args) { return strrpos_impl(args, true); }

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
    std::int64_t count = 0;
    for (std::size_t pos = find_bytes(h.bytes(), n.bytes()); pos != std::string_view::npos;
         pos = find_bytes(h.bytes(), n.bytes(), pos + n.size()))
        ++count;
    return PhpValue::from_int(count);
}

BuiltinResult builtin_str_replace(Args args) {
    if (args.size() < 3) return PhpValue::from_bool(false);
    const PhpString subject = args[2].to_php_string();
    if (!memory_for_strings(subject.size())) return std::nullopt;
    std::string out(subject.bytes());
    auto replace_one = [&](const PhpString& search, const PhpString& replacement) -> bool {
        if (search.is_empty()) return true;
        auto replaced = bytes_replace(out, search.bytes(), replacement.bytes());
        if (!replaced) return false;
        out = std::move(*replaced);
        return true;
    };
    if (args[0].is_array()) {
        const auto& searches = args[0].array().map();
        const bool replace_list = args[1].is_array();
        const PhpString scalar = replace_list ? PhpString() : args[1].to_php_string();
        std::size_t i = 0;
        for (const auto& [key, search] : searches) {
            PhpString replacement = scalar;
            if (replace_list) {
                const auto& replacements = args[1].array().map();
                replacement = i < replacements.size() ? replacements.entry_at(i).second.to_php_string() : PhpString();
            }
            if (!replace_one(search.to_php_string(), replacement)) return std::nullopt;
            ++i;
        }
    } else if (!replace_one(args[0].to_php_string(), args[1].to_php_string())) {
        return std::nullopt;
    }
    return string_result(std::move(out));
}

BuiltinResult builtin_str_ireplace(Args args) {
    if (args.size() < 3) return std::nullopt;
    const PhpString search = args[0].to_php_string();
    const PhpString replacement = args[1].to_php_string();
    const PhpString subject = args[2].to_php_string();
    if (search.is_empty() || search.size() > subject.size()) return PhpValue(subject);
    const std::string folded = ascii_lower(subject.bytes());
    Replaced r = replace_all(folded, subject.bytes(), ascii_lower(search.bytes()), replacement.bytes());
    if (r.too_long || r.expired) return std::nullopt;
    return string_result(std::move(r.bytes));
}

BuiltinResult builtin_substr_replace(Args args) {
    if (args.size() < 3) return std::nullopt;
    const PhpString s = args[0].to_php_string();
    const PhpString replacement = args[1].to_php_string();
    std::optional<std::int64_t> length;
    if (args.size() > 3) length = args[3].to_int();
    const ByteRange r = substr_range(s.size(), args[2].to_int(), length);
    const std::uint64_t size = s.size() - (r.end - r.start) + replacement.size();
    if (size > vm_builtin_limits().max_string_len) return std::nullopt;
    std::string out;
    out.reserve(size);
    out.append(s.bytes().substr(0, r.start));
    out.append(replacement.bytes());
    out.append(s.bytes().substr(r.end));
    return string_result(std::move(out));
}

BuiltinResult builtin_addcslashes(Args args) {
    if (args.size() < 2) return std::nullopt;
    const PhpString s = args[0].to_php_string();
    const PhpString list_string = args[1].to_php_string();
    const std::string_view list = list_string.bytes();
    std::array<bool, 256> member{};
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto c = static_cast<unsigned char>(list[i]);
        if (i + 3 < list.size() && list[i + 1] == '.' && list[i + 2] == '.') {
            // A reversed range ("z..a") means the same bytes as its forward form.
            const auto other = static_cast<unsigned char>(list[i + 3]);
            for (unsigned x = std::min(c, other); x <= std::max(c, other); ++x) member[x] = true;
            i += 3;
            continue;
        }
        member[c] = true;
    }
    static constexpr std::string_view LETTERS = "abtnvfr";  // the bytes 7 to 13
    std::uint64_t size = 0;
    for (const char ch : s.bytes()) {
        const auto c = static_cast<unsigned char>(ch);
        size += !member[c] ? 1 : (c >= 7 && c <= 13) || (c >= 32 && c != 127) ? 2 : 4;
    }
    if (size > vm_builtin_limits().max_string_len) return std::nullopt;
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    for (const char ch : s.bytes()) {
        const auto c = static_cast<unsigned char>(ch);
        if (!member[c]) {
            out += ch;
            continue;
        }
        out += '\\';
        if (c >= 7 && c <= 13) {
            out += LETTERS[c - 7];
        } else if (c < 32 || c == 127) {
            out += static_cast<char>('0' + (c >> 6));
            out += static_cast<char>('0' + ((c >> 3) & 7));
            out += static_cast<char>('0' + (c & 7));
        } else {
            out += ch;
        }
    }
    return string_result(std::move(out));
}

BuiltinResult builtin_strip_tags(Args args) {
    if (deadline_passed()) return std::nullopt;
    if (args.empty()) return std::nullopt;
    return strip_tags_impl(args);
}

BuiltinResult call_string_search(std::string_view name, Args args) {
    if (name == "strpos" || name == "mb_strpos") return builtin_strpos(args);
    if (name == "stripos") return builtin_stripos(args);
    if (name == "strrpos") return builtin_strrpos(args);
    if (name == "strripos") return builtin_strripos(args);
    if (name == "substr_count") return builtin_substr_count(args);
    if (name == "strstr" || name == "strchr") return strstr(args, false);
    if (name == "stristr") return strstr(args, true);
    if (name == "strrchr") return strrchr(args);
    if (name == "str_contains") return contains(args, Edge::Anywhere);
    if (name == "str_starts_with") return contains(args, Edge::Start);
    if (name == "str_ends_with") return contains(args, Edge::End);
    if (name == "strspn") return span(args, true);
    if (name == "strcspn") return span(args, false);
    if (name == "strcmp" || name == "strncmp") return strcmp_family(name, args, false);
    if (name == "strcasecmp" || name == "strncasecmp") return strcmp_family(name, args, true);
    if (name == "version_compare") return version_compare(args);
    if (name == "str_replace") return builtin_str_replace(args);
    if (name == "str_ireplace") return builtin_str_ireplace(args);
    if (name == "substr_replace") return builtin_substr_replace(args);
    if (name == "strtr") return builtin_strtr(args);
    if (name == "addcslashes") return builtin_addcslashes(args);
    if (name == "strip_tags") return builtin_strip_tags(args);
    if (args.empty()) return std::nullopt;
    if (name == "strtok") return strtok(args);
    if (name == "addslashes") return addslashes(args);
    if (name == "stripcslashes") return stripcslashes(args);
    return std::nullopt;
}

}  // namespace php_vm::builtins
