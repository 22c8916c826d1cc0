#include "quickmarkscan/storage.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quickmarkscan::ErrorKind;
using quickmarkscan::config::QuickmarkScanConfig;
using quickmarkscan::record::QuickmarkScanRecord;
using quickmarkscan::record::RecordIdentity;
using quickmarkscan::storage::leveldb_record_count;
using quickmarkscan::storage::QuickmarkScanStorage;
using quickmarkscan::storage::StorageCounters;
using quickmarkscan::storage::validate_db_path;
using V = quickmarkscan::verdict::Verdict;

QuickmarkScanConfig config_for(const fs::path& dir) {
    QuickmarkScanConfig c;
    c.db_dir = dir;
    c.max_hash_size = 1 << 20;
    return c;
}

QuickmarkScanRecord record_named(std::string snippet) {
    QuickmarkScanRecord r;
    r.timestamp = 1700000000;
    r.verdict = V::RX_GOOD;
    r.snippet = std::move(snippet);
    return r;
}

std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Bytes in the write-ahead logs of the store at `store`.
std::uintmax_t store_log_bytes(const fs::path& store) {
    std::uintmax_t bytes = 0;
    for (const auto& e : fs::directory_iterator(store)) {
        if (e.path().extension() == ".log") bytes += e.file_size();
    }
    return bytes;
}

// Runs a scan that writes `count` records (keys 1..count, snippet `tag`) and is
// interrupted (no finish), or finishes when `complete`.
void run_scan(const fs::path& dir, int count, const std::string& tag, bool complete) {
    auto s = QuickmarkScanStorage::open(config_for(dir));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    for (int k = 1; k <= count; ++k) ASSERT_TRUE(s->put(k, record_named(tag)).has_value());
    if (complete) {
        ASSERT_TRUE(std::move(*s).finish().has_value());
    }
}

// Writes a raw value straight into a store, as a damaged or foreign writer would.
void put_raw(const fs::path& store, std::int64_t key, const std::string& value) {
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(options, store.string(), &raw).ok());
    std::unique_ptr<leveldb::DB> db(raw);
    ASSERT_TRUE(db->Put(leveldb::WriteOptions(), quickmarkscan::storage::key_bytes(key), value).ok());
}

TEST(StorageTest, FirstUseCreatesTheLayoutAndFinishLeavesCurrent) {
    support::TempDir tmp;
    const fs::path dir = tmp.path() / "cache";
    ASSERT_TRUE(validate_db_path(dir).has_value());
    support::LogCapture log("quickmarkscan=debug");
    auto s = QuickmarkScanStorage::open(config_for(dir));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_TRUE(log.has_message("No existing QuickmarkScan database, starting fresh")) << log.lines();

    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(support::read_file(dir / "version.txt"), "1.0");
    EXPECT_TRUE(fs::is_directory(dir / "new"));
    EXPECT_FALSE(s->get_old(1).has_value());
    EXPECT_EQ(s->counters().lookups, 0u);  // nothing to look in: not counted

    ASSERT_TRUE(s->put(1, record_named("first")).has_value());
    ASSERT_TRUE(s->put(1, record_named("second")).has_value());  // the later value wins
    const auto counters = std::move(*s).finish();
    ASSERT_TRUE(counters.has_value()) << counters.error().message;
    EXPECT_EQ(counters->writes, 2u);
    EXPECT_EQ(entries(dir), (std::set<std::string>{"version.txt", "current"}));
    EXPECT_EQ(leveldb_record_count(dir / "current"), 1u);
    EXPECT_TRUE(log.contains("QuickmarkScan database updated: 2 writes, 0 hits, 0 misses"));
}

TEST(StorageTest, ReopenedStoreServesTheLastCompletedScan) {
    support::TempDir tmp;
    const fs::path dir = tmp.path() / "cache";
    run_scan(dir, 3, "one", true);

    auto s = QuickmarkScanStorage::open(config_for(dir));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_TRUE(s->has_current());
    EXPECT_FALSE(s->has_recovered());
    const auto hit = s->get_old(2);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->snippet, "one");
    EXPECT_FALSE(s->get_old(99).has_value());
    // Records of this scan are written to new/ only and never read back during it.
    ASSERT_TRUE(s->put(50, record_named("two")).has_value());
    EXPECT_FALSE(s->get_old(50).has_value());
    EXPECT_EQ(s->counters(), (StorageCounters{3, 1, 1, 2, 0}));

    ASSERT_TRUE(std::move(*s).finish().has_value());
    // The next scan sees only what this one wrote.
    auto next = QuickmarkScanStorage::open(config_for(dir));
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(next->get_old(2).has_value());
    ASSERT_TRUE(next->get_old(50).has_value());
}

