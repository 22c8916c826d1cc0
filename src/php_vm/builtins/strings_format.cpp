// The string family of splitting, joining and formatting.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "php_vm/builtins/strings.hpp"
#include "php_vm/builtins/strings_format.hpp"
#include "php_vm/checked_int.hpp"
#include "php_vm/run_work.hpp"

namespace php_vm::builtins {

using value::ArrayMap;
using value::PhpArray;
using value::PhpString;
using value::PhpValue;

namespace {

// Precisions above this make an f conversion of sprintf not handled.
constexpr std::int64_t MAX_FIXED_PRECISION = 65'535;


// The pieces as a new list; not handled when the run has not the memory for it.
BuiltinResult list_of(const std::vector<std::string_view>& pieces) {
    std::size_t bytes = 0;
    for (const std::string_view piece : pieces) bytes += piece.size();
    // Both passes exist so that the array and the string bytes are asked for together before
    // anything is built. For the pieces "a", "bc" and "" that is an array of 3 entries and 3
    // strings with 3 bytes in total.
    if (!memory_for_array(pieces.size()) || !memory_for_strings(bytes, pieces.size())) return std::nullopt;
    ArrayMap map;
    map.reserve(pieces.size());
    std::int64_t key = 0;
    for (const std::string_view piece : pieces) {
        // Each copy is charged before it is made, so a run that stops midway gives up the
        // half-built map instead of finishing it. The pieces are views: the strings they point
        // into must still be alive here, which the callers ensure by holding them as locals.
        if (!run_work::charge_entries(1, piece.size())) return std::nullopt;
        map.insert(key++, PhpValue::from_bytes(piece));
    }
    return PhpValue(PhpArray(std::move(map)));
}

// Joins in two passes. The first turns each item into a string, keeps it and sums the exact
// length; the second copies into a buffer reserved once at that length. With one argument it has
// to be the array and the glue stays empty; with more, the array has to be the second. Other
// shapes are not handled. Reads args[0] unchecked, so builtin_implode rules out an empty list
// first.
BuiltinResult implode(Args args) {
    PhpString glue;
    const PhpValue* list = nullptr;
    if (args.size() == 1) {
        if (!args[0].is_array()) return std::nullopt;
        list = &args[0];
    } else {
        if (!args[1].is_array()) return std::nullopt;
        glue = args[0].to_php_string();
        list = &args[1];
    }
    const ArrayMap& map = list->array().map();
    // The converted strings are kept so that the copying pass neither converts an item twice nor
    // meets a length other than the one summed.
    std::vector<PhpString> parts;
    parts.reserve(map.size());
    std::uint64_t total = 0;
    const std::uint64_t limit = vm_builtin_limits().max_string_len;
    for (const auto& [key, item] : map) {
        if (!run_work::charge_entries(1)) return std::nullopt;
        parts.push_back(item.to_php_string());
        // The glue counts from the second part on. With glue ", " and the parts "a" and "bc" the
        // total goes to 1 and then to 1 + 2 + 2 = 5. Testing the limit at each step stops the
        // conversions as soon as the result is known to be too long.
        total += parts.back().size() + (parts.size() > 1 ? glue.size() : 0);
        if (total > limit) return std::nullopt;
    }
    // A single part is the whole result and needs no joining buffer. An empty array goes on past
    // this line and yields the empty string.
    if (parts.size() == 1) return PhpValue(parts[0]);
    if (!memory_for_strings(static_cast<std::size_t>(total))) return std::nullopt;
    std::string out;
    out.reserve(static_cast<std::size_t>(total));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!run_work::charge_entries(1, glue.size() + parts[i].size())) return std::nullopt;
        if (i > 0) out.append(glue.bytes());
        out.append(parts[i].bytes());
    }
    return string_result(std::move(out));
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// One conversion specification of sprintf, past its argument number.
struct Spec {
    // Set by '-': the padding goes after the text instead of before it.
    bool left = false;
    // Kept apart from `pad` because emit lets this flag decide the padding byte when the text is
    // aligned to the right.
    bool zero = false;
    // The fill byte: a space unless the '0' flag or a quote followed by a byte replaces it, the
    // later of the two counting.
    char pad = ' ';
    // A minimum, not a maximum: longer text is written whole.
    std::uint64_t width = 0;
    // Empty when the format has no '.', which differs from a precision of 0: f falls back to 6
    // digits and s keeps the whole string.
    std::optional<std::int64_t> precision;
};

// A run of decimal digits at `pos`, saturating far above any limit.
std::uint64_t read_digits(std::string_view f, std::size_t& pos) {
    std::uint64_t n = 0;
    while (pos < f.size() && f[pos] >= '0' && f[pos] <= '9') {
        // Capping at 2^40 after each digit keeps n * 10 + 9 well inside 64 bits, so no run of
        // digits can wrap round to a small number. The digits past the cap are still consumed,
        // which leaves `pos` on the first byte that is not a digit.
        n = std::min<std::uint64_t>(n * 10 + static_cast<std::uint64_t>(f[pos] - '0'), std::uint64_t{1} << 40);
        ++pos;
    }
    return n;
}

// std::to_chars writes letter digits in lower case, so upper case is a second step over the
// finished text. Signed callers cast first, which shows a negative number in two's complement: -1
// in base 16 becomes sixteen times 'f'.
std::string unsigned_text(std::uint64_t v, unsigned base, bool upper_case) {
    // Base 2 is the longest case with 64 digits for a 64-bit value, so the conversion cannot run
    // out of room.
    char buf[72];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, static_cast<int>(base));
    std::string s(buf, r.ptr);
    if (upper_case) std::transform(s.begin(), s.end(), s.begin(), [](char c) {
            return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c;
        });
    return s;
}

}  // namespace

