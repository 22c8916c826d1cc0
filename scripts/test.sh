#!/usr/bin/env bash
# Installs the dependencies, then builds and runs the whole test suite twice:
# in the normal build and in the AddressSanitizer + UBSan build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs="$(nproc)"

echo "== normal build =="
bash scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== sanitizer build (ASan + UBSan) =="
# -O1 with line tables only: the sanitizers still see every access, the build takes
# about half the time of -O2 -g, and reports keep file and line.
bash scripts/build.sh build-asan -DMALVEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
