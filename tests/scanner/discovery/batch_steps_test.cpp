/*
 * Exercises the small per-file steps of discovery one at a time, without running a scan. A path is
 * ranked by its extension, admitted or refused on its metadata, checked against a pattern filter
 * before it joins the scan list, and finally turned into a file entry or a recorded error. The
 * steps report through state the caller owns, such as an exclusion counter, an error vector and an
 * atomic count, so the tests look at that state as well as at the return values. Where one such
 * object is reused across calls, the expected counts are cumulative and the order of the calls
 * matters.
 */
#include "scanner/discovery/batch_steps.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filters/vardex.hpp"
#include "progress/progress.hpp"
#include "scanner/config.hpp"
#include "scanner/discovery/scan_list.hpp"
#include "progress/shm_progress.hpp"
#include "support/files.hpp"
#include "support/filter_dir_writer.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/text.hpp"

namespace {

namespace fs = std::filesystem;
using scanner::finder::Finder;

// Lower keys come first: PHP names 0, JavaScript 1, HTML 2, CSS 3, any other extension 4, no
// extension 5. The edge rows fix the parsing: a bare trailing dot still counts as an extension
// (4), a leading dot does not (5), and a trailing "/" or "/." is ignored, so "/srv/dir.php/" gives
// 0. A byte that is not valid UTF-8 makes the extension count as none, but does no harm in the
// stem.
TEST(ExtOrder, SortKeyByFileType) {
    struct Case {
        std::string path;
        int want;
    };
    const std::vector<Case> cases = {
        {"/srv/index.php", 0},   {"/srv/index.PHP", 0},  {"/srv/a.php5", 0},    {"/srv/a.php7", 0},
        {"/srv/a.phtml", 0},     {"/srv/app.JS", 1},     {"/srv/a.js", 1},      {"/srv/a.htm", 2},
        {"/srv/a.HTML", 2},      {"/srv/a.css", 3},      {"/srv/a.php3", 4},    {"/srv/a.tar.gz", 4},
        {"/srv/name.", 4},       {"/srv/.htaccess", 5},  {"/srv/Makefile", 5},  {"", 5},
        {"/srv/dir.php/", 0},    {"/srv/..", 5},         {"/srv/a.p\xffp", 5},  {"/srv.php/x", 5},
        {"/srv/\xff.css", 3},    {"a.js/.", 1},         {"/srv/a.PhTmL", 0},   {"/srv/a.phpx", 4},
        {"/srv/a.ph", 4},        {"/srv/a.jss", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utils::quoted(c.path));
        EXPECT_EQ(scanner::ext_order(c.path), c.want);
    }
}

// The batch order is that of a stable sort by the key: by type, then as listed.
TEST(ExtOrder, BatchOrderKeepsTheListedOrderWithinAType) {
    const std::vector<std::string> names = {"a.css", "Makefile", "b.php", "c.JS",  "d.html", "e.txt", "f.php", "\xff",
                                            "g.js",  "h.p\xffp", "i.htm", "j.PHP", "k.css",  "l.",    "m.php7"};
    for (const std::size_t count : {0U, 1U, 2U, 15U, 200U}) {
        SCOPED_TRACE(count);
        std::vector<std::string> batch;
        for (std::size_t i = 0; i < count; ++i) {
            // The 15 names share no factor with the step 7, so any 15 consecutive values of i use
            // each name once, in mixed order: indices 0, 7, 14, 6 and so on. The number in the
            // directory keeps paths distinct, so that two swapped files of one type show up as a
            // difference.
            batch.push_back("/s/" + std::to_string(i) + "/" + names[(i * 7) % names.size()]);
        }
        std::vector<std::string> expected = batch;
        std::stable_sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
            return scanner::ext_order(a) < scanner::ext_order(b);
        });
        scanner::order_by_file_type(batch);
        EXPECT_EQ(batch, expected);
    }
}

