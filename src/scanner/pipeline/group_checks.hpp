#pragma once
// The exception test shared by the signature group checks (the Scanner::check_*_first
// members) and the inline verification of the content core; defined in
// group_checks.cpp.

#include <string_view>

namespace pcre2_utils {
class Pcre2MatchContext;
}
namespace signatures::loader {
struct SignatureDatabase;
}

namespace scanner {

// Whether an exception signature matches the window (at most 70 bytes around a match).
bool exception_matches(std::string_view window, const signatures::loader::SignatureDatabase& db,
                       pcre2_utils::Pcre2MatchContext& ctx);

}  // namespace scanner
