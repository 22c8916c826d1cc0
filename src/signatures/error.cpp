/*
 * Renders an error as text in two layers: which step failed, and the underlying reason where there
 * is one. The kind decides which of the other fields are read, so whoever creates an error must
 * fill the fields its kind uses.
 */
#include "signatures/error.hpp"

#include <fmt/format.h>

#include "utils/utils.hpp"

namespace signatures {

// For ArrayNotFound the detail is the array's key, so "_SusDB" gives "Array _SusDB not found".
std::string Error::outermost() const {
    switch (kind) {
        case Kind::ReadDatabase: return fmt::format("Failed to read {}", utils::quoted_path(path));
        case Kind::ReadCache: return fmt::format("Failed to read cache {}", utils::quoted_path(path));
        case Kind::Base64: return "Base64 decode failed";
        case Kind::Inflate: return "Deflate decompression failed";
        case Kind::TooFewParts:
            return fmt::format("Invalid database format: expected at least 12 parts, got {}", parts);
        case Kind::CacheBase64: return "Cache base64 decode failed";
        case Kind::CacheInflate: return "Cache zlib decompress failed";
        case Kind::CacheHashNotFound: return "Cache hash not found";
        case Kind::CacheHashMismatch:
            return fmt::format("Cache hash mismatch: expected {}, got {}", expected_hash, found_hash);
        case Kind::ArrayNotFound: return fmt::format("Array {} not found", detail);
        case Kind::IdxPattern: return "Failed to compile IDX_PATTERN";
        case Kind::Compress: return "Failed to compress cache data";
        case Kind::FinishCompress: return "Failed to finish compression";
        case Kind::WriteCache: return fmt::format("Failed to write cache file {}", utils::quoted_path(path));
        case Kind::NoUsableSignature: return "the database holds no usable signature";
    }
    // Reached only by a kind without a case above, which then shows its bare detail.
    return detail;
}

std::optional<std::string> Error::cause() const {
    switch (kind) {
        case Kind::ReadDatabase:
        case Kind::ReadCache:
        case Kind::WriteCache: return os.message();
        // These kinds return the detail even when it is empty, so it should be filled for them.
        case Kind::Base64:
        case Kind::Inflate:
        case Kind::IdxPattern:
        case Kind::Compress:
        case Kind::FinishCompress: return detail;
        case Kind::NoUsableSignature:
            // The detail is optional for this kind; returning none keeps to_string from ending in
            // a bare colon.
            if (detail.empty()) return std::nullopt;
            return detail;
        case Kind::TooFewParts:
        case Kind::CacheBase64:
        case Kind::CacheInflate:
        case Kind::CacheHashNotFound:
        case Kind::CacheHashMismatch:
        // The key already appears in the outermost text, so giving it as a cause would repeat it.
        case Kind::ArrayNotFound: return std::nullopt;
    }
    return std::nullopt;
}

// A Compress error with the detail "insufficient memory" reads "Failed to compress cache data:
// insufficient memory", while CacheBase64 has no cause and shows its first layer alone.
std::string Error::to_string() const {
    const auto why = cause();
    return why ? fmt::format("{}: {}", outermost(), *why) : outermost();
}

}  // namespace signatures
