/*
 * Sends the files of a resident job to the cloud batch service and turns the answers into a local
 * scan result. build_resident_cis_router checks activation, loads the dictionary and builds the
 * client; a null router means the local pipeline does the work. For a job, scan_job_interruptible
 * puts the listed files in one order and scan_read reads them, drops ignored hashes, sends the
 * rest as one batch and maps each answer to a counter and, where it applies, a detection or an
 * error. The contents of all files in a batch are in memory together.
 */
#include "resident/cis_router.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "cloud/cis/cis.hpp"
#include "cloud/cloudonly/cloudonly.hpp"
#include "base/logging.hpp"
#include "scanner/finder.hpp"
#include "utils/digest.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"

namespace resident::cis_route {

namespace {

// The same target log_summary uses, so one log filter covers the router's messages and the final
// counters.
constexpr std::string_view LOG_TARGET = "resident::cis_route";
constexpr std::string_view XAUTH_FLAG = "cis_xauth_enabled";

// The word a "no verdict" error names when the whole batch failed.
std::string failure_word(const cis::batch::BatchFailure& failure) {
    using Kind = cis::batch::BatchFailure::Kind;
    switch (failure.kind) {
        case Kind::Transport: return "transport";
        case Kind::BreakerOpen: return "breaker_open";
        case Kind::ClientDeadline: return "deadline";
        // Only a server failure is split further by its code; a code outside 1 to 4 becomes
        // "server_internal".
        case Kind::Server:
            switch (failure.code) {
                case 1: return "server_version_mismatch";
                case 2: return "server_auth";
                case 3: return "server_dict_mismatch";
                case 4: return "server_overload";
                default: return "server_internal";
            }
        case Kind::Protocol: return "protocol";
        case Kind::ProfileMismatch: return "profile_mismatch";
        case Kind::Shed: return "shed";
        case Kind::Unauthorized: return "unauthorized";
        case Kind::Interrupted: return "interrupted";
    }
    // Reached only by a kind outside the enumerators, as each case above returns.
    return "transport";
}

// The content of an opened file, or why it is not submitted. Read positionally, so a
// descriptor shared with other readers keeps its offset.
std::expected<cloudonly::batch::CandidateFile, std::string> read_opened_candidate(
    int fd, const std::string& path, std::uint64_t cap, const ResidentCisRouter::ReadCheck& may_read) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(fmt::format("stat failed: {}", utils::os_error_text(errno)));
    // Directories, FIFOs and devices stop here, before any read; their st_size would not tell how
    // much there is to read.
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not_a_regular_file"));
    // Checked on the handle itself: a name swapped for another file after the
    // caller's check cannot get that file uploaded.
    if (may_read && !may_read(st)) return std::unexpected(std::string("not readable by the owner of the job"));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Turns a file away by its reported size before the buffer is allocated; the check after the
    // loop covers a file that grows in the meantime.
    if (size > cap) return std::unexpected(fmt::format("too_large: {} > {} bytes", size, cap));
    cloudonly::batch::CandidateFile candidate;
    candidate.path = path;
    // The one byte above the cap shows growth after fstat. With a cap of 10 the buffer is 11
    // bytes: a file that has grown to 12 fills it, got is 11, and the file is refused instead of
    // being sent cut short.
    candidate.content.resize(static_cast<std::size_t>(cap + 1));
    std::size_t got = 0;
    while (got < candidate.content.size()) {
        const ssize_t n =
            ::pread(fd, candidate.content.data() + got, candidate.content.size() - got, static_cast<off_t>(got));
        // End of file. A file that shrank since fstat ends early, which is why size is later taken
        // from got and not from st_size.
        if (n == 0) break;
        if (n < 0) {
            // A signal arrived before any data was read; got is unchanged, so the same range is
            // asked for again.
            if (errno == EINTR) continue;
            return std::unexpected(fmt::format("read failed: {}", utils::os_error_text(errno)));
        }
        got += static_cast<std::size_t>(n);
    }
    if (got > cap) return std::unexpected(fmt::format("too_large: {} > {} bytes", got, cap));
    // The buffer was allocated for the cap, so the unused part is given back; otherwise each small
    // file in the batch could hold on to cap + 1 bytes until the job ends. The digest below must
    // come after this cut, or it would cover the padding as well.
    candidate.content.resize(got);
    candidate.content.shrink_to_fit();
    candidate.size = got;
    candidate.sha256 = utils::sha256(
        std::string_view(reinterpret_cast<const char*>(candidate.content.data()), candidate.content.size()));
    return candidate;
}

// The file's content, or why it is not submitted. The handle is opened without
// blocking so that a FIFO or a device listed in a job cannot hold the daemon.
std::expected<cloudonly::batch::CandidateFile, std::string> read_candidate(const std::filesystem::path& path,
                                                                           std::uint64_t cap,
                                                                           const ResidentCisRouter::ReadCheck& may_read) {
    // O_NOCTTY keeps a listed terminal from becoming the daemon's controlling one, and O_CLOEXEC
    // keeps the descriptor out of programs it starts. The descriptor is closed on return, when the
    // content has already been copied.
    const utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::unexpected(fmt::format("open failed: {}", utils::os_error_text(errno)));
    return read_opened_candidate(fd.get(), path.native(), cap, may_read);
}

// Uses the steady clock, so a change of the system time cannot distort a scan time.
std::chrono::nanoseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::steady_clock::now() - start;
}

}  // namespace

