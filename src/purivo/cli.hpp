#pragma once
// The cleaner's command line: the option table and `PurivoCli`, one field per option
// in the order of the help screen. Paths are the raw bytes the operating system gave;
// texts are UTF-8. The record is plain data, read once by the program entry and then
// consumed by `config::PurivoConfig::from_cli`.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/cmdline.hpp"

#ifndef MALVEX_VERSION
#error "MALVEX_VERSION is not defined: compile against the malvex_core_headers target"
#endif

namespace purivo::cli {

// The build's version, CMake's project version: every target compiled against the
// library's headers gets it as MALVEX_VERSION.
inline constexpr std::string_view VERSION = MALVEX_VERSION;
inline constexpr std::int64_t DEFAULT_SIZE_MB = 15;
inline constexpr std::int64_t MAX_SIZE_MB = 10240;

struct PurivoCli {
    bool deobfuscate = false;
    bool soft = false;
    bool nobackup = false;
    bool test = false;
    std::optional<std::string> list;
    std::optional<std::string> json_list;
    std::optional<std::string> csv_list;
    std::optional<std::string> avdb;
    std::optional<std::string> backup;
    std::optional<std::string> json_result;
    std::optional<std::string> csv_result;
    std::optional<std::string> progress;
    std::optional<std::string> log;
    std::optional<std::string> username;
    bool extended_report = false;
    std::optional<std::string> black_list;
    std::optional<std::string> signature;
    bool input_b64_encoded = false;
    bool forcibly_cleanup = false;
    std::int64_t size = DEFAULT_SIZE_MB;  // MiB, 1..=MAX_SIZE_MB
    bool rescan = false;
    bool do_not_use_umask = false;
    bool standard_only = false;
    bool cloud_assist = false;
    bool disable_cloudav = false;
    bool disable_cloud_assist = false;
    std::optional<std::string> debug_ca;
    bool report_hashes = false;
    bool patch_vulnerabilities = false;
    std::optional<std::string> decode;

    // The command "purivox" with its 30 options, version and both descriptions.
    static cmdline::Command command();
    // Moves every parsed value of `m` (parsed against command()) into a record.
    static PurivoCli from_arg_matches_mut(cmdline::Matches& m);
};

// Parses `args` (args[0] is the program path). The error carries the text to print,
// its stream and the exit status: usage errors (stderr, 2), help and version (stdout, 0).
std::expected<PurivoCli, cmdline::ParseError> parse(std::span<const std::string> args);

}  // namespace purivo::cli
