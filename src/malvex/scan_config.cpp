/*
 * Translates the parsed command line into the ScanConfig that a scan runs on. Both from_cli and
 * from_cli_for_resident let from_cli_with_path do the common mapping, then overwrite the fields
 * that differ in their mode, so a change to the mapping reaches one-shot scans and the daemon
 * alike. Errors travel back as values and the first one ends the build. Options with a natural
 * fallback, such as the pacing mode or the rescan mode, do not fail.
 */
#include "malvex/scan_config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/feature_flags.hpp"
#include "base/logging.hpp"
#include "base/state_tracker.hpp"
#include "cloud/cloudscan/config.hpp"
#include "malvex/cli.hpp"
#include "quickmarkscan/config.hpp"
#include "resident/cis_route.hpp"
#include "scanner/io_pacer.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace scan_config {
namespace {

namespace fs = std::filesystem;
using scanner::config::ElfMode;
using scanner::config::ScanConfig;
namespace io_pacer = scanner::io_pacer;
// The log lines keep the target they were always written under: log filters name it.
constexpr std::string_view TARGET = "scanner::config";

using utils::quoted_path;

// There is no fallback value behind the `_or`: the second argument is the message put around the
// parser's error when the text is not a size.
std::expected<std::uint64_t, utils::Error> parse_size_or(const std::string& text, std::string_view message) {
    const auto parsed = utils::parse_size(text);
    if (!parsed) {
        return std::unexpected(utils::Error(std::string(utils::to_string(parsed.error()))).context(std::string(message)));
    }
    return *parsed;
}

// Split at ",", trim each piece, drop the empty ones.
std::vector<std::string> split_list(const std::string& text, bool lower_case) {
    // With lower_case set, " PHP, ,Js," gives "php" and "js": the blank piece between the commas
    // and the empty one after the last comma are both dropped.
    std::vector<std::string> out;
    std::string_view rest(text);
    while (true) {
        const auto comma = rest.find(',');
        // Without a further comma, find gives npos and substr takes the whole rest, so the last
        // piece is handled before the loop breaks.
        const std::string_view piece = utils::trim_unicode_whitespace(rest.substr(0, comma));
        if (!piece.empty()) out.push_back(lower_case ? utils::to_lowercase_unicode(piece) : std::string(piece));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

// A missing option stays unset, but an option given as empty text becomes an empty path, which is
// a set value.
std::optional<fs::path> optional_path(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return fs::path(*text);
}

}  // namespace

// The listing is looked at first, so --listing wins over a scan target given with it. Without one,
// the target may be a glob that grows into several roots.
std::expected<ScanConfig, utils::Error> from_cli(const cli::Cli& cli) {
    if (cli.listing) {
        const fs::path listing(*cli.listing);
        std::error_code ec;
        // The overload with an error code does not throw. status follows symbolic links, so a link
        // to a regular file is accepted, while a directory is turned away by the type check below.
        const auto status = fs::status(listing, ec);
        if (ec) {
            return std::unexpected(utils::Error(fmt::format("Listing file does not exist: {}", quoted_path(listing))));
        }
        if (!fs::is_regular_file(status)) {
            return std::unexpected(utils::Error(fmt::format("Listing path is not a file: {}", quoted_path(listing))));
        }
        // The common mapping needs some path, so the root directory fills it; the listing is
        // stored beside it.
        auto config = from_cli_with_path(cli, "/");
        if (!config) return config;
        config->listing = listing;
        config->encode_b64_filenames = cli.encode_b64_filenames;
        return config;
    }

    const auto target_text = cli.scan_target();
    if (!target_text) {
        return std::unexpected(utils::Error("No scan target specified. Use --path, --file, or --listing"));
    }
    const fs::path target(*target_text);
    auto roots = ScanConfig::resolve_scan_paths(target);
    if (!roots) return std::unexpected(std::move(roots.error()));
    // No match is a warning, not an error. The target goes back in as the single root, which also
    // keeps roots non-empty for the front() call below.
    if (roots->empty()) {
        logging::warn(TARGET, "Scan path does not exist or pattern matched no directories: {}", quoted_path(target));
        roots->push_back(target);
    }
    // One root equal to the target means nothing was expanded, so a plain path is not logged as a
    // glob.
    if (roots->size() > 1 || roots->front() != target) {
        logging::info(TARGET, "Expanded glob path {} to {} directories", quoted_path(target), roots->size());
        for (const auto& root : *roots) logging::debug(TARGET, "  scan root: {}", quoted_path(root));
    }

    auto config = from_cli_with_path(cli, target);
    if (!config) return config;
    // Replaces the single root set by from_cli_with_path with the expanded ones. config->path
    // keeps the target as it was typed, glob characters included.
    config->paths = std::move(*roots);
    config->encode_b64_filenames = cli.encode_b64_filenames;
    return config;
}

// Five size texts can fail here: max file size, memory limit, the two CloudScan sizes and the
// decompression size. They are parsed before the bulk of the fields is filled, and the first bad
// one is returned, so a caller sees one error at a time.
std::expected<ScanConfig, utils::Error> from_cli_with_path(const cli::Cli& cli, const fs::path& scan_path) {
    ScanConfig c;
    // The environment as the program took it at start-up, like the command line.
    const environment::Snapshot& env = environment::process();
    const auto max_file_size = parse_size_or(cli.max_size, "Invalid max size format");
    if (!max_file_size) return std::unexpected(max_file_size.error());
    const auto memory_limit = parse_size_or(cli.memory, "Invalid memory limit format");
    if (!memory_limit) return std::unexpected(memory_limit.error());
    c.cloud_token = cloudscan::config::CloudScanConfig::resolve_token(cli.cloud_assist, env);
    const auto cloudscan_max_size = parse_size_or(cli.cloudscan_size, "Invalid cloudscan-size format");
    if (!cloudscan_max_size) return std::unexpected(cloudscan_max_size.error());
    const auto cloudscan_max_elf_size =
        parse_size_or(cli.cloudscan_max_elf_size, "Invalid cloudscan-max-elf-size format");
    if (!cloudscan_max_elf_size) return std::unexpected(cloudscan_max_elf_size.error());
    const auto max_decompress_size = parse_size_or(cli.max_decompress_size, "Invalid max-decompress-size format");
    if (!max_decompress_size) return std::unexpected(max_decompress_size.error());
    c.max_file_size = *max_file_size;
    c.memory_limit = *memory_limit;
    c.cloudscan_max_size = *cloudscan_max_size;
    c.cloudscan_max_elf_size = *cloudscan_max_elf_size;
    c.max_decompress_size = *max_decompress_size;

    c.quickmark_account_scan_dir = optional_path(cli.quickmark_account_scan);
    // An unknown rescan type silently becomes SUSPICIOUS, whereas an unknown pacing mode below is
    // logged before it falls back.
    c.rescan_mode = quickmarkscan::config::parse_rescan_mode(cli.quickmark_account_scan_type)
                        .value_or(quickmarkscan::config::RescanMode::SUSPICIOUS);
    if (const auto pacing = io_pacer::parse_io_pacing_mode(cli.io_pacing)) {
        c.io_pacing = *pacing;
    } else {
        logging::warn(TARGET, "--io-pacing={} is not a valid mode (auto|off); using auto", utils::quoted(cli.io_pacing));
        c.io_pacing = io_pacer::IoPacingMode::Auto;
    }

    c.path = scan_path;
    c.paths = {scan_path};
    // Extensions are lower-cased, but the file name and path patterns below keep their case. A
    // missing option leaves the field at its default instead of storing an empty list.
    if (cli.scan_extensions) c.scan_extensions = split_list(*cli.scan_extensions, true);
    if (cli.skip_extensions) c.skip_extensions = split_list(*cli.skip_extensions, true);
    if (cli.ignore_filenames) c.ignore_filename_patterns = split_list(*cli.ignore_filenames, false);
    if (cli.only_filepaths) c.only_filepath_patterns = split_list(*cli.only_filepaths, false);
    // Same precedence as in resident_config_from_cli, so the daemon's settings and its scan
    // configuration name the same signatures.
    c.signature_db = optional_path(cli.avdb ? cli.avdb : cli.signatures);
    c.io_pacing_threshold = io_pacer::sanitize_threshold(cli.io_pacing_threshold);

    // Asking for filters implies smart mode; smart mode alone does not turn the filters on.
    c.smart = cli.smart || cli.use_filters;
    c.use_filters = cli.use_filters;
    c.skip_die = !cli.do_not_skip_die;
    // The first flag set wins, in this order. With use_heuristics and use_heuristics_ignore both
    // given, the mode is Heuristics.
    c.elf_mode = cli.use_heuristics              ? ElfMode::Heuristics
                 : cli.use_heuristics_suspicious ? ElfMode::HeuristicsSuspicious
                 : cli.use_heuristics_ignore     ? ElfMode::HeuristicsIgnore
                                                 : ElfMode::Off;
    // A detached scan resolves its report paths; from_cli_for_resident later sets this to true
    // whatever --detached says.
    c.resolve_report_paths = cli.detached.has_value();

    c.hyperscan_dir = optional_path(cli.hyperscan_db);
    c.cloud_instant_scan_url = cli.cloud_instant_scan;
    c.cloud_only_scan_url = cli.cloud_only_scan_url;
    c.detached_id = cli.detached;
    c.progress_file = optional_path(cli.progress_file);
    c.json_report = optional_path(cli.json_report);
    c.csv_report = optional_path(cli.csv_report);
    // Stays unset when the option is missing. For the daemon, apply_resident_overrides fills it
    // in.
    c.cloudscan_timeout_secs = cli.cloudscan_timeout;
    c.jobs = cli.jobs;
    c.quickmark_rescan_frequency = cli.quickmark_scan_rescan_frequency;
    c.batch_size = cli.batch_size;
    c.deobfuscate = cli.deobfuscate;
    c.with_suspicious = cli.with_suspicious;
    c.fast = cli.fast;
    c.detect_admin_tools = cli.detect_admin_tools;
    c.follow_symlinks = cli.follow_symlinks;
    c.skip_system_owner = cli.skip_system_owner;
    c.parallel = cli.parallel;
    c.quiet = cli.quiet;
    c.disable_prefilter = cli.disable_prefilter;
    c.mode = cli.mode;
    // Nothing but the exact value "1" turns tracing on; "true" leaves it off.
    c.state_trace = env.get(environment::Var::MalvexStateTrace) == "1";
    c.flags_path = feature_flags::flags_path(env);
    c.cloud_only_env = scanner::config::CloudOnlyEnv::from(env);
    // cloudscan_url, lazy_engines, io_pacing_env, scan_list_budget and tmpdir come from
    // the same snapshot by default; hyperscan_enabled, cloud_only_override, content_cap,
    // shm_progress, listing and encode_b64_filenames keep their unset defaults here.
    return c;
}

std::expected<ScanConfig, utils::Error> from_cli_for_resident(const cli::Cli& cli) {
    auto config = from_cli_with_path(cli, "/");
    if (!config) return config;
    config->resolve_report_paths = true;
    // Takes the flags path from the configuration just built, so the routing decision and the scan
    // look at the same file.
    const auto decision = resident::cis_route::read_routing_decision_from(
        config->flags_path, resident::cis_route::routing_env(environment::process()));
    // Both job kinds must be routed for the override to be true. If uploads are routed and notify
    // jobs are not, it is false, which is still a set value, unlike the unset default of a
    // one-shot scan.
    config->cloud_only_override = decision.routes(resident::cis_route::JobKind::Upload) &&
                                  decision.routes(resident::cis_route::JobKind::Notify);
    return config;
}

}  // namespace scan_config
