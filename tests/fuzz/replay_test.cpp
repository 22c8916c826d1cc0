// Every past finding stays a test: each file of regressions/<target>/ (and of the
// small seed corpus in corpus/<target>/) is fed to its harness in the normal build,
// without the fuzzer. A crash or a broken property fails the case of its target.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/harness.hpp"
#include "base/logging.hpp"

namespace fuzz {

// The ctest listing names the target instead of dumping its bytes.
void PrintTo(const Target& target, std::ostream* os) { *os << target.name; }

}  // namespace fuzz

namespace {

const std::filesystem::path FUZZ_DIR = MALVEX_FUZZ_DIR;

std::vector<std::filesystem::path> inputs_of(const std::string& target) {
    std::vector<std::filesystem::path> files;
    for (const char* kind : {"regressions", "corpus"}) {
        const auto dir = FUZZ_DIR / kind / target;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzReplay : public testing::TestWithParam<fuzz::Target> {};

TEST_P(FuzzReplay, EveryStoredInputPasses) {
    logging::set_filter("off");
    const fuzz::Target target = GetParam();
    const auto files = inputs_of(std::string(target.name));
    // Every target has its seeds; an empty list means a wrong folder name.
    EXPECT_FALSE(files.empty()) << "no inputs for " << target.name;
    for (const auto& file : files) {
        SCOPED_TRACE(file.string());
        const std::string bytes = read_bytes(file);
        EXPECT_EQ(target.run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, testing::ValuesIn(fuzz::targets().begin(), fuzz::targets().end()),
                         [](const testing::TestParamInfo<fuzz::Target>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
