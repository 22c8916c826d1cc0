#include "quickmarkscan/key.hpp"

#include <string>

#include "utils/text.hpp"

namespace quickmarkscan::key {

std::int64_t compute_key(std::string_view path, std::uint64_t inode) {
    // Almost every path is valid UTF-8 and is its own text: no copy for those.
    std::string decoded;
    const std::string_view text = utils::is_valid_utf8(path) ? path : (decoded = utils::decode_utf8_lossy(path));
    std::uint32_t h = 5381;
    for (const char c : text) h = (h * 33u + static_cast<unsigned char>(c)) & 0x7FFFFFFFu;

    // Appending the decimal digits of the inode part: h * 10^digits + rest. At most
    // 10 + 9 digits, below 2^63.
    const std::uint64_t rest = inode % 1000000000u;
    std::uint64_t scale = 10;
    while (scale <= rest) scale *= 10;
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(h) * scale + rest);
}

std::uint64_t path_hash(std::string_view path) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : path) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

}  // namespace quickmarkscan::key
