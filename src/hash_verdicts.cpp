#include "hash_verdicts.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "feature_flags.hpp"

namespace hash_verdicts {

std::atomic<bool> ENABLED{false};
constinit thread_local std::optional<std::string> FILE_HASH;

namespace {

// The settings stored by init; read when arming.
std::mutex pending_mutex;
std::optional<Config> PENDING;

std::mutex reporter_mutex;
std::shared_ptr<Reporter> REPORTER;

std::atomic<bool> ARMED{false};
// Only clean-decision labels are reported unless the flags say otherwise.
std::atomic<bool> CLEAN_ONLY{true};

std::optional<std::string> non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace

Config Config::create_default() {
    Config config;
    config.api_url = non_empty_env("HASH_VERDICTS_API_URL").value_or(std::string(DEFAULT_API_URL));
    config.token_path = non_empty_env("HASH_VERDICTS_TOKEN_PATH").value_or(std::string(DEFAULT_TOKEN_PATH));
    return config;
}

bool init(Config config) {
    {
        const std::lock_guard lock(pending_mutex);
        PENDING = std::move(config);
    }
    return refresh_gate_from(feature_flags::flags_path());
}

bool refresh_gate_from(const std::filesystem::path& /*flags_file*/) {
    // No transport to arm a reporter with yet, so the gate cannot open and the flag
    // file is not consulted.
    ENABLED.store(false, std::memory_order_relaxed);
    return false;
}

std::shared_ptr<Reporter> current() {
    const std::lock_guard lock(reporter_mutex);
    return REPORTER;
}

bool reports(std::string_view stage, std::string_view outcome) {
    if (!ENABLED.load(std::memory_order_relaxed)) return false;
    if (!CLEAN_ONLY.load(std::memory_order_relaxed)) return true;
    std::string label;
    label.reserve(stage.size() + 1 + outcome.size());
    label.append(stage).append(":").append(outcome);
    return label == "smart_scan:is_die" || label == "smart_scan:is_not_critical" ||
           label == "smart_scan:is_not_interesting" || label.starts_with("hyperscan:no_match") ||
           label.starts_with("pcre:no_match");
}

void record(std::string_view stage, std::string_view outcome, HashSource /*source*/) {
    if (!reports(stage, outcome)) return;
    // Without an armed reporter there is nowhere to queue, so the file is not hashed.
    if (!current()) return;
}

void close() {
    ENABLED.store(false, std::memory_order_relaxed);
    ARMED.store(false, std::memory_order_relaxed);
    {
        const std::lock_guard lock(pending_mutex);
        PENDING.reset();
    }
    std::shared_ptr<Reporter> reporter;
    {
        const std::lock_guard lock(reporter_mutex);
        reporter = std::move(REPORTER);
    }
    // Nothing was ever armed, so there is no batch to flush and nothing to log.
}

}  // namespace hash_verdicts
