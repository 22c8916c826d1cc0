/*
 * Runs the whole discovery stage against real temporary trees and checks what it leaves behind.
 * Candidates come either from a listing file or from walking the scan roots; they pass the
 * filters, land in the scan list, and their number goes to the return value, the result and the
 * progress record alike. ELF files above the size limits take a side path and become findings
 * without being scanned. Each test builds a scanner from a kit, may adjust it after the build,
 * then runs it through Stage, which owns the inputs and outputs so that they can be examined
 * afterwards. Log messages are part of the checked behaviour.
 */
#include "scanner/discovery/discovery_stage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filters/vardex.hpp"
#include "progress/progress.hpp"
#include "scanner/config.hpp"
#include "scanner/io_pacer.hpp"
#include "scanner/discovery/scan_list.hpp"
#include "scanner/scanner.hpp"
#include "scanner/file_records.hpp"
#include "base/state_tracker.hpp"
#include "support/files.hpp"
#include "support/filter_dir_writer.hpp"
#include "support/log_capture.hpp"
#include "support/scanner_kit.hpp"
#include "support/state_trace.hpp"
#include "support/temp_dir.hpp"
#include "utils/base64.hpp"
#include "utils/digest.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace {

namespace fs = std::filesystem;
using scanner::config::ElfMode;
using scanner::config::ScanConfig;
using scanner::detection::DetectionCategory;

// At 28 bytes this passes the default size check, which the two-byte "<?" files fail, and also
// fits under the 32-byte limit that the ELF tests set.
constexpr std::string_view CONTENT = "<?php echo 'hello world'; ?>";

std::string elf_exec(std::string_view body = "executable body bytes, long enough to be oversize") {
    // The literal is split because "\x7FELF" would read the E as a further hex digit. The explicit
    // length 8 is needed since the text ends in a NUL, which a plain C-string constructor would
    // drop. With 8 bytes of padding, 2 for the file type and the 49-byte default body, the file
    // has 67 bytes.
    std::string bytes("\x7F" "ELF\x02\x01\x01\x00", 8);
    bytes += std::string(8, '\0');
    bytes += "\x02";
    // Appended as a char, because appending the string "\0" would add nothing.
    bytes += '\0';
    bytes += body;
    return bytes;
}

// What the scan loop would hand the stage, with a progress reporter whose clock
// notes the file it is reporting each time it is asked (the clock never advances).
struct Stage {
    scanner::io_pacer::IoPacer pacer = scanner::io_pacer::IoPacer::unarmed();
    std::shared_ptr<progress::Progress> progress;
    scanner::scan_list::ScanList list =
        scanner::scan_list::ScanList::create({}, scanner::scan_list::UNLIMITED_PROCESS_BUDGET, std::nullopt);
    scanner::result::ScanResult result;
    std::vector<std::string> reported;  // current file at each clock reading, repeats folded

    // The clock hook keeps a pointer to this object, so a Stage must stay where it was
    // constructed; copying or moving it would leave the hook writing to the old one.
    explicit Stage(const fs::path& progress_file) {
        progress::Hooks hooks;
        const auto fixed = std::chrono::steady_clock::now();
        hooks.monotonic_now = [this, fixed] {
            // The hook may be asked for the time while Progress::create is still running, before
            // the member has been assigned.
            if (progress) {
                std::string file = progress->current_file();
                if (!file.empty() && (reported.empty() || reported.back() != file)) reported.push_back(file);
            }
            return fixed;
        };
        progress = progress::Progress::create(0, true, std::move(hooks));
        progress->set_progress_file(progress_file);
    }

    // Gives the number of files to scan, or the error that ended discovery. The list and the
    // result are filled in place, so one Stage is meant for one run; a second would add to what
    // the first left.
    std::expected<std::uint64_t, utils::Error> run(const scanner::Scanner& s,
                                                   scanner::DecisionRecords decisions = scanner::DecisionRecords::Off) {
        scanner::DiscoveryInputs in{pacer, *progress, nullptr, list, std::chrono::steady_clock::now(), decisions};
        return scanner::run_discovery_stage(s, in, result);
    }
};

// The scanner holds its configuration as a shared pointer to const, so a change means copying,
// editing and replacing it. Parts that the build derived from the old configuration, such as the
// finder, are not rebuilt, and some tests depend on exactly that.
void set_config(scanner::Scanner& s, const std::function<void(ScanConfig&)>& change) {
    ScanConfig copy = *s.config;
    change(copy);
    s.config = std::make_shared<const ScanConfig>(std::move(copy));
}

