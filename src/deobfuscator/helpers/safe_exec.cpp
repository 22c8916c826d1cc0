#include "deobfuscator/helpers/safe_exec.hpp"

#include <string.h>  // memmem

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <system_error>
#include <vector>

#include "deobfuscator/helpers/decode_ops.hpp"
#include "deobfuscator/helpers/delegation.hpp"
#include "deobfuscator/helpers/string_ops.hpp"
#include "base/logging.hpp"
#include "php_vm/builtins/registry.hpp"
#include "php_vm/run_work.hpp"
#include "php_vm/value.hpp"
#include "utils/base64.hpp"
#include "utils/text.hpp"

namespace deobfuscator::helpers::safe_exec {

namespace {

// One value per allow-listed function, in the order of SAFE_FUNCS.
enum class SafeFunc : std::uint8_t {
    Base64Decode,
    Base64Encode,
    Urldecode,
    Rawurldecode,
    HtmlspecialcharsDecode,
    HtmlEntityDecode,
    ConvertUudecode,
    Utf8Encode,
    Utf8Decode,
    Gzinflate,
    Gzdecode,
    Gzuncompress,
    Bzdecompress,
    Strrev,
    StrRot13,
    Stripslashes,
    Stripcslashes,
    StrReplace,
    StrRepeat,
    Strtr,
    Substr,
    StrPad,
    ChunkSplit,
    Implode,
    Join,
    PregReplace,
    Strtolower,
    Strtoupper,
    Ucfirst,
    Lcfirst,
    Strlen,
    Ord,
    Chr,
    Sprintf,
    Trim,
    Ltrim,
    Rtrim,
    Hex2bin,
    Bin2hex,
    Hexdec,
    Octdec,
    Dechex,
    Decoct,
    BaseConvert,
    Intval,
    Pack,
    Unpack,
    Md5,
    Sha1,
    Crc32,
    Explode,
    ArrayReverse,
    ArrayMap,
    Strstr,
    Stristr,
    StrIreplace,
    Strcmp,
};

struct SafeFuncEntry {
    std::string_view name;
    SafeFunc func;
    // Fewer arguments than this answer none before the emulation runs.
    std::size_t min_args;
};

// Lookup goes through this table in order; the first equal name wins.
constexpr std::array<SafeFuncEntry, 57> SAFE_FUNCS{{
    {"base64_decode", SafeFunc::Base64Decode, 1},
    {"base64_encode", SafeFunc::Base64Encode, 1},
    {"urldecode", SafeFunc::Urldecode, 1},
    {"rawurldecode", SafeFunc::Rawurldecode, 1},
    {"htmlspecialchars_decode", SafeFunc::HtmlspecialcharsDecode, 1},
    {"html_entity_decode", SafeFunc::HtmlEntityDecode, 1},
    {"convert_uudecode", SafeFunc::ConvertUudecode, 1},
    {"utf8_encode", SafeFunc::Utf8Encode, 1},
    {"utf8_decode", SafeFunc::Utf8Decode, 1},
    {"gzinflate", SafeFunc::Gzinflate, 1},
    {"gzdecode", SafeFunc::Gzdecode, 1},
    {"gzuncompress", SafeFunc::Gzuncompress, 1},
    {"bzdecompress", SafeFunc::Bzdecompress, 1},
    {"strrev", SafeFunc::Strrev, 1},
    {"str_rot13", SafeFunc::StrRot13, 1},
    {"stripslashes", SafeFunc::Stripslashes, 1},
    {"stripcslashes", SafeFunc::Stripcslashes, 1},
    {"str_replace", SafeFunc::StrReplace, 3},
    {"str_repeat", SafeFunc::StrRepeat, 2},
    {"strtr", SafeFunc::Strtr, 3},
    {"substr", SafeFunc::Substr, 1},
    {"str_pad", SafeFunc::StrPad, 2},
    {"chunk_split", SafeFunc::ChunkSplit, 1},
    {"implode", SafeFunc::Implode, 1},
    {"join", SafeFunc::Join, 1},
    {"preg_replace", SafeFunc::PregReplace, 0},
    {"strtolower", SafeFunc::Strtolower, 1},
    {"strtoupper", SafeFunc::Strtoupper, 1},
    {"ucfirst", SafeFunc::Ucfirst, 1},
    {"lcfirst", SafeFunc::Lcfirst, 1},
    {"strlen", SafeFunc::Strlen, 1},
    {"ord", SafeFunc::Ord, 1},
    {"chr", SafeFunc::Chr, 1},
    {"sprintf", SafeFunc::Sprintf, 1},
    {"trim", SafeFunc::Trim, 1},
    {"ltrim", SafeFunc::Ltrim, 1},
    {"rtrim", SafeFunc::Rtrim, 1},
    {"hex2bin", SafeFunc::Hex2bin, 1},
    {"bin2hex", SafeFunc::Bin2hex, 1},
    {"hexdec", SafeFunc::Hexdec, 1},
    {"octdec", SafeFunc::Octdec, 1},
    {"dechex", SafeFunc::Dechex, 1},
    {"decoct", SafeFunc::Decoct, 1},
    {"base_convert", SafeFunc::BaseConvert, 1},
    {"intval", SafeFunc::Intval, 1},
    {"pack", SafeFunc::Pack, 2},
    {"unpack", SafeFunc::Unpack, 0},
    {"md5", SafeFunc::Md5, 1},
    {"sha1", SafeFunc::Sha1, 1},
    {"crc32", SafeFunc::Crc32, 1},
    {"explode", SafeFunc::Explode, 2},
    {"array_reverse", SafeFunc::ArrayReverse, 1},
    {"array_map", SafeFunc::ArrayMap, 2},
    {"strstr", SafeFunc::Strstr, 2},
    {"stristr", SafeFunc::Stristr, 2},
    {"str_ireplace", SafeFunc::StrIreplace, 3},
    {"strcmp", SafeFunc::Strcmp, 2},
}};

constexpr bool table_matches_enum() {
    for (std::size_t i = 0; i < SAFE_FUNCS.size(); ++i) {
        if (static_cast<std::size_t>(SAFE_FUNCS[i].func) != i) return false;
    }
    return true;
}
static_assert(table_matches_enum(), "SAFE_FUNCS must list the functions in SafeFunc order");
static_assert(static_cast<std::size_t>(SafeFunc::Strcmp) + 1 == SAFE_FUNCS.size());

// Per name length, the first letters of the allowed names of that length (bit 0 'a'):
// most names the interpreter asks about are turned away without a comparison.
constexpr std::size_t SAFE_NAME_MAX_LENGTH = 32;
constexpr std::array<std::uint32_t, SAFE_NAME_MAX_LENGTH + 1> SAFE_NAME_FIRST_LETTERS = [] {
    std::array<std::uint32_t, SAFE_NAME_MAX_LENGTH + 1> letters{};
    for (const SafeFuncEntry& entry : SAFE_FUNCS) letters[entry.name.size()] |= 1u << (entry.name.front() - 'a');
    return letters;
}();
static_assert(std::all_of(SAFE_FUNCS.begin(), SAFE_FUNCS.end(), [](const SafeFuncEntry& entry) {
    return !entry.name.empty() && entry.name.size() <= SAFE_NAME_MAX_LENGTH && entry.name.front() >= 'a' &&
           entry.name.front() <= 'z';
}));

// A name that lower-casing, trimming and the '@' strip leave as it is: the form the
// interpreter asks with on every call that nothing else answers.
bool is_plain_lower_name(std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

const SafeFuncEntry* find_safe_func(std::string_view name) {
    std::string lowered;
    std::string_view key = name;
    if (!is_plain_lower_name(name)) {
        lowered = utils::to_lowercase_unicode(name);
        key = utils::trim_unicode_whitespace(lowered);
        while (!key.empty() && key.front() == '@') key.remove_prefix(1);
    }
    if (key.empty() || key.size() > SAFE_NAME_MAX_LENGTH || key.front() < 'a' || key.front() > 'z' ||
        (SAFE_NAME_FIRST_LETTERS[key.size()] & (1u << (key.front() - 'a'))) == 0)
        return nullptr;
    for (const SafeFuncEntry& entry : SAFE_FUNCS) {
        if (entry.name.size() == key.size() && entry.name.front() == key.front() && entry.name == key) return &entry;
    }
    return nullptr;
}

// The value of an ASCII digit or letter as a digit of a base up to 36 (a and A are
// 10); -1 for any other byte.
int digit_of(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return -1;
}

// Bytes an emulation walks between two charges to the sandbox run's work meter
// (php_vm/run_work.hpp): some microseconds of work. Outside a run nothing is charged.
constexpr std::size_t EMULATION_WINDOW = 16 * 1024;

using php_vm::run_work::charge;
using php_vm::run_work::charge_entries;

// Charges the window of a walk at `pos` of `size` bytes when `pos` starts one; false
// once the run has stopped.
bool walk_charged(std::size_t pos, std::size_t size) {
    return pos % EMULATION_WINDOW != 0 || charge(std::min(EMULATION_WINDOW, size - pos));
}

// The ASCII hex digits of `text` in pairs, as bytes; none for an odd count, and once
// the run has stopped.
std::optional<std::string> hex_digits_to_bytes(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size() / 2);
    int high = -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!walk_charged(i, text.size())) return std::nullopt;
        const char c = text[i];
        const int value = digit_of(c);
        if (value < 0 || value >= 16) continue;
        if (high < 0) {
            high = value;
        } else {
            bytes.push_back(static_cast<char>((high << 4) | value));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return bytes;
}

thread_local std::uint64_t THREAD_MAX_STRING_BYTES = DEFAULT_MAX_STRING_BYTES;

constexpr std::string_view LOG_TARGET = "deobfuscator::safe_exec";
constexpr char LIST_SEPARATOR = '\0';

// Whether the arguments are texts (the executor's text convention) or PHP bytes.
enum class Mode : std::uint8_t { Text, Bytes };

// How an emulation's result becomes the answer. In Bytes mode every form is the
// result's bytes as they are; in Text mode:
enum class Form : std::uint8_t {
    Utf8First,  // bytes, shown as their UTF-8-first text
    Latin1,     // bytes, shown one character per byte
    Utf8Lossy,  // bytes, shown as UTF-8 with invalid sequences replaced
    Native,     // already in the mode's own form
};

struct Out {
    std::string s;
    Form form = Form::Native;
};
using Answer = std::optional<Out>;

std::string finish(Out out, Mode mode) {
    if (mode == Mode::Bytes) return std::move(out.s);
    switch (out.form) {
        case Form::Utf8First:
            return decode_ops::bytes_to_latin1(out.s);
        case Form::Latin1:
            return decode_ops::latin1_text(out.s);
        case Form::Utf8Lossy:
            return utils::decode_utf8_lossy(out.s);
        case Form::Native:
            break;
    }
    return std::move(out.s);
}

// One call's arguments in the mode they came in.
struct Call {
    std::span<const std::string_view> args;
    Mode mode;

