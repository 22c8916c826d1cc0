/*
 * Tests the step that decides whether a found file is scanned, and the file entries built from
 * metadata or a path. Finders come from make_finder, with a small size limit, a separate limit for
 * ELF binaries, and an optional change to the filter. A call of record returns the decision and,
 * as side effects, may add the file to the list of oversize ELF binaries or to that of too-large
 * files, and may log each checker's verdict in shared statistics. The lists are shared by copies
 * of a finder, are capped, and are emptied by the take functions, so a test has to read counters
 * before it takes.
 */
#include "scanner/finder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "filters/vardex.hpp"
#include "support/deep_path.hpp"
#include "support/files.hpp"
#include "support/filter_dir_writer.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/text.hpp"

namespace {

namespace fs = std::filesystem;
using scanner::finder::FileEntry;
using scanner::finder::Finder;
using scanner::finder::OversizeClass;
using scanner::finder::SharedDecisionStats;

// Small limits give three bands: up to 1000 is ordinary, 1001 to 5000 is open to ELF binaries
// only, and above 5000 is too big for those as well.
constexpr std::uint64_t MAX_SIZE = 1000;
constexpr std::uint64_t CLOUD_LIMIT = 5000;

// The first 18 bytes of a 64-bit little-endian ELF file of the given type.
std::string elf_header(char type) {
    std::string h = {'\x7f', 'E', 'L', 'F', '\x02', '\x01', '\x01', '\x00'};
    // The 8 bytes above and these 8 zeros fill the 16 identification bytes, so the type lands at
    // offsets 16 and 17, low byte first.
    h.append(8, '\0');
    h += type;
    h += '\0';
    return h;
}

// Every "checker:decision" pair recorded, checkers in first-seen order.
std::vector<std::string> decisions(const scanner::decision_stats::DecisionStats& stats) {
    std::vector<std::string> out;
    // The result is grouped by checker, not ordered by time. FOUND_AFTER_CHECKERS is therefore
    // listed right behind FOUND_BEFORE_CHECKERS, ahead of the checkers that had to pass first.
    for (std::size_t i = 0; i < stats.checkers.size(); ++i) {
        for (const auto& decision : stats.checkers.values[i].keys) {
            out.push_back(stats.checkers.keys[i] + ":" + decision);
        }
    }
    return out;
}

class FinderTest : public ::testing::Test {
protected:
    // Real files are needed where the finder reads a file's head to tell an ELF binary from other
    // content. Type 2 is an executable and type 4 a core dump; the third file ends before the
    // magic is complete.
    void SetUp() override {
        elf_ = (dir_.path() / "tool.bin").string();
        core_ = (dir_.path() / "core.bin").string();
        short_elf_ = (dir_.path() / "short.bin").string();
        support::write_file(elf_, elf_header('\x02') + "rest of the binary");
        support::write_file(core_, elf_header('\x04') + "rest of the dump");
        support::write_file(short_elf_, "\x7f" "EL");
    }

    // Builds a finder with the two limits above. The tweak runs after the maximum size is set and
    // before the filter is moved into the finder, so it can override the size but not the cloud
    // limit, which is set on the finder afterwards. An empty function is allowed and changes
    // nothing; many table cases pass one.
    static Finder make_finder(const std::function<void(filters::FileFilter&)>& tweak = {}) {
        auto filter = filters::FileFilter::create(false);
        filter.max_size = MAX_SIZE;
        if (tweak) tweak(filter);
        Finder finder = Finder::create(std::move(filter));
        finder.cloud_elf_limit = CLOUD_LIMIT;
        return finder;
    }

