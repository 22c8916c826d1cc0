// Loading a signature database of 5,000 generated signatures: the first load, which
// merges the pattern lists and writes the cache, against a load from that cache.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "signatures/loader.hpp"
#include "support/signature_db_writer.hpp"
#include "utils/digest.hpp"

namespace {

using signatures::loader::SignatureDatabase;

constexpr std::size_t SIGNATURES = 5000;

// Patterns shaped like real ones: shared call prefixes, character classes, repeats.
std::vector<std::string> generated_patterns(std::size_t n) {
    static const std::vector<std::string> calls = {
        R"(eval\s*\(\s*)", R"(assert\s*\(\s*)", R"(preg_replace\s*\(\s*['"])",
        R"(base64_decode\s*\(\s*)", R"(gzinflate\s*\(\s*)", R"(\$_(POST|GET|REQUEST)\[)",
        R"(create_function\s*\()", R"(file_put_contents\s*\()", R"(<script[^>]*>)",
    };
    static const std::vector<std::string> tails = {
        R"(['"][a-z0-9+/]{40,}={0,2}['"])", R"(\$[a-z_]+\s*\))", R"(str_rot13\s*\()",
        R"([a-f0-9]{32})", R"(\\x[0-9a-f]{2})", R"(document\.write\s*\()",
    };
    // The fixed seed makes each run of the same build generate the same patterns, so timings stay
    // comparable between runs.
    std::mt19937 rng(42);
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Nine calls and six tails give only 54 combinations; the index at the end is what keeps
        // all the patterns distinct.
        out.push_back(fmt::format("{}{}{}_{}", calls[rng() % calls.size()], tails[rng() % tails.size()],
                                  "marker", i));
    }
    return out;
}

struct Fixture {
    std::filesystem::path dir;
    std::filesystem::path db;

    Fixture() {
        logging::set_filter("error");
        dir = support::make_temp_dir();
        db = dir / "sigs.db";
        support::DatabaseSpec spec;
        auto patterns = generated_patterns(SIGNATURES);
        // Spread over the families the scanner matches most.
        for (std::size_t i = 0; i < patterns.size(); ++i) {
            // The test for 5 comes first, so index 35 goes to list 8, not 10. Of 5,000 patterns,
            // 1,000 land in list 8, 572 in list 10 and 3,428 in list 2.
            const std::size_t line = (i % 5 == 0) ? 8 : (i % 7 == 0) ? 10 : 2;
            spec.names.push_back(fmt::format("SMW-INJ-{}-php.generated", i));
            // The checksum has to be taken before the next statement moves the pattern out of the
            // vector.
            spec.ids.push_back(fmt::format("{:08x}", utils::crc32(patterns[i])));
            spec.lists[line].push_back(std::move(patterns[i]));
        }
        spec.metadata_json = R"({"version":"bench","build_date":"2026-12-15"})";
        support::write_database_file(db, spec);
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture() {
    // Built on the first call, before either timed loop starts, then shared by both benchmarks;
    // its destructor removes the directory at process exit.
    static Fixture f;
    return f;
}

void BM_LoadWithMerge(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // Without this, later iterations would find the cache left by the previous load. A cache
        // that does not exist yet is no error here. The removal counts towards the measured time.
        std::filesystem::remove(signatures::loader::cache_path_for(f.db));
        auto db = SignatureDatabase::load_from_file(f.db);
        if (!db || db->from_cache) state.SkipWithError("load failed or came from the cache");
        benchmark::DoNotOptimize(db);
    }
}
BENCHMARK(BM_LoadWithMerge)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadFromCache(benchmark::State& state) {
    auto& f = fixture();
    // This untimed load makes sure a cache exists even when a filter selects this benchmark alone.
    if (auto first = SignatureDatabase::load_from_file(f.db); !first) {
        state.SkipWithError("first load failed");
        return;
    }
    for (auto _ : state) {
        auto db = SignatureDatabase::load_from_file(f.db);
        // A load that fell back to merging would still succeed, so the flag is checked to keep its
        // time out of the result.
        if (!db || !db->from_cache) state.SkipWithError("load did not use the cache");
        benchmark::DoNotOptimize(db);
    }
}
BENCHMARK(BM_LoadFromCache)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
