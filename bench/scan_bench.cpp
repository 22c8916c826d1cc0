// The whole scan over a clean corpus of real PHP applications (Debian's packages,
// fetched by scripts/bench-corpus.sh), with a generated database of 5,000 signatures
// and its Hyperscan folder: a first scan on 1 and on N threads (N = hardware
// threads), the same two with --deobfuscate, a scan that fills the re-scan cache and
// a rescan served by it, beside `sha256sum` over the same tree (one process, and N
// processes through xargs -P) and the `find -printf '%s %T@ %C@'` stat pass a rescan
// is held against. Scans are timed from Scanner::create to the end of scan(), as a
// run of the program waits for them, over the heap the program sets up (two malloc
// arenas, trimmed every second); the database's own cache is written before the
// first timing, and the construction alone is timed too, to tell the fixed cost from
// the per-file one.
// Everything runs with a warm page cache (one untimed sha256sum pass goes first),
// wall-clock time; the CPU time of all threads and child processes is shown beside
// it, which on a shared machine tells waiting for a core from work. A table of
// files/s and MiB/s closes the run, the median of the repetitions when
// --benchmark_repetitions asks for several, with the ratios of those medians that
// the figures are read by. Under each --deobfuscate run a line takes
// the interpreter threads' CPU time out, and on one thread also out of the wall time:
// what the switch costs beside the interpreter's own runs. Before any timing, a scan
// of one sample that carries a known generated signature must find it, or the run
// stops.
//
//   bash scripts/bench-corpus.sh      # prints the corpus directory
//   build-bench/bench/scan_bench [benchmark flags] [CORPUS_DIR]
//
// CORPUS_DIR may also come from $MALVEX_BENCH_CORPUS; without either the script's
// default directory is tried, and without a corpus every benchmark is skipped.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/allocator_runtime.hpp"
#include "base/environment.hpp"
#include "hyperscan/engine.hpp"
#include "base/logging.hpp"
#include "scanner/config.hpp"
#include "scanner/detection.hpp"
#include "scanner/result.hpp"
#include "scanner/scanner.hpp"
#include "scanner/discovery/walk.hpp"
#include "support/env_var.hpp"
#include "support/files.hpp"
#include "support/hyperscan_db_builder.hpp"
#include "support/signature_db_writer.hpp"
#include "support/temp_dir.hpp"
#include "utils/unique_fd.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using hyperscan::engine::DbKind;

constexpr std::size_t SIGNATURES = 5000;
constexpr double MIB = 1024.0 * 1024.0;

const std::size_t HW_THREADS = std::max(1U, std::thread::hardware_concurrency());

struct Corpus {
    std::string root;  // absolute, so that no tool reads it as an option
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};
std::optional<Corpus> g_corpus;

// ---- signature generation ----

