/*
 * Runs the account scan cache against real files and LevelDB stores in a temporary directory. A
 * scan is opened on a cache directory, asked about files, given either new verdicts or old records
 * to carry forward, and then finished, which turns what it wrote into the store the next scan
 * reads. Later blocks of a test therefore depend on earlier ones having finished. The tests pin
 * when a record may be reused: by digest, by file times without reading the content, and only for
 * the file it was written for. They also cover size caps, failures and values read ahead of the
 * checks.
 */
#include "quickmarkscan/quickmarkscan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include "quickmarkscan/key.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/digest.hpp"
#include "utils/hex.hpp"

namespace {

namespace fs = std::filesystem;
using quickmarkscan::ErrorKind;
using quickmarkscan::QuickmarkAccountScan;
using quickmarkscan::actions::ActionReason;
using quickmarkscan::config::LoadedSignatures;
using quickmarkscan::config::QuickmarkScanConfig;
using quickmarkscan::config::RescanMode;
using quickmarkscan::config::SignatureSet;
using quickmarkscan::record::QuickmarkScanRecord;
using quickmarkscan::record::RecordIdentity;
using quickmarkscan::record::Sha256;
using V = quickmarkscan::verdict::Verdict;

// The hash cap is 1 MiB (1 << 20 bytes), far above the files written here, so size plays no part
// unless a test lowers it. SIG-BAD is the one signature that counts as loaded.
QuickmarkScanConfig scan_config_for(const fs::path& dir, RescanMode mode = RescanMode::NONE) {
    QuickmarkScanConfig c;
    c.db_dir = dir;
    c.mode = mode;
    c.max_hash_size = 1 << 20;
    c.loaded_signatures = LoadedSignatures::lazy([] { return SignatureSet{"SIG-BAD"}; });
    return c;
}

// Turns the 64 hex digits into the 32 bytes a record stores. The decoded value is used unchecked
// because a hex digest is valid hex.
Sha256 sha_of(std::string_view content) {
    const auto bytes = utils::hex::decode(utils::sha256_hex(content));
    Sha256 d{};
    std::copy(bytes->begin(), bytes->end(), d.begin());
    return d;
}

struct stat stat_of(const fs::path& p) {
    // Starts zeroed, so a failed call returns zeros after reporting. EXPECT is used because
    // gtest's ASSERT macros need a function that returns void.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
}

std::uint64_t inode_of(const fs::path& p) { return static_cast<std::uint64_t>(stat_of(p).st_ino); }
// Whole seconds: two changes within one second look the same, which the fast-path tests below
// depend on.
std::uint64_t mtime_of(const fs::path& p) { return static_cast<std::uint64_t>(stat_of(p).st_mtime); }
std::int64_t ctime_of(const fs::path& p) { return static_cast<std::int64_t>(stat_of(p).st_ctime); }

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

QuickmarkAccountScan open_scan(const QuickmarkScanConfig& config) {
    auto scan = QuickmarkAccountScan::open(config);
    if (!scan) {
        // An ASSERT cannot leave a function that returns a value, and without a scan there is
        // nothing to return, so the failure is noted and the program stops.
        ADD_FAILURE() << scan.error().message;
        std::abort();
    }
    return std::move(*scan);
}

// A scan that carries `rec` forward for `file` and completes.
void store_record(const fs::path& dir, const fs::path& file, const QuickmarkScanRecord& rec) {
    auto scan = open_scan(scan_config_for(dir));
    // This form takes no inode, so the file must exist when the record is stored.
    ASSERT_TRUE(scan.preserve_cached(file.string(), rec).has_value());
    // finish() is called on an rvalue: it uses the scan up, and the object must not be used
    // afterwards.
    ASSERT_TRUE(std::move(scan).finish().has_value());
}

TEST(QuickmarkAccountScanTest, RecordsAreReusedByTheNextScan) {
    support::TempDir tmp;
    const fs::path dir = tmp.path() / "cache";
    const fs::path clean = tmp.path() / "clean.php";
    const fs::path bad = tmp.path() / "bad.php";
    support::write_file(clean, "<?php echo 1;");
    support::write_file(bad, "<?php eval($_GET[1]);");

    {
        support::LogCapture log("quickmarkscan=info");
        // The scans sit in blocks of their own so that one is gone before the next opens the same
        // directory; a second open scan on it would be refused.
        auto scan = open_scan(scan_config_for(dir));
        EXPECT_TRUE(log.has_message("QuickmarkScan initialized: db=\"" + dir.string() +
                                    "\", mode=NONE, has_current=false, has_recovered=false"))
            << log.lines();
        for (const auto& f : {clean, bad}) {
            const auto check = scan.check_file_with_meta(f.string(), inode_of(f), mtime_of(f), 20);
            ASSERT_TRUE(check.has_value()) << check.error().message;
            // With no earlier store there is nothing to reuse, so the file needs a scan and no
            // record comes back.
            EXPECT_TRUE(check->needs_scan);
            EXPECT_FALSE(check->record.has_value());
        }
        EXPECT_EQ(scan.stats().reasons.at(ActionReason::NoCachedRecord), 2u);
        ASSERT_TRUE(scan.record_result(clean.string(), V::RX_GOOD, sha_of("<?php echo 1;"), "", "").has_value());
        // The same text is passed as signature and as snippet; the next block reads both back from
        // the record.
        ASSERT_TRUE(scan.record_result(bad.string(), V::RX_MALWARE, sha_of("<?php eval($_GET[1]);"), "SIG-BAD",
                                       "SIG-BAD")
                        .has_value());
        const auto summary = std::move(scan).finish();
        ASSERT_TRUE(summary.has_value()) << summary.error().message;
        // The two checks that asked for a scan give rescanned, the two record_result calls give
        // writes. Lookups stay 0 because there was no store to look in.
        EXPECT_EQ(summary->rescanned, 2u);
        EXPECT_EQ(summary->skipped, 0u);
        EXPECT_EQ(summary->writes, 2u);
        EXPECT_EQ(summary->lookups, 0u);
    }
    {
        auto scan = open_scan(scan_config_for(dir));
        // Change time 0: hashed and compared, no fast path.
        const auto c = scan.check_file_with_meta(clean.string(), inode_of(clean), 0, 13);
        ASSERT_TRUE(c.has_value()) << c.error().message;
        EXPECT_FALSE(c->needs_scan);
        ASSERT_TRUE(c->record.has_value());
        EXPECT_EQ(c->record->verdict, V::RX_GOOD);
        const auto b = scan.check_file_with_meta(bad.string(), inode_of(bad), 0, 21);
        ASSERT_TRUE(b.has_value()) << b.error().message;
        // A malware verdict is reused as well: the digest is the same, SIG-BAD is still loaded and
        // the mode is NONE.
        EXPECT_FALSE(b->needs_scan);
        ASSERT_TRUE(b->record.has_value());
        EXPECT_EQ(b->record->signature_str(), "SIG-BAD");
        EXPECT_EQ(b->record->snippet, "SIG-BAD");
        // A reused record has to be written again into the store this scan is building; these two
        // calls are what the writes counter shows below.
        ASSERT_TRUE(scan.preserve_cached(clean.string(), *c->record).has_value());
        ASSERT_TRUE(scan.preserve_cached(bad.string(), *b->record).has_value());
        const auto summary = std::move(scan).finish();
        ASSERT_TRUE(summary.has_value());
        EXPECT_EQ(summary->skipped, 2u);
        EXPECT_EQ(summary->hits, 2u);
        EXPECT_EQ(summary->writes, 2u);
    }
    {
        // Rewrites the file under the same path, so its record is still found and the digest is
        // what differs.
        support::write_file(bad, "<?php eval($_POST[1]);");
        auto scan = open_scan(scan_config_for(dir, RescanMode::NONE));
        const auto b = scan.check_file_with_meta(bad.string(), inode_of(bad), 0, 22);
        ASSERT_TRUE(b.has_value());
        EXPECT_TRUE(b->needs_scan);
        EXPECT_TRUE(b->record.has_value());  // the old record comes along for the caller
        EXPECT_EQ(scan.stats().reasons.at(ActionReason::ContentChanged), 1u);
    }
}

TEST(QuickmarkAccountScanTest, FastPathTrustsTheRecordOnlyWhenNeitherTimeMoved) {
    support::TempDir tmp;
    const fs::path dir = tmp.path() / "cache";
    const fs::path file = tmp.path() / "f.php";
    support::write_file(file, "original");

    // Judged "later" than any change: the fast path decides on the record's own
    // digest, even though it no longer matches the content.
    QuickmarkScanRecord future;
    // The digest is left at its default, which does not match the content. A check that hashes the
    // file must therefore ask for a scan, and one that trusts the times must not.
    future.verdict = V::RX_GOOD;
    future.timestamp = static_cast<std::uint64_t>(now_seconds() + 1000);
    store_record(dir, file, future);
    {
        support::LogCapture log("quickmarkscan=debug");
        auto scan = open_scan(scan_config_for(dir));
        const auto fast = scan.check_file_with_meta(file.string(), inode_of(file), mtime_of(file), 8);
        ASSERT_TRUE(fast.has_value());
        EXPECT_FALSE(fast->needs_scan);
        EXPECT_TRUE(log.contains("QuickmarkScan check (fast-path, mtime-skip)")) << log.lines();
        // The same file in the same scan, but with a change time of 0, which rules the fast path
        // out. The digest is now compared and found different.
        const auto slow = scan.check_file_with_meta(file.string(), inode_of(file), 0, 8);
        ASSERT_TRUE(slow.has_value());
        EXPECT_TRUE(slow->needs_scan);
        EXPECT_EQ(scan.stats().reasons.at(ActionReason::ContentChanged), 1u);
    }

    // Changed in the second of the judgement: possibly after it, so the file is hashed.
    {
        const auto changed = static_cast<std::int64_t>(mtime_of(file));
        QuickmarkScanRecord same_second;
        same_second.verdict = V::RX_GOOD;
        // Uses the later of the two times, so neither lies after the judgement and one equals it.
        // Equality must be enough to refuse the fast path, since whole seconds cannot tell which
        // came first. The unset digest then makes the hashing visible as a needed scan.
        same_second.timestamp = static_cast<std::uint64_t>(std::max<std::int64_t>(changed, ctime_of(file)));
        store_record(dir, file, same_second);
        support::LogCapture log("quickmarkscan=debug");
        auto scan = open_scan(scan_config_for(dir));
        const auto check = scan.check_file_with_meta(file.string(), inode_of(file), mtime_of(file), 8);
        ASSERT_TRUE(check.has_value());
        EXPECT_TRUE(check->needs_scan);
        EXPECT_FALSE(log.contains("fast-path")) << log.lines();
    }

    // Judged 100 s ago with the right digest; then the content changes and its
    // modification time is set back before the judgement (touch -d). The inode
    // change time cannot be set back, so the file is hashed and rescanned.
    QuickmarkScanRecord past;
    past.verdict = V::RX_GOOD;
    past.sha256 = sha_of("original");
    past.timestamp = static_cast<std::uint64_t>(now_seconds() - 100);
    store_record(dir, file, past);
    support::write_file(file, "modified");
    // Access and modification time are both set to 200 seconds ago, before the judgement 100
    // seconds ago. Setting them also moves the inode change time to now, and that is what gives
    // the change away.
    const struct timespec times[2] = {{now_seconds() - 200, 0}, {now_seconds() - 200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    {
        support::LogCapture log("quickmarkscan=debug");
        auto scan = open_scan(scan_config_for(dir));
        const auto check = scan.check_file_with_meta(file.string(), inode_of(file), mtime_of(file), 8);
        ASSERT_TRUE(check.has_value()) << check.error().message;
        EXPECT_TRUE(check->needs_scan);
        // The stored digest is that of "original" and the file now holds "modified", so the hash
        // comparison reports changed content.
        EXPECT_EQ(scan.stats().reasons.at(ActionReason::ContentChanged), 1u);
        EXPECT_FALSE(log.contains("fast-path")) << log.lines();
        EXPECT_TRUE(log.contains("QuickmarkScan check (slow-path, hash-verified)"));
    }
}

// The caller's inode change time, read with the rest of the metadata, stands in for
// the file's own: the fast path then touches no file at all.
TEST(QuickmarkAccountScanTest, AGivenInodeChangeTimeDecidesTheFastPath) {
    support::TempDir tmp;
    const fs::path dir = tmp.path() / "cache";
    const fs::path file = tmp.path() / "f.php";
    support::write_file(file, "original");
    const std::uint64_t inode = inode_of(file);
    // All times in this test are relative to this second, so the cases do not depend on how fast
    // the test runs.
    const std::int64_t judged = now_seconds() - 100;
    QuickmarkScanRecord rec;
    rec.verdict = V::RX_GOOD;
    rec.sha256 = sha_of("other content");  // only a hash comparison would see it
    rec.timestamp = static_cast<std::uint64_t>(judged);
    // Carried forward under the given inode, for a path that no longer exists.
    {
        auto scan = open_scan(scan_config_for(dir));
        ASSERT_TRUE(scan.preserve_cached(file.string(), inode, rec).has_value());
        ASSERT_TRUE(std::move(scan).finish().has_value());
    }
    // With the file gone, a check that succeeds cannot have read it, and one that has to hash it
    // must fail.
    fs::remove(file);

    struct Case {
        const char* name;
        // The inode change time handed to the check.
        std::int64_t status_change;
        bool fast;
    };
    const std::vector<Case> cases = {
        {"changed before the judgement", judged - 10, true},
        {"changed in the second of the judgement", judged, false},
        {"changed after the judgement", judged + 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::LogCapture log("quickmarkscan=debug");
        auto scan = open_scan(scan_config_for(dir));
        // The modification time is 50 seconds before the judgement in all three cases, so the
        // change time passed last is what decides. For a judgement at 1000, a change at 990 takes
        // the fast path, while 1000 and 1010 do not.
        const auto check =
            scan.check_file_with_meta(file.string(), inode, static_cast<std::uint64_t>(judged - 50), 8, c.status_change);
        if (c.fast) {
            ASSERT_TRUE(check.has_value()) << check.error().message;
            EXPECT_FALSE(check->needs_scan);
            EXPECT_TRUE(log.contains("QuickmarkScan check (fast-path, mtime-skip)")) << log.lines();
        } else {
            // The file has to be hashed, and it is gone.
            EXPECT_FALSE(check.has_value());
            EXPECT_FALSE(log.contains("fast-path")) << log.lines();
        }
        // Not finished: the store of the first scan stays the current one.
    }
}

TEST(QuickmarkAccountScanTest, SizeCapsAndReadFailures) {
    support::TempDir tmp;
    const fs::path dir = tmp.path() / "cache";
    const fs::path small = tmp.path() / "small";
    const fs::path grown = tmp.path() / "grown";
    support::write_file(small, "0123456789");
    support::write_file(grown, std::string(40, 'g'));
    QuickmarkScanConfig config = scan_config_for(dir);
    // The small file has 10 bytes and the other 40, with the cap of 16 between them. The size
    // given to the check and the size on disk are then made to disagree in both directions.
    config.max_hash_size = 16;
    auto scan = open_scan(config);

    support::LogCapture log("quickmarkscan=debug");
    // Listed above the cap: never hashed.
    const auto big = scan.check_file_with_meta(small.string(), inode_of(small), 0, 100);
    ASSERT_TRUE(big.has_value());
    EXPECT_TRUE(big->needs_scan);
    EXPECT_TRUE(log.contains("QuickmarkScan check (size-skip, no hash)")) << log.lines();
    // Listed small, but bigger than the cap when hashed.
    const auto grew = scan.check_file_with_meta(grown.string(), inode_of(grown), 0, 10);
    ASSERT_TRUE(grew.has_value());
    EXPECT_TRUE(grew->needs_scan);
    EXPECT_TRUE(log.contains("QuickmarkScan check (grew past cap during hash, no record)"));
    EXPECT_TRUE(scan.stats().reasons.empty());  // neither is a counted decision

    const std::string gone = (tmp.path() / "gone").string();
    // The listed size of 1 is below the cap, so the check goes on to open the file and fails
    // there.
    const auto missing = scan.check_file_with_meta(gone, 5, 0, 1);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, ErrorKind::Io);
    // Storing a record ties it to the file's inode, and with the file gone there is none to read,
    // so both calls fail.
    EXPECT_FALSE(scan.record_result(gone, V::RX_GOOD, Sha256{}, "", "").has_value());
    EXPECT_FALSE(scan.preserve_cached(gone, QuickmarkScanRecord{}).has_value());
}

// Writes `value` under `key` into the completed store, as a file sharing the key
// would have left it.
void put_current(const fs::path& dir, std::int64_t key, const std::string& value) {
    // Opens the store directly, so no scan may hold it: LevelDB lets a database be opened once at
    // a time. The default options do not create a database, so a scan must have finished in this
    // directory before.
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), (dir / "current").string(), &raw).ok());
    // Takes ownership at once, so the store is closed on leaving the function and the next scan
    // can open it.
    std::unique_ptr<leveldb::DB> db(raw);
    ASSERT_TRUE(db->Put(leveldb::WriteOptions(), quickmarkscan::storage::key_bytes(key), value).ok());
}

