#!/usr/bin/env python3
"""The command line of every Python tool of the tree, run as a program: a
usage error is one line on standard error, "TOOL: what was wrong (TOOL
--help shows the usage)", with exit status 2 and nothing on standard
output; --help prints the usage on standard output and --version the
tool's name and version, both with exit status 0 and nothing on standard
error.

  python_tools_test.py SOURCE_DIR
"""

import re
import subprocess
import sys

# tool, its path, the first line of its --help, one wrong command line and
# what it was told.
TOOLS = [
    ("version.py", "tools/version.py", "The version every tool of this tree reports with --version: what",
     ["--versoin"], "unknown argument '--versoin'"),
    ("version.py", "tools/version.py", None, ["--header"], "--header takes one FILE"),
    ("pe_check.py", "tools/pe_check.py", "usage: pe_check.py [-h] [--version] {check,sizes} ...",
     ["check"], "the following arguments are required: image"),
    ("pe_check.py", "tools/pe_check.py", None, ["sizes", "a.efi", "--output", "x"],
     "unrecognized arguments: --output x"),
    ("fv.py", "packaging/fv.py", "Firmware volumes and FFS files: a writer, and a strict reader of its own.",
     ["volume", "out.fv"], "volume takes OUT [--name GUID] [--size BYTES] FFS..."),
    ("packaging.py", "packaging/packaging.py",
     "The EDK II packaging files of the HSTI driver (HstiDxe.inf, HstiDxe.fdf).", ["depex"],
     "depex takes INF UEFI_H OUT"),
    ("flash.py", "e2e/flash.py", "Rebuilds an OVMF code image with FFS files added to its DXE volume.",
     ["code.fd"], "give CODE and OUT"),
    ("trace.py", "e2e/trace.py", "Reads the port writes of a QEMU `-trace memory_region_ops_write` log.",
     ["codes"], "codes takes TRACE"),
    ("make_corpus.py", "tests/fuzz/make_corpus.py",
     "Writes the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>/)", ["all"],
     "takes no arguments, got 'all'"),
    ("mutate.py", "tests/faults/mutate.py", "usage: mutate.py [-h] [--version] [--jobs JOBS] [--only ONLY] [--list LIST]",
     ["--jobs", "many"], "argument --jobs: invalid int value: 'many'"),
    ("report.py", "bench/report.py", "usage: report.py [-h] [--version] --out OUT --format FORMAT [FORMAT ...]",
     ["--out"], "argument --out: expected one argument"),
]


def main(argv):
    source = argv[1]
    failures, count = [], 0

    def expect(name, got, want):
        nonlocal count
        count += 1
        ok = got == want if not isinstance(want, re.Pattern) else want.fullmatch(got[1]) and got[0::2] == (0, "")
        print(f"{'PASS' if ok else 'FAIL'} {name}" + ("" if ok else f": got {got!r}"))
        if not ok:
            failures.append(name)

    def run(path, args):
        r = subprocess.run([sys.executable, f"{source}/{path}", *args], capture_output=True, text=True, cwd="/")
        return r.returncode, r.stdout, r.stderr

    for tool, path, help_line, wrong, told in TOOLS:
        if help_line is not None:
            rc, out, err = run(path, ["--help"])
            expect(f"{tool} --help", (rc, out.split("\n", 1)[0], err), (0, help_line, ""))
            expect(f"{tool} --version", run(path, ["--version"]), re.compile(re.escape(tool) + r" \S+\n"))
        expect(f"{tool} {' '.join(wrong)}", run(path, wrong),
               (2, "", f"{tool}: {told} ({tool} --help shows the usage)\n"))
    print(f"{count - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