// One shape of signature; the placeholders are filled per signature with random
// tokens: <I> an identifier, <B> a base64-like run, <H> a hex run, <D> a host name
// part, <N> a small number. The tokens are what real signatures carry too (a
// shell's variable, a dropper's host, a payload's first bytes) and keep the
// generated set from matching clean code.
struct Shape {
    DbKind kind;
    std::size_t line;  // 2 _FlexDBShe, 8 _JSVirSig, 10 _SusDB, 11 _CronDB
    std::string_view tag;
    std::string_view ext;
    std::vector<std::string_view> templates;
};

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        {DbKind::Php, 2, "INJ", "php",
         {
             R"(eval\s*\(\s*base64_decode\s*\(\s*['"]<B>)",
             R"(\$GLOBALS\[['"]<I>['"]\]\s*=\s*['"]\\x<H>)",
             R"(preg_replace\s*\(\s*['"]/[^'"]{0,20}/e['"]\s*,\s*['"]<I>)",
             R"(@?assert\s*\(\s*\$_(?:POST|GET|REQUEST|COOKIE)\s*\[\s*['"]<I>['"]\s*\])",
             R"(gzinflate\s*\(\s*str_rot13\s*\(\s*base64_decode\s*\(\s*['"]<B>)",
             R"(if\s*\(\s*isset\s*\(\s*\$_COOKIE\s*\[\s*['"]<I>['"]\s*\]\s*\)\s*\)\s*\{\s*eval)",
             R"(\$\{\s*['"]GLOBALS['"]\s*\}\s*\[\s*['"]<I>['"]\s*\])",
             R"(move_uploaded_file\s*\(\s*\$_FILES\s*\[\s*['"]<I>['"]\s*\])",
             R"(\$<I>\s*=\s*['"][a-z0-9]{0,4}<H>['"]\s*;\s*\$[a-z_0-9]{1,12}\s*=\s*\$<I>\s*\()",
             R"(create_function\s*\(\s*['"]['"]\s*,\s*\$<I>\s*\))",
             R"(file_put_contents\s*\(\s*\$_SERVER\s*\[\s*['"]DOCUMENT_ROOT['"]\s*\]\s*\.\s*['"]/<I>\.php)",
             R"(chr\s*\(\s*<N>\s*\)\s*\.\s*chr\s*\(\s*<N>\s*\)\s*\.\s*['"]<I>)",
             R"(@?include\s*\(?\s*['"]/tmp/\.<I>)",
             R"(\$auth_pass\s*=\s*['"]<H><H><H><H>['"])",
         }},
        {DbKind::Js, 8, "JSV", "js",
         {
             R"(document\.write\s*\(\s*unescape\s*\(\s*['"]%3Cscript%20<I>)",
             R"(String\.fromCharCode\s*\(\s*<N>\s*,\s*<N>\s*,\s*<N>\s*,\s*<N>\s*,\s*<N>)",
             R"(<script[^>]{0,40}src\s*=\s*['"]https?://<D>\.(?:ru|top|xyz|info)/)",
             R"(window\.location(?:\.href)?\s*=\s*['"]https?://<D>\.)",
             R"(var\s+_0x<H>\s*=\s*\[\s*['"]\\x)",
             R"(eval\s*\(\s*function\s*\(\s*p\s*,\s*a\s*,\s*c\s*,\s*k\s*,\s*e\s*,\s*[dr]\s*\)[^;]{0,80}<I>)",
             R"(\.createElement\s*\(\s*['"]script['"]\s*\)\s*;\s*[a-z_$]{1,8}\.src\s*=\s*['"]//<D>\.)",
         }},
        {DbKind::Sus, 10, "SUS", "php",
         {
             R"((?:system|passthru|shell_exec|exec)\s*\(\s*\$_(?:GET|POST|REQUEST)\s*\[\s*['"]<I>['"])",
             R"(fsockopen\s*\(\s*['"]<D>\.)",
             R"(<title>\s*<I>\s+(?:Shell|Mailer)\s*</title>)",
             R"(mail\s*\(\s*\$<I>\s*,\s*\$_POST\s*\[)",
         }},
        {DbKind::Cron, 11, "CRN", "cron",
         {
             R"(\*/<N>\s+\*\s+\*\s+\*\s+\*\s+(?:wget|curl)\s[^\n]{0,40}<D>)",
             R"(curl\s+-s[kL]*\s+https?://<D>[^|\n]{0,60}\|\s*(?:ba)?sh)",
             R"(wget\s+-q\s*-O\s*-\s+https?://<D>\.)",
         }},
    };
    return all;
}

std::string random_run(std::mt19937& rng, std::string_view alphabet, std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out += alphabet[rng() % alphabet.size()];
    return out;
}

std::string fill_template(std::string_view pattern, std::mt19937& rng) {
    static constexpr std::string_view LOWER = "abcdefghijklmnopqrstuvwxyz";
    static constexpr std::string_view ALNUM = "abcdefghijklmnopqrstuvwxyz0123456789";
    static constexpr std::string_view B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static constexpr std::string_view HEX = "0123456789abcdef";
    // One identifier per signature, so that a template naming it twice names one variable.
    const std::string ident = random_run(rng, LOWER, 1) + random_run(rng, ALNUM, 5 + rng() % 5);
    std::string out;
    for (std::size_t i = 0; i < pattern.size();) {
        const std::string_view rest = pattern.substr(i);
        if (rest.starts_with("<I>")) {
            out += ident;
        } else if (rest.starts_with("<B>")) {
            out += random_run(rng, B64, 16);
        } else if (rest.starts_with("<H>")) {
            out += random_run(rng, HEX, 8);
        } else if (rest.starts_with("<D>")) {
            out += random_run(rng, LOWER, 1) + random_run(rng, ALNUM, 7 + rng() % 6);
        } else if (rest.starts_with("<N>")) {
            out += std::to_string(32 + rng() % 90);
        } else {
            out += pattern[i++];
            continue;
        }
        i += 3;
    }
    return out;
}

