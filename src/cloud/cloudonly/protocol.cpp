/*
 * Turns submissions and cancellations into wire bytes and turns received bytes back into typed
 * messages or a precise ProtocolError. Encoding measures the exact size first, allocates once,
 * then writes through a pointer that each put_ helper moves forward, so the size functions and the
 * writers must agree byte for byte. Decoding runs from decode_frame through decode_header to one
 * decoder per message type, where fixed fields are read by offset and repeated records through a
 * Cursor. Each step returns the first error it meets, and no partly decoded message reaches the
 * caller.
 */
#include "cloud/cloudonly/protocol.hpp"

#include <cstring>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace cloudonly::protocol {

namespace {

// Merges several lambdas into one callable by inheriting from each of them and exposing all their
// call operators, so that std::visit picks the lambda by the type of the error it holds.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 16).
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Wraps one of the error structs in a ProtocolError inside std::unexpected, which converts to
// Decoded of whatever type the calling function returns.
std::unexpected<ProtocolError> fail(auto kind) { return std::unexpected(ProtocolError{kind}); }

// A view over the same bytes, neither copied nor checked: it is valid only as long as the buffer,
// and the decoders test it for UTF-8 before they keep it as a string.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Writes the low byte first by shifting, so the result does not depend on the host's byte order:
// 0x1234 becomes 34 12. The pointer is taken by reference and ends just past the value; there is
// no bounds check, so the buffer must already be large enough.
void put_u16(std::uint8_t*& out, std::uint16_t v) {
    for (int i = 0; i < 2; ++i) *out++ = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u32(std::uint8_t*& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) *out++ = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t*& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) *out++ = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_bytes(std::uint8_t*& out, const void* data, std::size_t n) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n != 0) std::memcpy(out, data, n);
    out += n;
}

// FILE_RECORD_MIN covers the fixed fields, so a 5-byte path with 10 bytes of content takes 46 + 5
// + 10 = 61 bytes. This must stay equal to what put_record writes, because buffers are sized from
// it.
std::size_t record_len(const FileView& f) { return FILE_RECORD_MIN + f.path.size() + f.content.size(); }

// The field order is the one SubmitReq::decode_inner reads back, and write_submit_file_record
// emits the same layout, so a change here has to be made in all three. sha256 must not be null.
// The narrowing casts rely on the caller's limits: a path of 65,536 bytes would be announced as
// length 0.
void put_record(std::uint8_t*& out, const FileView& f) {
    put_u16(out, static_cast<std::uint16_t>(f.path.size()));
    put_bytes(out, f.path.data(), f.path.size());
    put_bytes(out, f.sha256->data(), f.sha256->size());
    put_u64(out, f.size);
    put_u32(out, static_cast<std::uint32_t>(f.content.size()));
    put_bytes(out, f.content.data(), f.content.size());
}

std::size_t submit_inner_len(std::span<const FileView> files) {
    // The four bytes are the file count that put_submit_inner writes ahead of the records.
    std::size_t len = 4;
    for (const auto& f : files) len += record_len(f);
    return len;
}

void put_submit_inner(std::uint8_t*& out, std::span<const FileView> files) {
    put_u32(out, static_cast<std::uint32_t>(files.size()));
    for (const auto& f : files) put_record(out, f);
}

// Gate for decode_header: the numbers 4, 6 and 7 are refused along with everything above 11. A new
// message type needs an entry here as well as a case in decode_frame.
bool is_known_type(std::uint8_t t) {
    switch (t) {
        case MSG_SUBMIT:
        case MSG_SUBMIT_RESP:
        case MSG_POLL_RESP:
        case MSG_ERROR:
        case MSG_SCAN_SUBMIT:
        case MSG_CANCEL:
        case MSG_CANCEL_RESP:
        case MSG_SCAN_SUBMIT_STREAM: return true;
        default: return false;
    }
}

// Reads four little-endian bytes without a bounds check, so the caller must have made sure that at
// + 4 bytes are present. It starts at the highest byte and shifts down: 2C 01 00 00 gives 0, 0, 1
// and then 0x12C, which is 300.
std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
}

}  // namespace

std::string_view to_string(JobState state) {
    switch (state) {
        case JobState::Pending: return "Pending";
        case JobState::Partial: return "Partial";
        case JobState::Complete: return "Complete";
        case JobState::Failed: return "Failed";
        case JobState::UnknownJob: return "UnknownJob";
    }
    // Reached only by a value outside the enumeration, and distinct from the regular state
    // UnknownJob. With no default case in the switch, compilers can warn when a new state is left
    // out.
    return "Unknown";
}

