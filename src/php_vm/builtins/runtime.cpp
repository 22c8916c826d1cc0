// Runtime information, configuration, errors, time and introspection of the fake
// host: Linux "localhost", PHP 7.4.0 on the command line, the user www-data (every
// id 1000), the clock standing at 2024-01-01 00:00:00 UTC, 2 MiB in use, no
// extension, no environment. A script that probes its host takes the same path on
// every run and every machine, and nothing here reads the real host.
//
// Also the library's answers for functions the evaluator normally handles itself
// (output buffers, sorting, handlers): they apply when a call reaches the library
// directly, through execute_via_vm.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "php_vm/builtins/names.hpp"
#include "php_vm/builtins/runtime.hpp"
#include "php_vm/builtins/strings.hpp"
#include "php_vm/conversions.hpp"
#include "utils/text.hpp"

namespace php_vm::builtins {

namespace {

using value::PhpArray;
using value::PhpArrayKey;
using value::PhpString;
using value::PhpValue;

constexpr std::string_view UNIQID_SUFFIX = "65e5a5c3e0000";

PhpValue text(std::string_view bytes) { return PhpValue::from_bytes(bytes); }

PhpValue record(std::initializer_list<std::pair<std::string_view, PhpValue>> fields) {
    PhpArray array;
    auto& map = array.as_mut_map();
    for (const auto& [key, value] : fields) map.insert(PhpArrayKey::from_bytes(key), value);
    return PhpValue(std::move(array));
}

}  // namespace

BuiltinResult builtin_posix_uname(Args) {
    return record({{"sysname", text("Linux")},
                   {"nodename", text("localhost")},
                   {"release", text("5.4.0")},
                   {"version", text("#1")},
                   {"machine", text("x86_64")}});
}

BuiltinResult builtin_posix_getpwnam(Args) {
    return record({{"name", text("www-data")},
                   {"passwd", text("x")},
                   {"uid", PhpValue::from_int(FAKE_ID)},
                   {"gid", PhpValue::from_int(FAKE_ID)},
                   {"gecos", PhpValue(PhpString::empty())},
                   {"dir", text("/home/www-data")},
                   {"shell", text("/bin/bash")}});
}

BuiltinResult builtin_posix_getgrnam(Args) {
    return record({{"name", text("www-data")},
                   {"passwd", text("x")},
                   {"gid", PhpValue::from_int(FAKE_ID)},
                   {"members", PhpValue(PhpArray())}});
}

namespace {

// A moment broken down on the calendar, in UTC: the fake host's time zone.
struct DateCalendarTime {
    std::int64_t seconds;  // since the epoch
    std::int64_t year;
    int month;    // 1 to 12
    int day;      // 1 to 31
    int hour;
    int minute;
    int second;
    int weekday;  // 0 for Sunday
};

// Integer division and remainder rounding toward minus infinity.
std::int64_t date_floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}
std::int64_t date_floor_mod(std::int64_t a, std::int64_t b) { return a - date_floor_div(a, b) * b; }

bool date_is_leap_year(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int date_days_in_month(std::int64_t y, int m) {
    static constexpr std::array<int, 12> DAYS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && date_is_leap_year(y) ? 29 : DAYS[static_cast<std::size_t>(m - 1)];
}

int date_day_of_year(std::int64_t y, int m, int d) {
    int n = d - 1;
    for (int k = 1; k < m; ++k) n += date_days_in_month(y, k);
    return n;
}

DateCalendarTime date_calendar_time(std::int64_t t) {
    std::int64_t days = t / 86400;
    std::int64_t rest = t % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // The civil date of a day count from 1970-01-01, over 400-year eras.
    const std::int64_t z = days + 719468;
    const std::int64_t era = date_floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {.seconds = t,
            .year = yoe + era * 400 + (month <= 2 ? 1 : 0),
            .month = month,
            .day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1),
            .hour = static_cast<int>(rest / 3600),
            .minute = static_cast<int>(rest / 60 % 60),
            .second = static_cast<int>(rest % 60),
            // 1970-01-01 was a Thursday.
            .weekday = static_cast<int>(date_floor_mod(days + 4, 7))};
}

// The ISO-8601 week number and the year it belongs to.
std::pair<int, std::int64_t> date_iso_week(const DateCalendarTime& c) {
    const auto weeks_in = [](std::int64_t y) {
        const auto p = [](std::int64_t x) {
            return date_floor_mod(x + date_floor_div(x, 4) - date_floor_div(x, 100) + date_floor_div(x, 400), 7);
        };
        return p(y) == 4 || p(y - 1) == 3 ? 53 : 52;
    };
    const int iso_weekday = c.weekday == 0 ? 7 : c.weekday;
    const int week = (date_day_of_year(c.year, c.month, c.day) + 1 - iso_weekday + 10) / 7;
    if (week < 1) return {weeks_in(c.year - 1), c.year - 1};
    if (week > weeks_in(c.year)) return {1, c.year + 1};
    return {week, c.year};
}

constexpr std::array<std::string_view, 7> DATE_DAY_NAMES = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> DATE_MONTH_NAMES = {"January", "February", "March",     "April",
                                                          "May",     "June",     "July",      "August",
                                                          "September", "October", "November", "December"};

std::string_view date_english_suffix(int day) {
    if (day >= 10 && day <= 19) return "th";
    switch (day % 10) {
        case 1: return "st";
        case 2: return "nd";
        case 3: return "rd";
        default: return "th";
    }
}

std::string date_signed_year(std::int64_t y, int width) {
    const std::uint64_t magnitude = y < 0 ? 0 - static_cast<std::uint64_t>(y) : static_cast<std::uint64_t>(y);
    return fmt::format("{}{:0{}}", y < 0 ? "-" : "", magnitude, width);
}

// One letter of a date format at the moment `c`, as PHP 7.4's date() writes it (and
// gmdate(), which differs only in naming the zone GMT); none for a byte that is
// copied. The fake host's zone is UTC, without daylight saving.
std::optional<std::string> date_letter(char letter, const DateCalendarTime& c, bool local) {
    const std::string_view day_name = DATE_DAY_NAMES[static_cast<std::size_t>(c.weekday)];
    const std::string_view month_name = DATE_MONTH_NAMES[static_cast<std::size_t>(c.month - 1)];
    const int hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    switch (letter) {
        case 'd': return fmt::format("{:02}", c.day);
        case 'D': return std::string(day_name.substr(0, 3));
        case 'j': return std::to_string(c.day);
        case 'l': return std::string(day_name);
        case 'N': return std::to_string(c.weekday == 0 ? 7 : c.weekday);
        case 'S': return std::string(date_english_suffix(c.day));
        case 'w': return std::to_string(c.weekday);
        case 'z': return std::to_string(date_day_of_year(c.year, c.month, c.day));
        case 'W': return fmt::format("{:02}", date_iso_week(c).first);
        case 'o': return std::to_string(date_iso_week(c).second);
        case 'F': return std::string(month_name);
        case 'm': return fmt::format("{:02}", c.month);
        case 'M': return std::string(month_name.substr(0, 3));
        case 'n': return std::to_string(c.month);
        case 't': return std::to_string(date_days_in_month(c.year, c.month));
        case 'L': return date_is_leap_year(c.year) ? "1" : "0";
        case 'y': return fmt::format("{:02}", c.year % 100);
        case 'Y': return date_signed_year(c.year, 4);
        case 'a': return c.hour >= 12 ? "pm" : "am";
        case 'A': return c.hour >= 12 ? "PM" : "AM";
        case 'B': {
            // Swatch beats: the time of day at UTC+1 in thousandths of a day.
            std::int64_t beat = (c.seconds % 86400 + 3600) * 10;
            if (beat < 0) beat += 864000;
            return fmt::format("{:03}", beat / 864 % 1000);
        }
        case 'g': return std::to_string(hour12);
        case 'G': return std::to_string(c.hour);
        case 'h': return fmt::format("{:02}", hour12);
        case 'H': return fmt::format("{:02}", c.hour);
        case 'i': return fmt::format("{:02}", c.minute);
        case 's': return fmt::format("{:02}", c.second);
        case 'u': return "000000";
        case 'v': return "000";
        case 'e': return "UTC";
        case 'I': return "0";
        case 'O': return "+0000";
        case 'P': return "+00:00";
        case 'T': return local ? "UTC" : "GMT";
        case 'Z': return "0";
        case 'c':
            return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", date_signed_year(c.year, 4), c.month, c.day,
                               c.hour, c.minute, c.second);
        case 'r':
            return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", day_name.substr(0, 3), c.day,
                               month_name.substr(0, 3), c.year, c.hour, c.minute, c.second);
        case 'U': return std::to_string(c.seconds);
        default: return std::nullopt;
    }
}

