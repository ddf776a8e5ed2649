#!/usr/bin/env bash
# Runs the benchmarks, the entry cost measurement, the image size
# measurements and the shipped-image figures, and writes docs/performance.md
# (keeping the previous run's figures beside the new ones). The whole file is
# the output of this one script; bench/history.md is carried into it verbatim.
#
# Builds, each with its CMake preset:
#   bench           the benchmarks and tools (the host preset's settings)  build/bench
#   host            the shipped-image harness hsti-shipped                 build/host
#   firmware        the production image                                   build/firmware
#   firmware-print  the same with HSTI_PCD_DEBUG_PRINT_ENABLE=1            build/firmware-print
# The format and memory benchmarks run BENCH_RUNS times, each a process of
# its own, one after the other on one core (taskset): the most idle one when
# the script starts, or BENCH_CORE. The report gives each ratio's range over
# the runs.
# Knobs: BENCH_RUNS (process runs, default 7, at least 5 for the report's
# spreads), BENCH_CORE, BENCH_REPETITIONS (default 9; 1 works too),
# BENCH_MIN_TIME (seconds per repetition, default 0.05), BENCH_OUT (default
# docs/performance.md), BENCH_NOTE (one line on what changed since the
# previous run, for the Run section), JOBS (build jobs, default 6: the
# machine is shared).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=build/bench
fw=build/firmware
fw_print=build/firmware-print
jobs=${JOBS:-6}  # build jobs: the machine is shared
runs=${BENCH_RUNS:-7}
repetitions=${BENCH_REPETITIONS:-9}
min_time=${BENCH_MIN_TIME:-0.05}
out=${BENCH_OUT:-docs/performance.md}
results=$build/results
build_type=RelWithDebInfo  # the bench preset's (it inherits the host preset)

for tool in cmake ninja python3 valgrind llvm-readobj clang++ g++ objcopy taskset lscpu; do
  command -v "$tool" >/dev/null || { echo "bench.sh: $tool not found" >&2; exit 2; }
done

load=$(cut -d' ' -f1-3 /proc/loadavg)

echo "== host build ($build)"
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$jobs"
mkdir -p "$results"

# The core that was most idle over one second, and how busy it was.
idlest_core() {
  python3 - <<'EOF'
import time
def sample():
    out = {}
    for line in open("/proc/stat"):
        f = line.split()
        if f[0].startswith("cpu") and f[0] != "cpu":
            values = [int(v) for v in f[1:]]
            out[int(f[0][3:])] = (values[3] + values[4], sum(values))
    return out
a = sample()
time.sleep(1)
b = sample()
busy = {c: 1 - (b[c][0] - a[c][0]) / max(1, b[c][1] - a[c][1]) for c in a if c in b}
core = min(busy, key=busy.get)
print(core, f"{100 * busy[core]:.0f}%")
EOF
}
read -r core core_busy < <(idlest_core)
core=${BENCH_CORE:-$core}
echo "== benchmarks on CPU $core ($core_busy busy), $runs process runs"
bench_options="--benchmark_repetitions=$repetitions --benchmark_min_time=$min_time \
--benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true"
rm -f "$results"/format.*.json "$results"/memory.*.json
for run in $(seq 1 "$runs"); do
  for name in format memory; do
    echo "== bench-$name, run $run of $runs"
    # shellcheck disable=SC2086
    taskset -c "$core" "$build/bench/bench-$name" $bench_options --benchmark_out="$results/$name.$run.json" \
      --benchmark_out_format=json >/dev/null
  done
done
echo "== bench-scaling"
# shellcheck disable=SC2086
taskset -c "$core" "$build/bench/bench-scaling" $bench_options --benchmark_out="$results/scaling.json" \
  --benchmark_out_format=json >/dev/null
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

