#pragma once
// The worker threads of a parallel scan, built by the one-shot scan and lent to its
// stages: the re-scan cache's reads and hashing, and the local scanning of each of
// its cycles.

#include <cstddef>

#include <oneapi/tbb/task_arena.h>

namespace scanner {

struct ScanPool {
    explicit ScanPool(int threads) : arena(threads) {}
    tbb::task_arena arena;
};

// Paths per task when the pool reads ahead for the scan thread: a metadata read or a
// store lookup takes a few microseconds.
constexpr std::size_t READ_AHEAD_GRAIN = 64;

}  // namespace scanner