TEST(QuickmarkAccountScanTest, RecordOfAnotherFileUnderTheSameKeyIsAMiss) {
    support::TempDir tmp;
    const fs::path dir = tmp.path() / "cache";
    const fs::path one = tmp.path() / "one.php";
    const fs::path two = tmp.path() / "two.php";
    support::write_file(one, "same content");
    support::write_file(two, "same content");
    {
        // Finishing this scan creates the store that put_current needs.
        auto scan = open_scan(scan_config_for(dir));
        ASSERT_TRUE(scan.record_result(one.string(), V::RX_GOOD, sha_of("same content"), "", "").has_value());
        ASSERT_TRUE(std::move(scan).finish().has_value());
    }
    // one.php's record under two.php's key: same digest, so without the identity
    // two.php would reuse one.php's verdict.
    QuickmarkScanRecord foreign;
    foreign.verdict = V::RX_GOOD;
    foreign.sha256 = sha_of("same content");
    // The identity names the path and inode a record was made for, which lets a lookup tell its
    // owner from another file with the same key.
    foreign.identity = RecordIdentity{quickmarkscan::key::path_hash(one.string()), inode_of(one)};
    const std::int64_t two_key = quickmarkscan::key::compute_key(two.string(), inode_of(two));
    put_current(dir, two_key, foreign.serialize());

    auto scan = open_scan(scan_config_for(dir));
    const auto check_two = scan.check_file_with_meta(two.string(), inode_of(two), 0, 12);
    ASSERT_TRUE(check_two.has_value());
    EXPECT_TRUE(check_two->needs_scan);
    EXPECT_FALSE(check_two->record.has_value());
    // The key keeps only inode mod 10^9: another inode, the same key, still a miss.
    const std::uint64_t other_inode = inode_of(one) + 1000000000u;
    ASSERT_EQ(quickmarkscan::key::compute_key(one.string(), other_inode),
              quickmarkscan::key::compute_key(one.string(), inode_of(one)));
    const auto check_other = scan.check_file_with_meta(one.string(), other_inode, 0, 12);
    ASSERT_TRUE(check_other.has_value());
    EXPECT_FALSE(check_other->record.has_value());
    // The file the record belongs to still finds it.
    const auto check_one = scan.check_file_with_meta(one.string(), inode_of(one), 0, 12);
    ASSERT_TRUE(check_one.has_value());
    EXPECT_FALSE(check_one->needs_scan);
    // Two misses: two.php under the foreign record, and one.php asked for with the other inode.
    EXPECT_EQ(scan.stats().reasons.at(ActionReason::NoCachedRecord), 2u);
    // Closes the stores so that put_current can open them again.
    ASSERT_TRUE(std::move(scan).finish().has_value());

    // A record of the plain form (no identity) is taken as it is.
    foreign.identity.reset();
    put_current(dir, two_key, foreign.serialize());
    auto legacy = open_scan(scan_config_for(dir));
    const auto check_legacy = legacy.check_file_with_meta(two.string(), inode_of(two), 0, 12);
    ASSERT_TRUE(check_legacy.has_value());
    EXPECT_FALSE(check_legacy->needs_scan);
}

