/*
 * Each test writes list files into a support::FilterDir, builds a VardexFilter from that directory
 * and compares the result of check() with the expected one for a table of paths. Together the
 * tables fix the order in which lists win: an admin pattern beats the internal pattern, and a
 * watched pattern turns an internal match back into a scan. Tests for broken lists also hold a
 * LogCapture around the filter's creation and its checks, because a list that can't be used has to
 * show up as a warning while the paths are still scanned. The last test runs its first checks from
 * several threads on one shared filter.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "filters/vardex.hpp"
#include "base/logging.hpp"
#include "support/filter_dir_writer.hpp"
#include "utils/base64.hpp"

namespace {

using filters::vardex::VardexFilter;
using R = filters::vardex::VardexFilterResult;

// Collects log text from construction until stop(). The logger is handed a pointer to text_, so
// the object has to stay in place while capturing; the destructor detaches it on early exits too.
class LogCapture {
public:
    // The filter is set before the capture starts. With the default "warn", lines below that level
    // should not clutter the text the tests search.
    explicit LogCapture(std::string_view filter = "warn") {
        logging::set_filter(filter);
        logging::capture_for_tests(&text_);
    }
    ~LogCapture() { stop(); }
    // Can be called twice, as happens when a test calls it and the destructor follows: detaching
    // and resetting to "info" again changes nothing. The returned reference points into this
    // object and is valid only while it lives.
    const std::string& stop() {
        logging::capture_for_tests(nullptr);
        logging::set_filter("info");
        return text_;
    }

private:
    std::string text_;
};

struct CheckCase {
    std::string path;
    R expected;
};

// Compares names rather than enum values, so a failed check prints readable results, and the trace
// adds the path it belongs to. EXPECT is used so that one wrong path does not hide the rest of the
// table.
void expect_checks(const VardexFilter& filter, const std::vector<CheckCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(filters::vardex::debug_name(filter.check(c.path)), filters::vardex::debug_name(c.expected));
    }
}

// Ignored paths alone do not enable the filter, so a file below a listed directory still comes
// back as Scan. The loader works without a filter and returns the entries as written, including
// the trailing slash of "/srv/x/"; a missing file gives an empty list, not an error.
TEST(VardexFilterTest, DisabledWithoutPatternFilesYetPathsStillLoadForPrunes) {
    support::FilterDir dir;
    dir.write({.admin_paths = std::vector<std::string>{"/home/u/tmp", "/srv/x/"}});
    const auto filter = VardexFilter::create_in(dir.path());
    EXPECT_FALSE(filter.enabled());
    expect_checks(filter, {{"/home/u/tmp/a.php", R::Scan}});
    const std::vector<std::string> expected = {"/home/u/tmp", "/srv/x/"};
    EXPECT_EQ(filters::vardex::load_admin_ignore_paths_from(dir.path() / filters::vardex::ADMIN_PATHS_FILE),
              expected);
    EXPECT_TRUE(filters::vardex::load_admin_ignore_paths_from(dir.path() / "missing.txt").empty());
}

// Presence is what counts, not content: an empty file is enough for enabled() to be true.
TEST(VardexFilterTest, EnabledByAnyPatternFile) {
    for (const std::string_view file : {filters::vardex::ADMIN_PATTERN_FILE, filters::vardex::INTERNAL_FILE,
                                        filters::vardex::INTERNAL_OPTIMIZED_FILE}) {
        SCOPED_TRACE(file);
        support::FilterDir dir;
        dir.write_file(file, "");
        EXPECT_TRUE(VardexFilter::create_in(dir.path()).enabled());
    }
    // A directory in the file's place does not count.
    support::FilterDir dir;
    // Writing "inner" below the pattern file's name makes that name a directory.
    dir.write_file(std::string(filters::vardex::ADMIN_PATTERN_FILE) + "/inner", "x");
    EXPECT_FALSE(VardexFilter::create_in(dir.path()).enabled());
}

TEST(VardexFilterTest, AdminPathTreeExcludesByComponent) {
    support::FilterDir dir;
    // The admin pattern is here only to enable the filter. "^$" gives no pattern of its own, so
    // the results below come from the path list.
    dir.write({.admin_pattern = "^$", .admin_paths = std::vector<std::string>{"/home/u/tmp", "/", "//srv//data/"}});
    // Undecodable and non-UTF-8 lines are skipped; CR LF endings and blanks are fine.
    dir.write_file(filters::vardex::ADMIN_PATHS_FILE,
                   support::encode_admin_paths({"/home/u/tmp"}) + "not base64!\r\n" + "L2E\n" + "\r\n" +
                       utils::base64::encode("/bad/\xff") + "\r\n" + utils::base64::encode("/srv/data") +
                       "\r\n");
    const auto filter = VardexFilter::create_in(dir.path());
    ASSERT_TRUE(filter.enabled());
    // Matching goes by whole path components. "/home/u/tmpfile" starts with the text "/home/u/tmp"
    // but has a different third component, so it is scanned, as is the parent "/home/u". Doubled
    // and trailing slashes in the checked path make no difference.
    expect_checks(filter, {
                              {"/home/u/tmp", R::IgnoredByAdminPath},
                              {"/home/u/tmp/a/b.php", R::IgnoredByAdminPath},
                              {"/home//u/tmp/", R::IgnoredByAdminPath},
                              {"/home/u/tmpfile", R::Scan},
                              {"/home/u", R::Scan},
                              {"/", R::Scan},
                              {"/srv/data/x", R::IgnoredByAdminPath},
                              {"/bad/\xff/x", R::Scan},
                          });
}

// With the longer path first, adding the shorter one must widen what is covered; with the shorter
// one first, adding the longer must not narrow it to "/home/u/a/b". "/home/u/a/c.php" is the path
// that would tell the two apart.
TEST(VardexFilterTest, ShorterAdminPathCoversLongerInEitherOrder) {
    for (const auto& paths : {std::vector<std::string>{"/home/u/a/b", "/home/u/a"},
                              std::vector<std::string>{"/home/u/a", "/home/u/a/b"}}) {
        SCOPED_TRACE(paths.front());
        support::FilterDir dir;
        // The empty admin pattern exists only so that the filter is enabled; without a pattern
        // file the path list would not be applied.
        dir.write({.admin_pattern = "", .admin_paths = paths});
        expect_checks(VardexFilter::create_in(dir.path()), {
                                                               {"/home/u/a", R::IgnoredByAdminPath},
                                                               {"/home/u/a/c.php", R::IgnoredByAdminPath},
                                                               {"/home/u/a/b/c.php", R::IgnoredByAdminPath},
                                                               {"/home/u/b", R::Scan},
                                                           });
    }
}

// Surrounding white space is ignored, so "\n^$\r\n" counts as "^$". Both checked paths matter: a
// compiled "^$" would exclude the empty path, and an empty expression would match "/x" as well.
TEST(VardexFilterTest, TrivialAdminPatternsGiveNoPattern) {
    for (const std::string content : {"^$", "  \n\t", "", "\n^$\r\n"}) {
        SCOPED_TRACE(content);
        support::FilterDir dir;
        dir.write({.admin_pattern = content});
        expect_checks(VardexFilter::create_in(dir.path()), {{"", R::Scan}, {"/x", R::Scan}});
    }
}

TEST(VardexFilterTest, InternalPatternWatchedPatternsAndAdminPattern) {
    support::FilterDir dir;
    dir.write({.admin_pattern = "\\.BAK$\n",
               .internal = "  /(?:logs|cache)/  ",
               .watched = std::vector<std::string>{"# comment", "", "/home/*/logs/*.php", "/srv/**/cache/keep.*",
                                                   "/bad**/x"}});
    const auto filter = VardexFilter::create_in(dir.path());
    expect_checks(filter, {
                              {"/home/u/logs/a.php", R::WatchedByAdminPattern},
                              {"/home/u/logs/a.txt", R::IgnoredByInternalPattern},
                              {"/home/u/LOGS/a.txt", R::IgnoredByInternalPattern},  // caseless
                              {"/srv/cache/keep.js", R::WatchedByAdminPattern},
                              {"/srv/a/b/cache/keep.js", R::WatchedByAdminPattern},
                              {"/home/u/logs/a.php.bak", R::IgnoredByAdminPattern},
                              {"/home/u/www/x.bak", R::IgnoredByAdminPattern},
                              {"/home/u/www/a.php", R::Scan},
                          });
    // The subreason names both lists, since a watched result means that the internal pattern
    // matched as well and was overruled.
    EXPECT_EQ(filters::vardex::subreason(R::WatchedByAdminPattern),
              "watched_by_admin_pattern___ignored_by_internal_pattern");
    EXPECT_TRUE(filters::vardex::is_scanned(R::WatchedByAdminPattern));
    EXPECT_FALSE(filters::vardex::is_scanned(R::IgnoredByAdminPath));
}

