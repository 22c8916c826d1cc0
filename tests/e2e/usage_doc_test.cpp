// The option reference of docs/usage.md against the program it describes: every
// option the built `malvex --help` lists must be named on that page, so that an
// option added to the command line without a word in the docs fails here.
#include <cctype>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace usage_doc_e2e {

namespace fs = std::filesystem;

bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
}

// The long names of the option lines of a help screen ("  -p, --path <PATH>  ...",
// "      --fast  ..."), without the dashes. A "--name" inside a description is not an
// option line and is not taken.
std::set<std::string> help_options(const std::string& help) {
    std::set<std::string> out;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        std::string_view rest(line);
        const std::size_t indent = rest.find_first_not_of(' ');
        if (indent == 0 || indent == std::string_view::npos) continue;
        rest.remove_prefix(indent);
        // A short form first: "-p, ".
        if (rest.size() > 4 && rest[0] == '-' && rest[1] != '-' && rest.substr(2, 2) == ", ") rest.remove_prefix(4);
        if (!rest.starts_with("--") || rest.size() < 3 || !std::isalnum(static_cast<unsigned char>(rest[2]))) continue;
        rest.remove_prefix(2);
        std::size_t end = 0;
        while (end < rest.size() && is_name_char(rest[end])) ++end;
        out.emplace(rest.substr(0, end));
    }
    return out;
}

// Whether `text` names `--name` as a whole option: "--scan" is not named by
// "--scan-archive".
bool names_option(const std::string& text, const std::string& name) {
    const std::string needle = "--" + name;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
        const std::size_t end = pos + needle.size();
        const bool whole_end = end == text.size() || !is_name_char(text[end]);
        const bool whole_start = pos == 0 || text[pos - 1] != '-';
        if (whole_end && whole_start) return true;
    }
    return false;
}

TEST(UsageDoc, NamesEveryOptionOfTheHelpScreen) {
    const auto malvex = support::malvex_binary();
    if (!malvex) GTEST_SKIP() << "no malvex binary (MALVEX_TEST_BIN_DIR)";
    const support::TempDir dir;
    auto child = support::ChildProcess::start({malvex->string(), "--help"}, support::scanner_environment(dir.path()),
                                              dir.path());
    const auto end = child.wait(std::chrono::seconds(60));
    ASSERT_TRUE(end && end->exit_status == 0) << child.err();
    const std::set<std::string> options = help_options(child.out());
    // The screen is read right: it lists dozens of options, the common ones among them.
    ASSERT_GT(options.size(), 50U) << child.out();
    for (const char* known : {"path", "avdb", "hs", "json_report", "ignore-filenames", "help", "version"}) {
        EXPECT_TRUE(options.contains(known)) << known << "\n" << child.out();
    }

    const fs::path page = fs::path(MALVEX_DOCS_DIR) / "usage.md";
    const std::string text = support::read_file(page);
    ASSERT_FALSE(text.empty()) << page;
    std::vector<std::string> missing;
    for (const std::string& name : options) {
        if (!names_option(text, name)) missing.push_back("--" + name);
    }
    std::string list;
    for (const auto& name : missing) list += " " + name;
    EXPECT_TRUE(missing.empty()) << page.string() << " does not describe" << list;
}

TEST(UsageDoc, AnOptionIsNamedOnlyByItsWholeName) {
    EXPECT_TRUE(names_option("use `--scan LIST`", "scan"));
    EXPECT_TRUE(names_option("--scan", "scan"));
    EXPECT_FALSE(names_option("`--scan-archive`", "scan"));
    EXPECT_FALSE(names_option("`--quickmark-account-scan-type`", "quickmark-account-scan"));
    EXPECT_FALSE(names_option("`---scan`", "scan"));
    EXPECT_EQ(help_options("Options:\n  -p, --path <PATH>  Directory\n      --fast  Fast (see --all)\n"),
              (std::set<std::string>{"path", "fast"}));
}

}  // namespace usage_doc_e2e
