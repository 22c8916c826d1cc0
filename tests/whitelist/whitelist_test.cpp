/*
 * Builds small database files in a temporary directory, loads them and checks lookups, error text
 * and log lines. The file layout exercised is a 1024-byte header of 256 bucket lengths in bytes,
 * followed by the buckets' 20-byte digests, with a digest's first byte choosing its bucket.
 * Replacement global allocation functions record the largest request, which the broken-file test
 * resets and reads around a load. The fixture captures log output at debug level, because a failed
 * optional load shows its reason only there.
 */
#include "whitelist/whitelist.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "support/signature_db_writer.hpp"
#include "support/whitelist_db_writer.hpp"

// The largest single request to the global allocator since the last reset, so a test
// can show that a damaged header is refused before anything is reserved for it.
namespace {
// Atomic because any thread may allocate. Its constant initialization makes it usable by
// allocations that run before main.
std::atomic<std::size_t> g_largest_allocation{0};

// Raises the recorded maximum, then allocates. A failed exchange reloads seen with the current
// value, so the loop ends once this request is stored or a larger one is already there. Relaxed
// order is enough, since no other data is published through the number.
void* tracked_alloc(std::size_t n) {
    std::size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
    while (n > seen && !g_largest_allocation.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
    // Asking for one byte when n is zero keeps a null result meaning failure, as operator new must
    // return a non-null pointer or throw.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
}  // namespace

// These replacements apply to the whole test program, library and test framework included, so the
// maximum covers more than the loader's own requests.
void* operator new(std::size_t n) { return tracked_alloc(n); }
void* operator new[](std::size_t n) { return tracked_alloc(n); }
// Memory comes from malloc, so each delete form must end in free; the sized forms can ignore the
// size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using whitelist::OptionalWhitelist;
using whitelist::WhitelistDb;

// Digests spread over buckets 0x00, 0x5a and 0xff, several in one bucket so the
// binary search has first, middle and last records to find.
const std::vector<std::string> KNOWN = {
    "00" "00000000000000000000000000000000000001",
    "5a" "00000000000000000000000000000000000000",
    "5a7f" "000000000000000000000000000000000000",
    "5a" "80ffffffffffffffffffffffffffffffffffff",
    "5a" "ffffffffffffffffffffffffffffffffffffff",
    "ff" "ffffffffffffffffffffffffffffffffffffff",
};

class WhitelistTest : public ::testing::Test {
protected:
    // Debug level is needed for the messages that OptionalWhitelist logs on failure.
    void SetUp() override {
        dir_ = support::make_temp_dir();
        logging::set_filter("debug");
        logging::capture_for_tests(&log_);
    }
    // The capture is detached first, so the logger no longer points at log_ when the fixture is
    // destroyed.
    void TearDown() override {
        logging::capture_for_tests(nullptr);
        logging::set_filter("info");
        fs::remove_all(dir_);
    }
    // The file name is fixed, so repeated calls within a test reuse one path.
    fs::path write(std::string_view bytes) {
        const fs::path p = dir_ / "SKANVOR-WHITELIST.db";
        support::write_whitelist_db(p, bytes);
        return p;
    }

    fs::path dir_;
    std::string log_;
};

TEST_F(WhitelistTest, RoundTripFindsEveryRecordInEitherCase) {
    const fs::path p = write(support::make_whitelist_db(KNOWN));
    auto db = WhitelistDb::load(p);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    EXPECT_EQ(db->count, KNOWN.size());
    // The 6 is written out in the expected text and has to change along with the size of KNOWN.
    EXPECT_NE(log_.find("INFO whitelist: Loaded 6 known files from \"" + p.string() + "\""), std::string::npos)
        << log_;

    for (const std::string& hex : KNOWN) {
        SCOPED_TRACE(hex);
        EXPECT_TRUE(db->contains(hex));
        std::string upper = hex;
        // The cast to unsigned char matters because toupper is undefined for negative char values.
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_TRUE(db->contains(upper));
    }
}

TEST_F(WhitelistTest, MissesAndMalformedDigests) {
    auto db = WhitelistDb::load(write(support::make_whitelist_db(KNOWN)));
    ASSERT_TRUE(db.has_value());
    // Several entries are near misses of known digests: the 39-character one lacks just the final
    // zero, the 64 f's begin with the last known digest, and reading the g as zero would give the
    // third record. Truncating, padding or lenient parsing would therefore produce a false match.
    const std::vector<std::string> absent = {
        "5a7f" "000000000000000000000000000000000001",  // between records
        "5a" "0000000000000000000000000000000000000",     // 39 hex characters
        std::string(64, 'f'),                             // a SHA-256, not a SHA-1
        "5a7f" "00000000000000000000000000000000000g",  // not hex
        "01" "00000000000000000000000000000000000000",    // empty bucket
        "fe" "ffffffffffffffffffffffffffffffffffffff",
        "",
    };
    for (const std::string& hex : absent) {
        SCOPED_TRACE(hex);
        EXPECT_FALSE(db->contains(hex));
    }
}

TEST_F(WhitelistTest, EmptyHeaderTrailingBytesAndPartialRecords) {
    // Only the header: an empty database.
    auto empty = WhitelistDb::load(write(std::string(1024, '\0')));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->count, 0u);
    EXPECT_FALSE(empty->contains(KNOWN[0]));

    // Trailing bytes raise the count shown but change no lookup.
    auto trailing = WhitelistDb::load(write(support::make_whitelist_db(KNOWN, std::string(45, '\x5a'))));
    ASSERT_TRUE(trailing.has_value());
    // The 45 extra bytes add 45 / 20 = 2 whole records to the count, giving 8; the remaining 5
    // bytes are dropped.
    EXPECT_EQ(trailing->count, KNOWN.size() + 2);
    for (const std::string& hex : KNOWN) EXPECT_TRUE(trailing->contains(hex)) << hex;
    EXPECT_FALSE(trailing->contains("5a" + std::string(38, '5')));

    // Bucket 0x5a of 45 bytes: two records and 5 unused bytes; bucket 0x10 of 19
    // bytes holds nothing, though its bytes would spell a digest with one more.
    std::array<std::uint32_t, 256> lengths{};
    lengths[0x10] = 19;
    lengths[0x5a] = 45;
    // Lengths are in bytes, and bucket data follows in index order, so the 19 bytes for 0x10 must
    // come before those for 0x5a.
    std::string bytes = support::whitelist_header(lengths);
    bytes += std::string(19, '\x10');
    bytes += std::string(1, '\x5a') + std::string(19, '\x01');
    bytes += std::string(1, '\x5a') + std::string(19, '\x02');
    bytes += std::string(1, '\x5a') + std::string(4, '\x03');
    auto partial = WhitelistDb::load(write(bytes));
    ASSERT_TRUE(partial.has_value()) << partial.error().to_string();
    EXPECT_TRUE(partial->contains("5a01010101010101010101010101010101010101"));
    EXPECT_TRUE(partial->contains("5a02020202020202020202020202020202020202"));
    // This is the 5-byte leftover padded with zeros, which would match if a partial record were
    // completed from a zeroed buffer.
    EXPECT_FALSE(partial->contains("5a03030303000000000000000000000000000000"));
    EXPECT_FALSE(partial->contains("10101010101010101010101010101010101010" "10"));
}

TEST_F(WhitelistTest, BrokenFilesFailAtTheStepThatCannotBeDone) {
    std::array<std::uint32_t, 256> over{};
    // Bucket 3 uses 20 of the 40 data bytes supplied below, leaving 20 when bucket 7 asks for 40.
    over[3] = 20;
    over[7] = 40;  // one record short
    std::array<std::uint32_t, 256> huge{};
    // Two maximal lengths would wrap to 0xFFFFFFFE if added in 32 bits. The error is expected at
    // bucket 2, the first that cannot be filled.
    huge[2] = 0xFFFFFFFFu;
    huge[9] = 0xFFFFFFFFu;

    // outermost names the step that failed and cause gives the reason; to_string is expected to
    // join them with a colon and a space.
    struct Case {
        const char* name;
        std::string bytes;
        std::string outermost;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"short header", std::string(1023, '\0'), "Failed to read whitelist header", "failed to fill whole buffer"},
        {"empty file", "", "Failed to read whitelist header", "failed to fill whole buffer"},
        {"bucket past the end", support::whitelist_header(over) + std::string(40, '\x03'),
         "Failed to read whitelist chunk 7", "bucket needs 40 bytes but only 20 remain in the file"},
        {"huge bucket", support::whitelist_header(huge) + std::string(100, '\x02'),
         "Failed to read whitelist chunk 2", "bucket needs 4294967295 bytes but only 100 remain in the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = write(c.bytes);
        // Reset right before the load, so building and writing the case's bytes does not count.
        g_largest_allocation = 0;
        auto db = WhitelistDb::load(p);
        // Read before the assertions, whose string building also allocates.
        const std::size_t largest = g_largest_allocation;
        ASSERT_FALSE(db.has_value());
        EXPECT_EQ(db.error().outermost(), c.outermost);
        EXPECT_EQ(db.error().to_string(), c.outermost + ": " + c.cause);
        // Nothing near the size the header claims was ever asked for.
        EXPECT_LT(largest, std::size_t{1} << 20);

        // The optional loader turns the same failure into an empty db and a debug line instead of
        // returning an error.
        EXPECT_FALSE(OptionalWhitelist::load_if_exists(p).db.has_value());
        EXPECT_NE(log_.find("DEBUG whitelist: Could not load whitelist from \"" + p.string() + "\": " + c.outermost),
                  std::string::npos)
            << log_;
    }
}

TEST_F(WhitelistTest, MissingFileTakesTheFailurePath) {
    // The directory "none" is never created, so opening fails before any header is read.
    const fs::path p = dir_ / "none" / "SKANVOR-WHITELIST.db";
    auto db = WhitelistDb::load(p);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().outermost(), "Failed to open whitelist database: \"" + p.string() + "\"");
    EXPECT_EQ(db.error().cause(), "No such file or directory");

    EXPECT_FALSE(OptionalWhitelist::load_if_exists(p).db.has_value());
    EXPECT_NE(log_.find("Could not load whitelist from \"" + p.string() + "\": Failed to open whitelist database"),
              std::string::npos)
        << log_;

    // A valid file shows that the optional loader does return a usable database, so the empty
    // result above comes from the missing file.
    write(support::make_whitelist_db(KNOWN));
    auto loaded = OptionalWhitelist::load_if_exists(dir_ / "SKANVOR-WHITELIST.db");
    ASSERT_TRUE(loaded.db.has_value());
    EXPECT_TRUE(loaded.db->contains(KNOWN.back()));
}

}  // namespace
