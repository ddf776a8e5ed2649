#!/usr/bin/env bash
# Builds the fuzz preset (clang++, HSTI_FUZZ=ON), replays every seed
# corpus, then fuzzes every target for a bounded time, all targets at once.
# Fails on any crash, sanitizer report, leak, timeout or out-of-memory.
#   FUZZ_SECONDS  time per target (default 60)
set -uo pipefail
cd "$(dirname "$0")/../.."

seconds=${FUZZ_SECONDS:-60}
build=build/fuzz  # the fuzz preset's
targets=(hsti_table aip_answers hob_import format fabric heap_images)
flags=(-timeout=1 -rss_limit_mb=2048 -malloc_limit_mb=2048 -detect_leaks=1 -print_final_stats=1)

cmake --preset fuzz >/dev/null || exit 1
cmake --build --preset fuzz -j "${JOBS:-$(nproc)}" || exit 1

logs=$build/fuzz-logs
rm -rf "$logs" && mkdir -p "$logs"
pids=()
for t in "${targets[@]}"; do
  work=$logs/$t
  mkdir -p "$work/corpus"
  (
    bin=$build/tests/fuzz/fuzz_$t
    seeds=tests/fuzz/corpus/$t
    # Replay: every seed once, each in a fresh run.
    "$bin" "${flags[@]}" -runs=0 "$seeds" >"$work/replay.log" 2>&1 || exit 1
    # Fuzz: new inputs go to a scratch corpus, the seeds stay as they are.
    "$bin" "${flags[@]}" -max_total_time="$seconds" -artifact_prefix="$work/" \
      "$work/corpus" "$seeds" >"$work/fuzz.log" 2>&1
  ) &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz $t: passed ($(grep -o 'Done [0-9]* runs' "$logs/$t/fuzz.log" | tail -1))"
  else
    echo "fuzz $t: FAILED (logs in $logs/$t)"
    tail -n 30 "$logs/$t"/*.log
    failed=1
  fi
done
exit "$failed"
