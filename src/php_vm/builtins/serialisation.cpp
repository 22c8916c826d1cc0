// The library's serialisation and dumping family: unserialize reads PHP's serialised
// format for real; serialize, print_r and var_export are neutral stand-ins that keep
// the value or its string form and print nothing; json_encode writes compact JSON.
#include "php_vm/builtins/serialisation.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "php_vm/builtins/math.hpp"
#include "php_vm/builtins/strings.hpp"
#include "php_vm/conversions.hpp"
#include "php_vm/run_work.hpp"
#include "utils/stack.hpp"

namespace php_vm::builtins {

using value::ArrayMap;
using value::PhpArray;
using value::PhpArrayKey;
using value::PhpString;
using value::PhpValue;

namespace {

// Bytes escaped or unescaped between two charges to the run's work meter
// (run_work.hpp): some microseconds of work.
constexpr std::size_t SERIAL_WINDOW = 16 * 1024;

// Unserialisation

// An optional '+' and one or more decimal digits, without overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return n;
}

// A key of the serialised form: integers stay integer keys and strings stay string
// keys as they are (no numeric normalisation); anything else is keyed by its string.
PhpArrayKey key_of(const PhpValue& v) {
    if (v.is_int()) return v.int_value();
    if (v.is_string()) return v.string();
    return v.to_php_string();
}

class Reader {
public:
    explicit Reader(UnserializeState& state) : s_(state) {}

    bool at_end() const { return s_.cursor >= s_.input.size(); }
    char peek() const { return s_.input[s_.cursor]; }

    // Steps over `c` when it is next.
    bool skip(char c) {
        if (at_end() || peek() != c) return false;
        ++s_.cursor;
        return true;
    }

    // The text from the cursor up to the next `terminator` anywhere ahead; the cursor
    // moves past the terminator. None (cursor unchanged) when there is no terminator,
    // or once the run has stopped.
    std::optional<std::string_view> until(char terminator) {
        if (at_end()) return std::nullopt;
        const std::string_view rest = s_.input.substr(s_.cursor);
        const void* hit = std::memchr(rest.data(), terminator, rest.size());
        const auto n = hit == nullptr ? rest.size() : static_cast<std::size_t>(static_cast<const char*>(hit) - rest.data());
        // The bytes searched: a terminator far ahead, or none, costs the whole search.
        if (!run_work::charge(n)) return std::nullopt;
        if (hit == nullptr) return std::nullopt;
        s_.cursor += n + 1;
        return rest.substr(0, n);
    }

    std::optional<std::uint64_t> length_field() {
        const auto text = until(':');
        return text ? parse_unsigned(*text) : std::nullopt;
    }

    // The bytes of the string forms: a length, a double quote, that many bytes, then
    // an optional quote and an optional ';'. The length is checked against what is
    // left of the input before anything is copied.
    std::optional<std::string_view> string_body() {
        const auto length = length_field();
        if (!length || !skip('"')) return std::nullopt;
        if (*length > s_.input.size() - s_.cursor) return std::nullopt;
        const std::string_view body = s_.input.substr(s_.cursor, static_cast<std::size_t>(*length));
        // The bytes the value copies.
        if (!run_work::charge(body.size())) return std::nullopt;
        s_.cursor += body.size();
        skip('"');
        skip(';');
        return body;
    }

    // `count` key/value pairs, fewer when the input ends first; each key and value one
    // level deeper than their container.
    std::optional<PhpValue> pairs(std::uint64_t count, std::uint32_t depth) {
        const std::uint64_t max_entries = vm_builtin_limits().max_array_entries;
        ArrayMap map;
        for (std::uint64_t n = 0; n < count && !at_end(); ++n) {
            if (!run_work::charge_entries(1)) return std::nullopt;
            auto key = php_unserialize(s_, depth + 1);
            if (!key) return std::nullopt;
            auto item = php_unserialize(s_, depth + 1);
            if (!item) return std::nullopt;
            PhpArrayKey array_key = key_of(*key);
            if (map.size() >= max_entries && !map.contains(array_key)) {
                s_.over_limit = true;
                return std::nullopt;
            }
            map.insert(std::move(array_key), std::move(*item));
        }
        skip('}');
        return PhpValue(PhpArray(std::move(map)));
    }

