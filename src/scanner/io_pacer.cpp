/*
 * Maps scan roots to rotating whole disks, then pauses the scan thread while the busiest of those
 * disks is overloaded. for_scan resolves each root through sysfs and the disk statistics and
 * collects the device ids; pace compares two successive readings of their busy counters to get a
 * utilisation. The reading held in last_sample links one call to the next, so the first reading
 * can only set a baseline. Pausing ends at a lower level than it starts at, and is limited both
 * per episode and as a share of the pacer's lifetime. Failure to read or resolve something means
 * less pacing, not a failed scan.
 */
#include "scanner/io_pacer.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/environment.hpp"
#include "base/logging.hpp"
#include "utils/clock.hpp"
#include "utils/stop.hpp"
#include "utils/utils.hpp"
#include "utils/text.hpp"

namespace scanner::io_pacer {
namespace {

constexpr std::string_view TARGET = "scanner::io_pacer";
namespace fs = std::filesystem;


// Reads to the end of the stream instead of asking for a size, since files under /proc commonly
// report a size of zero. Text that is not valid UTF-8 is refused because split_whitespace decodes
// code points from it.
std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !utils::is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
}

// Fields separated by runs of white space (the text is valid UTF-8).
std::vector<std::string_view> split_whitespace(std::string_view line) {
    // The fields are views into `line`, so they must not outlive the text that the caller holds.
    std::vector<std::string_view> fields;
    // The start of the field being read, NO_FIELD between fields (not an optional: GCC 12
    // at -O1 takes its value for uninitialized).
    constexpr std::size_t NO_FIELD = std::string_view::npos;
    std::size_t pos = 0;
    std::size_t start = NO_FIELD;
    while (pos < line.size()) {
        // next_code_point advances `pos`, so the position is saved first: a field ends where the
        // separator begins, not after it.
        const std::size_t at = pos;
        const char32_t cp = utils::next_code_point(line, pos);
        if (utils::is_unicode_whitespace(cp)) {
            if (start != NO_FIELD) fields.push_back(line.substr(start, at - start));
            start = NO_FIELD;
        } else if (start == NO_FIELD) {
            start = at;
        }
    }
    // A line that ends without white space still has its last field open here.
    if (start != NO_FIELD) fields.push_back(line.substr(start));
    return fields;
}

// The last component of a link target; empty for "", "/", "." or "..".
std::string last_component(const fs::path& p) {
    // Trailing slashes are dropped first because the filename of a path such as "block/sda/" is
    // empty.
    std::string text = p.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const std::string name = fs::path(text).filename().string();
    if (name == "." || name == ".." || name == "/") return {};
    return name;
}

// Keeps NaN out of the comparisons in pace: NaN is never below the threshold, so it would
// otherwise count as a busy disk.
double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

using utils::to_seconds;

// The whole-disk id behind `root`, when that disk is rotational and listed in the
// disk statistics.
std::optional<std::string> resolve_root(const fs::path& root, const fs::path& sysfs,
                                        const fs::path& diskstats) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return std::nullopt;
    std::string id = fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));

    // The entry under dev/block is a symbolic link named after the device number, and its target
    // path ends in the kernel's name for the device.
    const fs::path link = sysfs / "dev" / "block" / id;
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    if (ec) return std::nullopt;

    std::string disk;
    // Busy time is watched per whole disk, so a partition is replaced by its parent. With a target
    // ending in "block/sda/sda1" the disk is "sda", and an id of 8:1 becomes the 8:0 read from
    // that disk's "dev" file. Two partitions of one disk thus give the same id, which for_scan
    // then keeps once.
    if (!fs::exists(link / "partition", ec)) {
        disk = last_component(target);
    } else {
        std::string t = target.string();
        while (t.size() > 1 && t.back() == '/') t.pop_back();
        disk = last_component(fs::path(t).parent_path());
        if (disk.empty() || !utils::is_valid_utf8(disk)) return std::nullopt;
        const auto dev = read_text(sysfs / "block" / disk / "dev");
        if (!dev) return std::nullopt;
        id = std::string(utils::trim_unicode_whitespace(*dev));
        if (id.empty()) return std::nullopt;
    }
    if (disk.empty() || !utils::is_valid_utf8(disk)) return std::nullopt;

    const auto rotational = read_text(sysfs / "block" / disk / "queue" / "rotational");
    // The kernel ends the value with a newline, so it is trimmed before the comparison.
    if (!rotational || utils::trim_unicode_whitespace(*rotational) != "1") return std::nullopt;

    // A trial reading: a disk without a parsable busy counter could never yield a utilisation, so
    // it is not watched at all.
    const auto counts = read_io_ticks_ms(diskstats, {id});
    if (!counts || counts->empty() || !counts->front()) return std::nullopt;
    return id;
}

