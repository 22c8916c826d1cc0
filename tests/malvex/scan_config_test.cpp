/*
 * Checks how scan_config::from_cli turns parsed options, environment variables and the state of
 * the file system into a ScanConfig, or into an error when a size or the scan target can't be
 * used. The tests parse real argument lists, call from_cli and inspect the settings together with
 * the captured log. They separate input that stops the scan from input that only warns and falls
 * back. Targets are created in the fixture's temporary directory, because existence, file type and
 * links decide which scan roots come out. The last test covers from_cli_for_resident, which needs
 * no target and adds the routing decision.
 */
#include "malvex/scan_config.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/feature_flags.hpp"
#include "malvex/cli.hpp"
#include "support/command_line.hpp"
#include "support/env_var.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/text.hpp"

namespace {

namespace fs = std::filesystem;
using scanner::config::ElfMode;
using scanner::config::ScanConfig;
using quickmarkscan::config::RescanMode;
using scanner::io_pacer::IoPacingMode;

cli::Cli command_line(std::vector<std::string> args) { return support::parse_command_line(std::move(args)); }

// Expected messages quote paths with utils::quoted, so a temporary directory name that needs
// escaping would not break the comparison.
std::string q(const fs::path& p) { return utils::quoted(p.native()); }

// Keeps CLOUD_ASSIST and the routing override out of the tests' way.
class ScanConfigTest : public ::testing::Test {
protected:
    // An empty optional unsets the variable. As fixture members these guards are in place before a
    // test body runs, so a value from the caller's shell can't reach from_cli.
    support::EnvVar cloud_assist_{"CLOUD_ASSIST", std::nullopt};
    support::EnvVar resident_cis_{"MALVEX_RESIDENT_CIS", std::nullopt};
    // GoogleTest builds a new fixture object for each test, so files made by one test are not seen
    // by another.
    support::TempDir dir_;
};

// Each row parses its own options and checks only the settings they touch. Pacing thresholds are
// clamped to 10..100, so 5 becomes 10 and 250 becomes 100; infinity is not clamped but replaced by
// the default 85. A rescan mode that is not known also falls back to its default, without an
// error. --use-heuristics-ignore yields to either of the other two heuristics switches, even when
// it comes first.
TEST_F(ScanConfigTest, FromCliTurnsOptionsIntoSettings) {
    const std::string target = dir_.path().string();
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::function<void(const ScanConfig&)> check;
    };
    const std::vector<Case> cases = {
        {"defaults", {},
         [&](const ScanConfig& c) {
             // path keeps the target as it was given, while paths holds the roots found for it.
             // They agree here because the target is a plain existing directory.
             EXPECT_EQ(c.path, target);
             EXPECT_EQ(c.paths, std::vector<fs::path>{target});
             // The size defaults are multiples of 1024: 1 MiB for a file, 1 GiB for memory, 650
             // KiB for a cloud upload, and 100 MiB for both the ELF and the decompression limit.
             EXPECT_EQ(c.max_file_size, 1048576U);
             EXPECT_EQ(c.memory_limit, 1073741824U);
             EXPECT_EQ(c.cloudscan_max_size, 665600U);
             EXPECT_EQ(c.cloudscan_max_elf_size, 104857600U);
             EXPECT_EQ(c.max_decompress_size, 104857600U);
             EXPECT_EQ(c.io_pacing, IoPacingMode::Auto);
             EXPECT_EQ(c.io_pacing_threshold, 85.0);
             EXPECT_EQ(c.rescan_mode, RescanMode::SUSPICIOUS);
             EXPECT_EQ(c.elf_mode, ElfMode::Off);
             EXPECT_EQ(c.mode, 2);
             EXPECT_EQ(c.batch_size, 100U);
             EXPECT_TRUE(c.skip_die);
             EXPECT_FALSE(c.smart);
             EXPECT_FALSE(c.resolve_report_paths);
             EXPECT_FALSE(c.encode_b64_filenames);
             // No extension filter is an empty optional, which stays distinct from a filter with
             // an empty list. The skip list has no such distinction and is simply empty.
             EXPECT_FALSE(c.scan_extensions.has_value());
             EXPECT_TRUE(c.skip_extensions.empty());
             EXPECT_FALSE(c.cloud_token.has_value());
             EXPECT_FALSE(c.signature_db.has_value());
             EXPECT_FALSE(c.listing.has_value());
             EXPECT_FALSE(c.hyperscan_enabled.has_value());
             EXPECT_FALSE(c.cloud_only_override.has_value());
             EXPECT_FALSE(c.content_cap.has_value());
             EXPECT_EQ(c.shm_progress, nullptr);
         }},
        {"sizes", {"--size", "2M", "--memory", "512K", "--cloudscan-max-elf-size", "0"},
         [](const ScanConfig& c) {
             // Suffixes are binary: "2M" is 2 * 1048576 = 2097152 and "512K" is 512 * 1024 =
             // 524288. The zero ELF size is stored as 0, whereas the resident's cloudscan size
             // turns a configured 0 into the largest value.
             EXPECT_EQ(c.max_file_size, 2097152U);
             EXPECT_EQ(c.memory_limit, 524288U);
             EXPECT_EQ(c.cloudscan_max_elf_size, 0U);
         }},
        {"lists", {"--scan", "PHP, js,", "--skip", " .Inc ,,HTML ", "--ignore-filenames", " /tmp/*.Log , *Cache* ",
                   "--only-filepaths", ","},
         [](const ScanConfig& c) {
             EXPECT_EQ(c.scan_extensions, (std::vector<std::string>{"php", "js"}));
             EXPECT_EQ(c.skip_extensions, (std::vector<std::string>{".inc", "html"}));
             EXPECT_EQ(c.ignore_filename_patterns, (std::vector<std::string>{"/tmp/*.Log", "*Cache*"}));
             EXPECT_TRUE(c.only_filepath_patterns.empty());
         }},
        {"low threshold", {"--io-pacing-threshold", "5"},
         [](const ScanConfig& c) { EXPECT_EQ(c.io_pacing_threshold, 10.0); }},
        {"high threshold", {"--io-pacing-threshold", "250"},
         [](const ScanConfig& c) { EXPECT_EQ(c.io_pacing_threshold, 100.0); }},
        {"infinite threshold", {"--io-pacing-threshold", "inf"},
         [](const ScanConfig& c) { EXPECT_EQ(c.io_pacing_threshold, 85.0); }},
        {"pacing in capitals", {"--io-pacing", "AUTO"}, [](const ScanConfig& c) { EXPECT_EQ(c.io_pacing, IoPacingMode::Auto); }},
        {"pacing off", {"--io-pacing", "off"}, [](const ScanConfig& c) { EXPECT_EQ(c.io_pacing, IoPacingMode::Off); }},
        {"heuristics win over ignore", {"--use-heuristics-ignore", "--use-heuristics"},
         [](const ScanConfig& c) { EXPECT_EQ(c.elf_mode, ElfMode::Heuristics); }},
        {"suspicious wins over ignore", {"--use-heuristics-ignore", "--use-heuristics-suspicious"},
         [](const ScanConfig& c) { EXPECT_EQ(c.elf_mode, ElfMode::HeuristicsSuspicious); }},
        {"ignore alone", {"--use-heuristics-ignore"},
         [](const ScanConfig& c) { EXPECT_EQ(c.elf_mode, ElfMode::HeuristicsIgnore); }},
        {"use-filters implies smart", {"--use-filters"},
         [](const ScanConfig& c) {
             // The implication runs one way: --use-filters turns smart on, while the next row
             // shows that --smart leaves use_filters off.
             EXPECT_TRUE(c.smart);
             EXPECT_TRUE(c.use_filters);
         }},
        {"smart alone", {"--smart"},
         [](const ScanConfig& c) {
             EXPECT_TRUE(c.smart);
             EXPECT_FALSE(c.use_filters);
         }},
        {"die guard and detached", {"--do-not-skip-die", "--detached", "scan-7", "--encode-b64-fn"},
         [](const ScanConfig& c) {
             // The option is a negation, so giving it clears skip_die, which is true by default.
             EXPECT_FALSE(c.skip_die);
             EXPECT_EQ(c.detached_id, "scan-7");
             EXPECT_TRUE(c.resolve_report_paths);
             EXPECT_TRUE(c.encode_b64_filenames);
         }},
        {"avdb wins over signatures", {"--signatures", "/b.db", "--avdb", "/a.db"},
         [](const ScanConfig& c) { EXPECT_EQ(c.signature_db, fs::path("/a.db")); }},
        {"signatures alone", {"--signatures", "/b.db"},
         [](const ScanConfig& c) { EXPECT_EQ(c.signature_db, fs::path("/b.db")); }},
        {"rescan mode", {"--quickmark-account-scan-type", "all"},
         [](const ScanConfig& c) { EXPECT_EQ(c.rescan_mode, RescanMode::ALL); }},
        {"bad rescan mode", {"--quickmark-account-scan-type", "sometimes"},
         [](const ScanConfig& c) { EXPECT_EQ(c.rescan_mode, RescanMode::SUSPICIOUS); }},
        {"token", {"--cloud-assist", "tok"}, [](const ScanConfig& c) { EXPECT_EQ(c.cloud_token, "tok"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = c.args;
        // from_cli refuses a command line without a target, so every row gets the same --path in
        // front of its own options.
        args.insert(args.begin(), {"--path", target});
        // The trace level lets even minor records from this target through, which gives the
        // empty-log check below its force.
        const support::LogCapture log("scanner::config=trace");
        const auto config = scan_config::from_cli(command_line(args));
        // An assertion that fails here leaves the whole test, so later rows do not run; going on
        // would dereference a missing value.
        ASSERT_TRUE(config.has_value()) << config.error().to_string();
        c.check(*config);
        // An existing plain path is its own root: nothing to report.
        EXPECT_EQ(log.lines(), "");
    }
}

// An unknown pacing mode is tolerated, unlike an unreadable size: from_cli still succeeds, uses
// Auto and names the rejected text in one warning.
TEST_F(ScanConfigTest, InvalidPacingModeWarnsAndUsesAuto) {
    const support::LogCapture log("scanner::config=warn");
    const auto config =
        scan_config::from_cli(command_line({"--path", dir_.path().string(), "--io-pacing", "sometimes"}));
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->io_pacing, IoPacingMode::Auto);
    EXPECT_TRUE(log.has_message(
        R"(WARN scanner::config: --io-pacing="sometimes" is not a valid mode (auto|off); using auto)"))
        << log.lines();
}

// The variables the stages heed are read here, once, and travel in the settings.
TEST_F(ScanConfigTest, TakesTheEnvironmentIntoTheSettings) {
    // Both calls below use this one parsed command line, so differences between the two results
    // come from the environment alone.
    const auto args = command_line({"--path", dir_.path().string()});
    {
        // The inner scope ends these guards before the second group sets many of the same
        // variables. Unset variables mostly stay visible as nullopt, while the flags path, the
        // sysfs root and streaming upload take defaults.
        support::EnvVar flags("MALVEX_FLAGS_PATH", std::nullopt);
        support::EnvVar trace("MALVEX_STATE_TRACE", std::nullopt);
        support::EnvVar files("CLOUD_ONLY_MAX_SCAN_FILES", std::nullopt);
        support::EnvVar dict("CLOUD_ONLY_DICT_PATH", std::nullopt);
        support::EnvVar url("CLOUDSCAN_URL", std::nullopt);
        support::EnvVar lazy("MALVEX_LAZY_ENGINES", std::nullopt);
        support::EnvVar sysfs("MALVEX_SYSFS_ROOT", std::nullopt);
        support::EnvVar intervals("MALVEX_IO_PACE_INTERVALS_MS", std::nullopt);
        support::EnvVar budget("MALVEX_SCANLIST_MEM_BUDGET", std::nullopt);
        support::EnvVar stream("MALVEX_CLOUDONLY_STREAM_UPLOAD", std::nullopt);
        const auto config = scan_config::from_cli(args);
        ASSERT_TRUE(config.has_value());
        EXPECT_EQ(config->flags_path, fs::path(feature_flags::DEFAULT_FLAGS_PATH));
        EXPECT_FALSE(config->state_trace);
        EXPECT_EQ(config->cloud_only_env.max_scan_files, std::nullopt);
        EXPECT_EQ(config->cloud_only_env.dict_path, std::nullopt);
        EXPECT_EQ(config->cloudscan_url, std::nullopt);
        EXPECT_EQ(config->lazy_engines, std::nullopt);
        EXPECT_EQ(config->io_pacing_env.sysfs_root, "/sys");
        EXPECT_EQ(config->io_pacing_env.intervals_ms, std::nullopt);
        EXPECT_EQ(config->scan_list_budget, std::nullopt);
        EXPECT_TRUE(config->cloud_only_env.stream_upload);
    }
    const support::EnvVar flags("MALVEX_FLAGS_PATH", " /etc/flags.json ");
    const support::EnvVar trace("MALVEX_STATE_TRACE", "1");
    const support::EnvVar bytes("CLOUD_ONLY_MAX_SCAN_BYTES", "4096");
    const support::EnvVar files("CLOUD_ONLY_MAX_SCAN_FILES", "3");
    // Text that is no positive integer is dropped with a warning, and the remaining limits are
    // still taken.
    const support::EnvVar submission("CLOUD_ONLY_MAX_SUBMISSION_BYTES", "abc");
    const support::EnvVar deadline("CLOUD_ONLY_DEADLINE_SECS", "7");
    const support::EnvVar floor("CLOUD_ONLY_POLL_FLOOR_MS", "250");
    const support::EnvVar dict("CLOUD_ONLY_DICT_PATH", "/opt/dict.dump");
    const support::EnvVar url("CLOUDSCAN_URL", "http://127.0.0.1:9/api/hashes/check");
    const support::EnvVar lazy("MALVEX_LAZY_ENGINES", " off ");
    const support::EnvVar sysfs("MALVEX_SYSFS_ROOT", "/fake/sys");
    const support::EnvVar intervals("MALVEX_IO_PACE_INTERVALS_MS", "10,20");
    const support::EnvVar budget("MALVEX_SCANLIST_MEM_BUDGET", " 1024 ");
    const support::EnvVar tmpdir("TMPDIR", dir_.path().string());
    // Streaming upload is on unless switched off, and the value is read without regard to blanks
    // or letter case.
    const support::EnvVar stream("MALVEX_CLOUDONLY_STREAM_UPLOAD", " Off ");
    const support::LogCapture log("warn");
    const auto config = scan_config::from_cli(args);
    ASSERT_TRUE(config.has_value());
    // The blanks around the flags path are removed, unlike those in the two raw values checked
    // below.
    EXPECT_EQ(config->flags_path, fs::path("/etc/flags.json"));
    EXPECT_TRUE(config->state_trace);
    EXPECT_EQ(config->cloud_only_env.max_scan_bytes, 4096u);
    EXPECT_EQ(config->cloud_only_env.max_scan_files, 3u);
    EXPECT_EQ(config->cloud_only_env.max_submission_bytes, std::nullopt);
    EXPECT_EQ(config->cloud_only_env.deadline_secs, 7u);
    EXPECT_EQ(config->cloud_only_env.poll_floor_ms, 250u);
    EXPECT_EQ(config->cloud_only_env.dict_path, "/opt/dict.dump");
    EXPECT_EQ(config->cloudscan_url, "http://127.0.0.1:9/api/hashes/check");
    // This text and scan_list_budget are carried exactly as set, blanks included. Code that
    // interprets either field has to deal with the blanks itself.
    EXPECT_EQ(config->lazy_engines, " off ");
    EXPECT_EQ(config->io_pacing_env.sysfs_root, "/fake/sys");
    EXPECT_EQ(config->io_pacing_env.intervals_ms, "10,20");
    EXPECT_EQ(config->scan_list_budget, " 1024 ");
    EXPECT_EQ(config->tmpdir, dir_.path().string());
    EXPECT_FALSE(config->cloud_only_env.stream_upload);
    // Counting, not just searching, also catches a variable that is read and reported twice.
    EXPECT_EQ(log.count("CLOUD_ONLY_MAX_SUBMISSION_BYTES=\"abc\" is not a positive integer"), 1u) << log.lines();
}

// Sizes are checked in a fixed order: file size, memory, cloudscan size, cloudscan ELF size,
// decompression size. All rows but the last break two neighbours and expect the error of the
// earlier one, so swapping two checks in from_cli makes a row fail.
TEST_F(ScanConfigTest, SizeErrorsComeInOrderWithTheParserCause) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Two rows hold numbers that look plausible. "1T" fails because of its suffix, and
    // 99999999999G is about 1.07e20 bytes, beyond the 64-bit maximum of about 1.8e19, so it must
    // be refused and not wrap to a small limit.
    const std::vector<Case> cases = {
        {{"--size", "big", "--memory", "x"}, "Invalid max size format"},
        {{"--memory", "x", "--cloudscan-size", "x"}, "Invalid memory limit format"},
        {{"--cloudscan-size", "1T", "--cloudscan-max-elf-size", "x"}, "Invalid cloudscan-size format"},
        {{"--cloudscan-max-elf-size", "", "--max-decompress-size", "x"}, "Invalid cloudscan-max-elf-size format"},
        {{"--max-decompress-size", "99999999999G"}, "Invalid max-decompress-size format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto args = c.args;
        args.insert(args.begin(), {"--path", dir_.path().string()});
        const auto config = scan_config::from_cli(command_line(args));
        ASSERT_FALSE(config.has_value());
        EXPECT_EQ(config.error().outermost(), c.message);
        // The parser's own text sits below as the cause.
        EXPECT_NE(config.error().root_message(), c.message);
        // Exactly two levels: the message naming the option and the parser's cause. Another
        // wrapping layer would change what users see and fail here.
        EXPECT_EQ(config.error().chain().size(), 2U);
    }
}

// A listing takes the place of a scan path, so both path and paths become "/". The file itself
// must exist and be a regular file; a directory and a missing file each get their own message, and
// neither falls back to another target.
TEST_F(ScanConfigTest, ListingRules) {
    const auto listing = dir_.path() / "list.txt";
    support::write_file(listing, "/a\n");

    // This long spelling sets the same field as --encode-b64-fn in the option table above.
    auto cli = command_line({"--listing", listing.string(), "--encode-b64-filenames"});
    cli.path = dir_.path().string();  // the parser keeps them apart; a listing still wins
    const auto config = scan_config::from_cli(cli);
    ASSERT_TRUE(config.has_value()) << config.error().to_string();
    EXPECT_EQ(config->path, "/");
    EXPECT_EQ(config->paths, std::vector<fs::path>{"/"});
    EXPECT_EQ(config->listing, listing);
    EXPECT_TRUE(config->encode_b64_filenames);

    const auto as_dir = scan_config::from_cli(command_line({"--listing", dir_.path().string()}));
    ASSERT_FALSE(as_dir.has_value());
    EXPECT_EQ(as_dir.error().to_string(), "Listing path is not a file: " + q(dir_.path()));

    const auto missing_path = dir_.path() / "gone.txt";
    const auto missing = scan_config::from_cli(command_line({"--listing", missing_path.string()}));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "Listing file does not exist: " + q(missing_path));

    // An empty command line passes the parser; the missing target is noticed only in from_cli.
    const auto none = scan_config::from_cli(command_line({}));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().to_string(), "No scan target specified. Use --path, --file, or --listing");
}