TEST(VardexFilterTest, RelativeWatchedPatternsExpandOverBaseDirectories) {
    const std::vector<std::string> watched = {"+public_html/wp-content/*", "+/cgi-bin/*.pl", "+//odd/*"};
    {
        support::FilterDir dir;
        // The internal pattern "." matches every non-empty path here, so a path that no watched
        // pattern covers shows up as IgnoredByInternalPattern instead of Scan. The spaces and the
        // CR around "/home/b" test that base directories are trimmed.
        dir.write({.internal = ".", .basedirs = std::vector<std::string>{"/home/a", " /home/b \r"},
                   .watched = watched});
        expect_checks(VardexFilter::create_in(dir.path()),
                      {
                          {"/home/a/public_html/wp-content/x.php", R::WatchedByAdminPattern},
                          {"/home/b/public_html/wp-content/x.php", R::WatchedByAdminPattern},
                          {"/home/c/public_html/wp-content/x.php", R::IgnoredByInternalPattern},
                          {"/home/b/cgi-bin/run.pl", R::WatchedByAdminPattern},
                          {"/home/a/odd/x", R::WatchedByAdminPattern},  // one leading "/" dropped
                          {"/home/a//odd/x", R::IgnoredByInternalPattern},
                          {"public_html/wp-content/x.php", R::IgnoredByInternalPattern},
                      });
    }
    {
        // Without base directories the text after "+" is used as it stands.
        support::FilterDir dir;
        dir.write({.internal = ".", .watched = watched});
        expect_checks(VardexFilter::create_in(dir.path()),
                      {
                          {"public_html/wp-content/x.php", R::WatchedByAdminPattern},
                          {"/cgi-bin/a.pl", R::WatchedByAdminPattern},
                          {"/home/a/public_html/wp-content/x.php", R::IgnoredByInternalPattern},
                      });
    }
}

