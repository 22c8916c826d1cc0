/*
 * Turns a FilterDirSpec into files under a unique temporary directory. The constructor makes the
 * directory, write maps each member that is set to its file and passes the text to write_file, and
 * the destructor deletes the tree. Failures to create or write are recorded without throwing, so a
 * test carries on after them.
 */
#include "support/filter_dir_writer.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

#include "filters/vardex.hpp"
#include "utils/base64.hpp"

namespace support {

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        out += line;
        out += '\n';
    }
    return out;
}

std::string encode_admin_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> lines;
    lines.reserve(paths.size());
    for (const auto& p : paths) lines.push_back(utils::base64::encode(p));
    return join_lines(lines);
}

FilterDir::FilterDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "filterdir.XXXXXX").string();
    // mkdtemp replaces the X's inside templ itself, so templ holds the real name only after
    // success.
    if (::mkdtemp(templ.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed for " << templ;
        return;
    }
    path_ = templ;
}

FilterDir::~FilterDir() {
    // An empty path_ means the constructor failed and there is nothing to delete.
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void FilterDir::write_file(std::string_view relative, std::string_view content) const {
    // An absolute argument would replace path_ here and land outside the directory, so pass
    // relative paths only.
    const auto target = path_ / relative;
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) {
        ADD_FAILURE() << "cannot create " << target.parent_path() << ": " << ec.message();
        return;
    }
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) ADD_FAILURE() << "cannot write " << target;
}

void FilterDir::write(const FilterDirSpec& spec) const {
    using namespace filters::vardex;
    if (spec.admin_pattern) write_file(ADMIN_PATTERN_FILE, *spec.admin_pattern);
    if (spec.internal_optimized) write_file(INTERNAL_OPTIMIZED_FILE, *spec.internal_optimized);
    if (spec.internal) write_file(INTERNAL_FILE, *spec.internal);
    if (spec.admin_paths) write_file(ADMIN_PATHS_FILE, encode_admin_paths(*spec.admin_paths));
    if (spec.basedirs) write_file(BASEDIRS_FILE, join_lines(*spec.basedirs));
    if (spec.watched) write_file(WATCHED_FILE, join_lines(*spec.watched));
}

}  // namespace support