void apply_interval_override(IoPacer& pacer, const std::optional<std::string>& raw) {
    if (!raw || !utils::is_valid_utf8(*raw)) return;
    const std::string_view text(*raw);
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return;
    const auto sample = utils::parse_u64_decimal(utils::trim_unicode_whitespace(text.substr(0, comma)));
    const auto poll = utils::parse_u64_decimal(utils::trim_unicode_whitespace(text.substr(comma + 1)));
    // Both numbers must parse before either is stored, so a half-valid setting leaves both
    // intervals at their defaults.
    if (!sample || !poll) return;
    // Values beyond what the clock can hold are clamped rather than wrapped.
    constexpr auto max_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count());
    pacer.sample_interval =
        std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*sample, max_ms)));
    // The poll interval is at least 1 ms, as a zero would make the pause loop in pace spin without
    // sleeping. A sample interval of zero is accepted and lets each pace call take a sample.
    pacer.poll_interval = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::max<std::uint64_t>(std::min(*poll, max_ms), 1)));
}

}  // namespace

std::optional<IoPacingMode> parse_io_pacing_mode(std::string_view text) {
    const std::string folded = utils::to_ascii_lowercase(utils::trim_unicode_whitespace(text));
    if (folded == "auto") return IoPacingMode::Auto;
    if (folded == "off") return IoPacingMode::Off;
    return std::nullopt;
}

double sanitize_threshold(double threshold) {
    // Tested before the clamp, so infinity gives the default of 85 and not 100, and NaN cannot
    // pass through. Finite values are clamped: 5 becomes 10 and 150 becomes 100.
    if (!std::isfinite(threshold)) return DEFAULT_THRESHOLD;
    return std::clamp(threshold, 10.0, 100.0);
}

std::optional<Counts> read_io_ticks_ms(const fs::path& diskstats_path,
                                       const std::vector<std::string>& device_ids) {
    const auto text = read_text(diskstats_path);
    if (!text) return std::nullopt;
    // Entries start out empty, so a device that has no line in the file stays distinguishable from
    // one with a busy time of zero.
    Counts counts(device_ids.size());
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto fields = split_whitespace(line);
        // Shorter lines have no 13th field; this check is what makes the access to fields[12]
        // valid.
        if (fields.size() < 13) continue;
        const std::string id = fmt::format("{}:{}", fields[0], fields[1]);
        const auto it = std::find(device_ids.begin(), device_ids.end(), id);
        if (it == device_ids.end()) continue;
        counts[static_cast<std::size_t>(it - device_ids.begin())] = utils::parse_u64_decimal(fields[12]);
    }
    return counts;
}

// Unset variables leave the default paths in place. The interval text is copied unparsed, and
// for_scan interprets it later.
PacerEnv PacerEnv::from(const environment::Snapshot& env) {
    PacerEnv out;
    if (const auto& sysfs = env.get(environment::Var::MalvexSysfsRoot)) out.sysfs_root = *sysfs;
    if (const auto& stats = env.get(environment::Var::MalvexDiskstatsPath)) out.diskstats_path = *stats;
    out.intervals_ms = env.get(environment::Var::MalvexIoPaceIntervalsMs);
    return out;
}

IoPacer IoPacer::unarmed(Hooks hooks) {
    IoPacer pacer;
    pacer.hooks = std::move(hooks);
    // The hooks must be in place first, since clock_now reads the time through them and the budget
    // later compares against the same clock.
    pacer.started = pacer.clock_now();
    return pacer;
}

IoPacer IoPacer::for_scan(const std::vector<fs::path>& roots, bool off, double threshold,
                          const PacerEnv& env, Hooks hooks) {
    if (off) {
        logging::debug(TARGET, "io_pacer: disabled by config (io_pacing=off)");
        return unarmed(std::move(hooks));
    }
    const fs::path& sysfs = env.sysfs_root;
    const fs::path& diskstats = env.diskstats_path;

    std::vector<std::string> devices;
    for (const auto& root : roots) {
        const auto id = resolve_root(root, sysfs, diskstats);
        if (!id) {
            logging::debug(TARGET,
                           "io_pacer: no rotational device resolved for {} (disk gate off for "
                           "this root)",
                           utils::quoted(root.string()));
            // One unresolved root does not disarm the others; only an empty device list does.
            continue;
        }
        if (std::find(devices.begin(), devices.end(), *id) == devices.end()) {
            devices.push_back(*id);
        }
    }

    IoPacer pacer;
    pacer.threshold = sanitize_threshold(threshold);
    if (devices.empty()) {
        logging::debug(TARGET, "io_pacer: disabled (no rotational scan-root device resolved)");
    } else {
        std::string joined;
        for (const auto& d : devices) {
            if (!joined.empty()) joined += ", ";
            joined += d;
        }
        logging::info(TARGET, "io_pacer: armed on device(s) {} at {:.0f}% util threshold", joined,
                      pacer.threshold);
    }
    pacer.devices = std::move(devices);
    pacer.diskstats_path = diskstats;
    pacer.hooks = std::move(hooks);
    pacer.started = pacer.clock_now();
    // Runs last so that the parsed values replace the member defaults. It also applies to a pacer
    // without devices, where it has no effect on pace.
    apply_interval_override(pacer, env.intervals_ms);
    return pacer;
}