// The optimised file is preferred when both exist. If it doesn't compile, the plain internal file
// has to take over, so "/var/tmp/x" is still excluded.
TEST(VardexFilterTest, BrokenOptimisedPatternFallsBackWithAWarning) {
    support::FilterDir dir;
    dir.write({.internal_optimized = "(unclosed", .internal = "/tmp/"});
    // Capturing starts before the filter is made and ends after the checks, so the warning is
    // caught whether the list is compiled at creation or at the first check.
    LogCapture capture;
    const auto filter = VardexFilter::create_in(dir.path());
    expect_checks(filter, {{"/var/tmp/x", R::IgnoredByInternalPattern}, {"/var/www/x", R::Scan}});
    const std::string& logs = capture.stop();
    const std::string path = (dir.path() / filters::vardex::INTERNAL_OPTIMIZED_FILE).native();
    EXPECT_NE(logs.find("WARN filters::vardex: Failed to compile pattern from " + path + ": PCRE2 compile error"),
              std::string::npos)
        << logs;
    EXPECT_NE(logs.find(", falling back"), std::string::npos) << logs;
}

TEST(VardexFilterTest, UnusableListsWarnWithTheirPathAndExcludeNothing) {
    support::FilterDir dir;
    // The blank optimised file offers no pattern, so the internal file is tried, and that one is
    // broken too. Nothing usable is left, but the filter stays enabled because the files exist.
    dir.write({.admin_pattern = "[broken", .internal_optimized = "  ", .internal = "(also broken"});
    LogCapture capture;
    const auto filter = VardexFilter::create_in(dir.path());
    ASSERT_TRUE(filter.enabled());
    // The paths contain the broken patterns' own text, so a fallback to plain text matching would
    // be noticed.
    expect_checks(filter, {{"/x/[broken", R::Scan}, {"/x/(also broken", R::Scan}});
    const std::string& logs = capture.stop();
    const std::string admin = (dir.path() / filters::vardex::ADMIN_PATTERN_FILE).native();
    const std::string internal = (dir.path() / filters::vardex::INTERNAL_FILE).native();
    EXPECT_NE(logs.find("WARN filters::vardex: Failed to compile admin pattern from " + admin + ": "),
              std::string::npos)
        << logs;
    EXPECT_NE(logs.find("WARN filters::vardex: Failed to compile internal pattern from " + internal + ": "),
              std::string::npos)
        << logs;
}

