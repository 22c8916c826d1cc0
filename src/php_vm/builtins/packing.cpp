// The library's binary packing family: pack and unpack over the format codes that
// scripts use to spell payloads as hex or numbers (a, A, c, C, n, v, N, V, H, h, and
// x and X for unpack). Every other code is a harmless placeholder.
#include "php_vm/builtins/packing.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "php_vm/builtins/strings.hpp"
#include "php_vm/run_work.hpp"
#include "utils/text.hpp"

namespace php_vm::builtins {

using value::ArrayMap;
using value::PhpArray;
using value::PhpArrayKey;
using value::PhpString;
using value::PhpValue;

namespace {

// Hex digits or bytes converted between two charges to the run's work meter
// (run_work.hpp): some microseconds of work.
constexpr std::size_t PACK_WINDOW = 16 * 1024;

// An item's repeat count: "*", digits, or 1 when neither follows the code.
struct RepeatCount {
    bool star = false;
    std::uint64_t n = 1;
};

// Reads the count at `pos` and moves past it; none when the digits do not fit 64 bits.
std::optional<RepeatCount> read_count(std::string_view format, std::size_t& pos) {
    RepeatCount count;
    if (pos < format.size() && format[pos] == '*') {
        count.star = true;
        ++pos;
        return count;
    }
    if (pos >= format.size() || format[pos] < '0' || format[pos] > '9') return count;
    std::uint64_t n = 0;
    for (; pos < format.size() && format[pos] >= '0' && format[pos] <= '9'; ++pos) {
        const auto digit = static_cast<std::uint64_t>(format[pos] - '0');
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    count.n = n;
    return count;
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

unsigned nibble(char c) {
    const int v = hex_digit_value(c);
    return v < 0 ? 0U : static_cast<unsigned>(v);
}

std::size_t numeric_width(char code) {
    switch (code) {
        case 'c':
        case 'C': return 1;
        case 'n':
        case 'v': return 2;
        case 'N':
        case 'V': return 4;
        default: return 0;
    }
}

void append_int(std::string& out, char code, std::int64_t value) {
    const auto v = static_cast<std::uint64_t>(value);
    const std::size_t width = numeric_width(code);
    const bool big_endian = code == 'n' || code == 'N';
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t shift = 8 * (big_endian ? width - 1 - i : i);
        out += static_cast<char>((v >> shift) & 0xFF);
    }
}

std::uint64_t read_int(std::string_view data, std::size_t at, char code) {
    const std::size_t width = numeric_width(code);
    const bool big_endian = code == 'n' || code == 'N';
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const auto byte = static_cast<unsigned char>(data[at + i]);
        v |= std::uint64_t{byte} << (8 * (big_endian ? width - 1 - i : i));
    }
    if (code == 'c') return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(v)));
    return v;
}

}  // namespace

