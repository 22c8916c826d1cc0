/*
 * Runs an httplib server on a background thread and passes each routed request to the test's
 * handler, after logging it. The constructor binds the port, starts the thread and waits until it
 * accepts; State::answer then turns the handler's FakeHttpAnswer into a response, choosing how the
 * body is sent. Worker threads and the test share State: its mutex guards the log and the
 * counters, and its atomic flag ends waits early so that stop() can join the thread. The functions
 * at the end build JSON bodies for handlers to return.
 */
#include "support/fake_http_server.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace support {

namespace {

// OpenSSL objects must be released by their own free functions, not by delete.
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};

// A fresh key and a certificate for 127.0.0.1 signed by that key alone.
std::unique_ptr<httplib::Server> self_signed_tls_server() {
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, X509Deleter> cert(X509_new());
    if (!key || !cert) return nullptr;
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from one minute before now until one hour after.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    // This pointer belongs to the certificate: adding an entry edits the certificate in place, and
    // the name must not be freed here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // An issuer equal to the subject makes the certificate self-issued. Signing comes last because
    // the signature covers the fields set above.
    X509_set_issuer_name(cert.get(), name);
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return nullptr;
    // The server keeps its own references.
    return std::make_unique<httplib::SSLServer>(cert.get(), key.get());
}

}  // namespace

// Held through a pointer so that its address stays fixed while the routes and the listening thread
// use it.
struct FakeHttpServer::State {
    Handler handler;
    std::unique_ptr<httplib::Server> owned;
    httplib::Server& server;
    bool tls = false;
    std::thread thread;
    int port = -1;
    // Atomic because answers poll it in their wait loops without holding the mutex.
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::vector<FakeHttpRequest> requests;
    // Counts requests from their logging to the end of their delay; the sending of the body is not
    // included.
    std::size_t running = 0;
    std::size_t peak = 0;

    // `server` must refer to *owned, not *s, as `s` is already moved from. This relies on `owned`
    // being declared before `server`.
    explicit State(std::unique_ptr<httplib::Server> s, bool with_tls)
        : owned(std::move(s)), server(*owned), tls(with_tls) {}

    void answer(const httplib::Request& req, httplib::Response& res) {
        FakeHttpRequest seen;
        seen.method = req.method;
        seen.path = req.path;
        seen.target = req.target;
        // httplib keeps headers in a multimap; the order of arrival is not kept, so
        // tests compare header values, not positions.
        for (const auto& [name, value] : req.headers) seen.headers.emplace_back(name, value);
        seen.body = req.body;
        {
            // Logged before the handler runs, so a test can see a request whose answer is still
            // pending. The lock is released before the handler is called, otherwise handlers could
            // not overlap and the peak would stay at 1.
            std::lock_guard lock(mutex);
            requests.push_back(seen);
            peak = std::max(peak, ++running);
        }
        FakeHttpAnswer a = handler(seen);
        // The delay starts when the handler returns and is slept in 5 ms slices, so that stop() is
        // noticed soon even during a long one.
        const auto until = std::chrono::steady_clock::now() + a.delay;
        while (!stopping.load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        {
            std::lock_guard lock(mutex);
            --running;
        }
        res.status = a.status;
        for (const auto& [name, value] : a.headers) res.set_header(name, value);
        // The first match wins: a pace other than Whole overrides cut_body, and cut_body overrides
        // chunked.
        if (a.pace != BodyPace::Whole) {
            // httplib calls the provider after answer() has returned and `a` is gone, so the
            // closure shares ownership of the bytes.
            auto body = std::make_shared<std::string>(std::move(a.body));
            // One deadline for the whole body, not restarted at each provider call.
            const auto give_up = std::chrono::steady_clock::now() + BODY_HOLD_LIMIT;
            const bool trickle = a.pace == BodyPace::Trickle;
            res.set_content_provider(
                body->size(), a.content_type,
                [this, body, give_up, trickle](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    // httplib calls again with the offset reached so far. For a stalled body of 10
                    // bytes the first call sends 5, and the second, at offset 5, stays in the loop
                    // below until the stop or the deadline.
                    if (!trickle && offset == 0) return sink.write(body->data(), body->size() / 2);
                    // Nothing more while the test runs; false ends the answer unfinished.
                    const auto pause = std::chrono::milliseconds(trickle ? 10 : 5);
                    while (!stopping.load() && std::chrono::steady_clock::now() < give_up) {
                        std::this_thread::sleep_for(pause);
                        // Trickle leaves the loop after one pause with one byte sent, and the next
                        // call brings the next byte. Stall never takes this branch.
                        if (trickle && offset < body->size()) return sink.write(body->data() + offset, 1);
                    }
                    return false;
                });
        } else if (a.cut_body) {
            auto body = std::make_shared<std::string>(std::move(a.body));
            res.set_content_provider(body->size(), a.content_type,
                                     [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         // With 10 bytes announced, the first call sends 5 and the
                                         // second, at offset 5, returns false, which makes httplib
                                         // drop the connection.
                                         if (offset > 0) return false;
                                         sink.write(body->data(), body->size() / 2);
                                         return true;
                                     });
        } else if (a.chunked) {
            auto body = std::make_shared<std::string>(std::move(a.body));
            res.set_chunked_content_provider(a.content_type, [body](std::size_t offset, httplib::DataSink& sink) {
                constexpr std::size_t CHUNK = 64 * 1024;
                // The end must be signalled with done(), since no length was announced. A body of
                // 150000 bytes goes out as 65536, 65536 and 18928, then done(); an empty one goes
                // straight to done().
                if (offset >= body->size()) {
                    sink.done();
                    return true;
                }
                return sink.write(body->data() + offset, std::min(CHUNK, body->size() - offset));
            });
        } else {
            res.set_content(a.body, a.content_type);
        }
    }
};

std::optional<std::string> FakeHttpRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        // Sizes are compared first because std::equal reads as many characters from `name` as `n`
        // has. The casts are needed as tolower is undefined for negative char values.
        if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            return v;
        }
    }
    return std::nullopt;
}

