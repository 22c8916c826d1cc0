// The cleaning run in process: the orchestrator over a temporary tree, with a
// loopback fake of both cloud services, one decision of the per-file order per case.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "purivo/purivo.hpp"
#include "support/clean_db_writer.hpp"
#include "support/env_var.hpp"
#include "support/fake_cleaner_cloud.hpp"
#include "support/files.hpp"
#include "support/forked.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/base64.hpp"
#include "utils/digest.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"
#include "utils/utils.hpp"

namespace orchestrator_test {

namespace fs = std::filesystem;
using purivo::report::CleanupEntry;

// The fixture's signature matches "eval($x);" and cuts just those bytes, which leaves the two
// blanks seen in CLEANED. COPY shares no such text, so a file's content tells whether it was
// edited by signature or replaced by the cloud's copy.
constexpr std::string_view INFECTED = "<?php eval($x); echo 1;\n";
constexpr std::string_view CLEANED = "<?php  echo 1;\n";
constexpr std::string_view COPY = "<?php echo 'restored';\n";

// In a forked child: uid and gid 65534, without root's groups, or the child ends.
void become_nobody() {
    // The groups go before the uid, because a process that has given up uid 0 may no longer change
    // them. _exit ends the child without running the exit handlers it inherited from the test
    // process.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
}

// Gives each test its own tree, list and, when asked, cloud fake. A test creates files with
// file(), adjusts a configuration, and hands it to run(), which writes the list and cleans. The
// result is then compared as whole report entries, built with done() and failed(), and as bytes on
// disk.
class CleanerRun : public ::testing::Test {
protected:
    // Creates the file and puts it on the list in one step, so the order of these calls is the
    // order in which the report is expected to name the files.
    fs::path file(const std::string& name, std::string_view bytes) {
        const fs::path path = dir_.path() / "www" / name;
        fs::create_directories(path.parent_path());
        support::write_file(path, bytes);
        listed_.push_back(path.string());
        return path;
    }

    // With both cloud clients pointed at the loopback fake.
    purivo::config::PurivoConfig config() {
        purivo::config::PurivoConfig c = offline_config();
        c.cas_enabled = true;
        c.cloudav_enabled = true;
        // cloud() starts the fake if it is not yet running, so calling config() is enough to start
        // it, even when a test turns both clients off afterwards.
        c.debug_ca = cloud().url();
        c.token = "token-1";
        return c;
    }
    // With both cloud clients off and no fake started: a test that forks the cleaner
    // into a child must have no other thread running when it forks (a thread inside
    // the address sanitizer's allocator at that moment would leave its lock held in
    // the child forever).
    purivo::config::PurivoConfig offline_config() const {
        purivo::config::PurivoConfig c;
        c.input_path = (dir_.path() / "list.txt").string();
        c.db_location = "external";
        // One signature for PHP files, which removes its match because it names no replacement.
        // Tests that need others replace the whole set.
        c.signature_b64 = support::clean_db_inline(support::clean_db_text(
            {{.id = "PHP-BKDR-1-eval", .mask = "MENDRA_PHP", .type = "0", .pattern = R"(eval\(\$x\);)"}}));
        c.backup_dir = (dir_.path() / "backup").string();
        c.progress_path = (dir_.path() / "progress.json").string();
        c.cas_enabled = false;
        c.cloudav_enabled = false;
        c.max_file_size = 1u << 20;
        // No uid is below 0, so the files the test creates are not refused as system-owned, even
        // when it runs as root.
        c.uid_min = 0;
        c.do_not_use_umask = true;
        return c;
    }

    // Holds its own copy of the entries, so they stay usable after the cleaner that made them is
    // gone.
    struct Outcome {
        purivo::PurivoResult result;
        std::vector<CleanupEntry> entries;
    };

    // Writes all of listed_ afresh on each call, so a test can clean, restore a file and run
    // again. A cleaner that cannot be created or a run that fails is recorded as a test failure,
    // and an empty outcome returned; tests that expect a failed run must therefore drive the
    // cleaner themselves.
    Outcome run(purivo::config::PurivoConfig c, purivo::PurivoHooks hooks = {}) {
        std::string list;
        for (const auto& path : listed_) list += path + "\n";
        support::write_file(c.input_path, list);
        auto cleaner = purivo::Purivo::create(std::move(c), std::move(hooks));
        EXPECT_TRUE(cleaner.has_value());
        if (!cleaner) return {};
        auto result = cleaner->run();
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().to_string());
        if (!result) return {};
        return {*result, cleaner->report().entries()};
    }
    Outcome run() { return run(config()); }

    // An entry for something done to the file. In these tests d is 0 for a file repaired by
    // signature or clean copy, 6 for one condemned, 7 for an ELF binary and 10 for a patch.
    // Signature edits also carry t = 0, which the cloud's copies leave unset.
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
    // An entry for a file that was not, or not fully, dealt with: the code goes in e, and d stays
    // unset, since there is no action to name.
    static CleanupEntry failed(const fs::path& path, std::uint8_t code, std::string s) {
        CleanupEntry e;
        e.f = path.string();
        e.e = code;
        e.s = std::move(s);
        return e;
    }

    // A copy keeps the file's whole absolute path below the backup directory: /t/www/a.php goes to
    // backup/t/www/a.php. The leading slash has to go first, since joining an absolute path would
    // replace the directory instead of extending it.
    fs::path backup_of(const fs::path& path) const { return dir_.path() / "backup" / path.relative_path(); }

    // Started on first use.
    support::FakeCleanerCloud& cloud() {
        if (!cloud_) cloud_ = std::make_unique<support::FakeCleanerCloud>();
        return *cloud_;
    }

    support::TempDir dir_;
    // The lines of the next run's list. Tests also change it directly, to list a path that does
    // not exist or another spelling of one that does.
    std::vector<std::string> listed_;

private:
    std::unique_ptr<support::FakeCleanerCloud> cloud_;
};

TEST_F(CleanerRun, EachCloudVerdictAndTheContentDecideInTheirOrder) {
    const fs::path black = file("black.php", "<?php black();\n");
    const fs::path black_plain = file("black-plain.php", "<?php black2();\n");
    // Its text matches the signature as well, so the file can only survive if the white verdict is
    // taken before signatures are tried.
    const fs::path white = file("white.php", "<?php eval($x); white();\n");
    const fs::path restored = file("restored.php", INFECTED);
    // The literal is split after \x7f because "E" is a hexadecimal digit and would otherwise be
    // read as part of the escape.
    const fs::path elf = file("tool", "\x7f" "ELF\x02\x01\x01 binary");
    // The added comment changes the digest, so the clean copy offered for the bytes of INFECTED
    // does not apply and the signature has to do the work.
    const fs::path edited = file("edited.php", std::string(INFECTED) + "// other\n");
    const fs::path empty = file("empty.php", "");
    const fs::path nothing = file("nothing.php", "<?php echo 2;\n");
    cloud().black("<?php black();\n", "SMW-TEST-BLACK");
    cloud().black("<?php black2();\n");
    cloud().white("<?php eval($x); white();\n");
    cloud().clean_copy(INFECTED, COPY);

    const Outcome out = run();
    // Entries keep the list's order. The white file and the one without a match leave no entry and
    // are the two skipped; the empty file is an error with code 2. A black verdict without a name
    // is reported as "cld".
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
    // The three are both black files and the ELF binary; the two cleaned are the replaced file and
    // the edited one.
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
    EXPECT_EQ(cloud().looked_up().size(), 3u);
}

