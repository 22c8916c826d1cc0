#!/usr/bin/env bash
# install-resident-service.sh [MALVEX_BINARY]: installs malvex as /usr/local/bin/malvex
# and the resident daemon's systemd unit, then enables and (re)starts the service.
# Without an argument the binary of build/ is used (scripts/build.sh build first).
# Needs root; run it again after an upgrade.
set -euo pipefail
# A binary named on the command line is the caller's path, taken before the cd.
if [ $# -ge 1 ]; then
  binary="$(realpath -- "$1")"
else
  binary=build/src/malvex
fi
cd "$(dirname "$0")/.."
if [ ! -x "$binary" ]; then
  echo "install-resident-service.sh: no executable at $binary (build it first: scripts/build.sh build)" >&2
  exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "install-resident-service.sh: must run as root" >&2
  exit 1
fi
install -D -m 0755 "$binary" /usr/local/bin/malvex
install -D -m 0644 packaging/systemd/malvex-resident.service /etc/systemd/system/malvex-resident.service
systemctl daemon-reload
systemctl enable malvex-resident.service
systemctl restart malvex-resident.service
systemctl --no-pager status malvex-resident.service || true
