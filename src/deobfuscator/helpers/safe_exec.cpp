#include "deobfuscator/helpers/safe_exec.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include "deobfuscator/helpers/decode_ops.hpp"
#include "php_vm/builtins.hpp"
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

const SafeFuncEntry* find_safe_func(std::string_view name) {
    const std::string lowered = utils::to_lowercase_unicode(name);
    std::string_view key = utils::trim_unicode_whitespace(lowered);
    while (!key.empty() && key.front() == '@') key.remove_prefix(1);
    for (const SafeFuncEntry& entry : SAFE_FUNCS) {
        if (entry.name == key) return &entry;
    }
    return nullptr;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> run_pack(std::span<const std::string_view> args) {
    // Only the hex-string formats are emulated; they are what obfuscators use.
    if (args[0] != "H" && args[0] != "H*") return std::nullopt;
    return hex_to_bin(args[1]);
}

std::optional<std::string> run(const SafeFuncEntry& entry, std::span<const std::string_view> args) {
    if (args.size() < entry.min_args) return std::nullopt;
    switch (entry.func) {
        case SafeFunc::Hex2bin:
            return hex_to_bin(args[0]);
        case SafeFunc::Pack:
            return run_pack(args);
        // preg_replace and unpack are allowed but never emulated: keeping them on the
        // list stops them from reaching the library.
        case SafeFunc::PregReplace:
        case SafeFunc::Unpack:
            return std::nullopt;
        default:
            // An allowed name without an emulation answers none.
            return std::nullopt;
    }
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
    return run(*entry, args);
}

std::optional<std::string> execute_wrapper(std::string_view name,
                                           std::span<const std::string_view> args) {
    return execute_wrapper_with_library(name, args, php_vm::builtins::execute_via_vm);
}

std::optional<std::string> execute_wrapper_with_library(std::string_view name,
                                                        std::span<const std::string_view> args,
                                                        const LibraryCall& library) {
    if (const SafeFuncEntry* entry = find_safe_func(name)) return run(*entry, args);
    return library(name, args);
}

std::optional<std::string> hex_to_bin(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size() / 2);
    int high = -1;
    for (const char c : text) {
        const int value = hex_digit_value(c);
        if (value < 0) continue;
        if (high < 0) {
            high = value;
        } else {
            bytes.push_back(static_cast<char>((high << 4) | value));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return decode_ops::latin1_text(bytes);
}

std::string bin_to_hex(std::string_view text) {
    static constexpr std::string_view DIGITS = "0123456789abcdef";
    const std::string bytes = decode_ops::byte_view(text);
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 0x0F]);
    }
    return out;
}

namespace {

// The sandbox's library sits below this module and reaches the decoders only through
// what is installed here, once, as the program starts.
[[maybe_unused]] const bool LIBRARY_LINKED = [] {
    php_vm::builtins::install_safe_decoders({&convert_to_safe_func, &execute_wrapper_core});
    return true;
}();

}  // namespace

}  // namespace deobfuscator::helpers::safe_exec