BuiltinResult builtin_pack(Args args) {
    if (args.empty()) return PhpValue(PhpString::empty());
    const PhpString format_string = args[0].to_php_string();
    const std::string_view format = format_string.bytes();
    const std::uint64_t limit = vm_builtin_limits().max_string_len;
    std::size_t next = 1;
    std::string out;
    // Every item checks the total against the limit before it writes, so neither a
    // huge count nor many items make the output pass it.
    const auto room_for = [&](std::uint64_t extra) {
        return extra <= limit - std::min<std::uint64_t>(out.size(), limit);
    };

    std::size_t pos = 0;
    while (pos < format.size()) {
        // Every item is charged, the ones that write nothing too; what an item writes
        // is charged as it is written.
        if (!run_work::charge_entries(1)) return std::nullopt;
        const char code = format[pos++];
        const auto count = read_count(format, pos);
        if (!count) return std::nullopt;
        const std::size_t remaining = args.size() - next;
        switch (code) {
            case 'a':
            case 'A': {
                if (remaining == 0) return std::nullopt;
                const PhpString s = args[next++].to_php_string();
                const std::uint64_t width = count->star ? s.size() : std::min(count->n, limit);
                if (!room_for(width)) return std::nullopt;
                if (!run_work::charge(width)) return std::nullopt;
                if (!reserve_within(out, static_cast<std::size_t>(width), limit)) return std::nullopt;
                const std::size_t copied = std::min<std::uint64_t>(width, s.size());
                out.append(s.bytes().substr(0, copied));
                out.append(static_cast<std::size_t>(width) - copied, code == 'a' ? '\0' : ' ');
                break;
            }
            case 'c':
            case 'C':
            case 'n':
            case 'v':
            case 'N':
            case 'V': {
                const std::uint64_t n = count->star ? remaining : count->n;
                if (n > remaining) return std::nullopt;
                const std::uint64_t bytes = n * numeric_width(code);
                if (!room_for(bytes)) return std::nullopt;
                if (!reserve_within(out, static_cast<std::size_t>(bytes), limit)) return std::nullopt;
                for (std::uint64_t k = 0; k < n; ++k) {
                    if (!run_work::charge_entries(1)) return std::nullopt;
                    append_int(out, code, args[next++].to_int());
                }
                break;
            }
            case 'H':
            case 'h': {
                if (remaining == 0) return std::nullopt;
                const PhpString s = args[next++].to_php_string();
                const std::string_view hex = s.bytes();
                const std::size_t digits = count->star ? hex.size() : std::min<std::uint64_t>(count->n, hex.size());
                const std::size_t bytes = digits / 2 + digits % 2;
                if (!room_for(bytes)) return std::nullopt;
                if (!reserve_within(out, bytes, limit)) return std::nullopt;
                for (std::size_t i = 0; i < digits; i += 2) {
                    if (i % PACK_WINDOW == 0 && !run_work::charge(std::min(PACK_WINDOW, digits - i))) return std::nullopt;
                    const unsigned first = nibble(hex[i]);
                    const unsigned second = i + 1 < digits ? nibble(hex[i + 1]) : 0U;
                    out += static_cast<char>(code == 'H' ? (first << 4) | second : (second << 4) | first);
                }
                break;
            }
            default:
                // Codes the sandbox does not pack pass over their arguments and write nothing.
                if (!count->star) next += static_cast<std::size_t>(std::min<std::uint64_t>(count->n, remaining));
                break;
        }
    }
    return PhpValue(PhpString(std::move(out)));
}

