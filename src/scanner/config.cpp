/*
 * Works out the configuration values that take more than a copy: the scan roots behind a target,
 * the cloud-only overrides from the environment and the thread count. Root resolution globs the
 * target, keeps directories, makes them canonical and drops those nested in another root. A failed
 * glob call ends it with an error, while a match that cannot be resolved costs a warning. Two
 * pieces of state outlive a call: the per-thread slot naming the pattern being expanded, and the
 * mutex-guarded set of variable names already warned about.
 */
#include "scanner/config.hpp"

#include <glob.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/environment.hpp"
#include "base/logging.hpp"
#include "cloud/cloudonly/batch.hpp"
#include "cloud/cloudonly/client.hpp"
#include "scanner/log_target.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace scanner::config {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view TARGET = "scanner::config";

using utils::quoted_path;

// glob(3) hands unreadable directories to a plain function pointer; the pattern
// being expanded reaches it through this slot (one expansion per thread at a time).
thread_local const std::string* g_current_pattern = nullptr;

// glob calls this synchronously on the thread that started the expansion, which is why a
// thread-local slot is enough to name the pattern.
int on_glob_entry_error(const char* epath, int eerrno) {
    logging::warn(TARGET, "Glob entry error for {}: {}",
                  utils::quoted(g_current_pattern != nullptr ? *g_current_pattern : std::string()),
                  fmt::format("attempting to read {} resulted in an error: {}", utils::quoted(epath),
                              utils::os_error_text(eerrno)));
    return 0;  // keep going: one unreadable directory must not end the expansion
}

struct GlobMatches {
    // Zeroed so that globfree in the destructor gets a well-defined struct whatever glob stored.
    glob_t value{};
    GlobMatches() = default;
    // A copy would share the match list, and both destructors would free it.
    GlobMatches(const GlobMatches&) = delete;
    GlobMatches& operator=(const GlobMatches&) = delete;
    ~GlobMatches() { ::globfree(&value); }
};

// Appends the directories that `pattern` matches to `dirs`. Wildcards do not match
// a leading "." (shell rules); an explicit ".*" still does, without "." and "..".
std::expected<void, utils::Error> expand_directories(const std::string& pattern, std::vector<fs::path>& dirs) {
    GlobMatches matches;
    // The slot borrows the caller's string, so it is cleared right after the call, before that
    // string can go away.
    g_current_pattern = &pattern;
    const int rc = ::glob(pattern.c_str(), 0, on_glob_entry_error, &matches.value);
    g_current_pattern = nullptr;
    // No match is a normal result: dirs stays as it was and the caller's other pattern can still
    // add to it.
    if (rc == GLOB_NOMATCH) return {};
    if (rc != 0) {
        const std::string cause = rc == GLOB_NOSPACE ? "glob ran out of memory"
                                  : rc == GLOB_ABORTED ? "glob read error"
                                                       : fmt::format("glob failed with code {}", rc);
        return std::unexpected(
            utils::Error(cause).context(fmt::format("Invalid glob pattern: {}", utils::quoted(pattern))));
    }
    for (std::size_t i = 0; i < matches.value.gl_pathc; ++i) {
        fs::path entry(matches.value.gl_pathv[i]);
        const auto name = entry.filename();
        if (name == "." || name == "..") continue;
        // An entry that cannot be examined counts as no directory. The check follows links, so a
        // link to a directory is kept.
        std::error_code ec;
        if (fs::is_directory(entry, ec)) dirs.push_back(std::move(entry));
    }
    return {};
}

void sort_unique(std::vector<fs::path>& paths) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

// Whether `ancestor`'s components lead `p`'s.
bool starts_with_components(const fs::path& p, const fs::path& ancestor) {
    // Comparing components instead of text keeps "/home/ab" from passing as a child of "/home/a".
    // A path counts as its own ancestor.
    auto it = p.begin();
    for (const auto& component : ancestor) {
        if (it == p.end() || *it != component) return false;
        ++it;
    }
    return true;
}

}  // namespace

