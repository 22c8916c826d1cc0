#!/usr/bin/env bash
# Installs the dependencies, then builds and runs the whole test suite twice:
# in the normal build and in the AddressSanitizer + UBSan build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs="$(nproc)"

echo "== normal build =="
# Line tables only: the tests need file and line in a failure, not full debug info,
# which doubles the library's code-generation time.
bash scripts/build.sh build "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== sanitizer build (ASan + UBSan) =="
# -O0 with line tables: the sanitizers see every access, reports keep file and line,
# and the build costs a third less than at -O1, more than the slower run gives back.
# One ctest entry per shard of a test binary instead of one per case: every process
# exit pays for the leak check.
bash scripts/build.sh build-asan -DMALVEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" -DMALVEX_CTEST_MODE=binary
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
