/*
 * Checks how the entries of a cleaning run become JSON and CSV reports. Entries are added as they
 * occur, and normalization drops those that other entries for the same path contradict. CSV can be
 * streamed during the run: opening the stream empties or creates the file, each stream_pending
 * appends what is new, and write_csv finally replaces the lot with rows normalized over the whole
 * run. Other tests cover which existing files a stream refuses, when the final CSV fails, and how
 * peak memory is parsed.
 */
#include "purivo/report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "utils/unique_fd.hpp"

namespace purivo_report_test {

namespace fs = std::filesystem;
using purivo::report::CleanupEntry;
using purivo::report::PurivoReport;

// Sets d to 0 and leaves the optional fields unset, so a test adds just those it wants to see in
// the output.
CleanupEntry edit(std::string path, std::string sig) {
    CleanupEntry e;
    e.f = std::move(path);
    e.d = 0;
    e.s = std::move(sig);
    return e;
}

// Differs from edit by a d other than 0, which makes normalization drop the edits recorded for the
// same path.
CleanupEntry whole(std::string path, std::uint8_t action) {
    CleanupEntry e;
    e.f = std::move(path);
    e.d = action;
    e.s = "cld";
    return e;
}

// For /p the entry with 6 replaces both edits. For /r the first failure, 3 with "A", decides: the
// edit and the differing failure 2 with "B" go, while the identical repeat stays. /q and /s have
// nothing that contradicts them, so both edits of /s remain.
TEST(CleanerReport, NormalizeKeepsFirstFailureAndWholeFileActions) {
    const std::vector<CleanupEntry> entries = {
        edit("/p", "SIG-1"),
        edit("/p", "SIG-2"),
        edit("/q", "SIG-1"),
        whole("/p", 6),
        CleanupEntry::new_error("/r", 3, "A"),
        edit("/r", "SIG-3"),
        CleanupEntry::new_error("/r", 2, "B"),
        CleanupEntry::new_error("/r", 3, "A"),
        edit("/s", "SIG-1"),
        edit("/s", "SIG-2"),
    };
    // Survivors keep their input order, so /q now comes before /p, whose earlier edits are gone.
    const std::vector<CleanupEntry> expected = {
        edit("/q", "SIG-1"), whole("/p", 6), CleanupEntry::new_error("/r", 3, "A"),
        CleanupEntry::new_error("/r", 3, "A"), edit("/s", "SIG-1"), edit("/s", "SIG-2"),
    };
    EXPECT_EQ(PurivoReport::normalize(entries), expected);
}

TEST(CleanerReport, JsonFieldsInOrderAndAbsentOnesLeftOut) {
    PurivoReport report("internal", false, false);
    // The two bytes of the UTF-8 letter must come out as they are, while the quotes in the
    // signature name are escaped.
    CleanupEntry full = edit("/var/www/\xc3\xa9.php", "SIG \"x\"");
    full.t = 2;
    full.r = -1;
    full.mb = 100;
    full.ma = 200;
    full.hb = "aa";
    full.ha = "bb";
    full.ph = "cc";
    report.add_entry(full);
    report.add_entry(CleanupEntry::new_error("/b", 4, "not_cleanedup"));
    // The time and memory arguments have no place in this output: without the extended flag the
    // report is a bare array.
    EXPECT_EQ(report.render_json(1.5, 4096),
              "[{\"f\":\"/var/www/\xc3\xa9.php\",\"e\":0,\"d\":0,\"s\":\"SIG \\\"x\\\"\",\"t\":2,\"r\":-1,\"mb\":100,"
              "\"ma\":200,\"hb\":\"aa\",\"ha\":\"bb\",\"ph\":\"cc\"},{\"f\":\"/b\",\"e\":4,\"s\":\"not_cleanedup\"}]");
}

TEST(CleanerReport, EmptyReports) {
    const support::TempDir dir;
    PurivoReport plain("internal", false, false);
    EXPECT_EQ(plain.render_json(0.25, 0), "[]");
    PurivoReport extended("external", true, false);
    extended.set_db_version("2026.12.1");
    EXPECT_EQ(extended.render_json(0.25, 8192),
              R"({"result":[],"summary":{"db_location":"external","db_version":"2026.12.1","mem_peak":8192,)"
              R"("cleanup_time":0.25,"result_count":0}})");

    const fs::path json = dir.path() / "r.json";
    const fs::path csv = dir.path() / "r.csv";
    ASSERT_TRUE(plain.write_json(json.string(), 0.1).has_value());
    ASSERT_TRUE(plain.write_csv(csv.string()).has_value());
    EXPECT_EQ(support::read_file(json), "[]");
    // An empty CSV report has no header row either, so the file exists with no content.
    EXPECT_EQ(support::read_file(csv), "");
}

TEST(CleanerReport, CsvCells) {
    struct Case {
        bool report_hashes;
        CleanupEntry entry;
        std::string row;
    };
    CleanupEntry quoted = CleanupEntry::new_error("/a,b.php", 3, "say \"hi\"\nnow");
    CleanupEntry with_r = edit("/c", "SIG");
    with_r.t = 1;
    with_r.r = -1;
    CleanupEntry hashed = edit("/d", "SIG");
    hashed.hb = "h1";
    hashed.mb = 7;
    hashed.ph = "never";
    // A comma, quote or newline puts the cell in quotes, with inner quotes doubled. A set r adds a
    // sixth cell to the usual five. With hashes on, the row has nine cells: missing sizes are
    // written as 0 and missing hashes as empty, and ph has no cell at all.
    const std::vector<Case> cases = {
        {false, quoted, "\"/a,b.php\",3,,\"say \"\"hi\"\"\nnow\",\n"},
        {false, with_r, "/c,0,0,SIG,1,-1\n"},
        {true, hashed, "/d,0,0,SIG,,7,0,h1,\n"},
        {true, CleanupEntry::new_error("/e", 5, "not_exists"), "/e,5,,not_exists,,0,0,,\n"},
    };
    for (const Case& c : cases) {
        const PurivoReport report("internal", false, c.report_hashes);
        EXPECT_EQ(PurivoReport::render_record(report.csv_row(c.entry)), c.row);
    }
}

TEST(CleanerReport, StreamsNewEntriesThenRewritesWhole) {
    const support::TempDir dir;
    const fs::path csv = dir.path() / "r.csv";
    support::write_file(csv, "old content\n");
    PurivoReport report("internal", false, false);
    ASSERT_TRUE(report.open_csv_stream(csv.string()).has_value());
    EXPECT_EQ(support::read_file(csv), "");

    report.add_entry(edit("/a", "SIG-1"));
    ASSERT_TRUE(report.stream_pending().has_value());
    // A second call with nothing new must not repeat the row for /a.
    ASSERT_TRUE(report.stream_pending().has_value());
    report.add_entry(edit("/b", "SIG-2"));
    report.add_entry(whole("/b", 6));
    ASSERT_TRUE(report.stream_pending().has_value());
    // The edit of /b was still pending when the whole-file entry arrived, so it was dropped before
    // being written.
    EXPECT_EQ(support::read_file(csv), "/a,0,0,SIG-1,\n/b,0,6,cld,\n");

    // Normalization over the whole run drops what a later file contradicts.
    report.add_entry(CleanupEntry::new_error("/a", 3, "read_failed"));
    // The row for /a is already in the file and streaming only appends, so removing it takes this
    // full rewrite.
    ASSERT_TRUE(report.write_csv(csv.string()).has_value());
    EXPECT_EQ(support::read_file(csv), "/b,0,6,cld,\n/a,3,,read_failed,\n");
    ASSERT_TRUE(report.stream_pending().has_value()) << "a closed stream writes nothing";
    EXPECT_EQ(support::read_file(csv), "/b,0,6,cld,\n/a,3,,read_failed,\n");
}

TEST(CleanerReport, CsvStreamRefusesPlantedLinks) {
    const support::TempDir dir;
    const fs::path victim = dir.path() / "victim";
    support::write_file(victim, "precious\n");
    const fs::path sym = dir.path() / "sym.csv";
    fs::create_symlink(victim, sym);
    const fs::path hard = dir.path() / "hard.csv";
    // A hard link is a regular file sharing the victim's data, so truncating it would empty the
    // victim too.
    fs::create_hard_link(victim, hard);
    // Another user's file, and a FIFO of theirs that someone reads, under the name.
    const fs::path theirs = dir.path() / "theirs.csv";
    support::write_file(theirs, "theirs\n");
    // Giving a file to another user needs root privileges, so under an ordinary account the test
    // stops here.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    const fs::path fifo = dir.path() / "fifo.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(::chown(fifo.c_str(), 65534, 65534), 0);
    // Opening a FIFO for writing without blocking fails when nobody reads it. With this reader in
    // place that cannot be the reason for the refusal. O_NONBLOCK lets this open return although
    // there is no writer.
    const utils::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    for (const fs::path& planted : {sym, hard, theirs, fifo}) {
        PurivoReport report("internal", false, false);
        const auto opened = report.open_csv_stream(planted.string());
        ASSERT_FALSE(opened.has_value()) << planted;
        EXPECT_EQ(opened.error().outermost(), "Failed to create CSV writer: \"" + planted.string() + "\"");
    }
    EXPECT_EQ(support::read_file(victim), "precious\n");
    EXPECT_EQ(support::read_file(theirs), "theirs\n");
    char byte = 0;
    // Zero means end of file: no data is waiting and no writer still holds the FIFO open. With a
    // writer left, the read would give -1.
    EXPECT_EQ(::read(reader.get(), &byte, 1), 0) << "nothing was written into the FIFO";
}

TEST(CleanerReport, ANewCsvStreamHasTheReportsModeAndAnOwnOneIsReused) {
    const support::TempDir dir;
    const fs::path fresh = dir.path() / "fresh.csv";
    // The mask is fixed so that the expected mode does not depend on the environment running the
    // test.
    const mode_t old_mask = ::umask(0022);
    {
        PurivoReport report("internal", false, false);
        ASSERT_TRUE(report.open_csv_stream(fresh.string()).has_value());
    }
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    support::write_file(fresh, "earlier run\n");
    PurivoReport again("internal", false, false);
    ASSERT_TRUE(again.open_csv_stream(fresh.string()).has_value());
    EXPECT_EQ(support::read_file(fresh), "");
}

TEST(CleanerReport, UnequalRowsFailTheFinalCsv) {
    const support::TempDir dir;
    PurivoReport report("internal", false, false);
    report.add_entry(edit("/a", "SIG"));
    CleanupEntry with_r = edit("/b", "SIG");
    // Zero still counts as set, so this row has six cells against five for /a. The final CSV is
    // then refused and no file is left behind.
    with_r.r = 0;
    report.add_entry(with_r);
    const fs::path csv = dir.path() / "r.csv";
    EXPECT_FALSE(report.write_csv(csv.string()).has_value());
    EXPECT_FALSE(fs::exists(csv));
    EXPECT_FALSE(report.write_json((dir.path() / "no" / "r.json").string(), 0).has_value());
}

// The kB figure is multiplied by 1024, so 2048 kB gives 2097152 bytes. A VmPeak line without a
// number is passed over for the next one, and text with no such line gives 0.
TEST(CleanerReport, PeakMemoryFromStatus) {
    EXPECT_EQ(purivo::report::peak_memory_from_status("Name:\tx\nVmPeak:\t  2048 kB\nVmSize:\t1 kB\n"), 2048u * 1024);
    EXPECT_EQ(purivo::report::peak_memory_from_status("VmPeak:\tabc kB\nVmPeak:\t5 kB\n"), 5u * 1024);
    EXPECT_EQ(purivo::report::peak_memory_from_status("VmSize:\t1 kB\n"), 0u);
    EXPECT_GT(purivo::report::peak_memory_bytes(), 0u);
}

}  // namespace purivo_report_test
