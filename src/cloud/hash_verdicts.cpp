/*
 * Turns scan decisions into batches of file hashes grouped by "stage:outcome" and posts them as
 * JSON from one background thread. init() stores the settings and refresh_gate_from() spawns the
 * reporter when the flag is on. record() then checks the gate, hashes, samples and calls
 * Reporter::add, and a full batch goes through a bounded channel to Sender::run. Scan threads and
 * the sender share the counters and the channel by shared_ptr, so the thread can outlive the
 * Reporter. close() depends on its order: gate, settings, reporter, deadline, last batch, channel,
 * thread.
 */
#include "cloud/hash_verdicts.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/environment.hpp"
#include "cloud/cis/xauth.hpp"
#include "cloud/cloudonly/cloudonly.hpp"
#include "base/feature_flags.hpp"
#include "cloud/http/http.hpp"
#include "base/logging.hpp"
#include "utils/digest.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"

namespace hash_verdicts {

// Relaxed access is enough because the flag publishes no data: the reporter itself is fetched
// under reporter_mutex, and a thread that still sees true after close() finds no reporter there.
std::atomic<bool> ENABLED{false};

namespace {

constexpr std::string_view TARGET = "hash_verdicts";

// The settings stored by init; read when arming.
std::mutex pending_mutex;
// Copied, not moved, when arming, so a failed spawn can be tried again at the next refresh. After
// close() it is empty, and arming needs a new init().
std::optional<Config> PENDING;

// Held while spawn() runs, so that two refreshes at once cannot start two sender threads.
std::mutex reporter_mutex;
std::shared_ptr<Reporter> REPORTER;

// A shortcut for later refreshes, which then skip copying the settings and taking reporter_mutex.
// Whether a reporter exists is decided by REPORTER under its lock.
std::atomic<bool> ARMED{false};
// 1 reports every hash; N of 2 or more keeps those whose leading 16 bits are divisible by N.
std::atomic<std::uint32_t> SAMPLE{1};
// Only clean-decision labels are reported unless the flags say otherwise.
std::atomic<bool> CLEAN_ONLY{true};

// A variable that is set but empty counts as unset, so the caller's default applies.
std::optional<std::string> non_empty_env(const environment::Snapshot& env, environment::Var var) {
    const char* value = env.c_str(var);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// Wall-clock time, clamped to 0 before 1970. close() sets the deadline with it and the sender
// compares against it, so both sides must keep using this one clock.
std::uint64_t epoch_secs() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// "sample=N" of the first such parameter; 1 when absent, unreadable or 0.
std::uint32_t sample_from(const std::vector<std::string>& params) {
    // The first parameter with the prefix decides, even when its number is unreadable; later ones
    // are not looked at. " sample= +08 " is trimmed, loses its plus sign and gives 8, while
    // "sample=5x" gives 1.
    for (const auto& raw : params) {
        const std::string_view p = utils::trim_unicode_whitespace(raw);
        if (p.size() < 7 || !p.starts_with("sample=")) continue;
        std::string_view digits = utils::trim_unicode_whitespace(p.substr(7));
        if (digits.starts_with('+')) digits.remove_prefix(1);
        if (digits.empty()) return 1;
        std::uint64_t n = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return 1;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
            // Checking after each digit keeps n within 32 bits before the next multiplication, so
            // the 64-bit value cannot overflow however long the text is. 4294967295 is accepted,
            // 4294967296 falls back to 1.
            if (n > std::numeric_limits<std::uint32_t>::max()) return 1;
        }
        return n == 0 ? 1 : static_cast<std::uint32_t>(n);
    }
    return 1;
}

// Unauthorized is kept apart from Failed because it alone makes post() read the token again and
// retry.
enum class PostOutcome { Posted, Unauthorized, Failed };

// Everything the background thread works with. After the start only that thread uses the client
// and the token, so they need no lock; counters and channel are shared with the Reporter.
struct Sender {
    http::Client http;
    std::string token;
    cis::xauth::XAuthTokenSource token_source;
    std::string url;
    std::chrono::seconds timeout;
    std::shared_ptr<Counters> counters;
    std::shared_ptr<utils::BoundedChannel<BatchMap>> channel;

