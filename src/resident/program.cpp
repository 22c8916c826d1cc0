/*
 * Runs the daemon from loading to exit while the calling thread waits. A scanner that fails to
 * load ends the run early, whereas a missing stats reporter or signal watcher only costs a
 * warning. Settings, context, reporter and processors are moved into the loop on the daemon
 * thread, while the scanner is shared between this function, the processors and the context. Two
 * flags carry the end: the signal watcher sets `shutdown` for the loop, and `teardown` releases
 * the watcher once the loop is over.
 */
#include "resident/program.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include "base/allocator_runtime.hpp"
#include "base/diagnostic_allocator.hpp"
#include "base/logging.hpp"
#include "resident/config.hpp"
#include "resident/context.hpp"
#include "resident/job_scanner.hpp"
#include "resident/lifecycle.hpp"
#include "resident/notify_job.hpp"
#include "resident/stats_reporter.hpp"
#include "resident/upload_job.hpp"
#include "scanner/config.hpp"
#include "scanner/scanner.hpp"
#include "utils/stop.hpp"
#include "utils/text.hpp"
#include "utils/thread.hpp"
#include "utils/utils.hpp"
#include "whitelist/ignore_lists.hpp"

namespace resident::program {

namespace {

using scanner::config::ScanConfig;

constexpr std::string_view TARGET = "malvex";
// The scan's own recursion (the PHP sandbox among it) is sized for this stack.
constexpr std::size_t SCANNER_STACK_BYTES = 8ULL << 20;
// The panic's payload is never printed: it may hold file content.
constexpr std::string_view OPAQUE_PAYLOAD = "Any { .. }";

}  // namespace

// Serves both failure cases of a join: an error from join(), and a join that succeeded although
// the thread's result slot stayed empty. Only the first has an error() to read, so `joined` is
// tested before it.
std::string resident_panic_payload(const std::expected<void, std::string>& joined) {
    // A thread that ended without an exception but left no result has no message.
    return joined ? std::string(OPAQUE_PAYLOAD) : utils::quoted(joined.error());
}

namespace {

// The heap budget, judged against what the scanner left in use after loading.
void set_resident_memory_budget(const ResidentBudget& budget) {
    auto& allocator = diagnostic_allocator::ALLOCATOR;
    const std::uint64_t usage = allocator.allocated();
    // Equality is refused too, since such a limit would leave no room for a single allocation.
    // With a budget of 512 MB and 600 MB in use, the warning shows both figures and the
    // allocator's limit stays as it was. A budget of 0 always ends here, so it never becomes a
    // limit.
    if (budget.bytes <= usage) {
        logging::warn(TARGET, "Memory limit {}MB (source: {}) is below current heap usage {}MB \u2014 not enforcing",
                      budget.bytes >> 20, budget.source, usage >> 20);
        return;
    }
    // A refusal means the heap grew past the budget meanwhile: keep the old limit.
    if (allocator.set_limit(budget.bytes)) {
        // The shift by 20 divides by 1048576 and rounds down. Usage is read again here, so it may
        // differ slightly from the figure compared above.
        logging::info(TARGET, "Memory limit: {}MB (source: {}, heap after init: {}MB)", budget.bytes >> 20,
                      budget.source, allocator.allocated() >> 20);
    }
}

// The job processors over the daemon's one scanner.
resident::lifecycle::JobProcessors resident_job_processors(std::shared_ptr<const scanner::Scanner> scanner,
                                                           const resident::config::ResidentConfig& settings) {
    // Both scanning processors capture this by value, so they stay usable after this function's
    // locals are gone.
    auto scan = resident::JobScanner::from_config(std::move(scanner), settings);
    resident::lifecycle::JobProcessors processors;
    // The settings are the ones captured here; the context carries the router cache,
    // and the loop hands over the ignore-path list it refreshed for this job.
    // Shared by the copies of the processor: a notify job that gave way goes on
    // from where it stopped.
    auto progress = std::make_shared<resident::notify::NotifyProgressBook>();
    // The progress book holds a plain map without a lock of its own, so copies of this processor
    // must not run at the same time on different threads.
    processors.notify = [scan, settings, progress](const resident::job::Job& job,
                                                   const resident::config::ResidentConfig&,
                                                   resident::ResidentScanContext& context,
                                                   resident::ResidentStats& stats,
                                                   const std::function<bool()>& interrupted) {
        return progress->run(job, settings, scan, stats, interrupted, &context);
    };
    // Filled before the lambda is made, so the upload processor captures these values rather than
    // a second copy of the whole settings.
    resident::upload::UploadSettings upload;
    upload.max_files = settings.max_files;
    upload.detect_admin_tools = settings.detect_admin_tools;
    processors.upload = [scan, upload](const resident::job::Job& job, const resident::config::ResidentConfig&,
                                       resident::ResidentScanContext& context, resident::ResidentStats& stats,
                                       const whitelist::IgnorePathList& ignore_paths,
                                       const std::function<bool()>& interrupted,
                                       const std::function<void()>& before_signal)
        -> std::expected<std::string, resident::ResidentError> {
        // Bundles the caller's two callbacks for this one call. An error is passed on unchanged,
        // and a verdict reaches the loop only as its debug name.
        const resident::upload::UploadLoop loop{interrupted, before_signal};
        auto verdict = resident::upload::process_upload_job(job, scan, stats, upload, ignore_paths, &context, loop);
        if (!verdict) return std::unexpected(verdict.error());
        return std::string(resident::upload::debug_name(*verdict));
    };
    // Captures nothing: answering for an abandoned upload needs neither the scanner nor the
    // settings.
    processors.upload_given_up = [](std::uint32_t pid, const resident::job::FileIdentity& file,
                                    const std::filesystem::path& shown) {
        resident::upload::answer_given_up(pid, file, shown);
    };
    return processors;
}

}  // namespace

std::uint8_t run_resident(resident::config::ResidentConfig settings, ScanConfig config, const ResidentBudget& budget) {
    // The jobs' files are judged against the budget the daemon enforces.
    config.memory_limit = budget.bytes;
    // Must be copied out now, because the init thread moves `config` into the scanner.
    resident::ContextCloudSettings cloud{config.cloud_instant_scan_url, config.cloud_token, config.flags_path};

    // Three outcomes are told apart: empty means the thread ended before storing anything, an
    // error means loading failed in an orderly way, and a value is the loaded scanner.
    std::optional<std::expected<std::unique_ptr<scanner::Scanner>, utils::Error>> built;
    {
        // The lambda writes to `built` and consumes `config` by reference, which holds because
        // join() below returns before either goes out of scope.
        auto init = utils::spawn_thread("resident-scanner-init", SCANNER_STACK_BYTES, [&built, &config] {
            built = scanner::Scanner::create(std::move(config));
        });
        if (!init) {
            logging::error(TARGET, "Failed to spawn scanner init thread: {}", utils::os_error_text(init.error()));
            return STATUS_FAILED;
        }
        if (auto joined = init->join(); !joined || !built) {
            logging::error(TARGET, "Scanner init thread panicked: {}", resident_panic_payload(joined));
            return STATUS_FAILED;
        }
    }
    // Asks glibc to give free heap memory back to the system, as loading may have released much of
    // what it allocated.
    allocator_runtime::glibc_malloc_trim();
    if (!*built) {
        logging::error(TARGET, "Failed to initialize scanner: {}", built->error().outermost());
        return STATUS_FAILED;
    }
    // The first dereference opens the optional and the second the expected. Ownership then changes
    // from unique to shared, because the processors and the context need the scanner as well.
    std::shared_ptr<scanner::Scanner> scanner = std::move(**built);
    built.reset();
    // Has to follow loading: the check compares the budget with a heap that already contains the
    // scanner.
    set_resident_memory_budget(budget);

    std::optional<resident::stats_reporter::StatsReporter> reporter;
    // On failure `reporter` stays empty and is handed to the loop that way; the daemon runs on
    // without statistics.
    if (auto made = resident::stats_reporter::StatsReporter::create(settings.version, scanner->db_version(),
                                                                    std::chrono::steady_clock::now(),
                                                                    settings.stats_env)) {
        reporter.emplace(std::move(*made));
        logging::info(TARGET, "Resident stats reporter ready (3-hour interval)");
    } else {
        logging::warn(TARGET, "Resident stats reporter disabled: HTTP client init failed: {}", made.error().to_string());
    }

    // `shutdown` is shared because the watcher and the daemon loop both hold it. `teardown` is a
    // plain local captured by reference, so the watcher must be joined before this function
    // returns.
    auto shutdown = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> teardown{false};
    std::optional<utils::JoinHandle> signals;
    if (auto installed = utils::stop::install_signal_handlers(); !installed) {
        logging::warn(TARGET, "Failed to set signal handler: {}. Graceful shutdown may not work.",
                      utils::os_error_text(installed.error()));
    } else {
        // The handler only records the signal; this thread turns it into the flag.
        auto spawned = utils::spawn_thread("resident-signals", 256 * 1024, [shutdown, &teardown] {
            while (!teardown.load()) {
                // The 200 ms timeout bounds how long the watcher takes to notice `teardown`, and
                // so how long the final join can wait. After the first signal the watcher ends, so
                // later ones are not turned into anything here.
                if (utils::stop::wait_for(std::chrono::milliseconds(200))) {
                    logging::info(TARGET, "Received shutdown signal");
                    shutdown->store(true);
                    return;
                }
            }
        });
        if (spawned) {
            signals = std::move(*spawned);
        } else {
            logging::warn(TARGET, "Failed to set signal handler: {}. Graceful shutdown may not work.",
                          utils::os_error_text(spawned.error()));
        }
    }
    if (settings.scan_archive) {
        logging::info(TARGET, "Archive scanning enabled: max_size={}B, max_files={}, max_folders={}",
                      settings.archive_max_size, settings.archive_max_files, settings.archive_max_folders);
    }
    auto trimmer = allocator_runtime::MallocTrimmer::for_resident(settings.trim_interval_ms);

    // The processors and the context are built from `settings` here, before the daemon thread
    // moves it away.
    auto processors = resident_job_processors(scanner, settings);
    auto context = resident::ResidentScanContext::create(settings, std::move(cloud), scanner);
    // The exit summary reads the routing counters after the context has gone with
    // the daemon thread.
    const auto cis_stats = context.cis_stats;
    // Empty again means that the loop ended without storing a result. `status` starts as failed,
    // so only the branch for an orderly end has to change it.
    std::optional<std::expected<void, resident::ResidentError>> outcome;
    std::uint8_t status = STATUS_FAILED;
    // The moves happen inside the new thread, so after a successful spawn nothing below may read
    // `settings`, `context`, `reporter` or `processors`.
    auto daemon = utils::spawn_thread("resident-daemon", SCANNER_STACK_BYTES, [&] {
        outcome = resident::lifecycle::run_resident_mode_with_reporter(std::move(settings), std::move(context),
                                                                       std::move(reporter), shutdown,
                                                                       std::move(processors));
    });
    if (!daemon) {
        logging::error(TARGET, "Failed to spawn resident daemon thread: {}", utils::os_error_text(daemon.error()));
    } else if (auto joined = daemon->join(); !joined || !outcome) {
        logging::error(TARGET, "Resident daemon thread panicked: {}", resident_panic_payload(joined));
    } else {
        // Still readable after the loop has ended, because this function keeps its own reference
        // to the scanner.
        logging::info(TARGET, "Resident engines loaded during this run: {}", scanner->engines_were_loaded());
        cis_stats->log_summary();
        if (*outcome) {
            logging::info(TARGET, "Resident mode shutdown complete");
            status = STATUS_CLEAN;
        } else {
            logging::error(TARGET, "Resident mode error: {}", outcome->error());
        }
    }
    // Reached after a failed daemon as well as a clean one, so the helpers are stopped on both
    // paths.
    std::move(trimmer).stop();
    // Must be set before the join: if no signal ever came, the watcher would otherwise keep
    // looping and the join would never return.
    teardown.store(true);
    if (signals) (void)signals->join();
    scanner.reset();
    return status;
}

}  // namespace resident::program
