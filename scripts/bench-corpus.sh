#!/usr/bin/env bash
# bench-corpus.sh [CACHE_DIR]: fetches the clean corpus of the whole-scan benchmark,
# real PHP applications as Debian 12 ships them, and prints the corpus directory.
# Only the named packages are downloaded (never installed, no dependencies), each
# unpacked with dpkg-deb under CACHE_DIR/tree/<package>. CACHE_DIR defaults to
# ${XDG_CACHE_HOME:-$HOME/.cache}/malvex-bench, outside the repository. Running it
# again downloads and unpacks only what is missing.
#
#   corpus="$(bash scripts/bench-corpus.sh)"
#   build-bench/bench/scan_bench "$corpus"
set -euo pipefail

PACKAGES=(
  wordpress mediawiki phpmyadmin roundcube-core dokuwiki postfixadmin cacti
  icingaweb2 zabbix-frontend-php tt-rss adminer phpldapadmin
)

cache="${1:-${XDG_CACHE_HOME:-$HOME/.cache}/malvex-bench}"
debs="$cache/debs"
tree="$cache/tree"
done_dir="$cache/unpacked"
mkdir -p "$debs" "$tree" "$done_dir"

for p in "${PACKAGES[@]}"; do
  # The marker lives beside the tree, not in it, so it is not part of the corpus.
  [ -e "$done_dir/$p" ] && continue
  shopt -s nullglob
  found=("$debs/${p}"_*.deb)
  shopt -u nullglob
  if [ ${#found[@]} -eq 0 ]; then
    if ! (cd "$debs" && apt-get download "$p" >&2); then
      echo "bench-corpus: cannot download $p (try 'apt-get update' first)" >&2
      exit 1
    fi
    shopt -s nullglob
    found=("$debs/${p}"_*.deb)
    shopt -u nullglob
  fi
  # An interrupted unpack is redone from scratch.
  rm -rf "${tree:?}/$p"
  mkdir -p "$tree/$p"
  dpkg-deb -x "${found[0]}" "$tree/$p"
  touch "$done_dir/$p"
done

echo "$tree"
