// The include graph of src/: every `#include "..."` of a module must follow an edge of
// the table below, and the table itself must point down only. A module is the first
// folder under src/; inside the folders that group modules (base/, cloud/) it is the
// folder or file stem below them ("base/logging", "cloud/cis"); inside scanner/ each
// stage folder is a module of its own ("scanner/pipeline") beside the scanner's own
// files ("scanner"); a file directly in src/ would be its stem.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

using Modules = std::set<std::string, std::less<>>;

// Who may include whom, lowest layers first. A module includes only modules below it
// in the data flow: the scanner knows its engines and the views, its stages sit on
// the scanner's own types (discovery, then the per-file pipeline, then the cloud
// stages, the re-scan cache, then the run that drives them), the reports know the
// scanner's result model, the daemon and the archive scanner sit on the scanner, the
// programs on top.
// A new edge belongs here only when it keeps the table free of cycles (the second
// test checks that); a module that is not listed may include nothing.
const std::map<std::string, Modules, std::less<>>& allowed_edges() {
    static const std::map<std::string, Modules, std::less<>> table = {
        {"utils", {}},
        // The environment snapshot, read by modules of every layer.
        {"base/environment", {}},
        {"base/logging", {"base/environment", "utils"}},
        // The global allocator override must not reach code that may allocate on its
        // report path.
        {"base/diagnostic_allocator", {}},
        {"base/diagnostic_allocator_hooks", {"base/diagnostic_allocator"}},
        {"base/allocator_runtime", {"base/environment", "utils"}},
        {"base/cmdline", {"utils"}},
        {"base/feature_flags", {"base/environment", "base/logging", "utils"}},
        {"base/proc_stats", {"base/logging", "utils"}},
        {"base/state_tracker", {"base/environment", "utils"}},
        {"progress", {"base/logging", "utils"}},

        // Cloud clients, over the one HTTP client.
        {"cloud/http", {"utils"}},
        {"cloud/cloudonly", {"base/environment", "base/logging", "cloud/http", "utils"}},
        {"cloud/cloudscan", {"base/environment", "base/logging", "cloud/cloudonly", "cloud/http", "utils"}},
        {"cloud/cis", {"base/environment", "base/logging", "cloud/cloudonly", "cloud/http", "utils"}},
        {"cloud/hash_verdicts",
         {"base/environment", "base/feature_flags", "base/logging", "cloud/cis", "cloud/cloudonly", "cloud/http", "utils"}},

        // Engines: none of them knows the scanner.
        {"pcre2_utils", {"base/diagnostic_allocator", "utils"}},
        {"php_vm", {"base/allocator_runtime", "base/environment", "base/logging", "pcre2_utils", "utils"}},
        {"deobfuscator", {"base/logging", "pcre2_utils", "php_vm", "utils"}},
        {"signatures", {"base/logging", "pcre2_utils", "utils"}},
        {"prefilter", {"base/logging", "signatures", "utils"}},
        {"filters", {"base/environment", "base/logging", "pcre2_utils", "utils"}},
        {"hyperscan", {"base/logging", "filters", "pcre2_utils", "signatures", "utils"}},
        {"whitelist", {"base/environment", "base/logging", "utils"}},
        {"quickmarkscan", {"base/logging", "utils"}},
        // The content views, which the scanner and the cleaner both match in.
        {"views", {"deobfuscator", "pcre2_utils", "utils"}},

        // The scanner's own types, then its stages.
        {"scanner",
         {"base/environment", "base/feature_flags", "base/logging", "base/state_tracker", "cloud/cloudonly", "cloud/cloudscan",
          "cloud/hash_verdicts", "filters", "hyperscan", "pcre2_utils", "prefilter", "progress", "quickmarkscan",
          "signatures", "utils", "views", "whitelist"}},
        {"scanner/discovery",
         {"base/environment", "base/logging", "base/state_tracker", "filters", "progress", "scanner", "utils", "whitelist"}},
        {"scanner/pipeline",
         {"base/allocator_runtime", "base/logging", "base/state_tracker", "cloud/hash_verdicts", "deobfuscator",
          "filters", "hyperscan", "pcre2_utils", "php_vm", "scanner", "scanner/discovery", "signatures", "utils",
          "views", "whitelist"}},
        {"scanner/cloud",
         {"base/feature_flags", "base/logging", "base/state_tracker", "cloud/cis", "cloud/cloudonly",
          "cloud/cloudscan", "scanner", "scanner/discovery", "scanner/pipeline", "utils"}},
        // The re-scan cache: checked before the cloud stages, recorded after them.
        {"scanner/rescan",
         {"base/logging", "base/state_tracker", "quickmarkscan", "scanner", "scanner/cloud", "scanner/discovery",
          "scanner/pipeline", "utils"}},
        {"scanner/run",
         {"base/allocator_runtime", "base/logging", "base/state_tracker", "cloud/cis",
          "cloud/cloudonly", "cloud/cloudscan", "cloud/hash_verdicts", "progress", "quickmarkscan", "scanner",
          "scanner/cloud", "scanner/discovery", "scanner/pipeline", "scanner/rescan", "utils", "whitelist"}},

        // On the scanner.
        {"report", {"base/logging", "base/proc_stats", "scanner", "utils"}},
        {"archive", {"base/logging", "cloud/cloudonly", "scanner", "scanner/run", "utils", "whitelist"}},
        {"resident",
         {"archive", "base/allocator_runtime", "base/diagnostic_allocator", "base/environment", "base/feature_flags", "base/logging",
          "base/proc_stats", "cloud/cis", "cloud/cloudonly", "cloud/hash_verdicts", "cloud/http", "report",
          "scanner", "scanner/cloud", "scanner/discovery", "scanner/run", "utils", "whitelist"}},

        // The cleaner, over the content views and the decoders of the encoded blocks.
        {"purivo",
         {"base/cmdline", "base/environment", "base/logging", "cloud/http", "deobfuscator", "filters", "pcre2_utils", "php_vm",
          "signatures", "utils", "views"}},

        // The programs.
        {"malvex",
         {"base/allocator_runtime", "base/cmdline", "base/diagnostic_allocator", "base/environment", "base/feature_flags",
          "base/logging", "base/state_tracker", "cloud/cloudscan", "cloud/hash_verdicts", "deobfuscator", "pcre2_utils", "progress", "quickmarkscan",
          "report", "resident", "scanner", "scanner/pipeline", "scanner/run", "utils", "views"}},
        {"purivox", {"base/environment", "base/logging", "deobfuscator", "purivo", "utils"}},
    };
    return table;
}