TEST_F(CleanerRun, ADownloadThatIsNotTheOfferedCopyFallsBackToTheSignatures) {
    const fs::path path = file("a.php", INFECTED);
    cloud().clean_copy(INFECTED, COPY);
    const std::string digest = utils::sha256_hex(COPY);
    struct Case {
        std::string name;
        support::FakeHttpAnswer answer;
    };
    // Each answer stands for one way a download can be unusable. "other bytes" arrives as a normal
    // body and fails only because its digest is not the one offered, and "oversize" is a single
    // byte above the limit.
    const std::vector<Case> cases = {
        {"404", {.status = 404, .body = "{}"}},
        {"503", {.status = 503, .body = "{}"}},
        {"empty", {.body = "", .content_type = "application/octet-stream"}},
        {"other bytes", {.body = "<?php planted();\n", .content_type = "application/octet-stream"}},
        {"oversize", {.body = std::string(purivo::cloud_clean::MAX_DOWNLOAD_BYTES + 1, 'x'),
                      .content_type = "application/octet-stream"}},
    };
    for (const Case& c : cases) {
        // The round before has cleaned the file, so without this the next one would find nothing
        // to look up or match.
        support::write_file(path, INFECTED);
        cloud().queue_download(digest, c.answer);
        const Outcome out = run();
        // The reason names the signature, not SMW-CLOUD-AV: a failed download costs the file its
        // clean copy, but it is still cleaned and no error is reported.
        EXPECT_EQ(out.entries, (std::vector<CleanupEntry>{done(path, 0, "PHP-BKDR-1-eval", 0)})) << c.name;
        EXPECT_EQ(support::read_file(path), CLEANED) << c.name;
    }
}

TEST_F(CleanerRun, AnOfferedDigestThatIsNoDigestIsNeverFetched) {
    const fs::path path = file("a.php", INFECTED);
    // The service's answer is used to build the download request, so it has to look like a digest
    // first. This one is a relative path, and the file must go on to the signatures with no
    // download asked for.
    cloud().offer_clean_digest(INFECTED, "../../admin/purge");
    const Outcome out = run();
    EXPECT_TRUE(cloud().downloads().empty());
    EXPECT_EQ(out.entries, (std::vector<CleanupEntry>{done(path, 0, "PHP-BKDR-1-eval", 0)}));
}

TEST_F(CleanerRun, ARefusedDownloadIsRetriedWithTheTokenReadAgain) {
    const fs::path path = file("a.php", INFECTED);
    cloud().clean_copy(INFECTED, COPY);
    // The fake now takes token-2 alone, while the configuration still carries token-1. The first
    // download is therefore refused, and the second can succeed only if the token is read again
    // from the environment set below.
    cloud().accepted_token("token-2");
    support::EnvVar env("CLOUD_TOKEN", "token-2");
    const Outcome out = run();
    // Exactly two requests, in this order: the configured token is tried first, and one refusal
    // leads to one retry.
    EXPECT_EQ(cloud().download_tokens(), (std::vector<std::string>{"token-1", "token-2"}));
    EXPECT_EQ(out.entries, (std::vector<CleanupEntry>{done(path, 0, "SMW-CLOUD-AV")}));
    EXPECT_EQ(support::read_file(path), COPY);
}

// The clean-copy service authenticates every request with the token: without one
// the cleaner never contacts it. The hash check takes no credentials and is asked.
TEST_F(CleanerRun, WithoutATokenTheCleanCopyServiceIsNeverContacted) {
    // A token file on this machine would supply the token the test needs to be absent, so the test
    // cannot run there.
    if (::access(std::string(purivo::TOKEN_FILE_PATH).c_str(), F_OK) == 0) {
        GTEST_SKIP() << "this machine has a token file";
    }
    const fs::path path = file("a.php", INFECTED);
    cloud().clean_copy(INFECTED, COPY);
    support::EnvVar env("CLOUD_TOKEN", std::nullopt);
    purivo::config::PurivoConfig c = config();
    // With the variable unset above and no token file, this takes away the last source of a token.
    c.token.reset();
    const Outcome out = run(std::move(c));
    // One request in all: the hash check still goes out, and neither a lookup nor a download
    // follows it, although a clean copy is on offer.
    EXPECT_EQ(cloud().request_paths(), (std::vector<std::string>{"/api/hashes/check"}));
    EXPECT_EQ(out.entries, (std::vector<CleanupEntry>{done(path, 0, "PHP-BKDR-1-eval", 0)}));
    EXPECT_EQ(support::read_file(path), CLEANED);
}

TEST_F(CleanerRun, AFileChangedAfterTheCloudCheckIsCleanedByItsNewContent) {
    const fs::path black = file("black.php", "<?php black();\n");
    const fs::path copied = file("copied.php", INFECTED);
    const fs::path white = file("white.php", "<?php white();\n");
    cloud().black("<?php black();\n", "SMW-TEST-BLACK");
    cloud().clean_copy(INFECTED, COPY);
    cloud().white("<?php white();\n");
    // The owner edits the files while the cleaner waits for the services.
    cloud().on_hash_check([&] {
        // The callback runs while the hash check is being answered: the digests have been sent,
        // but no file has been changed yet. Each new text holds the signature's match, so a file
        // handled by its old verdict would be deleted, replaced or left alone instead of edited.
        support::write_file(black, "<?php eval($x); mine();\n");
        support::write_file(copied, "<?php eval($x); newer();\n");
        support::write_file(white, "<?php eval($x); now();\n");
    });
    support::LogCapture log("warn");
    const Outcome out = run();
    // A verdict holds for the bytes that were hashed. All three verdicts are dropped, including
    // the white one, and the files are cleaned by signature with the owner's new text kept.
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
    cloud().black("<?php black();\n");
    cloud().clean_copy(INFECTED, COPY);
    struct stat before {};
    ASSERT_EQ(::stat(edited.c_str(), &before), 0);

    auto c = config();
    // This is the dry-run switch. The extended report below adds the file times, whose values
    // differ between a deletion and an edit.
    c.test = true;
    c.extended_report = true;
    const Outcome out = run(c);
    ASSERT_EQ(out.entries.size(), 3u);
    // The entries still name what a real run would do, such as 6 for a deletion, though no file is
    // touched.
    EXPECT_EQ(out.entries[0].d, 6);
    EXPECT_EQ(out.entries[0].ma, out.entries[0].mb) << "a dry-run deletion reports the file as it is";
    EXPECT_EQ(out.entries[1].s, "SMW-CLOUD-AV");
    EXPECT_EQ(out.entries[2].s, "PHP-BKDR-1-eval");
    // An edit would create a new file with a time not yet known, so the value is left out rather
    // than filled with the old one.
    EXPECT_FALSE(out.entries[2].ma.has_value());
    EXPECT_EQ(support::read_file(black), "<?php black();\n");
    EXPECT_EQ(support::read_file(restored), INFECTED);
    EXPECT_EQ(support::read_file(edited), std::string(INFECTED) + "//x\n");
    struct stat after {};
    ASSERT_EQ(::stat(edited.c_str(), &after), 0);
    // The file was made 0400 before the run, so a mode changed for the work and not put back would
    // show here.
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
    cloud().vulnerable("<?php old();\n", {"CVE-1", "CVE-2"});
    cloud().patch("<?php old();\n", "<?php fixed();\n");
    // Vulnerable, but with no identifier and no patch on offer. The reason then ends in UNKNOWN,
    // where the identifiers of the first file are joined with a comma.
    cloud().vulnerable("<?php old2();\n", {});
    auto c = config();
    c.patch_vulnerabilities = true;
    const Outcome out = run(c);
    CleanupEntry applied = done(patched, 10, "VULN-ESUS-CVE-1,CVE-2");
    // Only a patched file carries ph, the digest of the text the patch put in place. Entries are
    // compared whole, so it has to be set here.
    applied.ph = utils::sha256_hex("<?php fixed();\n");
    EXPECT_EQ(out.entries, (std::vector<CleanupEntry>{applied, failed(unpatched, 4, "patch_unavailable::UNKNOWN")}));
    EXPECT_EQ(support::read_file(patched), "<?php fixed();\n");
    EXPECT_EQ(support::read_file(backup_of(patched)), "<?php old();\n");
    // The file matches a signature and still keeps its bytes, because patch mode does not clean by
    // signature.
    EXPECT_EQ(support::read_file(fine), INFECTED);
    EXPECT_EQ(out.result.cleaned, 1u);
    // The file without a patch counts as skipped although it has an entry with code 4; the other
    // one is the infected file, which has no entry.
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
    // The 25 bytes after the mark cannot be split into pairs, and the last of them, 0xe9, is no
    // UTF-8 on its own. The match is still found and cut, and the bytes on either side of it come
    // back unconverted.
    EXPECT_EQ(support::read_file(path), std::string("\xff\xfe", 2) + "<?php  echo 1;\n\xe9");
}

