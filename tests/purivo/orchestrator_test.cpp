// The cleaning run in process: the orchestrator over a temporary tree, with a
// loopback fake of both cloud services, one decision of the per-file order per case.
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "purivo/purivo.hpp"
#include "support/clean_db_writer.hpp"
#include "support/env_var.hpp"
#include "support/fake_cleaner_cloud.hpp"
#include "support/files.hpp"
#include "support/forked.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/digest.hpp"
#include "utils/utils.hpp"

namespace orchestrator_test {

namespace fs = std::filesystem;
using purivo::report::CleanupEntry;

constexpr std::string_view INFECTED = "<?php eval($x); echo 1;\n";
constexpr std::string_view CLEANED = "<?php  echo 1;\n";
constexpr std::string_view COPY = "<?php echo 'restored';\n";

class CleanerRun : public ::testing::Test {
protected:
    fs::path file(const std::string& name, std::string_view bytes) {
        const fs::path path = dir_.path() / "www" / name;
        fs::create_directories(path.parent_path());
        support::write_file(path, bytes);
        listed_.push_back(path.string());
        return path;
    }

    purivo::config::PurivoConfig config() const {
        purivo::config::PurivoConfig c;
        c.input_path = (dir_.path() / "list.txt").string();
        c.db_location = "external";
        c.signature_b64 = support::clean_db_inline(support::clean_db_text(
            {{.id = "PHP-BKDR-1-eval", .mask = "MENDRA_PHP", .type = "0", .pattern = R"(eval\(\$x\);)"}}));
        c.backup_dir = (dir_.path() / "backup").string();
        c.progress_path = (dir_.path() / "progress.json").string();
        c.debug_ca = cloud_.url();
        c.token = "token-1";
        c.max_file_size = 1u << 20;
        c.uid_min = 0;
        c.do_not_use_umask = true;
        return c;
    }

    struct Outcome {
        purivo::PurivoResult result;
        std::vector<CleanupEntry> entries;
    };

    Outcome run(purivo::config::PurivoConfig c) {
        std::string list;
        for (const auto& path : listed_) list += path + "\n";
        support::write_file(c.input_path, list);
        auto cleaner = purivo::Purivo::create(std::move(c));
        EXPECT_TRUE(cleaner.has_value());
        if (!cleaner) return {};
        auto result = cleaner->run();
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().to_string());
        if (!result) return {};
        return {*result, cleaner->report().entries()};
    }
    Outcome run() { return run(config()); }

    static CleanupEntry done(const fs::path& path, std::uint8_t d, std::string s,
                             std::optional<std::uint8_t> t = std::nullopt) {
        CleanupEntry e;
        e.f = path.string();
        e.e = 0;
        e.d = d;
        e.s = std::move(s);
        e.t = t;
        return e;
    }
    static CleanupEntry failed(const fs::path& path, std::uint8_t code, std::string s) {
        CleanupEntry e;
        e.f = path.string();
        e.e = code;
        e.s = std::move(s);
        return e;
    }

    fs::path backup_of(const fs::path& path) const { return dir_.path() / "backup" / path.relative_path(); }

    support::TempDir dir_;
    support::FakeCleanerCloud cloud_;
    std::vector<std::string> listed_;
};

