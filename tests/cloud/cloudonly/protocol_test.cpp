/*
 * Checks the binary frames exchanged with the cloud service, in both directions. Small helpers put
 * frames together byte by byte, without the encoder under test, so an error in that encoder cannot
 * cancel itself out. The encoder tests compare against such literal bytes, a round trip then feeds
 * encoder output to decode_frame, and the decoder tests give it hand-made answers and a table of
 * damaged frames with the exact error text expected. Multi-byte integers are little-endian
 * throughout. The tests share no state, so their order does not matter.
 */
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/cloudonly/protocol.hpp"

namespace protocol_test {

using namespace cloudonly::protocol;
using Bytes = std::vector<std::uint8_t>;

// Takes ints so that characters, small numbers and values above 127 can stand in one list without
// narrowing errors. Each value is cut to its low eight bits.
Bytes bytes_of(std::initializer_list<int> list) {
    Bytes out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// Takes the left side by value and appends to that copy, so chains of + build a payload in wire
// order and leave the named pieces unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A header as the service writes it: "ZVTR", version 1, the type, flags, length.
Bytes head(int type, int flags, std::uint32_t len) {
    // The length is whatever the caller passes and is not checked against a payload, which lets
    // the malformed cases declare a wrong one. A length of 9 becomes 9, 0, 0, 0. The top byte
    // needs no mask because a 32-bit value shifted by 24 is at most 255.
    return bytes_of({'Z', 'V', 'T', 'R', 1, type, flags & 0xFF, flags >> 8, static_cast<int>(len & 0xFF),
                     static_cast<int>((len >> 8) & 0xFF), static_cast<int>((len >> 16) & 0xFF),
                     static_cast<int>(len >> 24)});
}

// Declares the true payload size, so a frame built here gets past the length check and a failure
// comes from the type or the payload itself.
Bytes framed(int type, const Bytes& payload, int flags = 0) {
    return head(type, flags, static_cast<std::uint32_t>(payload.size())) + payload;
}

TEST(ProtocolEncodeTest, FrameAndSubmissionBytes) {
    // Flags 0x0102 must come out as 2, 1 and the length as 2, 0, 0, 0. Different byte values make
    // a swapped order visible.
    EXPECT_EQ(frame(9, 0x0102, bytes_of({0xAA, 0xBB})), bytes_of({'Z', 'V', 'T', 'R', 1, 9, 2, 1, 2, 0, 0, 0, 0xAA, 0xBB}));
    EXPECT_EQ(frame(2, 0, {}), bytes_of({'Z', 'V', 'T', 'R', 1, 2, 0, 0, 0, 0, 0, 0}));

    std::array<std::uint8_t, 32> sha{};
    // Gives the 32 bytes the distinct values 0xA0 to 0xBF, so a reversed or shifted copy would not
    // compare equal.
    for (std::size_t i = 0; i < sha.size(); ++i) sha[i] = static_cast<std::uint8_t>(0xA0 + i);
    const Bytes content = text_bytes("<?php");
    // The view holds a pointer to sha, so sha has to outlive views.
    const std::vector<FileView> views = {{"a/b", &sha, content, 0x0102030405060708ULL}};
    // One file record: two bytes of path length, the path, 32 hash bytes, a 64-bit number, four
    // bytes of content length, the content. Without path and content that is 2 + 32 + 8 + 4 = 46
    // bytes, the minimum the decoder also counts with.
    const Bytes record = bytes_of({3, 0}) + text_bytes("a/b") + Bytes(sha.begin(), sha.end()) +
                         bytes_of({8, 7, 6, 5, 4, 3, 2, 1}) + bytes_of({5, 0, 0, 0}) + content;
    EXPECT_EQ(encode_submit_inner_borrowed(views), bytes_of({1, 0, 0, 0}) + record);
    // No files still means a count: the payload is four zero bytes, not an empty one.
    EXPECT_EQ(encode_submit_inner_borrowed({}), bytes_of({0, 0, 0, 0}));

    std::array<std::uint8_t, 16> scan{};
    for (std::size_t i = 0; i < scan.size(); ++i) scan[i] = static_cast<std::uint8_t>(i + 1);
    // A scan submission is the 16-byte scan id followed by exactly the payload of a plain
    // submission, so a change to the record layout affects both.
    EXPECT_EQ(encode_scan_submit_inner_borrowed(scan, views), Bytes(scan.begin(), scan.end()) + bytes_of({1, 0, 0, 0}) + record);
    EXPECT_EQ(encode_cancel(CancelTarget::Scan, scan), bytes_of({2}) + Bytes(scan.begin(), scan.end()));
    // The length field holds 0xFFFFFFFF here in place of a real size. decode_frame does not accept
    // that as a wildcard, as the malformed cases show.
    EXPECT_EQ(header_bytes(MSG_SCAN_SUBMIT_STREAM, FLAG_COMPRESSED, UNANNOUNCED_LEN),
              (std::array<std::uint8_t, 12>{'Z', 'V', 'T', 'R', 1, 11, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF}));

    // The same record through a sink, in pieces, and a sink failure ends it.
    Bytes sunk;
    int writes = 0;
    // The record has six fields but arrives in five writes, so a sink must not take one call for
    // one field. Regrouping the writes would fail the count below even if the bytes stayed the
    // same.
    ASSERT_TRUE(write_submit_file_record(
        [&](std::span<const std::uint8_t> part) -> std::expected<void, std::string> {
            ++writes;
            sunk.insert(sunk.end(), part.begin(), part.end());
            return {};
        },
        views[0]));
    EXPECT_EQ(sunk, record);
    EXPECT_EQ(writes, 5);
    int calls = 0;
    auto failed = write_submit_file_record(
        [&](std::span<const std::uint8_t>) -> std::expected<void, std::string> {
            // Fails in the middle of the record. The sink's own error text has to come back
            // unchanged, and the call count of 2 shows that nothing more is written after it.
            if (++calls == 2) return std::unexpected(std::string("disk full"));
            return {};
        },
        views[0]);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "disk full");
    EXPECT_EQ(calls, 2);
}

TEST(ProtocolEncodeTest, ScanSubmissionRoundTrips) {
    std::array<std::uint8_t, 32> sha{};
    // Sets only the last hash byte, so a copy that stops early would show up in the comparison.
    sha[31] = 9;
    // The second file has no content, and its path holds a letter that takes two bytes in UTF-8.
    // The path length must therefore count bytes, 10 for "dir/ü.php", and not its 9 characters.
    const Bytes one = text_bytes("first"), two;
    const std::vector<FileView> views = {{"x.php", &sha, one, 5}, {"dir/ü.php", &sha, two, 0}};
    std::array<std::uint8_t, 16> scan{};
    scan[0] = 0x42;
    // The frame is a temporary that is gone before the comparison below, so the decoded request
    // must own its paths and contents. A round trip alone would miss a mistake made alike on both
    // sides, which is why the literal bytes are tested separately.
    auto decoded = decode_frame(frame(MSG_SCAN_SUBMIT, 0, encode_scan_submit_inner_borrowed(scan, views)));
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    const ScanSubmitReq expected{scan, {{"x.php", sha, 5, one}, {"dir/ü.php", sha, 0, two}}};
    EXPECT_EQ(std::get<ScanSubmitReq>(*decoded), expected);
}

TEST(ProtocolDecodeTest, AnswersDecode) {
    const Bytes job = bytes_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    // After the job id come 3 accepted and 1 rejection, which is a four-byte index of 7 and a
    // one-byte reason of 2. The last four bytes are the poll delay: 0xF4 + 1 * 256 = 500.
    auto resp = decode_frame(framed(2, job + bytes_of({3, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 2, 0xF4, 1, 0, 0})));
    ASSERT_TRUE(resp) << resp.error().to_string();
    const auto& submit = std::get<SubmitResp>(*resp);
    EXPECT_EQ(submit.accepted_count, 3u);
    EXPECT_EQ(submit.rejected, (std::vector<Rejected>{{7, RejectReason::Quota}}));
    EXPECT_EQ(submit.poll_after_ms, 500u);
    EXPECT_EQ(submit.job_id[15], 16);

    // State 2, then a count of 1. The verdict record is a four-byte index of 4, a one-byte verdict
    // of 2 and a two-byte class length of 3 ahead of the text.
    auto poll = decode_frame(framed(3, bytes_of({2, 1, 0, 0, 0, 4, 0, 0, 0, 2, 3, 0}) + text_bytes("Bad")));
    ASSERT_TRUE(poll) << poll.error().to_string();
    EXPECT_EQ(std::get<PollResp>(*poll), (PollResp{JobState::Complete, {{4, Verdict::Black, "Bad"}}}));

    // The error code takes two bytes, unlike the one-byte state, verdict and reason fields.
    auto err = decode_frame(framed(5, bytes_of({4, 0, 2, 0}) + text_bytes("no")));
    ASSERT_TRUE(err);
    EXPECT_EQ(std::get<ErrorFrame>(*err), (ErrorFrame{ErrorCode::Overload, "no"}));

    auto cancelled = decode_frame(framed(10, bytes_of({2, 0, 0, 0, 9, 0, 0, 0})));
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(std::get<CancelResp>(*cancelled), (CancelResp{2, 9}));

    auto cancel = decode_frame(framed(9, bytes_of({1}) + job));
    ASSERT_TRUE(cancel);
    EXPECT_EQ(std::get<CancelReq>(*cancel).target, CancelTarget::Job);

    // Compressed submissions are kept as they are, also empty; other flag bits are ignored.
    auto packed = decode_frame(framed(1, {}, 1));
    ASSERT_TRUE(packed);
    EXPECT_TRUE(std::get<SubmitReqCompressed>(*packed).payload.empty());
    auto packed8 = decode_frame(framed(8, bytes_of({7, 7}), 0xFF01));
    ASSERT_TRUE(packed8);
    EXPECT_EQ(std::get<ScanSubmitReqCompressed>(*packed8).payload, bytes_of({7, 7}));
    // 0xFFFE sets every flag but the lowest, and the payload is still parsed as a plain
    // submission. The lowest bit alone decides between the two forms.
    auto plain = decode_frame(framed(1, bytes_of({0, 0, 0, 0}), 0xFFFE));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(std::get<SubmitReq>(*plain).files.empty());

    // Five bytes, the state and a zero count, are the shortest poll answer that decodes.
    auto empty_poll = decode_frame(framed(3, bytes_of({0, 0, 0, 0, 0})));
    ASSERT_TRUE(empty_poll);
    EXPECT_TRUE(std::get<PollResp>(*empty_poll).verdicts.empty());
}

// The error is the whole text from to_string and is compared for equality, so rewording a message
// means changing this table too.
struct BadFrame {
    const char* name;
    Bytes bytes;
    std::string error;
};

// The header is checked in reading order and the first fault wins: version 2 with type 99 is
// reported as the version, and type 4 is refused before its missing flags are noticed. Type 11
// gets further and is refused after the length check, so with a wrong length it reports the
// mismatch instead. The declared length has to match the remaining bytes exactly, neither more nor
// less.
TEST(ProtocolDecodeTest, EveryMalformedFrameNamesItsField) {
    // Filler that carries a case past the id to the field under test. The single-file submissions
    // do the same with 44 bytes after path_len, which makes up the 46 bytes a file needs and gets
    // them past the count check.
    const Bytes id16(16, 0);
    // A count is held first against its limit, then against the bytes left at the smallest record
    // size: 5 for a rejection, 7 for a verdict, 46 for a file. Two files with 46 bytes left
    // therefore need 92. For rejections the four bytes of poll_after_ms are set aside, so with
    // nine bytes left the error says 5 available. Checking early refuses a huge count before any
    // record is read.
    const std::vector<BadFrame> cases = {
        {"short magic", text_bytes("ZVT"), "truncated while reading magic: need 4 bytes, 3 available"},
        {"bad magic", bytes_of({'Z', 'V', 'T', 'X', 1}), "bad magic: expected ZVTR, got [5a, 56, 54, 58]"},
        {"no version", text_bytes("ZVTR"), "truncated while reading version: need 1 bytes, 0 available"},
        {"version 2", bytes_of({'Z', 'V', 'T', 'R', 2, 99}), "unsupported protocol version 2"},
        {"no type", bytes_of({'Z', 'V', 'T', 'R', 1}), "truncated while reading msg_type: need 1 bytes, 0 available"},
        {"type 4", bytes_of({'Z', 'V', 'T', 'R', 1, 4}), "unknown message type 4"},
        {"short flags", bytes_of({'Z', 'V', 'T', 'R', 1, 2, 0}), "truncated while reading flags: need 2 bytes, 1 available"},
        {"short length", bytes_of({'Z', 'V', 'T', 'R', 1, 2, 0, 0, 0}),
         "truncated while reading payload_len: need 4 bytes, 1 available"},
        {"length one more", head(10, 0, 9) + Bytes(8, 0), "payload_len mismatch: header declares 9, 8 bytes available"},
        {"length one less", head(10, 0, 7) + Bytes(8, 0), "payload_len mismatch: header declares 7, 8 bytes available"},
        {"type 11 with a length", framed(11, {}), "unknown message type 11"},
        {"type 11 unannounced", head(11, 1, 0xFFFFFFFF) + Bytes(3, 0),
         "payload_len mismatch: header declares 4294967295, 3 bytes available"},
        {"empty submit answer", framed(2, {}), "truncated while reading job_id: need 16 bytes, 0 available"},
        {"submit answer without accepted", framed(2, id16 + Bytes(2, 0)),
         "truncated while reading accepted_count: need 4 bytes, 2 available"},
        {"submit answer rejecting too many", framed(2, id16 + Bytes(4, 0) + bytes_of({1, 0, 1, 0})),
         "rejected_count = 65537 exceeds limit 65536"},
        {"submit answer short of rejections", framed(2, id16 + Bytes(4, 0) + bytes_of({2, 0, 0, 0}) + Bytes(9, 0)),
         "truncated while reading rejected_count: need 10 bytes, 5 available"},
        {"reject reason 0", framed(2, id16 + Bytes(4, 0) + bytes_of({1, 0, 0, 0, 0, 0, 0, 0, 0}) + Bytes(4, 0)),
         "invalid value 0 for reject reason"},
        {"submit answer trailing", framed(2, id16 + Bytes(8, 0) + Bytes(5, 0)), "1 trailing byte(s) after SubmitResp"},
        {"submit answer without poll", framed(2, id16 + Bytes(8, 0) + Bytes(3, 0)),
         "truncated while reading poll_after_ms: need 4 bytes, 3 available"},
        {"empty poll", framed(3, {}), "truncated while reading job_state: need 1 bytes, 0 available"},
        {"job state 5", framed(3, bytes_of({5})), "invalid value 5 for job_state"},
        {"poll without count", framed(3, bytes_of({0, 1})), "truncated while reading verdict_count: need 4 bytes, 1 available"},
        {"poll counting too many", framed(3, bytes_of({0, 0x41, 0x42, 0x0F, 0})), "verdict_count = 1000001 exceeds limit 1000000"},
        {"poll trailing", framed(3, bytes_of({0, 0, 0, 0, 0, 9})), "1 trailing byte(s) after PollResp"},
        {"poll short of records", framed(3, bytes_of({0, 1, 0, 0, 0}) + Bytes(6, 0)),
         "truncated while reading verdict_count: need 7 bytes, 6 available"},
        {"verdict 7", framed(3, bytes_of({0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0})), "invalid value 7 for verdict"},
        {"class too long", framed(3, bytes_of({0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0x10})),
         "class_len = 4097 exceeds limit 4096"},
        {"class short", framed(3, bytes_of({0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 'a'})),
         "truncated while reading class: need 2 bytes, 1 available"},
        {"class not utf8", framed(3, bytes_of({0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0xFF})), "invalid utf8 in class"},
        {"error code 0", framed(5, bytes_of({0, 0, 0, 0})), "invalid error code 0"},
        {"error code 6", framed(5, bytes_of({6, 0, 0, 0})), "invalid error code 6"},
        {"error without code", framed(5, bytes_of({1})), "truncated while reading error code: need 2 bytes, 1 available"},
        {"error without msg_len", framed(5, bytes_of({1, 0, 0})), "truncated while reading msg_len: need 2 bytes, 1 available"},
        {"error msg too long", framed(5, bytes_of({1, 0, 0x01, 0x10})), "msg_len = 4097 exceeds limit 4096"},
        {"error msg short", framed(5, bytes_of({1, 0, 3, 0, 'a'})), "truncated while reading msg: need 3 bytes, 1 available"},
        {"error msg not utf8", framed(5, bytes_of({1, 0, 1, 0, 0xC0})), "invalid utf8 in msg"},
        {"error trailing", framed(5, bytes_of({1, 0, 1, 0, 'a', 'b'})), "1 trailing byte(s) after Error"},
        {"empty cancel", framed(9, {}), "truncated while reading cancel target: need 1 bytes, 0 available"},
        {"cancel target 3", framed(9, bytes_of({3}) + id16), "invalid value 3 for cancel target"},
        {"cancel short id", framed(9, bytes_of({2}) + Bytes(15, 0)), "truncated while reading cancel id: need 16 bytes, 15 available"},
        {"cancel of 18 bytes", framed(9, bytes_of({2}) + id16 + bytes_of({0})), "1 trailing byte(s) after CancelReq"},
        {"cancel answer short", framed(10, bytes_of({1, 0})), "truncated while reading cancelled_jobs: need 4 bytes, 2 available"},
        {"cancel answer without files", framed(10, Bytes(6, 0)),
         "truncated while reading cancelled_files: need 4 bytes, 2 available"},
        {"cancel answer trailing", framed(10, Bytes(9, 0)), "1 trailing byte(s) after CancelResp"},
        {"submit without count", framed(1, bytes_of({1})), "truncated while reading file_count: need 4 bytes, 1 available"},
        {"submit of 65537 files", framed(1, bytes_of({1, 0, 1, 0})), "file_count = 65537 exceeds limit 65536"},
        {"submit of 2 files in 50 bytes", framed(1, bytes_of({2, 0, 0, 0}) + Bytes(46, 0)),
         "truncated while reading file_count: need 92 bytes, 46 available"},
        {"submit of none, trailing", framed(1, bytes_of({0, 0, 0, 0, 1})), "1 trailing byte(s) after SubmitReq"},
        {"path too long", framed(1, bytes_of({1, 0, 0, 0, 0x01, 0x10}) + Bytes(44, 0)), "path_len = 4097 exceeds limit 4096"},
        {"path short", framed(1, bytes_of({1, 0, 0, 0, 50, 0}) + Bytes(44, 0)),
         "truncated while reading path: need 50 bytes, 44 available"},
        {"path not utf8", framed(1, bytes_of({1, 0, 0, 0, 1, 0, 0xFF}) + Bytes(44, 0)), "invalid utf8 in path"},
        {"content short", framed(1, bytes_of({1, 0, 0, 0, 0, 0}) + Bytes(40, 0) + bytes_of({9, 0, 0, 0, 1, 2})),
         "truncated while reading content: need 9 bytes, 2 available"},
        {"record trailing", framed(1, bytes_of({1, 0, 0, 0, 0, 0}) + Bytes(44, 0) + bytes_of({0})),
         "1 trailing byte(s) after SubmitReq"},
        {"scan submit without id", framed(8, Bytes(15, 0)), "truncated while reading scan_id: need 16 bytes, 15 available"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_frame(c.bytes);
        // Stops the test if a frame is accepted, because there is then no error to read. A wrong
        // message, by contrast, lets the remaining cases run.
        ASSERT_FALSE(decoded.has_value()) << c.name;
        EXPECT_EQ(decoded.error().to_string(), c.error) << c.name;
    }
}

// A read that fails must leave the position alone. Four bytes are asked for with three left, and
// the error carries the caller's label with both numbers.
TEST(ProtocolDecodeTest, CursorDoesNotMoveOnShortRead) {
    const Bytes three = bytes_of({1, 2, 3});
    Cursor cursor(three);
    auto short_read = cursor.u32("verdict index");
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error(), (ProtocolError{error::Truncated{"verdict index", 4, 3}}));
    EXPECT_EQ(cursor.left(), 3u);
    // Reads 1 and 2 as 0x0201, so reading resumes at the first byte. Had the failed read used up
    // bytes, this would give another value or throw from value().
    EXPECT_EQ(cursor.u16("x").value(), 0x0201);
}

}  // namespace protocol_test
