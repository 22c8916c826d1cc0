/*
 * Opens a zip archive through a random-access byte source and decodes single members into a
 * string. Opening finds the end record in the archive's tail, takes the central directory's place
 * from it and turns the directory into a table of records; a read then looks up one record, finds
 * the data behind its local header and runs one decoder. The decoders share a contract: they pull
 * from Input, push into Output, and report success both when the stream ends and when Output
 * refuses more. The caller tells those two apart by Output's `more` flag, and checks the CRC only
 * for complete output.
 */
#include "archive/zip_reader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include <bzlib.h>
#include <fmt/format.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "archive/deflate64.hpp"
#include "archive/zip_format.hpp"
#include "utils/inflate.hpp"

namespace archive::zip {
namespace {

namespace f = format;

// Sizes the input buffer and the output buffers allocated below, so buffer memory stays fixed
// however large a member is. Dictionaries and windows come on top and have their own limits.
constexpr std::size_t CHUNK = 64 * 1024;
// Dictionaries and windows above this are refused rather than allocated: a header
// byte must not make us reserve gigabytes.
constexpr std::uint64_t DECODER_MEMORY_LIMIT = 256ull << 20;
constexpr int ZSTD_WINDOW_LOG_MAX = 27;  // 128 MiB, zstd's own default ceiling

Error err(ErrorKind kind, std::string message) { return Error{kind, std::move(message)}; }

// Bytes go through unsigned char because plain char may be signed, and a byte of 0x80 or more
// would then sign-extend over the other bits. The bytes 50 4b give 0x4b50. The caller must have
// checked that two bytes are there.
std::uint16_t le16(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>(u[0] | u[1] << 8);
}
std::uint32_t le32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    // Each byte is widened before shifting: left as an int, a top byte of 0x80 or more shifted by
    // 24 would run into the sign bit.
    return static_cast<std::uint32_t>(u[0]) | static_cast<std::uint32_t>(u[1]) << 8 |
           static_cast<std::uint32_t>(u[2]) << 16 | static_cast<std::uint32_t>(u[3]) << 24;
}
std::uint64_t le64(const char* p) {
    return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

// True when [offset, offset + length) lies within a source of `size` bytes.
bool within(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    // Written as a subtraction because offset + length can wrap in 64 bits. With size 100, offset
    // 10 and length 2^64 - 5 the sum would wrap to 5 and look fine, while here the length is
    // compared with 90 and refused. An empty range at offset == size is accepted.
    return offset <= size && length <= size - offset;
}

std::expected<std::string, Error> read_range(const Source& src, std::uint64_t offset,
                                             std::uint64_t length, std::string_view what) {
    // The range is checked before the string is allocated, so a length taken from a header can
    // reserve no more than the source's own size.
    if (!within(offset, length, src.size)) return std::unexpected(err(ErrorKind::Truncated, fmt::format("truncated {}", what)));
    std::string bytes(static_cast<std::size_t>(length), '\0');
    if (auto r = src.read_at(offset, bytes); !r) return std::unexpected(r.error());
    return bytes;
}

// Where the central directory lies and how many records it claims, taken from the classic end
// record or, when a locator is found, from the ZIP64 one. Offsets count from the start of the
// source.
struct EndRecord {
    std::uint64_t entries = 0;
    std::uint64_t cd_offset = 0;
    std::uint64_t cd_size = 0;
    std::uint64_t cd_limit = 0;  // where the central directory must end
};

std::expected<EndRecord, Error> find_end_record(const Source& src) {
    if (src.size < f::EOCD_SIZE) return std::unexpected(err(ErrorKind::NotZip, "not a zip archive"));
    // At most 65557 bytes are read: the 22-byte record plus the longest comment. A smaller source
    // is read whole.
    const std::uint64_t span = std::min(src.size, f::EOCD_SEARCH_SPAN);
    auto tail = read_range(src, src.size - span, span, "end of central directory");
    if (!tail) return std::unexpected(tail.error());
    const std::string& t = *tail;
    // Backwards: the last record wins, as a comment may itself hold the signature.
    std::size_t at = std::string::npos;
    // Starts at the last position where a whole record still fits and counts down to 0. For a
    // 100-byte tail i begins at 79 and the test lowers it to 78, leaving exactly 22 bytes, so the
    // fixed fields read in the body stay in bounds.
    for (std::size_t i = t.size() - f::EOCD_SIZE + 1; i-- > 0;) {
        // The signature alone is not enough: the comment length at offset 20 must also fit in what
        // follows. Bytes left over after the comment are tolerated.
        if (le32(t.data() + i) == f::EOCD_SIGNATURE &&
            i + f::EOCD_SIZE + le16(t.data() + i + 20) <= t.size()) {
            at = i;
            break;
        }
    }
    if (at == std::string::npos) return std::unexpected(err(ErrorKind::NotZip, "not a zip archive"));
    const char* e = t.data() + at;
    const std::uint64_t eocd_offset = src.size - span + at;
    const std::uint16_t disk = le16(e + 4), cd_disk = le16(e + 6);
    const std::uint16_t disk_entries = le16(e + 8), entries = le16(e + 10);
    // The record stores the size (offset 12) before the offset (offset 16), while EndRecord has
    // them the other way round, hence the swapped reads. Without ZIP64 the directory must end by
    // the start of this record.
    EndRecord end{entries, le32(e + 16), le32(e + 12), eocd_offset};

    bool zip64 = false;
    // A ZIP64 locator, if there is one, sits directly in front of the end record. Its signature
    // alone decides whether ZIP64 applies, whatever escape values the classic record holds. An
    // archive with fewer than 20 bytes before the end record cannot have one.
    if (eocd_offset >= f::ZIP64_LOCATOR_SIZE) {
        auto loc = read_range(src, eocd_offset - f::ZIP64_LOCATOR_SIZE, f::ZIP64_LOCATOR_SIZE,
                              "ZIP64 locator");
        if (!loc) return std::unexpected(loc.error());
        if (le32(loc->data()) == f::ZIP64_LOCATOR_SIGNATURE) {
            zip64 = true;
            if (le32(loc->data() + 4) != 0 || le32(loc->data() + 16) > 1)
                return std::unexpected(err(ErrorKind::MultiDisk, "multi-disk archives are not supported"));
            const std::uint64_t rec_offset = le64(loc->data() + 8);
            // The fixed 56 bytes of the ZIP64 record must fit between its offset and the locator.
            // With the end record at 1000 the locator starts at 980, so the record may start at
            // 924 at the latest. The first test keeps the subtraction in the second from wrapping.
            if (rec_offset > eocd_offset - f::ZIP64_LOCATOR_SIZE ||
                eocd_offset - f::ZIP64_LOCATOR_SIZE - rec_offset < f::ZIP64_EOCD_MIN_SIZE)
                return std::unexpected(err(ErrorKind::Corrupt, "invalid ZIP64 end of central directory"));
            auto rec = read_range(src, rec_offset, f::ZIP64_EOCD_MIN_SIZE, "ZIP64 end of central directory");
            if (!rec) return std::unexpected(rec.error());
            const char* r = rec->data();
            if (le32(r) != f::ZIP64_EOCD_SIGNATURE)
                return std::unexpected(err(ErrorKind::Corrupt, "invalid ZIP64 end of central directory"));
            // Both disk numbers must be zero, and the entry count for this disk must equal the
            // total.
            if (le32(r + 16) != 0 || le32(r + 20) != 0 || le64(r + 24) != le64(r + 32))
                return std::unexpected(err(ErrorKind::MultiDisk, "multi-disk archives are not supported"));
            end.entries = le64(r + 32);
            end.cd_size = le64(r + 40);
            end.cd_offset = le64(r + 48);
            // The directory precedes the ZIP64 record, so the bound moves down from the classic
            // end record to here.
            end.cd_limit = rec_offset;
        }
    }
    // Checked only without ZIP64, since the classic 16-bit slots may hold escape values when a
    // ZIP64 record supplies the real ones.
    if (!zip64 && (disk != 0 || cd_disk != 0 || disk_entries != entries))
        return std::unexpected(err(ErrorKind::MultiDisk, "multi-disk archives are not supported"));
    // The offset is compared first so that the subtraction cannot wrap. After this the directory
    // is known to lie inside the source, before the end records.
    if (end.cd_offset > end.cd_limit || end.cd_size > end.cd_limit - end.cd_offset)
        return std::unexpected(err(ErrorKind::Truncated, "truncated central directory"));
    return end;
}

// Applies the ZIP64 extended-information field: each 64-bit value is present only
// when its 32-bit (or 16-bit) slot in the fixed record holds the escape value.
std::optional<Error> apply_zip64_extra(std::string_view extra, Entry& e, bool need_usize,
                                       bool need_csize, bool need_offset, bool need_disk,
                                       std::uint32_t& disk) {
    std::size_t i = 0;
    // The extra area is a run of fields, each with a 2-byte id, a 2-byte length and a body. A
    // field that overruns the area ends the scan, which is an error only if a 64-bit value was
    // needed.
    while (i + 4 <= extra.size()) {
        const std::uint16_t id = le16(extra.data() + i);
        const std::uint16_t len = le16(extra.data() + i + 2);
        if (i + 4 + len > extra.size()) break;
        if (id == f::ZIP64_EXTRA_ID) {
            std::string_view body = extra.substr(i + 4, len);
            std::size_t p = 0;
            // Takes the next 8 bytes of the body and advances. The calls below must keep the order
            // uncompressed size, compressed size, offset, disk, because absent values leave no
            // gap: if only the offset is escaped, it sits at the very start of the body.
            auto take64 = [&](std::uint64_t& v) {
                if (p + 8 > body.size()) return false;
                v = le64(body.data() + p);
                p += 8;
                return true;
            };
            if (need_usize && !take64(e.uncompressed_size)) break;
            if (need_csize && !take64(e.compressed_size)) break;
            if (need_offset && !take64(e.local_header_offset)) break;
            if (need_disk) {
                if (p + 4 > body.size()) break;
                disk = le32(body.data() + p);
            }
            return std::nullopt;
        }
        i += 4 + len;
    }
    // Reached when no ZIP64 field was found or its body was too short. That is harmless if nothing
    // was escaped; otherwise the entry still holds an escape value or is only partly updated, so
    // it must be marked bad.
    if (!need_usize && !need_csize && !need_offset && !need_disk) return std::nullopt;
    return err(ErrorKind::Corrupt, "invalid ZIP64 extra field");
}

// The member's compressed bytes, handed out chunk by chunk.
struct Input {
    const Source& src;
    std::uint64_t pos;
    std::uint64_t end;
    // Reused by each call to next(), so a returned span is valid only until the following call.
    // The decoders therefore ask for more only once the previous chunk is used up.
    std::vector<char> buf = std::vector<char>(CHUNK);
    std::optional<Error> failure;

    // The next chunk; empty at the end; nullopt when the source failed (see failure).
    std::optional<std::span<const char>> next() {
        const std::uint64_t n = std::min<std::uint64_t>(CHUNK, end - pos);
        if (n == 0) return std::span<const char>{};
        std::span<char> out(buf.data(), static_cast<std::size_t>(n));
        // The position moves only after a successful read. On failure the reason is kept here, as
        // the inflaters' pull interface can report only that something failed.
        if (auto r = src.read_at(pos, out); !r) {
            failure = r.error();
            return std::nullopt;
        }
        pos += n;
        return std::span<const char>(out);
    }
    bool exhausted() const { return pos == end; }
};

// Collects output up to the limit; notes when more was offered.
struct Output {
    std::string& out;
    std::uint64_t limit;
    bool more = false;
    uLong crc = ::crc32(0L, Z_NULL, 0);

    // False once the limit is passed: the decoder must stop.
    bool push(const char* data, std::size_t n) {
        // Cannot wrap, since at most `room` bytes are ever appended. With limit 10, 8 bytes held
        // and 5 offered, 2 are taken, `more` is set and the result is false. Offering exactly 2
        // returns true, so a member that just fits counts as complete.
        const std::uint64_t room = limit - out.size();
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, n));
        out.append(data, take);
        crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(data), take);
        if (take < n) {
            more = true;
            return false;
        }
        return true;
    }
};

