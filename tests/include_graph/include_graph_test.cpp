// The include graph of src/: every `#include "..."` of a module must follow an edge of
// the table below, and the table itself must point down only. A module is the first
// folder under src/, or the file's stem for a file directly in src/ ("cli.hpp" and
// "cli.cpp" are "cli").

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

using Modules = std::set<std::string, std::less<>>;

// Who may include whom, lowest layers first. A module includes only modules below it
// in the data flow: the scanner knows its engines and stages, the reports know the
// scanner's result model, the daemon, the archive scanner and the program sit on the
// scanner. A new edge belongs here only when it keeps the table free of cycles (the
// second test checks that); a module that is not listed may include nothing.
const std::map<std::string, Modules, std::less<>>& allowed_edges() {
    static const std::map<std::string, Modules, std::less<>> table = {
        {"utils", {}},
        {"logging", {"utils"}},
        // The global allocator override must not reach code that may allocate on its
        // report path.
        {"diagnostic_allocator", {}},
        {"diagnostic_allocator_hooks", {"diagnostic_allocator"}},
        {"allocator_runtime", {"logging", "utils"}},
        {"cmdline", {"utils"}},
        // The parsed command line is data the scan configuration and the reports read.
        {"cli", {"cmdline", "utils"}},
        {"feature_flags", {"logging", "utils"}},
        {"hash_verdicts", {"cis", "cloudonly", "feature_flags", "http", "logging", "utils"}},
        {"proc_stats", {"logging", "utils"}},
        {"progress", {"logging", "utils"}},
        {"shm_progress", {"logging", "utils"}},
        {"state_tracker", {"logging", "utils"}},

        // Engines: none of them knows the scanner.
        {"pcre2_utils", {"logging", "utils"}},
        {"php_vm", {"allocator_runtime", "logging", "pcre2_utils", "utils"}},
        {"deobfuscator", {"logging", "pcre2_utils", "php_vm", "utils"}},
        {"signatures", {"logging", "pcre2_utils", "utils"}},
        {"prefilter", {"logging", "signatures", "utils"}},
        {"filters", {"logging", "pcre2_utils", "utils"}},
        {"hyperscan", {"filters", "logging", "pcre2_utils", "signatures", "utils"}},
        {"whitelist", {"logging", "utils"}},
        {"quickmarkscan", {"logging", "utils"}},

        // Cloud clients, over the one HTTP client.
        {"http", {"utils"}},
        {"cloudonly", {"http", "logging", "utils"}},
        {"cloudscan", {"cloudonly", "http", "logging", "utils"}},
        {"cis", {"cloudonly", "http", "logging", "utils"}},

        {"scanner",
         {"allocator_runtime", "cis", "cli", "cloudonly", "cloudscan", "deobfuscator", "feature_flags", "filters",
          "hash_verdicts", "hyperscan", "logging", "pcre2_utils", "php_vm", "prefilter", "progress", "quickmarkscan",
          "shm_progress", "signatures", "state_tracker", "utils", "whitelist"}},

        // On the scanner.
        {"report", {"cli", "logging", "proc_stats", "scanner", "utils"}},
        {"archive", {"cloudonly", "logging", "scanner", "utils", "whitelist"}},
        {"resident",
         {"archive", "cis", "cli", "cloudonly", "diagnostic_allocator", "feature_flags", "hash_verdicts", "http",
          "logging", "proc_stats", "report", "scanner", "utils", "whitelist"}},

        // The cleaner.
        // The content views and the decoders of the encoded blocks are the scanner's.
        {"purivo",
         {"cmdline", "deobfuscator", "filters", "http", "logging", "pcre2_utils", "scanner", "signatures", "utils"}},

        // The programs.
        {"app",
         {"allocator_runtime", "cli", "diagnostic_allocator", "logging", "pcre2_utils", "report", "resident",
          "scanner", "shm_progress", "utils", "whitelist"}},
        {"main", {"allocator_runtime", "app", "cli", "diagnostic_allocator", "hash_verdicts", "logging", "scanner",
                  "utils"}},
        {"bin", {"cmdline", "logging", "purivo", "utils"}},
    };
    return table;
}

// The module of a path written from src/.
std::string module_of(std::string_view path) {
    const auto slash = path.find('/');
    if (slash != std::string_view::npos) return std::string(path.substr(0, slash));
    return fs::path(path).stem().string();
}

// The target of a `#include "..."` line, or none for any other line (angle includes,
// commented-out includes, other directives).
std::optional<std::string> quoted_include(std::string_view line) {
    const auto skip_blanks = [&line] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skip_blanks();
    if (!line.starts_with('#')) return std::nullopt;
    line.remove_prefix(1);
    skip_blanks();
    if (!line.starts_with("include")) return std::nullopt;
    line.remove_prefix(7);
    skip_blanks();
    if (!line.starts_with('"')) return std::nullopt;
    line.remove_prefix(1);
    const auto end = line.find('"');
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(line.substr(0, end));
}

struct Include {
    std::string file;    // the including file, from src/
    std::string target;  // as written
};