// The folders that group modules, one module per entry below them.
bool groups_modules(std::string_view folder) { return folder == "base" || folder == "cloud"; }

// The module of a path written from src/.
std::string module_of(std::string_view path) {
    const auto slash = path.find('/');
    if (slash == std::string_view::npos) return fs::path(path).stem().string();
    const std::string_view folder = path.substr(0, slash);
    const std::string_view rest = path.substr(slash + 1);
    const auto inner = rest.find('/');
    if (groups_modules(folder)) {
        const std::string entry =
            inner == std::string_view::npos ? fs::path(rest).stem().string() : std::string(rest.substr(0, inner));
        return std::string(folder) + "/" + entry;
    }
    if (folder == "scanner" && inner != std::string_view::npos) return "scanner/" + std::string(rest.substr(0, inner));
    return std::string(folder);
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
        {"  #  include \"malvex/cli.hpp\"  // why", "malvex/cli.hpp"},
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
        {"malvex/main.cpp", "malvex"},
        {"base/diagnostic_allocator_hooks.cpp", "base/diagnostic_allocator_hooks"},
        {"base/logging.hpp", "base/logging"},
        {"cloud/cis/client.hpp", "cloud/cis"},
        {"cloud/hash_verdicts.hpp", "cloud/hash_verdicts"},
        {"scanner/scanner.hpp", "scanner"},
        {"scanner/run/cycle.hpp", "scanner/run"},
        {"scanner/rescan/rescan_cache.hpp", "scanner/rescan"},
        {"deobfuscator/helpers/replacements.hpp", "deobfuscator"},
        {"utils/unicode_case_table.inc", "utils"},
        {"version.hpp", "version"},
    };
    for (const auto& c : module_cases) EXPECT_EQ(module_of(c.path), c.module) << c.path;
}

TEST(IncludeGraph, EveryIncludeFollowsAnAllowedModuleEdge) {
    const fs::path src = source_dir();
    ASSERT_TRUE(fs::is_regular_file(src / "malvex" / "main.cpp")) << "not the source tree: " << src;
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
        if (allowed->second.contains(to)) continue;
        faults.push_back(where + ": edge " + from + " -> " + to + " is not allowed");
    }
    EXPECT_TRUE(faults.empty()) << "include graph faults:\n" << lines(faults);
}

// The programs read their environment once, into base/environment's snapshot; a
// call anywhere else would see changes the configurations never saw.
TEST(IncludeGraph, OnlyTheEnvironmentSnapshotReadsTheEnvironment) {
    const fs::path src = source_dir();
    static const std::set<std::string, std::less<>> SOURCE_EXTENSIONS = {".cpp", ".hpp", ".h", ".inc"};
    std::vector<std::string> faults;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file() || !SOURCE_EXTENSIONS.contains(entry.path().extension().string())) continue;
        const std::string relative = fs::relative(entry.path(), src).generic_string();
        if (relative == "base/environment.cpp") continue;
        std::ifstream in(entry.path());
        int number = 0;
        for (std::string line; std::getline(in, line);) {
            ++number;
            if (line.find("getenv(") != std::string::npos) {
                faults.push_back("src/" + relative + ":" + std::to_string(number) + ": " + line);
            }
        }
    }
    EXPECT_TRUE(faults.empty()) << "reads of the environment outside base/environment.cpp:\n" << lines(faults);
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