// One generated PHP signature is fixed, with a sample it matches, so that the run can
// check first that the database detects anything at all.
constexpr unsigned CONTROL_ID = 1;
constexpr std::string_view CONTROL_SIGNATURE = R"(eval\s*\(\s*base64_decode\s*\(\s*['"]Y29udHJvbCBzYW1wbGU)";
constexpr std::string_view CONTROL_SAMPLE = "<?php\n@eval(base64_decode('Y29udHJvbCBzYW1wbGUgb2YgdGhlIGJlbmNo'));\n";

std::string signature_name(const Shape& shape, unsigned id) {
    return fmt::format("SMW-{}-{}-{}.generated", shape.tag, id, shape.ext);
}

// The signature database, the Hyperscan folder of the same signatures (linked for
// inline verification), a feature-flag file that keeps the cloud stages off and an
// empty ignore-hash list, all in a scratch directory.
struct Fixture {
    support::TempDir dir;
    fs::path flags = dir.path() / "feature_flags.json";
    support::EnvVar ignore_hashes{"PATH_IGN_SUS", (dir.path() / "ignore-hashes.txt").string()};
    fs::path db = dir.path() / "sigs.db";
    fs::path hs = dir.path() / "hs";
    fs::path quickmark = dir.path() / "quickmark";

