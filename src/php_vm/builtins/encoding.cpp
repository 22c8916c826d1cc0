// The library's encoding and escaping family: percent, HTML, hex and rot13 codecs,
// IPv4 numbers, query strings and URLs, and the codecs of the mail and base families.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "php_vm/builtins/encoding.hpp"
#include "php_vm/builtins/strings.hpp"
#include "php_vm/run_work.hpp"
#include "utils/text.hpp"

namespace php_vm::builtins {

using value::ArrayMap;
using value::PhpArray;
using value::PhpArrayKey;
using value::PhpString;
using value::PhpValue;

namespace {

constexpr std::string_view UPPER_HEX = "0123456789ABCDEF";

// Bytes a codec walks between two charges to the run's work meter (run_work.hpp):
// some microseconds of work, so a long input stops near the run's deadline.
constexpr std::size_t CODEC_WINDOW = 16 * 1024;

// What the next window of a walk at `pos` of `size` bytes costs.
std::size_t codec_window(std::size_t pos, std::size_t size) { return std::min(CODEC_WINDOW, size - pos); }

bool fits_limit(std::uint64_t size) { return size <= vm_builtin_limits().max_string_len; }

bool url_safe(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

BuiltinResult url_encode(const PhpString& s) {
    const std::string_view b = s.bytes();
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i % CODEC_WINDOW == 0 && !run_work::charge(codec_window(i, b.size()))) return std::nullopt;
        size += url_safe(static_cast<unsigned char>(b[i])) ? 1 : 3;
    }
    if (!fits_limit(size)) return std::nullopt;
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i % CODEC_WINDOW == 0 && !run_work::charge(codec_window(i, b.size()))) return std::nullopt;
        const char ch = b[i];
        const auto c = static_cast<unsigned char>(ch);
        if (url_safe(c)) {
            out += ch;
        } else {
            out += '%';
            out += UPPER_HEX[c >> 4];
            out += UPPER_HEX[c & 15];
        }
    }
    return string_result(std::move(out));
}

std::string_view html_entity(char c) {
    switch (c) {
        case '"': return "&quot;";
        case '&': return "&amp;";
        case '\'': return "&#039;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        default: return {};
    }
}

BuiltinResult html_escape(const PhpString& s) {
    const std::string_view b = s.bytes();
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i % CODEC_WINDOW == 0 && !run_work::charge(codec_window(i, b.size()))) return std::nullopt;
        const std::string_view e = html_entity(b[i]);
        size += e.empty() ? 1 : e.size();
    }
    if (!fits_limit(size)) return std::nullopt;
    if (size == s.size()) return PhpValue(s);
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i % CODEC_WINDOW == 0 && !run_work::charge(codec_window(i, b.size()))) return std::nullopt;
        const char c = b[i];
        const std::string_view e = html_entity(c);
        if (e.empty()) {
            out += c;
        } else {
            out.append(e);
        }
    }
    return string_result(std::move(out));
}

BuiltinResult html_unescape(const PhpString& s) {
    // "&amp;" goes first, so "&amp;lt;" ends as "<": the rules decode twice on purpose.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> PASSES{{
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#039;", "'"},
    }};
    std::string text(s.bytes());
    for (const auto& [entity, byte] : PASSES) {
        auto replaced = bytes_replace(text, entity, byte);
        // A pass that the run's meter stopped left the rest of the text as it was.
        if (!replaced || run_work::stopped()) return std::nullopt;
        text = std::move(*replaced);
    }
    return string_result(std::move(text));
}

BuiltinResult bin2hex(const PhpString& s) {
    if (!fits_limit(std::uint64_t{s.size()} * 2)) return std::nullopt;
    const std::string_view b = s.bytes();
    std::string out;
    out.reserve(s.size() * 2);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Charged for the bytes written as well as those read.
        if (i % CODEC_WINDOW == 0 && !run_work::charge(3 * codec_window(i, b.size()))) return std::nullopt;
        const auto c = static_cast<unsigned char>(b[i]);
        out += LOWER_HEX[c >> 4];
        out += LOWER_HEX[c & 15];
    }
    return string_result(std::move(out));
}

