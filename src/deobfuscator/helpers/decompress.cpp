// The bounded decompressors of the safe executor. A hostile file can carry a few bytes
// that inflate without end, so every reader stops at the first chunk that would take
// its output past the limit, before that chunk is kept.

#include <bzlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "deobfuscator/helpers/decode_ops.hpp"
#include "deobfuscator/helpers/safe_exec.hpp"
#include "base/logging.hpp"
#include "php_vm/builtins/registry.hpp"
#include "php_vm/run_work.hpp"
#include "utils/inflate.hpp"

namespace deobfuscator::helpers::safe_exec {

namespace {

constexpr std::string_view DECOMPRESS_LOG_TARGET = "deobfuscator::safe_exec";
constexpr std::size_t CHUNK_BYTES = 8192;
// Short inputs skip the consumption test: a stream that ends early in them is as
// likely to be a real payload with a little trailing junk.
constexpr std::size_t CONSUMPTION_MIN_INPUT = 100;
constexpr double CONSUMPTION_MIN_RATIO = 0.1;
// What a byte bzip2 writes is charged to the sandbox run: its block sort is undone at
// some tens of megabytes a second, several times slower than inflating.
constexpr std::uint64_t BZIP2_UNITS_PER_BYTE = 8;

thread_local std::uint64_t THREAD_MAX_DECOMPRESS_SIZE = DEFAULT_MAX_DECOMPRESS_SIZE;

std::size_t initial_capacity(std::size_t input_bytes, std::uint64_t limit) {
    const std::uint64_t cap = input_bytes >= (std::size_t{1} << 62) ? limit
                                                                    : std::min<std::uint64_t>(limit, 4ULL * input_bytes);
    return static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::numeric_limits<std::size_t>::max() / 2));
}

// What stopped a bounded read.
enum class ReadEnd : std::uint8_t { Done, Failed, OverLimit, PastDeadline };

// Read once per chunk: a slow format (bzip2) can take seconds to reach the limit, far
// longer than the sandbox run it serves may last. Each chunk's input and output are
// charged to the run as well (php_vm/run_work.hpp), so that decompression counts as
// the run's work, and a run stopped on its deadline or step limit stops it too.
bool run_deadline_passed() {
    const auto deadline = php_vm::builtins::vm_deadline();
    return deadline && std::chrono::steady_clock::now() > *deadline;
}

struct ReadOutcome {
    ReadEnd end = ReadEnd::Failed;
    std::uint64_t total = 0;     // bytes produced, the chunk that crossed the limit included
    std::uint64_t consumed = 0;  // input bytes the reader took in
};

// Appends `chunk` unless it takes the output past `limit`.
bool keep_chunk(std::string& out, const char* chunk, std::size_t size, std::uint64_t limit, ReadOutcome& outcome) {
    outcome.total += size;
    if (outcome.total > limit) return false;
    out.append(chunk, size);
    return true;
}

// zlib in one of its three wrappers, charged and bounded like the other readers.
ReadOutcome zlib_read(std::string_view input, utils::inflate::Format format, std::uint64_t limit, std::string& out) {
    ReadOutcome outcome;
    if (run_deadline_passed()) {
        outcome.end = ReadEnd::PastDeadline;
        return outcome;
    }
    const auto r = utils::inflate::inflate_into(
        out, input,
        {.format = format,
         .max_output = limit,
         .step = CHUNK_BYTES,
         .on_step = [](std::size_t produced, std::size_t consumed) {
             return php_vm::run_work::charge(produced + consumed) && !run_deadline_passed();
         }});
    switch (r.status) {
        case utils::inflate::Status::Done: outcome.end = ReadEnd::Done; break;
        case utils::inflate::Status::OverLimit: outcome.end = ReadEnd::OverLimit; break;
        case utils::inflate::Status::Stopped: outcome.end = ReadEnd::PastDeadline; break;
        // Corrupt data, a bad header or checksum, a wanted dictionary, or input that
        // ends before the stream's end mark.
        default: outcome.end = ReadEnd::Failed; break;
    }
    outcome.total = r.produced;
    outcome.consumed = r.consumed;
    return outcome;
}

