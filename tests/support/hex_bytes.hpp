#pragma once
// Bytes written as hexadecimal in golden files, read back for the tests.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "utils/hex.hpp"

namespace support {

// The bytes that `hex` spells; a malformed spelling fails the calling test.
inline std::string bytes_from_hex(std::string_view hex) {
    const auto bytes = utils::hex::decode(hex);
    EXPECT_TRUE(bytes.has_value()) << "not hexadecimal: " << hex;
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

}  // namespace support
