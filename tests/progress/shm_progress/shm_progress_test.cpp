/*
 * Runs the shared-memory progress reporter against real System V segments and reads the result
 * back through a separate attachment, as an outside reader would. Time and the executable path
 * come from a fake clock handed in as hooks, so speeds, elapsed times and whole JSON texts can be
 * compared exactly. Most tests obtain a reporter on a random free key, drive it through stage,
 * list and scan updates, then parse the bytes up to the first zero. Others attach to a segment the
 * test made itself, which a guard removes afterwards. Log output goes into a string of the
 * fixture, because failed writes and shortened names are reported there and not returned.
 */
#include "progress/shm_progress.hpp"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "support/json.hpp"
#include "utils/text.hpp"

namespace {

using namespace std::chrono_literals;
using shm_progress::ProgressStage;
using shm_progress::ShmProgress;

// Removes a segment this test made, whatever way the test ends.
struct SegmentGuard {
    // -1 stands for "nothing to remove". Zero is a valid segment id, so it cannot serve as the
    // empty value.
    int id = -1;
    SegmentGuard() = default;
    explicit SegmentGuard(int i) : id(i) {}
    // Not copyable: two guards with one id would both ask the kernel to remove it.
    SegmentGuard(const SegmentGuard&) = delete;
    SegmentGuard& operator=(const SegmentGuard&) = delete;
    ~SegmentGuard() {
        // The kernel only marks the segment here if something is still attached; it disappears at
        // the last detach. The result is ignored because the segment may be gone already.
        if (id != -1) ::shmctl(id, IPC_RMID, nullptr);
    }
};

// Random keys, so that parallel runs of the suite do not meet each other's segments.
key_t random_key() {
    // Seeded once per process. The range keeps keys positive in a signed 32-bit key_t and away
    // from 0, which is IPC_PRIVATE and would give a new segment on each call.
    static std::mt19937 rng(std::random_device{}());
    return static_cast<key_t>(std::uniform_int_distribution<std::int32_t>(0x10000000, 0x7FFFFFF0)(rng));
}

// Filled through an out parameter because the guard inside can be neither copied nor moved.
struct Segment {
    key_t key = 0;
    SegmentGuard guard;
};

// A fresh segment of `size` bytes (mode 0600) under an unused key.
void make_segment(std::size_t size, Segment& out) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const key_t key = random_key();
        // IPC_EXCL turns a key already in use into an EEXIST failure. Without it the call could
        // hand back a foreign segment, which the guard would later delete.
        const int id = ::shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
        if (id != -1) {
            out.key = key;
            out.guard.id = id;
            return;
        }
        // Only a taken key is worth another try. A fatal assertion merely returns from this
        // function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_EQ(errno, EEXIST) << std::strerror(errno);
    }
    FAIL() << "no free System V key found";
}

// Any failure of IPC_STAT counts as "gone", so this suits only segments the test process may read.
bool segment_exists(int id) {
    struct shmid_ds info {};
    return ::shmctl(id, IPC_STAT, &info) == 0;
}

// The segment's bytes (all of them, `size` long).
std::string segment_bytes(int id, std::size_t size = shm_progress::SEGMENT_SIZE) {
    // A fresh read-only attachment, independent of the reporter's own mapping. Failure is reported
    // as the pointer value -1, not as null.
    void* addr = ::shmat(id, nullptr, SHM_RDONLY);
    if (addr == reinterpret_cast<void*>(-1)) {
        ADD_FAILURE() << "shmat: " << std::strerror(errno);
        return {};
    }
    // The length is passed explicitly so that zero bytes are copied too, and the copy is made
    // before detaching, after which the address is no longer valid. `size` must not exceed the
    // segment.
    std::string bytes(static_cast<const char*>(addr), size);
    ::shmdt(addr);
    return bytes;
}

// What a reader takes: the bytes up to the first zero byte.
std::string segment_text(int id) {
    const std::string bytes = segment_bytes(id);
    // Without a zero byte find() gives npos, and substr() then returns the whole buffer.
    return bytes.substr(0, bytes.find('\0'));
}

// Hand-driven replacement for both clocks and the executable path. The hooks capture `this`, so a
// Clock must stay in place and outlive the reporter that uses them.
struct Clock {
    std::chrono::steady_clock::time_point mono{std::chrono::hours(500)};
    // 1700000000500 ms is written to the record as 1700000000.5 seconds; the half second shows
    // that fractions survive.
    std::chrono::system_clock::time_point wall{std::chrono::milliseconds(1700000000500)};
    std::optional<std::string> exe = "/usr/bin/malvex";

