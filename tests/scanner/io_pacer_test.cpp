/*
 * Exercises a pacer that samples disk busy time and holds up the caller of pace() while a
 * rotational disk under the scan roots is saturated. The setup tests build a small sysfs tree and
 * statistics file and check which devices for_scan picks, and with what settings. The pacing tests
 * skip that discovery: they set the device and path by hand, move a fake clock and rewrite the
 * busy counter. Since pace() returns only after a pause has ended, changes during a pause are made
 * from the sleep hook. A first sample serves only as a baseline, so a pause needs at least two.
 */
#include "scanner/io_pacer.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/environment.hpp"

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/stop.hpp"
#include "utils/text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using scanner::io_pacer::Clock;
using scanner::io_pacer::Counts;
using scanner::io_pacer::Hooks;
using scanner::io_pacer::IoPacer;
using scanner::io_pacer::IoPacingMode;
using scanner::io_pacer::PacerEnv;

// One disk-statistics line whose 13th field is `busy`.
std::string stats_line(const std::string& major, const std::string& minor, const std::string& name,
                       const std::string& busy) {
    // The uneven blanks mean a reader has to split on runs of whitespace. After major, minor and
    // name come nine numbers, which puts the busy time in field 13.
    return fmt::format("   {}       {} {} 10 0 20 30 40 0 50 60 0 {} 70 0 0 0 0\n", major, minor,
                       name, busy);
}

std::string device_id_of(const fs::path& p) {
    // Zero-filled so that a failed stat, which is reported but doesn't stop the helper, gives 0:0
    // and not an id made from uninitialised memory.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
}

// A clock that only moves when told to; sleeping advances it and runs a step of the
// test's script, so pause episodes run instantly.
struct FakeClock {
    Clock::time_point now{};
    // Holds one entry per sleep, so its size is the number of polls made while paused.
    std::vector<Clock::duration> sleeps;
    std::function<void()> on_sleep;

    // Both hooks hold the address of this clock. It must outlive the pacer that uses them and must
    // not be moved or copied in the meantime.
    Hooks hooks() {
        return Hooks{.now = [this] { return now; },
                     .sleep =
                         [this](Clock::duration d) {
                             // The time moves before the script runs, so on_sleep sees the clock
                             // as it stands after the sleep.
                             sleeps.push_back(d);
                             now += d;
                             // Calling an empty std::function throws, so tests without a script
                             // depend on this check.
                             if (on_sleep) on_sleep();
                         }};
    }
};

// A fake sysfs tree and disk-statistics file, with the scan root inside the temp dir
// so its real device number is the one the tree describes.
struct FakeSystem {
    // Must stay the first member, because the paths below are initialised from it in declaration
    // order.
    support::TempDir dir;
    fs::path sysfs = dir.path() / "sys";
    fs::path stats = dir.path() / "diskstats";
    fs::path root = dir.path() / "root";
    std::string root_id;

    FakeSystem() {
        fs::create_directories(sysfs / "dev" / "block");
        fs::create_directories(root);
        // The root has to exist before stat can give its device number, which later names the link
        // under dev/block.
        root_id = device_id_of(root);
    }

    // The root's device is partition `part` of disk `disk`, whose own id is `disk_id`.
    void as_partition(const std::string& disk, const std::string& part, const std::string& disk_id,
                      const std::string& rotational) {
        // The link for the root's device leads to the partition's directory, whose parent carries
        // the disk's name. In this tree the disk's id and rotational flag are found only under
        // block/<disk>, so that name is the way from one to the other.
        const fs::path dev_dir = sysfs / "devices" / "pci0" / disk / part;
        fs::create_directories(dev_dir);
        support::write_file(dev_dir / "partition", "1\n");
        fs::create_directory_symlink(dev_dir, sysfs / "dev" / "block" / root_id);
        fs::create_directories(sysfs / "block" / disk / "queue");
        support::write_file(sysfs / "block" / disk / "dev", disk_id + "\n");
        support::write_file(sysfs / "block" / disk / "queue" / "rotational", rotational);
    }

