// The cloud-only stage: activation and the cached client, the per-job decision of
// the resident daemon, and the stage that packs a batch of files into submissions and
// turns the service's verdicts into findings. Whatever the service does not settle
// goes back to local scanning; no failure of the service ends a scan.

#include "scanner/cloud/cloud_only_stage.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cloud/cis/xauth.hpp"
#include "cloud/cloudonly/batch.hpp"
#include "cloud/cloudonly/client.hpp"
#include "cloud/cloudonly/cloudonly.hpp"
#include "cloud/cloudonly/funnel.hpp"
#include "cloud/cloudonly/protocol.hpp"
#include "base/feature_flags.hpp"
#include "base/logging.hpp"
#include "scanner/log_target.hpp"
#include "scanner/config.hpp"
#include "scanner/file_helpers.hpp"
#include "scanner/pipeline/prescan.hpp"
#include "scanner/scanner.hpp"
#include "base/state_tracker.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"

namespace scanner {

namespace {

// Decides from the feature flag and the settings whether cloud-only scanning runs, builds its
// client, and runs one stage over a batch of file entries. The stage moves the entries into
// numbered slots, prescans them in order and packs the remaining contents into a submission, which
// goes out when it is full or the input ends. StageRun holds the state of that run: a verdict's
// index leads back to a slot, and the slot is emptied into either the finished or the fallback
// list. Breaker, deadline, interruption and refused credentials stop further uploads, and a last
// sweep sends whatever still sits in a slot to local scanning.
constexpr std::string_view CLOUD_ONLY_FLAG = "cloud_only_scan";
constexpr std::size_t MAX_CLASS_BYTES = 64;

using cloudonly::CloudOnlyActivation;
using cloudonly::batch::CandidateFile;
using cloudonly::batch::ExcludeReason;
using cloudonly::batch::SubmissionBuilder;
using cloudonly::client::CloudOnlyClient;
using cloudonly::client::JobEnd;
using cloudonly::protocol::Verdict;
using detection::Detection;
using detection::DetectionCategory;
using finder::FileEntry;

// Reads the flag file again on each call, so two calls during one process can give different
// answers. A flag that cannot be read falls back to the false passed here.
CloudOnlyActivation read_activation(const config::ScanConfig& config) {
    auto [flag_on, params] =
        feature_flags::read_flag_with_params_from(config.flags_path, CLOUD_ONLY_FLAG, false);
    return cloudonly::decide_cloud_only_activation(flag_on, params, config.cloud_only_scan_url, config.cloud_token,
                                                   true);
}

// The Enabled outcome matches no branch and logs nothing. The level follows the cause: debug for a
// flag that is not set or a missing token, info for the kill switch, warn for a URL that cannot be
// used.
void log_not_enabled(const CloudOnlyActivation& activation, const config::ScanConfig& config) {
    std::visit(
        [&config](const auto& outcome) {
            using Outcome = std::decay_t<decltype(outcome)>;
            if constexpr (std::is_same_v<Outcome, CloudOnlyActivation::FlagDisabled>) {
                logging::debug(LOG_TARGET, "Cloud-only scanning off: {} feature flag is not set.", CLOUD_ONLY_FLAG);
            } else if constexpr (std::is_same_v<Outcome, CloudOnlyActivation::UrlKillSwitch>) {
                logging::info(LOG_TARGET, "Cloud-only scanning off: {} feature flag carries an empty URL (kill switch).",
                              CLOUD_ONLY_FLAG);
            } else if constexpr (std::is_same_v<Outcome, CloudOnlyActivation::InvalidUrl>) {
                // Only a non-blank explicit URL decides; a blank one leaves it to the flag.
                const bool explicit_url = config.cloud_only_scan_url &&
                                          !utils::trim_unicode_whitespace(*config.cloud_only_scan_url).empty();
                if (explicit_url) {
                    logging::warn(LOG_TARGET,
                                  "Cloud-only scanning off: --cloud-only-scan-url / CLOUD_ONLY_SCAN_URL ({}) is not "
                                  "a syntactically usable http(s) URL.",
                                  utils::quoted(outcome.value));
                } else {
                    logging::warn(LOG_TARGET,
                                  "Cloud-only scanning off: the endpoint in the {} feature flag ({}) is not a usable "
                                  "http(s) URL on a trusted host.",
                                  CLOUD_ONLY_FLAG, utils::quoted(outcome.value));
                }
            } else if constexpr (std::is_same_v<Outcome, CloudOnlyActivation::MissingToken>) {
                logging::debug(LOG_TARGET, "Cloud-only scanning off: --cloud-assist token is missing.");
            }
        },
        activation.outcome);
}

// The class text cut to MAX_CLASS_BYTES at a UTF-8 character boundary.
std::string signature_from_class(std::string_view class_name, std::string_view fallback) {
    if (class_name.empty()) return std::string(fallback);
    if (class_name.size() <= MAX_CLASS_BYTES) return std::string(class_name);
    // The class name is longer than 64 bytes here, so reading the byte at the cut stays in range.
    // The loop steps back while that byte is a UTF-8 continuation byte (10xxxxxx). For example, a
    // three-byte character at bytes 63 to 65 moves the cut from 64 to 63, and the character is
    // dropped whole instead of being split.
    std::size_t cut = MAX_CLASS_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(class_name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(class_name.substr(0, cut));
}

// The outcome uses the codes of CloudOnlyDecided::outcome, here 1 for malicious and 2 for
// suspicious. Code 3 is set later, in apply_verdict, when the finding turns out to be ignored. The
// default name is used when the verdict carries no class text.
struct FindingKind {
    DetectionCategory category;
    std::string_view default_name;
    std::uint8_t outcome;
};

// The switch names each verdict and has no default, so a compiler can warn when a new one is added
// without a mapping. Verdicts that give no finding return nothing.
std::optional<FindingKind> finding_kind(Verdict verdict) {
    switch (verdict) {
        case Verdict::Black: return FindingKind{DetectionCategory::CloudHash, "SMW-CLOUD-HASH", 1};
        case Verdict::Injection: return FindingKind{DetectionCategory::CloudHash, "SMW-INJ-CLOUD", 1};
        case Verdict::Suspicious: return FindingKind{DetectionCategory::Suspicious, "SMW-SUS-CLOUD", 2};
        case Verdict::ExtendedSuspicious:
            return FindingKind{DetectionCategory::ExtendedSuspicious, "SMW-SUSEXT-CLOUD", 2};
        case Verdict::CleanHash:
        case Verdict::White:
        case Verdict::Unscannable: break;
    }
    return std::nullopt;
}

std::string debug_end(const std::optional<JobEnd>& end) {
    return end ? "Some(" + std::string(cloudonly::client::to_string(*end)) + ")" : std::string("None");
}

// One run of the stage over its entries.
struct StageRun {
    // The run borrows the scanner, client, scan identity, funnel and interruption check by
    // reference, so they must outlive it. Only the usage is a copy, which is why the stage has to
    // write it back.
    const Scanner& scanner;
    const CloudOnlyClient& client;
    CloudOnlyScanIdentity& scan;
    std::chrono::steady_clock::time_point deadline;
    cloudonly::funnel::CloudOnlyFunnel& funnel;
    const std::function<bool()>& interrupted;
    CloudOnlyUsage usage;  // written back at the end
    // One slot for each input entry, at the same index. A filled slot means the entry has no
    // destination yet; the guards and the final sweep rely on it being empty once the entry is
    // handed on.
    std::vector<std::optional<FileEntry>> slots;
    std::vector<std::size_t> pending;  // slot of each candidate of the open submission
    // Abandoned stops further submissions in this run, while cancel_needed only asks for a
    // cancellation at the end. They are separate because a job that ends at its deadline needs the
    // cancellation without being reported as an unusable endpoint.
    bool abandoned = false;
    bool cancel_needed = false;
    CloudOnlyStageResult result;

    // A scanner without a breaker counts as one whose breaker is closed.
    bool breaker_open() const { return scanner.breaker && scanner.breaker->open.load(); }
    // An empty function means the run cannot be interrupted; calling it unchecked would throw
    // std::bad_function_call.
    bool is_interrupted() const { return interrupted && interrupted(); }
    bool deadline_passed() const { return std::chrono::steady_clock::now() >= deadline; }
    bool must_stop() const { return abandoned || breaker_open() || is_interrupted() || deadline_passed(); }

    // Does nothing for a slot that is already empty, so a late or repeated answer cannot put a
    // file in both lists. The slot number is pushed together with the entry, which keeps
    // fallback_slots parallel to fallback.
    void to_fallback(std::size_t slot) {
        if (!slots[slot]) return;
        result.fallback_slots.push_back(slot);
        take_entry_into(slots, slot, result.fallback);
    }
    void to_finished(std::size_t slot) {
        if (!slots[slot]) return;
        result.finished_slots.push_back(slot);
        take_entry_into(slots, slot, result.finished);
    }

    void cancel() {
        if (scanner.hooks.cloud_only.cancel_scan) {
            scanner.hooks.cloud_only.cancel_scan(client, scan);
        } else {
            // A waiting upload goes first: the cancellation is not sent then.
            client.cancel_scan(scan, interrupted);
        }
    }

    void warn_and_abandon(const std::optional<JobEnd>& end) {
        logging::warn(LOG_TARGET, "[cloud-only] endpoint unusable ({}); remaining batches scan locally",
                      debug_end(end));
        abandoned = true;
        cancel_needed = true;
    }

    void apply_verdict(const cloudonly::client::JobVerdict& verdict, const std::vector<CandidateFile>& candidates,
                       const std::vector<std::size_t>& positions) {
        // The index comes from the service's answer, so it is checked against both lists before it
        // is used. For a submission of 3 files, indexes 0 to 2 are accepted and 3 is logged and
        // dropped.
        if (verdict.index >= candidates.size() || verdict.index >= positions.size()) {
            logging::warn(LOG_TARGET, "[cloud-only] verdict for out-of-range index {}", verdict.index);
            return;
        }
        const std::size_t slot = positions[verdict.index];
        // A second verdict for the same file stops here, before the counters, so the first verdict
        // wins and is counted once.
        if (!slots[slot]) return;
        const FileEntry& entry = *slots[slot];
        const CandidateFile& candidate = candidates[verdict.index];
        switch (verdict.verdict) {
            case Verdict::CleanHash:
            case Verdict::White:
                ++funnel.verdicts_white;
                // The entry is a reference into the slot, so its path and size must be copied out
                // before to_finished moves the entry away. The same order holds for the findings
                // below.
                result.decided.push_back({entry.path, "", entry.size, candidate.sha256, 0});
                to_finished(slot);
                return;
            case Verdict::Unscannable:
                ++funnel.verdicts_unscannable;
                // The service gave no judgement on the content, so the file goes to local scanning
                // and gets no decided record.
                to_fallback(slot);
                return;
            case Verdict::Black: ++funnel.verdicts_black; break;
            case Verdict::Injection: ++funnel.verdicts_injection; break;
            case Verdict::Suspicious: ++funnel.verdicts_suspicious; break;
            case Verdict::ExtendedSuspicious: ++funnel.verdicts_extended_suspicious; break;
        }
        const auto kind = finding_kind(verdict.verdict);
        if (!kind) return;
        Detection finding;
        finding.path = scanner.resolve_report_path(entry.path).native();
        finding.signature_name = signature_from_class(verdict.class_name, kind->default_name);
        finding.sha256 = utils::hex::encode(candidate.sha256);
        finding.hash = finding.sha256;
        finding.size = entry.size;
        finding.mtime = static_cast<std::int64_t>(entry.mtime);
        finding.ctime = static_cast<std::int64_t>(entry.ctime);
        finding.category = kind->category;
        std::uint8_t outcome = kind->outcome;
        std::vector<Detection> one{std::move(finding)};
        // The list holds just this one finding. If it is on the ignore list it comes back in the
        // returned list, and that list replaces the original, so the front element read below
        // exists in both cases. An ignored finding is still reported and its file still counts as
        // finished, with outcome 3.
        auto ignored = scanner.extract_ignored(one);
        if (!ignored.empty()) {
            outcome = 3;
            one = std::move(ignored);
        }
        result.decided.push_back({entry.path, one.front().signature_name, entry.size, candidate.sha256, outcome});
        result.detections.push_back(std::move(one.front()));
        to_finished(slot);
    }

    // Sends the builder's submission and applies the answer; the builder is left empty.
    void dispatch(SubmissionBuilder& builder) {
        // Files and positions are taken out together because they are parallel: the verdict for
        // index k belongs to candidates[k] and to the slot positions[k]. Taking only one of them
        // would tie the next submission's verdicts to the wrong files.
        std::vector<CandidateFile> candidates = std::exchange(builder.files, {});
        builder.submission_bytes = 0;
        std::vector<std::size_t> positions = std::exchange(pending, {});
        // Checked again here because prescanning the batch may have taken long enough for the
        // deadline to pass or the breaker to open. Nothing has been sent or charged yet, so the
        // files are counted as budget exclusions and not as uploads.
        if (must_stop()) {
            for (std::size_t slot : positions) {
                if (slots[slot]) ++funnel.excluded_budget;
                to_fallback(slot);
            }
            abandoned = true;
            cancel_needed = true;
            return;
        }
        std::uint64_t bytes = 0;
        for (const auto& candidate : candidates) bytes += candidate.content.size();
        funnel.uploaded_files += candidates.size();
        funnel.uploaded_bytes += bytes;
        // Charged before the call, so a submission that fails or times out still uses up the
        // scan's budget.
        usage.files += candidates.size();
        usage.bytes += bytes;

        const auto& hook = scanner.hooks.cloud_only.submit_and_poll;
        cloudonly::client::JobOutcome answer =
            hook ? hook(client, scan, candidates, deadline, interrupted)
                 : client.submit_and_poll_interruptible(scan, candidates, deadline, interrupted);

        // Verdicts go first. An index that is also listed as unresolved then finds its slot empty
        // and stays settled.
        for (const auto& verdict : answer.verdicts) apply_verdict(verdict, candidates, positions);
        for (std::uint32_t index : answer.unresolved) {
            if (index >= candidates.size()) continue;
            ++funnel.unresolved_after_deadline;
            if (index < positions.size()) to_fallback(positions[index]);
        }

        bool warned = false;
        if (answer.end) {
            switch (*answer.end) {
                case JobEnd::DeadlineExceeded:
                // The run is not marked abandoned here. The main loop's own must_stop check
                // normally ends it, and files of the last submission left without an answer are
                // counted as unresolved, not as budget exclusions.
                case JobEnd::Interrupted: cancel_needed = true; break;
                case JobEnd::VersionMismatch:
                case JobEnd::DictMismatch:
                case JobEnd::BreakerOpen:
                    cancel_needed = true;
                    warn_and_abandon(answer.end);
                    warned = true;
                    break;
                case JobEnd::Unauthorized:
                    // Every later submission would carry the same refused token.
                    scan.unauthorized.store(true);
                    warn_and_abandon(answer.end);
                    warned = true;
                    break;
                case JobEnd::PayloadTooLarge:
                case JobEnd::JobFailed:
                // These ends concern this one submission, so later batches are still sent. Files
                // it left without a verdict stay in their slots until the final sweep sends them
                // to local scanning.
                case JobEnd::UnknownJob: break;
            }
        }
        // The breaker can open during a job that ended in another way, or with no end at all. The
        // warned flag keeps the same trouble from being logged twice.
        if (!warned && breaker_open()) warn_and_abandon(answer.end);
    }

};

}  // namespace

std::optional<std::string> cloud_only_endpoint(const Scanner& scanner) {
    auto activation = read_activation(*scanner.config);
    const auto* enabled = std::get_if<CloudOnlyActivation::Enabled>(&activation.outcome);
    if (enabled == nullptr) {
        // The reason is logged here, so callers that get no endpoint need not log one again.
        log_not_enabled(activation, *scanner.config);
        return std::nullopt;
    }
    return enabled->url;
}

std::shared_ptr<CloudOnlyClient> build_cloud_only_client(const Scanner& scanner, const std::string& endpoint,
                                                         std::optional<std::chrono::milliseconds> request_limit) {
    cloudonly::CloudOnlyConfig settings;
    settings.endpoint = endpoint;
    // Without a token the field keeps its default and the client is still built.
    if (auto token = cis::xauth::XAuthTokenSource::default_source().read()) settings.xauth = std::move(*token);
    const auto& env = scanner.config->cloud_only_env;
    if (env.deadline_secs) {
        settings.deadline =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(*env.deadline_secs));
    }
    if (env.poll_floor_ms) settings.poll_floor = std::chrono::milliseconds(*env.poll_floor_ms);
    settings.dict_path = cloudonly::resolve_dict_path(env.dict_path, scanner.config->signature_db).string();

