#!/bin/sh
# Compiler launcher of the header check: runs the compile command it is given with
# -fsyntax-only, which parses and instantiates like a real compile but generates no
# code, and stands an empty file in for the object the build expects. The dependency
# file is still written, so a header is checked again only when it or what it
# includes changes.
out=
prev=
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then out="$arg"; fi
  prev="$arg"
done
"$@" -fsyntax-only || exit
if [ -n "$out" ]; then : > "$out"; fi
