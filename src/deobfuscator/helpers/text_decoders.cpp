// The textual decoders of the safe executor: backslash escapes in the PHP and C
// styles, URL encoding, HTML entities and uuencoding. Each is one left-to-right pass
// whose output is at most linear in its input. Inside a sandbox run each pass charges
// the run's work meter (php_vm/run_work.hpp) as it goes and is cut short once the run
// has stopped: the caller, which learns of the stop from the meter, drops the result.

#include <string.h>  // memmem

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "deobfuscator/helpers/decode_ops.hpp"
#include "deobfuscator/helpers/replacements.hpp"
#include "deobfuscator/helpers/safe_exec.hpp"
#include "deobfuscator/helpers/string_ops.hpp"
#include "php_vm/run_work.hpp"
#include "utils/text.hpp"

namespace deobfuscator::helpers {

namespace {

// Bytes decoded between two charges to the run's work meter: some microseconds of work.
constexpr std::size_t TEXT_WINDOW = 16 * 1024;

// Charges the run for the window of a pass that starts at `pos` of `size` bytes, when
// `pos` has reached `charged_to`, and moves that mark a window on; false once the run
// has stopped.
bool pass_charged(std::size_t pos, std::size_t size, std::size_t& charged_to) {
    if (pos < charged_to) return true;
    charged_to = pos + TEXT_WINDOW;
    return php_vm::run_work::charge(std::min(TEXT_WINDOW, size - pos));
}

// The first occurrence of a non-empty `needle` at or after `from`, in linear time.
std::size_t find_from(std::string_view hay, std::string_view needle, std::size_t from) {
    if (from > hay.size() || needle.size() > hay.size() - from) return std::string_view::npos;
    const void* hit = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    return hit == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data());
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of up to three octal digits of `in` from `at`; `used` says how many.
unsigned read_octal(std::string_view in, std::size_t at, std::size_t& used) {
    unsigned value = 0;
    used = 0;
    while (used < 3 && at + used < in.size() && is_octal(in[at + used])) {
        value = value * 8 + static_cast<unsigned>(in[at + used] - '0');
        ++used;
    }
    return value;
}

// A run that stops meanwhile leaves the text as it was.
void replace_all_in(std::string& text, std::string_view from, std::string_view to) {
    std::size_t at = find_from(text, from, 0);
    if (at == std::string::npos) {
        (void)php_vm::run_work::charge(text.size());
        return;
    }
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (; at != std::string::npos; at = find_from(text, from, pos)) {
        // The bytes searched and copied up to this occurrence.
        if (!php_vm::run_work::charge(at - pos + from.size() + to.size())) return;
        out.append(text, pos, at - pos);
        out.append(to);
        pos = at + from.size();
    }
    (void)php_vm::run_work::charge(text.size() - pos);
    out.append(text, pos);
    text = std::move(out);
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> ENTITY_CHAIN{{
    {"&amp;", "&"},
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&quot;", "\""},
    {"&#039;", "'"},
    {"&apos;", "'"},
    {"&nbsp;", "\u00A0"},
}};

// Numeric character references, read over bytes: only ASCII bytes take part in a
// reference, so every other byte (of a UTF-8 character or not) is copied as it is.
std::string decode_numeric_references(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    std::size_t charged_to = 0;
    while (i < in.size()) {
        if (!pass_charged(i, in.size(), charged_to)) break;
        if (in[i] != '&' || i + 1 >= in.size() || in[i + 1] != '#') {
            out.push_back(in[i]);
            ++i;
            continue;
        }
        i += 2;
        bool hex = false;
        if (i < in.size() && (in[i] == 'x' || in[i] == 'X')) {
            hex = true;
            ++i;
        }
        const std::size_t digits_start = i;
        std::uint64_t value = 0;
        bool too_large = false;
        while (i < in.size()) {
            const int d = hex ? hex_value(in[i]) : (utils::is_ascii_digit(in[i]) ? in[i] - '0' : -1);
            if (d < 0) break;
            if (!too_large) {
                value = value * (hex ? 16 : 10) + static_cast<unsigned>(d);
                if (value > 0xFFFFFFFFULL) too_large = true;
            }
            ++i;
        }
        const std::string_view digits = in.substr(digits_start, i - digits_start);
        if (i < in.size() && in[i] == ';') ++i;
        if (digits.empty() || too_large) {
            out.append("&#");
            if (hex) out.push_back('x');
            out.append(digits);
        } else if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
            out.append("&#");
            if (hex) out.push_back('x');
            out.append(digits);
            out.push_back(';');
        } else {
            utils::append_utf8(out, static_cast<char32_t>(value));
        }
    }
    return out;
}

}  // namespace