    std::size_t size() const { return args.size(); }
    bool has(std::size_t i) const { return i < args.size(); }
    // The argument as given: text in Text mode, bytes in Bytes mode.
    std::string_view raw(std::size_t i) const { return args[i]; }
    // The argument's PHP bytes: the byte view of a text, or the bytes themselves. The
    // copy is charged to the run; an emulation that goes on once the run has stopped
    // answers none when it ends.
    std::string bytes(std::size_t i) const {
        (void)charge(args[i].size());
        return mode == Mode::Text ? decode_ops::byte_view(args[i]) : std::string(args[i]);
    }
    // The length of a string this call builds is fine.
    static bool fits(std::uint64_t bytes) { return bytes <= THREAD_MAX_STRING_BYTES; }
};

Answer native(std::string s) { return Out{std::move(s), Form::Native}; }
Answer shown(std::string s, Form form) { return Out{std::move(s), form}; }

using php_vm::value::PhpValue;

// A library row's answer: a string shown as `form`, an integer in decimal; false and
// not handled are none.
Answer library_answer(const php_vm::builtins::BuiltinResult& result, Form form) {
    if (!result) return std::nullopt;
    if (result->is_int()) return native(std::to_string(result->int_value()));
    if (!result->is_string()) return std::nullopt;
    return shown(std::string(result->string().bytes()), form);
}

// Which bytes of a text argument a library row reads: its byte view, as most
// functions here take, or the text's own UTF-8 bytes (digests and comparisons).
enum class Read : std::uint8_t { ByteView, Utf8 };

// The sandbox library's row of the same name over the call's first `count`
// arguments (those given, when fewer), each passed as a PHP string: the one
// implementation of the PHP function both use. A string answer is shown as `form`, an
// integer in decimal; false and not handled are none. The row charges its own work
// and memory to the run.
Answer library_row(std::string_view name, const Call& call, std::size_t count, Form form,
                   Read read = Read::ByteView) {
    std::vector<PhpValue> values;
    values.reserve(std::min(count, call.size()));
    for (std::size_t i = 0; i < count && call.has(i); ++i) {
        values.push_back(PhpValue::from_bytes(read == Read::Utf8 ? std::string(call.raw(i))
                                                                                 : call.bytes(i)));
    }
    return library_answer(php_vm::builtins::call_direct(name, values), form);
}

// An optional sign (when `signs` allows '-'; '+' always), then one or more digits of
// `base`, with the magnitude fitting in `max_magnitude` (the negative side may reach
// one further).
struct Parsed {
    bool negative = false;
    std::uint64_t magnitude = 0;
};
std::optional<Parsed> parse_magnitude(std::string_view text, unsigned base, bool allow_minus,
                                      std::uint64_t max_positive) {
    Parsed p;
    if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
        p.negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    const std::uint64_t max = p.negative ? max_positive + 1 : max_positive;
    for (const char c : text) {
        const int d = digit_of(c);
        if (d < 0 || static_cast<unsigned>(d) >= base) return std::nullopt;
        if (p.magnitude > (max - static_cast<unsigned>(d)) / base) return std::nullopt;
        p.magnitude = p.magnitude * base + static_cast<unsigned>(d);
    }
    return p;
}

std::int64_t signed_value(const Parsed& p) {
    if (!p.negative) return static_cast<std::int64_t>(p.magnitude);
    // Two's complement negation of the magnitude, which may be 2^63.
    return static_cast<std::int64_t>(~p.magnitude + 1);
}

constexpr std::uint64_t INT64_MAX_U = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::optional<std::int64_t> signed_base(std::string_view text, unsigned base) {
    auto p = parse_magnitude(text, base, true, INT64_MAX_U);
    if (!p) return std::nullopt;
    return signed_value(*p);
}
std::optional<std::int64_t> signed_decimal(std::string_view text) { return signed_base(text, 10); }
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
    auto p = parse_magnitude(text, 10, false, std::numeric_limits<std::uint64_t>::max());
    if (!p) return std::nullopt;
    return p->magnitude;
}
std::optional<std::uint32_t> small_unsigned_decimal(std::string_view text) {
    auto p = parse_magnitude(text, 10, false, std::numeric_limits<std::uint32_t>::max());
    if (!p) return std::nullopt;
    return static_cast<std::uint32_t>(p->magnitude);
}
std::optional<std::int32_t> decimal32(std::string_view text) {
    auto p = parse_magnitude(text, 10, true, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()));
    if (!p) return std::nullopt;
    return static_cast<std::int32_t>(signed_value(*p));
}

