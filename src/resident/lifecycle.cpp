#include "resident/lifecycle.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "resident/systemd.hpp"
#include "resident/watcher.hpp"
#include "utils/base64.hpp"
#include "utils/unique_fd.hpp"
#include "utils/utils.hpp"

namespace resident::lifecycle {

namespace {

constexpr std::string_view TARGET = "resident::lifecycle";
constexpr std::uint64_t MAX_VMRSS_EXIT_KB = 819200;  // 800 MiB
constexpr std::uint64_t STAY_ALIVE_BUSY_JOBS = 5;
constexpr std::uint64_t STAY_ALIVE_BUSY_MIN_IDLE_SECS = 30;
constexpr std::uint64_t JOBS_PER_MEMORY_CHECK = 25;
constexpr std::uint32_t IDLE_PASSES_PER_TRIM = 10;
constexpr std::chrono::milliseconds IDLE_PAUSE{100};
// A notify job whose report the storage refused waits this long before it runs
// again, twice as long after each further refusal, up to the longest wait: a full
// disk costs one scan now and then, not one at every pass.
constexpr std::chrono::seconds REPORT_RETRY_FIRST{5};
constexpr std::chrono::seconds REPORT_RETRY_LONGEST{300};
// A directory its watch reports nothing for is still listed this often: a lost
// event (an overflow the watch missed, a filesystem that does not report) then
// delays a job by at most this much, while an idle loop beside a directory full
// of other names costs next to nothing.
constexpr std::chrono::seconds SAFETY_LISTING_INTERVAL{60};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::uint64_t inode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_ino);
}

// Writes `text` to a fresh file beside `path` and renames it into place. It is not
// synced to disk: the counts must outlive the process, which the page cache does,
// and a flush at every job start would slow every upload.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::path temp = path;
    temp += ".tmp";
    utils::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(utils::errno_code(errno));
    if (auto written = utils::write_all(fd.get(), text); !written) return written;
    fd.reset();
    if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(utils::errno_code(errno));
    return {};
}

// Heap figures in MiB for the start-up and shutdown diagnostics.
struct HeapFigures {
    std::uint64_t arena = 0, mmap = 0, in_use = 0, free = 0;
};
HeapFigures heap_figures() {
    const struct mallinfo2 info = ::mallinfo2();
    constexpr std::uint64_t MIB = 1048576;
    return {info.arena / MIB, info.hblkhd / MIB, info.uordblks / MIB, info.fordblks / MIB};
}

}  // namespace

