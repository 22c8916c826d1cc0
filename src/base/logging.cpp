#include "base/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/environment.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"
#include "utils/utils.hpp"

namespace logging {

namespace {

// Levels as filter thresholds: an event passes when its level is at most the
// threshold. 0 disables everything.
constexpr int OFF = 0;

struct Directive {
    std::string path;
    int threshold = OFF;
};

// Immutable once built; readers hold it through a shared_ptr while they look.
struct Filter {
    int default_threshold = OFF;
    std::vector<Directive> directives;  // longest path first, paths unique
    int max_threshold = OFF;

    int threshold_for(std::string_view target) const {
        for (const Directive& d : directives) {
            if (target.starts_with(d.path) &&
                (target.size() == d.path.size() ||
                 target.substr(d.path.size()).starts_with("::"))) {
                return d.threshold;
            }
        }
        return default_threshold;
    }
};

std::string_view trim_ascii(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<int> parse_threshold(std::string_view s) {
    static constexpr std::string_view NAMES[] = {"off", "error", "warn", "info", "debug", "trace"};
    for (std::size_t i = 0; i < std::size(NAMES); ++i) {
        if (s.size() == NAMES[i].size() &&
            std::equal(s.begin(), s.end(), NAMES[i].begin(), [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
            })) {
            return static_cast<int>(i);
        }
    }
    return std::nullopt;
}

// A module path: segments of letters, digits, '_' or '-', joined by "::".
bool valid_path(std::string_view path) {
    if (path.empty()) return false;
    for (;;) {
        const std::size_t sep = path.find("::");
        const std::string_view segment = path.substr(0, sep);
        if (segment.empty()) return false;
        for (char c : segment) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '_' || c == '-';
            if (!ok) return false;
        }
        if (sep == std::string_view::npos) return true;
        path.remove_prefix(sep + 2);
    }
}

std::optional<Filter> parse_filter(std::string_view text) {
    Filter filter;
    bool any = false;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view item = trim_ascii(text.substr(0, comma));
        if (!item.empty()) {
            any = true;
            const std::size_t eq = item.find('=');
            if (eq == std::string_view::npos) {
                const auto t = parse_threshold(item);
                if (!t) return std::nullopt;
                filter.default_threshold = *t;
            } else {
                const std::string_view path = trim_ascii(item.substr(0, eq));
                const auto t = parse_threshold(trim_ascii(item.substr(eq + 1)));
                if (!t || !valid_path(path)) return std::nullopt;
                // A later directive for the same path replaces the earlier one.
                auto same = std::find_if(filter.directives.begin(), filter.directives.end(),
                                         [&](const Directive& d) { return d.path == path; });
                if (same != filter.directives.end()) {
                    same->threshold = *t;
                } else {
                    filter.directives.push_back({std::string(path), *t});
                }
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (!any) return std::nullopt;
    std::stable_sort(filter.directives.begin(), filter.directives.end(),
                     [](const Directive& a, const Directive& b) {
                         return a.path.size() > b.path.size();
                     });
    filter.max_threshold = filter.default_threshold;
    for (const Directive& d : filter.directives) {
        filter.max_threshold = std::max(filter.max_threshold, d.threshold);
    }
    return filter;
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Error: return spdlog::level::err;
        case Level::Warn: return spdlog::level::warn;
        case Level::Info: return spdlog::level::info;
        case Level::Debug: return spdlog::level::debug;
        case Level::Trace: return spdlog::level::trace;
    }
    return spdlog::level::info;
}

// The upper-case level, right-aligned to five columns (" INFO", "ERROR").
class LevelFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name = "INFO";
        switch (msg.level) {
            case spdlog::level::trace: name = "TRACE"; break;
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::warn: name = "WARN"; break;
            case spdlog::level::err:
            case spdlog::level::critical: name = "ERROR"; break;
            default: break;
        }
        for (std::size_t i = name.size(); i < 5; ++i) dest.push_back(' ');
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
    // The payload already holds "target: message".
    f->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
    return f;
}

// Appends every formatted line to a descriptor we opened ourselves, so the open's
// errno reaches the caller and the file mode is ours to choose.
class FdSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit FdSink(utils::UniqueFd fd) : fd_(std::move(fd)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        const char* p = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_.get(), p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // nowhere left to report a failing log file
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    void flush_() override {}

private:
    utils::UniqueFd fd_;
};

std::shared_ptr<spdlog::sinks::sink> make_stderr_sink(bool colour) {
    auto sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
        colour ? spdlog::color_mode::always : spdlog::color_mode::never);
    sink->set_color(spdlog::level::err, "\033[31m");
    sink->set_color(spdlog::level::warn, "\033[33m");
    sink->set_color(spdlog::level::info, "\033[32m");
    sink->set_color(spdlog::level::debug, "\033[34m");
    sink->set_color(spdlog::level::trace, "\033[35m");
    return sink;
}

using Sinks = std::vector<std::shared_ptr<spdlog::sinks::sink>>;

std::shared_ptr<spdlog::logger> make_logger(Sinks sinks) {
    auto logger = std::make_shared<spdlog::logger>("malvex", sinks.begin(), sinks.end());
    logger->set_formatter(make_formatter());
    logger->set_level(spdlog::level::trace);  // our own filter has already decided
    return logger;
}

struct State {
    std::atomic<std::shared_ptr<const Filter>> filter{
        std::make_shared<const Filter>(*parse_filter("info"))};
    // Lets enabled() reject most disabled events without touching the shared_ptr.
    std::atomic<int> max_threshold{static_cast<int>(Level::Info)};

