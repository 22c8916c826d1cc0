#pragma once
// cloudscan::response: the JSON answer of the hash-lookup service and the per-path
// result it is turned into.
//
//   auto answer = parse_answer(body);                // strict: a malformed answer is refused whole
//   auto result = answer->result.to_result(paths, hashes);
//
// Plain values; no state, no I/O.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cloudscan::response {

// What one lookup learned, keyed by the file entry's path (raw bytes, exactly as the
// entry holds it). Ordered containers, so that findings made from it come out in the
// same order on every run.
struct CloudScanResult {
    std::set<std::string> white;                                // known clean
    std::map<std::string, std::string> black;                   // path → verdict name
    std::map<std::string, std::string> injection;               // path → verdict name
    std::map<std::string, std::vector<std::string>> vulnerable;  // path → vulnerability ids, never empty
    std::map<std::string, std::string> hashes;                  // SHA-256 hex of each black and injection path
    std::map<std::string, std::uint64_t> sizes;                 // size of each black and injection path
    std::uint64_t white_count = 0;
    std::uint64_t white_extended_count = 0;
    std::uint64_t black_count = 0;
    std::uint64_t injection_count = 0;
    // Some request failed or the lookup stopped early: files missing from every list
    // may simply not have been asked about.
    bool incomplete = false;

    // Whether any of the four lists holds the path, i.e. the lookup settled the file.
    bool settles(std::string_view path) const;
    // Takes in everything of `other`; counters add up, `incomplete` sticks.
    void merge(CloudScanResult other);
};

inline constexpr std::string_view DEFAULT_BLACK_VERDICT = "SMW-CLOUD-HASH";
inline constexpr std::string_view DEFAULT_INJECTION_VERDICT = "SMW-INJ-CLOUD";

// The "result" member. Positions index the request's "hashes" list.
struct CloudApiResponse {
    std::vector<std::uint64_t> white;
    std::vector<std::uint64_t> white_extended;
    std::vector<std::uint64_t> black;
    std::vector<std::string> verdicts_black;
    std::vector<std::uint64_t> injection;
    std::vector<std::string> verdicts_injection;
    std::vector<std::uint64_t> vulnerable;
    std::vector<std::vector<std::string>> vulnerable_paths;
    // Integer ids are held in their decimal text.
    std::vector<std::vector<std::string>> vulnerable_vulnerability_ids;

    // Path i and hash i belong to position i of the request that got this answer;
    // positions beyond the paths are ignored.
    CloudScanResult to_result(std::span<const std::string> paths, std::span<const std::string> hashes) const;
};

struct CloudApiResponseWrapper {
    std::string status;
    CloudApiResponse result;
    std::optional<std::string> error;  // JSON null counts as absent
};

// The whole body as one JSON document (only white space after it); a key given twice
// in one object, a position that is not a non-negative integer or an id that is
// neither an integer nor a text refuses the answer. Either object may also come as
// an array of its members' values in declaration order. The error is the parser's
// message.
std::expected<CloudApiResponseWrapper, std::string> parse_answer(std::string_view body);

}  // namespace cloudscan::response
