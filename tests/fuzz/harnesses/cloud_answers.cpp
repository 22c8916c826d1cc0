// The answers of the cloud services a server controls: the instant scan's JSON, the
// cloud-only binary frames, the hash lookup's JSON and the cleaner's hash-check and
// clean-copy replies. Each is fed to the parser the client hands its body to; what
// parses must come back the same when written again in the services' own form,
// and the same answer cut short must not parse.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cis/response.hpp"
#include "cloud/cloudonly/protocol.hpp"
#include "cloud/cloudscan/response.hpp"
#include "fuzz/harness.hpp"
#include "purivo/cloud_cas.hpp"
#include "purivo/cloud_clean.hpp"

namespace fuzz {

namespace {

using json = nlohmann::json;

// Four distinct digests and paths, the request a reply is read against.
const std::vector<std::string>& request_digests() {
    // Built once and then shared by all runs. Digest i belongs to path i of request_paths(), so
    // both lists need the same length and order.
    static const std::vector<std::string> digests = {std::string(64, 'a'), std::string(64, 'b'),
                                                     std::string(64, 'c'), std::string(64, 'd')};
    return digests;
}
const std::vector<std::string>& request_paths() {
    static const std::vector<std::string> paths = {"/w/a.php", "/w/b.php", "/w/c.php", "/w/d.php"};
    return paths;
}

// The answer without its last byte (white space after it aside): what a connection
// that broke off leaves, which must never be read as an answer.
std::string_view cut_short(std::string_view body) {
    // The position of the last character that isn't white space doubles as the new length, which
    // drops exactly that character: "{}\n" has it at position 1 and becomes "{". Dropping only the
    // newline would leave a whole answer that rightly parses. A body of nothing but white space
    // becomes empty.
    const auto last = body.find_last_not_of(" \t\r\n");
    return body.substr(0, last == std::string_view::npos ? 0 : last);
}

// Low byte first, whatever the host's byte order: 0x0102 is written as 02 01.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // Shifts of 0, 8, 16 and 24 give the four bytes, lowest first.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_text(std::vector<std::uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// The payload the service writes for an answer message; none for the requests.
std::optional<std::vector<std::uint8_t>> answer_payload(const cloudonly::protocol::Message& message) {
    namespace protocol = cloudonly::protocol;
    // The order of the writes below is the wire layout and is compared byte for byte by
    // cloudonly_frame, so it can't be rearranged. Lists carry a 32-bit count in front, texts a
    // 16-bit length.
    std::vector<std::uint8_t> out;
    if (const auto* s = std::get_if<protocol::SubmitResp>(&message)) {
        out.insert(out.end(), s->job_id.begin(), s->job_id.end());
        put_u32(out, s->accepted_count);
        put_u32(out, static_cast<std::uint32_t>(s->rejected.size()));
        for (const auto& r : s->rejected) {
            put_u32(out, r.index);
            out.push_back(static_cast<std::uint8_t>(r.reason));
        }
        put_u32(out, s->poll_after_ms);
    } else if (const auto* p = std::get_if<protocol::PollResp>(&message)) {
        out.push_back(static_cast<std::uint8_t>(p->state));
        put_u32(out, static_cast<std::uint32_t>(p->verdicts.size()));
        for (const auto& v : p->verdicts) {
            put_u32(out, v.index);
            out.push_back(static_cast<std::uint8_t>(v.verdict));
            put_u16(out, static_cast<std::uint16_t>(v.class_name.size()));
            put_text(out, v.class_name);
        }
    } else if (const auto* e = std::get_if<protocol::ErrorFrame>(&message)) {
        put_u16(out, static_cast<std::uint16_t>(e->code));
        put_u16(out, static_cast<std::uint16_t>(e->msg.size()));
        put_text(out, e->msg);
    } else if (const auto* c = std::get_if<protocol::CancelResp>(&message)) {
        put_u32(out, c->cancelled_jobs);
        put_u32(out, c->cancelled_files);
    } else {
        // Tells the caller that there is nothing to compare, which differs from an answer with an
        // empty payload.
        return std::nullopt;
    }
    return out;
}

}  // namespace

// Parses the body, writes the parsed fields as JSON and parses that again: a field that the reader
// loses or changes shows up as a difference. After that it checks the rules for the verdicts made
// from the answer.
int cis_response(const std::uint8_t* data, std::size_t size) {
    using cis::response::CisApiResponse;
    using cis::response::CisVerdictType;
    // error_text runs before the parse, so it also sees the bodies that the parser refuses. Its
    // result is dropped; the call only has to survive any input.
    const std::string_view body = as_text(data, size);
    (void)cis::response::error_text(body);
    auto answer = CisApiResponse::parse(body);
    if (!answer) return 0;
    require(!CisApiResponse::parse(cut_short(body)), "a CIS answer cut short is read");

    // Refers into answer, so it can be used only until answer is moved from further down.
    const auto& r = answer->result;
    const json written = {{"status", answer->status},
                          {"result",
                           {{"white", r.white},
                            {"black", r.black},
                            {"verdicts_black", r.verdicts_black},
                            {"injection", r.injection},
                            {"verdicts_injection", r.verdicts_injection}}}};
    auto again = CisApiResponse::parse(written.dump());
    require(again.has_value(), "a CIS answer written from a parsed one is refused");
    require(again->status == answer->status && again->result.white == r.white && again->result.black == r.black &&
                again->result.verdicts_black == r.verdicts_black && again->result.injection == r.injection &&
                again->result.verdicts_injection == r.verdicts_injection,
            "a CIS answer written again reads differently");

    // Copied first, because into_verdicts consumes the answer and the status is needed afterwards.
    const std::string status = answer->status;
    const auto verdicts = std::move(*answer).into_verdicts("/w/a.php", request_digests()[0]);
    // One file was asked about, so there is room for one black and one injection verdict, however
    // many indices the answer lists.
    require(verdicts.size() <= 2, "a CIS answer gives more than two verdicts");
    if (status != "ok") require(verdicts.empty(), "an unfinished CIS analysis gives a verdict");
    for (const auto& v : verdicts) {
        require(v.path == "/w/a.php" && v.sha256 == request_digests()[0], "a CIS verdict names another file");
    }
    if (verdicts.size() == 2) {
        require(verdicts[0].verdict_type == CisVerdictType::Black &&
                    verdicts[1].verdict_type == CisVerdictType::Injection,
                "two CIS verdicts are not black then injection");
    }
    return 0;
}

// Uses the same bytes in two ways: first as a bare payload for each of three answer decoders, then
// as a whole frame with its header. The first way reaches the payload decoders without needing a
// valid header in front.
int cloudonly_frame(const std::uint8_t* data, std::size_t size) {
    namespace protocol = cloudonly::protocol;
    const std::span<const std::uint8_t> bytes(data, size);
    // The client reads an answer's payload by the header's type; every decoder must
    // take any payload, and one that decodes must not decode once cut short.
    const auto prefix_fails = [&](auto decode) {
        // Input that a decoder refuses proves nothing about prefixes, so the check ends there. An
        // empty payload has no shorter prefix, and for a single byte the cut by one already leaves
        // nothing, hence the two size conditions.
        if (!decode(bytes)) return;
        if (size > 0) require(!decode(bytes.first(size - 1)), "a payload cut by one byte still decodes");
        if (size > 1) require(!decode(bytes.first(size / 2)), "half a payload still decodes");
    };
    prefix_fails([](auto b) { return protocol::decode_submit_resp(b).has_value(); });
    prefix_fails([](auto b) { return protocol::decode_poll_resp(b).has_value(); });
    prefix_fails([](auto b) { return protocol::decode_error(b).has_value(); });

    auto message = protocol::decode_frame(bytes);
    if (!message) return 0;
    // The subtraction can't wrap: decode_frame refuses empty input, so size is at least 1 here.
    require(!protocol::decode_frame(bytes.first(size - 1)), "a frame cut by one byte still decodes");
    auto header = protocol::decode_header(bytes);
    require(header.has_value(), "a decoded frame has no header");
    // Requests give no payload and are skipped. For answers the bytes themselves are compared,
    // which is stricter than decoding again: payload bytes that the decoder ignored would be
    // missing from the rewritten copy and make the two differ.
    if (auto payload = answer_payload(*message)) {
        require(std::ranges::equal(*payload, header->payload), "an answer frame written again differs");
    }
    return 0;
}

// Makes the same round trip through JSON as cis_response, then turns the answer's indices into
// paths. Those indices come from the input and can point anywhere, so the second half checks that
// nothing outside the request gets through.
int cloud_hash_lookup(const std::uint8_t* data, std::size_t size) {
    namespace response = cloudscan::response;
    auto answer = response::parse_answer(as_text(data, size));
    if (!answer) return 0;
    require(!response::parse_answer(cut_short(as_text(data, size))), "a hash lookup answer cut short is read");

    const auto& r = answer->result;
    // Starts as an explicit array because a default json value is null, and an answer without ids
    // would then be written as null instead of an empty list.
    json ids = json::array();
    for (const auto& list : r.vulnerable_vulnerability_ids) ids.push_back(list);
    const json written = {{"status", answer->status},
                          {"result",
                           {{"white", r.white},
                            {"white_extended", r.white_extended},
                            {"black", r.black},
                            {"verdicts_black", r.verdicts_black},
                            {"injection", r.injection},
                            {"verdicts_injection", r.verdicts_injection},
                            {"vulnerable", r.vulnerable},
                            {"vulnerable_paths", r.vulnerable_paths},
                            {"vulnerable_vulnerability_ids", ids}}},
                          {"error", answer->error ? json(*answer->error) : json(nullptr)}};
    // Comparing error as well covers both forms, since a missing error is written as null and has
    // to read back as missing.
    auto again = response::parse_answer(written.dump());
    require(again.has_value(), "a hash lookup answer written from a parsed one is refused");
    const auto& a = again->result;
    require(again->status == answer->status && again->error == answer->error && a.white == r.white &&
                a.white_extended == r.white_extended && a.black == r.black && a.verdicts_black == r.verdicts_black &&
                a.injection == r.injection && a.verdicts_injection == r.verdicts_injection &&
                a.vulnerable == r.vulnerable && a.vulnerable_paths == r.vulnerable_paths &&
                a.vulnerable_vulnerability_ids == r.vulnerable_vulnerability_ids,
            "a hash lookup answer written again reads differently");

    const auto& paths = request_paths();
    // Position i stands for path i and digest i alike, which is why the two request lists are
    // passed together.
    const auto result = r.to_result(paths, request_digests());
    const std::set<std::string> asked(paths.begin(), paths.end());
    const auto asked_about = [&](const std::string& path) { return asked.contains(path); };
    require(std::ranges::all_of(result.white, asked_about), "a white path was not asked about");
    for (const auto& [path, name] : result.black) require(asked_about(path), "a black path was not asked about");
    for (const auto& [path, name] : result.injection) require(asked_about(path), "an injected path was not asked about");
    for (const auto& [path, list] : result.vulnerable) {
        require(asked_about(path) && !list.empty(), "a vulnerable path without ids or not asked about");
    }
    // A hash is only kept beside a black or injected finding, so one without such a finding would
    // be left over from a dropped entry.
    for (const auto& [path, hash] : result.hashes) {
        require(result.black.contains(path) || result.injection.contains(path), "a hash kept for a path not found");
    }
    // At most, not equal: an index past the request is dropped and so is not counted, though it is
    // still in the answer's list.
    require(result.black_count <= r.black.size() && result.white_count <= r.white.size(),
            "more findings counted than answered");
    return 0;
}

// First byte: even for the hash-check reply, odd for the clean-copy lookup's.
int cleaner_cloud(const std::uint8_t* data, std::size_t size) {
    namespace cas = purivo::cloud_cas;
    namespace clean = purivo::cloud_clean;
    // The first byte selects the reader, so without it there is nothing to run; the reply proper
    // begins at the second byte.
    if (size == 0) return 0;
    const std::string_view body = as_text(data + 1, size - 1);
    const auto& batch = request_digests();

    if ((data[0] & 1) == 0) {
        // An earlier batch's answer stays as it was whatever this reply holds.
        const std::string earlier(64, 'e');
        // The digest of "e" is not in the batch, so no index in the reply can refer to it and any
        // change to this entry is an error.
        cas::CasResults results = {{earlier, {.verdict = "SMW-EARLIER", .black = true}}};
        const auto before = results;
        auto read = cas::read_check_reply(body, batch, results);
        // Refusal must be all or nothing. Entries stored before the reader met the error would
        // show up as a difference from the copy.
        if (!read) {
            require(results == before, "a refused hash-check reply changed the results");
            return 0;
        }
        require(results.at(earlier) == before.at(earlier), "a hash-check reply changed an earlier answer");
        // A separate, empty map for the shortened reply: it keeps results intact for the round
        // trip and shows anything that a refused read stored.
        cas::CasResults scratch;
        require(!cas::read_check_reply(cut_short(body), batch, scratch) && scratch.empty(),
                "a hash-check reply cut short is read");
        // The earlier entry has done its work. Left in, it would fail the check that each digest
        // was asked for, and also the final comparison, where the map starts empty.
        results.erase(earlier);
        // The reply as the service writes it, from what was read.
        json black = json::array(), verdicts = json::array(), white = json::array(), vulnerable = json::array(),
             ids = json::array();
        // Verdicts are matched to black entries by position, so the black digests that have one go
        // first and those without follow in the next loop. If digest 0 is black without a verdict
        // and digest 1 is black with "SMW-A", this gives black [1, 0] and verdicts ["SMW-A"]. In
        // plain index order the verdict would land on digest 0.
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const auto it = results.find(batch[i]);
            if (it == results.end() || !it->second.black || !it->second.verdict) continue;
            black.push_back(i);
            verdicts.push_back(*it->second.verdict);
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const auto it = results.find(batch[i]);
            if (it == results.end()) continue;
            if (it->second.black && !it->second.verdict) black.push_back(i);
            if (it->second.white) white.push_back(i);
            // The index and its ids are added in the same step, so the two arrays stay aligned.
            // One digest can be both white and vulnerable, which is why these are separate
            // conditions.
            if (it->second.vulnerable) {
                vulnerable.push_back(i);
                ids.push_back(it->second.vulnerability_ids);
            }
        }
        for (const auto& [digest, result] : results) {
            require(std::ranges::find(batch, digest) != batch.end(), "a hash-check answer for a digest not asked");
            // A digest that the reply says nothing about must be absent from the map instead of
            // present with no flag set.
            require(result.black || result.white || result.vulnerable, "an empty hash-check answer");
        }
        const json written = {{"result",
                               {{"white", white},
                                {"black", black},
                                {"verdicts_black", verdicts},
                                {"vulnerable", vulnerable},
                                {"vulnerable_vulnerability_ids", ids}}}};
        cas::CasResults again;
        // The map starts empty, so the comparison that follows sees only what the rewritten reply
        // holds.
        require(cas::read_check_reply(written.dump(), batch, again).has_value(),
                "a hash-check reply written from a read one is refused");
        require(again == results, "a hash-check reply written again reads differently");
        return 0;
    }

    // This reader takes no batch: its reply names digests directly instead of by index, so there
    // is no check here that a digest was asked for.
    auto offers = clean::read_clean_reply(body);
    if (!offers) return 0;
    require(!clean::read_clean_reply(cut_short(body)), "a clean-copy reply cut short is read");
    // Both start as explicit objects, so a side without entries is written as an empty object and
    // not as null.
    json result = json::object(), patches = json::object();
    for (const auto& [digest, offer] : *offers) {
        // An entry exists because of a clean copy, a patch or both. One with neither would vanish
        // when written again and make the comparison below fail without saying why.
        require(offer.clean_hash || offer.patch_hash, "a clean-copy answer that offers nothing");
        if (offer.clean_hash) result[digest] = *offer.clean_hash;
        if (offer.patch_hash) patches[digest] = *offer.patch_hash;
    }
    auto again = clean::read_clean_reply(json{{"result", result}, {"patches", patches}}.dump());
    require(again.has_value(), "a clean-copy reply written from a read one is refused");
    require(*again == *offers, "a clean-copy reply written again reads differently");
    return 0;
}

}  // namespace fuzz
