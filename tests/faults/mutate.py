#!/usr/bin/env python3
"""Fault injection over the driver folders: does the host suite notice?

Three kinds of fault, each one small and realistic, applied one at a time
to scratch copies of the tree; each copy rebuilds the host preset and runs
`ctest --preset host`. A fault that no test notices "survives"; the report
lists every survivor with the reason the list gives for it (an equivalent
fault, one that cannot be observed from outside), or marks it as a gap.

- The listed faults (tests/faults/mutations.json): a flipped comparison, a
  wrong constant, a dropped statement, two steps swapped, written by hand.
- Constant faults: every integer and GUID constant declared in the driver
  folders (`const:FILE:NAME` changes the value's lowest bit,
  `guid:FILE:NAME:first` and `:last` its first field and its last byte).
- A sample of operator faults (tests/faults/generate.py), drawn with a seed
  and in proportion to each folder's lines of code from every fault of
  these kinds the source offers: a comparison swapped (`<` and `<=`, `==`
  and `!=`, ...), `&&` and `||` swapped or a `!` dropped, an arithmetic or
  bit operator swapped, an early return before a statement, a call
  statement removed, a field of a braced initializer changed (`true` and
  `false` swapped, a number's lowest bit flipped: the cells of records and
  tables, in headers too, that no named constant holds). Ids are
  `KIND:FILE:HASH`, the hash taken from the faulted text, so an edit
  elsewhere leaves them and the draw alone.

    python3 tests/faults/mutate.py [--jobs N] [--build-jobs N] [--only ID[,ID...]]
                                   [--sample N] [--seed S] [--report FILE] [--fresh]
                                   [--stop-at HH:MM]   # no fault starts after then (UTC)
    python3 tests/faults/mutate.py --check       # the list and the report against the tree, no build
    python3 tests/faults/mutate.py --reanchor    # follow text that moved to another file
    python3 tests/faults/mutate.py --show-sample # the operator faults drawn, no build

The list must fit the tree: a listed fault whose text is not in its file,
or a reason given for a fault that does not exist, is an error (exit 2),
reported with its id, file and text, before anything is built. --check
also holds the committed report (docs/fault-report.md) to the tree: a row
naming a file that is gone, a line past its file's end, or a fault the tree
no longer offers (a generated fault whose line was changed) fails it, so
that the report never describes code that is not there. After files
moved or were renamed, --reanchor finds each such text in the file it moved
to, rewrites the list and reports what it could not place.

Run on demand, not in CI: a whole run rebuilds the tree once per fault.
Outcomes are kept in build/mutate-cache.json: a later run takes a fault's
"killed" or "no-build" from there while the faulted file is unchanged and
the test that killed it is still in build/host's suite, and runs every
other fault again; --fresh ignores the cache.

The fault list (JSON):
    {"faults": [{"id": "...", "file": "path/in/tree", "find": "exact text",
                 "replace": "text", "occurrence": 1, "equivalent": "why"}],
     "equivalent": {"const:...": "why a generated fault is not observable"}}
`find` must occur in the file; `occurrence` picks which one (1-based,
default 1); `equivalent` (optional) says why the fault cannot be observed.
"""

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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import generate  # noqa: E402
import version  # noqa: E402  (tools/version.py: --version and the tools' usage errors)

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
LIST = os.path.join(ROOT, "tests", "faults", "mutations.json")
CACHE = os.path.join(ROOT, "build", "mutate-cache.json")
COPY_IGNORE = shutil.ignore_patterns("build", ".git", "__pycache__")
DEFAULT_SAMPLE = 300
DEFAULT_SEED = 22
ORIGINS = (("listed", "listed in mutations.json"), ("constant", "constants"),
           ("sample", "operator sample"))


def apply_fault(text, fault):
    """The text with the fault applied, or None when the text is not there."""
    find, occurrence = fault["find"], fault.get("occurrence", 1)
    at = -1
    for _ in range(occurrence):
        at = text.find(find, at + 1)
        if at < 0:
            return None
    return text[:at] + fault["replace"] + text[at + len(find):]


