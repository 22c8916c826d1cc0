#pragma once
// archive::deflate64: an inflater for Deflate64 ("enhanced deflate", zip method 9),
// which zlib does not read. It is deflate with three changes: a 64 KiB window,
// length code 285 meaning base 3 plus 16 extra bits, and distance codes 30 and 31
// (14 extra bits each) reaching back up to 65536 bytes.
//
// The inflater pulls compressed bytes in chunks and pushes decoded bytes in chunks;
// the consumer stops it by returning false from `push`, so the work done is bounded
// by what the consumer accepts (plus at most one internal buffer of 256 KiB), not by
// the stream. Memory use is fixed and independent of the input. Stateless between
// calls; safe to call from several threads at once.

#include <optional>
#include <span>
#include <string_view>

#include <functional>

namespace archive::deflate64 {

enum class Status {
    Done,        // the final block ended; everything was pushed
    Stopped,     // `push` returned false
    Truncated,   // the input ended inside the stream
    Invalid,     // the stream is malformed
    InputError,  // `pull` failed; the caller holds the reason
};

struct Result {
    Status status = Status::Done;
    std::string_view detail;  // what was malformed, for Invalid (a static text)
};

// Returns the next chunk of compressed bytes, an empty span at the end of the input,
// or nullopt when reading failed. A returned span must stay valid until the next call.
using Pull = std::function<std::optional<std::span<const char>>()>;
// Receives decoded bytes; returns false to stop decoding.
using Push = std::function<bool(std::string_view)>;

Result inflate(const Pull& pull, const Push& push);

}  // namespace archive::deflate64
