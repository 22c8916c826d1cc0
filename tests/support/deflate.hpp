#pragma once
// One-shot zlib compression for building test inputs (compressed members, scrambled
// databases, encoded payloads). A zlib failure is a GoogleTest failure.

#include <string>
#include <string_view>

namespace support {

struct DeflateOptions {
    int window_bits = -15;  // -15 raw DEFLATE, 15 a zlib stream, 31 gzip
    int level = 6;
    int mem_level = 8;
    int strategy = 0;  // Z_DEFAULT_STRATEGY
};

std::string deflate_bytes(std::string_view bytes, DeflateOptions options = {});

}  // namespace support