// Cuts at each separator from left to right and answers views into `bytes`, which must outlive
// them. Two separators in a row, or one at either end, give an empty piece: "a,b," cut at "," is
// "a", "b" and "". The separator must not be empty, since such a match would leave `pos` where it
// was; builtin_explode rules that out. Nothing is answered when the run stops or more than
// `max_pieces` pieces would be needed.
std::optional<std::vector<std::string_view>> bytes_split(std::string_view bytes, std::string_view separator,
                                                         std::size_t max_pieces) {
    std::vector<std::string_view> pieces;
    ChargedSearch search(bytes, separator);
    std::size_t pos = 0;
    while (true) {
        // Tested before the next piece is looked for, as each round adds exactly one. A text with
        // exactly `max_pieces` pieces still passes, because its last round returns before coming
        // back here.
        if (pieces.size() >= max_pieces) return std::nullopt;
        const auto found = search.find(pos);
        if (!found) return std::nullopt;
        const std::size_t hit = *found;
        if (hit == std::string_view::npos) {
            // The tail after the last separator, or the whole text when there is none, so the
            // result has at least one piece.
            pieces.push_back(bytes.substr(pos));
            return pieces;
        }
        pieces.push_back(bytes.substr(pos, hit - pos));
        pos = hit + separator.size();
    }
}

std::string format_fixed(double x, int decimals) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    // A negative count is taken as 0, which keeps the buffer size below from wrapping when it is
    // cast to an unsigned type.
    decimals = std::max(decimals, 0);
    // 309 integer digits, a sign and a point at most.
    std::string out(static_cast<std::size_t>(decimals) + 320, '\0');
    const auto r = std::to_chars(out.data(), out.data() + out.size(), x, std::chars_format::fixed, decimals);
    out.resize(static_cast<std::size_t>(r.ptr - out.data()));
    return out;
}