    Fixture() {
        support::DatabaseSpec sigs;
        support::HsFolderSpec folder;
        folder.version = "bench-1";
        std::mt19937 rng(20261215);
        const auto& all = shapes();
        for (unsigned id = 1; id <= SIGNATURES; ++id) {
            // 60 % PHP injections, 20 % JavaScript, 10 % suspicious, 10 % cron.
            const unsigned slot = id % 10;
            const Shape& shape = all[slot < 6 ? 0 : slot < 8 ? 1 : slot < 9 ? 2 : 3];
            const std::string_view pattern = shape.templates[rng() % shape.templates.size()];
            std::string entry = id == CONTROL_ID ? std::string(CONTROL_SIGNATURE) : fill_template(pattern, rng);
            support::add_linked_signature(sigs, folder,
                                          {.kind = shape.kind,
                                           .line = shape.line,
                                           .id = id,
                                           .entry = std::move(entry),
                                           .name = signature_name(shape, id)});
        }
        sigs.metadata_json = R"({"version":"bench-5000","build_date":"2026-12-15"})";
        support::write_database_file(db, sigs);
        support::write_hs_folder(hs, folder);
        support::write_file(flags, R"({"cis_enabled":false,"cloud_only_scan":false})");
        support::write_file(dir.path() / "ignore-hashes.txt", "");
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// ---- the scan ----

struct ScanOutcome {
    std::uint64_t scanned = 0;
    std::uint64_t findings = 0;
    double discovery_s = 0;  // the scan's own finder time
    std::optional<std::uint64_t> cache_hits;  // from the cache's closing line
    std::optional<std::string> failure;
};

// The number after `key` in the captured log, if the line is there.
std::optional<std::uint64_t> logged_number(const std::string& log, std::string_view key) {
    const auto at = log.find(key);
    if (at == std::string::npos) return std::nullopt;
    return std::strtoull(log.c_str() + at + key.size(), nullptr, 10);
}

scanner::config::ScanConfig scan_config(const Fixture& f, std::size_t threads, bool with_cache,
                                        bool deobfuscate = false) {
    scanner::config::ScanConfig config;
    config.path = g_corpus->root;
    config.paths = {g_corpus->root};
    config.signature_db = f.db;
    config.hyperscan_dir = f.hs;
    config.flags_path = f.flags;
    config.mode = 2;
    config.quiet = true;
    config.jobs = threads;
    config.parallel = threads > 1;
    config.deobfuscate = deobfuscate;
    if (with_cache) {
        config.quickmark_account_scan_dir = f.quickmark;
        // The cache opens only for a scan with cloud assistance; this build has no
        // network client, so the token switches nothing else on.
        config.cloud_token = "bench-token";
    }
    return config;
}

ScanOutcome run_scan(const Fixture& f, std::size_t threads, bool with_cache, bool deobfuscate = false) {
    auto config = scan_config(f, threads, with_cache, deobfuscate);
    // Warnings and errors are kept to be shown; info lines only for the cache summary.
    std::string log;
    logging::set_filter("warn,scanner=info,quickmarkscan=info");
    logging::capture_for_tests(&log);
    ScanOutcome out;
    // The program trims the heap on a timer while its scanner thread runs.
    auto trimmer = allocator_runtime::MallocTrimmer::for_detached(allocator_runtime::trim_interval_ms(environment::process()));
    {
        auto built = scanner::Scanner::create(std::move(config));
        if (!built) {
            out.failure = built.error().to_string();
        } else {
            const auto result = (*built)->scan();
            if (auto why = (*built)->engines_load_failure()) out.failure = "engines: " + *why;
            if (auto why = (*built)->scan_list_failure()) out.failure = "scan list: " + *why;
            out.scanned = result.scanned_files;
            out.discovery_s = std::chrono::duration<double>(result.finder_time).count();
            for (std::size_t c = 0; c < scanner::detection::DETECTION_CATEGORY_COUNT; ++c) {
                out.findings += result.list_for(static_cast<scanner::detection::DetectionCategory>(c)).size();
            }
        }
    }
    std::move(trimmer).stop();
    logging::capture_for_tests(nullptr);
    logging::set_filter("error");
    out.cache_hits = logged_number(log, "QuickmarkScan complete: ");
    if (with_cache && !out.cache_hits && !out.failure) out.failure = "the re-scan cache did not run:\n" + log;
    return out;
}

// A scan of one file carrying the control signature must report exactly that
// finding; a database that loaded nothing would otherwise pass for a fast one. Also
// writes the signature database's cache, which every timed scan then loads, as
// every run after the first does.
std::optional<std::string> self_check(const Fixture& f) {
    const support::TempDir tree;
    support::write_file(tree.path() / "dropper.php", CONTROL_SAMPLE);
    auto config = scan_config(f, 1, false);
    config.path = tree.path();
    config.paths = {tree.path()};
    auto built = scanner::Scanner::create(std::move(config));
    if (!built) return "no scanner: " + built.error().to_string();
    const auto result = (*built)->scan();
    const std::string expected = signature_name(shapes().front(), CONTROL_ID);
    std::vector<std::string> found;
    for (std::size_t c = 0; c < scanner::detection::DETECTION_CATEGORY_COUNT; ++c) {
        for (const auto& d : result.list_for(static_cast<scanner::detection::DetectionCategory>(c))) {
            found.push_back(fmt::format("{} (category {})", d.signature_name, c));
        }
    }
    if (found.size() == 1 && result.php_malware.size() == 1 && result.php_malware.front().signature_name == expected) {
        return std::nullopt;
    }
    return fmt::format("the control sample gave [{}], not {}", fmt::join(found, ", "), expected);
}

// ---- timing ----

// Wall-clock and CPU seconds; CPU time is the whole process's (every scan thread)
// plus that of waited-for children (sha256sum), which on a shared machine tells
// contention from work.
struct Times {
    double wall = 0;
    double cpu = 0;
    double interpreter = 0;  // of cpu: the interpreter threads' share
    Times& operator+=(const Times& other) {
        wall += other.wall;
        cpu += other.cpu;
        interpreter += other.interpreter;
        return *this;
    }
};

double cpu_seconds() {
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        struct rusage usage {};
        ::getrusage(who, &usage);
        for (const auto& tv : {usage.ru_utime, usage.ru_stime}) {
            total += static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
        }
    }
    return total;
}

// The run time of the process's interpreter threads (the deobfuscation stage's pool,
// which lives as long as the process), from the scheduler's per-thread figures in
// nanoseconds. With --deobfuscate this is the interpreter's own cost inside CPU s; on
// one thread the scan thread waits for every run, so the wall time less this is the
// switch's cost outside the interpreter.
double interpreter_cpu_seconds() {
    double total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || !name.starts_with("php-vm-worker-")) continue;
        std::ifstream schedstat(task.path() / "schedstat");
        unsigned long long run_ns = 0;
        if (schedstat >> run_ns) total += static_cast<double>(run_ns) / 1e9;
    }
    return total;
}

class Stopwatch {
public:
    Times elapsed() const {
        return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count(),
                cpu_seconds() - cpu_, interpreter_cpu_seconds() - interpreter_};
    }

private:
    std::chrono::steady_clock::time_point wall_ = std::chrono::steady_clock::now();
    double cpu_ = cpu_seconds();
    double interpreter_ = interpreter_cpu_seconds();
};

// ---- figures ----

struct Figure {
    std::string name;
    std::vector<Times> samples;  // per call of the benchmark: the mean of one iteration
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::string note;
};
std::vector<Figure> g_figures;
std::vector<double> g_create_seconds;  // per call, as the figures' samples
// The discovery stage's time of every first scan (without --deobfuscate), by threads.
std::map<std::size_t, std::vector<double>> g_discovery_seconds;

