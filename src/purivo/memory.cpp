/*
 * Works out how many more bytes the process can take, as the smallest of up to three figures: the
 * address-space limit less what is used, the cgroup limit less what is used, and available memory
 * plus free swap. headroom_bytes gathers the limits and raw texts from the system, and
 * headroom_from does the arithmetic on them without touching the system. A limit that cannot be
 * read or parsed drops out instead of counting as no room.
 */
#include "purivo/memory.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string>

#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace purivo::memory {

namespace {

// Reads the leading digits and ignores what follows, so "  2048 kB" gives 2048 and a whole statm
// line gives its first field. Text without a leading digit, or a number too large for 64 bits,
// gives none.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

// A "Name:   123 kB" line of /proc/meminfo, in bytes.
std::optional<std::uint64_t> meminfo_bytes(std::string_view meminfo, std::string_view name) {
    for (std::size_t at = 0; at < meminfo.size();) {
        const std::size_t end = std::min(meminfo.find('\n', at), meminfo.size());
        const std::string_view line = meminfo.substr(at, end - at);
        at = end + 1;
        // The colon must follow directly, so that a name does not match a longer one beginning
        // with it.
        if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
        if (auto kb = parse_number(line.substr(name.size() + 1))) return *kb * 1024;
        return std::nullopt;
    }
    return std::nullopt;
}

// An unreadable file becomes empty text, which the parsers above turn into none.
std::string read_or_empty(const std::filesystem::path& path) {
    auto text = utils::read_file(path);
    return text ? std::move(*text) : std::string();
}

// The process's own cgroup v2 directory, from "0::/path" in /proc/self/cgroup.
std::filesystem::path own_cgroup() {
    const std::string text = read_or_empty("/proc/self/cgroup");
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = std::string_view(text).substr(at, end - at);
        at = end + 1;
        // The leading slash is dropped because joining an absolute path would replace
        // "/sys/fs/cgroup" altogether: "0::/a/b" gives "/sys/fs/cgroup/a/b".
        if (line.starts_with("0::")) return std::filesystem::path("/sys/fs/cgroup") / std::string(line.substr(3)).erase(0, 1);
    }
    return "/sys/fs/cgroup";
}

}  // namespace

std::optional<std::uint64_t> headroom_from(std::optional<std::uint64_t> address_limit, std::uint64_t address_used,
                                           std::string_view cgroup_max, std::string_view cgroup_current,
                                           std::string_view meminfo) {
    std::optional<std::uint64_t> least;
    const auto consider = [&](std::uint64_t value) { least = least ? std::min(*least, value) : value; };
    // Use above the limit counts as no room; the unsigned subtraction would otherwise wrap round
    // to a huge value.
    if (address_limit) consider(*address_limit > address_used ? *address_limit - address_used : 0);
    // "max" (no limit) does not parse, which is what it means.
    if (const auto max = parse_number(cgroup_max)) {
        const std::uint64_t current = parse_number(cgroup_current).value_or(0);
        consider(*max > current ? *max - current : 0);
    }
    // Swap still takes allocations that memory alone would refuse.
    if (const auto available = meminfo_bytes(meminfo, "MemAvailable"))
        consider(*available + meminfo_bytes(meminfo, "SwapFree").value_or(0));
    return least;
}

std::optional<std::uint64_t> headroom_bytes() {
    std::optional<std::uint64_t> limit;
    std::uint64_t used = 0;
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        limit = static_cast<std::uint64_t>(rl.rlim_cur);
        // The first field of statm is the address space in pages.
        if (auto pages = parse_number(read_or_empty("/proc/self/statm")))
            used = *pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    }
    const std::filesystem::path cgroup = own_cgroup();
    return headroom_from(limit, used, read_or_empty(cgroup / "memory.max"), read_or_empty(cgroup / "memory.current"),
                         read_or_empty("/proc/meminfo"));
}

}  // namespace purivo::memory
