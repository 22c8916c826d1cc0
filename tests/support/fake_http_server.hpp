#pragma once
// A loopback HTTP server for the cloud clients' tests: bound to 127.0.0.1 on a free
// port, it answers every request with what the test's handler returns and keeps the
// requests it saw.
//
//   support::FakeHttpServer server([](const support::FakeHttpRequest& r) {
//       return support::FakeHttpAnswer{.status = 503, .body = R"({"error":"auth_unavailable"})"};
//   });
//   run_client(server.url());                      // "http://127.0.0.1:PORT"
//   EXPECT_EQ(server.requests().at(0).header("X-Server-ID"), "token");
//
// Answers can be slow (`delay`), or broken off after part of an announced body
// (`cut_body`, the connection is closed), or sent chunked with no length announced
// (`chunked`), or sent with a success status and then a body that stalls or trickles
// (`pace`). Handlers run on the server's threads, several
// at once. A failed start records a GoogleTest failure (url() is then empty).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

struct FakeHttpRequest {
    std::string method;
    std::string path;
    // As the HTTP library gives them: in no particular order, %XX in values decoded.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The request target as sent: the path with its query, nothing decoded.
    std::string target;

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// How the body of an answer goes out. Stall and Trickle announce the whole length
// and do not finish it: Stall sends the first half at once and then nothing, Trickle
// one byte every 10 ms (a body of 4 KiB or more outlasts BODY_HOLD_LIMIT).
// Either ends when the server stops, or after BODY_HOLD_LIMIT, a safety so that a
// broken client cannot hang a test; it is far beyond any client limit a test sets.
enum class BodyPace : std::uint8_t { Whole, Stall, Trickle };
inline constexpr std::chrono::seconds BODY_HOLD_LIMIT{30};

struct FakeHttpAnswer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};  // before the answer is written
    bool cut_body = false;               // announce the whole body, send half, close
    bool chunked = false;                // send the body chunked, its length not announced
    BodyPace pace = BodyPace::Whole;
};

enum class FakeTransport {
    Plain,
    SelfSignedTls,  // https with a certificate no client can verify
};

class FakeHttpServer {
public:
    using Handler = std::function<FakeHttpAnswer(const FakeHttpRequest&)>;

    explicit FakeHttpServer(Handler handler, FakeTransport transport = FakeTransport::Plain);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // "http://127.0.0.1:PORT", or https for TLS.
    std::string url() const;
    int port() const;
    std::vector<FakeHttpRequest> requests() const;
    std::size_t request_count() const;
    // The most requests the handler was running at one time.
    std::size_t peak_concurrency() const;
    // Stops answering and closes the port; slow answers in progress are cut short.
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The CIS answer for a finished analysis: black and injection class names, empty for
// none.
std::string cis_answer(std::string_view black_class, std::string_view injection_class = {});

// The hash lookup's answer with status "ok": positions index the request's "hashes",
// each black and injected position with its verdict name, each vulnerable one with
// its vulnerability ids.
struct HashLookupAnswer {
    std::vector<std::uint64_t> white;
    std::vector<std::uint64_t> white_extended;
    std::vector<std::pair<std::uint64_t, std::string>> black;
    std::vector<std::pair<std::uint64_t, std::string>> injection;
    std::vector<std::pair<std::uint64_t, std::vector<std::string>>> vulnerable;
};
std::string hash_lookup_answer(const HashLookupAnswer& answer);

}  // namespace support
