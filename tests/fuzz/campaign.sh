#!/usr/bin/env bash
# Long fuzz campaigns: every target in parallel until RUNS executions each
# (default 10 million) or SECONDS_MAX seconds (default 0: no time limit),
# then the figures of each campaign go into docs/fuzzing.md.
#   RUNS, SECONDS_MAX, FUZZ_BUILD (default build/fuzz), TARGETS (default all)
set -uo pipefail
cd "$(dirname "$0")/../.."

runs=${RUNS:-10000000}
max_time=${SECONDS_MAX:-0}
build=${FUZZ_BUILD:-build/fuzz}
read -r -a targets <<<"${TARGETS:-hsti_table aip_answers hob_import format fabric heap_images}"

cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHSTI_FUZZ=ON >/dev/null || exit 1
cmake --build "$build" --target hsti_fuzz || exit 1

logs=$build/campaign
mkdir -p "$logs"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$logs/$t/corpus"
  /usr/bin/time -f 'peak_rss_kb %M' -o "$logs/$t/time.txt" \
    "$build/tests/fuzz/fuzz_$t" -runs="$runs" -max_total_time="$max_time" -timeout=1 -rss_limit_mb=2048 \
    -malloc_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$logs/$t/" \
    "$logs/$t/corpus" "tests/fuzz/corpus/$t" >"$logs/$t/fuzz.log" 2>&1 &
  pids+=($!)
done
status=()
for i in "${!targets[@]}"; do
  wait "${pids[$i]}"
  status+=($?)
done

doc=docs/fuzzing.md
{
  echo "# Fuzzing"
  echo
  echo "Targets, their inputs and checks are described at the top of each tests/fuzz/fuzz_<target>.cpp;"
  echo "tests/fuzz/ci.sh replays the seed corpora and fuzzes each target for 60 s in CI."
  echo
  echo "## Last long campaign"
  echo
  echo "Run by tests/fuzz/campaign.sh on $(date -u +%Y-%m-%d) ($(nproc) cores, targets in parallel), limit $runs"
  echo "executions per target$( ((max_time > 0)) && echo " or $max_time s")."
  echo
  echo "| target | executions | seconds | exec/s | coverage (edges) | features | corpus | peak RSS (MB) | result |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for i in "${!targets[@]}"; do
    t=${targets[$i]}
    log=$logs/$t/fuzz.log
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
    speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$')
    cov=$(grep -oE '(DONE|pulse|NEW|REDUCE) +cov: [0-9]+' "$log" | tail -1 | grep -o '[0-9]*$')
    ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -1 | grep -o '[0-9]*$')
    corp=$(grep -oE 'corp: [0-9]+' "$log" | tail -1 | grep -o '[0-9]*$')
    rss=$(($(grep -o '[0-9]*' "$logs/$t/time.txt" | tail -1) / 1024))
    secs=$((speed > 0 ? execs / speed : 0))
    if ((${status[$i]} == 0)); then result="no crash, leak, timeout or OOM"; else result="FAILED (exit ${status[$i]})"; fi
    echo "| $t | $execs | $secs | $speed | $cov | $ft | $corp | $rss | $result |"
  done
} >"$doc.new"
# Keep the notes below the table, written by hand.
if [[ -f $doc ]] && grep -q '^## Notes' "$doc"; then
  sed -n '/^## Notes/,$p' "$doc" | { echo; cat; } >>"$doc.new"
fi
mv "$doc.new" "$doc"
cat "$doc"
for s in "${status[@]}"; do ((s == 0)) || exit 1; done
