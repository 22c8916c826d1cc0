#pragma once
// utils::inflate: the one zlib inflate loop of the code base. Compressed bytes come
// from files we do not trust, where a few bytes can inflate without end, so every
// caller says how much output it accepts: a bound on the whole (inflate_into) or a
// sink that takes what it wants and stops the rest (inflate_stream).
//
//   std::string out;
//   const auto r = utils::inflate::inflate_into(out, bytes, {.format = Format::Zlib, .max_output = LIMIT});
//   if (r.status != Status::Done) return std::nullopt;
//
// What every form does alike: the stream ends at its end mark and the bytes after it
// are not read (trailing garbage is ignored, a second gzip member is not read); input
// that runs out before the end mark is Truncated, never a short success; corrupt
// data, a bad header or checksum and a wanted preset dictionary are Invalid.
//
// Threads: an Inflater belongs to one thread at a time; the free functions are safe
// to call from several threads at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace utils::inflate {

// The wrapper around the DEFLATE data: none (PHP's gzinflate), zlib's two-byte header
// and Adler-32 trailer (gzuncompress), or one gzip member (gzdecode).
enum class Format : std::uint8_t { Raw, Zlib, Gzip };

enum class Status : std::uint8_t {
    Done,        // the end mark was reached; everything before it was delivered
    Stopped,     // the sink or the step hook asked to stop
    OverLimit,   // the output would have passed max_output (inflate_into only)
    Truncated,   // the input ended before the end mark
    Invalid,     // corrupt data, a bad header or checksum, a wanted dictionary
    InputError,  // `pull` failed; the caller holds the reason (inflate_stream only)
    NoMemory,    // zlib could not start a stream
};

struct Outcome {
    Status status = Status::Done;
    // Bytes inflated, including the step that took the output past the bound.
    std::uint64_t produced = 0;
    // Compressed bytes zlib took in.
    std::uint64_t consumed = 0;
    // zlib's reason for Invalid and NoMemory (its message, or the text of its code).
    std::string detail;
};

// Told what one call of zlib produced and consumed, after the call and before its
// result is looked at; returns false to stop with Stopped (a deadline, a work meter).
// A stop asked at the call that reached the end mark leaves nothing to stop: the
// stream ends as it would have without it.
using StepHook = std::function<bool(std::size_t produced, std::size_t consumed)>;

struct Options {
    Format format = Format::Raw;
    // The most output accepted; a stream that would give more ends with OverLimit.
    std::uint64_t max_output = std::numeric_limits<std::uint64_t>::max();
    // Output bytes asked of zlib per call: the granularity of the bound, of the hook
    // and of the memory past the bound (at most one step).
    std::size_t step = 32 * 1024;
    StepHook on_step;  // none: nothing is told
};

// Returns the next chunk of compressed bytes, an empty span at the end of the input,
// or nullopt when reading failed. A returned span must stay valid until the next call.
using Pull = std::function<std::optional<std::span<const char>>()>;
// Receives inflated bytes, valid only during the call; returns false to stop.
using Push = std::function<bool(std::string_view)>;

// A zlib stream kept across calls, so that many small inputs pay for zlib's state and
// window once. Not copyable; one thread at a time.
class Inflater {
public:
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Appends the inflated form of `input` to `out`, straight into its storage (no
    // copy through a buffer). On any status but Done, `out` holds the output of the
    // steps before the one that stopped, within the bound.
    Outcome inflate_into(std::string& out, std::string_view input, const Options& options);

    // Pulls compressed chunks and pushes inflated ones of at most `chunk` bytes, out of
    // one buffer the call owns. A stop from `push` is Stopped, with whatever `push`
    // kept of its last chunk.
    Outcome inflate_stream(Format format, const Pull& pull, const Push& push, std::size_t chunk = 64 * 1024);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The same with a stream of their own.
Outcome inflate_into(std::string& out, std::string_view input, const Options& options);
Outcome inflate_stream(Format format, const Pull& pull, const Push& push, std::size_t chunk = 64 * 1024);

}  // namespace utils::inflate
