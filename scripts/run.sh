#!/usr/bin/env bash
# Installs the dependencies, builds the programs and runs the scanner.
# One argument that is not an option is the directory to scan (`--path DIR`); any
# other arguments are passed to malvex as they are; without any it prints its version.
# Paths on the command line are the caller's: only the build runs in the checkout,
# malvex itself runs in the directory the script was started from.
set -euo pipefail
if [ $# -eq 0 ]; then
  set -- --version
elif [ $# -eq 1 ] && [[ "$1" != -* ]]; then
  set -- --path "$1"
fi
root="$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd -P)"
(
  cd "$root"
  bash scripts/install-deps.sh
  # The optimisation is named, not left to CMake's cache: a build/ configured before
  # with other flags (a developer's, or the test command's of older checkouts) would
  # keep them. -O2 -g is CMake's own RelWithDebInfo.
  bash scripts/build.sh build "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g -DNDEBUG" -DMALVEX_BUILD_TESTS=OFF \
    -DMALVEX_SANITIZER_VARIANT=OFF
)
exec "$root/build/src/malvex" "$@"
