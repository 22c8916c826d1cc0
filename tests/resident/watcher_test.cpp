#include "resident/watcher.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace resident_watcher_test {

namespace fs = std::filesystem;
using resident::watcher::ArrivalWatch;

TEST(ResidentWatcherTest, ArrivalsAreReportedWithoutListingTheDirectory) {
    const support::TempDir dir;
    // Present before the watch is rearmed: the caller's own listing has seen it, and
    // the watch, which does not list, does not report it.
    support::write_file(dir.path() / "3.upload_job", "{}");
    ArrivalWatch watch(dir.path(), ".upload_job");
    ASSERT_TRUE(watch.watching());
    watch.rearm();
    EXPECT_FALSE(watch.arrived());

    // Other names, a quarantined job and the agent's temporary file do not count.
    for (const char* name : {"junk", "4.upload_job.bad", ".4.part", "4.notify_job"}) {
        support::write_file(dir.path() / name, "");
    }
    EXPECT_FALSE(watch.arrived());

    // Renamed into place, as the agent does; it stays reported until the next rearm.
    fs::rename(dir.path() / ".4.part", dir.path() / "4.upload_job");
    EXPECT_TRUE(watch.arrived());
    EXPECT_TRUE(watch.arrived());
    watch.rearm();
    EXPECT_FALSE(watch.arrived());

    // Written in place.
    support::write_file(dir.path() / "5.upload_job", "{}");
    EXPECT_TRUE(watch.arrived());
    watch.rearm();

    // A file that was there unfinished at the rearm counts once its writer closes it.
    {
        std::ofstream finishing(dir.path() / "3.upload_job", std::ios::app);
        EXPECT_FALSE(watch.arrived());
    }
    EXPECT_TRUE(watch.arrived());
}

TEST(ResidentWatcherTest, AnOverflowedEventQueueFallsBackToOneListing) {
    std::uint64_t queue_limit = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
    if (queue_limit == 0 || queue_limit > 100000) GTEST_SKIP() << "inotify queue limit " << queue_limit;
    const support::TempDir dir;
    ArrivalWatch watch(dir.path(), ".upload_job");
    ASSERT_TRUE(watch.watching());
    watch.rearm();
    // More events than the queue holds, none of them a job file.
    for (std::uint64_t i = 0; i <= queue_limit; ++i) support::write_file(dir.path() / fmt::format("junk-{}", i), "");
    EXPECT_FALSE(watch.arrived());
    // The listing stood in for the lost events; the watch counts again from there.
    support::write_file(dir.path() / "9.upload_job", "{}");
    EXPECT_TRUE(watch.arrived());
}

}  // namespace resident_watcher_test