    shm_progress::Hooks hooks() {
        shm_progress::Hooks h;
        h.monotonic_now = [this] { return mono; };
        h.system_now = [this] { return wall; };
        h.executable_path = [this] { return exe; };
        return h;
    }
    // Moves both clocks by the same amount, so the wall-clock "updated" field and the speeds from
    // the monotonic clock stay in step. The cast is needed because the system clock may tick more
    // coarsely.
    void advance(std::chrono::steady_clock::duration d) {
        mono += d;
        wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }
};

// Creates a reporter with its own segment under a free key.
std::expected<ShmProgress, std::string> create_fresh(Clock& clock) {
    // Passing `true` asks the reporter to create the segment, which fails on a key in use; another
    // random key is then tried, up to 100 times.
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto r = ShmProgress::create(random_key(), true, clock.hooks());
        if (r) return std::move(*r);
        // The error is recognised by its message, so the system's wording for EEXIST matters here.
        // Any other error ends the search at once and is returned as text.
        if (r.error().to_string().find("File exists") == std::string::npos) return std::unexpected(r.error().to_string());
    }
    return std::unexpected(std::string("no free System V key found"));
}

// Captures log text for each test and restores the logging state afterwards.
class ShmProgressTest : public ::testing::Test {
protected:
    void SetUp() override {
        logging::set_filter("debug");
        logging::capture_for_tests(&log_);
    }
    void TearDown() override {
        // The capture is ended while log_ still exists; the logger was given a pointer to it and
        // must not write there once the fixture is destroyed.
        logging::capture_for_tests(nullptr);
        logging::set_filter("info");
    }
    std::string log_;
    Clock clock_;
};

