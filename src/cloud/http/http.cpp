/*
 * Sends HTTP requests through libcurl and returns status, headers and a size-limited body, or an
 * error when no answer came. Questions about a URL are answered by libcurl's own parser, so the
 * checks and the transfer read it alike. send() checks the URL, resets the reused handle, sets the
 * options and runs the transfer, either blocking or in steps that ask a cancel function. Meanwhile
 * the callbacks fill a Transfer on its stack. All sends of a Client share one handle, so they must
 * not overlap.
 */
#include "cloud/http/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace http {

namespace {

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// Text handed out by curl_url_get belongs to the caller and must go back through curl_free, not
// delete.
struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// One part of the URL as libcurl reads it, the one reading every request is sent by.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
    // Takes ownership before the copy below, which may throw, so the text is freed on every way
    // out.
    const std::unique_ptr<char, CurlTextDeleter> owned(raw);
    return std::string(raw);
}

// Folds ASCII letters only, so the result does not depend on the locale. The size comparison must
// come first, because std::equal walks b for as long as a lasts.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // libcurl passes a header line with its line ending, so CR and LF are stripped at the end as
    // well: " text/plain\r\n" becomes "text/plain".
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// The state of one send(), reached by the callbacks through their user pointer. It borrows the
// request, so both must stay in place until the transfer ends.
struct Transfer {
    const Request* request = nullptr;
    std::optional<std::string> source_error;
    std::size_t max_body = 0;
    std::string body;
    bool too_large = false;
    std::vector<Header> headers;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // body never grows past max_body, so the subtraction cannot wrap, whereas adding the sizes
    // could. With a limit of 4096 and 4000 bytes held, a block of 96 fits and one of 97 is refused
    // whole.
    if (n > transfer.max_body - transfer.body.size()) {
        transfer.too_large = true;
        return 0;  // stops the transfer
    }
    transfer.body.append(data, n);
    return n;
}

// Feeds the upload from body_source; returning 0 tells libcurl that the body is complete.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    auto got = transfer.request->body_source(buffer, size * count);
    if (!got) {
        // libcurl would only report that a callback aborted, so the source's own message is kept
        // for send() to return.
        transfer.source_error = std::move(got.error());
        return CURL_READFUNC_ABORT;
    }
    // Keeps the reported length within the buffer even if the source claims to have written more.
    return std::min(*got, size * count);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    // A new status line starts the headers of another answer (an interim 1xx).
    if (line.starts_with("HTTP/")) {
        transfer.headers.clear();
        return n;
    }
    // Splits at the first colon, so "Host: a:80" gives the value "a:80". The blank line that ends
    // the headers has no colon and is skipped, but n is still returned, since any other number
    // makes libcurl fail the transfer.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    transfer.headers.push_back(
        Header{std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
    return n;
}

// Must run before other libcurl calls. Both the URL helpers and Client::create call it, as either
// may be used first, and call_once covers several threads arriving together.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpError setup_error(CURLcode code) {
    return HttpError{HttpError::Kind::Setup, fmt::format("cannot set up the request: {}", curl_easy_strerror(code))};
}

// Shares the Transport kind with network failures; the cancelled flag is what tells the two apart.
HttpError cancelled_error() {
    HttpError error{HttpError::Kind::Transport, "request cancelled"};
    error.cancelled = true;
    return error;
}