TEST(StorageTest, LeftoverNewStoreIsPromotedOrDiscarded) {
    struct Case {
        std::string name;
        int recovered;  // records of an earlier leftover already promoted; 0: none
        int leftover;
        std::string expected_source;  // whose records recovered/ holds
    };
    const std::vector<Case> cases = {
        {"leftover, no recovered", 0, 10, "leftover"},
        {"fewer than recovered", 10, 5, "recovered"},
        {"as many as recovered", 10, 10, "leftover"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir tmp;
        const fs::path dir = tmp.path() / "cache";
        run_scan(dir, 2, "current", true);
        if (c.recovered > 0) run_scan(dir, c.recovered, "recovered", false);
        // The open of this scan turns the earlier leftover into recovered/.
        run_scan(dir, c.leftover, "leftover", false);
        if (c.recovered > 0) {
            ASSERT_EQ(leveldb_record_count(dir / "recovered"), static_cast<std::uint64_t>(c.recovered));
        }

        auto s = QuickmarkScanStorage::open(config_for(dir));
        ASSERT_TRUE(s.has_value()) << s.error().message;
        EXPECT_TRUE(s->has_recovered());
        // Recovered is read before current.
        const auto rec = s->get_old(1);
        ASSERT_TRUE(rec.has_value());
        EXPECT_EQ(rec->snippet, c.expected_source);
        EXPECT_EQ(s->counters().recovered_hits, 1u);
        ASSERT_TRUE(std::move(*s).finish().has_value());
        EXPECT_EQ(entries(dir), (std::set<std::string>{"version.txt", "current"}));
    }
}

// A rescan puts one record per file; however the puts fall into writes, every record
// arrives, whether the scan finishes, is interrupted, or its storage is replaced.
TEST(StorageTest, EveryPutRecordArrives) {
    for (const int count : {1, 255, 256, 257, 1000}) {
        SCOPED_TRACE(count);
        for (const bool complete : {true, false}) {
            support::TempDir tmp;
            const fs::path dir = tmp.path() / "cache";
            {
                auto s = QuickmarkScanStorage::open(config_for(dir));
                ASSERT_TRUE(s.has_value()) << s.error().message;
                for (int k = 1; k <= count; ++k) ASSERT_TRUE(s->put(k, record_named("first")).has_value());
                // A later put of a key replaces the earlier one, in the same write or not.
                ASSERT_TRUE(s->put(1, record_named("again")).has_value());
                if (complete) {
                    const auto counters = std::move(*s).finish();
                    ASSERT_TRUE(counters.has_value()) << counters.error().message;
                    EXPECT_EQ(counters->writes, static_cast<std::uint64_t>(count) + 1);
                }
            }
            // Finished, the records are in the store's tables: the next open has no log
            // to replay before its first lookup.
            if (complete) {
                EXPECT_EQ(store_log_bytes(dir / "current"), 0u);
            }
            EXPECT_EQ(leveldb_record_count(dir / (complete ? "current" : "new")), static_cast<std::uint64_t>(count));
            auto next = QuickmarkScanStorage::open(config_for(dir));
            ASSERT_TRUE(next.has_value()) << next.error().message;
            EXPECT_EQ(next->get_old(1).value_or(QuickmarkScanRecord{}).snippet, "again");
            EXPECT_EQ(next->get_old(count).value_or(QuickmarkScanRecord{}).snippet, count == 1 ? "again" : "first");
        }
    }
    // Replaced by another storage, the first one's puts are written before it closes.
    support::TempDir tmp;
    const fs::path one = tmp.path() / "one";
    auto s = QuickmarkScanStorage::open(config_for(one));
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->put(7, record_named("kept")).has_value());
    auto other = QuickmarkScanStorage::open(config_for(tmp.path() / "two"));
    ASSERT_TRUE(other.has_value());
    *s = std::move(*other);
    EXPECT_EQ(leveldb_record_count(one / "new"), 1u);
}