void set_rate_counters(benchmark::State& state, const Times& total) {
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["files"] = static_cast<double>(g_corpus->files);
    state.counters["MiB"] = static_cast<double>(g_corpus->bytes) / MIB;
    state.counters["files/s"] =
        benchmark::Counter(static_cast<double>(g_corpus->files) * iterations, benchmark::Counter::kIsRate);
    state.counters["MiB/s"] =
        benchmark::Counter(static_cast<double>(g_corpus->bytes) / MIB * iterations, benchmark::Counter::kIsRate);
    if (iterations > 0) state.counters["cpu_s"] = total.cpu / iterations;
}

void record_figure(const benchmark::State& state, std::string name, const Times& total, std::string note) {
    if (state.iterations() == 0) return;
    const auto iterations = static_cast<double>(state.iterations());
    const Times sample{total.wall / iterations, total.cpu / iterations, total.interpreter / iterations};
    // The library calls a benchmark once per repetition (and may call it to size its
    // iterations): every call is a sample, and the table shows their median.
    auto same = std::ranges::find(g_figures, name, &Figure::name);
    if (same == g_figures.end()) {
        g_figures.push_back(Figure{std::move(name), {}, g_corpus->files, g_corpus->bytes, {}});
        same = std::prev(g_figures.end());
    }
    same->samples.push_back(sample);
    same->note = std::move(note);
}

bool have_corpus(benchmark::State& state) {
    if (g_corpus) return true;
    state.SkipWithError("no corpus: run scripts/bench-corpus.sh and pass its directory");
    return false;
}

// ---- sha256sum ----

// argv as the C strings posix_spawnp takes, null-terminated; points into `args`.
std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// Starts `args` with `in` as its standard input (none: ours) and `out` as its standard
// output (none: /dev/null), no shell between; the pid, or none when it did not start.
std::optional<pid_t> spawn(std::vector<std::string> args, int in, int out) {
    auto argv = argv_of(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!started) return std::nullopt;
    return pid;
}

bool exited_cleanly(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// find ROOT -type f -print0 | xargs -0 [-P jobs -n bundle] sha256sum >/dev/null, with
// no shell between: the root reaches find as one argument whatever it holds.
std::optional<std::string> run_sha256sum(const std::string& root, std::size_t jobs) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    utils::UniqueFd read_end(fds[0]);
    utils::UniqueFd write_end(fds[1]);

    std::vector<std::string> xargs_args = {"xargs", "-0"};
    if (jobs > 1) {
        // About four bundles per process: enough that the last ones do not leave most
        // processes idle, few enough that starting processes (costly on a virtual
        // machine) stays out of the figure.
        const std::uint64_t bundle = std::max<std::uint64_t>(64, g_corpus->files / (jobs * 4) + 1);
        xargs_args.insert(xargs_args.end(), {"-P", std::to_string(jobs), "-n", std::to_string(bundle)});
    }
    xargs_args.emplace_back("sha256sum");

    const auto find_pid = spawn({"find", root, "-type", "f", "-print0"}, -1, write_end.get());
    const auto xargs_pid = find_pid ? spawn(std::move(xargs_args), read_end.get(), -1) : std::nullopt;
    // Only the children hold the pipe now, so each sees the other's end close.
    read_end = utils::UniqueFd();
    write_end = utils::UniqueFd();

    const bool find_ok = find_pid && exited_cleanly(*find_pid);
    const bool xargs_ok = xargs_pid && exited_cleanly(*xargs_pid);
    if (!find_pid) return "cannot run find";
    if (!xargs_pid) return "cannot run xargs";
    if (!find_ok) return "find failed";
    if (!xargs_ok) return "sha256sum failed";
    return std::nullopt;
}

// The stat pass a rescan is held against: find reads every entry's metadata and
// prints its size, modification and change times, as the cache compares them.
std::optional<std::string> run_stat_pass(const std::string& root) {
    const auto pid = spawn({"find", root, "-printf", "%s %T@ %C@\n"}, -1, -1);
    if (!pid) return "cannot run find";
    if (!exited_cleanly(*pid)) return "find failed";
    return std::nullopt;
}

void BM_Sha256sum(benchmark::State& state) {
    if (!have_corpus(state)) return;
    const auto jobs = static_cast<std::size_t>(state.range(0));
    Times total;
    for (auto _ : state) {
        const Stopwatch watch;
        if (auto failure = run_sha256sum(g_corpus->root, jobs)) {
            state.SkipWithError(failure->c_str());
            return;
        }
        total += watch.elapsed();
    }
    set_rate_counters(state, total);
    state.SetLabel(jobs > 1 ? fmt::format("{} processes", jobs) : "one process");
    record_figure(state, jobs > 1 ? fmt::format("sha256sum, {} processes", jobs) : "sha256sum", total, "");
}