using Status = std::expected<void, Error>;

// Call only after next() returned nullopt or an inflater reported InputError; otherwise `failure`
// is empty and must not be dereferenced.
Status input_error(Input& in) { return std::unexpected(*in.failure); }
Status truncated_data() { return std::unexpected(err(ErrorKind::Truncated, "truncated member data")); }
Status invalid_data(std::string_view method) {
    return std::unexpected(err(ErrorKind::InvalidData, fmt::format("invalid {} data", method)));
}

Status read_stored(Input& in, Output& out) {
    for (;;) {
        auto chunk = in.next();
        if (!chunk) return input_error(in);
        if (chunk->empty() || !out.push(chunk->data(), chunk->size())) return {};
    }
}

Status read_deflate(Input& in, Output& out) {
    const utils::inflate::Pull pull = [&] { return in.next(); };
    const utils::inflate::Push push = [&](std::string_view b) { return out.push(b.data(), b.size()); };
    switch (utils::inflate::inflate_stream(utils::inflate::Format::Raw, pull, push, CHUNK).status) {
        case utils::inflate::Status::Done:
        // Stopped means that the sink refused bytes. It counts as success here because read()
        // looks at the sink's `more` flag.
        case utils::inflate::Status::Stopped: return {};
        case utils::inflate::Status::Truncated: return truncated_data();
        case utils::inflate::Status::InputError: return input_error(in);
        case utils::inflate::Status::NoMemory: return std::unexpected(err(ErrorKind::TooMuchMemory, "cannot start inflate"));
        case utils::inflate::Status::OverLimit:
        case utils::inflate::Status::Invalid: break;
    }
    return invalid_data("deflate");
}