std::expected<void, utils::Error> secure_create_dir(const std::filesystem::path& path, std::uint32_t mode) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(utils::Error(utils::os_error_text(ec)));
    const utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        // With O_DIRECTORY a link to a directory fails with ENOTDIR, not ELOOP.
        struct stat link {};
        if (err == ELOOP || (err == ENOTDIR && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))) {
            return std::unexpected(utils::Error(fmt::format("{} is a symlink, refusing to proceed", path.string())));
        }
        return std::unexpected(utils::Error(utils::os_error_text(err)));
    }
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
        return std::unexpected(utils::Error(utils::os_error_text(errno)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(utils::Error(utils::os_error_text(errno)));
    const auto actual = static_cast<std::uint32_t>(st.st_mode & 07777);
    if (actual != mode) {
        return std::unexpected(utils::Error(fmt::format("{} has mode {:o} after chmod, expected {:o}", path.string(), actual, mode)));
    }
    if (st.st_uid != ::geteuid()) {
        return std::unexpected(utils::Error(fmt::format("{} owned by uid {}, expected {}", path.string(), st.st_uid, ::geteuid())));
    }
    return {};
}

std::uint64_t parse_statm_rss_kb(std::string_view bytes) {
    std::uint64_t numbers[2] = {0, 0};
    int found = 0;
    std::uint64_t current = 0;
    bool digits = false;
    for (const char c : bytes) {
        if (c >= '0' && c <= '9') {
            current = saturating_add(saturating_mul(current, 10), static_cast<std::uint64_t>(c - '0'));
            digits = true;
        } else if ((c == ' ' || c == '\n' || c == '\t') && digits) {
            numbers[found++] = current;
            current = 0;
            digits = false;
            if (found == 2) break;
        }
    }
    if (found < 2 && digits) numbers[found++] = current;
    return found < 2 ? 0 : saturating_mul(numbers[1], 4);
}

std::uint64_t read_vmrss_kb() {
    return read_vmrss_kb("/proc/self/statm");
}

std::uint64_t read_vmrss_kb(const std::filesystem::path& statm) {
    const utils::UniqueFd fd(::open(statm.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    char buf[128];
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got <= 0) return 0;
    return parse_statm_rss_kb(std::string_view(buf, static_cast<std::size_t>(got)));
}

bool upload_dir_has_jobs(const std::filesystem::path& dir) {
    return watcher::has_entry_ending_with(dir, ".upload_job");
}

bool quarantine_bad_job(const std::filesystem::path& path, const AsideDir& aside) {
    std::filesystem::path target = path;
    target += ".bad";
    // A rename moves the directory entry itself: a link stays a link and what it
    // points at is untouched.
    if (::rename(path.c_str(), target.c_str()) == 0) {
        logging::warn(TARGET, "Quarantined malformed job file {} -> {}", utils::quoted_path(path), utils::quoted_path(target));
        return true;
    }
    const int beside = errno;
    if (beside == ENOENT) return false;
    // A planted directory under either name must not keep the name blocked for its
    // PID's uploads: the entry goes where no tenant can reach, under a name of ours.
    if (aside.fd >= 0) {
        const std::string name = fmt::format("{}-{}", job::unpredictable_name(), path.filename().string());
        if (::renameat2(AT_FDCWD, path.c_str(), aside.fd, name.c_str(), RENAME_NOREPLACE) == 0) {
            logging::warn(TARGET, "Quarantined malformed job file {} -> {} ({} could not be used: {})",
                          utils::quoted_path(path), utils::quoted_path(aside.path / name), utils::quoted_path(target),
                          utils::os_error_text(beside));
            return true;
        }
    }
    logging::warn(TARGET, "Failed to rename {} to {}: {}; falling back to remove", utils::quoted_path(path),
                  utils::quoted_path(target), utils::os_error_text(beside));
    std::error_code rm;
    std::filesystem::remove(path, rm);
    if (rm) {
        logging::warn(TARGET, "Failed to remove {}: {}", utils::quoted_path(path), utils::os_error_text(rm));
        return false;
    }
    return true;
}

std::optional<std::uint64_t> vmrss_exit_threshold_kb(std::uint64_t effective_kb) {
    if (effective_kb == 0) return std::nullopt;
    return std::min(saturating_mul(effective_kb, 80) / 100, MAX_VMRSS_EXIT_KB);
}

std::uint64_t half_threshold_kb(std::uint64_t exit_kb) {
    return saturating_mul(exit_kb, 50) / 100;
}

bool stay_alive_expired(std::uint64_t stay_alive, std::uint64_t idle_secs, std::uint64_t jobs,
                        std::optional<std::uint64_t> exit_kb, const RssReader& rss_kb) {
    if (stay_alive == 0) return false;
    if (jobs < STAY_ALIVE_BUSY_JOBS) return idle_secs >= stay_alive;
    if (idle_secs < STAY_ALIVE_BUSY_MIN_IDLE_SECS) return false;
    if (idle_secs >= stay_alive) return true;
    return exit_kb && rss_kb() >= half_threshold_kb(*exit_kb);
}

SessionCapAction session_cap_action(std::uint64_t files_session, std::uint64_t cap,
                                    std::optional<std::uint64_t> exit_kb, const RssReader& rss_kb) {
    if (cap == 0 || files_session < cap) return SessionCapAction::None;
    if (exit_kb && rss_kb() >= half_threshold_kb(*exit_kb)) return SessionCapAction::Exit;
    return SessionCapAction::Reset;
}

bool memory_pressure_exit(std::optional<std::uint64_t> exit_kb, const RssReader& rss_kb) {
    return exit_kb && rss_kb() > *exit_kb;
}

JobFailures::JobFailures(std::filesystem::path store) : store_(std::move(store)) {
    const auto text = utils::read_file(store_);
    if (!text) return;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        Entry entry;
        std::string encoded;
        if (!(fields >> entry.failures >> entry.inode >> encoded)) continue;
        auto path = utils::base64::decode_strict(encoded);
        if (!path || path->empty()) continue;
        entry.path = std::move(*path);
        entries_.push_back(std::move(entry));
    }
}

std::vector<JobFailures::Entry>::iterator JobFailures::find(const std::string& path, std::uint64_t inode) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& e) { return e.path == path && e.inode == inode; });
}

std::uint32_t JobFailures::count(const std::filesystem::path& path) const {
    const std::uint64_t inode = inode_of(path);
    for (const auto& e : entries_) {
        if (e.path == path.native() && e.inode == inode) return e.failures;
    }
    return 0;
}

std::uint32_t JobFailures::record(const std::filesystem::path& path) {
    const std::uint64_t inode = inode_of(path);
    // Entries of files that are gone would only grow the store.
    std::erase_if(entries_, [](const Entry& e) { return inode_of(e.path) != e.inode; });
    auto it = find(path.native(), inode);
    if (it == entries_.end()) it = entries_.insert(entries_.end(), Entry{path.native(), inode, 0});
    it->failures = it->failures == std::numeric_limits<std::uint32_t>::max() ? it->failures : it->failures + 1;
    const std::uint32_t now = it->failures;
    save();
    return now;
}

void JobFailures::take_back(const std::filesystem::path& path) {
    auto it = find(path.native(), inode_of(path));
    if (it == entries_.end()) return;
    if (--it->failures == 0) entries_.erase(it);
    save();
}

void JobFailures::clear(const std::filesystem::path& path) {
    const auto before = entries_.size();
    std::erase_if(entries_, [&](const Entry& e) { return e.path == path.native(); });
    if (entries_.size() != before) save();
}

void JobFailures::save() {
    std::error_code ec;
    if (entries_.empty()) {
        std::filesystem::remove(store_, ec);
        return;
    }
    std::string text;
    for (const auto& e : entries_) text += fmt::format("{} {} {}\n", e.failures, e.inode, utils::base64::encode(e.path));
    if (auto written = replace_file(store_, text); !written) {
        logging::warn(TARGET, "Failed to record job failures in {}: {}", utils::quoted_path(store_),
                      utils::os_error_text(written.error()));
    }
}

