#pragma once
// whitelist::Error: why the whitelist database or an ignore list could not be read.
// The outermost layer names the failed step and the file; the cause follows it in the
// display text: "Failed to open whitelist database: \"/x.db\": No such file or
// directory".

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "utils/display.hpp"

namespace whitelist {

struct Error {
    enum class Kind : std::uint8_t {
        OpenDatabase,         // `path`, `os`
        ReadHeader,           // `os`
        ReadChunk,            // bucket `chunk`: `os`
        ChunkPastEnd,         // bucket `chunk` claims `needed` bytes, the file has `remaining`
        OpenIgnoreHashes,     // `path`, `os`
        ReadIgnoreHashes,     // `path`, `os`
        IgnoreHashesNotUtf8,  // a line of `path` is not UTF-8
        OpenIgnorePaths,      // `path`, `os`
        ReadIgnorePaths,      // `path`, `os`
    };
    Kind kind = Kind::OpenDatabase;
    std::string path;
    // The system's error; for ReadHeader and ReadChunk an empty code means the file
    // ended first.
    std::error_code os;
    std::size_t chunk = 0;
    std::uint64_t needed = 0;
    std::uint64_t remaining = 0;

    // "Failed to read whitelist chunk 7", the step alone.
    std::string outermost() const;
    // "No such file or directory", "failed to fill whole buffer", ...
    std::string cause() const;
    // The step, ": ", the cause.
    std::string to_string() const;
};

}  // namespace whitelist

template <>
struct fmt::formatter<whitelist::Error> : utils::DisplayFormatter {
    auto format(const whitelist::Error& e, format_context& ctx) const { return write(e.to_string(), ctx); }
};
