#pragma once
// signatures::Error: why the signature database, its cache or a list in it could not
// be read or written. The outermost layer names the failed step; where the step
// failed for a reason of its own (the system's error, a decoder's refusal), that
// cause follows in the display text: "Failed to read \"/x.db\": No such file or
// directory".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "utils/display.hpp"

namespace signatures {

struct Error {
    enum class Kind : std::uint8_t {
        ReadDatabase,       // `path`, `os`
        ReadCache,          // `path`, `os`
        Base64,             // the database text; `detail` is the decoder's reason
        Inflate,            // the database text; `detail` is the inflater's reason
        TooFewParts,        // the database text has `parts` lines, fewer than 12
        CacheBase64,
        CacheInflate,       // not zlib, or not UTF-8 once inflated
        CacheHashNotFound,
        CacheHashMismatch,  // `expected_hash`, `found_hash`, both as shown (shortened)
        ArrayNotFound,      // `detail` is the array's key
        IdxPattern,         // `detail` is PCRE2's refusal
        Compress,           // `detail` is zlib's message
        FinishCompress,     // `detail` is zlib's message
        WriteCache,         // `path`, `os`
        NoUsableSignature,  // no family can detect anything; `detail` says why
    };
    Kind kind = Kind::ReadDatabase;
    std::filesystem::path path;
    std::error_code os;
    std::string detail;
    std::size_t parts = 0;
    std::string expected_hash;
    std::string found_hash;

    // The step alone: "Failed to read \"/x.db\"", "Base64 decode failed", ...
    std::string outermost() const;
    // The reason beneath the step, when it has one of its own.
    std::optional<std::string> cause() const;
    // The step, then ": " and the cause when there is one.
    std::string to_string() const;
};

}  // namespace signatures

template <>
struct fmt::formatter<signatures::Error> : utils::DisplayFormatter {
    auto format(const signatures::Error& e, format_context& ctx) const { return write(e.to_string(), ctx); }
};
