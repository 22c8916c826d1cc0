#include "deobfuscator/goto.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

// The rewriter is inert in this build: every text, goto spaghetti included, comes back as it was.
TEST(GotoTest, InertUnwrapReturnsInputUnchanged) {
    const std::string spaghetti =
        "<?php function f() { goto a; b: echo 2; goto c; a: echo 1; goto b; c: return; }";
    EXPECT_EQ(deobfuscator::goto_::unwrap_goto_in_functions(spaghetti), spaghetti);
    EXPECT_EQ(deobfuscator::goto_::unwrap_goto_in_functions(""), "");
}

}  // namespace
