#include "php_vm/php_vm.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "php_vm/builtins/registry.hpp"
#include "scanner/pipeline/deobfuscation.hpp"
#include "support/deflate.hpp"
#include "utils/base64.hpp"

namespace php_vm_facade_test {

using php_vm::value::VmError;

// As the scanner's deobfuscation stage configures a run.
void configure_like_the_scanner(php_vm::PhpVm& vm) {
    vm.reset();
    vm.set_instruction_limit(2'000'000);
    vm.set_string_size_limit(2'097'152);
    vm.set_array_entry_limit(10'000);
    vm.set_memory_limit(10'485'760);
    vm.set_eval_depth_limit(20);
    vm.set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

// Leaves stale per-thread state behind, as a run on this thread that went wrong might.
void dirty_the_thread_state() {
    php_vm::builtins::set_vm_deadline(std::chrono::steady_clock::now() + std::chrono::hours(1));
    php_vm::builtins::set_script_source("<?php stale();");
    php_vm::builtins::set_vm_builtin_limits({.max_string_len = 1, .max_array_entries = 1});
}

void expect_clean_thread_state(std::string_view how) {
    SCOPED_TRACE(how);
    EXPECT_FALSE(php_vm::builtins::vm_deadline().has_value());
    EXPECT_EQ(php_vm::builtins::vm_file_source(), nullptr);
    const auto limits = php_vm::builtins::vm_builtin_limits();
    EXPECT_EQ(limits.max_string_len, php_vm::builtins::BuiltinLimits{}.max_string_len);
    EXPECT_EQ(limits.max_array_entries, php_vm::builtins::BuiltinLimits{}.max_array_entries);
}

TEST(PhpVmTest, RunsFromTheFirstOpenTagForm) {
    struct Case {
        std::string_view source;
        std::string_view runs;
    };
    const Case cases[] = {
        {"<html><?php echo 'x';", "<?php echo 'x';"},
        // A source that begins with "<?" runs whole, whatever follows.
        {"<?xml version='1.0'?><?php x();", "<?xml version='1.0'?><?php x();"},
        {"<?", "<?"},
        // The forms are tried in turn over the whole source, not by position.
        {"a <? echo 1; <?php echo 2;", "<?php echo 2;"},
        {"a<?\necho 1; <? echo 2;", "<? echo 2;"},
        {"a<?\recho 1; <?\necho 2;", "<?\necho 2;"},
        {"a<?\recho 1;", "<?\recho 1;"},
        // Neither of the four forms: the whole source.
        {"a<?\techo 1;", "a<?\techo 1;"},
        {"plain text", "plain text"},
        {"", ""},
        {"a", "a"},
        {"ab", "ab"},
        {"<", "<"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(php_vm::cut_to_open_tag(c.source), c.runs) << c.source;
    }
}

TEST(PhpVmTest, TextBeforeTheChosenOpenTagIsNeverRun) {
    php_vm::PhpVm vm;
    ASSERT_TRUE(vm.execute("x<? echo 'a'; ?><?php echo 'b';").has_value());
    EXPECT_EQ(vm.output, "b");
    php_vm::PhpVm html;
    ASSERT_TRUE(html.execute("<html><?php echo 'x';").has_value());
    EXPECT_EQ(html.output, "x");
}

TEST(PhpVmTest, ExecuteAnswersNullAndRunTheScriptsValue) {
    php_vm::PhpVm vm;
    const auto executed = vm.execute("<?php $a = 5; return $a;");
    ASSERT_TRUE(executed.has_value());
    EXPECT_TRUE(executed->is_null());
    const auto ran = vm.run("<?php $a = 5; return $a;");
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->int_value(), 5);
}

TEST(PhpVmTest, ExecuteReportsTheRunsError) {
    php_vm::PhpVm vm;
    vm.set_instruction_limit(100);
    const auto result = vm.execute("<?php echo 'x'; while (true) {}");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), VmError::instruction_limit(100));
    // What the run did before the limit stays.
    EXPECT_EQ(vm.output, "x");
}

TEST(PhpVmTest, APassedDeadlineEndsTheRunBeforeEvaluation) {
    // Large enough for the lexer and the parser to read the clock themselves.
    std::string source = "<?php ";
    for (int i = 0; i < 5000; ++i) source += "$a = 1; ";
    for (const std::string_view form : {std::string_view("<?php $a = 1;"), std::string_view(source)}) {
        php_vm::PhpVm vm;
        vm.set_deadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
        const auto result = vm.execute(form);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), VmError::timeout());
        EXPECT_EQ(vm.instruction_count, 0u);
    }
}

