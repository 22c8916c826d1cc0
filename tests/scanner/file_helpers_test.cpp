/*
 * Fixes the rules of small per-file helpers: which form of hash a content gets, when a missing
 * checksum is warned about, which paths and extensions stand apart, and how the head of an ELF
 * file is classed. Many expected hashes are computed with the utils digest functions rather than
 * written out, so those tests pin down which rule applies to an input, not the digest arithmetic.
 * Table cases run under SCOPED_TRACE, which names the failing one.
 */
#include "scanner/file_helpers.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "utils/digest.hpp"
#include "utils/hex.hpp"

using namespace std::string_literals;
using scanner::detection::DetectionCategory;

namespace {

TEST(ComputeSha1, ElfIsHashedRawAndEverythingElseNormalised) {
    // The literal is split after the 7f escape because a hex escape takes as many hex digits as
    // follow, and the E would be read as one. The blanks in the content matter to the check at the
    // end of the test.
    const std::string elf = "\x7f" "ELF\x02\x01 \n\t payload"s;
    struct Case {
        std::string label;
        std::string content;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // White space would vanish from a normalised hash, so this proves the raw path.
        {"elf", elf, utils::sha1_hex(elf)},
        {"three bytes of the magic", "\x7f" "EL"s, utils::sha1_normalized("\x7f" "EL")},
        {"php with comment and blanks", "<?php\n  echo 1; /* note */\n", utils::sha1_normalized("<?php echo 1;")},
        {"empty", "", utils::sha1_normalized("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto got = scanner::compute_sha1(c.content);
        EXPECT_EQ(got, c.expected);
        // A SHA-1 digest has 20 bytes, hence 40 hex digits.
        EXPECT_EQ(got.size(), 40u);
    }
    // Guards the table itself: if both forms gave the same hash for this content, the "elf" case
    // would prove nothing.
    EXPECT_NE(scanner::compute_sha1(elf), utils::sha1_normalized(elf));
}

TEST(WhitelistTextHash, IgnoresCommentsAndBlanksInCode) {
    const auto a = scanner::whitelist_text_hash("<?php\n// header\necho 'x';\n/* block */\n");
    const auto b = scanner::whitelist_text_hash("<?php echo 'x';   # other\n");
    EXPECT_EQ(a, b);
    // The expected text has no blanks at all, showing that white space goes even between words of
    // code.
    EXPECT_EQ(a, utils::sha1_normalized("<?phpecho'x';"));
    EXPECT_NE(a, scanner::whitelist_text_hash("<?php echo 'y';\n"));
}

TEST(WhitelistTextHash, KeepsDataAfterHaltCompilerVerbatim) {
    const std::string code = "<?php // lead comment\necho 1;\n";
    const std::string data_a = "__halt_compiler();/* payload A */";
    const std::string data_b = "__halt_compiler();/* payload B */";
    const auto a = scanner::whitelist_text_hash(code + data_a);
    // The comment in the code goes, the one in the data part stays.
    EXPECT_EQ(a, utils::sha1_normalized("<?php\necho 1;\n" + data_a));
    // The two files differ only inside a comment after the halt, and that must change the hash.
    EXPECT_NE(a, scanner::whitelist_text_hash(code + data_b));
    // Before the halt, comments and blanks are still ignored, so another comment style with the
    // same data gives the same hash.
    EXPECT_EQ(a, scanner::whitelist_text_hash("<?php echo 1; # other\n" + data_a));
}

TEST(Sha256Bytes, IsTheRawDigest) {
    // Compared with a literal digest, which keeps this check independent of the utils functions.
    // The helper returns bytes, so they are hex-encoded first.
    EXPECT_EQ(utils::hex::encode(scanner::sha256_bytes("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(utils::hex::encode(scanner::sha256_bytes("")), utils::sha256_hex(""));
}

TEST(Sha256OrWarn, ReturnsPresentTextOrWarnsOnce) {
    const std::string sha(64, 'a');
    {
        // The inner block ends this capture before the loop below creates its own.
        support::LogCapture log("scanner=warn");
        EXPECT_EQ(scanner::sha256_or_warn(sha, "CloudScan", "/a.php"), sha);
        EXPECT_EQ(log.lines(), "");
    }
    struct Case {
        std::string label;
        std::optional<std::string_view> input;
    };
    const std::vector<Case> cases = {{"absent", std::nullopt}, {"empty", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        support::LogCapture log("scanner=warn");
        // Absent and empty input are treated alike: an empty result and exactly one warning, which
        // names the calling step and the quoted path.
        EXPECT_EQ(scanner::sha256_or_warn(c.input, "CIS finalization", "/web/a b.php"), "");
        EXPECT_EQ(log.count("missing/empty sha256"), 1u) << log.lines();
        EXPECT_TRUE(log.has_message("CIS finalization: missing/empty sha256 for \"/web/a b.php\"")) << log.lines();
    }
}

TEST(IsCrontabFile, MatchesTheSpoolPrefixInAnyCase) {
    struct Case {
        std::string path;
        bool expected;
    };
    // The match is a plain text prefix without a separator check, so "/var/spool/cronjobs" counts
    // too. It must start at the first character, and a path that is not valid UTF-8 is refused
    // even when the prefix fits.
    const std::vector<Case> cases = {
        {"/var/spool/cron/crontabs/root", true},
        {"/VAR/Spool/CRON/root", true},
        {"/var/spool/cron", true},
        {"/var/spool/cronjobs", true},
        {"/var/spool/cro", false},
        {"", false},
        {"/etc/crontab", false},
        {"/srv/var/spool/cron/x", false},
        {"/var/spool/cron/\xff", false},  // not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(scanner::is_crontab_file(c.path), c.expected);
    }
}

TEST(IsPureBinaryExtension, ExactLowerCaseListOnly) {
    for (std::string_view ext : {"eot", "ttf", "otf", "mp3", "ogg", "wav", "mp4", "avi", "mov", "wmv", "woff", "flac",
                                 "webm", "wasm", "woff2"}) {
        SCOPED_TRACE(ext);
        EXPECT_TRUE(scanner::is_pure_binary_extension(ext));
    }
    // Near misses: other letter case, a leading dot, and a shortened or altered entry are not
    // accepted.
    for (std::string_view ext : {"png", "WOFF", "", "php", "woff3", ".ttf", "mp"}) {
        SCOPED_TRACE(ext);
        EXPECT_FALSE(scanner::is_pure_binary_extension(ext));
    }
}

TEST(MakeVulnEsusDetection, FillsEveryField) {
    const std::string content = "<?php echo 'old plugin';\n";
    const std::vector<std::string> names = {"a", "b"};
    const auto d = scanner::make_vuln_esus_detection("/web/plugin.php", names, content, 1700000000, 1600000000);
    EXPECT_EQ(d.path, "/web/plugin.php");
    // The names are joined with commas behind a fixed prefix; an empty list leaves just the prefix
    // with its dash.
    EXPECT_EQ(d.signature_name, "VULN-ESUS-a,b");
    EXPECT_EQ(d.sha256, utils::sha256_hex(content));
    // The two digests follow different rules: sha256 covers the content as it is, while hash goes
    // through compute_sha1, which normalises content that is not ELF.
    EXPECT_EQ(d.hash, scanner::compute_sha1(content));
    EXPECT_EQ(d.signature_id, 0u);
    EXPECT_EQ(d.match_offset, 0u);
    EXPECT_EQ(d.match_length, 0u);
    EXPECT_EQ(d.size, content.size());
    // The two times differ so that swapped arguments would show.
    EXPECT_EQ(d.mtime, 1700000000);
    EXPECT_EQ(d.ctime, 1600000000);
    EXPECT_EQ(d.category, DetectionCategory::ExtendedSuspicious);

    const std::vector<std::string> one = {"CVE-1"};
    EXPECT_EQ(scanner::make_vuln_esus_detection("p", one, "", 0, 0).signature_name, "VULN-ESUS-CVE-1");
    EXPECT_EQ(scanner::make_vuln_esus_detection("p", {}, "", 0, 0).signature_name, "VULN-ESUS-");
}

TEST(ElfKind, TellsCoreDumpsFromOtherElfFiles) {
    // 4 bytes of magic, 3 of identification, 9 zeros and 2 for the file type make 18. The type
    // starts at offset 16, low byte first, and 4 stands for a core dump in the ELF format.
    const std::string core = "\x7f" "ELF\x02\x01\x01"s + std::string(9, '\0') + "\x04"s + std::string(1, '\0');
    ASSERT_EQ(core.size(), scanner::ELF_SNIFF_BYTES);
    std::string executable = core;
    // Type 2 is an executable in the ELF format.
    executable[16] = '\x02';
    std::string big_endian_core = core;
    // Byte 5 gives the byte order, and 2 means big-endian. The type bytes 04 00 then no longer
    // read as 4, and the expected class is a plain ELF file.
    big_endian_core[5] = '\x02';
    struct Case {
        const char* name;
        std::string head;
        scanner::ElfKind want;
    };
    const std::vector<Case> cases = {
        {"core dump", core, scanner::ElfKind::CoreDump},
        {"executable", executable, scanner::ElfKind::Elf},
        {"big-endian core", big_endian_core, scanner::ElfKind::Elf},
        {"short ELF file", core.substr(0, 10), scanner::ElfKind::Elf},
        {"magic only", "\x7f" "ELF", scanner::ElfKind::Elf},
        {"three bytes of magic", "\x7f" "EL", scanner::ElfKind::NotElf},
        {"empty", "", scanner::ElfKind::NotElf},
        {"php", "<?php echo 1;", scanner::ElfKind::NotElf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scanner::elf_kind(c.head), c.want);
    }
}

}  // namespace
