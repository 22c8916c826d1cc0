// The scanner's deobfuscation stage over the obfuscated samples of the tests
// (tests/fixtures/deobfuscation and tests/fixtures/php_layers): each file handed to
// the stage as the content core hands it over (the interpreter pool, the second run,
// the goto unwrapping), reported in files per second with the longest single run.
// One benchmark per sample beside the whole set. With $MALVEX_BENCH_CORPUS naming
// the whole-scan benchmark's clean corpus, the stage also runs over every PHP or
// HTML file of it up to 1 MiB, as a scan with --deobfuscate runs it on one thread
// (the obfuscation test on every file, the interpreter on the few it lets through),
// beside the obfuscation test alone and the interpreter's runs alone; the slowest
// files are listed on stderr once. With $MALVEX_BENCH_ANSWERS set, the stage's views
// of every file are printed on stderr instead, as digests, to compare two builds.
//
//   build-bench/bench/deobfuscation_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "deobfuscator/helpers/safe_exec.hpp"
#include "base/logging.hpp"
#include "scanner/pipeline/deobfuscation.hpp"
#include "scanner/scanner.hpp"
#include "views/normalize.hpp"
#include "support/files.hpp"
#include "scanner/pipeline/obfuscation_heuristics.hpp"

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
    // No normalised view: the stage on the content alone, without the scanner's own views.
    auto views = scanner::deobfuscation::run_stage(sample.content, sample.name, true, false, true,
                                                   deobfuscator::helpers::safe_exec::DEFAULT_MAX_DECOMPRESS_SIZE, {});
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

struct CorpusFile {
    std::string path;
    std::string content;
    bool is_php = false;
    bool is_html = false;
};

constexpr std::uintmax_t CORPUS_MAX_FILE_BYTES = 1'048'576;

// The corpus files the stage would look at, read once.
const std::vector<CorpusFile>& corpus_files() {
    static const std::vector<CorpusFile> all = [] {
        std::vector<CorpusFile> out;
        const char* root = std::getenv("MALVEX_BENCH_CORPUS");
        if (root == nullptr || *root == '\0') return out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_regular_file(ec) || it->is_symlink(ec) || it->file_size(ec) > CORPUS_MAX_FILE_BYTES) continue;
            CorpusFile file{.path = it->path().string(), .content = support::read_file(it->path())};
            file.is_php = views::normalize::is_likely_php(file.content) || it->path().extension() == ".php";
            file.is_html = views::normalize::is_likely_html(file.content);
            if (file.is_php || file.is_html) out.push_back(std::move(file));
        }
        std::ranges::sort(out, {}, &CorpusFile::path);
        return out;
    }();
    return all;
}

using Timings = std::vector<std::pair<double, const CorpusFile*>>;

// The `most` slowest files of a benchmark on stderr, the first time it asks.
void list_slowest(bool& listed, Timings& slowest, std::size_t most) {
    if (listed) return;
    listed = true;
    std::ranges::sort(slowest, std::greater{});
    for (std::size_t i = 0; i < std::min(slowest.size(), most); ++i) {
        std::fprintf(stderr, "%9.1f ms  %s\n", slowest[i].first, slowest[i].second->path.c_str());
    }
}

// A view or an answer as its size and a hash, to compare two builds run for run.
std::string answer_digest(const std::optional<std::string>& text) {
    return text ? fmt::format("{}:{:016x}", text->size(), std::hash<std::string>{}(*text)) : std::string("-");
}