// Builds the detection for one answered file. sha256 is the digest of the bytes that were sent,
// while the two times are looked up by path afterwards, so they describe whatever the path names
// at that moment.
scanner::detection::Detection ResidentCisRouter::detection(const cloudonly::batch::CandidateFile& candidate,
                                                           const std::string& class_name,
                                                           scanner::detection::DetectionCategory category,
                                                           const std::optional<std::string>& hash) {
    scanner::detection::Detection d;
    d.path = candidate.path;
    d.signature_name = class_name;
    d.sha256 = hex_of(candidate.sha256);
    // The hash that came with the answer is preferred; without one, the file's own SHA-256 fills
    // both fields.
    d.hash = hash ? *hash : d.sha256;
    // The id is derived from the name, so the same class name gets the same id in each run; an
    // empty name gets 0.
    d.signature_id = class_name.empty() ? 0 : utils::crc32(class_name);
    d.size = candidate.size;
    d.category = category;
    // When no entry can be made, for instance because the file is gone, the detection is still
    // returned and its times keep their defaults.
    if (const auto entry = scanner::finder::FileEntry::from_path(candidate.path, true)) {
        d.mtime = static_cast<std::int64_t>(entry->mtime);
        d.ctime = static_cast<std::int64_t>(entry->ctime);
    }
    return d;
}