namespace {

enum class LoopExit : std::uint8_t { Continue, Leave };

class ResidentMode {
public:
    ResidentMode(config::ResidentConfig config, ResidentScanContext context,
                 std::optional<stats_reporter::StatsReporter> reporter, std::shared_ptr<std::atomic<bool>> shutdown,
                 JobProcessors processors, LoopHooks hooks)
        : config_(std::move(config)),
          context_(std::move(context)),
          systemd_(config_.systemd_env),
          stats_reporter_(std::move(reporter)),
          processors_(std::move(processors)),
          hooks_(std::move(hooks)),
          ignore_paths_(hooks_.ignore_paths_file.empty()
                            ? whitelist::CachedIgnorePathList::create()
                            : whitelist::CachedIgnorePathList::with_path(hooks_.ignore_paths_file)),
          shutdown_(shutdown ? std::move(shutdown) : std::make_shared<std::atomic<bool>>(false)),
          upload_jobs_dir_(config_.upload_jobs_dir()),
          session_cap_(config_.session_cap),
          exit_kb_(vmrss_exit_threshold_kb(hooks_.effective_memory_kb())),
          last_activity_(hooks_.now()) {
        stats_.last_sent = hooks_.now();
    }

    ResidentMode(const ResidentMode&) = delete;
    ResidentMode& operator=(const ResidentMode&) = delete;
    ~ResidentMode() { stop_watchdog(); }

    std::expected<void, ResidentError> initialize();
    std::expected<void, ResidentError> run();

private:
    void sleep(std::chrono::milliseconds d) const {
        if (hooks_.sleep) {
            hooks_.sleep(d);
        } else {
            std::this_thread::sleep_for(d);
        }
    }
    void trim() const {
        if (hooks_.trim) {
            hooks_.trim();
        } else {
            ::malloc_trim(0);
        }
    }
    std::uint64_t rss() const { return hooks_.vmrss_kb(); }
    std::uint64_t exit_kb_shown() const { return exit_kb_.value_or(0); }
    // The watchdog pings only while this moves.
    void mark_progress() const { progress_->fetch_add(1, std::memory_order_relaxed); }
    bool upload_arrived() { return arrivals_ ? arrivals_->arrived() : upload_dir_has_jobs(upload_jobs_dir_); }

    void load_existing(job::JobType type);
    bool listing_due(job::JobType type);
    void poll(job::JobType type, bool existing = false);
    void queue_jobs(const std::vector<job::JobCandidate>& candidates, job::JobType type, bool existing);
    LoopExit pass_rules();
    std::expected<void, ResidentError> process(job::Job job);
    std::expected<void, ResidentError> process_notify(job::Job job);
    std::expected<void, ResidentError> process_upload(const job::Job& job);
    std::expected<void, ResidentError> handle_failure(const job::Job& job, const ResidentError& error);
    void hold_back_for_report(const job::Job& job, const ResidentError& error);
    bool held_back(const std::filesystem::path& path);
    void report_stored() {
        held_back_.clear();
        report_retry_delay_ = REPORT_RETRY_FIRST;
    }
    void remove_job_file(const std::filesystem::path& path);
    void move_aside_after_failures(const job::Job& job, std::uint32_t failures);
    void load_claimed();
    // Moves a job's file aside: a taken one from the claim directory, else beside it.
    bool move_aside(const job::Job& job);
    void give_up_upload(const std::filesystem::path& name, const std::optional<job::FileIdentity>& file);
    AsideDir aside() const { return AsideDir{aside_fd_.get(), aside_dir_}; }
    void send_usage_report();
    void shutdown();
    void stop_watchdog();