TEST_F(CleanerRun, ForceCleanPathsComeFirstAndAreBlackWithoutTheHashCheck) {
    const fs::path listed = file("listed.php", INFECTED);
    const fs::path forced = file("forced.php", "<?php whatever();\n");
    const fs::path blacklist = dir_.path() / "force.txt";
    // The forced path stands here twice, once ending in a carriage return, followed by a file that
    // does not exist, an empty line and a path that is also on the ordinary list.
    support::write_file(blacklist, forced.string() + "\r\n" + forced.string() + "\n" +
                                       (dir_.path() / "gone.php").string() + "\n\n" + listed.string() + "\n");
    auto c = config();
    c.cas_enabled = false;
    c.cloudav_enabled = false;
    c.black_list = blacklist.string();
    const Outcome out = run(c);
    // forced.php comes first although the ordinary list names it second. Both are deleted as "cld"
    // with the cloud clients off, even listed.php, which a signature could have repaired. The
    // missing path leaves no entry.
    EXPECT_EQ(out.entries, (std::vector<CleanupEntry>{done(forced, 6, "cld"), done(listed, 6, "cld")}));
    EXPECT_EQ(out.result.total_files, 2u) << "a path on both lists is taken up once";
}

TEST_F(CleanerRun, SystemOwnedFilesAreRefusedAndMissingOnesReported) {
    if (::geteuid() == 33 || ::geteuid() == 48 || ::geteuid() == 99) GTEST_SKIP() << "a web-server uid is exempt";
    const fs::path owned = file("owned.php", INFECTED);
    listed_.push_back((dir_.path() / "missing.php").string());
    auto c = config();
    // One above the test's own uid, so the files it has just created count as belonging to the
    // system.
    c.uid_min = ::geteuid() + 1;
    c.forcibly_cleanup = true;
    c.report_hashes = true;
    const Outcome out = run(c);
    ASSERT_EQ(out.entries.size(), 2u);
    EXPECT_EQ(out.entries[0].e, 7);
    EXPECT_EQ(out.entries[0].s, "system_owner");
    // Here r is 1 for the refused file, which is still there with its infection, and -1 for the
    // missing one, where there is nothing to look at.
    EXPECT_EQ(out.entries[0].r, 1);
    EXPECT_EQ(out.entries[1].e, 5);
    EXPECT_EQ(out.entries[1].s, "not_exists");
    EXPECT_EQ(out.entries[1].r, -1);
    EXPECT_EQ(support::read_file(owned), INFECTED);
    // A system-owned file is counted twice: in its own counter and among the skipped ones below,
    // where the missing file is the second.
    EXPECT_EQ(out.result.skipped_system_owned, 1u);
    EXPECT_EQ(out.result.skipped, 2u);
}

TEST_F(CleanerRun, ABrokenSignatureSetIsNotReadWhenTheCloudDecidesEverything) {
    const fs::path black = file("black.php", "<?php black();\n");
    cloud().black("<?php black();\n");
    auto c = config();
    // This cannot be decoded, so the run would fail if it loaded the signatures. The only file is
    // settled by its black verdict, and the run succeeds.
    c.signature_b64 = "@@@";
    const Outcome out = run(c);
    EXPECT_EQ(out.entries, (std::vector<CleanupEntry>{done(black, 6, "cld")}));

    file("other.php", INFECTED);
    auto again = config();
    again.signature_b64 = "@@@";
    // The list is written by hand because run() treats a failing run as a test failure. Now
    // other.php has no verdict and needs the signatures, so the whole run ends in an error.
    std::string list;
    for (const auto& path : listed_) list += path + "\n";
    support::write_file(again.input_path, list);
    auto cleaner = purivo::Purivo::create(std::move(again));
    ASSERT_TRUE(cleaner.has_value());
    EXPECT_FALSE(cleaner->run().has_value());
}

TEST_F(CleanerRun, TheRescanValueSaysWhetherAnythingIsLeftToFind) {
    // Once its eval is cut, this file still holds "echo 1", which the JavaScript pattern below
    // finds on the rescan: r is 1. The next file has "print 2" instead and ends with r = 0.
    const fs::path leftover = file("leftover.php", INFECTED);
    const fs::path repaired = file("repaired.php", "<?php eval($x); print 2;\n");
    const fs::path black = file("black.php", "<?php black();\n");
    cloud().black("<?php black();\n");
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
    // The leftover file has been infected again above, so the dry run has at least that entry to
    // report and the loop something to check.
    for (const auto& e : run(c).entries) EXPECT_FALSE(e.r.has_value()) << e.f;
}

// The cases of one run where the file must be taken as it is: each bytes outside the
// matches unchanged, each file handled once, each refusal reported with its reason.
TEST_F(CleanerRun, FilesAreCleanedOnceAndRefusalsSayWhy) {
    const std::string bom = "\xEF\xBB\xBF";
    const fs::path marked = file("marked.php", bom + std::string(INFECTED));
    // The same file is listed in four spellings. The ones with "/./" and "//" name it again and
    // are skipped, while the one through the symbolic link is refused with code 2 as an error.
    const fs::path twice = file("twice.php", INFECTED);
    listed_.push_back((dir_.path() / "www" / "." / "twice.php").string());
    listed_.push_back((dir_.path() / "www//twice.php").string());
    fs::create_directory_symlink(dir_.path() / "www", dir_.path() / "link");
    listed_.push_back((dir_.path() / "link" / "twice.php").string());
    const fs::path linked = file("linked.php", INFECTED);
    // The second name is not on the list. Rewriting puts a new file at the listed name, so the
    // other name would keep the infected bytes; the file is refused instead.
    fs::create_hard_link(linked, dir_.path() / "outside.php");
    // Forty letters can be split into groups in 2^39 ways, and "$" fails after each of them
    // because a quote follows. The matcher reaches its limit without an answer, which must not be
    // taken for "no match".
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
                               failed(linked, 3, "not cleaned: file has other hard links"),
                               failed(stuck, 4, "not evaluated: match limit in PHP-RUNAWAY"),
                           }));
    EXPECT_EQ(support::read_file(marked), bom + std::string(CLEANED)) << "the byte-order mark is kept, once";
    EXPECT_EQ(support::read_file(twice), CLEANED);
    EXPECT_EQ(support::read_file(backup_of(twice)), INFECTED) << "the one copy holds the file as found";
    // A second cleaning of the file would have made another copy under this name, holding text
    // already cleaned.
    EXPECT_FALSE(fs::exists(backup_of(twice).string() + ".1"));
    EXPECT_EQ(support::read_file(linked), INFECTED);
    EXPECT_EQ(support::read_file(dir_.path() / "outside.php"), INFECTED);
    EXPECT_EQ(support::read_file(stuck), runaway);
    EXPECT_TRUE(log.contains("its other hard links may lie outside the list")) << log.lines();
    EXPECT_EQ(out.result.cleaned, 2u);
    EXPECT_EQ(out.result.skipped, 2u) << "two repeated spellings";
    EXPECT_EQ(out.result.errors, 3u) << "the spelling through a link, the hard-linked file and the file not evaluated";
}

