#!/usr/bin/env bash
# Installs the dependencies, builds the programs and runs the scanner.
# One argument that is not an option is the directory to scan (`--path DIR`); any
# other arguments are passed to malvex as they are; without any it prints its version.
set -euo pipefail
if [ $# -eq 0 ]; then
  set -- --version
elif [ $# -eq 1 ] && [[ "$1" != -* ]]; then
  # Taken relative to the caller's directory, before the cd below.
  case "$1" in
    /*) set -- --path "$1" ;;
    *) set -- --path "$PWD/$1" ;;
  esac
fi
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build -DMALVEX_BUILD_TESTS=OFF -DMALVEX_SANITIZER_VARIANT=OFF
exec ./build/src/malvex "$@"
