/*
 * Loads a bucketed file of fixed-size digests into memory and finds a digest by binary search
 * within one bucket. Loading is a single forward pass: the header gives the bucket lengths, and
 * each bucket is then read in order, with its length checked against the bytes left according to
 * the file size. Any failure abandons the partly filled database, so a caller gets a complete one
 * or an error. Lookups use only the stored buckets and do not touch the file again.
 */
#include "whitelist/whitelist_db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "utils/error.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"

namespace whitelist {
namespace {

constexpr std::string_view LOG_TARGET = "whitelist";
constexpr std::size_t READ_BUFFER_BYTES = 8 * 1024;

// Sequential reads through a fixed buffer, as the file is read once front to back.
class BufferedReader {
public:
    // The descriptor is borrowed: it must stay open while the reader is used, and the caller
    // closes it.
    explicit BufferedReader(int fd) : fd_(fd) {}

    // Fills `out` completely; the error is the system's, or an empty code when the file
    // ended first.
    std::expected<void, std::error_code> read_exact(char* out, std::size_t n) {
        while (n > 0) {
            // Refills only once the buffer is used up, so bytes read along with the header go on
            // to serve the first buckets. A request larger than the buffer takes several rounds.
            if (pos_ == len_) {
                auto filled = fill();
                if (!filled) return std::unexpected(filled.error());
                // A successful fill that delivered nothing means end of file.
                if (len_ == 0) return std::unexpected(std::error_code());
            }
            const std::size_t take = std::min(n, len_ - pos_);
            std::memcpy(out, buffer_ + pos_, take);
            pos_ += take;
            out += take;
            n -= take;
        }
        return {};
    }

private:
    std::expected<void, std::error_code> fill() {
        for (;;) {
            const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
            if (got >= 0) {
                pos_ = 0;
                len_ = static_cast<std::size_t>(got);
                return {};
            }
            if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
        }
    }

    int fd_;
    char buffer_[READ_BUFFER_BYTES];
    // Unread bytes lie from `pos_` up to `len_`. Both start at 0, which forces a fill on the first
    // read.
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

}  // namespace

std::expected<WhitelistDb, Error> WhitelistDb::load(const std::filesystem::path& path) {
    const std::string& native = path.native();
    // Also used when fstat fails, so that counts as a failure to open.
    const auto open_failed = [&](int err) {
        return std::unexpected(
            Error{.kind = Error::Kind::OpenDatabase, .path = native, .os = {err, std::system_category()}});
    };
    utils::UniqueFd fd(::open(native.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return open_failed(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return open_failed(errno);
    const std::uint64_t file_size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;

    BufferedReader reader(fd.get());
    unsigned char header[WHITELIST_HEADER_BYTES];
    if (auto r = reader.read_exact(reinterpret_cast<char*>(header), sizeof header); !r) {
        return std::unexpected(Error{.kind = Error::Kind::ReadHeader, .os = r.error()});
    }

    WhitelistDb db;
    // Bytes the file can still supply; a bucket length is checked against it before
    // anything is reserved, so a damaged header cannot make us allocate gigabytes.
    std::uint64_t remaining = file_size > WHITELIST_HEADER_BYTES ? file_size - WHITELIST_HEADER_BYTES : 0;
    for (std::size_t i = 0; i < WHITELIST_BUCKETS; ++i) {
        const unsigned char* p = header + i * 4;
        // Assembled byte by byte, so the result does not depend on the machine's byte order: 0x90
        // 0x01 0x00 0x00 gives 144 + 256 = 400, or twenty records. The casts keep the shift by 24
        // out of signed arithmetic.
        const std::uint32_t len = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                  (static_cast<std::uint32_t>(p[2]) << 16) |
                                  (static_cast<std::uint32_t>(p[3]) << 24);
        if (len == 0) continue;
        // In a file of 1100 bytes 76 follow the header. If bucket 0 takes 60, 16 remain, and a
        // claim of 20 by bucket 1 fails here.
        if (len > remaining) {
            return std::unexpected(
                Error{.kind = Error::Kind::ChunkPastEnd, .chunk = i, .needed = len, .remaining = remaining});
        }
        std::string bucket(len, '\0');
        // Can still run short if the file shrank after fstat; the error code is then empty.
        if (auto r = reader.read_exact(bucket.data(), bucket.size()); !r) {
            return std::unexpected(Error{.kind = Error::Kind::ReadChunk, .os = r.error(), .chunk = i});
        }
        remaining -= len;
        db.buckets[i] = std::move(bucket);
    }

    // The comparison keeps the unsigned subtraction from wrapping when the reported size is below
    // the header's.
    db.count = file_size >= WHITELIST_HEADER_BYTES ? (file_size - WHITELIST_HEADER_BYTES) / WHITELIST_RECORD_BYTES
                                                   : 0;
    logging::info(LOG_TARGET, "Loaded {} known files from {}", db.count, utils::quoted(native));
    return db;
}

bool WhitelistDb::contains(std::string_view hex_digest) const {
    const auto digest = utils::hex::decode(hex_digest);
    // The length test must come first: the bucket index needs a first byte and memcmp reads all
    // 20.
    if (!digest || digest->size() != WHITELIST_RECORD_BYTES) return false;
    const std::string& bucket = buckets[(*digest)[0]];
    std::size_t lo = 0;
    std::size_t hi = bucket.size() / WHITELIST_RECORD_BYTES;
    // The match, if there is one, lies in the half-open range from `lo` to `hi`. With five records
    // and the match at index 3, `mid` goes 2, 4, 3. An empty bucket starts with both at 0 and
    // skips the loop.
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        // memcmp compares as unsigned char, the order the records are sorted in.
        const int c = std::memcmp(bucket.data() + mid * WHITELIST_RECORD_BYTES, digest->data(),
                                  WHITELIST_RECORD_BYTES);
        if (c == 0) return true;
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return false;
}

OptionalWhitelist OptionalWhitelist::load_if_exists(const std::filesystem::path& path) {
    auto db = WhitelistDb::load(path);
    if (!db) {
        logging::debug(LOG_TARGET, "Could not load whitelist from {}: {}", utils::quoted(path.native()),
                       db.error().outermost());
        return {};
    }
    return OptionalWhitelist{std::move(*db)};
}

}  // namespace whitelist
