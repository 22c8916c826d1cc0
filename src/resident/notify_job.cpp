/*
 * Runs one notify job: it scans the listed files in steps, merges the step results and, when the
 * findings call for it, writes a report and pokes the sensor socket. Between and during steps it
 * asks the interrupt check; when told to stop it keeps its place and its findings in a
 * NotifyProgress and returns Interrupted. NotifyProgressBook holds that state by job path, so the
 * next run goes on from there. Statistics are added only when a job ends with an outcome other
 * than Interrupted or an error, so a job run in several pieces counts once.
 */
#include "resident/notify_job.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "resident/cis_router.hpp"
#include "resident/job_state.hpp"
#include "resident/report_file.hpp"
#include "resident/sensor.hpp"
#include "scanner/scanner.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace resident::notify {

namespace {

constexpr std::string_view TARGET = "resident::notify";

// A duration the way the daemon's logs have always shown it: "1.5s", "12.25ms",
// "830µs", "40ns", the fraction without trailing zeros.
std::string duration_text(std::chrono::nanoseconds elapsed) {
    // A negative duration is shown as "0ns"; cast unchecked it would become a huge unsigned
    // number.
    const std::uint64_t ns = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
    const auto with_fraction = [](std::uint64_t whole, std::uint64_t part, int digits, std::string_view unit) {
        std::string text = fmt::format("{}", whole);
        if (part != 0) {
            // The part is padded to the unit's full width before zeros are cut, or its leading
            // zeros would be lost: 1050000000 ns gives whole 1 and part 50000000, padded to
            // "050000000", cut to "05", shown as "1.05s".
            std::string fraction = fmt::format("{:0{}}", part, digits);
            while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
            text += "." + fraction;
        }
        return text + std::string(unit);
    };
    if (ns >= 1000000000) return with_fraction(ns / 1000000000, ns % 1000000000, 9, "s");
    if (ns >= 1000000) return with_fraction(ns / 1000000, ns % 1000000, 6, "ms");
    if (ns >= 1000) return with_fraction(ns / 1000, ns % 1000, 3, "\u00b5s");
    return fmt::format("{}ns", ns);
}

// stat follows symbolic links, so a link to a regular file passes. A path that cannot be examined
// for whatever reason counts as not existing.
bool is_existing_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool any_cis_route_error(const scanner::result::ScanResult& result) {
    for (const auto& e : result.errors) {
        if (e.message.starts_with("cis-route")) return true;
    }
    return false;
}

}  // namespace

// Adds one finished job's result to the running totals. It must be called once per job, with the
// merged result; files_notify and notify_jobs are left to the caller.
void count_scan_result(const scanner::result::ScanResult& result, ResidentStats& stats) {
    stats.files_scanned += result.scanned_files;
    // The cloud's malware verdicts (hash lookup and CIS) are the cloud-hash findings.
    stats.malware_detected += result.php_malware.size() + result.js_malware.size() + result.cloud_hash.size();
    stats.suspicious_detected += result.suspicious.size() + result.cloud_esus_verdicts;
    stats.cas_time += scanner::result::duration_secs(result.cas_time);
    stats.white_count += result.cas_white;
    stats.white_extended_count += result.cas_white_extended;
    // The usage report has one count for both kinds of malicious answer.
    stats.black_count += result.cas_black + result.cas_injection;
}

// The job's own UUID, else the current time in nanoseconds as 16 hex digits. The fallback differs
// from call to call, so a run asks once and uses that id for both its log lines and its report
// name; a job without a UUID that is resumed goes on under a new id.
std::string notify_job_id(const job::Job& job) {
    if (auto uuid = job.notify_uuid()) return std::move(*uuid);
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return fmt::format("{:016x}", ns < 0 ? 0 : static_cast<std::uint64_t>(ns));
}

// With report_detections a finding of whatever kind, or an error, is enough. Without it only
// malware or a cis-route error counts: a result with one suspicious file and nothing else then
// gives no report, and the job ends as Clean.
bool should_write_report(const scanner::result::ScanResult& result, bool report_detections) {
    const bool malware = !result.php_malware.empty() || !result.js_malware.empty() || !result.cloud_hash.empty();
    if (report_detections) {
        return malware || !result.phishing.empty() || !result.adware.empty() || !result.suspicious.empty() ||
               !result.extended_suspicious.empty() || !result.errors.empty();
    }
    return malware || any_cis_route_error(result);
}

