// Micro-benchmarks of the helpers every scanned file passes through: the digests
// taken of each file, the per-thread pattern cache and the byte clean-ups.
#include <benchmark/benchmark.h>

#include <string>

#include "pcre2_utils/quick.hpp"
#include "utils/digest.hpp"
#include "utils/utils.hpp"

namespace {

// Times hashing, line-ending clean-up and a regex replace on synthetic PHP whose size comes from
// Arg. sample_php repeats one line that ends in CRLF and holds a split string literal, which gives
// the clean-up and the replace something to work on throughout the text. Each benchmark builds its
// input before the timed loop, and state.range(0) is both the input's length and the byte count
// reported per iteration.
std::string sample_php(std::size_t bytes) {
    const std::string line = "<?php $a = 'ev' . 'al'; echo htmlspecialchars($_GET['q']);\r\n";
    std::string out;
    while (out.size() < bytes) out += line;
    // Cuts to the exact size, since the throughput figures multiply iterations by range(0) and not
    // by the real length; the last line may be incomplete.
    out.resize(bytes);
    return out;
}

void BM_StreamSha256(benchmark::State& state) {
    const std::string data = sample_php(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // A source is used up by one hash, so position and source start anew in every iteration;
        // with `pos` outside the loop, later iterations would hash nothing.
        std::size_t pos = 0;
        utils::ByteSource src = [&](std::span<char> buf) -> std::expected<std::size_t, std::error_code> {
            // Hands out whatever fits and then 0 once the data is used up: 4096 bytes read through
            // a buffer of at least that size give 4096 on the first call and 0 on the next.
            const std::size_t n = std::min(buf.size(), data.size() - pos);
            data.copy(buf.data(), n, pos);
            pos += n;
            return n;
        };
        benchmark::DoNotOptimize(utils::stream_sha256(src, UINT64_MAX));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StreamSha256)->Arg(4 << 10)->Arg(1 << 20);

void BM_Sha1Normalized(benchmark::State& state) {
    const std::string data = sample_php(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(utils::sha1_normalized(data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha1Normalized)->Arg(1 << 20);

void BM_NormalizeLineEndings(benchmark::State& state) {
    const std::string data = sample_php(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(utils::normalize_line_endings(data).view().size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_NormalizeLineEndings)->Arg(1 << 20);

void BM_QuickReplaceAllCachedPattern(benchmark::State& state) {
    const std::string data = sample_php(static_cast<std::size_t>(state.range(0)));
    // The pattern removes a closing quote, the dots or pluses and the next opening quote, so 'ev'
    // . 'al' becomes 'eval', one match per full line. Its text is the same in every iteration,
    // which is what lets a cached compilation be reused.
    for (auto _ : state)
        benchmark::DoNotOptimize(pcre2_utils::quick::replace_all_str(R"(['"]\s*?[.+]+\s*?['"])", data, ""));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_QuickReplaceAllCachedPattern)->Arg(64 << 10);

}  // namespace