// Does no scanning itself: it flattens the job into one indexed list and hands scan_read two
// callbacks, one to read file i and one to name it. The list holds pointers into files, which must
// therefore stay alive and unchanged until this call returns.
scanner::JobScanResult ResidentCisRouter::scan_job_interruptible(const scanner::JobFiles& files, JobKind kind,
                                                                 const std::function<bool()>& interrupted,
                                                                 const ReadCheck& may_read) const {
    // The listed files in list order; those whose entries could not be made first.
    using Listed =
        std::variant<const scanner::result::ScanError*, const scanner::MissingFile*, const scanner::finder::FileEntry*>;
    std::vector<Listed> listed;
    listed.reserve(files.listed());
    for (const auto& error : files.errors) listed.emplace_back(&error);
    scanner::for_each_listed(
        files,
        [&](std::size_t e) {
            listed.emplace_back(&files.entries[e]);
            return true;
        },
        [&](const scanner::MissingFile& missing) {
            listed.emplace_back(&missing);
            return true;
        });
    const auto read = [&](std::size_t i) -> std::expected<cloudonly::batch::CandidateFile, std::string> {
        if (const auto* entry = std::get_if<const scanner::finder::FileEntry*>(&listed[i])) {
            const scanner::finder::FileEntry& file = **entry;
            // A handle that is already open is read in place of the path, so the content comes
            // from the file that was opened even if the name now leads elsewhere. Both ways apply
            // the same cap and the same may_read check.
            if (file.handle) return read_opened_candidate(file.handle->get(), file.path, per_file_cap, may_read);
            return read_candidate(file.path, per_file_cap, may_read);
        }
        // Entries that were never opened still get an index and an error text, so they show up in
        // the result's errors instead of vanishing from the job.
        if (const auto* missing = std::get_if<const scanner::MissingFile*>(&listed[i]))
            return std::unexpected(fmt::format("open failed: {}", utils::os_error_text((*missing)->os)));
        return std::unexpected("open failed: " + std::get<const scanner::result::ScanError*>(listed[i])->message);
    };
    const auto path_of = [&](std::size_t i) -> const std::string& {
        // The explicit return type matters: without it the lambda would return a copy, and path_of
        // would hand out a reference to a temporary.
        return std::visit([](const auto* file) -> const std::string& { return file->path; }, listed[i]);
    };
    return scan_read(listed.size(), read, path_of, kind, interrupted);
}

