// The discovery walk over a generated tree of 200,000 empty files (200 directories of
// 1000), alone (/0) and with 1, 3 or 7 metadata readers beside it (/1, /3, /7), beside `find <tree> -type f` over the same tree (/0), and beside the same
// find printing each file's size (/1), which reads every file's metadata like the
// walk, all in files/s. The tree is
// made once (under $MALVEX_BENCH_WALK_TREE, default /tmp/malvex-walk-bench) and
// reused by later runs; its making is not timed. Both walks run with a warm cache
// and without I/O pacing. The walk's CPU time is the whole process's, readers
// included.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "scanner/discovery/walk.hpp"
#include "utils/unique_fd.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int DIRS = 200;
constexpr int FILES_PER_DIR = 1000;
constexpr std::int64_t TOTAL_FILES = std::int64_t{DIRS} * FILES_PER_DIR;

// The tree's root; the marker beside it says a previous run finished making it.
const std::string& tree() {
    static const std::string root = [] {
        const char* env = std::getenv("MALVEX_BENCH_WALK_TREE");
        const fs::path base = env != nullptr && *env != '\0' ? fs::path(env) : fs::path("/tmp/malvex-walk-bench");
        const fs::path root_dir = base / "tree";
        const fs::path marker = base / "complete";
        if (!fs::exists(marker)) {
            fs::remove_all(root_dir);
            for (int d = 0; d < DIRS; ++d) {
                const fs::path dir = root_dir / fmt::format("d{:03}", d);
                fs::create_directories(dir);
                utils::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                for (int f = 0; f < FILES_PER_DIR; ++f) {
                    const std::string name = fmt::format("file{:04}.php", f);
                    utils::UniqueFd fd(::openat(dfd.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
                }
            }
            utils::UniqueFd done(::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        }
        return root_dir.string();
    }();
    return root;
}

// The argument is the number of metadata readers beside the walk.
void BM_WalkRegularFiles(benchmark::State& state) {
    const std::string& root = tree();
    const scanner::walk::WalkOptions options{.read_ahead_threads = static_cast<std::size_t>(state.range(0))};
    std::uint64_t files = 0;
    for (auto _ : state) {
        const auto counts = scanner::walk::walk_regular_files(
            root, options, [](std::string_view path, const struct stat& st) {
                benchmark::DoNotOptimize(path.data());
                benchmark::DoNotOptimize(st.st_size);
            });
        files = counts.files;
    }
    if (files != static_cast<std::uint64_t>(TOTAL_FILES)) state.SkipWithError("the walk missed files");
    state.counters["files/s"] =
        benchmark::Counter(static_cast<double>(TOTAL_FILES) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.SetLabel("no I/O pacing, warm cache");
}
BENCHMARK(BM_WalkRegularFiles)
    ->Arg(0)
    ->Arg(1)
    ->Arg(3)
    ->Arg(7)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_FindTypeF(benchmark::State& state) {
    const std::string& root = tree();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string prog = "find";
    std::string type_opt = "-type";
    std::string type_arg = "f";
    std::string root_arg = root;
    // Argument 1 also prints each size, so find reads every file's metadata as the
    // walk does; plain -type f decides from the directory entries alone.
    std::string printf_opt = "-printf";
    std::string printf_arg = "%s\n";
    char* argv[] = {prog.data(),  root_arg.data(), type_opt.data(),
                    type_arg.data(), state.range(0) == 1 ? printf_opt.data() : nullptr,
                    printf_arg.data(), nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawnp(&pid, "find", &actions, nullptr, argv, environ) != 0) {
            state.SkipWithError("cannot run find");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("find failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    state.counters["files/s"] =
        benchmark::Counter(static_cast<double>(TOTAL_FILES) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.SetLabel("no I/O pacing, warm cache");
}
BENCHMARK(BM_FindTypeF)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
