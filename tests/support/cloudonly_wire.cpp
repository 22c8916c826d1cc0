/*
 * Plays the server side of a binary protocol for tests: it builds response frames, decodes the
 * submissions a client sends, and runs a server that refuses early. Each response builder collects
 * its payload with the little-endian writers and passes it to framed(), which adds the 12-byte
 * header. decode_submission() goes the other way: it checks that header, decompresses the payload
 * with the shared dictionary and splits the result into scan id and files. EarlyAnswerServer works
 * apart from the frames and serves plain HTTP from its own thread.
 */
#include "support/cloudonly_wire.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zdict.h>
#include <zstd.h>

#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace support::cloudonly_wire {

namespace {

void u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
// Low byte first, whatever the host's byte order: 0x1234 is written as 34 12.
void u16(std::string& out, std::uint16_t v) {
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The header is the four-letter mark, version, type, two bytes of flags and the payload length,
// which leaves out the header itself. A six-byte payload gives the length bytes 06 00 00 00 and an
// 18-byte frame.
std::string framed(std::uint8_t type, const std::string& payload) {
    std::string out = "ZVTR";
    u8(out, 1);
    u8(out, type);
    u16(out, 0);
    u32(out, static_cast<std::uint32_t>(payload.size()));
    return out + payload;
}

// Starts at the highest byte and shifts down to the lowest. The cast to an unsigned byte matters:
// a signed 0xFF would become -1 and set every higher bit. The caller makes sure that four bytes
// follow at.
std::uint32_t read32(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

}  // namespace

std::string submit_resp(const Id& job_id, std::uint32_t accepted,
                        const std::vector<std::pair<std::uint32_t, std::uint8_t>>& rejected,
                        std::uint32_t poll_after_ms) {
    std::string p(job_id.begin(), job_id.end());
    u32(p, accepted);
    // The count comes before its rows, as each row is a bare five bytes with no end mark. With one
    // rejected file, 4 + 4 + 5 + 4 = 17 bytes follow the id.
    u32(p, static_cast<std::uint32_t>(rejected.size()));
    for (const auto& [index, reason] : rejected) {
        u32(p, index);
        u8(p, reason);
    }
    u32(p, poll_after_ms);
    return framed(2, p);
}

std::string poll_resp(std::uint8_t state,
                      const std::vector<std::tuple<std::uint32_t, std::uint8_t, std::string>>& verdicts) {
    std::string p;
    u8(p, state);
    u32(p, static_cast<std::uint32_t>(verdicts.size()));
    for (const auto& [index, verdict, cls] : verdicts) {
        u32(p, index);
        u8(p, verdict);
        // The length field has 16 bits, so a class name must stay below 65536 bytes or the rows
        // after it shift. A row with the class abc takes 4 + 1 + 2 + 3 = 10 bytes.
        u16(p, static_cast<std::uint16_t>(cls.size()));
        p += cls;
    }
    return framed(3, p);
}

std::string error_frame(std::uint16_t code, std::string_view msg) {
    std::string p;
    u16(p, code);
    u16(p, static_cast<std::uint16_t>(msg.size()));
    p += msg;
    return framed(5, p);
}

std::string cancel_resp(std::uint32_t jobs, std::uint32_t files) {
    std::string p;
    u32(p, jobs);
    u32(p, files);
    return framed(10, p);
}

FakeHttpAnswer answer(std::string body, int status) {
    FakeHttpAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.content_type = "application/octet-stream";
    return a;
}

std::expected<Submission, std::string> decode_submission(std::string_view body, std::string_view dict) {
    // The size test comes first, since the reads of bytes 4 to 11 below rely on it.
    if (body.size() < 12 || body.substr(0, 4) != "ZVTR" || body[4] != 1) return std::unexpected("bad header");
    Submission out;
    out.msg_type = static_cast<std::uint8_t>(body[5]);
    out.flags = static_cast<std::uint16_t>(static_cast<std::uint8_t>(body[6]) | (static_cast<std::uint8_t>(body[7]) << 8));
    const std::uint32_t len = read32(body, 8);
    const std::string_view payload = body.substr(12);
    // Type 8 knows its length in advance and must match it exactly. Type 11 is streamed, so all
    // bits set stand in place of a length.
    if (out.msg_type == 8) {
        if (len != payload.size()) return std::unexpected("payload_len does not match");
    } else if (out.msg_type == 11) {
        if (len != 0xFFFFFFFFu) return std::unexpected("streamed frame announces a length");
    } else {
        return std::unexpected(fmt::format("unexpected type {}", out.msg_type));
    }
    // Bit 0 of the flags marks a compressed payload; the other bits are returned to the test
    // unjudged.
    if ((out.flags & 1) == 0) return std::unexpected("not compressed");
    // Owned by a smart pointer because the error returns below leave from many places.
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    ZSTD_DCtx_loadDictionary(dctx.get(), dict.data(), dict.size());
    std::vector<std::uint8_t> chunk(ZSTD_DStreamOutSize());
    ZSTD_inBuffer in{payload.data(), payload.size(), 0};
    // Starts non-zero so that an empty payload, which skips the first loop, still ends as an
    // incomplete frame.
    std::size_t last = 1;
    while (in.pos < in.size) {
        ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
        last = ZSTD_decompressStream(dctx.get(), &o, &in);
        if (ZSTD_isError(last)) return std::unexpected(std::string(ZSTD_getErrorName(last)));
        out.inner.insert(out.inner.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(o.pos));
        // Zero means that the frame is complete, so input left over at this point is a second
        // frame or stray bytes.
        if (last == 0 && in.pos < in.size) return std::unexpected("bytes after the zstd frame");
    }
    // The input can be used up while output is still waiting, because a chunk came out full. A
    // chunk that is not filled means nothing more will come, so the loop stops even if the frame
    // never finished.
    while (last != 0) {  // flush what is still buffered
        ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
        last = ZSTD_decompressStream(dctx.get(), &o, &in);
        if (ZSTD_isError(last)) return std::unexpected(std::string(ZSTD_getErrorName(last)));
        out.inner.insert(out.inner.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(o.pos));
        if (o.pos < o.size) break;
    }
    if (last != 0) return std::unexpected("zstd frame incomplete");
    // The first 16 decompressed bytes are the scan id, and the file records start right after it.
    if (out.inner.size() < 16) return std::unexpected("no scan id");
    std::copy(out.inner.begin(), out.inner.begin() + 16, out.scan_id.begin());
    auto files = cloudonly::protocol::SubmitReq::decode_inner(std::span(out.inner).subspan(16));
    if (!files) return std::unexpected(files.error().to_string());
    out.files = std::move(*files);
    return out;
}

std::string trained_dictionary() {
    std::string samples;
    std::vector<size_t> sizes;
    // The trainer takes one joined text plus the sizes in the same order, so both grow together.
    // The samples share their wording and differ in numbers: for i = 25 they hold helper_2, x175
    // and 325.
    for (int i = 0; i < 600; ++i) {
        auto sample = fmt::format("<?php // module {}\nfunction helper_{}($a) {{ return str_replace('x{}', $a, '{}'); }}\n",
                                  i, i % 23, i * 7, i * 13);
        samples += sample;
        sizes.push_back(sample.size());
    }
    // 8192 is only the room offered; the dictionary is cut to the size really made.
    std::string dict(8192, '\0');
    const std::size_t made =
        ZDICT_trainFromBuffer(dict.data(), dict.size(), samples.data(), sizes.data(), static_cast<unsigned>(sizes.size()));
    if (ZDICT_isError(made)) {
        ADD_FAILURE() << "cannot train a dictionary: " << ZDICT_getErrorName(made);
        return {};
    }
    dict.resize(made);
    return dict;
}

// Consecutive bytes that wrap after 255: a first byte of 254 gives 254, 255, 0, 1 and so on.
// Different first bytes give different ids.
Id make_id(std::uint8_t first) {
    Id id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(first + i);
    return id;
}

}  // namespace support::cloudonly_wire

namespace support {

EarlyAnswerServer::EarlyAnswerServer(int status) : status_(status) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port lets the system pick a free one, which getsockname reads back for url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 4) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ADD_FAILURE() << "the early-answer server cannot listen";
        // No thread is started here, which the destructor allows for with joinable().
        return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
        while (!stopping_.load()) {
            pollfd p{listen_fd_, POLLIN, 0};
            // accept4 alone could block for good; the 50 ms limit lets the loop notice stopping_.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Read up to the end of the headers, then answer without reading the body.
            std::string seen;
            char buf[4096];
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // The whole text is searched after each read, as the blank line may arrive split over
            // two. The five-second limit keeps a silent client from holding the thread.
            while (seen.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
                pollfd r{fd, POLLIN, 0};
                if (::poll(&r, 1, 50) <= 0) continue;
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                seen.append(buf, static_cast<std::size_t>(n));
            }
            // A zero Content-Length makes the answer complete at the blank line, while the client
            // may still be sending its body.
            const std::string reply =
                fmt::format("HTTP/1.1 {} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status_);
            (void)!::write(fd, reply.data(), reply.size());
            // Set before the pause below, so a test can see it while the connection is still open.
            answered_.store(true);
            ::shutdown(fd, SHUT_WR);
            // Linger briefly so the client reads the answer, then drop the connection
            // with the body unread.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ::close(fd);
        }
    });
}

// The order matters: the thread uses the listening socket until it is joined, so the descriptor is
// closed last. An idle thread stops within about 50 ms, one serving a client when it is done.
EarlyAnswerServer::~EarlyAnswerServer() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string EarlyAnswerServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

}  // namespace support
