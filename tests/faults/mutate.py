#!/usr/bin/env python3
"""Fault injection over the driver folders: does the host suite notice?

Each entry of the fault list (tests/faults/mutations.json) is one small,
realistic fault: a flipped comparison, a wrong constant, a dropped statement,
two steps swapped. The script applies them one at a time to scratch copies of
the tree, rebuilds the host preset there and runs `ctest --preset host`. A
fault that no test notices "survives"; the report lists every survivor with
the reason the list gives for it (an equivalent fault, one that cannot be
observed from outside), or marks it as a gap to close.

    python3 tests/faults/mutate.py [--jobs N] [--build-jobs N] [--only ID[,ID...]]
                                   [--report FILE]

Run on demand, not in CI: a whole run rebuilds the tree once per fault.
Outcomes are kept in build/mutate-cache.json: a later run takes a fault's
"killed" or "no-build" from there while the faulted file is unchanged (tests
only get stronger, so a caught fault stays caught), and runs every other
fault again; --fresh ignores the cache.

Besides the listed faults, every integer and GUID constant declared in the
driver folders gets one generated fault (`const:FILE:NAME` changes the value's
lowest bit, `guid:FILE:NAME:first` and `guid:FILE:NAME:last` change its first
field and its last byte), so a typo in any constant is tried.

The fault list (JSON):
    {"faults": [{"id": "...", "file": "path/in/tree", "find": "exact text",
                 "replace": "text", "occurrence": 1, "equivalent": "why"}],
     "equivalent": {"const:...": "why a generated fault is not observable"}}
`find` must occur in the file; `occurrence` picks which one (1-based,
default 1); `equivalent` (optional) says why the fault cannot be observed.
An entry whose text is gone from the tree is reported as stale.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
LIST = os.path.join(ROOT, "tests", "faults", "mutations.json")
CACHE = os.path.join(ROOT, "build", "mutate-cache.json")
COPY_IGNORE = shutil.ignore_patterns("build", ".git", "__pycache__")
DRIVER_DIRS = ("entry", "hsti", "coproc", "fabric", "heap", "s3save", "debug", "base")
INT_CONSTANT = re.compile(
    r"constexpr\s+(?:const\s+)?[\w:]+\s+(\w+)\s*=\s*(0x[0-9A-Fa-f']+|[0-9][0-9']*)([uUlL]*)\s*;")
GUID_CONSTANT = re.compile(
    r"constexpr\s+EFI_GUID\s+(\w+)\s*=\s*\{\s*(0x[0-9A-Fa-f]+)([^;]*?)(0x[0-9A-Fa-f]{1,2})\s*\}\s*\}\s*;")


def changed_literal(text):
    """The literal with its lowest bit flipped, written the same way."""
    digits = text.replace("'", "")
    if digits.lower().startswith("0x"):
        value = int(digits, 16) ^ 1
        return f"0x{value:0{len(digits) - 2}X}"
    return str(int(digits) ^ 1)


def generated_faults():
    """One fault per integer constant and two per GUID in the driver folders."""
    faults = []
    for folder in DRIVER_DIRS:
        for name in sorted(os.listdir(os.path.join(ROOT, folder))):
            if not name.endswith((".h", ".cpp")):
                continue
            rel = f"{folder}/{name}"
            with open(os.path.join(ROOT, rel), encoding="utf-8") as f:
                text = f.read()
            for m in INT_CONSTANT.finditer(text):
                whole = m.group(0)
                value = m.group(2)
                replace = whole[:m.start(2) - m.start(0)] + changed_literal(value) + \
                    whole[m.end(2) - m.start(0):]
                faults.append({"id": f"const:{rel}:{m.group(1)}", "file": rel, "find": whole,
                               "replace": replace})
            for m in GUID_CONSTANT.finditer(text):
                whole = m.group(0)
                for part, group in (("first", 2), ("last", 4)):
                    at, end = m.start(group) - m.start(0), m.end(group) - m.start(0)
                    faults.append({"id": f"guid:{rel}:{m.group(1)}:{part}", "file": rel,
                                   "find": whole,
                                   "replace": whole[:at] + changed_literal(m.group(group)) +
                                   whole[end:]})
    return faults


def load_faults(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    faults = data["faults"] + generated_faults()
    notes = data.get("equivalent", {})
    for fault in faults:
        if fault["id"] in notes:
            fault["equivalent"] = notes[fault["id"]]
    seen = set()
    for fault in faults:
        for key in ("id", "file", "find", "replace"):
            if key not in fault:
                raise SystemExit(f"mutate: entry {fault!r} has no '{key}'")
        if fault["id"] in seen:
            raise SystemExit(f"mutate: fault id {fault['id']} appears twice")
        seen.add(fault["id"])
    return faults


def apply_fault(text, fault):
    """The text with the fault applied, or None when the text is not there."""
    find, occurrence = fault["find"], fault.get("occurrence", 1)
    at = -1
    for _ in range(occurrence):
        at = text.find(find, at + 1)
        if at < 0:
            return None
    return text[:at] + fault["replace"] + text[at + len(find):]


def run(cmd, cwd, log, timeout, env=None):
    with open(log, "ab") as out:
        try:
            return subprocess.run(cmd, cwd=cwd, stdout=out, stderr=subprocess.STDOUT,
                                  timeout=timeout, env=env).returncode
        except subprocess.TimeoutExpired:
            return "timeout"


class Worker:
    """One scratch copy of the tree with its own configured host build."""

    def __init__(self, index, scratch, build_jobs):
        self.dir = os.path.join(scratch, f"tree{index}")
        self.log = os.path.join(scratch, f"tree{index}.log")
        self.jobs = build_jobs
        # Each tree's tests get their own temporary directory, so that trees
        # running the same test at once cannot meet in a shared file.
        self.env = dict(os.environ, TMPDIR=os.path.join(scratch, f"tree{index}.tmp"))
        os.makedirs(self.env["TMPDIR"])
        shutil.copytree(ROOT, self.dir, ignore=COPY_IGNORE)
        if run(["cmake", "--preset", "host"], self.dir, self.log, 600) != 0:
            raise SystemExit(f"mutate: configuring {self.dir} failed (see {self.log})")
        if self.build() != 0:
            raise SystemExit(f"mutate: the unchanged tree does not build (see {self.log})")
        if self.test() != 0:
            raise SystemExit(f"mutate: the unchanged tree fails its tests (see {self.log})")

    def build(self):
        return run(["cmake", "--build", "--preset", "host", "-j", str(self.jobs)], self.dir,
                   self.log, 1200)

    def test(self):
        return run(["ctest", "--preset", "host", "-j", str(self.jobs), "--stop-on-failure",
                    "--output-on-failure"], self.dir, self.log, 1200, self.env)

    def failed_tests(self):
        """The tests the last ctest run named as failed (from its summary)."""
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            return []
        tail = text[text.rfind("The following tests FAILED:"):]
        return re.findall(r"^\s*\d+ - (\S+)", tail, re.M)

    def try_fault(self, fault):
        path = os.path.join(self.dir, fault["file"])
        try:
            with open(path, encoding="utf-8") as f:
                original = f.read()
        except FileNotFoundError:
            return "stale"
        changed = apply_fault(original, fault)
        if changed is None:
            return "stale"
        try:
            with open(path, "w", encoding="utf-8") as f:
                f.write(changed)
            if self.build() != 0:
                return "no-build"
            open(self.log, "w").close()
            if self.test() == 0:
                return "survived"
            failed = self.failed_tests()
            return f"killed ({failed[0]})" if failed else "killed"
        finally:
            with open(path, "w", encoding="utf-8") as f:
                f.write(original)


def write_report(path, faults, results, seconds, reused):
    counts = {}
    for outcome in results.values():
        kind = outcome.split(" ")[0]
        counts[kind] = counts.get(kind, 0) + 1
    lines = [
        "# Fault injection report",
        "",
        "Made by `python3 tests/faults/mutate.py` from the list in tests/faults/mutations.json:",
        "each fault applied alone to a scratch copy of the tree, the host preset rebuilt and",
        "`ctest --preset host` run. \"killed\": a host test failed (the first one named); \"survived\":",
        "every host test",
        "passed; \"no-build\": the fault does not compile (it counts as caught by the compiler);",
        "\"stale\": the faulted text is no longer in the tree.",
        "",
        f"{len(faults)} faults: " + ", ".join(f"{counts[k]} {k}" for k in sorted(counts)) +
        f". {len(faults) - reused} run in this call ({seconds:.0f} s); {reused} caught before in an"
        " unchanged file and taken from the cache (build/mutate-cache.json).",
        "",
        "## Survivors",
        "",
    ]
    survivors = [f for f in faults if results.get(f["id"]) == "survived"]
    if not survivors:
        lines.append("None.")
    for fault in survivors:
        reason = fault.get("equivalent", "not equivalent: a gap in the host suite")
        lines.append(f"- `{fault['id']}` ({fault['file']}): {reason}")
    lines += ["", "## Every fault", "", "| fault | file | outcome |", "|---|---|---|"]
    for fault in faults:
        lines.append(f"| `{fault['id']}` | {fault['file']} | {results.get(fault['id'], 'not run')} |")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 4),
                        help="scratch trees worked on at once (default: cores / 4)")
    parser.add_argument("--only", help="comma-separated fault ids to run")
    parser.add_argument("--list", default=LIST, help="fault list (JSON)")
    parser.add_argument("--build-jobs", type=int,
                        help="compile jobs per scratch tree (default: cores / --jobs)")
    parser.add_argument("--report",
                        help="where the report goes (default: docs/fault-report.md for a whole "
                        "run; a run with --only writes a report only when this is given)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch trees")
    parser.add_argument("--fresh", action="store_true",
                        help="run every fault, whatever the cache says")
    args = parser.parse_args()

    faults = load_faults(args.list)
    if args.only:
        wanted = set(args.only.split(","))
        unknown = wanted - {f["id"] for f in faults}
        if unknown:
            raise SystemExit(f"mutate: unknown fault ids: {', '.join(sorted(unknown))}")
        faults = [f for f in faults if f["id"] in wanted]

    # A fault that no longer applies to the tree is reported, not run; a
    # caught one whose file is unchanged since it was caught is not run again.
    cache = {}
    if not args.fresh and os.path.exists(CACHE):
        with open(CACHE, encoding="utf-8") as f:
            cache = json.load(f)
    results = {}
    digests = {}
    runnable = []
    for fault in faults:
        try:
            with open(os.path.join(ROOT, fault["file"]), encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            text = ""
        digests[fault["id"]] = hashlib.sha256((fault["replace"] + "\0" + text).encode()).hexdigest()
        known = cache.get(fault["id"], {})
        if apply_fault(text, fault) is None:
            results[fault["id"]] = "stale"
        elif known.get("digest") == digests[fault["id"]] and \
                known.get("outcome", "").startswith(("killed", "no-build")):
            results[fault["id"]] = known["outcome"]
        else:
            runnable.append(fault)
    reused = sum(1 for f in faults if f not in runnable and results[f["id"]] != "stale")
    print(f"mutate: {len(faults) - len(runnable)} outcomes known (stale or caught before)")

    def save_cache():
        for fault_id, outcome in results.items():
            cache[fault_id] = {"digest": digests[fault_id], "outcome": outcome}
        os.makedirs(os.path.dirname(CACHE), exist_ok=True)
        with open(CACHE, "w", encoding="utf-8") as f:
            json.dump(cache, f, indent=1, sort_keys=True)

    start = time.time()
    save_cache()
    if runnable:
        scratch = tempfile.mkdtemp(prefix="hsti-mutate-")
        jobs = max(1, min(args.jobs, len(runnable)))
        build_jobs = args.build_jobs or max(1, (os.cpu_count() or 2) // jobs)
        print(f"mutate: {len(runnable)} faults, {jobs} scratch trees in {scratch}", flush=True)
        try:
            with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
                workers = list(pool.map(lambda i: Worker(i, scratch, build_jobs), range(jobs)))
            queue = list(runnable)
            free = list(workers)
            with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
                pending = {}
                while queue or pending:
                    while queue and free:
                        worker, fault = free.pop(), queue.pop(0)
                        pending[pool.submit(worker.try_fault, fault)] = (worker, fault)
                    done, _ = concurrent.futures.wait(pending, return_when="FIRST_COMPLETED")
                    for future in done:
                        worker, fault = pending.pop(future)
                        results[fault["id"]] = future.result()
                        save_cache()
                        free.append(worker)
                        print(f"{fault['id']:40} {results[fault['id']]}", flush=True)
        finally:
            if not args.keep:
                shutil.rmtree(scratch, ignore_errors=True)

    report = args.report
    if report is None and not args.only:
        report = os.path.join(ROOT, "docs", "fault-report.md")
    if report:
        write_report(report, faults, results, time.time() - start, reused)
    survivors = [f["id"] for f in faults if results.get(f["id"]) == "survived"]
    gaps = [f["id"] for f in faults
            if results.get(f["id"]) == "survived" and "equivalent" not in f]
    print(f"mutate: {len(survivors)} survived ({len(gaps)} not marked equivalent)"
          + (f"; report in {os.path.relpath(report, ROOT)}" if report else ""))
    return 1 if gaps else 0


if __name__ == "__main__":
    sys.exit(main())
