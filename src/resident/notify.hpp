#pragma once
// resident::notify: the outcome of one notify job, which the event loop logs and
// acts on (an interrupted job goes back into the queue).

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

namespace resident::notify {

struct NotifyJobResult {
    struct Empty {};
    struct NoFiles {};
    struct Interrupted {};
    struct Clean {
        std::uint64_t files_scanned = 0;
    };
    struct MalwareFound {
        std::uint64_t count = 0;
        std::filesystem::path report_path;
    };
    struct DetectionsFound {
        std::uint64_t count = 0;
        std::filesystem::path report_path;
    };
    struct ErrorsOnly {
        std::uint64_t errors = 0;
        std::filesystem::path report_path;
    };

    std::variant<Empty, NoFiles, Interrupted, Clean, MalwareFound, DetectionsFound, ErrorsOnly> value;

    bool interrupted() const { return std::holds_alternative<Interrupted>(value); }
    // "Empty", "Clean { files_scanned: 3 }", "MalwareFound { count: 1, report_path: \"/x\" }".
    std::string debug_string() const;
};

}  // namespace resident::notify
