/*
 * Turns a program's arguments into checked, typed values and produces the help, version and error
 * texts that go with them. Parsing walks the arguments once, left to right, then fills absent
 * value options from the environment, tests the groups for conflicts and fills what is still
 * absent from defaults; this order decides which source wins. Whatever its source, a value passes
 * through its option's parser, and the text and the typed result are stored together under the
 * option's id for the accessors to read. The first problem ends the parse with a finished message,
 * and help and version requests leave by the same route. Mistakes in the calling code, such as an
 * unknown id, abort instead.
 */
#include "base/cmdline.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace cmdline {

namespace {

// The help layout assumes this width: the help screen must not depend on where it is
// printed, so the terminal is never asked.
constexpr std::size_t TERM_WIDTH = 100;
// Used when the texts are placed below the names rather than beside them.
constexpr std::string_view NEXT_LINE_INDENT = "          ";

// Ends the process, so it is kept for wrong use by the calling code and never reports what a user
// typed.
[[noreturn]] void programming_error(std::string_view what, std::string_view id) {
    // A string_view need not end in a null byte, so each one is printed with an explicit length,
    // which "%.*s" takes as an int.
    std::fprintf(stderr, "cmdline: %.*s '%.*s'\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(id.size()), id.data());
    std::abort();
}

ValueError invalid(std::string_view reason) {
    return ValueError{ValueError::Kind::Invalid, std::string(reason)};
}

// Unsigned decimal digits with an optional "+", as the standard integer syntax has it.
std::expected<std::uint64_t, std::string_view> read_unsigned(std::string_view s) {
    if (s.empty()) return std::unexpected(values::EMPTY_INTEGER);
    if (s.front() == '+' || s.front() == '-') {
        // A lone sign and any "-" are reported as a bad digit, so "-0" is refused here although
        // read_signed accepts it.
        if (s.size() == 1 || s.front() == '-') return std::unexpected(values::INVALID_DIGIT);
        s.remove_prefix(1);
    }
    std::uint64_t v = 0;
    bool overflow = false;
    for (char c : s) {
        if (c < '0' || c > '9') return std::unexpected(values::INVALID_DIGIT);
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because unsigned arithmetic would wrap silently. The maximum
        // ends in 5: with v = 1844674407370955161 a next digit of 5 still fits, while for 6 the
        // bound drops to 1844674407370955160 and the flag is set. The flag is never cleared, so
        // what v holds afterwards does not matter.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        else v = v * 10 + d;
    }
    // Digits are checked to the end before overflow is reported, as the standard
    // syntax does.
    if (overflow) return std::unexpected(values::INTEGER_TOO_LARGE);
    return v;
}

// Collects the magnitude as an unsigned number and applies the sign at the end, so that the lowest
// value, whose magnitude is one more than the highest, can be read like the others.
std::expected<std::int64_t, std::string_view> read_signed(std::string_view s) {
    if (s.empty()) return std::unexpected(values::EMPTY_INTEGER);
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
        // A sign with nothing after it is a bad digit, not an empty integer.
        if (s.empty()) return std::unexpected(values::INVALID_DIGIT);
    }
    std::uint64_t mag = 0;
    // The magnitude may reach 2^63 after a minus but only 2^63 - 1 otherwise:
    // "-9223372036854775808" is accepted and "9223372036854775808" is too large.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    bool overflow = false;
    for (char c : s) {
        if (c < '0' || c > '9') return std::unexpected(values::INVALID_DIGIT);
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Once the limit is passed, the loop goes on only to find bad digits, so
        // "99999999999999999999x" is reported as an invalid digit and not as too large.
        if (overflow || mag > (limit - d) / 10) overflow = true;
        else mag = mag * 10 + d;
    }
    if (overflow) return std::unexpected(negative ? values::INTEGER_TOO_SMALL : values::INTEGER_TOO_LARGE);
    // 2^63 has no positive int64_t counterpart to negate, so the minimum is returned directly.
    if (negative) return mag == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                          : -static_cast<std::int64_t>(mag);
    return static_cast<std::int64_t>(mag);
}

// Folds only A to Z, so the result does not depend on the locale. Bytes outside ASCII must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Decimal floating point: [sign] (digits [. digits] | . digits) [(e|E) [sign] digits],
// or the words inf, infinity, nan in any case.
std::expected<double, std::string_view> read_float(std::string_view s) {
    // This test must come first, because front() below needs at least one character.
    if (s.empty()) return std::unexpected(std::string_view("cannot parse float from empty string"));
    constexpr std::string_view bad = "invalid float literal";
    bool negative = false;
    std::string_view body = s;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        // The sign is removed here because std::from_chars does not accept a leading "+". It is
        // put back on the result at the end.
        body.remove_prefix(1);
    }
    if (iequals(body, "inf") || iequals(body, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    // The sign of a NaN is dropped: "-nan" and "nan" give the same value.
    if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    std::size_t i = 0;
    // Counts digits on both sides of the point together, so "5." and ".5" pass while "." and "e3"
    // are refused.
    std::size_t mantissa_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return std::unexpected(bad);
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
        // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused.
        if (exp_digits == 0) return std::unexpected(bad);
    }
    // Anything left over after the number, a trailing space included, makes the whole text
    // invalid.
    if (i != body.size()) return std::unexpected(bad);
    double v = 0;
    const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    // Out of range saturates to infinity or zero (or keeps a subnormal), as the
    // standard float syntax does; strtod decides that, the grammar being checked.
    if (ec == std::errc::result_out_of_range) {
        // std::from_chars leaves v untouched when the result is out of range, so the value has to
        // come from strtod. The copy supplies the terminating null that strtod needs and a view
        // lacks.
        v = std::strtod(std::string(body).c_str(), nullptr);
    } else if (ec != std::errc() || ptr != body.data() + body.size()) {
        return std::unexpected(bad);
    }
    // Negating last keeps the sign of zero: "-0" gives negative zero.
    return negative ? -v : v;
}

std::string lossy(std::string_view bytes) { return utils::decode_utf8_lossy(bytes); }

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx, and takes
// each character as one column. "é" is two bytes but counts as 1, which keeps the help columns
// aligned.
std::size_t display_width(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// "--mode <MODE>" or "--fast": how errors name an option, whichever name was used.
std::string display_name(const Option& opt) {
    // The short name is used only when there is no long one, so an error about "-x" still names
    // the option as "--mode <MODE>".
    std::string s = opt.long_name.empty() ? fmt::format("-{}", opt.short_name) : "--" + opt.long_name;
    if (opt.kind == Kind::Value) s += fmt::format(" <{}>", opt.value_name);
    return s;
}

std::string usage_line(std::string_view bin) { return fmt::format("Usage: {} [OPTIONS]", bin); }

// Turns a parser's refusal into the message for the user. An Empty refusal gets the same wording
// as an option with no value after it, so "--path=" and a bare "--path" read alike.
ParseError value_failure(const Option& opt, std::string_view raw, const ValueError& err,
                         std::string_view bin) {
    switch (err.kind) {
    case ValueError::Kind::Empty:
        return usage_error(ErrorKind::MissingValue,
                           fmt::format("a value is required for '{}' but none was supplied", display_name(opt)),
                           bin);
    case ValueError::Kind::InvalidUtf8:
        return usage_error(ErrorKind::InvalidUtf8, "invalid UTF-8 was detected", bin);
    case ValueError::Kind::Invalid:
        // Leaves the switch for the general message below, the only one that uses the parser's
        // reason.
        break;
    }
    return usage_error(ErrorKind::InvalidValue,
                       fmt::format("invalid value '{}' for '{}': {}", lossy(raw), display_name(opt), err.reason),
                       bin);
}

// A single "-" is not an option and can serve as a value. "-5" does count as one, so a negative
// number has to be attached, as in "--mode=-5" or "-x-5".
bool is_new_arg(std::string_view a) { return a.size() > 1 && a.front() == '-'; }

// Decides whether the two help forms differ at all. Hidden options do not count, because their
// texts are not printed.
bool has_long_help(const Command& cmd) {
    for (const Option& o : cmd.options)
        if (!o.hidden && !o.long_help.empty()) return true;
    return false;
}

// One row of the option list, prepared in full before printing, since the column of the texts
// depends on the widest names of all rows. The layout is measured with short_about, while about is
// what gets printed.
struct HelpEntry {
    std::string names;  // "-p, --path <PATH>" or "    --listing <LISTING>"
    std::string short_about;
    std::string about;  // the text for the form being rendered
    std::string spec;   // "[env: ...] [default: ...]"
};

void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = text.find('\n', start);
        const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // Empty lines get no indent, which avoids trailing spaces: "a\n\nb" indented by two
        // becomes "  a\n\n  b". No newline is added after the last line.
        if (!line.empty()) {
            out += indent;
            out += line;
        }
        if (nl == std::string_view::npos) break;
        out += '\n';
        start = nl + 1;
    }
}