    config::ResidentConfig config_;
    ResidentScanContext context_;
    // Early, so that the service manager's sockets are taken before anything is logged.
    systemd::SystemdIntegration systemd_;
    std::optional<std::thread> watchdog_;
    std::optional<stats_reporter::StatsReporter> stats_reporter_;
    JobProcessors processors_;
    LoopHooks hooks_;
    whitelist::CachedIgnorePathList ignore_paths_;
    std::shared_ptr<std::atomic<bool>> shutdown_;
    std::shared_ptr<std::atomic<std::uint64_t>> progress_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::atomic<bool> preempt_{false};
    std::filesystem::path upload_jobs_dir_;
    // Set up once the upload directory is secured.
    std::optional<watcher::ArrivalWatch> arrivals_;
    std::optional<watcher::ArrivalWatch> notify_arrivals_;
    // Per job type (upload, notify): the last reading left job files on disk for a
    // later one, and when the directory was last listed.
    bool left_behind_[2] = {false, false};
    std::chrono::steady_clock::time_point last_listing_[2]{};
    job::JobQueue queue_;
    watcher::JobPoller poller_;
    // Job files that looked unfinished, by path: tried again at later polls until
    // the parse window has passed since they were first seen so; one that is
    // unchanged since its last reading is not read again before that.
    struct Unfinished {
        job::JobType type;
        std::chrono::steady_clock::time_point since;
        std::uint64_t size = 0;
        std::int64_t mtime_ns = 0;
    };
    std::map<std::string, Unfinished> unfinished_;
    // Taken upload jobs, and entries moved out of the job directories.
    std::filesystem::path claim_dir_;
    utils::UniqueFd claim_fd_;
    std::filesystem::path aside_dir_;
    utils::UniqueFd aside_fd_;
    // Job files that could not be moved aside at all, by device and inode: passed
    // over silently after the one error, so that they cannot flood the log.
    std::set<std::pair<dev_t, ino_t>> stuck_;
    // Notify jobs whose report the storage refused, by path, with the time they may
    // run again; their files stay in place meanwhile.
    std::map<std::string, std::chrono::steady_clock::time_point> held_back_;
    std::chrono::seconds report_retry_delay_ = REPORT_RETRY_FIRST;
    ResidentStats stats_;
    std::optional<JobFailures> failures_;
    std::uint64_t notify_files_session_ = 0;
    std::uint64_t session_cap_ = 0;
    std::uint64_t jobs_since_memory_check_ = 0;
    std::optional<std::uint64_t> exit_kb_;
    std::uint32_t idle_passes_ = 0;
    std::chrono::steady_clock::time_point last_activity_;
};

std::expected<void, ResidentError> ResidentMode::initialize() {
    logging::info(TARGET, "Initializing resident mode daemon");
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_TRIM_THRESHOLD, 32768);
    ::mallopt(M_MMAP_THRESHOLD, 65536);

    claim_dir_ = config_.input_dir() / CLAIMED_DIR;
    aside_dir_ = config_.input_dir() / MOVED_ASIDE_DIR;
    const std::pair<std::filesystem::path, std::uint32_t> dirs[] = {
        {config_.resident_dir, 0755}, {config_.input_dir(), 0755}, {config_.upload_dir(), 01777},
        {config_.notify_dir(), 0700}, {config_.output_dir(), 0700}, {claim_dir_, 0700},
        {aside_dir_, 0700},
    };
    for (const auto& [dir, mode] : dirs) {
        if (auto secured = secure_create_dir(dir, mode); !secured) {
            return std::unexpected(ResidentError::init(
                fmt::format("Failed to secure directory {}: {}", utils::quoted_path(dir), secured.error().to_string())));
        }
    }
    for (const auto& [dir, fd] : {std::pair{&claim_dir_, &claim_fd_}, std::pair{&aside_dir_, &aside_fd_}}) {
        fd->reset(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!*fd) {
            return std::unexpected(ResidentError::init(
                fmt::format("Failed to open directory {}: {}", utils::quoted_path(*dir), utils::os_error_text(errno))));
        }
    }
    failures_.emplace(config_.resident_dir / JOB_FAILURES_FILE);
    arrivals_.emplace(config_.upload_dir(), ".upload_job");
    notify_arrivals_.emplace(config_.notify_dir(), ".notify_job");

    poller_.add_directory(config_.upload_dir(), job::JobType::Upload);
    poller_.add_directory(config_.notify_dir(), job::JobType::Notify);
    load_claimed();
    load_existing(job::JobType::Upload);
    load_existing(job::JobType::Notify);
    logging::info(TARGET, "Loaded {} existing jobs ({} upload, {} notify)", queue_.len(), queue_.upload_count(),
                  queue_.notify_count());
    systemd_.notify_ready();

    const std::uint64_t effective = hooks_.effective_memory_kb();
    logging::info(TARGET, "RAM-aware defaults: effective_mem={}MB tier={} cap={} stay_alive={}s vmrss_exit={}MB",
                  effective / 1024, config::tier_name(effective), session_cap_, config_.stay_alive,
                  exit_kb_shown() / 1024);
    if (!exit_kb_) logging::info(TARGET, "Effective memory unknown: no restart for memory pressure");
    logging::info(TARGET, "Resident mode initialized: upload_dir={}, notify_dir={}, output_dir={}",
                  utils::quoted_path(config_.upload_dir()), utils::quoted_path(config_.notify_dir()),
                  utils::quoted_path(config_.output_dir()));
    trim();
    const auto heap = heap_figures();
    logging::info(TARGET, "Post-init RSS: {} MB (after trim), heap: arena={} MB, mmap={} MB, in_use={} MB, free={} MB",
                  rss() / 1024, heap.arena, heap.mmap, heap.in_use, heap.free);
    last_activity_ = hooks_.now();
    return {};
}

void ResidentMode::load_claimed() {
    // Upload jobs taken by an earlier run that did not finish them: they go first,
    // their starts counted under their claimed names.
    std::vector<std::filesystem::path> taken;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(claim_dir_, ec), end; !ec && it != end; it.increment(ec)) {
        taken.push_back(it->path());
    }
    std::sort(taken.begin(), taken.end());
    for (const auto& path : taken) {
        const auto name = job::claimed_original_name(path.filename().string());
        auto parsed = name ? job::Job::parse_once(path, job::JobType::Upload)
                           : std::expected<job::Job, job::ParseFailure>(std::unexpected(job::ParseFailure{
                                 ResidentError::job_parse(path, "not a name of a taken job"), false, std::nullopt}));
        if (!parsed) {
            logging::warn(TARGET, "Failed to parse taken upload job {}: {}", utils::quoted_path(path), parsed.error().error);
            job::Job unusable;
            unusable.path = config_.upload_dir() / name.value_or(path.filename().string());
            unusable.claimed = path;
            if (move_aside(unusable) && name) give_up_upload(unusable.path, parsed.error().file);
            continue;
        }
        parsed->path = config_.upload_dir() / *name;
        parsed->claimed = path;
        logging::debug(TARGET, "Loaded taken upload job: {}", utils::quoted_path(parsed->path));
        queue_.push(std::move(*parsed));
    }
}