TEST_F(ShmProgressTest, CreatedSegmentFollowsTheScan) {
    // Declared outside the block because the last checks need the id after the reporter has been
    // destroyed.
    int id = -1;
    {
        auto shm = create_fresh(clock_);
        ASSERT_TRUE(shm) << shm.error();
        id = shm->segment_id();
        struct shmid_ds info {};
        ASSERT_EQ(::shmctl(id, IPC_STAT, &info), 0);
        EXPECT_EQ(info.shm_segsz, shm_progress::SEGMENT_SIZE);
        // The mask drops the kernel's own status flags, which share this field with the permission
        // bits.
        EXPECT_EQ(info.shm_perm.mode & 0777, 0600u);
        EXPECT_TRUE(shm->created_here());

        // The whole text is compared, which fixes the field order and the number forms: 0.0 for
        // fractions, 0 for counts, null for a speed not yet known.
        EXPECT_EQ(segment_text(id),
                  R"({"self":"/usr/bin/malvex","started":1700000000.5,"updated":1700000000.5,)"
                  R"("progress":0.0,"time_elapsed":0,"time_left":0,"files_left":0,"files_total":0,)"
                  R"("current_file":"","stage":"start","list_speed":null,"scan_speed":null})");
        EXPECT_NE(log_.find("ShmProgress: created shm segment key="), std::string::npos);

        shm->set_stage(ProgressStage::List);
        // 2048 files in 2 seconds give a list speed of 1024.0, and the wall clock moves from
        // 1700000000.5 to 1700000002.5.
        clock_.advance(2s);
        shm->update_list(2048, "/var/www/a.php");
        auto j = support::Json::parse(segment_text(id));
        EXPECT_EQ(j["stage"], "list");
        EXPECT_EQ(j["files_total"], 2048);
        EXPECT_EQ(j["list_speed"], 1024.0);
        EXPECT_EQ(j["time_elapsed"], 2);
        EXPECT_EQ(j["updated"], 1700000002.5);
        EXPECT_TRUE(j["scan_speed"].is_null());

        // Resetting the timer writes nothing by itself: the bytes stay identical although the
        // clock has moved on a second. The effect shows at the next write.
        const std::string before_reset = segment_bytes(id);
        clock_.advance(1s);
        shm->reset_scan_timer();
        EXPECT_EQ(segment_bytes(id), before_reset);

        shm->set_stage(ProgressStage::Scan);
        shm->set_files_total(10);
        j = support::Json::parse(segment_text(id));
        EXPECT_EQ(j["files_total"], 10);
        EXPECT_EQ(j["files_left"], 10);
        EXPECT_EQ(j["time_elapsed"], 0);  // the timer was reset

        // 4 of 10 files in 2.5 seconds: 40 percent, 6 left, 4 / 2.5 = 1.6 files per second. The
        // elapsed 2.5 seconds are cut to 2.
        clock_.advance(2500ms);
        shm->update_scan("/var/www/b.php", 4, 10);
        j = support::Json::parse(segment_text(id));
        EXPECT_EQ(j["current_file"], "/var/www/b.php");
        EXPECT_EQ(j["progress"], 40.0);
        EXPECT_EQ(j["files_left"], 6);
        EXPECT_EQ(j["scan_speed"], 1.6);
        EXPECT_EQ(j["time_left"], 3);  // 6 / 1.6 = 3.75, truncated
        EXPECT_EQ(j["time_elapsed"], 2);

        shm->update_scan("/var/www/c.php", 5, 0);  // no total: progress stays
        j = support::Json::parse(segment_text(id));
        EXPECT_EQ(j["progress"], 40.0);
        // Five files done against a total of 0 must give 0 left, not a negative or wrapped count.
        EXPECT_EQ(j["files_left"], 0);
        EXPECT_EQ(j["files_total"], 0);

        // Finishing forces progress to 100 and the remaining counts to 0, but keeps the last name
        // and both speeds. The scan speed is 5 files / 2.5 seconds = 2.0.
        shm->done();
        j = support::Json::parse(segment_text(id));
        EXPECT_EQ(j["stage"], "done");
        EXPECT_EQ(j["progress"], 100.0);
        EXPECT_EQ(j["files_left"], 0);
        EXPECT_EQ(j["time_left"], 0);
        EXPECT_EQ(j["current_file"], "/var/www/c.php");
        EXPECT_EQ(j["list_speed"], 1024.0);
        EXPECT_EQ(j["scan_speed"], 2.0);
        // Searched in the raw text, since a parsed number need not show whether it was written as
        // 100 or 100.0.
        EXPECT_NE(segment_text(id).find(R"("progress":100.0,)"), std::string::npos);
    }
    // The block's end destroyed the reporter, and one that created its segment also removes it.
    EXPECT_FALSE(segment_exists(id));
    EXPECT_NE(log_.find("Marking shm segment " + std::to_string(id) + " for deletion"), std::string::npos);
}

TEST_F(ShmProgressTest, AttachesToTheWrappersSegmentAndLeavesItBehind) {
    // 5000 bytes is exactly the reporter's size; 6000 leaves a tail that must stay untouched.
    for (const std::size_t size : {std::size_t{5000}, std::size_t{6000}}) {
        SCOPED_TRACE(size);
        Segment seg;
        ASSERT_NO_FATAL_FAILURE(make_segment(size, seg));
        {
            void* addr = ::shmat(seg.guard.id, nullptr, 0);
            ASSERT_NE(addr, reinterpret_cast<void*>(-1));
            // Filled with a nonzero byte so that anything the reporter fails to clear, or writes
            // beyond its share, becomes visible.
            std::memset(addr, 'x', size);
            ::shmdt(addr);
        }
        {
            auto shm = ShmProgress::create(seg.key, false, clock_.hooks());
            ASSERT_TRUE(shm) << shm.error().to_string();
            EXPECT_FALSE(shm->created_here());
            EXPECT_EQ(shm->segment_id(), seg.guard.id);
            // Reads the full `size`, not the default length, so the tail of the larger segment is
            // included.
            const std::string bytes = segment_bytes(seg.guard.id, size);
            const std::string text = bytes.substr(0, bytes.find('\0'));
            EXPECT_EQ(support::Json::parse(text)["stage"], "start");
            // Everything after the text up to 5000 bytes is cleared; beyond is not ours.
            EXPECT_EQ(bytes.find_first_not_of('\0', text.size()), size == 5000 ? std::string::npos : 5000);
        }
        // The reporter is gone by now, yet a segment it only attached to has to survive. The guard
        // removes it at the end of the iteration.
        EXPECT_TRUE(segment_exists(seg.guard.id));
    }
}