std::string_view to_string(ErrorCode code) {
    switch (code) {
        case ErrorCode::VersionMismatch: return "VersionMismatch";
        case ErrorCode::Auth: return "Auth";
        case ErrorCode::DictMismatch: return "DictMismatch";
        case ErrorCode::Overload: return "Overload";
        case ErrorCode::Internal: return "Internal";
    }
    return "Unknown";
}

std::string_view to_string(CancelTarget target) {
    switch (target) {
        case CancelTarget::Job: return "Job";
        case CancelTarget::Scan: return "Scan";
    }
    return "Unknown";
}

std::string_view to_string(RejectReason reason) {
    switch (reason) {
        case RejectReason::TooLarge: return "TooLarge";
        case RejectReason::Quota: return "Quota";
        case RejectReason::Malformed: return "Malformed";
    }
    return "Unknown";
}

std::string ProtocolError::to_string() const {
    // std::visit needs a handler for every alternative of kind, so adding an error struct to the
    // variant without a lambda here does not compile.
    return std::visit(
        Overloaded{
            [](const error::BadMagic& e) {
                return fmt::format("bad magic: expected ZVTR, got [{:02x}, {:02x}, {:02x}, {:02x}]", e.got[0], e.got[1],
                                   e.got[2], e.got[3]);
            },
            [](const error::VersionUnsupported& e) { return fmt::format("unsupported protocol version {}", e.version); },
            [](const error::UnknownMsgType& e) { return fmt::format("unknown message type {}", e.msg_type); },
            [](const error::Truncated& e) {
                return fmt::format("truncated while reading {}: need {} bytes, {} available", e.field, e.need, e.have);
            },
            [](const error::PayloadLenMismatch& e) {
                return fmt::format("payload_len mismatch: header declares {}, {} bytes available", e.declared, e.actual);
            },
            [](const error::TrailingBytes& e) { return fmt::format("{} trailing byte(s) after {}", e.count, e.field); },
            [](const error::InvalidUtf8& e) { return fmt::format("invalid utf8 in {}", e.field); },
            [](const error::LimitExceeded& e) {
                return fmt::format("{} = {} exceeds limit {}", e.field, e.value, e.max);
            },
            [](const error::InvalidEnum& e) { return fmt::format("invalid value {} for {}", e.value, e.field); },
            [](const error::InvalidErrorCode& e) { return fmt::format("invalid error code {}", e.code); },
        },
        kind);
}

Decoded<std::span<const std::uint8_t>> Cursor::bytes(std::string_view field, std::size_t n) {
    // Comparing against left() rather than adding n to pos_ avoids an overflow for a huge n. Since
    // pos_ moves only after this test, it never passes the end and left() cannot wrap. The
    // returned span points into the input and is not a copy.
    if (left() < n) return fail(error::Truncated{field, n, left()});
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
}

Decoded<std::uint8_t> Cursor::u8(std::string_view field) {
    auto b = bytes(field, 1);
    if (!b) return std::unexpected(b.error());
    return (*b)[0];
}

Decoded<std::uint16_t> Cursor::u16(std::string_view field) {
    auto b = bytes(field, 2);
    if (!b) return std::unexpected(b.error());
    return static_cast<std::uint16_t>((*b)[0] | ((*b)[1] << 8));
}

Decoded<std::uint32_t> Cursor::u32(std::string_view field) {
    auto b = bytes(field, 4);
    if (!b) return std::unexpected(b.error());
    // The Cursor has already secured the four bytes that read_u32 takes unchecked.
    return read_u32(*b, 0);
}

Decoded<std::uint64_t> Cursor::u64(std::string_view field) {
    auto b = bytes(field, 8);
    if (!b) return std::unexpected(b.error());
    // The low half comes first on the wire. The upper half is widened before the shift, because
    // shifting a 32-bit value by 32 is undefined.
    return static_cast<std::uint64_t>(read_u32(*b, 0)) | (static_cast<std::uint64_t>(read_u32(*b, 4)) << 32);
}

