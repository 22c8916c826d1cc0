#pragma once
// The signature group checks, and the exception test they share with the inline
// verification of the content core; defined in group_checks.cpp.

#include <optional>
#include <string_view>
#include <vector>

#include "scanner/detection.hpp"

namespace pcre2_utils {
class Pcre2MatchContext;
}
namespace signatures::compiler {
struct CompiledSignature;
}
namespace signatures::loader {
struct SignatureDatabase;
}
namespace utils {
class BitSet;
}

namespace scanner {

// Each answers the first signature of its family, in list order, that matches the
// view and is not covered by an exception signature; only signature, match and
// category fields are set. A null candidate set tries every signature.
std::optional<detection::Detection> check_php_malware_first(std::string_view view,
                                                            const signatures::loader::SignatureDatabase& db,
                                                            const utils::BitSet* candidates);
std::optional<detection::Detection> check_js_malware_first(std::string_view view,
                                                           const signatures::loader::SignatureDatabase& db,
                                                           const utils::BitSet* candidates);
std::optional<detection::Detection> check_suspicious_first(std::string_view view,
                                                           const signatures::loader::SignatureDatabase& db,
                                                           const utils::BitSet* candidates);
std::optional<detection::Detection> check_cron_first(std::string_view view,
                                                     const signatures::loader::SignatureDatabase& db,
                                                     const utils::BitSet* candidates);
std::optional<detection::Detection> check_adware_first(std::string_view view,
                                                       const signatures::loader::SignatureDatabase& db);
std::optional<detection::Detection> check_phishing_first(std::string_view view,
                                                         const signatures::loader::SignatureDatabase& db);
std::optional<detection::Detection> check_signatures_first_ctx(
    std::string_view view, const std::vector<signatures::compiler::CompiledSignature>& family,
    const signatures::loader::SignatureDatabase& db, const utils::BitSet* candidates,
    pcre2_utils::Pcre2MatchContext& ctx);
std::optional<detection::Detection> match_signature_with_offset_ctx(
    std::string_view view, const signatures::compiler::CompiledSignature& signature,
    const signatures::loader::SignatureDatabase& db, pcre2_utils::Pcre2MatchContext& ctx);

// Whether an exception signature matches the window (at most 70 bytes around a match).
bool exception_matches(std::string_view window, const signatures::loader::SignatureDatabase& db,
                       pcre2_utils::Pcre2MatchContext& ctx);

}  // namespace scanner
