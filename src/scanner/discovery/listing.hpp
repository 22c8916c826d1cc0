#pragma once
// scanner::listing: reads a listing file, the list of paths a scan takes instead of
// walking its roots. One path per line; surrounding white space and empty lines are
// ignored; with base64 encoding each line is one path encoded in standard base64
// with padding. Paths are byte strings and pass through as they are: a line or a
// decoded path that is not UTF-8 names the file with exactly those bytes.
//
//   auto stats = scanner::listing::read_listing(path, false, [&](std::string p) { ... });
//   if (!stats) logging::warn(target, "Failed to read listing file: {}", stats.error());
//
// Threads: no shared state; the callback runs on the calling thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "utils/error.hpp"

namespace scanner::listing {

struct ListingStats {
    std::uint64_t lines = 0;           // lines read, blank ones included
    std::uint64_t collected = 0;       // paths handed to the callback
    std::uint64_t invalid_base64 = 0;  // lines skipped as undecodable
    std::uint64_t missing = 0;         // paths skipped because their metadata could not be read
};

// Called with each path whose metadata can be read (links followed), in listing order.
using PathCallback = std::function<void(std::string path)>;

// Logs info "Reading file listing from {}" first. Errors: the listing cannot be
// opened (context "Cannot open listing file: {}") or a read fails (context "Error
// reading listing file at line {}"); paths already passed to the callback stay
// passed. Undecodable base64 lines are skipped with a warning, missing paths at
// debug level.
std::expected<ListingStats, utils::Error> read_listing(std::string_view path, bool encode_b64_filenames,
                                                       const PathCallback& callback);

// The same path spelled the same way as another: repeated slashes and "." components
// are dropped ("/a//./b" is "/a/b", "./b" is "b"); ".." is kept, since a link can make
// "a/.." name another directory than the one "a" is in.
std::string normalized_path(std::string_view path);

// The names a listing has already given, so that a file listed again is scanned and
// reported once. A listing can be far larger than memory, so the set keeps a 128-bit
// digest of each normalised name (no tenant can make two names share one) and holds
// at most `capacity` of them: when it is full it starts afresh, so a name may come
// back only after `capacity` other names. Owned by one thread.
class SeenPaths {
public:
    // What one remembered name costs, its share of the buckets included.
    static constexpr std::size_t ENTRY_BYTES = 48;

    explicit SeenPaths(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // True the first time a name is given (since the set last started afresh).
    bool first_time(std::string_view path);

    // How often the set was full and started afresh.
    std::uint64_t restarts() const { return restarts_; }

private:
    using Key = std::array<std::uint8_t, 16>;
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept {
            std::size_t h = 0;
            std::memcpy(&h, key.data(), sizeof h);
            return h;
        }
    };

    std::size_t capacity_;
    std::uint64_t restarts_ = 0;
    std::unordered_set<Key, KeyHash> keys_;
};

}  // namespace scanner::listing