// Offsets are magic 0 to 3, version 4, type 5, flags 6 and 7, length 8 to 11. A cancellation with
// 17 payload bytes and no flags gives 5A 56 54 52 01 09 00 00 11 00 00 00. The length is written
// as given and not compared with any payload, which is what lets a caller pass UNANNOUNCED_LEN.
std::array<std::uint8_t, HEADER_LEN> header_bytes(std::uint8_t msg_type, std::uint16_t flags,
                                                  std::uint32_t payload_len) {
    std::array<std::uint8_t, HEADER_LEN> out{};
    std::uint8_t* p = out.data();
    put_bytes(p, MAGIC.data(), MAGIC.size());
    *p++ = VERSION;
    *p++ = msg_type;
    put_u16(p, flags);
    put_u32(p, payload_len);
    return out;
}

std::vector<std::uint8_t> frame(std::uint8_t msg_type, std::uint16_t flags, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out(HEADER_LEN + payload.size());
    // The length field has 32 bits, so the payload size must fit in them for decode_header to
    // accept the frame.
    const auto header = header_bytes(msg_type, flags, static_cast<std::uint32_t>(payload.size()));
    std::memcpy(out.data(), header.data(), header.size());
    if (!payload.empty()) std::memcpy(out.data() + HEADER_LEN, payload.data(), payload.size());
    return out;
}

std::vector<std::uint8_t> encode_submit_inner_borrowed(std::span<const FileView> files) {
    // Sized exactly before writing, so the pointer ends at the end of the buffer. An empty list
    // still yields four zero bytes, which decode_inner accepts as no files.
    std::vector<std::uint8_t> out(submit_inner_len(files));
    std::uint8_t* p = out.data();
    put_submit_inner(p, files);
    return out;
}

// The scan id has no length prefix; decode_frame splits the payload at byte 16 and hands the rest
// to decode_inner.
std::vector<std::uint8_t> encode_scan_submit_inner_borrowed(const std::array<std::uint8_t, 16>& scan_id,
                                                            std::span<const FileView> files) {
    std::vector<std::uint8_t> out(scan_id.size() + submit_inner_len(files));
    std::uint8_t* p = out.data();
    put_bytes(p, scan_id.data(), scan_id.size());
    put_submit_inner(p, files);
    return out;
}

// One target byte and the 16 id bytes make 17, the only payload length decode_frame accepts for a
// cancellation.
std::vector<std::uint8_t> encode_cancel(CancelTarget target, const std::array<std::uint8_t, 16>& id) {
    std::vector<std::uint8_t> out(1 + id.size());
    out[0] = static_cast<std::uint8_t>(target);
    std::memcpy(out.data() + 1, id.data(), id.size());
    return out;
}

// Produces the same bytes as put_record without assembling the record in memory, so large content
// goes to the sink straight from the caller's buffer. The file count is not part of it and has to
// be sent before the first record. After a failure, the sink may already hold the beginning of the
// record.
std::expected<void, std::string> write_submit_file_record(const ByteSink& sink, const FileView& file) {
    std::array<std::uint8_t, 2> path_len{};
    std::uint8_t* p = path_len.data();
    put_u16(p, static_cast<std::uint16_t>(file.path.size()));
    // The size (8 bytes) and the content length (4 bytes) are neighbours on the wire and share one
    // write.
    std::array<std::uint8_t, 12> size_and_len{};
    p = size_and_len.data();
    put_u64(p, file.size);
    put_u32(p, static_cast<std::uint32_t>(file.content.size()));
    // The parts refer to local arrays and to the caller's file, so a sink must not keep a span
    // beyond its call. An empty path or empty content still causes a call, with an empty span.
    const std::span<const std::uint8_t> parts[] = {
        path_len,
        {reinterpret_cast<const std::uint8_t*>(file.path.data()), file.path.size()},
        *file.sha256,
        size_and_len,
        file.content,
    };
    for (const auto& part : parts) {
        if (auto written = sink(part); !written) return written;
    }
    return {};
}

