/*
 * Exercises a stop request shared by the whole process: it is set by a direct call or from a
 * signal handler, and read back through a flag, a signal number and a timed wait. The request
 * outlasts the test that made it, so the fixture clears it before and after each one.
 */
#include "utils/stop.hpp"

#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

struct StopTest : ::testing::Test {
    void SetUp() override { utils::stop::clear_for_tests(); }
    void TearDown() override { utils::stop::clear_for_tests(); }
};

TEST_F(StopTest, TheFirstSignalIsKept) {
    EXPECT_FALSE(utils::stop::requested());
    EXPECT_FALSE(utils::stop::wait_for(0ms));
    // A request from the program itself carries no signal; a signal after it does.
    utils::stop::request(0);
    EXPECT_TRUE(utils::stop::requested());
    EXPECT_EQ(utils::stop::signal_number(), 0);
    utils::stop::request(SIGINT);
    utils::stop::request(SIGTERM);
    EXPECT_EQ(utils::stop::signal_number(), SIGINT);
    EXPECT_TRUE(utils::stop::wait_for(0ms));
}

TEST_F(StopTest, ARequestWakesASleeperAtOnce) {
    // The sleeper would otherwise sleep for an hour and hold this test.
    std::thread waker([] {
        std::this_thread::sleep_for(20ms);
        utils::stop::request(SIGHUP);
    });
    EXPECT_TRUE(utils::stop::wait_for(1h));
    waker.join();
    EXPECT_EQ(utils::stop::signal_number(), SIGHUP);
}

TEST_F(StopTest, HandledSignalsRequestTheStop) {
    ASSERT_TRUE(utils::stop::install_signal_handlers().has_value());
    for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signo);
        // Cleared on each pass because the first signal is kept: otherwise SIGTERM would still be
        // reported after SIGINT is raised.
        utils::stop::clear_for_tests();
        ASSERT_EQ(::raise(signo), 0);
        EXPECT_TRUE(utils::stop::wait_for(1h));
        EXPECT_EQ(utils::stop::signal_number(), signo);
    }
    // The handlers belong to the process, so the default actions go back for the tests that run
    // later.
    for (const int signo : {SIGTERM, SIGINT, SIGHUP}) ::signal(signo, SIG_DFL);
}

TEST_F(StopTest, SignalNames) {
    EXPECT_EQ(utils::stop::signal_name(SIGTERM), "SIGTERM");
    EXPECT_EQ(utils::stop::signal_name(SIGINT), "SIGINT");
    EXPECT_EQ(utils::stop::signal_name(SIGHUP), "SIGHUP");
    EXPECT_EQ(utils::stop::signal_name(SIGUSR1), "signal 10");
}

}  // namespace
