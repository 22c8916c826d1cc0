#include "views/entities.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <utility>

#include "views/byte_scan.hpp"
#include "views/confusables.hpp"
#include "utils/text.hpp"

namespace views::normalize {

namespace {

struct EntityRow {
    std::string_view name;
    char32_t cp;
};

struct TranslitRow {
    char32_t cp;
    char byte;
};

#include "views/entities_table.inc"

static_assert(std::size(ENTITY_CI_BY_LENGTH) == 8 && std::size(ENTITY_CS_BY_LENGTH) == 8);

constexpr std::size_t MIN_ENTITY_NAME = 2;
constexpr std::size_t MAX_ENTITY_NAME = 7;
// Full lower-casing shrinks a character to no less than a third of its bytes
// (KELVIN SIGN to "k"), so longer names cannot lower-case into the table.
constexpr std::size_t MAX_FOLDABLE_NAME = 3 * MAX_ENTITY_NAME;

// A reference: "&", 2 to 20 name bytes ("#", ASCII word bytes, spaces), up to two
// more spaces, ";". The name bytes include the space and exclude ";", so a reference
// is "&", a run of name bytes and ";" with a run of 2 to 20 bytes, or of 21 or 22
// whose bytes from the 21st on are spaces.
constexpr std::size_t MIN_REFERENCE_RUN = 2;
constexpr std::size_t MAX_REFERENCE_NAME = 20;
constexpr std::size_t MAX_REFERENCE_RUN = MAX_REFERENCE_NAME + 2;

constexpr std::array<bool, 256> REFERENCE_NAME_BYTE = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
    table['_'] = true;
    table['#'] = true;
    table[' '] = true;
    return table;
}();

// The end (one past the ";") of the reference starting at `amp`, or 0.
std::size_t reference_end(std::string_view text, std::size_t amp) {
    const std::size_t n = text.size();
    std::size_t j = amp + 1;
    while (j < n && j - amp - 1 <= MAX_REFERENCE_RUN &&
           REFERENCE_NAME_BYTE[static_cast<unsigned char>(text[j])]) {
        ++j;
    }
    if (j == n || text[j] != ';') return 0;
    const std::size_t run = j - amp - 1;
    if (run < MIN_REFERENCE_RUN || run > MAX_REFERENCE_RUN) return 0;
    for (std::size_t k = amp + 1 + MAX_REFERENCE_NAME; k < j; ++k) {
        if (text[k] != ' ') return 0;
    }
    return j + 1;
}

constexpr char32_t MAX_SCALAR = 0x10FFFF;

bool is_scalar_value(std::uint32_t v) {
    return v <= MAX_SCALAR && !(v >= 0xD800 && v <= 0xDFFF);
}

int digit_value(char c, unsigned radix) {
    int d = -1;
    if (c >= '0' && c <= '9') {
        d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
        d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
        d = c - 'A' + 10;
    }
    return d >= 0 && static_cast<unsigned>(d) < radix ? d : -1;
}

// An unsigned 32-bit number: one optional "+", at least one digit, no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view text, unsigned radix) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        const int d = digit_value(c, radix);
        if (d < 0) {
            return std::nullopt;
        }
        value = value * radix + static_cast<unsigned>(d);
        if (value > UINT32_MAX) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<char32_t> find_entity(std::span<const std::span<const EntityRow>> by_length,
                                    std::string_view name) {
    if (name.size() < MIN_ENTITY_NAME || name.size() > MAX_ENTITY_NAME) {
        return std::nullopt;
    }
    const auto rows = by_length[name.size()];
    const auto it = std::lower_bound(rows.begin(), rows.end(), name,
                                     [](const EntityRow& r, std::string_view n) { return r.name < n; });
    if (it == rows.end() || it->name != name) {
        return std::nullopt;
    }
    return it->cp;
}

std::optional<char32_t> find_case_insensitive(std::string_view name) {
    const bool ascii = std::all_of(name.begin(), name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        if (name.size() > MAX_ENTITY_NAME) {
            return std::nullopt;
        }
        std::array<char, MAX_ENTITY_NAME> lower{};
        std::transform(name.begin(), name.end(), lower.begin(), [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        });
        return find_entity(ENTITY_CI_BY_LENGTH, std::string_view(lower.data(), name.size()));
    }
    if (name.size() > MAX_FOLDABLE_NAME) {
        return std::nullopt;
    }
    return find_entity(ENTITY_CI_BY_LENGTH, utils::to_lowercase_unicode(name));
}

// `trim` off only for a name known to hold no white space, where trimming the
// digits changes nothing.
std::optional<char32_t> decode_entity_name(std::string_view name, bool trim = true) {
    const auto digits = [&](std::size_t from) {
        const std::string_view d = name.substr(from);
        return trim ? utils::trim_unicode_whitespace(d) : d;
    };
    if (name.starts_with("#x") || name.starts_with("#X")) {
        const auto v = parse_u32(digits(2), 16);
        return v && is_scalar_value(*v) ? std::optional<char32_t>(*v) : std::nullopt;
    }
    if (name.starts_with('#')) {
        const auto v = parse_u32(digits(1), 10);
        return v && is_scalar_value(*v) ? std::optional<char32_t>(*v) : std::nullopt;
    }
    if (const auto cp = find_case_insensitive(name)) {
        return cp;
    }
    return find_entity(ENTITY_CS_BY_LENGTH, name);
}

bool is_nbsp_reference(std::string_view s) {
    constexpr std::string_view NBSP = "&nbsp;";
    return s.size() == NBSP.size() && std::equal(s.begin(), s.end(), NBSP.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

using utils::contains;

// What one reference decodes to, written to `decoded`.
void decode_reference(std::string_view reference, std::string& decoded) {
    decoded.clear();
    if (is_nbsp_reference(reference)) {
        decoded.push_back(' ');
        return;
    }
    const std::string_view name = reference.substr(1, reference.size() - 2);
    if (name.find(' ') == std::string_view::npos) {
        // Name bytes without spaces are ASCII and not white space: every trim
        // decode_single_entity makes leaves them as they are.
        if (const auto cp = decode_entity_name(name, false)) {
            utils::append_utf8(decoded, *cp);
        } else {
            decoded.append(reference);
        }
        return;
    }
    decoded = decode_single_entity(reference);
}

using byte_scan::encode_scalar;

// The common numeric reference, "&#" decimal digits ";" or "&#x" hex digits ";" with
// nothing else in its name, decoded straight into `buf`: its length, or 0 when the
// reference has another form (decode_reference then has the last word).
std::size_t decode_plain_numeric(std::string_view reference, char* buf) {
    if (reference.size() < 4 || reference[1] != '#') return 0;
    std::size_t k = 2;
    unsigned radix = 10;
    if (reference[2] == 'x' || reference[2] == 'X') {
        radix = 16;
        k = 3;
    }
    const std::size_t last = reference.size() - 1;
    if (k == last) return 0;
    std::uint64_t value = 0;
    for (; k < last; ++k) {
        const int d = digit_value(reference[k], radix);
        if (d < 0) return 0;
        value = value * radix + static_cast<unsigned>(d);
        if (value > UINT32_MAX) return 0;
    }
    if (!is_scalar_value(static_cast<std::uint32_t>(value))) return 0;
    return encode_scalar(static_cast<char32_t>(value), buf);
}

// The reference at `amp`: its end (0 for none) and whether it decodes to something
// else, which is then in `replacement` (pointing into `plain` or `decoded`).
struct Reference {
    std::size_t end = 0;
    bool changes = false;
};

Reference read_reference(std::string_view source, std::size_t amp, char* plain, std::string& decoded,
                         std::string_view& replacement) {
    const std::size_t n = source.size();
    // "&#" digits ";" with a name of at most MAX_REFERENCE_NAME bytes, the common
    // case, is read and valued in one go; it is the reference reference_end finds,
    // and decode_plain_numeric's value.
    if (amp + 2 < n && source[amp + 1] == '#') {
        std::size_t k = amp + 2;
        unsigned radix = 10;
        if (source[k] == 'x' || source[k] == 'X') {
            radix = 16;
            ++k;
        }
        const std::size_t digits = k;
        std::uint64_t value = 0;
        while (k < n && k - amp <= MAX_REFERENCE_NAME && value <= UINT32_MAX) {
            const int d = digit_value(source[k], radix);
            if (d < 0) break;
            value = value * radix + static_cast<unsigned>(d);
            ++k;
        }
        if (k > digits && k < n && source[k] == ';' && k - amp - 1 <= MAX_REFERENCE_NAME && value <= UINT32_MAX &&
            is_scalar_value(static_cast<std::uint32_t>(value))) {
            replacement = std::string_view(plain, encode_scalar(static_cast<char32_t>(value), plain));
            return {k + 1, true};
        }
    }
    const std::size_t end = reference_end(source, amp);
    if (end == 0) return {};
    // A reference starts with "&" and ends with ";", so trimming it changes nothing.
    const std::string_view reference = source.substr(amp, end - amp);
    if (const std::size_t len = decode_plain_numeric(reference, plain); len != 0) {
        replacement = std::string_view(plain, len);
        return {end, true};
    }
    decode_reference(reference, decoded);
    if (decoded == reference) return {end, false};
    replacement = decoded;
    return {end, true};
}

// One decoding pass over `source` into `out`; false, with `out` left unspecified,
// when every reference decoded to itself, that is when the pass would give `source`
// back. A reference that stays as it is stays in the stretch still to be copied.
bool decode_pass(std::string_view source, std::string& out) {
    const std::size_t n = source.size();
    char plain[4];
    std::string decoded;
    std::string_view replacement;
    Reference ref;
    // From `from` on, the next reference that changes: `amp` is left at it, or at
    // the size for none.
    std::size_t amp = 0;
    const auto find_change = [&](std::size_t from) {
        for (amp = byte_scan::next_byte(source, from, '&'); amp < n; amp = byte_scan::next_byte(source, amp + 1, '&')) {
            ref = read_reference(source, amp, plain, decoded, replacement);
            if (ref.changes) return;
            if (ref.end != 0) amp = ref.end - 1;
        }
    };
    find_change(0);
    if (amp >= n) return false;
    // A reference has at least four bytes and decodes to one character of at most
    // four, so the output never outgrows the source.
    out.resize_and_overwrite(n, [&](char* buf, std::size_t) {
        std::size_t w = 0;
        std::size_t copied = 0;
        while (amp < n) {
            byte_scan::copy_bytes(buf + w, source.data() + copied, amp - copied);
            w += amp - copied;
            byte_scan::copy_bytes(buf + w, replacement.data(), replacement.size());
            w += replacement.size();
            copied = ref.end;
            find_change(ref.end);
        }
        std::memcpy(buf + w, source.data() + copied, n - copied);
        return w + (n - copied);
    });
    return true;
}

}  // namespace

bool decode_html_entities_into(std::string_view text, std::string& out, std::string& scratch) {
    // The passes write `out` and `scratch` by turns.
    std::string* current = &out;
    std::string* next = &scratch;
    bool decoded_once = false;
    for (int pass = 0; pass < MAX_ENTITY_PASSES; ++pass) {
        const std::string_view source = decoded_once ? std::string_view(*current) : text;
        if (!contains(source, '&') || !contains(source, ';')) {
            break;
        }
        // Decoded references may still add up to the same text.
        if (!decode_pass(source, *next) || *next == source) {
            break;
        }
        std::swap(current, next);
        decoded_once = true;
    }
    if (decoded_once && current != &out) out.swap(*current);
    return decoded_once;
}

std::string decode_html_entities(std::string_view text) {
    std::string out;
    std::string scratch;
    if (!decode_html_entities_into(text, out, scratch)) return std::string(text);
    return out;
}

std::string decode_single_entity(std::string_view entity) {
    const std::string_view trimmed = utils::trim_unicode_whitespace(entity);
    if (trimmed.size() < 2 || trimmed.front() != '&' || trimmed.back() != ';') {
        return std::string(entity);
    }
    const std::string_view name = utils::trim_unicode_whitespace(trimmed.substr(1, trimmed.size() - 2));
    const auto cp = decode_entity_name(name);
    if (!cp) {
        return std::string(entity);
    }
    std::string out;
    utils::append_utf8(out, *cp);
    return out;
}

std::string homoglyph_normalize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t cp = utils::next_code_point(text, pos);
        // An invalid sequence also decodes as U+FFFD, which has no row, so its bytes
        // are copied as they stand.
        const auto replacement = cp == 0xFFFD ? std::nullopt : confusables::confusable_to_ascii(cp);
        if (replacement) {
            utils::append_utf8(out, *replacement);
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
    return out;
}

std::optional<char> transliterate_to_latin(char32_t c) {
    if (c >= TRANSLIT_DENSE_FIRST && c - TRANSLIT_DENSE_FIRST < std::size(TRANSLIT_DENSE)) {
        const char byte = TRANSLIT_DENSE[c - TRANSLIT_DENSE_FIRST];
        return byte != 0 ? std::optional<char>(byte) : std::nullopt;
    }
    if (c >= FULLWIDTH_FIRST && c <= FULLWIDTH_LAST) {
        return static_cast<char>(c - 0xFEE0);
    }
    const auto* end = std::end(TRANSLIT_SPARSE);
    const auto* it = std::lower_bound(std::begin(TRANSLIT_SPARSE), end, c,
                                      [](const TranslitRow& r, char32_t key) { return r.cp < key; });
    if (it == end || it->cp != c) {
        return std::nullopt;
    }
    return it->byte;
}

}  // namespace views::normalize