fs::path source_dir() { return fs::path(MALVEX_SOURCE_DIR); }

std::vector<Include> read_includes(const fs::path& src) {
    static const std::set<std::string, std::less<>> SOURCE_EXTENSIONS = {".cpp", ".hpp", ".h", ".inc"};
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (entry.is_regular_file() && SOURCE_EXTENSIONS.contains(entry.path().extension().string())) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    std::vector<Include> includes;
    for (const fs::path& file : files) {
        std::ifstream in(file);
        EXPECT_TRUE(in.is_open()) << "cannot read " << file;
        const std::string relative = fs::relative(file, src).generic_string();
        for (std::string line; std::getline(in, line);) {
            if (auto target = quoted_include(line)) includes.push_back({relative, std::move(*target)});
        }
    }
    return includes;
}

std::string lines(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += "  " + item + "\n";
    return out;
}

TEST(IncludeGraph, ReadsIncludeLinesAndModules) {
    struct LineCase {
        std::string_view line;
        std::optional<std::string> target;
    };
    const std::vector<LineCase> line_cases = {
        {R"(#include "scanner/config.hpp")", "scanner/config.hpp"},
        {"  #  include \"cli.hpp\"  // why", "cli.hpp"},
        {"\t#include\t\"utils/text.hpp\"", "utils/text.hpp"},
        {"#include <vector>", std::nullopt},
        {R"(// #include "report/report.hpp")", std::nullopt},
        {R"(#pragma once)", std::nullopt},
        {R"(#include "unterminated)", std::nullopt},
    };
    for (const auto& c : line_cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(quoted_include(c.line), c.target);
    }

    struct ModuleCase {
        std::string_view path;
        std::string_view module;
    };
    const std::vector<ModuleCase> module_cases = {
        {"main.cpp", "main"},
        {"diagnostic_allocator_hooks.cpp", "diagnostic_allocator_hooks"},
        {"cli.hpp", "cli"},
        {"scanner/run/detached.hpp", "scanner"},
        {"deobfuscator/helpers/replacements.hpp", "deobfuscator"},
        {"utils/unicode_case_table.inc", "utils"},
    };
    for (const auto& c : module_cases) EXPECT_EQ(module_of(c.path), c.module) << c.path;
}

TEST(IncludeGraph, EveryIncludeFollowsAnAllowedModuleEdge) {
    const fs::path src = source_dir();
    ASSERT_TRUE(fs::is_regular_file(src / "main.cpp")) << "not the source tree: " << src;
    const auto includes = read_includes(src);
    ASSERT_FALSE(includes.empty());

    const auto& table = allowed_edges();
    std::vector<std::string> faults;
    Modules unlisted;
    for (const Include& inc : includes) {
        const std::string from = module_of(inc.file);
        const std::string where = "src/" + inc.file + " includes \"" + inc.target + "\"";
        // Everything is written from src/; a path relative to the including file would
        // also hide its module from this check.
        if (!fs::is_regular_file(src / inc.target)) {
            faults.push_back(where + ": no such file under src/");
            continue;
        }
        const std::string to = module_of(inc.target);
        if (to == from) continue;
        const auto allowed = table.find(from);
        if (allowed == table.end()) {
            if (unlisted.insert(from).second) {
                faults.push_back("module " + from + " (src/" + inc.file + ") is not in the table of allowed edges");
            }
            continue;
        }
        if (!allowed->second.contains(to)) faults.push_back(where + ": edge " + from + " -> " + to + " is not allowed");
    }
    EXPECT_TRUE(faults.empty()) << "include graph faults:\n" << lines(faults);
}

TEST(IncludeGraph, AllowedEdgesPointDownOnly) {
    const auto& table = allowed_edges();
    std::vector<std::string> faults;
    for (const auto& [from, targets] : table) {
        for (const auto& to : targets) {
            if (to == from) faults.push_back(from + " lists itself");
            if (!table.contains(to)) faults.push_back(from + " -> " + to + ": " + to + " is not in the table");
        }
    }

    // Depth-first search; a module met again while still on the path closes a cycle.
    enum class Mark { Unseen, OnPath, Done };
    std::map<std::string, Mark, std::less<>> marks;
    std::vector<std::string> path;
    const auto visit = [&](const auto& self, const std::string& module) -> void {
        marks[module] = Mark::OnPath;
        path.push_back(module);
        if (const auto found = table.find(module); found != table.end()) {
            for (const auto& next : found->second) {
                if (marks[next] == Mark::OnPath) {
                    std::string cycle;
                    for (auto it = std::find(path.begin(), path.end(), next); it != path.end(); ++it) {
                        cycle += *it + " -> ";
                    }
                    faults.push_back("cycle: " + cycle + next);
                } else if (marks[next] == Mark::Unseen) {
                    self(self, next);
                }
            }
        }
        path.pop_back();
        marks[module] = Mark::Done;
    };
    for (const auto& entry : table) {
        if (marks[entry.first] == Mark::Unseen) visit(visit, entry.first);
    }
    EXPECT_TRUE(faults.empty()) << "allowed-edge table faults:\n" << lines(faults);
}

}  // namespace
