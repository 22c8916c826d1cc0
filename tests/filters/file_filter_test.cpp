/*
 * Checks which files the scan filter turns away, with what reason, and which directories it
 * prunes. Most tests build a FileFilter with create, chain with_ calls onto it and then ask about
 * paths given as plain strings. Reason tables go through expect_reasons, where an empty optional
 * means that the file passes. The derived directory prunes are looked at twice, as text and as
 * compiled globs, because a template can appear in the first and be absent from the second. One
 * test redirects the global log output and has to put it back before it ends.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filters/filters.hpp"
#include "base/logging.hpp"

namespace {

using filters::FileFilter;
using filters::SkipReason;

// One row of a reason table. A nullopt reason means that the filter must let the path through.
struct ReasonCase {
    std::string path;
    std::optional<SkipReason> reason;
};

// Compares presence first and the names second, so a mismatch prints a readable reason. The checks
// are non-fatal: a wrong row is reported with its path and the remaining rows still run.
void expect_reasons(const FileFilter& filter, const std::vector<ReasonCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto got = filter.non_size_reason(c.path);
        EXPECT_EQ(got.has_value(), c.reason.has_value());
        // When one side is empty the check above has already failed, and dereferencing that side
        // would be undefined.
        if (got && c.reason) {
            EXPECT_EQ(filters::debug_name(*got), filters::debug_name(*c.reason));
        }
    }
}

TEST(FileFilterTest, DefaultsOfAFastScan) {
    const auto f = FileFilter::create(true);
    EXPECT_EQ(f.extensions.size(), 28u);
    EXPECT_EQ(filters::default_extensions().size(), 28u);
    EXPECT_EQ(filters::default_extensions().front(), "php");
    EXPECT_EQ(filters::default_extensions().back(), "css");
    // 1'048'576 is 1024 * 1024, and a file of exactly this size still passes, as does one of
    // exactly 12 bytes.
    EXPECT_EQ(f.max_size, 1'048'576u);
    EXPECT_EQ(f.min_size, 12u);
    EXPECT_EQ(f.uid_min, 1000u);
    EXPECT_FALSE(f.follow_symlinks);
    EXPECT_FALSE(f.skip_system_owner);
    // An empty list means no restriction by extension, not that nothing is allowed:
    // "/var/www/Makefile" passes such a filter in a test below.
    EXPECT_TRUE(FileFilter::create(false).extensions.empty());
}

// The extension is the lower-cased text after the last dot of the last component. A leading dot
// belongs to the name, so ".htaccess" has no extension while "site.htaccess" has "htaccess". A
// trailing slash is ignored, lower-casing covers non-ASCII letters, and an extension that is not
// valid UTF-8 counts as none.
TEST(FileFilterTest, PathExtensionFollowsThePathLibrary) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/x/index.PHP", "php"}, {"/x/Makefile", ""},       {"/x/.bashrc", ""},
        {"/x/.htaccess", ""},    {"/x/site.htaccess", "htaccess"}, {"/x/archive.tar.gz", "gz"},
        {"/x/name.", ""},        {"/x.d/file", ""},         {"/x/a.php/", "php"},
        {"/x/..", ""},           {"/x/a.ÄBC", "äbc"},       {"/x/a.\xff", ""},
    };
    for (const auto& [path, ext] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(filters::path_extension(path), ext);
    }
}

// Both bounds are inclusive: 12 and 1'048'576 pass, while 11 and 1'048'577 are one step outside.
TEST(FileFilterTest, SizeReasons) {
    auto f = FileFilter::create(true);
    const std::vector<std::pair<std::uint64_t, std::optional<SkipReason>>> cases = {
        {0, SkipReason::TooSmall},       {11, SkipReason::TooSmall}, {12, std::nullopt},
        {1'048'576, std::nullopt},       {1'048'577, SkipReason::TooBig},
    };
    for (const auto& [size, reason] : cases) {
        SCOPED_TRACE(size);
        EXPECT_EQ(f.size_reason(size), reason);
    }
    // An empty file stays too small even with a minimum of 0, which a plain "size < min_size"
    // would not give, since 0 < 0 is false.
    f.min_size = 0;
    EXPECT_EQ(f.size_reason(0), SkipReason::TooSmall);
    EXPECT_EQ(filters::checker_key(SkipReason::TooBig), "checker_size_range");
    EXPECT_EQ(filters::checker_subreason(SkipReason::TooSmall), "TOO_SMALL");
    EXPECT_EQ(filters::checker_key(SkipReason::NotInOnlyFilepaths), "checker_only_filepath_template");
}

TEST(FileFilterTest, DefaultExtensionListAndProductDataExclusion) {
    expect_reasons(FileFilter::create(true), {
                                                 {"/var/www/index.PHP", std::nullopt},
                                                 {"/var/www/site.htaccess", std::nullopt},
                                                 {"/var/www/.htaccess", SkipReason::Extension},
                                                 {"/var/www/Makefile", SkipReason::Extension},
                                                 {"/var/www/.bashrc", SkipReason::Extension},
                                                 {"/var/www/archive.tar.gz", SkipReason::Extension},
                                                 // Extension is tested before the exclusion.
                                                 {"/var/vardexpro/data.bin", SkipReason::Extension},
                                                 {"/var/vardexpro/x/a.php", SkipReason::Excluded},
                                             });
    // Without an extension list "data.bin" gets as far as the exclusion, so its reason changes
    // from Extension to Excluded.
    expect_reasons(FileFilter::create(false), {
                                                  {"/var/www/Makefile", std::nullopt},
                                                  {"/var/vardexpro/data.bin", SkipReason::Excluded},
                                              });
}

// A path that breaks several rules reports the first one tested. "/var/vardexpro/a.log" is
// excluded, matches "*.log", lies outside /home and has a skipped extension, yet gives Excluded.
// "/home/u/x.log" matches "*.log" and has a skipped extension, and gives IgnoredFilename.
TEST(FileFilterTest, ReasonsComeInTheirFixedOrder) {
    // "js" and "log" stand in both the allowed and the skipped list, so that such files pass the
    // first test and reach the later ones.
    auto f = FileFilter::create(false)
                 .with_extensions({"php", "log", "PHP", "js"})
                 .with_skip_extensions({"js", "log"})
                 .with_ignore_filename_patterns({"*/cache/*", "*.log"})
                 .with_only_filepath_patterns({"/home/**"});
    expect_reasons(f, {
                          {"/home/u/a.php", std::nullopt},
                          {"/home/u/a.PHP", std::nullopt},  // lower-cased to "php"
                          {"/home/u/a.txt", SkipReason::Extension},
                          {"/var/vardexpro/a.log", SkipReason::Excluded},
                          {"/home/u/x.log", SkipReason::IgnoredFilename},
                          {"/home/u/cache/a.php", SkipReason::IgnoredFilename},
                          {"/srv/a.php", SkipReason::NotInOnlyFilepaths},
                          {"/home/u/app.js", SkipReason::IgnoredExtension},
                      });
}

TEST(FileFilterTest, IgnoreTemplatesDeriveDirectoryPrunes) {
    const auto f = FileFilter::create(false).with_ignore_filename_patterns(
        {"*.log", "/home/*/tmp/**", "*/cache/*", "*/**", "/srv/www/cache/**", "/data///", "/**", "/a[b/c/*"});
    const std::vector<std::string> expected = {"/home/*/tmp", "*/cache", "/srv/www/cache", "/data", "/a[b/c"};
    EXPECT_EQ(f.skip_dir_patterns, expected);
    // "/a[b/c" does not compile as a glob and is left out of the set.
    EXPECT_TRUE(f.skip_dir_globs.is_match("/home/u/tmp"));
    EXPECT_TRUE(f.skip_dir_globs.is_match("/x/y/cache"));
    EXPECT_TRUE(f.skip_dir_globs.is_match("/data"));
    // Prunes match the whole path, so a sibling that merely starts with the same name is still
    // walked.
    EXPECT_FALSE(f.skip_dir_globs.is_match("/home/u/tmp2"));
    // The broken template still leaves the others in force.
    EXPECT_TRUE(f.ignore_filename_globs.is_match("/x/y.log"));
}