TEST(PhpVmTest, EveryWayOutOfARunLeavesNoThreadStateBehind) {
    struct Case {
        std::string_view how;
        std::string_view source;
        std::uint64_t steps;
        std::size_t memory;
        std::chrono::seconds deadline_in;
    };
    const Case cases[] = {
        {"completed", "<?php $a = 1;", 1000, 1 << 20, std::chrono::seconds(5)},
        {"step limit", "<?php while (true) {}", 50, 1 << 20, std::chrono::seconds(5)},
        {"memory limit", "<?php $s = 'x'; while (true) { $s .= $s; }", 1'000'000, 64 * 1024, std::chrono::seconds(5)},
        {"deadline before evaluation", "<?php $a = 1;", 1000, 1 << 20, std::chrono::seconds(-1)},
        {"no open tag", "", 1000, 1 << 20, std::chrono::seconds(5)},
    };
    for (const auto& c : cases) {
        php_vm::PhpVm vm;
        vm.set_instruction_limit(c.steps);
        vm.set_memory_limit(c.memory);
        vm.set_deadline(std::chrono::steady_clock::now() + c.deadline_in);
        dirty_the_thread_state();
        (void)vm.execute(c.source);
        expect_clean_thread_state(c.how);
    }
}

TEST(PhpVmTest, ARunEndedByTheMemoryLimitKeepsWhatItRecorded) {
    php_vm::PhpVm vm;
    configure_like_the_scanner(vm);
    vm.set_memory_limit(64 * 1024);
    const auto result = vm.execute("<?php echo 'before'; $s = 'x'; while (true) { $s .= $s; }");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), VmError::memory_limit(64 * 1024));
    EXPECT_EQ(vm.output, "before");
}

// The harvesting passes run after the statements however they ended: a run cut short
// by a limit records what the same script records when it completes.
TEST(PhpVmTest, ARunCutShortStillHarvestsItsStringsAndTables) {
    const std::string_view script =
        "<?php $_t_ = array('c3RycmV2', 'ZXZhbA=='); "
        "$code = '<?php eval(base64_decode(\"ZWNobyAxOw==\")); function f() { return $_POST[\"x\"]; } "
        "/* padding padding padding padding padding padding padding padding padding padding padding "
        "padding padding padding padding padding padding padding padding padding padding */'; ";
    php_vm::PhpVm completed;
    configure_like_the_scanner(completed);
    ASSERT_TRUE(completed.execute(std::string(script)).has_value());

    php_vm::PhpVm cut_short;
    configure_like_the_scanner(cut_short);
    cut_short.set_instruction_limit(1000);
    const auto result = cut_short.execute(std::string(script) + "while (true) {}");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), VmError::instruction_limit(1000));
    EXPECT_EQ(cut_short.eval_results, completed.eval_results);
    EXPECT_EQ(cut_short.globals_tables, completed.globals_tables);
}

