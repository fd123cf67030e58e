#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing:
#   scripts/setup.sh          the library and the command-line tool
#   scripts/setup.sh --tests  also the tests, benchmarks, fuzzers and examples
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev nettle-dev libasio-dev
)
if [[ ${1:-} == --tests ]]; then
  packages+=(
    libgtest-dev libbenchmark-dev
    clang libclang-rt-14-dev
    iproute2 nftables
    python3
  )
elif [[ $# -gt 0 ]]; then
  echo "usage: scripts/setup.sh [--tests]" >&2
  exit 2
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