TEST(WalkStep, YieldsAdmittedPathsAndCountsOwnerPrunes) {
    auto filter = filters::FileFilter::create(false);
    filter.skip_system_owner = true;
    const Finder finder = Finder::create(std::move(filter));

    struct Case {
        const char* name;
        std::string path;
        off_t size;
        uid_t uid;
        bool admitted;
        std::uint64_t pruned_after;
    };
    // One finder serves all the rows, so pruned_after is a running total. It rises only when the
    // owner is the sole reason for refusal: row two takes it to 1, and the rows that are also too
    // small or excluded leave it there. The cron table is admitted although the system owns it.
    const std::vector<Case> cases = {
        {"ordinary owner", "/srv/a.php", 100, 1000, true, 0},
        {"system owner", "/srv/a.php", 100, 0, false, 1},
        {"system owner, too small anyway", "/srv/a.php", 0, 0, false, 1},
        {"system owner, excluded anyway", "/var/vardexpro/a.php", 100, 0, false, 1},
        {"system-owned cron table", "/var/spool/cron/root", 100, 0, true, 1},
        {"ordinary owner, too big", "/srv/a.php", 2'000'000, 1000, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fields not set below stay zero, including st_mode, so the admitted rows also show that
        // walk_step does not itself insist on a regular-file mode.
        struct stat st {};
        st.st_size = c.size;
        st.st_uid = c.uid;
        const auto got = scanner::walk_step(finder, c.path, st);
        EXPECT_EQ(got.has_value(), c.admitted);
        if (got) {
            EXPECT_EQ(*got, c.path);
        }
        EXPECT_EQ(finder.owner_pruned->load(), c.pruned_after);
    }
}

TEST(AdmitDiscovered, ProductFilterExcludesBeforeTheScanList) {
    support::FilterDir dir;
    dir.write({.admin_pattern = "secret", .internal = "\\.log$", .watched = std::vector<std::string>{"/srv/keep/*"}});
    const auto vardex = std::make_shared<const filters::vardex::VardexFilter>(
        filters::vardex::VardexFilter::create_in(dir.path()));

    auto list = scanner::scan_list::ScanList::create({}, scanner::scan_list::UNLIMITED_PROCESS_BUDGET, std::nullopt);
    std::uint64_t excluded = 0;
    // The counter is passed by reference and grows on each refusal, while a refused path never
    // reaches the list. The two refusals come from different patterns, the admin one and the
    // internal one.
    EXPECT_FALSE(scanner::admit_discovered(vardex, "/srv/secret.php", excluded, list));
    EXPECT_FALSE(scanner::admit_discovered(vardex, "/srv/app.log", excluded, list));
    EXPECT_TRUE(scanner::admit_discovered(vardex, "/srv/keep/app.log", excluded, list));  // watched
    EXPECT_TRUE(scanner::admit_discovered(vardex, "/srv/index.php", excluded, list));
    // Without a filter nothing is excluded: the path refused above is now admitted and the counter
    // stays at 2.
    EXPECT_TRUE(scanner::admit_discovered(nullptr, "/srv/secret.php", excluded, list));
    EXPECT_EQ(excluded, 2u);
    // Batching consumes the list, hence the move. Three paths fit in a batch of 10, so the first
    // batch holds them all, in the order of admission.
    auto batches = std::move(list).into_batches(10);
    ASSERT_TRUE(batches.has_value());
    EXPECT_EQ(batches->next(),
              (std::vector<std::string>{"/srv/keep/app.log", "/srv/index.php", "/srv/secret.php"}));
}

// A shared-memory record of our own under a free key; none when the system has none.
std::shared_ptr<scanner::config::SharedShmProgress> make_shm() {
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> keys(0x10000000, 0x7FFFFFF0);
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto shm = shm_progress::ShmProgress::create(keys(rng), true);
        if (shm) return std::make_shared<scanner::config::SharedShmProgress>(std::move(*shm));
        // Only a key that is already taken is worth another random draw; any other error would
        // recur, so the search ends and the caller gets null.
        if (shm.error().to_string().find("File exists") == std::string::npos) break;
    }
    return nullptr;
}

