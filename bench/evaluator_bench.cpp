// The PHP sandbox's evaluator on the work obfuscated files give it: a loop-heavy
// decoder (a byte-by-byte XOR over a payload, reported in steps per second) and
// array appends, whose cost per append must stay flat as the array grows; and a
// console loop of a legitimate script that evals the same line until the step limit
// stops it (the scanner's limits), the costliest clean file a scan sends here.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "php_vm/eval/evaluator.hpp"
#include "php_vm/eval/eval_internal.hpp"
#include "php_vm/parse/parser.hpp"
#include "php_vm/parse/tokenizer.hpp"
#include "php_vm/php_vm.hpp"

namespace {

std::vector<php_vm::ast::Stmt> evaluator_bench_parse(const std::string& code) {
    auto tokens = php_vm::tokenizer::Tokenizer{.input = code}.tokenize();
    if (!tokens) return {};
    auto statements = php_vm::parser::Parser{.tokens = *tokens}.parse();
    return statements ? std::move(*statements) : std::vector<php_vm::ast::Stmt>{};
}

// Runs the statements once in a fresh run; the steps it took.
std::uint64_t evaluator_bench_run(const std::vector<php_vm::ast::Stmt>& statements, std::size_t array_entries,
                                  benchmark::State& state) {
    php_vm::PhpVm vm;
    vm.set_instruction_limit(100'000'000);
    vm.set_array_entry_limit(array_entries);
    php_vm::evaluator::Evaluator ev(vm);
    auto result = ev.execute_statements(statements);
    if (!result) state.SkipWithError(result.error().to_string().c_str());
    benchmark::DoNotOptimize(result);
    return vm.instruction_count;
}

void BM_XorDecoderLoop(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    std::string payload;
    for (std::size_t i = 0; i < size; ++i) payload += static_cast<char>('a' + (i * 7) % 26);
    const std::string code = "<?php $key = 'k3y!'; $data = '" + payload + "'; $out = ''; $n = " +
                             std::to_string(size) +
                             "; for ($i = 0; $i < $n; $i++) { $out .= $data[$i] ^ $key[$i % 4]; } "
                             "$sum = 0; foreach ([1, 2, 3] as $v) { $sum += $v; }";
    const auto statements = evaluator_bench_parse(code);
    std::uint64_t steps = 0;
    for (auto _ : state) steps += evaluator_bench_run(statements, 100'000, state);
    state.counters["steps/s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_XorDecoderLoop)->Arg(16 * 1024)->Arg(256 * 1024)->Unit(benchmark::kMillisecond);

void BM_ArrayAppends(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::string code = "<?php $a = []; for ($i = 0; $i < " + std::to_string(n) +
                             "; $i++) { $a[] = $i; $b['k'][] = $i; }";
    const auto statements = evaluator_bench_parse(code);
    std::uint64_t steps = 0;
    for (auto _ : state) steps += evaluator_bench_run(statements, n + 1, state);
    state.counters["steps/s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
    state.counters["appends/s"] =
        benchmark::Counter(static_cast<double>(2 * n * state.iterations()), benchmark::Counter::kIsRate);
    state.SetComplexityN(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_ArrayAppends)->RangeMultiplier(10)->Range(1'000, 100'000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

void BM_RepeatedEvalToStepLimit(benchmark::State& state) {
    const std::string code = "<?php while (($__line = readline('> ')) !== false) { readline_add_history($__line); "
                             "$__val = eval($__line . ';'); }";
    std::uint64_t steps = 0;
    php_vm::PhpVm vm;
    for (auto _ : state) {
        vm.reset();
        vm.set_instruction_limit(2'000'000);
        vm.set_string_size_limit(2 * 1024 * 1024);
        vm.set_array_entry_limit(10'000);
        vm.set_memory_limit(10 * 1024 * 1024);
        vm.set_eval_depth_limit(20);
        benchmark::DoNotOptimize(vm.execute(code));
        steps += vm.instruction_count;
    }
    state.counters["steps/s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RepeatedEvalToStepLimit)->Unit(benchmark::kMillisecond);

}  // namespace
