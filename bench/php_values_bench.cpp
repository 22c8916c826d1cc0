// Micro-benchmarks of the sandbox's value model: copying a string or an array value
// must cost a count increment whatever its size, and only a write to a shared handle
// copies. Sizes are bytes (strings) or entries (arrays).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "php_vm/value.hpp"

namespace {

using php_vm::value::PhpArray;
using php_vm::value::PhpString;
using php_vm::value::PhpValue;

PhpValue string_of(std::int64_t bytes) { return PhpValue(PhpString(std::string(static_cast<std::size_t>(bytes), 'x'))); }

PhpValue array_of(std::int64_t entries) {
    PhpArray arr;
    for (std::int64_t i = 0; i < entries; ++i) arr.as_mut_map().push(PhpValue::from_int(i));
    return PhpValue(std::move(arr));
}

void BM_CopyStringValue(benchmark::State& state) {
    const PhpValue v = string_of(state.range(0));
    for (auto _ : state) {
        PhpValue copy = v;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyStringValue)->Arg(16)->Arg(64 << 10)->Arg(16 << 20);

void BM_CopyArrayValue(benchmark::State& state) {
    const PhpValue v = array_of(state.range(0));
    for (auto _ : state) {
        PhpValue copy = v;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyArrayValue)->Arg(4)->Arg(4 << 10)->Arg(1 << 20);

// For scale: the first write through a shared handle, which copies the storage.
void BM_WriteSharedArray(benchmark::State& state) {
    const PhpValue v = array_of(state.range(0));
    for (auto _ : state) {
        PhpValue copy = v;
        copy.array().as_mut_map().insert(0, PhpValue::from_int(-1));
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_WriteSharedArray)->Arg(4)->Arg(4 << 10);

void BM_WriteSharedString(benchmark::State& state) {
    const PhpValue v = string_of(state.range(0));
    for (auto _ : state) {
        PhpValue copy = v;
        copy.string().as_mut_vec()[0] = 'y';
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_WriteSharedString)->Arg(16)->Arg(64 << 10);

}  // namespace
