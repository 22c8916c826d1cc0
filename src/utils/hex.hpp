#pragma once
// Lower-case hex encoding of digests and strict hex decoding.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace utils::hex {

std::string encode(const std::array<std::uint8_t, 32>& bytes);
std::string encode(const std::array<std::uint8_t, 20>& bytes);
// Any byte string, for callers that hold bytes rather than a fixed digest.
std::string encode_bytes(std::string_view bytes);

// None for an odd length or any character outside 0-9, a-f, A-F.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace utils::hex