def read_tree_file(rel):
    try:
        with open(os.path.join(ROOT, rel), encoding="utf-8") as f:
            return f.read()
    except (FileNotFoundError, UnicodeDecodeError):
        return None


def first_line(text):
    line = text.strip().split("\n")[0]
    return line if len(line) <= 90 else line[:87] + "..."


def anchor(text):
    """The anchor text on one line, as JSON writes it (short ones whole)."""
    shown = json.dumps(text, ensure_ascii=False)
    return shown if len(shown) <= 160 else shown[:157] + "..."


# --- The list and the tree -------------------------------------------------------

def load_list(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    for fault in data["faults"]:
        for key in ("id", "file", "find", "replace"):
            if key not in fault:
                raise SystemExit(f"mutate: entry {fault!r} has no '{key}'")
    return data


def all_faults(data, sample, seed):
    """The listed faults, the constant faults and the drawn sample; and every
    operator fault the source offers (what a reason may name)."""
    listed = [dict(f, origin="listed") for f in data["faults"]]
    constants = generate.constant_faults(ROOT)
    candidates = generate.all_operator_candidates(ROOT)
    drawn = generate.draw_sample(ROOT, candidates, sample, seed) if sample > 0 else []
    faults = listed + constants + drawn
    notes = data.get("equivalent", {})
    for fault in faults:
        if fault["id"] in notes:
            fault["equivalent"] = notes[fault["id"]]
    seen = set()
    for fault in faults:
        if fault["id"] in seen:
            raise SystemExit(f"mutate: fault id {fault['id']} appears twice")
        seen.add(fault["id"])
    return faults, constants, candidates


def tree_files():
    """The driver's sources, wherever they are now (where moved text may be)."""
    out = []
    for top in generate.driver_dirs(ROOT):
        for folder, dirs, files in os.walk(os.path.join(ROOT, top)):
            dirs[:] = [d for d in dirs if d != "__pycache__"]
            for name in files:
                if name.endswith((".h", ".cpp", ".def", ".inc")):
                    out.append(os.path.relpath(os.path.join(folder, name), ROOT))
    return sorted(out)


def stale_entries(data, constants, candidates):
    """The listed faults whose text is not in their file, and the reasons
    given for faults that do not exist."""
    stale = [f for f in data["faults"] if apply_fault(read_tree_file(f["file"]) or "", f) is None]
    known = {f["id"] for f in data["faults"]} | {f["id"] for f in constants} | \
        {f["id"] for f in candidates}
    orphans = sorted(k for k in data.get("equivalent", {}) if k not in known)
    return stale, orphans


def report_stale(stale, orphans):
    for fault in stale:
        print(f"mutate: stale fault {fault['id']} ({fault['file']}): its text is not in the file"
              + (f" (occurrence {fault['occurrence']})" if fault.get("occurrence", 1) != 1 else "")
              + f": {anchor(fault['find'])}", file=sys.stderr)
    for key in orphans:
        print(f"mutate: stale reason {key}: no such fault in the tree", file=sys.stderr)


def places(find, occurrence):
    """The tree files that hold `find` at least `occurrence` times."""
    found = []
    for rel in tree_files():
        text = read_tree_file(rel)
        if text is not None and apply_fault(text, {"find": find, "replace": "", "occurrence": occurrence}) \
                is not None:
            found.append(rel)
    return found


def renamed_to():
    """Old path -> newest path, from the renames git recorded (empty without git)."""
    try:
        # During a merge the renames may be on the branch being merged in.
        merging = subprocess.run(["git", "rev-parse", "-q", "--verify", "MERGE_HEAD"], cwd=ROOT,
                                 capture_output=True, timeout=60).returncode == 0
        out = subprocess.run(["git", "log", "--reverse", "--name-status", "--diff-filter=R", "-M",
                              "--format=", "HEAD"] + (["MERGE_HEAD"] if merging else []),
                             cwd=ROOT, capture_output=True, text=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired):
        return {}
    moves = {}
    for line in out.stdout.splitlines():
        parts = line.split("\t")
        if len(parts) == 3 and parts[0].startswith("R"):
            moves[parts[1]] = parts[2]
    def follow(path):
        seen = set()
        while path in moves and path not in seen:
            seen.add(path)
            path = moves[path]
        return path
    return {old: follow(old) for old in moves}


def reanchor(path, data, constants, candidates):
    """Points each stale listed fault at the file that now holds its text:
    the one file that does, or, of several, the one git says its file was
    renamed to. Renames each orphan reason after the fault it names, now in
    another file. Writes the list back; returns what could not be placed."""
    stale, orphans = stale_entries(data, constants, candidates)
    moves = renamed_to()
    left = []
    for fault in stale:
        found = places(fault["find"], fault.get("occurrence", 1))
        if len(found) > 1 and moves.get(fault["file"]) in found:
            found = [moves[fault["file"]]]
        if len(found) == 1:
            print(f"mutate: {fault['id']}: {fault['file']} -> {found[0]}")
            fault["file"] = found[0]
        else:
            where = ", ".join(found) if found else "in no file"
            print(f"mutate: {fault['id']} ({fault['file']}): cannot re-anchor, its text is {where}: "
                  f"{anchor(fault['find'])}", file=sys.stderr)
            left.append(fault["id"])
    # A generated id names its file: FILE changes, the rest stays.
    by_rest = {}
    for fault in constants + candidates:
        kind, _, rest = split_generated(fault["id"])
        by_rest.setdefault((kind, rest), []).append(fault["id"])
    notes = data.get("equivalent", {})
    for key in orphans:
        kind, old, rest = split_generated(key)
        matches = by_rest.get((kind, rest), []) if kind else []
        if len(matches) > 1 and f"{kind}:{moves.get(old)}:{rest}" in matches:
            matches = [f"{kind}:{moves[old]}:{rest}"]
        if len(matches) == 1 and matches[0] not in notes:
            print(f"mutate: reason {key} -> {matches[0]}")
            notes[matches[0]] = notes.pop(key)
        else:
            print(f"mutate: reason {key}: cannot re-anchor, "
                  + ("no fault of that name in the tree" if not matches else "several candidates: "
                     + ", ".join(matches)), file=sys.stderr)
            left.append(key)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=2, ensure_ascii=False)
        f.write("\n")
    return left


