#pragma once
// Packs the files of a cloud-only scan into submissions. Two kinds of limits apply:
// per submission (files and content bytes in one upload) and per scan (files and
// bytes one scan may upload in all). The stage builds one SubmissionBuilder per
// submission and offers it the candidates one by one:
//
//   auto builder = SubmissionBuilder::create(PER_FILE_LIMIT, FILE_LIMIT, submission_bytes,
//                                            scan_files, scan_bytes, files_used, bytes_used);
//   auto outcome = builder.try_push(std::move(candidate));
//
// A candidate that does not fit is always handed back, never dropped: `Full` means it
// opens the next submission, `Excluded` means it goes to the local engine.
// A builder belongs to one scan and is used by one thread at a time.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/environment.hpp"

namespace cloudonly::batch {

// Limits the cloud-only stage uses; the three per-scan or per-submission budgets can
// be overridden from the environment (variable names below).
inline constexpr std::uint64_t PER_FILE_LIMIT = 5'242'880;  // 5 MiB
inline constexpr std::uint64_t FILE_LIMIT = 512;
inline constexpr std::uint64_t DEFAULT_MAX_SUBMISSION_BYTES = 33'554'432;  // 32 MiB
inline constexpr std::uint64_t DEFAULT_MAX_SCAN_FILES = 8192;
inline constexpr std::uint64_t DEFAULT_MAX_SCAN_BYTES = 2'147'483'648;  // 2 GiB

inline constexpr std::string_view MAX_SUBMISSION_BYTES_VAR =
    environment::name_of(environment::Var::CloudOnlyMaxSubmissionBytes);
inline constexpr std::string_view MAX_SCAN_FILES_VAR = environment::name_of(environment::Var::CloudOnlyMaxScanFiles);
inline constexpr std::string_view MAX_SCAN_BYTES_VAR = environment::name_of(environment::Var::CloudOnlyMaxScanBytes);

// A budget override from the environment variable `name` whose value is `raw` (null:
// unset): a positive decimal number, trimmed, with an optional leading "+". Unset,
// not UTF-8 or blank gives nothing silently; 0 or any other text gives nothing and a
// warning, so the built-in budget stays.
std::optional<std::uint64_t> read_env_u64(std::string_view name, const char* raw);

// One file offered for upload. The content's length is its cost in every byte budget;
// `size` is what the file system reported and plays no part in the budgets.
struct CandidateFile {
    std::string path;
    std::vector<std::uint8_t> content;
    std::array<std::uint8_t, 32> sha256{};
    std::uint64_t size = 0;
};

enum class ExcludeReason : std::uint8_t { Oversize, ScanBudgetFiles, ScanBudgetBytes };

// "Oversize", "ScanBudgetFiles" or "ScanBudgetBytes", for diagnostics.
std::string_view to_string(ExcludeReason reason);

namespace push {
// The candidate was moved into the builder.
struct Accepted {};
// This submission is complete; the unchanged candidate opens the next one.
struct Full {
    CandidateFile candidate;
};
// The candidate goes to the local engine instead.
struct Excluded {
    ExcludeReason reason;
    CandidateFile candidate;
};
}  // namespace push

using PushOutcome = std::variant<push::Accepted, push::Full, push::Excluded>;

struct SubmissionBuilder {
    std::vector<CandidateFile> files;  // accepted, in order
    std::uint64_t per_file_limit = 0;
    std::uint64_t file_limit = 0;
    std::uint64_t submission_byte_limit = 0;
    std::uint64_t scan_file_budget = 0;
    std::uint64_t scan_byte_budget = 0;
    // Files and bytes this scan has accepted so far, this submission included; the
    // next builder starts from them.
    std::uint64_t scan_files_used = 0;
    std::uint64_t scan_bytes_used = 0;
    std::uint64_t submission_bytes = 0;

    static SubmissionBuilder create(std::uint64_t per_file_limit, std::uint64_t file_limit,
                                    std::uint64_t submission_byte_limit,
                                    std::uint64_t scan_file_budget, std::uint64_t scan_byte_budget,
                                    std::uint64_t scan_files_used, std::uint64_t scan_bytes_used);

    // Checks, in order: too large for one submission or for the per-file limit, or a
    // path longer than the frame's path field once converted to UTF-8 (Oversize); the scan's file budget used up (ScanBudgetFiles); the scan's byte
    // budget passed with this file (ScanBudgetBytes); a non-empty submission at its
    // file limit or passing its byte limit with this file (Full). An empty submission
    // takes any candidate that passes the first three.
    PushOutcome try_push(CandidateFile candidate);
};

}  // namespace cloudonly::batch