TEST_F(CleanerRun, EachCloudVerdictAndTheContentDecideInTheirOrder) {
    const fs::path black = file("black.php", "<?php black();\n");
    const fs::path black_plain = file("black-plain.php", "<?php black2();\n");
    const fs::path white = file("white.php", "<?php eval($x); white();\n");
    const fs::path restored = file("restored.php", INFECTED);
    const fs::path elf = file("tool", "\x7f" "ELF\x02\x01\x01 binary");
    const fs::path edited = file("edited.php", std::string(INFECTED) + "// other\n");
    const fs::path empty = file("empty.php", "");
    const fs::path nothing = file("nothing.php", "<?php echo 2;\n");
    cloud_.black("<?php black();\n", "SMW-TEST-BLACK");
    cloud_.black("<?php black2();\n");
    cloud_.white("<?php eval($x); white();\n");
    cloud_.clean_copy(INFECTED, COPY);

    const Outcome out = run();
    EXPECT_EQ(out.entries, (std::vector<CleanupEntry>{
                               done(black, 6, "SMW-TEST-BLACK"),
                               done(black_plain, 6, "cld"),
                               done(restored, 0, "SMW-CLOUD-AV"),
                               done(elf, 7, "SMW-HEUR-ELF"),
                               done(edited, 0, "PHP-BKDR-1-eval", 0),
                               failed(empty, 2, ""),
                           }));
    EXPECT_FALSE(fs::exists(black));
    EXPECT_FALSE(fs::exists(elf));
    EXPECT_EQ(support::read_file(white), "<?php eval($x); white();\n") << "a known clean file is left alone";
    EXPECT_EQ(support::read_file(restored), COPY);
    EXPECT_EQ(support::read_file(edited), std::string(CLEANED) + "// other\n");
    EXPECT_EQ(support::read_file(nothing), "<?php echo 2;\n");
    EXPECT_EQ(out.result.deleted, 3u);
    EXPECT_EQ(out.result.cleaned, 2u);
    EXPECT_EQ(out.result.skipped, 2u);
    EXPECT_EQ(out.result.errors, 1u);
    // Every changed file was copied first, and the copies are archived.
    for (const fs::path& changed : {black, black_plain, restored, elf, edited})
        EXPECT_TRUE(fs::exists(backup_of(changed))) << changed;
    EXPECT_EQ(support::read_file(backup_of(restored)), INFECTED);
    EXPECT_TRUE(fs::exists(dir_.path() / "backup.zip"));
    EXPECT_FALSE(fs::exists(dir_.path() / "progress.json"));
    // The ELF file is never offered to the clean-copy lookup; black and white files neither.
    EXPECT_EQ(cloud_.looked_up().size(), 3u);
}

TEST_F(CleanerRun, ADownloadThatIsNotTheOfferedCopyFallsBackToTheSignatures) {
    const fs::path path = file("a.php", INFECTED);
    cloud_.clean_copy(INFECTED, COPY);
    const std::string digest = utils::sha256_hex(COPY);
    struct Case {
        std::string name;
        support::FakeHttpAnswer answer;
    };
    const std::vector<Case> cases = {
        {"404", {.status = 404, .body = "{}"}},
        {"503", {.status = 503, .body = "{}"}},
        {"empty", {.body = "", .content_type = "application/octet-stream"}},
        {"other bytes", {.body = "<?php planted();\n", .content_type = "application/octet-stream"}},
        {"oversize", {.body = std::string(purivo::cloud_clean::MAX_DOWNLOAD_BYTES + 1, 'x'),
                      .content_type = "application/octet-stream"}},
    };
    for (const Case& c : cases) {
        support::write_file(path, INFECTED);
        cloud_.queue_download(digest, c.answer);
        const Outcome out = run();
        EXPECT_EQ(out.entries, (std::vector<CleanupEntry>{done(path, 0, "PHP-BKDR-1-eval", 0)})) << c.name;
        EXPECT_EQ(support::read_file(path), CLEANED) << c.name;
    }
}

TEST_F(CleanerRun, AnOfferedDigestThatIsNoDigestIsNeverFetched) {
    const fs::path path = file("a.php", INFECTED);
    cloud_.offer_clean_digest(INFECTED, "../../admin/purge");
    const Outcome out = run();
    EXPECT_TRUE(cloud_.downloads().empty());
    EXPECT_EQ(out.entries, (std::vector<CleanupEntry>{done(path, 0, "PHP-BKDR-1-eval", 0)}));
}

TEST_F(CleanerRun, ARefusedDownloadIsRetriedWithTheTokenReadAgain) {
    const fs::path path = file("a.php", INFECTED);
    cloud_.clean_copy(INFECTED, COPY);
    cloud_.accepted_token("token-2");
    support::EnvVar env("CLOUD_TOKEN", "token-2");
    const Outcome out = run();
    EXPECT_EQ(cloud_.download_tokens(), (std::vector<std::string>{"token-1", "token-2"}));
    EXPECT_EQ(out.entries, (std::vector<CleanupEntry>{done(path, 0, "SMW-CLOUD-AV")}));
    EXPECT_EQ(support::read_file(path), COPY);
}