    std::optional<PhpValue> value(std::uint32_t depth) {
        if (at_end()) return std::nullopt;
        const char form = peek();
        ++s_.cursor;
        if (form == 'N') {
            if (!skip(';')) return std::nullopt;
            return PhpValue::null();
        }
        if (!skip(':')) return std::nullopt;
        switch (form) {
            case 'b': {
                if (s_.input.size() - s_.cursor < 2 || s_.input[s_.cursor + 1] != ';') return std::nullopt;
                const bool truth = peek() == '1';
                s_.cursor += 2;
                return PhpValue::from_bool(truth);
            }
            case 'i': {
                const auto text = until(';');
                const auto n = text ? parse_whole_int(*text, 10) : std::nullopt;
                if (!n) return std::nullopt;
                return PhpValue::from_int(*n);
            }
            case 'd': {
                const auto text = until(';');
                const auto x = text ? parse_decimal_float(*text) : std::nullopt;
                if (!x) return std::nullopt;
                return PhpValue::from_float(*x);
            }
            case 's':
            case 'S': {
                const auto body = string_body();
                if (!body) return std::nullopt;
                if (body->size() > vm_builtin_limits().max_string_len) {
                    s_.over_limit = true;
                    return std::nullopt;
                }
                if (form == 'S') {
                    std::string unescaped = php_unserialize_unescape(*body);
                    if (run_work::stopped()) return std::nullopt;
                    return PhpValue(PhpString(std::move(unescaped)));
                }
                return PhpValue::from_bytes(*body);
            }
            case 'a': {
                const auto count = length_field();
                if (!count || !skip('{')) return std::nullopt;
                return pairs(*count, depth);
            }
            case 'O': {
                // The class name is skipped unread: the properties become a plain array.
                const auto name_length = length_field();
                if (!name_length || !skip('"')) return std::nullopt;
                if (*name_length >= s_.input.size() - s_.cursor) return std::nullopt;
                s_.cursor += static_cast<std::size_t>(*name_length);
                skip('"');
                skip(':');
                if (at_end()) return std::nullopt;
                const auto count = length_field();
                if (!count || !skip('{')) return std::nullopt;
                return pairs(*count, depth);
            }
            case 'R':
            case 'r': {
                if (!until(';')) s_.cursor = s_.input.size();
                return PhpValue::null();
            }
            default: return std::nullopt;
        }
    }

private:
    UnserializeState& s_;
};

// JSON

// Whether the keys are 0, 1, 2, ... in order. The entries looked at are charged to
// the run: at most an array's entry limit, so once, when the walk is done.
bool is_list(const ArrayMap& map) {
    std::int64_t expected = 0;
    bool list = true;
    for (const auto& [key, item] : map) {
        if (!key.is_int() || key.as_int() != expected) {
            list = false;
            break;
        }
        ++expected;
    }
    (void)run_work::charge_entries(static_cast<std::uint64_t>(expected) + 1);
    return list;
}

std::size_t escaped_size(std::string_view bytes) {
    std::size_t n = bytes.size();
    for (const char c : bytes) n += c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\\' ? 1 : 0;
    return n;
}

std::string json_float(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    if (x == 0 && std::signbit(x)) return "-0";
    return value::float_to_php_string(x);
}

using PropertyMap = std::unordered_map<std::string, PhpValue>;

// The JSON text of one value, written with an explicit list of the containers still
// open: deep nesting costs heap, never native stack. Every value written adds at
// least one byte, so the length limit also bounds the walk.
class JsonWriter {
public:
    explicit JsonWriter(std::uint64_t limit) : limit_(limit) {}

    bool write(const PhpValue& root) {
        if (!value(root)) return false;
        while (!open_.empty()) {
            Open& top = open_.back();
            if (top.array != nullptr) {
                if (top.index == top.array->size()) {
                    if (!append(top.list ? "]" : "}")) return false;
                    open_.pop_back();
                    continue;
                }
                const auto& [key, item] = top.array->entry_at(top.index);
                const bool first = top.index++ == 0;
                if (!first && !append(",")) return false;
                if (!top.list) {
                    if (key.is_int()) {
                        char digits[24];
                        const auto r = std::to_chars(digits, digits + sizeof digits, key.as_int());
                        if (!append("\"") || !append(std::string_view(digits, r.ptr)) || !append("\":")) return false;
                    } else if (!quoted(key.as_str().bytes()) || !append(":")) {
                        return false;
                    }
                }
                if (!value(item)) return false;
            } else {
                if (top.property == top.properties->end()) {
                    if (!append("}")) return false;
                    open_.pop_back();
                    continue;
                }
                const auto& [name, item] = *top.property++;
                if (!top.first_property && !append(",")) return false;
                top.first_property = false;
                if (!quoted(name) || !append(":")) return false;
                if (!value(item)) return false;
            }
        }
        return true;
    }

