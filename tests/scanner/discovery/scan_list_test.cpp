/*
 * Checks the list of paths waiting to be scanned, which stays in memory up to a byte budget and
 * then moves to a nameless file on disk. Paths are pushed, into_batches turns the list into an
 * iterator, and the batches give back the paths from the file first and then those still in
 * memory. The tests cover how the budget and the spill directory are chosen, what stays in memory
 * when a path or a directory does not suit the file, and what is reported when writing or reading
 * fails. Several of them need a disk-backed temporary directory with enough room and are skipped
 * without one.
 */
#include "scanner/discovery/scan_list.hpp"

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using scanner::scan_list::DEFAULT_MEM_BUDGET;
using scanner::scan_list::fs_facts;
using scanner::scan_list::FsKind;
using scanner::scan_list::ScanList;
using scanner::scan_list::ScanListBatches;
using scanner::scan_list::UNLIMITED_PROCESS_BUDGET;

// Capturing down to trace level lets a test claim that nothing at all was logged.
constexpr std::string_view LOG_FILTER = "scanner::scan_list=trace";

// The budget goes in as text, the way the environment variable supplies it. With no process budget
// to cap it, the list gets exactly this number.
ScanList make_list(std::vector<fs::path> dirs, std::uint64_t budget) {
    return ScanList::create(std::move(dirs), UNLIMITED_PROCESS_BUDGET, std::to_string(budget));
}

// Every path the batches hand out, checking that each batch but the last is full.
std::vector<std::string> drain(ScanListBatches& batches, std::uint64_t batch_size) {
    // A batch size of zero is expected to behave as one; otherwise no batch could hold a path.
    const std::uint64_t limit = batch_size == 0 ? 1 : batch_size;
    std::vector<std::string> all;
    bool short_seen = false;
    while (auto batch = batches.next()) {
        // Set by the previous round: once a batch has come out short, another one after it is an
        // error. With five paths and a size of two, the batches must be 2, 2 and 1.
        EXPECT_FALSE(short_seen) << "a short batch came before the last one";
        EXPECT_FALSE(batch->empty());
        EXPECT_LE(batch->size(), limit);
        short_seen = batch->size() < limit;
        for (auto& p : *batch) all.push_back(std::move(p));
    }
    EXPECT_FALSE(batches.next().has_value()) << "the iterator must stay ended";
    return all;
}

// Uses up the list, so checks on its fields have to come before this call. If the conversion
// fails, the empty result makes the caller's comparison fail as well.
std::vector<std::string> read_back(ScanList list, std::uint64_t batch_size) {
    auto batches = std::move(list).into_batches(batch_size);
    if (!batches) {
        ADD_FAILURE() << batches.error().to_string();
        return {};
    }
    auto all = drain(*batches, batch_size);
    // Asked only after draining, because a read error shows up while batches are being fetched.
    EXPECT_EQ(batches->failure(), std::nullopt);
    return all;
}

