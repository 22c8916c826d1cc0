#pragma once
// archive::zip: a reader of zip archives that never trusts the archive.
//
// A `ZipReader` is opened over a `Source` (a descriptor read with pread, or bytes in
// memory, e.g. a member of another archive), parses the central directory once and
// then lists members by index and inflates them on demand:
//
//   auto source = archive::zip::Source::from_fd(fd);          // fd stays the caller's
//   auto reader = archive::zip::ZipReader::open(*source);
//   for (std::size_t i = 0; i < reader->size(); ++i) {
//       auto entry = reader->entry(i);                         // name, declared size, folder
//       auto read = reader->read(i, limit + 1, buffer);        // at most limit + 1 bytes
//   }
//
// Every offset and length read from the archive is checked against the source's size
// before use, and no allocation is sized from a header value: a member's output is
// bounded only by the caller's limit, whatever its header declares. Member names are
// the stored bytes; the reader never writes files, so traversal names are just names.
//
// Methods read: stored, deflate, deflate64, bzip2, LZMA, zstd and xz. Encrypted
// members are reported as such (there is no password support).
//
// Thread safety: a ZipReader is immutable after open(); `read` keeps no state between
// calls, so one reader may serve several threads when its Source's read function is
// safe to call concurrently (the fd and memory sources are).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace archive::zip {

enum class ErrorKind {
    Io,                 // the source could not be read
    NotZip,             // no end-of-central-directory record
    Truncated,          // a record or member data runs past the end of the source
    Corrupt,            // a record is malformed (bad signature, impossible length)
    MultiDisk,          // split or spanned archives are not read
    IndexOutOfRange,
    Encrypted,          // the member is encrypted (traditional or AES)
    UnsupportedMethod,
    InvalidData,        // the compressed stream is damaged
    TooMuchMemory,      // the stream asks for a window or dictionary above our budget
    CrcMismatch,
};

struct Error {
    ErrorKind kind;
    std::string message;

    std::string to_string() const { return message; }
};

// Where the archive's bytes come from. `read_at` fills all of `out` from `offset` or
// fails; callers keep offset + out.size() within `size`.
struct Source {
    std::uint64_t size = 0;
    std::function<std::expected<void, Error>(std::uint64_t offset, std::span<char> out)> read_at;

    // Reads with pread; the descriptor stays owned by the caller and must outlive the
    // source. The size is taken once, from fstat.
    static std::expected<Source, Error> from_fd(int fd);
    // Reads from `bytes`, which must outlive the source.
    static Source from_memory(std::string_view bytes);
};

// True when `first_bytes` starts with a local file header signature (50 4B 03 04),
// the test for "this file is a zip archive".
bool has_zip_signature(std::string_view first_bytes);

// One member as the central directory describes it. Sizes are declared values, which
// an archive may state falsely; they inform, they never bound a read.
struct Entry {
    std::string name;                  // as stored, raw bytes
    bool utf8_name = false;            // general-purpose bit 11
    bool is_folder = false;            // the name ends in "/"
    bool encrypted = false;            // bit 0 or the AES method
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;
};

struct ReadOutcome {
    // The member had more output than the limit: `out` holds its first `limit` bytes,
    // the rest was never inflated and the CRC was not checked.
    bool more = false;
};

class ZipReader {
public:
    static std::expected<ZipReader, Error> open(Source source);

    std::size_t size() const { return records_.size(); }

    // The member record at `index`, or why it cannot be used (e.g. a malformed ZIP64
    // field). The reference lives as long as the reader.
    std::expected<std::reference_wrapper<const Entry>, Error> entry(std::size_t index) const;

    // Inflates member `index` into `out` (cleared first; its capacity is reused), at
    // most `limit` bytes. Stops inflating as soon as more than `limit` bytes exist and
    // then reports `more`. A member read to its end is checked against its CRC-32.
    std::expected<ReadOutcome, Error> read(std::size_t index, std::uint64_t limit,
                                           std::string& out) const;

private:
    struct Record {
        Entry entry;
        std::optional<Error> problem;  // set when the record cannot be read
    };

    explicit ZipReader(Source source) : source_(std::move(source)) {}

    Source source_;
    std::vector<Record> records_;
};

}  // namespace archive::zip