TEST_F(ShmProgressTest, ConstructionErrors) {
    // One byte below the minimum. The kernel reports the size that was asked for, not the
    // page-rounded one, so the check can tell 4999 from 5000.
    Segment small;
    ASSERT_NO_FATAL_FAILURE(make_segment(4999, small));
    Segment taken;
    ASSERT_NO_FATAL_FAILURE(make_segment(5000, taken));
    // With size 0 and no flags shmget only looks a key up, so the loop draws keys until the lookup
    // fails.
    key_t missing = random_key();
    while (::shmget(missing, 0, 0) != -1) missing = random_key();

    struct Case {
        std::string name;
        key_t key;
        bool create;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"attach to a missing key", missing, false, "shmget(attach) failed: No such file or directory"},
        {"attach to a small segment", small.key, false,
         "shared memory segment too small: 4999 bytes (need 5000 bytes)"},
        {"create over an existing one", taken.key, true, "shmget(create) failed: File exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto shm = ShmProgress::create(c.key, c.create, clock_.hooks());
        ASSERT_FALSE(shm);
        EXPECT_EQ(shm.error().to_string(), c.error);
    }
    EXPECT_TRUE(segment_exists(taken.guard.id));
    EXPECT_EQ(segment_text(taken.guard.id), "");  // a failed create never touched it
}

TEST_F(ShmProgressTest, RefusesASegmentOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a segment's owner needs root";
    Segment seg;
    ASSERT_NO_FATAL_FAILURE(make_segment(5000, seg));
    struct shmid_ds info {};
    ASSERT_EQ(::shmctl(seg.guard.id, IPC_STAT, &info), 0);
    // The test still runs as root, which may attach whatever the owner or mode, so the refusal has
    // to come from the reporter's own comparison of uids.
    info.shm_perm.uid = 65534;
    ASSERT_EQ(::shmctl(seg.guard.id, IPC_SET, &info), 0) << std::strerror(errno);

    auto shm = ShmProgress::create(seg.key, false, clock_.hooks());
    ASSERT_FALSE(shm);
    EXPECT_EQ(shm.error().to_string(), "shared memory segment " + std::to_string(seg.guard.id) +
                               " belongs to uid 65534, not to the current user (uid 0)");
    // A new segment is all zero bytes, so an empty text shows that nothing was written before the
    // refusal.
    EXPECT_EQ(segment_text(seg.guard.id), "");
    EXPECT_TRUE(segment_exists(seg.guard.id));
}

TEST_F(ShmProgressTest, MoveHandsOverTheSegment) {
    auto created = create_fresh(clock_);
    ASSERT_TRUE(created) << created.error();
    const int id = created->segment_id();
    {
        ShmProgress moved = std::move(*created);
        EXPECT_EQ(moved.segment_id(), id);
        // The moved-from reporter has no mapping any more: write() reports that as an error
        // instead of touching memory.
        auto stale = created->write();
        ASSERT_FALSE(stale);
        EXPECT_EQ(stale.error().to_string(), "shm not attached");
        created->set_stage(ProgressStage::Done);  // logged, not returned
        EXPECT_NE(log_.find("WARN shm_progress: Failed to write shm progress: shm not attached"),
                  std::string::npos);
        // Assigning an error destroys the reporter held inside. Its destructor must not remove the
        // segment, which now belongs to `moved`.
        created = std::unexpected(std::string("gone"));  // the moved-from reporter is dropped
        EXPECT_TRUE(segment_exists(id));
        moved.set_stage(ProgressStage::Scan);
        EXPECT_EQ(support::Json::parse(segment_text(id))["stage"], "scan");
    }
    EXPECT_FALSE(segment_exists(id));
}

// The serialised record length with `name` as "current_file", for sizing test names.
std::size_t record_size_with(const ShmProgress& shm, const std::string& name) {
    // Measures a copy, so neither the reporter's record nor the segment changes.
    shm_progress::ProgressData copy = shm.record();
    copy.current_file = name;
    return shm_progress::to_json(copy).value().size();
}