// Continuation lines of a text beside the names start under its first line.
void append_beside(std::string& out, std::string_view text, std::size_t column) {
    const std::string indent(column, ' ');
    const std::size_t nl = text.find('\n');
    // When there is no newline, nl is npos and substr takes the whole text.
    out += text.substr(0, nl);
    if (nl == std::string_view::npos) return;
    out += '\n';
    append_indented(out, text.substr(nl + 1), indent);
}

}  // namespace

namespace values {

ValueParser text() {
    return [](std::string_view raw) -> std::expected<TypedValue, ValueError> {
        if (!utils::is_valid_utf8(raw)) return std::unexpected(ValueError{ValueError::Kind::InvalidUtf8, {}});
        return TypedValue(std::string(raw));
    };
}

// Bytes are not checked for UTF-8, since a file name may hold others. Code that prints the value
// has to allow for that.
ValueParser path() {
    return [](std::string_view raw) -> std::expected<TypedValue, ValueError> {
        if (raw.empty()) return std::unexpected(ValueError{ValueError::Kind::Empty, {}});
        return TypedValue(std::string(raw));
    };
}

ValueParser integer(std::int64_t lo, std::int64_t hi) {
    return [lo, hi](std::string_view raw) -> std::expected<TypedValue, ValueError> {
        // Tested before the digits, so bytes that are not UTF-8 are reported as such and not as an
        // invalid digit.
        if (!utils::is_valid_utf8(raw)) return std::unexpected(ValueError{ValueError::Kind::InvalidUtf8, {}});
        const auto v = read_signed(raw);
        if (!v) return std::unexpected(invalid(v.error()));
        // The bounds are tested only on a number that fits in 64 bits; a longer one has already
        // failed above with the reason "too large" or "too small".
        if (*v < lo || *v > hi) return std::unexpected(invalid(fmt::format("{} is not in {}..={}", *v, lo, hi)));
        return TypedValue(*v);
    };
}

ValueParser unsigned_integer(std::uint64_t lo, std::uint64_t hi) {
    return [lo, hi](std::string_view raw) -> std::expected<TypedValue, ValueError> {
        if (!utils::is_valid_utf8(raw)) return std::unexpected(ValueError{ValueError::Kind::InvalidUtf8, {}});
        const auto v = read_unsigned(raw);
        if (!v) return std::unexpected(invalid(v.error()));
        if (*v < lo || *v > hi) return std::unexpected(invalid(fmt::format("{} is not in {}..={}", *v, lo, hi)));
        return TypedValue(*v);
    };
}

ValueParser count() {
    // With the full range as bounds the range test can never fail, so only the syntax and overflow
    // checks remain.
    return unsigned_integer(0, std::numeric_limits<std::uint64_t>::max());
}

ValueParser positive_count() {
    return [](std::string_view raw) -> std::expected<TypedValue, ValueError> {
        if (!utils::is_valid_utf8(raw)) return std::unexpected(ValueError{ValueError::Kind::InvalidUtf8, {}});
        const auto v = read_unsigned(raw);
        if (!v) return std::unexpected(invalid(v.error()));
        // Zero gets its own reason here; a lower bound of 1 in unsigned_integer would print the
        // range instead.
        if (*v == 0) return std::unexpected(invalid("value must be greater than 0"));
        return TypedValue(*v);
    };
}

// Infinity and NaN pass, so a caller that needs a finite number must test for it after the parse.
ValueParser float64() {
    return [](std::string_view raw) -> std::expected<TypedValue, ValueError> {
        if (!utils::is_valid_utf8(raw)) return std::unexpected(ValueError{ValueError::Kind::InvalidUtf8, {}});
        const auto v = read_float(raw);
        if (!v) return std::unexpected(invalid(v.error()));
        return TypedValue(*v);
    };
}

// The check is moved into the returned parser and lives as long as it does. The alternative it
// puts in the TypedValue is the type that get_one must be asked for; another type aborts.
ValueParser custom(std::function<std::expected<TypedValue, std::string>(std::string_view text)> check) {
    return [check = std::move(check)](std::string_view raw) -> std::expected<TypedValue, ValueError> {
        if (!utils::is_valid_utf8(raw)) return std::unexpected(ValueError{ValueError::Kind::InvalidUtf8, {}});
        auto v = check(raw);
        if (!v) return std::unexpected(invalid(v.error()));
        return std::move(*v);
    };
}

}  // namespace values

