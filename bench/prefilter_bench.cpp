// The literal prefilter over 1 MiB of generated PHP/JavaScript-like source, with
// 5,000 and 20,000 generated literals: the automaton search reporting every
// occurrence, and the whole find_candidates call (search plus the per-family bit
// sets). Each runs over ordinary source and over a dense text made only of
// signature words. No file I/O, so no I/O pacing applies.
#include <benchmark/benchmark.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "prefilter/super_prefilter.hpp"
#include "signatures/compiler.hpp"

namespace {

using prefilter::super_prefilter::LiteralAutomaton;
using prefilter::super_prefilter::SuperPrefilterEngine;

constexpr std::size_t TEXT_BYTES = 1 << 20;

const std::vector<std::string>& vocabulary() {
    static const std::vector<std::string> words = {
        "eval", "base64", "decode", "gz", "inflate", "str", "rot13", "create", "function", "file", "put",
        "contents", "document", "write", "window", "location", "unescape", "fromCharCode", "shell", "exec",
        "system", "passthru", "preg", "replace", "assert", "curl", "wget", "cron", "socket", "fsockopen",
        "include", "require", "array", "map", "get", "post", "cookie", "request", "header", "user", "agent",
        "iframe", "script", "src", "http", "atob", "charAt", "split", "join", "reverse", "upload", "tmp",
    };
    return words;
}

// Identifier-like literals of 4 to about 24 bytes built from the vocabulary, with
// random suffixes so that they share prefixes the way signature literals do.
std::vector<std::string> generated_literals(std::size_t n) {
    std::mt19937 rng(12345);
    const auto& words = vocabulary();
    std::set<std::string> seen;
    std::vector<std::string> out;
    while (out.size() < n) {
        std::string lit = words[rng() % words.size()];
        const std::size_t parts = rng() % 3;
        for (std::size_t i = 0; i < parts; ++i) {
            lit += (rng() % 2) ? "_" : "";
            lit += words[rng() % words.size()];
        }
        if (rng() % 2) lit += fmt::format("{:x}", rng() % 4096);
        if (lit.size() < 4 || !seen.insert(lit).second) continue;
        out.push_back(lit);
    }
    return out;
}

const std::vector<std::string>& common_identifiers() {
    static const std::vector<std::string> words = {
        "user", "name", "value", "count", "index", "data", "result", "config", "item", "list", "query", "table",
        "page", "title", "content", "option", "error", "message", "this", "self", "parent", "options", "settings",
        "post_id", "wp", "get_option", "add_action", "add_filter", "apply_filters", "esc_html", "esc_attr",
        "return", "foreach", "isset", "empty", "array_key_exists", "in_array", "strlen", "substr", "sprintf",
        "json_encode", "json_decode", "date", "time", "session", "db", "prepare", "execute", "fetch", "row",
        "column", "field", "form", "input", "button", "label", "class", "style", "width", "height", "length",
        "push", "forEach", "addEventListener", "querySelector", "innerHTML", "console", "log", "then", "catch",
        "promise", "response", "status", "url", "path", "dir", "template", "render", "view", "model", "controller",
        "init", "load", "save", "update", "delete", "insert", "select", "where", "order", "limit", "offset",
    };
    return words;
}

// Source-like text: PHP statements, JavaScript and HTML lines. With `dense` every
// identifier comes from the signature vocabulary (a stress case: a literal ends
// about every 12 bytes); otherwise one identifier in ten does and the rest are the
// names ordinary PHP and JavaScript use.
std::string generated_text(bool dense) {
    std::mt19937 rng(777);
    const auto& words = vocabulary();
    const auto& common = common_identifiers();
    auto word = [&]() -> const std::string& {
        if (dense || rng() % 10 == 0) return words[rng() % words.size()];
        return common[rng() % common.size()];
    };
    auto ident = [&] {
        std::string s = word();
        if (rng() % 2) s += "_" + word();
        return s;
    };
    std::string text = "<?php\n";
    while (text.size() < TEXT_BYTES) {
        switch (rng() % 8) {
            case 0:
                text += fmt::format("function {}(${}, ${} = null) {{\n", ident(), ident(), ident());
                break;
            case 1:
                text += fmt::format("    ${} = {}(${}, '{}');\n", ident(), ident(), ident(), ident());
                break;
            case 2:
                text += fmt::format("    if (isset($_{}['{}'])) {{ return {}(${}); }}\n", "POST", ident(), ident(),
                                    ident());
                break;
            case 3:
                text += fmt::format("// {} {} {} the {} value\n", ident(), ident(), ident(), ident());
                break;
            case 4:
                text += fmt::format("var {} = document.getElementById(\"{}\").{};\n", ident(), ident(), ident());
                break;
            case 5:
                text += fmt::format("<div class=\"{}\" data-{}=\"{}\">{}</div>\n", ident(), ident(), rng() % 1000,
                                    ident());
                break;
            case 6:
                text += fmt::format("    echo htmlspecialchars(${}[{}], ENT_QUOTES);\n", ident(), rng() % 64);
                break;
            default:
                text += "}\n";
                break;
        }
    }
    text.resize(TEXT_BYTES);
    return text;
}

const std::string& text(bool dense) {
    static const std::string source = generated_text(false);
    static const std::string stress = generated_text(true);
    return dense ? stress : source;
}

// Arguments: number of literals, text (0 source, 1 dense).
void BM_AutomatonSearch(benchmark::State& state) {
    const auto literals = generated_literals(static_cast<std::size_t>(state.range(0)));
    const std::string& input = text(state.range(1) != 0);
    state.SetLabel(state.range(1) != 0 ? "dense" : "source");
    auto automaton = LiteralAutomaton::build(literals);
    if (!automaton) {
        state.SkipWithError("automaton build failed");
        return;
    }
    std::size_t matches = 0;
    for (auto _ : state) {
        automaton->for_each_match(input, [&matches](std::uint32_t, std::size_t) { ++matches; });
        benchmark::DoNotOptimize(matches);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    state.counters["states"] = static_cast<double>(automaton->state_count());
    state.counters["classes"] = static_cast<double>(automaton->class_count());
    state.counters["table_MiB"] = static_cast<double>(automaton->table_bytes()) / (1 << 20);
    state.counters["matches_per_MiB"] = static_cast<double>(matches) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AutomatonSearch)->ArgsProduct({{5000, 20000}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_FindCandidates(benchmark::State& state) {
    logging::set_filter("error");
    const auto literals = generated_literals(static_cast<std::size_t>(state.range(0)));
    const std::string& input = text(state.range(1) != 0);
    state.SetLabel(state.range(1) != 0 ? "dense" : "source");
    // Signatures as the loader delivers them, spread over the four families; the
    // prefilter reads only the pattern text, so nothing is compiled.
    std::vector<signatures::compiler::CompiledSignature> sigs(literals.size());
    std::array<std::vector<SuperPrefilterEngine::IndexedSignature>, 4> families;
    for (std::size_t i = 0; i < literals.size(); ++i) {
        sigs[i].pattern = "~" + literals[i] + "\\s*\\(~msi";
        auto& family = families[i % 4];
        family.emplace_back(family.size(), &sigs[i]);
    }
    const auto engine = SuperPrefilterEngine::build(families[0], families[1], families[2], families[3]);
    std::size_t selected = 0;
    for (auto _ : state) {
        const auto result = engine.find_candidates(input);
        selected = result.php.count() + result.js.count() + result.sus.count() + result.cron.count();
        benchmark::DoNotOptimize(selected);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    state.counters["selected"] = static_cast<double>(selected);
}
BENCHMARK(BM_FindCandidates)->ArgsProduct({{5000, 20000}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
