#pragma once
// views::base64_expand: the expanded view of content. The one-line PHP loaders
//   eval(gzuncompress(base64_decode('...')))   zlib stream
//   eval(gzinflate(base64_decode('...')))      raw DEFLATE stream
//   eval(base64_decode('...'))                 the code itself
// are replaced in place by the code they would run (plus a ";" right behind them),
// so that signatures see the payload instead of its wrapping. A wrapper is opened
// only in exactly that shape: no white space, case-sensitive, a quoted payload of
// base64 characters. Wrappers found inside a payload are opened by the next pass, up
// to MAX_PASSES levels.
//
// Purely textual: nothing is executed or parsed. Pure and thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace views::base64_expand {

// Shorter payloads are left alone: too small to hide code worth a signature.
inline constexpr std::size_t MIN_PAYLOAD_LEN = 11;
// Largest inflated payload a compressed wrapper may give; inflation stops as soon
// as it is passed, and the wrapper is then left as it is.
inline constexpr std::size_t MAX_INFLATED_SIZE = 999'999;
// Most nesting levels opened; deeper chains keep their innermost wrappers.
inline constexpr int MAX_PASSES = 20;

// Bound on the whole expanded view, so that many small compressed payloads (or a
// nested chain of them) cannot grow one file past a small multiple of itself: room
// for a few full-size payloads in a tiny loader, never more than a fixed ceiling.
inline constexpr std::size_t MAX_OUTPUT_GROWTH_FACTOR = 4;
inline constexpr std::size_t MAX_OUTPUT_HEADROOM = std::size_t{4} << 20;
inline constexpr std::size_t MAX_OUTPUT_CEILING = std::size_t{64} << 20;

// The largest expanded view for content of `input_size` bytes:
// max(MAX_OUTPUT_GROWTH_FACTOR × input, input + MAX_OUTPUT_HEADROOM), capped at
// MAX_OUTPUT_CEILING, yet never below the input size itself (expansions that do not
// grow the content stay possible in content larger than the ceiling).
std::size_t max_expanded_size(std::size_t input_size);

// Content bytes (any bytes, not necessarily UTF-8) → the expanded content, decoded
// payloads inserted as raw bytes; a copy of the input when nothing applies. A
// wrapper that is malformed, not valid base64 or whose stream is broken or too large
// stays byte for byte. When opening a wrapper would take the result past
// max_expanded_size(content.size()), expansion stops there: that wrapper and
// everything after it stay unchanged. Never fails.
std::string expand_inline_base64_evals(std::string_view content);

}  // namespace views::base64_expand
