#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "filters/vardex.hpp"
#include "scanner/engines.hpp"
#include "scanner/pipeline/file_budget.hpp"
#include "scanner/scanner.hpp"
#include "scanner/file_records.hpp"
#include "scanner/thread_state.hpp"
#include "support/decision_records.hpp"
#include "support/files.hpp"
#include "support/filter_dir_writer.hpp"
#include "support/log_capture.hpp"
#include "support/scanner_kit.hpp"
#include "utils/digest.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"
#include "scanner/pipeline/prescan.hpp"

namespace {

namespace fs = std::filesystem;
using scanner::BoundedRead;
using scanner::PrescanContent;
using scanner::PrescanDetections;
using scanner::PrescanOutcome;
using scanner::PrescanSkip;
using scanner::Scanner;
using scanner::config::ElfMode;
using scanner::detection::DetectionCategory;
using scanner::finder::FileEntry;

using support::db_line::FLEX;
using support::samples::PHP_MALWARE;
constexpr std::string_view PHP_CLEAN = "<?php echo 'hello world'; ?>";
constexpr std::string_view DIE_GUARDED = "<?php die(); ?>\n2026-12-15 secret log line\n";

std::string elf_with_type(char type, std::string_view body) {
    std::string bytes("\x7F" "ELF\x02\x01\x01\x00", 8);
    bytes += std::string(8, '\0');
    bytes += type;
    bytes += '\0';
    bytes += body;
    return bytes;
}
const std::string ELF_EXEC = elf_with_type('\x02', "executable body bytes");
const std::string ELF_CORE = elf_with_type('\x04', "core dump body bytes");

using support::DecisionRecords;
using support::decisions;

support::ScannerKitSpec malware_spec() {
    support::ScannerKitSpec spec;
    spec.signatures.lists[FLEX] = {R"(eval\(\$_POST)"};
    return spec;
}

FileEntry entry_for(const fs::path& path, bool follow = false) {
    auto entry = FileEntry::from_path(path.string(), follow);
    if (!entry) ADD_FAILURE() << "no entry for " << path << ": " << entry.error().to_string();
    return entry ? std::move(*entry) : FileEntry{};
}

std::optional<PrescanOutcome> prescan(const Scanner& s, const FileEntry& entry, const scanner::config::ScanConfig& c,
                                      scanner::FileContext& file) {
    auto outcome = prescan_file(s, entry, c, file);
    if (!outcome) {
        ADD_FAILURE() << "prescan failed: " << outcome.error().to_string();
        return std::nullopt;
    }
    return std::move(*outcome);
}

std::optional<PrescanOutcome> prescan(const Scanner& s, const FileEntry& entry, const scanner::config::ScanConfig& c) {
    scanner::FileContext file;
    return prescan(s, entry, c, file);
}

const PrescanContent* content_of(const std::optional<PrescanOutcome>& outcome) {
    return outcome ? std::get_if<PrescanContent>(&*outcome) : nullptr;
}
bool skipped(const std::optional<PrescanOutcome>& outcome) {
    return outcome && std::holds_alternative<PrescanSkip>(*outcome);
}

TEST(PrescanRootEscape, SymlinkOutOfTheRootIsSkippedUnlessFollowed) {
    support::ScannerKit kit(malware_spec());
    const fs::path outside = kit.dir() / "outside.php";
    support::write_file(outside, PHP_MALWARE);
    // "files2" shares the root's text prefix but is not below it.
    const fs::path sibling = kit.dir() / "files2" / "x.php";
    fs::create_directories(sibling.parent_path());
    support::write_file(sibling, PHP_MALWARE);
    const fs::path inside = kit.write_file("real.php", PHP_MALWARE);

    struct Case {
        const char* name;
        fs::path target;
        bool via_link;
        bool follow;
        bool escapes;
    };
    const std::vector<Case> cases = {
        {"outside, not followed", outside, true, false, true},
        {"sibling with the root's prefix, not followed", sibling, true, false, true},
        {"plain file inside", inside, false, false, false},
        {"outside, followed", outside, true, true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path link = c.target;
        if (c.via_link) {
            link = kit.root() / ("link" + std::to_string(n++) + ".php");
            fs::create_symlink(c.target, link);
        }
        auto config = kit.config();
        config.follow_symlinks = c.follow;
        auto s = kit.scanner(config);
        ASSERT_NE(s, nullptr);
        support::LogCapture log("warn");
        auto result = s->scan_file(entry_for(link, c.follow), config).outcome;
        ASSERT_TRUE(result.has_value());
        const bool warned =
            log.contains("Skipping file outside scan root (possible symlink escape): " + utils::quoted(link.string()));
        EXPECT_EQ(warned, c.escapes) << log.lines();
        if (c.escapes) {
            EXPECT_FALSE(result->has_value());
            continue;
        }
        ASSERT_TRUE(result->has_value());
        ASSERT_EQ((*result)->size(), 1u);
        // Followed links are reported under their target.
        const fs::path reported = c.follow ? fs::canonical(c.target) : link;
        EXPECT_EQ((**result)[0].path, reported.string());
    }
}

TEST(PrescanSize, LimitAndContentCapDecideWhatIsRead) {
    support::ScannerKit kit;
    constexpr std::uint64_t LIMIT = 64;
    const std::string php = std::string(PHP_CLEAN) + "\n";
    auto padded = [&](std::size_t n) { return php + std::string(n - php.size(), 'a'); };

    struct Case {
        const char* name;
        std::size_t file_size;
        std::optional<std::uint64_t> discovered_size;  // absent: as discovered
        std::optional<std::uint64_t> cap;
        bool skip;
        std::size_t read_size;
    };
    const std::vector<Case> cases = {
        // A small file that was discovered too big is skipped without a read.
        {"above the limit", 10 + php.size(), LIMIT + 1, std::nullopt, true, 0},
        {"exactly at the limit", LIMIT, std::nullopt, std::nullopt, false, LIMIT},
        {"above the limit with a cap", 300, std::nullopt, 100, false, 100},
        {"at the limit with a cap, grown since", 300, LIMIT, 100, false, LIMIT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = kit.write_file("size.php", padded(c.file_size));
        auto config = kit.config();
        config.max_file_size = LIMIT;
        config.content_cap = c.cap;
        auto s = kit.scanner(config);
        ASSERT_NE(s, nullptr);
        FileEntry entry = entry_for(path);
        if (c.discovered_size) entry.size = *c.discovered_size;
        DecisionRecords records;
        support::LogCapture log("trace");
        scanner::FileContext file{.decisions = records.sink()};
        auto outcome = prescan(*s, entry, config, file);
        const auto& noted = records.stats;
        EXPECT_EQ(decisions(noted, "checker_size_range_sig_scan", "TOO_BIG"), c.skip ? 1u : 0u);
        EXPECT_EQ(decisions(noted, "checker_size_range_sig_scan", "SCAN"), c.skip ? 0u : 1u);
        if (c.skip) {
            ASSERT_TRUE(skipped(outcome));
            EXPECT_TRUE(std::get<PrescanSkip>(*outcome).too_large);
            EXPECT_TRUE(log.contains("Skipping " + utils::quoted(path.string()) + ": file too large (65 > 64)"))
                << log.lines();
            continue;
        }
        const auto* content = content_of(outcome);
        ASSERT_NE(content, nullptr);
        EXPECT_EQ(content->content, padded(c.file_size).substr(0, c.read_size));
        EXPECT_EQ(content->size_at_read, c.file_size);
        EXPECT_EQ(content->extension, "php");
        EXPECT_FALSE(content->esus_only);
    }
}

// A file above the size limit is no clean file: scan_file hands back its error entry,
// warned about, which its caller counts as skipped for the size.
TEST(ScanFile, AFileAboveTheSizeLimitIsSkippedForItsSize) {
    support::ScannerKit kit(malware_spec());
    const std::string shell = std::string(PHP_MALWARE) + std::string(100, ' ');
    const fs::path path = kit.write_file("padded.php", shell);
    struct Case {
        const char* name;
        std::uint64_t limit;
        std::optional<std::uint64_t> cap;
        bool skipped;
    };
    for (const Case& c : {Case{"one byte above", shell.size() - 1, std::nullopt, true},
                          Case{"at the limit", shell.size(), std::nullopt, false},
                          Case{"above, read up to a content cap", 64, 100, false}}) {
        SCOPED_TRACE(c.name);
        auto config = kit.config();
        config.max_file_size = c.limit;
        config.content_cap = c.cap;
        auto s = kit.scanner(config);
        ASSERT_NE(s, nullptr);
        support::LogCapture log("warn");
        auto result = s->scan_file(entry_for(path), config).outcome;
        if (!c.skipped) {
            ASSERT_TRUE(result.has_value());
            ASSERT_TRUE(result->has_value());
            EXPECT_EQ((*result)->size(), 1u);
            EXPECT_TRUE(log.lines().empty()) << log.lines();
            continue;
        }
        ASSERT_FALSE(result.has_value());
        const auto* size = std::get_if<scanner::SkippedForSize>(&result.error());
        ASSERT_NE(size, nullptr);
        const std::string message =
            fmt::format("File too large: {} bytes, limit {}; not scanned", shell.size(), c.limit);
        EXPECT_EQ(size->error, (scanner::result::ScanError{path.string(), message}));
        EXPECT_TRUE(log.contains("WARN scanner: " + utils::quoted(path.string()) + ": " + message + "\n"))
            << log.lines();
    }
}

TEST(PrescanMemoryBudget, AFileWhoseScanCannotFitTheBudgetIsAnError) {
    support::ScannerKit kit;
    // The budget under which files of up to 1000 bytes are scanned.
    constexpr std::uint64_t LARGEST = 1000;
    constexpr std::uint64_t BUDGET =
        LARGEST * scanner::file_budget::SCAN_COST_FACTOR * scanner::file_budget::IN_FLIGHT_SHARE;
    ASSERT_EQ(scanner::file_budget::largest_scannable(BUDGET), LARGEST);
    const std::string php = std::string(PHP_CLEAN) + "\n";
    auto padded = [&](std::size_t n) { return php + std::string(n - php.size(), 'a'); };

    struct Case {
        const char* name;
        std::size_t file_size;
        std::uint64_t max_file_size;
        std::optional<std::uint64_t> cap;
        std::optional<std::uint64_t> too_large;  // the size the error names; absent: read
    };
    const std::vector<Case> cases = {
        {"at the largest", LARGEST, 1 << 20, std::nullopt, std::nullopt},
        {"one byte more", LARGEST + 1, 1 << 20, std::nullopt, LARGEST + 1},
        {"far beyond", 100'000, 1 << 20, std::nullopt, 100'000},
        {"cut by a content cap that fits", 5000, 64, LARGEST, std::nullopt},
        {"cut by a content cap that does not fit", 5000, 64, 2000, 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = kit.write_file("big.php", padded(c.file_size));
        auto config = kit.config();
        config.max_file_size = c.max_file_size;
        config.content_cap = c.cap;
        config.memory_limit = BUDGET;
        auto s = kit.scanner(config);
        ASSERT_NE(s, nullptr);
        scanner::FileContext file;
        auto outcome = prescan_file(*s, entry_for(path), config, file);
        if (c.too_large) {
            EXPECT_EQ(scanner::file_budget::InFlight::process().reserved(), 0u);
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error().to_string(),
                      fmt::format("File too large for the memory budget: {}: {} bytes, budget {} (files up to {} "
                                  "bytes fit); not scanned",
                                  utils::quoted(path.string()), *c.too_large, BUDGET, LARGEST));
            continue;
        }
        ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
        const auto* content = std::get_if<PrescanContent>(&*outcome);
        ASSERT_NE(content, nullptr);
        EXPECT_EQ(content->content.size(), std::min<std::uint64_t>(c.file_size, c.cap.value_or(c.file_size)));
        // The content's room stays taken until the content is done with.
        EXPECT_EQ(content->memory.bytes(), scanner::file_budget::scan_cost(content->content.size()));
        EXPECT_EQ(scanner::file_budget::InFlight::process().reserved(), content->memory.bytes());
    }
    EXPECT_EQ(scanner::file_budget::InFlight::process().reserved(), 0u);
}

TEST(PrescanContentGates, EmptyProductFilterSmartFilterAndDieGuard) {
    support::ScannerKit kit;
    support::FilterDir filters;
    filters.write({.admin_pattern = "excluded-by-admin"});

    struct Case {
        const char* name;
        const char* file;
        std::string_view content;
        bool smart;
        bool skip_die;
        // Outcome: "skip", "smart-skip", "content" or "esus".
        const char* outcome;
        std::vector<std::pair<const char*, const char*>> records;
        std::string log;  // after the quoted path
    };
    const std::vector<Case> cases = {
        {"empty", "empty.php", "", false, true, "skip", {{"checker_before_norm", "failed_to_read"}}, ""},
        {"product filter", "excluded-by-admin.php", PHP_CLEAN, false, true, "skip", {},
         ": matched Vardex internal filter"},
        {"not interesting", "blob.dat", "\x01\x02\x03\x04\x05\x06\x07\x08\x01\x02\x03\x04\x05\x06", true, true,
         "smart-skip", {{"smart_scan", "is_not_interesting"}}, " (reason: NotInteresting)"},
        {"esus only skips the die guard", "logs.zip", DIE_GUARDED, true, true, "esus",
         {{"checker_before_norm", "interesting_for_esus"}}, ""},
        {"critical extension, any case", "Page.PHP", PHP_CLEAN, true, true, "content", {{"smart_scan", "SCAN"}},
         " (reason: CriticalExtension)"},
        {"smart scan, then the die guard", "log.php", DIE_GUARDED, true, true, "skip",
         {{"smart_scan", "SCAN"}, {"smart_scan", "is_die"}}, ": die-guarded log (SKIP_DIE)"},
        {"die guard off", "log.php", DIE_GUARDED, false, false, "content", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = kit.write_file(c.file, c.content);
        auto config = kit.config();
        config.smart = c.smart;
        config.skip_die = c.skip_die;
        auto s = kit.scanner(config);
        ASSERT_NE(s, nullptr);
        s->vardex_filter =
            std::make_shared<const filters::vardex::VardexFilter>(filters::vardex::VardexFilter::create_in(filters.path()));
        DecisionRecords records;
        support::LogCapture log("trace");
        scanner::FileContext file{.decisions = records.sink()};
        auto outcome = prescan(*s, entry_for(path), config, file);
        ASSERT_TRUE(outcome.has_value());
        const std::string expected(c.outcome);
        if (expected == "skip" || expected == "smart-skip") {
            ASSERT_TRUE(skipped(outcome));
            EXPECT_EQ(std::get<PrescanSkip>(*outcome).smart_skipped, expected == "smart-skip");
            EXPECT_FALSE(std::get<PrescanSkip>(*outcome).too_large);
        } else {
            const auto* content = content_of(outcome);
            ASSERT_NE(content, nullptr);
            EXPECT_EQ(content->content, c.content);
            EXPECT_EQ(content->esus_only, expected == "esus");
            if (std::string_view(c.file) == "Page.PHP") {
                EXPECT_EQ(content->extension, "php");
            }
        }
        for (const auto& [checker, decision] : c.records) {
            EXPECT_EQ(decisions(records.stats, checker, decision), 1u) << checker << "/" << decision;
        }
        if (expected == "esus") {
            EXPECT_EQ(decisions(records.stats, "smart_scan", "is_die"), 0u);
        }
        if (!c.log.empty()) {
            EXPECT_TRUE(log.contains(utils::quoted(path.string()) + c.log)) << log.lines();
        }
        if (c.smart) {
            EXPECT_GT(file.records.timings.smart_time_preg.count(), 0);
        }
    }
}

// Only a guard that PHP itself runs as an immediate exit hides what follows it;
// anything else in front of a webshell must leave the webshell found.
TEST(PrescanDieGuard, OnlyARealImmediateExitSkipsTheFile) {
    support::ScannerKit kit(malware_spec());
    auto config = kit.config();
    config.skip_die = true;
    auto s = kit.scanner(config);
    ASSERT_NE(s, nullptr);
    struct Case {
        std::string prefix;
        bool skipped;
    };
    const std::vector<Case> cases = {
        {"<?php die; ?>", true},
        {"<?php exit(0); ?>", true},
        {"\n<?PHP\r\nDIE('no access'); ?>", true},
        {"<?die; ?>", false},
        {"<?exit(0); ?>", false},
        {"<? die; ?>", false},
        {"<?php\vdie; ?>", false},
        {"<?php\fdie; ?>", false},
        {"<?php die('\\');'.system($_GET[1]).''); ?>", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(utils::quoted(c.prefix));
        const fs::path path =
            kit.write_file("guarded" + std::to_string(n++) + ".php", c.prefix + std::string(PHP_MALWARE));
        auto found = s->scan_file(entry_for(path), config).outcome;
        ASSERT_TRUE(found.has_value());
        if (c.skipped) {
            EXPECT_FALSE(found->has_value());
        } else {
            ASSERT_TRUE(found->has_value());
            ASSERT_EQ((*found)->size(), 1u);
            EXPECT_EQ((**found)[0].category, DetectionCategory::PhpMalware);
        }
    }
}

// A web server runs the guard only in the files it hands to PHP; a page, a script or a
// file without an extension goes to the browser whole, the guard included.
TEST(PrescanDieGuard, OnlyFilesWithAPhpExtensionAreGuarded) {
    support::ScannerKit kit(malware_spec());
    auto config = kit.config();
    config.skip_die = true;
    auto s = kit.scanner(config);
    ASSERT_NE(s, nullptr);
    struct Case {
        const char* file;
        bool skipped;
        DetectionCategory category = DetectionCategory::PhpMalware;
    };
    const std::vector<Case> cases = {
        {"a.php", true},
        {"B.PHP", true},
        {"c.phtml", true},
        {"d.inc", true},
        {"e.php7", true},
        {"f.html", false},
        {"g.htm", false},
        {"h.js", false, DetectionCategory::JsMalware},
        {"i.txt", false},
        {"j.svg", false},
        {"k.php.js", false, DetectionCategory::JsMalware},
        {"no-extension", false},
        {".htaccess", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path path =
            kit.write_file(std::string("guard/") + c.file, std::string(DIE_GUARDED) + std::string(PHP_MALWARE));
        DecisionRecords on;
        auto found = s->scan_file(entry_for(path), config, on.sink()).outcome;
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(decisions(on.stats, "smart_scan", "is_die"), c.skipped ? 1u : 0u);
        if (c.skipped) {
            EXPECT_FALSE(found->has_value());
            continue;
        }
        ASSERT_TRUE(found->has_value());
        ASSERT_EQ((*found)->size(), 1u);
        EXPECT_EQ((**found)[0].category, c.category);
    }
}

TEST(PrescanElf, EachModeHandlesExecutablesAndCoreDumps) {
    support::ScannerKit kit;
    const fs::path exec = kit.write_file("bin/tool", ELF_EXEC);
    const fs::path core = kit.write_file("bin/core", ELF_CORE);
    const fs::path script = kit.write_file("bin/run.php", PHP_CLEAN);
    const fs::path stub = kit.write_file("bin/stub", std::string_view("\x7F" "EL", 3));

    enum class Want { Content, Skip, Detection };
    struct Case {
        ElfMode mode;
        const fs::path* file;
        Want want;
        std::vector<std::pair<const char*, const char*>> records;
        DetectionCategory category = DetectionCategory::PhpMalware;
    };
    const std::vector<Case> cases = {
        {ElfMode::Off, &exec, Want::Content, {}},
        {ElfMode::Off, &core, Want::Content, {}},
        {ElfMode::Heuristics, &core, Want::Skip, {{"core_dump", "SCAN"}}},
        {ElfMode::HeuristicsSuspicious, &core, Want::Skip, {{"core_dump", "SCAN"}}},
        {ElfMode::HeuristicsIgnore, &core, Want::Skip, {{"core_dump", "SCAN"}}},
        {ElfMode::Heuristics, &exec, Want::Detection, {{"core_dump", "SKIP"}, {"elf", "heuristics"}},
         DetectionCategory::PhpMalware},
        {ElfMode::HeuristicsSuspicious, &exec, Want::Detection,
         {{"core_dump", "SKIP"}, {"elf", "heuristics_suspicious"}}, DetectionCategory::Suspicious},
        {ElfMode::HeuristicsIgnore, &exec, Want::Skip, {{"core_dump", "SKIP"}, {"elf", "heuristics_ignore"}}},
        {ElfMode::Heuristics, &script, Want::Content, {{"elf", "SKIP"}}},
        {ElfMode::Heuristics, &stub, Want::Content, {{"elf", "SKIP"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(c.mode) << ", " << *c.file);
        auto config = kit.config();
        config.elf_mode = c.mode;
        // The heuristics answer whatever the size; the ordinary gates would skip.
        config.max_file_size = c.want == Want::Detection ? 8 : 1048576;
        auto s = kit.scanner(config);
        ASSERT_NE(s, nullptr);
        const FileEntry entry = entry_for(*c.file);
        DecisionRecords records;
        scanner::FileContext file{.decisions = records.sink()};
        auto outcome = prescan(*s, entry, config, file);
        ASSERT_TRUE(outcome.has_value());
        for (const auto& [checker, decision] : c.records) {
            EXPECT_EQ(decisions(records.stats, checker, decision), 1u) << checker << "/" << decision;
        }
        // The heuristics' digest is the file's; no other file has one while hash
        // verdicts are off, however many digests this thread worked out before.
        if (c.want == Want::Detection) {
            EXPECT_EQ(file.records.sha256_hex, utils::sha256_hex(ELF_EXEC));
        } else {
            EXPECT_EQ(file.records.sha256_hex, std::nullopt);
        }
        switch (c.want) {
            case Want::Content: EXPECT_NE(content_of(outcome), nullptr); break;
            case Want::Skip: EXPECT_TRUE(skipped(outcome)); break;
            case Want::Detection: {
                const auto* found = std::get_if<PrescanDetections>(&*outcome);
                ASSERT_NE(found, nullptr);
                ASSERT_EQ(found->detections.size(), 1u);
                const auto& d = found->detections[0];
                EXPECT_EQ(d.path, c.file->string());
                EXPECT_EQ(d.signature_name, "SMW-HEUR-ELF");
                EXPECT_EQ(d.sha256, utils::sha256_hex(ELF_EXEC));
                EXPECT_EQ(d.hash, utils::sha1_hex(ELF_EXEC));
                EXPECT_EQ(d.signature_id, 0u);
                EXPECT_EQ(d.size, ELF_EXEC.size());
                EXPECT_EQ(d.mtime, static_cast<std::int64_t>(entry.mtime));
                EXPECT_EQ(d.category, c.category);
                break;
            }
        }
    }
}

TEST(PrescanElf, WhitelistedShaOneIsSilentAndIgnoredShaTwoFiftySixIsSetApart) {
    {
        support::ScannerKitSpec spec;
        spec.whitelist_sha1 = std::vector<std::string>{utils::sha1_hex(ELF_EXEC)};
        support::ScannerKit kit(std::move(spec));
        const fs::path exec = kit.write_file("tool", ELF_EXEC);
        auto config = kit.config();
        config.elf_mode = ElfMode::Heuristics;
        auto s = kit.scanner(config);
        ASSERT_NE(s, nullptr);
        support::LogCapture log("trace");
        EXPECT_TRUE(skipped(prescan(*s, entry_for(exec), config)));
        EXPECT_TRUE(log.contains("ELF whitelisted by SKANVOR-WHITELIST.db (sha1: " + utils::sha1_hex(ELF_EXEC) + ")"))
            << log.lines();
    }
    support::ScannerKitSpec spec;
    spec.ignore_hashes = {utils::sha256_hex(ELF_EXEC)};
    support::ScannerKit kit(std::move(spec));
    const fs::path exec = kit.write_file("tool", ELF_EXEC);
    auto config = kit.config();
    config.elf_mode = ElfMode::Heuristics;
    auto s = kit.scanner(config);
    ASSERT_NE(s, nullptr);
    auto result = s->scan_file(entry_for(exec), config).outcome;
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value());
    ASSERT_EQ((*result)->size(), 1u);
    EXPECT_EQ((**result)[0].category, DetectionCategory::IgnoredByHash);
}

// Files are read into one buffer per thread, kept from file to file: every read must
// hold the current file's bytes and nothing of a longer file read before it.
TEST(BoundedRead, ReusedBufferHoldsOnlyTheCurrentFile) {
    support::ScannerKit kit(malware_spec());
    auto s = kit.scanner();
    ASSERT_NE(s, nullptr);
    const auto config = kit.config();
    const std::string padding(20000, ' ');
    const fs::path long_file = kit.write_file("long.php", "<?php echo 1;" + padding + std::string(PHP_MALWARE));
    const fs::path short_file = kit.write_file("short.php", "<?php echo 1;");
    const fs::path empty_file = kit.write_file("empty.php", "");

    (void)scanner::take_content_buffer();  // no buffer kept by an earlier test decides
    auto found = s->scan_file(entry_for(long_file), config).outcome;
    ASSERT_TRUE(found.has_value() && found->has_value());
    ASSERT_EQ((*found)->size(), 1u);
    EXPECT_EQ((**found)[0].path, long_file.string());
    EXPECT_EQ((**found)[0].size, padding.size() + 13 + PHP_MALWARE.size());

    for (const auto& path : {short_file, empty_file, short_file}) {
        SCOPED_TRACE(path.string());
        auto clean = s->scan_file(entry_for(path), config).outcome;
        ASSERT_TRUE(clean.has_value());
        if (clean->has_value()) {
            EXPECT_TRUE((*clean)->empty());
        }
        auto read = read_file_entry_bounded(*s, entry_for(path), config.max_file_size);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->bytes, support::read_file(path));
        EXPECT_TRUE(read->complete);
        scanner::return_content_buffer(std::move(read->bytes));
    }
    // The long file's buffer is the one the next file is read into.
    const std::string kept = scanner::take_content_buffer();
    EXPECT_TRUE(kept.empty());
    EXPECT_GT(kept.capacity(), padding.size());
}

// A file whose metadata gives no size (as those under /proc do) is still read whole.
TEST(BoundedRead, FileLongerThanItsMetadataSays) {
    support::ScannerKit kit;
    auto s = kit.scanner();
    ASSERT_NE(s, nullptr);
    const fs::path status = "/proc/self/status";
    struct stat st {};
    if (::stat(status.c_str(), &st) != 0 || st.st_size != 0) GTEST_SKIP() << "no /proc with unsized files";
    auto read = read_file_entry_bounded(*s, entry_for(status), 1 << 20);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_TRUE(read->complete);
    EXPECT_EQ(read->size_at_read, 0u);
    EXPECT_TRUE(read->bytes.starts_with("Name:")) << read->bytes.substr(0, 40);
    EXPECT_TRUE(read->bytes.ends_with("\n"));
    EXPECT_NE(read->bytes.find("\nPid:"), std::string::npos);
}

TEST(BoundedRead, CutsAtTheLimitAndSaysWhetherTheFileWasWhole) {
    support::ScannerKit kit;
    auto s = kit.scanner();
    ASSERT_NE(s, nullptr);
    const std::string small = "0123456789";
    const fs::path path = kit.write_file("grow.txt", small);
    const FileEntry entry = entry_for(path);

    struct Case {
        std::uint64_t limit;
        bool complete;
        std::size_t size;
    };
    for (const Case& c : {Case{10, true, 10}, Case{9, false, 9}, Case{std::numeric_limits<std::uint64_t>::max(), true, 10}}) {
        SCOPED_TRACE(c.limit);
        auto read = read_file_entry_bounded(*s, entry, c.limit);
        ASSERT_TRUE(read.has_value()) << read.error().to_string();
        EXPECT_EQ(read->bytes, small.substr(0, c.size));
        EXPECT_EQ(read->complete, c.complete);
        EXPECT_EQ(read->size_at_read, small.size());
    }

    // Grown past the limit since discovery: a warning, and a cut, incomplete buffer.
    const std::string grown = small + std::string(190, 'g');
    support::write_file(path, grown);
    support::LogCapture log("debug");
    auto read = read_file_entry_bounded(*s, entry, 50);
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->complete);
    EXPECT_EQ(read->bytes, grown.substr(0, 50));
    EXPECT_EQ(read->size_at_read, grown.size());
    const std::string q = utils::quoted(path.string());
    EXPECT_TRUE(log.contains("File size changed during scan: " + q + " (expected 10, got 200)")) << log.lines();

    auto config = kit.config();
    config.max_file_size = 50;
    auto outcome = prescan(*s, entry, config);
    const auto* content = content_of(outcome);
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->content.size(), 50u);
    EXPECT_TRUE(log.contains("hash-verdict: " + q + " read truncated at 50 bytes")) << log.lines();
}

TEST(OpenFileEntry, RefusesWhatIsNotTheDiscoveredFile) {
    support::ScannerKit kit(malware_spec());
    struct Case {
        const char* name;
        bool follow;
        // Changes the tree after discovery; returns nothing.
        std::function<void(const fs::path&)> change;
        std::string error;  // expected after "<text> <quoted path>"
    };
    const fs::path other = kit.write_file("other.php", PHP_CLEAN);
    auto replace_with_file = [](const fs::path& p) {
        // Made while the original exists, so it cannot reuse its inode.
        const fs::path fresh = p.string() + ".new";
        support::write_file(fresh, PHP_MALWARE);
        fs::rename(fresh, p);
    };
    auto replace_with_link = [&](const fs::path& p) {
        fs::remove(p);
        fs::create_symlink(other, p);
    };
    auto replace_with_fifo = [](const fs::path& p) {
        fs::remove(p);
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    };
    auto replace_with_dir = [](const fs::path& p) {
        fs::remove(p);
        fs::create_directory(p);
    };
    auto vanish = [](const fs::path& p) { fs::remove(p); };
    const std::vector<Case> cases = {
        {"replaced by another file", false, replace_with_file, "Not the file that was discovered:"},
        {"replaced by another file, links followed", true, replace_with_file, "Not the file that was discovered:"},
        {"replaced by a symlink", false, replace_with_link, "Failed to open file"},
        {"replaced by a symlink, links followed", true, replace_with_link, "Not the file that was discovered:"},
        {"replaced by a FIFO", false, replace_with_fifo, "Not a regular file:"},
        {"replaced by a directory", false, replace_with_dir, "Not a regular file:"},
        {"vanished, links followed", true, vanish, "Failed to open file"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = kit.write_file("swap" + std::to_string(n++) + ".php", PHP_MALWARE);
        auto config = kit.config();
        config.follow_symlinks = c.follow;
        config.elf_mode = ElfMode::Heuristics;  // the sniff's failure is dropped; the read reports it
        auto s = kit.scanner(config);
        ASSERT_NE(s, nullptr);
        const FileEntry entry = entry_for(path, c.follow);
        c.change(path);
        const std::string prefix = c.error + " " + utils::quoted(path.string());

        auto opened = s->open_file_entry(entry);
        ASSERT_FALSE(opened.has_value());
        EXPECT_TRUE(opened.error().to_string().starts_with(prefix)) << opened.error().to_string();

        auto result = s->scan_file(entry, config).outcome;
        ASSERT_FALSE(result.has_value());
        const auto* error = std::get_if<utils::Error>(&result.error());
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(error->to_string().starts_with(prefix)) << error->to_string();
    }

    // Without following, a vanished path cannot be canonicalised: an escape, not an error.
    const fs::path gone = kit.write_file("gone.php", PHP_MALWARE);
    auto s = kit.scanner();
    ASSERT_NE(s, nullptr);
    const FileEntry entry = entry_for(gone);
    fs::remove(gone);
    auto result = s->scan_file(entry, kit.config()).outcome;
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
}

// A FIFO put in a discovered file's place, with a writer holding it open and bytes
// waiting in it: the scan neither waits on it nor takes the bytes, whether the FIFO
// has another inode or (the number reused) the discovered one, and with or without
// the ELF sniff that reads first.
TEST(OpenFileEntry, AFifoSwappedInIsNeitherWaitedOnNorRead) {
    support::ScannerKit kit(malware_spec());
    struct Case {
        const char* name;
        bool fifo_identity;  // the entry carries the FIFO's own device and inode
        ElfMode elf;
    };
    const std::vector<Case> cases = {
        {"another inode", false, ElfMode::Off},
        {"the discovered inode", true, ElfMode::Off},
        {"the discovered inode, ELF sniff first", true, ElfMode::Heuristics},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = kit.write_file("fifo" + std::to_string(n++) + ".php", PHP_MALWARE);
        FileEntry entry = entry_for(path);
        // Made beside the file and moved over it, so that it cannot take its inode.
        const fs::path fresh = path.string() + ".fifo";
        ASSERT_EQ(::mkfifo(fresh.c_str(), 0600), 0);
        fs::rename(fresh, path);
        const utils::UniqueFd writer(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(writer.valid());
        ASSERT_EQ(::write(writer.get(), "abc", 3), 3);
        if (c.fifo_identity) {
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            entry.dev = static_cast<std::uint64_t>(st.st_dev);
            entry.inode = static_cast<std::uint64_t>(st.st_ino);
        }
        auto config = kit.config();
        config.elf_mode = c.elf;
        auto s = kit.scanner(config);
        ASSERT_NE(s, nullptr);

        auto result = s->scan_file(entry, config).outcome;
        ASSERT_FALSE(result.has_value());
        const auto* error = std::get_if<utils::Error>(&result.error());
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(error->to_string().starts_with("Not a regular file: " + utils::quoted(path.string())))
            << error->to_string();
        char left[8];
        EXPECT_EQ(::read(writer.get(), left, sizeof left), 3) << "the FIFO's bytes were taken";
    }
}

TEST(OpenFileEntry, AnOpenHandleIsDuplicatedAndRewound) {
    support::ScannerKit kit;
    auto s = kit.scanner();
    ASSERT_NE(s, nullptr);
    const fs::path path = kit.write_file("held.php", PHP_CLEAN);
    FileEntry entry = entry_for(path);
    entry.handle = std::make_shared<utils::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(entry.handle->valid());
    char skip[5];
    ASSERT_EQ(::read(entry.handle->get(), skip, sizeof skip), 5);
    fs::remove(path);  // only the handle can still reach the file

    for (int round = 0; round < 2; ++round) {
        auto read = read_file_entry_bounded(*s, entry, 1024);
        ASSERT_TRUE(read.has_value()) << read.error().to_string();
        EXPECT_EQ(read->bytes, PHP_CLEAN);
        EXPECT_TRUE(read->complete);
    }
    EXPECT_TRUE(entry.handle->valid()) << "the entry keeps its own handle";

    // A handle on some other file is refused like a swapped path.
    const fs::path other = kit.write_file("other.php", PHP_CLEAN);
    entry.handle = std::make_shared<utils::UniqueFd>(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
    auto opened = s->open_file_entry(entry);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().to_string().starts_with("Not the file that was discovered"));
}

TEST(ScanFile, ReturnsTheCoreDetectionWithTheFileMetadata) {
    support::ScannerKit kit(malware_spec());
    auto s = kit.scanner();
    ASSERT_NE(s, nullptr);
    const fs::path bad = kit.write_file("bad.php", PHP_MALWARE);
    const fs::path good = kit.write_file("good.php", PHP_CLEAN);
    const FileEntry entry = entry_for(bad);

    auto found = s->scan_file(entry, kit.config()).outcome;
    ASSERT_TRUE(found.has_value());
    ASSERT_TRUE(found->has_value());
    ASSERT_EQ((*found)->size(), 1u);
    const auto& d = (**found)[0];
    EXPECT_EQ(d.path, bad.string());
    EXPECT_EQ(d.size, PHP_MALWARE.size());
    EXPECT_EQ(d.mtime, static_cast<std::int64_t>(entry.mtime));
    EXPECT_EQ(d.ctime, static_cast<std::int64_t>(entry.ctime));
    EXPECT_EQ(d.sha256, utils::sha256_hex(PHP_MALWARE));

    // Scanned to the end and clean: an empty list, not the "skipped" nothing.
    auto clean = s->scan_file(entry_for(good), kit.config()).outcome;
    ASSERT_TRUE(clean.has_value());
    ASSERT_TRUE(clean->has_value());
    EXPECT_TRUE((*clean)->empty());
}

// What a thread keeps for its next file lies outside every reservation: under a small
// budget it keeps less.
TEST(ScanFile, BuffersKeptForTheNextFileFitTheBudget) {
    support::ScannerKit kit(malware_spec());
    const std::string page = std::string(PHP_CLEAN) + "\n" + std::string(3 << 20, 'a');
    const fs::path big = kit.write_file("big.php", page);
    // Five threads keep five buffers each: an eighth of 256 MiB leaves less than the
    // page for each, an eighth of 1 GiB the usual 4 MiB.
    const std::size_t small_keep = (std::size_t{256} << 20) / 8 / 25;
    ASSERT_LT(small_keep, page.size());
    for (const std::uint64_t limit : {std::uint64_t{1} << 30, std::uint64_t{256} << 20}) {
        SCOPED_TRACE(limit);
        auto config = kit.config();
        config.max_file_size = 16 << 20;
        config.memory_limit = limit;
        config.jobs = 4;
        auto s = kit.scanner(config);
        ASSERT_NE(s, nullptr);
        auto scanned = s->scan_file(entry_for(big), config).outcome;
        ASSERT_TRUE(scanned.has_value());
        const std::size_t keep = std::min<std::size_t>(views::VIEW_BUFFER_KEEP_BYTES, limit / 8 / 25);
        auto& buffers = scanner::view_buffers();
        std::size_t largest_kept = 0;
        for (std::string* b : {&buffers.first, &buffers.second, &buffers.third, &buffers.output}) {
            EXPECT_LE(b->capacity(), keep);
            largest_kept = std::max(largest_kept, b->capacity());
            std::string().swap(*b);
        }
        EXPECT_LE(scanner::take_content_buffer().capacity(), keep);
        // Only the small budget made the thread give its page-sized buffers back.
        EXPECT_EQ(largest_kept > small_keep, keep == views::VIEW_BUFFER_KEEP_BYTES);
        EXPECT_EQ(scanner::file_budget::InFlight::process().reserved(), 0u);
    }
}

TEST(TakeEntryInto, MovesOnceAndWarnsAfter) {
    std::vector<std::optional<FileEntry>> slots(2);
    slots[0] = FileEntry{};
    slots[0]->path = "/site/a.php";
    std::vector<FileEntry> target;
    support::LogCapture log("warn");
    scanner::take_entry_into(slots, 0, target);
    ASSERT_EQ(target.size(), 1u);
    EXPECT_EQ(target[0].path, "/site/a.php");
    EXPECT_FALSE(slots[0].has_value());
    EXPECT_TRUE(log.lines().empty()) << log.lines();

    scanner::take_entry_into(slots, 0, target);
    scanner::take_entry_into(slots, 5, target);
    EXPECT_EQ(target.size(), 1u);
    EXPECT_TRUE(log.contains("[cloud-only] internal: entry 0 was already consumed")) << log.lines();
    EXPECT_TRUE(log.contains("[cloud-only] internal: entry 5 was already consumed")) << log.lines();
}

}  // namespace