// Goes through the fields in wire order so that the error names the first one that is missing or
// wrong; a wrong version, for instance, is reported even if the rest of the header is absent. The
// returned payload is a view into the given bytes, which must outlive the Header.
Decoded<Header> decode_header(std::span<const std::uint8_t> bytes) {
    const std::size_t len = bytes.size();
    if (len < 4) return fail(error::Truncated{"magic", 4, len});
    if (!std::equal(MAGIC.begin(), MAGIC.end(), bytes.begin())) {
        return fail(error::BadMagic{{bytes[0], bytes[1], bytes[2], bytes[3]}});
    }
    if (len == 4) return fail(error::Truncated{"version", 1, 0});
    if (bytes[4] != VERSION) return fail(error::VersionUnsupported{bytes[4]});
    if (len == 5) return fail(error::Truncated{"msg_type", 1, 0});
    if (!is_known_type(bytes[5])) return fail(error::UnknownMsgType{bytes[5]});
    // Six or seven bytes are present at this point, so 0 or 1 of the two flag bytes are available.
    if (len < 8) return fail(error::Truncated{"flags", 2, len - 6});
    if (len < HEADER_LEN) return fail(error::Truncated{"payload_len", 4, len - 8});
    const std::uint32_t declared = read_u32(bytes, 8);
    // The length must match exactly: a 20-byte buffer has to declare 8. Both a cut-off frame and
    // one followed by further bytes end here.
    if (declared != len - HEADER_LEN) return fail(error::PayloadLenMismatch{declared, len - HEADER_LEN});
    return Header{bytes[5], static_cast<std::uint16_t>(bytes[6] | (bytes[7] << 8)), bytes.subspan(HEADER_LEN)};
}

Decoded<std::vector<SubmitFile>> SubmitReq::decode_inner(std::span<const std::uint8_t> payload) {
    const std::size_t total = payload.size();
    if (total < 4) return fail(error::Truncated{"file_count", 4, total});
    const std::uint32_t count = read_u32(payload, 0);
    if (count > MAX_FILE_COUNT) return fail(error::LimitExceeded{"file_count", count, MAX_FILE_COUNT});
    // Every record takes at least 46 bytes, so a count of 3 needs 138; with 100 payload bytes only
    // 96 follow the count, and the request is refused before the reserve below. The product is
    // computed in 64 bits, and total - 4 cannot wrap after the first check.
    const std::uint64_t need = std::uint64_t{count} * FILE_RECORD_MIN;
    if (need > total - 4) return fail(error::Truncated{"file_count", need, total - 4});
    if (count == 0) {
        if (total == 4) return std::vector<SubmitFile>{};
        return fail(error::TrailingBytes{"SubmitReq", total - 4});
    }
    std::vector<SubmitFile> files;
    files.reserve(count);
    Cursor cur(payload.subspan(4));
    for (std::uint32_t i = 0; i < count; ++i) {
        auto path_len = cur.u16("path_len");
        if (!path_len) return std::unexpected(path_len.error());
        if (*path_len > MAX_PATH_LEN) return fail(error::LimitExceeded{"path_len", *path_len, MAX_PATH_LEN});
        auto path = cur.bytes("path", *path_len);
        if (!path) return std::unexpected(path.error());
        // Checked on the view, before any string is built from it.
        if (!utils::is_valid_utf8(as_text(*path))) return fail(error::InvalidUtf8{"path"});
        auto sha = cur.bytes("sha256", 32);
        if (!sha) return std::unexpected(sha.error());
        auto size = cur.u64("size");
        if (!size) return std::unexpected(size.error());
        auto content_len = cur.u32("content_len");
        if (!content_len) return std::unexpected(content_len.error());
        auto content = cur.bytes("content", *content_len);
        if (!content) return std::unexpected(content.error());
        SubmitFile f;
        f.path.assign(as_text(*path));
        // The Cursor returned exactly 32 bytes, which fills the array completely.
        std::copy(sha->begin(), sha->end(), f.sha256.begin());
        // The size is taken as sent and not compared with content_len, so the two may differ.
        f.size = *size;
        f.content.assign(content->begin(), content->end());
        files.push_back(std::move(f));
    }
    // Bytes left after the announced number of records make the whole request fail, even though
    // each record was readable.
    if (cur.left() != 0) return fail(error::TrailingBytes{"SubmitReq", cur.left()});
    return files;
}

