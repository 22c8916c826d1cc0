#!/usr/bin/env bash
# Installs the build and test dependencies on Debian 12. Skips apt entirely when
# everything is already present, so repeated runs stay fast.
set -euo pipefail

PACKAGES=(
  pkg-config ninja-build cmake g++
  libgtest-dev libgmock-dev libbenchmark-dev
  libhyperscan-dev libpcre2-dev libzstd-dev libbz2-dev liblzma-dev zlib1g-dev
  libzip-dev zipcmp zipmerge ziptool libleveldb-dev libsnappy-dev libtbb-dev
  nlohmann-json3-dev libre2-dev libspdlog-dev libfmt-dev libssl-dev
  libcurl4-openssl-dev libsystemd-dev libtsl-ordered-map-dev libcpp-httplib-dev
  p7zip-full zstd xz-utils libseccomp-dev lld unzip python3
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