Option Option::flag(std::string id, std::string long_name) {
    Option o;
    o.id = std::move(id);
    o.long_name = std::move(long_name);
    o.kind = Kind::Flag;
    return o;
}

// The occurrence stays Once until allow_repeats is called. Without that call a second use is a
// usage error and the count cannot pass 1.
Option Option::counter(std::string id, std::string long_name) {
    Option o = flag(std::move(id), std::move(long_name));
    o.kind = Kind::Count;
    return o;
}

// The parser must hold a callable, since the parse calls it for typed, environment and default
// values alike.
Option Option::value(std::string id, std::string long_name, std::string value_name, ValueParser parser) {
    Option o = flag(std::move(id), std::move(long_name));
    o.kind = Kind::Value;
    o.value_name = std::move(value_name);
    o.parser = std::move(parser);
    return o;
}

// The setters work only on temporaries and return a reference to that same object, so a chain has
// to end by moving it into an Option or a table within the same expression. Keeping the reference
// longer would leave it dangling.
Option&& Option::with_short(char c) && { short_name = c; return std::move(*this); }
Option&& Option::with_help(std::string text) && { help = std::move(text); return std::move(*this); }
Option&& Option::with_long_help(std::string text) && { long_help = std::move(text); return std::move(*this); }
// The text is not checked here. A default that the parser refuses fails the parse, but only in
// runs where neither the command line nor the environment supplies the option.
Option&& Option::with_default(std::string text) && { default_value = std::move(text); return std::move(*this); }
Option&& Option::with_env(std::string name) && { env = std::move(name); return std::move(*this); }
// Each call adds a name, while the other setters that take a text replace the earlier one.
Option&& Option::with_alias(std::string long_alias) && { aliases.push_back(std::move(long_alias)); return std::move(*this); }
Option&& Option::in_group(std::string name) && { group = std::move(name); return std::move(*this); }
Option&& Option::hide() && { hidden = true; return std::move(*this); }
Option&& Option::allow_repeats() && { occurrence = Occurrence::Many; return std::move(*this); }

