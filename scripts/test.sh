#!/usr/bin/env bash
# Installs the dependencies, builds, then runs the whole test suite against the normal
# build, and the tests of the modules that parse outside input once more against the
# AddressSanitizer + UBSan variant, which instruments those modules (a whole second
# instrumented run would double the suite's time).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs="$(nproc)"

# One build holds both library variants; the test code is compiled once and linked
# against each. Line tables only (-g1): a failure needs file and line, and full debug
# information doubles the library's code-generation time. -O1 rather than -O2: the
# suite exercises behaviour, not speed, and -O2 would cost about a seventh more CPU
# time to compile (the benchmarks build at -O2 on their own, scripts/bench.sh).
# The tests are registered with ctest one entry per shard of a test binary, not per
# case: a process start costs more than most cases, and every case still runs. A
# failing shard's output is the binary's own, which names each failed case (and, for
# a crash or a timeout, the case that was running).
# A folder of its own: CMake's cache keeps a folder's flags, so sharing build/ with
# scripts/run.sh would leave the program that command runs at -O1, with the tests in it.
bash scripts/build.sh build-test "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DMALVEX_BUILD_TESTS=ON \
  -DMALVEX_SANITIZER_VARIANT=ON -DMALVEX_CTEST_MODE=binary

echo "== tests, normal build =="
ctest --test-dir build-test -L default --output-on-failure -j "$jobs"

echo "== tests, sanitizer variant (ASan + UBSan): the modules that parse outside input =="
echo "   (database, views, archives, PHP front end and evaluator, input lists; src/CMakeLists.txt lists them)"
# Always one ctest entry per shard of a test binary here: every process exit pays for
# the leak check.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-test -L sanitize --output-on-failure -j "$jobs"