    // Makes one attempt and judges it by the status alone: an answer body over the 4096-byte limit
    // still counts as posted when the status is 2xx.
    PostOutcome try_post(const std::string& body, std::chrono::seconds budget) {
        // Once close() has started, a request may not outlive the close deadline.
        http::Client* client = &http;
        std::optional<http::Client> short_lived;
        if (budget < timeout) {
            // The long-lived client has its time-outs fixed at creation, so a smaller budget gets
            // a client of its own. With a 30 s time-out and 3 s left, connecting and the whole
            // request are each limited to 3 s.
            auto made = http::Client::create({.connect_timeout = budget, .request_timeout = budget, .max_body = 4096});
            if (!made) {
                logging::debug(TARGET, "hash-verdict POST failed: {}", made.error().to_string());
                return PostOutcome::Failed;
            }
            short_lived.emplace(std::move(*made));
            client = &*short_lived;
        }
        const auto answer = client->send({.method = "POST",
                                          .url = url,
                                          .headers = {{"Content-Type", "application/json"}, {"X-Auth", token}},
                                          .body = body});
        if (!answer) {
            logging::debug(TARGET, "hash-verdict POST failed: {}", answer.error().to_string());
            return PostOutcome::Failed;
        }
        if (answer->status >= 200 && answer->status <= 299) return PostOutcome::Posted;
        if (answer->status == 401) return PostOutcome::Unauthorized;
        logging::debug(TARGET, "hash-verdict POST rejected: HTTP {}", http::status_text(answer->status));
        return PostOutcome::Failed;
    }

    // Counts the batch exactly once, as sent or as failed, after at most two attempts. A second
    // 401 is a failure, so a token that stays refused cannot cause a loop.
    void post(const BatchMap& batch, std::chrono::seconds budget) {
        // The map becomes one JSON object with an array of hashes per label, such as
        // {"pcre:no_match": ["…", "…"]}. The same text serves both attempts.
        const std::string body = nlohmann::json(batch).dump();
        auto outcome = try_post(body, budget);
        if (outcome == PostOutcome::Unauthorized) {
            auto renewed = token_source.read();
            if (!renewed) {
                logging::warn(TARGET, "hash-verdict token re-read failed: {}", renewed.error().to_string());
                counters->batches_failed.fetch_add(1);
                return;
            }
            // Kept in the sender, so later batches start with the renewed token.
            token = std::move(*renewed);
            outcome = try_post(body, budget);
        }
        (outcome == PostOutcome::Posted ? counters->batches_sent : counters->batches_failed).fetch_add(1);
    }

