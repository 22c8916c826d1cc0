/*
 * Works out the hashes, path and extension verdicts, and ready-made error and finding records used
 * while one file is scanned. The two text hashes differ on purpose: the detection hash runs
 * non-ELF content through full PHP normalisation, while the whitelist key only strips comments.
 * The finding maker fills its hash through the same function as any other caller, so equal content
 * gives an equal hash.
 */
#include "scanner/file_helpers.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "views/php_tokenizer.hpp"
#include "utils/digest.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace scanner {

namespace {

constexpr std::string_view TARGET = "scanner";
// Split in two because E is a hex digit: written as one literal, the escape would swallow it.
constexpr std::string_view ELF_MAGIC = "\x7f" "ELF";
constexpr std::string_view CRON_SPOOL = "/var/spool/cron";
// 64-bit little-endian ELF of type ET_CORE: class, data and version bytes, zero
// padding, then e_type 4.
constexpr char ELF64_LE_CORE_BYTES[] = "\x7f" "ELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x04\x00";
// 4 magic bytes, 3 for class, data and version, 9 of padding and 2 of e_type make 18; the
// literal's own terminating NUL is subtracted.
static_assert(sizeof ELF64_LE_CORE_BYTES - 1 == ELF_SNIFF_BYTES);
// The explicit length matters: a view built from the bare pointer would stop at the first zero
// byte, after 7 bytes, and match other 64-bit little-endian ELF files too.
constexpr std::string_view ELF64_LE_CORE_HEAD{ELF64_LE_CORE_BYTES, ELF_SNIFF_BYTES};

}  // namespace

std::string compute_sha1(std::string_view content) {
    // Binaries are not PHP: normalising them would only blur distinct files together.
    if (content.starts_with(ELF_MAGIC)) return utils::sha1_hex(content);
    return utils::sha1_normalized(views::php_tokenizer::PhpTokenizer::normalize(content).view());
}

// A head cut short inside the 18 bytes cannot match the core pattern, so it counts as Elf once the
// magic is there.
ElfKind elf_kind(std::string_view head) {
    if (!head.starts_with(ELF_MAGIC)) return ElfKind::NotElf;
    return head.starts_with(ELF64_LE_CORE_HEAD) ? ElfKind::CoreDump : ElfKind::Elf;
}

std::string whitelist_text_hash(std::string_view content) {
    using views::php_tokenizer::PhpTokenizer;
    const auto split = PhpTokenizer::split_halt_compiler(content);
    if (!split) return utils::sha1_normalized(PhpTokenizer::strip_comments_fast(content).view());
    // The data after __halt_compiler is opaque payload; comment stripping would corrupt it.
    const auto& [code, data] = *split;
    // Only the code half is stripped; the data half is appended unchanged before the joined text
    // is hashed.
    std::string joined = PhpTokenizer::strip_comments_fast(code).into_string();
    joined.append(data);
    return utils::sha1_normalized(joined);
}

std::array<std::uint8_t, 32> sha256_bytes(std::string_view bytes) { return utils::sha256(bytes); }

std::string sha256_or_warn(std::optional<std::string_view> sha256, std::string_view context,
                           std::string_view path) {
    if (sha256 && !sha256->empty()) return std::string(*sha256);
    logging::warn(TARGET, "{}: missing/empty sha256 for {}", context, utils::quoted(path));
    return {};
}

result::ScanError skipped_for_size(std::string path, std::uint64_t size, std::uint64_t limit) {
    std::string message = fmt::format("File too large: {} bytes, limit {}; not scanned", size, limit);
    // Logged before the return, which moves both path and message away.
    logging::warn(TARGET, "{}: {}", utils::quoted(path), message);
    return result::ScanError{std::move(path), std::move(message)};
}

bool is_crontab_file(std::string_view path) {
    if (!utils::is_valid_utf8(path)) return false;
    if (path.size() < CRON_SPOOL.size()) return false;
    // Only the first 15 characters are lower-cased and compared, so "/VAR/Spool/Cron/root"
    // matches.
    return utils::to_ascii_lowercase(path.substr(0, CRON_SPOOL.size())) == CRON_SPOOL;
}

bool is_pure_binary_extension(std::string_view extension) {
    static constexpr std::array<std::string_view, 15> BINARY_EXTENSIONS = {
        "eot", "ttf", "otf", "mp3", "ogg", "wav", "mp4", "avi", "mov", "wmv", "woff", "flac", "webm", "wasm", "woff2",
    };
    // Compares whole strings: "woff" is found, ".woff" and "WOFF" are not.
    return std::ranges::find(BINARY_EXTENSIONS, extension) != BINARY_EXTENSIONS.end();
}

bool is_js_extension(std::string_view extension) {
    return extension == "js" || extension == "jsx" || extension == "mjs";
}

detection::Detection make_vuln_esus_detection(std::string_view report_path, std::span<const std::string> names,
                                              std::string_view content, std::int64_t mtime, std::int64_t ctime) {
    std::string joined;
    // Names "A" and "B" give "VULN-ESUS-A,B"; an empty list leaves the bare prefix.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) joined.push_back(',');
        joined.append(names[i]);
    }
    detection::Detection d;
    d.path = std::string(report_path);
    d.signature_name = "VULN-ESUS-" + joined;
    d.sha256 = utils::sha256_hex(content);
    d.hash = compute_sha1(content);
    d.signature_id = 0;
    d.size = content.size();
    d.mtime = mtime;
    d.ctime = ctime;
    d.category = detection::DetectionCategory::ExtendedSuspicious;
    return d;
}

}  // namespace scanner