// The parse creates an entry for each declared option, given or not, so an id that is not found
// was never declared. The reference stays valid as long as the entry remains in the map.
const Matches::Entry& Matches::entry(std::string_view id) const {
    const auto it = entries.find(id);
    if (it == entries.end()) programming_error("no such option", id);
    return it->second;
}

const Matches::Entry& Matches::value_entry(std::string_view id) const {
    const Entry& e = entry(id);
    if (e.kind != Kind::Value) programming_error("option takes no value", id);
    return e;
}

// Called by get_one when the stored alternative is not the requested type. It does not return, so
// get_one needs no return after it.
void Matches::type_mismatch(std::string_view id) { programming_error("value read as the wrong type", id); }

bool Matches::get_flag(std::string_view id) const {
    const Entry& e = entry(id);
    if (e.kind != Kind::Flag) programming_error("option is not a flag", id);
    return e.occurrences > 0;
}

std::uint64_t Matches::get_count(std::string_view id) const {
    const Entry& e = entry(id);
    if (e.kind != Kind::Count) programming_error("option is not a count", id);
    return e.occurrences;
}

std::optional<std::string> Matches::get_value(std::string_view id) const {
    const Entry& e = value_entry(id);
    // Empty only when the command line, the environment and the default all gave nothing.
    if (e.raw.empty()) return std::nullopt;
    // With repeated options the last value wins.
    return e.raw.back();
}