Status read_deflate64(Input& in, Output& out) {
    const deflate64::Pull pull = [&] { return in.next(); };
    const deflate64::Push push = [&](std::string_view b) { return out.push(b.data(), b.size()); };
    const auto r = deflate64::inflate(pull, push);
    switch (r.status) {
        case deflate64::Status::Done:
        case deflate64::Status::Stopped: return {};
        case deflate64::Status::Truncated: return truncated_data();
        case deflate64::Status::InputError: return input_error(in);
        case deflate64::Status::Invalid: break;
    }
    return std::unexpected(err(ErrorKind::InvalidData, fmt::format("invalid deflate64 data ({})", r.detail)));
}

Status read_bzip2(Input& in, Output& out) {
    bz_stream bz{};
    if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return std::unexpected(err(ErrorKind::TooMuchMemory, "cannot start bzip2"));
    // Set up only after a successful init, and releases the decoder on all the return paths below.
    std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&bz, BZ2_bzDecompressEnd);
    std::vector<char> obuf(CHUNK);
    std::span<const char> chunk;
    for (;;) {
        if (bz.avail_in == 0) {
            auto next = in.next();
            if (!next) return input_error(in);
            chunk = *next;
            bz.next_in = const_cast<char*>(chunk.data());
            bz.avail_in = static_cast<unsigned>(chunk.size());
        }
        // Input was just asked for and there was none. The decoder is still called, because it may
        // hold decoded bytes that did not fit in the output buffer before.
        const bool at_end = bz.avail_in == 0;
        bz.next_out = obuf.data();
        bz.avail_out = static_cast<unsigned>(obuf.size());
        const int rc = BZ2_bzDecompress(&bz);
        if (rc != BZ_OK && rc != BZ_STREAM_END) return invalid_data("bzip2");
        const std::size_t got = obuf.size() - bz.avail_out;
        // Output is pushed before the end test, as the call that ends the stream can also deliver
        // its last bytes.
        if (!out.push(obuf.data(), got)) return {};
        if (rc == BZ_STREAM_END) return {};
        // No input left, no output made and no end of stream: further calls could not progress, so
        // the data was cut short. This also keeps the loop from running forever.
        if (at_end && got == 0) return truncated_data();
    }
}

