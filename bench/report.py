#!/usr/bin/env python3
"""Writes docs/performance.md from the outputs of scripts/bench.sh.

The figures of the run are also stored in the document itself, in a comment
at its end, so that the next run can show them beside its own (a size or
speed regression then shows in the diff of one file).
"""
import argparse
import datetime
import json
import os
import re
import statistics

DATA_MARK = "<!-- bench-data "


def load_json(path):
    with open(path) as f:
        return json.load(f)


def medians(path):
    """run_name -> the median record of each benchmark of a Google Benchmark JSON file.

    With several repetitions that is the "median" aggregate; with one
    repetition Google Benchmark writes no aggregates, and the single run is
    its own median. A benchmark that stopped with an error ends the report:
    its figures would be missing or wrong.
    """
    aggregates, runs = {}, {}
    for b in load_json(path)["benchmarks"]:
        if b.get("error_occurred"):
            raise SystemExit(f"report.py: {b['name']} in {path} failed: {b.get('error_message', '')}")
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                aggregates[b["run_name"]] = b
        else:
            runs.setdefault(b["run_name"], []).append(b)
    found = dict(aggregates)
    for name, records in runs.items():
        if name not in found:
            records.sort(key=ns)
            found[name] = records[len(records) // 2]
    order = sorted(found.values(), key=lambda b: (b["family_index"], b["per_family_instance_index"]))
    return {b["run_name"]: b for b in order}


def ns(record):
    unit = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[record["time_unit"]]
    return record["cpu_time"] * unit


def previous_data(path):
    if not os.path.exists(path):
        return {}
    text = open(path).read()
    i = text.rfind(DATA_MARK)
    if i < 0:
        return {}
    j = text.find(" -->", i)
    try:
        return json.loads(text[i + len(DATA_MARK):j])
    except ValueError:
        return {}


def fmt_time(t):
    if t >= 1e6:
        return f"{t / 1e6:.2f} ms"
    if t >= 1e3:
        return f"{t / 1e3:.2f} µs"
    return f"{t:.1f} ns"


def met(ok):
    return "**met**" if ok else "**missed**"


def prev_cell(prev, key, fmt="{}"):
    return fmt.format(prev[key]) if key in prev else "–"


def format_section(path, data, prev, lines):
    m = medians(path)
    names = [k.split("/", 2)[2] for k in m if k.startswith("Format/engine/") and not k.endswith("/corpus")]
    lines += ["## 1. Formatting: FormatAscii against snprintf", "",
              "Each row formats one message into a 512-character buffer, as debug print does; both sides "
              "write the same text (checked before timing). Median CPU time of the repetitions; "
              "ratio = FormatAscii / snprintf.", "",
              "| message | chars | FormatAscii | snprintf | ratio | FormatAscii chars/ns | snprintf chars/ns |",
              "|---|---:|---:|---:|---:|---:|---:|"]
    ratios = []
    for n in names + ["corpus"]:
        e, s = m["Format/engine/" + n], m["Format/snprintf/" + n]
        chars = e["chars"]
        r = ns(e) / ns(s)
        if n != "corpus":
            ratios.append(r)
        label = "**whole corpus** (one call of each)" if n == "corpus" else n
        lines.append(f"| {label} | {chars:.0f} | {fmt_time(ns(e))} | {fmt_time(ns(s))} | {r:.2f} | "
                     f"{chars / ns(e):.2f} | {chars / ns(s):.2f} |")
    med = statistics.median(ratios)
    corpus = ns(m["Format/engine/corpus"]) / ns(m["Format/snprintf/corpus"])
    data["format_median_ratio"] = round(med, 3)
    data["format_corpus_ratio"] = round(corpus, 3)
    data["format_engine_chars_per_ns"] = round(m["Format/engine/corpus"]["chars"] / ns(m["Format/engine/corpus"]), 3)
    lines += ["", f"Median of the per-message ratios: **{med:.2f}** (previous run: "
              f"{prev_cell(prev, 'format_median_ratio')}); whole corpus: {corpus:.2f} "
              f"(previous: {prev_cell(prev, 'format_corpus_ratio')}). "
              f"Goal: median ratio ≤ 0.5 — {met(med <= 0.5)}.", ""]
    return med <= 0.5


def memory_section(path, data, lines):
    m = medians(path)
    ops = ["Zero", "Copy", "CopyUp", "CopyDown", "Fill"]
    libc = {"Zero": "memset(0)", "Copy": "memcpy", "CopyUp": "memmove", "CopyDown": "memmove", "Fill": "memset"}
    sizes = sorted({int(k.rsplit("/", 1)[1]) for k in m if k.startswith("Mem/engine/")})
    lines += ["## 2. Memory primitives against the C library", "",
              "Ratio = driver primitive / C library, median CPU time; 64-byte aligned buffers. CopyUp: the "
              "destination 16 bytes above the source (overlapping, copied downward byte by byte); CopyDown: "
              "16 bytes below (copied upward in 8-byte words).", "",
              "| operation | " + " | ".join(human(s) for s in sizes) + " |",
              "|---|" + "---:|" * len(sizes)]
    worst = 0.0
    for op in ops:
        cells = []
        for s in sizes:
            r = ns(m[f"Mem/engine/{op}/{s}"]) / ns(m[f"Mem/libc/{op}/{s}"])
            cells.append(f"{r:.2f}")
            if op in ("Zero", "Copy") and s >= 4096:
                worst = max(worst, r)
        lines.append(f"| Mem{op if op != 'CopyUp' and op != 'CopyDown' else 'Copy'} vs {libc[op]}"
                     f"{' (' + op[4:].lower() + ')' if op.startswith('Copy') and op != 'Copy' else ''} | "
                     + " | ".join(cells) + " |")
    lines += ["", "Throughput of the driver primitives (GB/s, median):", "",
              "| operation | " + " | ".join(human(s) for s in sizes) + " |",
              "|---|" + "---:|" * len(sizes)]
    for op in ops:
        cells = [f"{m[f'Mem/engine/{op}/{s}']['bytes_per_second'] / 1e9:.1f}" for s in sizes]
        lines.append(f"| {op} | " + " | ".join(cells) + " |")
    data["memory_worst_ratio_4k_up"] = round(worst, 3)
    lines += ["", f"Worst ratio of MemZero and disjoint MemCopy from 4 KiB up: **{worst:.2f}**. "
              f"Goal: within 1.25× of the C library — {met(worst <= 1.25)}.", ""]
    return worst <= 1.25


def human(size):
    for unit, scale in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= scale:
            return f"{size // scale} {unit}"
    return f"{size} B"


def scaling_section(path, lines):
    m = medians(path)
    lines += ["## 3. Scaling", "",
              "Per call: median CPU time, pool allocations (`Firmware::CallCount(Service::AllocatePool)`) and "
              "boot-service calls of every kind. `others`: Adapter Information instances installed before the "
              "table searched for; `hsti=0`: other drivers' instances of another information type, `hsti=1`: "
              "HSTI tables of other implementation IDs (each one copied and compared). The emulated firmware "
              "finds handles, protocols and pool blocks through hash indexes; the call counts show the "
              "driver's own order of growth.", "",
              "| benchmark | time | pool allocations | boot-service calls |", "|---|---:|---:|---:|"]
    series = {}
    for name, rec in m.items():
        lines.append(f"| {name.replace('Scale/', '')} | {fmt_time(ns(rec))} | {rec.get('pool_allocs', 0):g} | "
                     f"{rec.get('bs_calls', 0):g} |")
        g = re.match(r"Scale/(Hsti\w+)/others:(\d+)/hsti:(\d)", name)
        if g:
            series.setdefault((g.group(1), g.group(3)), []).append((int(g.group(2)), rec["pool_allocs"]))
    linear = True
    notes = []
    for (fn, kind), points in sorted(series.items()):
        # Without any instance there is no handle array to allocate: a
        # constant, not part of the growth.
        points = sorted(p for p in points if p[0] > 0)
        slopes = [(b[1] - a[1]) / (b[0] - a[0]) for a, b in zip(points, points[1:])]
        ok = all(abs(x - slopes[0]) < 1e-6 for x in slopes)
        linear = linear and ok
        notes.append(f"{fn} (hsti={kind}): {slopes[0]:g} allocations per other instance"
                     f"{'' if ok else ' — NOT constant: ' + ', '.join(f'{x:g}' for x in slopes)}")
    lines += ["", "Pool allocations per call against the number of other instances (from 10 up; with none "
              "there is no handle array to allocate): "
              + "; ".join(notes) + f". Goal: linear growth — {met(linear)}.", ""]
    return linear


def entry_section(path, callgrind, prev, lines, data):
    runs = load_json(path)
    services = []
    for r in runs:
        for s in r["calls"]:
            if s not in services:
                services.append(s)
    lines += ["## 4. Cost of one DriverEntryPoint", "",
              "Deterministic counts on the emulated platform (`bench/entry_cost.cpp`, one fresh platform per "
              "scenario).", ""]
    for r in runs:
        lines.append(f"- `{r['scenario']}`: {r['description']}; status {r['status']}.")
    lines += ["", "Boot-service calls:", "", "| service | " + " | ".join(r["scenario"] for r in runs) + " |",
              "|---|" + "---:|" * len(runs)]
    for s in services:
        lines.append(f"| {s} | " + " | ".join(str(r["calls"].get(s, 0)) for r in runs) + " |")
    ok = all(r["ok"] for r in runs)
    lines += ["", "Pool left allocated (memory type 4: boot-services data, 6: runtime-services data):", ""]
    for r in runs:
        by_type = {}
        for b in r["left"]:
            by_type.setdefault(b["type"], [0, 0])
            by_type[b["type"]][0] += 1
            by_type[b["type"]][1] += b["bytes"]
        summary = ", ".join(f"type {t}: {c} blocks, {n} bytes" for t, (c, n) in sorted(by_type.items()))
        lines.append(f"- `{r['scenario']}` ({summary}): "
                     + "; ".join(f"{b['what']} ({b['bytes']} bytes, type {b['type']})" for b in r["left"]))
    lines += ["", f"Goal: only the records meant to stay are left — {met(ok)}.", ""]
    lines += ["Instructions on the host (valgrind --tool=callgrind, `hsti-run --no-hex` of the host build):", "",
              f"- whole program: {callgrind['total']:,} Ir (the emulated platform's set-up, its 1 M-entry "
              "access record and the printing included)",
              f"- inside DriverEntryPoint (`--toggle-collect=DriverEntryPoint`): {callgrind['entry']:,} Ir "
              f"(previous run: {prev_cell(prev, 'entry_ir', '{:,}')})", "",
              "Both counts include the emulated firmware's services the driver calls, so a change to the "
              "emulated firmware moves them with the driver unchanged.", ""]
    data["entry_ir"] = callgrind["entry"]
    return ok


def size_section(sizes, prev, lines, data):
    lines += ["## 5. Image size", "",
              "Bytes per section (`llvm-readobj --sections`: virtual size / raw size in the file); "
              "previous run in brackets.", ""]
    ok = True
    goals = {"production": 12 * 1024, "print": 24 * 1024}
    for variant in ("production", "print"):
        info = sizes[variant]
        p = prev.get("sizes", {}).get(variant, {})
        lines += [f"**{variant}** image (`{info['file']}`, {info['defines']}): **{info['bytes']:,} bytes** "
                  f"[{p.get('bytes', '–')}] — goal ≤ {goals[variant] // 1024} KiB: "
                  f"{met(info['bytes'] <= goals[variant])}", "",
                  "| section | virtual size | raw size |", "|---|---:|---:|"]
        for name, v in info["sections"].items():
            pv = p.get("sections", {}).get(name, {})
            lines.append(f"| {name} | {v['virtual']} [{pv.get('virtual', '–')}] | {v['raw']} [{pv.get('raw', '–')}] |")
        if info.get("text_by_object"):
            lines += ["", ".text by source file (from the link map): " + ", ".join(
                f"{k} {v}" for k, v in info["text_by_object"].items())]
        lines.append("")
        ok = ok and info["bytes"] <= goals[variant]
    data["sizes"] = sizes
    return ok


SHIPPED_COLUMNS = ["scenario", "accesses", "host instructions", "shipped instructions", "host µs", "shipped µs",
                   "host stack", "shipped stack", "host pool", "shipped pool"]


def parse_shipped(text):
    """The table, the stack baseline and the scenario count of `hsti-shipped --figures`."""
    rows, baseline, summary = [], None, None
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.startswith("| ") and len(cells) == len(SHIPPED_COLUMNS) and cells[0] != "scenario":
            rows.append(dict(zip(SHIPPED_COLUMNS, cells)))
        g = re.match(r"stack baseline .*: (\d+) bytes", line)
        if g:
            baseline = int(g.group(1))
        g = re.match(r"(\d+) scenarios, (\d+) differ", line)
        if g:
            summary = (int(g.group(1)), int(g.group(2)))
    return rows, baseline, summary


def shipped_section(path, status, command, prev, lines, data):
    lines += ["## 6. The shipped image against the host build", ""]
    text = open(path).read() if path and os.path.exists(path) else ""
    rows, baseline, summary = parse_shipped(text)
    if status == 77 or not rows or summary is None:
        why = ("this machine cannot serve the image (the physical window is taken)" if status == 77 else
               f"it gave no figures (exit status {status})")
        lines += [f"`{command}` ran, but {why}; no figures this run.", ""]
        return
    scenarios, differ = summary
    lines += [f"`{command}`, run by `scripts/bench.sh` (the harness of the host preset, the image of the "
              "firmware preset). Each scenario of hsti-run is run by the host build (g++ -O2, emulated machine "
              "linked in) and by the production image itself (clang -Oz, real backend, loaded by the harness, "
              "every privileged instruction and physical access served from the emulated machine through a "
              "fault), each in fresh child processes, under a budget of 200,000 machine accesses per entry. "
              f"Differential check (same access record, boot-service calls, pool, tables and status): "
              f"**{scenarios} scenarios, {differ} differ**"
              + ("." if differ == 0 and status == 0 else f" (exit status {status}; the rows marked DIFFERENT)."),
              "",
              "- accesses: machine accesses of the first entry, the same for both builds; 200,000 where the entry "
              "spins until the budget ends it (a fatal stop nobody releases, a co-processor that never answers).",
              "- instructions: executed in the driver's own code during the entry, counted by single steps (the "
              "trap flag): for the shipped image its loaded bytes, each served privileged instruction or physical "
              "access counted once; for the host build a loaded copy of the driver library, whose seam calls go "
              "out to the emulated machine and are not counted. Instructions of the firmware's services are in "
              "neither. Not counted (\"-\") for entries that spin until the budget ends them: there the count "
              "only measures the budget.",
              "- µs: wall time of the first entry, median of 5 runs. The shipped image's time is dominated by its "
              "faults: each served access costs a signal delivery, against a few nanoseconds for a call into "
              "the emulated machine.",
              "- stack: peak depth in bytes on a painted 1 MiB stack of the budgeted run of the entry, the "
              "emulated firmware's services included (the fault handler runs on a stack of its own and is not "
              "counted; every symbol is bound at start, so no lazy binding adds to it). The harness's own part, "
              f"measured with an entry that returns at once, is {baseline} bytes.",
              "- pool: blocks / bytes the entry left allocated.", "",
              "| " + " | ".join(SHIPPED_COLUMNS) + " |", "|---|" + "---:|" * (len(SHIPPED_COLUMNS) - 1)]
    lines += ["| " + " | ".join(r[c] for c in SHIPPED_COLUMNS) + " |" for r in rows]

    counted = [r for r in rows if r["host instructions"].isdigit() and r["shipped instructions"].isdigit()]
    ratios = [int(r["shipped instructions"]) / int(r["host instructions"]) for r in counted]
    stack = [int(r["shipped stack"]) - int(r["host stack"]) for r in rows]
    same_pool = sum(r["host pool"] == r["shipped pool"] for r in rows)
    default = next((r for r in rows if r["scenario"] == "default"), None)
    found = []
    if ratios:
        found.append(f"the -Oz image runs {min(ratios):.2f} to {max(ratios):.2f} times the instructions of the "
                     f"g++ -O2 build (median {statistics.median(ratios):.2f}, over the {len(counted)} counted "
                     "scenarios)")
    if max(stack) < 0:
        found.append(f"its stack is {-max(stack)} to {-min(stack)} bytes shallower on every path")
    elif min(stack) > 0:
        found.append(f"its stack is {min(stack)} to {max(stack)} bytes deeper on every path")
    else:
        found.append(f"its stack depth differs from the host build's by {min(stack):+d} to {max(stack):+d} bytes")
    found.append(f"the pool it leaves is the same in {same_pool} of {len(rows)} scenarios")
    lines += ["", "Over the rows: " + "; ".join(found) + "."]
    if default:
        now = {k: default[k] for k in ("host instructions", "shipped instructions", "host stack", "shipped stack")}
        data["shipped_default"] = now
        p = prev.get("shipped_default", {})
        lines.append("Default scenario: instructions " + f"{now['host instructions']} host / "
                     f"{now['shipped instructions']} shipped, stack {now['host stack']} / {now['shipped stack']} "
                     "bytes (previous run: " + (f"{p['host instructions']} / {p['shipped instructions']}, "
                                                f"{p['host stack']} / {p['shipped stack']}" if p else "–") + ").")
    lines.append("")


def sections(image):
    """Section name -> virtual and raw size, from llvm-readobj --sections."""
    import subprocess
    text = subprocess.run(["llvm-readobj", "--sections", image], check=True, capture_output=True,
                          text=True).stdout
    out = {}
    for block in text.split("Section {")[1:]:
        name = re.search(r"Name: (\S+)", block).group(1)
        out[name] = {"virtual": int(re.search(r"VirtualSize: (\S+)", block).group(1), 0),
                     "raw": int(re.search(r"RawDataSize: (\S+)", block).group(1), 0)}
    return out


def text_by_object(map_path, text_size):
    """Object file -> bytes of .text, from the distances between the symbols of the link map."""
    if not os.path.exists(map_path):
        return {}
    symbols = []
    for line in open(map_path):
        g = re.match(r"\s*0001:([0-9a-f]+)\s+\S+\s+[0-9a-f]+\s+.*\s(\S+)$", line)
        if g:
            symbols.append((int(g.group(1), 16), g.group(2)))
    symbols.sort()
    out = {}
    for (start, obj), (end, _) in zip(symbols, symbols[1:] + [(text_size, "")]):
        obj = obj.replace(".cpp.obj", "")
        out[obj] = out.get(obj, 0) + end - start
    return dict(sorted(out.items(), key=lambda kv: -kv[1]))


def sizes_main(argv):
    ap = argparse.ArgumentParser(prog="report.py sizes")
    ap.add_argument("--out", required=True)
    ap.add_argument("variant", nargs="+", help="name=image=defines")
    args = ap.parse_args(argv)
    result = {}
    for v in args.variant:
        name, image, defines = v.split("=", 2)
        result[name] = {"file": os.path.relpath(image), "defines": defines, "bytes": os.path.getsize(image),
                        "sections": sections(image)}
        result[name]["text_by_object"] = text_by_object(os.path.splitext(image)[0] + ".map",
                                                        result[name]["sections"][".text"]["virtual"])
    with open(args.out, "w") as f:
        json.dump(result, f, indent=1)


def main():
    import sys
    if len(sys.argv) > 1 and sys.argv[1] == "sizes":
        sizes_main(sys.argv[2:])
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--format", required=True)
    ap.add_argument("--memory", required=True)
    ap.add_argument("--scaling", required=True)
    ap.add_argument("--entry", required=True)
    ap.add_argument("--callgrind", required=True)
    ap.add_argument("--sizes", required=True)
    ap.add_argument("--machine", required=True)
    ap.add_argument("--shipped", help="the output of hsti-shipped --figures")
    ap.add_argument("--shipped-status", type=int, default=0, help="hsti-shipped's exit status")
    ap.add_argument("--shipped-command", default="hsti-shipped hsti.efi --figures")
    ap.add_argument("--history", help="figures recorded once, carried over verbatim after section 1")
    ap.add_argument("--note", default="", help="what changed since the previous run, for the Run section")
    args = ap.parse_args()

    prev = previous_data(args.out)
    machine = load_json(args.machine)
    data = {"date": datetime.date.today().isoformat()}
    body = []
    goals = [("FormatAscii ≤ 0.5 × snprintf (median ratio)", format_section(args.format, data, prev, body))]
    if args.history:
        body += [open(args.history).read().rstrip("\n"), ""]
    goals += [("MemZero and disjoint MemCopy ≤ 1.25 × C library from 4 KiB", memory_section(args.memory, data, body)),
              ("HstiSetTable / HstiFindInstance allocations grow linearly", scaling_section(args.scaling, body)),
              ("Entry leaves only the records meant to stay",
               entry_section(args.entry, load_json(args.callgrind), prev, body, data)),
              ("Image sizes: production ≤ 12 KiB, print-enabled ≤ 24 KiB",
               size_section(load_json(args.sizes), prev, body, data))]
    shipped_section(args.shipped, args.shipped_status, args.shipped_command, prev, body, data)

    head = ["# Performance", "",
            "Written by `scripts/bench.sh` (through `bench/report.py`); do not edit by hand. The comparisons "
            "of sections 1 to 3 ran both sides in the same process run (Google Benchmark, repetitions "
            "interleaved at random), and their figures are the medians of the repetitions. Section 6 is the "
            "output of the shipped-image harness in the same run."
            + (f" The history after section 1 is carried over verbatim from `{os.path.relpath(args.history)}` "
               "(recorded once, not rerun; edit it there)." if args.history else ""), "",
            "## Run", "",
            f"- date: {data['date']} (previous run: {prev.get('date', 'none')})",
            f"- machine: {machine['cpu']}, {machine['cores']}; load average at the start: {machine['load']}",
            f"- host compiler: {machine['gxx']}; build type {machine['build_type']}",
            f"- host flags (driver code): `{machine['host_flags']}`",
            f"- firmware compiler: {machine['clang']}",
            f"- firmware flags: `{machine['fw_flags']}`",
            f"- C library: {machine['libc']}; Google Benchmark {machine['benchmark']}",
            f"- benchmark options: `{machine['bench_options']}`"]
    if args.note:
        head.append(f"- changed since the previous run: {args.note}")
    head += ["", "## Goals", "", "| goal | result |", "|---|---|"]
    head += [f"| {g} | {met(ok)} |" for g, ok in goals]
    head.append("")
    with open(args.out, "w") as f:
        f.write("\n".join(head + body))
        f.write("\n" + DATA_MARK + json.dumps(data, sort_keys=True) + " -->\n")


if __name__ == "__main__":
    main()