std::expected<std::vector<fs::path>, utils::Error> ScanConfig::resolve_scan_paths(const fs::path& target) {
    // Raw bytes, not a lossy text form: a directory name that is not UTF-8 must still
    // match.
    const std::string& text = target.native();
    // Decides both the kind of existence check and whether a missing path is expanded or simply
    // yields no roots.
    const bool is_pattern = text.find_first_of("*?[") != std::string::npos;
    std::error_code exists_ec;
    // A path that exists is what was meant, even when its name holds a pattern
    // character ("site[1]" must not scan "site1"), a link to nowhere included.
    (void)(is_pattern ? fs::symlink_status(target, exists_ec) : fs::status(target, exists_ec));
    // Returned as given: an existing target is not made canonical.
    if (!exists_ec) return std::vector<fs::path>{target};
    if (!is_pattern) return std::vector<fs::path>{};

    std::string stripped = text;
    while (true) {
        if (stripped.ends_with("/*")) {
            stripped.resize(stripped.size() - 2);
        } else if (stripped.ends_with('/')) {
            stripped.pop_back();
        } else {
            break;
        }
    }
    std::vector<fs::path> dirs;
    for (const std::string& pattern : {stripped, stripped + "/*"}) {
        if (auto expanded = expand_directories(pattern, dirs); !expanded) return std::unexpected(expanded.error());
    }
    sort_unique(dirs);

    std::vector<fs::path> resolved;
    resolved.reserve(dirs.size());
    for (const auto& dir : dirs) {
        std::error_code ec;
        // Resolving links gives two names of one directory the same path, so that it is scanned
        // once.
        auto canonical = fs::canonical(dir, ec);
        if (ec) {
            logging::warn(TARGET, "Cannot resolve path {}: {}", quoted_path(dir), utils::os_error_text(ec.value()));
            continue;
        }
        resolved.push_back(std::move(canonical));
    }
    // Needed again, since resolving links can change the order and create new duplicates.
    sort_unique(resolved);

    // Sorted component-wise, everything below a root follows it directly, so
    // comparing with the last kept root is enough.
    std::vector<fs::path> roots;
    for (auto& dir : resolved) {
        // For "/a", "/a/c" and "/a-b" the order is exactly that, so "/a/c" is dropped against "/a"
        // and "/a-b" is kept. Plain text order would put "/a-b" between them.
        if (!roots.empty() && starts_with_components(dir, roots.back())) continue;
        roots.push_back(std::move(dir));
    }
    return roots;
}

std::optional<std::uint64_t> env_u64(std::string_view name, const char* raw) {
    const auto env = utils::parse_env_u64(raw);
    if (env.kind == utils::EnvU64::Kind::Positive) return env.value;
    if (env.kind == utils::EnvU64::Kind::Unset) return std::nullopt;

    static std::mutex warned_mutex;
    static std::set<std::string, std::less<>> warned;
    std::lock_guard lock(warned_mutex);
    // insert reports whether the name is new, so a repeated bad value stays quiet while another
    // variable still gets its own warning.
    if (warned.insert(std::string(name)).second) {
        logging::warn(scanner::LOG_TARGET, "{}={} is not a positive integer; using the default", name, utils::quoted(env.raw));
    }
    return std::nullopt;
}


CloudOnlyEnv CloudOnlyEnv::from(const environment::Snapshot& vars) {
    using environment::Var;
    // Budgets and plain numbers go through different readers, so a variable moved from one group
    // to the other may be parsed by other rules.
    const auto budget = [&vars](Var var) { return cloudonly::batch::read_env_u64(name_of(var), vars.c_str(var)); };
    const auto number = [&vars](Var var) { return env_u64(name_of(var), vars.c_str(var)); };
    CloudOnlyEnv env;
    env.max_scan_bytes = budget(Var::CloudOnlyMaxScanBytes);
    env.max_scan_files = budget(Var::CloudOnlyMaxScanFiles);
    env.max_submission_bytes = budget(Var::CloudOnlyMaxSubmissionBytes);
    env.deadline_secs = number(Var::CloudOnlyDeadlineSecs);
    env.poll_floor_ms = number(Var::CloudOnlyPollFloorMs);
    env.stream_upload = cloudonly::client::StreamState::enabled_by(vars.c_str(Var::MalvexCloudonlyStreamUpload));
    // Unset stays silent, blank warns and counts as absent, and other text is kept untrimmed
    // because spaces may belong to the path.
    if (const char* raw = vars.c_str(Var::CloudOnlyDictPath); raw != nullptr) {
        if (utils::trim_unicode_whitespace(raw).empty()) {
            logging::warn(scanner::LOG_TARGET,
                          "CLOUD_ONLY_DICT_PATH is empty; resolving the dictionary from the signatures");
        } else {
            env.dict_path = std::string(raw);
        }
    }
    return env;
}

ScanConfig ScanConfig::with_shm_progress(std::shared_ptr<SharedShmProgress> handle) && {
    // Callable on an expiring configuration, so the whole value is moved through instead of
    // copied.
    shm_progress = std::move(handle);
    return std::move(*this);
}

std::size_t scan_thread_count(const ScanConfig& config) {
    if (config.jobs) return std::min(*config.jobs, MAX_SCAN_THREADS);
    // hardware_concurrency may return 0 when the count is unknown; the lower bound turns that into
    // one thread.
    if (config.parallel) return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, MAX_SCAN_THREADS);
    return 1;
}

}  // namespace scanner::config