void BM_StatPass(benchmark::State& state) {
    if (!have_corpus(state)) return;
    Times total;
    for (auto _ : state) {
        const Stopwatch watch;
        if (auto failure = run_stat_pass(g_corpus->root)) {
            state.SkipWithError(failure->c_str());
            return;
        }
        total += watch.elapsed();
    }
    set_rate_counters(state, total);
    record_figure(state, "stat pass, find -printf", total, "");
}

// The fixed cost inside every scan's time: building the engines from the signature
// database's cache and the Hyperscan folder.
void BM_ScannerCreate(benchmark::State& state) {
    if (!have_corpus(state)) return;
    auto& f = fixture();
    Times total;
    for (auto _ : state) {
        const Stopwatch watch;
        auto built = scanner::Scanner::create(scan_config(f, 1, false));
        total += watch.elapsed();
        if (!built) {
            state.SkipWithError(built.error().to_string().c_str());
            return;
        }
    }
    if (state.iterations() > 0) g_create_seconds.push_back(total.wall / static_cast<double>(state.iterations()));
}

// Runs one timed scan per iteration (`before_each` untimed first); nothing when a
// scan failed, which has then been reported on `state`.
std::optional<std::pair<Times, ScanOutcome>> timed_scans(benchmark::State& state, Fixture& f, std::size_t threads,
                                                         bool cache, const std::function<void()>& before_each = {},
                                                         bool deobfuscate = false) {
    Times total;
    ScanOutcome last;
    for (auto _ : state) {
        if (before_each) {
            state.PauseTiming();
            before_each();
            state.ResumeTiming();
        }
        const Stopwatch watch;
        last = run_scan(f, threads, cache, deobfuscate);
        total += watch.elapsed();
        if (!cache && !deobfuscate) g_discovery_seconds[threads].push_back(last.discovery_s);
        if (last.failure) {
            state.SkipWithError(last.failure->c_str());
            return std::nullopt;
        }
    }
    set_rate_counters(state, total);
    return std::pair{total, std::move(last)};
}

void BM_FirstScan(benchmark::State& state) {
    if (!have_corpus(state)) return;
    const auto threads = static_cast<std::size_t>(state.range(0));
    const auto timed = timed_scans(state, fixture(), threads, false);
    if (!timed) return;
    const auto& [total, last] = *timed;
    state.counters["scanned"] = static_cast<double>(last.scanned);
    state.counters["findings"] = static_cast<double>(last.findings);
    record_figure(state, fmt::format("first scan, {} thread{}", threads, threads == 1 ? "" : "s"), total,
                  fmt::format("{} scanned, {} findings", last.scanned, last.findings));
}

// The same scan with --deobfuscate: on a clean corpus the switch should cost little,
// as only the few contents that look obfuscated are handed to the interpreter.
void BM_FirstScanDeobfuscate(benchmark::State& state) {
    if (!have_corpus(state)) return;
    const auto threads = static_cast<std::size_t>(state.range(0));
    const auto timed = timed_scans(state, fixture(), threads, false, {}, true);
    if (!timed) return;
    const auto& [total, last] = *timed;
    state.counters["scanned"] = static_cast<double>(last.scanned);
    state.counters["findings"] = static_cast<double>(last.findings);
    const double interpreter = total.interpreter / static_cast<double>(std::max<benchmark::IterationCount>(
                                                        state.iterations(), 1));
    state.counters["interpreter_cpu_s"] = interpreter;
    record_figure(state,
                  fmt::format("first scan --deobfuscate, {} thread{}", threads, threads == 1 ? "" : "s"), total,
                  fmt::format("{} scanned, {} findings", last.scanned, last.findings));
}

// Every iteration starts from an empty cache, so each one writes all of it.
void BM_ScanFillingCache(benchmark::State& state) {
    if (!have_corpus(state)) return;
    auto& f = fixture();
    const auto threads = static_cast<std::size_t>(state.range(0));
    const auto timed = timed_scans(state, f, threads, true, [&f] { fs::remove_all(f.quickmark); });
    if (!timed) return;
    const auto& [total, last] = *timed;
    state.counters["scanned"] = static_cast<double>(last.scanned);
    record_figure(state, fmt::format("scan filling the cache, {} threads", threads), total,
                  fmt::format("{} scanned, {} cache hits", last.scanned, last.cache_hits.value_or(0)));
}