std::string_view trimmed(std::string_view text) { return utils::trim_unicode_whitespace(text); }

std::string in_base(std::uint64_t value, unsigned base) {
    static constexpr std::string_view DIGITS = "0123456789abcdefghijklmnopqrstuvwxyz";
    if (value == 0) return "0";
    std::string out;
    while (value > 0) {
        out.push_back(DIGITS[value % base]);
        value /= base;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// Cut short once the run has stopped.
std::vector<std::string_view> split_list(std::string_view list) {
    std::vector<std::string_view> items;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t at = list.find(LIST_SEPARATOR, pos);
        if (!charge_entries(1, (at == std::string_view::npos ? list.size() : at) - pos)) return items;
        if (at == std::string_view::npos) {
            items.push_back(list.substr(pos));
            return items;
        }
        items.push_back(list.substr(pos, at - pos));
        pos = at + 1;
    }
}

// `items` joined by `glue`; none past the string limit, and once the run has stopped.
template <class Items>
std::optional<std::string> joined(const Items& items, std::string_view glue) {
    std::uint64_t total = 0;
    for (const auto& item : items) total += item.size();
    if (!items.empty()) total += glue.size() * (items.size() - 1);
    if (!Call::fits(total)) return std::nullopt;
    std::string out;
    out.reserve(total);
    bool first = true;
    for (const auto& item : items) {
        if (!charge_entries(1, item.size() + glue.size())) return std::nullopt;
        if (!first) out.append(glue);
        out.append(item);
        first = false;
    }
    return out;
}

// The first occurrence of `needle` (not empty) in `hay` at or after `from`.
std::size_t find_bytes(std::string_view hay, std::string_view needle, std::size_t from) {
    if (from > hay.size() || needle.size() > hay.size() - from) return std::string_view::npos;
    const void* hit = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    if (hit == nullptr) return std::string_view::npos;
    return static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data());
}

