#pragma once
// A small table-driven command-line parser and help formatter, shared by both
// programs. A `Command` is a plain table of `Option`s; `parse` checks the process
// arguments against it and returns the `Matches`, or a `ParseError` that carries the
// whole text to print, the stream to print it on and the exit status (usage errors
// go to standard error with status 2; help and version requests to standard output
// with status 0).
//
// Declaring options (the fluent setters return the option, so a table reads as one
// expression per option):
//
//   cmdline::Command cmd{.name = "malvex", .version = MALVEX_VERSION, .about = "...", .options = {
//       cmdline::Option::value("path", "path", "PATH", cmdline::values::path())
//           .with_short('p').with_help("Directory to scan").in_group("scan_target"),
//       cmdline::Option::value("mode", "mode", "MODE", cmdline::values::integer(0, 2))
//           .with_short('x').with_default("2").with_help("..."),
//       cmdline::Option::flag("deobfuscate", "deobfuscate").with_short('y').with_help("..."),
//       cmdline::Option::value("max_size", "size", "MAX_SIZE", cmdline::values::text())
//           .with_alias("max-size-scan-bytes").with_default("1048576"),
//       cmdline::Option::value("cloud_instant_scan", "cloud-instant-scan", "CLOUD_INSTANT_SCAN",
//           cmdline::values::text()).with_env("CIS_URL"),
//   }};
//
// Reading values back (the key is the option's `id`, normally the record's field
// name; asking for an unknown id or with the wrong accessor for the option's kind or
// value type is a programming error and aborts):
//
//   matches.get_flag("deobfuscate")            -> bool
//   matches.get_count("verbose")               -> std::uint64_t (Kind::Count)
//   matches.get_value("path")                  -> std::optional<std::string>, the checked
//                                                 text (bytes for paths) of the last value
//   matches.get_values("path")                 -> every value, in order (Occurrence::Many)
//   matches.get_one<std::int64_t>("mode")      -> std::optional<T>, the parsed value; T is
//                                                 the type the option's parser produces
//                                                 (std::string, std::uint64_t, std::int64_t
//                                                 or double, see `values`)
//   matches.source("cloud_instant_scan")       -> std::optional<ValueSource>: command line,
//                                                 environment or default; absent when the
//                                                 option got no value at all
//
// Everything here is plain data; a `Command` and a `Matches` may be shared read-only
// between threads.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cmdline {

// A parsed value. Text and path options hold bytes; the integer parsers hold the
// 64-bit type they read with; the float parser a double.
using TypedValue = std::variant<std::string, std::uint64_t, std::int64_t, double>;

struct ValueError {
    enum class Kind {
        Invalid,      // "invalid value 'v' for '--opt <V>': <reason>"
        InvalidUtf8,  // text option given bytes that are not UTF-8
        Empty,        // reported as a missing value (path options)
    };
    Kind kind = Kind::Invalid;
    std::string reason;
};

// Checks one raw value (bytes, as given) and turns it into a `TypedValue`.
using ValueParser = std::function<std::expected<TypedValue, ValueError>(std::string_view raw)>;

// The value checks the programs use. Reasons are the texts users see after
// "invalid value ... :".
namespace values {
// Any valid UTF-8, the empty text included. Produces std::string.
ValueParser text();
// Any bytes except the empty string (reported as a missing value). std::string.
ValueParser path();
// Reads a signed 64-bit integer (optional sign), then requires lo..=hi
// ("3 is not in 0..=2"). Produces std::int64_t.
ValueParser integer(std::int64_t lo, std::int64_t hi);
// Reads an unsigned 64-bit integer (optional "+"; "-" is an invalid digit), then
// requires lo..=hi. Produces std::uint64_t.
ValueParser unsigned_integer(std::uint64_t lo, std::uint64_t hi);
// An unsigned machine-word integer: optional "+", then decimal digits; 0 accepted.
// Produces std::uint64_t.
ValueParser count();
// As `count`, then "value must be greater than 0" for 0. Produces std::uint64_t.
ValueParser positive_count();
// Decimal floating point with exponents, "inf"/"infinity"/"nan" (any case), sign;
// no range check. Produces double.
ValueParser float64();
// A custom check on valid UTF-8 text; the function returns the value or its reason.
ValueParser custom(std::function<std::expected<TypedValue, std::string>(std::string_view text)> check);

// The standard integer-syntax reasons, for custom checks that read integers.
inline constexpr std::string_view EMPTY_INTEGER = "cannot parse integer from empty string";
inline constexpr std::string_view INVALID_DIGIT = "invalid digit found in string";
inline constexpr std::string_view INTEGER_TOO_LARGE = "number too large to fit in target type";
inline constexpr std::string_view INTEGER_TOO_SMALL = "number too small to fit in target type";
}  // namespace values

