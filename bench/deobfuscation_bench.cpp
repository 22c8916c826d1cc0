// The scanner's deobfuscation stage over the obfuscated samples of the tests
// (tests/fixtures/deobfuscation and tests/fixtures/php_layers): each file handed to
// the stage as the content core hands it over (the interpreter pool, the second run,
// the goto unwrapping), reported in files per second with the longest single run.
// One benchmark per sample beside the whole set.
//
//   build-bench/bench/deobfuscation_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "deobfuscator/helpers/safe_exec.hpp"
#include "logging.hpp"
#include "scanner/pipeline/deobfuscation.hpp"
#include "support/files.hpp"

namespace deobfuscation_bench {

namespace fs = std::filesystem;

constexpr const char* BENCH_LOG_FILTER = "error";

struct SampleFile {
    std::string name;  // "<folder>/<file>"
    std::string content;
};

// The PHP samples of both folders, in name order; their generators are not samples.
const std::vector<SampleFile>& sample_files() {
    static const std::vector<SampleFile> all = [] {
        std::vector<SampleFile> out;
        for (const char* folder : {"deobfuscation", "php_layers"}) {
            const fs::path dir = fs::path(MALVEX_FIXTURES_DIR) / folder;
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(dir, ec)) {
                const std::string file = entry.path().filename().string();
                if (entry.path().extension() != ".php" || file.starts_with("gen_")) continue;
                out.push_back({std::string(folder) + "/" + file, support::read_file(entry.path())});
            }
        }
        std::ranges::sort(out, {}, &SampleFile::name);
        return out;
    }();
    return all;
}

// One stage run; whether it gave a deobfuscated view.
bool deobfuscation_bench_stage(const SampleFile& sample) {
    auto views = scanner::deobfuscation::run_stage(sample.content, sample.name, true, false, true,
                                                   deobfuscator::helpers::safe_exec::DEFAULT_MAX_DECOMPRESS_SIZE);
    benchmark::DoNotOptimize(views);
    return views.deobfuscated.has_value();
}

void BM_DeobfuscateAllSamples(benchmark::State& state) {
    logging::set_filter(BENCH_LOG_FILTER);
    const auto& samples = sample_files();
    if (samples.empty()) {
        state.SkipWithError("no samples under " MALVEX_FIXTURES_DIR);
        return;
    }
    std::chrono::steady_clock::duration longest{};
    std::size_t decoded = 0;
    for (auto _ : state) {
        decoded = 0;
        for (const auto& sample : samples) {
            const auto start = std::chrono::steady_clock::now();
            if (deobfuscation_bench_stage(sample)) ++decoded;
            longest = std::max(longest, std::chrono::steady_clock::now() - start);
        }
    }
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(state.iterations() * samples.size()),
                                                   benchmark::Counter::kIsRate);
    state.counters["longest_ms"] = std::chrono::duration<double, std::milli>(longest).count();
    state.counters["files"] = static_cast<double>(samples.size());
    state.counters["decoded"] = static_cast<double>(decoded);
}
BENCHMARK(BM_DeobfuscateAllSamples)->Unit(benchmark::kMillisecond)->UseRealTime();

void deobfuscation_bench_one(benchmark::State& state, const SampleFile* sample) {
    logging::set_filter(BENCH_LOG_FILTER);
    std::size_t decoded = 0;
    for (auto _ : state) decoded += deobfuscation_bench_stage(*sample) ? 1 : 0;
    // The share of runs that gave a deobfuscated view: 1 unless a run was skipped or lost.
    state.counters["decoded"] =
        state.iterations() == 0 ? 0.0 : static_cast<double>(decoded) / static_cast<double>(state.iterations());
}

// The per-sample benchmarks, named after their files.
[[maybe_unused]] const bool DEOBFUSCATION_BENCH_REGISTERED = [] {
    for (const auto& sample : sample_files()) {
        benchmark::RegisterBenchmark(("BM_DeobfuscateSample/" + sample.name).c_str(), deobfuscation_bench_one,
                                     &sample)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    return true;
}();

}  // namespace deobfuscation_bench
