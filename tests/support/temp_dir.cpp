/*
 * Makes scratch directories with mkdtemp and ties their removal to the life of a TempDir.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace support {

std::filesystem::path make_temp_dir() {
    const char* tmpdir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; used as it is, it would give a path relative to the working
    // directory.
    std::filesystem::path base = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
    std::string templ = (base / "malvex-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so templ then holds the real name.
    if (mkdtemp(templ.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed under " << base << ": "
                      << std::error_code(errno, std::generic_category()).message();
        return {};
    }
    return templ;
}

TempDir::TempDir() : path_(make_temp_dir()) {
    if (path_.empty()) std::abort();
}

TempDir::~TempDir() {
    // A destructor must not throw; a leftover scratch directory is harmless.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace support