TEST(FileFilterTest, EmptyTemplateListsChangeNothing) {
    const auto f = FileFilter::create(false).with_ignore_filename_patterns({}).with_only_filepath_patterns({});
    EXPECT_TRUE(f.ignore_filename_globs.empty());
    EXPECT_TRUE(f.only_filepath_globs.empty());
    EXPECT_TRUE(f.skip_dir_patterns.empty());
}

// Each template that fails to compile is dropped with a warning. When none is left, the filter
// acts as if no list had been given, instead of rejecting each file for matching nothing.
TEST(FileFilterTest, OnlyFilepathListThatNeverCompilesRestrictsNothing) {
    std::string logs;
    logging::set_filter("warn");
    logging::capture_for_tests(&logs);
    const auto f = FileFilter::create(false).with_only_filepath_patterns({"/a[", "/b{"});
    // Ends the capture while `logs` is still alive. No assertion stands between the two capture
    // calls, so an early return cannot leave the logger pointing at a dead string.
    logging::capture_for_tests(nullptr);
    logging::set_filter("info");
    EXPECT_EQ(f.non_size_reason("/anything/x.php"), std::nullopt);
    EXPECT_NE(logs.find("WARN filters: Ignoring only-filepath glob \"/a[\""), std::string::npos) << logs;
    EXPECT_NE(logs.find("\"/b{\""), std::string::npos) << logs;
}