// A missing target is no error: it stays the only root and a warning is logged. Comparing the
// whole log also proves that nothing else was reported. --file fills the same path setting as
// --path.
TEST_F(ScanConfigTest, MissingTargetWarnsAndIsScannedAsIs) {
    const auto target = dir_.path() / "nowhere";
    const support::LogCapture log("scanner::config=trace");
    const auto config = scan_config::from_cli(command_line({"--file", target.string()}));
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->path, target);
    EXPECT_EQ(config->paths, std::vector<fs::path>{target});
    EXPECT_EQ(log.lines(),
              "WARN scanner::config: Scan path does not exist or pattern matched no directories: " + q(target) + "\n");
}

// The root must remain the link's own path. Resolving it would give "real" and change the paths
// the scan works with.
TEST_F(ScanConfigTest, SymlinkRootIsKeptUnresolved) {
    fs::create_directory(dir_.path() / "real");
    const auto link = dir_.path() / "link";
    fs::create_directory_symlink(dir_.path() / "real", link);
    const auto config = scan_config::from_cli(command_line({"--path", link.string()}));
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->paths, std::vector<fs::path>{link});
}

TEST_F(ScanConfigTest, GlobExpansion) {
    // The canonical form keeps the comparison independent of a temporary directory that is itself
    // reached through a link.
    const auto base = fs::canonical(dir_.path()) / "base";
    // Only a and b should be found: .h is hidden and c has no public_html. The files directory
    // serves the second half of the test.
    for (const char* d : {"a/public_html/wp", "b/public_html/x", ".h/public_html", "c/www", "files"}) {
        fs::create_directories(base / d);
    }
    fs::create_directories(base / "d");
    support::write_file(base / "d/public_html", "not a directory");
    support::write_file(base / "files/one.txt", "1");
    support::write_file(base / "files/two.txt", "2");

    // Both public_html levels match; the subdirectories go as nested. Wildcards skip
    // hidden names, as in the shell.
    const std::string pattern = (base / "*/public_html/*").string();
    {
        const support::LogCapture log("scanner::config=trace");
        const auto config = scan_config::from_cli(command_line({"--path", pattern}));
        ASSERT_TRUE(config.has_value()) << config.error().to_string();
        // The pattern stays in path as typed, and only paths holds the expansion.
        EXPECT_EQ(config->path, pattern);
        // The trace for a: the pattern finds a/public_html/wp and, one level up, a/public_html.
        // The first lies inside the second, so only a/public_html remains, and nothing is scanned
        // twice. The same happens with x under b.
        const std::vector<fs::path> expected = {base / "a/public_html", base / "b/public_html"};
        EXPECT_EQ(config->paths, expected);
        EXPECT_TRUE(log.contains("INFO scanner::config: Expanded glob path " + utils::quoted(pattern) +
                                 " to 2 directories\n"))
            << log.lines();
        EXPECT_EQ(log.count("DEBUG scanner::config:   scan root: "), 2U);
    }

    // Only files match: the pattern itself becomes the root.
    const std::string files = (base / "files/*.txt").string();
    {
        // Roots have to be directories, so a pattern matching just one.txt and two.txt ends like a
        // missing target: same warning, pattern kept as the root.
        const support::LogCapture log("scanner::config=trace");
        const auto config = scan_config::from_cli(command_line({"--path", files}));
        ASSERT_TRUE(config.has_value());
        EXPECT_EQ(config->paths, std::vector<fs::path>{files});
        EXPECT_TRUE(log.has_message("WARN scanner::config: Scan path does not exist or pattern matched no "
                                    "directories: " + utils::quoted(files)))
            << log.lines();
    }
}