TEST_F(ShmProgressTest, RecordAtTheSizeLimit) {
    auto shm = create_fresh(clock_);
    ASSERT_TRUE(shm) << shm.error();
    const int id = shm->segment_id();
    shm->update_scan("", 0, 0);  // settles every field but the name
    const std::size_t base = record_size_with(*shm, "");

    // Each 'a' needs no escaping and adds exactly one byte, so the record lands precisely on the
    // limit. Its terminating zero then takes the last byte of the 5000.
    const std::string fits(shm_progress::MAX_RECORD_BYTES - base, 'a');
    shm->update_scan(fits, 0, 0);
    std::string bytes = segment_bytes(id);
    EXPECT_EQ(bytes.find('\0'), shm_progress::MAX_RECORD_BYTES);
    EXPECT_EQ(support::Json::parse(bytes.substr(0, bytes.find('\0')))["current_file"], fits);
    EXPECT_EQ(log_.find("too large"), std::string::npos);

    const std::string one_over = fits + "a";
    shm->update_scan(one_over, 0, 0);
    const std::string text = segment_text(id);
    EXPECT_LE(text.size(), shm_progress::MAX_RECORD_BYTES);
    const std::string shown = support::Json::parse(text)["current_file"].str();
    // With n bytes of room for the name, three go to the dots and n - 3 to the text. `one_over`
    // has n + 1 bytes, hence size - 4.
    EXPECT_EQ(shown, std::string(one_over.size() - 4, 'a') + "...");
    EXPECT_EQ(shm->record().current_file, one_over);  // the record keeps the full name
    EXPECT_NE(log_.find("WARN shm_progress: Progress JSON too large (5000 bytes), truncated current_file from " +
                        std::to_string(one_over.size()) + " to " + std::to_string(shown.size()) + " bytes"),
              std::string::npos);
}