// The cache is filled once, untimed; each rescan then finds every file unchanged.
void BM_Rescan(benchmark::State& state) {
    if (!have_corpus(state)) return;
    auto& f = fixture();
    const auto threads = static_cast<std::size_t>(state.range(0));
    fs::remove_all(f.quickmark);
    if (auto fill = run_scan(f, threads, true); fill.failure) {
        state.SkipWithError(fill.failure->c_str());
        return;
    }
    const auto timed = timed_scans(state, f, threads, true);
    if (!timed) return;
    const auto& [total, last] = *timed;
    state.counters["cache_hits"] = static_cast<double>(last.cache_hits.value_or(0));
    record_figure(state, fmt::format("rescan with the cache, {} threads", threads), total,
                  fmt::format("{} cache hits", last.cache_hits.value_or(0)));
}

void thread_args(benchmark::internal::Benchmark* b) {
    b->Arg(1);
    if (HW_THREADS > 1) b->Arg(static_cast<std::int64_t>(HW_THREADS));
}

BENCHMARK(BM_Sha256sum)->Apply(thread_args)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StatPass)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScannerCreate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstScan)->Apply(thread_args)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstScanDeobfuscate)->Apply(thread_args)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanFillingCache)
    ->Arg(static_cast<std::int64_t>(HW_THREADS))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Rescan)->Arg(static_cast<std::int64_t>(HW_THREADS))->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- set-up and closing table ----

std::optional<fs::path> corpus_dir(int argc, char** argv) {
    if (argc > 1) return fs::path(argv[1]);
    if (const char* env = std::getenv("MALVEX_BENCH_CORPUS"); env != nullptr && *env != '\0') return fs::path(env);
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    fs::path cache;
    if (xdg != nullptr && *xdg != '\0') {
        cache = xdg;
    } else if (home != nullptr && *home != '\0') {
        cache = fs::path(home) / ".cache";
    } else {
        return std::nullopt;
    }
    fs::path tree = cache / "malvex-bench" / "tree";
    std::error_code ec;
    if (fs::is_directory(tree, ec)) return tree;
    return std::nullopt;
}

std::optional<Corpus> measure_corpus(const fs::path& dir) {
    std::error_code ec;
    const fs::path root = fs::absolute(dir, ec);
    if (ec || !fs::is_directory(root, ec)) return std::nullopt;
    Corpus corpus{.root = root.string()};
    scanner::walk::walk_regular_files(corpus.root, {}, [&](std::string_view, const struct stat& st) {
        ++corpus.files;
        corpus.bytes += static_cast<std::uint64_t>(st.st_size);
    });
    if (corpus.files == 0) return std::nullopt;
    return corpus;
}

Times median(std::vector<Times> samples) {
    std::ranges::sort(samples, {}, &Times::wall);
    return samples[samples.size() / 2];
}

// The ratios the figures are judged by, from the medians above; a ratio whose two
// runs were not both part of this run is left out.
void print_ratios() {
    auto median_of = [](std::string_view name) -> std::optional<Times> {
        for (const auto& fig : g_figures) {
            if (fig.name == name && !fig.samples.empty()) return median(fig.samples);
        }
        return std::nullopt;
    };
    const std::string n = std::to_string(HW_THREADS);
    const std::string scan_n = "first scan, " + n + " threads";
    const std::string deob_n = "first scan --deobfuscate, " + n + " threads";
    bool heading = false;
    auto ratio = [&](std::string_view label, std::string_view top, std::string_view bottom) {
        const auto a = median_of(top);
        const auto b = median_of(bottom);
        if (!a || !b || b->wall <= 0) return;
        if (!heading) std::printf("ratios of the medians' wall-clock times:\n");
        heading = true;
        std::printf("  %-60s %6.2f\n", std::string(label).c_str(), a->wall / b->wall);
    };
    ratio("first scan, 1 thread / sha256sum", "first scan, 1 thread", "sha256sum");
    ratio(fmt::format("first scan, {} threads / sha256sum, {} processes", n, n), scan_n,
          "sha256sum, " + n + " processes");
    ratio(fmt::format("first scan, 1 thread / first scan, {} threads", n), "first scan, 1 thread", scan_n);
    ratio(fmt::format("sha256sum / sha256sum, {} processes", n), "sha256sum", "sha256sum, " + n + " processes");
    ratio(fmt::format("rescan with the cache, {} threads / stat pass", n), "rescan with the cache, " + n + " threads",
          "stat pass, find -printf");
    ratio("first scan --deobfuscate / first scan, 1 thread", "first scan --deobfuscate, 1 thread",
          "first scan, 1 thread");
    if (const auto deob = median_of("first scan --deobfuscate, 1 thread"), scan = median_of("first scan, 1 thread");
        deob && scan && scan->wall > 0) {
        std::printf("  %-60s %6.2f\n", "  the same less the interpreter threads' CPU time",
                    (deob->wall - deob->interpreter) / scan->wall);
    }
    ratio(fmt::format("first scan --deobfuscate / first scan, {} threads", n), deob_n, scan_n);
}