    // Runs until receive() yields nothing. The deadline is read anew for each batch, after the
    // wait, so that a batch received once close() has begun is held to it.
    void run() {
        while (auto batch = channel->receive()) {
            const std::uint64_t deadline = counters->close_deadline.load();
            std::chrono::seconds budget = timeout;
            if (deadline != 0) {
                const std::uint64_t now = epoch_secs();
                // Past the deadline the loop goes on receiving but no longer posts, which empties
                // the queue quickly and lets the thread end. The dropped counter goes up by one
                // per batch, not per hash.
                if (now >= deadline) {
                    std::size_t hashes = 0;
                    for (const auto& [label, list] : *batch) hashes += list.size();
                    logging::debug(TARGET, "hash-verdict: abandoning {} hashes at close", hashes);
                    counters->dropped.fetch_add(1);
                    continue;
                }
                // Here now is below the deadline, so the budget is at least one second. With the
                // deadline at 105 and now at 103, a 30 s time-out shrinks to 2 s.
                budget = std::min(budget, std::chrono::seconds(deadline - now));
            }
            post(*batch, budget);
        }
    }
};

// Checks the URL, token and client before the thread starts, so a failure returns its reason and
// leaves no thread behind.
std::expected<std::shared_ptr<Reporter>, std::string> spawn(const Config& config) {
    // The token travels in a header: a plain-text hop to another host would hand it out.
    if (!cloudonly::is_usable_cloud_only_url(config.api_url)) {
        return std::unexpected(std::string("unusable hash-report URL: https, or http to a loopback host only"));
    }
    const cis::xauth::XAuthTokenSource source{config.token_path};
    auto token = source.read();
    if (!token) return std::unexpected("no usable vxid token: " + token.error().to_string());
    // libcurl takes a transfer time-out of 0 as no limit at all, hence the minimum of one second.
    const std::chrono::seconds timeout(std::max<std::uint64_t>(config.timeout_secs, 1));
    auto client = http::Client::create({.connect_timeout = timeout, .request_timeout = timeout, .max_body = 4096});
    if (!client) return std::unexpected("HTTP client init failed: " + client.error().to_string());

    auto reporter = std::make_shared<Reporter>();
    auto sender = std::make_shared<Sender>(Sender{std::move(*client), std::move(*token), source, config.api_url,
                                                  timeout, reporter->counters, reporter->channel});
    try {
        // The lambda holds the Sender and the done flag but not the Reporter, so the Reporter can
        // be destroyed while a detached thread still runs. Setting the flag is its last step,
        // which is what lets close() join without a long wait.
        reporter->sender = std::thread([sender, done = reporter->sender_done] {
            // Linux allows thread names of at most 15 characters; this one has 13.
            pthread_setname_np(pthread_self(), "hash-verdicts");
            sender->run();
            done->store(true);
        });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("sender thread could not be started: ") + e.what());
    }
    return reporter;
}

// The file's digest in `file_sha256`, worked out from `source` when not there yet;
// false when the source cannot be read.
bool resolve_hash(const HashSource& source, std::optional<std::string>& file_sha256) {
    if (file_sha256) return true;
    std::string hash;
    if (const auto* content = std::get_if<hash_source::Content>(&source)) {
        hash = utils::sha256_hex(std::string_view(reinterpret_cast<const char*>(content->bytes.data()),
                                                  content->bytes.size()));
    } else {
        std::istream& in = std::get<hash_source::Reader>(source).stream;
        const utils::ByteSource read = [&](std::span<char> into) -> std::expected<std::size_t, std::error_code> {
            in.read(into.data(), static_cast<std::streamsize>(into.size()));
            // A short last block sets failbit as well as eofbit, which is the normal end of a
            // stream. Therefore only badbit counts as a read error, and gcount() tells how much
            // arrived, 0 at the end.
            if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
            return static_cast<std::size_t>(in.gcount());
        };
        auto hashed = utils::stream_sha256(read, std::numeric_limits<std::uint64_t>::max());
        if (!hashed) {
            logging::debug(TARGET, "hash-verdict: cannot hash file: {}", hashed.error().message());
            return false;
        }
        hash = utils::hex::encode(hashed->digest);
    }
    // Written only after hashing succeeded, so a failed read leaves the caller's value empty
    // instead of holding a wrong digest.
    file_sha256 = std::move(hash);
    return true;
}

}  // namespace

Config Config::create_default(const environment::Snapshot& env) {
    Config config;
    config.api_url = non_empty_env(env, environment::Var::HashVerdictsApiUrl).value_or(std::string(DEFAULT_API_URL));
    config.token_path =
        non_empty_env(env, environment::Var::HashVerdictsTokenPath).value_or(std::string(DEFAULT_TOKEN_PATH));
    return config;
}

// The caller must hold batch_mutex. Map, count and start time are reset together, since the next
// add() relies on an empty map having count 0 and no start time.
BatchMap Reporter::take_batch() {
    BatchMap out = std::move(by_label);
    by_label = {};
    count = 0;
    started.reset();
    return out;
}