// A hard link made by the malware's own user pins nothing: a condemned file loses its
// listed name (after its copy) and the other name is logged; a file that would have
// to be rewritten is left as it is, and that is an error, not a skip.
TEST_F(CleanerRun, AHardLinkNeitherKeepsACondemnedFileNorPassesForASkip) {
    const fs::path shell = file("shell.php", "<?php shell();\n");
    const fs::path injected = file("injected.php", INFECTED);
    // Each file gets a second name one directory up, outside www and on no list, so the link count
    // is 2 when the cleaner comes to it.
    for (const fs::path& path : {shell, injected}) fs::create_hard_link(path, dir_.path() / path.filename());
    const fs::path blacklist = dir_.path() / "force.txt";
    support::write_file(blacklist, shell.string() + "\n");
    auto c = config();
    c.cas_enabled = false;
    c.cloudav_enabled = false;
    c.black_list = blacklist.string();
    support::LogCapture log("warn");
    const Outcome out = run(c);
    // Deleting only takes away a name and can go ahead, whereas cleaning would need a rewrite and
    // is refused. Hence one action and one error from the same kind of link.
    EXPECT_EQ(out.entries, (std::vector<CleanupEntry>{
                               done(shell, 6, "cld"),
                               failed(injected, 3, "not cleaned: file has other hard links"),
                           }));
    EXPECT_FALSE(fs::exists(shell));
    EXPECT_EQ(support::read_file(backup_of(shell)), "<?php shell();\n");
    EXPECT_EQ(support::read_file(dir_.path() / "shell.php"), "<?php shell();\n") << "the other name is not looked for";
    EXPECT_TRUE(log.contains(fmt::format("Removed {}, but the file has 1 other hard link(s)", utils::quoted(shell.string()))))
        << log.lines();
    EXPECT_EQ(support::read_file(injected), INFECTED);
    EXPECT_EQ(support::read_file(dir_.path() / "injected.php"), INFECTED);
    EXPECT_EQ(out.result.deleted, 1u);
    EXPECT_EQ(out.result.errors, 1u);
    EXPECT_EQ(out.result.skipped, 0u);
}

// Where the listed name cannot be removed (another user's directory, under
// --username) the file is emptied instead: reported as a truncation, the form
// --soft gives (the digest of no bytes and the time of the truncation, the file
// counted deleted), and logged; a removal reports no digest and no time.
TEST_F(CleanerRun, AFileThatCouldOnlyBeEmptiedIsReportedAsATruncation) {
    // The three cases cover a plain removal, a truncation that was asked for, and one made because
    // the removal was refused.
    struct Case {
        const char* name;
        bool soft;
        bool as_nobody;
        bool emptied;
    };
    const Case cases[] = {
        {"removed", false, false, false},
        {"--soft", true, false, true},
        {"unlink refused under another user", false, true, true},
    };
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    // Another user has to be able to pass through this directory to reach the file.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_.path() / "www" / "shell.php";
        fs::create_directories(path.parent_path());
        support::write_file(path, "<?php shell();\n");
        // The file goes to uid 65534 while its directory stays with root. That user may therefore
        // write to the file but not take its name out of the directory.
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        const fs::path blacklist = dir_.path() / "force.txt";
        support::write_file(blacklist, path.string() + "\n");
        auto conf = offline_config();
        // The backup directory would have to be created inside a directory of root's, which the
        // other user cannot write to.
        conf.nobackup = true;
        conf.black_list = blacklist.string();
        conf.report_hashes = true;
        conf.extended_report = true;
        conf.soft = c.soft;
        // The path comes from the force-clean list alone, but the ordinary list still has to exist
        // to be read.
        support::write_file(conf.input_path, "");
        const auto child = support::text_of_child([&] {
            // The change of user comes before the cleaner is created, so the whole run has that
            // user's rights. It happens in a child because it cannot be undone, and the test
            // process has to stay root for the next case.
            if (c.as_nobody) become_nobody();
            support::LogCapture log("purivo::file=warn");
            auto cleaner = purivo::Purivo::create(conf);
            if (!cleaner || !cleaner->run()) ::_exit(4);
            const CleanupEntry& e = cleaner->report().entries().at(0);
            return fmt::format("{} {} {} {} {} {}|{}", e.e, e.d.value_or(99), e.s, e.ha.value_or("-"), e.ma.value_or(-1),
                               cleaner->stats().deleted, log.lines());
        });
        ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
        struct stat st {};
        const bool exists = ::stat(path.c_str(), &st) == 0;
        EXPECT_EQ(exists, c.emptied);
        // A removed file has an empty digest, seen as two blanks in a row, and the time 0. An
        // emptied one has the digest of no bytes and the time now on disk. Both count as one
        // deletion.
        const std::string expected = c.emptied
                                         ? fmt::format("0 6 cld {} {} 1|", utils::sha256_hex(""), exists ? st.st_mtim.tv_sec : 0)
                                         : "0 6 cld  0 1|";
        EXPECT_TRUE(child.text.starts_with(expected)) << child.text;
        if (exists) {
            EXPECT_EQ(st.st_size, 0);
        }
        // Only the refused removal is worth a warning. With --soft the file is emptied too, but
        // that was the order given.
        EXPECT_EQ(child.text.find("emptied it instead") != std::string::npos, c.as_nobody) << child.text;
        fs::remove(path);
    }
}