// A positive limit stops searching early, while a negative one has to find the pieces first and
// then drops that many from the end. Both ways collect views into `s` and leave the copying to
// list_of. An empty separator is not handled.
BuiltinResult builtin_explode(Args args) {
    if (args.size() < 2) return std::nullopt;
    const PhpString d = args[0].to_php_string();
    const PhpString s = args[1].to_php_string();
    if (d.is_empty()) return std::nullopt;
    const std::int64_t limit = args.size() > 2 ? args[2].to_int() : 0;
    const std::uint64_t max_entries = vm_builtin_limits().max_array_entries;
    if (limit > 0) {
        // Only the first limit - 1 separators matter: the rest stays in the last piece.
        std::vector<std::string_view> pieces;
        ChargedSearch search(s.bytes(), d.bytes());
        std::size_t pos = 0;
        // For "a,b,c" with a limit of 2 the loop runs once and takes "a"; then 1 + 1 < 2 fails and
        // "b,c" stays whole as the last piece. A limit of 1 skips the loop altogether.
        while (static_cast<std::uint64_t>(pieces.size()) + 1 < static_cast<std::uint64_t>(limit)) {
            const auto found = search.find(pos);
            if (!found) return std::nullopt;
            const std::size_t hit = *found;
            if (hit == std::string_view::npos) break;
            // The + 1 keeps room for the last piece, which is added after the loop without a test
            // of its own.
            if (pieces.size() + 1 >= max_entries) return std::nullopt;
            pieces.push_back(s.bytes().substr(pos, hit - pos));
            pos = hit + d.size();
        }
        pieces.push_back(s.bytes().substr(pos));
        return list_of(pieces);
    }
    // The detour through limit + 1 avoids negating the smallest int64, which has no positive
    // counterpart. For -3 it gives -(-2) + 1 = 3.
    const std::uint64_t dropped = limit < 0 ? static_cast<std::uint64_t>(-(limit + 1)) + 1 : 0;
    // Pieces that will be dropped do not count against the array limit, so the split may go beyond
    // it by that number. With room for 1000 entries and a limit of -2 the cap is 1002. Bounding
    // the extra by max_entries + 1 keeps the sum small however negative the limit is.
    const std::uint64_t cap = std::min<std::uint64_t>(max_entries + std::min<std::uint64_t>(dropped, max_entries + 1),
                                                      std::numeric_limits<std::size_t>::max());
    auto pieces = bytes_split(s.bytes(), d.bytes(), static_cast<std::size_t>(cap));
    if (!pieces) return std::nullopt;
    // Must come before the subtraction below, which would wrap when more pieces are to be dropped
    // than exist. Dropping exactly all of them gives an empty array too.
    if (dropped >= pieces->size()) return PhpValue(PhpArray());
    pieces->resize(pieces->size() - static_cast<std::size_t>(dropped));
    if (pieces->size() > max_entries) return std::nullopt;
    return list_of(*pieces);
}

// Cuts the string into views of n bytes, the last one shorter when the length is not a multiple of
// n. A length of 0 is not handled, as the cuts would make no progress.
BuiltinResult builtin_str_split(Args args) {
    if (args.empty()) return std::nullopt;
    std::uint64_t n = 1;
    if (args.size() > 1) {
        const PhpValue& a = args[1];
        const std::int64_t i = a.is_object() || a.is_closure() ? 1 : a.to_int();
        if (i == 0) return std::nullopt;
        n = static_cast<std::uint64_t>(i);
    }
    const PhpString s = args[0].to_php_string();
    const std::string_view b = s.bytes();
    // Rounds up without adding n to the size, which could overflow for a huge n. Seven bytes in
    // chunks of 3 give 6 / 3 + 1 = 3 chunks, six bytes give 5 / 3 + 1 = 2. The empty string is set
    // apart because size - 1 would wrap.
    const std::uint64_t chunks = b.empty() ? 1 : (b.size() - 1) / n + 1;
    if (chunks > vm_builtin_limits().max_array_entries) return std::nullopt;
    std::vector<std::string_view> pieces;
    pieces.reserve(static_cast<std::size_t>(chunks));
    if (b.empty()) pieces.push_back(b);
    for (std::size_t pos = 0; pos < b.size();) {
        const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(n, b.size() - pos));
        pieces.push_back(b.substr(pos, len));
        pos += len;
    }
    return list_of(pieces);
}