// Drives a liblzma decoder (LZMA or xz) over the member's bytes.
Status run_lzma(lzma_stream& ls, Input& in, Output& out, std::span<const char> first,
                std::string_view method) {
    std::vector<char> obuf(CHUNK);
    ls.next_in = reinterpret_cast<const uint8_t*>(first.data());
    ls.avail_in = first.size();
    for (;;) {
        // Chosen afresh on each pass. Once the input has ended, next() keeps returning an empty
        // span, so LZMA_FINISH is repeated on later calls, as liblzma requires.
        lzma_action action = LZMA_RUN;
        if (ls.avail_in == 0) {
            auto next = in.next();
            if (!next) return input_error(in);
            ls.next_in = reinterpret_cast<const uint8_t*>(next->data());
            ls.avail_in = next->size();
            if (next->empty()) action = LZMA_FINISH;
        }
        ls.next_out = reinterpret_cast<uint8_t*>(obuf.data());
        ls.avail_out = obuf.size();
        const lzma_ret rc = lzma_code(&ls, action);
        const std::size_t got = obuf.size() - ls.avail_out;
        // Pushed before the return code is examined, so bytes decoded ahead of an error still
        // reach the sink, and hitting the limit takes precedence over that error.
        if (!out.push(obuf.data(), got)) return {};
        if (rc == LZMA_STREAM_END) return {};
        if (rc == LZMA_MEMLIMIT_ERROR || rc == LZMA_MEM_ERROR)
            return std::unexpected(err(ErrorKind::TooMuchMemory, fmt::format("{} dictionary too large", method)));
        if (rc == LZMA_BUF_ERROR && action == LZMA_FINISH) return truncated_data();
        if (rc != LZMA_OK) {
            // A data error raised while finishing is reported as truncation, since by then the
            // decoder had run out of input.
            if (action == LZMA_FINISH && rc == LZMA_DATA_ERROR) return truncated_data();
            return invalid_data(method);
        }
        if (action == LZMA_FINISH && got == 0) return truncated_data();
    }
}