// curl_easy_perform, but with `cancel` asked between the library's steps, which never
// wait longer than CANCEL_CHECK_INTERVAL: the easy interface alone would block until
// the answer or the timeout. Nothing when the check ended the transfer.
std::optional<CURLcode> perform_cancellable(CURL* curl, const std::function<bool()>& cancel) {
    const std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi.get(), curl) != CURLM_OK) return CURLE_FAILED_INIT;
    // The handle leaves the multi handle before that is cleaned up, whatever way the
    // loop ends, so it can be reset and used again.
    struct Detach {
        CURLM* multi;
        CURL* curl;
        ~Detach() { curl_multi_remove_handle(multi, curl); }
    } detach{multi.get(), curl};
    for (;;) {
        // Asked before the first step too, so a request that is already cancelled sends nothing.
        if (cancel()) return std::nullopt;
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return CURLE_FAILED_INIT;
        // No running transfer means it has ended, well or badly; the messages read below tell
        // which.
        if (running == 0) break;
        const int wait_ms = static_cast<int>(CANCEL_CHECK_INTERVAL.count());
        // Returns early when a socket becomes ready, so the interval limits how late a cancel is
        // noticed without slowing the transfer.
        if (curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr) != CURLM_OK) return CURLE_FAILED_INIT;
    }
    // Stays in force if no completion message for this handle turns up, so a missing result is not
    // taken for success.
    CURLcode result = CURLE_FAILED_INIT;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == curl) result = message->data.result;
    }
    return result;
}

}  // namespace

struct Client::Handle {
    struct CurlDeleter {
        void operator()(CURL* c) const { curl_easy_cleanup(c); }
    };
    std::unique_ptr<CURL, CurlDeleter> curl;
};

// Names are compared without regard to case and the first match wins. The view points into this
// Response and is valid only while its headers stay unchanged.
std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

// Judges the text alone and resolves no names, so a name other than "localhost" is not loopback
// even if it points to this machine. Brackets are removed because libcurl returns an IPv6 host
// inside them.
bool is_loopback_host(std::string_view host) {
    if (host.size() == 9 && iequals(host, "localhost")) return true;
    while (host.starts_with('[')) host.remove_prefix(1);
    while (host.ends_with(']')) host.remove_suffix(1);
    const std::string bare(host);
    std::array<unsigned char, 16> buf{};
    // Any IPv4 address whose first byte is 127 counts, not just the usual one. inet_pton wants all
    // four decimal parts, so shortened spellings do not get through here.
    if (::inet_pton(AF_INET, bare.c_str(), buf.data()) == 1) return buf[0] == 127;
    if (::inet_pton(AF_INET6, bare.c_str(), buf.data()) == 1) {
        // Accepts exactly one IPv6 address: fifteen zero bytes followed by 1. An IPv4 loopback
        // address mapped into IPv6 has two 0xff bytes and is refused.
        return std::all_of(buf.begin(), buf.end() - 1, [](unsigned char b) { return b == 0; }) && buf[15] == 1;
    }
    return false;
}

namespace {

// libcurl's reading of a URL; nothing when it cannot read it.
std::unique_ptr<CURLU, UrlDeleter> curl_reading(std::string_view text) {
    global_init();
    // libcurl reads a C string: an embedded NUL would hide the rest from it.
    if (text.find('\0') != std::string_view::npos) return nullptr;
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    // No flags are given, so libcurl does not guess a scheme, and a bare host name without one is
    // refused.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) return nullptr;
    return url;
}

}  // namespace

// https is accepted for every host, http for loopback hosts only; any other scheme fails even on
// loopback. A text that cannot be parsed or has no host is not usable.
bool is_usable_url(std::string_view text) {
    const auto url = curl_reading(text);
    if (!url) return false;
    const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    const auto host = url_part(url.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return false;
    if (iequals(*scheme, "https")) return true;
    return iequals(*scheme, "http") && is_loopback_host(*host);
}

namespace {

// Whether a request to the URL must bypass every proxy: its host, as libcurl reads
// it, is a loopback host.
bool goes_direct(std::string_view text) {
    const auto url = curl_reading(text);
    // send() has already refused unreadable URLs when it asks this, so false here does not let one
    // through to a proxy.
    if (!url) return false;
    const auto host = url_part(url.get(), CURLUPART_HOST);
    return host && is_loopback_host(*host);
}

}  // namespace

// The host alone, without port, in lower case so that results can be compared directly:
// API.Example with port 8443 gives "api.example". An IPv6 host keeps its brackets.
std::optional<std::string> url_host(std::string_view text) {
    const auto url = curl_reading(text);
    if (!url) return std::nullopt;
    auto host = url_part(url.get(), CURLUPART_HOST);
    if (!host || host->empty()) return std::nullopt;
    std::transform(host->begin(), host->end(), host->begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return host;
}

// The views point to string literals and so stay valid for the whole run.
std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        // Codes without an entry, such as 299 or 599, give an empty text, which status_text()
        // checks for.
        default: return {};
    }
}