Decoded<SubmitResp> decode_submit_resp(std::span<const std::uint8_t> payload) {
    const std::size_t total = payload.size();
    if (total < 16) return fail(error::Truncated{"job_id", 16, total});
    if (total < 20) return fail(error::Truncated{"accepted_count", 4, total - 16});
    if (total < 24) return fail(error::Truncated{"rejected_count", 4, total - 20});
    SubmitResp resp;
    std::copy(payload.begin(), payload.begin() + 16, resp.job_id.begin());
    resp.accepted_count = read_u32(payload, 16);
    const std::uint32_t rejected = read_u32(payload, 20);
    if (rejected > MAX_REJECTED) return fail(error::LimitExceeded{"rejected_count", rejected, MAX_REJECTED});
    // Room for the rejected list is what remains after the 24 bytes before it and the 4 bytes of
    // poll_after_ms behind it. Below 28 bytes it is set to 0 to keep the unsigned subtraction from
    // wrapping. Two rejections need 2 * 5 = 10 bytes, an index and a reason each, so the payload
    // must have at least 38.
    const std::uint64_t room = total < 28 ? 0 : total - 28;
    const std::uint64_t need = std::uint64_t{rejected} * 5;
    if (need > room) return fail(error::Truncated{"rejected_count", need, room});
    resp.rejected.reserve(rejected);
    Cursor cur(payload.subspan(24));
    for (std::uint32_t i = 0; i < rejected; ++i) {
        auto index = cur.u32("rejected index");
        if (!index) return std::unexpected(index.error());
        auto reason = cur.u8("rejected reason");
        if (!reason) return std::unexpected(reason.error());
        // Keeps the cast below within the RejectReason values 1 to 3; zero is not a reason.
        if (*reason == 0 || *reason > 3) return fail(error::InvalidEnum{"reject reason", *reason});
        resp.rejected.push_back({*index, static_cast<RejectReason>(*reason)});
    }
    // With no rejections, a 24-byte payload passes the room check, since 0 is not above 0, and its
    // missing field is caught here.
    auto poll_after = cur.u32("poll_after_ms");
    if (!poll_after) return std::unexpected(poll_after.error());
    resp.poll_after_ms = *poll_after;
    if (cur.left() != 0) return fail(error::TrailingBytes{"SubmitResp", cur.left()});
    return resp;
}

Decoded<PollResp> decode_poll_resp(std::span<const std::uint8_t> payload) {
    const std::size_t total = payload.size();
    if (total == 0) return fail(error::Truncated{"job_state", 1, 0});
    // Keeps the cast within JobState, whose values run from 0 to 4.
    if (payload[0] > 4) return fail(error::InvalidEnum{"job_state", payload[0]});
    PollResp resp;
    resp.state = static_cast<JobState>(payload[0]);
    if (total < 5) return fail(error::Truncated{"verdict_count", 4, total - 1});
    const std::uint32_t count = read_u32(payload, 1);
    if (count > MAX_VERDICTS) return fail(error::LimitExceeded{"verdict_count", count, MAX_VERDICTS});
    // Seven bytes is the smallest verdict: index 4, verdict 1, class_len 2 and an empty class
    // name. The maximum count thus needs 7,000,000 bytes of input.
    const std::uint64_t need = std::uint64_t{count} * 7;
    if (need > total - 5) return fail(error::Truncated{"verdict_count", need, total - 5});
    if (count == 0) {
        // A five-byte answer is complete in any state and carries just the state, without
        // verdicts.
        if (total == 5) return resp;
        return fail(error::TrailingBytes{"PollResp", total - 5});
    }
    resp.verdicts.reserve(count);
    Cursor cur(payload.subspan(5));
    for (std::uint32_t i = 0; i < count; ++i) {
        auto index = cur.u32("verdict index");
        if (!index) return std::unexpected(index.error());
        auto verdict = cur.u8("verdict");
        if (!verdict) return std::unexpected(verdict.error());
        // Zero is valid here, unlike for reject reasons, because CleanHash has that wire value.
        if (*verdict > 6) return fail(error::InvalidEnum{"verdict", *verdict});
        auto class_len = cur.u16("class_len");
        if (!class_len) return std::unexpected(class_len.error());
        if (*class_len > MAX_CLASS_LEN) return fail(error::LimitExceeded{"class_len", *class_len, MAX_CLASS_LEN});
        auto cls = cur.bytes("class", *class_len);
        if (!cls) return std::unexpected(cls.error());
        if (!utils::is_valid_utf8(as_text(*cls))) return fail(error::InvalidUtf8{"class"});
        resp.verdicts.push_back({*index, static_cast<Verdict>(*verdict), std::string(as_text(*cls))});
    }
    if (cur.left() != 0) return fail(error::TrailingBytes{"PollResp", cur.left()});
    return resp;
}