// Through the scanner's deobfuscation stage: whichever limit ends the run, what the
// script uncovered before it is still the stage's answer.
TEST(PhpVmTest, TheScannersRunEndedByALimitStillAnswers) {
    using Stage = scanner::deobfuscation::DeobfuscationStage<php_vm::PhpVm>;
    struct Case {
        std::string_view limit;
        std::string_view exhaust;
    };
    const Case cases[] = {
        {"memory", "$s = 'x'; for ($i = 0; $i < 20; $i++) { $s .= $s; } $a = array(); while (true) { $a[] = $s . $i++; }"},
        {"steps", "while (true) {}"},
        {"time", "while (true) { $i = 1; }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        const std::string source =
            std::string("<?php echo '$uncovered = \"decoded layer of the file\";'; ") + std::string(c.exhaust);
        php_vm::PhpVm vm;
        const bool timed = c.limit == "time";
        const scanner::deobfuscation::Budget budget{.time = std::chrono::milliseconds(timed ? 300 : 20'000),
                                                    .steps = timed ? UINT64_MAX : 200'000};
        const auto answer = Stage::run_body(vm, source, budget, Stage::RunKind::Pool);
        // The limit meant is the one that ended the run.
        if (c.limit == "memory") {
            EXPECT_LT(vm.instruction_count, budget.steps);
        } else if (c.limit == "steps") {
            EXPECT_GT(vm.instruction_count, budget.steps);
        }
        ASSERT_TRUE(answer.primary.has_value());
        EXPECT_NE(answer.primary->find("decoded layer of the file"), std::string::npos);
    }
}

// `code` wrapped `layers` times in an eval of its compressed, encoded self, each layer
// naming its decoders in pieces.
std::string peeling_layers(std::string code, int layers) {
    for (int i = 0; i < layers; ++i) {
        code = "$f = 'base'.'64_decode'; $g = 'gzin'.'flate'; eval($g($f('" +
               utils::base64::encode(support::deflate_bytes(code)) + "')));";
    }
    return "<?php\n" + code + "\n";
}

// However many layers a file peels, its innermost code is in what the scanner's run
// answers, up to the layers the eval depth limit lets run.
TEST(PhpVmTest, TheScannersRunAnswersTheInnermostLayer) {
    using Stage = scanner::deobfuscation::DeobfuscationStage<php_vm::PhpVm>;
    const std::string innermost = "eval($_POST[\"cmd\"]);";
    for (const int layers : {1, 2, 5, 8, 19}) {
        SCOPED_TRACE(layers);
        php_vm::PhpVm vm;
        const auto answer = Stage::run_body(vm, peeling_layers(innermost, layers),
                                            scanner::deobfuscation::budget_for(""), Stage::RunKind::Pool);
        ASSERT_EQ(vm.eval_strings().size(), static_cast<std::size_t>(layers) + 1);
        const bool in_primary = answer.primary && answer.primary->find(innermost) != std::string::npos;
        const bool in_payload = answer.payload && answer.payload->find(innermost) != std::string::npos;
        EXPECT_TRUE(in_primary || in_payload);
        if (layers >= 2) {
            EXPECT_TRUE(in_payload) << (answer.payload ? *answer.payload : "no payload");
        }
    }
}

// A script that checks for its own file before it unpacks finds it, and its directory.
TEST(PhpVmTest, TheScriptFindsItsOwnFile) {
    php_vm::PhpVm vm;
    configure_like_the_scanner(vm);
    ASSERT_TRUE(vm.execute("<?php if (!file_exists(__FILE__) || !is_file(__FILE__) || !is_readable(__FILE__)) "
                           "{ echo 'no file'; } elseif (!is_dir(__DIR__) || !is_dir(dirname(__FILE__))) "
                           "{ echo 'no dir'; } elseif (filesize(__FILE__) > 0) { eval('echo \"unpacked\";'); }")
                    .has_value());
    EXPECT_EQ(vm.output, "unpacked");
}

TEST(PhpVmTest, ExactlyTheStepLimitsStepsSucceed) {
    php_vm::PhpVm vm;
    ASSERT_EQ(vm.max_instructions, 5'000'000u);
    for (std::uint64_t i = 1; i <= 5'000'000; ++i) {
        if (!vm.tick()) FAIL() << "step " << i << " failed";
    }
    for (int i = 0; i < 3; ++i) {
        const auto past = vm.tick();
        ASSERT_FALSE(past.has_value());
        EXPECT_EQ(past.error(), VmError::instruction_limit(5'000'000));
    }
    EXPECT_EQ(vm.instruction_count, 5'000'003u);
}

TEST(PhpVmTest, TickReadsThePassedDeadlineOnEvery1024thStep) {
    php_vm::PhpVm vm;
    vm.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    for (int i = 1; i < 1024; ++i) ASSERT_TRUE(vm.tick().has_value()) << i;
    const auto at = vm.tick();
    ASSERT_FALSE(at.has_value());
    EXPECT_EQ(at.error(), VmError::timeout());
    EXPECT_TRUE(vm.tick().has_value());
    for (int i = 1026; i < 2048; ++i) ASSERT_TRUE(vm.tick().has_value()) << i;
    EXPECT_FALSE(vm.tick().has_value());
}

TEST(PhpVmTest, OutputIsCutAtTheSizeLimitSilently) {
    php_vm::PhpVm vm;
    vm.max_string_bytes = 10;
    vm.write_output("123456789");
    vm.write_output("abc");
    EXPECT_EQ(vm.output, "123456789a");
    vm.write_output("d");
    vm.write_output("");
    EXPECT_EQ(vm.output, "123456789a");
}

TEST(PhpVmTest, OutputGoesToTheInnermostBuffer) {
    php_vm::PhpVm vm;
    vm.max_string_bytes = 5;
    vm.write_output("abc");
    vm.output_buffers.emplace_back();
    vm.output_buffers.emplace_back();
    vm.write_output("123456");
    EXPECT_EQ(vm.output_buffers.back(), "12345");
    EXPECT_EQ(vm.output_buffers.front(), "");
    EXPECT_EQ(vm.output, "abc");
    vm.output_buffers.pop_back();
    vm.write_output("x");
    EXPECT_EQ(vm.output_buffers.back(), "x");
}

TEST(PhpVmTest, AFullEvalStoreKeepsTheLongestInPlace) {
    php_vm::PhpVm vm;
    for (int i = 0; i < 100; ++i) vm.push_eval_result(std::string(i == 3 || i == 8 ? 40 : 50, 'a'));
    vm.push_eval_result(std::string(40, 'b'));
    EXPECT_EQ(vm.eval_results.size(), 100u);
    EXPECT_EQ(vm.eval_results[3], std::string(40, 'a'));
    // The first of the shortest gives way, in its place.
    vm.push_eval_result(std::string(41, 'c'));
    EXPECT_EQ(vm.eval_results[3], std::string(41, 'c'));
    EXPECT_EQ(vm.eval_results[8], std::string(40, 'a'));
    EXPECT_EQ(vm.eval_results.size(), 100u);
    // Empty strings are recorded like any other while there is room.
    php_vm::PhpVm fresh;
    fresh.push_eval_result("");
    EXPECT_EQ(fresh.eval_results.size(), 1u);
}

TEST(PhpVmTest, AFullEvalStoreReplacesAsAFreshSearchWould) {
    // The store remembers where its shortest string is: after every replacement, and
    // across a reset, it must choose as a search of the whole list would.
    php_vm::PhpVm vm;
    std::vector<std::string> expected;
    auto push_both = [&](std::string code) {
        if (expected.size() < php_vm::PhpVm::MAX_EVAL_RESULTS) {
            expected.push_back(code);
        } else {
            auto shortest = std::min_element(expected.begin(), expected.end(),
                                             [](const auto& a, const auto& b) { return a.size() < b.size(); });
            if (code.size() > shortest->size()) *shortest = code;
        }
        vm.push_eval_result(std::move(code));
    };
    for (int round = 0; round < 2; ++round) {
        std::uint32_t lcg = 12345;
        for (int i = 0; i < 600; ++i) {
            lcg = lcg * 1103515245u + 12345u;
            push_both(std::string(5 + (lcg >> 16) % 60, static_cast<char>('a' + i % 26)));
            ASSERT_EQ(vm.eval_results, expected) << "round " << round << ", push " << i;
        }
        vm.reset();
        expected.clear();
    }
}

TEST(PhpVmTest, ResetReleasesTheRunButKeepsTheLimitsAndTheFlag) {
    php_vm::PhpVm vm;
    vm.set_instruction_limit(1234);
    vm.set_string_size_limit(4321);
    vm.set_array_entry_limit(55);
    vm.set_memory_limit(1 << 20);
    vm.set_eval_depth_limit(7);
    vm.fill_missing_superglobals = true;
    vm.set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(vm.execute("<?php echo 'x';").has_value());
    vm.eval_depth = 2;
    vm.output.assign(1000, 'o');
    vm.output_buffers.assign(3, std::string(100, 'b'));
    vm.eval_results.assign(10, std::string(100, 'e'));
    vm.lambda_bodies.assign(10, std::string(100, 'l'));
    vm.globals_tables["_t_"] = {"a", "b"};
    ASSERT_TRUE(vm.regex_cache.keep("a", nullptr, 0));
    ASSERT_TRUE(vm.pcre_cache.keep("a", nullptr, 0));

    vm.reset();
    EXPECT_EQ(vm.instruction_count, 0u);
    EXPECT_EQ(vm.eval_depth, 0u);
    EXPECT_FALSE(vm.deadline.has_value());
    EXPECT_TRUE(vm.output.empty());
    EXPECT_LT(vm.output.capacity(), 1000u);
    EXPECT_EQ(vm.output_buffers.capacity(), 0u);
    EXPECT_EQ(vm.eval_results.capacity(), 0u);
    EXPECT_EQ(vm.lambda_bodies.capacity(), 0u);
    EXPECT_TRUE(vm.globals_tables.empty());
    EXPECT_EQ(vm.regex_cache.size(), 0u);
    EXPECT_EQ(vm.pcre_cache.size(), 0u);

    EXPECT_EQ(vm.max_instructions, 1234u);
    EXPECT_EQ(vm.max_string_bytes, 4321u);
    EXPECT_EQ(vm.max_array_entries, 55u);
    EXPECT_EQ(vm.memory_limit, 1u << 20);
    EXPECT_EQ(vm.max_eval_depth, 7u);
    EXPECT_TRUE(vm.fill_missing_superglobals);
    // The kept step limit is in force in the next run.
    vm.set_instruction_limit(10);
    const auto next = vm.execute("<?php while (true) {}");
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error(), VmError::instruction_limit(10));
}

// The thread keeps its token storage from run to run: each run, whatever ran before
// it on the thread (a large script, one cut short before parsing, one that does not
// parse), answers as the same run on a thread of its own.
TEST(PhpVmTest, ARunAnswersAsOnAFreshThreadWhateverRanBefore) {
    // Tens of thousands of tokens, more than any other script here.
    std::string large = "<?php $a3 = 'big'; $l = [0";
    for (int i = 0; i < 20'000; ++i) large += ",0";
    large += "]; echo $a3;";
    const std::vector<std::string> scripts = {
        large,
        "<?php $x = 'ev' . 'al'; echo strrev('olleh'); eval('echo 12;');",
        "<?php function f( { broken",
        "<?php echo base64_decode('aGk='); ?>html<?= 7 * 6 ?>",
        large + " eval('echo 1;');",
        "<?php $s = str_repeat('ab', 3); echo $s;",
    };
    struct Answer {
        bool ok = false;
        std::string output;
        std::vector<std::string> evals;
        bool operator==(const Answer&) const = default;
    };
    const auto run = [](const std::string& source) {
        php_vm::PhpVm vm;
        configure_like_the_scanner(vm);
        const auto result = vm.execute(source);
        return Answer{result.has_value(), vm.output, vm.eval_results};
    };
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        SCOPED_TRACE(i);
        const Answer here = run(scripts[i]);
        Answer fresh;
        std::thread([&] { fresh = run(scripts[i]); }).join();
        EXPECT_EQ(here, fresh);
    }
    // Cut short by the deadline between lexing and parsing, then a normal run.
    php_vm::PhpVm late;
    late.set_deadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    EXPECT_FALSE(late.execute(large).has_value());
    EXPECT_EQ(run(scripts[1]).output, "hello12");
}

}  // namespace php_vm_facade_test
