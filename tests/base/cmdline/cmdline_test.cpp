/*
 * Checks the command line parser from argument vector to outcome. Arguments go through run, which
 * parses against the option table built by example, or through help_of, which takes a command
 * built for the help screens. Parsing yields either matches, queried by option id, or an error
 * that carries a kind, a text, an exit status and an output stream. Help and version requests also
 * arrive on the error side, told apart by status 0 and standard output. Both helpers answer
 * environment lookups from a map the test supplies, so results don't depend on the variables of
 * the process running the tests.
 */
#include "base/cmdline.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using cmdline::ErrorKind;
using cmdline::Option;
using cmdline::ValueSource;
namespace values = cmdline::values;

// Builds the option table that run parses against. The tests rely on its details: path, file and
// listing share the group "target" and so exclude one another, only verbose and exclude may
// repeat, and only cis names an environment variable. Changing a default, a range or a value name
// here changes expected values and messages in the tables below.
cmdline::Command example() {
    // The first string of an option is the id that lookups use, the second the long name typed by
    // the user. They may differ: --size fills max_size, --cloud-instant-scan fills cis and
    // --batch-size fills batch_size. The long name json_report keeps its underscore, which is why
    // --json-report is an unknown argument.
    return cmdline::Command{
        .name = "tool",
        .version = "1.2.3",
        .about = "An example tool",
        .options = {
            Option::value("path", "path", "PATH", values::path()).with_short('p').with_help("Directory").in_group("target"),
            Option::value("file", "file", "FILE", values::path()).with_short('j').with_help("File").in_group("target"),
            Option::value("listing", "listing", "LISTING", values::path()).in_group("target"),
            Option::value("mode", "mode", "MODE", values::integer(0, 2)).with_short('x').with_default("2"),
            Option::flag("fast", "fast").with_short('f'),
            Option::flag("all", "all").with_short('a'),
            Option::flag("smart", "smart").with_short('b'),
            Option::value("memory", "memory", "MEMORY", values::text()).with_short('m').with_default("1G"),
            Option::value("max_size", "size", "MAX_SIZE", values::text())
                .with_short('s').with_alias("max-size-scan-bytes").with_default("1048576"),
            Option::value("timeout", "timeout", "TIMEOUT", values::unsigned_integer(1, 3600)),
            Option::value("stay", "stay", "STAY", values::unsigned_integer(0, std::numeric_limits<std::uint64_t>::max())),
            Option::value("shm", "shm", "SHM",
                          values::integer(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())),
            Option::value("batch_size", "batch-size", "BATCH_SIZE", values::positive_count()).with_default("100"),
            Option::value("jobs", "jobs", "JOBS", values::count()).with_short('J'),
            Option::value("threshold", "threshold", "THRESHOLD", values::float64()).with_default("85"),
            Option::value("cis", "cloud-instant-scan", "CLOUD_INSTANT_SCAN", values::text()).with_env("CIS_URL"),
            Option::value("json_report", "json_report", "JSON_REPORT", values::path()),
            Option::flag("quiet", "quiet").with_short('q').with_alias("quite"),
            Option::counter("verbose", "verbose").with_short('v').allow_repeats(),
            Option::value("exclude", "exclude", "PATTERN", values::text()).allow_repeats(),
            Option::value("even", "even", "EVEN", values::custom([](std::string_view t)
                -> std::expected<cmdline::TypedValue, std::string> {
                // The returned string becomes the reason at the end of the error line: "abc" has 3
                // bytes, so the message ends in "odd length", while "ab" passes and is stored as a
                // string.
                if (t.size() % 2 != 0) return std::unexpected(std::string("odd length"));
                return cmdline::TypedValue(std::string(t));
            })),
        }};
}

using Env = std::map<std::string, std::string>;