// 404 becomes "404 Not Found"; 299, which has no phrase, becomes plain "299" without a trailing
// space.
std::string status_text(int status) {
    const auto phrase = reason_phrase(status);
    return phrase.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, phrase);
}

Client::Client(ClientOptions options, std::unique_ptr<Handle> handle)
    : options_(options), handle_(std::move(handle)) {}
// The moves and the destructor are defaulted here because destroying the unique_ptr needs the
// complete Handle type. A moved-from Client has no handle left and must not send.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

// Only sets up the handle; no connection is made until send().
std::expected<Client, HttpError> Client::create(const ClientOptions& options) {
    global_init();
    auto handle = std::make_unique<Handle>();
    handle->curl.reset(curl_easy_init());
    if (!handle->curl) {
        return std::unexpected(HttpError{HttpError::Kind::Setup, "cannot initialise the HTTP library"});
    }
    return Client(options, std::move(handle));
}

std::expected<Response, HttpError> Client::send(const Request& request) {
    // Comes before the handle is touched, so a refused URL leads to no network activity.
    if (!is_usable_url(request.url)) {
        return std::unexpected(HttpError{
            HttpError::Kind::Setup, "cannot set up the request: the URL must be https, or http to a loopback host"});
    }
    CURL* curl = handle_->curl.get();
    // Keeps the connection cache, forgets every option of the previous request.
    curl_easy_reset(curl);

    // libcurl gets raw pointers to this object and to the header list. Both live until send()
    // returns, and the reset at the next send drops the old pointers before anything runs.
    Transfer transfer;
    transfer.max_body = options_.max_body;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    // The search set is given with its length of 3, since as a plain C string it would stop before
    // the NUL it has to find.
    for (const auto& h : request.headers) {
        // A line break would end the header and start another one of the sender's making.
        if (h.name.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
            h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            return std::unexpected(
                HttpError{HttpError::Kind::Setup, "cannot set up the request: a header holds a line break or NUL"});
        }
        // In libcurl's notation "Name;" sends a header with an empty value, while "Name:" would
        // remove that header instead.
        const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        // Returns the head of the list, which is the old pointer once the list is not empty.
        // Ownership is therefore released before reset(), which would otherwise free the list just
        // extended. On failure the old list is still owned and gets freed.
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr) return std::unexpected(setup_error(CURLE_OUT_OF_MEMORY));
        (void)headers.release();
        headers.reset(grown);
    }
    // Without this, libcurl waits for a "100 Continue" before sending a large body.
    if (curl_slist* grown = curl_slist_append(headers.get(), "Expect:")) {
        (void)headers.release();
        headers.reset(grown);
    }

    CURLcode set = CURLE_OK;
    // The first failure sticks and later options are skipped, so a single check after the last
    // option is enough. curl_easy_setopt is variadic, so each value must already have the type
    // libcurl expects, hence 0L and the casts.
    const auto opt = [&](CURLoption option, auto value) {
        if (set == CURLE_OK) set = curl_easy_setopt(curl, option, value);
    };
    opt(CURLOPT_URL, request.url.c_str());
    opt(CURLOPT_PROTOCOLS_STR, "http,https");
    // Plain http is allowed to a loopback host only because it stays on this host; a
    // proxy from the environment would carry it, token and body, off the host. The
    // empty proxy overrides http_proxy, HTTPS_PROXY and ALL_PROXY alike.
    if (goes_direct(request.url)) opt(CURLOPT_PROXY, "");
    // A redirect is handed to the caller as an ordinary 3xx answer, so headers such as tokens are
    // not carried on to another address.
    opt(CURLOPT_FOLLOWLOCATION, 0L);
    opt(CURLOPT_MAXREDIRS, 0L);
    // The certificate must chain to a trusted issuer, and the value 2 on the next line also
    // requires it to match the host name.
    opt(CURLOPT_SSL_VERIFYPEER, 1L);
    opt(CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for its time-outs, which would disturb a program with
    // several threads.
    opt(CURLOPT_NOSIGNAL, 1L);
    opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    // A request's own time-out replaces the client's. It is raised to at least 1 ms because
    // libcurl reads 0 as no limit.
    const std::chrono::milliseconds limit =
        request.timeout ? std::max(*request.timeout, std::chrono::milliseconds(1)) : options_.request_timeout;
    opt(CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    opt(CURLOPT_HTTPHEADER, headers.get());
    opt(CURLOPT_WRITEFUNCTION, &on_body);
    opt(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    opt(CURLOPT_HEADERFUNCTION, &on_header);
    opt(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    transfer.request = &request;
    // A body source takes precedence over request.body. The size of -1 means unknown length, and
    // with no POSTFIELDS set libcurl pulls the data through on_read.
    if (request.body_source) {
        opt(CURLOPT_POST, 1L);
        opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
        opt(CURLOPT_READFUNCTION, &on_read);
        opt(CURLOPT_READDATA, static_cast<void*>(&transfer));
    } else if (request.method == "POST" || !request.body.empty()) {
        // The explicit size lets the body hold NUL bytes, and a POST with an empty body goes out
        // with length 0. libcurl does not copy the data, so the request must outlive the transfer.
        opt(CURLOPT_POST, 1L);
        opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        opt(CURLOPT_POSTFIELDS, request.body.data());
    }
    // Replaces only the method word: a PUT with a body is still sent by the POST machinery set up
    // above.
    if (request.method != "GET" && request.method != "POST") opt(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (set != CURLE_OK) return std::unexpected(setup_error(set));

    CURLcode done = CURLE_OK;
    if (request.cancel) {
        const auto performed = perform_cancellable(curl, request.cancel);
        // A cancelled request is always an error, even if a status or part of the body had already
        // arrived.
        if (!performed) return std::unexpected(cancelled_error());
        done = *performed;
    } else {
        done = curl_easy_perform(curl);
    }
    // Stays 0 when no answer arrived, and the checks below use that to tell a failed request from
    // an answer with a damaged body.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Tested before the libcurl code, which would only say that a callback aborted. If the server
    // answered before the source failed, that answer is returned instead.
    if (transfer.source_error && status == 0) {
        return std::unexpected(HttpError{HttpError::Kind::Transport, *transfer.source_error});
    }
    if (done != CURLE_OK && status == 0) {
        // The last field marks a time-out, so callers can tell it from other transport failures
        // without reading the message.
        return std::unexpected(
            HttpError{HttpError::Kind::Transport, curl_easy_strerror(done), done == CURLE_OPERATION_TIMEDOUT});
    }
    Response response;
    response.status = static_cast<int>(status);
    response.headers = std::move(transfer.headers);
    // From here on a status has arrived, so body trouble goes into response.body and the caller
    // still gets status and headers. The size check comes first because on_body's refusal also
    // makes libcurl report a write error: 5000 bytes against a limit of 4096 must read as
    // TooLarge, not Read.
    if (transfer.too_large) {
        response.body = std::unexpected(
            BodyError{BodyError::Kind::TooLarge, fmt::format("body exceeds {} bytes", options_.max_body)});
    } else if (done != CURLE_OK) {
        response.body = std::unexpected(BodyError{BodyError::Kind::Read, curl_easy_strerror(done)});
    } else {
        response.body = std::move(transfer.body);
    }
    return response;
}

}  // namespace http
