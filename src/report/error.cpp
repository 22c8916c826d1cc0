/*
 * Turns a report error into display text by its kind; the path appears, quoted, only for the two
 * file kinds.
 */
#include "report/error.hpp"

#include <fmt/format.h>

#include "utils/text.hpp"

namespace report {

std::string Error::to_string() const {
    switch (kind) {
        case Kind::JsonFile: return fmt::format("JSON report {}: {}", utils::quoted(path), os.message());
        case Kind::JsonStdout: return fmt::format("JSON report on standard output: {}", os.message());
        case Kind::CsvFile: return fmt::format("CSV report {}: {}", utils::quoted(path), os.message());
    }
    return os.message();
}

}  // namespace report