// The first bzip2 stream of `input`; anything after its end mark is ignored.
ReadOutcome bzip2_read(std::string_view input, std::uint64_t limit, std::string& out) {
    ReadOutcome outcome;
    bz_stream bs{};
    if (BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK) return outcome;
    std::size_t fed = 0;
    char chunk[CHUNK_BYTES];
    for (;;) {
        if (run_deadline_passed()) {
            outcome.end = ReadEnd::PastDeadline;
            break;
        }
        const unsigned taken_before = bs.total_in_lo32;
        if (bs.avail_in == 0 && fed < input.size()) {
            const std::size_t piece = std::min<std::size_t>(input.size() - fed, UINT_MAX);
            bs.next_in = const_cast<char*>(input.data() + fed);
            bs.avail_in = static_cast<unsigned>(piece);
            fed += piece;
        }
        bs.next_out = chunk;
        bs.avail_out = CHUNK_BYTES;
        const int rc = BZ2_bzDecompress(&bs);
        const std::size_t produced = CHUNK_BYTES - bs.avail_out;
        // The low word of the count wraps modulo 2^32 alike, so the difference holds.
        if (!php_vm::run_work::charge(produced * BZIP2_UNITS_PER_BYTE + (bs.total_in_lo32 - taken_before))) {
            outcome.end = ReadEnd::PastDeadline;
            break;
        }
        if (rc != BZ_OK && rc != BZ_STREAM_END) {
            outcome.end = ReadEnd::Failed;
            break;
        }
        if (produced > 0 && !keep_chunk(out, chunk, produced, limit, outcome)) {
            outcome.end = ReadEnd::OverLimit;
            break;
        }
        if (rc == BZ_STREAM_END) {
            outcome.end = ReadEnd::Done;
            break;
        }
        if (produced == 0 && bs.avail_in == 0 && fed == input.size()) {
            outcome.end = ReadEnd::Failed;
            break;
        }
    }
    outcome.consumed = (static_cast<std::uint64_t>(bs.total_in_hi32) << 32) | bs.total_in_lo32;
    BZ2_bzDecompressEnd(&bs);
    return outcome;
}

std::optional<std::string> run_bounded(Compression format, std::string_view input, std::uint64_t limit) {
    std::string out;
    out.reserve(initial_capacity(input.size(), limit));
    const ReadOutcome outcome = format == Compression::Bzip2 ? bzip2_read(input, limit, out)
                                                             : zlib_read(input,
                                                                         format == Compression::RawDeflate ? utils::inflate::Format::Raw
                                                                         : format == Compression::Zlib     ? utils::inflate::Format::Zlib
                                                                                                           : utils::inflate::Format::Gzip,
                                                                         limit, out);
    if (outcome.end == ReadEnd::OverLimit) {
        switch (format) {
            case Compression::RawDeflate:
                logging::warn(DECOMPRESS_LOG_TARGET, "gzinflate: Decompression limit exceeded ({} > {} bytes), aborting",
                              outcome.total, limit);
                break;
            case Compression::Zlib:
                logging::warn(DECOMPRESS_LOG_TARGET, "gzuncompress: Decompression limit exceeded ({} > {} bytes), aborting",
                              outcome.total, limit);
                break;
            case Compression::Gzip:
                logging::warn(DECOMPRESS_LOG_TARGET, "gzdecode: Decompression limit exceeded ({} > {} bytes), aborting",
                              outcome.total, limit);
                break;
            case Compression::Bzip2:
                logging::warn(DECOMPRESS_LOG_TARGET, "bzdecompress: Decompression limit exceeded ({} > {} bytes), aborting",
                              outcome.total, limit);
                break;
        }
        return std::nullopt;
    }
    if (outcome.end != ReadEnd::Done) return std::nullopt;

    // A short DEFLATE stream can be found at the start of almost any bytes; when it
    // used up only a sliver of a longer input, the input was not DEFLATE data.
    if (format == Compression::RawDeflate && input.size() > CONSUMPTION_MIN_INPUT && outcome.consumed != 0) {
        const double ratio = static_cast<double>(outcome.consumed) / static_cast<double>(input.size());
        if (ratio < CONSUMPTION_MIN_RATIO) {
            logging::debug(DECOMPRESS_LOG_TARGET, "gzinflate: Low input consumption ({}/{} = {:.1f}%), likely not valid DEFLATE data",
                           outcome.consumed, input.size(), ratio * 100.0);
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

std::uint64_t max_decompress_size() { return THREAD_MAX_DECOMPRESS_SIZE; }

void set_max_decompress_size(std::uint64_t bytes) { THREAD_MAX_DECOMPRESS_SIZE = bytes; }

std::optional<std::string> decompress_bytes(Compression format, std::string_view input, std::uint64_t limit) {
    return run_bounded(format, input, limit);
}

std::optional<std::string> gzinflate(std::string_view compressed) {
    auto out = run_bounded(Compression::RawDeflate, compressed, THREAD_MAX_DECOMPRESS_SIZE);
    if (!out) return std::nullopt;
    return decode_ops::latin1_text(*out);
}

std::optional<std::string> gzuncompress(std::string_view compressed) {
    auto out = run_bounded(Compression::Zlib, compressed, THREAD_MAX_DECOMPRESS_SIZE);
    if (!out) return std::nullopt;
    return decode_ops::latin1_text(*out);
}

std::optional<std::string> gzdecode_bounded(std::string_view compressed, std::uint64_t limit) {
    auto out = run_bounded(Compression::Gzip, compressed, limit);
    if (!out) return std::nullopt;
    return decode_ops::latin1_text(*out);
}

std::optional<std::string> bzdecompress(std::string_view compressed) {
    auto out = run_bounded(Compression::Bzip2, compressed, THREAD_MAX_DECOMPRESS_SIZE);
    if (!out) return std::nullopt;
    return decode_ops::latin1_text(*out);
}

}  // namespace deobfuscator::helpers::safe_exec