void BM_DeobfuscateCorpus(benchmark::State& state) {
    logging::set_filter(BENCH_LOG_FILTER);
    const auto& files = corpus_files();
    if (files.empty()) {
        state.SkipWithError("set MALVEX_BENCH_CORPUS to the whole-scan benchmark's corpus");
        return;
    }
    const bool print_answers = std::getenv("MALVEX_BENCH_ANSWERS") != nullptr;
    Timings slowest;
    std::size_t decoded = 0;
    for (auto _ : state) {
        decoded = 0;
        slowest.clear();
        for (const auto& file : files) {
            const auto start = std::chrono::steady_clock::now();
            auto views = scanner::deobfuscation::run_stage(file.content, file.path, file.is_php, file.is_html, true,
                                                           deobfuscator::helpers::safe_exec::DEFAULT_MAX_DECOMPRESS_SIZE, {});
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            if (print_answers) {
                std::fprintf(stderr, "%s %s %s %s\n", answer_digest(views.deobfuscated).c_str(),
                             answer_digest(views.eval_payload).c_str(), answer_digest(views.goto_unwrapped).c_str(),
                             file.path.c_str());
            }
            if (views.deobfuscated) ++decoded;
            if (ms >= 1.0) slowest.emplace_back(ms, &file);
        }
    }
    static bool listed = false;
    if (!print_answers) list_slowest(listed, slowest, 15);
    state.counters["files"] = static_cast<double>(files.size());
    state.counters["decoded"] = static_cast<double>(decoded);
    state.counters["files_over_1ms"] = static_cast<double>(slowest.size());
}
BENCHMARK(BM_DeobfuscateCorpus)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ObfuscationTestCorpus(benchmark::State& state) {
    const auto& files = corpus_files();
    if (files.empty()) {
        state.SkipWithError("set MALVEX_BENCH_CORPUS to the whole-scan benchmark's corpus");
        return;
    }
    std::size_t obfuscated = 0;
    for (auto _ : state) {
        obfuscated = 0;
        for (const auto& file : files) obfuscated += scanner::looks_like_obfuscated_php(file.content) ? 1 : 0;
    }
    state.counters["files"] = static_cast<double>(files.size());
    state.counters["obfuscated"] = static_cast<double>(obfuscated);
}
BENCHMARK(BM_ObfuscationTestCorpus)->Unit(benchmark::kMillisecond)->UseRealTime();

// The interpreter's runs alone: every corpus file the obfuscation test lets through,
// run on the calling thread by one kept interpreter with the budget and limits of a
// pool run, without the hand-off; the slowest runs are listed on stderr once. With
// $MALVEX_BENCH_NO_DEADLINE set the runs have no time limit, only their step budget,
// so that under valgrind (where a deadline would cut the long runs short) they do
// the same work as natively; $MALVEX_BENCH_ANSWERS prints each run's answer.
scanner::deobfuscation::Budget interpreter_run_budget(std::string_view content) {
    auto budget = scanner::deobfuscation::budget_for(content);
    if (std::getenv("MALVEX_BENCH_NO_DEADLINE") != nullptr) budget.time = std::chrono::hours(1);
    return budget;
}

void BM_InterpreterRunsCorpus(benchmark::State& state) {
    logging::set_filter(BENCH_LOG_FILTER);
    std::vector<const CorpusFile*> runs;
    for (const auto& file : corpus_files()) {
        if (file.content.size() <= scanner::deobfuscation::MAX_VM_CONTENT_BYTES &&
            scanner::looks_like_obfuscated_php(file.content) &&
            !scanner::is_ioncube_or_binary(file.content)) {
            runs.push_back(&file);
        }
    }
    if (runs.empty()) {
        state.SkipWithError("set MALVEX_BENCH_CORPUS to the whole-scan benchmark's corpus");
        return;
    }
    using Stage = scanner::deobfuscation::DeobfuscationStage<php_vm::PhpVm>;
    const bool print_answers = std::getenv("MALVEX_BENCH_ANSWERS") != nullptr;
    php_vm::PhpVm vm;
    vm.set_trim_on_reset(false);
    Timings slowest;
    for (auto _ : state) {
        slowest.clear();
        for (const auto* file : runs) {
            const auto start = std::chrono::steady_clock::now();
            auto answer = Stage::run_body(vm, file->content, interpreter_run_budget(file->content), Stage::RunKind::Pool);
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            if (print_answers) {
                std::fprintf(stderr, "%s %s %s\n", answer_digest(answer.primary).c_str(),
                             answer_digest(answer.payload).c_str(), file->path.c_str());
            }
            benchmark::DoNotOptimize(answer);
            slowest.emplace_back(ms, file);
        }
    }
    static bool listed = false;
    if (!print_answers) list_slowest(listed, slowest, 10);
    state.counters["runs"] = static_cast<double>(runs.size());
}
BENCHMARK(BM_InterpreterRunsCorpus)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace deobfuscation_bench
