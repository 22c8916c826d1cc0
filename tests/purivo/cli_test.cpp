/*
 * Checks how command lines become a PurivoCli value or a ParseError. Tests of accepted input go
 * through parsed, which unwraps the value; tests of refused input, help and version go through
 * parse_args and read the error. Help and version also arrive as a ParseError, told apart from
 * usage errors by exit status 0.
 */
#include "purivo/cli.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "purivo/config.hpp"

namespace purivo_cli_test {

// Puts a program path in front, so the tests list just the options and parse still gets a full
// argument vector.
std::expected<purivo::cli::PurivoCli, cmdline::ParseError> parse_args(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/sbin/purivox");
    return purivo::cli::parse(args);
}

// A refused line records a failure with the parser's text and yields a default PurivoCli, so the
// calling test runs on instead of reading an empty expected.
purivo::cli::PurivoCli parsed(std::vector<std::string> args) {
    auto cli = parse_args(std::move(args));
    EXPECT_TRUE(cli.has_value()) << (cli ? "" : cli.error().text);
    return cli ? std::move(*cli) : purivo::cli::PurivoCli{};
}

TEST(PurivoCli, DefaultsWithoutOptions) {
    const auto cli = parsed({});
    EXPECT_EQ(cli.size, 15);
    EXPECT_FALSE(cli.list || cli.json_list || cli.csv_list || cli.avdb || cli.signature || cli.decode);
    EXPECT_FALSE(cli.test || cli.soft || cli.cloud_assist || cli.disable_cloudav);
}

// Mixes short names, underscore spellings and the --size=40 form in one line, so a spelling tied
// to the wrong field shows up as a wrong value.
TEST(PurivoCli, ShortNamesAndHiddenAliasesSetTheirFields) {
    const auto cli = parsed({"-d", "-s", "-n", "-t", "-l", "plain.txt", "--json_list", "j.json",
                             "--csv_list", "c.csv", "-c", "x.db", "-b", "bk", "--result", "r.json",
                             "--csv_result", "r.csv", "-p", "prog.json", "-g", "run.log",
                             "--forcibly_cleanup", "--extended_report", "--size=40", "--debug-ca",
                             "http://127.0.0.1:1", "--input-fn-b64-encoded"});
    EXPECT_TRUE(cli.deobfuscate && cli.soft && cli.nobackup && cli.test && cli.extended_report);
    EXPECT_EQ(cli.list, "plain.txt");
    EXPECT_EQ(cli.json_list, "j.json");
    EXPECT_EQ(cli.csv_list, "c.csv");
    EXPECT_EQ(cli.avdb, "x.db");
    EXPECT_EQ(cli.backup, "bk");
    EXPECT_EQ(cli.json_result, "r.json");
    EXPECT_EQ(cli.csv_result, "r.csv");
    EXPECT_EQ(cli.progress, "prog.json");
    EXPECT_EQ(cli.log, "run.log");
    EXPECT_TRUE(cli.forcibly_cleanup);
    EXPECT_TRUE(cli.input_b64_encoded);
    EXPECT_EQ(cli.size, 40);
    EXPECT_EQ(cli.debug_ca, "http://127.0.0.1:1");
    // Parsed separately because --extended_report has already set this field in the line above,
    // which would hide a broken -e.
    EXPECT_TRUE(parsed({"-e"}).extended_report);
}

TEST(PurivoCli, RefusedCommandLinesAreUsageErrors) {
    // 0 and 10241 lie just outside the accepted range, whose two ends, 1 and 10240, are checked
    // after the loop. The rest cover a non-number, a negative, a missing value, unknown options
    // and a flag given a value.
    const std::vector<std::vector<std::string>> cases = {
        {"--size", "0"},  {"--size", "10241"}, {"--size", "ten"}, {"--size", "-3"},
        {"--list"},       {"--no-such-option"}, {"-x"},           {"--test=yes"},
    };
    for (const auto& args : cases) {
        const auto cli = parse_args(args);
        ASSERT_FALSE(cli.has_value()) << args.front();
        EXPECT_EQ(cli.error().exit_status(), 2) << args.front();
        EXPECT_EQ(cli.error().stream(), cmdline::Stream::Stderr) << args.front();
    }
    EXPECT_EQ(parsed({"--size", "10240"}).size, 10240);
    EXPECT_EQ(parsed({"--size", "1"}).size, 1);
}

TEST(PurivoCli, HelpShowsTheDescriptionsAndNoAliases) {
    const auto long_help = parse_args({"--help"});
    ASSERT_FALSE(long_help.has_value());
    EXPECT_EQ(long_help.error().exit_status(), 0);
    EXPECT_EQ(long_help.error().stream(), cmdline::Stream::Stdout);
    const std::string& text = long_help.error().text;
    EXPECT_TRUE(text.starts_with("Purivox - Malware cleanup and remediation tool\n\nPairs with malvex (scanner)"))
        << text;
    EXPECT_NE(text.find("--json-list <JSON_LIST>"), std::string::npos);
    EXPECT_NE(text.find("Max file size in MB (default: 15, max: 10240)"), std::string::npos);
    EXPECT_EQ(text.find("--json_list"), std::string::npos);
    // The trailing space matches the name as it would stand before a value placeholder, as in the
    // --json-list line.
    EXPECT_EQ(text.find("--result "), std::string::npos);

    const auto short_help = parse_args({"-h"});
    ASSERT_FALSE(short_help.has_value());
    EXPECT_EQ(short_help.error().text.find("Pairs with malvex"), std::string::npos);
    // The options keep the order of the table.
    const std::string& s = short_help.error().text;
    // If the left-hand option were missing, find would give npos, the largest value, and the
    // comparison would fail.
    EXPECT_LT(s.find("--deobfuscate"), s.find("--soft"));
    EXPECT_LT(s.find("--patch-vulnerabilities"), s.find("--decode"));

    const auto version = parse_args({"-V"});
    ASSERT_FALSE(version.has_value());
    EXPECT_EQ(version.error().text, "purivox 33.3.20\n");
    EXPECT_EQ(version.error().exit_status(), 0);
}

TEST(PurivoCli, DeclaresThirtyOptions) {
    // Adding or removing an option means changing this count too.
    EXPECT_EQ(purivo::cli::PurivoCli::command().options.size(), 30u);
}

}  // namespace purivo_cli_test
