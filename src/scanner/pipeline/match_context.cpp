/*
 * Hands every caller on a thread the same lazily built match context.
 */
#include "scanner/pipeline/match_context.hpp"

namespace scanner {

pcre2_utils::Pcre2MatchContext& scanning_context() {
    // Later calls on this thread skip for_scanning().
    thread_local pcre2_utils::Pcre2MatchContext ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    return ctx;
}

}  // namespace scanner