// A directory whose name holds pattern characters is the directory meant, not the
// pattern: "site[1]" scanned "site1" instead. Without the literal entry the text is
// still a pattern.
TEST_F(ScanConfigTest, ExistingPathWithPatternCharactersIsTakenAsItIs) {
    const auto base = fs::canonical(dir_.path());
    // Each name with pattern characters has a neighbour that the same text would match as a
    // pattern, such as "who?" and "whom". Taking the wrong reading therefore shows up as a
    // different root.
    for (const char* d : {"site[1]", "site1", "any*", "anyway", "who?", "whom"}) fs::create_directories(base / d);
    // The link's target is never created, so an existence check that follows links would miss this
    // entry and expand the pattern to gone2.
    fs::create_directory_symlink(base / "nowhere", base / "gone[2]");
    fs::create_directories(base / "gone2");
    struct Case {
        std::string target;
        std::vector<std::string> roots;
    };
    // The last two rows have no entry of that literal name and are expanded. "site[0-9]" finds
    // site1 but not the directory "site[1]", whose next character is a bracket; in "an?way" the
    // question mark stands for the y.
    const std::vector<Case> cases = {
        {"site[1]", {"site[1]"}},
        {"any*", {"any*"}},
        {"who?", {"who?"}},
        // A link to nowhere is an entry too: the named link, not what the pattern matches.
        {"gone[2]", {"gone[2]"}},
        {"site[0-9]", {"site1"}},
        {"an?way", {"anyway"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const auto config = scan_config::from_cli(command_line({"--path", (base / c.target).string()}));
        ASSERT_TRUE(config.has_value()) << config.error().to_string();
        std::vector<fs::path> expected;
        for (const auto& r : c.roots) expected.push_back(base / r);
        // The whole list is compared, so an additional root from a pattern match fails as well as
        // a wrong one.
        EXPECT_EQ(config->paths, expected);
    }
}

using ResidentScanConfigTest = ScanConfigTest;

// The flags file decides the override, which is true only for the "both" row. The other rows
// expect a stored false, not an empty optional as in from_cli's defaults, so the resident always
// states its choice in these cases. The fixture keeps MALVEX_RESIDENT_CIS unset, since an override
// from there could hide the file's effect.
TEST_F(ResidentScanConfigTest, OverrideFollowsTheRoutingDecision) {
    struct Case {
        std::string name;
        std::string flags;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"both", R"({"resident_cis_routing": true, "params": {"resident_cis_routing": ["both"]}})", true},
        {"upload only", R"({"resident_cis_routing": true, "params": {"resident_cis_routing": ["upload"]}})", false},
        {"notify only", R"({"resident_cis_routing": true, "params": {"resident_cis_routing": ["notify"]}})", false},
        {"kill switch", R"({"resident_cis_routing": true, "params": {"resident_cis_routing": ["both", ""]}})", false},
        {"off", R"({"resident_cis_routing": false})", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter gives each row its own file, so a result can't come from the content of an
        // earlier row.
        const auto flags = dir_.path() / ("flags" + std::to_string(n++) + ".json");
        support::write_file(flags, c.flags);
        const support::EnvVar env("MALVEX_FLAGS_PATH", flags.string());
        // No target is given, which from_cli would refuse; the resident variant uses "/" as its
        // root.
        const auto config = scan_config::from_cli_for_resident(support::parse_command_line({"--encode-b64-filenames"}));
        ASSERT_TRUE(config.has_value()) << config.error().to_string();
        EXPECT_EQ(config->flags_path, flags);
        EXPECT_EQ(config->cloud_only_override, c.expected);
        EXPECT_EQ(config->path, "/");
        EXPECT_EQ(config->paths, std::vector<fs::path>{"/"});
        EXPECT_TRUE(config->resolve_report_paths);
        // The option is on the command line above, yet the resident settings keep it off, just as
        // they force resolve_report_paths on.
        EXPECT_FALSE(config->encode_b64_filenames);
    }
}

}  // namespace