TEST_F(ShmProgressTest, LongNamesAreCutOnCharacterBoundaries) {
    struct Case {
        std::string name;
        std::string file;
        bool warns;  // only a cut found on the first attempt is reported
    };
    // Raw lengths are 6000 and 6001 bytes. The leading slash in the second name shifts its
    // characters, so cuts fall at other offsets within them.
    std::string two_byte;
    for (int i = 0; i < 3000; ++i) two_byte += "\xC3\xA9";
    std::string three_byte = "/";
    for (int i = 0; i < 2000; ++i) three_byte += "\xE2\x82\xAC";
    // The last two names grow when escaped: 3000 quotes become 6000 bytes, and 800 control
    // characters become 4800, which the other fields push over the limit. The raw length alone
    // therefore does not tell where to cut.
    const std::vector<Case> cases = {
        {"two-byte characters", two_byte, true},
        {"three-byte characters", three_byte, true},
        {"escaping doubles the length", std::string(3000, '"'), false},
        {"control characters grow six-fold", std::string(800, '\x01'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, or a warning from an earlier one would satisfy the check below.
        log_.clear();
        auto shm = create_fresh(clock_);
        ASSERT_TRUE(shm) << shm.error();
        shm->update_scan(c.file, 1, 2);
        const std::string text = segment_text(shm->segment_id());
        EXPECT_LE(text.size(), shm_progress::MAX_RECORD_BYTES);
        const auto j = support::Json::parse(text);  // still JSON
        const std::string shown = j["current_file"].str();
        // Fatal, because the subtractions below would wrap around on a shorter name.
        ASSERT_GE(shown.size(), 3u);
        EXPECT_EQ(shown.substr(shown.size() - 3), "...");
        const std::string prefix = shown.substr(0, shown.size() - 3);
        EXPECT_TRUE(utils::is_valid_utf8(prefix));
        EXPECT_EQ(c.file.compare(0, prefix.size(), prefix), 0);
        // A cut found at once uses all the room there is, short of a split character.
        if (c.warns) {
            // A three-byte character that just fails to fit wastes at most two bytes.
            EXPECT_GE(text.size(), shm_progress::MAX_RECORD_BYTES - 2);
        }
        EXPECT_EQ(log_.find("too large") != std::string::npos, c.warns) << log_;
        EXPECT_EQ(log_.find("BUG:"), std::string::npos);
    }
}

TEST_F(ShmProgressTest, RecordTooLongEvenWithoutNameIsForcedCut) {
    // The cut at 4999 bytes would fall inside a two-byte character: it backs up one byte.
    std::string self = "/";
    for (int i = 0; i < 3000; ++i) self += "\xC3\xA9";
    // The long value sits in "self", so shortening "current_file" cannot bring the record under
    // the limit and the last-resort cut has to act.
    clock_.exe = self;
    auto shm = create_fresh(clock_);
    ASSERT_TRUE(shm) << shm.error();
    const std::string bytes = segment_bytes(shm->segment_id());
    const std::string text = bytes.substr(0, bytes.find('\0'));
    // The opening {"self":"/ takes 10 bytes, so the two-byte characters start at even offsets. One
    // starts at 4998 and would be split by a cut at 4999, leaving 4998 bytes.
    EXPECT_EQ(text.size(), shm_progress::MAX_RECORD_BYTES - 1);
    // The cut text is valid UTF-8 but no longer complete JSON, so its start is compared instead of
    // parsing it.
    EXPECT_TRUE(utils::is_valid_utf8(text));
    EXPECT_EQ(text.substr(0, 10), R"({"self":"/)");
    EXPECT_EQ(bytes.find_first_not_of('\0', text.size()), std::string::npos);
    EXPECT_NE(log_.find("ERROR shm_progress: BUG: Truncated JSON still too large after 10 retries ("),
              std::string::npos);
    EXPECT_NE(log_.find("bytes), forcing byte truncation"), std::string::npos);
}

// Needs neither a segment nor the log, hence no fixture.
TEST(ShmProgressData, DefaultRecordAndNumberForms) {
    Clock clock;
    clock.exe = std::nullopt;
    // A time before the epoch is expected as 0.0, not as a negative number.
    clock.wall = std::chrono::system_clock::time_point(-5s);  // before 1970
    auto data = shm_progress::ProgressData::make_default(clock.hooks());
    EXPECT_EQ(data.self, shm_progress::DEFAULT_SELF);
    EXPECT_EQ(data.started, 0.0);
    EXPECT_EQ(data.updated, 0.0);

    // The byte FF never occurs in UTF-8; the replacement character U+FFFD, bytes EF BF BD, takes
    // its place so the record can be serialised.
    clock.exe = std::string("/opt/bad\xFFname");
    data = shm_progress::ProgressData::make_default(clock.hooks());
    EXPECT_EQ(data.self, "/opt/bad\xEF\xBF\xBDname");

    // JSON has no infinity or NaN, so both appear as null. 0.1 + 0.2 keeps all 17 digits needed to
    // read the same double back, and the largest 64-bit count must not be rounded through a
    // double.
    data.progress = std::numeric_limits<double>::infinity();
    data.list_speed = 0.1 + 0.2;
    data.scan_speed = std::numeric_limits<double>::quiet_NaN();
    data.time_left = std::numeric_limits<std::uint64_t>::max();
    data.current_file = "tab\there";
    EXPECT_EQ(shm_progress::to_json(data).value(),
              R"({"self":"/opt/bad)" "\xEF\xBF\xBD" R"(name","started":0.0,"updated":0.0,"progress":null,)"
              R"("time_elapsed":0,"time_left":18446744073709551615,"files_left":0,"files_total":0,)"
              R"("current_file":"tab\there","stage":"start","list_speed":0.30000000000000004,)"
              R"("scan_speed":null})");
}

TEST(ShmProgressError, EachKindShowsItsSystemCallAndData) {
    using shm_progress::Error;
    // The expected texts are views of string literals, which live for the whole program.
    struct Case {
        Error error;
        std::string_view text;
    };
    const std::vector<Case> cases = {
        {{.kind = Error::Kind::Serialize, .detail = "bad"}, "JSON serialization failed: bad"},
        {{.kind = Error::Kind::CreateSegment, .os_error = EEXIST}, "shmget(create) failed: File exists"},
        {{.kind = Error::Kind::AttachSegment, .os_error = ENOENT},
         "shmget(attach) failed: No such file or directory"},
        {{.kind = Error::Kind::StatSegment, .os_error = EACCES}, "shmctl(IPC_STAT) failed: Permission denied"},
        {{.kind = Error::Kind::ForeignOwner, .segment_id = 7, .owner_uid = 1000, .euid = 0},
         "shared memory segment 7 belongs to uid 1000, not to the current user (uid 0)"},
        {{.kind = Error::Kind::TooSmall, .segment_bytes = 12}, "shared memory segment too small: 12 bytes (need 5000 bytes)"},
        {{.kind = Error::Kind::Map, .os_error = EINVAL}, "shmat failed: Invalid argument"},
        {{.kind = Error::Kind::NotAttached}, "shm not attached"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.text);
        // The fmt formatter must give the same text as to_string(), so log lines and returned
        // errors read alike.
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
    }
}

}  // namespace