scanner::JobScanResult ResidentCisRouter::scan_read(std::size_t count, const ReadFile& read, const PathOf& path_of,
                                                    JobKind kind, const std::function<bool()>& interrupted) const {
    using scanner::detection::DetectionCategory;
    const auto start = std::chrono::steady_clock::now();
    scanner::result::ScanResult result;
    result.db_version = database_version;
    // Ends the job early with what has been gathered so far, such as read errors. The result is
    // marked interrupted, so the caller can tell it from a finished scan.
    const auto stop_here = [&] {
        result.interrupted = true;
        result.scan_time = since(start);
        return result;
    };

    ignore_hashes->maybe_reload();
    // Fetched once, after the reload, and used for the whole loop.
    const auto ignored = ignore_hashes->hashes();
    std::vector<cloudonly::batch::CandidateFile> candidates;
    for (std::size_t i = 0; i < count; ++i) {
        // Asked before each file, so a long list gives way after at most one more read.
        if (interrupted()) return stop_here();
        auto candidate = read(i);
        if (!candidate) {
            // A file that cannot be read costs only itself: it is counted, reported under its
            // path, and the loop goes on.
            stats->read_errors.fetch_add(1);
            result.errors.push_back({path_of(i), "cis-route: not submitted: " + candidate.error()});
            continue;
        }
        // The size test comes first to spare the hex conversion for each file when the list is
        // empty. A match is left out of the batch and yields neither a detection nor an error.
        if (ignored->size() != 0 && ignored->contains(hex_of(candidate->sha256))) {
            stats->ignore_hash_skipped.fetch_add(1);
            continue;
        }
        candidates.push_back(std::move(*candidate));
    }
    // Nothing is left to send, so no batch is counted and the client is not called; read errors
    // are still in the result.
    if (candidates.empty()) {
        result.scan_time = since(start);
        return result;
    }
    if (interrupted()) return stop_here();

    // Counted before the call, so batches and files include those that fail as a whole.
    stats->batches.fetch_add(1);
    stats->files.fetch_add(candidates.size());
    // The client gets the interrupted callback as well, so a batch under way can also be given up;
    // that comes back as the Interrupted failure tested next.
    const auto outcome = client->scan_batch(candidates, cloudonly::client::random_scan_id(), interrupted);
    // Given way to an upload: the job is queued again, nothing is counted as failed.
    if (outcome.failure && outcome.failure->kind == cis::batch::BatchFailure::Kind::Interrupted) return stop_here();
    std::string failed_word;
    if (outcome.failure) {
        logging::warn(LOG_TARGET, "[cis-route] {} batch of {} file(s) produced no verdicts: {}", debug_name(kind),
                      candidates.size(), outcome.failure->to_string());
        failed_word = failure_word(*outcome.failure);
    }

    std::vector<std::string> without_verdict;
    std::uint64_t no_cloud_verdict = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& candidate = candidates[i];
        // A batch that failed as a whole leaves every file unresolved, whatever came back.
        const cis::batch::FileAnswer none;
        // Answers are matched to candidates by position. With 3 candidates and 2 answers, the
        // third takes the empty answer and is reported as "no verdict: no_entry". Both sides of
        // the choice are objects that outlive the reference, so nothing is copied.
        const cis::batch::FileAnswer& answer =
            outcome.failure || i >= outcome.answers.size() ? none : outcome.answers[i];
        const std::string missing_reason = outcome.failure ? failed_word : std::string("no_entry");
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                namespace o = cis::batch::outcome;
                // A white file leaves no trace but the counter and its share of scanned_files.
                if constexpr (std::is_same_v<V, o::White>) {
                    stats->white.fetch_add(1);
                } else if constexpr (std::is_same_v<V, o::Black> || std::is_same_v<V, o::Injection>) {
                    (std::is_same_v<V, o::Black> ? stats->black : stats->injection).fetch_add(1);
                    // Black and injection are counted apart but share the CloudHash category; the
                    // class name tells them apart in the result.
                    result.add_detection(detection(candidate, v.class_name, DetectionCategory::CloudHash,
                                                   answer.clean_hash_note));
                } else if constexpr (std::is_same_v<V, o::Suspicious>) {
                    stats->sus.fetch_add(1);
                    result.add_detection(detection(candidate, v.class_name, DetectionCategory::Suspicious,
                                                   answer.clean_hash_note));
                } else if constexpr (std::is_same_v<V, o::ExtendedSuspicious>) {
                    stats->esus.fetch_add(1);
                    ++result.cloud_esus_verdicts;
                    result.add_detection(detection(candidate, v.class_name, DetectionCategory::ExtendedSuspicious,
                                                   answer.clean_hash_note));
                } else if constexpr (std::is_same_v<V, o::Unscannable>) {
                    // The counter folds unlisted reasons into Other, while the error below keeps
                    // the service's own text.
                    stats->record_unscannable(v.reason);
                    ++no_cloud_verdict;
                    without_verdict.emplace_back("unscannable");
                    result.errors.push_back({candidate.path, "cis-route: unscannable: " + v.reason});
                } else {
                    // Takes every outcome not named above, so an alternative added to the variant
                    // would be counted as unresolved until it gets its own branch.
                    stats->unresolved.fetch_add(1);
                    ++no_cloud_verdict;
                    without_verdict.emplace_back("unresolved");
                    result.errors.push_back({candidate.path, "cis-route: no verdict: " + missing_reason});
                }
            },
            answer.outcome);
    }
    // Only files that were sent count as scanned. Of 5 listed files with 1 unreadable and 1
    // ignored, this is 3, and the unreadable one appears in errors alone.
    result.scanned_files = candidates.size();
    result.cis_submitted = candidates.size();
    // The files the cloud left without a verdict: an upload answer must not read clean.
    result.cis_errors = no_cloud_verdict;
    result.cis_time = outcome.elapsed;
    result.scan_time = since(start);
    if (kind == JobKind::Upload && no_cloud_verdict > 0) {
        // Counts jobs, not files: an upload with 3 files lacking a verdict adds 1.
        stats->uploads_allowed_without_verdict.fetch_add(1);
        std::string kinds;
        // Joins the words as a quoted list, for example "unscannable", "unresolved", with one word
        // for each file that has no verdict.
        for (const auto& k : without_verdict) kinds += (kinds.empty() ? "\"" : ", \"") + k + "\"";
        logging::warn(LOG_TARGET,
                      "[cis-route] ALLOWING upload without a verdict for {}/{} file(s) ([{}]); policy is "
                      "allow-and-count: no local fallback, no rescan",
                      no_cloud_verdict, candidates.size(), kinds);
    }
    return result;
}

