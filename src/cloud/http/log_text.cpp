#include "cloud/http/log_text.hpp"

#include <cstdint>
#include <optional>

#include "utils/text.hpp"

namespace http {

namespace {

std::optional<std::uint32_t> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint32_t>(c - 'A' + 10);
    return std::nullopt;
}

// The value of the `digits` hex digits at `at`, any case.
std::optional<std::uint32_t> hex_at(std::string_view text, std::size_t at, std::size_t digits) {
    if (at > text.size() || text.size() - at < digits) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const auto d = hex_digit(text[at + i]);
        if (!d) return std::nullopt;
        value = value * 16 + *d;
    }
    return value;
}

// The code point of the UTF-8 sequence of two or more bytes at `at`, and its length.
std::optional<std::pair<std::uint32_t, std::size_t>> utf8_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    std::uint32_t cp = 0;
    if ((lead & 0xE0U) == 0xC0U) {
        length = 2;
        cp = lead & 0x1FU;
    } else if ((lead & 0xF0U) == 0xE0U) {
        length = 3;
        cp = lead & 0x0FU;
    } else {
        return std::nullopt;  // four-byte characters are written as surrogate pairs: not matched
    }
    if (text.size() - at < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(text[at + i]);
        if ((b & 0xC0U) != 0x80U) return std::nullopt;
        cp = (cp << 6U) | (b & 0x3FU);
    }
    return std::pair{cp, length};
}

// The byte a JSON short escape ("\n", "\/", ...) stands for.
std::optional<char> short_escape(char e) {
    switch (e) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return std::nullopt;
    }
}

// Whether `secret` from its byte `k` on is written at `text[i]`, each byte in any of
// its forms; the end of the match in `text` when it is. The forms of a byte: as it is,
// %-encoded, "+" for a blank, or a JSON escape ("\/", "\n", "\u002f") behind any
// number of backslashes, as a text escaped twice or more has it; a backslash itself
// also as a run of them. A place with several readings tries each.
std::optional<std::size_t> match_from(std::string_view text, std::size_t i, std::string_view secret, std::size_t k) {
    if (k == secret.size()) return i;
    if (i >= text.size()) return std::nullopt;
    const char b = secret[k];
    const auto byte = static_cast<unsigned char>(b);
    const auto next = [&](std::size_t end, std::size_t bytes = 1) { return match_from(text, end, secret, k + bytes); };
    if (text[i] == b && b != '\\') {
        if (auto end = next(i + 1)) return end;
    }
    if (text[i] == '%') {
        const auto value = hex_at(text, i + 1, 2);
        if (value && *value == byte) return next(i + 3);
        return std::nullopt;
    }
    if (text[i] == '+' && b == ' ') return next(i + 1);
    if (text[i] != '\\') return std::nullopt;
    std::size_t run = 0;
    while (i + run < text.size() && text[i + run] == '\\') ++run;
    const std::size_t after = i + run;
    if (b == '\\') {
        for (std::size_t take = 1; take <= run; ++take) {
            if (auto end = next(i + take)) return end;
        }
    }
    if (after >= text.size()) return std::nullopt;
    if (const auto plain = short_escape(text[after]); plain && *plain == b && b != '\\') return next(after + 1);
    if (text[after] != 'u') return std::nullopt;
    const auto cp = hex_at(text, after + 1, 4);
    if (!cp) return std::nullopt;
    if (byte < 0x80U) return *cp == byte ? next(after + 5) : std::nullopt;
    if (const auto wide = utf8_at(secret, k); wide && wide->first == *cp) return next(after + 5, wide->second);
    return std::nullopt;
}

struct Secrets {
    std::initializer_list<std::string_view> list;

    // The length of the secret written at `text[i]`, if one is.
    std::optional<std::size_t> at(std::string_view text, std::size_t i) const {
        for (const auto secret : list) {
            if (secret.empty()) continue;
            if (const auto end = match_from(text, i, secret, 0)) return *end - i;
        }
        return std::nullopt;
    }
    bool anywhere(std::string_view text) const {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (at(text, i)) return true;
        }
        return false;
    }
};

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U; }

}  // namespace

std::string server_text_for_log(std::string_view text, std::initializer_list<std::string_view> secrets,
                                std::size_t limit) {
    const Secrets held{secrets};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        // Cut before a character, never inside one; a secret that starts before the
        // cut is taken out whole.
        if (out.size() >= limit && !continuation_byte(text[i])) {
            out += "...";
            break;
        }
        if (const auto length = held.at(text, i)) {
            out += REDACTED;
            i += *length;
        } else {
            out += text[i++];
        }
    }
    // Quoting writes '\' and '"' and line breaks as escapes, which may themselves
    // spell a secret; so may the marker with what follows it.
    if (std::string shown = utils::quoted(out); !held.anywhere(out) && !held.anywhere(shown)) return shown;
    if (std::string marker = utils::quoted(REDACTED); !held.anywhere(marker)) return marker;
    return std::string();
}

}  // namespace http
