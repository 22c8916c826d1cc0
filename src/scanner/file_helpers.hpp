#pragma once
// Small stateless operations on one file or one finding, shared by the prescan, the
// content core, the cloud stages, the scan loop and job scanning: the detection
// "hash", the whitelist key, SHA-256 helpers, a path and two extension tests, the ELF
// sniff, the error of a file above the size limit and the maker of "VULN-ESUS-"
// findings.
//
// Paths here are the operating system's raw bytes (std::string_view, as in
// Detection::path); callers holding a std::filesystem::path pass its native().
// All functions are pure apart from the log lines of sha256_or_warn and
// skipped_for_size, and thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "scanner/detection.hpp"
#include "scanner/result.hpp"

namespace scanner {

// A detection's "hash", 40 lower-case hex digits: the SHA-1 of the raw bytes for an
// ELF file (content starting 7F 45 4C 46), else the SHA-1 of the printable ASCII of
// the PHP-normalised content.
std::string compute_sha1(std::string_view content);

// The key the whitelist database is asked under, 40 lower-case hex digits: computed
// over the content without comments, a __halt_compiler data part kept verbatim.
std::string whitelist_text_hash(std::string_view content);

std::array<std::uint8_t, 32> sha256_bytes(std::string_view bytes);

// The leading bytes that tell an ELF file, and a core dump among them, apart.
inline constexpr std::size_t ELF_SNIFF_BYTES = 18;

enum class ElfKind : std::uint8_t {
    NotElf,    // no 7F 45 4C 46 start
    CoreDump,  // a 64-bit little-endian ELF of type ET_CORE
    Elf,       // any other ELF file
};

// What the first ELF_SNIFF_BYTES bytes of a file (or fewer, for a shorter file) say.
ElfKind elf_kind(std::string_view head);

// The SHA-256 text when present and not empty; otherwise warns
// "<context>: missing/empty sha256 for <path>" and gives "". Computes nothing.
std::string sha256_or_warn(std::optional<std::string_view> sha256, std::string_view context,
                           std::string_view path);

// The per-file error of a file left unread because it is larger than the scan's size
// limit (--size), both in bytes: "File too large: N bytes, limit M; not scanned". It
// is warned about too, path first, so that the log says what the scan left out.
result::ScanError skipped_for_size(std::string path, std::uint64_t size, std::uint64_t limit);

// True for a UTF-8 path under /var/spool/cron, in any ASCII case.
bool is_crontab_file(std::string_view path);

// Media, font and wasm extensions that never hold script; `extension` must already be
// lower-cased.
bool is_pure_binary_extension(std::string_view extension);

// The extensions of JavaScript files: "js", "jsx" and "mjs"; `extension` must already
// be lower-cased.
bool is_js_extension(std::string_view extension);

// The extended-suspicious finding for a file the cloud hash lookup calls vulnerable:
// signature "VULN-ESUS-" plus the names joined with ",".
detection::Detection make_vuln_esus_detection(std::string_view report_path, std::span<const std::string> names,
                                              std::string_view content, std::int64_t mtime, std::int64_t ctime);

}  // namespace scanner
