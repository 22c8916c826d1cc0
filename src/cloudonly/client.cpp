/*
 * Makes the 16-byte id of a scan, decides from the environment whether uploads may be streamed,
 * names the job ends, and gives the client its inert operations. Construction through with_breaker
 * answers an error, so a caller has to be ready to go on without a client. On a client made
 * directly, a submission hands back the index of each file as unresolved, and a cancellation
 * confirms nothing. Neither operation changes the scan record it is given.
 */
#include "cloudonly/client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "logging.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"

namespace cloudonly::client {

namespace {

constexpr std::string_view LOG_TARGET = "cloudonly::client";

bool stream_upload_enabled(const char* raw) {
    if (raw == nullptr) return true;
    // Trimmed first, so " Off " becomes "Off", then "off", and switches streaming off; the copy is
    // needed because the loop below lowers it in place.
    std::string value(utils::trim_unicode_whitespace(raw));
    if (value.empty()) return true;
    // tolower is undefined for a negative char other than EOF, hence the step through unsigned
    // char.
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return !(value == "0" || value == "no" || value == "off" || value == "false");
}

}  // namespace

bool StreamState::enabled_by_env() { return stream_upload_enabled(std::getenv("MALVEX_CLOUDONLY_STREAM_UPLOAD")); }

std::array<std::uint8_t, 16> random_scan_id() {
    std::array<std::uint8_t, 16> id{};
    int err = 0;
    utils::UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (fd) {
        std::size_t got = 0;
        // A read may deliver fewer bytes than asked, so `got` marks where the next one continues;
        // an interrupted read is simply repeated.
        while (got < id.size()) {
            ssize_t n = ::read(fd.get(), id.data() + got, id.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // End of file sets no errno, so EIO gives the warning a reason.
                err = n < 0 ? errno : EIO;
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        if (got == id.size()) return id;
    } else {
        err = errno;
    }
    logging::warn(LOG_TARGET, "[cloud-only] cannot read /dev/urandom ({}); scan_id falls back to clock+pid",
                  utils::os_error_text(err));
    // The nanoseconds since the epoch as a 128-bit little-endian number: a signed
    // 64-bit count fills the low eight bytes, the high ones stay zero.
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    // A clock set before the epoch counts as 0 instead of wrapping to a huge number.
    auto low = nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0;
    // Lowest byte first: 0x0102 gives id[0] = 0x02 and id[1] = 0x01. Together the two loops
    // overwrite whatever a broken-off read left behind.
    for (std::size_t i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(low >> (8 * i));
    for (std::size_t i = 8; i < id.size(); ++i) id[i] = 0;
    auto pid = static_cast<std::uint32_t>(::getpid());
    // Processes that read the same clock value still differ by pid, which lands in bytes 8 to 11:
    // 0x1234 gives id[8] = 0x34 and id[9] = 0x12.
    for (std::size_t i = 0; i < 4; ++i) id[8 + i] ^= static_cast<std::uint8_t>(pid >> (8 * i));
    return id;
}

std::string_view to_string(JobEnd end) {
    switch (end) {
        case JobEnd::VersionMismatch: return "VersionMismatch";
        case JobEnd::DictMismatch: return "DictMismatch";
        case JobEnd::BreakerOpen: return "BreakerOpen";
        case JobEnd::PayloadTooLarge: return "PayloadTooLarge";
        case JobEnd::JobFailed: return "JobFailed";
        case JobEnd::UnknownJob: return "UnknownJob";
        case JobEnd::DeadlineExceeded: return "DeadlineExceeded";
        case JobEnd::Interrupted: return "Interrupted";
        case JobEnd::Unauthorized: return "Unauthorized";
    }
    // Reached only by a value that is none of the enumerators.
    return "Unknown";
}

std::expected<std::shared_ptr<CloudOnlyClient>, utils::Error> CloudOnlyClient::with_breaker(
    const CloudOnlyConfig& /*config*/, LoadedDict /*dict*/, std::shared_ptr<BreakerState> /*breaker*/) {
    return std::unexpected(utils::Error("the cloud-only client is not available in this build"));
}

JobOutcome CloudOnlyClient::submit_and_poll_interruptible(CloudOnlyScan& /*scan*/,
                                                          std::span<const batch::CandidateFile> files,
                                                          std::chrono::steady_clock::time_point /*deadline*/,
                                                          const std::function<bool()>& /*interrupt*/) const {
    JobOutcome outcome;
    outcome.unresolved.reserve(files.size());
    // Three files give 0, 1, 2. `end` stays empty, so `unresolved` is what tells the caller that
    // no file got a verdict.
    for (std::size_t i = 0; i < files.size(); ++i) outcome.unresolved.push_back(static_cast<std::uint32_t>(i));
    return outcome;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> CloudOnlyClient::cancel_scan(CloudOnlyScan& scan) const {
    // The flag only decides whether the debug line is written; the answer is the same either way.
    if (!scan.submitted.load()) {
        logging::debug(LOG_TARGET, "[cloud-only] nothing to cancel: scan sent no submission");
    }
    return std::nullopt;
}

}  // namespace cloudonly::client
