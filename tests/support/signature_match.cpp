/*
 * Runs one compiled signature over a subject with a new scanning context; a matcher error is
 * recorded without ending the test.
 */
#include "support/signature_match.hpp"

#include <gtest/gtest.h>

#include "pcre2_utils/pcre2_utils.hpp"

namespace support {

bool matches(const signatures::compiler::CompiledSignature& signature, std::string_view subject) {
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    auto result = signature.code->is_match(ctx, subject);
    EXPECT_TRUE(result.has_value());
    return result.value_or(false);
}

}  // namespace support