// Parses args against the example table, with env standing in for the process environment. The
// vector is taken by value because the program path is inserted into it.
std::expected<cmdline::Matches, cmdline::ParseError> run(std::vector<std::string> args, const Env& env = {}) {
    // The first element is the program path, not an option. Its last component, "tool", is the
    // name shown in the usage line.
    args.insert(args.begin(), "/usr/bin/tool");
    // The command and the argument vector are destroyed when run returns, while the tests go on
    // querying the result. They rely on the result not referring to either.
    const cmdline::Command cmd = example();
    return cmdline::parse(cmd, args, [&](std::string_view name) -> std::optional<std::string> {
        // The map compares std::string keys only, so the view has to be copied into a string for
        // the lookup.
        const auto it = env.find(std::string(name));
        // A missing variable gives nullopt and a variable set to nothing gives an empty string.
        // The parser treats the two differently, so they must not be merged here.
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

// Without a newline, find returns npos and substr then yields the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The value may follow as the next argument, after '=' or directly after a short letter. Only the
// first '=' separates, so "--path=a=b" gives "a=b", and "-x=2" gives "2" without the sign.
// get_value returns the text as typed, not the parsed number: "+7" stays "+7".
TEST(CmdlineParse, ValueFormsAndKinds) {
    struct Case {
        std::vector<std::string> args;
        // The option's id, not the name typed: "--max-size-scan-bytes" is looked up as "max_size".
        std::string id;
        std::string expected;
    };
    // An empty value is fine for the text option memory, while the path options refuse it, as the
    // usage errors show. A negative number is attached with '=', since a separate "-5" would look
    // like an option. The path with raw bytes passes although it isn't UTF-8; its length of 7
    // counts five characters of "/srv/" and two bytes.
    const std::vector<Case> cases = {
        {{"--path", "/srv"}, "path", "/srv"},
        {{"--path=/srv"}, "path", "/srv"},
        {{"--path=a=b"}, "path", "a=b"},
        {{"-p", "/srv"}, "path", "/srv"},
        {{"-p/srv"}, "path", "/srv"},
        {{"-x1"}, "mode", "1"},
        {{"-x", "0"}, "mode", "0"},
        {{"-x=2"}, "mode", "2"},
        {{"--mode=2"}, "mode", "2"},
        {{}, "mode", "2"},
        {{"--timeout", "3600"}, "timeout", "3600"},
        {{"--stay", "0"}, "stay", "0"},
        {{"--stay", "18446744073709551615"}, "stay", "18446744073709551615"},
        {{"--shm=-5"}, "shm", "-5"},
        {{"--shm=-2147483648"}, "shm", "-2147483648"},
        {{"--batch-size", "+7"}, "batch_size", "+7"},
        {{"--jobs", "0"}, "jobs", "0"},
        {{"--memory="}, "memory", ""},
        {{"--memory", ""}, "memory", ""},
        {{"--size", "not-a-size"}, "max_size", "not-a-size"},
        {{"--max-size-scan-bytes", "2M"}, "max_size", "2M"},
        {{"-s2M"}, "max_size", "2M"},
        {{"--json_report", "/tmp/r.json"}, "json_report", "/tmp/r.json"},
        {{"--path", "-"}, "path", "-"},
        {{"--path", std::string("/srv/\xff\xfe", 7)}, "path", std::string("/srv/\xff\xfe", 7)},
        {{"--even", "ab"}, "even", "ab"},
    };
    for (const Case& c : cases) {
        // The cases share one assertion, so the trace is what names the failing arguments.
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto m = run(c.args);
        // A failed ASSERT leaves the whole test, which keeps the next line from dereferencing a
        // result that holds an error.
        ASSERT_TRUE(m.has_value()) << m.error().text;
        EXPECT_EQ(m->get_value(c.id), c.expected);
    }
}

// get_one has to be asked for the type the option's check produces: std::int64_t for integer,
// std::uint64_t for the unsigned and count kinds, double for float64 and std::string for text. A
// wrong type ends the process, as the death test at the end shows.
TEST(CmdlineParse, TypedValuesAndSources) {
    const auto m = run({"-x", "1", "--batch-size=+7", "--threshold", "1e2", "--shm=-5", "--stay=0"});
    ASSERT_TRUE(m.has_value()) << m.error().text;
    EXPECT_EQ(m->get_one<std::int64_t>("mode"), 1);
    // The typed value is the parsed number, so the plus sign that get_value would keep is gone.
    EXPECT_EQ(m->get_one<std::uint64_t>("batch_size"), 7u);
    EXPECT_EQ(m->get_one<double>("threshold"), 100.0);
    EXPECT_EQ(m->get_one<std::int64_t>("shm"), -5);
    EXPECT_EQ(m->get_one<std::uint64_t>("stay"), 0u);
    EXPECT_EQ(m->source("mode"), ValueSource::CommandLine);
    EXPECT_EQ(m->get_one<std::string>("memory"), "1G");
    // A default counts as a present value with its own source, so a caller can tell "1G" by
    // default from "1G" typed by the user.
    EXPECT_EQ(m->source("memory"), ValueSource::Default);
    // Absent optional values stay absent.
    EXPECT_EQ(m->get_value("timeout"), std::nullopt);
    EXPECT_EQ(m->get_one<std::uint64_t>("jobs"), std::nullopt);
    EXPECT_FALSE(m->contains("path"));
    EXPECT_EQ(m->source("path"), std::nullopt);

    const auto d = run({});
    ASSERT_TRUE(d.has_value());
    // Defaults are written as text in the table and go through the same conversion: "85" becomes
    // 85.0, "2" becomes a signed 2 and "100" an unsigned 100.
    EXPECT_EQ(d->get_one<double>("threshold"), 85.0);
    EXPECT_EQ(d->get_one<std::int64_t>("mode"), 2);
    EXPECT_EQ(d->get_one<std::uint64_t>("batch_size"), 100u);

    // Infinity and NaN are accepted in mixed case and with a sign, and digits may be missing on
    // one side of the point.
    for (const char* text : {"inf", "+Infinity", "-INF", "NaN", ".5", "5.", "1E-3"}) {
        SCOPED_TRACE(text);
        const auto f = run({std::string("--threshold=") + text});
        ASSERT_TRUE(f.has_value()) << f.error().text;
        // Only presence is compared, because NaN is unequal to itself and would fail an equality
        // check.
        EXPECT_EQ(f->get_one<double>("threshold").has_value(), true);
    }
    EXPECT_TRUE(std::isinf(*run({"--threshold", "inf"})->get_one<double>("threshold")));
    EXPECT_TRUE(std::isnan(*run({"--threshold", "nan"})->get_one<double>("threshold")));
    // Out of range saturates instead of failing.
    EXPECT_EQ(run({"--threshold", "1e400"})->get_one<double>("threshold"), std::numeric_limits<double>::infinity());
    // The value is too small for a double and underflows to zero. Negative zero equals 0.0, so
    // this check accepts either sign.
    EXPECT_EQ(run({"--threshold=-1e-400"})->get_one<double>("threshold"), 0.0);
}

// Letters after one dash form a cluster: "-fab" sets fast, all and smart. The alias --quite sets
// quiet, and the counter adds short and long forms together, two from "-vv" and one from
// "--verbose".
TEST(CmdlineParse, FlagsCountsAndRepeats) {
    const auto m = run({"-fab", "--quite", "-vv", "--verbose", "--exclude", "a", "--exclude=b"});
    ASSERT_TRUE(m.has_value()) << m.error().text;
    EXPECT_TRUE(m->get_flag("fast"));
    EXPECT_TRUE(m->get_flag("all"));
    EXPECT_TRUE(m->get_flag("smart"));
    EXPECT_TRUE(m->get_flag("quiet"));
    EXPECT_EQ(m->get_count("verbose"), 3u);
    // Repeated values keep their order on the command line, whichever form they were typed in.
    EXPECT_EQ(m->get_values("exclude"), (std::vector<std::string>{"a", "b"}));
    // For a repeated option, get_value returns the last value.
    EXPECT_EQ(m->get_value("exclude"), "b");

    const auto none = run({});
    ASSERT_TRUE(none.has_value());
    // Options that were not given answer with false, zero or an empty list, so callers needn't
    // check for presence first.
    EXPECT_FALSE(none->get_flag("fast"));
    EXPECT_EQ(none->get_count("verbose"), 0u);
    EXPECT_TRUE(none->get_values("exclude").empty());

    // A cluster may end with a value option that takes the rest or the next argument.
    const auto cluster = run({"-fx1"});
    ASSERT_TRUE(cluster.has_value()) << cluster.error().text;
    // In "-fx1" the f takes no value, so parsing goes on to x, which takes the remaining "1" as
    // its value.
    EXPECT_TRUE(cluster->get_flag("fast"));
    EXPECT_EQ(cluster->get_value("mode"), "1");
    const auto cluster_next = run({"-fp", "/srv"});
    ASSERT_TRUE(cluster_next.has_value()) << cluster_next.error().text;
    EXPECT_EQ(cluster_next->get_value("path"), "/srv");
}

// Messages name an option by its long name and value name however it was typed, so "-x" is
// reported as '--mode <MODE>' and a repeat through --quite as '--quiet'. A conflict names the two
// options in the order typed: "-j b -p a" puts --file before --path.
TEST(CmdlineParse, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        ErrorKind kind;
        // Only the first line of the text; the usage lines after it are covered by
        // UsageErrorLayout.
        std::string line;
    };
    // How a value is attached decides the kind of error. A separate "-1" is taken for an option,
    // so --batch-size lacks its value, while "--batch-size=-1" reaches the number check and fails
    // there. Integers fail in two steps: 2147483648 fits 64 bits and is reported against the range
    // of --shm, but -9223372036854775809 is one below the smallest 64-bit value and is "too small
    // to fit" before a range applies. For --stay, 18446744073709551616 is one above the largest
    // unsigned value.
    const std::vector<Case> cases = {
        {{"--bogus"}, ErrorKind::UnknownArgument, "error: unexpected argument '--bogus' found"},
        {{"--bogus=1"}, ErrorKind::UnknownArgument, "error: unexpected argument '--bogus' found"},
        {{"--json-report", "x"}, ErrorKind::UnknownArgument, "error: unexpected argument '--json-report' found"},
        {{"-Z"}, ErrorKind::UnknownArgument, "error: unexpected argument '-Z' found"},
        {{"-fZ"}, ErrorKind::UnknownArgument, "error: unexpected argument '-Z' found"},
        {{"stray"}, ErrorKind::UnknownArgument, "error: unexpected argument 'stray' found"},
        {{"--", "--fast"}, ErrorKind::UnknownArgument, "error: unexpected argument '--fast' found"},
        {{"--mode"}, ErrorKind::MissingValue, "error: a value is required for '--mode <MODE>' but none was supplied"},
        {{"-x"}, ErrorKind::MissingValue, "error: a value is required for '--mode <MODE>' but none was supplied"},
        {{"--batch-size", "-1"}, ErrorKind::MissingValue,
         "error: a value is required for '--batch-size <BATCH_SIZE>' but none was supplied"},
        {{"--mode", "--fast"}, ErrorKind::MissingValue,
         "error: a value is required for '--mode <MODE>' but none was supplied"},
        {{"--path="}, ErrorKind::MissingValue, "error: a value is required for '--path <PATH>' but none was supplied"},
        {{"--path", ""}, ErrorKind::MissingValue, "error: a value is required for '--path <PATH>' but none was supplied"},
        {{"--fast=yes"}, ErrorKind::UnexpectedValue,
         "error: unexpected value 'yes' for '--fast' found; no more were expected"},
        {{"-f=yes"}, ErrorKind::UnexpectedValue,
         "error: unexpected value 'yes' for '--fast' found; no more were expected"},
        {{"--fast", "--fast"}, ErrorKind::DuplicateOption, "error: the argument '--fast' cannot be used multiple times"},
        {{"-f", "-f"}, ErrorKind::DuplicateOption, "error: the argument '--fast' cannot be used multiple times"},
        {{"-ff"}, ErrorKind::DuplicateOption, "error: the argument '--fast' cannot be used multiple times"},
        {{"--memory", "1G", "--memory=2G"}, ErrorKind::DuplicateOption,
         "error: the argument '--memory <MEMORY>' cannot be used multiple times"},
        {{"--quiet", "--quite"}, ErrorKind::DuplicateOption,
         "error: the argument '--quiet' cannot be used multiple times"},
        {{"--size", "1", "--max-size-scan-bytes", "2"}, ErrorKind::DuplicateOption,
         "error: the argument '--size <MAX_SIZE>' cannot be used multiple times"},
        {{"--path", "a", "--file", "b"}, ErrorKind::ArgumentConflict,
         "error: the argument '--path <PATH>' cannot be used with '--file <FILE>'"},
        {{"--listing", "b", "--file", "a"}, ErrorKind::ArgumentConflict,
         "error: the argument '--listing <LISTING>' cannot be used with '--file <FILE>'"},
        {{"-j", "b", "-p", "a"}, ErrorKind::ArgumentConflict,
         "error: the argument '--file <FILE>' cannot be used with '--path <PATH>'"},
        {{"--mode", "3"}, ErrorKind::InvalidValue, "error: invalid value '3' for '--mode <MODE>': 3 is not in 0..=2"},
        {{"-x9"}, ErrorKind::InvalidValue, "error: invalid value '9' for '--mode <MODE>': 9 is not in 0..=2"},
        {{"--mode=-1"}, ErrorKind::InvalidValue, "error: invalid value '-1' for '--mode <MODE>': -1 is not in 0..=2"},
        {{"--mode=x"}, ErrorKind::InvalidValue,
         "error: invalid value 'x' for '--mode <MODE>': invalid digit found in string"},
        {{"--timeout", "0"}, ErrorKind::InvalidValue,
         "error: invalid value '0' for '--timeout <TIMEOUT>': 0 is not in 1..=3600"},
        {{"--timeout=-1"}, ErrorKind::InvalidValue,
         "error: invalid value '-1' for '--timeout <TIMEOUT>': invalid digit found in string"},
        {{"--stay", "18446744073709551616"}, ErrorKind::InvalidValue,
         "error: invalid value '18446744073709551616' for '--stay <STAY>': number too large to fit in target type"},
        {{"--shm=2147483648"}, ErrorKind::InvalidValue,
         "error: invalid value '2147483648' for '--shm <SHM>': 2147483648 is not in -2147483648..=2147483647"},
        {{"--shm=-9223372036854775809"}, ErrorKind::InvalidValue,
         "error: invalid value '-9223372036854775809' for '--shm <SHM>': number too small to fit in target type"},
        {{"--batch-size", "0"}, ErrorKind::InvalidValue,
         "error: invalid value '0' for '--batch-size <BATCH_SIZE>': value must be greater than 0"},
        {{"--batch-size=-1"}, ErrorKind::InvalidValue,
         "error: invalid value '-1' for '--batch-size <BATCH_SIZE>': invalid digit found in string"},
        {{"--batch-size="}, ErrorKind::InvalidValue,
         "error: invalid value '' for '--batch-size <BATCH_SIZE>': cannot parse integer from empty string"},
        {{"--batch-size=+"}, ErrorKind::InvalidValue,
         "error: invalid value '+' for '--batch-size <BATCH_SIZE>': invalid digit found in string"},
        {{"--jobs", "1x"}, ErrorKind::InvalidValue,
         "error: invalid value '1x' for '--jobs <JOBS>': invalid digit found in string"},
        {{"--threshold", "abc"}, ErrorKind::InvalidValue,
         "error: invalid value 'abc' for '--threshold <THRESHOLD>': invalid float literal"},
        {{"--threshold", "0x10"}, ErrorKind::InvalidValue,
         "error: invalid value '0x10' for '--threshold <THRESHOLD>': invalid float literal"},
        {{"--threshold", "1e"}, ErrorKind::InvalidValue,
         "error: invalid value '1e' for '--threshold <THRESHOLD>': invalid float literal"},
        {{"--even", "abc"}, ErrorKind::InvalidValue, "error: invalid value 'abc' for '--even <EVEN>': odd length"},
        {{"--memory", std::string("1\xffG", 3)}, ErrorKind::InvalidUtf8, "error: invalid UTF-8 was detected"},
        {{"--help=x"}, ErrorKind::UnexpectedValue,
         "error: unexpected value 'x' for '--help' found; no more were expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto m = run(c.args);
        // Reading error() from a result that holds matches is undefined, so the test must stop
        // here if the parse succeeds.
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().kind, c.kind);
        EXPECT_EQ(first_line(m.error().text), c.line);
        // Usage errors share exit status 2 and standard error, whatever their kind.
        EXPECT_EQ(m.error().exit_status(), 2);
        EXPECT_EQ(m.error().stream(), cmdline::Stream::Stderr);
    }
}

// Compares the complete text, blank lines and final newline included: the message, the usage line,
// then the pointer to --help.
TEST(CmdlineParse, UsageErrorLayout) {
    const auto m = run({"--mode", "3"});
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().text,
              "error: invalid value '3' for '--mode <MODE>': 3 is not in 0..=2\n"
              "\n"
              "Usage: tool [OPTIONS]\n"
              "\n"
              "For more information, try '--help'.\n");
    // Bytes that are not UTF-8 are shown replaced, never raw.
    const auto bad = run({std::string("--pa\xffth")});
    ASSERT_FALSE(bad.has_value());
    // The byte 0xFF is replaced by EF BF BD, the UTF-8 form of U+FFFD, and the letters around it
    // survive. The escape \xff ends before the t because t is not a hexadecimal digit.
    EXPECT_EQ(first_line(bad.error().text), "error: unexpected argument '--pa\xEF\xBF\xBDth' found");
}

// The command line wins over the environment. The option cis has no default, so without either it
// is absent and has no source. A variable set to an empty string still counts as given.
TEST(CmdlineParse, EnvironmentFallback) {
    struct Case {
        std::vector<std::string> args;
        Env env;
        std::optional<std::string> expected;
        // nullopt here goes with nullopt in expected: an absent option has neither value nor
        // source.
        std::optional<ValueSource> source;
    };
    const std::vector<Case> cases = {
        {{}, {}, std::nullopt, std::nullopt},
        {{}, {{"CIS_URL", "https://env"}}, "https://env", ValueSource::Environment},
        {{}, {{"CIS_URL", ""}}, "", ValueSource::Environment},
        {{"--cloud-instant-scan", "https://cli"}, {{"CIS_URL", "https://env"}}, "https://cli", ValueSource::CommandLine},
        // Only the option's own variable is read.
        {{}, {{"CLOUD_INSTANT_SCAN", "x"}, {"MEMORY", "9G"}}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " " + testing::PrintToString(c.env));
        const auto m = run(c.args, c.env);
        ASSERT_TRUE(m.has_value()) << m.error().text;
        EXPECT_EQ(m->get_value("cis"), c.expected);
        EXPECT_EQ(m->source("cis"), c.source);
        // memory names no variable, so it keeps its default even in the case where MEMORY is set
        // to 9G.
        EXPECT_EQ(m->get_value("memory"), "1G");
    }
    // The variable goes through the option's check like a typed value.
    const auto bad = run({}, {{"CIS_URL", std::string("\xff", 1)}});
    ASSERT_FALSE(bad.has_value());
    // The lone byte 0xFF is refused with the same kind of error as an invalid byte typed for a
    // text option.
    EXPECT_EQ(bad.error().kind, ErrorKind::InvalidUtf8);
}

// Arguments are handled from left to right, and the first one that ends the parse decides the
// outcome. Group conflicts are checked only after the last argument, so "-h" after two conflicting
// options still shows help.
TEST(CmdlineParse, HelpAndVersionEndTheParseWhenReached) {
    struct Case {
        std::vector<std::string> args;
        ErrorKind kind;
    };
    const std::vector<Case> cases = {
        {{"-V"}, ErrorKind::DisplayVersion},
        {{"--version"}, ErrorKind::DisplayVersion},
        {{"-h"}, ErrorKind::DisplayHelp},
        {{"--help"}, ErrorKind::DisplayHelp},
        {{"-fV"}, ErrorKind::DisplayVersion},
        // Reached before the conflict is checked or the bad argument is seen.
        {{"--path", "a", "--file", "b", "-h"}, ErrorKind::DisplayHelp},
        {{"-V", "--bogus"}, ErrorKind::DisplayVersion},
        // An error before it wins.
        {{"--bogus", "-V"}, ErrorKind::UnknownArgument},
        {{"--mode", "7", "--help"}, ErrorKind::InvalidValue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto m = run(c.args);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().kind, c.kind);
        // Help and version travel as errors, yet they are successful outcomes: status 0 on
        // standard output, against 2 on standard error for the usage errors in the same table.
        const bool display = c.kind == ErrorKind::DisplayHelp || c.kind == ErrorKind::DisplayVersion;
        EXPECT_EQ(m.error().exit_status(), display ? 0 : 2);
        EXPECT_EQ(m.error().stream(), display ? cmdline::Stream::Stdout : cmdline::Stream::Stderr);
    }
    EXPECT_EQ(run({"-V"}).error().text, "tool 1.2.3\n");
    // -v is a counted option, not the version.
    EXPECT_EQ(run({"-v"})->get_count("verbose"), 1u);
}

// Builds a command for the help screens. The flag with_long_text adds the one option that has a
// long help text, and its presence alone makes -h and --help print different screens. The option
// secret is hidden and must appear in neither.
cmdline::Command help_command(bool with_long_text) {
    cmdline::Command cmd{
        .name = "tool",
        .version = "1.2.3",
        .about = "An example tool",
        .options = {
            Option::value("path", "path", "PATH", values::path()).with_short('p').with_help("Directory to scan"),
            Option::value("mode", "mode", "MODE", values::integer(0, 2)).with_short('x').with_default("2")
                .with_help("Expert mode (0=basic, 1=expert, 2=paranoid)"),
            Option::flag("fast", "fast").with_short('f').with_help("Fast mode"),
            Option::value("cis", "cloud-instant-scan", "URL", values::text()).with_env("CIS_URL")
                .with_help("Cloud Instant Scan URL override"),
            Option::value("threshold", "threshold", "THRESHOLD", values::float64()).with_default("85")
                .with_help("Threshold"),
            Option::flag("quiet", "quiet").with_short('q').with_alias("quite").with_help("Quiet mode"),
            Option::flag("secret", "secret").hide().with_help("Not shown"),
        }};
    // Appended last, so it is listed after --quiet and before the built-in --help and --version,
    // which close the list.
    if (with_long_text)
        cmd.options.push_back(Option::flag("disable_prefilter", "disable-prefilter")
                                  .with_help("Disable prefilter")
                                  .with_long_help("Disable prefilter\n\nWhen set, all patterns are checked directly."));
    return cmd;
}

// Parses a single argument that must ask for help and returns the screen. The program path ends in
// "scanner" while the command is named "tool", so the usage line shows which of the two names is
// used.
std::string help_of(const cmdline::Command& cmd, std::string arg, const Env& env = {}) {
    const std::vector<std::string> args = {"/opt/tool/bin/scanner", std::move(arg)};
    const auto m = cmdline::parse(cmd, args, [&](std::string_view name) -> std::optional<std::string> {
        const auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
    // A fatal ASSERT can't be used in a function that returns a value. The failure is recorded
    // here, and the return below keeps error() from being read on a successful parse.
    EXPECT_FALSE(m.has_value());
    if (m.has_value()) return {};
    EXPECT_EQ(m.error().kind, ErrorKind::DisplayHelp);
    EXPECT_EQ(m.error().exit_status(), 0);
    return m.error().text;
}

// Help texts start in one column, two spaces after the widest names. "--cloud-instant-scan <URL>"
// has 26 characters after an indent of 6, which makes 32, so texts begin after 34. Options without
// a short letter keep its space free so that long names line up. The alias quite is not listed,
// and an unset variable shows as "CIS_URL=" with nothing after it.
TEST(CmdlineHelp, SummaryScreen) {
    EXPECT_EQ(help_of(help_command(true), "-h"),
              "An example tool\n"
              "\n"
              "Usage: scanner [OPTIONS]\n"
              "\n"
              "Options:\n"
              "  -p, --path <PATH>               Directory to scan\n"
              "  -x, --mode <MODE>               Expert mode (0=basic, 1=expert, 2=paranoid) [default: 2]\n"
              "  -f, --fast                      Fast mode\n"
              "      --cloud-instant-scan <URL>  Cloud Instant Scan URL override [env: CIS_URL=]\n"
              "      --threshold <THRESHOLD>     Threshold [default: 85]\n"
              "  -q, --quiet                     Quiet mode\n"
              "      --disable-prefilter         Disable prefilter\n"
              "  -h, --help                      Print help (see more with '--help')\n"
              "  -V, --version                   Print version\n");
}

// The long screen puts each text below its names, indented by ten spaces, with defaults and
// variables in a paragraph of their own. The long help replaces the short one rather than
// following it, so "Disable prefilter" appears once. The variable is shown with its current value,
// taken from the map passed in.
TEST(CmdlineHelp, LongScreen) {
    EXPECT_EQ(help_of(help_command(true), "--help", {{"CIS_URL", "https://cis.example"}}),
              "An example tool\n"
              "\n"
              "Usage: scanner [OPTIONS]\n"
              "\n"
              "Options:\n"
              "  -p, --path <PATH>\n"
              "          Directory to scan\n"
              "\n"
              "  -x, --mode <MODE>\n"
              "          Expert mode (0=basic, 1=expert, 2=paranoid)\n"
              "\n"
              "          [default: 2]\n"
              "\n"
              "  -f, --fast\n"
              "          Fast mode\n"
              "\n"
              "      --cloud-instant-scan <URL>\n"
              "          Cloud Instant Scan URL override\n"
              "\n"
              "          [env: CIS_URL=https://cis.example]\n"
              "\n"
              "      --threshold <THRESHOLD>\n"
              "          Threshold\n"
              "\n"
              "          [default: 85]\n"
              "\n"
              "  -q, --quiet\n"
              "          Quiet mode\n"
              "\n"
              "      --disable-prefilter\n"
              "          Disable prefilter\n"
              "\n"
              "          When set, all patterns are checked directly.\n"
              "\n"
              "  -h, --help\n"
              "          Print help (see a summary with '-h')\n"
              "\n"
              "  -V, --version\n"
              "          Print version\n");
}

// If no option has a long text, --help falls back to the summary layout, and the help line drops
// its hint about the other form because there is nothing more to see.
TEST(CmdlineHelp, WithoutLongTextsBothFormsAreTheSame) {
    const cmdline::Command cmd = help_command(false);
    const std::string short_form = help_of(cmd, "-h");
    EXPECT_EQ(short_form, help_of(cmd, "--help"));
    EXPECT_NE(short_form.find("  -h, --help                      Print help\n"), std::string::npos)
        << short_form;
}

// The names take 47 characters and two spaces, and the 83 characters of text after them would end
// at 132, past the hundred columns. Below the names, with an indent of ten, the text ends at 93.
// One such option moves the texts of the whole list, so even the short "Fast mode" goes below its
// names. An empty about text leaves out the opening line and its blank line.
TEST(CmdlineHelp, TextTooWideMovesBelowTheNames) {
    cmdline::Command cmd{.name = "tool", .version = "1", .about = "", .options = {
        Option::value("cis", "cloud-instant-scan", "CLOUD_INSTANT_SCAN", values::text())
            .with_help("A long text that cannot fit beside names this wide on a line of one hundred columns"),
        Option::flag("fast", "fast").with_short('f').with_help("Fast mode"),
    }};
    EXPECT_EQ(help_of(cmd, "-h"),
              "Usage: scanner [OPTIONS]\n"
              "\n"
              "Options:\n"
              "      --cloud-instant-scan <CLOUD_INSTANT_SCAN>\n"
              "          A long text that cannot fit beside names this wide on a line of one hundred columns\n"
              "  -f, --fast\n"
              "          Fast mode\n"
              "  -h, --help\n"
              "          Print help\n"
              "  -V, --version\n"
              "          Print version\n");
}

// The name comes from the first argument with its directories removed. An empty argument list
// falls back to the command's own name, here "tool".
TEST(CmdlineHelp, BinNameIsLastComponentOfProgramPath) {
    const cmdline::Command cmd = help_command(false);
    const std::vector<std::string> plain = {"tool-bin"};
    EXPECT_EQ(cmdline::bin_name_of(plain, cmd), "tool-bin");
    const std::vector<std::string> none;
    EXPECT_EQ(cmdline::bin_name_of(none, cmd), "tool");
    const std::vector<std::string> nested = {"./build/x/malvex", "--bogus"};
    const auto m = cmdline::parse(cmd, nested, {});
    ASSERT_FALSE(m.has_value());
    // The leading newline in the search text ties the match to the start of a line. The name is
    // "malvex", from the path, and not "tool".
    EXPECT_NE(m.error().text.find("\nUsage: malvex [OPTIONS]\n"), std::string::npos);
}

}  // namespace

namespace {

// Asking for an unknown id or for the wrong kind of value ends the process, in contrast to user
// mistakes, which come back as errors. EXPECT_DEATH runs the statement in a child process and
// matches its standard error against the pattern, so this test itself goes on. googletest runs
// suites whose names end in DeathTest before the others.
TEST(CmdlineMatchesDeathTest, MisuseIsAProgrammingError) {
    const auto m = run({"-x", "1"});
    ASSERT_TRUE(m.has_value());
    // mode holds a std::int64_t, so asking for a string fails although the value was typed as
    // text.
    EXPECT_DEATH((void)m->get_one<std::string>("mode"), "wrong type");
    EXPECT_DEATH((void)m->get_flag("no_such_option"), "no such option");
    EXPECT_DEATH((void)m->get_flag("mode"), "not a flag");
    EXPECT_DEATH((void)m->get_value("fast"), "takes no value");
}

}  // namespace