    // The dictionary is loaded before the client because the client takes it over. A failure here
    // turns cloud-only scanning off for this client instead of ending the scan.
    auto dict = cloudonly::load_dict(settings.dict_path);
    if (!dict) {
        logging::warn(LOG_TARGET, "Cloud-only scanning off: {}", dict.error().to_string());
        return nullptr;
    }
    logging::info(LOG_TARGET, "Cloud-only scanning enabled: {} (zstd dict {} id={})", endpoint, dict->path.string(),
                  dict->id);

    const auto& with_breaker = scanner.hooks.cloud_only.with_breaker;
    // Both paths share the scanner's breaker, so failures seen by this client and the breaker_open
    // checks of the stage refer to the same state.
    auto built = with_breaker ? with_breaker(settings, std::move(*dict), scanner.breaker)
                              : CloudOnlyClient::with_breaker(settings, std::move(*dict), scanner.breaker);
    // Covers two cases: an error, and a success that holds a null client, which is reported as "no
    // client" because there is no error to print.
    if (!built || *built == nullptr) {
        logging::warn(LOG_TARGET, "Cloud-only scanning off: cannot build HTTP client: {}",
                      built ? std::string("no client") : built.error().to_string());
        return nullptr;
    }
    std::shared_ptr<CloudOnlyClient> client = std::move(*built);
    client->stream = scanner.stream_state;
    if (request_limit) {
        // A limit of zero or less becomes 1 ms. The connect timeout is only ever lowered: with a
        // limit of 5000 ms, a connect timeout of 10000 becomes 5000 and one of 3000 stays as it
        // is.
        const auto limit = std::max(*request_limit, std::chrono::milliseconds(1));
        client->http_options.request_timeout = limit;
        client->http_options.connect_timeout = std::min(client->http_options.connect_timeout, limit);
    }
    return client;
}

std::shared_ptr<CloudOnlyClient> cloud_only_client(const Scanner& scanner) {
    const auto endpoint = cloud_only_endpoint(scanner);
    return endpoint ? build_cloud_only_client(scanner, *endpoint) : nullptr;
}

bool cloud_only_active(const config::ScanConfig& config) { return read_activation(config).enabled(); }

CloudOnlyStageResult cloud_only_stage(const Scanner& scanner, std::vector<FileEntry> entries, CloudOnlyClient& client,
                                      CloudOnlyScanIdentity& scan, std::chrono::steady_clock::time_point deadline,
                                      cloudonly::funnel::CloudOnlyFunnel& funnel,
                                      const std::function<bool()>& interrupted, CloudOnlyUsage& usage,
                                      DecisionRecords decisions) {
    namespace batch = cloudonly::batch;
    const std::size_t n = entries.size();
    // The initialisers are positional and must follow the order of StageRun's fields. The usage is
    // copied in, so the caller's counts stay unchanged until the end of the stage.
    StageRun run{scanner, client, scan, deadline, funnel, interrupted, usage, {}, {}, false, false, {}};
    run.slots.reserve(n);
    for (auto& entry : entries) run.slots.emplace_back(std::move(entry));
    entries.clear();

    const auto& env = scanner.config->cloud_only_env;
    const std::uint64_t scan_bytes = env.max_scan_bytes.value_or(batch::DEFAULT_MAX_SCAN_BYTES);
    const std::uint64_t scan_files = env.max_scan_files.value_or(batch::DEFAULT_MAX_SCAN_FILES);
    const std::uint64_t submission_bytes = env.max_submission_bytes.value_or(batch::DEFAULT_MAX_SUBMISSION_BYTES);
    funnel.max_scan_bytes = scan_bytes;
    funnel.max_scan_files = scan_files;

    // Sends each entry still in a slot to local scanning, including those already packed into the
    // open submission but not sent.
    const auto all_to_fallback = [&run] {
        for (std::size_t slot = 0; slot < run.slots.size(); ++slot) {
            if (!run.slots[slot]) continue;
            ++run.funnel.excluded_budget;
            run.to_fallback(slot);
        }
    };

    // The three conditions are read once, so the log line shows the same values the decision was
    // made on.
    const bool deadline_passed = run.deadline_passed();
    const bool breaker_open = run.breaker_open();
    const bool unauthorized = scan.unauthorized.load();
    if (deadline_passed || breaker_open || unauthorized) {
        if (unauthorized) {
            logging::info(LOG_TARGET,
                          "[cloud-only] stage inert on entry: the endpoint rejected our credentials earlier in this "
                          "scan; {} file(s) scan locally",
                          n);
        } else {
            logging::debug(LOG_TARGET,
                           "[cloud-only] stage inert on entry (deadline_passed={}, breaker_open={}); {} file(s) scan "
                           "locally",
                           deadline_passed, breaker_open, n);
        }
        all_to_fallback();
        funnel.fallback_local += run.result.fallback.size();
        // The cancellation is requested even though this call uploaded nothing. Usage is not
        // written back on this path because nothing was charged.
        run.cancel();
        assert_cloud_only_buckets(run.slots, run.result.fallback.size(), run.result.finished.size(), n);
        // The result is a member of a local object, so a plain return would copy it; the move is
        // needed to avoid copying the lists.
        return std::move(run.result);
    }

    // Starts from the files and bytes already used, so the per-scan limits span several stage
    // calls. With a limit of 1000 files and 900 used, this call can add 100 more.
    auto builder = SubmissionBuilder::create(batch::PER_FILE_LIMIT, batch::FILE_LIMIT, submission_bytes, scan_files,
                                             scan_bytes, usage.files, usage.bytes);
    // Begins an empty submission but carries over the old builder's scan totals. The new builder
    // is made before the assignment because it reads those totals from the one being replaced.
    const auto next_builder = [&] {
        auto next = SubmissionBuilder::create(batch::PER_FILE_LIMIT, batch::FILE_LIMIT, submission_bytes,
                                              scan_files, scan_bytes, builder.scan_files_used,
                                              builder.scan_bytes_used);
        builder = std::move(next);
    };
    const bool state_trace = scanner.config->state_trace;

    for (std::size_t i = 0; i < n; ++i) {
        if (run.must_stop()) {
            logging::debug(LOG_TARGET, "[cloud-only] stage abandoned at file {}/{}; the remainder scans locally", i, n);
            run.abandoned = true;
            run.cancel_needed = true;
            // The pending files still sit in their slots, so all_to_fallback covers them. The
            // builder keeps their contents, but the abandoned flag stops the final dispatch from
            // sending them.
            run.pending.clear();
            all_to_fallback();
            break;
        }
        const FileEntry& entry = *run.slots[i];
        const std::string quoted_path = utils::quoted(entry.path);

        std::optional<ExcludeReason> early;
        if (builder.scan_files_used >= scan_files) {
            early = ExcludeReason::ScanBudgetFiles;
        } else if (builder.scan_bytes_used > scan_bytes || entry.size > scan_bytes - builder.scan_bytes_used) {
            early = ExcludeReason::ScanBudgetBytes;
        }
        if (early) {
            logging::debug(LOG_TARGET, "[cloud-only] {} excluded before read ({}); scanning locally", quoted_path,
                           batch::to_string(*early));
            ++funnel.excluded_budget;
            if (*early == ExcludeReason::ScanBudgetFiles) {
                ++funnel.excluded_scan_files_cap;
            } else {
                ++funnel.excluded_scan_bytes_cap;
            }
            run.to_fallback(i);
            continue;
        }

        if (state_trace) state_tracker::start_file(utils::decode_utf8_lossy(entry.path));
        FileContext file{.decisions = decision_sink(run.result.decision_stats, decisions)};
        auto prescanned = prescan_file(scanner, entry, *scanner.config, file);
        if (state_trace) state_tracker::end_file();
        // Added before the error check, so the time spent on a file whose prescan failed is
        // counted too.
        add_timings(run.result.timings, file.records.timings);

        if (!prescanned) {
            logging::debug(LOG_TARGET, "[cloud-only] prescan failed for {}: {}", quoted_path,
                           prescanned.error().to_string());
            ++funnel.read_failed;
            run.to_fallback(i);
            continue;
        }
        // Must come before the general skip below, which marks files as finished; a file above the
        // size limit would then never reach the local scan.
        if (auto* skip = std::get_if<PrescanSkip>(&*prescanned); skip && skip->too_large) {
            // Not uploaded; the local scan names it among the files left unread.
            logging::trace(LOG_TARGET, "[cloud-only] not uploading {}: above the size limit; scanning locally",
                           quoted_path);
            run.to_fallback(i);
            continue;
        }
        if (auto* skip = std::get_if<PrescanSkip>(&*prescanned)) {
            ++funnel.smart_skipped;
            logging::trace(LOG_TARGET, "[cloud-only] not uploading {}: dropped by the local {} gate", quoted_path,
                           skip->smart_skipped ? "smart filter" : "admission");
            run.to_finished(i);
            continue;
        }
        // The prescan already produced the findings, so the file is finished without an upload. It
        // gets no decided record, since the service gave no verdict on it.
        if (auto* found = std::get_if<PrescanDetections>(&*prescanned)) {
            ++funnel.smart_skipped;
            for (auto& d : found->detections) run.result.detections.push_back(std::move(d));
            run.to_finished(i);
            continue;
        }
        auto& content = std::get<PrescanContent>(*prescanned).content;
        // The budget check above and any finding made later use the size from discovery, so
        // content of another length does not match the entry and is left to the local scan.
        if (content.size() != entry.size) {
            logging::debug(LOG_TARGET, "[cloud-only] {} changed size between stat and read ({} != {}); scanning locally",
                           quoted_path, content.size(), entry.size);
            ++funnel.read_failed;
            run.to_fallback(i);
            continue;
        }
        CandidateFile candidate;
        candidate.path = entry.path;
        candidate.sha256 = sha256_bytes(content);
        candidate.size = content.size();
        candidate.content.assign(content.begin(), content.end());
        // Swapping with an empty string releases the buffer, which clear() need not do. Without
        // it, a large file could be held twice while a dispatch below waits for the service.
        std::string().swap(content);

        for (;;) {
            auto pushed = builder.try_push(std::move(candidate));
            if (std::holds_alternative<batch::push::Accepted>(pushed)) {
                // Recorded only once the builder has accepted the file, which keeps pending
                // parallel to builder.files. If file 1 is skipped and files 0, 2 and 3 are
                // accepted, pending is {0, 2, 3} and a verdict for index 1 belongs to slot 2.
                run.pending.push_back(i);
                break;
            }
            if (auto* full = std::get_if<batch::push::Full>(&pushed)) {
                // A full builder hands the candidate back, so it can be offered to the next
                // submission without reading the file again. This file is not in pending yet, so
                // the dispatch settles only the earlier ones and leaves its slot alone.
                candidate = std::move(full->candidate);
                run.dispatch(builder);
                next_builder();
                continue;
            }
            const auto reason = std::get<batch::push::Excluded>(pushed).reason;
            logging::debug(LOG_TARGET, "[cloud-only] {} excluded from upload ({}); scanning locally", quoted_path,
                           batch::to_string(reason));
            ++funnel.excluded_budget;
            if (reason == ExcludeReason::ScanBudgetFiles) ++funnel.excluded_scan_files_cap;
            if (reason == ExcludeReason::ScanBudgetBytes) ++funnel.excluded_scan_bytes_cap;
            run.to_fallback(i);
            break;
        }
    }

    // Sends the last, partly filled submission. After an abandoned dispatch the builder may hold
    // one newly accepted file, which must not be sent; the sweep below picks it up.
    if (!run.abandoned && !builder.files.empty()) run.dispatch(builder);
    // Catches files that got neither a verdict nor an unresolved mark, such as those of a failed
    // job. The counter tells a run that was given up from one where the service left files
    // unanswered.
    for (std::size_t slot = 0; slot < run.slots.size(); ++slot) {
        if (!run.slots[slot]) continue;
        if (run.abandoned) {
            ++funnel.excluded_budget;
        } else {
            ++funnel.unresolved_after_deadline;
        }
        run.to_fallback(slot);
    }
    funnel.fallback_local += run.result.fallback.size();
    // Runs after the last dispatch, so no submission of this run follows the cancellation. The
    // breaker and the interruption are asked again because either may have changed since the last
    // check.
    if (run.cancel_needed || run.breaker_open() || run.is_interrupted()) run.cancel();
    usage = run.usage;
    assert_cloud_only_buckets(run.slots, run.result.fallback.size(), run.result.finished.size(), n);
    return std::move(run.result);
}

void assert_cloud_only_buckets(std::span<const std::optional<FileEntry>> slots, std::size_t fallback,
                               std::size_t finished, std::size_t input) {
    // The totals alone can hide a mistake: with 3 inputs, one entry listed twice and another
    // forgotten still add up to 3, but the forgotten one leaves its slot filled. The check only
    // warns and changes nothing.
    std::size_t unconsumed = 0;
    for (const auto& slot : slots) {
        if (slot) ++unconsumed;
    }
    if (finished + fallback != input || unconsumed != 0) {
        logging::warn(LOG_TARGET, "[cloud-only] bucket invariant broken: input={} finished={} fallback={} unconsumed={}",
                      input, finished, fallback, unconsumed);
    }
}

}  // namespace scanner
