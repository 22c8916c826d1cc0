/*
 * Turns the outcome of a notify job into one line of log text by visiting the variant and printing
 * the alternative's name with its fields.
 */
#include "resident/notify.hpp"

#include <fmt/format.h>

#include "utils/utils.hpp"

namespace resident::notify {

std::string NotifyJobResult::debug_string() const {
    // One overload for each alternative and no catch-all, so an alternative added to the variant
    // stops the build here until it gets its text. In the format strings a doubled brace prints a
    // single one.
    struct Visitor {
        std::string operator()(const Empty&) const { return "Empty"; }
        std::string operator()(const NoFiles&) const { return "NoFiles"; }
        std::string operator()(const Interrupted&) const { return "Interrupted"; }
        std::string operator()(const Clean& c) const { return fmt::format("Clean {{ files_scanned: {} }}", c.files_scanned); }
        std::string operator()(const MalwareFound& m) const {
            return fmt::format("MalwareFound {{ count: {}, report_path: {} }}", m.count, utils::quoted_path(m.report_path));
        }
        std::string operator()(const DetectionsFound& d) const {
            return fmt::format("DetectionsFound {{ count: {}, report_path: {} }}", d.count,
                               utils::quoted_path(d.report_path));
        }
        std::string operator()(const ErrorsOnly& e) const {
            return fmt::format("ErrorsOnly {{ errors: {}, report_path: {} }}", e.errors, utils::quoted_path(e.report_path));
        }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace resident::notify