    std::string take() && { return std::move(out_); }

private:
    struct Open {
        const ArrayMap* array = nullptr;  // an array, or else an object's properties
        std::size_t index = 0;
        bool list = false;
        const PropertyMap* properties = nullptr;
        PropertyMap::const_iterator property{};
        bool first_property = true;
    };

    bool append(std::string_view text) {
        if (text.size() > limit_ - out_.size()) return false;
        if (!reserve_within(out_, text.size(), limit_)) return false;
        out_.append(text);
        return true;
    }

    // Measured, then written: each walk is charged window by window.
    bool quoted(std::string_view bytes) {
        std::size_t size = 2;
        for (std::size_t at = 0; at < bytes.size(); at += SERIAL_WINDOW) {
            const std::string_view window = bytes.substr(at, SERIAL_WINDOW);
            if (!run_work::charge(window.size())) return false;
            size += escaped_size(window);
        }
        if (size > limit_ - out_.size()) return false;
        if (!reserve_within(out_, size, limit_)) return false;
        out_ += '"';
        for (std::size_t at = 0; at < bytes.size(); at += SERIAL_WINDOW) {
            const std::string_view window = bytes.substr(at, SERIAL_WINDOW);
            if (!run_work::charge(window.size())) return false;
            for (const char c : window) {
                switch (c) {
                    case '\t': out_ += "\\t"; break;
                    case '\n': out_ += "\\n"; break;
                    case '\r': out_ += "\\r"; break;
                    case '"': out_ += "\\\""; break;
                    case '\\': out_ += "\\\\"; break;
                    default: out_ += c;
                }
            }
        }
        out_ += '"';
        return true;
    }

    // Writes a scalar, or opens a container for the loop of write() to fill.
    bool value(const PhpValue& v) {
        if (!run_work::charge_entries(1)) return false;
        switch (v.kind()) {
            case PhpValue::Kind::Null:
            case PhpValue::Kind::Closure: return append("null");
            case PhpValue::Kind::Bool: return append(v.bool_value() ? "true" : "false");
            case PhpValue::Kind::Int: {
                char digits[24];
                const auto r = std::to_chars(digits, digits + sizeof digits, v.int_value());
                return append(std::string_view(digits, r.ptr));
            }
            case PhpValue::Kind::Float: return append(json_float(v.float_value()));
            case PhpValue::Kind::String: return quoted(v.string().bytes());
            case PhpValue::Kind::Array: {
                const ArrayMap& map = v.array().map();
                const bool list = is_list(map);
                if (run_work::stopped()) return false;
                if (!append(list ? "[" : "{")) return false;
                open_.push_back({.array = &map, .list = list});
                return true;
            }
            case PhpValue::Kind::Object: {
                if (!append("{")) return false;
                const PropertyMap& properties = v.object().properties;
                open_.push_back({.properties = &properties, .property = properties.begin()});
                return true;
            }
        }
        return false;
    }

    std::uint64_t limit_;
    std::string out_;
    std::vector<Open> open_;
};


// var_export

// The shortest digits that read back as `x` (finite, not negative) and where the
// decimal point stands among them: 0.015 gives "15" and -1, 150 gives "15" and 3.
struct ExportDigits {
    std::string digits;
    int point = 0;
};
ExportDigits export_digits(double x) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e = text.find('e');
    ExportDigits out;
    for (const char c : text.substr(0, e))
        if (c != '.') out.digits += c;
    int exponent = 0;
    std::string_view exp_text = text.substr(e + 1);
    if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
    (void)std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    out.point = exponent + 1;
    return out;
}

