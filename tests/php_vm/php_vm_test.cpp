#include "php_vm/php_vm.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "php_vm/builtins.hpp"

namespace {

// A run records what reached eval; no decoded result is chosen in this build.
TEST(PhpVmTest, RunWithoutCapturedCodeChoosesNothing) {
    php_vm::PhpVm vm;
    vm.reset();
    vm.set_instruction_limit(2'000'000);
    vm.set_string_size_limit(2'097'152);
    vm.set_array_entry_limit(10'000);
    vm.set_memory_limit(10'485'760);
    vm.set_eval_depth_limit(20);
    vm.set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));

    const std::string_view source = "<?php eval(base64_decode('ZWNobyAxOw=='));";
    EXPECT_TRUE(vm.execute(source).has_value());
    EXPECT_EQ(vm.eval_strings().size(), 1u);
    EXPECT_FALSE(vm.best_deobfuscation_result().has_value());
    EXPECT_FALSE(vm.reconstruct_source(source).has_value());
    EXPECT_FALSE(vm.resolve_inline_source(source).has_value());
}

TEST(PhpVmTest, ExecuteReportsTheRunsError) {
    php_vm::PhpVm vm;
    vm.set_instruction_limit(100);
    const auto result = vm.execute("<?php while (true) {}");
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().to_string().find("instruction limit exceeded (100)"), std::string::npos);
    // Text before the first open tag is not code.
    php_vm::PhpVm html;
    EXPECT_TRUE(html.run("<html><?php echo 'x';").has_value());
    EXPECT_EQ(html.output, "x");
}

TEST(PhpVmTest, TickCountsStepsAgainstTheLimit) {
    php_vm::PhpVm vm;
    vm.max_instructions = 3;
    EXPECT_TRUE(vm.tick().has_value());
    EXPECT_TRUE(vm.tick().has_value());
    EXPECT_TRUE(vm.tick().has_value());
    const auto past = vm.tick();
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error(), php_vm::value::VmError::instruction_limit(3));
    EXPECT_EQ(vm.instruction_count, 4u);
}

TEST(PhpVmTest, TickReadsThePassedDeadlineOnEvery1024thStep) {
    php_vm::PhpVm vm;
    vm.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    for (int i = 1; i < 1024; ++i) ASSERT_TRUE(vm.tick().has_value()) << i;
    const auto at = vm.tick();
    ASSERT_FALSE(at.has_value());
    EXPECT_EQ(at.error(), php_vm::value::VmError::timeout());
}

TEST(PhpVmTest, OutputGoesToTheInnermostBufferWithinTheSizeLimit) {
    php_vm::PhpVm vm;
    vm.max_string_bytes = 5;
    vm.write_output("abc");
    vm.write_output("defg");
    vm.write_output("h");
    EXPECT_EQ(vm.output, "abcde");
    vm.output_buffers.emplace_back();
    vm.output_buffers.emplace_back();
    vm.write_output("123456");
    EXPECT_EQ(vm.output_buffers.back(), "12345");
    EXPECT_EQ(vm.output_buffers.front(), "");
    EXPECT_EQ(vm.output, "abcde");
}

TEST(PhpVmTest, EvalResultsKeepTheLongestHundred) {
    php_vm::PhpVm vm;
    for (int i = 0; i < 100; ++i) vm.push_eval_result(i == 7 ? "" : std::string(2 + i % 3, 'x'));
    EXPECT_EQ(vm.eval_strings().size(), 100u);
    // The first of the shortest (the empty one) gives way to a longer string only.
    vm.push_eval_result("");
    EXPECT_EQ(vm.eval_strings()[7], "");
    vm.push_eval_result("y");
    EXPECT_EQ(vm.eval_strings()[7], "y");
    vm.push_eval_result("zz");
    EXPECT_EQ(vm.eval_strings()[7], "zz");
    EXPECT_EQ(vm.eval_strings().size(), 100u);
}

TEST(PhpVmTest, RunLeavesNoThreadStateBehind) {
    php_vm::PhpVm vm;
    vm.set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    (void)vm.execute("<?php $a = 1;");
    EXPECT_FALSE(php_vm::builtins::vm_deadline().has_value());
    EXPECT_EQ(php_vm::builtins::vm_file_source(), nullptr);
    // Also when the run ends in an error.
    vm.set_instruction_limit(1);
    (void)vm.execute("<?php $a = 1;");
    EXPECT_FALSE(php_vm::builtins::vm_deadline().has_value());
    EXPECT_EQ(php_vm::builtins::vm_file_source(), nullptr);
}

TEST(PhpVmTest, ResetClearsTheRunButKeepsTheLimits) {
    php_vm::PhpVm vm;
    vm.set_instruction_limit(1234);
    vm.set_deadline(std::chrono::steady_clock::now());
    (void)vm.run("<?php echo 'x';");
    vm.push_eval_result("e");
    vm.reset();
    EXPECT_EQ(vm.instruction_count, 0u);
    EXPECT_TRUE(vm.output.empty());
    EXPECT_TRUE(vm.eval_strings().empty());
    EXPECT_FALSE(vm.deadline.has_value());
    EXPECT_EQ(vm.max_instructions, 1234u);
}

}  // namespace