TEST(StorageTest, DamagedStoresAreIgnoredOrRemoved) {
    support::TempDir tmp;
    const fs::path dir = tmp.path() / "cache";
    run_scan(dir, 2, "good", true);
    // Garbage in place of every store, and a version file this code never wrote.
    fs::create_directories(dir / "recovered");
    support::write_file(dir / "recovered" / "junk", "not a store");
    fs::create_directories(dir / "new");
    support::write_file(dir / "new" / "CURRENT", "garbage\n");
    support::write_file(dir / "version.txt", "9.9\n");

    support::LogCapture log("quickmarkscan=debug");
    auto s = QuickmarkScanStorage::open(config_for(dir));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_TRUE(log.contains("Discarding unreadable leftover at")) << log.lines();
    EXPECT_TRUE(log.contains("WARN quickmarkscan::storage: Failed to open recovered database:")) << log.lines();
    EXPECT_TRUE(s->has_current());
    EXPECT_FALSE(s->has_recovered());
    EXPECT_EQ(support::read_file(dir / "version.txt"), "9.9\n");  // never read back nor rewritten
    ASSERT_TRUE(s->get_old(1).has_value());
    ASSERT_TRUE(std::move(*s).finish().has_value());
    EXPECT_EQ(entries(dir), (std::set<std::string>{"version.txt", "current"}));

    // A current store that cannot be opened: a warning, and the scan starts fresh.
    fs::remove_all(dir / "current");
    fs::create_directories(dir / "current");
    support::write_file(dir / "current" / "junk", "x");
    log.clear();
    auto fresh = QuickmarkScanStorage::open(config_for(dir));
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
    EXPECT_TRUE(log.contains("WARN quickmarkscan::storage: Failed to open current database:")) << log.lines();
    EXPECT_TRUE(log.has_message("No existing QuickmarkScan database, starting fresh"));
    ASSERT_TRUE(std::move(*fresh).finish().has_value());
}

TEST(StorageTest, UndecodableAndForeignRecordsAreMisses) {
    support::TempDir tmp;
    const fs::path dir = tmp.path() / "cache";
    run_scan(dir, 0, "", true);
    const RecordIdentity mine{11, 22};
    QuickmarkScanRecord good = record_named("mine");
    good.identity = mine;
    QuickmarkScanRecord foreign = record_named("foreign");
    foreign.identity = RecordIdentity{33, 22};
    std::string bad_verdict = good.serialize();
    bad_verdict[8] = 20;
    put_raw(dir / "current", 1, std::string(50, 'x'));
    put_raw(dir / "current", 2, bad_verdict);
    put_raw(dir / "current", 3, foreign.serialize());
    put_raw(dir / "current", 4, record_named("plain").serialize());  // no identity: trusted
    put_raw(dir / "current", 5, good.serialize());
    // A recovered/ record made for another file must not hide current/'s own one.
    put_raw(dir / "new", 5, foreign.serialize());

    support::LogCapture log("quickmarkscan=debug");
    auto s = QuickmarkScanStorage::open(config_for(dir));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    ASSERT_TRUE(s->has_recovered());
    EXPECT_FALSE(s->get_old(1, mine).has_value());
    EXPECT_TRUE(log.contains("Failed to deserialize record for key 1: Record too short: 50 bytes, minimum 51"))
        << log.lines();
    EXPECT_FALSE(s->get_old(2, mine).has_value());
    EXPECT_TRUE(log.contains("Failed to deserialize record for key 2: Invalid verdict byte: 20"));
    EXPECT_FALSE(s->get_old(3, mine).has_value());
    EXPECT_TRUE(s->get_old(3).has_value());  // without an identity to compare, as stored
    ASSERT_TRUE(s->get_old(4, mine).has_value());
    const auto own = s->get_old(5, mine);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->snippet, "mine");
    EXPECT_EQ(s->counters(), (StorageCounters{6, 0, 3, 3, 0}));
}

TEST(StorageTest, SecondScanOnTheDirectoryIsRefusedWhileTheFirstRuns) {
    support::TempDir tmp;
    const fs::path dir = tmp.path() / "cache";
    run_scan(dir, 2, "done", true);

    auto first = QuickmarkScanStorage::open(config_for(dir));
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_TRUE(first->put(7, record_named("live")).has_value());

    auto second = QuickmarkScanStorage::open(config_for(dir));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, ErrorKind::Busy);
    EXPECT_EQ(second.error().message, "QuickmarkScan database directory \"" + dir.string() +
                                          "\" is locked by another scan; this scan runs without the cache");
    // The refused open touched nothing: the first scan's stores are intact.
    ASSERT_TRUE(first->get_old(1).has_value());
    ASSERT_TRUE(std::move(*first).finish().has_value());
    EXPECT_EQ(leveldb_record_count(dir / "current"), 1u);

    // finish released the lock; so does dropping an interrupted scan.
    run_scan(dir, 1, "interrupted", false);
    EXPECT_TRUE(QuickmarkScanStorage::open(config_for(dir)).has_value());
}