BuiltinResult hex2bin(const PhpString& s) {
    const std::string_view b = s.bytes();
    if (b.size() % 2 != 0) return PhpValue::from_bool(false);
    std::string out;
    out.reserve(b.size() / 2);
    for (std::size_t i = 0; i < b.size(); i += 2) {
        if (i % CODEC_WINDOW == 0 && !run_work::charge(codec_window(i, b.size()))) return std::nullopt;
        const int hi = hex_digit_value(b[i]);
        const int lo = hex_digit_value(b[i + 1]);
        if (hi < 0 || lo < 0) return PhpValue::from_bool(false);
        out += static_cast<char>(hi * 16 + lo);
    }
    return string_result(std::move(out));
}

// A part of a dotted quad: an optional "+" and decimal digits, below 256.
std::optional<std::uint32_t> quad_part(std::string_view part) {
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > 0xFFFFFFFFULL) return std::nullopt;
    }
    if (v >= 256) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    if (!utils::is_valid_utf8(text)) text = {};
    std::uint32_t result = 0;
    std::size_t parts = 0;
    std::size_t pos = 0;
    while (true) {
        const std::size_t dot = text.find('.', pos);
        const std::string_view part = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        const auto v = quad_part(part);
        if (!v || ++parts > 4) return std::nullopt;
        result = result << 8 | *v;
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    if (parts != 4) return std::nullopt;
    return result;
}

BuiltinResult long2ip(std::int64_t n) {
    const auto v = static_cast<std::uint32_t>(static_cast<std::uint64_t>(n) & 0xFFFFFFFFULL);
    return string_result(std::to_string(v >> 24) + '.' + std::to_string((v >> 16) & 255) + '.' +
                         std::to_string((v >> 8) & 255) + '.' + std::to_string(v & 255));
}

BuiltinResult str_rot13(const PhpString& s) {
    std::string out(s.bytes());
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Charged for the copy as well as the walk.
        if (i % CODEC_WINDOW == 0 && !run_work::charge(2 * codec_window(i, out.size()))) return std::nullopt;
        char& c = out[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>('a' + (c - 'a' + 13) % 26);
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>('A' + (c - 'A' + 13) % 26);
    }
    return string_result(std::move(out));
}

int base_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// The digits valid in `base` at the start of a text: how many there are, and the
// magnitude they spell when it fits 64 bits.
struct DigitRun {
    std::size_t length = 0;
    std::optional<std::uint64_t> magnitude;
};

// One walk over the text, charged to the run; none once the run has stopped.
std::optional<DigitRun> read_digit_run(std::string_view text, unsigned base) {
    DigitRun run;
    std::uint64_t n = 0;
    bool fits = true;
    for (; run.length < text.size(); ++run.length) {
        if (run.length % CODEC_WINDOW == 0 && !run_work::charge(codec_window(run.length, text.size())))
            return std::nullopt;
        const auto d = static_cast<unsigned>(base_digit(text[run.length]));
        if (d >= base) break;
        if (fits && (__builtin_mul_overflow(n, std::uint64_t{base}, &n) || __builtin_add_overflow(n, d, &n)))
            fits = false;
    }
    if (fits) run.magnitude = n;
    return run;
}

// utils::trim_unicode_whitespace, a window at a time, so that a long run of white
// space is charged as it is walked; none once the run has stopped. A window's edge
// may cut a character in two: the few bytes it leaves are walked again with the next
// window, which holds the whole character.
std::optional<std::string_view> trim_whitespace_charged(std::string_view text) {
    constexpr std::size_t LONGEST_CHARACTER = 4;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::string_view window = text.substr(start, CODEC_WINDOW);
        if (!run_work::charge(window.size())) return std::nullopt;
        const std::size_t skipped = window.size() - utils::trim_start_unicode_whitespace(window).size();
        const bool cut = window.size() - skipped < LONGEST_CHARACTER && start + window.size() < text.size();
        start += skipped;
        if (skipped < window.size() && !cut) break;
    }
    std::size_t end = text.size();
    while (end > start) {
        const std::size_t from = end - std::min(CODEC_WINDOW, end - start);
        const std::string_view window = text.substr(from, end - from);
        if (!run_work::charge(window.size())) return std::nullopt;
        const std::size_t kept = utils::trim_end_unicode_whitespace(window).size();
        const bool cut = kept > 0 && kept < LONGEST_CHARACTER && from > start;
        end = from + kept;
        if (kept == window.size() || (kept > 0 && !cut)) break;
    }
    return text.substr(start, end - start);
}

