#pragma once
// report::Error: why a report could not be written. The display text names the report
// and where it was going, then the system's text for the failure:
// "JSON report \"/x/r.json\": Permission denied".

#include <cstdint>
#include <string>
#include <system_error>

#include "utils/display.hpp"

namespace report {

struct Error {
    enum class Kind : std::uint8_t {
        JsonFile,    // the JSON report file at `path`
        JsonStdout,  // the JSON report on standard output; no path
        CsvFile,     // the CSV report file at `path`
    };
    Kind kind = Kind::JsonFile;
    std::string path;
    std::error_code os;

    std::string to_string() const;
};

}  // namespace report

template <>
struct fmt::formatter<report::Error> : utils::DisplayFormatter {
    auto format(const report::Error& e, format_context& ctx) const { return write(e.to_string(), ctx); }
};
