#!/usr/bin/env bash
# Compares two builds of halvora-quic on one figure: runs them in alternating
# pairs (A then B, RUNS times) and prints each side's median and the median
# of the pairs' ratios B/A. On a machine whose speed drifts between runs the
# paired ratio moves far less than either figure, so quote that.
# usage: bench/bench_ab.sh DIR_A DIR_B FIGURE [RUNS]
#   DIR_A, DIR_B: folders that each hold a halvora-quic and the
#   libhalvora_quic.so* it should load (copies of two builds)
#   FIGURE: bulk, parallel8, rtt, handshakes, streams, datagrams or idle;
#   streams_cpu for the CPU seconds per 1000 short streams
#   RUNS: pairs to run, default 8
set -euo pipefail
dir_a=${1:?usage: bench_ab.sh DIR_A DIR_B FIGURE [RUNS]}
dir_b=${2:?usage: bench_ab.sh DIR_A DIR_B FIGURE [RUNS]}
figure=${3:?usage: bench_ab.sh DIR_A DIR_B FIGURE [RUNS]}
runs=${4:-8}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "bench_ab: RUNS must be a positive number, not '$runs'" >&2; exit 2; }
for dir in "$dir_a" "$dir_b"; do
  [[ -x $dir/halvora-quic ]] || { echo "bench_ab: $dir/halvora-quic is not an executable" >&2; exit 2; }
done
case $figure in
  bulk) key=bulk_mb_s ;;
  parallel8) key=parallel8_mb_s ;;
  rtt) key=rtt_median_us ;;
  handshakes) key=handshakes_per_s ;;
  streams) key=streams_per_s ;;
  streams_cpu) key=streams_cpu_s_per_1000 only=streams ;;
  datagrams) key=datagrams_per_s ;;
  idle) key=idle_connection_kb ;;
  *) echo "bench_ab: unknown FIGURE '$figure'" >&2; exit 2 ;;
esac

# The figure of one run of the build in folder $1.
run_once() {
  LD_LIBRARY_PATH=$1 "$1/halvora-quic" bench --only "${only:-$figure}" --json |
    tr -d '{}' | tr ',' '\n' | sed -nE "s/^ *\"$key\": *([-0-9.eE+]+) *\$/\\1/p"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

pairs=$(mktemp)
trap 'rm -f "$pairs"' EXIT
for i in $(seq "$runs"); do
  a=$(run_once "$dir_a") || { echo "bench_ab: run $i of A failed" >&2; exit 1; }
  b=$(run_once "$dir_b") || { echo "bench_ab: run $i of B failed" >&2; exit 1; }
  echo "bench_ab: pair $i of $runs: A $a, B $b" >&2
  echo "$a $b" >>"$pairs"
done
printf '%s: A median %s, B median %s, median of the ratios B/A %s over %d pairs\n' "$key" \
  "$(awk '{ print $1 }' "$pairs" | median)" "$(awk '{ print $2 }' "$pairs" | median)" \
  "$(awk '$1 != 0 { printf "%.4f\n", $2 / $1 }' "$pairs" | median)" "$runs"
