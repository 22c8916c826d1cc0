// The PHP sandbox's front end, lexer and parser together, over every PHP file of
// WordPress (from MALVEX_BENCH_WORDPRESS, else the whole-scan corpus of
// MALVEX_BENCH_CORPUS or ~/.cache/malvex-bench/tree; without them a generated file of
// WordPress-like code), as the deobfuscation stage runs them: lex with a deadline,
// then parse with the same deadline.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "php_vm/parse/parser.hpp"
#include "php_vm/parse/tokenizer.hpp"

namespace {

namespace fs = std::filesystem;

// Measures how fast PHP source goes through the tokenizer and then the parser. The input is chosen
// once: the first candidate directory that exists supplies its .php files, and generated text
// stands in when that gives none. The texts stay in memory for the life of the process, so the
// timed loop does no file reading. One benchmark iteration is a pass over the whole set, each text
// lexed and parsed under its own deadline.
std::string parser_bench_env(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

// Candidates are tried in order of preference, and one that is not a directory is passed over for
// the next. An empty path means none was found.
fs::path parser_bench_wordpress_root() {
    std::vector<fs::path> candidates;
    if (auto wp = parser_bench_env("MALVEX_BENCH_WORDPRESS"); !wp.empty()) candidates.emplace_back(wp);
    if (auto tree = parser_bench_env("MALVEX_BENCH_CORPUS"); !tree.empty())
        candidates.push_back(fs::path(tree) / "wordpress/usr/share/wordpress");
    if (auto home = parser_bench_env("HOME"); !home.empty())
        candidates.push_back(fs::path(home) / ".cache/malvex-bench/tree/wordpress/usr/share/wordpress");
    for (const auto& c : candidates) {
        // With an error code, a missing or unreadable path yields false instead of throwing.
        std::error_code ec;
        if (fs::is_directory(c, ec)) return c;
    }
    return {};
}

const std::vector<std::string>& parser_bench_files() {
    // The lambda runs on the first call only; later calls return the same vector.
    static const std::vector<std::string> files = [] {
        std::vector<std::string> out;
        if (const fs::path root = parser_bench_wordpress_root(); !root.empty()) {
            std::error_code ec;
            for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
                if (!it->is_regular_file(ec) || it->path().extension() != ".php") continue;
                std::ifstream in(it->path(), std::ios::binary);
                out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
        }
        // Also reached when a root exists but holds no .php file, so the benchmark always has
        // input.
        if (out.empty()) {
            std::string text = "<?php\n";
            // Size is tested before a whole block is added, so the text ends slightly above 1 MiB
            // and never mid-class. Each block closes PHP mode for some HTML and reopens it, which
            // lets the next block follow directly.
            while (text.size() < 1024 * 1024) {
                text += "class WP_Thing extends WP_Base {\n\tprivate static $cache = array();\n"
                        "\tpublic function render( $args = array(), &$out = null ) {\n"
                        "\t\tforeach ( $args as $key => $value ) {\n"
                        "\t\t\tif ( isset( self::$cache[ $key ] ) ) { continue; } elseif ( ! $value ) { break; }\n"
                        "\t\t\tswitch ( $key ) { case 'a': $out .= esc_html( $value ); break; default: $out = null; }\n"
                        "\t\t}\n\t\ttry { return apply_filters( 'x', $out ); } catch ( Exception $e ) { return ''; }\n"
                        "\t}\n}\n?><div><?php echo $thing->render(); ?></div><?php\n";
            }
            out.push_back(std::move(text));
        }
        return out;
    }();
    return files;
}

std::size_t parser_bench_run(const std::string& code) {
    // A fixed point in time, not a duration per stage: if lexing takes 10 seconds, parsing has 50
    // left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    auto tokens = php_vm::tokenizer::Tokenizer{.input = code}.tokenize_with_deadline(deadline);
    // A text that fails to lex or parse counts as 0 statements and the run goes on; its bytes
    // still enter the throughput.
    if (!tokens) return 0;
    php_vm::parser::Parser parser{.tokens = *tokens, .deadline = deadline};
    auto statements = parser.parse();
    return statements ? statements->size() : 0;
}

void BM_LexAndParse_WordPress(benchmark::State& state) {
    // Fetched before the timed loop, so loading or generating the texts is not measured.
    const auto& files = parser_bench_files();
    std::size_t bytes = 0;
    for (const auto& f : files) bytes += f.size();
    for (auto _ : state) {
        // Consuming the statement count keeps the compiler from discarding the work.
        for (const auto& f : files) benchmark::DoNotOptimize(parser_bench_run(f));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_LexAndParse_WordPress)->Unit(benchmark::kMillisecond);

}  // namespace