Clock::time_point IoPacer::clock_now() const {
    return hooks.now ? hooks.now() : Clock::now();
}

void IoPacer::sleep_for(Clock::duration d) const {
    if (hooks.sleep) {
        hooks.sleep(d);
    } else {
        (void)utils::stop::wait_for(std::chrono::ceil<std::chrono::milliseconds>(d));
    }
}

// Resuming below the pausing level prevents rapid switching around one value. A threshold of 85
// resumes below 75; a threshold of 12 resumes below 6, because the half takes over under 20 and
// keeps the level positive.
double IoPacer::resume_level() const { return std::max(threshold / 2.0, threshold - 10.0); }

// A pause may run only while the paused time stays strictly below the allowed share
// of the time since the pacer was built.
bool IoPacer::budget_allows(Clock::time_point now, Clock::duration extra) const {
    const Clock::duration since_start = std::max(now - started, Clock::duration::zero());
    // With a share of 0.5, a first pause starting 10 s after the pacer may go on at 16 s (6 < 8)
    // but not at 20 s (10 < 10 fails). At time zero nothing is allowed.
    return to_seconds(paused_total + extra) < max_pause_fraction * to_seconds(since_start);
}

std::optional<double> IoPacer::sample_util(Clock::time_point now) {
    auto counts = read_io_ticks_ms(diskstats_path, devices);
    if (!counts) {
        // Dropping the old reading makes the next successful one a new baseline, so no utilisation
        // is computed across the gap.
        last_sample.reset();
        return std::nullopt;
    }
    // The new reading is stored before the early returns below, so each call measures from the
    // call before it.
    auto previous = std::exchange(last_sample, std::make_pair(now, std::move(*counts)));
    if (!previous) return std::nullopt;

    const Clock::duration elapsed = std::max(now - previous->first, Clock::duration::zero());
    // Avoids a division by zero when the clock has not moved.
    if (elapsed == Clock::duration::zero()) return 0.0;
    const double elapsed_secs = to_seconds(elapsed);
    const Counts& before = previous->second;
    const Counts& after = last_sample->second;
    double highest = 0.0;
    for (std::size_t i = 0; i < std::min(before.size(), after.size()); ++i) {
        if (!before[i] || !after[i]) continue;
        double util = 0.0;
        // A counter that went backwards, for instance after a reset, counts as idle; the unsigned
        // subtraction would otherwise wrap to a huge value.
        if (*after[i] >= *before[i]) {
            // Milliseconds per second divided by 10 give percent: 4500 ms busy within 5 s is 900
            // ms per second, or 90%.
            util = std::min(static_cast<double>(*after[i] - *before[i]) / elapsed_secs / 10.0,
                            100.0);
        }
        highest = std::max(highest, util);
    }
    return highest;
}

void IoPacer::pace() {
    if (devices.empty()) return;
    Clock::time_point now = clock_now();
    // Samples taken during a pause also move last_sample, so the interval runs from the last poll,
    // not from the last call.
    if (last_sample && now - last_sample->first < sample_interval) return;

    const auto first = sample_util(now);
    if (!first) return;
    const double util = finite_or_zero(*first);

    if (!paused) {
        if (util < threshold) return;
    } else if (util < resume_level()) {
        paused = false;
        return;
    }
    if (!budget_allows(now, Clock::duration::zero())) {
        paused = false;
        return;
    }

    paused = true;
    ++pause_count;
    const Clock::time_point episode_start = now;
    logging::debug(TARGET, "io_pacer: pausing scan (device util {:.0f}% >= {:.0f}%)", util,
                   threshold);
    for (;;) {
        sleep_for(poll_interval);
        now = clock_now();
        // A scan told to stop does not wait out the disk.
        if (utils::stop::requested()) break;
        // Checked between sleeps, so an episode can overrun max_pause by up to about one poll
        // interval.
        const Clock::duration episode = std::max(now - episode_start, Clock::duration::zero());
        if (episode >= max_pause) break;
        // Measures only the time since the previous poll, so the disk's current load decides and
        // not the average over the episode.
        const auto sample = sample_util(now);
        if (!sample) break;
        if (finite_or_zero(*sample) < resume_level()) break;
        // The running episode is passed separately because paused_total grows only once the
        // episode has ended.
        if (!budget_allows(now, episode)) break;
    }
    paused = false;
    const Clock::duration episode = std::max(now - episode_start, Clock::duration::zero());
    paused_total += episode;
    logging::debug(TARGET, "io_pacer: resuming scan after {:.1f}s pause", to_seconds(episode));
}

}  // namespace scanner::io_pacer