void ResidentMode::load_existing(job::JobType type) {
    poll(type, true);
}

bool ResidentMode::listing_due(job::JobType type) {
    const auto t = static_cast<std::size_t>(type);
    auto& watch = type == job::JobType::Upload ? arrivals_ : notify_arrivals_;
    if (left_behind_[t] || !watch || !watch->watching()) return true;
    if (hooks_.now() - last_listing_[t] >= SAFETY_LISTING_INTERVAL) return true;
    // Overflowed events count as an arrival there.
    return watch->arrived();
}

void ResidentMode::poll(job::JobType type, bool existing) {
    const auto t = static_cast<std::size_t>(type);
    // Before the listing: what arrives from here on is the watch's to report.
    auto& watch = type == job::JobType::Upload ? arrivals_ : notify_arrivals_;
    if (watch) watch->rearm();
    last_listing_[t] = hooks_.now();
    std::vector<job::JobCandidate> candidates;
    for (const auto& dir : poller_.directories(type)) {
        if (hooks_.listing) hooks_.listing(dir);
        auto found = job::find_jobs_oldest_first(dir, type);
        candidates.insert(candidates.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    queue_jobs(candidates, type, existing);
    if (hooks_.queued) hooks_.queued(queue_);
}

void ResidentMode::queue_jobs(const std::vector<job::JobCandidate>& candidates, job::JobType type, bool existing) {
    const std::string_view word = type == job::JobType::Upload ? "upload" : "notify";
    const std::string_view found = existing ? "existing " : "";
    const config::QueueLimits& limits = config_.queue_limits;
    if (!unfinished_.empty() || (type == job::JobType::Notify && !held_back_.empty())) {
        std::vector<std::string_view> listed;
        listed.reserve(candidates.size());
        for (const auto& candidate : candidates) listed.push_back(candidate.path.native());
        std::sort(listed.begin(), listed.end());
        const auto gone = [&](const std::string& path) {
            return !std::binary_search(listed.begin(), listed.end(), path);
        };
        std::erase_if(unfinished_, [&](const auto& entry) { return entry.second.type == type && gone(entry.first); });
        if (type == job::JobType::Notify) {
            std::erase_if(held_back_, [&](const auto& entry) { return gone(entry.first); });
        }
    }
    // Whether the queue may take a job of this owner holding this much more.
    const auto fits = [&](std::uint32_t owner, std::uint64_t held) {
        if (type == job::JobType::Upload && queue_.uploads_of(owner) >= limits.max_queued_per_owner) return false;
        const bool none_queued = type == job::JobType::Upload ? !queue_.has_upload_jobs() : !queue_.has_notify_jobs();
        return none_queued || queue_.held_bytes(type) + held <= limits.max_queued_bytes;
    };
    bool left_behind = false;
    std::size_t taken = 0;
    std::uint64_t read_bytes = 0;
    for (const auto& candidate : candidates) {
        const auto& path = candidate.path;
        if (queue_.holds(path)) continue;
        // A notify job whose report the storage refused waits for its retry time; the
        // directory is looked at again until then.
        if (type == job::JobType::Notify && held_back(path)) {
            left_behind = true;
            continue;
        }
        if (taken >= limits.max_jobs_per_poll) {
            left_behind = true;
            break;
        }
        // A file above the limit is rejected from its metadata alone, unread. For the
        // others the size from the listing stands in for what the job will hold.
        const bool readable = candidate.size <= limits.max_job_file_bytes;
        if (readable && !fits(candidate.owner_uid, candidate.size)) {
            left_behind = true;
            continue;
        }
        const auto now = hooks_.now();
        const auto seen = unfinished_.find(path.native());
        if (seen != unfinished_.end() && seen->second.size == candidate.size &&
            seen->second.mtime_ns == candidate.mtime_ns && now - seen->second.since < hooks_.parse_timing.window) {
            left_behind = true;
            continue;
        }
        if (readable && read_bytes > 0 && read_bytes + candidate.size > limits.max_read_bytes_per_poll) {
            left_behind = true;
            continue;
        }
        if (readable) read_bytes += candidate.size;
        // One reading each: a file its writer has not finished waits for a later
        // poll, so that files left half-written cannot hold up everybody's jobs.
        auto parsed = job::Job::parse_once(path, type, limits.max_job_file_bytes);
        if (!parsed && parsed.error().unfinished) {
            const auto [entry, fresh] = unfinished_.try_emplace(path.native(), Unfinished{type, now});
            entry->second.size = candidate.size;
            entry->second.mtime_ns = candidate.mtime_ns;
            if (now - entry->second.since < hooks_.parse_timing.window) {
                if (fresh) {
                    logging::debug(TARGET, "Job file {} looks unfinished; reading it again later",
                                   utils::quoted_path(path));
                }
                left_behind = true;
                continue;
            }
        }
        unfinished_.erase(path.native());
        if (!parsed) {
            const auto& file = parsed.error().file;
            if (file && stuck_.contains({file->dev, file->ino})) continue;
            logging::warn(TARGET, "Failed to parse {}{} job {}: {}", found, word, utils::quoted_path(path),
                          parsed.error().error);
            if (!quarantine_bad_job(path, aside())) {
                if (file) stuck_.insert({file->dev, file->ino});
                logging::error(TARGET, "Job file {} cannot be moved aside; it is passed over from now on",
                               utils::quoted_path(path));
            }
            if (type == job::JobType::Upload) give_up_upload(path, file);
            continue;
        }
        // The owner and size the file really has, from the descriptor it was read
        // through.
        if (!fits(parsed->owner_uid, parsed->held_bytes())) {
            left_behind = true;
            continue;
        }
        if (existing) {
            logging::debug(TARGET, "Loaded existing {} job: {}", word, utils::quoted_path(path));
        } else {
            logging::debug(TARGET, "New {} job: {}", word, utils::quoted_path(path));
            if (type == job::JobType::Upload) preempt_.store(true);
        }
        queue_.push(std::move(*parsed));
        ++taken;
    }
    left_behind_[static_cast<std::size_t>(type)] = left_behind;
}

LoopExit ResidentMode::pass_rules() {
    const RssReader rss_reader = [this] { return rss(); };
    if (queue_.empty() && config_.stay_alive > 0) {
        const auto idle = std::chrono::duration_cast<std::chrono::seconds>(hooks_.now() - last_activity_).count();
        const std::uint64_t idle_secs = idle < 0 ? 0 : static_cast<std::uint64_t>(idle);
        const std::uint64_t jobs = saturating_add(stats_.upload_jobs, stats_.notify_jobs);
        if (stay_alive_expired(config_.stay_alive, idle_secs, jobs, exit_kb_, rss_reader)) {
            logging::info(TARGET, "Stay-alive timeout reached (jobs_processed={}, notify_files_session={}), shutting down",
                          jobs, notify_files_session_);
            return LoopExit::Leave;
        }
    }
    if (queue_.empty()) {
        switch (session_cap_action(notify_files_session_, session_cap_, exit_kb_, rss_reader)) {
            case SessionCapAction::Exit:
                logging::info(TARGET,
                              "Session notify-file limit reached ({}/{}) under memory pressure, shutting down for restart",
                              notify_files_session_, session_cap_);
                return LoopExit::Leave;
            case SessionCapAction::Reset: notify_files_session_ = 0; break;
            case SessionCapAction::None: break;
        }
    }
    if (jobs_since_memory_check_ >= JOBS_PER_MEMORY_CHECK) {
        jobs_since_memory_check_ = 0;
        if (queue_.empty()) {
            const std::uint64_t now_rss = rss();
            if (memory_pressure_exit(exit_kb_, [now_rss] { return now_rss; })) {
                logging::info(TARGET, "Memory pressure exit: VmRSS={} MB > threshold={} MB, shutting down for restart",
                              now_rss / 1024, exit_kb_shown() / 1024);
                return LoopExit::Leave;
            }
        }
    }
    return LoopExit::Continue;
}

void ResidentMode::remove_job_file(const std::filesystem::path& path) {
    if (hooks_.removing_job_file) hooks_.removing_job_file(path);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) logging::warn(TARGET, "Failed to remove job file {}: {}", utils::quoted_path(path), utils::os_error_text(ec));
}

bool ResidentMode::move_aside(const job::Job& job) {
    if (job.claimed.empty()) return quarantine_bad_job(job.path, aside());
    const std::string name = job.claimed.filename().string();
    if (::renameat2(claim_fd_.get(), name.c_str(), aside_fd_.get(), name.c_str(), RENAME_NOREPLACE) == 0) {
        logging::warn(TARGET, "Moved taken job file {} aside to {}", utils::quoted_path(job.claimed),
                      utils::quoted_path(aside_dir_ / name));
        return true;
    }
    const int error = errno;
    logging::warn(TARGET, "Failed to move {} aside: {}; removing it", utils::quoted_path(job.claimed),
                  utils::os_error_text(error));
    return ::unlinkat(claim_fd_.get(), name.c_str(), 0) == 0;
}

void ResidentMode::give_up_upload(const std::filesystem::path& name, const std::optional<job::FileIdentity>& file) {
    if (!processors_.upload_given_up || !file) return;
    job::Job named;
    named.path = name;
    named.kind = job::JobType::Upload;
    const auto pid = named.upload_pid();
    if (!pid) return;
    processors_.upload_given_up(*pid, *file, name);
}

void ResidentMode::move_aside_after_failures(const job::Job& job, std::uint32_t failures) {
    const auto& file = job.current_path();
    logging::error(TARGET, "Job file {} was started {} times without completing; moving it aside",
                   utils::quoted_path(file), failures);
    const bool moved = move_aside(job);
    failures_->clear(file);
    if (moved && job.kind == job::JobType::Upload) give_up_upload(job.path, job.file);
}

std::expected<void, ResidentError> ResidentMode::handle_failure(const job::Job& job, const ResidentError& error) {
    const std::string_view word = job.kind == job::JobType::Upload ? "Upload" : "Notify";
    if (error.kind == ResidentError::Kind::JobParse) {
        // A job file that cannot be used (an upload job whose name is no PID) is
        // moved aside like one that does not parse: it must not end every start.
        logging::warn(TARGET, "{} job failed: {}: {}", word, utils::quoted_path(job.path), error);
        move_aside(job);
        failures_->clear(job.current_path());
        return {};
    }
    logging::error(TARGET, "{} job failed: {}: {}", word, utils::quoted_path(job.path), error);
    // The start is on record already; the last one allowed moves the file aside now.
    const std::uint32_t failures = failures_->count(job.current_path());
    if (failures >= MAX_JOB_FAILURES) move_aside_after_failures(job, failures);
    return std::unexpected(error);
}

void ResidentMode::hold_back_for_report(const job::Job& job, const ResidentError& error) {
    // The storage's failure, not the job's: no failed start, and the daemon goes on
    // answering uploads while the job waits.
    failures_->take_back(job.path);
    const auto delay = report_retry_delay_;
    held_back_[job.path.native()] = hooks_.now() + delay;
    // No event will announce the retry time: the directory is listed until then.
    left_behind_[static_cast<std::size_t>(job::JobType::Notify)] = true;
    report_retry_delay_ = std::min(report_retry_delay_ * 2, REPORT_RETRY_LONGEST);
    logging::warn(TARGET, "Notify job {}: report not stored ({}: {}); the job stays and runs again in {}s",
                  utils::quoted_path(job.path), utils::quoted_path(error.path), utils::os_error_text(error.error),
                  delay.count());
}

bool ResidentMode::held_back(const std::filesystem::path& path) {
    const auto it = held_back_.find(path.native());
    if (it == held_back_.end()) return false;
    if (hooks_.now() < it->second) return true;
    held_back_.erase(it);
    return false;
}

std::expected<void, ResidentError> ResidentMode::process(job::Job job) {
    if (job.kind == job::JobType::Upload && job.claimed.empty()) {
        // Taken out of the tenants' reach first: its name is free for the waiter's
        // next job, and the job is the file that was taken, read from there.
        if (hooks_.before_claim) hooks_.before_claim(job);
        auto taken = job::claim(job, claim_fd_.get(), claim_dir_);
        if (!taken && !taken.error().claimed.empty()) {
            logging::warn(TARGET, "Failed to parse upload job {}: {}", utils::quoted_path(job.path), taken.error().error);
            job::Job unusable = job;
            unusable.claimed = taken.error().claimed;
            if (move_aside(unusable)) give_up_upload(job.path, taken.error().file);
            return {};
        }
        if (!taken) {
            // Not movable (another file system under the upload directory): the job
            // is answered as it was read.
            logging::warn(TARGET, "{}", taken.error().error);
        } else if (!*taken) {
            logging::debug(TARGET, "Upload job {} was gone when it was taken", utils::quoted_path(job.path));
            return {};
        } else {
            job = std::move(**taken);
        }
    }
    if (const auto failed = failures_->count(job.current_path()); failed >= MAX_JOB_FAILURES) {
        move_aside_after_failures(job, failed);
        return {};
    }
    // Recorded before the job runs, so that a job that ends the process counts too.
    failures_->record(job.current_path());
    if (job.kind == job::JobType::Notify) return process_notify(std::move(job));
    return process_upload(job);
}

std::expected<void, ResidentError> ResidentMode::process_notify(job::Job job) {
    logging::debug(TARGET, "Processing notify job: {}", utils::quoted_path(job.path));
    const std::function<bool()> interrupted = [this] {
        mark_progress();
        return shutdown_->load() || preempt_.load() || upload_arrived();
    };
    auto outcome = processors_.notify(job, config_, context_, stats_, interrupted);
    if (!outcome && outcome.error().storage_failure()) {
        hold_back_for_report(job, outcome.error());
        return {};
    }
    if (!outcome) return handle_failure(job, outcome.error());
    const std::string shown = utils::quoted_path(job.path);
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, notify::NotifyJobResult::MalwareFound> ||
                          std::is_same_v<V, notify::NotifyJobResult::DetectionsFound> ||
                          std::is_same_v<V, notify::NotifyJobResult::ErrorsOnly>) {
                // A report was stored: the jobs waiting for room need not wait longer.
                report_stored();
            }
            if constexpr (std::is_same_v<V, notify::NotifyJobResult::MalwareFound>) {
                logging::info(TARGET, "Notify job completed: {} -> {} malware found, report: {}", shown, v.count,
                              utils::quoted_path(v.report_path));
            } else if constexpr (std::is_same_v<V, notify::NotifyJobResult::DetectionsFound>) {
                logging::info(TARGET, "Notify job completed: {} -> {} suspicious found, report: {}", shown, v.count,
                              utils::quoted_path(v.report_path));
            } else if constexpr (std::is_same_v<V, notify::NotifyJobResult::ErrorsOnly>) {
                logging::info(TARGET, "Notify job completed: {} -> no detections, {} scan errors, report: {}", shown,
                              v.errors, utils::quoted_path(v.report_path));
            } else {
                logging::debug(TARGET, "Notify job completed: {} -> {}", shown, outcome->debug_string());
            }
        },
        outcome->value);
    if (outcome->interrupted()) {
        // Giving way is no failed start.
        failures_->take_back(job.path);
        queue_.push(std::move(job));
        return {};
    }
    notify_files_session_ = saturating_add(notify_files_session_, job.files.size());
    failures_->clear(job.path);
    remove_job_file(job.path);
    return {};
}