std::expected<NotifyJobResult, ResidentError> process_notify_job(const job::Job& job,
                                                                 const config::ResidentConfig& config,
                                                                 const JobScanner& scan, ResidentStats& stats,
                                                                 const std::function<bool()>& interrupted,
                                                                 ResidentScanContext* routing,
                                                                 NotifyProgress* progress) {
    const auto start = std::chrono::steady_clock::now();
    const std::string id = notify_job_id(job);
    if (job.files.empty()) {
        logging::debug(TARGET, "Notify job {} has no files", id);
        ++stats.notify_jobs;
        return NotifyJobResult{NotifyJobResult::Empty{}};
    }
    // Without a caller's progress the state lives only for this call, and an interrupted job
    // starts over at its first file.
    NotifyProgress fresh;
    NotifyProgress& state = progress ? *progress : fresh;
    // With 10 listed files and a limit of 4, files 0 to 3 are considered and 6 are left, the first
    // of them job.files[4].
    const std::size_t considered = job.files.size() < config.max_files ? job.files.size() : config.max_files;
    // Existing files from the first one not yet scanned, with their place in the list.
    std::vector<std::filesystem::path> batch;
    // Missing files are skipped, so batch positions and list positions drift apart. If file 1 of
    // 0, 1, 2 is gone, the batch has two entries and listed_at is {0, 2}. Progress must be stored
    // as a list position, because the batch is built anew at each run.
    std::vector<std::size_t> listed_at;
    for (std::size_t i = state.next_file; i < considered; ++i) {
        if (!is_existing_regular_file(job.files[i])) continue;
        batch.emplace_back(job.files[i]);
        listed_at.push_back(i);
    }
    // A resumed job whose remaining files have vanished must not end as NoFiles: it skips the loop
    // and still reports what its earlier steps found.
    const bool resumed = state.next_file > 0;
    // Said once the job is finished, not at every run of a job that gives way.
    const auto count_files_left = [&] {
        const std::size_t left = job.files.size() - considered;
        if (left == 0) return;
        stats.files_unscanned += left;
        logging::warn(TARGET,
                      "Notify job {}: {} of {} listed files not scanned, past the limit of {} per job (first: {})", id,
                      left, job.files.size(), config.max_files, utils::quoted(job.files[considered]));
    };
    if (batch.empty() && !resumed) {
        logging::debug(TARGET, "Notify job {} has no existing files", id);
        ++stats.notify_jobs;
        count_files_left();
        return NotifyJobResult{NotifyJobResult::NoFiles{}};
    }
    const auto give_way = [&](std::size_t at) {
        state.next_file = at;
        state.gave_way = true;
        return NotifyJobResult{NotifyJobResult::Interrupted{}};
    };
    // A run after one that gave way finishes its first step whatever the check says
    // (still asking it, which tells the watchdog the job moves).
    bool must_finish_step = state.gave_way;
    // Without this, a check that answers true at every run would stop the job at the same file
    // again and again. With it, a run after a give-way gets through one step before it can be
    // stopped.
    const std::function<bool()> keep_going = [&] {
        interrupted();
        return false;
    };
    if (!must_finish_step && interrupted()) {
        logging::debug(TARGET,
                       "Notify job {} interrupted before scanning (upload job pending, or shutdown requested)", id);
        return give_way(state.next_file);
    }

    const auto router = routing ? routing->router_for(cis_route::JobKind::Notify) : nullptr;
    for (std::size_t from = 0; from < batch.size(); from += NOTIFY_FILES_PER_STEP) {
        if (from > 0 && interrupted()) {
            logging::debug(TARGET,
                           "Notify job {} preempted mid-batch after {} of {} files (upload job pending, or shutdown "
                           "requested)",
                           id, listed_at[from], considered);
            return give_way(listed_at[from]);
        }
        const std::size_t count = std::min(NOTIFY_FILES_PER_STEP, batch.size() - from);
        const std::span<const std::filesystem::path> step(batch.data() + from, count);
        // Chosen before the flag is cleared, so only the first step of this run is shielded; later
        // steps can be interrupted as usual.
        const std::function<bool()>& check = must_finish_step ? keep_going : interrupted;
        must_finish_step = false;
        scanner::JobFiles files = scanner::job_files(step);
        auto scanned = router ? router->scan_job_interruptible(files, cis_route::JobKind::Notify, check)
                              : scan.scan(std::move(files), check, true, 0, state.cloud_only);
        // A failed step ends the whole job: earlier findings are neither reported nor counted, and
        // NotifyProgressBook::run drops them, so a retry begins at the first file.
        if (!scanned) {
            const std::string text = scanned.error().to_string();
            logging::error(TARGET, "Scan error for notify job {}: {}", id, text);
            return std::unexpected(ResidentError::scanner(text));
        }
        // A routed result is the cloud's answer already.
        if (!router && !scanned->interrupted) apply_cis_stage(*scan.scanner, *scan.jobs, *scanned, check);
        if (scanned->interrupted) {
            // The step's part-scanned files are scanned again at the next run.
            logging::debug(TARGET,
                           "Notify job {} preempted mid-batch after {} of {} files (upload job pending, or shutdown "
                           "requested)",
                           id, listed_at[from], considered);
            return give_way(listed_at[from]);
        }
        // The first step's result is taken as it is: merging into an empty one would
        // count it as a scan of another signature version.
        if (state.files_done == 0) {
            state.found = std::move(*scanned);
        } else {
            state.found.merge(std::move(*scanned));
        }
        state.files_done += count;
        // The list position of the next existing file, or the end of the considered range after
        // the last step. With listed_at {0, 2, 5} and a step of two files, the first step leaves 5
        // here.
        state.next_file = from + count < batch.size() ? listed_at[from + count] : considered;
    }
    // Findings and file count are taken out before the state is reset. The reset lets a job whose
    // report cannot be stored start again from its first file instead of merging the same findings
    // twice.
    scanner::result::ScanResult result = std::move(state.found);
    const std::size_t scanned_count = state.files_done;
    state = NotifyProgress{};
    // Done before the report decision and the counting, so that both work on the same adjusted
    // result.
    result.sanitize_admin_tools_detections(config.detect_admin_tools);
    // Counted once the job's outcome stands: a report that cannot be stored leaves
    // the job to run again, and that run counts it.
    const auto count_job = [&] {
        stats.files_notify += result.scanned_files;
        count_scan_result(result, stats);
        ++stats.notify_jobs;
        count_files_left();
    };

    if (!should_write_report(result, config.report_detections)) {
        count_job();
        logging::info(TARGET, "Notify job {}: {} files scanned, clean, {}", id, scanned_count,
                      duration_text(std::chrono::steady_clock::now() - start));
        return NotifyJobResult{NotifyJobResult::Clean{scanned_count}};
    }
    const auto report =
        report::ResidentReport::from_scan_result(result, id, config.encode_b64_filenames, config.version);
    const std::filesystem::path path = config.output_dir() / (id + ".report");
    // The report is in place before the sensor is told about it. A failed write ends the job with
    // an error, while a failed notification is only logged, since the report already stands.
    if (auto written = report.write_atomic(path); !written) return std::unexpected(written.error());
    count_job();
    if (auto sent = socket::notify_sensor_socket(config.sensor_socket); !sent) {
        logging::warn(TARGET, "Failed to notify sensor socket: {}", utils::os_error_text(sent.error()));
    }

    // The outcome names the gravest class alone: 2 malware and 3 suspicious files give
    // MalwareFound with count 2, though the report is built from the whole result.
    const std::uint64_t malware = result.php_malware.size() + result.js_malware.size() + result.cloud_hash.size();
    const std::string shown = utils::quoted_path(path);
    if (malware > 0) {
        logging::info(TARGET, "Notify job {}: {} files scanned, {} malware, report written to {}", id, scanned_count,
                      malware, shown);
        return NotifyJobResult{NotifyJobResult::MalwareFound{malware, path}};
    }
    const std::uint64_t detections = result.suspicious.size() + result.extended_suspicious.size() +
                                     result.phishing.size() + result.adware.size();
    if (detections > 0) {
        logging::info(TARGET, "Notify job {}: {} files scanned, {} suspicious, report written to {}", id, scanned_count,
                      detections, shown);
        return NotifyJobResult{NotifyJobResult::DetectionsFound{detections, path}};
    }
    logging::info(TARGET, "Notify job {}: {} files scanned, no detections, {} errors, report written to {}", id,
                  scanned_count, result.errors.size(), shown);
    return NotifyJobResult{NotifyJobResult::ErrorsOnly{result.errors.size(), path}};
}

std::expected<NotifyJobResult, ResidentError> NotifyProgressBook::run(const job::Job& job,
                                                                   const config::ResidentConfig& config,
                                                                   const JobScanner& scan, ResidentStats& stats,
                                                                   const std::function<bool()>& interrupted,
                                                                   ResidentScanContext* routing) {
    // Creates an empty state at a job's first run and finds the saved one after an interruption.
    // The entry is kept only while the job is interrupted; completion or an error erases it, so a
    // later job file under the same path starts afresh.
    auto& state = progress_[job.path.native()];
    auto outcome = process_notify_job(job, config, scan, stats, interrupted, routing, &state);
    if (!outcome || !outcome->interrupted()) progress_.erase(job.path.native());
    return outcome;
}

}  // namespace resident::notify
