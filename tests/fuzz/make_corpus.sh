#!/usr/bin/env bash
# Rewrites the seed corpora tests/fuzz/corpus/<target>/ from the test fixtures, with
# the fixture writers of tests/support, built in the test command's folder (build/ is
# scripts/run.sh's, without the tests) or the one given:
#   tests/fuzz/make_corpus.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-"$root/build-test"}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1"
fi
cmake --build "$build" -j "${JOBS:-4}" --target fuzz_make_corpus
rm -rf "$root/tests/fuzz/corpus"
"$build/tests/fuzz/fuzz_make_corpus" "$root/tests/fuzz/corpus" "$root/tests/archive/fixtures" "$root/tests/fixtures/php_layers"
find "$root/tests/fuzz/corpus" -type f | sort | sed "s|$root/||"