// The clean-copy service authenticates every request with the token: without one
// the cleaner never contacts it. The hash check takes no credentials and is asked.
TEST_F(CleanerRun, WithoutATokenTheCleanCopyServiceIsNeverContacted) {
    if (::access(std::string(purivo::TOKEN_FILE_PATH).c_str(), F_OK) == 0) {
        GTEST_SKIP() << "this machine has a token file";
    }
    const fs::path path = file("a.php", INFECTED);
    cloud_.clean_copy(INFECTED, COPY);
    support::EnvVar env("CLOUD_TOKEN", std::nullopt);
    purivo::config::PurivoConfig c = config();
    c.token.reset();
    const Outcome out = run(std::move(c));
    EXPECT_EQ(cloud_.request_paths(), (std::vector<std::string>{"/api/hashes/check"}));
    EXPECT_EQ(out.entries, (std::vector<CleanupEntry>{done(path, 0, "PHP-BKDR-1-eval", 0)}));
    EXPECT_EQ(support::read_file(path), CLEANED);
}

TEST_F(CleanerRun, AFileChangedAfterTheCloudCheckIsCleanedByItsNewContent) {
    const fs::path black = file("black.php", "<?php black();\n");
    const fs::path copied = file("copied.php", INFECTED);
    const fs::path white = file("white.php", "<?php white();\n");
    cloud_.black("<?php black();\n", "SMW-TEST-BLACK");
    cloud_.clean_copy(INFECTED, COPY);
    cloud_.white("<?php white();\n");
    // The owner edits the files while the cleaner waits for the services.
    cloud_.on_hash_check([&] {
        support::write_file(black, "<?php eval($x); mine();\n");
        support::write_file(copied, "<?php eval($x); newer();\n");
        support::write_file(white, "<?php eval($x); now();\n");
    });
    support::LogCapture log("warn");
    const Outcome out = run();
    EXPECT_EQ(out.entries, (std::vector<CleanupEntry>{done(black, 0, "PHP-BKDR-1-eval", 0),
                                                      done(copied, 0, "PHP-BKDR-1-eval", 0),
                                                      done(white, 0, "PHP-BKDR-1-eval", 0)}));
    EXPECT_EQ(support::read_file(black), "<?php  mine();\n");
    EXPECT_EQ(support::read_file(copied), "<?php  newer();\n");
    EXPECT_EQ(support::read_file(white), "<?php  now();\n");
    EXPECT_TRUE(log.contains("changed after the cloud check")) << log.lines();
}