BuiltinResult builtin_unpack(Args args) {
    if (args.size() < 2) return PhpValue(PhpArray());
    const PhpString format_string = args[0].to_php_string();
    const PhpString data_string = args[1].to_php_string();
    const std::string_view format = format_string.bytes();
    const std::string_view data = data_string.bytes();
    // A negative offset wraps to a huge one, which every item below reads as past the end.
    std::uint64_t offset = args.size() > 2 ? static_cast<std::uint64_t>(args[2].to_int()) : 0;
    const auto& limits = vm_builtin_limits();
    // The strings made here count against the string-length limit together: "a*/X*"
    // repeated would otherwise copy the whole data once per item.
    std::uint64_t string_bytes = 0;
    std::int64_t counter = 1;
    ArrayMap result;

    const auto store = [&](PhpArrayKey key, PhpValue v) {
        if (result.size() >= limits.max_array_entries && !result.contains(key)) return false;
        result.insert(std::move(key), std::move(v));
        return true;
    };
    const auto unnamed_key = [&] { return PhpArrayKey(counter++); };
    const auto inside = [&](std::uint64_t width) { return offset <= data.size() && data.size() - offset >= width; };
    const auto bytes_left = [&]() -> std::uint64_t { return offset < data.size() ? data.size() - offset : 0; };

    std::size_t pos = 0;
    while (pos < format.size()) {
        if (!run_work::charge_entries(1)) return std::nullopt;
        const std::size_t item_start = pos;
        const char code = format[pos++];
        const auto count = read_count(format, pos);
        if (!count) return std::nullopt;
        const std::size_t name_end = std::min(format.find('/', pos), format.size());
        const std::string_view name = format.substr(pos, name_end - pos);
        pos = name_end < format.size() ? name_end + 1 : name_end;
        // The item's text, searched and checked as UTF-8.
        if (!run_work::charge(2 * (pos - item_start))) return std::nullopt;
        if (!utils::is_valid_utf8(name)) return std::nullopt;
        // A single value, and every string item, takes the bare name.
        const auto key_for = [&](std::uint64_t k, std::uint64_t n) {
            if (name.empty()) return unnamed_key();
            if (n == 1) return PhpArrayKey::from_bytes(name);
            return PhpArrayKey::from_bytes(std::string(name) + std::to_string(k));
        };

        switch (code) {
            case 'a':
            case 'A': {
                const std::uint64_t n = count->star ? bytes_left() : count->n;
                const std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(offset, data.size()));
                const std::size_t end = static_cast<std::size_t>(
                    std::min<std::uint64_t>(add_saturating(offset, n), data.size()));
                std::string_view piece = data.substr(start, end - start);
                // The bytes trimmed as well as those kept: "X*A*" over blanks keeps
                // nothing, yet reads all of them.
                if (!run_work::charge(piece.size())) return std::nullopt;
                if (code == 'A') {
                    const std::size_t kept = piece.find_last_not_of(std::string_view("\0 ", 2));
                    piece = piece.substr(0, kept == std::string_view::npos ? 0 : kept + 1);
                }
                offset = end;
                string_bytes += piece.size();
                if (string_bytes > limits.max_string_len) return std::nullopt;
                if (!store(key_for(1, 1), PhpValue::from_bytes(piece))) return std::nullopt;
                break;
            }
            case 'c':
            case 'C':
            case 'n':
            case 'v':
            case 'N':
            case 'V': {
                const std::size_t width = numeric_width(code);
                const std::uint64_t n = count->star ? bytes_left() / width : count->n;
                // Each value's key repeats the name.
                const std::size_t key_bytes = n == 1 ? 0 : name.size();
                for (std::uint64_t k = 1; k <= n && inside(width); ++k) {
                    if (!run_work::charge_entries(1, width + key_bytes)) return std::nullopt;
                    const auto v = static_cast<std::int64_t>(read_int(data, static_cast<std::size_t>(offset), code));
                    offset += width;
                    if (!store(key_for(k, n), PhpValue::from_int(v))) return std::nullopt;
                }
                break;
            }
            case 'H':
            case 'h': {
                const std::uint64_t n = count->star ? 2 * bytes_left() : count->n;
                const std::uint64_t wanted = n / 2 + n % 2;
                const std::uint64_t bytes = std::min(wanted, bytes_left());
                string_bytes += 2 * bytes;
                if (string_bytes > limits.max_string_len) return std::nullopt;
                std::string hex;
                hex.reserve(static_cast<std::size_t>(2 * bytes));
                for (std::uint64_t k = 0; k < bytes; ++k) {
                    if (k % PACK_WINDOW == 0 && !run_work::charge(3 * std::min<std::uint64_t>(PACK_WINDOW, bytes - k)))
                        return std::nullopt;
                    const auto c = static_cast<unsigned char>(data[static_cast<std::size_t>(offset++)]);
                    const char high = LOWER_HEX[c >> 4];
                    const char low = LOWER_HEX[c & 15];
                    hex += code == 'H' ? high : low;
                    hex += code == 'H' ? low : high;
                }
                if (hex.size() > n) hex.resize(static_cast<std::size_t>(n));
                if (!store(key_for(1, 1), PhpValue(PhpString(std::move(hex))))) return std::nullopt;
                break;
            }
            case 'x': offset = count->star ? data.size() : add_saturating(offset, count->n); break;
            case 'X': offset = count->star || offset < count->n ? 0 : offset - count->n; break;
            default:
                // A code the sandbox does not read ends the parse with what it has.
                return PhpValue(PhpArray(std::move(result)));
        }
    }
    return PhpValue(PhpArray(std::move(result)));
}

}  // namespace php_vm::builtins
