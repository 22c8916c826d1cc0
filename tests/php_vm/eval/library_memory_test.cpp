// Scripts that build their memory only out of library results end on the run's
// memory limit, and the process never holds much more than the limits of the runs
// it makes: each case runs in a forked child that reports its peak resident memory.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "php_vm/php_vm.hpp"
#include "support/forked.hpp"
#include "utils/thread.hpp"

namespace eval_library_memory_test {

// As the scanner's deobfuscation stage limits a run.
constexpr std::size_t MEMORY_LIMIT = 10 * 1024 * 1024;
constexpr std::size_t STRING_LIMIT = 2 * 1024 * 1024;
constexpr std::size_t ARRAY_LIMIT = 10'000;
constexpr std::size_t STACK_BYTES = 16 * 1024 * 1024;
// What a process holds beside its runs' limits: the allocator's own rounding and
// caches, thread stacks touched, page granularity. Under AddressSanitizer freed
// blocks wait in its quarantine (256 MiB) before they are reused, so the slack there
// is that much larger; a run without a real limit takes gigabytes either way.
constexpr std::size_t SLACK_BYTES = 24 * 1024 * 1024;
constexpr std::size_t ASAN_QUARANTINE_BYTES = 256 * 1024 * 1024;

}  // namespace eval_library_memory_test

extern "C" void __asan_init() __attribute__((weak));

