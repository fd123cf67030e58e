#!/usr/bin/env bash
# Installs what the library and the tool need, builds only those two, and
# runs the demo. The tests and their tools come with scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j "${HQ_JOBS:-$(nproc)}" --target halvora-quic
./build/tools/halvora-quic demo
