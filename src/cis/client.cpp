/*
 * Gives the client operations that touch no network: creation returns an error, submit moves only
 * the skipped counter, the drains return at once, and close copies the counters into its outcome.
 */
#include "cis/client.hpp"

namespace cis::client {

std::expected<std::shared_ptr<CisClient>, utils::Error> CisClient::create(std::string_view, std::string_view, bool,
                                                                          std::optional<std::filesystem::path>,
                                                                          std::size_t) {
    return std::unexpected(utils::Error("the CIS client is not available in this build"));
}

// The second flag is reached through its shared pointer, so other holders see the reset.
void CisClient::rearm_notices() {
    drain_give_up_noticed.store(false);
    slow_endpoint_noticed->store(false);
}

void CisClient::submit(std::string, std::string, std::uint32_t, std::string) { skipped.fetch_add(1); }

std::vector<response::CisVerdict> CisClient::drain_pending(std::chrono::milliseconds, const std::function<bool()>&) {
    return {};
}

std::vector<response::CisVerdict> CisClient::drain_verdicts() { return {}; }

// Reads without resetting, so a repeated close reports the totals again.
CisCloseOutcome CisClient::close() {
    return CisCloseOutcome{{}, submitted.load(), errors.load(), skipped.load()};
}

}  // namespace cis::client