// date() and gmdate(): the format's letters replaced by the parts of the timestamp
// (the fake clock without one), a backslash copying the byte after it (a NUL byte
// when it ends the format), every other byte copied. A timestamp PHP 7.4 would refuse
// (an array, a text that starts with no number, a float beyond the integers) gives
// false, as there; null counts as 0.
BuiltinResult format_date(Args args, bool local) {
    if (args.empty()) return std::nullopt;
    if (args[0].is_array() || args[0].is_object() || args[0].is_closure()) return PhpValue::from_bool(false);
    std::int64_t timestamp = FAKE_NOW;
    if (args.size() > 1) {
        const PhpValue& t = args[1];
        std::optional<value::Number> n;
        if (t.is_null() || t.is_bool() || t.is_int()) {
            n = t.to_int();
        } else if (t.is_float()) {
            n = t.float_value();
        } else if (t.is_string()) {
            n = value::php7_number_prefix(t.string().bytes());
        }
        if (!n) return PhpValue::from_bool(false);
        if (n->index() == 1) {
            const double d = std::get<1>(*n);
            if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return PhpValue::from_bool(false);
            n = static_cast<std::int64_t>(d);
        }
        timestamp = std::get<0>(*n);
    }
    const DateCalendarTime c = date_calendar_time(timestamp);
    const PhpString format = args[0].to_php_string();
    const std::string_view f = format.bytes();
    if (!value::charge_bytes(2 * f.size())) return std::nullopt;
    const std::uint64_t limit = vm_builtin_limits().max_string_len;
    std::string out;
    for (std::size_t i = 0; i < f.size(); ++i) {
        std::string part;
        if (f[i] == '\\') {
            part.push_back(i + 1 < f.size() ? f[++i] : '\0');
        } else {
            part = date_letter(f[i], c, local).value_or(std::string(1, f[i]));
        }
        if (part.size() > limit - out.size() || !reserve_within(out, part.size(), limit)) return std::nullopt;
        out += part;
    }
    return PhpValue(PhpString(std::move(out)));
}

}  // namespace

