#pragma once
// http: the one HTTP client of the cloud clients, over libcurl. It fixes what every
// cloud request must hold to: TLS peer and host verification always on, redirects
// never followed, connect and whole-request timeouts, and a response body cap that is
// checked while the body arrives, so a hostile or broken endpoint cannot make us
// buffer more than the cap.
//
//   auto client = http::Client::create({.connect_timeout = 5s, .request_timeout = 20s, .max_body = 65536});
//   auto answer = client->send({.method = "POST", .url = url, .headers = {{"X-Server-ID", token}}, .body = bytes});
//   if (!answer) log("failed: {}", answer.error().to_string());
//   else if (answer->body) use(answer->status, *answer->body);
//
// Error texts are the library's generic ones: they never hold the URL, a header value
// or the body, so callers may log them as they are. What a server sends (a body, an
// error message) goes into a log line only through server_text_for_log
// (cloud/http/log_text.hpp). A request may carry a cancel check, for a caller that
// must give way to other work while it waits.
//
// Transport rule: a request goes out over https, or over plain http to a loopback host
// only. The host is judged as libcurl itself reads it from the URL, so no URL another
// parser reads differently can pass the rule and then reach another host. A request to
// a loopback host never goes through a proxy, whatever the environment names; other
// hosts are reached through the environment's proxy as libcurl reads it.
//
// Threads: one Client per thread (it keeps one connection handle); clone() makes an
// independent copy for another thread.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds request_timeout{20000};
    // Longest response body kept; a longer one is refused as it arrives.
    std::size_t max_body = 65536;
};

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;  // sent in this order
    std::string_view body;        // sent as it is; must outlive send()
    // When set, the body is read from here instead, as it is sent (chunked, length not
    // announced): fill the buffer and answer the count, 0 at the end, or an error
    // text, which ends the request with a transport error of that text.
    std::function<std::expected<std::size_t, std::string>(char* buffer, std::size_t size)> body_source;
    // When set, the whole-request limit of this request instead of the client's
    // request_timeout (the connect limit still applies); at least 1 ms, since the
    // library reads 0 as no limit at all.
    std::optional<std::chrono::milliseconds> timeout;
    // When set, asked before the request is sent and then at least every
    // CANCEL_CHECK_INTERVAL while it runs, on the calling thread: true ends it at once
    // as a transport error marked `cancelled` (nothing is sent when it is true from
    // the start). A caller that must give way to other work hands its interrupt check
    // here, so that a server that never answers cannot hold it for the whole timeout.
    std::function<bool()> cancel;
};

// How often a request's cancel check is asked while the request waits.
inline constexpr std::chrono::milliseconds CANCEL_CHECK_INTERVAL{50};

struct HttpError {
    enum class Kind {
        Setup,      // the client or the request could not be set up
        Transport,  // no answer: connection, TLS, timeout before the status arrived
    };
    Kind kind = Kind::Transport;
    std::string message;
    // The connect or whole-request timeout ended the exchange.
    bool timed_out = false;
    // The request's cancel check ended it.
    bool cancelled = false;

    std::string to_string() const { return message; }
};

// Why an answer's body is missing although its status arrived.
struct BodyError {
    enum class Kind {
        TooLarge,  // longer than the client's max_body
        Read,      // the transfer broke off while the body was read
    };
    Kind kind = Kind::Read;
    std::string message;

    std::string to_string() const { return message; }
};

struct Response {
    int status = 0;
    std::vector<Header> headers;  // as received; names as the server wrote them
    std::expected<std::string, BodyError> body;

    // The first header of that name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// "localhost", an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1, with any
// leading "[" and trailing "]" removed first.
bool is_loopback_host(std::string_view host);
// https to any host, http only to a loopback host, with the scheme and host read by
// libcurl's URL parser; a URL it cannot read is not usable.
bool is_usable_url(std::string_view url);
// The host libcurl reads from `url`, ASCII lower-cased; nothing when it cannot read one.
std::optional<std::string> url_host(std::string_view url);

// The standard reason phrase of a status code, empty for codes without one.
std::string_view reason_phrase(int status);
// "404 Not Found"; the bare code when it has no standard phrase.
std::string status_text(int status);

class Client {
public:
    static std::expected<Client, HttpError> create(const ClientOptions& options);

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    std::expected<Client, HttpError> clone() const { return create(options_); }
    const ClientOptions& options() const { return options_; }

    // A transport failure is an error; any status, 4xx and 5xx included, is an answer.
    // A URL that breaks the transport rule is a Setup error and nothing is sent.
    std::expected<Response, HttpError> send(const Request& request);

private:
    struct Handle;
    Client(ClientOptions options, std::unique_ptr<Handle> handle);

    ClientOptions options_;
    std::unique_ptr<Handle> handle_;
};

}  // namespace http