Decoded<ErrorFrame> decode_error(std::span<const std::uint8_t> payload) {
    const std::size_t total = payload.size();
    if (total < 2) return fail(error::Truncated{"error code", 2, total});
    const auto code = static_cast<std::uint16_t>(payload[0] | (payload[1] << 8));
    // Valid codes are 1 to 5, so the cast to ErrorCode at the end always names a member.
    if (code == 0 || code > 5) return fail(error::InvalidErrorCode{code});
    if (total < 4) return fail(error::Truncated{"msg_len", 2, total - 2});
    const auto msg_len = static_cast<std::uint16_t>(payload[2] | (payload[3] << 8));
    if (msg_len > MAX_MSG_LEN) return fail(error::LimitExceeded{"msg_len", msg_len, MAX_MSG_LEN});
    if (total - 4 < msg_len) return fail(error::Truncated{"msg", msg_len, total - 4});
    const auto msg = as_text(payload.subspan(4, msg_len));
    if (!utils::is_valid_utf8(msg)) return fail(error::InvalidUtf8{"msg"});
    // The message must fill the payload exactly: msg_len 6 requires a total of 10. The addition is
    // done in size_t and the earlier check guarantees that the difference is not negative.
    if (total != std::size_t{msg_len} + 4) return fail(error::TrailingBytes{"Error", total - msg_len - 4});
    return ErrorFrame{static_cast<ErrorCode>(code), std::string(msg)};
}

Decoded<Message> decode_frame(std::span<const std::uint8_t> bytes) {
    auto header = decode_header(bytes);
    if (!header) return std::unexpected(header.error());
    const auto payload = header->payload;
    const std::size_t total = payload.size();
    // Only the two submission types look at this flag; for the others it has no effect.
    const bool compressed = (header->flags & FLAG_COMPRESSED) != 0;
    // Moves a decoded payload of any type into the Message variant, or passes its error on
    // unchanged.
    const auto lift = [](auto decoded) -> Decoded<Message> {
        if (!decoded) return std::unexpected(decoded.error());
        return Message{std::move(*decoded)};
    };
    switch (header->msg_type) {
        case MSG_SUBMIT: {
            // A compressed payload is copied as it is and its contents are not checked. After
            // decompressing, the caller has to run SubmitReq::decode_inner on the result itself.
            if (compressed) return Message{SubmitReqCompressed{{payload.begin(), payload.end()}}};
            auto files = SubmitReq::decode_inner(payload);
            if (!files) return std::unexpected(files.error());
            return Message{SubmitReq{std::move(*files)}};
        }
        case MSG_SUBMIT_RESP: return lift(decode_submit_resp(payload));
        case MSG_POLL_RESP: return lift(decode_poll_resp(payload));
        case MSG_ERROR: return lift(decode_error(payload));
        case MSG_SCAN_SUBMIT: {
            // The scan id is inside the compressed bytes, so the 16-byte check below applies only
            // to an uncompressed payload.
            if (compressed) return Message{ScanSubmitReqCompressed{{payload.begin(), payload.end()}}};
            if (total < 16) return fail(error::Truncated{"scan_id", 16, total});
            auto files = SubmitReq::decode_inner(payload.subspan(16));
            if (!files) return std::unexpected(files.error());
            ScanSubmitReq req;
            std::copy(payload.begin(), payload.begin() + 16, req.scan_id.begin());
            req.files = std::move(*files);
            return Message{std::move(req)};
        }
        case MSG_CANCEL: {
            if (total == 0) return fail(error::Truncated{"cancel target", 1, 0});
            if (payload[0] != 1 && payload[0] != 2) return fail(error::InvalidEnum{"cancel target", payload[0]});
            // The target byte comes first, so 16 bytes in total leave only 15 for the id.
            if (total <= 16) return fail(error::Truncated{"cancel id", 16, total - 1});
            if (total > 17) return fail(error::TrailingBytes{"CancelReq", total - 17});
            CancelReq req;
            req.target = static_cast<CancelTarget>(payload[0]);
            std::copy(payload.begin() + 1, payload.end(), req.id.begin());
            return Message{req};
        }
        case MSG_CANCEL_RESP: {
            if (total < 4) return fail(error::Truncated{"cancelled_jobs", 4, total});
            if (total < 8) return fail(error::Truncated{"cancelled_files", 4, total - 4});
            if (total > 8) return fail(error::TrailingBytes{"CancelResp", total - 8});
            return Message{CancelResp{read_u32(payload, 0), read_u32(payload, 4)}};
        }
        // decode_header has already refused unknown numbers, so of the accepted types only
        // MSG_SCAN_SUBMIT_STREAM arrives here, and it is answered with UnknownMsgType.
        default: return fail(error::UnknownMsgType{header->msg_type});
    }
}

}  // namespace cloudonly::protocol
