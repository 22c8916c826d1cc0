/*
 * Tests the malvex command line at three levels: the parser called in process, the reader for one
 * config file setting, and the built program started as a child. The parser tests share one path:
 * arguments and a made-up environment go into parse(), which yields either a filled cli::Cli or a
 * ParseError. Help and version text also arrive as a ParseError, told apart from refusals by exit
 * status 0 and the standard output stream. The expectations sit in tables that are paired by
 * position or by value, so a new option has to be entered in several of them together.
 */
#include "malvex/cli.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

using Env = std::map<std::string, std::string>;

// The map is captured by copy, so the returned function stays usable after the caller's map is
// gone. A variable set to "" yields an engaged optional holding an empty string and an absent one
// yields nullopt; the "CIS_URL empty" and "CIS_URL unset" cases depend on that difference.
cmdline::EnvLookup lookup(const Env& env) {
    return [env](std::string_view name) -> std::optional<std::string> {
        // The map compares with plain std::less on std::string, which cannot search by
        // string_view, so a key string is built first.
        const auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

// Takes the arguments by value because the program name is put in front of them, in the place
// argv[0] has in a real call. With no env given the lookup finds nothing, so variables set on the
// test machine do not reach the lookup used here.
std::expected<cli::Cli, cmdline::ParseError> parse(std::vector<std::string> args,
                                                   const Env& env = {}) {
    args.insert(args.begin(), "/usr/bin/malvex");
    return cli::parse_cli(args, lookup(env));
}

// Without a line feed find() gives npos, and substr(0, npos) is then the whole text. "error:
// x\nUsage: y" becomes "error: x".
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

using Check = std::function<void(const cli::Cli&)>;

// One row of the parser table. An empty error marks a line that must be accepted, and then check
// must hold a function, since calling an empty std::function throws. Refused rows pass nullptr for
// check, because there is no Cli to look at.
struct ParseCase {
    std::string name;
    std::vector<std::string> args;
    Env env;
    Check check;        // for an accepted line
    std::string error;  // for a refused line: the first line of the report
};

// What an empty command line with an empty environment must give. Settings without a default have
// to be unset rather than filled with some neutral value, so that later code can tell "not given"
// from "given".
void check_defaults(const cli::Cli& c) {
    EXPECT_FALSE(c.path);
    EXPECT_FALSE(c.file);
    EXPECT_FALSE(c.listing);
    EXPECT_FALSE(c.scan_target());
    EXPECT_EQ(c.mode, 2);
    EXPECT_FALSE(c.fast);
    EXPECT_FALSE(c.quiet);
    EXPECT_FALSE(c.resident);
    // The text "1G" alone cannot show whether the user typed it, so memory_given carries that
    // separately. It is false here and turns true for any --memory on the line, even an empty one.
    EXPECT_EQ(c.memory, "1G");
    EXPECT_FALSE(c.memory_given);
    EXPECT_EQ(c.max_size, "1048576");
    EXPECT_FALSE(c.json_report);
    EXPECT_EQ(c.cloudscan_size, "650K");
    EXPECT_EQ(c.cloudscan_max_elf_size, "100M");
    EXPECT_FALSE(c.cloudscan_timeout);
    EXPECT_FALSE(c.cloud_instant_scan);
    EXPECT_FALSE(c.cloud_only_scan_url);
    EXPECT_EQ(c.max_decompress_size, "100M");
    EXPECT_EQ(c.io_pacing, "auto");
    // Compared exactly, without a tolerance: 85.0, like the 42.5 and 100.0 used further down, has
    // an exact binary form.
    EXPECT_EQ(c.io_pacing_threshold, 85.0);
    EXPECT_EQ(c.archive_max_size, "20M");
    EXPECT_EQ(c.max_num_files_in_archive, 100u);
    EXPECT_EQ(c.archive_max_folders_count, 1000u);
    EXPECT_EQ(c.quickmark_account_scan_type, "SUSPICIOUS");
    EXPECT_FALSE(c.quickmark_scan_rescan_frequency);
    EXPECT_EQ(c.resident_dir, "/var/vardexpro/skanvor/resident");
    EXPECT_EQ(c.resident_stay_alive, 300u);
    EXPECT_EQ(c.resident_max_files, 500u);
    EXPECT_EQ(c.resident_sensor_socket, "/var/run/vardexagent/generic_sensor.sock.2");
    EXPECT_EQ(c.batch_size, 100u);
    EXPECT_FALSE(c.jobs);
    EXPECT_FALSE(c.shared_mem_progress);
    EXPECT_EQ(c.format, "text");
}

// Every option given once with a value of its own, so a value landing in the wrong
// field shows.
void check_everything(const cli::Cli& c) {
    // Goes with EVERY_OPTION: each value here must match the one written there. path and file are
    // not checked because that line uses --listing, which cannot be combined with --file.
    EXPECT_EQ(c.listing, "L");
    EXPECT_EQ(c.mode, 1);
    // The flags are joined into a few conditions to keep the list short, so a failure says that
    // some flag of the group is unset but not which one.
    EXPECT_TRUE(c.fast && c.all && c.smart && c.do_not_skip_die && c.deobfuscate);
    EXPECT_TRUE(c.with_suspicious && c.use_filters && c.use_heuristics);
    EXPECT_TRUE(c.use_heuristics_suspicious && c.use_heuristics_ignore && c.detect_admin_tools);
    EXPECT_TRUE(c.skip_vardexpro_storage && c.skip_system_owner && c.ignore_quarantine);
    EXPECT_TRUE(c.use_template_in_path && c.no_html && c.json_stdout && c.extended_report);
    EXPECT_EQ(c.memory, "mem");
    EXPECT_TRUE(c.memory_given);
    EXPECT_EQ(c.max_size, "size");
    EXPECT_EQ(c.json_report, "j.json");
    EXPECT_EQ(c.csv_report, "c.csv");
    EXPECT_EQ(c.content_views, "views");
    EXPECT_EQ(c.avdb, "avdb");
    EXPECT_EQ(c.signatures, "sigs");
    EXPECT_EQ(c.hyperscan_db, "hsdir");
    EXPECT_TRUE(c.disable_inline_verify && c.disable_prefilter);
    EXPECT_EQ(c.cloud_assist, "token");
    EXPECT_EQ(c.debug_ca, "debugca");
    EXPECT_EQ(c.cloudscan_size, "cs");
    EXPECT_EQ(c.cloudscan_max_elf_size, "elf");
    EXPECT_EQ(c.cloudscan_timeout, 17u);
    EXPECT_EQ(c.cloud_instant_scan, "cis");
    EXPECT_EQ(c.cloud_only_scan_url, "cos");
    EXPECT_EQ(c.max_decompress_size, "mds");
    EXPECT_EQ(c.io_pacing, "off");
    EXPECT_EQ(c.io_pacing_threshold, 42.5);
    EXPECT_TRUE(c.scan_archive);
    EXPECT_EQ(c.archive_max_size, "ams");
    EXPECT_EQ(c.max_num_files_in_archive, 3u);
    EXPECT_EQ(c.archive_max_folders_count, 4u);
    EXPECT_EQ(c.quickmark_account_scan, "qdir");
    EXPECT_EQ(c.quickmark_account_scan_type, "ALL");
    EXPECT_EQ(c.quickmark_scan_rescan_frequency, 5u);
    EXPECT_EQ(c.detached, "scan-id");
    EXPECT_TRUE(c.resident);
    EXPECT_EQ(c.resident_dir, "rdir");
    EXPECT_EQ(c.resident_stay_alive, 6u);
    EXPECT_EQ(c.resident_max_files, 7u);
    EXPECT_EQ(c.resident_sensor_socket, "sock");
    EXPECT_TRUE(c.resident_report_detections && c.cloud_only_daemon && c.encode_b64_filenames);
    EXPECT_EQ(c.batch_size, 8u);
    EXPECT_TRUE(c.parallel);
    EXPECT_EQ(c.jobs, 9u);
    EXPECT_EQ(c.scan_extensions, "php,js");
    EXPECT_EQ(c.skip_extensions, "jpg");
    EXPECT_EQ(c.ignore_filenames, "*.bak");
    EXPECT_EQ(c.only_filepaths, "/x/*");
    EXPECT_TRUE(c.follow_symlinks);
    EXPECT_EQ(c.progress_file, "prog");
    EXPECT_EQ(c.shared_mem_progress, 10);
    EXPECT_TRUE(c.create_shared_mem && c.quiet && c.verbose);
    EXPECT_EQ(c.format, "json");
}

// The argument line for check_everything. It leaves out --path and --file because the scan target
// options shut one another out, and help and version because they end the parse without a Cli.
// Values differ from the defaults and from each other, for example mode 1 instead of 2 and "cs",
// "cis" and "cos" for three similar names. Words such as "mem" and "size" pass because the parser
// keeps those options as plain text.
const std::vector<std::string> EVERY_OPTION = {
    "--listing", "L", "--mode", "1", "--fast", "--all", "--smart", "--do-not-skip-die",
    "--deobfuscate", "--with-suspicious", "--use-filters", "--use-heuristics",
    "--use-heuristics-suspicious", "--use-heuristics-ignore", "--detect-admin-tools",
    "--skip-vardexpro-storage", "--skip-system-owner", "--ignore-quarantine",
    "--use-template-in-path", "--no-html", "--memory", "mem", "--size", "size",
    "--json_report", "j.json", "--json-stdout", "--extended-report", "--csv_report", "c.csv",
    "--content-views", "views", "--avdb", "avdb", "--signatures", "sigs", "--hs", "hsdir",
    "--disable-inline-verify", "--disable-prefilter", "--cloud-assist", "token", "--debug-ca",
    "debugca", "--cloudscan-size", "cs", "--cloudscan-max-elf-size", "elf",
    "--cloudscan-timeout", "17", "--cloud-instant-scan", "cis", "--cloud-only-scan-url", "cos",
    "--max-decompress-size", "mds", "--io-pacing", "off", "--io-pacing-threshold", "42.5",
    "--scan-archive", "--archive-max-size", "ams", "--max-num-files-in-archive", "3",
    "--archive-max-folders-count", "4", "--quickmark-account-scan", "qdir",
    "--quickmark-account-scan-type", "ALL", "--quickmark-scan-rescan-frequency", "5",
    "--detached", "scan-id", "--resident", "--resident-dir", "rdir", "--resident-stay-alive",
    "6", "--resident-max-files", "7", "--resident-sensor-socket", "sock",
    "--resident-report-detections", "--cloud-only-daemon", "--encode-b64-filenames",
    "--batch-size", "8", "--parallel", "--jobs", "9", "--scan", "php,js", "--skip", "jpg",
    "--ignore-filenames", "*.bak", "--only-filepaths", "/x/*", "--follow-symlinks",
    "--progress", "prog", "--shared-mem-progress", "10", "--create-shared-mem", "--quiet",
    "--verbose", "--format", "json"};

// Runs the whole table below through parse(). Boundary rows come in pairs around a limit: 3600 is
// accepted and 3601 refused, 4294967295 is accepted and 4294967296 refused. Refused rows spell out
// the full first line, which names the option in its long form with its value name even when the
// short form was typed, so "-x9" is reported for '--mode <MODE>'.
TEST(ParseCli, ArgumentsAndEnvironmentToFieldsOrUsageErrors) {
    // The bytes 0xFF and 0xFE never occur in valid UTF-8. A path option must keep them unchanged,
    // while a text option or an environment variable holding them is refused. One check below
    // captures this string by reference, so it has to be declared before the table and outlive it.
    const std::string bad_utf8 = "\xff\xfe";
    // A value starting with "-" is taken only when attached with "=". "--shared-mem-progress=-5"
    // gives -5, but "--shared-mem-progress" followed by "-5" reads the second word as an option
    // and reports a missing value. The same split shows for --batch-size: the attached -1 fails as
    // a bad number, the separate one as a missing value.
    const std::vector<ParseCase> cases = {
        {"no arguments: every default", {}, {}, check_defaults, ""},
        {"every option at once", EVERY_OPTION, {}, check_everything, ""},
        // Scan target group.
        {"path short", {"-p", "/srv"}, {}, [](const cli::Cli& c) {
             EXPECT_EQ(c.path, "/srv");
             // scan_target() must give back whichever of --path and --file was used, so both rows
             // check it beside the field itself.
             EXPECT_EQ(c.scan_target(), "/srv");
         }, ""},
        {"file attached long", {"--file=/x.php"}, {}, [](const cli::Cli& c) {
             EXPECT_EQ(c.file, "/x.php");
             EXPECT_EQ(c.scan_target(), "/x.php");
         }, ""},
        {"listing is no scan target", {"--listing", "list.txt"}, {}, [](const cli::Cli& c) {
             EXPECT_EQ(c.listing, "list.txt");
             // A listing fills its own field but leaves scan_target() empty, so code that needs
             // something to scan cannot rely on scan_target() alone.
             EXPECT_FALSE(c.scan_target());
         }, ""},
        {"path with file", {"--path", "a", "--file", "b"}, {}, nullptr,
         "error: the argument '--path <PATH>' cannot be used with '--file <FILE>'"},
        {"file with listing", {"--file", "b", "--listing", "c"}, {}, nullptr,
         "error: the argument '--file <FILE>' cannot be used with '--listing <LISTING>'"},
        {"-p with -j", {"-p", "a", "-j", "b"}, {}, nullptr,
         "error: the argument '--path <PATH>' cannot be used with '--file <FILE>'"},
        // 8-bit unsigned range.
        {"mode 0 separate short", {"-x", "0"}, {}, [](const cli::Cli& c) { EXPECT_EQ(c.mode, 0); }, ""},
        {"mode 1 attached short", {"-x1"}, {}, [](const cli::Cli& c) { EXPECT_EQ(c.mode, 1); }, ""},
        {"mode 2 long", {"--mode=2"}, {}, [](const cli::Cli& c) { EXPECT_EQ(c.mode, 2); }, ""},
        {"mode 3", {"--mode", "3"}, {}, nullptr,
         "error: invalid value '3' for '--mode <MODE>': 3 is not in 0..=2"},
        {"mode 9 short", {"-x9"}, {}, nullptr,
         "error: invalid value '9' for '--mode <MODE>': 9 is not in 0..=2"},
        {"mode -1 attached", {"--mode=-1"}, {}, nullptr,
         "error: invalid value '-1' for '--mode <MODE>': -1 is not in 0..=2"},
        {"mode not a number", {"--mode", "x"}, {}, nullptr,
         "error: invalid value 'x' for '--mode <MODE>': invalid digit found in string"},
        // 64-bit unsigned with and without a range.
        {"cloudscan timeout 0", {"--cloudscan-timeout", "0"}, {}, nullptr,
         "error: invalid value '0' for '--cloudscan-timeout <CLOUDSCAN_TIMEOUT>': 0 is not in "
         "1..=3600"},
        {"cloudscan timeout 3600", {"--cloudscan-timeout", "3600"}, {},
         [](const cli::Cli& c) { EXPECT_EQ(c.cloudscan_timeout, 3600u); }, ""},
        {"cloudscan timeout 3601", {"--cloudscan-timeout=3601"}, {}, nullptr,
         "error: invalid value '3601' for '--cloudscan-timeout <CLOUDSCAN_TIMEOUT>': 3601 is "
         "not in 1..=3600"},
        {"stay alive u64 max", {"--resident-stay-alive", "18446744073709551615"}, {},
         [](const cli::Cli& c) {
             // 18446744073709551615 is 2^64 - 1, the largest value the field can hold. The row
             // after next goes one higher and fails in the number conversion itself, with "number
             // too large" instead of a range, because this option states no range of its own.
             EXPECT_EQ(c.resident_stay_alive, std::numeric_limits<std::uint64_t>::max());
         }, ""},
        {"stay alive 0", {"--resident-stay-alive", "0"}, {},
         [](const cli::Cli& c) { EXPECT_EQ(c.resident_stay_alive, 0u); }, ""},
        {"stay alive beyond u64", {"--resident-stay-alive", "18446744073709551616"}, {}, nullptr,
         "error: invalid value '18446744073709551616' for '--resident-stay-alive "
         "<RESIDENT_STAY_ALIVE>': number too large to fit in target type"},
        // 32-bit unsigned and signed.
        {"rescan frequency u32 max", {"--quickmark-scan-rescan-frequency", "4294967295"}, {},
         [](const cli::Cli& c) { EXPECT_EQ(c.quickmark_scan_rescan_frequency, 4294967295u); }, ""},
        {"rescan frequency beyond u32", {"--quickmark-scan-rescan-frequency", "4294967296"}, {},
         nullptr,
         "error: invalid value '4294967296' for '--quickmark-scan-rescan-frequency "
         "<QUICKMARK_SCAN_RESCAN_FREQUENCY>': 4294967296 is not in 0..=4294967295"},
        {"shared mem key negative attached", {"--shared-mem-progress=-5"}, {},
         [](const cli::Cli& c) { EXPECT_EQ(c.shared_mem_progress, -5); }, ""},
        {"shared mem key i32 min", {"--shared-mem-progress=-2147483648"}, {},
         [](const cli::Cli& c) { EXPECT_EQ(c.shared_mem_progress, -2147483647 - 1); }, ""},
        {"shared mem key beyond i32", {"--shared-mem-progress", "2147483648"}, {}, nullptr,
         "error: invalid value '2147483648' for '--shared-mem-progress <SHARED_MEM_PROGRESS>': "
         "2147483648 is not in -2147483648..=2147483647"},
        {"shared mem key negative separate is an option", {"--shared-mem-progress", "-5"}, {},
         nullptr,
         "error: a value is required for '--shared-mem-progress <SHARED_MEM_PROGRESS>' but none "
         "was supplied"},
        // Counts.
        {"counts with plus and zero", {"--max-num-files-in-archive", "+5", "--jobs", "0",
                                       "--resident-max-files", "12"}, {},
         [](const cli::Cli& c) {
             // A leading plus sign is allowed in counts, so "+5" reads as 5. Zero passes for
             // --jobs but not for --batch-size, which has its own "must be greater than 0" refusal
             // below.
             EXPECT_EQ(c.max_num_files_in_archive, 5u);
             EXPECT_EQ(c.jobs, 0u);
             EXPECT_EQ(c.resident_max_files, 12u);
         }, ""},
        {"jobs short capital J", {"-J", "4"}, {}, [](const cli::Cli& c) {
             EXPECT_EQ(c.jobs, 4u);
             // The short names differ only in case: -J is --jobs and -j is --file. The check on
             // file catches a parser that mixes them up.
             EXPECT_FALSE(c.file);
         }, ""},
        {"count negative attached", {"--archive-max-folders-count=-1"}, {}, nullptr,
         "error: invalid value '-1' for '--archive-max-folders-count <ARCHIVE_MAX_FOLDERS_COUNT>': "
         "invalid digit found in string"},
        {"batch size 0", {"--batch-size", "0"}, {}, nullptr,
         "error: invalid value '0' for '--batch-size <BATCH_SIZE>': value must be greater than 0"},
        {"batch size +7", {"--batch-size", "+7"}, {},
         [](const cli::Cli& c) { EXPECT_EQ(c.batch_size, 7u); }, ""},
        {"batch size -1 attached", {"--batch-size=-1"}, {}, nullptr,
         "error: invalid value '-1' for '--batch-size <BATCH_SIZE>': invalid digit found in string"},
        {"batch size empty", {"--batch-size="}, {}, nullptr,
         "error: invalid value '' for '--batch-size <BATCH_SIZE>': cannot parse integer from "
         "empty string"},
        {"batch size -1 separate", {"--batch-size", "-1"}, {}, nullptr,
         "error: a value is required for '--batch-size <BATCH_SIZE>' but none was supplied"},
        // Float.
        {"threshold exponent", {"--io-pacing-threshold", "1e2"}, {},
         [](const cli::Cli& c) { EXPECT_EQ(c.io_pacing_threshold, 100.0); }, ""},
        {"threshold infinity", {"--io-pacing-threshold", "inf"}, {},
         [](const cli::Cli& c) { EXPECT_TRUE(std::isinf(c.io_pacing_threshold)); }, ""},
        {"threshold not a number", {"--io-pacing-threshold", "high"}, {}, nullptr,
         "error: invalid value 'high' for '--io-pacing-threshold <IO_PACING_THRESHOLD>': invalid "
         "float literal"},
        // Texts are not interpreted.
        {"size is any text", {"--size", "not-a-size"}, {},
         [](const cli::Cli& c) { EXPECT_EQ(c.max_size, "not-a-size"); }, ""},
        {"lists stay one text", {"--scan", "php,js,html", "--skip=jpg,png"}, {},
         [](const cli::Cli& c) {
             // The commas are kept: the parser hands the list on as one string, and splitting it
             // is left to whoever reads the field.
             EXPECT_EQ(c.scan_extensions, "php,js,html");
             EXPECT_EQ(c.skip_extensions, "jpg,png");
         }, ""},
        {"signatures beside avdb", {"--signatures", "s", "-c", "a"}, {}, [](const cli::Cli& c) {
             EXPECT_EQ(c.signatures, "s");
             EXPECT_EQ(c.avdb, "a");
         }, ""},
        // Flags and short clusters.
        {"combined short flags", {"-fab", "-y", "-v"}, {}, [](const cli::Cli& c) {
             EXPECT_TRUE(c.fast && c.all && c.smart && c.deobfuscate && c.verbose);
             EXPECT_FALSE(c.quiet);
         }, ""},
        {"flag with a value", {"--fast=yes"}, {}, nullptr,
         "error: unexpected value 'yes' for '--fast' found; no more were expected"},
        {"short options with values", {"-m", "512M", "-s2M", "-o", "r.json"}, {},
         [](const cli::Cli& c) {
             // Covers both ways to give a value to a short option: as the next word ("-m", "512M")
             // and glued to the letter with no "=" ("-s2M" gives "2M"). The short form must set
             // memory_given just as the long one does.
             EXPECT_EQ(c.memory, "512M");
             EXPECT_TRUE(c.memory_given);
             EXPECT_EQ(c.max_size, "2M");
             EXPECT_EQ(c.json_report, "r.json");
         }, ""},
        // Repeats and hidden aliases.
        {"flag twice", {"--fast", "--fast"}, {}, nullptr,
         "error: the argument '--fast' cannot be used multiple times"},
        {"value option twice", {"--memory", "1G", "--memory", "2G"}, {}, nullptr,
         "error: the argument '--memory <MEMORY>' cannot be used multiple times"},
        {"quite is quiet", {"--quite"}, {}, [](const cli::Cli& c) { EXPECT_TRUE(c.quiet); }, ""},
        {"quiet plus its alias", {"--quiet", "--quite"}, {}, nullptr,
         "error: the argument '--quiet' cannot be used multiple times"},
        {"size plus its alias", {"-s", "1M", "--max-size-scan-bytes", "2M"}, {}, nullptr,
         "error: the argument '--size <MAX_SIZE>' cannot be used multiple times"},
        {"other aliases", {"--follow-symlink", "--encode-b64-fn", "--max-size-scan-bytes", "2M"},
         {}, [](const cli::Cli& c) {
             // An alias fills the field of the option it stands for. The rows above show that it
             // also counts as that option for repeats: "--quiet --quite" is refused as --quiet
             // used twice, and the message never mentions the alias.
             EXPECT_TRUE(c.follow_symlinks);
             EXPECT_TRUE(c.encode_b64_filenames);
             EXPECT_EQ(c.max_size, "2M");
         }, ""},
        // Names.
        {"json_report with underscore", {"--json_report", "r.json", "--csv_report=r.csv"}, {},
         [](const cli::Cli& c) {
             // These two names are spelled with an underscore and the parser does not treat "-"
             // and "_" as equal, so the hyphen spelling in the next row is an unknown argument.
             EXPECT_EQ(c.json_report, "r.json");
             EXPECT_EQ(c.csv_report, "r.csv");
         }, ""},
        {"json-report with hyphen", {"--json-report", "r.json"}, {}, nullptr,
         "error: unexpected argument '--json-report' found"},
        {"positional argument", {"/srv/www"}, {}, nullptr,
         "error: unexpected argument '/srv/www' found"},
        {"missing value at the end", {"--content-views"}, {}, nullptr,
         "error: a value is required for '--content-views <FILE>' but none was supplied"},
        // Values that begin with "-".
        {"dash values attached", {"--memory=-1G", "--path=-dir"}, {}, [](const cli::Cli& c) {
             // With "=" everything after the sign belongs to the value, a leading dash included.
             // The next row gives such a value as a separate word, and there it is refused.
             EXPECT_EQ(c.memory, "-1G");
             EXPECT_EQ(c.path, "-dir");
         }, ""},
        {"dash value separate", {"--detached", "-id"}, {}, nullptr,
         "error: a value is required for '--detached <DETACHED>' but none was supplied"},
        // Empty values: refused for paths, kept for texts.
        {"empty path attached", {"--path="}, {}, nullptr,
         "error: a value is required for '--path <PATH>' but none was supplied"},
        {"empty path separate", {"--resident-dir", ""}, {}, nullptr,
         "error: a value is required for '--resident-dir <RESIDENT_DIR>' but none was supplied"},
        {"empty text", {"--memory", ""}, {}, [](const cli::Cli& c) {
             // An empty text is still a given value: it replaces the default "1G" and sets
             // memory_given. Path options differ, as the two rows above show, and treat an empty
             // value as missing whether it is attached or separate.
             EXPECT_EQ(c.memory, "");
             EXPECT_TRUE(c.memory_given);
         }, ""},
        // Bytes that are not UTF-8.
        {"invalid UTF-8 path", {"--path", "/srv/" + bad_utf8}, {},
         [&](const cli::Cli& c) { EXPECT_EQ(c.path, "/srv/" + bad_utf8); }, ""},
        {"invalid UTF-8 text", {"--cloud-assist", bad_utf8}, {}, nullptr,
         "error: invalid UTF-8 was detected"},
        // Environment fallbacks.
        {"CIS_URL unset", {}, {}, [](const cli::Cli& c) { EXPECT_FALSE(c.cloud_instant_scan); }, ""},
        {"CIS_URL set", {}, {{"CIS_URL", "https://cis.example"}},
         [](const cli::Cli& c) { EXPECT_EQ(c.cloud_instant_scan, "https://cis.example"); }, ""},
        {"CIS_URL empty", {}, {{"CIS_URL", ""}},
         [](const cli::Cli& c) { EXPECT_EQ(c.cloud_instant_scan, ""); }, ""},
        {"CIS_URL and the option", {"--cloud-instant-scan", "https://opt"},
         {{"CIS_URL", "https://env"}},
         [](const cli::Cli& c) { EXPECT_EQ(c.cloud_instant_scan, "https://opt"); }, ""},
        {"CIS_URL not UTF-8", {}, {{"CIS_URL", bad_utf8}}, nullptr,
         "error: invalid UTF-8 was detected"},
        {"CLOUD_ONLY_SCAN_URL unset", {}, {{"CIS_URL", "x"}},
         [](const cli::Cli& c) { EXPECT_FALSE(c.cloud_only_scan_url); }, ""},
        {"CLOUD_ONLY_SCAN_URL set", {}, {{"CLOUD_ONLY_SCAN_URL", "https://cos"}},
         [](const cli::Cli& c) {
             // Each variable feeds its own field only; setting this one must leave
             // cloud_instant_scan empty. The rows around it fix the order of precedence: the
             // option wins over the variable, and a variable set to "" still counts as set.
             EXPECT_EQ(c.cloud_only_scan_url, "https://cos");
             EXPECT_FALSE(c.cloud_instant_scan);
         }, ""},
        {"CLOUD_ONLY_SCAN_URL empty", {}, {{"CLOUD_ONLY_SCAN_URL", ""}},
         [](const cli::Cli& c) { EXPECT_EQ(c.cloud_only_scan_url, ""); }, ""},
        {"CLOUD_ONLY_SCAN_URL and the option", {"--cloud-only-scan-url=https://opt"},
         {{"CLOUD_ONLY_SCAN_URL", "https://env"}},
         [](const cli::Cli& c) { EXPECT_EQ(c.cloud_only_scan_url, "https://opt"); }, ""},
        {"MALVEX_DETACHED_BASEDIR unset", {"--detached", "id"}, {},
         [](const cli::Cli& c) { EXPECT_FALSE(c.detached_basedir); }, ""},
        {"MALVEX_DETACHED_BASEDIR set", {}, {{"MALVEX_DETACHED_BASEDIR", "/var/tmp/d"}},
         [](const cli::Cli& c) { EXPECT_EQ(c.detached_basedir, "/var/tmp/d"); }, ""},
        {"MALVEX_DETACHED_BASEDIR empty", {}, {{"MALVEX_DETACHED_BASEDIR", ""}},
         [](const cli::Cli& c) { EXPECT_EQ(c.detached_basedir, ""); }, ""},
        {"MALVEX_TRIM_INTERVAL_MS unset", {}, {}, [](const cli::Cli& c) { EXPECT_FALSE(c.trim_interval); }, ""},
        {"MALVEX_TRIM_INTERVAL_MS set", {}, {{"MALVEX_TRIM_INTERVAL_MS", "+42"}},
         [](const cli::Cli& c) { EXPECT_EQ(c.trim_interval, "+42"); }, ""},
    };

    for (const ParseCase& tc : cases) {
        // Names the row in any failure message below, since every row shares the same assertions
        // and line numbers would not tell them apart.
        SCOPED_TRACE(tc.name);
        const auto r = parse(tc.args, tc.env);
        if (tc.error.empty()) {
            // An ASSERT leaves the whole test, so the first wrongly refused row also stops the
            // rows after it. It is needed here because *r may be read only when a value is
            // present. The streamed r.error() is evaluated only when the assertion fails, which is
            // exactly when an error exists.
            ASSERT_TRUE(r.has_value()) << r.error().text;
            tc.check(*r);
            continue;
        }
        // The mirror of the check above: error() may be called only when there is no value, so a
        // wrongly accepted line has to stop here.
        ASSERT_FALSE(r.has_value());
        // Only the first line is compared word for word. What follows it is checked loosely, for
        // the usage line and a pointer to --help, so its layout may change without touching the
        // table.
        EXPECT_EQ(first_line(r.error().text), tc.error);
        // Status 2 and standard error mark a refused line; help and version use the same
        // ParseError type with status 0 and standard output.
        EXPECT_EQ(r.error().exit_status(), 2);
        EXPECT_EQ(r.error().stream(), cmdline::Stream::Stderr);
        EXPECT_NE(r.error().text.find("\nUsage: malvex [OPTIONS]\n"), std::string::npos);
        EXPECT_NE(r.error().text.find("--help"), std::string::npos);
    }
}

// Returns the text printed for -h or --help, which parse() delivers as an error with status 0.
// ASSERT macros work only in functions returning void, so an unexpected value is recorded with
// EXPECT and an empty text is returned, on which the callers' searches then fail.
std::string help_screen(const std::string& flag, const Env& env = {}) {
    const auto r = parse({flag}, env);
    EXPECT_FALSE(r.has_value());
    if (r.has_value()) return {};
    EXPECT_EQ(r.error().exit_status(), 0);
    EXPECT_EQ(r.error().stream(), cmdline::Stream::Stdout);
    return r.error().text;
}

// The visible entries in declaration order: how each is named and what default it
// shows.
struct Entry {
    // Written exactly as the screen prints it, short name first and value name included, because
    // the tests search for this text literally.
    std::string names;
    std::string default_value;  // empty: none shown
};

// The first 72 rows must follow the order of cli::command().options, since the help test uses one
// index for both lists. The last two, help and version, have no counterpart there. The help test
// also refers to rows 37 and 38 by number, so a row inserted above them shifts those indexes.
const std::vector<Entry> ENTRIES = {
    {"-p, --path <PATH>", ""},
    {"-j, --file <FILE>", ""},
    {"--listing <LISTING>", ""},
    {"-x, --mode <MODE>", "2"},
    {"-f, --fast", ""},
    {"-a, --all", ""},
    {"-b, --smart", ""},
    {"--do-not-skip-die", ""},
    {"-y, --deobfuscate", ""},
    {"--with-suspicious", ""},
    {"--use-filters", ""},
    {"--use-heuristics", ""},
    {"--use-heuristics-suspicious", ""},
    {"--use-heuristics-ignore", ""},
    {"--detect-admin-tools", ""},
    {"--skip-vardexpro-storage", ""},
    {"--skip-system-owner", ""},
    {"--ignore-quarantine", ""},
    {"--use-template-in-path", ""},
    {"--no-html", ""},
    {"-m, --memory <MEMORY>", "1G"},
    {"-s, --size <MAX_SIZE>", "1048576"},
    {"-o, --json_report <JSON_REPORT>", ""},
    {"--json-stdout", ""},
    {"--extended-report", ""},
    {"--csv_report <CSV_REPORT>", ""},
    {"--content-views <FILE>", ""},
    {"-c, --avdb <AVDB>", ""},
    {"--signatures <SIGNATURES>", ""},
    {"--hs <HYPERSCAN_DB>", ""},
    {"--disable-inline-verify", ""},
    {"--disable-prefilter", ""},
    {"--cloud-assist <CLOUD_ASSIST>", ""},
    {"--debug-ca <DEBUG_CA>", ""},
    {"--cloudscan-size <CLOUDSCAN_SIZE>", "650K"},
    {"--cloudscan-max-elf-size <CLOUDSCAN_MAX_ELF_SIZE>", "100M"},
    {"--cloudscan-timeout <CLOUDSCAN_TIMEOUT>", ""},
    {"--cloud-instant-scan <CLOUD_INSTANT_SCAN>", ""},
    {"--cloud-only-scan-url <CLOUD_ONLY_SCAN_URL>", ""},
    {"--max-decompress-size <MAX_DECOMPRESS_SIZE>", "100M"},
    {"--io-pacing <IO_PACING>", "auto"},
    {"--io-pacing-threshold <IO_PACING_THRESHOLD>", "85"},
    {"--scan-archive", ""},
    {"--archive-max-size <ARCHIVE_MAX_SIZE>", "20M"},
    {"--max-num-files-in-archive <MAX_NUM_FILES_IN_ARCHIVE>", "100"},
    {"--archive-max-folders-count <ARCHIVE_MAX_FOLDERS_COUNT>", "1000"},
    {"--quickmark-account-scan <QUICKMARK_ACCOUNT_SCAN>", ""},
    {"--quickmark-account-scan-type <QUICKMARK_ACCOUNT_SCAN_TYPE>", "SUSPICIOUS"},
    {"--quickmark-scan-rescan-frequency <QUICKMARK_SCAN_RESCAN_FREQUENCY>", ""},
    {"--detached <DETACHED>", ""},
    {"--resident", ""},
    {"--resident-dir <RESIDENT_DIR>", "/var/vardexpro/skanvor/resident"},
    {"--resident-stay-alive <RESIDENT_STAY_ALIVE>", "300"},
    {"--resident-max-files <RESIDENT_MAX_FILES>", "500"},
    {"--resident-sensor-socket <RESIDENT_SENSOR_SOCKET>",
     "/var/run/vardexagent/generic_sensor.sock.2"},
    {"--resident-report-detections", ""},
    {"--cloud-only-daemon", ""},
    {"--encode-b64-filenames", ""},
    {"--batch-size <BATCH_SIZE>", "100"},
    {"--parallel", ""},
    {"-J, --jobs <JOBS>", ""},
    {"--scan <SCAN_EXTENSIONS>", ""},
    {"--skip <SKIP_EXTENSIONS>", ""},
    {"--ignore-filenames <IGNORE_FILENAMES>", ""},
    {"--only-filepaths <ONLY_FILEPATHS>", ""},
    {"--follow-symlinks", ""},
    {"--progress <PROGRESS_FILE>", ""},
    {"--shared-mem-progress <SHARED_MEM_PROGRESS>", ""},
    {"--create-shared-mem", ""},
    {"-q, --quiet", ""},
    {"-v, --verbose", ""},
    {"--format <FORMAT>", "text"},
    {"-h, --help", ""},
    {"-V, --version", ""},
};

// The part of the screen that belongs to one entry: from its names to the next
// entry's names.
std::string section_of(const std::string& screen, std::size_t index) {
    // The two blanks in front keep a name inside running text from matching in most places, and
    // still match when the screen indents further. Where one name begins another, as
    // "--use-heuristics" begins "--use-heuristics-suspicious", the first hit is the right one
    // because the shorter name is declared first.
    const std::size_t begin = screen.find("  " + ENTRIES[index].names);
    if (begin == std::string::npos) return {};
    // The last entry has no successor, so its section runs to the end of the screen. The same
    // holds if the next entry's names are not found.
    std::size_t end = std::string::npos;
    if (index + 1 < ENTRIES.size()) end = screen.find("  " + ENTRIES[index + 1].names, begin);
    return screen.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Layout may break a text across lines; compare with runs of white space folded.
std::string folded(std::string_view text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\n') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

TEST(CliHelp, BothScreensListEveryVisibleOptionInOrderWithTextDefaultAndEnv) {
    const cmdline::Command cmd = cli::command();
    // The two sizes are fixed on purpose: 72 options of the command plus help and version make 74
    // rows. A new option fails here first, before the index pairing below can compare an option
    // with the wrong row.
    ASSERT_EQ(cmd.options.size(), 72u);
    ASSERT_EQ(ENTRIES.size(), 74u);
    for (const std::string flag : {"-h", "--help"}) {
        SCOPED_TRACE(flag);
        // One variable is set and the other left unset, so the screen must show the current value
        // for the first and an empty one for the second.
        const std::string screen = help_screen(flag, {{"CIS_URL", "https://cis.example"}});
        ASSERT_TRUE(screen.find("\n\nUsage: malvex [OPTIONS]\n\nOptions:\n") != std::string::npos)
            << screen;
        EXPECT_NE(screen.find("skanvor"), std::string::npos);  // the description line

        std::size_t previous = 0;
        for (std::size_t i = 0; i < ENTRIES.size(); ++i) {
            SCOPED_TRACE(ENTRIES[i].names);
            const std::size_t at = screen.find("  " + ENTRIES[i].names);
            ASSERT_NE(at, std::string::npos);
            // Checks the order: each entry's first appearance must lie strictly after that of the
            // entry before it. The usage line stands above the list, so starting from 0 is no
            // obstacle for the first entry.
            EXPECT_GT(at, previous);
            previous = at;
            const std::string entry = folded(section_of(screen, i));
            // Help and version are beyond the end of cmd.options, so no text is looked up for
            // them; the wording for --help is checked separately after the loop.
            if (i < cmd.options.size()) {
                EXPECT_NE(entry.find(folded(cmd.options[i].help)), std::string::npos) << entry;
            }
            const bool has_default = entry.find("[default: ") != std::string::npos;
            // Works in both directions: a missing default fails, and so does a default shown for
            // an entry that has none in the table.
            EXPECT_EQ(has_default, !ENTRIES[i].default_value.empty()) << entry;
            if (!ENTRIES[i].default_value.empty()) {
                EXPECT_NE(entry.find("[default: " + ENTRIES[i].default_value + "]"),
                          std::string::npos)
                    << entry;
            }
        }
        // Row 37 is --cloud-instant-scan and row 38 is --cloud-only-scan-url. Looking inside the
        // section instead of the whole screen proves that the note stands at its own option.
        EXPECT_NE(folded(section_of(screen, 37)).find("[env: CIS_URL=https://cis.example]"),
                  std::string::npos);
        EXPECT_NE(folded(section_of(screen, 38)).find("[env: CLOUD_ONLY_SCAN_URL=]"),
                  std::string::npos);

        // Hidden aliases must not be listed. A blank or a line feed is required after the name, so
        // a longer word that merely starts with the alias would not count.
        for (const std::string alias : {"--quite", "--max-size-scan-bytes", "--encode-b64-fn"}) {
            EXPECT_EQ(screen.find(alias + " "), std::string::npos) << alias;
            EXPECT_EQ(screen.find(alias + "\n"), std::string::npos) << alias;
        }
        // The alias "--follow-symlink" is the beginning of the visible "--follow-symlinks", so a
        // plain search would always find it. It has 16 characters, so the one at offset 16 must be
        // the final "s" at every place it appears.
        for (std::size_t at = screen.find("--follow-symlink"); at != std::string::npos;
             at = screen.find("--follow-symlink", at + 1)) {
            EXPECT_EQ(screen[at + 16], 's');
        }
    }
    // A few texts written out, so that the table itself is checked too.
    const std::string summary = folded(help_screen("-h"));
    for (const std::string text : {
             "Expert mode (0=basic, 1=expert, 2=paranoid) [default: 2]",
             "Memory limit (e.g., \"1G\", \"512M\") [default: 1G]",
             "Do not skip files that open with a `<?php exit;` / `<?php die();` guard",
             "0 is rejected — it would mean \"no deadline\", the QTK-22998 failure mode",
             "Provenance marker: this process was launched by our own cloud-only resident daemon "
             "pool (`",
             "Print help (see more with '--help')",
             "[env: CIS_URL=]",
         }) {
        EXPECT_NE(summary.find(folded(text)), std::string::npos) << text;
    }
    // The help entry is worded differently on the two screens, each pointing to the other form.
    EXPECT_NE(folded(help_screen("--help")).find("Print help (see a summary with '-h')"),
              std::string::npos);
}

// Options with a long description show one line under -h and further paragraphs under --help. The
// test makes sure that the extra paragraphs are missing from the short screen and stand at the
// right option on the long one.
TEST(CliHelp, LongTextsOnlyWithTheLongForm) {
    const std::vector<std::pair<std::string, std::string>> long_texts = {
        {"--hs <HYPERSCAN_DB>",
         "When specified, enables inline PCRE2 verification during Hyperscan scan. This "
         "verifies matches immediately in the Hyperscan callback for early termination."},
        {"--disable-inline-verify",
         "When set, Hyperscan returns true/false from precheck, then full PCRE2 scan runs. "
         "Default (inline verify) runs PCRE2 verification in Hyperscan callback for early "
         "termination."},
        {"--disable-prefilter",
         "When set, all patterns are checked with PCRE2 directly (like PHP skanvor). Default "
         "uses AC prefilter to skip patterns whose literals aren't present."},
        {"--resident-stay-alive <RESIDENT_STAY_ALIVE>",
         "Default 300s (QTK-42057): malvex's cold start (signature DB + Hyperscan mmap + "
         "prefilter build) costs several seconds, so a short idle window forces frequent cold "
         "starts that exceed modsec's 10s activation deadline. 300s amortises the cold start "
         "across a typical burst of user activity. Set to 0 to keep the daemon resident "
         "forever."},
        {"--cloud-only-daemon",
         "It **enables nothing**. It unlocks exactly one precedence rule: an explicit "
         "`--hs=<dir>` outranks `MALWARE_SCANNING.hyperscan=false` from the Vardexpro agent "
         "config"},
    };
    const std::string summary = folded(help_screen("-h"));
    // Kept with its line breaks, unlike the summary, because the empty line between paragraphs is
    // looked for and folding would remove it.
    const std::string full = help_screen("--help");
    for (const auto& [names, paragraph] : long_texts) {
        SCOPED_TRACE(names);
        EXPECT_EQ(summary.find(folded(paragraph)), std::string::npos);
        // The option's own position is found first, and the paragraph is searched from there on,
        // so the same words above this option would not count.
        const std::size_t at = full.find("  " + names);
        ASSERT_NE(at, std::string::npos);
        // The second paragraph follows the one-line text after an empty line.
        const std::size_t text_at = full.find(paragraph.substr(0, 20), at);
        // Only the first 20 characters are searched in the unfolded screen, few enough to stand on
        // one line. The full paragraph can be wrapped anywhere and is compared folded afterwards.
        ASSERT_NE(text_at, std::string::npos);
        EXPECT_NE(full.rfind("\n\n", text_at), std::string::npos);
        EXPECT_NE(folded(full.substr(at)).find(folded(paragraph)), std::string::npos);
    }
    EXPECT_NE(folded(full).find("Without the marker a bare `--hs` behaves exactly as it did "
                                "before QTK-52291 — the agent config wins — so a fleet or k8s "
                                "host that happens to pass `--hs` is unaffected. Do not wire any "
                                "second behaviour to this flag."),
              std::string::npos);
    EXPECT_NE(folded(full).find("daemon pool (`"), std::string::npos);
}

TEST(CliVersion, ShortAndLongPrintOneLine) {
    for (const std::string flag : {"-V", "--version"}) {
        SCOPED_TRACE(flag);
        // A valid option comes first to show that version still takes effect when it is not the
        // only argument.
        const auto r = parse({"--fast", flag});
        ASSERT_FALSE(r.has_value());
        // The whole text is compared, line feed included, so nothing else may be printed. The
        // program test below expects the same string, and both need changing when the version
        // does.
        EXPECT_EQ(r.error().text, "malvex 33.3.20\n");
        EXPECT_EQ(r.error().exit_status(), 0);
        EXPECT_EQ(r.error().stream(), cmdline::Stream::Stdout);
    }
    // Lower-case -v is verbose and must parse normally, not print the version as -V does.
    const auto verbose = parse({"-v"});
    ASSERT_TRUE(verbose.has_value());
    EXPECT_TRUE(verbose->verbose);
}

// Temporary directory removed with its contents at the end of a test.
struct TempDir {
    // The object owns this directory and removes it when destroyed. Pass it by reference, as
    // run_malvex does: a copy would hold the same path and delete the directory when the copy
    // ends.
    std::filesystem::path path;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "cli_test.XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and
        // pattern holds the real name afterwards. Failure ends the whole test program, since
        // nothing that follows could work without the directory.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // The overload with an error code does not throw on a failed removal, which matters in a
        // destructor.
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path write(const std::string& name, const std::string& bytes) const {
        const std::filesystem::path p = path / name;
        // Binary mode writes the bytes as given, which the CRLF and bad UTF-8 cases rely on. The
        // stream is a temporary that closes at the end of this statement, so the content is
        // flushed before the path is returned.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
};

// The rows pin down what counts as a section header. A line that ends in a colon, once outer
// blanks are removed, and has no space inside starts a new section, even when indented: after "
// k:" the line "  j: 1" belongs to k, not to the section above. A space inside makes it a key
// line, so "SOME SECTION:" leaves the current section open, while a tab, as in "A\tB:", does not.
TEST(ReadVdxpConfig, LineRules) {
    struct ConfigCase {
        std::string name;
        std::string content;
        std::string section;
        std::string key;
        // nullopt means that the key was not found in the section; an engaged empty string means
        // that it was found with an empty value, as in "k: ''".
        std::optional<std::string> expected;
    };
    const std::string S = "MALWARE_SCAN_INTENSITY:\n";
    const std::vector<ConfigCase> cases = {
        {"plain key", S + "  io_pacing: auto\n", "MALWARE_SCAN_INTENSITY", "io_pacing", "auto"},
        {"unindented key", S + "io_pacing: auto\n", "MALWARE_SCAN_INTENSITY", "io_pacing", "auto"},
        {"tab-indented key", S + "\tio_pacing:\toff\t\n", "MALWARE_SCAN_INTENSITY", "io_pacing",
         "off"},
        {"CRLF line ends", "A:\r\n  x: 1\r\nMALWARE_SCAN_INTENSITY:\r\n  io_pacing: off\r\n",
         "MALWARE_SCAN_INTENSITY", "io_pacing", "off"},
        {"quoted and padded", S + "  io_pacing:   'OFF'  \n", "MALWARE_SCAN_INTENSITY",
         "io_pacing", "OFF"},
        {"blanks inside the quotes stay", S + "  io_pacing: ' off '\n", "MALWARE_SCAN_INTENSITY",
         "io_pacing", " off "},
        {"mixed quotes all stripped", S + "  io_pacing: '\"auto\"\n", "MALWARE_SCAN_INTENSITY",
         "io_pacing", "auto"},
        {"inner quotes stay", S + "  k: a'b\"c\n", "MALWARE_SCAN_INTENSITY", "k", "a'b\"c"},
        {"empty quotes give empty text", S + "  k: ''\n", "MALWARE_SCAN_INTENSITY", "k", ""},
        {"second colon stays in the value", S + "  url: https://h:8443/x\n",
         "MALWARE_SCAN_INTENSITY", "url", "https://h:8443/x"},
        {"key with a blank before the colon", S + "  k :\n  k: later\n", "MALWARE_SCAN_INTENSITY",
         "k", ""},
        {"word and colon is a header", S + "  k:\n  j: 1\n", "MALWARE_SCAN_INTENSITY", "j",
         std::nullopt},
        {"header with a trailing blank", S + "  other: 1\nOTHER: \n  io_pacing: auto\n",
         "MALWARE_SCAN_INTENSITY", "io_pacing", std::nullopt},
        {"two words before a colon are a key line",
         S + "SOME SECTION:\n  io_pacing: auto\n", "MALWARE_SCAN_INTENSITY", "io_pacing", "auto"},
        {"tab does not make a key line", S + "A\tB:\n  io_pacing: auto\n",
         "MALWARE_SCAN_INTENSITY", "io_pacing", std::nullopt},
        {"comment lines", S + "# io_pacing: no\n  #io_pacing: no\n  io_pacing: yes # here\n",
         "MALWARE_SCAN_INTENSITY", "io_pacing", "yes # here"},
        {"line without a colon ignored", S + "  io_pacing\n  io_pacing: auto\n",
         "MALWARE_SCAN_INTENSITY", "io_pacing", "auto"},
        {"lines above the first header", "io_pacing: early\n" + S + "  x: 1\n",
         "MALWARE_SCAN_INTENSITY", "io_pacing", std::nullopt},
        {"first match wins", S + "  io_pacing: first\n  io_pacing: second\n",
         "MALWARE_SCAN_INTENSITY", "io_pacing", "first"},
        {"repeated section searched in order",
         S + "  a: 1\nOTHER:\n  io_pacing: other\n" + S + "  io_pacing: again\n",
         "MALWARE_SCAN_INTENSITY", "io_pacing", "again"},
        {"key of another section", "OTHER:\n  io_pacing: other\n" + S + "  a: 1\n",
         "MALWARE_SCAN_INTENSITY", "io_pacing", std::nullopt},
        {"case matters", S + "  IO_PACING: auto\n", "MALWARE_SCAN_INTENSITY", "io_pacing",
         std::nullopt},
        {"section name case matters", "malware_scan_intensity:\n  io_pacing: auto\n",
         "MALWARE_SCAN_INTENSITY", "io_pacing", std::nullopt},
        {"no final line feed", S + "  io_pacing: off", "MALWARE_SCAN_INTENSITY", "io_pacing",
         "off"},
        {"empty file", "", "MALWARE_SCAN_INTENSITY", "io_pacing", std::nullopt},
        // One bad byte elsewhere must not hide every setting.
        {"invalid UTF-8 in another line",
         "# caf\xe9\n" + S + "  note: \xff\xfe\n  io_pacing: off\n", "MALWARE_SCAN_INTENSITY",
         "io_pacing", "off"},
        {"invalid UTF-8 in the value itself", S + "  k: a\xffz\n", "MALWARE_SCAN_INTENSITY", "k",
         "a\xEF\xBF\xBDz"},
    };
    const TempDir dir;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ConfigCase& tc = cases[i];
        SCOPED_TRACE(tc.name);
        // Each row gets a file of its own, numbered by its index, so no row can read what another
        // one left behind.
        const auto path = dir.write("c" + std::to_string(i) + ".config", tc.content);
        EXPECT_EQ(cli::read_vdxp_config_from(path, tc.section, tc.key), tc.expected);
    }
}

// A file that cannot be read must look like a missing setting, without an exception. The directory
// is a separate case because on Linux it can be opened for reading and fails only at the read
// itself.
TEST(ReadVdxpConfig, UnreadableFilesGiveNoValue) {
    const TempDir dir;
    EXPECT_EQ(cli::read_vdxp_config_from(dir.path / "missing", "A", "k"), std::nullopt);
    EXPECT_EQ(cli::read_vdxp_config_from(dir.path, "A", "k"), std::nullopt);
}

struct RunResult {
    // Stays -1 when the child could not be started or was ended by a signal. Real exit statuses
    // run from 0 to 255, so the two cannot be confused.
    int status = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string, because the iterators of a failed stream are
// at their end from the start.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Starts the program and collects its exit status and both output streams. The output goes to
// files in dir rather than to pipes, so the parent can simply wait and read afterwards; a child
// with a lot to say cannot block on a full pipe. Calls with the same dir reuse the two files, so
// they must run one after the other.
RunResult run_malvex(const std::filesystem::path& bin, const std::vector<std::string>& args,
                     const TempDir& dir) {
    const std::string out = (dir.path / "out").string();
    const std::string err = (dir.path / "err").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        std::string program = bin.string();
        argv.push_back(program.data());
        // execv wants pointers to writable characters and args is const, so the strings are
        // copied. The pointers in argv refer to these copies, which must not be changed or resized
        // before execv.
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        // execv finds the end of the list by this null pointer.
        argv.push_back(nullptr);
        // Truncating matters because the files are reused: without it a short output would keep
        // the tail of a longer one from the run before.
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The child leaves with _exit, here and after a failed execv, so that it neither runs the
        // test program's exit handlers nor writes out its copied buffers. 127 differs from the
        // statuses 0, 2 and 3 that the tests expect.
        if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
            ::_exit(127);
        }
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    RunResult r;
    int wstatus = 0;
    // The status is taken only from a normal exit.
    if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
        r.status = WEXITSTATUS(wstatus);
    }
    // Read only after the wait, when the child has finished writing.
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// Repeats a few of the parser checks on the real binary, to show that texts, streams and exit
// statuses come through main unchanged. It is skipped, not failed, when the binary is not
// available.
TEST(MalvexProgram, HelpVersionAndRefusedLines) {
    const char* bin_dir = std::getenv("MALVEX_TEST_BIN_DIR");
    // GTEST_SKIP returns from the test, so the null pointer never reaches the path constructor
    // below.
    if (bin_dir == nullptr) GTEST_SKIP() << "MALVEX_TEST_BIN_DIR is not set";
    const std::filesystem::path bin = std::filesystem::path(bin_dir) / "src" / "malvex";
    if (!std::filesystem::exists(bin)) GTEST_SKIP() << "no malvex binary at " << bin;
    const TempDir dir;

    const RunResult version = run_malvex(bin, {"--version"}, dir);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "malvex 33.3.20\n");
    EXPECT_EQ(version.err, "");

    for (const std::string flag : {"-h", "--help"}) {
        SCOPED_TRACE(flag);
        const RunResult help = run_malvex(bin, {flag}, dir);
        EXPECT_EQ(help.status, 0);
        // The child inherits the real environment, whose values can show up in the help text, so
        // only the usage line is looked for here.
        EXPECT_NE(help.out.find("\nUsage: malvex [OPTIONS]\n"), std::string::npos);
        EXPECT_EQ(help.err, "");
    }

    // The same line as in the parser table, now checked for where it goes: everything to standard
    // error, nothing to standard output.
    const RunResult refused = run_malvex(bin, {"--mode", "3"}, dir);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(first_line(refused.err),
              "error: invalid value '3' for '--mode <MODE>': 3 is not in 0..=2");

    // The parser accepts any text for --memory, so "lots" gets past it and is refused only when
    // the program interprets the value. That later stage has its own status, 3 instead of the
    // parser's 2.
    const RunResult bad_memory = run_malvex(bin, {"--path", "/nonexistent", "--memory", "lots"}, dir);
    EXPECT_EQ(bad_memory.status, 3);
    EXPECT_NE(bad_memory.err.find("Configuration error: Invalid memory limit format\n"), std::string::npos)
        << bad_memory.err;
}

// Two reports written to one file would overwrite each other, so the parser refuses the pair. The
// rows give the same target in different spellings, which a plain comparison of the strings would
// miss.
TEST(ParseCli, ReportsNamingOneFileAreRefused) {
    const support::TempDir dir;
    const auto real = dir.path() / "real";
    std::filesystem::create_directories(real);
    std::filesystem::create_directory_symlink(real, dir.path() / "link");
    // Only the directories are created, never the report itself, so the check has to work on names
    // of files that do not exist yet.
    const std::string report = (real / "r").string();
    struct Case {
        std::string csv;
        bool refused;
    };
    // "real/./r" and "link/r" both lead to real/r and are refused, while "r.csv" in the same
    // directory is another file and passes. The last row goes through a directory that does not
    // exist: "missing/.." has to cancel out even though it cannot be looked up on disk.
    const std::vector<Case> cases = {
        {report, true},
        {(dir.path() / "real" / "." / "r").string(), true},
        // The parent directory resolves to the same place.
        {(dir.path() / "link" / "r").string(), true},
        {(real / "r.csv").string(), false},
        {(dir.path() / "missing" / ".." / "real" / "r").string(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.csv);
        const auto parsed = parse({"--path", "/w", "--json_report", report, "--csv_report", c.csv});
        if (!c.refused) {
            EXPECT_TRUE(parsed.has_value());
            continue;
        }
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().exit_status(), 2);
        // The message quotes the path as given to --json_report, whatever spelling --csv_report
        // used, so one expected text serves every refused row.
        EXPECT_EQ(first_line(parsed.error().text),
                  "error: '--json_report' and '--csv_report' name the same file: \"" + report + "\"");
    }
}

}  // namespace