TEST(StorageTest, ValidateDbPath) {
    support::TempDir tmp;
    const fs::path missing_parent = tmp.path() / "nope" / "cache";
    // open() creates missing parents, but the check refuses a parent it cannot see.
    const auto refused = validate_db_path(missing_parent);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(refused.error().message, "Parent directory does not exist: \"" + (tmp.path() / "nope").string() + "\"");

    const fs::path dir = tmp.path() / "cache";
    fs::create_directories(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.c_str(), 1234, 1234), 0);
    }
    support::LogCapture log("quickmarkscan=debug");
    ASSERT_TRUE(validate_db_path(dir).has_value());
    const std::string shown = "\"" + dir.string() + "\"";
    EXPECT_TRUE(log.has_message("QuickmarkScan database directory " + shown + " has mode 755, expected 700"))
        << log.lines();
    if (::geteuid() == 0) {
        EXPECT_TRUE(log.has_message("QuickmarkScan database directory " + shown + " is not owned by root (uid=1234)"));
    }
    // Warnings only: the cache still opens there.
    EXPECT_TRUE(QuickmarkScanStorage::open(config_for(dir)).has_value());
    log.clear();
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
    }
    ASSERT_TRUE(validate_db_path(dir).has_value());
    EXPECT_FALSE(log.contains("WARN")) << log.lines();
    EXPECT_TRUE(validate_db_path(tmp.path() / "fresh").has_value());  // created later by open()
}

}  // namespace

// Values read ahead, on several threads at once, must give every answer, count and
// log line that reading the stores in get_old itself gives.
TEST(StorageTest, ValuesReadAheadAnswerAsTheStoresDo) {
    support::TempDir tmp;
    const fs::path dir = tmp.path() / "cache";
    run_scan(dir, 0, "", true);
    const RecordIdentity mine{11, 22};
    QuickmarkScanRecord good = record_named("mine");
    good.identity = mine;
    QuickmarkScanRecord foreign = record_named("foreign");
    foreign.identity = RecordIdentity{33, 22};
    put_raw(dir / "current", 1, std::string(50, 'x'));
    put_raw(dir / "current", 2, foreign.serialize());
    put_raw(dir / "current", 3, record_named("plain").serialize());
    put_raw(dir / "current", 4, good.serialize());
    put_raw(dir / "current", 5, record_named("older").serialize());
    put_raw(dir / "new", 4, foreign.serialize());         // recovered/ for another file: current/ answers
    put_raw(dir / "new", 5, record_named("recovered").serialize());  // recovered/ wins
    put_raw(dir / "new", 6, std::string(50, 'y'));        // undecodable in recovered/, absent in current/
    const std::vector<std::int64_t> keys{1, 2, 3, 4, 5, 6, 7};

    auto s = QuickmarkScanStorage::open(config_for(dir));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    ASSERT_TRUE(s->has_recovered());
    std::vector<quickmarkscan::storage::StoredValues> ahead(keys.size() * 8);
    {
        std::vector<std::jthread> readers;
        for (std::size_t t = 0; t < 4; ++t) {
            readers.emplace_back([&, t] {
                for (std::size_t i = t; i < ahead.size(); i += 4) ahead[i] = s->read_values(keys[i % keys.size()]);
            });
        }
    }
    EXPECT_EQ(s->counters(), StorageCounters{});

    std::vector<std::optional<QuickmarkScanRecord>> direct;
    std::string direct_log;
    {
        support::LogCapture log("quickmarkscan=debug");
        for (const auto k : keys) direct.push_back(s->get_old(k, mine));
        direct_log = log.lines();
    }
    const StorageCounters after_direct = s->counters();
    EXPECT_EQ(after_direct, (StorageCounters{7, 0, 3, 4, 1}));

    support::LogCapture log("quickmarkscan=debug");
    for (std::size_t i = 0; i < ahead.size(); ++i) {
        const std::int64_t k = keys[i % keys.size()];
        EXPECT_EQ(s->get_old(k, mine, ahead[i]), direct[i % keys.size()]) << "key " << k;
        if (i % keys.size() == keys.size() - 1) {
            EXPECT_EQ(log.lines(), direct_log);
            log.clear();
        }
    }
    const StorageCounters& after = s->counters();
    EXPECT_EQ(after, (StorageCounters{9 * 7, 0, 9 * 3, 9 * 4, 9 * 1}));
    EXPECT_EQ(direct[4]->snippet, "recovered");
    EXPECT_EQ(direct[3]->snippet, "mine");
}