namespace eval_library_memory_test {

bool under_address_sanitizer() { return &__asan_init != nullptr; }

std::size_t peak_bound(std::size_t runs) {
    return runs * MEMORY_LIMIT * 4 + SLACK_BYTES + (under_address_sanitizer() ? ASAN_QUARANTINE_BYTES : 0);
}

// VmHWM of this process in bytes.
std::size_t peak_resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// Starts the peak over from what is resident now (a forked child inherits its
// parent's peak).
void reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

std::string run_script(std::string_view script) {
    php_vm::PhpVm vm;
    vm.reset();
    vm.set_instruction_limit(5'000'000);
    vm.set_string_size_limit(STRING_LIMIT);
    vm.set_array_entry_limit(ARRAY_LIMIT);
    vm.set_memory_limit(MEMORY_LIMIT);
    vm.set_eval_depth_limit(20);
    // No deadline: these runs are about memory, and the step limit bounds their work. A
    // wall-clock deadline would end them on a loaded machine (or under AddressSanitizer)
    // before the memory limit is reached.
    vm.set_deadline(std::nullopt);
    const auto result = vm.execute(script);
    return result ? "completed" : result.error().to_string();
}

struct ChildReport {
    std::string outcome;         // what the child's runs ended with, one line each
    std::size_t peak_growth = 0;  // bytes
};

// Runs `runs` copies of `script` at once, each on its own thread, in a forked child.
ChildReport run_in_child(std::string_view script, std::size_t runs) {
    const auto child = support::text_of_child([&] {
        reset_peak();
        const std::size_t before = peak_resident_bytes();
        std::vector<std::string> outcomes(runs);
        std::vector<utils::JoinHandle> threads;
        for (std::size_t i = 0; i < runs; ++i) {
            auto thread = utils::spawn_thread("memory-test", STACK_BYTES,
                                              [&outcomes, i, script] { outcomes[i] = run_script(script); });
            if (thread) threads.push_back(std::move(*thread));
        }
        for (auto& thread : threads) (void)thread.join();
        std::string report = std::to_string(peak_resident_bytes() - before) + "\n";
        for (const auto& outcome : outcomes) report += outcome + "\n";
        return report;
    });
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << "child status " << child.status;
    ChildReport report;
    const std::size_t line_end = child.text.find('\n');
    if (line_end == std::string::npos) return report;
    report.peak_growth = std::stoull(child.text.substr(0, line_end));
    report.outcome = child.text.substr(line_end + 1);
    return report;
}

struct LibraryMemoryCase {
    const char* name;
    const char* script;
};

class LibraryMemoryTest : public ::testing::TestWithParam<LibraryMemoryCase> {};

const std::string MEMORY_ERROR = "memory limit exceeded (10485760 bytes)";

TEST_P(LibraryMemoryTest, EndsOnTheMemoryLimitWithItsPeakBounded) {
    const auto report = run_in_child(GetParam().script, 1);
    EXPECT_EQ(report.outcome, MEMORY_ERROR + "\n");
    EXPECT_LT(report.peak_growth, peak_bound(1)) << report.peak_growth / (1024 * 1024) << " MiB";
}

INSTANTIATE_TEST_SUITE_P(Builders, LibraryMemoryTest, ::testing::Values(
    // The reported file: one shared 2 MB string in 9999 entries, then a copy of it
    // reversed per entry, all inside one array_map call.
    LibraryMemoryCase{"ArrayMapOfStrrev",
                      "<?php eval(base64_decode('JGEgPSBhcnJheV9maWxsKDAsIDk5OTksIHN0cl9yZXBlYXQoIkEiLCAyMDAwMDAwKSk7"
                      "ICRiID0gYXJyYXlfbWFwKCJzdHJyZXYiLCAkYSk7IGVjaG8gY291bnQoJGIpOw=='));"},
    LibraryMemoryCase{"ArrayFillInALoop", "<?php for ($i = 0; ; $i++) { $keep[] = array_fill(0, 9000, $i); }"},
    LibraryMemoryCase{"StrRepeatInALoop", "<?php for ($i = 0; ; $i++) { $keep[] = str_repeat(chr(65 + $i % 26), 1500000); }"},
    LibraryMemoryCase{"RangeInALoop", "<?php for (;;) { $keep[] = range(1, 9999); }"},
    LibraryMemoryCase{"ExplodeInALoop", "<?php $s = str_repeat('ab,', 9000); for (;;) { $keep[] = explode(',', $s); }"},
    LibraryMemoryCase{"StrPadInALoop", "<?php for ($i = 0; ; $i++) { $keep[] = str_pad('p' . $i, 1500000, '-'); }"},
    LibraryMemoryCase{"ArrayMergeInALoop", "<?php $b = range(1, 4500); for (;;) { $keep[] = array_merge($b, $b); }"},
    LibraryMemoryCase{"Base64OfRepeatsInALoop", "<?php for ($i = 0; ; $i++) { $keep[] = base64_encode(str_repeat(chr($i), 300000)); }"},
    LibraryMemoryCase{"VariableVariablesWithLargeValues",
                      "<?php for ($i = 0; ; $i++) { $n = 'v' . $i; $$n = str_repeat('z', 500000) . $i; }"},
    LibraryMemoryCase{"VariableVariablesWithLargeNames",
                      "<?php for ($i = 0; ; $i++) { $n = str_repeat('n', 1000000) . $i; $$n = 1; }"},
    LibraryMemoryCase{"ConcatenationGrowth",
                      "<?php for ($i = 0; ; $i++) { $x = 'y' . $i; while (strlen($x) < 1500000) { $x .= $x; } $all[] = $x; }"},
    LibraryMemoryCase{"ConcatenationChains", "<?php $s = str_repeat('c', 400000); for (;;) { $all[] = $s . $s . $s . 'x'; }"},
    LibraryMemoryCase{"EvalOfBuiltCode", "<?php $c = str_repeat('1;', 1000000); eval($c);"},
    LibraryMemoryCase{"OutputBuffersOfRepeats", "<?php for (;;) { ob_start(); echo str_repeat('o', 2000000); }"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// What the front end and the library make of one large string beside what the run
// holds: a name whose every byte is spelled out four times as long, a compiled
// pattern, copies of a callback's name. None of it may take the process past the
// run's limit by more than a small allowance, however the run ends.
constexpr std::size_t RUN_ALLOWANCE_BYTES = 4 * 1024 * 1024;

struct RunPeakCase {
    const char* name;
    const char* script;
};

class RunPeakTest : public ::testing::TestWithParam<RunPeakCase> {};

TEST_P(RunPeakTest, StaysWithinTheRunsLimit) {
    const auto report = run_in_child(GetParam().script, 1);
    EXPECT_FALSE(report.outcome.empty());
    const std::size_t bound =
        MEMORY_LIMIT + RUN_ALLOWANCE_BYTES + (under_address_sanitizer() ? ASAN_QUARANTINE_BYTES : 0);
    EXPECT_LT(report.peak_growth, bound) << report.peak_growth / 1024 << " KiB, " << report.outcome;
}

INSTANTIATE_TEST_SUITE_P(LargeStrings, RunPeakTest, ::testing::Values(
    RunPeakCase{"EvalOfHighBytes", "<?php eval(str_repeat(chr(128), 2000000));"},
    RunPeakCase{"EvalOfHighBytesAsAVariable", "<?php eval('$' . str_repeat(chr(200), 1500000) . ' = 1;');"},
    RunPeakCase{"EvalOfAVariableNamedByQuotedHighBytes",
                "<?php eval('$v = \"${\\'' . str_repeat(chr(128), 1500000) . '\\'}\";');"},
    RunPeakCase{"PregMatchOfALongPattern", "<?php preg_match('/' . str_repeat('a', 2000000) . '/', 'x');"},
    RunPeakCase{"PregReplaceOfALongPattern",
                "<?php $r = preg_replace('/' . str_repeat('ab', 1000000) . '/', 'y', 'x');"},
    RunPeakCase{"PregMatchOfALongAlternation", "<?php preg_match('/' . str_repeat('a|', 1000000) . 'b/', 'x');"},
    RunPeakCase{"PregReplaceEvalOfALongPattern",
                "<?php $r = preg_replace('/' . str_repeat('a', 2000000) . '/e', 'y', 'x');"},
    RunPeakCase{"CallbackNamedByALongString", "<?php call_user_func(str_repeat(chr(128), 2000000));"},
    RunPeakCase{"ArrayMapNamedByALongString", "<?php array_map(str_repeat(chr(128), 2000000), [1, 2]);"},
    RunPeakCase{"ArrayMapOfALongMethodName",
                "<?php class A {} array_map([new A, str_repeat(chr(128), 2000000)], [1, 2]);"},
    RunPeakCase{"VariableFunctionNamedByALongString", "<?php $f = str_repeat(chr(128), 2000000); $f(1);"},
    RunPeakCase{"NewOfAClassNamedByALongString", "<?php $c = str_repeat(chr(128), 2000000); new $c;"},
    RunPeakCase{"PregCallbackNamedByALongString",
                "<?php preg_replace_callback('/a/', str_repeat(chr(128), 2000000), 'aa');"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Four runs at once, as the interpreter pool holds them, each growing its strings by
// concatenation: together they stay within their four limits.
TEST(LibraryMemoryTest, RunsAtOnceStayWithinTheirLimitsTogether) {
    const auto report = run_in_child(
        "<?php for ($i = 0; ; $i++) { $s = 'g' . $i; for ($j = 0; $j < 20; $j++) { $s .= $s; } $all[] = $s; }", 4);
    EXPECT_EQ(report.outcome, MEMORY_ERROR + "\n" + MEMORY_ERROR + "\n" + MEMORY_ERROR + "\n" + MEMORY_ERROR + "\n");
    EXPECT_LT(report.peak_growth, peak_bound(4)) << report.peak_growth / (1024 * 1024) << " MiB";
}

// A script whose own tokens and syntax tree would pass the limit (a megabyte of
// statements, as large as the scanner hands over) ends on it before they are made,
// four runs at once as the pool holds them.
TEST(LibraryMemoryTest, AScriptWhoseOwnTreeWouldPassTheLimitEndsOnIt) {
    std::string script = "<?php ";
    while (script.size() < 1024 * 1024) script += "1;";
    const auto report = run_in_child(script, 4);
    EXPECT_EQ(report.outcome, MEMORY_ERROR + "\n" + MEMORY_ERROR + "\n" + MEMORY_ERROR + "\n" + MEMORY_ERROR + "\n");
    EXPECT_LT(report.peak_growth, peak_bound(4)) << report.peak_growth / (1024 * 1024) << " MiB";
}

// Compiled patterns are the run's too: a pattern is its own cache key, and a character
// class makes a megabyte of pattern a program of a few instructions, so without a
// charge each cache of each run would keep 32 megabytes for nothing. Four runs at once
// compile more patterns than the caches hold, through both engines; the caches give
// way to the runs' limits, and the runs complete.
TEST(LibraryMemoryTest, CompiledPatternsStayWithinTheRunsMemory) {
    const auto report = run_in_child("<?php $class = str_repeat('a', 1000000); for ($i = 0; $i < 48; $i++) {"
                                     " preg_match('/[' . $class . $i . ']/', 'x');"
                                     " $r = preg_replace('/[' . $class . $i . ']/', 'y', 'x'); }",
                                     4);
    EXPECT_EQ(report.outcome, "completed\ncompleted\ncompleted\ncompleted\n");
    EXPECT_LT(report.peak_growth, peak_bound(4)) << report.peak_growth / (1024 * 1024) << " MiB";
}

// The string tables a run leaves are copied out after it, one copy per element: the
// copies count as the run's, so one shared string in a table of thousands is copied
// only while the run has room.
TEST(LibraryMemoryTest, HarvestedTablesStayWithinTheRunsMemory) {
    const auto report = run_in_child("<?php $_t_ = array_fill(0, 9999, str_repeat('T', 2000000));", 1);
    EXPECT_EQ(report.outcome, "completed\n");
    EXPECT_LT(report.peak_growth, peak_bound(1)) << report.peak_growth / (1024 * 1024) << " MiB";

    php_vm::PhpVm vm;
    vm.set_memory_limit(MEMORY_LIMIT);
    vm.set_string_size_limit(STRING_LIMIT);
    vm.set_array_entry_limit(ARRAY_LIMIT);
    ASSERT_TRUE(vm.execute("<?php $_t_ = array_fill(0, 9999, str_repeat('T', 2000000)); $_s_ = ['a', 'b'];").has_value());
    std::size_t copied = 0;
    for (const auto& [name, strings] : vm.globals_tables)
        for (const auto& s : strings) copied += s.size();
    EXPECT_LE(copied, MEMORY_LIMIT);
    EXPECT_FALSE(vm.globals_tables["_t_"].empty());
}

// What fits the limit still runs: shared copies cost their bytes once, and what a
// loop gives up is given back.
TEST(LibraryMemoryTest, WorkWithinTheLimitCompletes) {
    EXPECT_EQ(run_script("<?php $s = str_repeat('x', 2000000); for ($i = 0; $i < 5000; $i++) { $a[] = $s; }"),
              "completed");
    EXPECT_EQ(run_script("<?php for ($i = 0; $i < 30; $i++) { $t = str_repeat(chr($i % 256), 2000000); "
                         "$u = strrev($t); $v = explode('x', $u); }"),
              "completed");
    EXPECT_EQ(run_script("<?php $a = array_fill(0, 9999, 'v'); $b = array_map('strtoupper', $a); echo count($b);"),
              "completed");
}

}  // namespace eval_library_memory_test
