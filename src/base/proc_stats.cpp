/*
 * Turns the stat, io and status files of a proc directory into one ProcStats. collect_from() reads
 * each file whole and hands the text to a parser that fills its own fields of the shared struct,
 * so a failure in one file leaves the figures from the others intact. The parsers do no reading
 * themselves; they rest on small helpers that cut text into lines or words as views, without
 * copying, so the text must stay alive while those views are in use.
 */
#include "base/proc_stats.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.hpp"
#include "utils/utils.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"

namespace proc_stats {

namespace {

constexpr std::string_view LOG_TARGET = "proc_stats";
// utime and stime are parts 11 and 12 after the command name (fields 14 and 15).
constexpr std::size_t UTIME_PART = 11;
constexpr std::size_t STIME_PART = 12;

// Proc files report a size of 0, so they are read to the end. Bytes are kept as
// they are: a command name that is not UTF-8 must not cost the whole sample.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string content;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n == 0) return content;
        // A signal can interrupt read() before it delivers anything, so EINTR is retried. On
        // another error the part already read is dropped, so that no cut-off text reaches a
        // parser.
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        content.append(buffer.data(), static_cast<std::size_t>(n));
    }
}


// `at` keeps where the current character began, because next_code_point() moves `pos` past it.
// `word_start` is npos between words, so a run of blanks gives no empty part: " S  1 " yields "S"
// and "1". A word that reaches the end of the text has no blank to close it and is added after the
// loop.
std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    std::size_t word_start = std::string_view::npos;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const char32_t cp = utils::next_code_point(text, pos);
        if (utils::is_unicode_whitespace(cp)) {
            if (word_start != std::string_view::npos) parts.push_back(text.substr(word_start, at - word_start));
            word_start = std::string_view::npos;
        } else if (word_start == std::string_view::npos) {
            word_start = at;
        }
    }
    if (word_start != std::string_view::npos) parts.push_back(text.substr(word_start));
    return parts;
}

// Calls `fn` for every line, without its line feed and a trailing carriage return.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    // A last line without a line feed is still passed on, while a final line feed adds no extra
    // empty line: "a\n\nb\n" gives "a", "" and "b". There is no early stop; a return inside `fn`
    // ends the work for that line alone.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        fn(line);
    }
}

}  // namespace

void parse_stat(std::string_view text, long clock_ticks, ProcStats& stats) {
    stats.utime = stats.stime = 0;
    stats.cpu_user = stats.cpu_system = 0;
    const std::size_t paren = text.rfind(')');
    if (paren == std::string_view::npos) return;
    const auto parts = split_whitespace(text.substr(paren + 1));
    // Part 0 is field 3, the first one after the name, so reading part 12 needs at least 13 parts.
    // Checking the higher index covers utime too.
    if (parts.size() <= STIME_PART) {
        logging::warn(LOG_TARGET, "/proc/self/stat has too few fields: {}", parts.size());
        return;
    }
    const auto utime = utils::parse_u64_decimal(parts[UTIME_PART]);
    const auto stime = utils::parse_u64_decimal(parts[STIME_PART]);
    // Both numbers must parse before either is stored, so the four fields are set together or all
    // stay 0.
    if (!utime || !stime) return;
    const long ticks = clock_ticks > 0 ? clock_ticks : FALLBACK_CLOCK_TICKS;
    stats.utime = *utime;
    stats.stime = *stime;
    // Converted before dividing, since integer division would lose the fraction: 250 ticks at 100
    // per second are 2.5 seconds.
    stats.cpu_user = static_cast<double>(*utime) / static_cast<double>(ticks);
    stats.cpu_system = static_cast<double>(*stime) / static_cast<double>(ticks);
}

void parse_io(std::string_view text, ProcStats& stats) {
    const std::array<std::pair<std::string_view, std::uint64_t ProcStats::*>, 7> counters = {{
        {"rchar", &ProcStats::rchar},
        {"wchar", &ProcStats::wchar},
        {"syscr", &ProcStats::syscr},
        {"syscw", &ProcStats::syscw},
        {"read_bytes", &ProcStats::read_bytes},
        {"write_bytes", &ProcStats::write_bytes},
        {"cancelled_write_bytes", &ProcStats::cancelled_write_bytes},
    }};
    for_each_line(text, [&](std::string_view line) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        const auto key = utils::trim_unicode_whitespace(line.substr(0, colon));
        const auto value = utils::parse_u64_decimal(utils::trim_unicode_whitespace(line.substr(colon + 1)));
        if (!value) return;
        for (const auto& [name, field] : counters) {
            // The whole key is compared, so a "cancelled_write_bytes" line does not also land in
            // write_bytes.
            if (key == name) stats.*field = *value;
        }
    });
}

void parse_status(std::string_view text, ProcStats& stats) {
    stats.vmhwm = parse_status_kb(text, "VmHWM:");
    stats.vmrss = parse_status_kb(text, "VmRSS:");
    // Saturates rather than wraps on a nonsensical figure.
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // max / 1024 is 2^54 - 1, the largest kB figure whose product still fits in 64 bits. An
    // ordinary 2048 kB becomes 2097152 bytes.
    stats.mem_peak = stats.vmhwm > max / 1024 ? max : stats.vmhwm * 1024;
}

std::uint64_t parse_status_kb(std::string_view text, std::string_view key) {
    std::optional<std::uint64_t> found;
    for_each_line(text, [&](std::string_view line) {
        // `found` is set only by a number that parsed, so a matching line with a bad value does
        // not end the search.
        if (found || !line.starts_with(key)) return;
        auto rest = utils::trim_unicode_whitespace(line.substr(key.size()));
        while (rest.ends_with("kB")) rest.remove_suffix(2);
        // For "VmRSS:  1234 kB" the text left once the unit is gone is "1234 ", hence the second
        // trim before parsing.
        found = utils::parse_u64_decimal(utils::trim_unicode_whitespace(rest));
    });
    return found.value_or(0);
}

ProcStats ProcStats::collect() {
    return collect_from("/proc/self");
}

ProcStats ProcStats::collect_from(const std::filesystem::path& self_dir) {
    ProcStats stats;
    if (const auto stat = read_file(self_dir / "stat")) parse_stat(*stat, ::sysconf(_SC_CLK_TCK), stats);

    if (const auto io = read_file(self_dir / "io")) {
        parse_io(*io, stats);
    } else {
        logging::warn(LOG_TARGET, "Cannot read /proc/self/io — I/O stats will be zero");
    }

    if (const auto status = read_file(self_dir / "status")) {
        parse_status(*status, stats);
    } else {
        logging::warn(LOG_TARGET, "Cannot read /proc/self/status — mem_peak will be zero");
    }
    return stats;
}

}  // namespace proc_stats
