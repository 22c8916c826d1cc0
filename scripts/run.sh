#!/usr/bin/env bash
# Installs the dependencies, builds the programs and runs the scanner.
# Arguments are passed to malvex; without any it prints its version.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build -DMALVEX_BUILD_TESTS=OFF
if [ $# -eq 0 ]; then
  set -- --version
fi
exec ./build/src/malvex "$@"