Status read_lzma(Input& in, Output& out, const Entry& e) {
    // The member starts with a small header: encoder version, properties size, the
    // five LZMA properties. Then raw LZMA1 follows.
    const std::uint64_t header = f::LZMA_HEADER_SIZE + f::LZMA_PROPS_SIZE;
    if (in.end - in.pos < header) return truncated_data();
    char head[header];
    // Reads the header directly from the source, bypassing next(), so the position must be moved
    // by hand. The first chunk then begins at byte 9, where the raw stream starts.
    if (auto r = in.src.read_at(in.pos, std::span<char>(head, header)); !r) return std::unexpected(r.error());
    in.pos += header;
    if (le16(head + 2) != f::LZMA_PROPS_SIZE) return invalid_data("LZMA");

    lzma_options_lzma opts{};
    lzma_filter probe{LZMA_FILTER_LZMA1, nullptr};
    // liblzma allocates the decoded options itself, with malloc as no allocator is given. They are
    // copied into `opts` and released with free.
    if (lzma_properties_decode(&probe, nullptr, reinterpret_cast<const uint8_t*>(head + 4),
                               f::LZMA_PROPS_SIZE) != LZMA_OK)
        return invalid_data("LZMA");
    opts = *static_cast<lzma_options_lzma*>(probe.options);
    free(probe.options);
    // Without the end-marker flag the stream's length is the declared size; with it
    // the marker ends the stream. Either way the caller's limit bounds the output.
    opts.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    const std::uint64_t known = (e.flags & f::FLAG_LZMA_EOS) ? LZMA_VLI_UNKNOWN : e.uncompressed_size;
    // The 64-bit size is passed in two halves: 5 GiB, 0x140000000, becomes low 0x40000000 and high
    // 1. LZMA_VLI_UNKNOWN sets all the bits in both.
    opts.ext_size_low = static_cast<std::uint32_t>(known);
    opts.ext_size_high = static_cast<std::uint32_t>(known >> 32);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
    // The raw decoder takes no memory limit of its own, so the need is computed from the
    // dictionary size in the header before anything is allocated. The xz decoder gets the same
    // limit as an argument instead.
    if (lzma_raw_decoder_memusage(filters) > DECODER_MEMORY_LIMIT)
        return std::unexpected(err(ErrorKind::TooMuchMemory, "LZMA dictionary too large"));
    lzma_stream ls = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&ls, filters) != LZMA_OK) return invalid_data("LZMA");
    std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&ls, lzma_end);
    return run_lzma(ls, in, out, {}, "LZMA");
}

