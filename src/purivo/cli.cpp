/*
 * Declares the options of the cleaner and turns an argument list into a PurivoCli. parse builds
 * the table with command, lets cmdline::parse check the arguments against it, and passes the
 * matches to from_arg_matches_mut, which fills the fields. The option identifiers tie the two
 * halves together: the string in the table must be the one used in the lookup, so an option is
 * added or renamed in both places. Identifiers use underscores where the long names use hyphens.
 */
#include "purivo/cli.hpp"

#include <utility>

namespace purivo::cli {

namespace {

using cmdline::Option;
namespace values = cmdline::values;

constexpr std::string_view SHORT_ABOUT = "Purivox - PHP malware cleanup tool for web site files";
constexpr std::string_view LONG_ABOUT =
    "Purivox - Malware cleanup and remediation tool\n\nPairs with malvex (scanner) to provide "
    "complete malware management. Takes a list of infected files and applies cleanup "
    "signatures, cloud patches, and file removal to remediate malware infections.";

Option flag(std::string id, std::string long_name, std::string help) {
    return Option::flag(std::move(id), std::move(long_name)).with_help(std::move(help));
}

// The value name is the identifier in capitals.
Option value(std::string id, std::string long_name, cmdline::ValueParser parser, std::string help) {
    // A copy, because id itself is moved away in the return below. Only the letters a to z change,
    // so "json_list" becomes "JSON_LIST".
    std::string value_name = id;
    for (char& c : value_name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return Option::value(std::move(id), std::move(long_name), std::move(value_name), std::move(parser))
        .with_help(std::move(help));
}

// Moves the last raw value of an option out of the matches, so when several are held the last one
// wins. The entry stays behind with a moved-from string, and a second call for the same identifier
// would return that string instead of nothing; take each identifier once.
std::optional<std::string> take(cmdline::Matches& m, std::string_view id) {
    auto found = m.entries.find(id);
    // An option that has no entry and one whose entry holds no value both come out as not given.
    if (found == m.entries.end() || found->second.raw.empty()) return std::nullopt;
    return std::move(found->second.raw.back());
}

}  // namespace

// Builds a new table on each call. The first argument of each entry is the lookup key and the
// second the long name typed by the user. Several hyphenated options also carry an alias with the
// underscore spelling, so --json_list works like --json-list, and --json-result can be given as
// --result. The size default is written as text, the form in which an argument would arrive.
cmdline::Command PurivoCli::command() {
    return cmdline::Command{
        .name = "purivox",
        .version = std::string(VERSION),
        .about = std::string(SHORT_ABOUT),
        .long_about = std::string(LONG_ABOUT),
        .options = {
            flag("deobfuscate", "deobfuscate", "Deobfuscate files before matching").with_short('d'),
            flag("soft", "soft", "Truncate instead of delete (soft delete)").with_short('s'),
            flag("nobackup", "nobackup", "Skip backup creation").with_short('n'),
            flag("test", "test", "Dry-run mode (no file modifications)").with_short('t'),
            value("list", "list", values::path(), "Plain text file list (one path per line)").with_short('l'),
            value("json_list", "json-list", values::path(), "JSON format file list")
                .with_short('j')
                .with_alias("json_list"),
            value("csv_list", "csv-list", values::path(), "CSV format file list").with_alias("csv_list"),
            value("avdb", "avdb", values::path(), "Path to SKANVOR-CLEAN.db signature database").with_short('c'),
            value("backup", "backup", values::path(), "Backup directory").with_short('b'),
            value("json_result", "json-result", values::path(), "JSON report output path")
                .with_short('r')
                .with_alias("result"),
            value("csv_result", "csv-result", values::path(), "CSV report output path").with_alias("csv_result"),
            value("progress", "progress", values::path(), "Progress tracking file path").with_short('p'),
            value("log", "log", values::path(), "Log file path").with_short('g'),
            value("username", "username", values::text(), "Run as specific user"),
            flag("extended_report", "extended-report", "Include extended metadata in report")
                .with_short('e')
                .with_alias("extended_report"),
            value("black_list", "black-list", values::path(), "Force-clean blacklist file path"),
            value("signature", "signature", values::text(),
                  "Custom signature (base64-encoded TSV string or DB file path)"),
            flag("input_b64_encoded", "input-fn-b64-encoded", "Input file paths are base64-encoded"),
            flag("forcibly_cleanup", "forcibly-cleanup", "Clean regardless of file existence checks")
                .with_alias("forcibly_cleanup"),
            value("size", "size", values::integer(1, MAX_SIZE_MB), "Max file size in MB (default: 15, max: 10240)")
                .with_default(std::to_string(DEFAULT_SIZE_MB)),
            flag("rescan", "rescan", "Rescan files after cleanup"),
            flag("do_not_use_umask", "do-not-use-umask", "Don't set umask"),
            flag("standard_only", "standard-only", "Standard signatures only"),
            flag("cloud_assist", "cloud-assist",
                 "No-op, kept for backward compatibility. CAS/CloudAV are enabled by default (matching PHP "
                 "mendra2). Use --disable-cloudav / --disable-cloud-assist to turn off"),
            flag("disable_cloudav", "disable-cloudav", "Disable CloudAV cleaning"),
            flag("disable_cloud_assist", "disable-cloud-assist", "Disable Cloud Assisted Scan"),
            value("debug_ca", "debug-ca", values::text(), "Debug CAS endpoint URL"),
            flag("report_hashes", "report-hashes", "Include SHA256 hashes in report"),
            flag("patch_vulnerabilities", "patch-vulnerabilities", "Apply vulnerability patches"),
            value("decode", "decode", values::text(),
                  "Decode file and exit: normalize(php_strip_whitespace(filename))"),
        }};
}

// Empties the matches as it goes: switches and the size are read in place, but the text options
// are moved out by take. Call it once per parse result and do not read the text values from m
// afterwards.
PurivoCli PurivoCli::from_arg_matches_mut(cmdline::Matches& m) {
    PurivoCli c;
    c.deobfuscate = m.get_flag("deobfuscate");
    c.soft = m.get_flag("soft");
    c.nobackup = m.get_flag("nobackup");
    c.test = m.get_flag("test");
    // take hands over the raw text of the argument, not a value made by the option's parser, so
    // paths are stored as strings.
    c.list = take(m, "list");
    c.json_list = take(m, "json_list");
    c.csv_list = take(m, "csv_list");
    c.avdb = take(m, "avdb");
    c.backup = take(m, "backup");
    c.json_result = take(m, "json_result");
    c.csv_result = take(m, "csv_result");
    c.progress = take(m, "progress");
    c.log = take(m, "log");
    c.username = take(m, "username");
    c.extended_report = m.get_flag("extended_report");
    c.black_list = take(m, "black_list");
    c.signature = take(m, "signature");
    c.input_b64_encoded = m.get_flag("input_b64_encoded");
    c.forcibly_cleanup = m.get_flag("forcibly_cleanup");
    // The type asked for has to agree with what the integer parser stores. The option declares the
    // same default in the table, so the fallback here only matters if no value is present.
    c.size = m.get_one<std::int64_t>("size").value_or(DEFAULT_SIZE_MB);
    c.rescan = m.get_flag("rescan");
    c.do_not_use_umask = m.get_flag("do_not_use_umask");
    c.standard_only = m.get_flag("standard_only");
    // Stored like the other switches, although its help text calls it a no-op; turning features
    // off is left to the two disable options that follow.
    c.cloud_assist = m.get_flag("cloud_assist");
    c.disable_cloudav = m.get_flag("disable_cloudav");
    c.disable_cloud_assist = m.get_flag("disable_cloud_assist");
    c.debug_ca = take(m, "debug_ca");
    c.report_hashes = m.get_flag("report_hashes");
    c.patch_vulnerabilities = m.get_flag("patch_vulnerabilities");
    c.decode = take(m, "decode");
    return c;
}

// Returns either a filled PurivoCli or the parser's error, never a partly filled one.
std::expected<PurivoCli, cmdline::ParseError> parse(std::span<const std::string> args) {
    const cmdline::Command cmd = PurivoCli::command();
    // No option of the cleaner falls back to the environment.
    auto parsed = cmdline::parse(cmd, args, [](std::string_view) { return std::optional<std::string>(); });
    // The fields are filled only after this check, since a failed result holds no matches to read.
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // The matches are a local of this function, so it does not matter that the conversion empties
    // them.
    return PurivoCli::from_arg_matches_mut(*parsed);
}

}  // namespace purivo::cli