enum class Kind {
    Flag,   // no value; true when given
    Count,  // no value; counts its occurrences (use with Occurrence::Many)
    Value,  // exactly one value per occurrence, through `parser`
};

enum class Occurrence {
    Once,  // a second occurrence (by any of its names) is a usage error
    Many,  // values accumulate in order; counts add up
};

struct Option {
    std::string id;         // key in `Matches`
    std::string long_name;  // without the leading "--"
    char short_name = 0;    // 0: none
    std::string value_name; // shown as "<VALUE_NAME>"; Kind::Value only
    Kind kind = Kind::Flag;
    ValueParser parser;                        // Kind::Value only
    std::optional<std::string> default_value;  // text, checked by `parser` like a typed value
    std::string env;                           // fallback variable; empty: none
    std::string help;                          // one-line text (`-h`)
    std::string long_help;                     // full text for `--help`; empty: `help`
    bool hidden = false;                       // not shown in help
    std::vector<std::string> aliases;          // hidden extra long names
    std::string group;                         // options sharing a group exclude each other
    Occurrence occurrence = Occurrence::Once;

    static Option flag(std::string id, std::string long_name);
    static Option counter(std::string id, std::string long_name);
    static Option value(std::string id, std::string long_name, std::string value_name,
                        ValueParser parser);

    Option&& with_short(char c) &&;
    Option&& with_help(std::string text) &&;
    Option&& with_long_help(std::string text) &&;
    Option&& with_default(std::string text) &&;
    Option&& with_env(std::string name) &&;
    Option&& with_alias(std::string long_alias) &&;
    Option&& in_group(std::string name) &&;
    Option&& hide() &&;
    Option&& allow_repeats() &&;
};

// The built-in -h/--help and -V/--version are added by the parser and must not be
// declared. The usage line is "Usage: <bin> [OPTIONS]".
struct Command {
    std::string name;     // shown in the version line
    std::string version;
    std::string about;    // the description line at the top of the help screen
    std::string long_about;  // the description for --help; empty: `about`
    std::vector<Option> options;
};

enum class ValueSource { CommandLine, Environment, Default };

class Matches {
public:
    bool get_flag(std::string_view id) const;
    std::uint64_t get_count(std::string_view id) const;
    std::optional<std::string> get_value(std::string_view id) const;
    std::vector<std::string> get_values(std::string_view id) const;
    template <typename T>
    std::optional<T> get_one(std::string_view id) const {
        const Entry& e = value_entry(id);
        if (e.values.empty()) return std::nullopt;
        if (const T* v = std::get_if<T>(&e.values.back())) return *v;
        type_mismatch(id);
    }
    // Whether the option got a value or was given at all (flags and counts: given on
    // the command line).
    bool contains(std::string_view id) const;
    std::optional<ValueSource> source(std::string_view id) const;

    // Internal to the parser; exposed so that the parse can fill it.
    struct Entry {
        Kind kind = Kind::Flag;
        std::uint64_t occurrences = 0;
        std::vector<std::string> raw;  // checked values as given
        std::vector<TypedValue> values;
        std::optional<ValueSource> source;
    };
    std::map<std::string, Entry, std::less<>> entries;

private:
    const Entry& entry(std::string_view id) const;
    const Entry& value_entry(std::string_view id) const;
    [[noreturn]] static void type_mismatch(std::string_view id);
};

enum class ErrorKind {
    UnknownArgument,
    MissingValue,
    UnexpectedValue,   // a value given to a flag
    DuplicateOption,
    ArgumentConflict,  // two options of one group
    InvalidValue,
    InvalidUtf8,
    MissingRequired,
    DisplayHelp,       // not a failure: print `text` to stdout, exit 0
    DisplayVersion,
};

enum class Stream { Stdout, Stderr };

struct ParseError {
    ErrorKind kind = ErrorKind::UnknownArgument;
    std::string text;  // everything to print, ending in a newline

    Stream stream() const;
    int exit_status() const;  // 2 for usage errors, 0 for help and version
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// `args[0]` is the program path: its last component is the name in usage lines.
// Options with `env` read their variable once, at the start. Help (-h/--help) and
// version (-V/--version) end the parse when they are reached.
std::expected<Matches, ParseError> parse(const Command& cmd, std::span<const std::string> args,
                                         const EnvLookup& env);

// The help screens: `long_form` for --help, the summary for -h. Environment values
// shown as "[env: NAME=value]" come from `env`.
std::string render_help(const Command& cmd, std::string_view bin_name, bool long_form,
                        const EnvLookup& env);
std::string render_version(const Command& cmd);

// A usage error in the standard layout ("error: <reason>", the usage line and the
// hint), for checks that the caller adds after the parse.
ParseError usage_error(ErrorKind kind, std::string_view reason, std::string_view bin_name);

// The last component of the program path, as shown in usage lines (lossily decoded).
std::string bin_name_of(std::span<const std::string> args, const Command& cmd);

}  // namespace cmdline
