// The lookup from Hyperscan pattern id to the unmerged signature that confirms a
// Hyperscan report.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "base/logging.hpp"
#include "signatures/compiler.hpp"
#include "signatures/loader.hpp"
#include "utils/digest.hpp"
#include "utils/text.hpp"

namespace signatures::loader {

namespace {

constexpr std::string_view INLINE_VERIFY_LOG_TARGET = "signatures::loader";

// The lists read, in order, with their category and the lowest mode that reads them.
struct LookupList {
    std::size_t line;
    std::uint8_t category;
    std::uint8_t min_mode;
};
constexpr LookupList LOOKUP_LISTS[] = {
    {2, 0, 0},   // _FlexDBShe
    {3, 0, 1},   // X_FlexDBShe
    {4, 0, 2},   // XX_FlexDBShe
    {8, 1, 0},   // _JSVirSig
    {9, 1, 1},   // X_JSVirSig
    {10, 4, 0},  // _SusDB
    {11, 0, 0},  // _CronDB
};

// "\w+-\w+-(\d+)-" with Unicode word characters (Alphabetic, marks, decimal digits,
// connector punctuation, joiners) and Unicode decimal digits. RE2's own \w and \d are
// ASCII-only, so the classes are spelled out; the circled and squared letters are the
// Alphabetic characters outside the letter and mark categories.
constexpr std::string_view WORD_CLASS =
    R"x([\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D}\x{24B6}-\x{24E9}\x{1F130}-\x{1F149}\x{1F150}-\x{1F169}\x{1F170}-\x{1F189}])x";

const RE2& name_pattern() {
    static const RE2 pattern = [] {
        std::string text;
        text.append(WORD_CLASS).append("+-").append(WORD_CLASS).append(R"x(+-(\p{Nd}+)-)x");
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingUTF8);
        options.set_log_errors(false);
        return RE2(text, options);
    }();
    return pattern;
}

// The number in a name such as "php-backdoor-1234-x"; none when the name has no such
// run or the digits do not fit 64 bits (or are not ASCII).
std::optional<std::uint64_t> numeric_id_from_name(const std::string& name) {
    std::string digits;
    if (!RE2::PartialMatch(name, name_pattern(), &digits)) return std::nullopt;
    std::uint64_t value = 0;
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// The text an entry is compiled from: an entry in the delimited form ("~body~i") as it
// stands, so that its own flags hold, as they do in the merged lists; any other entry
// as "~" + entry + "~msi", so that the body is the entry whatever "~" it holds. Such
// an entry that itself begins with "~" would make the text start with two tildes,
// which the compiler takes as undelimited and compiles whole; it is delimited with
// "#" instead, keeping the body and the flags.
std::string entry_text(std::string_view entry) {
    if (compiler::split_delimited(entry)) return std::string(entry);
    const char delimiter = entry.starts_with('~') ? '#' : '~';
    std::string text;
    text.reserve(entry.size() + 5);
    text.push_back(delimiter);
    text.append(entry);
    text.push_back(delimiter);
    text.append("msi");
    return text;
}

void log_loading(const std::filesystem::path& path) {
    logging::info(INLINE_VERIFY_LOG_TARGET, "Loading patterns for inline verify from {}...", utils::quoted(path.native()));
}

std::expected<UnmergedLookup, Error> build_lookup(const DecodedDatabase& decoded, std::uint8_t expert_mode) {
    auto raw = SignatureDatabase::parse_avdb_raw_patterns(decoded.text);
    if (!raw) return std::unexpected(std::move(raw.error()));

    UnmergedLookup lookup;
    std::int32_t compiled = 0;
    std::int32_t failed = 0;
    std::int32_t no_name = 0;
    std::int32_t no_numeric_id = 0;

    for (const LookupList& source : LOOKUP_LISTS) {
        if (expert_mode < source.min_mode) continue;
        for (const std::string& entry : raw->lists[source.line]) {
            if (utils::trim_unicode_whitespace(entry).empty()) continue;

            const std::uint32_t crc = utils::crc32(entry);
            auto named = decoded.mnemo.find(crc);
            if (named == decoded.mnemo.end()) {
                ++no_name;
                logging::debug(INLINE_VERIFY_LOG_TARGET, "No mnemo entry for crc32b={:08x}", crc);
                continue;
            }
            const std::string& name = named->second;

            auto id = numeric_id_from_name(name);
            if (!id) {
                ++no_numeric_id;
                logging::debug(INLINE_VERIFY_LOG_TARGET, "Cannot extract numeric ID from name: {}", name);
                continue;
            }

            auto code = compiler::compile_skanvor_pattern_impl(entry_text(entry));
            if (!code) {
                ++failed;
                logging::debug(INLINE_VERIFY_LOG_TARGET, "Failed to compile pattern {}: {}", name, code.error());
                continue;
            }

            auto sig = std::make_shared<const CompiledSignature>(CompiledSignature{
                .name = name,
                .pattern = compiler::split_delimited(entry) ? entry : "~" + entry + "~msi",
                .group_ids = {},
                .code = std::move(*code),
                .id = crc,
                .category = source.category,
            });
            auto [slot, inserted] = lookup.try_emplace(*id, sig);
            if (!inserted) {
                if (slot->second->name != name) {
                    logging::warn(INLINE_VERIFY_LOG_TARGET, "Hyperscan pattern ID collision: {} overwrites {} (id={})", name,
                                  slot->second->name, *id);
                }
                slot->second = std::move(sig);
            }
            ++compiled;
        }
    }

    logging::info(INLINE_VERIFY_LOG_TARGET,
                  "Inline verify lookup: {} compiled, {} failed, {} no name, {} no numeric ID (total {} entries)",
                  compiled, failed, no_name, no_numeric_id, lookup.size());
    return lookup;
}

}  // namespace

std::expected<UnmergedLookup, Error> SignatureDatabase::build_unmerged_signature_lookup(
    const std::filesystem::path& path, std::uint8_t expert_mode) {
    log_loading(path);
    auto decoded = decode_file(path);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return build_lookup(*decoded, expert_mode);
}

std::expected<UnmergedLookup, Error> SignatureDatabase::build_unmerged_signature_lookup_decoded(
    const std::filesystem::path& path, const DecodedDatabase& decoded, std::uint8_t expert_mode) {
    log_loading(path);
    return build_lookup(decoded, expert_mode);
}

}  // namespace signatures::loader