namespace {

// Compares the values of `keys` read together and one by one; the number of
// current/ values found.
std::size_t expect_same_values(const QuickmarkScanStorage& s, const std::vector<std::int64_t>& keys) {
    std::vector<quickmarkscan::storage::StoredValues> together(keys.size());
    s.read_values(keys, together);
    std::size_t found = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto alone = s.read_values(keys[i]);
        EXPECT_EQ(together[i].recovered, alone.recovered) << "key " << keys[i];
        EXPECT_EQ(together[i].current, alone.current) << "key " << keys[i];
        if (alone.current) ++found;
    }
    return found;
}

// Writes keys into a store in one session of its own, so that each call leaves a
// table of its own; `deleted` are removed in the same session.
void put_session(const fs::path& store, const std::vector<std::pair<std::int64_t, std::string>>& values,
                 const std::vector<std::int64_t>& deleted = {}) {
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(options, store.string(), &raw).ok());
    std::unique_ptr<leveldb::DB> db(raw);
    for (const auto& [k, v] : values) {
        ASSERT_TRUE(db->Put(leveldb::WriteOptions(), quickmarkscan::storage::key_bytes(k), v).ok());
    }
    for (const auto k : deleted) {
        ASSERT_TRUE(db->Delete(leveldb::WriteOptions(), quickmarkscan::storage::key_bytes(k)).ok());
    }
}

}  // namespace

// Reading many keys in one pass must give, key for key, what reading each alone
// gives: whatever the order, duplicates, keys whose bytes sort unlike their numbers,
// absent, replaced and deleted keys, values that are no record, and damaged tables.
TEST(StorageTest, ValuesReadTogetherAreThoseReadOneByOne) {
    support::TempDir tmp;
    const fs::path dir = tmp.path() / "cache";
    run_scan(dir, 0, "", true);
    // Bytes 0x00, 0x80 and 0xFF where they decide the order.
    const std::vector<std::int64_t> odd{0, 1, -1, 255, 256, 0x80, 0x8000, INT64_MIN, INT64_MAX, INT64_MIN + 1,
                                        0x00FF00FF00FF00FFll, -0x0100000000000000ll, 0x7F00000000000080ll};
    std::vector<std::pair<std::int64_t, std::string>> older;
    std::vector<std::pair<std::int64_t, std::string>> newer;
    for (std::int64_t k = 1000; k < 4000; ++k) {
        // Enough bytes for many blocks of the store's tables.
        older.emplace_back(k * 7919, record_named(std::string(100, static_cast<char>('a' + k % 26))).serialize());
    }
    for (const auto k : odd) older.emplace_back(k, record_named("odd " + std::to_string(k)).serialize());
    for (std::int64_t k = 1000; k < 4000; k += 3) newer.emplace_back(k * 7919, record_named("replaced").serialize());
    newer.emplace_back(0x8000, std::string(50, 'x'));  // no record
    newer.emplace_back(-1, "");
    put_session(dir / "current", older);
    put_session(dir / "current", newer, {1001 * 7919, 1002 * 7919, 255});
    put_session(dir / "new", {{1000 * 7919, record_named("recovered").serialize()}, {77, "r"}, {INT64_MIN, "m"}});

    std::vector<std::int64_t> keys;
    for (std::int64_t k = 999; k < 4001; ++k) {
        keys.push_back(k * 7919);
        keys.push_back(k * 7919 + 1);  // absent, between stored keys
    }
    for (const auto k : odd) {
        keys.push_back(k);
        keys.push_back(k);  // the same key twice
    }
    keys.push_back(77);
    std::mt19937 rng(42);
    std::ranges::shuffle(keys, rng);

    std::size_t intact = 0;
    {
        auto s = QuickmarkScanStorage::open(config_for(dir));
        ASSERT_TRUE(s.has_value()) << s.error().message;
        ASSERT_TRUE(s->has_recovered());
        ASSERT_TRUE(s->has_current());
        intact = expect_same_values(*s, keys);
        expect_same_values(*s, {});
        expect_same_values(*s, {1000 * 7919});
        // Spot checks that the comparison compares something.
        std::vector<quickmarkscan::storage::StoredValues> some(4);
        s->read_values(std::vector<std::int64_t>{1000 * 7919, 1001 * 7919, 1003 * 7919, INT64_MIN}, some);
        EXPECT_TRUE(some[0].recovered && some[0].current);
        EXPECT_FALSE(some[1].current);  // deleted
        EXPECT_EQ(QuickmarkScanRecord::deserialize(*some[2].current)->snippet, "replaced");
        EXPECT_EQ(some[3].recovered, "m");
        EXPECT_EQ(QuickmarkScanRecord::deserialize(*some[3].current)->snippet, "odd " + std::to_string(INT64_MIN));
        EXPECT_EQ(s->counters(), StorageCounters{});
        // Interrupted: new/ becomes the next scan's recovered/ again.
    }

    // Damaged tables: bytes overwritten in the middle of each of current/'s tables.
    for (const auto& e : fs::directory_iterator(dir / "current")) {
        if (e.path().extension() != ".ldb") continue;
        std::string bytes = support::read_file(e.path());
        for (std::size_t i = bytes.size() / 3; i < bytes.size() / 3 + 600 && i < bytes.size(); ++i) bytes[i] ^= 0x5A;
        support::write_file(e.path(), bytes);
    }
    auto damaged = QuickmarkScanStorage::open(config_for(dir));
    ASSERT_TRUE(damaged.has_value()) << damaged.error().message;
    EXPECT_LT(expect_same_values(*damaged, keys), intact) << "the damage hides some values";

    // Without stores there is nothing to read.
    support::TempDir empty;
    auto fresh = QuickmarkScanStorage::open(config_for(empty.path() / "cache"));
    ASSERT_TRUE(fresh.has_value());
    expect_same_values(*fresh, keys);
}

