#!/usr/bin/env python3
"""Writes docs/performance.md from the outputs of scripts/bench.sh.

The figures of the run are also stored in the document itself, in a comment
at its end, so that the next run can show them beside its own (a size or
speed regression then shows in the diff of one file).
"""
import datetime
import json
import os
import re
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import version  # noqa: E402  (tools/version.py: --version and the tools' usage errors)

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


def spread(values, fmt="{:.2f}"):
    """median [min–max] of the values of the process runs."""
    if len(values) == 1:
        return fmt.format(values[0])
    return f"{fmt.format(statistics.median(values))} [{fmt.format(min(values))}–{fmt.format(max(values))}]"


def ratio_runs(runs, engine, libc):
    """The ratio engine / libc in each process run (both sides' medians of that run)."""
    return [ns(run[engine]) / ns(run[libc]) for run in runs]


# Goals of the format engine: the host build's and the print image's build
# (the same engine compiled with the image's flags for this machine), each
# against snprintf.
FORMAT_HOST_CORPUS_GOAL = 0.40
FORMAT_HOST_LINES_GOAL = 0.36
FORMAT_HOST_WORST_GOAL = 0.5
FORMAT_IMAGE_MEDIAN_GOAL = 0.50
FORMAT_IMAGE_WORST_GOAL = 0.8
FORMAT_BUILDS = (("engine", "host build"), ("image", "print image build"),
                 ("imageO2", "the image's build with the folder at -O2 (not shipped: too large)"))


