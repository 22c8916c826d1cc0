#pragma once
// cis::response: what the cloud instant scan service answers about one uploaded
// file. A plain value; copy or move it freely between threads.

#include <cstdint>
#include <string>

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

}  // namespace cis::response
