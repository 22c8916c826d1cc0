#include "cloud/http/http.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/env_var.hpp"
#include "support/fake_http_server.hpp"
#include "support/forked.hpp"
#include "utils/unique_fd.hpp"

namespace {

using namespace std::chrono_literals;
using support::FakeHttpAnswer;
using support::FakeHttpRequest;
using support::FakeHttpServer;

http::Client http_test_client(std::size_t max_body = 64, std::chrono::milliseconds timeout = 5000ms) {
    auto client = http::Client::create({.connect_timeout = 2000ms, .request_timeout = timeout, .max_body = max_body});
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
    FakeHttpServer server([](const FakeHttpRequest&) {
        return FakeHttpAnswer{.status = 201, .body = "made", .headers = {{"Retry-After", " 7 "}}};
    });
    auto client = http_test_client();
    const std::string body("a\0b", 3);
    const auto answer = client.send({.method = "POST",
                                     .url = server.url() + "/api/x",
                                     .headers = {{"Content-Type", "application/octet-stream"}, {"X-One", "1"}},
                                     .body = body});
    ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
    EXPECT_EQ(answer->status, 201);
    ASSERT_TRUE(answer->body.has_value());
    EXPECT_EQ(*answer->body, "made");
    EXPECT_EQ(answer->header("retry-after"), "7");
    EXPECT_EQ(answer->header("X-Missing"), std::nullopt);

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/api/x");
    EXPECT_EQ(seen[0].body, body);
    EXPECT_EQ(seen[0].header("X-One"), "1");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
}

TEST(HttpClient, BodyIsCappedWhileItArrives) {
    struct Case {
        const char* name;
        FakeHttpAnswer answer;
        std::optional<http::BodyError::Kind> want_error;
    };
    const std::vector<Case> cases = {
        {"body of exactly the cap", {.status = 200, .body = std::string(64, 'x')}, std::nullopt},
        {"one byte over the cap", {.status = 200, .body = std::string(65, 'x')}, http::BodyError::Kind::TooLarge},
        {"large error body", {.status = 500, .body = std::string(1 << 20, 'x')}, http::BodyError::Kind::TooLarge},
        {"connection closed inside the body", {.status = 200, .body = std::string(40, 'x'), .cut_body = true},
         http::BodyError::Kind::Read},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server([&c](const FakeHttpRequest&) { return c.answer; });
        auto client = http_test_client();
        const auto answer = client.send({.url = server.url() + "/"});
        ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
        EXPECT_EQ(answer->status, c.answer.status);
        if (c.want_error) {
            ASSERT_FALSE(answer->body.has_value());
            EXPECT_EQ(answer->body.error().kind, *c.want_error);
        } else {
            ASSERT_TRUE(answer->body.has_value());
            EXPECT_EQ(*answer->body, c.answer.body);
        }
    }
}

TEST(HttpClient, RedirectsAreNotFollowed) {
    FakeHttpServer server([](const FakeHttpRequest& r) {
        if (r.path == "/elsewhere") return FakeHttpAnswer{.status = 200, .body = "followed"};
        return FakeHttpAnswer{.status = 302, .headers = {{"Location", "/elsewhere"}}};
    });
    auto client = http_test_client();
    const auto answer = client.send({.method = "POST", .url = server.url() + "/start", .body = "x"});
    ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
    EXPECT_EQ(answer->status, 302);
    EXPECT_EQ(server.request_count(), 1U);
}

// Failures are reported with the library's generic text: never the address, a header
// value or the body.
TEST(HttpClient, TransportFailuresKeepTheRequestOutOfTheirText) {
    // Held far past the client's 300 ms, so that no loaded machine sees it answer in time.
    FakeHttpServer slow([](const FakeHttpRequest&) { return FakeHttpAnswer{.status = 200, .delay = 120s}; });
    FakeHttpServer closed([](const FakeHttpRequest&) { return FakeHttpAnswer{}; });
    const std::string closed_url = closed.url();
    closed.stop();

    struct Case {
        const char* name;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"answer slower than the request timeout", slow.url() + "/secret-path"},
        {"nothing listening", closed_url + "/secret-path"},
        {"scheme other than http and https", "ftp://127.0.0.1/secret-path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = http_test_client(64, 300ms);
        const auto answer = client.send({.method = "POST",
                                         .url = c.url,
                                         .headers = {{"X-Server-ID", "server-token-value"}},
                                         .body = "file-content-value"});
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().timed_out, c.url.starts_with(slow.url()));
        const std::string text = answer.error().to_string();
        EXPECT_FALSE(text.empty());
        for (const std::string_view secret : {"secret-path", "127.0.0.1", "server-token-value", "file-content-value"}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
        }
    }
}

