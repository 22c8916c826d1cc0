#pragma once
// utils::DisplayFormatter: the fmt formatter base for a type shown through its display
// text. It needs only fmt's core header, which keeps the widely included headers that
// declare error types light (fmt/format.h is twice the parse cost of fmt/core.h).
//
//   template <>
//   struct fmt::formatter<my::Error> : utils::DisplayFormatter {
//       auto format(const my::Error& e, format_context& ctx) const { return write(e.to_string(), ctx); }
//   };

#include <algorithm>
#include <string_view>

#include <fmt/core.h>

namespace utils {

struct DisplayFormatter {
    // Display texts take no format specification.
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }

    static auto write(std::string_view text, fmt::format_context& ctx) {
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};

}  // namespace utils