// What base_convert reads from its trimmed text: the whole text as a signed 64-bit
// integer in `base` (an optional sign, then only valid digits) when it is one; else
// the digits at its start, when they spell a magnitude that fits a signed one; else
// 0. None once the run has stopped.
std::optional<std::int64_t> base_convert_value(std::string_view text, unsigned base) {
    const bool negative = text.starts_with('-');
    const bool sign = negative || text.starts_with('+');
    const std::string_view digits = sign ? text.substr(1) : text;
    const auto run = read_digit_run(digits, base);
    if (!run) return std::nullopt;
    constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!digits.empty() && run->length == digits.size() && run->magnitude) {
        const std::uint64_t magnitude = *run->magnitude;
        if (!negative && magnitude <= MAX) return static_cast<std::int64_t>(magnitude);
        // Negating in unsigned arithmetic reaches INT64_MIN without overflow.
        if (negative && magnitude <= MAX + 1) return static_cast<std::int64_t>(0 - magnitude);
    }
    // A sign is no digit: a signed text starts with no digits at all.
    if (sign || !run->magnitude || *run->magnitude > MAX) return 0;
    return static_cast<std::int64_t>(*run->magnitude);
}

std::string write_base(std::uint64_t n, unsigned base) {
    static constexpr std::string_view DIGITS = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    do {
        out += DIGITS[n % base];
        n /= base;
    } while (n > 0);
    return {out.rbegin(), out.rend()};
}

BuiltinResult parse_url(const PhpString& s) {
    const std::string_view b = s.bytes();
    // Two searches over the text and copies of its parts.
    if (!run_work::charge(3 * std::uint64_t{b.size()})) return std::nullopt;
    const std::size_t sep = find_bytes(b, "://");
    ArrayMap map;
    if (sep != std::string_view::npos) {
        const std::string_view rest = b.substr(sep + 3);
        const std::size_t slash = rest.find('/');
        map.insert(PhpArrayKey::from_bytes("scheme"), PhpValue::from_bytes(b.substr(0, sep)));
        map.insert(PhpArrayKey::from_bytes("host"), PhpValue::from_bytes(rest.substr(0, slash)));
        if (slash != std::string_view::npos)
            map.insert(PhpArrayKey::from_bytes("path"), PhpValue::from_bytes(rest.substr(slash)));
    }
    return PhpValue(PhpArray(std::move(map)));
}

// Four decimal numbers below 256 (a leading "+" allowed), joined by dots; nothing else.
bool is_dotted_quad(std::string_view text) {
    std::size_t parts = 0;
    std::size_t pos = 0;
    while (true) {
        const std::size_t dot = text.find('.', pos);
        const std::string_view part = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        if (!quad_part(part) || ++parts > 4) return false;
        if (dot == std::string_view::npos) return parts == 4;
        pos = dot + 1;
    }
}

// The filter's text form: PHP's constant value and its name reach the same test.
// None once the run has stopped.
std::optional<bool> is_ip_filter(const PhpValue& filter) {
    const PhpString text = filter.to_php_string();
    const std::string_view f = text.bytes();
    if (!run_work::charge(f.size())) return std::nullopt;
    return f == "275" || f.find("VALIDATE_IP") != std::string_view::npos;
}

}  // namespace