// Counts the steps from white space into other bytes, so a run of spaces separates as one does and
// spaces at the ends add nothing: " a  bc " has 2 words.
BuiltinResult builtin_str_word_count(Args args) {
    if (args.empty()) return std::nullopt;
    const PhpString s = args[0].to_php_string();
    const std::string_view b = s.bytes();
    std::int64_t words = 0;
    // Lives outside the callback so that a word lying across the edge of two windows is counted
    // once.
    bool in_word = false;
    const bool done = for_each_window(b.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const bool space = is_ascii_space(b[i]);
            if (!space && !in_word) ++words;
            in_word = !space;
        }
    });
    if (!done) return std::nullopt;
    return PhpValue::from_int(words);
}

// Reads the line byte by byte with one piece of state, whether it is inside quotes. Inside them a
// separator is plain text; outside, it closes the current field. The quotes themselves are not
// copied, so a,"b,c" gives the fields a and b,c.
BuiltinResult builtin_str_getcsv(Args args) {
    if (args.empty()) return std::nullopt;
    const PhpString line = args[0].to_php_string();
    char separator = ',';
    if (args.size() > 1) {
        const PhpString sep = args[1].to_php_string();
        if (!sep.is_empty()) separator = sep.bytes()[0];
    }
    const std::uint64_t max_entries = vm_builtin_limits().max_array_entries;
    ArrayMap fields;
    std::string field;
    bool quoted = false;
    const std::string_view b = line.bytes();
    WalkCharge walk;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (!walk.at(i)) return std::nullopt;
        const char c = b[i];
        if (quoted) {
            if (c != '"') {
                field += c;
            } else if (i + 1 < b.size() && b[i + 1] == '"') {
                field += '"';
                ++i;
            } else {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == separator) {
            // The + 1 reserves a place for the field that is still open at the end of the line and
            // is added after the loop.
            if (fields.size() + 1 >= max_entries) return std::nullopt;
            fields.insert(static_cast<std::int64_t>(fields.size()), string_result(std::move(field)));
            // A moved-from string has an unspecified value, so it is emptied before the next field
            // is collected.
            field.clear();
        } else {
            field += c;
        }
    }
    // The last field has no separator after it. An empty line therefore gives one empty field, and
    // "a," gives two.
    fields.insert(static_cast<std::int64_t>(fields.size()), string_result(std::move(field)));
    return PhpValue(PhpArray(std::move(fields)));
}

// Formats the absolute digits once with format_fixed, splits them at the point and works out the
// exact result size before building it. Negative decimals count as 0.
BuiltinResult builtin_number_format(Args args) {
    if (args.empty()) return std::nullopt;
    const double x = args[0].to_float();
    const std::int64_t decimals = args.size() > 1 ? std::max<std::int64_t>(0, args[1].to_int()) : 0;
    const PhpString point = args.size() > 2 ? args[2].to_php_string() : PhpString::from_latin1(".");
    const PhpString thousands = args.size() > 3 ? args[3].to_php_string() : PhpString::from_latin1(",");
    const std::uint64_t limit = vm_builtin_limits().max_string_len;
    // The digits alone would pass the limit: refuse before formatting them.
    if (static_cast<std::uint64_t>(decimals) > limit || decimals > std::numeric_limits<int>::max() - 400)
        return std::nullopt;
    // The digits are written once here and copied once below.
    if (!run_work::charge(2 * static_cast<std::uint64_t>(decimals))) return std::nullopt;
    std::string fixed = format_fixed(x, static_cast<int>(decimals));
    // "NaN" and the two infinities have no digits to group, so they leave before the arithmetic on
    // `whole`.
    if (!std::isfinite(x)) return string_result(std::move(fixed));
    const bool negative = fixed.starts_with('-');
    const std::string_view digits = std::string_view(fixed).substr(negative ? 1 : 0);
    const std::size_t dot = digits.find('.');
    const std::string_view whole = digits.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : digits.substr(dot + 1);
    // std::to_chars writes at least one digit before the point, so the subtraction cannot wrap.
    // Seven digits have 6 / 3 = 2 separators, three digits have none.
    const std::uint64_t groups = (whole.size() - 1) / 3;
    const std::uint64_t size = (negative ? 1 : 0) + whole.size() + groups * thousands.size() +
                               (fraction.empty() ? 0 : point.size() + fraction.size());
    if (size > limit) return std::nullopt;
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    if (negative) out += '-';
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // A separator goes where the number of digits still to come is a multiple of three. For
        // 1234567 that is at i = 1 with 6 left and at i = 4 with 3 left, giving 1,234,567.
        if (i > 0 && (whole.size() - i) % 3 == 0) out.append(thousands.bytes());
        out += whole[i];
    }
    if (!fraction.empty()) {
        out.append(point.bytes());
        out.append(fraction);
    }
    return string_result(std::move(out));
}