def split_generated(fault_id):
    """(kind, file, rest) of a generated id, or (None, None, None)."""
    m = re.match(r"^(const|guid|cmp|logic|arith|return|call|field):([^:]+):(.+)$", fault_id)
    return (m.group(1), m.group(2), m.group(3)) if m else (None, None, None)


REPORT = os.path.join(ROOT, "docs", "fault-report.md")
# A fault's row in the report: | `ID` | FILE[:LINE (WHAT)] | OUTCOME |
REPORT_ROW = re.compile(r"^\| `([^`]+)` \| ([^ |:]+)(?::(\d+) \(.*\))? \| ")


def stale_report_rows(path, faults, candidates):
    """What the report at path names that is no longer in the tree: a file
    that does not exist, a line past its file's end, a fault the tree no
    longer offers (for a generated one: the line it changed is gone) or one
    in another file. Each as one sentence (empty when the report fits, or
    when there is none). A line that only moved still fits."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        return []
    known = {f["id"]: f for f in faults}
    known.update({f["id"]: f for f in candidates})
    out = []
    for number, row in enumerate(text.split("\n"), 1):
        m = REPORT_ROW.match(row)
        if m is None:
            continue
        fault_id, rel, line = m.group(1), m.group(2), m.group(3)
        where = f"{os.path.basename(path)}:{number}: {fault_id}"
        content = read_tree_file(rel)
        if content is None:
            out.append(f"{where}: names {rel}, which is not in the tree")
            continue
        if line is not None and int(line) > content.count("\n") + 1:
            out.append(f"{where}: names line {line} of {rel}, which has {content.count(chr(10)) + 1}")
            continue
        fault = known.get(fault_id)
        if fault is None:
            out.append(f"{where}: no such fault in the tree")
        elif fault["file"] != rel:
            out.append(f"{where}: names {rel}, the fault is in {fault['file']}")
    return out


# --- Running ------------------------------------------------------------------------

def run(cmd, cwd, log, timeout, env=None):
    with open(log, "ab") as out:
        try:
            return subprocess.run(cmd, cwd=cwd, stdout=out, stderr=subprocess.STDOUT,
                                  timeout=timeout, env=env).returncode
        except subprocess.TimeoutExpired:
            return "timeout"


def suite_tests():
    """The tests of build/host's last build, or None when it has none."""
    try:
        out = subprocess.run(["ctest", "--preset", "host", "-N"], cwd=ROOT, capture_output=True,
                             text=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired):
        return None
    names = set(re.findall(r"^\s*Test\s+#\d+: (\S+)", out.stdout, re.M))
    return names if out.returncode == 0 and names else None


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
        with open(path, encoding="utf-8") as f:
            original = f.read()
        changed = apply_fault(original, fault)
        if changed is None:  # checked before the run: the copy is the tree
            raise RuntimeError(f"{fault['id']}: its text is not in the scratch copy")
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