    support::TempDir dir_;
    std::string elf_;
    std::string core_;
    std::string short_elf_;
};

TEST_F(FinderTest, ClassifiesOversizeElfBinaries) {
    struct Case {
        const char* name;
        std::string path;
        // The size is handed in rather than read from disk, so a file of a few dozen bytes can
        // play one of 5001.
        std::uint64_t size;
        bool limit_set;
        OversizeClass want;
    };
    // For the ELF binary, 1000 gives None, 1001 and 5000 give WithinCloudLimit, and 5001 gives
    // AboveCloudLimit. The remaining rows use 5001 as well, so their None comes from the absent
    // limit, the kind of file, or a head that cannot be read.
    const std::vector<Case> cases = {
        {"within the maximum size", elf_, MAX_SIZE, true, OversizeClass::None},
        {"above the maximum, within the cloud limit", elf_, MAX_SIZE + 1, true, OversizeClass::WithinCloudLimit},
        {"exactly the cloud limit", elf_, CLOUD_LIMIT, true, OversizeClass::WithinCloudLimit},
        {"above the cloud limit", elf_, CLOUD_LIMIT + 1, true, OversizeClass::AboveCloudLimit},
        {"no cloud limit", elf_, CLOUD_LIMIT + 1, false, OversizeClass::None},
        {"core dump", core_, CLOUD_LIMIT + 1, true, OversizeClass::None},
        {"shorter than the magic", short_elf_, CLOUD_LIMIT + 1, true, OversizeClass::None},
        {"missing file", (dir_.path() / "gone").string(), CLOUD_LIMIT + 1, true, OversizeClass::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Finder finder = make_finder();
        // Without a cloud limit there is no band to classify, and an oversize binary is treated
        // like any other large file.
        if (!c.limit_set) finder.cloud_elf_limit.reset();
        EXPECT_EQ(finder.classify_oversize_elf(c.path, c.size), c.want);
    }

    // An ELF binary the other filter checks refuse is never sniffed as oversize.
    const Finder excluded = make_finder([&](filters::FileFilter& f) { f.extensions = {"php"}; });
    // The file is tool.bin while only php is scanned. Its size of 1001 would otherwise give
    // WithinCloudLimit.
    EXPECT_EQ(excluded.classify_oversize_elf(elf_, MAX_SIZE + 1), OversizeClass::None);
}

// The link points to the ELF binary, and the same size is asked for twice; following links is the
// only difference between the two answers.
TEST_F(FinderTest, SymbolicLinksAreSniffedOnlyWhenFollowed) {
    const std::string link = (dir_.path() / "link.bin").string();
    ASSERT_EQ(::symlink(elf_.c_str(), link.c_str()), 0);
    EXPECT_EQ(make_finder().classify_oversize_elf(link, MAX_SIZE + 1), OversizeClass::None);
    const Finder following = make_finder([](filters::FileFilter& f) { f.follow_symlinks = true; });
    EXPECT_EQ(following.classify_oversize_elf(link, MAX_SIZE + 1), OversizeClass::WithinCloudLimit);
}

TEST_F(FinderTest, AdmissionAndRecordedDecisions) {
    // A filter with one admin pattern, used by the two cases at the end of this test. The table
    // cases pass no such filter.
    support::FilterDir vardex_dir;
    vardex_dir.write({.admin_pattern = "secret"});
    const auto vardex = std::make_shared<const filters::vardex::VardexFilter>(
        filters::vardex::VardexFilter::create_in(vardex_dir.path()));

    struct Case {
        const char* name;
        // The with_ functions are called on a moved filter and return the changed one, so those
        // tweaks assign the result back to f.
        std::function<void(filters::FileFilter&)> tweak;
        std::string path;
        // Size, owner and file kind are arguments of record, so the paths under /srv need not
        // exist. Only the ELF and core dump rows rely on files written by SetUp.
        std::uint64_t size;
        std::uint32_t uid;
        bool regular;
        bool admitted;        // with decision statistics
        // The two results differ in one row, the file that is not regular: the checker_is_file
        // refusal takes effect only when decisions are recorded.
        bool plain_admitted;  // without them
        // Number of entries the call adds to the list of oversize ELF binaries.
        std::size_t listed;
        std::vector<std::string> want;
    };
    const std::vector<std::string> admitted_tail = {"checker_ext:SCAN", "checker_ignore_excludes:SCAN"};
    // The decisions of an admitted file whose size step ran, with those of optional checkers at
    // the end. Optional checkers leave an entry only when they are configured, which is why a
    // default filter needs no extras.
    const auto admitted_with = [&](std::vector<std::string> extra) {
        std::vector<std::string> v = {"finder:FOUND_BEFORE_CHECKERS", "finder:FOUND_AFTER_CHECKERS",
                                      "checker_is_file:SCAN", "checker_size_range:SCAN"};
        v.insert(v.end(), admitted_tail.begin(), admitted_tail.end());
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
    };
    // The first refusal ends the chain, so the checker that refuses is the last entry and
    // FOUND_AFTER_CHECKERS is absent. For example, 1001 bytes of PHP stop at
    // checker_size_range:TOO_BIG with no word about the extension. An ELF binary of the same size
    // is admitted without a size entry, while one of 5001 gets TOO_BIG and is listed. A system
    // owner is let through for a cron table, and the verdict then says so.
    const std::vector<Case> cases = {
        {"empty file", {}, "/srv/a.php", 0, 1000, true, false, false, 0,
         {"finder:FOUND_BEFORE_CHECKERS", "checker_is_file:SCAN", "checker_size_range:TOO_SMALL"}},
        {"below the minimum", {}, "/srv/a.php", 11, 1000, true, false, false, 0,
         {"finder:FOUND_BEFORE_CHECKERS", "checker_is_file:SCAN", "checker_size_range:TOO_SMALL"}},
        {"exactly the maximum", {}, "/srv/a.php", MAX_SIZE, 1000, true, true, true, 0, admitted_with({})},
        {"one byte above the maximum", {}, "/srv/a.php", MAX_SIZE + 1, 1000, true, false, false, 0,
         {"finder:FOUND_BEFORE_CHECKERS", "checker_is_file:SCAN", "checker_size_range:TOO_BIG"}},
        {"oversize ELF within the cloud limit skips the size step", {}, elf_, MAX_SIZE + 1, 1000, true, true, true, 0,
         {"finder:FOUND_BEFORE_CHECKERS", "finder:FOUND_AFTER_CHECKERS", "checker_is_file:SCAN",
          "checker_ext:SCAN", "checker_ignore_excludes:SCAN"}},
        {"oversize ELF above the cloud limit is listed", {}, elf_, CLOUD_LIMIT + 1, 1000, true, false, false, 1,
         {"finder:FOUND_BEFORE_CHECKERS", "checker_is_file:SCAN", "checker_size_range:TOO_BIG"}},
        {"core dump is neither admitted nor listed", {}, core_, CLOUD_LIMIT + 1, 1000, true, false, false, 0,
         {"finder:FOUND_BEFORE_CHECKERS", "checker_is_file:SCAN", "checker_size_range:TOO_BIG"}},
        {"not a regular file", {}, "/srv/a.php", 100, 1000, false, false, true, 0,
         {"finder:FOUND_BEFORE_CHECKERS", "checker_is_file:SKIP"}},
        {"extension not scanned", [](filters::FileFilter& f) { f.extensions = {"php"}; }, "/srv/Makefile", 100,
         1000, true, false, false, 0,
         {"finder:FOUND_BEFORE_CHECKERS", "checker_is_file:SCAN", "checker_size_range:SCAN", "checker_ext:SKIP"}},
        {"product data excluded", {}, "/var/vardexpro/x.php", 100, 1000, true, false, false, 0,
         {"finder:FOUND_BEFORE_CHECKERS", "checker_is_file:SCAN", "checker_size_range:SCAN", "checker_ext:SCAN",
          "checker_ignore_excludes:SKIP"}},
        {"ignored file name",
         [](filters::FileFilter& f) { f = std::move(f).with_ignore_filename_patterns({"*.log"}); },
         "/srv/a.log", 100, 1000, true, false, false, 0,
         {"finder:FOUND_BEFORE_CHECKERS", "checker_is_file:SCAN", "checker_size_range:SCAN", "checker_ext:SCAN",
          "checker_ignore_excludes:SCAN", "checker_ignore_filename_template:SKIP"}},
        {"outside the only-filepath templates",
         [](filters::FileFilter& f) { f = std::move(f).with_only_filepath_patterns({"/home/**"}); }, "/srv/a.php",
         100, 1000, true, false, false, 0,
         {"finder:FOUND_BEFORE_CHECKERS", "checker_is_file:SCAN", "checker_size_range:SCAN", "checker_ext:SCAN",
          "checker_ignore_excludes:SCAN", "checker_only_filepath_template:SKIP"}},
        {"skipped extension", [](filters::FileFilter& f) { f = std::move(f).with_skip_extensions({"bak"}); },
         "/srv/a.bak", 100, 1000, true, false, false, 0,
         {"finder:FOUND_BEFORE_CHECKERS", "checker_is_file:SCAN", "checker_size_range:SCAN", "checker_ext:SCAN",
          "checker_ignore_excludes:SCAN", "checker_ignore_ext:SKIP"}},
        {"system owner", [](filters::FileFilter& f) { f.skip_system_owner = true; }, "/srv/a.php", 100, 0, true,
         false, false, 0,
         {"finder:FOUND_BEFORE_CHECKERS", "checker_is_file:SCAN", "checker_size_range:SCAN", "checker_ext:SCAN",
          "checker_ignore_excludes:SCAN", "checker_is_not_system:SKIP"}},
        {"system-owned cron table", [](filters::FileFilter& f) { f.skip_system_owner = true; },
         "/var/spool/cron/crontabs/root", 100, 0, true, true, true, 0,
         admitted_with({"checker_is_not_system:SCAN(cron)"})},
        {"ordinary owner", [](filters::FileFilter& f) { f.skip_system_owner = true; }, "/srv/a.php", 100, 1000,
         true, true, true, 0, admitted_with({"checker_is_not_system:SCAN"})},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Finder plain = make_finder(c.tweak);
        EXPECT_EQ(plain.record(c.path, c.size, c.uid, false, c.regular), c.plain_admitted);
        // Taking empties the list; here it also shows how many entries this one call made.
        EXPECT_EQ(plain.take_big_elf_files().size(), c.listed);

        // New statistics for each case, so the comparison sees the decisions of a single record
        // call.
        const auto shared = std::make_shared<SharedDecisionStats>();
        const Finder with_stats = make_finder(c.tweak).with_decision_stats(shared, nullptr);
        EXPECT_EQ(with_stats.record(c.path, c.size, c.uid, false, c.regular), c.admitted);
        EXPECT_EQ(with_stats.take_big_elf_files().size(), c.listed);
        EXPECT_EQ(decisions(shared->stats), c.want);
    }

    // The checker's entry holds the filter's own verdict for a refused file and plain SCAN for one
    // that passes.
    struct VardexCase {
        std::string path;
        bool admitted;
        const char* verdict;
    };
    for (const auto& c : std::vector<VardexCase>{{"/srv/secret.php", false, "ignored_by_admin_pattern"},
                                                 {"/srv/public.php", true, "SCAN"}}) {
        SCOPED_TRACE(c.path);
        const auto shared = std::make_shared<SharedDecisionStats>();
        const Finder finder = make_finder().with_decision_stats(shared, vardex);
        EXPECT_EQ(finder.record(c.path, 100, 1000, false, true), c.admitted);
        const auto* checker = shared->stats.checkers.get("checker_vardex_filter");
        // Must be an assertion, since the next line reads through the pointer.
        ASSERT_NE(checker, nullptr);
        EXPECT_EQ(checker->keys, std::vector<std::string>{c.verdict});
        // FOUND_AFTER_CHECKERS exists exactly when the file was admitted, so it can be compared
        // with the expected result directly.
        EXPECT_EQ(shared->stats.checkers.get("finder")->get("FOUND_AFTER_CHECKERS") != nullptr, c.admitted);
    }
}

TEST_F(FinderTest, OversizeListIsCappedAndCountsTheRest) {
    const Finder finder = make_finder();
    const Finder clone = finder;  // shares the list and the counter
    // One more than the cap: 10000 entries are kept and 1 is only counted. The same path is
    // recorded each time, so the list evidently keeps duplicates.
    for (std::size_t i = 0; i < scanner::finder::BIG_ELF_LIST_CAP + 1; ++i) {
        EXPECT_FALSE(clone.record(elf_, CLOUD_LIMIT + 1, 1000, false, true));
    }
    // Recorded through the copy and read through the first finder, which shows that the counter is
    // shared. It has to be read before the take below, which sets it back to zero.
    EXPECT_EQ(finder.big_elf_unlisted->load(), 1u);

    // The warning is written when the list is taken, not when the cap is reached, so capturing can
    // start after the loop.
    support::LogCapture log("scanner::finder=warn");
    const auto listed = finder.take_big_elf_files();
    EXPECT_EQ(listed.size(), 10000u);
    EXPECT_EQ(listed.front(), elf_);
    EXPECT_TRUE(log.has_message("Oversize-ELF report list hit its 10000 entry cap; 1 further ELF binary(ies) "
                                "above --cloudscan-max-elf-size were not reported"))
        << log.lines();

    // Taking again finds nothing and warns no more.
    log.clear();
    EXPECT_TRUE(finder.take_big_elf_files().empty());
    EXPECT_EQ(finder.big_elf_unlisted->load(), 0u);
    EXPECT_TRUE(log.lines().empty()) << log.lines();
}

// A file that only its size keeps out is one the scan must name; one that another
// check refuses, or that is admitted or listed on another way, is not.
TEST_F(FinderTest, FilesThatOnlyTheirSizeKeepsOutAreNotedAsTooBig) {
    struct Case {
        const char* name;
        std::function<void(filters::FileFilter&)> tweak;
        std::string path;
        std::uint64_t size;
        std::uint32_t uid;
        bool regular;
        // Whether the file must appear in the too-large list after one record call.
        bool noted;
    };
    // The size step comes before the extension, exclusion and owner steps, yet a file that one of
    // those would refuse must not be noted. Noting a file therefore cannot rest on the size
    // verdict alone: an .mp4 of 1001 bytes is left out when only php is scanned. ELF binaries in
    // the cloud band are admitted, and those above it go to their own list instead.
    const std::vector<Case> cases = {
        {"one byte above the maximum", {}, "/srv/a.php", MAX_SIZE + 1, 1000, true, true},
        {"far above, any extension", {}, "/srv/page.html", 50'000'000, 1000, true, true},
        {"exactly the maximum", {}, "/srv/a.php", MAX_SIZE, 1000, true, false},
        {"below the minimum", {}, "/srv/a.php", 11, 1000, true, false},
        {"not a regular file", {}, "/srv/a.php", MAX_SIZE + 1, 1000, false, false},
        {"extension not scanned", [](filters::FileFilter& f) { f.extensions = {"php"}; }, "/srv/a.mp4",
         MAX_SIZE + 1, 1000, true, false},
        {"skipped extension", [](filters::FileFilter& f) { f = std::move(f).with_skip_extensions({"bak"}); },
         "/srv/a.bak", MAX_SIZE + 1, 1000, true, false},
        {"product data excluded", {}, "/var/vardexpro/x.php", MAX_SIZE + 1, 1000, true, false},
        {"system owner", [](filters::FileFilter& f) { f.skip_system_owner = true; }, "/srv/a.php", MAX_SIZE + 1, 0,
         true, false},
        {"oversize ELF within the cloud limit is admitted", {}, elf_, MAX_SIZE + 1, 1000, true, false},
        {"oversize ELF above the cloud limit is listed", {}, elf_, CLOUD_LIMIT + 1, 1000, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Finder plain = make_finder(c.tweak);
        const Finder with_stats =
            make_finder(c.tweak).with_decision_stats(std::make_shared<SharedDecisionStats>(), nullptr);
        // Both finders must agree: whether a file is noted may not depend on decisions being
        // recorded. This includes the file that is not regular, although the table above shows
        // record returning different results for it.
        for (const Finder* finder : {&plain, &with_stats}) {
            (void)finder->record(c.path, c.size, c.uid, false, c.regular);
            const auto taken = finder->take_too_big_files();
            EXPECT_EQ(taken.unlisted, 0u);
            if (!c.noted) {
                EXPECT_TRUE(taken.files.empty());
                // Nothing was taken, so there is no entry whose path and size could be compared.
                continue;
            }
            // Asserted because the lines below index the first element.
            ASSERT_EQ(taken.files.size(), 1u);
            EXPECT_EQ(taken.files[0].path, c.path);
            EXPECT_EQ(taken.files[0].size, c.size);
        }
    }
}

TEST_F(FinderTest, TooBigListIsCappedAndCountsTheRest) {
    const Finder finder = make_finder();
    const Finder clone = finder;  // shares the list
    // Two more than the cap. The number in the name and the growing size make it possible to tell
    // which entries were kept.
    for (std::size_t i = 0; i < scanner::finder::TOO_BIG_LIST_CAP + 2; ++i) {
        clone.note_too_big("/srv/big" + std::to_string(i) + ".php", MAX_SIZE + 1 + i);
    }
    support::LogCapture log("scanner::finder=warn");
    const auto taken = finder.take_too_big_files();
    ASSERT_EQ(taken.files.size(), 10000u);
    EXPECT_EQ(taken.files.front().path, "/srv/big0.php");
    // The first 10000 are kept. The last of them has i = 9999 and so the size 1000 + 1 + 9999 =
    // 11000, which is MAX_SIZE + 10000.
    EXPECT_EQ(taken.files.back().size, MAX_SIZE + 10000);
    EXPECT_EQ(taken.unlisted, 2u);
    EXPECT_TRUE(log.has_message("Too-large file list hit its 10000 entry cap; 2 further file(s) above --size were "
                                "not scanned and are not named"))
        << log.lines();

    log.clear();
    // The first take emptied the list and reset the count, so the second neither reports a file
    // nor warns again.
    const auto again = finder.take_too_big_files();
    EXPECT_TRUE(again.files.empty());
    EXPECT_EQ(again.unlisted, 0u);
    EXPECT_TRUE(log.lines().empty()) << log.lines();
}

TEST_F(FinderTest, EntryFromMetadata) {
    const fs::path file = dir_.path() / "page.php";
    support::write_file(file, "<?php echo 1;");
    struct stat st {};
    // The metadata is read once and handed in. Later calls reuse it, even with other paths, so
    // what fails there is the opening of the path and not the stat.
    ASSERT_EQ(::stat(file.c_str(), &st), 0);

    auto plain = FileEntry::from_metadata(file.string(), st, false);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->path, file.string());
    // The content is 13 bytes long.
    EXPECT_EQ(plain->size, 13u);
    EXPECT_EQ(plain->inode, st.st_ino);
    EXPECT_EQ(plain->uid, st.st_uid);
    EXPECT_EQ(plain->mtime, static_cast<std::uint64_t>(st.st_mtim.tv_sec));
    EXPECT_EQ(plain->ctime, 0u);  // a plain stat has no birth time
    EXPECT_EQ(plain->handle, nullptr);

    auto opened = FileEntry::from_metadata(file.string(), st, true);
    ASSERT_TRUE(opened.has_value());
    // Asking for the file to be opened is the only difference from the call above. The entry then
    // carries a descriptor, and the read below proves that it is usable.
    ASSERT_NE(opened->handle, nullptr);
    char buf[5] = {};
    EXPECT_EQ(::pread(opened->handle->get(), buf, 5, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "<?php");

    // Times before 1970 count as unknown.
    struct stat old = st;
    // Cast to an unsigned 64-bit number, -5 would become a time far in the future; the expected
    // value is 0 instead.
    old.st_mtim.tv_sec = -5;
    EXPECT_EQ(FileEntry::from_metadata(file.string(), old, false)->mtime, 0u);

    // Opening refuses a final symbolic link, and reports a vanished file.
    const fs::path link = dir_.path() / "link.php";
    fs::create_symlink(file, link);
    const auto via_link = FileEntry::from_metadata(link.string(), st, true);
    ASSERT_FALSE(via_link.has_value());
    // ELOOP is what the system reports when an open that must not follow links meets one as the
    // last path part.
    EXPECT_EQ(via_link.error().value(), ELOOP);
    const auto gone = FileEntry::from_metadata((dir_.path() / "gone").string(), st, true);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().value(), ENOENT);
}

TEST_F(FinderTest, EntryFromPath) {
    const fs::path file = dir_.path() / "page.php";
    support::write_file(file, "<?php echo 1;");
    const fs::path link = dir_.path() / "link.php";
    fs::create_symlink(file, link);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);

    auto followed = FileEntry::from_path(link.string(), true);
    ASSERT_TRUE(followed.has_value());
    // The entry keeps the path as it was given, while size, inode and times come from the file
    // behind the link.
    EXPECT_EQ(followed->path, link.string());
    EXPECT_EQ(followed->size, 13u);
    EXPECT_EQ(followed->inode, st.st_ino);
    EXPECT_EQ(followed->mtime, static_cast<std::uint64_t>(st.st_mtim.tv_sec));
    EXPECT_EQ(followed->handle, nullptr);
    // In an entry the ctime field holds the birth time, not the time of the last status change.
    // Not all file systems record one, so the test asks statx itself and expects 0 when the
    // returned mask lacks the bit.
    struct statx stx {};
    ASSERT_EQ(::statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &stx), 0);
    EXPECT_EQ(followed->ctime, (stx.stx_mask & STATX_BTIME) ? static_cast<std::uint64_t>(stx.stx_btime.tv_sec) : 0u);