std::vector<std::string> Matches::get_values(std::string_view id) const { return value_entry(id).raw; }

bool Matches::contains(std::string_view id) const {
    const Entry& e = entry(id);
    // A value option counts as present even when its value came from the environment or a default;
    // source tells these apart. Occurrences would not do here, as they count only uses on the
    // command line.
    return e.kind == Kind::Value ? !e.raw.empty() : e.occurrences > 0;
}

std::optional<ValueSource> Matches::source(std::string_view id) const { return entry(id).source; }

Stream ParseError::stream() const {
    return kind == ErrorKind::DisplayHelp || kind == ErrorKind::DisplayVersion ? Stream::Stdout : Stream::Stderr;
}

// Derived from the stream, so the two cannot disagree: what goes to standard output is a success.
int ParseError::exit_status() const { return stream() == Stream::Stdout ? 0 : 2; }

ParseError usage_error(ErrorKind kind, std::string_view reason, std::string_view bin_name) {
    return ParseError{kind, fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", reason,
                                        usage_line(bin_name))};
}

// Gives "tool" for "/usr/bin/tool". The command's own name stands in when there are no arguments,
// when the first is empty and when it ends in a slash.
std::string bin_name_of(std::span<const std::string> args, const Command& cmd) {
    if (args.empty() || args.front().empty()) return cmd.name;
    const std::string_view path = args.front();
    const std::size_t slash = path.find_last_of('/');
    const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return base.empty() ? cmd.name : lossy(base);
}

std::string render_version(const Command& cmd) { return fmt::format("{} {}\n", cmd.name, cmd.version); }

