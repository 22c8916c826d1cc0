/*
 * Turns database lines into a parsed signature set and wraps code in a base64 eval call, as input
 * for tests.
 */
#pragma once
// Helpers shared by the tests of the cleaning engine's files.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "purivo/signatures.hpp"
#include "support/clean_db_writer.hpp"
#include "utils/base64.hpp"

namespace purivo_clean_test {

using support::CleanDbLine;

// A failed parse is recorded without stopping the caller, which goes on with an empty vector.
inline std::vector<purivo::signatures::CleanSignature> load_set(const std::vector<CleanDbLine>& lines) {
    auto set = purivo::signatures::parse_tsv_signatures(support::clean_db_text(lines), false);
    EXPECT_TRUE(set.has_value());
    return set ? std::move(set->signatures) : std::vector<purivo::signatures::CleanSignature>{};
}

// The same quote goes on both sides of the encoded text.
inline std::string eval_b64(std::string_view code, std::string_view quote = "'") {
    return "eval(base64_decode(" + std::string(quote) + utils::base64::encode(code) + std::string(quote) + "));";
}

}  // namespace purivo_clean_test