// The full batch is taken out under batch_mutex but sent after its release, so other scan threads
// can go on recording while this one is in send().
void Reporter::add(const std::string& label, std::string hash) {
    BatchMap full;
    {
        const std::lock_guard lock(batch_mutex);
        by_label[label].push_back(std::move(hash));
        // Counts hashes over all labels: 3000 under one label and 2000 under another fill a batch
        // of 5000.
        ++count;
        if (!started) started = std::chrono::steady_clock::now();
        if (count >= BATCH_HASHES) full = take_batch();
    }
    counters->recorded.fetch_add(1);
    if (!full.empty()) send(std::move(full), false);
}

void Reporter::flush_older_than(std::optional<std::chrono::seconds> max_age) {
    BatchMap due;
    {
        const std::lock_guard lock(batch_mutex);
        if (count == 0) return;
        // Without a maximum age the batch goes out at once. With 60 s, a batch whose first hash is
        // 59 s old stays and one at exactly 60 s is handed over.
        if (max_age && (!started || std::chrono::steady_clock::now() - *started < *max_age)) return;
        due = take_batch();
    }
    send(std::move(due), false);
}

// send_mutex admits one sender of batches at a time, and close() takes it to close the channel, so
// the channel is not closed in the middle of an attempt.
void Reporter::send(BatchMap batch, bool wait) {
    if (batch.empty()) return;
    const std::lock_guard lock(send_mutex);
    if (wait) {
        // Waiting for a slot while the sender is stuck on a dead endpoint would hold
        // close() as long as that request; a bounded wait keeps the exit prompt.
        const auto until = std::chrono::steady_clock::now() + CLOSE_GRACE;
        for (;;) {
            // Tried before the clock is looked at, so there is at least one attempt. A full
            // channel is retried every 10 ms, a closed one ends the wait immediately.
            const auto sent = channel->try_send(batch);
            if (sent == utils::SendResult::Sent) return;
            if (sent == utils::SendResult::Closed || std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } else if (channel->try_send(batch) == utils::SendResult::Sent) {
        return;
    }
    // Reached when the channel was full or closed; adds one for the whole batch, whatever number
    // of hashes it holds.
    counters->dropped.fetch_add(1);
}

bool init(Config config, const std::filesystem::path& flags_file) {
    {
        const std::lock_guard lock(pending_mutex);
        // Must be stored before the refresh below, which reads it. A reporter that is already
        // armed keeps the settings it was spawned with.
        PENDING = std::move(config);
    }
    return refresh_gate_from(flags_file);
}

bool refresh_gate_from(const std::filesystem::path& flags_file) {
    const auto [on, params] = feature_flags::read_flag_with_params_from(flags_file, "hash_verdicts_enabled", false);
    // Switching the flag off only shuts the gate. The reporter, its thread and its pending batch
    // stay, and switching it on again reuses them.
    if (!on) {
        ENABLED.store(false, std::memory_order_relaxed);
        return false;
    }
    if (!ARMED.load(std::memory_order_relaxed)) {
        std::optional<Config> config;
        {
            const std::lock_guard lock(pending_mutex);
            config = PENDING;
        }
        if (!config) {
            ENABLED.store(false, std::memory_order_relaxed);
            return false;
        }
        const std::lock_guard lock(reporter_mutex);
        if (!REPORTER) {
            auto spawned = spawn(*config);
            // ARMED stays false here, so each later refresh tries again, for example once a token
            // file has become readable.
            if (!spawned) {
                logging::debug(TARGET, "hash-verdict transport unavailable: {}", spawned.error());
                ENABLED.store(false, std::memory_order_relaxed);
                return false;
            }
            REPORTER = std::move(*spawned);
            ARMED.store(true, std::memory_order_relaxed);
            logging::info(TARGET, "hash-verdict reporting on ({}, batches of {})", config->api_url, BATCH_HASHES);
        }
    }
    // Read on every refresh with the flag on, so a changed sample rate or label choice takes
    // effect without a new reporter.
    SAMPLE.store(sample_from(params), std::memory_order_relaxed);
    CLEAN_ONLY.store(!feature_flags::read_flag_from(flags_file, "hash_verdicts_all_labels", false),
                     std::memory_order_relaxed);
    ENABLED.store(true, std::memory_order_relaxed);
    return true;
}

// Returns a shared owner: a caller in the middle of recording keeps the Reporter alive even if
// close() takes it out of REPORTER meanwhile.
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
    // The smart_scan labels must match exactly, the hyperscan and pcre ones by prefix:
    // "pcre:no_match_x" is reported, "smart_scan:is_die_x" is not.
    return label == "smart_scan:is_die" || label == "smart_scan:is_not_critical" ||
           label == "smart_scan:is_not_interesting" || label.starts_with("hyperscan:no_match") ||
           label.starts_with("pcre:no_match");
}

// The cheap checks come first, so no file is read for a label that is not reported. Sampling needs
// the digest, so a file that is sampled out has still been hashed and its digest is left for the
// caller.
void record(std::string_view stage, std::string_view outcome, HashSource source,
            std::optional<std::string>& file_sha256) {
    if (!reports(stage, outcome)) return;
    const auto reporter = current();
    if (!reporter) return;
    if (!resolve_hash(source, file_sha256)) return;
    const std::string& hash = *file_sha256;
    const std::uint32_t sample = SAMPLE.load(std::memory_order_relaxed);
    // Sampling by the hash itself makes one file get the same answer for every label. "00ff…"
    // gives head 255: a sample of 5 keeps it (255 % 5 = 0), a sample of 2 skips it. Head ends at
    // 65535, so larger samples keep only hashes starting with "0000".
    if (sample >= 2 && hash.size() >= 4) {
        std::uint32_t head = 0;
        bool hex = true;
        for (std::size_t i = 0; i < 4 && hex; ++i) {
            const char c = hash[i];
            const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                       : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                              : -1;
            hex = v >= 0;
            head = head * 16 + static_cast<std::uint32_t>(std::max(v, 0));
        }
        // A text that does not start with four hex digits cannot be sampled and is reported
        // regardless.
        if (hex && head % sample != 0) return;
    }
    std::string label;
    label.append(stage).append(":").append(outcome);
    reporter->add(label, hash);
}

// Shuts the gate and forgets the settings first, so that new records stop and a refresh finds
// nothing to arm with. A second call finds REPORTER empty and returns early.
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
    if (!reporter) return;
    const auto started = std::chrono::steady_clock::now();
    // Set before the last batch is queued and the channel closed, so the sender already sees the
    // deadline when it receives that batch.
    reporter->counters->close_deadline.store(epoch_secs() + static_cast<std::uint64_t>(CLOSE_GRACE.count()));
    BatchMap last;
    {
        const std::lock_guard lock(reporter->batch_mutex);
        last = reporter->take_batch();
    }
    reporter->send(std::move(last), true);
    {
        const std::lock_guard lock(reporter->send_mutex);
        reporter->channel->close();
    }
    {
        const std::lock_guard lock(reporter->thread_mutex);
        if (reporter->sender.joinable()) {
            // A request that began before close() keeps its own time-out; past the grace
            // period the thread is left to end on its own, holding only shared state.
            const auto until = started + CLOSE_GRACE + std::chrono::seconds(1);
            while (!reporter->sender_done->load() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (reporter->sender_done->load()) {
                reporter->sender.join();
            } else {
                // Destroying a std::thread that is still joinable terminates the program, so a
                // thread that has not finished must be detached.
                reporter->sender.detach();
            }
        }
    }
    // The first number counts hashes, the other three count batches. After a detach the thread may
    // still change them.
    const auto& c = *reporter->counters;
    logging::info(TARGET, "hash-verdict reporting closed: {} verdicts, {} batches sent, {} failed, {} dropped",
                  c.recorded.load(), c.batches_sent.load(), c.batches_failed.load(), c.dropped.load());
}

}  // namespace hash_verdicts
