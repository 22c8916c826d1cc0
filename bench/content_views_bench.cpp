// The content views run on every scanned file. Inputs: a typical PHP file and a
// 1 MiB minified JavaScript file. scripts/bench.sh points MALVEX_BENCH_PHP and
// MALVEX_BENCH_JS at real files taken from a Debian package; without them the
// benchmark falls back to generated text of the same shape.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "scanner/pipeline/obfuscation_heuristics.hpp"
#include "views/base64_expand.hpp"
#include "views/normalize.hpp"
#include "views/php_tokenizer.hpp"
#include "scanner/scanner.hpp"
#include "utils/text.hpp"
#include "scanner/pipeline/scanner_views.hpp"

namespace {

using views::php_tokenizer::PhpTokenizer;

// Runs each content view over two shared inputs, php_file() and js_file(), and reports time per
// call and input bytes per second. Both inputs are static locals built on first use, so the views
// measured on one of them all see the same bytes. run_view drops each result, while run_view_into
// keeps its output string and step buffers across iterations, and the two macros turn a view into
// a Php and a Js benchmark and register both. BM_ContentViewNoHints stands apart and times the
// scanner's combined view on the PHP input alone.
std::string read_or(const char* env, std::string fallback) {
    const char* path = std::getenv(env);
    // A variable that is set but empty counts as unset, so it selects the generated text instead
    // of an attempt to open an empty path.
    if (path == nullptr || *path == '\0') return fallback;
    std::ifstream in(path, std::ios::binary);
    // Only a failed open falls back; a file that opens but is empty gives an empty input.
    if (!in) return fallback;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Appends whole units until the text is long enough, then cuts it to exactly `bytes`, so the last
// copy may stop in the middle of a token. `unit` must not be empty when `bytes` is above zero, or
// the loop never ends.
std::string repeat_to(std::string_view unit, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out.append(unit);
    out.resize(bytes);
    return out;
}

const std::string& php_file() {
    // The environment is read once, on the first call. The fallback text is an ordinary argument,
    // so it is generated even when the real file is then used; callers fetch the input before
    // their timed loop, which keeps this cost out of the figures.
    static const std::string text = read_or(
        "MALVEX_BENCH_PHP",
        repeat_to("<?php\n/**\n * Formats text for display.\n */\nfunction wp_texturize( $text, $reset = false ) {\n"
                  "\tglobal $wp_cockneyreplace, $shortcode_tags;\n\t$static_characters = array_merge( array( '...', '``', '\\'\\'', ' (tm)' ), $cockney );\n"
                  "\tif ( empty( $text ) || false === $run_texturize ) { return $text; } // comment\n"
                  "\t$textarr = preg_split( '/(<!--.*?-->|<[^>]*>)/', $text, -1, PREG_SPLIT_DELIM_CAPTURE );\n}\n",
                  300 * 1024));
    return text;
}

const std::string& js_file() {
    static const std::string text = read_or(
        "MALVEX_BENCH_JS",
        repeat_to("!function(e,t){\"use strict\";var n=[],r=Object.getPrototypeOf,i=n.slice,o=n.flat?function(e){return n.flat.call(e)}"
                  ":function(e){return n.concat.apply([],e)},a=n.push,s=n.indexOf,u={},l=u.toString,c=u.hasOwnProperty;"
                  "document.write('<div class=\"x\">&amp;'+e+'</div>');}(window);",
                  1 << 20));
    return text;
}

template <typename F>
void run_view(benchmark::State& state, const std::string& input, F view) {
    // The result of the view is otherwise unused, so without DoNotOptimize the compiler could drop
    // work it can prove has no effect.
    for (auto _ : state) benchmark::DoNotOptimize(view(input));
    // Counts input bytes, not output bytes, so a view that shrinks its text stays comparable with
    // one that leaves it alone.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// EXPR is pasted into a lambda without captures, so it must name its input `in`. Commas are fine
// inside the parentheses of a call but would split the macro's arguments outside them. The last
// line has no semicolon because the place of use supplies it.
#define VIEW_BENCH(NAME, EXPR)                                                               \
    void BM_##NAME##_Php(benchmark::State& s) {                                              \
        run_view(s, php_file(), [](const std::string& in) { return EXPR; });                 \
    }                                                                                        \
    void BM_##NAME##_Js(benchmark::State& s) {                                               \
        run_view(s, js_file(), [](const std::string& in) { return EXPR; });                  \
    }                                                                                        \
    BENCHMARK(BM_##NAME##_Php)->Unit(benchmark::kMillisecond);                               \
    BENCHMARK(BM_##NAME##_Js)->Unit(benchmark::kMillisecond)

VIEW_BENCH(NormalizeLikePhp, views::normalize::normalize_like_php(in).size());
// The chain ends in size() inside the lambda, so a plain number leaves it and not a view into a
// temporary that dies on return.
VIEW_BENCH(StripMultibyteUtf8, views::normalize::strip_multibyte_utf8(in).view().size());
VIEW_BENCH(TokenNormalize, PhpTokenizer::normalize(in).view().size());
VIEW_BENCH(StripCommentsFast, PhpTokenizer::strip_comments_fast(in).view().size());
VIEW_BENCH(NormalizeForScanning, PhpTokenizer::normalize_for_scanning(in).size());
VIEW_BENCH(ExpandInlineBase64Evals, views::base64_expand::expand_inline_base64_evals(in).size());
VIEW_BENCH(DecodeHtmlEntities, views::normalize::decode_html_entities(in).size());
VIEW_BENCH(NormalizePhpContentBytes, views::normalize::normalize_php_content_bytes(in).size());
VIEW_BENCH(IsLikelyPhp, views::normalize::is_likely_php(in));
// The obfuscation test --deobfuscate runs on every PHP and HTML file, in its two forms.
VIEW_BENCH(LooksObfuscated,
           scanner::obfuscation_pass::looks_like_obfuscated_php(in, scanner::obfuscation_pass::Form::Best));
VIEW_BENCH(LooksObfuscatedPortable,
           scanner::obfuscation_pass::looks_like_obfuscated_php(in, scanner::obfuscation_pass::Form::Portable));
VIEW_BENCH(IsValidUtf8, utils::is_valid_utf8(in));
VIEW_BENCH(DecodeUtf8Lossy, utils::decode_utf8_lossy(in).size());

// The two main views as a scan thread runs them: output and step buffers kept from
// one file to the next.
template <typename F>
void run_view_into(benchmark::State& state, const std::string& input, F view) {
    // Declared outside the timed loop together with `out`, so what the first iteration allocates
    // can serve the later ones; moving either inside would measure a cold start each time.
    views::ViewBuffers buffers;
    std::string out;
    for (auto _ : state) {
        view(input, out, buffers);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// FN is passed as it stands, with no lambda around it, so it must be callable as (input, out,
// buffers) and leave its result in `out`.
#define VIEW_INTO_BENCH(NAME, FN)                                                                   \
    void BM_##NAME##_Php(benchmark::State& s) { run_view_into(s, php_file(), FN); }                 \
    void BM_##NAME##_Js(benchmark::State& s) { run_view_into(s, js_file(), FN); }                   \
    BENCHMARK(BM_##NAME##_Php)->Unit(benchmark::kMillisecond);                                      \
    BENCHMARK(BM_##NAME##_Js)->Unit(benchmark::kMillisecond)

VIEW_INTO_BENCH(NormalizeLikePhpReused, views::normalize::normalize_like_php_into);
VIEW_INTO_BENCH(NormalizeForScanningReused, PhpTokenizer::normalize_for_scanning_into);

// The whole view a scan takes of a file that is neither PHP nor HTML by its hints.
void BM_ContentViewNoHints(benchmark::State& state) {
    const std::string& input = php_file();
    // Kept across iterations as in run_view_into, but no ViewBuffers are passed here, so only the
    // output string is reused by this benchmark.
    std::string out;
    for (auto _ : state) {
        scanner::normalize_content_with_hints_into(input, false, false, false, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_ContentViewNoHints)->Unit(benchmark::kMillisecond);

}  // namespace
