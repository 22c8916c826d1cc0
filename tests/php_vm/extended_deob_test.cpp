/*
 * Feeds sample files wrapped in layers of encoding calls to the decoder and checks that the marker
 * text surfaces while names of the wrapping functions are gone. Each sample is read whole from
 * disk, decoded with default limits and judged by substring search. Code with nothing to unwrap
 * must yield no value, not its own text.
 */
#include "php_vm/extended_deob.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace xdeob_test {

using php_vm::ExtendedDeobLimits;

std::string read_layer_sample(const std::string& name) {
    std::ifstream in(std::string(MALVEX_PHP_VM_GOLDEN_DIR) + "/../../fixtures/php_layers/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<std::string> decode(std::string_view content) {
    return php_vm::deobfuscate_with_vm_extended(content, ExtendedDeobLimits{}, 5);
}

// ---- the layered samples: each peels down to its payload

TEST(ExtendedDeob, PeelsLayeredSamplesToThePayload) {
    for (const char* name : {"eval_base64.php", "eval_gzinflate.php", "eval_rot13.php", "eval_three_layers.php",
                             "eval_by_variable.php", "eval_call_user_func.php"}) {
        SCOPED_TRACE(name);
        const std::string sample = read_layer_sample(name);
        // A file that cannot be opened reads as an empty string, so a missing sample stops here
        // and does not look like a decoding failure.
        ASSERT_FALSE(sample.empty());
        const auto out = decode(sample);
        ASSERT_TRUE(out);
        EXPECT_NE(out->find("PAYLOAD-MARKER"), std::string::npos) << *out;
        EXPECT_EQ(out->find("base64_decode"), std::string::npos) << *out;
        EXPECT_EQ(out->find("str_rot13"), std::string::npos) << *out;
    }
}

TEST(ExtendedDeob, PlainCodeHasNoDecodedForm) {
    // No value means that nothing was decoded; empty input is treated the same way.
    EXPECT_FALSE(decode("<?php echo 'hello';"));
    EXPECT_FALSE(decode(""));
}

}  // namespace xdeob_test