std::expected<void, ResidentError> ResidentMode::process_upload(const job::Job& job) {
    preempt_.store(false);
    logging::debug(TARGET, "Processing upload job: {}", utils::quoted_path(job.path));
    // Re-read only when the agent changed the file since the last upload job.
    const whitelist::IgnorePathList& ignore_paths = ignore_paths_.get();
    const std::function<bool()> interrupted = [this] {
        mark_progress();
        return false;
    };
    // The file goes before the signal: the waiting process writes its next job
    // under the same name as soon as the signal arrives.
    bool removed = false;
    const std::function<void()> before_signal = [&] {
        if (std::exchange(removed, true)) return;
        failures_->clear(job.current_path());
        // A job that could not be taken is still under its name, which the waiter
        // may have given to its next job meanwhile: only the file that was read goes.
        if (job.claimed.empty() && !job.still_named()) return;
        remove_job_file(job.current_path());
    };
    auto verdict = processors_.upload(job, config_, context_, stats_, ignore_paths, interrupted, before_signal);
    if (!verdict) return handle_failure(job, verdict.error());
    logging::info(TARGET, "Upload job completed: {} -> {}", utils::quoted_path(job.path), *verdict);
    before_signal();
    return {};
}

std::expected<void, ResidentError> ResidentMode::run() {
    logging::info(TARGET, "Starting resident mode event loop");
    watchdog_ = systemd_.spawn_watchdog_thread(shutdown_, progress_, hooks_.watchdog);
    for (;;) {
        mark_progress();
        if (shutdown_->load()) break;
        if (pass_rules() == LoopExit::Leave) break;
        if (!watchdog_) systemd_.keepalive();
        if (stats_.should_send_stats(hooks_.now())) {
            send_usage_report();
            stats_.mark_stats_sent(hooks_.now());
        }
        if (listing_due(job::JobType::Upload)) poll(job::JobType::Upload);
        if (listing_due(job::JobType::Notify)) poll(job::JobType::Notify);
        auto next = queue_.pop_next();
        if (!next) {
            sleep(IDLE_PAUSE);
            if (++idle_passes_ >= IDLE_PASSES_PER_TRIM) {
                idle_passes_ = 0;
                trim();
            }
            continue;
        }
        last_activity_ = hooks_.now();
        idle_passes_ = 0;
        if (auto done = process(std::move(*next)); !done) {
            // A failed job ends the daemon without the stopping notice; the watchdog
            // thread must end all the same.
            stop_watchdog();
            return done;
        }
        ++jobs_since_memory_check_;
        trim();
    }
    shutdown();
    return {};
}

