#!/usr/bin/env bash
# Configures and builds one tree with its tests, warnings as errors:
#   scripts/build.sh DIR [cmake args...]
# HQ_JOBS sets the number of build jobs (default: every core).
set -euo pipefail
dir=$1
shift
cmake -S "$(dirname "$0")/.." -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHQ_WERROR=ON -DBUILD_TESTING=ON "$@" >/dev/null
cmake --build "$dir" -j "${HQ_JOBS:-$(nproc)}"