    std::mutex mutex;  // guards the three members below
    std::string* capture = nullptr;
    std::shared_ptr<spdlog::logger> installed;
    std::shared_ptr<spdlog::logger> fallback;  // stderr only, until init()
};

// Built on first use, so logging from static initialisers of other files works.
State& state() {
    static State s;
    return s;
}

void store_filter(Filter filter) {
    State& s = state();
    const int max = filter.max_threshold;
    s.filter.store(std::make_shared<const Filter>(std::move(filter)));
    s.max_threshold.store(max, std::memory_order_relaxed);
}

bool colour_wanted(const std::optional<std::string>& no_color) {
    return colour_enabled(no_color ? no_color->c_str() : nullptr, ::isatty(STDERR_FILENO) == 1);
}

constexpr std::string_view LOG_TARGET = "logging";
constexpr int LOG_OPEN_TRIES = 16;
// 62^12 names: none can be planted in advance.
constexpr int FRESH_NAME_LETTERS = 12;

// Creates `name` in `dir` for appending, private to the running user; the errno
// otherwise (EEXIST when anything, a dangling link included, is there).
std::expected<utils::UniqueFd, int> create_private(int dir, const std::string& name) {
    utils::UniqueFd fd(::openat(dir, name.c_str(),
                                O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(errno);
    // The umask may have taken bits away; none is ever added. (A failure leaves the
    // empty file: removing it by name could remove what another user put there.)
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(errno);
    return fd;
}

// "run.log" -> ("run", ".log"); a name without a dot, or whose only dot leads it,
// has no extension.
std::pair<std::string, std::string> split_extension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

// The length of the control character at `i` (a C0 control but the tab, DEL, a C1
// control or U+2028/U+2029 in UTF-8), 0 when there is none there.
std::size_t control_width(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return 1;
    const auto next = [&](std::size_t k) {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
    };
    if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) return 2;
    if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) return 3;
    return 0;
}

}  // namespace

bool colour_enabled(const char* no_color_value, bool on_terminal) {
    if (!on_terminal) return false;
    return no_color_value == nullptr || *no_color_value == '\0' ||
           !utils::is_valid_utf8(no_color_value);
}

