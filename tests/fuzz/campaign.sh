#!/usr/bin/env bash
# Long fuzz campaigns: every target in parallel until RUNS executions each
# (default 10 million) or SECONDS_MAX seconds (default 0: no time limit),
# then the figures of each campaign go into docs/fuzzing.md. WORKERS
# processes per target (default 1) share its corpus and split its RUNS; the
# figures add their executions and speeds. Rows of targets not run this time
# are kept as they were.
#   RUNS, SECONDS_MAX, TARGETS (default all), WORKERS; the build is the fuzz preset's (build/fuzz)
set -uo pipefail
cd "$(dirname "$0")/../.."

runs=${RUNS:-10000000}
max_time=${SECONDS_MAX:-0}
build=build/fuzz  # the fuzz preset's
read -r -a targets <<<"${TARGETS:-hsti_table aip_answers hob_import format fabric heap_images}"
workers=${WORKERS:-1}

cmake --preset fuzz >/dev/null || exit 1
cmake --build --preset fuzz -j "${JOBS:-$(nproc)}" || exit 1

logs=$build/campaign
mkdir -p "$logs"
pids=()
owner=()
for t in "${targets[@]}"; do
  mkdir -p "$logs/$t/corpus"
  rm -f "$logs/$t"/fuzz.*.log "$logs/$t"/time.*.txt
  for ((w = 0; w < workers; w++)); do
    /usr/bin/time -f 'peak_rss_kb %M' -o "$logs/$t/time.$w.txt" \
      "$build/tests/fuzz/fuzz_$t" -runs=$((runs / workers)) -max_total_time="$max_time" -timeout=1 \
      -rss_limit_mb=2048 -malloc_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$logs/$t/" \
      "$logs/$t/corpus" "tests/fuzz/corpus/$t" >"$logs/$t/fuzz.$w.log" 2>&1 &
    pids+=($!)
    owner+=("$t")
  done
done
declare -A failed
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed[${owner[$i]}]=$?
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
  echo "executions per target$( ((max_time > 0)) && echo " or $max_time s"). Each row is its target's last campaign;"
  echo "a row run by several processes sums their executions and speeds."
  echo
  echo "| target | executions | seconds | exec/s | coverage (edges) | features | corpus | peak RSS (MB) | result |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for t in hsti_table aip_answers hob_import format fabric heap_images; do
    if [[ ! " ${targets[*]} " == *" $t "* ]]; then
      # Not run this time: the row of its last campaign stays.
      [[ -f $doc ]] && grep -m1 "^| $t |" "$doc"
      continue
    fi
    execs=0 speed=0 cov=0 ft=0 corp=0 rss=0
    for log in "$logs/$t"/fuzz.*.log; do
      e=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
      v=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$')
      c=$(grep -oE '(DONE|pulse|NEW|REDUCE) +cov: [0-9]+' "$log" | tail -1 | grep -o '[0-9]*$')
      f=$(grep -oE 'ft: [0-9]+' "$log" | tail -1 | grep -o '[0-9]*$')
      k=$(grep -oE 'corp: [0-9]+' "$log" | tail -1 | grep -o '[0-9]*$')
      execs=$((execs + ${e:-0})) speed=$((speed + ${v:-0}))
      ((${c:-0} > cov)) && cov=$c
      ((${f:-0} > ft)) && ft=$f
      ((${k:-0} > corp)) && corp=$k
    done
    for tf in "$logs/$t"/time.*.txt; do
      r=$(($(grep -o '[0-9]*' "$tf" | tail -1) / 1024))
      ((r > rss)) && rss=$r
    done
    secs=$((speed > 0 ? execs / speed : 0))
    if [[ -z ${failed[$t]:-} ]]; then result="no crash, leak, timeout or OOM"; else result="FAILED (exit ${failed[$t]})"; fi
    ((workers > 1)) && result="$result ($workers processes)"
    echo "| $t | $execs | $secs | $speed | $cov | $ft | $corp | $rss | $result |"
  done
} >"$doc.new"
# Keep the notes below the table, written by hand.
if [[ -f $doc ]] && grep -q '^## Notes' "$doc"; then
  sed -n '/^## Notes/,$p' "$doc" | { echo; cat; } >>"$doc.new"
fi
mv "$doc.new" "$doc"
cat "$doc"
[[ -z "${failed[*]:-}" ]] || exit 1