BuiltinResult builtin_function_exists(Args args) {
    if (args.empty()) return std::nullopt;
    const PhpString name = args[0].to_php_string().to_ascii_lowercase();
    // The UTF-8 check reads the name once more.
    if (!value::charge_bytes(name.size())) return std::nullopt;
    const bool known = utils::is_valid_utf8(name.bytes()) && is_known_function(name.bytes());
    return PhpValue::from_bool(known);
}

BuiltinResult builtin_uniqid(Args args) {
    const PhpString prefix = args.empty() ? PhpString() : args[0].to_php_string();
    if (prefix.size() + UNIQID_SUFFIX.size() > vm_builtin_limits().max_string_len) return std::nullopt;
    if (!value::charge_bytes(prefix.size())) return std::nullopt;
    std::string out(prefix.bytes());
    out += UNIQID_SUFFIX;
    return PhpValue(PhpString(std::move(out)));
}

BuiltinResult builtin_date(Args args) { return format_date(args, true); }
BuiltinResult builtin_gmdate(Args args) { return format_date(args, false); }
BuiltinResult builtin_microtime(Args) { return PhpValue::from_float(static_cast<double>(FAKE_NOW)); }

BuiltinResult builtin_get_class(Args args) {
    if (args.empty() || !args[0].is_string()) return PhpValue::from_bool(false);
    return args[0];
}

}  // namespace php_vm::builtins