// A float as var_export writes it: the shortest digits that read back, positional
// unless the point stands more than 17 places after the first digit or more than 3
// zeros before it, then as d.dddE+n or d.dddE-n; a finite value always shows a point.
// INF, -INF and NAN as such.
std::string export_float(double x) {
    if (std::isnan(x)) return "NAN";
    if (std::isinf(x)) return x > 0 ? "INF" : "-INF";
    std::string out = std::signbit(x) ? "-" : "";
    const ExportDigits d = export_digits(std::fabs(x));
    if (d.point < -3 || d.point > 17) {
        const int exponent = d.point - 1;
        out += d.digits[0];
        out += '.';
        out += d.digits.size() > 1 ? std::string_view(d.digits).substr(1) : std::string_view("0");
        out += exponent < 0 ? "E-" : "E+";
        out += std::to_string(exponent < 0 ? -exponent : exponent);
        return out;
    }
    if (d.point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.point), '0');
        out += d.digits;
        return out;
    }
    const auto whole = static_cast<std::size_t>(d.point);
    if (d.digits.size() <= whole) {
        out += d.digits;
        out.append(whole - d.digits.size(), '0');
        out += ".0";
    } else {
        out.append(d.digits, 0, whole);
        out += '.';
        out.append(d.digits, whole);
    }
    return out;
}

// var_export's text of a value, PHP's layout: arrays as "array (" with one entry per
// line, indented two spaces a level and nested arrays on a line of their own, strings
// in single quotes with ' and \ escaped and NUL bytes spliced in as "\0", objects
// through __set_state (stdClass as an object cast). Open containers are kept in a
// list of their own, and the string-length limit bounds the text and so the walk.
class VarExporter {
public:
    explicit VarExporter(std::uint64_t limit) : limit_(limit) {}

    bool write(const PhpValue& root) {
        if (!value(root, 1)) return false;
        while (!open_.empty()) {
            Open& top = open_.back();
            const int level = top.level;
            if (top.array != nullptr) {
                if (top.index == top.array->size()) {
                    if (!close(level, ")")) return false;
                    continue;
                }
                const auto& [key, item] = top.array->entry_at(top.index++);
                if (!spaces(level + 1)) return false;
                if (key.is_int()) {
                    if (!append(std::to_string(key.as_int()))) return false;
                } else if (!quoted(key.as_str().bytes(), true)) {
                    return false;
                }
                if (!append(" => ") || !value(item, level + 2)) return false;
            } else {
                if (top.property == top.properties->end()) {
                    if (!close(level, top.std_class ? ")" : "))")) return false;
                    continue;
                }
                const auto& [name, item] = *top.property++;
                if (!spaces(level + 2) || !quoted(name, false) || !append(" => ") || !value(item, level + 2))
                    return false;
            }
        }
        return true;
    }

    std::string take() && { return std::move(out_); }

private:
    struct Open {
        int level = 1;
        const ArrayMap* array = nullptr;  // an array, or else an object's properties
        std::size_t index = 0;
        const PropertyMap* properties = nullptr;
        PropertyMap::const_iterator property{};
        bool std_class = false;
    };

    bool append(std::string_view text) {
        if (text.size() > limit_ - out_.size()) return false;
        if (!run_work::charge(text.size())) return false;
        if (!reserve_within(out_, text.size(), limit_)) return false;
        out_.append(text);
        return true;
    }

    bool spaces(int count) {
        const auto n = static_cast<std::size_t>(count);
        if (n > limit_ - out_.size() || !run_work::charge(n) || !reserve_within(out_, n, limit_)) return false;
        out_.append(n, ' ');
        return true;
    }

    // The element's line ends after its value; a container's first line starts a line
    // of its own when it is nested.
    bool after_value(int level) { return level == 1 || append(",\n"); }

    bool close(int level, std::string_view closing) {
        open_.pop_back();
        if (level > 1 && !spaces(level - 1)) return false;
        return append(closing) && after_value(level);
    }

    bool open_line(int level) { return level == 1 || (append("\n") && spaces(level - 1)); }

    // In single quotes, ' and \ escaped; with `nul_spliced` (strings and array keys,
    // not property names) a NUL byte leaves the quotes for a double-quoted "\0".
    bool quoted(std::string_view bytes, bool nul_spliced) {
        if (!append("'")) return false;
        for (std::size_t at = 0; at < bytes.size(); at += SERIAL_WINDOW) {
            const std::string_view window = bytes.substr(at, SERIAL_WINDOW);
            std::string piece;
            piece.reserve(window.size());
            for (const char c : window) {
                if (c == '\'' || c == '\\') piece += '\\';
                if (c == '\0' && nul_spliced) {
                    piece += "' . \"\\0\" . '";
                    continue;
                }
                piece += c;
            }
            if (!append(piece)) return false;
        }
        return append("'");
    }

