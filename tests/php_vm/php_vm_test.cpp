#include "php_vm/php_vm.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace {

// The interpreter is inert in this build: a run, whatever its limits, records nothing.
TEST(PhpVmTest, InertRunRecordsNothing) {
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
    EXPECT_TRUE(vm.eval_strings().empty());
    EXPECT_FALSE(vm.best_deobfuscation_result().has_value());
    EXPECT_FALSE(vm.reconstruct_source(source).has_value());
    EXPECT_FALSE(vm.resolve_inline_source(source).has_value());
}

}  // namespace
