#!/usr/bin/env bash
# run_fuzzer.sh BINARY WORK_CORPUS SEED_CORPUS SECONDS [libFuzzer flags...]
# One time-limited libFuzzer run. Any crash, leak, sanitizer report, or an
# input that takes longer than 10 s ends it non-zero.
set -euo pipefail
binary=$1 work=$2 seeds=$3 seconds=$4
shift 4
mkdir -p "$work"
corpora=("$work")
if [[ -d $seeds ]]; then corpora+=("$seeds"); fi
# A failing input is kept beside the work corpus as <name>-crash-<sha1> etc.
exec "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -artifact_prefix="$work-" -print_final_stats=1 "$@" "${corpora[@]}"
