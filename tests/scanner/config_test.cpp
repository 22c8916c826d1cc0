#include "scanner/config.hpp"

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using scanner::config::ScanConfig;

TEST(ScanConfigTest, ResolveScanPathsStripsTrailingWildcardsAndMergesLinkedRoots) {
    const support::TempDir dir;
    const auto base = fs::canonical(dir.path()) / "base";
    for (const char* d : {"a/public_html/wp", "b/public_html/x", ".h/public_html", "c/www", "files"}) {
        fs::create_directories(base / d);
    }
    fs::create_directories(base / "d");
    support::write_file(base / "d/public_html", "not a directory");

    // A trailing "/*" is stripped first, so the base itself covers everything below it.
    const auto whole = ScanConfig::resolve_scan_paths(base / "*");
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(*whole, std::vector<fs::path>{base});

    // Roots reached through a link are canonicalised and merged with their target.
    fs::create_directory_symlink(base / "a", base / "alias");
    const auto merged = ScanConfig::resolve_scan_paths(base / "[a-z]*/public_html/");
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(*merged, (std::vector<fs::path>{base / "a/public_html", base / "b/public_html"}));
}

}  // namespace
