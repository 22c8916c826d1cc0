#pragma once
// The cleaner's black and white URL databases ("id-pattern" a line), header-only so
// that the fuzz harnesses write the same files as the tests:
//
//   const std::string black = support::url_db_text({{7, "//bad\\.example"}});

#include <cstdint>
#include <string>
#include <vector>

namespace support {

struct UrlDbLine {
    std::uint32_t id = 0;
    std::string pattern;  // one line: no "\n"
};

inline std::string url_db_text(const std::vector<UrlDbLine>& lines) {
    std::string out;
    for (const auto& line : lines) out += std::to_string(line.id) + "-" + line.pattern + "\n";
    return out;
}

}  // namespace support
