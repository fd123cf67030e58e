#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite four times:
# a normal build, a clang Release build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build and a ThreadSanitizer build; then builds
# the libFuzzer targets with clang and runs each for a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh --tests

jobs=${HQ_JOBS:-$(nproc)}
status=0
run_suite() {
  local dir=$1
  shift
  echo "== build $dir"
  ./scripts/build.sh "$dir" "$@"
  echo "== test $dir"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
}

run_suite build
# clang with -O3: the other compiler's errors and warnings, and the
# optimiser's.
CC=clang CXX=clang++ run_suite build-clang -DCMAKE_BUILD_TYPE=Release
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-asan -DHQ_SANITIZE=address,undefined
TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp second_deadlock_stack=1" \
  run_suite build-tsan -DHQ_SANITIZE=thread

# The fuzzers alone: the rest of the tree is tested above.
echo "== build build-fuzz"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHQ_FUZZ=ON \
  -DHQ_WERROR=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target hq_fuzzers
echo "== fuzz build-fuzz"
(cd build-fuzz && ctest -L fuzz --output-on-failure -j "$jobs") || status=1
exit $status
