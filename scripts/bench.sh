#!/usr/bin/env bash
# Builds and runs the micro-benchmarks (Release build with debug info).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build-bench -DMALVEX_BUILD_TESTS=OFF -DMALVEX_BUILD_BENCH=ON
# Real inputs for the content views: a WordPress core file and 1 MiB of its
# minified JavaScript, from Debian's package (downloaded once, never installed).
corpus=build-bench/corpus
if [ ! -d "$corpus/usr/share/wordpress" ]; then
  mkdir -p "$corpus"
  (cd "$corpus" && apt-get download wordpress >/dev/null && dpkg-deb -x wordpress_*.deb .) || true
fi
wp="$corpus/usr/share/wordpress"
if [ -f "$wp/wp-includes/formatting.php" ]; then
  export MALVEX_BENCH_PHP="$wp/wp-includes/formatting.php"
  # head closes the pipe early; that is not a failure.
  (find "$wp" -name '*.min.js' -print0 | sort -z | xargs -0 cat | head -c 1048576) > "$corpus/min-1mib.js" || true
  export MALVEX_BENCH_JS="$corpus/min-1mib.js"
fi
echo "inputs: PHP=${MALVEX_BENCH_PHP:-generated} JS=${MALVEX_BENCH_JS:-generated}"
# The whole-scan benchmark's corpus: several PHP applications, cached outside the
# repository. Without it that benchmark skips itself.
if corpus_tree="$(bash scripts/bench-corpus.sh)"; then
  export MALVEX_BENCH_CORPUS="$corpus_tree"
fi

for b in build-bench/bench/*_bench; do
  "$b" "$@"
done
