#!/usr/bin/env bash
# Runs `halvora-quic bench --json` several times and prints the median of
# every figure, so that a figure is quoted as the median of runs.
# usage: bench/bench_median.sh [PATH/TO/halvora-quic] [RUNS] [extra bench options...]
#   defaults: build/tools/halvora-quic, 5 runs
set -euo pipefail
cli=${1:-$(dirname "$0")/../build/tools/halvora-quic}
runs=${2:-5}
shift $(($# > 2 ? 2 : $#))
[[ -x $cli ]] || { echo "bench_median: $cli is not an executable (build first)" >&2; exit 2; }
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "bench_median: RUNS must be a positive number, not '$runs'" >&2; exit 2; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for i in $(seq "$runs"); do
  echo "bench_median: run $i of $runs" >&2
  "$cli" bench --json "$@" >"$out/$i.json" || { echo "bench_median: run $i failed" >&2; exit 1; }
done

# One "key value" line per figure and run, then the median per key, in the
# order of the first run.
cat "$out"/*.json | tr -d '{}' | tr ',' '\n' | sed -E 's/^ *"([a-z0-9_]+)": *([-0-9.eE+]+) *$/\1 \2/' >"$out/all"
awk '{ print $1 }' "$out/all" | awk '!seen[$0]++' | while read -r key; do
  grep "^$key " "$out/all" | awk '{ print $2 }' | sort -g | awk -v key="$key" -v n="$runs" '
    { v[NR] = $1 }
    END {
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%-22s %14.3f   (median of %d runs; min %.3f, max %.3f)\n", key, m, n, v[1], v[NR]
    }'
done