    auto unfollowed = FileEntry::from_path(link.string(), false);
    ASSERT_TRUE(unfollowed.has_value());
    // Without following, the entry describes the link, which has an inode of its own.
    EXPECT_NE(unfollowed->inode, st.st_ino);

    const std::string gone_path = (dir_.path() / "gone").string();
    const auto gone = FileEntry::from_path(gone_path, true);
    ASSERT_FALSE(gone.has_value());
    // The error carries both the system code for callers to test and a full text with the quoted
    // path.
    EXPECT_EQ(gone.error().os.value(), ENOENT);
    EXPECT_EQ(gone.error().to_string(),
              fmt::format("Failed to stat file {}: No such file or directory (os error 2)", utils::quoted(gone_path)));
}

// Paths the kernel does not take whole: one deeper than its limit is read through
// its directory, one holding a 00 byte is refused rather than cut short.
TEST_F(FinderTest, EntryFromPathBeyondWhatTheKernelTakes) {
    const std::string deep = support::write_deep_file(dir_.path(), 4300, "deep.php", "<?php").string();
    // Makes sure the path really exceeds what one call takes: Linux allows 4096 bytes including
    // the closing zero byte, so a string of 4096 is already too long.
    ASSERT_GE(deep.size(), 4096u);
    const auto entry = FileEntry::from_path(deep, true);
    ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
    EXPECT_EQ(entry->path, deep);
    EXPECT_EQ(entry->size, 5u);

    // This file exists so that a path cut at the zero byte would name something real. Such a cut
    // would then return an entry for the wrong file instead of an error.
    support::write_file(dir_.path() / "a", "short");
    // The zero byte is added as a counted string, because one inside a literal would end it there.
    const std::string with_nul = (dir_.path() / "a").string() + std::string(1, '\0') + "b";
    const auto refused = FileEntry::from_path(with_nul, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().os.value(), EINVAL);
    // The error must hold the whole path, including the part behind the zero byte.
    EXPECT_EQ(refused.error().path, with_nul);
}

}  // namespace