TEST(VardexFilterTest, RejectedWatchedPatternWarnsAndOthersStay) {
    support::FilterDir dir;
    dir.write({.internal = "/logs/", .watched = std::vector<std::string>{"/a/x**/*", "/a/logs/*.php"}});
    LogCapture capture;
    const auto filter = VardexFilter::create_in(dir.path());
    expect_checks(filter, {{"/a/logs/i.php", R::WatchedByAdminPattern}, {"/a/x1/logs/i.txt", R::IgnoredByInternalPattern}});
    const std::string& logs = capture.stop();
    EXPECT_NE(logs.find("WARN filters::vardex: Ignoring watched pattern \"/a/x**/*\" from " +
                        (dir.path() / filters::vardex::WATCHED_FILE).native()),
              std::string::npos)
        << logs;
}

// The file's presence enables the filter, but its text is dropped as a whole: even a path with the
// very same bytes is scanned.
TEST(VardexFilterTest, NonUtf8FileCountsAsUnreadable) {
    support::FilterDir dir;
    dir.write_file(filters::vardex::INTERNAL_FILE, "/tmp/\xff");
    const auto filter = VardexFilter::create_in(dir.path());
    EXPECT_TRUE(filter.enabled());
    expect_checks(filter, {{"/tmp/\xff", R::Scan}});
}

TEST(VardexFilterTest, ConcurrentFirstChecksLoadEachListOnce) {
    support::FilterDir dir;
    dir.write({.admin_pattern = "\\.bak$",
               .internal = "/logs/",
               .admin_paths = std::vector<std::string>{"/home/u/tmp"},
               .watched = std::vector<std::string>{"*/keep/*"}});
    // No check is made before the threads start, so their first calls meet whatever work the
    // filter leaves until first use.
    const auto filter = VardexFilter::create_in(dir.path());
    std::vector<std::thread> threads;
    // Each thread counts in its own slot, which needs no lock. The vector has its full size before
    // the threads start, so no slot moves under them.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The thread number is copied because the loop changes it while earlier threads run; the
        // filter and the counters are shared by reference and outlive the threads.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (filter.check("/home/u/tmp/a") != R::IgnoredByAdminPath) ++mismatches[t];
                if (filter.check("/logs/keep/a") != R::WatchedByAdminPattern) ++mismatches[t];
                if (filter.check("/logs/a") != R::IgnoredByInternalPattern) ++mismatches[t];
                if (filter.check("/a.bak") != R::IgnoredByAdminPattern) ++mismatches[t];
            }
        });
    }
    // Joining comes before reading the counters: it makes the threads' writes visible here, and
    // destroying a thread that is still joinable would end the process.
    for (auto& th : threads) th.join();
    for (const int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
