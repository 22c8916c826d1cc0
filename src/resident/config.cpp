/*
 * Builds up the daemon's settings and measures the memory it may use. The setters and the RAM
 * adjustment work on a value that is being given up: they change it in place and move it out, so
 * calls chain and the old object must not be read afterwards. The adjustment takes its figure from
 * the memory readers, which combine an override, the cgroup limits and the host's total. Figures
 * are in kB, and 0 stands for unknown.
 */
#include "resident/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/environment.hpp"
#include "base/logging.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"
#include "utils/utils.hpp"

namespace resident::config {

namespace {

constexpr std::string_view TARGET = "resident::config";
constexpr std::uint64_t UNLIMITED = std::numeric_limits<std::uint64_t>::max();
// At or above this a cgroup v1 limit means "no limit" (the page-aligned maximum).
constexpr std::uint64_t CGROUP_V1_UNLIMITED = 9223372036854771712ULL;

// One read of at most `limit` bytes; empty when the file cannot be opened or read.
std::string read_head(const std::filesystem::path& path, std::size_t limit) {
    const utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    std::string buf(limit, '\0');
    ssize_t got = 0;
    do {
        got = ::read(fd.get(), buf.data(), buf.size());
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return {};
    buf.resize(static_cast<std::size_t>(got));
    return buf;
}

// A cgroup v2 file without a limit holds the word "max", which is no number and so gives nothing,
// just like a missing file.
std::optional<std::uint64_t> read_cgroup_value(const std::filesystem::path& path) {
    const std::string head = read_head(path, 64);
    if (head.empty() || !utils::is_valid_utf8(head)) return std::nullopt;
    return utils::parse_u64_decimal(utils::trim_unicode_whitespace(head));
}

// An override of 18014398509481984 MB times 1024 is exactly 2^64, which would wrap to 0 and read
// as unknown; it becomes UNLIMITED instead.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? UNLIMITED : out;
}

}  // namespace

ResidentConfig ResidentConfig::with_resident_dir(std::filesystem::path dir) && {
    resident_dir = std::move(dir);
    return std::move(*this);
}

ResidentConfig ResidentConfig::with_sensor_socket(std::filesystem::path socket) && {
    sensor_socket = std::move(socket);
    return std::move(*this);
}

ResidentConfig ResidentConfig::with_avdb(std::filesystem::path path) && {
    avdb = std::move(path);
    return std::move(*this);
}

ResidentConfig ResidentConfig::apply_ram_aware_defaults() && {
    return std::move(*this).apply_ram_aware_defaults(effective_memory_kb());
}

ResidentConfig ResidentConfig::apply_ram_aware_defaults(std::uint64_t effective_kb) && {
    // Without this an unknown 0 would fall below MEDIUM_TIER_KB and be tuned as a small host.
    if (effective_kb == 0) return std::move(*this);
    if (effective_kb < MEDIUM_TIER_KB) {
        // Being equal to the default is the one sign that a setting was left alone, so a 500 that
        // was set on purpose is lowered to 300 too.
        if (session_cap == DEFAULT_SESSION_CAP) session_cap = SMALL_TIER_SESSION_CAP;
        if (stay_alive == DEFAULT_STAY_ALIVE_SECS) stay_alive = SMALL_TIER_STAY_ALIVE_SECS;
        logging::info(TARGET, "RAM-aware defaults: {}MB RAM (small tier) \u2192 session_cap={}, stay_alive={}s",
                      effective_kb / 1024, session_cap, stay_alive);
    } else {
        logging::info(TARGET,
                      "RAM-aware defaults: {}MB RAM (medium tier) \u2192 session_cap={}, stay_alive={}s (defaults)",
                      effective_kb / 1024, session_cap, stay_alive);
    }
    return std::move(*this);
}

std::uint64_t effective_memory_kb() {
    return effective_memory_kb(MemorySources{});
}

std::uint64_t effective_memory_kb(const MemorySources& sources) {
    if (sources.override_mb) {
        // A huge override means "as much as there is", not a wrapped small number.
        if (const auto mb = utils::parse_u64_decimal(*sources.override_mb)) return saturating_mul(*mb, 1024);
    }
    std::uint64_t limit = UNLIMITED;
    if (const auto v2 = read_cgroup_value(sources.cgroup_v2_max)) limit = *v2 / 1024;
    // Both cgroup versions are consulted and the lower limit wins. With v2 at "max", v1 at
    // 1073741824 bytes and 8 GiB of RAM, the result is 1048576 kB.
    if (const auto v1 = read_cgroup_value(sources.cgroup_v1_limit)) {
        if (*v1 < CGROUP_V1_UNLIMITED && *v1 / 1024 < limit) limit = *v1 / 1024;
    }
    const std::uint64_t total = detect_total_ram_kb(sources.meminfo);
    // An unknown total of 0 must not win the comparison, or it would hide a cgroup limit that was
    // found.
    if (total != 0 && total < limit) limit = total;
    return limit == UNLIMITED ? 0 : limit;
}

std::uint64_t detect_total_ram_kb() {
    return detect_total_ram_kb(MemorySources{}.meminfo);
}

std::uint64_t detect_total_ram_kb(const std::filesystem::path& meminfo) {
    // The kernel puts MemTotal on the first line, so a short head is enough.
    const std::string head = read_head(meminfo, 256);
    constexpr std::string_view KEY = "MemTotal:";
    if (head.size() < KEY.size()) return 0;
    const auto at = head.find(KEY);
    if (at == std::string::npos) return 0;
    std::size_t pos = at + KEY.size();
    while (pos < head.size() && !utils::is_ascii_digit(head[pos])) ++pos;
    std::uint64_t value = 0;
    // "MemTotal:       16384256 kB" gives 16384256: the blanks were skipped above and the first
    // non-digit ends the number. A value beyond 64 bits counts as unknown.
    for (; pos < head.size() && utils::is_ascii_digit(head[pos]); ++pos) {
        const auto digit = static_cast<std::uint64_t>(head[pos] - '0');
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, digit, &value)) return 0;
    }
    return value;
}

std::string_view tier_name(std::uint64_t effective_kb) {
    if (effective_kb < MEDIUM_TIER_KB) return "small";
    if (effective_kb < LARGE_TIER_KB) return "medium";
    return "large";
}

}  // namespace resident::config
