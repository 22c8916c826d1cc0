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

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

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

}  // namespace scanner::listing