Status read_xz(Input& in, Output& out) {
    lzma_stream ls = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&ls, DECODER_MEMORY_LIMIT, 0) != LZMA_OK)
        return std::unexpected(err(ErrorKind::TooMuchMemory, "cannot start xz"));
    std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&ls, lzma_end);
    return run_lzma(ls, in, out, {}, "xz");
}

Status read_zstd(Input& in, Output& out) {
    std::unique_ptr<ZSTD_DStream, std::size_t (*)(ZSTD_DStream*)> ds(ZSTD_createDStream(), ZSTD_freeDStream);
    if (!ds || ZSTD_isError(ZSTD_DCtx_setParameter(ds.get(), ZSTD_d_windowLogMax, ZSTD_WINDOW_LOG_MAX)))
        return std::unexpected(err(ErrorKind::TooMuchMemory, "cannot start zstd"));
    std::vector<char> obuf(CHUNK);
    std::size_t hint = 1;  // non-zero until a frame ends exactly
    for (;;) {
        auto chunk = in.next();
        if (!chunk) return input_error(in);
        if (chunk->empty()) {
            if (hint == 0) return {};
            return truncated_data();
        }
        ZSTD_inBuffer ib{chunk->data(), chunk->size(), 0};
        // Goes on while input remains or the frame is unfinished; the break below is what leaves
        // the loop to fetch another chunk.
        while (ib.pos < ib.size || hint != 0) {
            ZSTD_outBuffer ob{obuf.data(), obuf.size(), 0};
            hint = ZSTD_decompressStream(ds.get(), &ob, &ib);
            if (ZSTD_isError(hint)) {
                if (ZSTD_getErrorCode(hint) == ZSTD_error_frameParameter_windowTooLarge)
                    return std::unexpected(err(ErrorKind::TooMuchMemory, "zstd window too large"));
                return invalid_data("zstd");
            }
            if (!out.push(obuf.data(), ob.pos)) return {};
            // One frame is the member; trailing bytes after it are ignored.
            if (hint == 0) return {};
            // All input is used and the output buffer was not filled, so the decoder has nothing
            // more to flush. A full buffer may mean that output is still pending, and then the
            // loop runs again without new input.
            if (ib.pos == ib.size && ob.pos < ob.size) break;
        }
    }
}

}  // namespace

// The descriptor is captured by value and not closed here, so it must stay open as long as the
// Source or a reader built from it is in use. The size is taken once, now.
std::expected<Source, Error> Source::from_fd(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0)
        return std::unexpected(err(ErrorKind::Io, fmt::format("cannot stat archive: {}", std::strerror(errno))));
    Source s;
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.read_at = [fd](std::uint64_t offset, std::span<char> out) -> std::expected<void, Error> {
        std::size_t done = 0;
        while (done < out.size()) {
            // pread leaves the descriptor's file position alone and may return fewer bytes than
            // asked, so the loop continues from `done` until the span is full.
            const ssize_t n = ::pread(fd, out.data() + done, out.size() - done,
                                      static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(err(ErrorKind::Io, fmt::format("read error: {}", std::strerror(errno))));
            }
            if (n == 0) return std::unexpected(err(ErrorKind::Truncated, "archive shrank while being read"));
            done += static_cast<std::size_t>(n);
        }
        return {};
    };
    return s;
}