TEST(QuickmarkAccountScanTest, OpenFailuresLeaveTheScanWithoutTheCache) {
    support::TempDir tmp;
    // A scan creates its own cache directory, as the other tests show, but not the parent above
    // it.
    const auto no_parent = QuickmarkAccountScan::open(scan_config_for(tmp.path() / "missing" / "cache"));
    ASSERT_FALSE(no_parent.has_value());
    EXPECT_EQ(no_parent.error().kind, ErrorKind::NotFound);

    // Must stay alive during the second open, since it is what keeps the directory busy.
    auto first = open_scan(scan_config_for(tmp.path() / "cache"));
    const auto second = QuickmarkAccountScan::open(scan_config_for(tmp.path() / "cache"));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, ErrorKind::Busy);
    // The refused open must not have harmed the scan that holds the cache.
    EXPECT_TRUE(std::move(first).finish().has_value());
}

}  // namespace

// A check on the stores' values read ahead answers as one that reads them itself.
TEST(QuickmarkAccountScanTest, ChecksOnValuesReadAheadAnswerAlike) {
    // The helpers above sit in an unnamed namespace, and their names can still be used here
    // because this is the same translation unit.
    support::TempDir tmp;
    const fs::path dir = tmp.path() / "cache";
    const fs::path one = tmp.path() / "one.php";
    const fs::path two = tmp.path() / "two.php";
    const fs::path fresh = tmp.path() / "fresh.php";
    support::write_file(one, "same content");
    support::write_file(two, "same content");
    support::write_file(fresh, "never judged");
    {
        auto scan = open_scan(scan_config_for(dir));
        ASSERT_TRUE(scan.record_result(one.string(), V::RX_GOOD, sha_of("same content"), "", "").has_value());
        ASSERT_TRUE(std::move(scan).finish().has_value());
    }
    QuickmarkScanRecord foreign;
    foreign.verdict = V::RX_GOOD;
    foreign.sha256 = sha_of("same content");
    foreign.identity = RecordIdentity{quickmarkscan::key::path_hash(one.string()), inode_of(one)};
    // Plants one.php's record under two.php's key, so that a lookup finds a value which it must
    // then reject.
    put_current(dir, quickmarkscan::key::compute_key(two.string(), inode_of(two)), foreign.serialize());
    QuickmarkScanRecord judged_later;
    judged_later.verdict = V::RX_MALWARE;
    // Dated 1000 seconds ahead, so the file's times lie before the judgement and the fast path
    // applies. The default digest would not survive a hash comparison.
    judged_later.timestamp = static_cast<std::uint64_t>(now_seconds() + 1000);
    judged_later.identity = RecordIdentity{quickmarkscan::key::path_hash(fresh.string()), inode_of(fresh)};
    put_current(dir, quickmarkscan::key::compute_key(fresh.string(), inode_of(fresh)), judged_later.serialize());

    struct Case {
        fs::path file;
        std::uint64_t inode;
        std::uint64_t latest;
    };
    // The order matters: results are matched to the cases by index, and so is the list of expected
    // hashes below.
    const std::vector<Case> cases{
        {one, inode_of(one), 0},                                  // hashed: the record holds
        {two, inode_of(two), 0},                                  // another file's record: a miss
        {one, inode_of(one) + 1000000000u, 0},                    // same key, another inode
        {fresh, inode_of(fresh), mtime_of(fresh)},                // fast path
        {tmp.path() / "gone.php", 12345, mtime_of(fresh)},        // no record, no file
    };
    auto scan = open_scan(scan_config_for(dir));
    // Read together, in one pass over the stores, the values are those read one by one.
    std::vector<std::string> paths;
    // Filled completely before file references are built from it, so its strings do not move while
    // those are in use.
    for (const auto& c : cases) paths.push_back(c.file.string());
    // Given the check's arguments, the files the check would hash are hashed ahead too.
    std::vector<quickmarkscan::FileRef> files;
    std::vector<quickmarkscan::FileRef> checked;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Without check arguments just the stores' values are read, and no file is hashed.
        files.push_back({paths[i], cases[i].inode, std::nullopt});
        // The size 12 is the length of both "same content" and "never judged", well below the cap.
        checked.push_back({paths[i], cases[i].inode, quickmarkscan::FileRef::Check{cases[i].latest, 12, std::nullopt}});
        // With the inode change time too, as a scan gives it.
        checked.back().check->status_change = ::access(paths[i].c_str(), F_OK) == 0 ? ctime_of(cases[i].file) : 0;
    }
    // Sized beforehand, as read_ahead fills in one result per file at the same index.
    std::vector<quickmarkscan::ReadAhead> together(files.size());
    std::vector<quickmarkscan::ReadAhead> hashed(files.size());
    scan.read_ahead(files, together);
    scan.read_ahead(checked, hashed);
    // fresh.php is the exception because the fast path needs no digest. Files without a usable
    // record are hashed ahead too, and gone.php has an entry although there is nothing to read, so
    // an entry alone does not mean that hashing succeeded.
    const std::vector<bool> hashed_ahead{true, true, true, false, true};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Reading one file by itself is the reference; both batches must give the same key and the
        // same raw values from the two stores.
        const auto alone = scan.read_ahead(paths[i], cases[i].inode);
        for (const auto* ahead : {&together[i], &hashed[i]}) {
            EXPECT_EQ(ahead->key, alone.key) << paths[i];
            EXPECT_EQ(ahead->values.recovered, alone.values.recovered) << paths[i];
            EXPECT_EQ(ahead->values.current, alone.values.current) << paths[i];
        }
        EXPECT_FALSE(together[i].content.has_value()) << paths[i];
        EXPECT_EQ(hashed[i].content.has_value(), hashed_ahead[i]) << paths[i];
        const auto& c = cases[i];
        const auto status_change = checked[i].check->status_change;
        const auto plain = scan.check_file_with_meta(paths[i], c.inode, c.latest, 12, status_change);
        // Same arguments as the plain check, plus the values and digest read ahead, which must not
        // change the answer.
        const auto read = scan.check_file_with_meta(paths[i], c.inode, c.latest, 12, status_change, &hashed[i]);
        ASSERT_EQ(plain.has_value(), read.has_value()) << paths[i];
        if (!plain) {
            // gone.php fails both ways, and with the same message.
            EXPECT_EQ(plain.error().message, read.error().message);
            continue;
        }
        EXPECT_EQ(plain->needs_scan, read->needs_scan) << paths[i];
        EXPECT_EQ(plain->record, read->record) << paths[i];
    }
    // A second round with values read one at a time and no digest among them, so the check has to
    // hash for itself. No inode change time is given either, which leaves the check to find it.
    for (const auto& c : cases) {
        const auto ahead = scan.read_ahead(c.file.string(), c.inode);
        EXPECT_EQ(ahead.key, quickmarkscan::key::compute_key(c.file.string(), c.inode));
        const auto plain = scan.check_file_with_meta(c.file.string(), c.inode, c.latest, 12);
        const auto read = scan.check_file_with_meta(c.file.string(), c.inode, c.latest, 12, std::nullopt, &ahead);
        ASSERT_EQ(plain.has_value(), read.has_value()) << c.file;
        if (!plain) continue;
        EXPECT_EQ(plain->needs_scan, read->needs_scan) << c.file;
        EXPECT_EQ(plain->record, read->record) << c.file;
    }
    // Two cases miss, two.php and the other inode, and each is checked four times: twice in either
    // loop. gone.php is not among these, because its check fails before a decision is counted.
    EXPECT_EQ(scan.stats().reasons.at(ActionReason::NoCachedRecord), 8u);
    const auto summary = std::move(scan).finish();
    ASSERT_TRUE(summary.has_value());
    // one.php and fresh.php, four checks each.
    EXPECT_EQ(summary->hits, 8u);
    // Three cases of four checks each, since gone.php counts as a miss in the lookup. Hits and
    // misses add up to 20, the number of checks, so reading ahead is not counted as a lookup of
    // its own.
    EXPECT_EQ(summary->misses, 12u);
}