void ResidentMode::shutdown() {
    logging::info(TARGET, "Shutting down resident mode daemon");
    shutdown_->store(true);
    systemd_.notify_stopping();
    stop_watchdog();
    logging::info(TARGET,
                  "Final statistics: {} upload jobs, {} notify jobs, {} files scanned, {} malware detected, "
                  "notify_files_session={}/{}, VmRSS={} MB",
                  stats_.upload_jobs, stats_.notify_jobs, stats_.files_scanned, stats_.malware_detected,
                  notify_files_session_, session_cap_, rss() / 1024);
    const auto heap = heap_figures();
    logging::info(TARGET, "Heap diagnostics: arena={} MB, mmap_alloc={} MB, in_use={} MB, free_chunks={} MB", heap.arena,
                  heap.mmap, heap.in_use, heap.free);
    send_usage_report();
    stats_.mark_stats_sent(hooks_.now());
}

void ResidentMode::stop_watchdog() {
    if (!watchdog_) return;
    shutdown_->store(true);
    watchdog_->join();
    watchdog_.reset();
}

void ResidentMode::send_usage_report() {
    if (!stats_reporter_) return;
    stats_reporter_->send(stats_, hooks_.proc_stats(), hooks_.now());
    // Delivered or not, the next report covers only what follows.
    stats_.reset_counters();
}

}  // namespace

std::expected<void, ResidentError> run_resident_mode_with_reporter(
    config::ResidentConfig config, ResidentScanContext context,
    std::optional<stats_reporter::StatsReporter> stats_reporter, std::shared_ptr<std::atomic<bool>> shutdown_flag,
    JobProcessors processors, LoopHooks hooks) {
    ResidentMode mode(std::move(config), std::move(context), std::move(stats_reporter), std::move(shutdown_flag),
                      std::move(processors), std::move(hooks));
    if (auto ready = mode.initialize(); !ready) return ready;
    return mode.run();
}

}  // namespace resident::lifecycle