// Under another user, a 0444 file in a 0555 directory has the directory's write
// right raised only around making and renaming the new file, or around the unlink,
// and a 0200 file its read right only around each open for reading: a run killed at
// any other step leaves every mode as it was. Root needs and raises nothing.
TEST_F(CleanerRun, AKillLeavesNoModeRaisedOutsideTheOperationThatNeededIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    using purivo::file::ModeStep;
    using purivo::file::ReplaceStep;
    struct Case {
        const char* name;
        std::uint32_t mode;
        bool condemned;
        bool soft;
    };
    const Case cases[] = {
        {"rewrite", 0444, false, false},
        {"rewrite of an unreadable file", 0200, false, false},
        {"delete", 0444, true, false},
        {"soft delete", 0444, true, true},
    };
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    // Numbers the trees, so each run starts from untouched files and modes and does not see what a
    // killed run left behind.
    int tree = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Run {
            fs::path site;
            purivo::config::PurivoConfig conf;
        };
        // A fresh tree per run: the site owned by uid 65534, the lists readable by it.
        const auto prepare = [&] {
            const fs::path root = dir_.path() / fmt::format("t{}", tree++);
            const fs::path site = root / "www";
            fs::create_directories(site);
            ::chmod(root.c_str(), 0755);
            support::write_file(site / "a.php", INFECTED);
            support::write_file(root / "black.txt", c.condemned ? (site / "a.php").string() + "\n" : "");
            support::write_file(root / "list.txt", (site / "a.php").string() + "\n");
            // Both the directory and the file go to the other user, who may then raise their
            // modes, as the owner of a file is allowed to.
            for (const fs::path& owned : {site, site / "a.php"}) ::chown(owned.c_str(), 65534, 65534);
            ::chmod((site / "a.php").c_str(), c.mode);
            ::chmod(site.c_str(), 0555);
            auto conf = offline_config();
            conf.input_path = (root / "list.txt").string();
            conf.black_list = (root / "black.txt").string();
            conf.progress_path = (root / "progress.json").string();
            conf.nobackup = true;
            conf.soft = c.soft;
            return Run{site, std::move(conf)};
        };
        // Runs the clean, as uid 65534 or as root, calling `at` at every step with
        // its name; gives what the run counted.
        const auto clean = [](Run& run, bool as_nobody, const std::function<void(const std::string&)>& at) {
            if (as_nobody) become_nobody();
            auto cleaner = purivo::Purivo::create(run.conf);
            if (!cleaner) ::_exit(4);
            // The hooks report each step from inside the operation, while the file system is in
            // just that state. The two kinds of step share one stream of names, such as
            // "replace0", "raised" and "restored".
            cleaner->set_file_hooks(
                {.at_replace_step = [&](ReplaceStep s) { at(fmt::format("replace{}", static_cast<int>(s))); },
                 .at_mode_step = [&](ModeStep s) { at(s == ModeStep::Raised ? "raised" : "restored"); }});
            const auto result = cleaner->run();
            if (!result) ::_exit(5);
            return fmt::format("cleaned {} deleted {}", result->cleaned, result->deleted);
        };
        // After a deletion there is no file to ask, so the mode it had is put in and the
        // comparison rests on the directory alone.
        const auto modes = [&](const Run& run) {
            const fs::path file = run.site / "a.php";
            return fmt::format("{:o} {:o}", fs::exists(file) ? support::permission_bits(file) : c.mode,
                               support::permission_bits(run.site));
        };
        const std::string as_found = fmt::format("{:o} 555", c.mode);
        const std::string counted = c.condemned ? "cleaned 0 deleted 1" : "cleaned 1 deleted 0";

        // Root: no raise at all, and the modes as found at every step.
        Run as_root = prepare();
        // Each step is recorded along with the modes seen at that moment, so a change that is
        // undone before the run ends still shows.
        const auto root_run = support::text_of_child([&] {
            std::string seen;
            const std::string done =
                clean(as_root, false, [&](const std::string& step) { seen += step + " " + modes(as_root) + ","; });
            return done + "|" + seen;
        });
        EXPECT_EQ(root_run.text.find("raised"), std::string::npos) << root_run.text;
        EXPECT_EQ(root_run.text.find("restored"), std::string::npos) << root_run.text;
        EXPECT_TRUE(root_run.text.starts_with(counted + "|")) << root_run.text;
        for (const ReplaceStep step : {ReplaceStep::TempCreated, ReplaceStep::TempWritten, ReplaceStep::Renamed}) {
            // A condemned file is not replaced, so none of these steps occurs. In a rewrite the
            // name still holds the old file at the first two steps and the new one at the third,
            // which must already have the old mode.
            if (c.condemned) break;
            const std::string seen = fmt::format("replace{} {},", static_cast<int>(step), as_found);
            EXPECT_NE(root_run.text.find(seen), std::string::npos) << root_run.text;
        }

        // Another user: the steps of one whole run, then a run killed at each step
        // outside a raise.
        Run whole = prepare();
        const auto steps = support::text_of_child([&] {
            std::string seen;
            const std::string done = clean(whole, true, [&](const std::string& step) {
                // A "raised" step is left out because the mode is meant to differ just then. The
                // steps that remain, "restored" among them, are points where a kill must find the
                // modes back in place.
                if (step != "raised") seen += step + ",";
            });
            return done + "|" + seen;
        });
        ASSERT_TRUE(steps.text.starts_with(counted + "|")) << steps.text;
        const std::size_t count = static_cast<std::size_t>(std::ranges::count(steps.text, ','));
        // Guards against a loop that checks nothing. The 0200 file needs more steps, since its
        // read right is raised and restored around each open.
        EXPECT_GE(count, c.mode == 0200 ? 4u : 1u) << steps.text;
        for (std::size_t kill_at = 1; kill_at <= count; ++kill_at) {
            // A fresh tree for each kill, as the previous child stopped halfway through its work.
            Run killed = prepare();
            std::size_t reached = 0;
            const int status = support::run_in_child([&] {
                (void)clean(killed, true, [&](const std::string& step) {
                    // Leaving with _exit in the middle of a step imitates a kill: no destructor
                    // runs, so nothing can put a mode back afterwards. Steps are counted from 1,
                    // and "raised" is passed over as in the count above. Exit code 0 means the
                    // step was reached, while a run that finishes first ends with 6 and fails the
                    // assertion.
                    if (step != "raised" && ++reached == kill_at) ::_exit(0);
                });
                ::_exit(6);
            });
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kill_at << ": " << status;
            EXPECT_EQ(modes(killed), as_found) << "killed at step " << kill_at << " of " << steps.text;
        }
    }
}

// Every match of a file is removed, however many; a file a signature still matches
// after cleaning, or one a signature could not be evaluated on, gets what could be
// removed written (after its backup) and is reported as not cleaned, with the signature.
TEST_F(CleanerRun, FilesWithManyMatchesAreCleanedAndLeftoversReported) {
    std::string injected = "<?php\n";
    std::string cleaned = "<?php\n";
    // Each of the 4000 lines keeps just its line feed, so the result shows both that no match was
    // missed and that no byte beside one was taken.
    for (int i = 0; i < 4000; ++i) {
        injected += "eval($x);\n";
        cleaned += "\n";
    }
    injected += "echo 1;\n";
    cleaned += "echo 1;\n";
    const fs::path many = file("many.php", injected);
    // The replacement for this text contains the very text its pattern looks for. The file matches
    // again after each edit and can never come out clean.
    const std::string wrapped = "<?php eval($_POST['p']); echo 1;\n";
    const fs::path regrown = file("regrown.php", wrapped);
    // One signature can be applied here and another runs into the match limit, so the file is
    // improved without being known to be clean.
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
    // A file cleaned in part has two entries in a row: what was done, then why it is not finished,
    // with code 4.
    EXPECT_EQ(out.entries, (std::vector<CleanupEntry>{
                               done(many, 0, "PHP-BKDR-1-eval", 0),
                               done(regrown, 0, "PHP-WRAP", 0),
                               failed(regrown, 4, "not fully cleaned: still matches PHP-WRAP"),
                               done(limited, 0, "PHP-BKDR-1-eval", 0),
                               failed(limited, 4, "not evaluated: match limit in PHP-RUNAWAY"),
                           }));
    const std::string many_after = support::read_file(many);
    EXPECT_EQ(many_after.find("eval"), std::string::npos) << "no match is left behind";
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of thousands of
    // lines.
    EXPECT_TRUE(many_after == cleaned);
    EXPECT_NE(support::read_file(regrown), wrapped) << "what the edits made is written";
    EXPECT_EQ(support::read_file(backup_of(regrown)), wrapped);
    EXPECT_EQ(support::read_file(limited), "<?php  $s = '" + std::string(40, 'a') + "';\n");
    EXPECT_TRUE(log.contains("still match")) << log.lines();
    // Only many.php counts as cleaned. The other two were written as well, but each counts as an
    // error and not as both.
    EXPECT_EQ(out.result.cleaned, 1u);
    EXPECT_EQ(out.result.errors, 2u);
}

// A report that cannot be written fails the run, once the archive of the copies is
// made; a second run into the same backup directory keeps the first one's archive.
TEST_F(CleanerRun, BackupsSurviveAFailedReportAndAReusedDirectory) {
    const fs::path path = file("a.php", INFECTED);
    auto c = config();
    // The directory does not exist, so the report cannot be written, and that is found only when
    // the cleaning is done.
    c.json_result = (dir_.path() / "no-such-dir" / "report.json").string();
    // The list and the run are set up by hand because run() expects success.
    std::string list = path.string() + "\n";
    support::write_file(c.input_path, list);
    auto cleaner = purivo::Purivo::create(c);
    ASSERT_TRUE(cleaner.has_value());
    auto failed_run = cleaner->run();
    ASSERT_FALSE(failed_run.has_value());
    EXPECT_NE(failed_run.error().to_string().find(*c.json_result), std::string::npos) << failed_run.error().to_string();
    // The failure does not undo the work: the file stays cleaned, and the archive with its
    // original is there to go back to.
    EXPECT_EQ(support::read_file(path), CLEANED);
    ASSERT_TRUE(fs::exists(dir_.path() / "backup.zip"));
    const std::string first_zip = support::read_file(dir_.path() / "backup.zip");

    support::write_file(path, std::string(INFECTED) + "// again\n");
    const Outcome again = run();
    EXPECT_EQ(again.result.cleaned, 1u);
    // Compared by content: the first archive must not be replaced or extended. The second run's
    // archive gets a number in its name instead.
    EXPECT_EQ(support::read_file(dir_.path() / "backup.zip"), first_zip);
    EXPECT_TRUE(fs::exists(dir_.path() / "backup.1.zip"));
    EXPECT_EQ(support::read_file(backup_of(path)), INFECTED);
    // The same path is backed up twice into one directory, so the later copy gets a suffix and the
    // earlier one still holds the first original.
    EXPECT_EQ(support::read_file(backup_of(path).string() + ".1"), std::string(INFECTED) + "// again\n");
}