void print_figures() {
    if (g_figures.empty()) return;
    std::printf("\n%-36s %8s %8s %9s %9s %10s %8s %5s  %s\n", "run", "files", "MiB", "seconds", "files/s", "MiB/s",
                "CPU s", "runs", "");
    for (const auto& fig : g_figures) {
        const double mib = static_cast<double>(fig.bytes) / MIB;
        const Times m = median(fig.samples);
        std::printf("%-36s %8llu %8.1f %9.3f %9.0f %10.1f %8.1f %5zu  %s\n", fig.name.c_str(),
                    static_cast<unsigned long long>(fig.files), mib, m.wall, static_cast<double>(fig.files) / m.wall,
                    mib / m.wall, m.cpu, fig.samples.size(), fig.note.c_str());
        if (m.interpreter >= 0.005) {
            // Only a scan on one thread waits for every interpreter run, so only its
            // wall time less the runs' CPU time is the scan without them.
            const bool one_thread = fig.name.ends_with(", 1 thread");
            std::printf("%-36s %8s %8s %9s %9s %10s %8.1f %5s  less the interpreter threads' %.2f CPU s\n",
                        "  without the interpreter's runs", "", "",
                        one_thread ? fmt::format("{:.3f}", m.wall - m.interpreter).c_str() : "", "", "",
                        m.cpu - m.interpreter, "", m.interpreter);
        }
    }
    if (!g_create_seconds.empty()) {
        std::ranges::sort(g_create_seconds);
        std::printf("scanner construction, included in each scan: %.3f s\n",
                    g_create_seconds[g_create_seconds.size() / 2]);
    }
    // Construction and discovery run before the first file is scanned, whatever the
    // number of threads.
    for (auto& [threads, seconds] : g_discovery_seconds) {
        std::ranges::sort(seconds);
        std::printf("discovery, included in a first scan on %zu thread%s: %.3f s\n", threads, threads == 1 ? "" : "s",
                    seconds[seconds.size() / 2]);
    }
    print_ratios();
    std::printf("(median of the runs; wall-clock time, warm page cache, %zu hardware threads; CPU s: user +\n"
                " system of every thread and child process)\n",
                HW_THREADS);
}

}  // namespace

int main(int argc, char** argv) {
    // The heap as the program sets it up: the scan threads share its two arenas.
    allocator_runtime::configure_mallopt();
    benchmark::Initialize(&argc, argv);
    // What Initialize left is ours: at most the corpus directory.
    if (argc > 2) {
        std::fprintf(stderr, "usage: %s [benchmark flags] [CORPUS_DIR]\n", argv[0]);
        return 2;
    }
    logging::set_filter("error");
    if (auto dir = corpus_dir(argc, argv)) {
        g_corpus = measure_corpus(*dir);
        if (!g_corpus) std::fprintf(stderr, "scan_bench: %s holds no files\n", dir->c_str());
    } else {
        std::fprintf(stderr, "scan_bench: no corpus; run scripts/bench-corpus.sh and pass the directory it prints\n");
    }
    if (g_corpus) {
        std::fprintf(stderr, "scan_bench: corpus %s: %llu files, %.1f MiB; generating %zu signatures\n",
                     g_corpus->root.c_str(), static_cast<unsigned long long>(g_corpus->files),
                     static_cast<double>(g_corpus->bytes) / MIB, SIGNATURES);
        if (auto failure = self_check(fixture())) {
            std::fprintf(stderr, "scan_bench: self-check failed: %s\n", failure->c_str());
            return 1;
        }
        std::fprintf(stderr, "scan_bench: self-check passed: the control sample is detected\n");
        // Warms the page cache.
        if (auto failure = run_sha256sum(g_corpus->root, 1)) std::fprintf(stderr, "scan_bench: %s\n", failure->c_str());
    }
    benchmark::RunSpecifiedBenchmarks();
    print_figures();
    benchmark::Shutdown();
    return 0;
}
