#pragma once
// The worker threads of a parallel scan, built by the one-shot scan and lent to the
// local scanning of each of its cycles.

#include <oneapi/tbb/task_arena.h>

namespace scanner {

struct ScanPool {
    explicit ScanPool(int threads) : arena(threads) {}
    tbb::task_arena arena;
};

}  // namespace scanner
