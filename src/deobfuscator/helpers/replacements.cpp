/*
 * Turns a regex match of a PHP hex-decoding call into the literal that can stand in its place.
 * Both replacement functions send their data group through one shared decoder call and quote the
 * answer, or return group 0 so that the source text stays unchanged. The byte parser stands apart
 * and shares no state with them.
 */
#include "deobfuscator/helpers/replacements.hpp"

#include <array>
#include <span>

#include "deobfuscator/helpers/safe_exec.hpp"
#include "php_vm/builtins/registry.hpp"

namespace deobfuscator::helpers::replacements {

using pcre2_utils::GroupList;

namespace {

// An unset or missing group reads as empty text.
std::string_view group_or_empty(const GroupList& groups, std::size_t index) {
    if (index < groups.size() && groups[index]) return *groups[index];
    return {};
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return -1;
}

// While the name is allow-listed the executor's answer is final, even none; the library is asked
// only for an unlisted name.
std::optional<std::string> call_hex2bin(std::string_view hex) {
    constexpr std::string_view NAME = "hex2bin";
    const std::array<std::string_view, 1> args{hex};
    if (safe_exec::convert_to_safe_func(NAME)) {
        return safe_exec::execute_wrapper_core(NAME, std::span<const std::string_view>(args));
    }
    return php_vm::builtins::execute_via_vm(NAME, std::span<const std::string_view>(args));
}

std::string single_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('\'');
    for (char c : text) {
        if (c == '\'') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

}  // namespace

std::optional<std::uint8_t> parse_byte(std::string_view text, unsigned radix) {
    if (radix < 2 || radix > 36) return std::nullopt;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        const int d = digit_value(c);
        if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
        value = value * radix + static_cast<unsigned>(d);
        // Checking after every digit keeps the product small, so long input cannot wrap: "1FF" in
        // radix 16 goes 1, 31, 511 and stops here.
        if (value > 0xFF) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

std::string hex2bin_call_replacement(const GroupList& groups) {
    // The test is on the optional, so an empty decoded string still counts and becomes ''.
    if (auto decoded = call_hex2bin(group_or_empty(groups, 1))) return single_quoted(*decoded);
    return std::string(group_or_empty(groups, 0));
}

std::string pack_call_replacement(const GroupList& groups) {
    // A missing format group reads as empty and falls through to the whole match.
    if (group_or_empty(groups, 1) == "H*") {
        if (auto decoded = call_hex2bin(group_or_empty(groups, 2))) return single_quoted(*decoded);
    }
    return std::string(group_or_empty(groups, 0));
}

}  // namespace deobfuscator::helpers::replacements
