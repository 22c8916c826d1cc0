/*
 * Decides, candidate by candidate, whether a file joins the current submission, opens the next one
 * or stays out of the cloud scan. try_push() charges the content length against the limits set by
 * create(), and its checks run from the candidate's own size through the scan budgets to the room
 * left here. The counters change only on acceptance, so a returned candidate has cost nothing.
 */
#include "cloud/cloudonly/batch.hpp"

#include <utility>

#include "cloud/cloudonly/client.hpp"
#include "cloud/cloudonly/protocol.hpp"
#include "base/logging.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace cloudonly::batch {

namespace {

constexpr std::string_view TARGET = "cloudonly::batch";

// a + b > limit, without overflowing.
bool exceeds(std::uint64_t a, std::uint64_t b, std::uint64_t limit) {
    // The subtraction runs only when a <= limit, so it cannot wrap. With a = 5, b = 4 and limit =
    // 8, b is compared with 3 and the sum exceeds.
    return a > limit || b > limit - a;
}

}  // namespace

std::optional<std::uint64_t> read_env_u64(std::string_view name, const char* raw) {
    using Kind = utils::EnvU64::Kind;
    const auto env = utils::parse_env_u64(raw);
    switch (env.kind) {
        case Kind::Positive: return env.value;
        case Kind::Unset:
        case Kind::Blank: break;
        case Kind::Zero:
            logging::warn(TARGET, "[cloud-only] {}=0 ignored; keeping the built-in budget", name);
            break;
        case Kind::Invalid:
            logging::warn(TARGET,
                          "[cloud-only] {}={} is not a positive integer; keeping the built-in budget",
                          name, utils::quoted(env.trimmed));
            break;
    }
    return std::nullopt;
}

std::string_view to_string(ExcludeReason reason) {
    switch (reason) {
        case ExcludeReason::Oversize: return "Oversize";
        case ExcludeReason::ScanBudgetFiles: return "ScanBudgetFiles";
        case ExcludeReason::ScanBudgetBytes: return "ScanBudgetBytes";
    }
    return "Oversize";
}

SubmissionBuilder SubmissionBuilder::create(std::uint64_t per_file_limit,
                                            std::uint64_t file_limit,
                                            std::uint64_t submission_byte_limit,
                                            std::uint64_t scan_file_budget,
                                            std::uint64_t scan_byte_budget,
                                            std::uint64_t scan_files_used,
                                            std::uint64_t scan_bytes_used) {
    SubmissionBuilder builder;
    builder.per_file_limit = per_file_limit;
    builder.file_limit = file_limit;
    builder.submission_byte_limit = submission_byte_limit;
    builder.scan_file_budget = scan_file_budget;
    builder.scan_byte_budget = scan_byte_budget;
    builder.scan_files_used = scan_files_used;
    builder.scan_bytes_used = scan_bytes_used;
    return builder;
}

PushOutcome SubmissionBuilder::try_push(CandidateFile candidate) {
    const auto cost = static_cast<std::uint64_t>(candidate.content.size());
    // The frame's path field holds at most MAX_PATH_LEN bytes of the converted path; a
    // longer one could not be written, so the file is scanned locally like any other
    // that does not fit a submission.
    if (cost > submission_byte_limit || cost > per_file_limit ||
        client::wire_path(candidate.path).size() > protocol::MAX_PATH_LEN) {
        return push::Excluded{ExcludeReason::Oversize, std::move(candidate)};
    }
    if (scan_files_used >= scan_file_budget) {
        return push::Excluded{ExcludeReason::ScanBudgetFiles, std::move(candidate)};
    }
    // This excludes the one file, not the rest of the scan: a smaller candidate offered later may
    // still fit the remaining bytes.
    if (exceeds(scan_bytes_used, cost, scan_byte_budget)) {
        return push::Excluded{ExcludeReason::ScanBudgetBytes, std::move(candidate)};
    }
    // Full is given only to a non-empty builder, so an empty one cannot send the same candidate
    // round forever. With 30 MiB taken of 32, a 4 MiB file is compared with the 2 MiB left and
    // opens the next submission.
    if (!files.empty() && (files.size() >= file_limit ||
                           exceeds(submission_bytes, cost, submission_byte_limit))) {
        return push::Full{std::move(candidate)};
    }
    files.push_back(std::move(candidate));
    scan_files_used += 1;
    scan_bytes_used += cost;
    submission_bytes += cost;
    return push::Accepted{};
}

}  // namespace cloudonly::batch
