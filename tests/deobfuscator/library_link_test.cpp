// The sandbox's library reaches the safe decoders through what a program installs as
// it starts (a test program's start-up does it as the scanner's and the cleaner's do).

#include <gtest/gtest.h>

#include <vector>

#include "deobfuscator/helpers/safe_exec.hpp"
#include "php_vm/builtins/registry.hpp"
#include "php_vm/value.hpp"

namespace deobfuscator_library_link_test {

TEST(SafeDecodersLink, TheLibraryFindsTheDecodersWithoutSetUp) {
    const php_vm::builtins::BuiltinRegistry registry;
    EXPECT_TRUE(registry.has("@base64_decode"));
    EXPECT_TRUE(registry.has("GzInflate"));
    const std::vector<php_vm::value::PhpValue> args = {php_vm::value::PhpValue::from_bytes("4a4b")};
    const auto result = registry.call("hex2bin", args);
    ASSERT_TRUE(result && result->is_string());
    EXPECT_EQ(result->string().bytes(), "JK");
    // A name on the list that the decoders never compute is false, not null.
    const auto none = registry.call("preg_replace", args);
    ASSERT_TRUE(none && none->is_bool());
    EXPECT_FALSE(none->bool_value());
}

}  // namespace deobfuscator_library_link_test