Answer run_str_replace(const Call& call) {
    const std::string search = call.bytes(0);
    const std::string replace = call.bytes(1);
    const std::string subject = call.bytes(2);
    if (search.empty()) return shown(subject, Form::Utf8First);
    std::string out;
    out.reserve(std::min<std::size_t>(subject.size(), THREAD_MAX_STRING_BYTES));
    std::size_t pos = 0;
    // Once the run has stopped, the rest of the subject is copied unreplaced: the
    // bytes searched up to each occurrence (or the end) are charged before it is used.
    while (pos < subject.size() && !php_vm::run_work::stopped()) {
        std::size_t next = find_bytes(subject, search, pos);
        const std::size_t stop = next == std::string_view::npos ? subject.size() : next + search.size();
        if (!charge(stop - pos + replace.size())) break;
        if (next == std::string_view::npos) break;
        if (!Call::fits(out.size() + (next - pos) + replace.size())) return std::nullopt;
        out.append(subject, pos, next - pos);
        out.append(replace);
        pos = next + search.size();
    }
    if (!Call::fits(out.size() + (subject.size() - std::min(pos, subject.size())))) return std::nullopt;
    if (pos < subject.size()) out.append(subject, pos);
    return shown(std::move(out), Form::Utf8First);
}

Answer run_str_ireplace(const Call& call) {
    const std::string_view search = call.raw(0);
    const std::string_view replace = call.raw(1);
    const std::string_view subject = call.raw(2);
    if (search.empty()) return native(std::string(subject));
    // The lowered copies, made once or twice.
    if (!charge(4 * (std::uint64_t{search.size()} + subject.size()))) return std::nullopt;
    std::string lower_search;
    std::string lower_subject;
    if (call.mode == Mode::Text) {
        lower_search = utils::to_lowercase_unicode(search);
        lower_subject = utils::to_lowercase_unicode(subject);
    }
    // Positions found in the lowered subject are used in the unlowered one, so they
    // must line up: when full lowering changes a length (or leaves invalid text), and
    // always for bytes, only ASCII letters are folded.
    if (call.mode == Mode::Bytes || lower_search.size() != search.size() || lower_subject.size() != subject.size() ||
        !utils::is_valid_utf8(lower_subject)) {
        lower_search = utils::to_ascii_lowercase(search);
        lower_subject = utils::to_ascii_lowercase(subject);
    }
    std::string out;
    std::size_t pos = 0;
    for (std::size_t at = find_bytes(lower_subject, lower_search, 0); at != std::string_view::npos;
         at = find_bytes(lower_subject, lower_search, pos)) {
        // The bytes searched and copied up to this occurrence.
        if (!charge(at - pos + search.size() + replace.size())) return std::nullopt;
        if (!Call::fits(out.size() + (at - pos) + replace.size())) return std::nullopt;
        out.append(subject.substr(pos, at - pos));
        out.append(replace);
        pos = at + search.size();
    }
    if (!Call::fits(out.size() + (subject.size() - pos))) return std::nullopt;
    if (!charge(subject.size() - pos)) return std::nullopt;
    out.append(subject.substr(pos));
    return native(std::move(out));
}

// The numbers are read here, strictly (a start that is not a signed decimal is 0, a
// length that is not one takes the rest, and the text alone is the whole text, where
// PHP would coerce or refuse); the slice they give is the library's.
Answer run_substr(const Call& call) {
    if (call.size() == 1) return shown(call.bytes(0), Form::Utf8First);
    std::vector<PhpValue> values{PhpValue::from_bytes(call.bytes(0)),
                                 PhpValue::from_int(signed_decimal(call.raw(1)).value_or(0))};
    if (call.has(2)) {
        if (const auto length = signed_decimal(call.raw(2))) values.push_back(PhpValue::from_int(*length));
    }
    return library_answer(php_vm::builtins::call_direct("substr", values), Form::Utf8First);
}

// Stricter than PHP: the length must be an unsigned decimal, an empty pad leaves the
// text as it is, and a type other than left (0) or right (1), both sides included,
// leaves it too; a padded text past this thread's string limit is none. The padding
// itself is the library's.
Answer run_str_pad(const Call& call) {
    const auto length = unsigned_decimal(call.raw(1));
    if (!length) return std::nullopt;
    const std::string pad = call.has(2) ? call.bytes(2) : std::string(" ");
    const std::int32_t type = call.has(3) ? decimal32(call.raw(3)).value_or(1) : 1;
    std::string text = call.bytes(0);
    if (*length <= text.size() || pad.empty() || (type != 0 && type != 1)) {
        return shown(std::move(text), Form::Utf8First);
    }
    if (!Call::fits(*length)) return std::nullopt;
    const std::array<PhpValue, 4> values{
        PhpValue::from_bytes(text), PhpValue::from_int(static_cast<std::int64_t>(*length)),
        PhpValue::from_bytes(pad), PhpValue::from_int(type)};
    return library_answer(php_vm::builtins::call_direct("str_pad", values), Form::Utf8First);
}

