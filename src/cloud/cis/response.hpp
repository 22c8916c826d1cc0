#pragma once
// cis::response: what the cloud instant scan service answers about one uploaded
// file, and the verdicts made from it. Plain values; copy or move them freely
// between threads.
//
//   auto answer = CisApiResponse::parse(body);          // strict: see parse()
//   if (answer) verdicts = std::move(*answer).into_verdicts(path, sha256_hex);

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cis::response {

// Exchanged as a number, so the values never change.
enum class CisVerdictType : std::uint8_t {
    Black = 0,      // the whole file is malicious
    Injection = 1,  // malicious code injected into an otherwise clean file
};

struct CisVerdict {
    std::string path;        // as submitted, raw bytes
    std::string class_name;  // the service's name for what it found
    std::string sha256;      // of the uploaded content, lower-case hex
    CisVerdictType verdict_type = CisVerdictType::Black;

    bool operator==(const CisVerdict&) const = default;
};

struct CisResult {
    bool white = false;  // known clean; read, never acted upon
    bool black = false;
    std::vector<std::string> verdicts_black;
    bool injection = false;
    std::vector<std::string> verdicts_injection;
};

struct CisApiResponse {
    std::string status;  // "ok" marks a finished analysis
    CisResult result;

    // Exactly one JSON value, an object (or the array of its members in order).
    // Unknown members are ignored; a known member given twice, or of the wrong type,
    // makes the whole answer unusable. The error is a short description of the fault.
    static std::expected<CisApiResponse, std::string> parse(std::string_view body);

    // 0, 1 or 2 verdicts, the black one first; none unless "status" is exactly "ok".
    std::vector<CisVerdict> into_verdicts(std::string path, std::string sha256) &&;
};

// The "error" text of an answer that is a JSON object with a string "error" member.
std::optional<std::string> error_text(std::string_view body);

}  // namespace cis::response