// Walks the format once: it copies the text up to the next '%', reads one specification, picks its
// argument, turns it into text and lets emit pad and append it. Each append is preceded by a test
// against the string-length limit, so the output never passes it.
BuiltinResult builtin_sprintf(Args args) {
    if (args.empty()) return std::nullopt;
    const PhpString format = args[0].to_php_string();
    const std::string_view f = format.bytes();
    const std::uint64_t limit = vm_builtin_limits().max_string_len;
    std::string out;
    out.reserve(std::min<std::uint64_t>(f.size() * 2, limit));
    std::size_t next_arg = 1;
    std::size_t pos = 0;
    // Charged by the format read and a little per conversion; a field by its bytes.
    WalkCharge walk;
    std::uint64_t conversions = 0;
    // Appends `text` padded to the field's width; false when the output would pass the
    // string-length limit or the run has stopped.
    auto emit = [&](const Spec& spec, std::string_view text) {
        // Capping the width at the limit keeps the sums below from overflowing. A width beyond the
        // limit still cannot slip through unless the limit itself can be filled.
        const std::uint64_t width = std::min(spec.width, limit);
        const std::uint64_t fill = width > text.size() ? width - text.size() : 0;
        if (out.size() + text.size() + fill > limit) return false;
        if (!run_work::charge(text.size() + fill)) return false;
        if (!reserve_within(out, static_cast<std::size_t>(text.size() + fill), limit)) return false;
        const char pad = !spec.left && spec.zero ? '0' : spec.pad;
        if (!spec.left) out.append(static_cast<std::size_t>(fill), pad);
        out.append(text);
        if (spec.left) out.append(static_cast<std::size_t>(fill), pad);
        return true;
    };
    while (pos < f.size()) {
        // A format such as "%s%s%s" does much work for few bytes read, so each earlier round adds
        // an entry's cost to the position. Both terms only grow, which keeps the charged position
        // rising.
        if (!walk.at(pos + conversions++ * run_work::ENTRY)) return std::nullopt;
        const std::size_t percent = f.find('%', pos);
        const std::size_t literal_end = percent == std::string_view::npos ? f.size() : percent;
        if (out.size() + (literal_end - pos) > limit) return std::nullopt;
        if (!reserve_within(out, literal_end - pos, limit)) return std::nullopt;
        out.append(f.substr(pos, literal_end - pos));
        if (percent == std::string_view::npos) break;
        pos = percent + 1;
        if (pos >= f.size()) break;
        if (f[pos] == '%') {
            if (out.size() + 1 > limit) return std::nullopt;
            out += '%';
            ++pos;
            continue;
        }
        std::optional<std::uint64_t> arg_number;
        // Digits here are an argument number only if a '$' follows. Otherwise `pos` stays put and
        // they are read again: in "%05d" the '0' becomes a flag and the 5 the width, while "%2$s"
        // takes argument 2.
        if (f[pos] >= '0' && f[pos] <= '9') {
            std::size_t p = pos;
            const std::uint64_t n = read_digits(f, p);
            if (p < f.size() && f[p] == '$') {
                arg_number = n;
                pos = p + 1;
            }
        }
        Spec spec;
        bool truncated = false;
        while (pos < f.size()) {
            const char c = f[pos];
            if (c == '-') {
                spec.left = true;
            } else if (c == '0') {
                spec.zero = true;
                spec.pad = '0';
            } else if (c == '\'') {
                if (pos + 1 >= f.size()) {
                    truncated = true;
                    break;
                }
                spec.pad = f[++pos];
            } else if (c != ' ' && c != '+') {
                break;
            }
            ++pos;
        }
        if (truncated || pos >= f.size()) break;
        spec.width = read_digits(f, pos);
        if (pos < f.size() && f[pos] == '.') {
            ++pos;
            spec.precision = static_cast<std::int64_t>(read_digits(f, pos));
        }
        if (pos >= f.size()) break;
        const char letter = f[pos++];
        // A letter outside this set takes no argument and is written back as '%' and the letter,
        // its flags and width left out: "%5q" gives "%q".
        static constexpr std::string_view LETTERS = "duxXobcfs";
        if (LETTERS.find(letter) == std::string_view::npos) {
            if (out.size() + 2 > limit) return std::nullopt;
            out += '%';
            out += letter;
            continue;
        }
        PhpValue none;
        const PhpValue* value = &none;
        if (arg_number) {
            // A number past the arguments leaves `value` on the default value. Numbered
            // specifications do not move next_arg, so they can be mixed with plain ones.
            if (*arg_number < args.size()) value = &args[static_cast<std::size_t>(*arg_number)];
        } else {
            if (next_arg < args.size()) value = &args[next_arg];
            ++next_arg;
        }
        std::string text;
        switch (letter) {
            case 'd': text = std::to_string(value->to_int()); break;
            case 'u': text = unsigned_text(static_cast<std::uint64_t>(value->to_int()), 10, false); break;
            case 'x': text = unsigned_text(static_cast<std::uint64_t>(value->to_int()), 16, false); break;
            case 'X': text = unsigned_text(static_cast<std::uint64_t>(value->to_int()), 16, true); break;
            case 'o': text = unsigned_text(static_cast<std::uint64_t>(value->to_int()), 8, false); break;
            case 'b': text = unsigned_text(static_cast<std::uint64_t>(value->to_int()), 2, false); break;
            // The low byte of the number, so 321 gives 321 - 256 = 65, the letter A.
            case 'c': text.assign(1, static_cast<char>(static_cast<std::uint64_t>(value->to_int()) & 0xFF)); break;
            case 'f': {
                const std::int64_t precision = spec.precision.value_or(6);
                if (precision > MAX_FIXED_PRECISION) return std::nullopt;
                text = format_fixed(value->to_float(), static_cast<int>(precision));
                break;
            }
            case 's': {
                const PhpString s = value->to_php_string();
                std::string_view b = s.bytes();
                // The precision cuts before emit pads: "%5.2s" with "hello" gives three spaces and
                // "he".
                if (spec.precision) b = b.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                         static_cast<std::uint64_t>(*spec.precision), b.size())));
                if (!emit(spec, b)) return std::nullopt;
                // Goes to the next round of the outer loop. The view is emitted while `s` is
                // alive, which saves a copy into `text`.
                continue;
            }
            default: break;
        }
        if (!emit(spec, text)) return std::nullopt;
    }
    return string_result(std::move(out));
}

BuiltinResult builtin_implode(Args args) { return args.empty() ? std::nullopt : implode(args); }

}  // namespace php_vm::builtins