Answer run_chunk_split(const Call& call) {
    std::uint64_t chunklen = 76;
    if (call.has(1)) chunklen = unsigned_decimal(call.raw(1)).value_or(76);
    if (chunklen == 0) return std::nullopt;
    const std::string_view end = call.has(2) ? call.raw(2) : std::string_view("\r\n");
    const std::string body = call.bytes(0);
    if (body.empty()) return native("");
    const std::uint64_t chunks = (body.size() + chunklen - 1) / chunklen;
    const std::uint64_t body_shown = call.mode == Mode::Text ? 2 * body.size() : body.size();
    if (chunks > THREAD_MAX_STRING_BYTES || !Call::fits(body_shown + chunks * end.size())) return std::nullopt;
    std::string out;
    out.reserve(static_cast<std::size_t>(body_shown + chunks * end.size()));
    std::size_t charged_to = 0;
    for (std::size_t at = 0; at < body.size(); at += static_cast<std::size_t>(chunklen)) {
        if (out.size() >= charged_to) {
            // The bytes written, a window at a time however short the chunks.
            if (!charge(EMULATION_WINDOW)) return std::nullopt;
            charged_to = out.size() + EMULATION_WINDOW;
        }
        const std::string_view chunk = std::string_view(body).substr(at, static_cast<std::size_t>(chunklen));
        if (call.mode == Mode::Text) {
            out.append(decode_ops::bytes_to_latin1(chunk));
        } else {
            out.append(chunk);
        }
        out.append(end);
    }
    return native(std::move(out));
}

Answer run_sprintf(const Call& call) {
    std::string work(call.raw(0));
    std::size_t next_value = 1;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t at = work.find('%', pos);
        if (at == std::string::npos || at + 1 >= work.size()) break;
        const char conv = work[at + 1];
        // Each conversion moves the rest of the text: "%%" repeated costs the square of
        // its length.
        if (!charge(work.size() - pos)) return std::nullopt;
        if (conv == '%') {
            work.erase(at, 1);
            pos = at + 1;
            continue;
        }
        if (next_value >= call.size()) break;
        const std::string_view value = call.raw(next_value++);
        std::string inserted;
        if (conv == 's') {
            inserted = std::string(value);
        } else if (conv == 'd') {
            inserted = std::to_string(signed_decimal(value).value_or(0));
        } else if (conv == 'x') {
            inserted = in_base(static_cast<std::uint64_t>(signed_decimal(value).value_or(0)), 16);
        } else {
            break;  // a flag, width, precision or other conversion ends the work
        }
        if (!Call::fits(work.size() - 2 + inserted.size())) return std::nullopt;
        work.replace(at, 2, inserted);
        pos = at + inserted.size();
    }
    return native(std::move(work));
}

Answer run_base_convert(const Call& call) {
    // The trim of the text; the digits read stop at the first that overflows.
    if (!charge(call.raw(0).size())) return std::nullopt;
    std::uint32_t from = 10;
    std::uint32_t to = 10;
    if (call.has(1)) from = small_unsigned_decimal(call.raw(1)).value_or(10);
    if (call.has(2)) to = small_unsigned_decimal(call.raw(2)).value_or(10);
    if (from < 2 || from > 36 || to < 2 || to > 36) return std::nullopt;
    auto p = parse_magnitude(trimmed(call.raw(0)), from, true, INT64_MAX_U);
    if (!p) return std::nullopt;
    if (to == 10) return native(std::to_string(signed_value(*p)));
    return native(in_base(p->magnitude, to));
}