// These paths are names, not templates: trailing slashes go and each glob character is put in a
// class of its own, so "/srv/b*" becomes "/srv/b[*]". "///" shrinks to nothing and is dropped.
TEST(FileFilterTest, ProductAdminPathsBecomeLiteralPrunes) {
    const auto f = FileFilter::create(false).with_vardex_dir_prunes({"/home/a[1]/x/", "///", "/srv/b*"});
    const std::vector<std::string> expected = {"/home/a[[]1[]]/x", "/srv/b[*]"};
    EXPECT_EQ(f.skip_dir_patterns, expected);
    EXPECT_TRUE(f.skip_dir_globs.is_match("/home/a[1]/x"));
    // Taken as a glob, "a[1]" would match "a1" and prune the wrong directory.
    EXPECT_FALSE(f.skip_dir_globs.is_match("/home/a1/x"));
    EXPECT_TRUE(f.skip_dir_globs.is_match("/srv/b*"));
    EXPECT_FALSE(f.skip_dir_globs.is_match("/srv/bx"));

    const auto untouched = FileFilter::create(false).with_vardex_dir_prunes({"/", "//"});
    EXPECT_TRUE(untouched.skip_dir_patterns.empty());
    EXPECT_TRUE(untouched.skip_dir_globs.empty());
}

// With the check on, owners below 1000 are skipped, so 999 is and 1000 is not. Uid 33 passes
// although it is lower, and so does a cron file owned by uid 0. 4'000'000'000 does not fit a
// signed 32-bit integer and would look negative, hence too low, if the uid were ever handled as
// one.
TEST(FileFilterTest, OwnerCheck) {
    auto f = FileFilter::create(false);
    EXPECT_FALSE(f.should_skip_by_owner("/home/u/a.php", 0));  // off by default
    f.skip_system_owner = true;
    struct Case {
        std::string path;
        std::uint32_t uid;
        bool skip;
    };
    const std::vector<Case> cases = {
        {"/home/u/a.php", 0, true},
        {"/home/u/a.php", 999, true},
        {"/home/u/a.php", 33, false},
        {"/home/u/a.php", 1000, false},
        {"/home/u/a.php", 4'000'000'000u, false},
        {"/var/spool/cron/root", 0, false},
        {"/var/spool/cro", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " uid " + std::to_string(c.uid));
        EXPECT_EQ(f.should_skip_by_owner(c.path, c.uid), c.skip);
    }
}

// There is no case folding here, so callers have to pass an extension that is already lower-cased,
// as path_extension returns it. The list is exact: "php6" and "phpx" are not taken for their
// prefix.
TEST(FileFilterTest, PhpExtensionsAreByteExact) {
    for (const std::string ext : {"php", "pht", "inc", "php3", "php4", "php5", "php7", "php8", "phps", "phar",
                                  "phtml"}) {
        EXPECT_TRUE(FileFilter::is_php_ext(ext)) << ext;
    }
    for (const std::string ext : {"PHP", "php6", "html", "", "phpx"}) {
        EXPECT_FALSE(FileFilter::is_php_ext(ext)) << ext;
    }
}

TEST(ResolveUidTest, KnownUnknownAndInvalidNames) {
    EXPECT_EQ(filters::resolve_uid("root"), std::optional<std::uint32_t>(0));
    EXPECT_EQ(filters::resolve_uid("no-such-user-for-malvex-tests"), std::nullopt);
    // The explicit length keeps the NUL inside the string. A C lookup would stop there and search
    // for "ro", so such a name has to be refused.
    EXPECT_EQ(filters::resolve_uid(std::string("ro\0ot", 5)), std::nullopt);
}

}  // namespace