// Captures only the view: the bytes must outlive the Source and its copies.
Source Source::from_memory(std::string_view bytes) {
    Source s;
    s.size = bytes.size();
    s.read_at = [bytes](std::uint64_t offset, std::span<char> out) -> std::expected<void, Error> {
        if (!within(offset, out.size(), bytes.size()))
            return std::unexpected(err(ErrorKind::Truncated, "read past the end of the archive"));
        std::memcpy(out.data(), bytes.data() + offset, out.size());
        return {};
    };
    return s;
}

// Looks only at the first bytes, whereas open() searches from the end. The two can differ: an
// archive without members begins with its end record and gives false here.
bool has_zip_signature(std::string_view first_bytes) {
    return first_bytes.size() >= 4 && le32(first_bytes.data()) == f::LOCAL_HEADER_SIGNATURE;
}

std::expected<ZipReader, Error> ZipReader::open(Source source) {
    auto end = find_end_record(source);
    if (!end) return std::unexpected(end.error());
    auto cd = read_range(source, end->cd_offset, end->cd_size, "central directory");
    if (!cd) return std::unexpected(cd.error());

    ZipReader reader(std::move(source));
    // Each record takes at least CENTRAL_HEADER_SIZE bytes, which bounds the count
    // whatever the end record claims.
    if (end->entries > end->cd_size / f::CENTRAL_HEADER_SIZE)
        return std::unexpected(err(ErrorKind::Truncated, "truncated central directory"));
    // The reservation is bounded by the check above: a directory of 100 bytes allows at most 2
    // records of 46 bytes, however many are claimed.
    reader.records_.reserve(static_cast<std::size_t>(end->entries));
    std::size_t p = 0;
    for (std::uint64_t i = 0; i < end->entries; ++i) {
        // `p` stays within the directory, because the three variable lengths are checked below
        // before it advances. The subtraction therefore cannot wrap.
        if (cd->size() - p < f::CENTRAL_HEADER_SIZE)
            return std::unexpected(err(ErrorKind::Truncated, "truncated central directory"));
        const char* h = cd->data() + p;
        if (le32(h) != f::CENTRAL_HEADER_SIGNATURE)
            return std::unexpected(err(ErrorKind::Corrupt, "invalid central directory record"));
        const std::size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
        if (cd->size() - p - f::CENTRAL_HEADER_SIZE < name_len + extra_len + comment_len)
            return std::unexpected(err(ErrorKind::Truncated, "truncated central directory"));
        Record rec;
        Entry& e = rec.entry;
        e.flags = le16(h + 8);
        e.method = le16(h + 10);
        e.crc32 = le32(h + 16);
        e.compressed_size = le32(h + 20);
        e.uncompressed_size = le32(h + 24);
        // Held in 32 bits although the slot has 16, since the ZIP64 field stores the disk number
        // in 32.
        std::uint32_t disk = le16(h + 34);
        e.local_header_offset = le32(h + 42);
        e.name.assign(h + f::CENTRAL_HEADER_SIZE, name_len);
        e.utf8_name = (e.flags & f::FLAG_UTF8) != 0;
        e.is_folder = e.name.ends_with('/');
        e.encrypted = (e.flags & f::FLAG_ENCRYPTED) != 0 || e.method == f::METHOD_AES;
        const std::string_view extra(h + f::CENTRAL_HEADER_SIZE + name_len, extra_len);
        // The escape tests are passed as plain bools, computed before the call overwrites the
        // fields. A failure is kept with this record instead of failing open(), so the other
        // members stay readable and indexes still match the directory order.
        rec.problem = apply_zip64_extra(extra, e, e.uncompressed_size == f::ZIP64_MARK32,
                                        e.compressed_size == f::ZIP64_MARK32,
                                        e.local_header_offset == f::ZIP64_MARK32,
                                        disk == f::ZIP64_MARK16, disk);
        if (!rec.problem && disk != 0)
            rec.problem = err(ErrorKind::MultiDisk, "member lies on another disk");
        reader.records_.push_back(std::move(rec));
        p += f::CENTRAL_HEADER_SIZE + name_len + extra_len + comment_len;
    }
    return reader;
}

