#pragma once
// Test side of the cloud-only service: the answer frames a service sends, written byte
// by byte here (not with the scanner's encoders), the decoding of a submission body as
// the scanner sends it (buffered type 8 or streamed type 11, zstd with the shared
// dictionary), and a dictionary to share.
//
//   support::FakeHttpServer server([&](const support::FakeHttpRequest& r) {
//       auto sent = support::cloudonly_wire::decode_submission(r.body, dict);
//       return support::cloudonly_wire::answer(support::cloudonly_wire::submit_resp(job, 2, {}, 0));
//   });
//
// EarlyAnswerServer answers the first request with a fixed status as soon as its
// headers arrived, without reading the body, and closes the connection.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "cloud/cloudonly/protocol.hpp"
#include "support/fake_http_server.hpp"

namespace support::cloudonly_wire {

using Id = std::array<std::uint8_t, 16>;

std::string submit_resp(const Id& job_id, std::uint32_t accepted,
                        const std::vector<std::pair<std::uint32_t, std::uint8_t>>& rejected, std::uint32_t poll_after_ms);
std::string poll_resp(std::uint8_t state, const std::vector<std::tuple<std::uint32_t, std::uint8_t, std::string>>& verdicts);
std::string error_frame(std::uint16_t code, std::string_view msg);
std::string cancel_resp(std::uint32_t jobs, std::uint32_t files);

// An octet-stream answer with that body.
FakeHttpAnswer answer(std::string body, int status = 200);

struct Submission {
    std::uint8_t msg_type = 0;
    std::uint16_t flags = 0;
    Id scan_id{};
    std::vector<cloudonly::protocol::SubmitFile> files;
    std::vector<std::uint8_t> inner;  // the decompressed type-8 payload
};

// A type-8 (flags 1) or type-11 body, decompressed with `dict`; the error text otherwise.
std::expected<Submission, std::string> decode_submission(std::string_view body, std::string_view dict);

// A zstd dictionary with its header, trained on made-up PHP samples.
std::string trained_dictionary();

// 16 bytes counting up from `first`.
Id make_id(std::uint8_t first);

}  // namespace support::cloudonly_wire

namespace support {

class EarlyAnswerServer {
public:
    explicit EarlyAnswerServer(int status);
    ~EarlyAnswerServer();
    EarlyAnswerServer(const EarlyAnswerServer&) = delete;
    EarlyAnswerServer& operator=(const EarlyAnswerServer&) = delete;

    std::string url() const;
    bool answered() const { return answered_.load(); }

private:
    int listen_fd_ = -1;
    int port_ = 0;
    int status_ = 500;
    std::atomic<bool> answered_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace support