FakeHttpServer::FakeHttpServer(Handler handler, FakeTransport transport) {
    const bool tls = transport == FakeTransport::SelfSignedTls;
    auto server = tls ? self_signed_tls_server() : std::make_unique<httplib::Server>();
    if (!server) server = std::make_unique<httplib::Server>();
    state_ = std::make_unique<State>(std::move(server), tls);
    state_->handler = std::move(handler);
    State* s = state_.get();
    // Captures the State pointer, not `this`, and runs on the server's worker threads.
    const auto route = [s](const httplib::Request& req, httplib::Response& res) { s->answer(req, res); };
    // The pattern matches every path. Methods such as DELETE have no route here, so they reach
    // neither the handler nor the log.
    s->server.Get(".*", route);
    s->server.Post(".*", route);
    s->server.Put(".*", route);
    // 64 MiB; httplib refuses a larger request body itself.
    s->server.set_payload_max_length(64u << 20);
    s->port = s->server.bind_to_any_port("127.0.0.1");
    // State is kept after a failed bind: the port stays below 1, which url() turns into an empty
    // string, and stop() finds no thread to join.
    if (s->port <= 0) {
        ADD_FAILURE() << "the fake HTTP server cannot bind to 127.0.0.1";
        return;
    }
    s->thread = std::thread([s] { s->server.listen_after_bind(); });
    // The socket listens already; this waits for the thread that accepts, which a loaded
    // machine may start late. Only a server that never runs reaches the limit.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!s->server.is_running() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

FakeHttpServer::~FakeHttpServer() { stop(); }

// The flag is set first so that delayed or paced answers leave their loops; the join would
// otherwise wait for them. The joinable check lets the destructor run after an explicit stop().
void FakeHttpServer::stop() {
    state_->stopping.store(true);
    state_->server.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

std::string FakeHttpServer::url() const {
    if (state_->port <= 0) return {};
    return (state_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(state_->port);
}
int FakeHttpServer::port() const { return state_->port; }

// Returns a copy made under the lock, as worker threads may still be appending.
std::vector<FakeHttpRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}
std::size_t FakeHttpServer::request_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests.size();
}
std::size_t FakeHttpServer::peak_concurrency() const {
    std::lock_guard lock(state_->mutex);
    return state_->peak;
}

// With "X" and no injection class, "black" is true with "verdicts_black" ["X"], while "injection"
// is false with an empty array.
std::string cis_answer(std::string_view black_class, std::string_view injection_class) {
    nlohmann::json result = {{"white", false}, {"black", !black_class.empty()},
                             {"injection", !injection_class.empty()}};
    result["verdicts_black"] = black_class.empty() ? nlohmann::json::array() : nlohmann::json::array({black_class});
    result["verdicts_injection"] =
        injection_class.empty() ? nlohmann::json::array() : nlohmann::json::array({injection_class});
    return nlohmann::json{{"status", "ok"}, {"result", result}}.dump();
}

std::string hash_lookup_answer(const HashLookupAnswer& answer) {
    using nlohmann::json;
    json result = {{"white", answer.white}, {"white_extended", answer.white_extended}};
    // Splits each pair into two parallel arrays: black findings (0,"A") and (2,"B") give "black"
    // [0,2] and "verdicts_black" ["A","B"]. It is generic because a vulnerable position carries a
    // list of ids where the others carry one string. Both keys are set even without findings, as
    // [].
    const auto named = [&](const auto& findings, const char* positions, const char* names) {
        result[positions] = json::array();
        result[names] = json::array();
        for (const auto& [position, name] : findings) {
            result[positions].push_back(position);
            result[names].push_back(name);
        }
    };
    named(answer.black, "black", "verdicts_black");
    named(answer.injection, "injection", "verdicts_injection");
    named(answer.vulnerable, "vulnerable", "vulnerable_vulnerability_ids");
    return json{{"status", "ok"}, {"result", result}, {"error", nullptr}}.dump();
}

}  // namespace support
