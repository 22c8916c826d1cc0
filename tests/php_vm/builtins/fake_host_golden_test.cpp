// The fake host's path and date functions against PHP's own answers (golden file
// written by tests/php_vm/golden/gen_fake_host.php with php-cli). Every call where the
// fake host answers otherwise on purpose is a row of the deviations table, with its
// reason; any other difference is a bug.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "php_vm/builtins/registry.hpp"
#include "php_vm/builtins/builtins_test_support.hpp"
#include "support/hex_bytes.hpp"

namespace builtins_fake_host_golden_test {

using namespace builtins_test_support;

// Replays recorded calls against the fake host and compares the rendered answers with the ones PHP
// gave. read_golden() turns the golden file into rows holding the call text, the decoded arguments
// and PHP's answer. The test indexes deviations() by call text, so that text is the key joining
// the two sources. A call without a deviation must match PHP; a call with one must match the
// deviation's answer and differ from PHP's. A deviation whose call the golden file lacks also
// fails, so the table cannot keep stale rows.
struct Deviation {
    // Must equal the golden file's text byte for byte: strings are s plus hex, integers i plus
    // decimal, so "dirname s612f622f" is dirname("a/b/").
    std::string call;  // "<name> <argument>...", as the golden file writes it
    std::string ours;
    std::string reason;
};

const std::string PATHS = "the fake host's paths: a trailing separator is part of the path, and a backslash "
                          "separates like a slash";

// The test keeps pointers to these rows, which the static vector keeps valid for the rest of the
// program.
const std::vector<Deviation>& deviations() {
    static const std::vector<Deviation> rows = {
        {"dirname s612f622f", R"("a/b")", PATHS},
        {"dirname s433a5c7765625c782e706870", R"("C:\\web")", PATHS},
        {"dirname s", R"(".")", "the empty path has no separator, so its directory is \".\""},
        {"dirname s612f2f62", R"("a/")", "repeated separators are not merged: only the last one splits"},
        {"dirname s2f612f622f", R"("/a/b")", PATHS},
        {"basename s612f622f", R"("")", PATHS},
        {"basename s433a5c7765625c782e706870", R"("x.php")", PATHS},
        {"basename s2f612f622f", R"("")", PATHS},
        {"pathinfo s612f622f", R"(["dirname"=>"a/b", "basename"=>"", "filename"=>""])", PATHS},
        {"pathinfo s433a5c7765625c782e706870",
         R"(["dirname"=>"C:\\web", "basename"=>"x.php", "extension"=>"php", "filename"=>"x"])", PATHS},
        {"pathinfo s", R"(["dirname"=>".", "basename"=>"", "filename"=>""])",
         "the empty path has no separator, so its directory is \".\""},
        {"pathinfo s612f2f62", R"(["dirname"=>"a/", "basename"=>"b", "filename"=>"b"])",
         "repeated separators are not merged: only the last one splits"},
        {"pathinfo s2f612f622f", R"(["dirname"=>"/a/b", "basename"=>"", "filename"=>""])", PATHS},
        {"date s7020582078 i1704067200", R"("p X x")", "p, X and x are letters of PHP 8's date(); PHP 7.4 copies them"},
    };
    return rows;
}

struct GoldenRow {
    std::string call;
    std::string name;
    std::vector<PhpValue> args;
    std::string php;
};

// Splits a line at its first " => " and skips lines without one. A file that cannot be opened
// gives an empty vector, not an error.
std::vector<GoldenRow> read_golden() {
    std::ifstream in(std::string(MALVEX_PHP_VM_GOLDEN_DIR) + "/fake_host.txt");
    std::vector<GoldenRow> rows;
    for (std::string line; std::getline(in, line);) {
        const auto arrow = line.find(" => ");
        if (arrow == std::string::npos) continue;
        GoldenRow row;
        row.call = line.substr(0, arrow);
        row.php = line.substr(arrow + 4);
        std::size_t at = row.call.find(' ');
        row.name = row.call.substr(0, at);
        while (at != std::string::npos) {
            const std::size_t next = row.call.find(' ', at + 1);
            // For "date s7020582078 i1704067200" the first pass has at 4 and next 16, so it takes
            // 11 characters; on the last token npos as the count takes the rest.
            const std::string token = row.call.substr(at + 1, next == std::string::npos ? next : next - at - 1);
            if (token.starts_with('i')) {
                row.args.push_back(i(std::stoll(token.substr(1))));
            } else {
                // A bare "s" leaves no hex digits and so passes the empty string, which differs
                // from passing no argument.
                row.args.push_back(s(support::bytes_from_hex(token.substr(1))));
            }
            at = next;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

TEST(BuiltinFakeHostGolden, PathsAndDatesAgreeWithPhpOrAreListed) {
    const auto golden = read_golden();
    ASSERT_FALSE(golden.empty()) << "no golden file";
    std::map<std::string, const Deviation*, std::less<>> listed;
    // emplace reports false for a repeated call, so a duplicate row fails the test instead of
    // being ignored.
    for (const auto& d : deviations()) EXPECT_TRUE(listed.emplace(d.call, &d).second) << "listed twice: " << d.call;

    ScriptRun run("<?php");
    std::set<std::string, std::less<>> seen;
    for (const auto& row : golden) {
        seen.insert(row.call);
        const std::string ours = render(call(row.name, row.args));
        const auto deviation = listed.find(row.call);
        if (deviation == listed.end()) {
            EXPECT_EQ(ours, row.php) << row.call;
            continue;
        }
        EXPECT_EQ(ours, deviation->second->ours) << row.call << " (" << deviation->second->reason << ")";
        // Fails once PHP and the fake host agree, so that a row no longer needed is noticed.
        EXPECT_NE(ours, row.php) << row.call << ": listed as a deviation but PHP agrees";
    }
    for (const auto& d : deviations()) EXPECT_TRUE(seen.contains(d.call)) << "not in the golden file: " << d.call;
}

}  // namespace builtins_fake_host_golden_test