// Fills in the parts before the router is handed out. The client and the counters are shared, so
// other routers can go on using the same counters.
std::shared_ptr<ResidentCisRouter> ResidentCisRouter::create(std::shared_ptr<cis::batch::BatchCisClient> client,
                                                             std::shared_ptr<ResidentCisStats> stats,
                                                             std::string database_version,
                                                             std::uint64_t per_file_cap) {
    auto router = std::make_shared<ResidentCisRouter>();
    router->client = std::move(client);
    router->database_version = std::move(database_version);
    // The list can be neither copied nor moved: built in place from the loader's result.
    router->ignore_hashes.reset(
        new whitelist::ReloadableIgnoreHashList(whitelist::ReloadableIgnoreHashList::load_default()));
    router->stats = std::move(stats);
    router->per_file_cap = per_file_cap;
    return router;
}

// Each step that cannot be completed logs its reason and returns null, except for the X-Auth
// token, which is optional. The inputs are taken by value because parts of them are moved into the
// client and the router.
std::shared_ptr<ResidentCisRouter> build_resident_cis_router(RouterInputs inputs) {
    if (inputs.routing == ResidentCisRouting::Off) return nullptr;
    const std::string_view jobs = to_string(inputs.routing);

    // This flag counts as on when the file does not mention it, unlike the X-Auth flag below,
    // which must be switched on.
    const auto [cis_on, cis_params] =
        feature_flags::read_flag_with_params_from(inputs.flags_file, cis::CIS_ENABLED_FLAG, true);
    const auto activation = cis::decide_activation(cis_on, cis_params, inputs.endpoint, inputs.cloud_token);
    // Points into activation, which must stay alive as long as enabled->url is used.
    const auto* enabled = std::get_if<cis::CisActivation::Enabled>(&activation.outcome);
    if (enabled == nullptr) {
        logging::warn(LOG_TARGET,
                      "Resident CIS routing requested ({}) but CIS is not active: {}. Falling back to the local "
                      "pipeline.",
                      jobs, activation.debug_string());
        return nullptr;
    }

    const auto dict_path = cloudonly::resolve_dict_path(inputs.dict_path, inputs.signatures_path);
    auto dict = cloudonly::load_dict(dict_path);
    if (!dict) {
        logging::warn(LOG_TARGET, "Resident CIS routing disabled: cannot load the shared zstd dictionary from {}: {}",
                      dict_path.string(), dict.error().to_string());
        return nullptr;
    }

    auto settings = cis::batch::BatchConfig::create(enabled->url);
    settings.server_id = inputs.cloud_token;
    if (feature_flags::read_flag_from(inputs.flags_file, XAUTH_FLAG, false)) {
        // The token is read only when the flag is on. A failed read leaves settings.token
        // untouched and the router is still built.
        if (auto token = inputs.xauth.read()) {
            settings.token = std::move(*token);
        } else {
            logging::warn(LOG_TARGET,
                          "[cis-route] X-Auth enabled but the vxid token is unavailable ({}); sending X-Server-ID only",
                          token.error().to_string());
        }
    }

    // settings is passed without a move because the log line below still reads the profile,
    // deadline and endpoint from it. The dictionary and the breaker are moved and must not be used
    // after this.
    auto client = cis::batch::BatchCisClient::create(settings, std::move(*dict), std::move(inputs.breaker));
    if (!client) {
        logging::warn(LOG_TARGET, "Resident CIS routing disabled: cannot build the HTTP client: {}",
                      client.error().to_string());
        return nullptr;
    }
    logging::info(LOG_TARGET, "Resident CIS routing ON: jobs={} profile={} deadline={}ms endpoint={}", jobs,
                  cis::batch::header_text(settings.profile), settings.deadline.count(), settings.endpoint());
    return ResidentCisRouter::create(std::move(*client), std::move(inputs.stats), std::move(inputs.database_version),
                                     ROUTED_FILE_CAP);
}

}  // namespace resident::cis_route