std::string render_help(const Command& cmd, std::string_view bin_name, bool long_form, const EnvLookup& env) {
    const bool any_long = has_long_help(cmd);
    // Without any visible long help, "--help" uses the same compact layout as "-h".
    const bool use_long = long_form && any_long;

    std::vector<HelpEntry> entries;
    for (const Option& o : cmd.options) {
        if (o.hidden) continue;
        HelpEntry e;
        // Four spaces take the place of "-p, ", so the long names line up whether or not there is
        // a short one.
        e.names = o.short_name != 0 ? fmt::format("-{}, ", o.short_name) : std::string("    ");
        e.names += "--" + o.long_name;
        if (o.kind == Kind::Value) e.names += fmt::format(" <{}>", o.value_name);
        // Each form falls back to the other's text, so an option with only one of them is
        // described in both.
        e.short_about = o.help.empty() ? o.long_help : o.help;
        e.about = use_long ? (o.long_help.empty() ? o.help : o.long_help) : e.short_about;
        std::vector<std::string> spec;
        if (!o.env.empty()) {
            const auto value = env ? env(o.env) : std::nullopt;
            // A variable that is not set is still listed, with nothing after the equals sign:
            // "[env: NAME=]".
            spec.push_back(fmt::format("[env: {}={}]", o.env, lossy(value.value_or(""))));
        }
        if (o.kind == Kind::Value && o.default_value) spec.push_back(fmt::format("[default: {}]", *o.default_value));
        for (std::size_t i = 0; i < spec.size(); ++i) e.spec += (i ? " " : "") + spec[i];
        entries.push_back(std::move(e));
    }
    // Adds a row for a built-in option. These calls follow the loop, so the built-ins are listed
    // last and count towards the column width.
    const auto builtin = [&](std::string names, std::string short_text, std::string long_text) {
        HelpEntry e;
        e.names = std::move(names);
        e.short_about = std::move(short_text);
        e.about = use_long ? std::move(long_text) : e.short_about;
        entries.push_back(std::move(e));
    };
    // The hint at the other form is printed only when the two forms differ.
    if (any_long)
        builtin("-h, --help", "Print help (see more with '--help')", "Print help (see a summary with '-h')");
    else
        builtin("-h, --help", "Print help", "Print help");
    builtin("-V, --version", "Print version", "Print version");

    std::size_t longest = 0;
    for (const HelpEntry& e : entries) longest = std::max(longest, display_width(e.names));
    // The column at which a text beside the names starts.
    const std::size_t column = 2 + longest + 2;

    // A text that cannot fit beside the widest names moves every text below its
    // names; the long form always does.
    bool next_line = use_long;
    for (const HelpEntry& e : entries) {
        // Both conditions must hold: the names take more than 40 of the 100 columns, and the text
        // does not fit in the rest. With names 40 wide the column is 44, so a text of 57 exceeds
        // the 56 left and moves every text down. With the column at 30 even a long text stays
        // beside its names. The first comparison keeps the unsigned subtraction from wrapping.
        const std::size_t text_width = display_width(e.short_about) + display_width(e.spec);
        if (TERM_WIDTH >= column && static_cast<double>(column) / TERM_WIDTH > 0.40 &&
            text_width > TERM_WIDTH - column)
            next_line = true;
    }

    std::string out;
    // Tests long_form and not use_long, so "--help" shows the long description even when no option
    // has a long text.
    const std::string& about = long_form && !cmd.long_about.empty() ? cmd.long_about : cmd.about;
    if (!about.empty()) out += about + "\n\n";
    out += usage_line(bin_name) + "\n\nOptions:\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const HelpEntry& e = entries[i];
        // Rows are separated here rather than ended, with a blank line between them in the long
        // form.
        if (i != 0) out += next_line && use_long ? "\n\n" : "\n";
        out += "  " + e.names;
        std::string text = e.about;
        if (!e.spec.empty()) {
            if (!text.empty()) text += use_long ? "\n\n" : " ";
            text += e.spec;
        }
        // A row without text ends after its names, with no padding behind them.
        if (text.empty()) continue;
        if (next_line) {
            out += '\n';
            append_indented(out, text, NEXT_LINE_INDENT);
        } else {
            // Two columns are already used by the leading spaces. With the widest names at 16 the
            // column is 20, so names 13 wide get 5 spaces. The widest get 2.
            out.append(column - 2 - display_width(e.names), ' ');
            append_beside(out, text, column);
        }
    }
    // The last row was left without a newline, which is added here.
    out += '\n';
    return out;
}

