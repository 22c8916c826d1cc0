#pragma once
// cloudonly::protocol: the values of the cloud-only wire messages that the scanner's
// side uses. Only the per-file verdict is defined so far.

#include <cstdint>
#include <string_view>

namespace cloudonly::protocol {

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

// The variant name ("CleanHash", ...).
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

}  // namespace cloudonly::protocol
