#!/usr/bin/env bash
# Builds and runs the micro-benchmarks (Release build with debug info).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build-bench -DMALVEX_BUILD_TESTS=OFF -DMALVEX_BUILD_BENCH=ON
for b in build-bench/bench/*_bench; do
  "$b" "$@"
done
