/*
 * Turns bytes held in memory into a real file for harnesses whose subject reads from a path. The
 * first call makes one directory, which goes with its contents at normal exit. A name used again
 * overwrites the earlier file, so finish with one path before asking for the same name.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "fuzz/harness.hpp"

namespace fuzz {

namespace {

struct ScratchDir {
    std::filesystem::path dir;

    ScratchDir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/malvex-fuzz-XXXXXX";
        // mkdtemp replaces the X characters inside templ itself, so templ is the real path only
        // after this call.
        require(::mkdtemp(templ.data()) != nullptr, "scratch directory created");
        dir = templ;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
};

}  // namespace

std::filesystem::path scratch_file(std::string_view name, std::string_view bytes) {
    static const ScratchDir scratch;
    auto path = scratch.dir / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    require(out.good(), "scratch file written");
    return path;
}

}  // namespace fuzz