// Files this process writes may not grow past one byte while it lives, as on a full
// disk: every write of a store fails.
class FullDisk {
public:
    FullDisk() {
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit one = previous_;
        one.rlim_cur = 1;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &one) == 0;
    }
    ~FullDisk() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_handler_);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;
    bool ok() const { return ok_; }

private:
    rlimit previous_{};
    void (*previous_handler_)(int) = SIG_DFL;
    bool ok_ = false;
};

// Every batch whose write fails is reported once, by a later put or by finish(),
// and its records are not counted as written.
TEST(StorageTest, AFailedWriteIsReportedAndNotCounted) {
    for (const int count : {10, 256, 3 * 256, 3 * 256 + 5}) {
        SCOPED_TRACE(count);
        support::TempDir tmp;
        const fs::path dir = tmp.path() / "cache";
        auto s = QuickmarkScanStorage::open(config_for(dir));
        ASSERT_TRUE(s.has_value()) << s.error().message;
        std::vector<std::string> failures;
        std::expected<StorageCounters, quickmarkscan::Error> counters;
        std::string finish_log;
        {
            FullDisk full;
            ASSERT_TRUE(full.ok());
            for (int k = 1; k <= count; ++k) {
                if (auto put = s->put(k, record_named("lost")); !put) failures.push_back(put.error().message);
            }
            support::LogCapture log("quickmarkscan=debug");
            counters = std::move(*s).finish();
            finish_log = log.lines();
        }
        ASSERT_TRUE(counters.has_value()) << counters.error().message;
        EXPECT_EQ(counters->writes, 0u);
        const bool finish_reported = finish_log.find("Failed to write QuickmarkScan records: IO error") != std::string::npos;
        // A full batch of 256 is written while the next fills: the put that hands over
        // a batch reports the one before it; finish() reports the rest.
        const std::size_t handed_over_by_puts = static_cast<std::size_t>(count) / 256;
        EXPECT_EQ(failures.size(), handed_over_by_puts == 0 ? 0 : handed_over_by_puts - 1);
        EXPECT_TRUE(finish_reported) << finish_log;
        for (const auto& f : failures) EXPECT_TRUE(f.starts_with("IO error")) << f;
    }
}