    // The root's device is the whole disk `disk`.
    void as_whole_disk(const std::string& disk, const std::string& rotational) {
        // There is no partition file here and no dev file under block/<disk>, so the id to watch
        // is the root's own device id.
        const fs::path dev_dir = sysfs / "devices" / "pci0" / disk;
        fs::create_directories(dev_dir);
        fs::create_directory_symlink(dev_dir, sysfs / "dev" / "block" / root_id);
        fs::create_directories(sysfs / "block" / disk / "queue");
        support::write_file(sysfs / "block" / disk / "queue" / "rotational", rotational);
    }

    void write_stats_for(const std::string& id, const std::string& name, std::uint64_t busy) {
        // Splits an id such as 8:16 into major 8 and minor 16. Each call replaces the file, so it
        // lists a single device.
        const auto colon = id.find(':');
        support::write_file(stats, stats_line(id.substr(0, colon), id.substr(colon + 1), name,
                                              std::to_string(busy)));
    }
};

TEST(IoPacerModeTest, ParsesModeAndSanitisesThreshold) {
    // Letter case and surrounding whitespace don't matter, but the rest must be exactly off or
    // auto. Other text, including an empty string, gives nullopt and not a default mode.
    const struct {
        std::string text;
        std::optional<IoPacingMode> want;
    } modes[] = {
        {" OFF ", IoPacingMode::Off}, {"Auto", IoPacingMode::Auto}, {"\tAUTO\n", IoPacingMode::Auto},
        {"Off", IoPacingMode::Off},   {"", std::nullopt},           {"on", std::nullopt},
        {"none", std::nullopt},       {"1", std::nullopt},          {"auto off", std::nullopt},
    };
    for (const auto& c : modes) {
        SCOPED_TRACE(utils::quoted(c.text));
        EXPECT_EQ(scanner::io_pacer::parse_io_pacing_mode(c.text), c.want);
    }

    const double inf = std::numeric_limits<double>::infinity();
    // Finite values are clamped to 10 through 100, so 5 becomes 10 and 250 becomes 100. Infinities
    // and NaN give the default 85 instead, so positive infinity does not end up as 100.
    const struct {
        double in;
        double want;
    } thresholds[] = {
        {85.0, 85.0}, {5.0, 10.0},  {250.0, 100.0}, {10.0, 10.0}, {100.0, 100.0},
        {-3.0, 10.0}, {inf, 85.0},  {-inf, 85.0},   {std::nan(""), 85.0},
    };
    for (const auto& c : thresholds) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(scanner::io_pacer::sanitize_threshold(c.in), c.want);
    }
}

