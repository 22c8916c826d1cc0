// The PHP sandbox's lexer over real and obfuscated PHP. Inputs: the largest PHP files of
// WordPress (from MALVEX_BENCH_WORDPRESS, else the whole-scan corpus of
// MALVEX_BENCH_CORPUS or ~/.cache/malvex-bench/tree; without them the file of
// MALVEX_BENCH_PHP or generated code), and a 1 MiB obfuscated sample generated here:
// eval/base64 layers, str_rot13 and hex-escaped strings, chr() concatenations and
// interpolation, the shapes the deobfuscation stage feeds the lexer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "php_vm/parse/tokenizer.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Maps an unset variable to an empty string, so callers need a single empty() test for both cases.
std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

fs::path wordpress_root() {
    std::vector<fs::path> candidates;
    if (auto wp = env_or_empty("MALVEX_BENCH_WORDPRESS"); !wp.empty()) candidates.emplace_back(wp);
    if (auto tree = env_or_empty("MALVEX_BENCH_CORPUS"); !tree.empty()) {
        candidates.push_back(fs::path(tree) / "wordpress/usr/share/wordpress");
    }
    if (auto home = env_or_empty("HOME"); !home.empty()) {
        candidates.push_back(fs::path(home) / ".cache/malvex-bench/tree/wordpress/usr/share/wordpress");
    }
    // The order of the candidates is their priority: the explicit directory, the corpus, then the
    // cache under HOME. The first one that exists as a directory wins, so a mistyped path falls
    // through to the next without a message.
    for (const auto& c : candidates) {
        std::error_code ec;
        if (fs::is_directory(c, ec)) return c;
    }
    return {};
}

// The eight largest PHP files of WordPress, or a stand-in.
const std::vector<std::string>& wordpress_files() {
    static const std::vector<std::string> files = [] {
        std::vector<std::pair<std::uintmax_t, fs::path>> found;
        if (const fs::path root = wordpress_root(); !root.empty()) {
            std::error_code ec;
            // The error_code overloads make a failure end the walk instead of throwing; the files
            // found up to then are still used.
            for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
                if (it->is_regular_file(ec) && it->path().extension() == ".php") {
                    found.emplace_back(it->file_size(ec), it->path());
                }
            }
        }
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        std::vector<std::string> out;
        // Only paths and sizes were collected above, so no more than eight files are ever read
        // into memory, however large the tree is.
        for (std::size_t i = 0; i < found.size() && i < 8; ++i) out.push_back(read_file(found[i].second));
        if (out.empty()) {
            if (auto one = env_or_empty("MALVEX_BENCH_PHP"); !one.empty()) out.push_back(read_file(one));
        }
        // Last resort, reached when neither a tree nor MALVEX_BENCH_PHP supplied an input. Whole
        // blocks are appended, so the text ends a little above 300 KiB.
        if (out.empty()) {
            std::string text = "<?php\n";
            while (text.size() < 300 * 1024) {
                text += "/**\n * Formats text for display.\n */\nfunction wp_texturize( $text, $reset = false ) {\n"
                        "\tglobal $wp_cockneyreplace;\n\t$chars = array_merge( array( '...', '``' ), $cockney );\n"
                        "\tif ( empty( $text ) || false === $run ) { return \"<b>{$text}</b> $reset\"; } // c\n"
                        "\t$parts = preg_split( '/(<!--.*?-->|<[^>]*>)/', $text, -1, 0x2 );\n}\n";
            }
            out.push_back(std::move(text));
        }
        return out;
    }();
    return files;
}

std::string base64(std::string_view in) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Packs three bytes into 24 bits and emits them as four 6-bit indexes, highest first: "Man" is
    // 0x4D616E, indexes 19, 22, 5 and 46, so "TWFu". The test is written as i + 2 < size because
    // size - 2 would wrap around for inputs shorter than two bytes.
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out.push_back(ALPHABET[(v >> s) & 63]);
    }
    // One or two bytes are left over, and padding fills the group to four characters: "M" gives
    // "TQ==" and "Ma" gives "TWE=". Empty input skips both parts and gives an empty string.
    if (i < in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out.push_back(ALPHABET[(v >> 18) & 63]);
        out.push_back(ALPHABET[(v >> 12) & 63]);
        out.push_back(i + 1 < in.size() ? ALPHABET[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

const std::string& obfuscated_sample() {
    static const std::string text = [] {
        // The fixed seed gives the same sample on every run, so timings can be compared. The
        // numbers are taken with % because the standard fixes the output of mt19937 but not that
        // of its distributions.
        std::mt19937 rng(7);
        const std::string payload = "if(isset($_POST['c'])){@eval(stripslashes($_POST['c']));}echo 'ok';";
        std::string out = "<?php\n";
        int layer = 0;
        while (out.size() < (1u << 20)) {
            const std::string var = "$_" + std::to_string(rng() % 100000);
            out += "/* layer " + std::to_string(layer++) + " */\n";
            out += var + " = \"";
            // Spells the function name as escapes inside a double-quoted PHP string, beginning
            // \x62\x61 for "ba". Each escape takes four characters and a terminator, which fits
            // the buffer.
            for (char c : std::string("base64_decode")) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
                out += hex;
            }
            out += "\";\n" + var + "r = str_rot13('riny');\n" + var + "f = ";
            // Each character leaves a trailing dot, as in chr(103).chr(122). for "gz", and the
            // empty literal on the next line completes the concatenation.
            for (char c : std::string("gzinflate")) out += "chr(" + std::to_string(static_cast<int>(c)) + ").";
            out += "'';\n" + var + "a = array(" + std::to_string(rng() % 1000) + " => 'x', 'k' => \"v{$_GET['q']}\");\n";
            // Pads the payload with 0 to 199 letters, so the length of the encoded literal varies
            // from layer to layer.
            out += "@eval(" + var + "(\"" + base64(payload + std::string(rng() % 200, 'A')) + "\"));\n";
            // substr(1) drops the dollar sign, since the name serves here as a plain array key and
            // after a "{$" that brings its own. The string mixes braced, simple and ${...}
            // interpolation.
            out += "$GLOBALS['" + var.substr(1) + "'] = \"{$" + var.substr(1) + "a['k']} " + var + "a[0] ${'x'}\";\n";
            out += "eval(base64_decode('" + base64(base64(payload)) + "'));\n";
        }
        // Cuts to exactly 1 MiB, so the last layer can end in the middle of a statement or a
        // string.
        out.resize(1u << 20);
        return out;
    }();
    return text;
}

std::size_t lex_all(const std::string& code) {
    php_vm::tokenizer::Tokenizer lexer{.input = code};
    // The deadline is counted from each call, so every file gets its own minute. A lexer that
    // returns no tokens object counts as 0 here.
    auto tokens = lexer.tokenize_with_deadline(std::chrono::steady_clock::now() + std::chrono::minutes(1));
    return tokens ? tokens->size() : 0;
}

void BM_Lexer_WordPressLargest(benchmark::State& state) {
    const auto& files = wordpress_files();
    // Summed once before the loop, as one iteration lexes every file in the set.
    std::size_t bytes = 0;
    for (const auto& f : files) bytes += f.size();
    for (auto _ : state) {
        for (const auto& f : files) benchmark::DoNotOptimize(lex_all(f));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_Lexer_WordPressLargest)->Unit(benchmark::kMillisecond);

void BM_Lexer_Obfuscated1MiB(benchmark::State& state) {
    const auto& code = obfuscated_sample();
    for (auto _ : state) benchmark::DoNotOptimize(lex_all(code));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * code.size()));
}
BENCHMARK(BM_Lexer_Obfuscated1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
