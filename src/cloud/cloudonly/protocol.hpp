#pragma once
// cloudonly::protocol: the binary frames exchanged with the cloud-only scan service
// and the CIS batch endpoint. A frame is a 12-byte header ("ZVTR", version 1, type,
// flags, payload length; little-endian) and a payload laid out by the type.
//
//   auto body = frame(MSG_SCAN_SUBMIT, FLAG_COMPRESSED, compress(encode_scan_submit_inner_borrowed(id, views)));
//   auto message = decode_frame(answer);   // Message or ProtocolError
//
// The decoder checks every length, count, limit and enumeration value against the
// bytes present before it reserves anything, so a forged count cannot make it
// allocate more than the input could fill. The encoders check nothing: callers keep
// paths, counts and lengths within the limits below. No state, no I/O, no
// compression here.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cloudonly::protocol {

inline constexpr std::array<std::uint8_t, 4> MAGIC = {'Z', 'V', 'T', 'R'};
inline constexpr std::uint8_t VERSION = 1;
inline constexpr std::size_t HEADER_LEN = 12;
inline constexpr std::uint16_t FLAG_COMPRESSED = 1;
// payload_len of a streamed submission: the length is not announced.
inline constexpr std::uint32_t UNANNOUNCED_LEN = 0xFFFF'FFFF;

inline constexpr std::uint8_t MSG_SUBMIT = 1;
inline constexpr std::uint8_t MSG_SUBMIT_RESP = 2;
inline constexpr std::uint8_t MSG_POLL_RESP = 3;
inline constexpr std::uint8_t MSG_ERROR = 5;
inline constexpr std::uint8_t MSG_SCAN_SUBMIT = 8;
inline constexpr std::uint8_t MSG_CANCEL = 9;
inline constexpr std::uint8_t MSG_CANCEL_RESP = 10;
inline constexpr std::uint8_t MSG_SCAN_SUBMIT_STREAM = 11;

inline constexpr std::uint32_t MAX_FILE_COUNT = 65'536;
inline constexpr std::size_t MAX_PATH_LEN = 4096;
inline constexpr std::size_t FILE_RECORD_MIN = 46;  // path_len + sha256 + size + content_len
inline constexpr std::uint32_t MAX_REJECTED = 65'536;
inline constexpr std::uint32_t MAX_VERDICTS = 1'000'000;
inline constexpr std::size_t MAX_CLASS_LEN = 4096;
inline constexpr std::size_t MAX_MSG_LEN = 4096;

// The service's judgement of one uploaded file; the numbers are the wire values.
enum class Verdict : std::uint8_t {
    CleanHash = 0,
    White = 1,
    Black = 2,
    Injection = 3,
    Unscannable = 4,
    Suspicious = 5,
    ExtendedSuspicious = 6,
};
enum class JobState : std::uint8_t { Pending = 0, Partial = 1, Complete = 2, Failed = 3, UnknownJob = 4 };
enum class ErrorCode : std::uint16_t { VersionMismatch = 1, Auth = 2, DictMismatch = 3, Overload = 4, Internal = 5 };
enum class CancelTarget : std::uint8_t { Job = 1, Scan = 2 };
enum class RejectReason : std::uint8_t { TooLarge = 1, Quota = 2, Malformed = 3 };

// The variant names ("CleanHash", "Pending", ...).
constexpr std::string_view to_string(Verdict verdict) {
    switch (verdict) {
        case Verdict::CleanHash: return "CleanHash";
        case Verdict::White: return "White";
        case Verdict::Black: return "Black";
        case Verdict::Injection: return "Injection";
        case Verdict::Unscannable: return "Unscannable";
        case Verdict::Suspicious: return "Suspicious";
        case Verdict::ExtendedSuspicious: return "ExtendedSuspicious";
    }
    return "Unknown";
}
std::string_view to_string(JobState state);
std::string_view to_string(ErrorCode code);
std::string_view to_string(CancelTarget target);
std::string_view to_string(RejectReason reason);

struct SubmitFile {
    std::string path;
    std::array<std::uint8_t, 32> sha256{};
    std::uint64_t size = 0;
    std::vector<std::uint8_t> content;
    bool operator==(const SubmitFile&) const = default;
};

// A file as the encoders read it; everything it refers to must outlive the call.
struct FileView {
    std::string_view path;  // UTF-8, at most MAX_PATH_LEN bytes
    const std::array<std::uint8_t, 32>* sha256 = nullptr;
    std::span<const std::uint8_t> content;
    std::uint64_t size = 0;
};

struct ProtocolError;

struct SubmitReq {
    std::vector<SubmitFile> files;
    // The uncompressed type-1 payload (also the part of type 8 after the scan id).
    static std::expected<std::vector<SubmitFile>, ProtocolError> decode_inner(std::span<const std::uint8_t> payload);
    bool operator==(const SubmitReq&) const = default;
};
struct Rejected {
    std::uint32_t index = 0;
    RejectReason reason = RejectReason::TooLarge;
    bool operator==(const Rejected&) const = default;
};
struct SubmitResp {
    std::array<std::uint8_t, 16> job_id{};
    std::uint32_t accepted_count = 0;
    std::vector<Rejected> rejected;
    std::uint32_t poll_after_ms = 0;
    bool operator==(const SubmitResp&) const = default;
};
struct FileVerdict {
    std::uint32_t index = 0;
    Verdict verdict = Verdict::CleanHash;
    std::string class_name;
    bool operator==(const FileVerdict&) const = default;
};
struct PollResp {
    JobState state = JobState::Pending;
    std::vector<FileVerdict> verdicts;
    bool operator==(const PollResp&) const = default;
};
struct ErrorFrame {
    ErrorCode code = ErrorCode::Internal;
    std::string msg;
    bool operator==(const ErrorFrame&) const = default;
};
struct ScanSubmitReq {
    std::array<std::uint8_t, 16> scan_id{};
    std::vector<SubmitFile> files;
    bool operator==(const ScanSubmitReq&) const = default;
};
struct CancelReq {
    CancelTarget target = CancelTarget::Scan;
    std::array<std::uint8_t, 16> id{};
    bool operator==(const CancelReq&) const = default;
};
struct CancelResp {
    std::uint32_t cancelled_jobs = 0;
    std::uint32_t cancelled_files = 0;
    bool operator==(const CancelResp&) const = default;
};
// The raw payload of a compressed type-1 or type-8 frame (scan id inside for type 8).
struct SubmitReqCompressed {
    std::vector<std::uint8_t> payload;
    bool operator==(const SubmitReqCompressed&) const = default;
};
struct ScanSubmitReqCompressed {
    std::vector<std::uint8_t> payload;
    bool operator==(const ScanSubmitReqCompressed&) const = default;
};