def format_set(runs, prefix, title, data, key, lines):
    """One table of messages; returns, for each build, the per-run median and
    worst ratios and the name of the worst message in each run."""
    names = [k.split("/", 2)[2] for k in runs[0] if k.startswith(prefix + "/engine/") and not k.endswith("/corpus")]
    lines += [f"**{title}**", "",
              "| message | chars | host build | image build | image -O2 | snprintf | host / snprintf | "
              "image / snprintf | image -O2 / snprintf |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    per_run = {b: [[] for _ in runs] for b, _ in FORMAT_BUILDS}
    for n in names:
        s = f"{prefix}/snprintf/{n}"
        cells = []
        for build, _ in FORMAT_BUILDS:
            ratios = ratio_runs(runs, f"{prefix}/{build}/{n}", s)
            for i, r in enumerate(ratios):
                per_run[build][i].append((r, n))
            cells.append(spread(ratios))
        times = [fmt_time(statistics.median(ns(r[f"{prefix}/{b}/{n}"]) for r in runs)) for b, _ in FORMAT_BUILDS]
        lines.append(f"| {n} | {runs[0][f'{prefix}/engine/{n}']['chars']:.0f} | " + " | ".join(times) + " | "
                     f"{fmt_time(statistics.median(ns(r[s]) for r in runs))} | " + " | ".join(cells) + " |")
    result = {}
    floors = {n: ratio_runs(runs, f"{prefix}/floor/{n}", f"{prefix}/snprintf/{n}") for n in names
              if f"{prefix}/floor/{n}" in runs[0]}
    result["floor"] = [max(r[i] for r in floors.values()) for i in range(len(runs))] if floors else []
    lines.append("")
    if floors:
        lines.append("- floor of the plain lines, their finished text counted and copied by the C library's strlen "
                     "and memcpy, / snprintf: " + ", ".join(f"{n} {spread(r)}" for n, r in floors.items()) + ".")
    for build, label in FORMAT_BUILDS:
        medians = [statistics.median(r for r, _ in run) for run in per_run[build]]
        worst = [max(run) for run in per_run[build]]
        result[build] = (medians, [w for w, _ in worst], sorted({n for _, n in worst}))
        data.setdefault(key, {})[build] = {"median": [round(m, 3) for m in medians],
                                            "worst": [round(w, 3) for w, _ in worst]}
        lines.append(f"- {label}: median of the per-message ratios, per run: {spread(medians)}; worst message, per "
                     f"run: {spread([w for w, _ in worst])} ({', '.join(result[build][2])}).")
    lines.append("")
    return result


def format_section(paths, data, prev, lines):
    runs = [medians(p) for p in paths]
    lines += ["## 1. Formatting: FormatAscii against snprintf", "",
              "Each row formats one message into a 512-character buffer, as debug print does, three ways: the "
              "host build of the engine (g++, the host preset), the engine as the print image builds it "
              "(clang with the image's flags: -Oz, general registers only, no red zone; compiled for this "
              "machine's calling convention, bench/CMakeLists.txt), and the C library's snprintf. A fourth "
              "column, image -O2, is the image's build with the folder at -O2: what the engine reaches under "
              "the image's registers when compiled for speed, which the print image cannot afford (section 5). "
              "All write the same text (checked before timing). "
              f"{len(runs)} process runs, each taking the median CPU time of its repetitions for every side; "
              "each ratio is formed within a run, and the table shows the median of the runs' ratios and their "
              "range. Times are medians over the runs.", ""]
    corpus = format_set(runs, "Format", "The bench corpus: the driver's messages and a mix of directives", data,
                        "format_corpus", lines)
    whole = {b: ratio_runs(runs, f"Format/{b}/corpus", "Format/snprintf/corpus") for b, _ in FORMAT_BUILDS}
    lines += [f"The whole corpus in one go (one call of each message): host build {spread(whole['engine'])}, "
              f"image build {spread(whole['image'])}, image build at -O2 {spread(whole['imageO2'])}.", ""]
    typical = format_set(runs, "Line", "Eleven typical firmware lines", data, "format_lines", lines)
    p = prev.get("format_corpus", {})
    p = p.get("engine", {}).get("median") if "engine" in p else p.get("median")
    if p:
        lines += [f"Previous run's corpus medians (host build): {spread(p)}.", ""]
    goals = []
    hc, hl, ic, il = corpus["engine"], typical["engine"], corpus["image"], typical["image"]
    goals.append((f"host build / snprintf, median of the corpus ≤ {FORMAT_HOST_CORPUS_GOAL:.2f}",
                  max(hc[0]) <= FORMAT_HOST_CORPUS_GOAL, spread(hc[0])))
    goals.append((f"host build / snprintf, median of the eleven lines ≤ {FORMAT_HOST_LINES_GOAL:.2f}",
                  max(hl[0]) <= FORMAT_HOST_LINES_GOAL, spread(hl[0])))
    worst = [max(a, b) for a, b in zip(hc[1], hl[1])]
    goals.append((f"host build, every message of both sets ≤ {FORMAT_HOST_WORST_GOAL}",
                  max(worst) <= FORMAT_HOST_WORST_GOAL, "worst " + spread(worst) + f" ({', '.join(sorted(set(hc[2] + hl[2])))})"))
    oc, ol = corpus["imageO2"], typical["imageO2"]
    host_why = ("the engine's fixed work per call: the whole format is scanned for its length before anything is "
                "written (a format over 1,000,000 characters must be refused with nothing written), and each "
                "directive and line break is a separate step of the main loop; plain text shows it most, being "
                "otherwise a copy")
    for median, o2, name in ((ic[0], oc[0], "corpus"), (il[0], ol[0], "eleven lines")):
        goals.append((f"print image build / snprintf, median of the {name} ≤ {FORMAT_IMAGE_MEDIAN_GOAL:.2f}",
                      max(median) <= FORMAT_IMAGE_MEDIAN_GOAL, spread(median),
                      "-Oz: the image is built for size. The measured limit beside it, the same engine with the "
                      f"folder at -O2, gives {spread(o2)}, but makes the print image about 31 KB, past its 24 KiB "
                      "(the history after section 1)"))
    worst = [max(a, b) for a, b in zip(ic[1], il[1])]
    worst_o2 = [max(a, b) for a, b in zip(oc[1], ol[1])]
    goals.append((f"print image build, every message of both sets ≤ {FORMAT_IMAGE_WORST_GOAL}",
                  max(worst) <= FORMAT_IMAGE_WORST_GOAL,
                  "worst " + spread(worst) + f" ({', '.join(sorted(set(ic[2] + il[2])))})",
                  f"as above; with the folder at -O2 the worst message gives {spread(worst_o2)}"))
    floor = corpus["floor"] + typical["floor"]
    worst_why = "as above" + (f"; the floor of the plain lines, a strlen and memcpy of their finished text, is "
                              f"{statistics.median(floor):.2f} of snprintf (median of the runs), so the rest of their "
                              "time is that per-call work" if floor else "")
    return [goals[0] + (host_why,), goals[1] + ("as above",), goals[2] + (worst_why,)] + goals[3:]


MEMORY_OPS = ["Zero", "ZeroAt1", "ZeroAt3", "Copy", "CopyUp", "CopyDown", "Fill", "FillAt1", "FillAt3"]
MEMORY_LIBC = {"Zero": "memset(0)", "Copy": "memcpy", "CopyUp": "memmove", "CopyDown": "memmove", "Fill": "memset"}
MEMORY_GOAL = 1.25
MEMORY_MISALIGNED_GOAL = 1.10
MEMORY_LOOP_GOAL = 1.10
# The plain backward loops an upward overlap is judged against, per build:
# the registers each build may use.
MEMORY_LOOPS = {"engine": ["loop16x2", "loop16x4"], "image": ["loop8x4", "loop8x8"]}


def memory_label(op):
    base = op[:-3] if op.endswith(("At1", "At3")) else op
    name = "MemCopy" if base.startswith("Copy") else "Mem" + base
    what = {"CopyUp": " (overlap, destination above)", "CopyDown": " (overlap, destination below)"}.get(op, "")
    if op != base:
        what = f" (destination {op[-1]} byte{'s' if op[-1] != '1' else ''} past an alignment)"
    return f"{name}{what} / {MEMORY_LIBC[base]}"


def fastest_loop(run, build, size):
    """The time of the fastest reference loop of the build's registers in one run."""
    return min(ns(run[f"Mem/{loop}/CopyUp/{size}"]) for loop in MEMORY_LOOPS[build])


def memory_section(paths, data, lines):
    runs = [medians(p) for p in paths]
    sizes = sorted({int(k.rsplit("/", 1)[1]) for k in runs[0] if k.startswith("Mem/engine/")})
    big = [s for s in sizes if s >= 4096]
    builds = [("engine", "host build (g++ -O2: a 16-byte block is one SSE move)"),
              ("image", "firmware image build (clang -Oz, general registers only, no red zone: a block is "
                        "two 8-byte moves)")]
    lines += ["## 2. Memory primitives against the C library", "",
              f"Ratio = driver primitive / C library, formed within each of {len(runs)} process runs from the "
              "medians of its repetitions; each cell is the median of the runs' ratios, with their range where "
              "a goal applies. 64-byte aligned buffers; the At1 and At3 rows start the destination 1 or 3 bytes "
              "past an alignment (from 4 KiB up only). Overlap, destination above: the destination 16 bytes "
              "above the source (copied downward in 16-byte blocks, four a step); destination below: 16 bytes "
              "below (copied upward, rep movsb). Fills and clears are rep stosb.", ""]
    goals_by_build = {}
    for build, title in builds:
        lines += [f"**{title}**", "", "| operation | " + " | ".join(human(s) for s in sizes) + " |",
                  "|---|" + "---:|" * len(sizes)]
        checks = {}
        for op in MEMORY_OPS:
            cells = []
            for size in sizes:
                key = f"Mem/{build}/{op}/{size}"
                if key not in runs[0]:
                    cells.append("–")
                    continue
                ratios = ratio_runs(runs, key, f"Mem/libc/{op}/{size}")
                checks[(op, size)] = ratios
                in_goal = size >= 4096 and not (op == "Fill" and size not in (4096, 65536))
                cells.append(spread(ratios) if in_goal else f"{statistics.median(ratios):.2f}")
            lines.append(f"| {memory_label(op)} | " + " | ".join(cells) + " |")
        loops = {size: [ns(r[f"Mem/{build}/CopyUp/{size}"]) / fastest_loop(r, build, size) for r in runs]
                 for size in big}
        width = "16-byte" if build == "engine" else "8-byte"
        lines.append(f"| MemCopy (overlap, destination above) / fastest plain backward loop of {width} moves | "
                     + " | ".join(spread(loops[s]) if s in loops else "–" for s in sizes) + " |")
        lines.append("")
        goals_by_build[build] = (checks, loops)
    lines += ["The plain backward loops (`bench/memory_bench.cpp`, `bench/memory_loops_image.cpp`): each step loads "
              "all its moves, then stores them, from the top down; the fastest variant of each run is the "
              "reference. Throughput (GB/s, median of the runs), beside the C library's memmove of the same "
              "overlap:", "",
              "| loop | " + " | ".join(human(s) for s in big) + " |", "|---|" + "---:|" * len(big)]
    for loop in MEMORY_LOOPS["image"] + MEMORY_LOOPS["engine"] + ["libc", "engine", "image"]:
        names = {"libc": "memmove (C library)", "engine": "MemCopy, host build", "image": "MemCopy, image build"}
        width, _, step = loop[4:].partition("x")
        label = names.get(loop) or f"{width}-byte moves, {step} a step"
        cells = [f"{statistics.median(r[f'Mem/{loop}/CopyUp/{s}']['bytes_per_second'] for r in runs) / 1e9:.1f}"
                 for s in big]
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    lines += ["", "Throughput of the host build's primitives (GB/s, median of the runs):", "",
              "| operation | " + " | ".join(human(s) for s in sizes) + " |", "|---|" + "---:|" * len(sizes)]
    for op in ("Zero", "Copy", "CopyUp", "CopyDown", "Fill"):
        cells = [f"{statistics.median(r[f'Mem/engine/{op}/{s}']['bytes_per_second'] for r in runs) / 1e9:.1f}"
                 for s in sizes]
        lines.append(f"| {op} | " + " | ".join(cells) + " |")
    lines.append("")
    goals = []
    for build, label in (("engine", "host build"), ("image", "image build")):
        checks, loops = goals_by_build[build]
        width = "16-byte" if build == "engine" else "8-byte"
        for title, keys, limit in (
                (f"MemFill / memset at 4 KiB and 64 KiB ≤ {MEMORY_GOAL} ({label})", [("Fill", 4096), ("Fill", 65536)],
                 MEMORY_GOAL),
                (f"MemZero / memset, MemCopy / memcpy from 4 KiB ≤ {MEMORY_GOAL} ({label})",
                 [(op, s) for op in ("Zero", "Copy") for s in big], MEMORY_GOAL),
                (f"MemZero, MemFill / memset from 4 KiB, destination 1 or 3 bytes past an alignment ≤ "
                 f"{MEMORY_MISALIGNED_GOAL:.2f} ({label})",
                 [(op, s) for op in ("ZeroAt1", "ZeroAt3", "FillAt1", "FillAt3") for s in big], MEMORY_MISALIGNED_GOAL),
                (f"overlapping MemCopy, destination below, / memmove from 4 KiB ≤ {MEMORY_GOAL} ({label})",
                 [("CopyDown", s) for s in big], MEMORY_GOAL)):
            worst_per_run = [max(checks[k][i] for k in keys) for i in range(len(runs))]
            at = max(keys, key=lambda k: statistics.median(checks[k]))
            goal = (title, max(worst_per_run) <= limit, f"worst {spread(worst_per_run)} (at {human(at[1])})")
            if at[0] == "CopyDown":
                goal += ("the copy is one rep movsb, the fastest upward copy measured with either build's "
                         "registers (a plain upward loop of four 16-byte moves a step ran at about 81 GB/s at "
                         "1 MiB against rep movsb's 91, in a separate run); the C library's memmove is faster "
                         "than rep movsb there on this machine",)
            goals.append(goal)
        worst_per_run = [max(loops[s][i] for s in big) for i in range(len(runs))]
        libc = [max(checks[("CopyUp", s)][i] for s in big) for i in range(len(runs))]
        goals.append((f"overlapping MemCopy, destination above, from 4 KiB within {round(100 * (MEMORY_LOOP_GOAL - 1))} % "
                      f"of the fastest plain backward loop of {width} moves ({label})",
                      max(worst_per_run) <= MEMORY_LOOP_GOAL,
                      f"worst {spread(worst_per_run)} of the loop; {spread(libc)} of memmove"))
    data["memory"] = {label: {f"{op}/{size}": round(statistics.median(v), 3) for (op, size), v in checks.items()}
                      for label, (checks, _) in goals_by_build.items()}
    return goals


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


SIZE_GOALS = {"production": (8 * 1024, 5000), "print": (24 * 1024, None)}
# The production image as it shipped before the speed work: it must not grow.
PRODUCTION_SHIPPED = 7680


def size_section(sizes, prev, lines, data):
    lines += ["## 5. Image size", "",
              "Bytes per section (`llvm-readobj`: virtual size / raw size in the file); previous run in "
              "brackets. LZMA: the whole file compressed by Python's `lzma` module (the .lzma format, preset "
              "9), as a firmware volume would hold it compressed.", ""]
    goals = []
    for variant in ("production", "print"):
        info = sizes[variant]
        p = prev.get("sizes", {}).get(variant, {})
        limit, lzma_limit = SIZE_GOALS[variant]
        lines += [f"**{variant}** image (`{info['file']}`, {info['defines']}): **{info['bytes']:,} bytes** "
                  f"[{p.get('bytes', '–')}], LZMA **{info['lzma']:,} bytes** [{p.get('lzma', '–')}]; section "
                  f"alignment {info['section_alignment']}, file alignment {info['file_alignment']}, headers "
                  f"{info['headers']} bytes", "",
                  "| section | virtual size | raw size |", "|---|---:|---:|"]
        for name, v in info["sections"].items():
            pv = p.get("sections", {}).get(name, {})
            lines.append(f"| {name} | {v['virtual']} [{pv.get('virtual', '–')}] | {v['raw']} [{pv.get('raw', '–')}] |")
        functions = info.get("functions", [])
        if functions:
            text = info["sections"][".text"]["virtual"]
            engine = sum(size for name, size in functions if "Format" in name)
            lines += ["", "Largest functions (from the link map; the link inlines most small ones into their "
                      "callers, DriverEntryPoint above all): " + ", ".join(
                          f"{name} {size}" for name, size in functions[:8]) + "."]
            if engine:
                lines.append(f"The format engine (its functions, all named Format…): {engine} bytes, "
                             f"{100 * engine / text:.0f} % of .text.")
        lines.append("")
        goals.append((f"{variant} image ≤ {limit // 1024} KiB", info["bytes"] <= limit, f"{info['bytes']:,} bytes"))
        if lzma_limit:
            goals.append((f"{variant} image LZMA ≤ {lzma_limit:,} bytes", info["lzma"] <= lzma_limit,
                          f"{info['lzma']:,} bytes"))
        if variant == "production":
            goals.append((f"production image no larger than it shipped ({PRODUCTION_SHIPPED:,} bytes)",
                          info["bytes"] <= PRODUCTION_SHIPPED, f"{info['bytes']:,} bytes"))
    data["sizes"] = sizes
    return goals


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
    """Section name -> virtual and raw size, and the alignments and header size, from llvm-readobj."""
    import subprocess
    text = subprocess.run(["llvm-readobj", "--file-headers", "--sections", image], check=True,
                          capture_output=True, text=True).stdout
    out = {}
    for block in text.split("Section {")[1:]:
        name = re.search(r"Name: (\S+)", block).group(1)
        out[name] = {"virtual": int(re.search(r"VirtualSize: (\S+)", block).group(1), 0),
                     "raw": int(re.search(r"RawDataSize: (\S+)", block).group(1), 0)}
    header = {key: int(re.search(key + r": (\S+)", text).group(1), 0)
              for key in ("SectionAlignment", "FileAlignment", "SizeOfHeaders")}
    return out, header


def readable(name):
    """A symbol as its source names it: the first part of a decorated name."""
    return name[1:].split("@")[0] if name.startswith("?") else name


def functions_of(map_path, text_size):
    """(name, bytes) of every symbol in .text, largest first, from the distances in the link map."""
    if not os.path.exists(map_path):
        return []
    symbols = []
    for line in open(map_path):
        g = re.match(r"\s*0001:([0-9a-f]+)\s+(\S+)\s+[0-9a-f]+\s", line)
        if g:
            symbols.append((int(g.group(1), 16), readable(g.group(2))))
    symbols.sort()
    sizes = [(name, end - start) for (start, name), (end, _) in zip(symbols, symbols[1:] + [(text_size, "")])]
    return sorted(sizes, key=lambda item: -item[1])


def sizes_main(argv):
    import lzma
    ap = version.ArgumentParser(prog="report.py sizes", version_option=False)
    ap.add_argument("--out", required=True)
    ap.add_argument("variant", nargs="+", help="name=image=defines")
    args = ap.parse_args(argv)
    result = {}
    for v in args.variant:
        name, image, defines = v.split("=", 2)
        data = open(image, "rb").read()
        found, header = sections(image)
        result[name] = {"file": os.path.relpath(image), "defines": defines, "bytes": len(data),
                        "lzma": len(lzma.compress(data, format=lzma.FORMAT_ALONE, preset=9)),
                        "section_alignment": header["SectionAlignment"], "file_alignment": header["FileAlignment"],
                        "headers": header["SizeOfHeaders"], "sections": found,
                        "functions": functions_of(os.path.splitext(image)[0] + ".map", found[".text"]["virtual"])}
    with open(args.out, "w") as f:
        json.dump(result, f, indent=1)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "sizes":
        sizes_main(sys.argv[2:])
        return
    ap = version.ArgumentParser(prog="report.py")
    ap.add_argument("--out", required=True)
    ap.add_argument("--format", required=True, nargs="+", help="bench-format's JSON, one per process run")
    ap.add_argument("--memory", required=True, nargs="+", help="bench-memory's JSON, one per process run")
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
    goals = format_section(args.format, data, prev, body)
    if args.history:
        body += [open(args.history).read().rstrip("\n"), ""]
    goals += memory_section(args.memory, data, body)
    goals.append(("HstiSetTable / HstiFindInstance allocations grow linearly", scaling_section(args.scaling, body),
                  "pool allocations per other instance"))
    goals.append(("Entry leaves only the records meant to stay",
                  entry_section(args.entry, load_json(args.callgrind), prev, body, data), "pool left by the entry"))
    goals += size_section(load_json(args.sizes), prev, body, data)
    shipped_section(args.shipped, args.shipped_status, args.shipped_command, prev, body, data)

    runs = len(args.format)
    head = ["# Performance", "",
            "Written by `scripts/bench.sh` (through `bench/report.py`); do not edit by hand. Sections 1 and 2 "
            f"come from {runs} process runs of the benchmarks, one after the other on one pinned core; within "
            "a run both sides of each comparison run in the same process (Google Benchmark, repetitions "
            "interleaved at random) and each side's figure is the median of its repetitions. A ratio is "
            "formed within a run, and its spread is the range over the runs: a goal counts as met only when "
            "the whole range meets it. Section 3 is one run; section 6 is the output of the shipped-image "
            "harness in the same run of the script."
            + (f" The history after section 1 is carried over verbatim from `{os.path.relpath(args.history)}` "
               "(recorded once, not rerun; edit it there)." if args.history else ""), "",
            "## Run", "",
            f"- date: {data['date']} (previous run: {prev.get('date', 'none')})",
            f"- machine: {machine['cpu']}, {machine['cores']}{machine['hypervisor']}",
            f"- features that decide the memory figures: {machine['features']}",
            f"- caches: {machine['caches']}",
            f"- benchmarks pinned to CPU {machine['core']} (`taskset`), the most idle one when the script "
            f"started ({machine['core_busy']} busy over a second); the machine is shared with other engineers' "
            f"builds and tests, so the spreads are wide. Load average at the start: {machine['load']}, at the "
            f"end of the benchmarks: {machine['load_end']}",
            f"- host compiler: {machine['gxx']}; build type {machine['build_type']}",
            f"- host flags (driver code): `{machine['host_flags']}`",
            f"- firmware compiler: {machine['clang']}",
            f"- firmware flags: `{machine['fw_flags']}`",
            f"- C library: {machine['libc']}; Google Benchmark {machine['benchmark']}",
            f"- benchmark options: `{machine['bench_options']}`, {runs} process runs"]
    if args.note:
        head.append(f"- changed since the previous run: {args.note}")
    head += ["", "## Goals", "", "| goal | result | figure: median [min–max] of the runs |", "|---|---|---|"]
    head += [f"| {g[0]} | {met(g[1])} | {g[2]} |" for g in goals]
    head.append("")
    missed = [g for g in goals if not g[1]]
    if missed:
        head += ["Goals not met, and why:", ""]
        head += [f"- {g[0]}: {g[2]}. " + (g[3][0].upper() + g[3][1:] + "." if len(g) > 3 else "") for g in missed]
        head.append("")
    with open(args.out, "w") as f:
        f.write("\n".join(head + body))
        f.write("\n" + DATA_MARK + json.dumps(data, sort_keys=True) + " -->\n")


if __name__ == "__main__":
    main()