// With little memory left, a file whose cleaning would not fit is reported and left
// alone, and the run goes on with the next.
TEST_F(CleanerRun, AFileTooLargeForTheMemoryLeftIsReportedAndTheRunGoesOn) {
    // The symbol is found only in a program that carries the address sanitizer.
    if (::dlsym(RTLD_DEFAULT, "__asan_init") != nullptr)
        GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under an address-space limit";
    std::string big;
    while (big.size() < (16u << 20)) big += INFECTED;
    const fs::path large = file("large.php", big);
    const fs::path small = file("small.php", INFECTED);
    auto c = config();
    c.cas_enabled = false;
    c.cloudav_enabled = false;
    // Raised well above the 16 MiB of the large file, so that memory and not the size limit is
    // what stops it.
    c.max_file_size = 64u << 20;
    c.json_result = (dir_.path() / "report.json").string();
    const int status = support::run_in_child([&] {
        // Room for the run itself, not for ten times the large file.
        const std::string statm = support::read_file("/proc/self/statm");
        // The first number in statm is the size of the address space in pages, and stoull stops at
        // the blank after it. The limit below is set relative to it because RLIMIT_AS counts what
        // is already mapped.
        const std::uint64_t used = std::stoull(statm) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        // This leaves 64 MiB to grow, against the 160 MiB that ten times the large file would
        // take. It is set in a child, so the test process keeps its own memory.
        const struct rlimit limit {used + (64u << 20), used + (64u << 20)};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
        const Outcome out = run(c);
        ::_exit(out.result.total_files == 2 ? 0 : 4);
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The entries are lost with the child, so the parent reads the outcome from the report file.
    const std::string report = support::read_file(dir_.path() / "report.json");
    EXPECT_NE(report.find(R"("s":"not cleaned: out of memory")"), std::string::npos) << report;
    // The small file comes after the large one in the list, so its cleaning shows that the run
    // went on.
    EXPECT_EQ(support::read_file(small), CLEANED);
    EXPECT_TRUE(support::read_file(large) == big);
}

// A file that another process keeps open for writing (a log a script appends to) is
// left as it is and reported as changed: what that process writes after the run is
// in the file, not in a replaced copy.
TEST_F(CleanerRun, AFileHeldOpenForWritingIsLeftAndReportedAsChanged) {
    const fs::path held = file("held.php", INFECTED);
    const fs::path other = file("other.php", INFECTED);
    // The descriptor stays open during the whole run, and nothing is written through it until the
    // run is over. Holding it is enough for the file to be left alone.
    const utils::UniqueFd writer(::open(held.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(writer.valid());
    const Outcome out = run();
    EXPECT_EQ(out.entries, (std::vector<CleanupEntry>{
                               failed(held, 6, "not cleaned: changed during cleaning"),
                               done(other, 0, "PHP-BKDR-1-eval", 0),
                           }));
    // Had the run put a new file at this name, these eight bytes would have gone to the old one,
    // and the read below would not find them.
    ASSERT_EQ(::write(writer.get(), "// late\n", 8), 8);
    EXPECT_EQ(support::read_file(held), std::string(INFECTED) + "// late\n");
    EXPECT_EQ(support::read_file(other), CLEANED);
}

// A listed path with a ".." component is refused for that reason, before anything
// looks at where it leads: no owner is compared for it.
TEST_F(CleanerRun, APathWithAParentComponentIsRefusedForThatReason) {
    const fs::path real = file("a.php", INFECTED);
    // This leads to the very file created above, so the refusal rests on how the path is written
    // and not on where it ends.
    const fs::path listed = dir_.path() / "www" / ".." / "www" / "a.php";
    listed_ = {listed.string()};
    support::LogCapture log("purivo=warn");
    const Outcome out = run();
    EXPECT_EQ(out.entries,
              (std::vector<CleanupEntry>{failed(listed, 2, std::string(purivo::PARENT_COMPONENT_REASON))}));
    EXPECT_TRUE(log.contains(fmt::format("Refusing to clean {}: the path has a \"..\" component",
                                         utils::quoted(listed.string()))))
        << log.lines();
    // A message about UID_MIN would mean the owner had been looked up, and so the path followed,
    // before the refusal.
    EXPECT_EQ(log.lines().find("UID_MIN"), std::string::npos) << log.lines();
    EXPECT_EQ(support::read_file(real), INFECTED);
    EXPECT_EQ(out.result.skipped_system_owned, 0u);
    EXPECT_EQ(out.result.errors, 1u);
}

// Every log line that names a listed file shows it quoted: a name with a line feed
// cannot start a line of its own.
TEST_F(CleanerRun, AListedNameWithALineFeedCannotForgeALogLine) {
    const std::string name = "x\nFORGED line.php";
    // Used as the before_change hook: returning an error makes the change count as failed without
    // touching the file, which brings out the log lines for failed writes and deletions.
    const auto injected_failure = [](const std::string&) -> std::optional<purivo::file::ChangeError> {
        return purivo::file::ChangeError{purivo::file::ChangeFailure::Failed, utils::Error("injected")};
    };
    // Each case leads to a different message that names the file. The flags choose the way there;
    // make creates what is needed and returns the path to list.
    struct Case {
        std::string what;
        std::function<fs::path()> make;  // the listed path
        bool system_owned = false;
        bool force_clean = false;
        bool fail_change = false;
    };
    const std::vector<Case> cases = {
        {"a read that fails", [&] {
             const fs::path path = dir_.path() / "www" / name;
             fs::create_directories(path.parent_path());
             // A FIFO is no regular file, so it cannot be read for cleaning and the failed-read
             // message appears.
             EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
             return path;
         }},
        {"a system-owned file", [&] { return file(name, INFECTED); }, true},
        {"a write that fails", [&] { return file(name, INFECTED); }, false, false, true},
        {"a deletion that fails", [&] { return file(name, INFECTED); }, false, true, true},
        {"a path with a parent component", [&] {
             (void)file(name, INFECTED);
             return dir_.path() / "www" / ".." / "www" / name;
         }},
    };
    for (const Case& c : cases) {
        // The cases use the same name, once for a FIFO, so the directory is cleared; the list goes
        // too, because file() adds to it.
        fs::remove_all(dir_.path() / "www");
        listed_.clear();
        const fs::path path = c.make();
        // Only a base64 list can carry a line feed in a name.
        listed_ = {utils::base64::encode(path.string())};
        auto k = config();
        k.input_b64_encoded = true;
        k.cas_enabled = false;
        k.cloudav_enabled = false;
        if (c.system_owned) k.uid_min = ::geteuid() + 1;
        if (c.force_clean) {
            // The force-clean list is decoded under the same setting as the ordinary one, so it
            // takes the encoded path too.
            support::write_file(dir_.path() / "force.txt", listed_.front() + "\n");
            k.black_list = (dir_.path() / "force.txt").string();
        }
        purivo::PurivoHooks hooks;
        if (c.fail_change) hooks.before_change = injected_failure;
        support::LogCapture log("purivo=debug");
        (void)run(k, hooks);
        // The quoted name has to appear, otherwise the check below would also pass for a log that
        // says nothing about the file.
        EXPECT_TRUE(log.contains(utils::quoted(path.string()))) << c.what << "\n" << log.lines();
        EXPECT_EQ(log.lines().find("\nFORGED"), std::string::npos) << c.what << "\n" << log.lines();
    }
}

// The values a report gives of a file whose name is swapped, at one step of its work,
// for something the cleaner must never read: a link to a device that never ends, a
// FIFO that a writer keeps full (at the name, or behind a link), a link to a file
// only root may read. The values come from the file that was opened and checked, or
// are left out; nothing is hashed for a report that asks for no hashes.
namespace swapped {

// The moment at which the name is swapped, or the outcome the run is led to. label() uses the
// order of these values as an index, so its table has to change with them.
enum class Step {
    ChangedMeanwhile,
    HardLinked,
    BackupFailed,
    WriteFailed,
    DeleteFailed,
    Missing,  // the name is what was swapped in from the start (--forcibly-cleanup)
    Rewritten,
    Truncated,
    Removed,
};
enum class Swap { LinkToZero, Fifo, LinkToFifo, LinkToRootOnly };

constexpr std::string_view SECRET = "root only: the password is 12345\n";
// The two times lie far apart, so a time in the report shows which file it was taken from.
constexpr std::int64_t ORIGINAL_MTIME = 1'500'000'000;
constexpr std::int64_t SECRET_MTIME = 1'000'000'000;

// Sets the time of the name itself, not of what a link points to. A failure is recorded but only
// leaves this helper; the caller goes on.
void set_mtime(const fs::path& path, std::int64_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A process that keeps a FIFO full for as long as it lives. It is handed the FIFO
// open, so the FIFO sees no open of the writer's own.
class FifoWriter {
public:
    explicit FifoWriter(const fs::path& fifo) {
        if (::mkfifo(fifo.c_str(), 0600) != 0) {
            ADD_FAILURE() << "mkfifo " << fifo;
            return;
        }
        // On Linux, opening a FIFO for both reading and writing returns at once. The child
        // inherits this descriptor, so the parent can close its own and the FIFO still has a
        // writer.
        const int fd = ::open(fifo.c_str(), O_RDWR);  // does not wait for a reader
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string chunk(4096, 'f');
            // The write blocks as soon as the pipe is full, so the loop costs no processor time
            // until someone reads. The "!" only keeps the compiler from warning about the ignored
            // result.
            for (;;) (void)!::write(fd, chunk.data(), chunk.size());
        }
        ::close(fd);
    }
    // A copy would kill and wait for the same process a second time.
    FifoWriter(const FifoWriter&) = delete;
    FifoWriter& operator=(const FifoWriter&) = delete;
    ~FifoWriter() {
        // Must come first: pid_ is -1 if the FIFO or the fork failed, and kill with -1 signals
        // every process the user may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

// Opens for reading and reads of the watched files, whoever makes them (a descriptor
// opened as a path only is neither).
class ReadWatch {
public:
    void watch(const fs::path& path) {
        // The watch is tied to the file behind the path and stays with it through a rename. Writes
        // are not among the watched events, so the FIFO's writer adds nothing to the count. Exit
        // code 5 ends the child if no watch can be set, since a count of 0 would then prove
        // nothing.
        if (::inotify_add_watch(fd_.get(), path.c_str(), IN_OPEN | IN_ACCESS) < 0) ::_exit(5);
    }
    // Takes the waiting events off the queue and counts them. The descriptor does not block, so an
    // empty queue ends the read with an error, which here means that all have been seen. A later
    // call counts only what came after.
    std::size_t events() const {
        std::size_t count = 0;
        // The events are read in place through a cast pointer, so the buffer needs their
        // alignment.
        alignas(struct inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
            if (n <= 0) return count;
            for (ssize_t at = 0; at < n; ++count) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                // Events vary in size: each header is followed by len bytes of name, and the next
                // event starts after those.
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
        }
    }

private:
    utils::UniqueFd fd_{::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
};

struct Case {
    Step step;
    Swap swap;
    bool full_report;  // --extended-report and --report-hashes, or neither
};

std::string label(const Case& c) {
    static const char* const steps[] = {"changed meanwhile", "hard link", "backup failed", "write failed",
                                        "delete failed", "missing", "rewritten", "truncated", "removed"};
    static const char* const swaps[] = {"link to /dev/zero", "FIFO with a writer", "link to a FIFO with a writer",
                                        "link to a root-only file"};
    return fmt::format("{}, {}, {}", steps[static_cast<int>(c.step)], swaps[static_cast<int>(c.swap)],
                       c.full_report ? "full report" : "plain report");
}

// What the parent learns of a run in the child: how it ended, the two read counts as text, and the
// report file.
struct Seen {
    int status = -1;
    std::string child;  // "<reads of the file as opened> <reads of what was swapped in>"
    std::string report;
};

// Builds a tree of its own for the case, runs the cleaner in a child that swaps the name at the
// chosen step, and returns the raw findings. Judging them is left to the test.
Seen run_case(const fs::path& root, const Case& c) {
    const fs::path www = root / "www";
    fs::create_directories(www);
    const fs::path name = www / "a.php", aside = www / "a.php.aside";
    const fs::path pipe = root / "pipe", secret = root / "secret";
    std::optional<FifoWriter> writer;
    // The writer is started before the cleaner's child and lives until this function returns, so
    // the pipe stays full for the whole run.
    if (c.swap == Swap::Fifo || c.swap == Swap::LinkToFifo) writer.emplace(pipe);
    if (c.swap == Swap::LinkToRootOnly) {
        support::write_file(secret, SECRET);
        ::chmod(secret.c_str(), 0600);
        set_mtime(secret, SECRET_MTIME);
    }
    // For Missing there is no original: the name stays free until the swap puts something there
    // before the run starts.
    if (c.step != Step::Missing) {
        support::write_file(name, INFECTED);
        set_mtime(name, ORIGINAL_MTIME);
    }
    if (c.step == Step::HardLinked) fs::create_hard_link(name, root / "outside.php");

    purivo::config::PurivoConfig k;
    k.input_path = (root / "list.txt").string();
    k.db_location = "external";
    k.signature_b64 = support::clean_db_inline(support::clean_db_text(
        {{.id = "PHP-BKDR-1-eval", .mask = "MENDRA_PHP", .type = "0", .pattern = R"(eval\(\$x\);)"}}));
    k.backup_dir = (root / "backup").string();
    k.progress_path = (root / "progress.json").string();
    k.json_result = (root / "report.json").string();
    k.max_file_size = 1u << 20;
    k.uid_min = 0;
    k.do_not_use_umask = true;
    k.cas_enabled = false;
    k.cloudav_enabled = false;
    k.extended_report = c.full_report;
    k.report_hashes = c.full_report;
    k.forcibly_cleanup = c.step == Step::Missing;
    k.soft = c.step == Step::Truncated;
    // These three outcomes need a file that is to be deleted, so the path goes on the force-clean
    // list and the ordinary list stays empty. The others go through the signatures.
    const bool condemned = c.step == Step::DeleteFailed || c.step == Step::Truncated || c.step == Step::Removed;
    if (condemned) {
        support::write_file(root / "force.txt", name.string() + "\n");
        k.black_list = (root / "force.txt").string();
        support::write_file(k.input_path, "");
    } else {
        support::write_file(k.input_path, name.string() + "\n");
    }

    Seen seen;
    const auto child = support::text_of_child([&]() -> std::string {
        // Reading what never ends burns processor time: such a run is stopped, and
        // fails, long before a busy machine could matter.
        const struct rlimit cpu {20, 30};
        if (::setrlimit(RLIMIT_CPU, &cpu) != 0) return "no limit";
        ReadWatch opened, swapped_in;
        // Watched from before the cleaner exists, so even the first open of what will be swapped
        // in would be counted.
        if (c.swap == Swap::LinkToRootOnly) swapped_in.watch(secret);
        if (writer) swapped_in.watch(pipe);
        const auto swap = [&] {
            struct stat st {};
            // After a removal nothing is left at the name, so there is nothing to move aside and
            // watch. lstat looks at the name itself and does not follow a link.
            if (::lstat(name.c_str(), &st) == 0) {
                fs::rename(name, aside);
                // The watch begins only now, so what the cleaner read before the swap is not in
                // the count. Whatever does appear is a read made afterwards through the descriptor
                // it already held.
                opened.watch(aside);
            }
            switch (c.swap) {
                case Swap::LinkToZero: fs::create_symlink("/dev/zero", name); break;
                case Swap::Fifo: fs::rename(pipe, name); break;
                case Swap::LinkToFifo: fs::create_symlink(pipe, name); break;
                case Swap::LinkToRootOnly: fs::create_symlink(secret, name); break;
            }
        };
        if (c.step == Step::Missing) swap();
        // These three swap once the change is complete, when the values for the report are still
        // to be taken. The other steps swap just before the change.
        const bool after = c.step == Step::Rewritten || (condemned && c.step != Step::DeleteFailed);
        purivo::PurivoHooks hooks;
        hooks.before_change = [&](const std::string&) -> std::optional<purivo::file::ChangeError> {
            if (after) return std::nullopt;
            swap();
            using purivo::file::ChangeFailure;
            if (c.step == Step::BackupFailed)
                return purivo::file::ChangeError{ChangeFailure::BackupFailed, utils::Error("injected")};
            if (c.step == Step::WriteFailed || c.step == Step::DeleteFailed)
                return purivo::file::ChangeError{ChangeFailure::Failed, utils::Error("injected")};
            // For ChangedMeanwhile and HardLinked no error is made up: the cleaner has to notice
            // the state of the file by itself.
            return std::nullopt;
        };
        hooks.after_change = [&](const std::string&) {
            if (after) swap();
        };
        auto cleaner = purivo::Purivo::create(k, std::move(hooks));
        if (!cleaner || !cleaner->run()) return "run failed";
        // Counted when run() has returned and the report is written, so reads made for the
        // report's values are included.
        return fmt::format("{} {}", opened.events(), swapped_in.events());
    });
    seen.status = child.status;
    seen.child = child.text;
    seen.report = support::read_file(root / "report.json");
    return seen;
}

TEST(ReportValues, ComeFromTheOpenedFileWhateverTheNameHoldsByNow) {
    const support::TempDir dir;
    const std::string read = utils::sha256_hex(INFECTED);
    const std::string cleaned = utils::sha256_hex(CLEANED);
    // Nine steps, four things to swap in and two kinds of report make 72 runs, each in a numbered
    // directory.
    std::vector<Case> cases;
    for (const Step step : {Step::ChangedMeanwhile, Step::HardLinked, Step::BackupFailed, Step::WriteFailed,
                            Step::DeleteFailed, Step::Missing, Step::Rewritten, Step::Truncated, Step::Removed})
        for (const Swap swap : {Swap::LinkToZero, Swap::Fifo, Swap::LinkToFifo, Swap::LinkToRootOnly})
            for (const bool full : {true, false}) cases.push_back({step, swap, full});

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(label(c));
        const Seen seen = run_case(dir.path() / std::to_string(i), c);
        // A run that reads without end is stopped by a signal at the processor limit, so it fails
        // here as not having exited.
        ASSERT_TRUE(WIFEXITED(seen.status) && WEXITSTATUS(seen.status) == 0) << "status " << seen.status;
        std::size_t opened_reads = 0, swapped_in_reads = 0;
        ASSERT_EQ(std::sscanf(seen.child.c_str(), "%zu %zu", &opened_reads, &swapped_in_reads), 2) << seen.child;
        EXPECT_EQ(swapped_in_reads, 0u) << "what was swapped in is never opened";
        EXPECT_EQ(seen.report.find(utils::sha256_hex(SECRET)), std::string::npos) << seen.report;

        const auto json = nlohmann::json::parse(seen.report, nullptr, false);
        // A full report is an object with the entries under "result", and a plain one is the array
        // itself. A text that does not parse gives a value that is neither, and the next line
        // stops with the report shown.
        const auto entries = json.is_object() ? json["result"] : json;
        ASSERT_TRUE(entries.is_array() && entries.size() == 1) << seen.report;
        const auto& e = entries[0];

        // The outcome each step leads to, and its values in a full report.
        int code = 0;
        std::string reason = "PHP-BKDR-1-eval";
        // The starting assumption is a file left as it was: the same digest and time before and
        // after. The cases below change only what differs from that.
        std::string hb = read, ha = read;
        std::optional<std::int64_t> ma = ORIGINAL_MTIME;
        switch (c.step) {
            case Step::ChangedMeanwhile: code = 6, reason = "not cleaned: changed during cleaning"; break;
            case Step::HardLinked: code = 3, reason = "not cleaned: file has other hard links"; break;
            case Step::BackupFailed: code = 3, reason = "backup failed: injected"; break;
            case Step::WriteFailed: code = 3; break;
            case Step::DeleteFailed: code = 3, reason = "cld"; break;
            case Step::Missing:
                // A FIFO at the name is there, but is not a file to read.
                code = c.swap == Swap::Fifo ? 2 : 5, reason = c.swap == Swap::Fifo ? "" : "not_exists";
                hb = ha = "", ma.reset();
                break;
            // The time of the new file cannot be known beforehand, so ma is cleared and only
            // tested further down to be later than the original's.
            case Step::Rewritten: ha = cleaned, ma.reset(); break;
            // Emptied through its descriptor: the empty file's digest and its own new
            // time, wherever its name went afterwards.
            case Step::Truncated: reason = "cld", ha = utils::sha256_hex(""), ma.reset(); break;
            case Step::Removed: reason = "cld", ha = "", ma = 0; break;
        }
        EXPECT_EQ(e.value("e", -1), code) << e.dump();
        EXPECT_EQ(e.value("s", std::string("?")), reason) << e.dump();
        if (!c.full_report) {
            // A plain report must leave the four keys out altogether, not give them empty.
            for (const char* key : {"mb", "ma", "hb", "ha"}) EXPECT_FALSE(e.contains(key)) << key << " " << e.dump();
            EXPECT_EQ(opened_reads, 0u) << "nothing is hashed for a report without hashes";
            continue;
        }
        EXPECT_EQ(e.value("hb", std::string("?")), hb) << e.dump();
        EXPECT_EQ(e.value("ha", std::string("?")), ha) << e.dump();
        // A missing key gives -1, which is neither of the two known times and is not later than
        // the original's, so it cannot pass for a proper value.
        const std::int64_t mb = e.value("mb", std::int64_t{-1}), after = e.value("ma", std::int64_t{-1});
        if (c.step != Step::Missing) {
            EXPECT_EQ(mb, ORIGINAL_MTIME) << e.dump();
        }
        if (ma) {
            EXPECT_EQ(after, *ma) << e.dump();
        }
        EXPECT_NE(mb, SECRET_MTIME) << e.dump();
        EXPECT_NE(after, SECRET_MTIME) << e.dump();
        if (c.step == Step::Rewritten || c.step == Step::Truncated) {
            EXPECT_GT(after, ORIGINAL_MTIME) << "the changed file's own time" << e.dump();
        }
    }
}

}  // namespace swapped

}  // namespace orchestrator_test