# --- The report -------------------------------------------------------------------------

def caught(outcome):
    return outcome.startswith(("killed", "no-build"))


def score_line(faults, results):
    done = [f for f in faults if f["id"] in results]
    if not done:
        return "none run"
    n = sum(1 for f in done if caught(results[f["id"]]))
    return f"{n} of {len(done)} caught ({100.0 * n / len(done):.1f} %)"


def write_report(path, faults, results, seconds, reused, sample, seed):
    counts = {}
    for outcome in results.values():
        kind = outcome.split(" ")[0]
        counts[kind] = counts.get(kind, 0) + 1
    drawn = [f for f in faults if f["origin"] == "sample"]
    lines = [
        "# Fault injection report",
        "",
        "Made by `python3 tests/faults/mutate.py` (see its head for the three kinds of fault):",
        "each fault applied alone to a scratch copy of the tree, the host preset rebuilt and",
        "`ctest --preset host` run. \"killed\": a host test failed (the first one named); \"survived\":",
        "every host test passed; \"no-build\": the fault does not compile (it counts as caught by the",
        "compiler). A survivor's reason comes from the list; one without a reason is a gap.",
        "",
        f"{len(faults)} faults: " + ", ".join(f"{counts[k]} {k}" for k in sorted(counts)) +
        f". {len(results) - reused} run in this call ({seconds:.0f} s); {reused} caught before in an"
        " unchanged file and taken from the cache (build/mutate-cache.json).",
        "",
    ]
    missing = [f["id"] for f in faults if f["id"] not in results]
    if missing:
        lines += [f"{len(missing)} faults did not run (the run was stopped first); they are \"not run\" in the table "
                  "below and count in none of the figures: " + ", ".join(f"`{m}`" for m in missing) + ".", ""]
    lines += [
        "| faults | caught |",
        "|---|---|",
        f"| all | {score_line(faults, results)} |",
    ]
    for origin, name in ORIGINS:
        lines.append(f"| {name} | {score_line([f for f in faults if f['origin'] == origin], results)} |")
    lines += ["", f"The operator sample: {sample} faults, seed {seed}, by folder (lines of code):", "",
              "| folder | lines | faults | caught |", "|---|---|---|---|"]
    _, sizes = generate.folder_quotas(ROOT, max(sample, 1))
    for folder in generate.driver_dirs(ROOT):
        mine = [f for f in drawn if f["file"].split("/")[0] == folder]
        lines.append(f"| {folder}/ | {sizes.get(folder, 0)} | {len(mine)} | {score_line(mine, results)} |")
    lines += ["", "## Survivors", ""]
    survivors = [f for f in faults if results.get(f["id"]) == "survived"]
    if not survivors:
        lines.append("None.")
    for fault in survivors:
        reason = fault.get("equivalent", "not equivalent: a gap in the host suite")
        where = f"{fault['file']}:{fault['line']}, {fault['what']}" if "line" in fault else fault["file"]
        lines.append(f"- `{fault['id']}` ({where}): {reason}")
    lines += ["", "## Every fault", "", "| fault | file | outcome |", "|---|---|---|"]
    for fault in faults:
        where = f"{fault['file']}:{fault['line']} ({fault['what']})" if "line" in fault else fault["file"]
        lines.append(f"| `{fault['id']}` | {where} | {results.get(fault['id'], 'not run')} |")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def main():
    parser = version.ArgumentParser(prog="mutate.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 4),
                        help="scratch trees worked on at once (default: cores / 4)")
    parser.add_argument("--only", help="comma-separated fault ids to run")
    parser.add_argument("--list", default=LIST, help="fault list (JSON)")
    parser.add_argument("--build-jobs", type=int,
                        help="compile jobs per scratch tree (default: cores / --jobs)")
    parser.add_argument("--sample", type=int, default=DEFAULT_SAMPLE,
                        help=f"operator faults to draw (default {DEFAULT_SAMPLE}; 0: none)")
    parser.add_argument("--seed", default=str(DEFAULT_SEED), help=f"seed of the draw (default {DEFAULT_SEED})")
    parser.add_argument("--report",
                        help="where the report goes (default: docs/fault-report.md for a whole "
                        "run; a run with --only writes a report only when this is given); with "
                        "--check, the report checked")
    parser.add_argument("--stop-at", metavar="HH:MM",
                        help="start no fault after this time of day (UTC); the report names the faults "
                        "that did not run")
    parser.add_argument("--keep", action="store_true", help="keep the scratch trees")
    parser.add_argument("--fresh", action="store_true",
                        help="run every fault, whatever the cache says")
    parser.add_argument("--check", action="store_true",
                        help="check the list against the tree and stop (no build)")
    parser.add_argument("--reanchor", action="store_true",
                        help="move stale faults and reasons to the file their text is in now, "
                        "rewrite the list, report the rest")
    parser.add_argument("--show-sample", action="store_true",
                        help="print the operator faults drawn and stop (no build)")
    args = parser.parse_args()
    stop_at = None
    if args.stop_at:
        m = re.match(r"^([01]?\d|2[0-3]):([0-5]\d)$", args.stop_at)
        if m is None:
            parser.error(f"--stop-at: not a time of day HH:MM: {args.stop_at}")
        now = time.gmtime()
        stop_at = time.time() + ((int(m.group(1)) * 60 + int(m.group(2))) -
                                 (now.tm_hour * 60 + now.tm_min)) * 60 - now.tm_sec

    data = load_list(args.list)
    faults, constants, candidates = all_faults(data, args.sample, args.seed)
    if args.reanchor:
        left = reanchor(args.list, data, constants, candidates)
        print(f"mutate: list rewritten; {len(left)} left to place by hand" if left else
              "mutate: every fault and reason fits the tree")
        return 2 if left else 0
    stale, orphans = stale_entries(data, constants, candidates)
    if stale or orphans:
        report_stale(stale, orphans)
        print(f"mutate: {len(stale)} stale faults, {len(orphans)} stale reasons: the list no longer fits "
              "the tree (--reanchor follows text that moved to another file)", file=sys.stderr)
        return 2
    if args.check:
        checked = os.path.abspath(args.report) if args.report else REPORT
        rows = stale_report_rows(checked, faults, candidates)
        for sentence in rows:
            print(f"mutate: stale report row {sentence}", file=sys.stderr)
        if rows:
            print(f"mutate: {len(rows)} rows of {os.path.relpath(checked, ROOT)} name what is no longer in "
                  "the tree: run the faults again (a whole run rewrites the report)", file=sys.stderr)
            return 2
        print(f"mutate: the list fits the tree ({len(data['faults'])} listed faults, "
              f"{len(data.get('equivalent', {}))} reasons for generated ones)")
        return 0
    if args.show_sample:
        for fault in faults:
            if fault["origin"] == "sample":
                print(f"{fault['id']:42} {fault['file']}:{fault['line']}: {fault['what']}: "
                      f"{first_line(fault['find'])}")
        return 0
    if args.only:
        wanted = set(args.only.split(","))
        unknown = wanted - {f["id"] for f in faults}
        if unknown:
            raise SystemExit(f"mutate: unknown fault ids: {', '.join(sorted(unknown))}")
        faults = [f for f in faults if f["id"] in wanted]

    # A caught fault whose file is unchanged since it was caught, and whose
    # killing test is still in the suite, is not run again.
    cache = {}
    if not args.fresh and os.path.exists(CACHE):
        with open(CACHE, encoding="utf-8") as f:
            cache = json.load(f)
    tests = suite_tests() if cache else None
    if cache and tests is None:
        print("mutate: build/host lists no tests: every fault runs again", flush=True)
    results = {}
    digests = {}
    runnable = []
    for fault in faults:
        text = read_tree_file(fault["file"]) or ""
        digests[fault["id"]] = hashlib.sha256((fault["replace"] + "\0" + text).encode()).hexdigest()
        known = cache.get(fault["id"], {})
        outcome = known.get("outcome", "")
        killer = re.match(r"killed \((\S+)\)", outcome)
        if tests is not None and known.get("digest") == digests[fault["id"]] and caught(outcome) and \
                (killer is None or killer.group(1) in tests):
            results[fault["id"]] = outcome
        else:
            runnable.append(fault)
    reused = len(faults) - len(runnable)
    # Faults in a source file first: each rebuilds one file, while one in a
    # header rebuilds every file that includes it, so a run stopped early
    # (--stop-at) has done the most faults it could.
    # A fault that survived before runs first of all: a new test is what
    # most likely changed since.
    survived_before = {k for k, v in cache.items() if v.get("outcome") == "survived"}
    runnable.sort(key=lambda f: (f["id"] not in survived_before, not f["file"].endswith(".cpp")))
    print(f"mutate: {reused} outcomes known (caught before)")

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
                    if stop_at is not None and time.time() >= stop_at and queue:
                        print(f"mutate: stopped at {args.stop_at}: {len(queue)} faults not run", flush=True)
                        queue = []
                    if not pending and not queue:
                        break
                    while queue and free:
                        worker, fault = free.pop(), queue.pop(0)
                        pending[pool.submit(worker.try_fault, fault)] = (worker, fault)
                    done, _ = concurrent.futures.wait(pending, return_when="FIRST_COMPLETED")
                    for future in done:
                        worker, fault = pending.pop(future)
                        results[fault["id"]] = future.result()
                        save_cache()
                        free.append(worker)
                        print(f"{fault['id']:42} {results[fault['id']]}", flush=True)
        finally:
            if not args.keep:
                shutil.rmtree(scratch, ignore_errors=True)

    # The reasons as the list gives them now: one written while the faults
    # ran explains an outcome, it does not change one.
    notes = load_list(args.list).get("equivalent", {})
    for fault in faults:
        if fault["id"] in notes:
            fault["equivalent"] = notes[fault["id"]]
    listed_notes = {f["id"]: f.get("equivalent") for f in load_list(args.list)["faults"]}
    for fault in faults:
        if fault["origin"] == "listed" and listed_notes.get(fault["id"]):
            fault["equivalent"] = listed_notes[fault["id"]]
    report = args.report
    if report is None and not args.only:
        report = REPORT
    if report:
        write_report(report, faults, results, time.time() - start, reused, args.sample, args.seed)
    survivors = [f["id"] for f in faults if results.get(f["id"]) == "survived"]
    gaps = [f["id"] for f in faults
            if results.get(f["id"]) == "survived" and "equivalent" not in f]
    print(f"mutate: {score_line(faults, results)}; {len(survivors)} survived "
          f"({len(gaps)} not marked equivalent)"
          + (f"; report in {os.path.relpath(report, ROOT)}" if report else ""))
    return 1 if gaps else 0


if __name__ == "__main__":
    sys.exit(main())
