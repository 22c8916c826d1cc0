/*
 * Exercises the process's dealings with systemd: reading the variables, sending readiness,
 * stopping and watchdog datagrams, running the watchdog thread and taking over a socket passed at
 * descriptor 3. Settings are handed in as SystemdEnv values, so one test can play through many
 * environments without touching the real one. What is sent comes back through a NotifyListener;
 * refusals and the life of the thread are read from a LogCapture, which has to be in place before
 * the call that logs. Descriptor 3 belongs to the whole process, so the activation tests borrow it
 * through AtFd3 and cannot overlap within one process.
 */
#include "resident/systemd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/environment.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/notify_listener.hpp"
#include "support/temp_dir.hpp"
#include "support/watchdog_ticks.hpp"
#include "utils/unique_fd.hpp"

namespace resident_systemd_test {

using resident::systemd::SystemdEnv;
using resident::systemd::SystemdIntegration;
using Clock = std::chrono::steady_clock;
using support::NotifyListener;

// Puts `replacement` at descriptor 3 for the test's lifetime and gives back
// whatever was there before.
struct AtFd3 {
    // A duplicate of the former descriptor 3, or -1 if 3 was closed; in that case the destructor
    // just closes 3 again.
    int saved = -1;
    // The caller keeps ownership of `replacement`. Descriptor 3 becomes a second reference to the
    // same open file description, so status flags such as O_NONBLOCK set through 3 also show on
    // the original.
    explicit AtFd3(int replacement) {
        // Has to come before dup2, which silently closes whatever 3 refers to. Asking for 10 or
        // above keeps the copy away from the low numbers.
        saved = ::fcntl(3, F_DUPFD_CLOEXEC, 10);
        // If 3 was free, `replacement` may itself have been given that number; dup2 then changes
        // nothing and still returns 3.
        EXPECT_EQ(::dup2(replacement, 3), 3);
    }
    // Declare the guard after the owner of the replacement: it then runs first and restores 3
    // before that owner closes its own descriptors.
    ~AtFd3() {
        if (saved >= 0) {
            ::dup2(saved, 3);
            ::close(saved);
        } else {
            ::close(3);
        }
    }
};

// Three outcomes are kept apart: an unset variable is nullopt, an empty one stays an empty string,
// and one that is not UTF-8 counts as unset.
TEST(ResidentSystemd, TheEnvironmentGivesTheVariablesThatAreUtf8) {
    using environment::Var;
    const SystemdEnv none = SystemdEnv::from(environment::Snapshot{});
    EXPECT_EQ(none.notify_socket, std::nullopt);
    EXPECT_EQ(none.listen_fds, std::nullopt);
    EXPECT_EQ(none.listen_pid, std::nullopt);
    EXPECT_EQ(none.watchdog_usec, std::nullopt);

    environment::Snapshot vars;
    // The byte 0xff cannot occur in UTF-8, so one such byte is enough to make the value unusable.
    vars.set(Var::NotifySocket, "@notify").set(Var::ListenFds, "1").set(Var::ListenPid, "\xff").set(Var::WatchdogUsec, "");
    const SystemdEnv set = SystemdEnv::from(vars);
    EXPECT_EQ(set.notify_socket, "@notify");
    EXPECT_EQ(set.listen_fds, "1");
    EXPECT_EQ(set.listen_pid, std::nullopt);  // not UTF-8
    EXPECT_EQ(set.watchdog_usec, "");
}

// Covers the number parser, the clamping of the watchdog tick, and the interval that results from
// a raw variable.
TEST(ResidentSystemd, EnvironmentParsing) {
    using resident::systemd::parse_env_unsigned;
    EXPECT_EQ(parse_env_unsigned("30000000"), 30000000U);
    // A leading plus is accepted, while a minus, trailing text or an empty string makes the whole
    // value invalid.
    EXPECT_EQ(parse_env_unsigned("+7"), 7U);
    EXPECT_EQ(parse_env_unsigned(""), std::nullopt);
    EXPECT_EQ(parse_env_unsigned("-1"), std::nullopt);
    EXPECT_EQ(parse_env_unsigned("12x"), std::nullopt);
    // Twenty nines are beyond the 64-bit maximum of 18446744073709551615; the result is nullopt,
    // not a wrapped number.
    EXPECT_EQ(parse_env_unsigned("99999999999999999999"), std::nullopt);

    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    // The argument is half the watchdog interval, the result the time between two looks of the
    // thread. 15 s comes down to 500 ms, 30 ms goes up to 50 ms, and 200 ms lies between the two
    // and passes unchanged.
    EXPECT_EQ(resident::systemd::watchdog_tick(microseconds(15000000)), milliseconds(500));
    EXPECT_EQ(resident::systemd::watchdog_tick(microseconds(30000)), milliseconds(50));
    EXPECT_EQ(resident::systemd::watchdog_tick(microseconds(200000)), milliseconds(200));

    struct Case {
        std::optional<std::string> value;
        std::uint64_t interval;
    };
    // Unset, unparsable and empty all fall back to one second (1000000 microseconds). "0" is a
    // valid number and must not fall back: it stays 0, which later means that no thread is
    // started.
    for (const auto& c : {Case{std::nullopt, 1000000}, Case{"garbage", 1000000}, Case{"", 1000000},
                          Case{"30000000", 30000000}, Case{"0", 0}}) {
        const SystemdIntegration systemd(SystemdEnv{.watchdog_usec = c.value});
        EXPECT_EQ(static_cast<std::uint64_t>(systemd.watchdog_interval().count()), c.interval) << c.value.value_or("unset");
        // A watchdog interval alone does not turn this on; in these tests enabled() is true where
        // descriptor 3 was accepted.
        EXPECT_FALSE(systemd.enabled());
    }
}

// An abstract address lives outside the file system, so it needs different handling from a path;
// the same two messages have to arrive through both.
TEST(ResidentSystemd, NotificationsReachPathAndAbstractSockets) {
    for (const bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract" : "path");
        const NotifyListener listener(abstract);
        const SystemdIntegration systemd(SystemdEnv{.notify_socket = listener.name});
        ASSERT_TRUE(systemd.has_notify_socket());
        systemd.notify_ready();
        systemd.notify_stopping();
        // Process ID and state travel as two lines of one datagram, so a single next() returns
        // both. The stopping message is a datagram of its own, and the local socket keeps the
        // order in which they were sent.
        EXPECT_EQ(listener.next(), fmt::format("MAINPID={}\nREADY=1", ::getpid()));
        EXPECT_EQ(listener.next(), "STOPPING=1");
    }
    // Nobody listening, or no variable: nothing is sent and nothing fails.
    for (const std::optional<std::string>& name : {std::optional<std::string>("/nonexistent/notify.sock"),
                                                  std::optional<std::string>(), std::optional<std::string>("")}) {
        // The missing path is noticed on construction: has_notify_socket() is already false before
        // anything is sent.
        SystemdIntegration systemd(SystemdEnv{.notify_socket = name});
        EXPECT_FALSE(systemd.has_notify_socket());
        systemd.notify_ready();
        systemd.keepalive();
        // Without a notify socket there is nobody to ping, so no thread starts even though the
        // default interval of one second is in force.
        EXPECT_FALSE(systemd
                         .spawn_watchdog_thread(std::make_shared<std::atomic<bool>>(false),
                                                std::make_shared<std::atomic<std::uint64_t>>(0))
                         .has_value());
    }
}

// Runs against the real clock, so it checks only that pings do not come too early, plus a wide
// limit for their not coming at all. The stepped test below covers the exact counts.
TEST(ResidentSystemd, WatchdogThreadPingsAtHalfTheIntervalAndStopsOnTheFlag) {
    const NotifyListener listener;
    const support::LogCapture log("resident=debug");
    // 200000 microseconds are 200 ms, so a ping falls due every 100 ms.
    SystemdIntegration systemd(SystemdEnv{.notify_socket = listener.name, .watchdog_usec = "200000"});
    auto shutdown = std::make_shared<std::atomic<bool>>(false);
    auto progress = std::make_shared<std::atomic<std::uint64_t>>(0);
    // A loop that keeps moving.
    std::thread loop([&] {
        // Moves the counter about every 10 ms, roughly ten times per half interval, so that the
        // watchdog finds progress whenever it looks.
        while (!shutdown->load()) {
            progress->fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // Flag and counter are passed as shared pointers, so the thread works on the same two objects
    // as this test and the loop above.
    auto thread = systemd.spawn_watchdog_thread(shutdown, progress);
    ASSERT_TRUE(thread.has_value());
    EXPECT_TRUE(log.has_message("mx-watchdog thread spawned: half_interval=100ms, tick=100ms")) << log.lines();

    // Read after the thread was started, so the thread's own count may have begun a little
    // earlier. That is why the check below asks for 90 ms per ping instead of 100: the third may
    // not arrive before 270 ms.
    const auto start = Clock::now();
    std::vector<Clock::time_point> pings;
    while (pings.size() < 3) {
        const auto message = listener.next();
        ASSERT_TRUE(message.has_value()) << "no ping within 2 s";
        EXPECT_EQ(*message, "WATCHDOG=1");
        pings.push_back(Clock::now());
    }
    // Never before half the interval has passed since the last ping (or the start):
    // counted from the start, so that a ping this test took late to read cannot make
    // the next one look early.
    for (std::size_t i = 0; i < pings.size(); ++i)
        EXPECT_GE(pings[i] - start, std::chrono::milliseconds(90) * static_cast<int>(i + 1)) << "ping " << i;

    // One flag ends both threads, and it must be set before either join or the join would never
    // return. The exit message can be relied on only after the watchdog thread has been joined.
    shutdown->store(true);
    thread->join();
    loop.join();
    EXPECT_TRUE(log.has_message("mx-watchdog thread exiting (shutdown requested)")) << log.lines();
}

// The counterpart with stepped ticks: pings depend on the progress counter changing, so a hung
// event loop stops feeding systemd even though the watchdog thread itself is alive.
TEST(ResidentSystemd, WatchdogThreadPingsOnlyWhileTheLoopMoves) {
    const NotifyListener listener;
    const support::LogCapture log("resident=warn");
    SystemdIntegration systemd(SystemdEnv{.notify_socket = listener.name, .watchdog_usec = "200000"});
    auto shutdown = std::make_shared<std::atomic<bool>>(false);
    auto progress = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Hands the pace of the thread to the test through its hooks. With a 200 ms interval the tick
    // equals the half interval of 100 ms, so one step stands for one chance to ping.
    support::WatchdogTicks ticks(shutdown);
    auto thread = systemd.spawn_watchdog_thread(shutdown, progress, ticks.hooks());
    ASSERT_TRUE(thread.has_value());
    // Stuck from the start: five half-intervals without a ping.
    for (int tick = 0; tick < 5; ++tick) EXPECT_TRUE(ticks.step());
    // A wait of zero looks only at what has already arrived. It proves silence because the steps
    // before it have already run.
    EXPECT_EQ(listener.next(std::chrono::milliseconds(0)), std::nullopt);
    EXPECT_TRUE(log.contains("mx-watchdog: no progress of the event loop in the last")) << log.lines();
    // One step of the loop: one ping, at the next tick, and then silence again.
    progress->fetch_add(1);
    // The counter went from 0 to 1, which the thread notices by comparing it with the value it saw
    // last.
    EXPECT_TRUE(ticks.step());
    EXPECT_EQ(listener.next(std::chrono::milliseconds(0)), "WATCHDOG=1");
    // The counter stays at 1 from here, so one movement must not pay for a second ping.
    for (int tick = 0; tick < 4; ++tick) EXPECT_TRUE(ticks.step());
    EXPECT_EQ(listener.next(std::chrono::milliseconds(0)), std::nullopt);
    shutdown->store(true);
    thread->join();
}

// Where no thread runs, the caller's own keepalive() calls have to send the pings, limited by the
// same half interval.
TEST(ResidentSystemd, WithoutAThreadKeepaliveFeedsTheWatchdog) {
    const NotifyListener listener;
    {
        // Interval 0: no thread, and every keepalive pings.
        SystemdIntegration systemd(SystemdEnv{.notify_socket = listener.name, .watchdog_usec = "0"});
        EXPECT_FALSE(systemd
                         .spawn_watchdog_thread(std::make_shared<std::atomic<bool>>(false),
                                                std::make_shared<std::atomic<std::uint64_t>>(0))
                         .has_value());
        // Half of an interval of 0 is 0, so a ping is due again at once and two calls in a row
        // give two messages.
        systemd.keepalive();
        systemd.keepalive();
        EXPECT_EQ(listener.next(), "WATCHDOG=1");
        EXPECT_EQ(listener.next(), "WATCHDOG=1");
    }
    // The default second: nothing before half a second has passed since creation.
    const auto before = std::chrono::steady_clock::now();
    SystemdIntegration systemd(SystemdEnv{.notify_socket = listener.name});
    systemd.keepalive();
    // A machine that stalled this thread for half a second in between has rightly pinged.
    if (std::chrono::steady_clock::now() - before < std::chrono::milliseconds(500)) {
        // The message would already be queued by now; the short wait is only a margin.
        EXPECT_EQ(listener.next(std::chrono::milliseconds(50)), std::nullopt);
    }
}

// The end that sends activation datagrams, and the one at descriptor 3.
struct ActivationPair {
    // Stays open while the test runs, so that datagrams can be sent to the socket under test.
    utils::UniqueFd peer;
    // The original of what AtFd3 copies to descriptor 3; it is closed separately from that copy.
    utils::UniqueFd ours;
    // Datagram is the default because it is the one type that is accepted; the refusal cases ask
    // for a stream socket instead.
    explicit ActivationPair(int type = SOCK_DGRAM) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0);
        ours.reset(fds[0]);
        peer.reset(fds[1]);
    }
};

// Taking the socket requires a matching process ID, a usable count and a datagram socket at 3. The
// first block meets all three; the cases after it each break one.
TEST(ResidentSystemd, ActivationSocketIsTakenOnlyWhenPassedToThisProcessAndDrained) {
    const std::string our_pid = std::to_string(::getpid());
    {
        ActivationPair pair;
        // Comes after the pair so that it is undone first, while the pair still owns its
        // descriptors.
        const AtFd3 at3(pair.ours.get());
        const support::LogCapture log("resident=debug");
        SystemdIntegration systemd(SystemdEnv{.listen_fds = "1", .listen_pid = our_pid});
        ASSERT_EQ(systemd.activation_fd(), 3) << log.lines();
        EXPECT_TRUE(systemd.enabled());
        EXPECT_TRUE(log.has_message("Got 1 activation file descriptors (LISTEN_PID matches)")) << log.lines();
        // Draining reads until nothing is left, which would block for ever on an empty socket in
        // blocking mode.
        EXPECT_NE(::fcntl(3, F_GETFL) & O_NONBLOCK, 0);
        for (int i = 0; i < 5; ++i) ASSERT_EQ(::send(pair.peer.get(), "x", 1, 0), 1);
        // Besides pinging, keepalive() empties the activation socket: the five datagrams are gone,
        // and the explicit drain after it finds 0.
        systemd.keepalive();
        EXPECT_EQ(resident::systemd::drain_fd(3), 0U);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(::send(pair.peer.get(), "y", 1, 0), 1);
        // Three one-byte datagrams give a count of 3.
        EXPECT_EQ(resident::systemd::drain_fd(3), 3U);
    }
    struct Refusal {
        const char* name;
        std::optional<std::string> listen_pid;
        int type;  // 0: a regular file
        std::string message;
    };
    // The next process ID only has to differ from ours; no such process needs to exist. The
    // messages include the level, since a regular file at 3 is logged at debug and the other
    // refusals are warnings.
    const std::vector<Refusal> refusals = {
        {"another process's descriptor", std::to_string(::getpid() + 1), SOCK_DGRAM,
         fmt::format("WARN resident::systemd: LISTEN_PID mismatch: env=Some({}) our_pid={}; fd 3 was not passed to "
                     "this process, ignoring it",
                     ::getpid() + 1, ::getpid())},
        {"no LISTEN_PID", std::nullopt, SOCK_DGRAM,
         fmt::format("WARN resident::systemd: LISTEN_PID mismatch: env=None our_pid={}; fd 3 was not passed to this "
                     "process, ignoring it",
                     ::getpid())},
        {"a stream socket", our_pid, SOCK_STREAM,
         "WARN resident::systemd: LISTEN_FDS=1 but fd 3 is not a datagram socket; ignoring"},
        {"a regular file", our_pid, 0, "DEBUG resident::systemd: LISTEN_FDS=1 but fd 3 is not a socket; ignoring"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        const support::TempDir dir;
        utils::UniqueFd file;
        std::optional<ActivationPair> pair;
        if (r.type == 0) {
            support::write_file(dir.path() / "plain", "");
            file.reset(::open((dir.path() / "plain").c_str(), O_RDONLY | O_CLOEXEC));
        } else {
            pair.emplace(r.type);
        }
        const AtFd3 at3(r.type == 0 ? file.get() : pair->ours.get());
        // Compared after the refusal: a descriptor that is not ours must not have been switched to
        // non-blocking, which would also affect others sharing it.
        const int flags_before = ::fcntl(3, F_GETFL);
        const support::LogCapture log("resident=debug");
        const SystemdIntegration systemd(SystemdEnv{.listen_fds = "1", .listen_pid = r.listen_pid});
        EXPECT_EQ(systemd.activation_fd(), std::nullopt);
        EXPECT_FALSE(systemd.enabled());
        EXPECT_TRUE(log.contains(r.message)) << log.lines();
        // Left exactly as it was found.
        EXPECT_EQ(::fcntl(3, F_GETFL), flags_before);
    }
    // The process ID matches and the socket is a good one, so the count alone decides: "0" passes
    // nothing and "x" is not a number.
    for (const char* count : {"0", "x"}) {
        ActivationPair pair;
        const AtFd3 at3(pair.ours.get());
        EXPECT_EQ(SystemdIntegration(SystemdEnv{.listen_fds = count, .listen_pid = our_pid}).activation_fd(),
                  std::nullopt)
            << count;
    }
}

TEST(ResidentSystemd, ListeningStreamSocketCannotMakeTheWatchdogSpin) {
    // A listening socket polls as readable once a peer connects, and a drain can never
    // clear it: it is refused, so the watchdog thread just sleeps its ticks.
    const NotifyListener listener;
    const support::TempDir dir;
    const std::string path = (dir.path() / "listen.sock").string();
    utils::UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies no terminator: the zeroed structure supplies it, provided the path is shorter than
    // sun_path, which holds 108 bytes on Linux.
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening.get(), 4), 0);
    utils::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Succeeds without an accept, because the kernel queues the connection in the backlog. From
    // here on the listening socket polls as readable and stays so.
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    const AtFd3 at3(listening.get());
    const support::LogCapture log("resident=debug");
    SystemdIntegration systemd(
        SystemdEnv{.notify_socket = listener.name, .listen_fds = "1", .listen_pid = std::to_string(::getpid())});
    // Count and process ID are both right, so the socket type is the sole ground for refusal. The
    // test ends here and starts no watchdog thread of its own.
    EXPECT_EQ(systemd.activation_fd(), std::nullopt);
    EXPECT_TRUE(log.contains("fd 3 is not a datagram socket; ignoring")) << log.lines();
}

}  // namespace resident_systemd_test
