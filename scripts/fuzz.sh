#!/usr/bin/env bash
# Fuzzes one harness of tests/fuzz with libFuzzer for a while:
#   scripts/fuzz.sh TARGET SECONDS      e.g. scripts/fuzz.sh zip_reader 180
#   scripts/fuzz.sh --list              the targets
# Builds with clang 16 (installed on first use: clang-16 and its libFuzzer runtime,
# fuzzing only, so the normal dependencies stay GCC's) in build-fuzz/, every object
# under ASan, UBSan and coverage instrumentation. The run starts from the committed
# seeds in tests/fuzz/corpus/TARGET/ and keeps what it learns in
# build-fuzz/corpus/TARGET/. A crash, leak, hang or broken property is written to
# build-fuzz/findings/TARGET/; copy it into tests/fuzz/regressions/TARGET/, where the
# normal test suite replays it, once the fault is fixed.
# Environment: JOBS (build parallelism, default 4), FUZZ_ARGS (extra libFuzzer flags).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"

targets=$(sed -n 's/^ *{"\([a-z0-9_]*\)", [a-z0-9_]*},$/\1/p' "$root/tests/fuzz/harnesses/targets.cpp")
usage() {
  echo "usage: scripts/fuzz.sh TARGET SECONDS   (targets: $(echo $targets))" >&2
  exit 2
}
if [ "${1:-}" = "--list" ]; then
  echo "$targets"
  exit 0
fi
[ $# -eq 2 ] || usage
target=$1
seconds=$2
grep -qx "$target" <<<"$targets" || usage
[[ "$seconds" =~ ^[0-9]+$ ]] || usage

if ! command -v clang++-16 >/dev/null ||
   ! dpkg-query -W -f='${Status}' libclang-rt-16-dev 2>/dev/null | grep -q 'install ok installed'; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing clang-16 and libFuzzer (fuzzing only)"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev
fi

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g" \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DMALVEX_FUZZ=ON -DMALVEX_BUILD_TESTS=OFF
fi
cmake --build "$build" -j "${JOBS:-4}" --target "fuzz_$target"

corpus="$build/corpus/$target"
findings="$build/findings/$target"
mkdir -p "$corpus" "$findings"
seeds=("$root/tests/fuzz/corpus/$target")
if [ -d "$root/tests/fuzz/regressions/$target" ]; then seeds+=("$root/tests/fuzz/regressions/$target"); fi
# The first folder is where libFuzzer adds inputs; the committed ones are only read.
# shellcheck disable=SC2086
exec "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
  -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/" ${FUZZ_ARGS:-} "$corpus" "${seeds[@]}"