TEST(HttpClient, TlsPeerVerificationIsAlwaysOn) {
    FakeHttpServer server([](const FakeHttpRequest&) { return FakeHttpAnswer{.status = 200, .body = "{}"}; },
                          support::FakeTransport::SelfSignedTls);
    ASSERT_TRUE(server.url().starts_with("https://"));
    auto client = http_test_client();
    const auto answer = client.send({.method = "POST", .url = server.url() + "/api/v1/scan", .body = "x"});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, http::HttpError::Kind::Transport);
    // The handshake itself works: the certificate is what the client turns away.
    EXPECT_EQ(answer.error().to_string(), "SSL peer certificate or SSH remote key was not OK");
    EXPECT_EQ(server.request_count(), 0U);
}

TEST(HttpClient, HeaderWithLineBreakIsRefusedBeforeSending) {
    FakeHttpServer server([](const FakeHttpRequest&) { return FakeHttpAnswer{}; });
    auto client = http_test_client();
    for (const std::string& value : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
        const auto answer = client.send({.url = server.url() + "/", .headers = {{"X-Server-ID", value}}});
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().kind, http::HttpError::Kind::Setup);
    }
    EXPECT_EQ(server.request_count(), 0U);
}

TEST(HttpClient, TransportRuleJudgesTheHostTheRequestGoesTo) {
    struct Case {
        std::string url;
        bool usable;
    };
    const std::vector<Case> cases = {
        {"https://scan.example.com/api", true},
        {"http://scan.example.com/api", false},
        {"http://127.0.0.1:8080/x", true},
        {"http://127.9.0.1/", true},
        {"http://128.0.0.1/", false},
        {"http://localhost/", true},
        {"HTTP://LOCALHOST:80", true},
        {"http://localhost.example.com/", false},
        {"http://[::1]:9000/", true},
        {"http://[0:0:0:0:0:0:0:1]/", true},
        {"http://[::2]/", false},
        {"http://0x7f.1/", true},  // read as 127.0.0.1
        {"http://user@127.0.0.1/", true},
        // Parsers that stop the authority at a backslash or a percent sign see a
        // loopback host in these; libcurl connects to the host after the "@".
        {"http://127.0.0.1\\@example.com/", false},
        {"http://127.0.0.1:80\\@example.com/", false},
        {"http://127.0.0.1%2f@example.com/", false},
        {"http://example.com\\@127.0.0.1/", true},
        {"ftp://127.0.0.1/", false},
        {"https://", false},
        {"not a url", false},
        {"", false},
        {std::string("http://127.0.0.1/\0@example.com", 30), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(http::is_usable_url(c.url), c.usable);
    }
    EXPECT_EQ(http::url_host("https://CIS.Example.COM:8091/x"), "cis.example.com");
    EXPECT_EQ(http::url_host("https://a.example.net\\@b.example.com/"), "b.example.com");
    EXPECT_EQ(http::url_host("https://"), std::nullopt);
    EXPECT_TRUE(http::is_loopback_host("[::1]"));
    EXPECT_TRUE(http::is_loopback_host("LocalHost"));
    EXPECT_FALSE(http::is_loopback_host("localhost."));

    FakeHttpServer server([](const FakeHttpRequest&) { return FakeHttpAnswer{}; });
    auto client = http_test_client();
    const std::string port = std::to_string(server.port());
    const auto refused = client.send({.url = "http://127.0.0.1:" + port + "\\@example.com/"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, http::HttpError::Kind::Setup);
    EXPECT_EQ(refused.error().to_string(),
              "cannot set up the request: the URL must be https, or http to a loopback host");
    const auto sent = client.send({.url = "http://127.0.0.1:" + port + "/"});
    EXPECT_TRUE(sent.has_value());
    EXPECT_EQ(server.request_count(), 1U);
}

// A port on 127.0.0.1 that accepts connections into its backlog and never answers:
// whatever a client sent through it is read back by the test.
class SilentListener {
public:
    SilentListener() {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_.get(), 8) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            fd_.reset();
            return;
        }
        port_ = ntohs(addr.sin_port);
    }

    bool ok() const { return static_cast<bool>(fd_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // What the first connection still waiting in the backlog sent; nothing when no
    // connection came.
    std::optional<std::string> first_request() const {
        pollfd ready{fd_.get(), POLLIN, 0};
        if (::poll(&ready, 1, 0) != 1) return std::nullopt;
        const utils::UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) return std::nullopt;
        std::string seen;
        char buf[4096];
        pollfd data{conn.get(), POLLIN, 0};
        while (::poll(&data, 1, 200) == 1) {
            const ssize_t n = ::read(conn.get(), buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        return seen;
    }

private:
    utils::UniqueFd fd_;
    int port_ = 0;
};

// Every variable libcurl reads a proxy from, pointed at one place.
struct ProxyEnvironment {
    explicit ProxyEnvironment(const std::string& proxy)
        : http_lower("http_proxy", proxy),
          http_upper("HTTP_PROXY", proxy),
          https_lower("https_proxy", proxy),
          https_upper("HTTPS_PROXY", proxy),
          all_lower("all_proxy", proxy),
          all_upper("ALL_PROXY", proxy),
          no_lower("no_proxy", std::nullopt),
          no_upper("NO_PROXY", std::nullopt) {}

    support::EnvVar http_lower, http_upper, https_lower, https_upper, all_lower, all_upper, no_lower, no_upper;
};

// Plain http to a loopback endpoint carries the token and the files in clear text:
// a proxy named by the environment must not see any of it.
TEST(HttpClient, LoopbackRequestsNeverGoThroughAProxy) {
    const SilentListener proxy;
    ASSERT_TRUE(proxy.ok());
    const ProxyEnvironment env(proxy.url());
    FakeHttpServer server([](const FakeHttpRequest&) { return FakeHttpAnswer{.status = 200, .body = "direct"}; });
    const std::string port = std::to_string(server.port());
    for (const std::string& base : {server.url(), "http://localhost:" + port, "http://127.0.0.1:" + port}) {
        SCOPED_TRACE(base);
        auto client = http_test_client(64, 2000ms);
        const auto answer = client.send({.method = "POST", .url = base + "/api/x?server_id=tok", .body = "content"});
        ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
        ASSERT_TRUE(answer->body.has_value());
        EXPECT_EQ(*answer->body, "direct");
    }
    EXPECT_EQ(server.request_count(), 3U);
    EXPECT_EQ(proxy.first_request(), std::nullopt);
}

// Brings up the loopback interface of a fresh network namespace.
bool loopback_up() {
    const utils::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &req) != 0) return false;
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    return ::ioctl(sock.get(), SIOCSIFFLAGS, &req) == 0;
}

// The bypass is for loopback hosts only. Run in a network namespace of its own, where
// nothing but loopback exists, so that a request that wrongly went direct could not
// leave the machine.
TEST(HttpClient, OtherHostsStillGoThroughTheProxy) {
    constexpr int UNAVAILABLE = 77;
    const int status = support::run_in_child([&] {
        if (::unshare(CLONE_NEWNET) != 0 || !loopback_up()) ::_exit(UNAVAILABLE);
        const SilentListener proxy;
        if (!proxy.ok()) ::_exit(UNAVAILABLE);
        const ProxyEnvironment env(proxy.url());
        auto client = http::Client::create({.connect_timeout = 1000ms, .request_timeout = 1000ms, .max_body = 64});
        if (!client) ::_exit(2);
        // TEST-NET-1: no machine answers it, and this namespace has no route to it.
        const auto answer = client->send({.url = "https://192.0.2.1/api"});
        if (answer.has_value()) ::_exit(3);
        const auto seen = proxy.first_request();
        ::_exit(seen && seen->starts_with("CONNECT 192.0.2.1:443 ") ? 0 : 4);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == UNAVAILABLE) GTEST_SKIP() << "no private network namespace on this machine";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: answered without the proxy, 4: the proxy saw no CONNECT";
}

// A caller that must give way (a notify job when an upload arrives) hands its check
// to the request: a server that never answers then holds it no longer than one check.
TEST(HttpClient, CancelCheckEndsARequestTheServerNeverAnswers) {
    struct Case {
        const char* name;
        bool cancel_at_once;
        bool cancel_on_arrival;
    };
    const Case cases[] = {
        {"cancelled while the server holds the answer", false, true},
        {"cancelled before anything is sent", true, false},
        {"a check that stays quiet leaves the answer alone", false, false},
    };
    for (const auto& c : cases) {
        std::atomic<bool> arrived{false};
        // Far beyond the client's timeout, which is far beyond any check interval.
        const auto hold = c.cancel_on_arrival ? 120s : 0s;
        FakeHttpServer server([&](const FakeHttpRequest&) {
            arrived.store(true);
            return FakeHttpAnswer{.status = 200, .body = "ok", .delay = hold};
        });
        auto client = http_test_client(64, 60s);
        http::Request request{.method = "GET", .url = server.url() + "/held"};
        request.cancel = [&] { return c.cancel_at_once || (c.cancel_on_arrival && arrived.load()); };
        const auto start = std::chrono::steady_clock::now();
        const auto answer = client.send(request);
        const auto took = std::chrono::steady_clock::now() - start;
        if (!c.cancel_at_once && !c.cancel_on_arrival) {
            ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error().to_string();
            EXPECT_EQ(answer->status, 200) << c.name;
            EXPECT_EQ(answer->body.value_or(""), "ok") << c.name;
            continue;
        }
        ASSERT_FALSE(answer.has_value()) << c.name;
        EXPECT_TRUE(answer.error().cancelled) << c.name;
        EXPECT_FALSE(answer.error().timed_out) << c.name;
        EXPECT_EQ(answer.error().to_string(), "request cancelled") << c.name;
        EXPECT_LT(took, 30s) << c.name;
        EXPECT_EQ(server.request_count(), c.cancel_at_once ? 0U : 1U) << c.name;
        // The handle is whole again: the next request on it is answered.
        server.stop();
        FakeHttpServer next([](const FakeHttpRequest&) { return FakeHttpAnswer{.status = 204}; });
        const auto again = client.send({.method = "GET", .url = next.url() + "/again"});
        ASSERT_TRUE(again.has_value()) << c.name << ": " << again.error().to_string();
        EXPECT_EQ(again->status, 204) << c.name;
    }
}

TEST(HttpClient, StatusTextCarriesTheStandardReasonPhrase) {
    EXPECT_EQ(http::status_text(200), "200 OK");
    EXPECT_EQ(http::status_text(429), "429 Too Many Requests");
    EXPECT_EQ(http::status_text(503), "503 Service Unavailable");
    EXPECT_EQ(http::status_text(599), "599");
}

}  // namespace