echo "== entry cost"
"$build/bench/hsti-entry-cost" >"$results/entry.json" || echo "bench.sh: the entry left unexpected pool or failed" >&2
ir_total() { sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$1"; }
valgrind --tool=callgrind --callgrind-out-file="$results/callgrind.total" \
  "$build/tools/hsti-run" --no-hex >/dev/null 2>"$results/callgrind.total.log"
valgrind --tool=callgrind --toggle-collect=DriverEntryPoint --callgrind-out-file="$results/callgrind.entry" \
  "$build/tools/hsti-run" --no-hex >/dev/null 2>"$results/callgrind.entry.log"
printf '{"total": %s, "entry": %s}\n' "$(ir_total "$results/callgrind.total")" \
  "$(ir_total "$results/callgrind.entry")" >"$results/callgrind.json"

echo "== firmware images"
cmake --preset firmware >/dev/null
cmake --build --preset firmware -j "$jobs" --target hsti
cmake --preset firmware-print >/dev/null
cmake --build --preset firmware-print -j "$jobs"
# The production image and the host build through every scenario of
# hsti-run; about a minute. Exit status 1: a scenario differs (the report
# shows which) or this machine cannot serve the image (the reason is on stderr).
echo "== shipped image against the host build"
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs" --target hsti-shipped
shipped=(build/host/shipped/hsti-shipped "$fw/hsti.efi" --figures)
shipped_status=0
"${shipped[@]}" >"$results/shipped.txt" || shipped_status=$?
[ "$shipped_status" = 0 ] || echo "bench.sh: hsti-shipped exited with status $shipped_status" >&2

python3 bench/report.py sizes --out "$results/sizes.json" \
  "production=$fw/hsti.efi=the build settings of debug/debug_config.h and fabric/fabric_config.h" \
  "print=$fw_print/hsti.efi=HSTI_PCD_DEBUG_PRINT_ENABLE=1"

# The flags one driver file is compiled with, from the compile database.
flags_of() {  # build dir
  python3 - "$1/compile_commands.json" <<'EOF'
import json, shlex, sys
for entry in json.load(open(sys.argv[1])):
    if entry["file"].endswith("/format/format.cpp"):
        args = shlex.split(entry["command"])[1:]
        skip = {"-o", "-c", "-MF", "-MT", "-I"}
        keep, drop = [], False
        for a in args:
            if drop:
                drop = False
                continue
            if a in skip:
                drop = True
                continue
            if a.startswith(("-I", "-MD", "-o")) or a.endswith(".cpp"):
                continue
            keep.append(a)
        print(" ".join(keep))
        break
EOF
}

python3 - "$results/machine.json" <<EOF
import json, subprocess, sys
def first(cmd):
    return subprocess.run(cmd, capture_output=True, text=True, shell=True).stdout.strip().splitlines()[0]
lscpu = dict(l.split(":", 1) for l in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines() if ":" in l)
lscpu = {k.strip(): v.strip() for k, v in lscpu.items()}
flags = set(lscpu.get("Flags", "").split())
# Fast strings: ERMS (fast rep movsb/stosb), FSRM (fast short rep movsb),
# FZRM/FSRS/FSRC (fast zero-length movsb, short stosb and cmpsb); the vector
# widths the C library picks its routines by; CPUID faulting, which the
# shipped-image harness prefers.
known = ["erms", "fsrm", "fzrm", "fsrs", "fsrc", "sse2", "avx2", "avx512f", "cpuid_fault"]
features = ", ".join(f"{f.upper()} {'yes' if f in flags else 'no'}" for f in known)
caches = "; ".join(f"{k} {lscpu[k]}" for k in ("L1d cache", "L1i cache", "L2 cache", "L3 cache") if k in lscpu)
json.dump({
  "cpu": lscpu.get("Architecture", "x86_64"),
  "cores": f"{lscpu.get('CPU(s)', '?')} CPUs ({lscpu.get('Socket(s)', '?')} socket(s) x {lscpu.get('Core(s) per socket', '?')} cores x {lscpu.get('Thread(s) per core', '?')} threads)",
  "hypervisor": ", under a hypervisor" if "Hypervisor vendor" in lscpu or "hypervisor" in flags else "",
  "features": features,
  "caches": caches,
  "core": "$core",
  "core_busy": "$core_busy",
  "load": "$load",
  "load_end": "$load_end",
  "gxx": first("g++ --version"),
  "clang": first("clang++ --version"),
  "libc": first("ldd --version"),
  "benchmark": first("dpkg-query -W -f='\${Version}' libbenchmark-dev 2>/dev/null || echo unknown"),
  "build_type": "$build_type",
  "host_flags": """$(flags_of "$build")""",
  "fw_flags": """$(flags_of "$fw")""",
  "bench_options": "$bench_options",
}, open(sys.argv[1], "w"), indent=1)
EOF

python3 bench/report.py --out "$out" --format "$results"/format.*.json --memory "$results"/memory.*.json \
  --scaling "$results/scaling.json" --entry "$results/entry.json" --callgrind "$results/callgrind.json" \
  --sizes "$results/sizes.json" --machine "$results/machine.json" --history bench/history.md \
  --shipped "$results/shipped.txt" --shipped-status "$shipped_status" --shipped-command "${shipped[*]}" \
  --note "${BENCH_NOTE:-}"
echo "== wrote $out"
