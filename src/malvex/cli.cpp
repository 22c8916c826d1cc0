/*
 * Declares the scanner's command line as a table of options and turns parsed arguments into the
 * plain `Cli` record that the program's modes run on. command() builds the table; parse_cli()
 * hands it to cmdline::parse with the arguments and an environment lookup, then copies the values
 * into the record by option id, so an id must be spelled the same in both functions. Filler does
 * the typed copies and remembers the first missing value, which parse_cli checks once after the
 * last field. Apart from that, read_vdxp_config looks up a single key in the agent's merged
 * configuration by walking the file line by line; it touches neither the table nor the record.
 */
#include "malvex/cli.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/environment.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"
#include "utils/utils.hpp"

namespace cli {

namespace {

using cmdline::Option;
namespace values = cmdline::values;

// The *_MORE texts are second paragraphs: long_text puts them after an option's short help, so
// they appear in the long help only and should not repeat the short sentence.
constexpr std::string_view HS_MORE =
    "When specified, enables inline PCRE2 verification during Hyperscan scan. This "
    "verifies matches immediately in the Hyperscan callback for early termination.";
constexpr std::string_view INLINE_VERIFY_MORE =
    "When set, Hyperscan returns true/false from precheck, then full PCRE2 scan runs. "
    "Default (inline verify) runs PCRE2 verification in Hyperscan callback for early "
    "termination.";
constexpr std::string_view PREFILTER_MORE =
    "When set, all patterns are checked with PCRE2 directly (like PHP skanvor). Default "
    "uses AC prefilter to skip patterns whose literals aren't present.";
constexpr std::string_view STAY_ALIVE_MORE =
    "Default 300s (QTK-42057): malvex's cold start (signature DB + Hyperscan mmap + "
    "prefilter build) costs several seconds, so a short idle window forces frequent cold "
    "starts that exceed modsec's 10s activation deadline. 300s amortises the cold start "
    "across a typical burst of user activity. Set to 0 to keep the daemon resident "
    "forever.";
// Has no closing full stop because it serves as the short help as it stands; command() adds the
// stop when it makes this the first paragraph of the long help.
constexpr std::string_view CLOUD_ONLY_DAEMON_HELP =
    "Provenance marker: this process was launched by our own cloud-only resident daemon "
    "pool (`src/cloudonly/daemon_pool.cpp`)";
constexpr std::string_view CLOUD_ONLY_DAEMON_MORE =
    "It **enables nothing**. It unlocks exactly one precedence rule: an explicit "
    "`--hs=<dir>` outranks `MALWARE_SCANNING.hyperscan=false` from the Vardexpro agent "
    "config (see `resident::hyperscan_policy`). Without the marker a bare `--hs` behaves "
    "exactly as it did before QTK-52291 — the agent config wins — so a fleet or k8s host "
    "that happens to pass `--hs` is unaffected. Do not wire any second behaviour to this "
    "flag.";

// The empty line between the two texts is what makes them separate paragraphs in the long help.
std::string long_text(std::string_view first, std::string_view second) {
    return fmt::format("{}\n\n{}", first, second);
}

// The value name is the field name in capitals.
Option value(std::string id, std::string long_name, cmdline::ValueParser parser,
             std::string help) {
    // Copied before `id` is moved into the option below; taken afterwards it could be an empty
    // string.
    std::string value_name = id;
    // Changes only the ASCII letters a to z, whatever the locale. Digits and underscores stay, so
    // "max_size" is shown as MAX_SIZE.
    for (char& c : value_name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return Option::value(std::move(id), std::move(long_name), std::move(value_name),
                         std::move(parser))
        .with_help(std::move(help));
}

// Most long names are the field name with hyphens for underscores.
std::string hyphenated(std::string_view id) {
    // For example "do_not_skip_die" becomes "do-not-skip-die", which is typed as
    // --do-not-skip-die. The id itself keeps its underscores, and parse_cli looks the option up by
    // that.
    std::string name(id);
    for (char& c : name) {
        if (c == '_') c = '-';
    }
    return name;
}

// A switch without a value. Its long name is derived from the id, so renaming an id also renames
// the option users type.
Option flag(std::string id, std::string help) {
    // Needs its own statement: the order in which call arguments are evaluated is unspecified, so
    // hyphenated(id) written beside std::move(id) could read a string that was already moved from.
    std::string long_name = hyphenated(id);
    return Option::flag(std::move(id), std::move(long_name)).with_help(std::move(help));
}

// The form for options whose long name follows from the id. Options with another spelling call the
// four-argument overload directly, such as max_size, typed as --size, or json_report, which keeps
// its underscore.
Option value(std::string id, cmdline::ValueParser parser, std::string help) {
    std::string long_name = hyphenated(id);
    return value(std::move(id), std::move(long_name), std::move(parser), std::move(help));
}

// Reads parsed values into the record's types. A non-optional field without a value
// cannot happen with the table below (each has a default), but is refused rather than
// invented if it ever does; a wrong type aborts inside `Matches`.
struct Filler {
    // A reference, as bin_name below is a view: both point at locals of parse_cli, so a Filler
    // must not outlive that call.
    const cmdline::Matches& m;
    std::string_view bin_name;
    // Set by the first missing value and left alone after that. While it is set, the record holds
    // placeholder values and must not be handed out.
    std::optional<cmdline::ParseError> error;

    // Later calls change nothing, so with several values missing the message names the one
    // parse_cli reads first. Recording instead of returning early keeps the field copies in
    // parse_cli to one plain statement each.
    void missing(std::string_view id) {
        if (!error) {
            error = cmdline::usage_error(
                cmdline::ErrorKind::MissingRequired,
                fmt::format("the following required argument was not provided: {}", id),
                bin_name);
        }
    }
    // For options that must have a value. The empty string returned on failure only lets the
    // caller carry on; `error` tells it apart from an option that was really given an empty text.
    std::string text(std::string_view id) {
        std::optional<std::string> v = m.get_value(id);
        if (!v) {
            missing(id);
            return {};
        }
        return std::move(*v);
    }
    // `Parsed` is the type the option's parser stores and `Field` the type of the record's member.
    // The cast checks nothing, so the range declared in command() has to fit `Field`: mode is
    // parsed as a 64-bit integer limited to 0..2 and therefore fits its 8 bits. Widening a range
    // there means checking the field's type here.
    template <typename Field, typename Parsed>
    Field number(std::string_view id) {
        const std::optional<Parsed> v = m.get_one<Parsed>(id);
        if (!v) {
            missing(id);
            return {};
        }
        return static_cast<Field>(*v);
    }
    // For options without a default. Here an absent value is a normal answer and records no error,
    // so "not given" reaches the record as an empty optional instead of a zero. The cast relies on
    // the declared range just as number() does.
    template <typename Field, typename Parsed>
    std::optional<Field> optional_number(std::string_view id) {
        const std::optional<Parsed> v = m.get_one<Parsed>(id);
        if (!v) return std::nullopt;
        return static_cast<Field>(*v);
    }
};

// The file a report path ends up naming: the report replaces the last component
// (a symbolic link there included) inside the directory its parent resolves to.
std::filesystem::path report_destination(const std::string& path) {
    namespace fs = std::filesystem;
    // Only the directory is resolved. The last component is kept as written because replacing a
    // symbolic link puts the report in the link's place and leaves the link's target alone.
    const fs::path p(path);
    std::error_code ec;
    // weakly_canonical follows links and removes ".." but accepts a path whose tail does not exist
    // yet. With /srv as the working directory, "out/../r.json" and "r.json" both end up as
    // /srv/r.json, whether or not /srv/out exists.
    fs::path parent = fs::weakly_canonical(fs::absolute(p, ec).parent_path(), ec);
    // If the directory cannot be resolved, the path is tidied as text only. Dots are still
    // removed, but two directories that are the same through a link then compare as different.
    if (ec) parent = fs::absolute(p).parent_path().lexically_normal();
    return parent / p.filename();
}

// Equal texts are settled without touching the file system. Otherwise the destinations are
// compared, so two names in one directory count as different files even when one is a link to the
// other.
bool same_report_file(const std::string& a, const std::string& b) {
    return a == b || report_destination(a) == report_destination(b);
}

// Removes whole runs of either quote character from both ends and does not require them to pair
// up: 'off' and "off" both give off, and so does "off with its closing quote left out. A value
// made of quotes alone becomes empty. Quotes inside the value stay.
std::string_view strip_quotes(std::string_view value) {
    const auto is_quote = [](char c) { return c == '\'' || c == '"'; };
    while (!value.empty() && is_quote(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_quote(value.back())) value.remove_suffix(1);
    return value;
}

}  // namespace

// The directory wins if both fields are set. A listing is not reported here although its option
// belongs to the same group, so a caller that gets none still has to look at `listing`.
std::optional<std::string> Cli::scan_target() const {
    if (path) return path;
    if (file) return file;
    return std::nullopt;
}

// Builds a fresh table on each call. The first argument of value() and flag() is the id under
// which parse_cli fetches the result, and the parser decides the type it must ask for there:
// integer() is read as a signed 64-bit number, unsigned_integer(), count() and positive_count() as
// an unsigned one, float64() as double, and text() and path() as strings. Changing a parser here
// means changing the matching read there.
cmdline::Command command() {
    // These limits keep the narrowing casts in parse_cli exact: a rescan frequency above
    // 4294967295 is refused by the parser instead of wrapping round in its 32-bit field.
    constexpr auto U32_MAX = std::numeric_limits<std::uint32_t>::max();
    constexpr auto U64_MAX = std::numeric_limits<std::uint64_t>::max();
    constexpr auto I32_MIN = std::numeric_limits<std::int32_t>::min();
    constexpr auto I32_MAX = std::numeric_limits<std::int32_t>::max();

    cmdline::Command cmd{
        .name = "malvex",
        .version = std::string(VERSION),
        .about = "Malvex: fast malware scanner, compatible with the PHP skanvor scanner",
        .options = {},
    };
    auto& o = cmd.options;
    // Room for the 72 options below, so that adding them does not move the vector's contents. It
    // is not a limit: a longer table only costs a reallocation.
    o.reserve(72);
    o.push_back(value("path", values::path(), "Directory to scan")
                    .with_short('p')
                    .in_group("scan_target"));
    o.push_back(value("file", values::path(), "Single file to scan")
                    .with_short('j')
                    .in_group("scan_target"));
    o.push_back(value("listing", values::path(),
                      "File listing to scan (file containing paths, one per line)")
                    .in_group("scan_target"));
    o.push_back(value("mode", values::integer(0, 2),
                      "Expert mode (0=basic, 1=expert, 2=paranoid)")
                    .with_short('x')
                    .with_default("2"));
    o.push_back(flag("fast", "Fast mode - scan only specific extensions (php, js, html, etc)")
                    .with_short('f'));
    o.push_back(flag("all", "Scan all files regardless of extension").with_short('a'));
    o.push_back(flag("smart",
                     "Smart mode - skip cache files and optimize scanning (like PHP skanvor "
                     "--smart)")
                    .with_short('b'));
    o.push_back(flag("do_not_skip_die",
                     "Do not skip files that open with a `<?php exit;` / `<?php die();` guard "
                     "(PHP skanvor --do-not-skip-die; the skip is on by default and "
                     "independent of --smart). QTK-52045"));
    o.push_back(flag("deobfuscate",
                     "Deobfuscate code before scanning (uses PHP-VM emulator when available)")
                    .with_short('y'));
    o.push_back(flag("with_suspicious", "Include suspicious files in results"));
    o.push_back(flag("use_filters", "Use Vardexpro filters (same as --smart for compatibility)"));
    // The three ELF heuristics switches are declared without a group and copied into separate
    // fields, so this table does not settle what a combination of them means.
    o.push_back(flag("use_heuristics", "ELF binary heuristics - mark as malicious"));
    o.push_back(flag("use_heuristics_suspicious", "ELF binary heuristics - mark as suspicious"));
    o.push_back(flag("use_heuristics_ignore",
                     "ELF binary heuristics - skip detected files (no report)"));
    o.push_back(flag("detect_admin_tools",
                     "Detect admin tools and mark as malware (vs suspicious)"));
    o.push_back(flag("skip_vardexpro_storage", "Skip Vardexpro storage directories"));
    o.push_back(flag("skip_system_owner",
                     "Skip files owned by system users (accepted for compatibility; no effect)"));
    o.push_back(flag("ignore_quarantine", "Ignore quarantine directories"));
    o.push_back(flag("use_template_in_path", "Use template path detection"));
    o.push_back(flag("no_html", "Disable HTML report output"));
    // Sizes are kept as text, here and in the other size options, so the parser does not judge
    // their form. A --memory value that is no size gets through this stage and is refused when the
    // scan configuration is built.
    o.push_back(value("memory", values::text(), "Memory limit (e.g., \"1G\", \"512M\")")
                    .with_short('m')
                    .with_default("1G"));
    // The id, the long name and the alias all differ: the value is typed as --size or
    // --max-size-scan-bytes and read back as "max_size". The default is 1024 * 1024 written out.
    o.push_back(value("max_size", "size", values::text(),
                      "Max file size for scanning (e.g., \"1M\", \"650K\")")
                    .with_short('s')
                    .with_default("1048576")
                    .with_alias("max-size-scan-bytes"));
    // Passes its long name explicitly to keep the underscore; derived from the id it would be
    // --json-report. The CSV option does the same, while --json-stdout uses the derived spelling.
    o.push_back(value("json_report", "json_report", values::path(), "JSON report output path")
                    .with_short('o'));
    o.push_back(flag("json_stdout",
                     "Output JSON to stdout (in addition to file if --json_report is set)"));
    o.push_back(flag("extended_report",
                     "Include extended report fields (more detailed detection info)"));
    o.push_back(value("csv_report", "csv_report", values::path(), "CSV report output path"));
    {
        // A named variable, so that the derived value name CONTENT_VIEWS can be replaced by FILE
        // before the option is moved into the table.
        Option views = value("content_views", values::path(),
                             "Dump the content views the signature matcher runs against for "
                             "one file, as JSON on stdout, then exit. Loads no signature "
                             "database and performs no matching. See docs/CONTENT_VIEWS.md "
                             "(QTK-46886)");
        views.value_name = "FILE";
        o.push_back(std::move(views));
    }
    o.push_back(value("avdb", values::path(), "External skanvor signature database path")
                    .with_short('c'));
    // The alias has an id and a field of its own, so the record still shows which of the two
    // options was used; code that wants the database path has to consider both.
    o.push_back(value("signatures", values::path(), "Alias for --avdb"));
    o.push_back(value("hyperscan_db", "hs", values::path(), "Hyperscan database directory")
                    .with_long_help(long_text("Hyperscan database directory", HS_MORE)));
    {
        // One constant feeds both the short help and the first paragraph of the long help, so the
        // two cannot drift apart.
        constexpr std::string_view help =
            "Disable inline verify mode - use traditional two-phase precheck instead";
        o.push_back(flag("disable_inline_verify", std::string(help))
                        .with_long_help(long_text(help, INLINE_VERIFY_MORE)));
    }
    {
        constexpr std::string_view help = "Disable Aho-Corasick prefilter for PCRE2 scanning";
        o.push_back(flag("disable_prefilter", std::string(help))
                        .with_long_help(long_text(help, PREFILTER_MORE)));
    }
    o.push_back(value("cloud_assist", values::text(), "Cloud-assisted scanning token"));
    o.push_back(value("debug_ca", values::text(), "Debug cloud assist endpoint URL (for testing)"));
    o.push_back(value("cloudscan_size", values::text(),
                      "Maximum file size for cloud scanning (e.g., \"650K\", \"1M\")")
                    .with_default("650K"));
    o.push_back(value("cloudscan_max_elf_size", values::text(),
                      "Maximum ELF file size for cloud scanning (e.g., \"100M\")")
                    .with_default("100M"));
    // Has no default, so that "not given" stays visible in the record and each mode can choose its
    // own deadline. A default of 60 here would look like an explicit choice to the daemon, which
    // uses 4. The lower bound of 1 is what refuses 0.
    o.push_back(value("cloudscan_timeout", values::unsigned_integer(1, 3600),
                      "Total CAS request deadline in seconds (DNS+connect+TLS+send+receive). "
                      "Unset: one-shot scans use 60 (PHP parity), resident uses 4 "
                      "(QTK-22998). In resident mode "
                      "MALWARE_SCANNING.resident_cloudscan_timeout from the Vardexpro merged "
                      "config overrides this flag. 0 is rejected — it would mean \"no "
                      "deadline\", the QTK-22998 failure mode"));
    // with_env names a variable that can supply the value. It is looked up through the `env`
    // function given to parse_cli, so a caller with its own lookup controls this option too.
    o.push_back(value("cloud_instant_scan", values::text(),
                      "Cloud Instant Scan URL override (testing). CIS is on by default at its "
                      "production endpoint (or the URL carried by the `cis_enabled` feature "
                      "flag); this option overrides both, including the flag-driven kill "
                      "switch. Requires --cloud-assist for authentication")
                    .with_env("CIS_URL"));
    o.push_back(value("cloud_only_scan_url", values::text(),
                      "Cloud-Only Scan endpoint override (QTK-52289 PoC). Cloud-only scanning "
                      "is default-OFF and normally activated by the `cloud_only_scan` feature "
                      "flag, whose value carries the endpoint; this option overrides both, "
                      "including the flag's kill switch, and is not subject to the "
                      "trusted-origin restriction (a local operator action, not the fleet "
                      "control plane). Requires --cloud-assist for authentication")
                    .with_env("CLOUD_ONLY_SCAN_URL"));
    o.push_back(value("max_decompress_size", values::text(),
                      "Maximum decompression size for deobfuscation (e.g., \"100M\") Limits "
                      "gzinflate/gzuncompress/gzdecode output to prevent zip bombs")
                    .with_default("100M"));
    // Any text is accepted at this point. app::read_vdxp_io_pacing later replaces the setting only
    // if the configuration holds a mode that parses; otherwise the value from here stays.
    o.push_back(value("io_pacing", values::text(),
                      "I/O-aware scan pacing on rotational devices: \"auto\" (pause the scan "
                      "while the scan-root disk is saturated) or \"off\" (QTK-52060). "
                      "MALWARE_SCAN_INTENSITY.io_pacing from the Vardexpro merged config "
                      "overrides this flag when present")
                    .with_default("auto"));
    o.push_back(value("io_pacing_threshold", values::float64(),
                      "Device %util (10-100) at which the paced scan holds off (QTK-52060). "
                      "MALWARE_SCAN_INTENSITY.io_pacing_threshold overrides this flag")
                    // fmt writes the shortest form that reads back: "85".
                    .with_default(fmt::format("{}", 85.0)));
    o.push_back(flag("scan_archive",
                     "Enable scanning of ZIP archives during upload scanning (resident mode "
                     "only)"));
    o.push_back(value("archive_max_size", values::text(),
                      "Maximum archive size to scan (e.g., \"20M\")")
                    .with_default("20M"));
    o.push_back(value("max_num_files_in_archive", values::count(),
                      "Maximum number of files in archive to scan")
                    .with_default("100"));
    o.push_back(value("archive_max_folders_count", values::count(),
                      "Maximum number of folders in archive to scan")
                    .with_default("1000"));
    o.push_back(value("quickmark_account_scan", values::path(),
                      "QuickmarkScan database directory for incremental scanning"));
    o.push_back(value("quickmark_account_scan_type", values::text(),
                      "QuickmarkScan rescan mode: NONE (only new/changed), ALL, or SUSPICIOUS")
                    .with_default("SUSPICIOUS"));
    o.push_back(value("quickmark_scan_rescan_frequency", values::integer(0, U32_MAX),
                      "Rescan frequency for clean files (1 in N files rescanned)"));
    o.push_back(value("detached", values::text(),
                      "Detached mode with scan ID (for Vardexpro integration)"));
    // app::raw_resident_flag searches the raw arguments for exactly "--resident" before this table
    // is used, so the derived long name must stay in step with it.
    o.push_back(flag("resident",
                     "Resident mode for real-time scanning (systemd socket-activated daemon)"));
    o.push_back(value("resident_dir", values::path(), "Resident mode directory for job files")
                    .with_default("/var/vardexpro/skanvor/resident"));
    {
        constexpr std::string_view help =
            "Resident mode stay-alive timeout in seconds (0 = no timeout)";
        o.push_back(value("resident_stay_alive", values::unsigned_integer(0, U64_MAX),
                          std::string(help))
                        .with_default("300")
                        .with_long_help(long_text(help, STAY_ALIVE_MORE)));
    }
    o.push_back(value("resident_max_files", values::count(),
                      "Resident mode maximum files per notify batch")
                    .with_default("500"));
    o.push_back(value("resident_sensor_socket", values::path(),
                      "Resident mode sensor socket path for notifications")
                    .with_default("/var/run/vardexagent/generic_sensor.sock.2"));
    o.push_back(flag("resident_report_detections",
                     "Resident mode: write a notify report whenever the scan produced ANY "
                     "detection (suspicious / extended-suspicious included), not only "
                     "critical malware (QTK-52291)"));
    o.push_back(flag("cloud_only_daemon", std::string(CLOUD_ONLY_DAEMON_HELP))
                    .with_long_help(long_text(fmt::format("{}.", CLOUD_ONLY_DAEMON_HELP),
                                              CLOUD_ONLY_DAEMON_MORE)));
    o.push_back(flag("encode_b64_filenames",
                     "Base64 encode filenames in reports (for skanvor compatibility)")
                    .with_alias("encode-b64-fn"));
    o.push_back(value("batch_size", values::positive_count(),
                      "Batch size for file processing pipeline (limits open file descriptors)")
                    .with_default("100"));
    o.push_back(flag("parallel",
                     "Enable parallel scanning (uses all available CPUs unless -J is set)"));
    // The help speaks of 1 thread, yet no default is declared: the record must tell "-J 1" from no
    // -J at all, because --parallel takes all CPUs only in the second case. The short name is a
    // capital J; the small j belongs to --file.
    o.push_back(value("jobs", values::count(),
                      "Number of parallel threads for scanning (default: 1). Use -J 2 for "
                      "2-core scanning, -J 4 for 4-core, etc. Combine with --parallel to "
                      "default to all CPUs")
                    .with_short('J'));
    o.push_back(value("scan_extensions", "scan", values::text(),
                      "Extensions to scan (comma-separated, e.g., \"php,js,html\")"));
    o.push_back(value("skip_extensions", "skip", values::text(),
                      "Extensions to skip (comma-separated, e.g., \"jpg,png,gif\")"));
    o.push_back(value("ignore_filenames", values::text(),
                      "Skip files matching these patterns (comma-separated, e.g., "
                      "\"*.php,*abc.abc,config.*\") Patterns are matched against full file "
                      "paths using fnmatch-style glob matching"));
    o.push_back(value("only_filepaths", values::text(),
                      "Only scan files matching these patterns (comma-separated, e.g., "
                      "\"/check/*.php,*.abc\") Patterns are matched against full file paths "
                      "using fnmatch-style glob matching"));
    o.push_back(flag("follow_symlinks", "Follow symbolic links").with_alias("follow-symlink"));
    o.push_back(value("progress_file", "progress", values::path(),
                      "Progress file path (for detached mode)"));
    // Negative numbers are allowed because a System V IPC key is a signed integer. The bounds
    // match the 32-bit field that parse_cli fills.
    o.push_back(value("shared_mem_progress", values::integer(I32_MIN, I32_MAX),
                      "Shared memory ID for progress reporting (System V IPC key) Used by "
                      "wrapper to read progress when scanner crashes"));
    o.push_back(flag("create_shared_mem",
                     "Create shared memory segment (vs attach to existing) When set, malvex "
                     "creates the shm segment; otherwise attaches to existing"));
    o.push_back(flag("quiet", "Quiet mode - minimal output").with_short('q').with_alias("quite"));
    o.push_back(flag("verbose", "Verbose output").with_short('v'));
    o.push_back(value("format", values::text(), "Output format (text, json, csv)")
                    .with_default("text"));
    return cmd;
}

// Has the signature of cmdline::EnvLookup, which is how main() passes it to parse_cli. A function
// with fixed answers can take its place, so parsing does not depend on the real environment.
std::optional<std::string> process_env(std::string_view name) {
    return environment::process().lookup(name);
}

// An error result is not necessarily a mistake by the user: it carries a text, a stream that may
// be standard output, and an exit status, and main() prints the one to the other and exits with
// the third.
std::expected<Cli, cmdline::ParseError> parse_cli(std::span<const std::string> args,
                                                  const cmdline::EnvLookup& env) {
    const cmdline::Command cmd = command();
    std::expected<cmdline::Matches, cmdline::ParseError> parsed = cmdline::parse(cmd, args, env);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const cmdline::Matches& m = *parsed;
    // Kept in a local of its own because Filler holds only a view of it; a temporary passed there
    // would be gone before the first message is built.
    const std::string bin_name = cmdline::bin_name_of(args, cmd);
    Filler f{.m = m, .bin_name = bin_name, .error = std::nullopt};

    Cli c;
    // Fields read with get_value directly may stay empty. Those read through `f` need a value,
    // apart from the optional_number ones.
    c.path = m.get_value("path");
    c.file = m.get_value("file");
    c.listing = m.get_value("listing");
    c.mode = f.number<std::uint8_t, std::int64_t>("mode");
    c.fast = m.get_flag("fast");
    c.all = m.get_flag("all");
    c.smart = m.get_flag("smart");
    c.do_not_skip_die = m.get_flag("do_not_skip_die");
    c.deobfuscate = m.get_flag("deobfuscate");
    c.with_suspicious = m.get_flag("with_suspicious");
    c.use_filters = m.get_flag("use_filters");
    c.use_heuristics = m.get_flag("use_heuristics");
    c.use_heuristics_suspicious = m.get_flag("use_heuristics_suspicious");
    c.use_heuristics_ignore = m.get_flag("use_heuristics_ignore");
    c.detect_admin_tools = m.get_flag("detect_admin_tools");
    c.skip_vardexpro_storage = m.get_flag("skip_vardexpro_storage");
    c.skip_system_owner = m.get_flag("skip_system_owner");
    c.ignore_quarantine = m.get_flag("ignore_quarantine");
    c.use_template_in_path = m.get_flag("use_template_in_path");
    c.no_html = m.get_flag("no_html");
    c.memory = f.text("memory");
    // Compares the source and not the text, so an explicit "--memory 1G" counts as given although
    // it equals the default. The log line about the budget names its origin from this.
    c.memory_given = m.source("memory") == cmdline::ValueSource::CommandLine;
    c.max_size = f.text("max_size");
    c.json_report = m.get_value("json_report");
    c.json_stdout = m.get_flag("json_stdout");
    c.extended_report = m.get_flag("extended_report");
    c.csv_report = m.get_value("csv_report");
    c.content_views = m.get_value("content_views");
    c.avdb = m.get_value("avdb");
    c.signatures = m.get_value("signatures");
    c.hyperscan_db = m.get_value("hyperscan_db");
    c.disable_inline_verify = m.get_flag("disable_inline_verify");
    c.disable_prefilter = m.get_flag("disable_prefilter");
    c.cloud_assist = m.get_value("cloud_assist");
    c.debug_ca = m.get_value("debug_ca");
    c.cloudscan_size = f.text("cloudscan_size");
    c.cloudscan_max_elf_size = f.text("cloudscan_max_elf_size");
    c.cloudscan_timeout = f.optional_number<std::uint64_t, std::uint64_t>("cloudscan_timeout");
    c.cloud_instant_scan = m.get_value("cloud_instant_scan");
    c.cloud_only_scan_url = m.get_value("cloud_only_scan_url");
    c.max_decompress_size = f.text("max_decompress_size");
    c.io_pacing = f.text("io_pacing");
    c.io_pacing_threshold = f.number<double, double>("io_pacing_threshold");
    c.scan_archive = m.get_flag("scan_archive");
    c.archive_max_size = f.text("archive_max_size");
    c.max_num_files_in_archive = f.number<std::size_t, std::uint64_t>("max_num_files_in_archive");
    c.archive_max_folders_count =
        f.number<std::size_t, std::uint64_t>("archive_max_folders_count");
    c.quickmark_account_scan = m.get_value("quickmark_account_scan");
    c.quickmark_account_scan_type = f.text("quickmark_account_scan_type");
    c.quickmark_scan_rescan_frequency =
        f.optional_number<std::uint32_t, std::int64_t>("quickmark_scan_rescan_frequency");
    c.detached = m.get_value("detached");
    // These two settings have no command-line option. They go through `env` like the options'
    // variables, and are stored as found, with unset kept apart from empty.
    c.detached_basedir = env(environment::name_of(environment::Var::MalvexDetachedBasedir));
    c.trim_interval = env(environment::name_of(environment::Var::MalvexTrimIntervalMs));
    c.resident = m.get_flag("resident");
    c.resident_dir = f.text("resident_dir");
    c.resident_stay_alive = f.number<std::uint64_t, std::uint64_t>("resident_stay_alive");
    c.resident_max_files = f.number<std::size_t, std::uint64_t>("resident_max_files");
    c.resident_sensor_socket = f.text("resident_sensor_socket");
    c.resident_report_detections = m.get_flag("resident_report_detections");
    c.cloud_only_daemon = m.get_flag("cloud_only_daemon");
    c.encode_b64_filenames = m.get_flag("encode_b64_filenames");
    c.batch_size = f.number<std::size_t, std::uint64_t>("batch_size");
    c.parallel = m.get_flag("parallel");
    c.jobs = f.optional_number<std::size_t, std::uint64_t>("jobs");
    c.scan_extensions = m.get_value("scan_extensions");
    c.skip_extensions = m.get_value("skip_extensions");
    c.ignore_filenames = m.get_value("ignore_filenames");
    c.only_filepaths = m.get_value("only_filepaths");
    c.follow_symlinks = m.get_flag("follow_symlinks");
    c.progress_file = m.get_value("progress_file");
    c.shared_mem_progress = f.optional_number<std::int32_t, std::int64_t>("shared_mem_progress");
    c.create_shared_mem = m.get_flag("create_shared_mem");
    c.quiet = m.get_flag("quiet");
    c.verbose = m.get_flag("verbose");
    c.format = f.text("format");

    // Must come before the record is returned: after a missing value one of its fields holds an
    // empty string or a zero that nobody asked for.
    if (f.error) return std::unexpected(std::move(*f.error));
    // The second report would silently replace the first.
    if (c.json_report && c.csv_report && same_report_file(*c.json_report, *c.csv_report)) {
        // Built as a usage error like the parser's own, so main() prints it and picks the exit
        // status without a special case.
        return std::unexpected(cmdline::usage_error(
            cmdline::ErrorKind::ArgumentConflict,
            fmt::format("'--json_report' and '--csv_report' name the same file: {}", utils::quoted(*c.json_report)),
            bin_name));
    }
    return c;
}

// Reads the file as plain lines, not as full YAML. Under the header "MALWARE_SCAN_INTENSITY:", the
// line "  io_pacing: 'off'" yields off for that section and key. The first match wins. Indentation
// is trimmed away and carries no meaning, so an indented "limits:" is a header too and ends the
// section before it. An unreadable file and an absent key both give none, and the caller cannot
// tell them apart.
std::optional<std::string> read_vdxp_config_from(const std::filesystem::path& path,
                                                 std::string_view section,
                                                 std::string_view key) {
    const auto bytes = utils::read_file(path);
    if (!bytes) return std::nullopt;
    // Lossy on purpose: one stray byte (a hand edit, a latin-1 comment) must not make
    // every setting of the agent vanish; only the line that holds it is affected.
    const std::string text = utils::decode_utf8_lossy(*bytes);

    // Includes the colon, because header lines are compared whole; the match is exact and respects
    // case.
    const std::string wanted_header = fmt::format("{}:", section);
    bool in_section = false;  // lines above the first header belong to no section
    // `rest`, and each `line` cut from it, are views into `text`, which therefore has to live
    // until the function returns.
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        // On a last line without a newline, `lf` is npos and substr takes everything that is left.
        std::string_view line = rest.substr(0, lf);
        // Advances before any of the `continue` statements below, which is what makes the loop
        // end. After the last line `rest` becomes empty.
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);

        // The trim also removes the carriage return of a CR LF line end.
        line = utils::trim_unicode_whitespace(line);
        // Also guarantees that the line has a last character for back() below. Only a "#" at the
        // start makes a comment; one further along stays part of the value.
        if (line.empty() || line.front() == '#') continue;
        // Only a blank (not a tab) makes "a b:" a key line rather than a header.
        if (line.back() == ':' && line.find(' ') == std::string_view::npos) {
            // An assignment, so a different header switches the section off again, and a section
            // that appears twice is searched in both places.
            in_section = line == wanted_header;
            continue;
        }
        if (!in_section) continue;
        // Splits at the first colon only, so a value may contain more of them: "socket: a:b" gives
        // a:b.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (utils::trim_unicode_whitespace(line.substr(0, colon)) != key) continue;
        // Trims before removing the quotes, so blanks inside them survive: "' a '" keeps its
        // spaces. The copy is needed because `line` points into the local text.
        return std::string(strip_quotes(utils::trim_unicode_whitespace(line.substr(colon + 1))));
    }
    return std::nullopt;
}

// Opens and reads the file anew on each call. A changed file is seen at the next lookup, and two
// lookups in a row may see different contents. The signature fits app::ConfigReader, through which
// the modes take their settings.
std::optional<std::string> read_vdxp_config(std::string_view section, std::string_view key) {
    return read_vdxp_config_from(std::filesystem::path(VDXP_MERGED_CONFIG_PATH), section, key);
}

}  // namespace cli
