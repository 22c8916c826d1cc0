// Hyperscan pre-check throughput over a clean 1 MiB text, and the cost of inline
// confirmation per Hyperscan hit (a looser Hyperscan pattern whose hits PCRE2 then
// confirms or rejects).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "hyperscan/engine.hpp"
#include "hyperscan/inline_verify.hpp"
#include "base/logging.hpp"
#include "signatures/loader.hpp"
#include "support/hyperscan_db_builder.hpp"
#include "support/signature_db_writer.hpp"

namespace {

using hyperscan::engine::DbKind;
using hyperscan::engine::HyperscanEngine;
using signatures::loader::SignatureDatabase;

// Two benchmarks share one Fixture, which writes a signature database and a Hyperscan folder to a
// temporary directory, loads an engine and a lookup from them and builds two texts. The pre-check
// runs over text that contains none of the signatures, and the inline verification over text where
// a loose expression hits but the strict one does not match. fixture() builds everything on its
// first call, outside the timed loops, and each benchmark stops with an error if the engine is
// absent.
constexpr unsigned SIGNATURES = 2000;

struct Fixture {
    std::filesystem::path dir = support::make_temp_dir();
    // Stays empty when loading fails, so a benchmark must test it before dereferencing.
    std::optional<HyperscanEngine> engine;
    signatures::loader::UnmergedLookup lookup;
    std::string clean_text;
    std::string hit_text;

    Fixture() {
        logging::set_filter("error");
        support::DatabaseSpec sigs;
        support::HsFolderSpec hs;
        for (unsigned i = 0; i < SIGNATURES; ++i) {
            // The ids run from 1000 to 2999 and so stay clear of id 9 below. For i = 0 the
            // expression is evil_function_0\s*\(\s*\$_POST.
            support::add_linked_signature(
                sigs, hs,
                {.kind = DbKind::Php, .line = 2, .id = 1000 + i,
                 .entry = fmt::format("evil_function_{}\\s*\\(\\s*\\$_POST", i)});
        }
        // One signature whose Hyperscan twin is looser, so every "document" is a hit
        // that PCRE2 must confirm (and here rejects).
        support::add_linked_signature(sigs, hs,
                                      {.kind = DbKind::Js, .line = 8, .id = 9,
                                       .entry = "document\\.write\\(unescape\\(",
                                       .hs_expression = "document"});
        support::write_database_file(dir / "sigs.db", sigs);
        support::write_hs_folder(dir / "hs", hs);
        // Reads the folder written just above, so both writes must come before the loads.
        auto loaded = HyperscanEngine::load(dir / "hs");
        // The result has two layers, the outcome of the load and the engine inside it; both must
        // hold a value before the double dereference.
        if (loaded && *loaded) engine = std::move(**loaded);
        if (auto l = SignatureDatabase::build_unmerged_signature_lookup(dir / "sigs.db", 2)) lookup = std::move(*l);

        // Whole lines are appended, so the text ends slightly above 1 MiB; the benchmark therefore
        // reports the real size() as its bytes.
        const std::string line = "<?php echo esc_html( $title ); $x = get_option( 'blogname' ); ?>\n";
        while (clean_text.size() < (1u << 20)) clean_text += line;
        // Each 55-byte line contains "document" once and never "document.write(unescape(".
        // Reaching 64 KiB takes 1,192 lines, or 65,560 bytes.
        const std::string js = "var d = document.getElementById('x'); d.innerHTML = s;\n";
        while (hit_text.size() < (64u << 10)) hit_text += js;
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture() {
    // Lives until the program exits normally, when its destructor removes the temporary directory.
    static Fixture f;
    return f;
}

void BM_HyperscanPrecheckClean(benchmark::State& state) {
    auto& f = fixture();
    if (!f.engine) {
        state.SkipWithError("engine did not load");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(hyperscan::engine::precheck(*f.engine, f.clean_text, f.clean_text, true));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.clean_text.size()));
}
BENCHMARK(BM_HyperscanPrecheckClean)->Unit(benchmark::kMillisecond);

void BM_InlineVerifyPerHit(benchmark::State& state) {
    auto& f = fixture();
    if (!f.engine) {
        state.SkipWithError("engine did not load");
        return;
    }
    // Created once and reused by each call, so its setup is not part of the time per hit.
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    std::uint64_t hits = 0;
    for (auto _ : state) {
        auto out = hyperscan::engine::scan_inline_verify(*f.engine, f.hit_text, f.hit_text, f.lookup, ctx,
                                                         "/var/www/a.js", false);
        hits += out.stats.hs_matches;
        benchmark::DoNotOptimize(out);
    }
    state.counters["hits_per_call"] =
        benchmark::Counter(static_cast<double>(hits) / static_cast<double>(state.iterations()));
    // A rate is hits per second, and kInvert turns it into seconds per hit: 1,000 hits in 0.002 s
    // show as 2 µs. The time is that of the whole call, scan included, not of the confirmation
    // alone.
    state.counters["time_per_hit"] = benchmark::Counter(static_cast<double>(hits),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.hit_text.size()));
}
BENCHMARK(BM_InlineVerifyPerHit)->Unit(benchmark::kMicrosecond);

}  // namespace