    // Writes a scalar and ends its line, or opens a container for write() to fill.
    bool value(const PhpValue& v, int level) {
        if (!run_work::charge_entries(1)) return false;
        switch (v.kind()) {
            case PhpValue::Kind::Null: return append("NULL") && after_value(level);
            case PhpValue::Kind::Bool: return append(v.bool_value() ? "true" : "false") && after_value(level);
            case PhpValue::Kind::Int: {
                const std::int64_t i = v.int_value();
                // The literal of the smallest integer would read back as a float.
                if (i == std::numeric_limits<std::int64_t>::min())
                    return append("-9223372036854775807-1") && after_value(level);
                return append(std::to_string(i)) && after_value(level);
            }
            case PhpValue::Kind::Float: return append(export_float(v.float_value())) && after_value(level);
            case PhpValue::Kind::String: return quoted(v.string().bytes(), true) && after_value(level);
            case PhpValue::Kind::Array:
                if (!open_line(level) || !append("array (\n")) return false;
                open_.push_back({.level = level, .array = &v.array().map()});
                return true;
            case PhpValue::Kind::Object: {
                const std::string& name = v.object().class_name;
                const bool std_class = value::PhpString::from_latin1(name).to_ascii_lowercase() == "stdclass";
                if (!open_line(level)) return false;
                if (std_class ? !append("(object) array(\n")
                              : !(append("\\") && append(name) && append("::__set_state(array(\n")))
                    return false;
                const PropertyMap& properties = v.object().properties;
                open_.push_back({.level = level,
                                 .properties = &properties,
                                 .property = properties.begin(),
                                 .std_class = std_class});
                return true;
            }
            case PhpValue::Kind::Closure:
                return open_line(level) && append("\\Closure::__set_state(array(\n") &&
                       (level == 1 || spaces(level - 1)) && append("))") && after_value(level);
        }
        return false;
    }

    std::uint64_t limit_;
    std::string out_;
    std::vector<Open> open_;
};
}  // namespace

std::string php_unserialize_unescape(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t charged_to = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i >= charged_to) {
            // The caller learns of a stop from the meter and drops what was unescaped.
            if (!run_work::charge(std::min(SERIAL_WINDOW, bytes.size() - i))) break;
            charged_to = i + SERIAL_WINDOW;
        }
        if (bytes[i] == '\\' && bytes.size() - i > 2) {
            const int hi = hex_digit_value(bytes[i + 1]);
            const int lo = hex_digit_value(bytes[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += bytes[i];
    }
    return out;
}

std::optional<PhpValue> php_unserialize_inner(UnserializeState& state, std::uint32_t depth) {
    return Reader(state).value(depth);
}

std::optional<PhpValue> php_unserialize(UnserializeState& state, std::uint32_t depth) {
    if (state.cursor >= state.input.size() || depth >= UNSERIALIZE_MAX_DEPTH) return std::nullopt;
    return utils::stack::grow([&] { return php_unserialize_inner(state, depth); });
}

BuiltinResult builtin_unserialize(Args args) {
    if (args.empty()) return std::nullopt;
    const PhpString text = args[0].to_php_string();
    if (text.is_empty()) return PhpValue::from_bool(false);
    UnserializeState state{.input = text.bytes()};
    auto parsed = utils::stack::grow([&] { return php_unserialize_inner(state, 0); });
    // A parse that the run stopped failed at the point it stopped, not on bad data.
    if (state.over_limit || run_work::stopped()) return std::nullopt;
    if (!parsed) return PhpValue::from_bool(false);
    return std::move(*parsed);
}

BuiltinResult builtin_json_encode(Args args) {
    if (args.empty()) return std::nullopt;
    JsonWriter writer(vm_builtin_limits().max_string_len);
    if (!writer.write(args[0])) return std::nullopt;
    return PhpValue(PhpString(std::move(writer).take()));
}

BuiltinResult builtin_serialize(Args args) { return args.empty() ? PhpValue::null() : args[0]; }

BuiltinResult builtin_print_r(Args args) {
    if (args.empty()) return std::nullopt;
    return PhpValue(args[0].to_php_string());
}

// The text var_export would print is its answer, with the return flag or without.
BuiltinResult builtin_var_export(Args args) {
    if (args.empty()) return std::nullopt;
    VarExporter exporter(vm_builtin_limits().max_string_len);
    if (!exporter.write(args[0])) return std::nullopt;
    return PhpValue(PhpString(std::move(exporter).take()));
}

}  // namespace php_vm::builtins