// The usual decimal notation of a float, or the words inf, infinity and nan.
std::optional<double> decimal_float(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    const std::string lower = utils::to_ascii_lowercase(body);
    if (lower == "inf" || lower == "infinity") {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < body.size() && utils::is_ascii_digit(body[i])) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && utils::is_ascii_digit(body[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && utils::is_ascii_digit(body[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    double value = 0;
    const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ptr != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Overflow to infinity; an underflow is as good as zero here.
        value = body.find_first_of("eE") != std::string_view::npos && body[body.find_first_of("eE") + 1] == '-'
                    ? 0.0
                    : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::int64_t saturating_trunc(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

std::string_view strip_repeated(std::string_view text, std::string_view prefix) {
    while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return text;
}

Answer run_intval(const Call& call) {
    // The trim, the prefix strip and the lowered copy of a float's text, walked over.
    if (!charge(4 * std::uint64_t{call.raw(0).size()})) return std::nullopt;
    std::optional<std::uint32_t> base;
    if (call.has(1)) base = small_unsigned_decimal(call.raw(1));
    std::string_view value = trimmed(call.raw(0));
    std::int64_t result = 0;
    if (base == 8u) {
        while (value.starts_with('0')) value.remove_prefix(1);
        result = signed_base(value, 8).value_or(0);
    } else if (base == 16u) {
        value = strip_repeated(strip_repeated(value, "0x"), "0X");
        result = signed_base(value, 16).value_or(0);
    } else {
        result = saturating_trunc(decimal_float(value).value_or(0.0));
    }
    return native(std::to_string(result));
}

// Base64 text decoded a window of whole groups at a time: groups decode on their own,
// and only the last window can hold padding.
constexpr std::size_t BASE64_WINDOW = 4 * 4096;
static_assert(BASE64_WINDOW % 4 == 0);

// decode_lenient over a text of whole groups, a window at a time; none once the run
// has stopped. An error is the whole text's, as one call would give it.
std::optional<std::expected<std::string, std::string>> decode_base64_windows(std::string_view text) {
    const auto in_one_call = [&]() -> std::optional<std::expected<std::string, std::string>> {
        if (!charge(text.size())) return std::nullopt;
        return utils::base64::decode_lenient(text);
    };
    if (text.size() <= BASE64_WINDOW) return in_one_call();
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += BASE64_WINDOW) {
        const std::string_view window = text.substr(at, BASE64_WINDOW);
        if (!charge(window.size())) return std::nullopt;
        // '=' may only end the text: one in an earlier window has more text after it.
        const bool last = at + window.size() == text.size();
        if (!last && window.find('=') != std::string_view::npos) return in_one_call();
        auto piece = utils::base64::decode_lenient(window);
        // Failed, the whole text is decoded once more for its own error.
        if (!piece) return in_one_call();
        out.append(*piece);
    }
    return out;
}

Answer run_base64_decode(const Call& call) {
    std::string kept;
    const std::string_view in = call.raw(0);
    kept.reserve(in.size() + 3);
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (!walk_charged(i, in.size())) return std::nullopt;
        const char c = in[i];
        if (utils::is_ascii_alnum(c) || c == '+' || c == '/' || c == '=') kept.push_back(c);
    }
    const std::size_t kept_len = kept.size();
    while (!kept.empty() && kept.back() == '=') kept.pop_back();
    while (kept.size() % 4 != 0) kept.push_back('=');
    auto decoded = decode_base64_windows(kept);
    if (!decoded) return std::nullopt;
    if (!*decoded) {
        logging::trace(LOG_TARGET, "base64_decode failed: {}, input len={}, normalized len={}", decoded->error(),
                       kept_len, kept.size());
        return std::nullopt;
    }
    return shown(std::move(**decoded), Form::Latin1);
}

// Three bytes give four characters with no padding, so windows of whole triples
// encode to the text of the whole; none once the run has stopped.
std::optional<std::string> encode_base64_windows(std::string_view bytes) {
    constexpr std::size_t TRIPLES_WINDOW = 3 * 4096;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t at = 0; at < bytes.size(); at += TRIPLES_WINDOW) {
        const std::string_view window = bytes.substr(at, TRIPLES_WINDOW);
        if (!charge(2 * window.size())) return std::nullopt;
        out.append(utils::base64::encode(window));
    }
    return out;
}

Answer run_decompress(const Call& call, Compression format) {
    const std::uint64_t limit = std::min(max_decompress_size(), THREAD_MAX_STRING_BYTES);
    auto out = decompress_bytes(format, call.bytes(0), limit);
    if (!out) return std::nullopt;
    return shown(std::move(*out), Form::Latin1);
}

Answer run_array_map(const Call& call) {
    const auto callback = convert_to_safe_func(call.raw(0));
    if (!callback) return std::nullopt;
    std::vector<std::string> results;
    for (const std::string_view item : split_list(call.raw(1))) {
        // The call's own work is charged by the callback.
        if (!charge_entries(1)) return std::nullopt;
        const std::array<std::string_view, 1> one{item};
        auto r = call.mode == Mode::Text ? execute_wrapper(*callback, one) : execute_bytes(*callback, one);
        if (!r) return std::nullopt;
        results.push_back(std::move(*r));
    }
    auto out = joined(results, std::string_view(&LIST_SEPARATOR, 1));
    if (!out) return std::nullopt;
    return native(std::move(*out));
}

// One PHP library: where the sandbox's library has a row of the name that answers as
// the executor must, the case calls it. A case with code of its own says how its
// answer differs from the library's; the names the library has no row for (base64,
// the decompressors, stripslashes, utf8_*) are the executor's alone.
Answer run(const SafeFuncEntry& entry, const Call& call) {
    switch (entry.func) {
        case SafeFunc::Base64Decode:
            return run_base64_decode(call);
        case SafeFunc::Base64Encode: {
            if (!Call::fits((call.raw(0).size() + 2) / 3 * 4)) return std::nullopt;
            auto encoded = encode_base64_windows(call.raw(0));
            if (!encoded) return std::nullopt;
            return native(std::move(*encoded));
        }
        case SafeFunc::Urldecode:
        case SafeFunc::Rawurldecode:
            // As the library on bytes; on text the characters around the escapes stay
            // as they are, where a byte view would cut those above U+00FF.
            return native(string_ops::urldecode_bytes(call.raw(0), call.mode == Mode::Text));
        case SafeFunc::HtmlspecialcharsDecode:
            // Five ASCII replacements: the text's own bytes stay a text.
            return library_row(entry.name, call, 1, Form::Native, Read::Utf8);
        case SafeFunc::HtmlEntityDecode:
            // Seven named entities and the numeric references, where the library
            // decodes the five of htmlspecialchars_decode only.
            return native(html_entity_decode(call.raw(0)));
        case SafeFunc::ConvertUudecode:
            // Forgiving: begin and end lines are skipped and a short line gives what
            // it holds, where the library reads every line as data.
            return shown(uudecode_bytes(call.bytes(0)), Form::Latin1);
        case SafeFunc::Utf8Encode:
        case SafeFunc::Utf8Decode:
            if (!charge(call.raw(0).size())) return std::nullopt;
            return native(std::string(call.raw(0)));
        case SafeFunc::Gzinflate:
            return run_decompress(call, Compression::RawDeflate);
        case SafeFunc::Gzdecode:
            return run_decompress(call, Compression::Gzip);
        case SafeFunc::Gzuncompress:
            return run_decompress(call, Compression::Zlib);
        case SafeFunc::Bzdecompress:
            return run_decompress(call, Compression::Bzip2);
        case SafeFunc::Strrev:
        case SafeFunc::StrRot13:
        case SafeFunc::Strtolower:
        case SafeFunc::Strtoupper:
        case SafeFunc::Ucfirst:
        case SafeFunc::Lcfirst:
        case SafeFunc::Strlen:
            return library_row(entry.name, call, 1, Form::Utf8First);
        case SafeFunc::Stripslashes:
            return shown(php_stripslashes_bytes(call.bytes(0)), Form::Latin1);
        case SafeFunc::Stripcslashes:
            // Also '\X' opens a hex escape, and an octal escape above 255 is its first
            // digit, where the library cuts the value to a byte.
            return shown(string_ops::stripcslashes_bytes(call.raw(0)), Form::Utf8Lossy);
        case SafeFunc::StrReplace:
            // A run stopped during the walk answers the subject partly replaced, where
            // the library answers nothing.
            return run_str_replace(call);
        case SafeFunc::StrRepeat: {
            // The count is an unsigned decimal up to MAX_REPEAT_COUNT or none, where
            // the library coerces it; the text's characters are repeated as they are.
            const auto count = unsigned_decimal(call.raw(1));
            if (!count || *count > MAX_REPEAT_COUNT) return std::nullopt;
            const std::string_view text = call.raw(0);
            if (!Call::fits(text.size() * *count)) return std::nullopt;
            std::string out;
            out.reserve(text.size() * *count);
            for (std::uint64_t k = 0; k < *count; ++k) {
                if (!charge_entries(1, text.size())) return std::nullopt;
                out.append(text);
            }
            return native(std::move(out));
        }
        case SafeFunc::Strtr:
            // Three arguments always: the library's two-argument array form is never
            // reached.
            return library_row(entry.name, call, 3, Form::Utf8First);
        case SafeFunc::Substr:
            return run_substr(call);
        case SafeFunc::StrPad:
            return run_str_pad(call);
        case SafeFunc::ChunkSplit:
            // A chunk length that is no number is 76, where the library refuses it;
            // on text each chunk is shown on its own.
            return run_chunk_split(call);
        case SafeFunc::Implode:
        case SafeFunc::Join: {
            // Lists are texts here (LIST_SEPARATOR between the elements), not arrays.
            const bool two = call.size() >= 2;
            auto out = joined(split_list(call.raw(two ? 1 : 0)), two ? call.raw(0) : std::string_view());
            if (!out) return std::nullopt;
            return native(std::move(*out));
        }
        case SafeFunc::PregReplace:
        case SafeFunc::Unpack:
            // Allowed but never emulated: keeping them on the list stops them from
            // reaching the library.
            return std::nullopt;
        case SafeFunc::Ord:
            // The empty text has no first byte: none, where PHP answers 0.
            if (call.raw(0).empty()) return std::nullopt;
            return library_row(entry.name, call, 1, Form::Native);
        case SafeFunc::Chr: {
            // A text that is not a signed decimal is 0, where the library coerces it.
            const auto value = static_cast<std::uint64_t>(signed_decimal(call.raw(0)).value_or(0));
            return shown(std::string(1, static_cast<char>(value & 0xFF)), Form::Latin1);
        }
        case SafeFunc::Sprintf:
            // Only %s, %d, %x and %%: the first other conversion ends the work, where
            // the library formats them all.
            return run_sprintf(call);
        case SafeFunc::Trim:
        case SafeFunc::Ltrim:
        case SafeFunc::Rtrim: {
            // Unicode white space of the text, a character list ignored, where the
            // library trims its six ASCII bytes or the list. The white space walked
            // over and the copy of the rest are charged.
            if (!charge(2 * std::uint64_t{call.raw(0).size()})) return std::nullopt;
            const std::string_view text = call.raw(0);
            if (entry.func == SafeFunc::Trim) return native(std::string(utils::trim_unicode_whitespace(text)));
            if (entry.func == SafeFunc::Ltrim) return native(std::string(utils::trim_start_unicode_whitespace(text)));
            return native(std::string(utils::trim_end_unicode_whitespace(text)));
        }
        case SafeFunc::Hex2bin:
        case SafeFunc::Pack: {
            const bool pack = entry.func == SafeFunc::Pack;
            // Every character that is no hex digit is dropped, where the library
            // refuses it; "H" reads all the digits as "H*" does. Only the hex-string
            // formats of pack are emulated; they are what obfuscators use.
            if (pack && call.raw(0) != "H" && call.raw(0) != "H*") return std::nullopt;
            auto bytes = hex_digits_to_bytes(call.raw(pack ? 1 : 0));
            if (!bytes) return std::nullopt;
            return shown(std::move(*bytes), Form::Latin1);
        }
        case SafeFunc::Bin2hex:
            // Checked against this thread's string limit before the digits are made.
            if (!Call::fits(2 * static_cast<std::uint64_t>(decode_ops::byte_view(call.raw(0)).size())))
                return std::nullopt;
            return library_row(entry.name, call, 1, Form::Native);
        case SafeFunc::Hexdec: {
            // "0x" prefixes are dropped and anything else unreadable is none, where the
            // library answers 0. The trim and the prefixes walked over are charged.
            if (!charge(2 * std::uint64_t{call.raw(0).size()})) return std::nullopt;
            const auto value = signed_base(strip_repeated(strip_repeated(trimmed(call.raw(0)), "0x"), "0X"), 16);
            if (!value) return std::nullopt;
            return native(std::to_string(*value));
        }
        case SafeFunc::Octdec: {
            // Unreadable is none, where the library answers 0.
            if (!charge(call.raw(0).size())) return std::nullopt;
            const auto value = signed_base(trimmed(call.raw(0)), 8);
            if (!value) return std::nullopt;
            return native(std::to_string(*value));
        }
        case SafeFunc::Dechex:
        case SafeFunc::Decoct: {
            // Only a signed decimal, as it is (no blanks, no fraction), is a number here;
            // anything else is none where PHP would coerce it.
            const auto value = signed_decimal(call.raw(0));
            if (!value) return std::nullopt;
            const std::array<PhpValue, 1> number{PhpValue::from_int(*value)};
            return library_answer(php_vm::builtins::call_direct(entry.name, number), Form::Native);
        }
        case SafeFunc::BaseConvert:
            // A digit outside the base makes the number unreadable (none), where the
            // library reads up to it.
            return run_base_convert(call);
        case SafeFunc::Intval:
            // Without base 8 or 16 the value is read as a float ('1e3' is 1000,
            // '12abc' is 0), where the library reads the leading integer.
            return run_intval(call);
        case SafeFunc::Md5:
        case SafeFunc::Sha1:
        case SafeFunc::Crc32:
            return library_row(entry.name, call, 1, Form::Native, Read::Utf8);
        case SafeFunc::Explode: {
            // The parts as a list text, a limit argument ignored.
            const std::string_view delimiter = call.raw(0);
            const std::string_view text = call.raw(1);
            if (delimiter.empty()) return std::nullopt;
            std::string out;
            out.reserve(text.size());
            std::size_t pos = 0;
            for (std::size_t at = find_bytes(text, delimiter, 0); at != std::string_view::npos;
                 at = find_bytes(text, delimiter, pos)) {
                // The piece searched and copied.
                if (!charge_entries(1, at - pos + delimiter.size())) return std::nullopt;
                out.append(text.substr(pos, at - pos));
                out.push_back(LIST_SEPARATOR);
                pos = at + delimiter.size();
            }
            if (!charge(text.size() - pos)) return std::nullopt;
            out.append(text.substr(pos));
            return native(std::move(out));
        }
        case SafeFunc::ArrayReverse: {
            auto items = split_list(call.raw(0));
            std::reverse(items.begin(), items.end());
            auto out = joined(items, std::string_view(&LIST_SEPARATOR, 1));
            if (!out) return std::nullopt;
            return native(std::move(*out));
        }
        case SafeFunc::ArrayMap:
            // Over a list text, the callback an allow-listed name.
            return run_array_map(call);
        case SafeFunc::Strstr:
        case SafeFunc::Stristr:
            // The part from the needle on: a third argument never asks for the part
            // before it.
            return library_row(entry.name, call, 2, Form::Utf8First);
        case SafeFunc::StrIreplace:
            // On text, letters are folded in full Unicode where that keeps the
            // positions, where the library folds ASCII only.
            return run_str_ireplace(call);
        case SafeFunc::Strcmp:
            return library_row(entry.name, call, 2, Form::Native, Read::Utf8);
    }
    return std::nullopt;
}

std::optional<std::string> run(const SafeFuncEntry& entry, std::span<const std::string_view> args, Mode mode) {
    if (args.size() < entry.min_args) return std::nullopt;
    auto out = run(entry, Call{args, mode});
    // An emulation cut short by the run's meter answers none, whatever it made of its
    // work; str_replace alone answers its subject with the rest left unreplaced.
    if (!out || (entry.func != SafeFunc::StrReplace && php_vm::run_work::stopped())) return std::nullopt;
    return finish(std::move(*out), mode);
}
}  // namespace

std::optional<std::string_view> convert_to_safe_func(std::string_view name) {
    if (const SafeFuncEntry* entry = find_safe_func(name)) return entry->name;
    return std::nullopt;
}

std::optional<std::string> execute_wrapper_core(std::string_view name,
                                                std::span<const std::string_view> args) {
    const SafeFuncEntry* entry = find_safe_func(name);
    if (entry == nullptr) return std::nullopt;
    return run(*entry, args, Mode::Text);
}

std::optional<std::string> execute_bytes(std::string_view name, std::span<const std::string_view> args) {
    const SafeFuncEntry* entry = find_safe_func(name);
    if (entry == nullptr) return std::nullopt;
    return run(*entry, args, Mode::Bytes);
}

std::uint64_t max_string_bytes() { return THREAD_MAX_STRING_BYTES; }

void set_max_string_bytes(std::uint64_t bytes) { THREAD_MAX_STRING_BYTES = bytes; }

LimitsScope::LimitsScope(std::uint64_t decompress_bytes, std::uint64_t string_bytes)
    : previous_decompress_(max_decompress_size()), previous_string_(THREAD_MAX_STRING_BYTES) {
    set_max_decompress_size(decompress_bytes);
    THREAD_MAX_STRING_BYTES = string_bytes;
}

LimitsScope::~LimitsScope() {
    set_max_decompress_size(previous_decompress_);
    THREAD_MAX_STRING_BYTES = previous_string_;
}

std::optional<std::string> execute_wrapper(std::string_view name,
                                           std::span<const std::string_view> args) {
    return execute_wrapper_with_library(name, args, php_vm::builtins::execute_via_vm);
}

std::optional<std::string> execute_wrapper_with_library(std::string_view name,
                                                        std::span<const std::string_view> args,
                                                        const LibraryCall& library) {
    if (const SafeFuncEntry* entry = find_safe_func(name)) return run(*entry, args, Mode::Text);
    return library(name, args);
}

std::optional<std::string> hex_to_bin(std::string_view text) {
    auto bytes = hex_digits_to_bytes(text);
    if (!bytes) return std::nullopt;
    return decode_ops::latin1_text(*bytes);
}

std::string bin_to_hex(std::string_view text) {
    const std::array<PhpValue, 1> bytes{PhpValue::from_bytes(decode_ops::byte_view(text))};
    const auto hex = php_vm::builtins::call_direct("bin2hex", bytes);
    // Only a stopped run leaves no answer, and nothing is read of it then.
    return hex && hex->is_string() ? std::string(hex->string().bytes()) : std::string();
}

void install_into_library() noexcept {
    php_vm::builtins::install_safe_decoders(
        {&convert_to_safe_func, &execute_wrapper_core, &delegation::delegate_to_safe_exec});
}

}  // namespace deobfuscator::helpers::safe_exec