using Message = std::variant<SubmitReq, SubmitReqCompressed, SubmitResp, PollResp, ErrorFrame, ScanSubmitReq,
                             ScanSubmitReqCompressed, CancelReq, CancelResp>;

namespace error {
struct BadMagic {
    std::array<std::uint8_t, 4> got{};
    bool operator==(const BadMagic&) const = default;
};
struct VersionUnsupported {
    std::uint8_t version = 0;
    bool operator==(const VersionUnsupported&) const = default;
};
struct UnknownMsgType {
    std::uint8_t msg_type = 0;
    bool operator==(const UnknownMsgType&) const = default;
};
struct Truncated {
    std::string_view field;
    std::uint64_t need = 0;
    std::uint64_t have = 0;
    bool operator==(const Truncated&) const = default;
};
struct PayloadLenMismatch {
    std::uint64_t declared = 0;
    std::uint64_t actual = 0;
    bool operator==(const PayloadLenMismatch&) const = default;
};
struct TrailingBytes {
    std::string_view field;
    std::uint64_t count = 0;
    bool operator==(const TrailingBytes&) const = default;
};
struct InvalidUtf8 {
    std::string_view field;
    bool operator==(const InvalidUtf8&) const = default;
};
struct LimitExceeded {
    std::string_view field;
    std::uint64_t value = 0;
    std::uint64_t max = 0;
    bool operator==(const LimitExceeded&) const = default;
};
struct InvalidEnum {
    std::string_view field;
    std::uint8_t value = 0;
    bool operator==(const InvalidEnum&) const = default;
};
struct InvalidErrorCode {
    std::uint16_t code = 0;
    bool operator==(const InvalidErrorCode&) const = default;
};
}  // namespace error

struct ProtocolError {
    std::variant<error::BadMagic, error::VersionUnsupported, error::UnknownMsgType, error::Truncated,
                 error::PayloadLenMismatch, error::TrailingBytes, error::InvalidUtf8, error::LimitExceeded,
                 error::InvalidEnum, error::InvalidErrorCode>
        kind;
    bool operator==(const ProtocolError&) const = default;

    // "truncated while reading job_id: need 16 bytes, 0 available", ...
    std::string to_string() const;
};

template <typename T>
using Decoded = std::expected<T, ProtocolError>;

// A read position over a byte slice; a short read answers Truncated and does not move.
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::size_t left() const { return bytes_.size() - pos_; }
    Decoded<std::uint8_t> u8(std::string_view field);
    Decoded<std::uint16_t> u16(std::string_view field);
    Decoded<std::uint32_t> u32(std::string_view field);
    Decoded<std::uint64_t> u64(std::string_view field);
    Decoded<std::span<const std::uint8_t>> bytes(std::string_view field, std::size_t n);

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// A new buffer: header (magic, version 1, the type, flags, the payload length) and a
// copy of the payload.
std::vector<std::uint8_t> frame(std::uint8_t msg_type, std::uint16_t flags, std::span<const std::uint8_t> payload);
// The 12 header bytes alone, with the given payload_len.
std::array<std::uint8_t, HEADER_LEN> header_bytes(std::uint8_t msg_type, std::uint16_t flags,
                                                  std::uint32_t payload_len);

// The uncompressed type-1 payload: file count, then the records in list order.
std::vector<std::uint8_t> encode_submit_inner_borrowed(std::span<const FileView> files);
// The scan id followed by the type-1 payload: the uncompressed type-8 payload.
std::vector<std::uint8_t> encode_scan_submit_inner_borrowed(const std::array<std::uint8_t, 16>& scan_id,
                                                            std::span<const FileView> files);
// The payload of a cancellation (type 9).
std::vector<std::uint8_t> encode_cancel(CancelTarget target, const std::array<std::uint8_t, 16>& id);

// A sink that takes the whole buffer or fails with a text.
using ByteSink = std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)>;
// One file record in five writes; the first failing write ends it with its error.
std::expected<void, std::string> write_submit_file_record(const ByteSink& sink, const FileView& file);

// The header's type, flags and payload, checked against the buffer's length.
struct Header {
    std::uint8_t msg_type = 0;
    std::uint16_t flags = 0;
    std::span<const std::uint8_t> payload;
};
Decoded<Header> decode_header(std::span<const std::uint8_t> bytes);
// Decodes one whole frame, nothing more and nothing less.
Decoded<Message> decode_frame(std::span<const std::uint8_t> bytes);

Decoded<SubmitResp> decode_submit_resp(std::span<const std::uint8_t> payload);
Decoded<PollResp> decode_poll_resp(std::span<const std::uint8_t> payload);
Decoded<ErrorFrame> decode_error(std::span<const std::uint8_t> payload);

}  // namespace cloudonly::protocol
