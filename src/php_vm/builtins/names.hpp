#pragma once
// The builtin library's name tables: the dispatcher's index (each name of the family
// tables, with its handler), the names `has` reports on its own, and the names the
// library's function_exists knows. The three sets overlap but differ, and the
// differences are behaviour: `has` is false for `current`, function_exists is true
// for `eval`.
//
//   if (const Handler handler = dispatcher_handler("strlen")) return handler(args);
//
// Every lookup is an exact, case-sensitive match of the whole name: callers lower-case
// first. A lookup jumps on the length to the names of that length, stored as
// fixed-size blocks, and compares those; nothing is hashed or allocated, so a lookup
// per evaluated PHP call costs a few compares.
//
// names::find is the same index over any compile-time table; names_unique checks one
// when it is compiled.
//
// Threads: the tables are constants; every function is pure.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "php_vm/builtins/function.hpp"

namespace php_vm::builtins {

// The handler of a dispatcher name, or null for a name no family table has.
Handler dispatcher_handler(std::string_view lower_name) noexcept;
// The names BuiltinRegistry::has answers true for by itself (the safe decoders'
// allow-list adds its own).
bool is_direct_builtin(std::string_view name) noexcept;
// The names the library's function_exists answers true for.
bool is_known_function(std::string_view name) noexcept;

// Every dispatcher name, family by family, for tests that must reach every handler.
std::span<const std::string_view> dispatcher_names() noexcept;
// The names of is_direct_builtin and is_known_function the dispatcher does not have.
std::span<const std::string_view> direct_only_names() noexcept;
std::span<const std::string_view> known_only_names() noexcept;

namespace names {

// The shortest and the longest name of every table.
inline constexpr std::size_t MIN_NAME = 3;
inline constexpr std::size_t MAX_NAME = 26;

template <class Id>
struct NamedId {
    std::string_view name;
    Id id;
};

namespace detail {

template <std::size_t L, class Id>
struct FixedName {
    char bytes[L];
    Id id;
};

// What a row names: a handler, or the id of a NamedId.
template <class Entry>
constexpr auto entry_value(const Entry& entry) {
    if constexpr (requires { entry.handler; }) {
        return entry.handler;
    } else {
        return entry.id;
    }
}

template <const auto& TABLE>
using IdOf = decltype(entry_value(TABLE[0]));

template <std::size_t L, const auto& TABLE>
constexpr std::size_t count_of_length() {
    std::size_t n = 0;
    for (const auto& entry : TABLE) n += entry.name.size() == L ? 1 : 0;
    return n;
}

template <std::size_t L, const auto& TABLE>
constexpr auto of_length() {
    std::array<FixedName<L, IdOf<TABLE>>, count_of_length<L, TABLE>()> out{};
    std::size_t k = 0;
    for (const auto& entry : TABLE) {
        if (entry.name.size() != L) continue;
        for (std::size_t i = 0; i < L; ++i) out[k].bytes[i] = entry.name[i];
        out[k].id = entry_value(entry);
        ++k;
    }
    return out;
}

// The names of one length, as fixed-size byte blocks: memcmp of a constant size
// compiles to a few wide loads and compares.
template <std::size_t L, const auto& TABLE>
inline constexpr auto OF_LENGTH = of_length<L, TABLE>();

template <std::size_t L, const auto& TABLE>
std::optional<IdOf<TABLE>> find_fixed(const char* bytes) noexcept {
    for (const auto& entry : OF_LENGTH<L, TABLE>)
        if (std::memcmp(bytes, entry.bytes, L) == 0) return entry.id;
    return std::nullopt;
}

// One finder per length, indexed by the length less MIN_NAME: the switch on the
// length, as a table.
template <const auto& TABLE, std::size_t... Ls>
constexpr auto finders(std::index_sequence<Ls...>) {
    using Finder = std::optional<IdOf<TABLE>> (*)(const char*) noexcept;
    return std::array<Finder, sizeof...(Ls)>{&find_fixed<Ls + MIN_NAME, TABLE>...};
}

template <const auto& TABLE>
inline constexpr auto FINDERS = finders<TABLE>(std::make_index_sequence<MAX_NAME - MIN_NAME + 1>{});

template <const auto& TABLE>
constexpr bool all_within_bounds() {
    for (const auto& entry : TABLE)
        if (entry.name.size() < MIN_NAME || entry.name.size() > MAX_NAME) return false;
    return true;
}

}  // namespace detail

// The names of TABLE's rows, in its order.
template <const auto& TABLE>
constexpr auto names_of() {
    std::array<std::string_view, std::size(TABLE)> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = TABLE[i].name;
    return out;
}

// Whether no name of TABLE is in two rows: find would never reach the second.
template <const auto& TABLE>
constexpr bool names_unique() {
    auto sorted = names_of<TABLE>();
    std::sort(sorted.begin(), sorted.end());
    return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

// The id of `name` in TABLE (a constexpr array of NamedId or BuiltinFunction), or
// none.
template <const auto& TABLE>
std::optional<detail::IdOf<TABLE>> find(std::string_view name) noexcept {
    static_assert(detail::all_within_bounds<TABLE>(), "table names must have 3 to 26 bytes");
    if (name.size() < MIN_NAME || name.size() > MAX_NAME) return std::nullopt;
    return detail::FINDERS<TABLE>[name.size() - MIN_NAME](name.data());
}

}  // namespace names

}  // namespace php_vm::builtins