// Whether the spill may use `dir`: disk-backed with 1 GiB free.
bool spill_can_use(const fs::path& dir) {
    const auto facts = fs_facts(dir);
    return facts.kind == FsKind::DiskBacked &&
           facts.free_bytes >= scanner::scan_list::MIN_FREE_TO_START;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave the helper and let the test run on.
#define REQUIRE_DISK_DIR(dir) \
    if (!spill_can_use(dir)) GTEST_SKIP() << (dir) << " is not disk-backed with 1 GiB free"

std::size_t entries_in(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

TEST(ScanListMemBudget, ReadsTheEnvironment) {
    struct Case {
        const char* label;
        std::optional<std::string> value;
        std::uint64_t expected;
    };
    // The largest value is 2^64 - 1 and must be accepted, while one more must not wrap round to 0,
    // which would make every list spill at once. Anything that is not wholly a number after
    // trimming gives the default, not the digits read so far.
    const std::vector<Case> cases = {
        {"unset", std::nullopt, DEFAULT_MEM_BUDGET},
        {"spaces around", " 1024 ", 1024},
        {"plus sign", "+5", 5},
        {"zero", "0", 0},
        {"unicode white space", "\u00a07\u3000", 7},
        {"largest", "18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"minus sign", "-5", DEFAULT_MEM_BUDGET},
        {"lone plus", "+", DEFAULT_MEM_BUDGET},
        {"suffix", "12k", DEFAULT_MEM_BUDGET},
        {"21 digits", "123456789012345678901", DEFAULT_MEM_BUDGET},
        {"overflow by one", "18446744073709551616", DEFAULT_MEM_BUDGET},
        {"empty", "", DEFAULT_MEM_BUDGET},
        {"blank", "  \t", DEFAULT_MEM_BUDGET},
        {"inner space", "1 024", DEFAULT_MEM_BUDGET},
        {"not UTF-8", "12\xff", DEFAULT_MEM_BUDGET},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(scanner::scan_list::mem_budget(c.value), c.expected);
        EXPECT_EQ(ScanList::create({}, UNLIMITED_PROCESS_BUDGET, c.value).budget, c.expected);
    }
}

TEST(ScanListMemBudget, NeverMoreThanAQuarterOfTheProcessBudget) {
    struct Case {
        const char* label;
        std::uint64_t process_budget;
        std::optional<std::string> variable;
        std::uint64_t expected;
    };
    constexpr std::uint64_t MiB = 1ULL << 20;
    // The result is the smaller of the variable (or the default) and a quarter of the process
    // budget. For 64 MiB the cap is 16 MiB, so a variable of 1 GiB still gives 16 MiB and one of
    // 1024 bytes is kept. A process budget of 3 bytes gives 3 / 4 = 0 in integer division, which
    // is valid and means spilling from the first path.
    const std::vector<Case> cases = {
        {"--memory 64M", 64 * MiB, std::nullopt, 16 * MiB},
        {"--memory 1G keeps the default", 1024 * MiB, std::nullopt, DEFAULT_MEM_BUDGET},
        {"no process budget", UNLIMITED_PROCESS_BUDGET, std::nullopt, DEFAULT_MEM_BUDGET},
        {"no process budget, the variable sets it", UNLIMITED_PROCESS_BUDGET, "1073741824", 1024 * MiB},
        {"the variable lowers it", 64 * MiB, "1024", 1024},
        {"the variable cannot raise it", 64 * MiB, "1073741824", 16 * MiB},
        {"a malformed variable is the default, still capped", 64 * MiB, "12k", 16 * MiB},
        {"a budget of a few bytes", 3, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(scanner::scan_list::mem_budget(c.variable, c.process_budget), c.expected);
        EXPECT_EQ(ScanList::create({}, c.process_budget, c.variable).budget, c.expected);
    }
}

TEST(ScanListSpill, ASmallProcessBudgetSpillsEarly) {
    support::TempDir dir;
    REQUIRE_DISK_DIR(dir.path());
    support::LogCapture log(LOG_FILTER);
    // Room for a few paths in memory: a quarter of 4 KiB.
    auto list = ScanList::create({dir.path()}, 4096, std::nullopt);
    ASSERT_EQ(list.budget, 1024u);
    std::vector<std::string> input;
    // Each path has at least 28 characters, so a hundred of them take more than 2800 bytes and
    // must cross the 1024-byte budget on the way.
    for (int i = 0; i < 100; ++i) input.push_back(fmt::format("/srv/www/site/dir{}/file{}.php", i % 7, i));
    for (const auto& p : input) list.push(p);
    ASSERT_TRUE(list.writer.has_value());
    // Paths held in memory when the budget is crossed move to the file too, ahead of later ones,
    // so the count covers the whole input.
    EXPECT_EQ(list.spilled, input.size());
    EXPECT_TRUE(list.paths.empty());
    EXPECT_TRUE(log.contains("INFO scanner::scan_list: Scan list exceeded the 0 MiB in-memory budget at "))
        << log.lines();
    EXPECT_EQ(read_back(std::move(list), 30), input);
}

TEST(ScanListFsFacts, KindsAndFailures) {
    // The second path has a NUL byte after "/tmp". Handed to the system as a C string it would be
    // cut there and describe /tmp, so it must be refused instead.
    for (const fs::path& bad : {fs::path("/no/such/dir/anywhere"), fs::path("/tmp\0x"s)}) {
        SCOPED_TRACE(bad.native());
        const auto facts = fs_facts(bad);
        EXPECT_EQ(facts.kind, FsKind::Unknown);
        EXPECT_EQ(facts.free_bytes, 0u);
    }
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    EXPECT_EQ(fs_facts("/dev/shm").kind, FsKind::MemoryBacked);
}

TEST(ScanListSpillDirs, ParentsThenTempDirWithoutRepeats) {
    struct Case {
        const char* label;
        std::optional<std::string> json, csv, cache, tmpdir;
        std::vector<std::string> expected;
    };
    // The order is the parent of the JSON report, of the CSV report and of the cache, then the
    // temporary directory itself, with /tmp when that is unset or empty. In the third row all four
    // come down to "/r", so one entry is left. A bare file name, "/" and an empty string add
    // nothing.
    const std::vector<Case> cases = {
        {"nothing configured", {}, {}, {}, std::nullopt, {"/tmp"}},
        {"all distinct", "/r/out.json", "/c/out.csv", "/var/cache/q", "/scratch",
         {"/r", "/c", "/var/cache", "/scratch"}},
        {"same parent once", "/r/a.json", "/r/b.csv", "/r//x", "/r/", {"/r"}},
        {"trailing slash and dot components", {}, {}, "/var/cache/q/.", "/var/./cache",
         {"/var/cache"}},
        {"bare names and root have no parent", "report.json", "/", "", std::nullopt, {"/tmp"}},
        {"relative parent", "out/report.json", {}, {}, "", {"out", "/tmp"}},
        {"raw bytes kept", "/d\xff\n/r.json", {}, {}, "/tmp", {"/d\xff\n", "/tmp"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto dirs = scanner::scan_list_spill_dirs(c.json, c.csv, c.cache, c.tmpdir);
        std::vector<std::string> got;
        // Compared as raw strings, since path equality treats "/r//x" and "/r/x" as the same and
        // would hide a spelling that was not tidied.
        for (const auto& d : dirs) got.push_back(d.native());
        EXPECT_EQ(got, c.expected);
    }
}

TEST(ScanListSpill, ZeroBudgetSpillsOnTheFirstPushToAnAnonymousFile) {
    support::TempDir dir;
    REQUIRE_DISK_DIR(dir.path());
    support::LogCapture log(LOG_FILTER);
    // With a budget of zero even one path is too many, so the file is opened during the first
    // push.
    auto list = make_list({dir.path()}, 0);
    list.push("first");
    EXPECT_TRUE(list.writer.has_value());
    EXPECT_EQ(list.spill_dir, dir.path());
    EXPECT_EQ(list.spilled, 1u);
    EXPECT_TRUE(list.paths.empty());
    EXPECT_EQ(list.mem_bytes, 0u);
    EXPECT_EQ(list.last_spilled, "first");
    EXPECT_TRUE(log.has_message(fmt::format(
        "Scan list exceeded the 0 MiB in-memory budget at 1 paths; spilled to an anonymous file "
        "under {} (QTK-54195)",
        utils::quoted(dir.path().native()))))
        << log.lines();
    // Neither the probe nor the spill file keeps a name.
    EXPECT_EQ(entries_in(dir.path()), 0u);
    list.push("second");
    EXPECT_EQ(read_back(std::move(list), 10), (std::vector<std::string>{"first", "second"}));
}

TEST(ScanListSpill, ReadBackMatchesTheInMemoryListForEveryBatchSize) {
    support::TempDir dir;
    REQUIRE_DISK_DIR(dir.path());
    // Records in the file end with a NUL byte, so newlines, tabs, bytes that are not UTF-8 and
    // even an empty path must survive the round trip. The 300 KiB path checks that length is no
    // obstacle either.
    std::vector<std::string> input = {"/srv/www/index.php", "line\nbreak", "\xff\xfe\x80 not utf-8", "",
                                      std::string(300 * 1024, 'L'), "tab\there"};
    for (int i = 0; i < 20000; ++i) input.push_back(fmt::format("/srv/www/dir{}/file{}.php", i % 97, i));
    input.push_back("last");

    // Skipped candidates first: a plain file, a missing directory, tmpfs.
    support::write_file(dir.path() / "plain", "x");
    const fs::path spill_home = dir.path() / "spill";
    fs::create_directory(spill_home);
    const std::vector<fs::path> candidates = {dir.path() / "plain", dir.path() / "missing", "/dev/shm",
                                              spill_home};

    // Zero must act as one, and the largest value must give a single batch without overflowing or
    // reserving room for that many paths.
    for (const std::uint64_t batch_size :
         {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{5000},
          std::numeric_limits<std::uint64_t>::max()}) {
        SCOPED_TRACE(batch_size);
        // The small budget sends everything through the file and the default keeps everything in
        // memory; both must return the same sequence.
        for (const std::uint64_t budget : {std::uint64_t{1000}, DEFAULT_MEM_BUDGET}) {
            SCOPED_TRACE(budget);
            auto list = make_list(candidates, budget);
            for (const auto& p : input) list.push(p);
            EXPECT_EQ(list.pushed, input.size());
            if (budget == DEFAULT_MEM_BUDGET) {
                EXPECT_FALSE(list.writer.has_value());
            } else {
                ASSERT_TRUE(list.writer.has_value());
                // The three candidates before this one are passed over in turn: not a directory,
                // not there, and held in memory, where spilling would free nothing.
                EXPECT_EQ(list.spill_dir, spill_home);
                EXPECT_EQ(list.spilled, input.size());
                EXPECT_EQ(list.last_spilled, "last");
            }
            EXPECT_EQ(read_back(std::move(list), batch_size), input);
        }
    }
}

TEST(ScanListSpill, PathsWithANulByteStayInMemory) {
    support::TempDir dir;
    REQUIRE_DISK_DIR(dir.path());
    auto list = make_list({dir.path()}, 0);
    // A path containing the record terminator would read back as two paths, so it is held in
    // memory. The file is opened all the same, because the budget was exceeded.
    list.push("held\0back"s);  // present when spilling starts
    ASSERT_TRUE(list.writer.has_value());
    list.push("a");
    list.push("also\0held"s);  // arrives while spilling
    list.push("b");
    EXPECT_EQ(list.spilled, 2u);
    // Held paths come after those from the file, so push order is given up here. With a size of
    // three the first batch is a, b and the first held path, which shows that a batch is filled
    // across the change from file to memory.
    EXPECT_EQ(read_back(std::move(list), 3),
              (std::vector<std::string>{"a", "b", "held\0back"s, "also\0held"s}));
}

TEST(ScanListSpill, OnlyMemoryBackedOrUnusableCandidatesKeepEverythingInMemory) {
    if (fs_facts("/dev/shm").kind != FsKind::MemoryBacked) GTEST_SKIP() << "/dev/shm is not tmpfs";
    support::TempDir dir;
    support::LogCapture log(LOG_FILTER);
    const std::vector<fs::path> candidates = {"/dev/shm", dir.path() / "missing"};
    auto list = make_list(candidates, 10);
    std::vector<std::string> input;
    for (int i = 0; i < 50; ++i) input.push_back(fmt::format("/p/{}", i));
    for (const auto& p : input) list.push(p);
    EXPECT_FALSE(list.writer.has_value());
    // Once no directory will do, this flag stops further attempts; without it the later pushes
    // would search again and repeat the warning that is counted below.
    EXPECT_TRUE(list.spill_off);
    const std::string warning = fmt::format(
        "Scan list exceeded 0 MiB in memory and no writable, disk-backed spill directory with room "
        "is available (tried [\"/dev/shm\", {}]); continuing in memory",
        utils::quoted((dir.path() / "missing").native()));
    EXPECT_TRUE(log.has_message(warning)) << log.lines();
    EXPECT_EQ(log.count("no writable, disk-backed spill directory"), 1u);
    EXPECT_EQ(read_back(std::move(list), 8), input);
}

TEST(ScanListSpill, PushingAfterSpillingStoppedKeepsPushOrder) {
    support::TempDir dir;
    REQUIRE_DISK_DIR(dir.path());
    // Forty lies between the size of one such path, 27 bytes, and that of two, 54, so the second
    // push is the one that spills.
    auto list = make_list({dir.path()}, 40);
    list.push("one");  // 27 bytes: stays in memory
    list.push("two");  // over the budget: both spilled
    ASSERT_TRUE(list.writer.has_value());
    list.push("three");
    // Set by hand because a disk running low is hard to arrange. Later paths must stay in memory
    // for good: if writing resumed, they would be read back before "four" and "five".
    list.spill_off = true;  // as after the low-space check or a write failure
    list.push("four");
    list.push("five");
    EXPECT_EQ(list.spilled, 3u);
    EXPECT_EQ(list.paths, (std::vector<std::string>{"four", "five"}));
    EXPECT_EQ(read_back(std::move(list), 2),
              (std::vector<std::string>{"one", "two", "three", "four", "five"}));
}

TEST(ScanListSpill, WriteFailuresFallBackToMemoryAndFailTheFlush) {
    support::TempDir dir;
    REQUIRE_DISK_DIR(dir.path());
    utils::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    if (!full) GTEST_SKIP() << "no /dev/full";
    support::LogCapture log(LOG_FILTER);
    auto list = make_list({dir.path()}, 0);
    list.push("spilled");
    ASSERT_TRUE(list.writer.has_value());
    // Writes to /dev/full fail with "No space left on device", which stands in for a disk that
    // fills up after spilling has begun.
    list.writer->fd = std::move(full);  // every later write runs out of space

    const std::string big(300 * 1024, 'B');  // too big to buffer: written at once
    list.push(big);
    EXPECT_TRUE(list.spill_off);
    // The path whose write failed is not counted as spilled and is kept in memory, so it is not
    // lost.
    EXPECT_EQ(list.spilled, 1u);
    EXPECT_EQ(list.paths, (std::vector<std::string>{big}));
    EXPECT_TRUE(log.has_message(
        "Scan-list spill write failed after 1 paths (No space left on device (os error 28)); the "
        "remaining paths stay in memory"))
        << log.lines();

    // Conversion has to flush what the writer still holds, and that fails too. The caller gets an
    // error instead of batches that silently lack the first path.
    auto batches = std::move(list).into_batches(10);
    ASSERT_FALSE(batches.has_value());
    EXPECT_EQ(batches.error().to_string(),
              "flushing the scan-list spill file: No space left on device (os error 28)");
}

TEST(ScanListBatchesReadBack, DamagedSpillFilesYieldTheRecordsBeforeTheDamage) {
    struct Case {
        const char* label;
        std::string content;
        // How many paths the file is said to hold. Reading stops at this count and not at the end
        // of the file, which is how both missing records and extra bytes can be told apart.
        std::uint64_t records;
        bool write_only;  // makes every read fail
        std::vector<std::string> expected;
        std::optional<std::string> failure;
    };
    // In the truncated row three records are promised; a and b are read, and "tail" has no NUL
    // after it, so it is reported as 4 bytes and not handed out as a path. With five promised and
    // two present, 5 - 2 = 3 are reported missing. In every row the in-memory paths m1 and m2
    // still follow, since damage to the file does not affect them.
    const std::vector<Case> cases = {
        {"intact", "a\0b\0"s, 2, false, {"a", "b", "m1", "m2"}, std::nullopt},
        {"bytes after the last record are not read", "a\0b\0junk"s, 2, false, {"a", "b", "m1", "m2"},
         std::nullopt},
        {"empty records", "\0\0"s, 2, false, {"", "", "m1", "m2"}, std::nullopt},
        {"truncated final record", "a\0b\0tail"s, 3, false, {"a", "b", "m1", "m2"},
         "the scan-list spill file could not be read with 1 record(s) left (truncated final record "
         "of 4 byte(s)); those files were never scanned"},
        {"three records short", "a\0b\0"s, 5, false, {"a", "b", "m1", "m2"},
         "the scan-list spill file ended 3 record(s) early; those files were never scanned"},
        {"empty file", "", 2, false, {"m1", "m2"},
         "the scan-list spill file ended 2 record(s) early; those files were never scanned"},
        {"read error", "a\0"s, 1, true, {"m1", "m2"},
         "the scan-list spill file could not be read with 1 record(s) left (Bad file descriptor (os "
         "error 9)); those files were never scanned"},
    };
    support::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path file = dir.path() / "spill";
        support::write_file(file, c.content);
        // Reading from a descriptor opened only for writing fails with EBADF, error 9, so a read
        // error can be produced without a faulty disk.
        utils::UniqueFd fd(::open(file.c_str(), (c.write_only ? O_WRONLY : O_RDONLY) | O_CLOEXEC));
        ASSERT_TRUE(fd);
        // Made anew for each row, so that the count of warnings does not include those of earlier
        // rows.
        support::LogCapture log(LOG_FILTER);
        auto batches = ScanListBatches::from_spill_file(std::move(fd), c.records, {"m1", "m2"}, 3);
        // Must come before the failure check, as the damage is found only when reading reaches it.
        EXPECT_EQ(drain(batches, 3), c.expected);
        EXPECT_EQ(batches.failure(), c.failure);
        if (c.failure) {
            EXPECT_TRUE(log.has_message(*c.failure)) << log.lines();
            EXPECT_EQ(log.count("WARN"), 1u) << log.lines();
        } else {
            EXPECT_TRUE(log.lines().empty()) << log.lines();
        }
    }
}

}  // namespace