int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Charged to the run a window at a time, and cut short once the run has stopped: the
// callers ask the meter before they use what it answers.
std::string url_decode_bytes(std::string_view b) {
    std::string out;
    out.reserve(b.size());
    std::size_t charged_to = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i >= charged_to) {
            if (!run_work::charge(codec_window(i, b.size()))) break;
            charged_to = i + CODEC_WINDOW;
        }
        const char c = b[i];
        if (c == '%' && i + 2 < b.size() && hex_digit_value(b[i + 1]) >= 0 &&
            hex_digit_value(b[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit_value(b[i + 1]) * 16 + hex_digit_value(b[i + 2]));
            i += 2;
        } else if (c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

BuiltinResult builtin_str_rot13(Args args) {
    if (args.empty()) return std::nullopt;
    return str_rot13(args[0].to_php_string());
}

BuiltinResult builtin_parse_str(Args args) {
    if (args.empty()) return std::nullopt;
    const PhpString s = args[0].to_php_string();
    const std::uint64_t max_entries = vm_builtin_limits().max_array_entries;
    ArrayMap map;
    std::size_t pos = 0;
    const std::string_view b = s.bytes();
    // One piece at a time: the pieces are not kept, only the entries they make.
    while (pos <= b.size()) {
        const std::size_t amp = b.find('&', pos);
        const std::string_view piece = b.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        pos = amp == std::string_view::npos ? b.size() + 1 : amp + 1;
        // An entry's work beside the bytes the decoder charges; empty pieces cost too.
        if (!run_work::charge_entries(1)) return std::nullopt;
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        std::string key = url_decode_bytes(piece.substr(0, eq));
        std::string val = eq == std::string_view::npos ? std::string() : url_decode_bytes(piece.substr(eq + 1));
        if (run_work::stopped()) return std::nullopt;
        PhpArrayKey k(PhpString(std::move(key)));
        if (!map.contains(k) && map.size() >= max_entries) return std::nullopt;
        map.insert(std::move(k), string_result(std::move(val)));
    }
    return PhpValue(PhpArray(std::move(map)));
}

BuiltinResult builtin_parse_url(Args args) {
    if (args.empty()) return std::nullopt;
    return parse_url(args[0].to_php_string());
}

BuiltinResult builtin_base_convert(Args args) {
    if (args.empty()) return std::nullopt;
    // Bases are C ints: only the low 32 bits of the argument count.
    const auto base_of = [&](std::size_t i) {
        return args.size() > i ? static_cast<std::int32_t>(static_cast<std::uint32_t>(args[i].to_int())) : 10;
    };
    const std::int32_t from = base_of(1);
    const std::int32_t to = base_of(2);
    if (from < 2 || from > 36 || to < 2 || to > 36) return PhpValue::from_bool(false);
    const auto base = static_cast<unsigned>(from);
    const PhpString number = args[0].to_php_string();
    // Invalid UTF-8 is never white space, so trimming the bytes trims the decoded text.
    const auto text = trim_whitespace_charged(number.bytes());
    if (!text) return std::nullopt;
    const auto read = base_convert_value(*text, base);
    if (!read) return std::nullopt;
    const std::int64_t value = *read;
    if (to == 10) return string_result(std::to_string(value));
    const std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    return string_result(write_base(magnitude, static_cast<unsigned>(to)));
}

BuiltinResult builtin_http_build_query(Args args) {
    if (args.empty()) return std::nullopt;
    if (!args[0].is_array()) return PhpValue(PhpString::empty());
    std::string out;
    for (const auto& [key, item] : args[0].array().map()) {
        const PhpString v = item.to_php_string();
        const std::string k = key.is_str() ? std::string(key.as_str().bytes()) : std::to_string(key.as_int());
        if (!run_work::charge_entries(1, k.size() + v.size())) return std::nullopt;
        if (!fits_limit(out.size() + 2 + k.size() + v.size())) return std::nullopt;
        if (!out.empty()) out += '&';
        out += k;
        out += '=';
        out.append(v.bytes());
    }
    return string_result(std::move(out));
}

BuiltinResult builtin_quoted_printable_encode(Args args) {
    if (args.empty()) return std::nullopt;
    const PhpString s = args[0].to_php_string();
    // One walk measures, the second writes: the size is known before the buffer is.
    // Either is false once the run has stopped.
    auto walk = [&](auto&& put) {
        const std::string_view b = s.bytes();
        std::size_t line = 0;
        for (std::size_t i = 0; i < b.size(); ++i) {
            if (i % CODEC_WINDOW == 0 && !run_work::charge(codec_window(i, b.size()))) return false;
            const char& ch = b[i];
            const auto c = static_cast<unsigned char>(ch);
            if (c == '\r' || c == '\n') {
                put(std::string_view(&ch, 1));
                line = 0;
                continue;
            }
            if (c == '=' || (c < 32 && c != '\t') || c > '~') {
                if (line > 72) {
                    put("=\r\n");
                    line = 0;
                }
                const char escape[3] = {'=', UPPER_HEX[c >> 4], UPPER_HEX[c & 15]};
                put(std::string_view(escape, 3));
                line += 3;
            } else {
                if (line >= 75) {
                    put("=\r\n");
                    line = 0;
                }
                put(std::string_view(&ch, 1));
                ++line;
            }
        }
        return true;
    };
    std::uint64_t size = 0;
    if (!walk([&](std::string_view piece) { size += piece.size(); })) return std::nullopt;
    if (!fits_limit(size)) return std::nullopt;
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    if (!walk([&](std::string_view piece) { out.append(piece); })) return std::nullopt;
    return string_result(std::move(out));
}

BuiltinResult builtin_quoted_printable_decode(Args args) {
    if (args.empty()) return std::nullopt;
    const PhpString s = args[0].to_php_string();
    const std::string_view b = s.bytes();
    std::string out;
    out.reserve(b.size());
    std::size_t charged_to = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i >= charged_to) {
            if (!run_work::charge(codec_window(i, b.size()))) return std::nullopt;
            charged_to = i + CODEC_WINDOW;
        }
        if (b[i] != '=') {
            out += b[i];
        } else if (i + 2 < b.size() && hex_digit_value(b[i + 1]) >= 0 && hex_digit_value(b[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit_value(b[i + 1]) * 16 + hex_digit_value(b[i + 2]));
            i += 2;
        } else if (i + 1 < b.size() && b[i + 1] == '\n') {
            i += 1;
        } else if (i + 2 < b.size() && b[i + 1] == '\r' && b[i + 2] == '\n') {
            i += 2;
        } else {
            out += '=';
        }
    }
    return string_result(std::move(out));
}

BuiltinResult builtin_convert_uuencode(Args args) {
    if (args.empty()) return std::nullopt;
    const PhpString s = args[0].to_php_string();
    const std::string_view b = s.bytes();
    const std::uint64_t lines = (b.size() + 44) / 45;
    // A line: its length byte, four bytes per three input bytes, a line feed.
    if (!fits_limit(lines * 62 + 2)) return std::nullopt;
    std::string out;
    out.reserve(static_cast<std::size_t>(lines * 62 + 2));
    auto enc = [](unsigned v) { return static_cast<char>((v & 63) + 32); };
    for (std::size_t pos = 0; pos < b.size(); pos += 45) {
        const std::size_t n = std::min<std::size_t>(45, b.size() - pos);
        // A line's bytes read and written.
        if (!run_work::charge(n + 62)) return std::nullopt;
        out += enc(static_cast<unsigned>(n));
        for (std::size_t i = 0; i < n; i += 3) {
            auto at = [&](std::size_t k) {
                return k < n ? static_cast<unsigned>(static_cast<unsigned char>(b[pos + k])) : 0U;
            };
            const unsigned triple = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
            out += enc(triple >> 18);
            out += enc(triple >> 12);
            out += enc(triple >> 6);
            out += enc(triple);
        }
        out += '\n';
    }
    out += " \n";
    return string_result(std::move(out));
}

BuiltinResult builtin_convert_uudecode(Args args) {
    if (args.empty()) return std::nullopt;
    const PhpString s = args[0].to_php_string();
    const std::string_view b = s.bytes();
    const auto value = [&](std::size_t k) {
        return (static_cast<unsigned>(static_cast<unsigned char>(b[k])) - 32U) & 63U;
    };
    std::string out;
    std::size_t pos = 0;
    // Every loop below moves `pos` on through the input, so one mark charges them all.
    std::size_t charged_to = 0;
    const auto charged = [&] {
        if (pos < charged_to) return true;
        charged_to = pos + CODEC_WINDOW;
        return run_work::charge(codec_window(pos, b.size()));
    };
    // Only groups the input holds in full are decoded, so the output never outgrows
    // the input, whatever length a line declares.
    for (;;) {
        while (pos < b.size() && (b[pos] == '\r' || b[pos] == '\n')) {
            if (!charged()) return std::nullopt;
            ++pos;
        }
        if (pos >= b.size()) break;
        const std::size_t n = value(pos++);
        if (n == 0) break;
        std::size_t written = 0;
        while (written < n && b.size() - pos >= 4) {
            if (!charged()) return std::nullopt;
            const unsigned triple = value(pos) << 18 | value(pos + 1) << 12 | value(pos + 2) << 6 | value(pos + 3);
            pos += 4;
            for (int shift = 16; shift >= 0 && written < n; shift -= 8, ++written)
                out += static_cast<char>((triple >> shift) & 255);
        }
        if (written < n) break;
        while (pos < b.size() && b[pos] != '\r' && b[pos] != '\n') {
            if (!charged()) return std::nullopt;
            ++pos;
        }
    }
    return string_result(std::move(out));
}

BuiltinResult builtin_filter_var(Args args) {
    if (args.empty()) return std::nullopt;
    const std::optional<bool> ip_filter = args.size() > 1 ? is_ip_filter(args[1]) : std::optional<bool>(false);
    if (!ip_filter) return std::nullopt;
    if (*ip_filter) {
        const PhpString text = args[0].to_php_string();
        // The searches for the dots and the digits between them.
        if (!run_work::charge(2 * std::uint64_t{text.size()})) return std::nullopt;
        if (is_dotted_quad(text.bytes())) return args[0];
        return PhpValue::from_bool(false);
    }
    return args[0];
}

BuiltinResult builtin_long2ip(Args args) { return args.empty() ? std::nullopt : long2ip(args[0].to_int()); }

namespace {

// A conversion of the first argument's string form; not handled without one.
BuiltinResult of_first_string(Args args, BuiltinResult (*convert)(const PhpString&)) {
    if (args.empty()) return std::nullopt;
    return convert(args[0].to_php_string());
}

BuiltinResult url_decoded(const PhpString& s) {
    std::string decoded = url_decode_bytes(s.bytes());
    if (run_work::stopped()) return std::nullopt;
    return string_result(std::move(decoded));
}

}  // namespace

BuiltinResult builtin_urlencode(Args args) { return of_first_string(args, url_encode); }
BuiltinResult builtin_urldecode(Args args) { return of_first_string(args, url_decoded); }
BuiltinResult builtin_htmlspecialchars(Args args) { return of_first_string(args, html_escape); }
BuiltinResult builtin_htmlspecialchars_decode(Args args) { return of_first_string(args, html_unescape); }
BuiltinResult builtin_bin2hex(Args args) { return of_first_string(args, bin2hex); }
BuiltinResult builtin_hex2bin(Args args) { return of_first_string(args, hex2bin); }

BuiltinResult builtin_ip2long(Args args) {
    if (args.empty()) return std::nullopt;
    const PhpString s = args[0].to_php_string();
    // The check of the text as UTF-8 and the searches for its dots.
    if (!run_work::charge(2 * std::uint64_t{s.size()})) return std::nullopt;
    const auto ip = parse_ipv4(s.bytes());
    if (!ip) return PhpValue::from_bool(false);
    return PhpValue::from_int(*ip);
}

}  // namespace php_vm::builtins