// Building the scanner succeeds in both cases; the bad listing only surfaces when the stage runs.
// The failure must come back as an error and not as an empty scan that looks successful.
TEST(DiscoveryStageListing, UnreadableListingFailsTheScan) {
    struct Case {
        const char* name;
        bool make_directory;  // a directory opens but cannot be read
        std::string context;
    };
    const std::vector<Case> cases = {
        {"missing", false, "Cannot open listing file: "},
        {"directory", true, "Error reading listing file at line 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::ScannerKit kit;
        const fs::path listing = kit.dir() / "listing.txt";
        if (c.make_directory) fs::create_directory(listing);
        ScanConfig config = kit.config();
        config.listing = listing;
        auto s = kit.build(config);
        ASSERT_TRUE(s) << s.error().to_string();
        Stage stage(kit.dir() / "progress.json");
        support::LogCapture log("info");
        const auto total = stage.run(**s);
        ASSERT_FALSE(total);
        EXPECT_NE(total.error().to_string().find(c.context), std::string::npos) << total.error().to_string();
        // One warning, not one for each layer the error passes through.
        EXPECT_EQ(log.count("WARN"), 1u) << log.lines();
        EXPECT_TRUE(log.contains("WARN scanner: Failed to read listing file: " + c.context)) << log.lines();
        EXPECT_FALSE(log.contains("Found ")) << log.lines();
        EXPECT_EQ(stage.list.pushed, 0u);
    }
}

TEST(DiscoveryStageListing, LinesBecomeFilteredPaths) {
    struct Case {
        const char* name;
        bool base64 = false;
        bool cache_and_token = false;
        std::vector<std::string> lines;  // "{root}" stands for the scan root
        std::vector<std::string> expected;  // relative to the root
        std::vector<std::string> messages;  // whole log messages expected
        std::vector<std::string> absent;    // texts that must not appear
    };
    // All but the first line are repeats, so the expected message speaks of 9999.
    const std::vector<std::string> one_file_many_times(10'000, "{root}/a.php");
    const std::vector<Case> cases = {
        {.name = "blank lines skipped silently",
         .lines = {"", "   ", "{root}/a.php", "\t \t", "  {root}/b.php  ", ""},
         .expected = {"a.php", "b.php"},
         .absent = {"WARN", "Skipping", "FileFilter dropped"}},
        {.name = "missing path at debug",
         .lines = {"{root}/a.php", "{root}/gone.php"},
         .expected = {"a.php"},
         .messages = {"Listing file: path does not exist, skipping: {root}/gone.php"},
         .absent = {"WARN"}},
        {.name = "base64 with a bad line",
         .base64 = true,
         .lines = {"b64:{root}/a.php", "", "not*base64", "b64:{root}/b.php"},
         .expected = {"a.php", "b.php"},
         .messages = {"Skipping invalid base64 on line 3: Invalid symbol 42, offset 3."}},
        {.name = "file filter drops a tiny file",
         .lines = {"{root}/a.php", "{root}/tiny.php", "{root}/b.php"},
         .expected = {"a.php", "b.php"},
         .messages = {"FileFilter dropped 1 of 3 listing files (size/excludes/extension)"}},
        {.name = "a name listed again is scanned once, however it is spelled",
         .lines = {"{root}/a.php", "{root}//a.php", "{root}/tiny.php", "{root}/./a.php", "{root}/tiny.php",
                   "{root}/b.php", "{root}/a.php"},
         .expected = {"a.php", "b.php"},
         .messages = {"Listing named 4 path(s) again; each file is scanned once",
                      "FileFilter dropped 1 of 3 listing files (size/excludes/extension)"}},
        {.name = "one file listed ten thousand times",
         .lines = one_file_many_times,
         .expected = {"a.php"},
         .messages = {"Listing named 9999 path(s) again; each file is scanned once"}},
        {.name = "no file filter with re-scan cache and token",
         .cache_and_token = true,
         .lines = {"{root}/a.php", "{root}/tiny.php"},
         .expected = {"a.php", "tiny.php"},
         .absent = {"FileFilter dropped"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::ScannerKit kit;
        kit.write_file("a.php", CONTENT);
        kit.write_file("b.php", CONTENT);
        kit.write_file("tiny.php", "<?");
        const std::string root = kit.root().native();
        // Each search restarts at the beginning of the text, which ends only because the root path
        // does not itself contain the placeholder.
        const auto fill = [&](std::string text) {
            for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}")) {
                text.replace(at, 6, root);
            }
            return text;
        };
        std::string listing;
        for (const auto& line : c.lines) {
            // The placeholder has to be filled in before encoding, as it could no longer be found
            // afterwards. Lines without the "b64:" mark go in as they are, which is how the
            // malformed line gets into the listing.
            std::string text = fill(line);
            if (text.starts_with("b64:")) text = utils::base64::encode(text.substr(4));
            listing += text + "\n";
        }
        support::write_file(kit.dir() / "listing.txt", listing);
        ScanConfig config = kit.config();
        config.listing = kit.dir() / "listing.txt";
        config.encode_b64_filenames = c.base64;
        auto s = kit.build(config);
        ASSERT_TRUE(s) << s.error().to_string();
        // With both the token and the cache directory set, the stage leaves the file filter out
        // for listings, so even the two-byte file stays.
        if (c.cache_and_token) {
            set_config(**s, [&](ScanConfig& sc) {
                sc.cloud_token = "token";
                sc.quickmark_account_scan_dir = kit.dir() / "cache";
            });
        }
        Stage stage(kit.dir() / "progress.json");
        support::LogCapture log("trace");
        const auto total = stage.run(**s);
        ASSERT_TRUE(total) << total.error().to_string();
        std::vector<std::string> expected;
        for (const auto& e : c.expected) expected.push_back(root + "/" + e);
        EXPECT_EQ(stage.list.paths, expected);
        // The same number has to arrive in four places: the list, the return value, the result and
        // the progress record.
        EXPECT_EQ(*total, expected.size());
        EXPECT_EQ(stage.result.total_files, expected.size());
        EXPECT_EQ(stage.progress->total_files.load(), expected.size());
        EXPECT_TRUE(log.has_message(fmt::format("Found {} files to scan", expected.size()))) << log.lines();
        for (const auto& m : c.messages) EXPECT_TRUE(log.has_message(fill(m))) << m << "\n" << log.lines();
        for (const auto& a : c.absent) EXPECT_FALSE(log.contains(a)) << a << "\n" << log.lines();
    }
}

TEST(DiscoveryStageWalk, SeveralRootsWalkRequestedRootsWithListProgress) {
    support::ScannerKit kit;
    // Together the trees hold 2100 files, just enough to pass the second 1024-file mark at 2048
    // and still leave a remainder for the completion report.
    constexpr int IN_A = 1100;
    constexpr int IN_B = 1000;
    for (int i = 0; i < IN_A; ++i) kit.write_file(fmt::format("a/f{}.php", i), CONTENT);
    for (int i = 0; i < IN_B; ++i) kit.write_file(fmt::format("b/sub/f{}.php", i), CONTENT);
    // The requested root is a link: its canonical form would be ".../a".
    fs::create_directory_symlink(kit.root() / "a", kit.root() / "link_a");
    const fs::path link_a = kit.root() / "link_a";
    const fs::path b = kit.root() / "b";

    ScanConfig config = kit.config();
    // The glob only appears in the log message here; the directories walked are those in paths.
    config.path = kit.root() / "*";
    config.paths = {link_a, b};
    auto s = kit.build(config);
    ASSERT_TRUE(s) << s.error().to_string();
    Stage stage(kit.dir() / "progress.json");
    support::LogCapture log("debug");
    const auto total = stage.run(**s);
    ASSERT_TRUE(total) << total.error().to_string();
    ASSERT_EQ(*total, static_cast<std::uint64_t>(IN_A + IN_B));

    const auto& paths = stage.list.paths;
    ASSERT_EQ(paths.size(), static_cast<std::size_t>(IN_A + IN_B));
    const auto under = [&](const fs::path& root) {
        // The added slash keeps a root from matching a sibling whose name merely begins the same
        // way. Files reached through the link must keep the link's name, so a walk that resolved
        // it first would count zero under link_a.
        return std::count_if(paths.begin(), paths.end(),
                             [&](const std::string& p) { return p.starts_with(root.native() + "/"); });
    };
    EXPECT_EQ(under(link_a), IN_A);
    EXPECT_EQ(under(b), IN_B);
    // List progress at the 1024th and 2048th file, then the completion with the last path.
    const std::vector<std::string> expected_reports = {paths[1023], paths[2047], paths.back()};
    // The expected names are taken from the list itself, at indices 1023 and 2047 for the 1024th
    // and 2048th file, so the test does not assume any order in which directories are read.
    EXPECT_EQ(stage.reported, expected_reports);
    EXPECT_TRUE(log.has_message(fmt::format("Discovering files in 2 directories (from glob {})",
                                            utils::quoted(config.path.native()))))
        << log.lines();
    EXPECT_TRUE(log.has_message("Walking " + utils::quoted(link_a.native())));
    EXPECT_TRUE(log.has_message("Walking " + utils::quoted(b.native())));
    EXPECT_TRUE(log.has_message("Found 2100 files to scan"));
    EXPECT_NE(support::read_file(kit.dir() / "progress.json").find("\"files_total\":2100"), std::string::npos)
        << support::read_file(kit.dir() / "progress.json");
}

TEST(DiscoveryStageWalk, OneRootWithVardexExclusions) {
    support::ScannerKit kit;
    kit.write_file("index.php", CONTENT);
    kit.write_file("logs/app.log", "a log line long enough");
    kit.write_file("logs/old.log", "a log line long enough");
    kit.write_file("tiny.php", "<?");
    support::FilterDir filters;
    // The pattern takes out both log files, while tiny.php is lost to the size check and so has no
    // part in the "2 files excluded" message.
    filters.write({.admin_pattern = "\\.log$"});
    auto s = kit.build(kit.config());
    ASSERT_TRUE(s) << s.error().to_string();
    (*s)->vardex_filter =
        std::make_shared<const filters::vardex::VardexFilter>(filters::vardex::VardexFilter::create_in(filters.path()));

    Stage stage(kit.dir() / "progress.json");
    support::LogCapture log("info");
    const auto total = stage.run(**s);
    ASSERT_TRUE(total) << total.error().to_string();
    EXPECT_EQ(stage.list.paths, std::vector<std::string>{(kit.root() / "index.php").native()});
    EXPECT_EQ(*total, 1u);
    EXPECT_TRUE(log.has_message("Discovering files in " + utils::quoted(kit.root().native()))) << log.lines();
    EXPECT_TRUE(log.has_message("Vardex filter: 2 files excluded from scanning")) << log.lines();
    // One file is far from the first 1024 mark, so the completion is the only report.
    EXPECT_EQ(stage.reported, std::vector<std::string>{(kit.root() / "index.php").native()});
    // A short run may round down to zero, so only a negative time would be wrong.
    EXPECT_GE(stage.result.finder_time.count(), 0);
}

// The category follows the heuristics mode, and the channel message counts reported files against
// collected ones. An ignored hash still yields a finding, in its own category, but is not counted
// as reported, hence "0 of 1" beside one finding.
TEST(DiscoveryStageOversizeElf, ReportedByHeuristicsMode) {
    const std::string elf = elf_exec();
    struct Case {
        const char* name;
        ElfMode mode;
        bool whitelisted = false;
        bool ignored = false;
        std::optional<DetectionCategory> category;  // of the one finding; none: no finding
        std::string channel;                        // the "Oversize-ELF channel" count text
    };
    const std::vector<Case> cases = {
        {"heuristics", ElfMode::Heuristics, false, false, DetectionCategory::PhpMalware, "1 of 1"},
        {"heuristics-suspicious", ElfMode::HeuristicsSuspicious, false, false, DetectionCategory::Suspicious,
         "1 of 1"},
        {"neither", ElfMode::Off, false, false, std::nullopt, "0 of 1"},
        {"whitelisted", ElfMode::Heuristics, true, false, std::nullopt, "0 of 1"},
        {"ignore-hash list", ElfMode::Heuristics, false, true, DetectionCategory::IgnoredByHash, "0 of 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::ScannerKitSpec spec;
        // The whitelist is keyed by SHA-1 and the ignore list by SHA-256 of the same bytes.
        if (c.whitelisted) spec.whitelist_sha1 = std::vector<std::string>{utils::sha1_hex(elf)};
        if (c.ignored) spec.ignore_hashes = {utils::sha256_hex(elf)};
        support::ScannerKit kit(std::move(spec));
        const fs::path tool = kit.write_file("bin/tool", elf);
        kit.write_file("index.php", CONTENT);
        ScanConfig config = kit.config();
        // For the Off row the scanner is built with heuristics on and switched off only after the
        // build. The finder then still collects the binary, which gives "0 of 1" and tests the
        // stage's own check of the mode.
        config.elf_mode = c.mode == ElfMode::Off ? ElfMode::Heuristics : c.mode;
        // The 67-byte binary is above both limits, so it is no scan candidate and goes to the
        // oversize channel; the 28-byte index.php fits and makes the total 1.
        config.max_file_size = 32;
        config.cloudscan_max_elf_size = 40;
        auto s = kit.build(config);
        ASSERT_TRUE(s) << s.error().to_string();
        if (c.mode == ElfMode::Off) set_config(**s, [](ScanConfig& sc) { sc.elf_mode = ElfMode::Off; });

        Stage stage(kit.dir() / "progress.json");
        support::LogCapture log("trace");
        const auto total = stage.run(**s);
        ASSERT_TRUE(total) << total.error().to_string();
        EXPECT_EQ(*total, 1u);  // the oversize binary is never a scan candidate
        EXPECT_TRUE(log.has_message("Oversize-ELF channel: " + c.channel +
                                    " ELF binary(ies) above --cloudscan-max-elf-size reported as SMW-HEUR-ELF "
                                    "without scanning"))
            << log.lines();
        // Adding up every category shows that there is no stray finding in a list the row does not
        // mention.
        std::size_t findings = 0;
        for (std::uint8_t k = 0; k < scanner::detection::DETECTION_CATEGORY_COUNT; ++k) {
            findings += stage.result.list_for(static_cast<DetectionCategory>(k)).size();
        }
        if (!c.category) {
            EXPECT_EQ(findings, 0u);
            // Mode Off also ends without a finding, but only the whitelisted row has a reason to
            // log for the skipped file.
            if (c.whitelisted) {
                EXPECT_TRUE(log.contains("Skipping oversize ELF " + utils::quoted(tool.native()) +
                                         ": whitelisted by SKANVOR-WHITELIST.db (sha1: " + utils::sha1_hex(elf) + ")"))
                    << log.lines();
            }
            continue;
        }
        ASSERT_EQ(findings, 1u);
        const auto& list = stage.result.list_for(*c.category);
        ASSERT_EQ(list.size(), 1u);
        const auto& d = list.front();
        EXPECT_EQ(d.path, tool.native());
        EXPECT_EQ(d.signature_name, "SMW-HEUR-ELF");
        // The two digests sit in differently named fields: sha256 holds the SHA-256 and hash the
        // SHA-1.
        EXPECT_EQ(d.sha256, utils::sha256_hex(elf));
        EXPECT_EQ(d.hash, utils::sha1_hex(elf));
        EXPECT_EQ(d.size, elf.size());
        // Nothing was matched against a signature, so the id, offset and length stay zero while
        // size is that of the whole file.
        EXPECT_EQ(d.signature_id, 0u);
        EXPECT_EQ(d.match_offset, 0u);
        EXPECT_EQ(d.match_length, 0u);
        EXPECT_EQ(d.category, *c.category);
        struct stat st {};
        ASSERT_EQ(::stat(tool.c_str(), &st), 0);
        // The modification time is kept in whole seconds; the nanosecond part is dropped.
        EXPECT_EQ(d.mtime, st.st_mtim.tv_sec);
    }
}

// A path that stopped being the regular file the walk found is refused before any
// byte is read: a link (links not followed) or a FIFO that would block a plain open.
TEST(DiscoveryStageOversizeElf, RefusesWhatIsNoLongerARegularFile) {
    const std::string elf = elf_exec();
    support::ScannerKit kit;
    const fs::path real = kit.write_file("bin/real", elf);
    const fs::path link = kit.root() / "bin/link";
    const fs::path fifo = kit.root() / "bin/fifo";
    // An empty file is still a regular one, so it opens without error and needs its own answer: a
    // message, but no finding.
    const fs::path empty = kit.write_file("bin/empty", "");
    fs::create_symlink(real, link);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ScanConfig config = kit.config();
    config.elf_mode = ElfMode::Heuristics;
    config.max_file_size = 32;
    config.cloudscan_max_elf_size = 40;
    auto s = kit.build(config);
    ASSERT_TRUE(s) << s.error().to_string();
    // The stage reports what the finder listed, whatever the path has become since.
    // The walked root is empty, so that only the listed files are looked at.
    fs::create_directories(kit.root() / "nothing-here");
    // The configuration and the scanner each hold the root to walk, so both are redirected. The
    // list of oversize files is then set by hand, with the good file last, to show that the
    // failures before it do not end the loop.
    set_config(**s, [&](ScanConfig& sc) { sc.path = kit.root() / "nothing-here"; });
    (*s)->scan_paths = {kit.root() / "nothing-here"};
    (*s)->finder.big_elf_files->paths = {link.native(), fifo.native(), (kit.root() / "bin/gone").native(),
                                         empty.native(), real.native()};

    Stage stage(kit.dir() / "progress.json");
    support::LogCapture log("info");
    const auto total = stage.run(**s);
    ASSERT_TRUE(total) << total.error().to_string();
    EXPECT_TRUE(log.contains("WARN scanner: Failed to read oversize ELF " + utils::quoted(link.native()) +
                             ", skipping: "))
        << log.lines();
    EXPECT_TRUE(log.contains("WARN scanner: Failed to read oversize ELF " + utils::quoted(fifo.native()) +
                             ", skipping: "))
        << log.lines();
    // A path that is gone fails at the stat and is worded differently from the link and the FIFO,
    // which exist but are refused when opened for reading.
    EXPECT_TRUE(log.contains("WARN scanner: Can't stat oversize ELF " +
                             utils::quoted((kit.root() / "bin/gone").native()) + ", skipping: "))
        << log.lines();
    EXPECT_TRUE(log.has_message("Oversize ELF " + utils::quoted(empty.native()) + " is empty")) << log.lines();
    ASSERT_EQ(stage.result.php_malware.size(), 1u);
    EXPECT_EQ(stage.result.php_malware.front().path, real.native());
    // All five listed paths count towards the total, including the four that gave no finding.
    EXPECT_TRUE(log.contains("Oversize-ELF channel: 1 of 5 ELF binary(ies)")) << log.lines();
    // No file at all: the completion names the configured scan path.
    EXPECT_EQ(stage.progress->current_file(), (kit.root() / "nothing-here").native());
}

TEST(DiscoveryStageCommonEnd, MergesFinderDecisionStats) {
    support::ScannerKit kit;
    kit.write_file("index.php", CONTENT);
    kit.write_file("tiny.php", "<?");
    ScanConfig config = kit.config();
    config.detached_id = "job-1";
    config.json_report = kit.dir() / "report.json";
    auto s = kit.build(config);
    ASSERT_TRUE(s) << s.error().to_string();
    // Checked first because the pointer is dereferenced at the end of the test.
    ASSERT_TRUE((*s)->finder.decision_stats);
    Stage stage(kit.dir() / "progress.json");
    const auto total = stage.run(**s, scanner::DecisionRecords::Kept);
    ASSERT_TRUE(total) << total.error().to_string();
    EXPECT_FALSE(stage.result.decision_stats.empty());
    EXPECT_TRUE(stage.result.decision_stats.checkers.get("checker_size_range") != nullptr);
    // The finder's statistics are moved into the result rather than copied, so merging again could
    // not count the same decisions twice.
    EXPECT_TRUE((*s)->finder.decision_stats->stats.empty());
}

// The missing listing makes the stage return early with an error, and the state must be closed on
// that path too, or it would stay open for whatever the program does next.
TEST(DiscoveryStageCommonEnd, EndsTheStateAlsoOnFailure) {
    support::TempDir trace_dir;
    const support::StateTrace trace({.enabled = true, .output_dir = trace_dir.path()});
    support::ScannerKit kit;
    ScanConfig config = kit.config();
    config.listing = kit.dir() / "missing.txt";
    auto s = kit.build(config);
    ASSERT_TRUE(s) << s.error().to_string();
    Stage stage(kit.dir() / "progress.json");
    // The state is started by the caller and ended by the stage, so the test has to open it before
    // the run. The trace file is the visible sign that it was closed.
    state_tracker::start_state("file_discovery");
    EXPECT_FALSE(stage.run(**s));
    EXPECT_TRUE(fs::exists(trace_dir.path() / "state_file_discovery_files.txt"));
}

}  // namespace
