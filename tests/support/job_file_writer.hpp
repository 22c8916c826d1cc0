#pragma once
// The text of a resident job file as the host agent writes it, header-only so that
// the fuzz harnesses (which link no test framework) write the same text as the tests:
//
//   const std::string text = support::job_file_text({"/var/www/a.php"});
//   // {"files": ["L3Zhci93d3cvYS5waHA="]}

#include <string>
#include <vector>

#include "utils/base64.hpp"

namespace support {

// A JSON array of the items in base64 (whose alphabet needs no JSON escapes).
inline std::string job_file_base64_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ", ";
        out += '"' + utils::base64::encode(items[i]) + '"';
    }
    return out + "]";
}

// {"files": [...], "dest_paths": [...]} with every path in base64; "dest_paths" only
// when given.
inline std::string job_file_text(const std::vector<std::string>& files, const std::vector<std::string>& dest_paths = {}) {
    std::string text = "{\"files\": " + job_file_base64_list(files);
    if (!dest_paths.empty()) text += ", \"dest_paths\": " + job_file_base64_list(dest_paths);
    return text + "}";
}

}  // namespace support