std::string_view select_filter(const char* env_value, std::string_view default_directive) {
    if (env_value != nullptr && parse_filter(env_value)) return env_value;
    return default_directive;
}

std::string one_line(std::string_view message) {
    std::size_t first = 0;
    while (first < message.size() && control_width(message, first) == 0) ++first;
    if (first == message.size()) return std::string(message);
    std::string out(message.substr(0, first));
    out.reserve(message.size() + 16);
    for (std::size_t i = first; i < message.size();) {
        const std::size_t width = control_width(message, i);
        if (width == 0) {
            out.push_back(message[i++]);
            continue;
        }
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(message[i + k]); };
        std::uint32_t code = byte(0);
        if (width == 2) code = ((code & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
        if (width == 3) code = ((code & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
        switch (code) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\0': out += "\\0"; break;
            default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code); break;
        }
        i += width;
    }
    return out;
}

std::expected<OpenedLogFile, std::string> open_log_file(const std::string& path, LogFileName name) {
    const auto failed = [&](std::string_view reason) {
        return std::unexpected(fmt::format("Failed to open log file {}: {}", utils::quoted(path), reason));
    };
    const auto failed_errno = [&](int error) { return failed(std::error_code(error, std::system_category()).message()); };

    const std::filesystem::path whole(path);
    const std::string file_name = whole.filename().string();
    if (path.empty() || file_name.empty() || file_name == "." || file_name == "..") return failed_errno(EISDIR);
    const std::filesystem::path parent = whole.has_parent_path() ? whole.parent_path() : std::filesystem::path(".");
    // Every step below goes through this one directory: a directory renamed or
    // replaced meanwhile cannot send a later step somewhere else.
    const utils::UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return failed_errno(errno);

    // A name raced between the exclusive create and the open of what is there is
    // tried again, a few times.
    for (int attempt = 0; attempt < LOG_OPEN_TRIES; ++attempt) {
        if (auto created = create_private(dir.get(), file_name)) return OpenedLogFile{std::move(*created), path, false};
        else if (created.error() != EEXIST) return failed_errno(created.error());

        if (name == LogFileName::Predictable) {
            // Whatever is there (a tenant's file, a link, a FIFO, a hard link to
            // another file) is left alone, and the log gets a name nobody can
            // plant in advance.
            const auto [stem, extension] = split_extension(file_name);
            for (int fresh = 0; fresh < LOG_OPEN_TRIES; ++fresh) {
                std::string other = utils::random_file_name(stem + ".", FRESH_NAME_LETTERS) + extension;
                if (auto created = create_private(dir.get(), other)) {
                    const std::string other_path =
                        whole.has_parent_path() ? (whole.parent_path() / other).string() : other;
                    return OpenedLogFile{std::move(*created), other_path, true};
                } else if (created.error() != EEXIST) {
                    return failed_errno(created.error());
                }
            }
            return failed_errno(EEXIST);
        }

        // The operator's own file from an earlier run: screened without opening it,
        // so a device or FIFO is never opened at all.
        struct stat seen {};
        if (::fstatat(dir.get(), file_name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return failed_errno(errno);
        }
        if (S_ISLNK(seen.st_mode)) return failed_errno(ELOOP);
        if (!S_ISREG(seen.st_mode)) return failed("not a regular file");
        // Non-blocking for the open only: what is there may have become a FIFO.
        utils::UniqueFd fd(::openat(dir.get(), file_name.c_str(),
                                    O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd) {
            if (errno == ENOENT) continue;
            // ENXIO: a FIFO or socket that nobody reads.
            if (errno == ENXIO) return failed("not a regular file");
            return failed_errno(errno);
        }
        // The descriptor decides, not the name looked at before.
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return failed_errno(errno);
        if (!S_ISREG(st.st_mode)) return failed("not a regular file");
        if (st.st_uid != ::geteuid()) {
            return failed(fmt::format("it belongs to uid {}, not to the user running this program (uid {})", st.st_uid,
                                      ::geteuid()));
        }
        // A second link would let whoever made it read the log, or make the log
        // grow another file of ours.
        if (st.st_nlink != 1) return failed(fmt::format("it has {} hard links", st.st_nlink));
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return failed_errno(errno);
        return OpenedLogFile{std::move(fd), path, false};
    }
    return failed_errno(EEXIST);
}

std::optional<std::string> init(const Settings& settings) {
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (s.installed) return std::string(ALREADY_INSTALLED);
    }

    Sinks sinks{make_stderr_sink(colour_wanted(settings.no_color))};
    std::optional<std::string> fresh_name_note;
    if (settings.log_file) {
        auto opened = open_log_file(*settings.log_file, settings.log_file_name);
        if (!opened) return std::move(opened.error());
        if (opened->fresh_name) {
            fresh_name_note = fmt::format("Log file {} already exists; logging to {} instead",
                                          utils::quoted(*settings.log_file), utils::quoted(opened->path));
        }
        sinks.push_back(std::make_shared<FdSink>(std::move(opened->fd)));
    }
    auto logger = make_logger(std::move(sinks));

    const char* env_filter = settings.env_filter ? settings.env_filter->c_str() : nullptr;
    auto filter = parse_filter(select_filter(env_filter, settings.default_filter));
    if (!filter) filter = parse_filter("info");

    {
        std::lock_guard lock(s.mutex);
        if (s.installed) return std::string(ALREADY_INSTALLED);
        s.installed = std::move(logger);
        store_filter(std::move(*filter));
    }
    if (fresh_name_note) warn(LOG_TARGET, "{}", *fresh_name_note);
    return std::nullopt;
}

void set_filter(std::string_view directives) {
    if (auto filter = parse_filter(directives)) store_filter(std::move(*filter));
}

bool is_valid_filter(std::string_view directives) { return parse_filter(directives).has_value(); }

bool enabled(Level level, std::string_view target) {
    State& s = state();
    const int lvl = static_cast<int>(level);
    if (lvl > s.max_threshold.load(std::memory_order_relaxed)) return false;
    return lvl <= s.filter.load()->threshold_for(target);
}

namespace {

thread_local DeferredEvents* t_deferred = nullptr;

}  // namespace

void DeferredEvents::emit_all() const {
    for (const Event& e : events_) emit(e.level, e.target, e.message);
}

DeferOnThisThread::DeferOnThisThread(DeferredEvents& events) : previous_(std::exchange(t_deferred, &events)) {}

DeferOnThisThread::~DeferOnThisThread() { t_deferred = previous_; }

void emit(Level level, std::string_view target, std::string_view message) {
    if (t_deferred != nullptr) {
        t_deferred->events_.push_back({level, std::string(target), std::string(message)});
        return;
    }
    State& s = state();
    std::shared_ptr<spdlog::logger> logger;
    {
        std::lock_guard lock(s.mutex);
        if (s.capture != nullptr) {
            fmt::format_to(std::back_inserter(*s.capture), "{} {}: {}\n", level_name(level),
                           target, message);
            return;
        }
        if (!s.installed && !s.fallback) {
            const auto& no_color = environment::process().get(environment::Var::NoColor);
            s.fallback = make_logger({make_stderr_sink(colour_wanted(no_color))});
        }
        logger = s.installed ? s.installed : s.fallback;
    }
    bool plain = true;
    for (std::size_t i = 0; plain && i < message.size(); ++i) plain = control_width(message, i) == 0;
    if (plain) {
        logger->log(to_spdlog(level), "{}: {}", target, message);
    } else {
        logger->log(to_spdlog(level), "{}: {}", target, one_line(message));
    }
}

void capture_for_tests(std::string* sink) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.capture = sink;
}

}  // namespace logging