TEST(IoPacerReadTest, ReadsBusyTimesOfListedDevices) {
    support::TempDir dir;
    const fs::path stats = dir.path() / "diskstats";
    // The order of the ids fixes the order of the results: the first count belongs to 8:0 and the
    // second to 8:16.
    const std::vector<std::string> ids = {"8:0", "8:16"};
    // The short line stops at field 12 and leaves its device without a count. 18446744073709551616
    // is one more than 64 bits can hold, so it gives no count, while the value just below it is
    // accepted. When a device is listed twice the last line wins, even if its value is unreadable
    // and wipes out a good one.
    const struct {
        const char* name;
        std::string text;
        Counts want;
    } cases[] = {
        {"both present, CRLF line ends",
         "8 0 sda 1 2 3 4 5 6 7 8 9 123\r\n" + stats_line("8", "16", "sdb", "+7"),
         {123, 7}},
        {"short line skipped", "8 0 sda 1 2 3 4 5 6 7 8 9\n" + stats_line("8", "16", "sdb", "5"),
         {std::nullopt, 5}},
        {"lone sign and overflow give nothing",
         stats_line("8", "0", "sda", "+") + stats_line("8", "16", "sdb", "18446744073709551616"),
         {std::nullopt, std::nullopt}},
        {"later line overwrites", stats_line("8", "0", "sda", "1") + stats_line("8", "0", "sda", "x1"),
         {std::nullopt, std::nullopt}},
        {"later valid line overwrites", stats_line("8", "0", "sda", "1") + stats_line("8", "0", "sda", "2"),
         {2, std::nullopt}},
        {"largest value", stats_line("8", "16", "sdb", "18446744073709551615"),
         {std::nullopt, std::numeric_limits<std::uint64_t>::max()}},
        {"other devices ignored", stats_line("8", "1", "sda1", "9"), {std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::write_file(stats, c.text);
        const auto got = scanner::io_pacer::read_io_ticks_ms(stats, ids);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.want);
    }
    // A file that can't be opened gives no result at all, unlike a readable file in which a device
    // has no count. The byte 0xff below, which is not valid UTF-8, has the same effect as a
    // missing file.
    EXPECT_FALSE(scanner::io_pacer::read_io_ticks_ms(dir.path() / "missing", ids).has_value());
    support::write_file(stats, "8 0 \xff\n");
    EXPECT_FALSE(scanner::io_pacer::read_io_ticks_ms(stats, ids).has_value());
}

TEST(IoPacerSetupTest, WatchesRotationalWholeDisks) {
    // NoLink leaves dev/block without an entry for the root's device, so there is nothing from
    // which to resolve a disk.
    enum class Layout { Partition, WholeDisk, NoLink };
    const struct {
        const char* name;
        Layout layout;
        std::string rotational;
        bool in_stats;
        bool armed;
    } cases[] = {
        {"partition of a rotational disk", Layout::Partition, "1\n", true, true},
        {"rotational whole disk", Layout::WholeDisk, " 1 ", true, true},
        {"non-rotational disk", Layout::WholeDisk, "0\n", true, false},
        {"other rotational text", Layout::Partition, "11", true, false},
        {"missing from disk statistics", Layout::WholeDisk, "1", false, false},
        {"no block device (memory file system)", Layout::NoLink, "1", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem sys;
        // A whole disk is watched under the root's own id. For a partition the expected id is that
        // of the parent disk, 8:0, because the rotational flag and the statistics line belong to
        // the disk.
        std::string want_id = sys.root_id;
        if (c.layout == Layout::Partition) {
            want_id = "8:0";
            sys.as_partition("sda", "sda1", want_id, c.rotational);
        } else if (c.layout == Layout::WholeDisk) {
            sys.as_whole_disk("sdb", c.rotational);
        }
        // The line for 250:250 keeps the statistics file readable while the wanted device is
        // absent, so the case tests a missing entry and not a missing file.
        sys.write_stats_for(c.in_stats ? want_id : "250:250", "sda", 100);
        const PacerEnv env{.sysfs_root = sys.sysfs, .diskstats_path = sys.stats};
        support::LogCapture log("scanner::io_pacer=debug");

        // A second root on the same device must not add a second entry.
        fs::create_directories(sys.root / "sub");
        const auto pacer = IoPacer::for_scan({sys.root, sys.root / "sub"}, false, 85.0, env);

        EXPECT_EQ(pacer.diskstats_path, sys.stats);
        if (c.armed) {
            EXPECT_EQ(pacer.devices, std::vector<std::string>{want_id});
            EXPECT_TRUE(log.has_message(
                fmt::format("io_pacer: armed on device(s) {} at 85% util threshold", want_id)))
                << log.lines();
        } else {
            EXPECT_TRUE(pacer.devices.empty());
            EXPECT_EQ(log.count(fmt::format(
                          "io_pacer: no rotational device resolved for {} (disk gate off for "
                          "this root)",
                          utils::quoted(sys.root.string()))),
                      1U)
                << log.lines();
            EXPECT_TRUE(
                log.has_message("io_pacer: disabled (no rotational scan-root device resolved)"));
        }
        // Setting up takes no sample; the baseline is left to the first call of pace().
        EXPECT_FALSE(pacer.last_sample.has_value());
        EXPECT_EQ(pacer.pause_count, 0U);
    }
}

TEST(IoPacerSetupTest, NoRootsMissingRootsAndOffMode) {
    FakeSystem sys;
    sys.as_whole_disk("sdb", "1");
    sys.write_stats_for(sys.root_id, "sdb", 100);
    const PacerEnv env{.sysfs_root = sys.sysfs, .diskstats_path = sys.stats, .intervals_ms = "0,1"};
    support::LogCapture log("scanner::io_pacer=debug");

    const auto none = IoPacer::for_scan({}, false, 250.0, env);
    EXPECT_TRUE(none.devices.empty());
    // The threshold is clamped from 250 to 100 even though no device was found.
    EXPECT_EQ(none.threshold, 100.0);
    EXPECT_TRUE(log.has_message("io_pacer: disabled (no rotational scan-root device resolved)"));
    EXPECT_EQ(none.sample_interval, 0ms);  // the override applies to an unarmed auto pacer too

    log.clear();
    const fs::path missing = sys.dir.path() / "gone";
    // A root that can't be resolved is logged and passed over, and the next root can still arm the
    // pacer.
    const auto mixed = IoPacer::for_scan({missing, sys.root}, false, 250.0, env);
    EXPECT_EQ(mixed.devices, std::vector<std::string>{sys.root_id});
    EXPECT_TRUE(log.contains(utils::quoted(missing.string()))) << log.lines();
    EXPECT_TRUE(log.has_message(fmt::format(
        "io_pacer: armed on device(s) {} at 100% util threshold", sys.root_id)));

    log.clear();
    FakeClock clock;
    // Off mode drops both the threshold of 50 and the 0,1 interval override, as the defaults
    // checked below show.
    auto off = IoPacer::for_scan({sys.root}, true, 50.0, env, clock.hooks());
    EXPECT_EQ(log.lines(), "DEBUG scanner::io_pacer: io_pacer: disabled by config (io_pacing=off)\n");
    EXPECT_TRUE(off.devices.empty());
    EXPECT_TRUE(off.diskstats_path.empty());
    EXPECT_EQ(off.threshold, 85.0);
    EXPECT_EQ(off.sample_interval, 5s);
    EXPECT_EQ(off.poll_interval, 1s);
    // Each step adds 100 s of busy time in 10 s of clock time, which would count as saturated on a
    // watched disk, so the lack of sleeps comes from the mode.
    for (std::uint64_t busy = 0; busy < 10; ++busy) {
        sys.write_stats_for(sys.root_id, "sdb", busy * 100000);
        clock.now += 10s;
        off.pace();
    }
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(off.pause_count, 0U);
}

TEST(IoPacerSetupTest, EnvironmentGivesPathsAndIntervals) {
    using environment::Var;
    // With no variables set, the system paths are used and the intervals stay unset, which differs
    // from an empty string.
    const PacerEnv defaults = PacerEnv::from(environment::Snapshot{});
    EXPECT_EQ(defaults.sysfs_root, "/sys");
    EXPECT_EQ(defaults.diskstats_path, "/proc/diskstats");
    EXPECT_EQ(defaults.intervals_ms, std::nullopt);

    environment::Snapshot vars;
    vars.set(Var::MalvexSysfsRoot, "/fake/sys")
        .set(Var::MalvexDiskstatsPath, "")
        .set(Var::MalvexIoPaceIntervalsMs, "10,20");
    const PacerEnv set = PacerEnv::from(vars);
    EXPECT_EQ(set.sysfs_root, "/fake/sys");
    EXPECT_EQ(set.diskstats_path, "");  // set but empty is kept, as a path of its own
    EXPECT_EQ(set.intervals_ms, "10,20");
}

TEST(IoPacerSetupTest, IntervalOverride) {
    // The override counts only if it is exactly two valid numbers; otherwise both defaults stay,
    // so 5,x does not set the sample interval to 5 ms. Blanks and a plus sign are accepted. A
    // sample interval of 0 is kept, but a poll interval of 0 is raised to 1 ms.
    const struct {
        std::optional<std::string> env;
        Clock::duration sample;
        Clock::duration poll;
    } cases[] = {
        {std::nullopt, 5s, 1s},     {"2000,0", 2000ms, 1ms}, {" 7 , +9 ", 7ms, 9ms},
        {"0,250", 0ms, 250ms},      {"500", 5s, 1s},         {"5,x", 5s, 1s},
        {"1,2,3", 5s, 1s},          {",5", 5s, 1s},          {"5,", 5s, 1s},
        {"-1,5", 5s, 1s},           {"18446744073709551616,5", 5s, 1s},
        {"\xff,5", 5s, 1s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env ? utils::quoted(*c.env) : "unset");
        const PacerEnv env{.sysfs_root = "/nonexistent-sysfs", .intervals_ms = c.env};
        const auto pacer = IoPacer::for_scan({}, false, 85.0, env);
        EXPECT_EQ(pacer.sample_interval, c.sample);
        EXPECT_EQ(pacer.poll_interval, c.poll);
    }
}

// An armed pacer over one fake device whose busy counter the test drives.
struct PacingRig {
    support::TempDir dir;
    fs::path stats = dir.path() / "diskstats";
    // Declared before the pacer, so it is destroyed after it, since the pacer's hooks point to
    // this clock. For the same reason a rig must not be copied.
    FakeClock clock;
    std::uint64_t busy = 0;
    IoPacer pacer;

    PacingRig() {
        write();
        // Starts from an unarmed pacer and arms it by filling in the device and path, so these
        // tests need no sysfs tree.
        pacer = IoPacer::unarmed(clock.hooks());
        pacer.devices = {"8:0"};
        pacer.diskstats_path = stats;
    }
    void write() { support::write_file(stats, stats_line("8", "0", "sda", std::to_string(busy))); }
    // Advances the clock by `d` with the disk busy for `util` percent of it.
    void run_for(Clock::duration d, double util) {
        clock.now += d;
        // The counter is cumulative, as in the real statistics: 10 s at 90% adds 9000 ms. Rounding
        // keeps a share such as 74.9% of 1 s at 749 ms even if the floating-point product falls
        // just below it.
        busy += static_cast<std::uint64_t>(
            std::llround(std::chrono::duration<double, std::milli>(d).count() * util / 100.0));
        write();
    }
};

TEST(IoPacerPaceTest, PauseStartsContinuesAndResumes) {
    PacingRig rig;
    support::LogCapture log("scanner::io_pacer=debug");
    rig.pacer.pace();  // baseline only
    EXPECT_TRUE(rig.pacer.last_sample.has_value());
    EXPECT_TRUE(rig.clock.sleeps.empty());

    // With a threshold of 85 the pause goes on until use falls below 75. The first poll sees 80%
    // and stays paused, the second sees 70% and resumes, which makes two sleeps.
    const std::vector<double> during = {80.0, 70.0};
    std::size_t step = 0;
    rig.clock.on_sleep = [&] {
        rig.clock.now -= 1s;  // run_for advances the clock itself
        // Using at() makes an unexpected third poll throw, where plain indexing would read past
        // the end.
        rig.run_for(1s, during.at(step++));
    };
    // The 10 s step is longer than the 5 s sample interval, so the next call takes a sample, and
    // 90% is above the threshold.
    rig.run_for(10s, 90.0);
    rig.pacer.pace();
    EXPECT_EQ(rig.clock.sleeps, (std::vector<Clock::duration>{1s, 1s}));
    EXPECT_EQ(rig.pacer.pause_count, 1U);
    EXPECT_EQ(rig.pacer.paused_total, 2s);
    EXPECT_FALSE(rig.pacer.paused);
    EXPECT_TRUE(log.has_message("io_pacer: pausing scan (device util 90% >= 85%)")) << log.lines();
    EXPECT_TRUE(log.has_message("io_pacer: resuming scan after 2.0s pause")) << log.lines();

    // Within the sample interval nothing is sampled, however busy the disk.
    rig.run_for(4s, 100.0);
    rig.pacer.pace();
    EXPECT_EQ(rig.pacer.pause_count, 1U);
    // 4 s busy of the 5 s since the last sample: 80%, below the threshold.
    rig.run_for(1s, 0.0);
    rig.pacer.pace();
    EXPECT_EQ(rig.pacer.pause_count, 1U);
    EXPECT_EQ(rig.clock.sleeps.size(), 2U);
}

TEST(IoPacerPaceTest, AStopRequestEndsThePauseAtOnce) {
    PacingRig rig;
    // Time that passes before the first sample still counts towards the pause budget. Half of more
    // than 1000 s is far beyond one episode, so the budget can't be what ends this pause.
    rig.clock.now += 1000s;
    rig.pacer.pace();
    rig.clock.on_sleep = [&] {
        rig.clock.now -= 1s;
        // The disk is kept at 100%, so falling use can't end the pause either, which leaves the
        // stop request as the cause.
        rig.run_for(1s, 100.0);
        utils::stop::request(0);
    };
    rig.run_for(5s, 100.0);
    rig.pacer.pace();
    // The request is state shared by the whole process; left set, it would cut short the pauses of
    // later tests.
    utils::stop::clear_for_tests();
    // The disk stays saturated, but the scan is to stop: one poll, not the 30 of a
    // full episode.
    EXPECT_EQ(rig.clock.sleeps.size(), 1U);
    EXPECT_FALSE(rig.pacer.paused);
}

TEST(IoPacerPaceTest, ResumeLevelFollowsThreshold) {
    // Thresholds 85 and 30 resume 10 points lower, at 75 and 20. For 10 that would give 0, which
    // use can't fall below, so the resume level is 5. Being exactly at the level keeps the pause
    // going: 75.0 stays paused and 74.9 resumes.
    const struct {
        double threshold;
        double stays;  // still paused at this level
        double ends;   // resumes below the resume level
    } cases[] = {{85.0, 75.0, 74.9}, {30.0, 20.0, 19.9}, {10.0, 5.0, 4.9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold);
        PacingRig rig;
        rig.pacer.threshold = c.threshold;
        rig.pacer.pace();
        const std::vector<double> during = {c.stays, c.ends};
        std::size_t step = 0;
        rig.clock.on_sleep = [&] {
            rig.clock.now -= 1s;
            rig.run_for(1s, during.at(step++));
        };
        // A 100 s run leaves room in the budget for the two seconds of pause, so the use level
        // alone decides when the episode ends.
        rig.run_for(100s, 100.0);
        rig.pacer.pace();
        EXPECT_EQ(rig.clock.sleeps.size(), 2U);
        EXPECT_EQ(rig.pacer.paused_total, 2s);
    }
}

TEST(IoPacerPaceTest, EpisodesAreBoundedByMaxPauseAndBudget) {
    {
        SCOPED_TRACE("max pause");
        PacingRig rig;
        // As in the stop test, the long head start rules out the budget, so the 30 s limit on one
        // pause is what ends the episode after 30 polls of 1 s.
        rig.clock.now += 1000s;
        rig.pacer.pace();
        rig.clock.on_sleep = [&] {
            rig.clock.now -= 1s;
            rig.run_for(1s, 100.0);
        };
        rig.run_for(5s, 100.0);
        rig.pacer.pace();
        EXPECT_EQ(rig.clock.sleeps.size(), 30U);
        EXPECT_EQ(rig.pacer.paused_total, 30s);
        EXPECT_FALSE(rig.pacer.paused);
        // A still saturated disk gives a new episode at the next sampled call.
        rig.run_for(5s, 100.0);
        rig.pacer.pace();
        EXPECT_EQ(rig.pacer.pause_count, 2U);
        EXPECT_EQ(rig.pacer.paused_total, 60s);
    }
    {
        SCOPED_TRACE("budget ends a running episode");
        PacingRig rig;
        // There is no head start here, so the budget runs out well before the 30 s limit on a
        // single pause.
        rig.pacer.pace();
        rig.clock.on_sleep = [&] {
            rig.clock.now -= 1s;
            rig.run_for(1s, 100.0);
        };
        rig.run_for(10s, 100.0);
        rig.pacer.pace();
        // Paused total plus the episode reaches half of the 20 s since start at 10 s.
        EXPECT_EQ(rig.clock.sleeps.size(), 10U);
        EXPECT_EQ(rig.pacer.paused_total, 10s);
    }
    {
        SCOPED_TRACE("budget spent: no pause starts");
        PacingRig rig;
        // With the default 5 s interval the last step of only 1 s would not be sampled, and the
        // check just inside the budget would test nothing.
        rig.pacer.sample_interval = 0s;
        rig.pacer.pace();
        // Set by hand to stand for earlier pauses. At 20 s of run time, 10 s is exactly half, and
        // reaching the limit already prevents a new pause.
        rig.pacer.paused_total = 10s;
        rig.run_for(20s, 100.0);
        rig.pacer.pace();
        EXPECT_TRUE(rig.clock.sleeps.empty());
        EXPECT_EQ(rig.pacer.pause_count, 0U);
        EXPECT_FALSE(rig.pacer.paused);
        rig.run_for(1s, 100.0);  // 10 s paused of 21 s: just inside the budget
        rig.pacer.pace();
        EXPECT_EQ(rig.pacer.pause_count, 1U);
        // No script is set, so the counter stands still during the sleep and the next sample reads
        // 0%. The budget is also used up again, at 11 s of 22 s, so the episode ends after one
        // poll.
        EXPECT_EQ(rig.clock.sleeps.size(), 1U);
    }
}

TEST(IoPacerPaceTest, UnreadableStatisticsEndEpisodeAndRestartBaseline) {
    PacingRig rig;
    rig.pacer.pace();
    // Removing the file during the sleep makes the next sample inside the running episode fail.
    rig.clock.on_sleep = [&] { fs::remove(rig.stats); };
    rig.run_for(10s, 100.0);
    rig.pacer.pace();
    EXPECT_EQ(rig.clock.sleeps.size(), 1U);
    // The second already slept still counts towards the total, although the episode ended on a
    // failed read.
    EXPECT_EQ(rig.pacer.paused_total, 1s);
    EXPECT_FALSE(rig.pacer.last_sample.has_value());

    // Without this, a later sleep would delete the file again after run_for had written it back.
    rig.clock.on_sleep = nullptr;
    rig.pacer.pace();  // still unreadable: returns at once
    // This writes the file again with 10 s of full use, yet no pause may follow, because the
    // failed read dropped the sample it would be compared with.
    rig.run_for(10s, 100.0);
    rig.pacer.pace();  // new baseline only
    EXPECT_TRUE(rig.pacer.last_sample.has_value());
    EXPECT_EQ(rig.pacer.pause_count, 1U);
    EXPECT_EQ(rig.clock.sleeps.size(), 1U);
}

TEST(IoPacerPaceTest, SampleUtilTakesBusiestDeviceAndHandlesResets) {
    support::TempDir dir;
    const fs::path stats = dir.path() / "diskstats";
    FakeClock clock;
    auto pacer = IoPacer::unarmed(clock.hooks());
    // The third device has no line in the file at any point, and its absence must not spoil the
    // result for the other two.
    pacer.devices = {"8:0", "8:16", "8:32"};
    pacer.diskstats_path = stats;
    const auto write = [&](const char* a, const char* b) {
        support::write_file(stats, stats_line("8", "0", "sda", a) + stats_line("8", "16", "sdb", b));
    };
    // sample_util is given the time as an argument, so the test passes its own time points and
    // leaves the fake clock alone.
    const Clock::time_point t0{};

    write("1000", "5000");
    EXPECT_FALSE(pacer.sample_util(t0).has_value());
    write("3000", "6000");  // 20% and 10% over 10 s; 8:32 absent
    EXPECT_DOUBLE_EQ(pacer.sample_util(t0 + 10s).value(), 20.0);
    write("100", "7000");  // 8:0 went backwards: 0 for it, 10% for 8:16
    EXPECT_DOUBLE_EQ(pacer.sample_util(t0 + 20s).value(), 10.0);
    write("100", "900000");  // capped
    // The second device gained 893000 ms in 10000 ms, which would be 8930% without the cap.
    EXPECT_DOUBLE_EQ(pacer.sample_util(t0 + 30s).value(), 100.0);
    write("200", "x");  // no count for 8:16 in this sample
    // The first device gained 100 ms in 10 s, which is 1%. The device without a count is left out
    // and does not make the whole sample fail.
    EXPECT_DOUBLE_EQ(pacer.sample_util(t0 + 40s).value(), 1.0);
    write("900", "900");
    // The time is the same as for the previous sample, so there is no elapsed time to divide by,
    // and the result is 0% and not a missing value.
    EXPECT_DOUBLE_EQ(pacer.sample_util(t0 + 40s).value(), 0.0);  // clock did not advance
    fs::remove(stats);
    EXPECT_FALSE(pacer.sample_util(t0 + 50s).has_value());
    // A failed read also drops the stored sample, so the next good read starts a new baseline.
    EXPECT_FALSE(pacer.last_sample.has_value());
}

TEST(IoPacerPaceTest, UnarmedNeverPauses) {
    FakeClock clock;
    auto pacer = IoPacer::unarmed(clock.hooks());
    EXPECT_TRUE(pacer.diskstats_path.empty());
    EXPECT_EQ(pacer.sample_interval, 5s);
    EXPECT_EQ(pacer.poll_interval, 1s);
    EXPECT_EQ(pacer.max_pause, 30s);
    EXPECT_EQ(pacer.threshold, 85.0);
    EXPECT_EQ(pacer.max_pause_fraction, 0.5);
    // Moving 100 s ahead rules out the 5 s sample interval as the reason why nothing is sampled;
    // the pacer simply has no devices to watch.
    clock.now += 100s;
    pacer.pace();
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_FALSE(pacer.last_sample.has_value());
}

}  // namespace
