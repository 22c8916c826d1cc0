/*
 * Turns a whitelist error into text on two levels: a headline naming the failed step with its path
 * or chunk number, and the underlying reason, joined as "headline: reason".
 */
#include "whitelist/error.hpp"

#include <fmt/format.h>

#include "utils/text.hpp"

namespace whitelist {

std::string Error::outermost() const {
    switch (kind) {
        case Kind::OpenDatabase: return fmt::format("Failed to open whitelist database: {}", utils::quoted(path));
        case Kind::ReadHeader: return "Failed to read whitelist header";
        case Kind::ReadChunk:
        // Shares the ReadChunk headline; only cause() tells the two apart. With chunk 3, needed 64
        // and remaining 10, to_string() ends in "chunk 3: bucket needs 64 bytes but only 10 remain
        // in the file".
        case Kind::ChunkPastEnd: return fmt::format("Failed to read whitelist chunk {}", chunk);
        case Kind::OpenIgnoreHashes: return fmt::format("Failed to open ignore-hashes file: {}", utils::quoted(path));
        case Kind::ReadIgnoreHashes:
        case Kind::IgnoreHashesNotUtf8: return fmt::format("Failed to read line from {}", utils::quoted(path));
        case Kind::OpenIgnorePaths: return fmt::format("Failed to open ignore-paths file: {}", utils::quoted(path));
        case Kind::ReadIgnorePaths: return fmt::format("Failed to read {}", utils::quoted(path));
    }
    return cause();
}

std::string Error::cause() const {
    switch (kind) {
        case Kind::ReadHeader:
        case Kind::ReadChunk:
            // An unset os has no system failure to describe, so these two reads get a fixed text;
            // otherwise they fall through to os.message() below.
            if (!os) return "failed to fill whole buffer";
            break;
        case Kind::ChunkPastEnd:
            return fmt::format("bucket needs {} bytes but only {} remain in the file", needed, remaining);
        case Kind::IgnoreHashesNotUtf8: return "stream did not contain valid UTF-8";
        case Kind::OpenDatabase:
        case Kind::OpenIgnoreHashes:
        case Kind::ReadIgnoreHashes:
        case Kind::OpenIgnorePaths:
        case Kind::ReadIgnorePaths: break;
    }
    return os.message();
}

std::string Error::to_string() const { return fmt::format("{}: {}", outermost(), cause()); }

}  // namespace whitelist
