#!/usr/bin/env bash
# Soak checks, for faults that show only now and then.
#   bash scripts/soak.sh          the host test suite RUNS times, PARALLEL runs at once
#   bash scripts/soak.sh --main   scripts/run.sh RUNS times in a row, while PARALLEL
#                                 host test suites run over and over beside it as load
# Every run has its own TMPDIR. Reports the runs that failed and their logs.
#   RUNS (default 20), PARALLEL (default 4), JOBS (build and ctest jobs per run, default 4)
set -uo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-20}
parallel=${PARALLEL:-4}
jobs=${JOBS:-4}
what=suite
[[ ${1:-} == --main ]] && what=main

cmake --preset host >/dev/null && cmake --build --preset host -j "$jobs" >/dev/null || exit 1
logs=$(mktemp -d "${TMPDIR:-/tmp}/hsti-soak-XXXXXX")

suite() {  # suite LOG: one run of the host test suite
  local tmp rc
  tmp=$(mktemp -d "$logs/tmp-XXXXXX")
  TMPDIR=$tmp ctest --preset host -j "$jobs" >"$1" 2>&1
  rc=$?
  rm -rf "$tmp"
  return "$rc"
}

failed=0
report() {  # report N LOG: a failed run
  failed=$((failed + 1))
  echo "soak: run $1 FAILED (log $2)"
  grep -E '\(Failed\)|\(Timeout\)|FAIL|rror' "$2" | head -5
}

if [[ $what == suite ]]; then
  for ((start = 0; start < runs; start += parallel)); do
    pids=()
    for ((n = start; n < start + parallel && n < runs; n++)); do
      suite "$logs/$n.log" &
      pids+=($!)
    done
    for i in "${!pids[@]}"; do
      wait "${pids[$i]}" || report "$((start + i))" "$logs/$((start + i)).log"
    done
  done
else
  touch "$logs/load.on"
  load=()
  for ((p = 0; p < parallel; p++)); do
    (
      k=0
      while [[ -f $logs/load.on ]]; do
        suite "$logs/load-$p-$k.log" || echo "soak: load suite $p-$k FAILED (log $logs/load-$p-$k.log)"
        k=$((k + 1))
      done
    ) &
    load+=($!)
  done
  for ((n = 0; n < runs; n++)); do
    tmp=$(mktemp -d "$logs/tmp-XXXXXX")
    TMPDIR=$tmp JOBS=$jobs bash scripts/run.sh >"$logs/$n.log" 2>&1 || report "$n" "$logs/$n.log"
    rm -rf "$tmp"
  done
  rm -f "$logs/load.on"
  wait "${load[@]}"
fi
echo "soak ($what): $runs runs, $parallel parallel: $((runs - failed)) passed, $failed failed (logs in $logs)"
((failed == 0))