namespace string_ops {

std::string stripcslashes_bytes(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    std::size_t charged_to = 0;
    while (i < in.size()) {
        if (!pass_charged(i, in.size(), charged_to)) break;
        const char c = in[i];
        if (c != '\\' || i + 1 >= in.size()) {
            out.push_back(c);
            ++i;
            continue;
        }
        const char next = in[i + 1];
        switch (next) {
            case 'a': out.push_back('\x07'); i += 2; continue;
            case 'b': out.push_back('\x08'); i += 2; continue;
            case 'f': out.push_back('\x0C'); i += 2; continue;
            case 'n': out.push_back('\x0A'); i += 2; continue;
            case 'r': out.push_back('\x0D'); i += 2; continue;
            case 't': out.push_back('\x09'); i += 2; continue;
            case 'v': out.push_back('\x0B'); i += 2; continue;
            default: break;
        }
        if (next == 'x' || next == 'X') {
            const int d1 = i + 2 < in.size() ? hex_value(in[i + 2]) : -1;
            if (d1 < 0) {
                out.push_back('x');
                i += 2;
                continue;
            }
            const int d2 = i + 3 < in.size() ? hex_value(in[i + 3]) : -1;
            if (d2 < 0) {
                out.push_back(static_cast<char>(d1));
                i += 3;
            } else {
                out.push_back(static_cast<char>(d1 * 16 + d2));
                i += 4;
            }
            continue;
        }
        if (is_octal(next)) {
            std::size_t used = 0;
            const unsigned value = read_octal(in, i + 1, used);
            if (value <= 0xFF) {
                out.push_back(static_cast<char>(value));
                i += 1 + used;
            } else {
                // Three digits above 255 ('\400'): only the first digit is taken.
                out.push_back(next);
                i += 2;
            }
            continue;
        }
        out.push_back(next);  // quotes, backslash, '8', '9' and any other byte
        i += 2;
    }
    return out;
}

std::string stripcslashes(std::string_view text) { return utils::decode_utf8_lossy(stripcslashes_bytes(text)); }

std::string stripcslashes_latin1(std::string_view bytes) {
    return decode_ops::latin1_text(stripcslashes_bytes(bytes));
}

std::string urldecode_bytes(std::string_view in, bool latin1_escapes) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    std::size_t charged_to = 0;
    while (i < in.size()) {
        if (!pass_charged(i, in.size(), charged_to)) break;
        const char c = in[i];
        if (c == '+') {
            out.push_back(' ');
            ++i;
        } else if (c == '%' && i + 2 < in.size()) {
            // The two bytes after '%' as an unsigned byte in base 16 ("+f" included).
            if (auto byte = replacements::parse_byte(in.substr(i + 1, 2), 16)) {
                if (latin1_escapes) {
                    const char b = static_cast<char>(*byte);
                    out.append(decode_ops::latin1_text(std::string_view(&b, 1)));
                } else {
                    out.push_back(static_cast<char>(*byte));
                }
            } else {
                out.append(in.substr(i, 3));
            }
            i += 3;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

std::string urldecode(std::string_view text) { return urldecode_bytes(text, true); }

}  // namespace string_ops

namespace safe_exec {

std::string php_stripslashes_bytes(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    std::size_t charged_to = 0;
    while (i < in.size()) {
        if (!pass_charged(i, in.size(), charged_to)) break;
        const char c = in[i];
        if (c == '\\' && i + 1 < in.size()) {
            const char next = in[i + 1];
            if (next == '"' || next == '\'' || next == '\\') {
                out.push_back(next);
                i += 2;
                continue;
            }
            if (next == '0') {
                out.push_back('\0');
                i += 2;
                continue;
            }
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

std::string php_stripslashes(std::string_view text) {
    return decode_ops::latin1_text(php_stripslashes_bytes(decode_ops::byte_view(text)));
}

std::string html_entity_decode(std::string_view text) {
    std::string out(text);
    for (const auto& [from, to] : ENTITY_CHAIN) replace_all_in(out, from, to);
    return decode_numeric_references(out);
}

std::string uudecode_bytes(std::string_view in) {
    std::string out;
    out.reserve(in.size() * 3 / 4);
    std::size_t pos = 0;
    while (pos <= in.size()) {
        std::size_t end = in.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = in.size();
        // The line searched for and decoded.
        if (!php_vm::run_work::charge_entries(1, 2 * (end - pos))) break;
        const std::string_view line = in.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line == "`" || line == "end" || line.starts_with("begin ")) {
            if (end == in.size()) break;
            continue;
        }
        const auto sixbits = [](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c) - 32U) & 63U; };
        const std::size_t n = sixbits(line[0]);
        std::size_t produced = 0;
        for (std::size_t g = 1; g + 4 <= line.size() && produced < n; g += 4) {
            const unsigned bits = (sixbits(line[g]) << 18) | (sixbits(line[g + 1]) << 12) |
                                  (sixbits(line[g + 2]) << 6) | sixbits(line[g + 3]);
            const std::array<char, 3> bytes{static_cast<char>((bits >> 16) & 0xFF),
                                            static_cast<char>((bits >> 8) & 0xFF), static_cast<char>(bits & 0xFF)};
            for (std::size_t k = 0; k < 3 && produced < n; ++k) {
                out.push_back(bytes[k]);
                ++produced;
            }
        }
        if (end == in.size()) break;
    }
    return out;
}

std::string uudecode(std::string_view text) {
    return decode_ops::latin1_text(uudecode_bytes(decode_ops::byte_view(text)));
}

}  // namespace safe_exec

}  // namespace deobfuscator::helpers