TEST_F(CleanerRun, ADryRunChangesNothingOnDisk) {
    const fs::path black = file("black.php", "<?php black();\n");
    const fs::path restored = file("restored.php", INFECTED);
    const fs::path edited = file("edited.php", std::string(INFECTED) + "//x\n");
    ::chmod(edited.c_str(), 0400);
    cloud_.black("<?php black();\n");
    cloud_.clean_copy(INFECTED, COPY);
    struct stat before {};
    ASSERT_EQ(::stat(edited.c_str(), &before), 0);

    auto c = config();
    c.test = true;
    c.extended_report = true;
    const Outcome out = run(c);
    ASSERT_EQ(out.entries.size(), 3u);
    EXPECT_EQ(out.entries[0].d, 6);
    EXPECT_EQ(out.entries[0].ma, out.entries[0].mb) << "a dry-run deletion reports the file as it is";
    EXPECT_EQ(out.entries[1].s, "SMW-CLOUD-AV");
    EXPECT_EQ(out.entries[2].s, "PHP-BKDR-1-eval");
    EXPECT_FALSE(out.entries[2].ma.has_value());
    EXPECT_EQ(support::read_file(black), "<?php black();\n");
    EXPECT_EQ(support::read_file(restored), INFECTED);
    EXPECT_EQ(support::read_file(edited), std::string(INFECTED) + "//x\n");
    struct stat after {};
    ASSERT_EQ(::stat(edited.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_FALSE(fs::exists(dir_.path() / "backup")) << "a dry run makes no backup directory";
    EXPECT_FALSE(fs::exists(dir_.path() / "backup.zip"));

    // Nor does it touch one that is there.
    fs::create_directory(dir_.path() / "backup");
    ::chmod((dir_.path() / "backup").c_str(), 0755);
    (void)run(c);
    EXPECT_EQ(support::permission_bits(dir_.path() / "backup"), 0755u);
    EXPECT_TRUE(fs::is_empty(dir_.path() / "backup"));
}

TEST_F(CleanerRun, PatchModeTouchesOnlyVulnerableFilesWithAPatch) {
    const fs::path patched = file("patched.php", "<?php old();\n");
    const fs::path unpatched = file("unpatched.php", "<?php old2();\n");
    const fs::path fine = file("fine.php", INFECTED);
    cloud_.vulnerable("<?php old();\n", {"CVE-1", "CVE-2"});
    cloud_.patch("<?php old();\n", "<?php fixed();\n");
    cloud_.vulnerable("<?php old2();\n", {});
    auto c = config();
    c.patch_vulnerabilities = true;
    const Outcome out = run(c);
    CleanupEntry applied = done(patched, 10, "VULN-ESUS-CVE-1,CVE-2");
    applied.ph = utils::sha256_hex("<?php fixed();\n");
    EXPECT_EQ(out.entries, (std::vector<CleanupEntry>{applied, failed(unpatched, 4, "patch_unavailable::UNKNOWN")}));
    EXPECT_EQ(support::read_file(patched), "<?php fixed();\n");
    EXPECT_EQ(support::read_file(backup_of(patched)), "<?php old();\n");
    EXPECT_EQ(support::read_file(fine), INFECTED);
    EXPECT_EQ(out.result.cleaned, 1u);
    EXPECT_EQ(out.result.skipped, 2u);
}

TEST_F(CleanerRun, AnEncodingThatCannotBeConvertedIsCleanedAndWrittenAsBytes) {
    // A UTF-16 byte-order mark over an odd number of bytes: no UTF-16 text.
    const std::string bytes = std::string("\xff\xfe", 2) + "<?php eval($x); echo 1;\n\xe9";
    const fs::path path = file("odd.php", bytes);
    auto c = config();
    c.cas_enabled = false;
    c.cloudav_enabled = false;
    const Outcome out = run(c);
    EXPECT_EQ(out.entries, (std::vector<CleanupEntry>{done(path, 0, "PHP-BKDR-1-eval", 0)}));
    EXPECT_EQ(support::read_file(path), std::string("\xff\xfe", 2) + "<?php  echo 1;\n\xe9");
}

TEST_F(CleanerRun, ForceCleanPathsComeFirstAndAreBlackWithoutTheHashCheck) {
    const fs::path listed = file("listed.php", INFECTED);
    const fs::path forced = file("forced.php", "<?php whatever();\n");
    const fs::path blacklist = dir_.path() / "force.txt";
    support::write_file(blacklist, forced.string() + "\r\n" + forced.string() + "\n" +
                                       (dir_.path() / "gone.php").string() + "\n\n" + listed.string() + "\n");
    auto c = config();
    c.cas_enabled = false;
    c.cloudav_enabled = false;
    c.black_list = blacklist.string();
    const Outcome out = run(c);
    EXPECT_EQ(out.entries, (std::vector<CleanupEntry>{done(forced, 6, "cld"), done(listed, 6, "cld")}));
    EXPECT_EQ(out.result.total_files, 2u) << "a path on both lists is taken up once";
}

TEST_F(CleanerRun, SystemOwnedFilesAreRefusedAndMissingOnesReported) {
    if (::geteuid() == 33 || ::geteuid() == 48 || ::geteuid() == 99) GTEST_SKIP() << "a web-server uid is exempt";
    const fs::path owned = file("owned.php", INFECTED);
    listed_.push_back((dir_.path() / "missing.php").string());
    auto c = config();
    c.uid_min = ::geteuid() + 1;
    c.forcibly_cleanup = true;
    c.report_hashes = true;
    const Outcome out = run(c);
    ASSERT_EQ(out.entries.size(), 2u);
    EXPECT_EQ(out.entries[0].e, 7);
    EXPECT_EQ(out.entries[0].s, "system_owner");
    EXPECT_EQ(out.entries[0].r, 1);
    EXPECT_EQ(out.entries[1].e, 5);
    EXPECT_EQ(out.entries[1].s, "not_exists");
    EXPECT_EQ(out.entries[1].r, -1);
    EXPECT_EQ(support::read_file(owned), INFECTED);
    EXPECT_EQ(out.result.skipped_system_owned, 1u);
    EXPECT_EQ(out.result.skipped, 2u);
}

TEST_F(CleanerRun, ABrokenSignatureSetIsNotReadWhenTheCloudDecidesEverything) {
    const fs::path black = file("black.php", "<?php black();\n");
    cloud_.black("<?php black();\n");
    auto c = config();
    c.signature_b64 = "@@@";
    const Outcome out = run(c);
    EXPECT_EQ(out.entries, (std::vector<CleanupEntry>{done(black, 6, "cld")}));

    file("other.php", INFECTED);
    auto again = config();
    again.signature_b64 = "@@@";
    std::string list;
    for (const auto& path : listed_) list += path + "\n";
    support::write_file(again.input_path, list);
    auto cleaner = purivo::Purivo::create(std::move(again));
    ASSERT_TRUE(cleaner.has_value());
    EXPECT_FALSE(cleaner->run().has_value());
}

TEST_F(CleanerRun, TheRescanValueSaysWhetherAnythingIsLeftToFind) {
    const fs::path leftover = file("leftover.php", INFECTED);
    const fs::path repaired = file("repaired.php", "<?php eval($x); print 2;\n");
    const fs::path black = file("black.php", "<?php black();\n");
    cloud_.black("<?php black();\n");
    auto c = config();
    // The second pattern never cleans a PHP file, but the rescan looks for every pattern.
    c.signature_b64 = support::clean_db_inline(support::clean_db_text(
        {{.id = "PHP-BKDR-1-eval", .mask = "MENDRA_PHP", .type = "0", .pattern = R"(eval\(\$x\);)"},
         {.id = "JS-INJ-1-echo", .mask = "MENDRA_JS", .type = "0", .pattern = R"(echo 1)"}}));
    c.rescan = true;
    const Outcome out = run(c);
    ASSERT_EQ(out.entries.size(), 3u);
    EXPECT_EQ(out.entries[0].f, leftover.string());
    EXPECT_EQ(out.entries[0].r, 1);
    EXPECT_EQ(out.entries[1].f, repaired.string());
    EXPECT_EQ(out.entries[1].r, 0);
    EXPECT_EQ(out.entries[2].f, black.string());
    EXPECT_EQ(out.entries[2].r, 0) << "a deleted file is not read again";

    // A dry run leaves the values out.
    support::write_file(leftover, INFECTED);
    c.test = true;
    for (const auto& e : run(c).entries) EXPECT_FALSE(e.r.has_value()) << e.f;
}

// The cases of one run where the file must be taken as it is: each bytes outside the
// matches unchanged, each file handled once, each refusal reported with its reason.
TEST_F(CleanerRun, FilesAreCleanedOnceAndRefusalsSayWhy) {
    const std::string bom = "\xEF\xBB\xBF";
    const fs::path marked = file("marked.php", bom + std::string(INFECTED));
    const fs::path twice = file("twice.php", INFECTED);
    listed_.push_back((dir_.path() / "www" / "." / "twice.php").string());
    listed_.push_back((dir_.path() / "www//twice.php").string());
    fs::create_directory_symlink(dir_.path() / "www", dir_.path() / "link");
    listed_.push_back((dir_.path() / "link" / "twice.php").string());
    const fs::path linked = file("linked.php", INFECTED);
    fs::create_hard_link(linked, dir_.path() / "outside.php");
    const std::string runaway = "<?php $s = '" + std::string(40, 'a') + "';\n";
    const fs::path stuck = file("stuck.php", runaway);

    auto c = config();
    c.signature_b64 = support::clean_db_inline(support::clean_db_text(
        {{.id = "PHP-BKDR-1-eval", .mask = "MENDRA_PHP", .type = "0", .pattern = R"(eval\(\$x\);)"},
         {.id = "PHP-RUNAWAY", .mask = "MENDRA_PHP", .type = "0", .pattern = "(a+)+$"}}));
    support::LogCapture log("purivo=warn");
    const Outcome out = run(c);
    EXPECT_EQ(out.entries, (std::vector<CleanupEntry>{
                               done(marked, 0, "PHP-BKDR-1-eval", 0),
                               done(twice, 0, "PHP-BKDR-1-eval", 0),
                               failed(dir_.path() / "link" / "twice.php", 2, ""),
                               failed(linked, 6, "not cleaned: file has other hard links"),
                               failed(stuck, 4, "not evaluated: match limit in PHP-RUNAWAY"),
                           }));
    EXPECT_EQ(support::read_file(marked), bom + std::string(CLEANED)) << "the byte-order mark is kept, once";
    EXPECT_EQ(support::read_file(twice), CLEANED);
    EXPECT_EQ(support::read_file(backup_of(twice)), INFECTED) << "the one copy holds the file as found";
    EXPECT_FALSE(fs::exists(backup_of(twice).string() + ".1"));
    EXPECT_EQ(support::read_file(linked), INFECTED);
    EXPECT_EQ(support::read_file(dir_.path() / "outside.php"), INFECTED);
    EXPECT_EQ(support::read_file(stuck), runaway);
    EXPECT_TRUE(log.contains("its other hard links may lie outside the list")) << log.lines();
    EXPECT_EQ(out.result.cleaned, 2u);
    EXPECT_EQ(out.result.skipped, 3u) << "two repeated spellings and the hard-linked file";
    EXPECT_EQ(out.result.errors, 2u) << "the spelling through a link and the file not evaluated";
}

// Every match of a file is removed, however many; a file a signature still matches
// after cleaning, or one a signature could not be evaluated on, gets what could be
// removed written (after its backup) and is reported as not cleaned, with the signature.
TEST_F(CleanerRun, FilesWithManyMatchesAreCleanedAndLeftoversReported) {
    std::string injected = "<?php\n";
    std::string cleaned = "<?php\n";
    for (int i = 0; i < 4000; ++i) {
        injected += "eval($x);\n";
        cleaned += "\n";
    }
    injected += "echo 1;\n";
    cleaned += "echo 1;\n";
    const fs::path many = file("many.php", injected);
    const std::string wrapped = "<?php eval($_POST['p']); echo 1;\n";
    const fs::path regrown = file("regrown.php", wrapped);
    const std::string runaway = "<?php eval($x); $s = '" + std::string(40, 'a') + "';\n";
    const fs::path limited = file("limited.php", runaway);

    auto c = config();
    c.signature_b64 = support::clean_db_inline(support::clean_db_text(
        {{.id = "PHP-BKDR-1-eval", .mask = "MENDRA_PHP", .type = "0", .pattern = R"(eval\(\$x\);)"},
         {.id = "PHP-WRAP",
          .mask = "MENDRA_PHP",
          .type = "0",
          .pattern = R"(eval\(\$_POST\['p'\]\);)",
          .replacement = "/* eval($_POST['p']); */"},
         {.id = "PHP-RUNAWAY", .mask = "MENDRA_PHP", .type = "0", .pattern = "(a+)+$"}}));
    support::LogCapture log("purivo=warn");
    const Outcome out = run(c);
    EXPECT_EQ(out.entries, (std::vector<CleanupEntry>{
                               done(many, 0, "PHP-BKDR-1-eval", 0),
                               done(regrown, 0, "PHP-WRAP", 0),
                               failed(regrown, 4, "not fully cleaned: still matches PHP-WRAP"),
                               done(limited, 0, "PHP-BKDR-1-eval", 0),
                               failed(limited, 4, "not evaluated: match limit in PHP-RUNAWAY"),
                           }));
    const std::string many_after = support::read_file(many);
    EXPECT_EQ(many_after.find("eval"), std::string::npos) << "no match is left behind";
    EXPECT_TRUE(many_after == cleaned);
    EXPECT_NE(support::read_file(regrown), wrapped) << "what the edits made is written";
    EXPECT_EQ(support::read_file(backup_of(regrown)), wrapped);
    EXPECT_EQ(support::read_file(limited), "<?php  $s = '" + std::string(40, 'a') + "';\n");
    EXPECT_TRUE(log.contains("still match")) << log.lines();
    EXPECT_EQ(out.result.cleaned, 1u);
    EXPECT_EQ(out.result.errors, 2u);
}

// A report that cannot be written fails the run, once the archive of the copies is
// made; a second run into the same backup directory keeps the first one's archive.
TEST_F(CleanerRun, BackupsSurviveAFailedReportAndAReusedDirectory) {
    const fs::path path = file("a.php", INFECTED);
    auto c = config();
    c.json_result = (dir_.path() / "no-such-dir" / "report.json").string();
    std::string list = path.string() + "\n";
    support::write_file(c.input_path, list);
    auto cleaner = purivo::Purivo::create(c);
    ASSERT_TRUE(cleaner.has_value());
    auto failed_run = cleaner->run();
    ASSERT_FALSE(failed_run.has_value());
    EXPECT_NE(failed_run.error().to_string().find(*c.json_result), std::string::npos) << failed_run.error().to_string();
    EXPECT_EQ(support::read_file(path), CLEANED);
    ASSERT_TRUE(fs::exists(dir_.path() / "backup.zip"));
    const std::string first_zip = support::read_file(dir_.path() / "backup.zip");

    support::write_file(path, std::string(INFECTED) + "// again\n");
    const Outcome again = run();
    EXPECT_EQ(again.result.cleaned, 1u);
    EXPECT_EQ(support::read_file(dir_.path() / "backup.zip"), first_zip);
    EXPECT_TRUE(fs::exists(dir_.path() / "backup.1.zip"));
    EXPECT_EQ(support::read_file(backup_of(path)), INFECTED);
    EXPECT_EQ(support::read_file(backup_of(path).string() + ".1"), std::string(INFECTED) + "// again\n");
}

// With little memory left, a file whose cleaning would not fit is reported and left
// alone, and the run goes on with the next.
TEST_F(CleanerRun, AFileTooLargeForTheMemoryLeftIsReportedAndTheRunGoesOn) {
    if (::dlsym(RTLD_DEFAULT, "__asan_init") != nullptr)
        GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under an address-space limit";
    std::string big;
    while (big.size() < (16u << 20)) big += INFECTED;
    const fs::path large = file("large.php", big);
    const fs::path small = file("small.php", INFECTED);
    auto c = config();
    c.cas_enabled = false;
    c.cloudav_enabled = false;
    c.max_file_size = 64u << 20;
    c.json_result = (dir_.path() / "report.json").string();
    const int status = support::run_in_child([&] {
        // Room for the run itself, not for ten times the large file.
        const std::string statm = support::read_file("/proc/self/statm");
        const std::uint64_t used = std::stoull(statm) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        const struct rlimit limit {used + (64u << 20), used + (64u << 20)};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
        const Outcome out = run(c);
        ::_exit(out.result.total_files == 2 ? 0 : 4);
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string report = support::read_file(dir_.path() / "report.json");
    EXPECT_NE(report.find(R"("s":"not cleaned: out of memory")"), std::string::npos) << report;
    EXPECT_EQ(support::read_file(small), CLEANED);
    EXPECT_TRUE(support::read_file(large) == big);
}

}  // namespace orchestrator_test