std::expected<std::reference_wrapper<const Entry>, Error> ZipReader::entry(std::size_t index) const {
    if (index >= records_.size())
        return std::unexpected(err(ErrorKind::IndexOutOfRange, fmt::format("no member {}", index)));
    const Record& r = records_[index];
    if (r.problem) return std::unexpected(*r.problem);
    // Refers into the reader's own table, so it must not be used after the reader is gone.
    return std::cref(r.entry);
}

std::expected<ReadOutcome, Error> ZipReader::read(std::size_t index, std::uint64_t limit,
                                                  std::string& out) const {
    // Cleared before any check, so early errors leave it empty. An error during decoding or a CRC
    // mismatch leaves the bytes decoded so far in it.
    out.clear();
    auto got = entry(index);
    if (!got) return std::unexpected(got.error());
    const Entry& e = *got;
    if (e.encrypted) return std::unexpected(err(ErrorKind::Encrypted, "entry is encrypted"));
    // Unknown methods are refused before the source is touched. A new method needs a case both
    // here and in the switch that picks the decoder.
    switch (e.method) {
        case f::METHOD_STORED: case f::METHOD_DEFLATE: case f::METHOD_DEFLATE64:
        case f::METHOD_BZIP2: case f::METHOD_LZMA: case f::METHOD_ZSTD: case f::METHOD_XZ:
            break;
        default:
            return std::unexpected(err(ErrorKind::UnsupportedMethod,
                                       fmt::format("unsupported compression method {}", e.method)));
    }

    // The local header's own name and extra lengths say where the data starts; its
    // sizes are ignored (they are zero with a data descriptor, and may lie anyway).
    auto local = read_range(source_, e.local_header_offset, f::LOCAL_HEADER_SIZE, "local header");
    if (!local) return std::unexpected(local.error());
    if (le32(local->data()) != f::LOCAL_HEADER_SIGNATURE)
        return std::unexpected(err(ErrorKind::Corrupt, "invalid local header"));
    const std::uint64_t data_start = e.local_header_offset + f::LOCAL_HEADER_SIZE +
                                     le16(local->data() + 26) + le16(local->data() + 28);
    if (!within(data_start, e.compressed_size, source_.size))
        return std::unexpected(err(ErrorKind::Truncated, "truncated member data"));

    Input in{source_, data_start, data_start + e.compressed_size};
    Output sink{out, limit};
    Status st;
    switch (e.method) {
        case f::METHOD_STORED: st = read_stored(in, sink); break;
        case f::METHOD_DEFLATE: st = read_deflate(in, sink); break;
        case f::METHOD_DEFLATE64: st = read_deflate64(in, sink); break;
        case f::METHOD_BZIP2: st = read_bzip2(in, sink); break;
        case f::METHOD_LZMA: st = read_lzma(in, sink, e); break;
        case f::METHOD_ZSTD: st = read_zstd(in, sink); break;
        case f::METHOD_XZ: st = read_xz(in, sink); break;
        default: break;
    }
    if (!st) return std::unexpected(st.error());
    // Must come before the CRC test: the sum covers only the bytes kept, so for output cut at the
    // limit it would not match the whole member's.
    if (sink.more) return ReadOutcome{true};
    if (sink.crc != e.crc32) return std::unexpected(err(ErrorKind::CrcMismatch, "CRC mismatch"));
    return ReadOutcome{false};
}

}  // namespace archive::zip