std::expected<Matches, ParseError> parse(const Command& cmd, std::span<const std::string> args,
                                         const EnvLookup& env) {
    const std::string bin = bin_name_of(args, cmd);

    // Read once, before any argument, so help shows the same values the parse uses.
    std::vector<std::optional<std::string>> env_values(cmd.options.size());
    for (std::size_t k = 0; k < cmd.options.size(); ++k)
        if (!cmd.options[k].env.empty() && env) env_values[k] = env(cmd.options[k].env);

    Matches m;
    // Creating all entries up front lets the accessors tell an option that was not given from an
    // id that does not exist. Ids must differ, since two options with the same id would share one
    // entry.
    for (const Option& o : cmd.options) m.entries[o.id].kind = o.kind;
    std::vector<std::size_t> given;  // options in the order first given

    // The result points into cmd.options, which record relies on to work out the option's index.
    // The first match in table order wins.
    const auto find_long = [&](std::string_view name) -> const Option* {
        for (const Option& o : cmd.options) {
            if (o.long_name == name) return &o;
            for (const std::string& a : o.aliases)
                if (a == name) return &o;
        }
        return nullptr;
    };
    const auto find_short = [&](char c) -> const Option* {
        for (const Option& o : cmd.options)
            if (o.short_name == c) return &o;
        return nullptr;
    };
    const auto unexpected_arg = [&](std::string_view arg) {
        return usage_error(ErrorKind::UnknownArgument, fmt::format("unexpected argument '{}' found", lossy(arg)), bin);
    };
    const auto missing_value = [&](const Option& o) {
        return usage_error(ErrorKind::MissingValue,
                           fmt::format("a value is required for '{}' but none was supplied", display_name(o)), bin);
    };
    const auto unexpected_value = [&](std::string_view value, std::string_view name) {
        return usage_error(ErrorKind::UnexpectedValue,
                           fmt::format("unexpected value '{}' for '{}' found; no more were expected", lossy(value), name),
                           bin);
    };
    const auto help = [&](bool long_form) {
        return ParseError{ErrorKind::DisplayHelp,
                          render_help(cmd, bin, long_form, [&](std::string_view name) -> std::optional<std::string> {
                              // Answers from the values already read instead of calling env again.
                              for (std::size_t k = 0; k < cmd.options.size(); ++k)
                                  if (cmd.options[k].env == name) return env_values[k];
                              return std::nullopt;
                          })};
    };
    const auto version = [&] { return ParseError{ErrorKind::DisplayVersion, render_version(cmd)}; };

    // One occurrence of `o`; `value` is its value for Kind::Value.
    const auto record = [&](const Option& o, std::optional<std::string_view> value) -> std::optional<ParseError> {
        // Returns nothing on success. The repeat test comes before the parser, so a second
        // "--mode" is reported as a repeat even when its value is bad too.
        Matches::Entry& e = m.entries[o.id];
        if (e.occurrences > 0 && o.occurrence == Occurrence::Once)
            return usage_error(ErrorKind::DuplicateOption,
                               fmt::format("the argument '{}' cannot be used multiple times", display_name(o)), bin);
        if (o.kind == Kind::Value) {
            // Callers must pass a value for this kind, as it is dereferenced without a test.
            // Nothing is stored until the parser has accepted it.
            auto parsed = o.parser(*value);
            if (!parsed) return value_failure(o, *value, parsed.error(), bin);
            // The view points into the arguments, so the text is copied for Matches to own. Both
            // lists grow together, so their last elements belong to the same occurrence.
            e.raw.emplace_back(*value);
            e.values.push_back(std::move(*parsed));
        }
        // The index is the distance from the start of the table, so o must be an element of
        // cmd.options and not a copy. Testing for zero before the increment lists each option
        // once.
        if (e.occurrences == 0) given.push_back(static_cast<std::size_t>(&o - cmd.options.data()));
        ++e.occurrences;
        e.source = ValueSource::CommandLine;
        return std::nullopt;
    };

    bool escaped = false;
    // Starts at 1 because args[0] is the program path.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // There are no positional arguments: a word that no option took as its value is an error,
        // and so is anything after "--". A final "--" on its own is accepted.
        if (escaped || !is_new_arg(arg)) return std::unexpected(unexpected_arg(arg));
        if (arg == "--") {
            escaped = true;
            continue;
        }
        // The value of a value option given without an attached one.
        const auto next_value = [&](const Option& o) -> std::expected<std::string_view, ParseError> {
            if (i + 1 >= args.size() || is_new_arg(args[i + 1])) return std::unexpected(missing_value(o));
            // Advancing i consumes the value: for "--mode 2" it moves onto "2", and the loop's own
            // increment then steps past it.
            return std::string_view(args[++i]);
        };

        if (arg.starts_with("--")) {
            const std::string_view body = arg.substr(2);
            // Only the first "=" separates: "--mode=a=b" gives the name "mode" and the value
            // "a=b". In "--mode=" the value is present but empty, and the option's parser decides
            // whether that is allowed.
            const std::size_t eq = body.find('=');
            const std::string_view name = body.substr(0, eq);
            const std::optional<std::string_view> attached =
                eq == std::string_view::npos ? std::nullopt : std::optional(body.substr(eq + 1));
            // Tested before the table, so a declared option with one of these names would never be
            // reached. An error in an earlier argument is still reported first.
            if (name == "help" || name == "version") {
                if (attached) return std::unexpected(unexpected_value(*attached, fmt::format("--{}", name)));
                return std::unexpected(name == "help" ? help(true) : version());
            }
            const Option* o = find_long(name);
            // Only the name is shown: "--foo=1" is reported as "--foo".
            if (o == nullptr) return std::unexpected(unexpected_arg(arg.substr(0, 2 + name.size())));
            std::optional<std::string_view> value;
            if (o->kind == Kind::Value) {
                if (attached) {
                    value = attached;
                } else {
                    auto v = next_value(*o);
                    if (!v) return std::unexpected(std::move(v.error()));
                    value = *v;
                }
            } else if (attached) {
                return std::unexpected(unexpected_value(*attached, display_name(*o)));
            }
            if (auto err = record(*o, value)) return std::unexpected(std::move(*err));
            continue;
        }

        // A cluster of short options: flags, then at most one value option whose
        // value is the rest of the argument or the next one.
        for (std::size_t j = 1; j < arg.size(); ++j) {
            const char c = arg[j];
            if (c == 'h') return std::unexpected(help(false));
            if (c == 'V') return std::unexpected(version());
            const Option* o = find_short(c);
            if (o == nullptr) {
                // A stray byte of a multi-byte character is shown with the rest of it.
                std::size_t end = j + 1;
                while (end < arg.size() && (static_cast<unsigned char>(arg[end]) & 0xC0) == 0x80) ++end;
                return std::unexpected(unexpected_arg(fmt::format("-{}", arg.substr(j, end - j))));
            }
            std::string_view rest = arg.substr(j + 1);
            if (o->kind != Kind::Value) {
                // Without this test the "=" in "-y=1" would be looked up as an option of its own
                // and reported as unknown.
                if (rest.starts_with('='))
                    return std::unexpected(unexpected_value(rest.substr(1), display_name(*o)));
                if (auto err = record(*o, std::nullopt)) return std::unexpected(std::move(*err));
                continue;
            }
            std::string_view value;
            if (!rest.empty()) {
                // One "=" is dropped, so "-x2" and "-x=2" mean the same, and "-x=" gives an empty
                // value.
                value = rest.starts_with('=') ? rest.substr(1) : rest;
            } else {
                auto v = next_value(*o);
                if (!v) return std::unexpected(std::move(v.error()));
                value = *v;
            }
            if (auto err = record(*o, value)) return std::unexpected(std::move(*err));
            // The value used up the rest of the argument, so its characters must not be read as
            // further options.
            break;
        }
    }

    // Environment fallbacks stand in for an absent option, through the same check.
    for (std::size_t k = 0; k < cmd.options.size(); ++k) {
        const Option& o = cmd.options[k];
        Matches::Entry& e = m.entries[o.id];
        // Only value options read a variable. One that is set but empty still goes to the parser,
        // so a path option then fails as a missing value. For an option given on the command line
        // the variable is never checked.
        if (o.kind != Kind::Value || e.occurrences > 0 || !env_values[k]) continue;
        auto parsed = o.parser(*env_values[k]);
        if (!parsed) return std::unexpected(value_failure(o, *env_values[k], parsed.error(), bin));
        e.raw.push_back(*env_values[k]);
        e.values.push_back(std::move(*parsed));
        e.source = ValueSource::Environment;
        // Options from the environment take part in the group test, placed after those from the
        // command line. "--path" together with a variable for another member of its group is
        // therefore a conflict.
        given.push_back(k);
    }

    // Members of one group exclude each other; the first given is named first.
    for (std::size_t a = 0; a < given.size(); ++a) {
        const Option& first = cmd.options[given[a]];
        if (first.group.empty()) continue;
        for (std::size_t b = a + 1; b < given.size(); ++b) {
            const Option& second = cmd.options[given[b]];
            if (second.group == first.group)
                return std::unexpected(usage_error(
                    ErrorKind::ArgumentConflict,
                    fmt::format("the argument '{}' cannot be used with '{}'", display_name(first), display_name(second)),
                    bin));
        }
    }

    // Defaults come after the group test and are not added to given, so an option with a default
    // does not conflict with another member of its group.
    for (const Option& o : cmd.options) {
        Matches::Entry& e = m.entries[o.id];
        // An empty raw list means that neither the command line nor the environment supplied a
        // value.
        if (o.kind != Kind::Value || !e.raw.empty() || !o.default_value) continue;
        auto parsed = o.parser(*o.default_value);
        if (!parsed) return std::unexpected(value_failure(o, *o.default_value, parsed.error(), bin));
        e.raw.push_back(*o.default_value);
        e.values.push_back(std::move(*parsed));
        e.source = ValueSource::Default;
    }
    return m;
}

}  // namespace cmdline