TEST(BatchStep, VanishedPathBecomesAnErrorAndAdvancesProgress) {
    support::TempDir dir;
    const fs::path present = dir.path() / "here.php";
    support::write_file(present, "<?php echo 1;");
    const std::string gone = (dir.path() / "gone.php").string();

    const auto shm = make_shm();
    ASSERT_NE(shm, nullptr) << "no System V shared memory";
    const auto console = progress::Progress::create(0, true);
    std::vector<scanner::result::ScanError> errors;
    // Starting at 4 of 10 rather than at zero lets the test tell the shared count from the
    // console's own: after one failure they read 5 and 1, and files_left is 10 - 5 = 5.
    std::atomic<std::uint64_t> processed{4};
    scanner::BatchProgress sink{errors, processed, 10, console.get(), shm};

    support::LogCapture log("scanner::discovery=debug");
    const auto entry = scanner::batch_step(present.string(), sink);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->path, present.string());
    EXPECT_EQ(entry->size, 13u);
    EXPECT_EQ(entry->handle, nullptr);
    EXPECT_TRUE(errors.empty());
    // A successful step leaves the count alone; only a path that drops out here is counted as
    // processed by this step.
    EXPECT_EQ(processed.load(), 4u);

    EXPECT_FALSE(scanner::batch_step(gone, sink).has_value());
    const std::string message = "No such file or directory (os error 2)";
    EXPECT_EQ(errors, (std::vector<scanner::result::ScanError>{{gone, message}}));
    EXPECT_EQ(processed.load(), 5u);
    EXPECT_EQ(console->processed.load(), 1u);
    EXPECT_EQ(console->current_file(), gone);
    EXPECT_EQ(shm->progress.record().current_file, gone);
    EXPECT_EQ(shm->progress.record().files_total, 10u);
    EXPECT_EQ(shm->progress.record().files_left, 5u);
    EXPECT_TRUE(log.has_message("Failed to stat file " + utils::quoted(gone) + ": " + message)) << log.lines();

    // Without either progress record only the error and the count remain.
    scanner::BatchProgress bare{errors, processed, 10, nullptr, nullptr};
    EXPECT_FALSE(scanner::batch_step(gone, bare).has_value());
    // The same path failed twice and is recorded twice, since errors are appended without looking
    // for duplicates.
    EXPECT_EQ(errors.size(), 2u);
    EXPECT_EQ(processed.load(), 6u);
}

// Metadata read elsewhere (on the pool's threads) is reported here as if read here.
TEST(BatchStep, MetadataReadBeforehandIsReportedAlike) {
    support::TempDir dir;
    const fs::path present = dir.path() / "here.php";
    support::write_file(present, "<?php echo 1;");
    const std::string gone = (dir.path() / "gone.php").string();
    std::vector<scanner::result::ScanError> errors;
    std::atomic<std::uint64_t> processed{0};
    scanner::BatchProgress sink{errors, processed, 2, nullptr, nullptr};

    support::LogCapture log("scanner::discovery=debug");
    // This overload takes the outcome of the metadata read, success or failure, instead of a path.
    // The failure has to carry enough to produce the same error entry and log line as the overload
    // that reads the file itself.
    const auto entry = scanner::batch_step(scanner::finder::FileEntry::from_path(present.string(), true), sink);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->size, 13u);
    EXPECT_EQ(processed.load(), 0u);
    EXPECT_FALSE(scanner::batch_step(scanner::finder::FileEntry::from_path(gone, true), sink).has_value());
    const std::string message = "No such file or directory (os error 2)";
    EXPECT_EQ(errors, (std::vector<scanner::result::ScanError>{{gone, message}}));
    EXPECT_EQ(processed.load(), 1u);
    EXPECT_TRUE(log.has_message("Failed to stat file " + utils::quoted(gone) + ": " + message)) << log.lines();
}

}  // namespace
