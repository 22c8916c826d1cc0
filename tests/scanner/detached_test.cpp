#include "scanner/detached.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace detached = scanner::detached;
namespace fs = std::filesystem;
using ::testing::ExitedWithCode;

class DoneMarker : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) /
               ("malvex-done-marker-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        marker_ = (dir_ / "scan.done").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    std::string marker_;
};

// Without installed crash handling, or without a path, nothing is written. Each
// case runs in a fresh child process: both settings are process-wide.
TEST_F(DoneMarker, NothingWithoutInstallOrPath) {
    struct Case {
        const char* name;
        bool install;
        bool record_path;
    };
    const Case cases[] = {
        {"neither", false, false},
        {"path only", false, true},
        {"installed only", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                if (c.install) detached::install_crash_handling();
                if (c.record_path && !detached::set_done_marker_path(marker_)) std::_Exit(2);
                detached::write_done_marker_signal_safe();
                std::_Exit(fs::exists(marker_) ? 1 : 0);
            },
            ExitedWithCode(0), "");
    }
}

TEST_F(DoneMarker, CreatesOrTruncatesTheMarkerWithMode0644) {
    EXPECT_EXIT(
        {
            detached::install_crash_handling();
            // An empty path clears a recorded one.
            if (!detached::set_done_marker_path(marker_)) std::_Exit(2);
            if (!detached::set_done_marker_path("")) std::_Exit(2);
            detached::write_done_marker_signal_safe();
            if (fs::exists(marker_)) std::_Exit(3);

            if (!detached::set_done_marker_path(marker_)) std::_Exit(2);
            const mode_t old_mask = ::umask(0);
            detached::write_done_marker_signal_safe();
            ::umask(old_mask);
            struct stat st {};
            if (::stat(marker_.c_str(), &st) != 0) std::_Exit(4);
            if ((st.st_mode & 07777) != 0644 || st.st_size != 0) std::_Exit(5);

            std::ofstream(marker_) << "left over";
            detached::write_done_marker_signal_safe();
            if (::stat(marker_.c_str(), &st) != 0 || st.st_size != 0) std::_Exit(6);
            std::_Exit(0);
        },
        ExitedWithCode(0), "");
}

TEST(DoneMarkerPath, RefusesPathsOpenCannotName) {
    EXPECT_FALSE(detached::set_done_marker_path(std::string(4096, 'a')));
    EXPECT_FALSE(detached::set_done_marker_path(std::string("/tmp/a\0b", 8)));
    EXPECT_TRUE(detached::set_done_marker_path(std::string(4095, 'a')));
    EXPECT_TRUE(detached::set_done_marker_path(""));
}

TEST_F(DoneMarker, ErrorsAreIgnored) {
    EXPECT_EXIT(
        {
            detached::install_crash_handling();
            if (!detached::set_done_marker_path((dir_ / "missing" / "scan.done").string())) {
                std::_Exit(2);
            }
            detached::write_done_marker_signal_safe();
            std::_Exit(0);
        },
        ExitedWithCode(0), "");
}

}  // namespace
