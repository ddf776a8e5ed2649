#!/usr/bin/env python3
"""Tests of flash.py on OVMF's code image (Debian's ovmf package, which
scripts/install-deps.sh installs) and on damaged copies of it: each case
states the whole standard error and the exit status, and a refused case
writes nothing. The image is two volumes back to back: FVMAIN_COMPACT
(0x348000 bytes at 0) and the SEC volume (0x34000 bytes at 0x348000),
3653632 bytes in all.

  test_flash.py CODE FFS
"""

import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "packaging"))
from test_fv import FILE_GUID_BYTES, PCD_DEPEX, ffs_driver, pe_fixture  # noqa: E402

failures = []
passed = 0


def expect(name, ok, detail=""):
    global passed
    print(f"{'PASS' if ok else 'FAIL'} {name}{': ' + detail if detail else ''}")
    if ok:
        passed += 1
    else:
        failures.append(name)


def run(args, file_limit=None):
    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))
    r = subprocess.run([sys.executable, os.path.join(HERE, "flash.py"), *args], capture_output=True, text=True,
                       preexec_fn=limit if file_limit else None)
    return r.returncode, r.stdout, r.stderr


def main(argv):
    code_path, ffs_path = argv[1], argv[2]
    if not os.path.isfile(code_path):
        expect("OVMF code image present", False, f"{code_path} is missing (Debian package ovmf; "
               "scripts/install-deps.sh installs it)")
        return 1
    code = open(code_path, "rb").read()
    expect("OVMF code image is the 3653632-byte one of two volumes", len(code) == 3653632, f"{len(code)} bytes")
    work = tempfile.mkdtemp(prefix="test_flash.")
    try:
        w = work + "/"
        bad_second = bytearray(code)
        struct.pack_into("<H", bad_second, 0x348000 + 50, (struct.unpack_from("<H", code, 0x348000 + 50)[0] + 1)
                         & 0xFFFF)
        inputs = {
            "cut.fd": code[:-4096],
            "appended.fd": code + b"\xff" * 4096,
            "second.fd": bytes(bad_second),
            "cut.ffs": ffs_driver(FILE_GUID_BYTES, (0x13, PCD_DEPEX), (0x10, pe_fixture()[:0x500])),
        }
        for name, data in inputs.items():
            open(w + name, "wb").write(data)
        out = w + "out.fd"
        back = "not a code image of volumes back to back"
        usage = "(flash.py --help shows the usage)"
        cases = [
            ("the image rebuilt with the driver's file", [code_path, out, ffs_path], 0, ""),
            ("the image missing its last 4 KiB", [w + "cut.fd", out], 1,
             f"flash.py: $W/cut.fd: volume at 0x348000: FvLength 0x34000 does not fit the 0x33000 bytes there: {back}"),
            ("the image with 4 KiB appended", [w + "appended.fd", out], 1,
             f"flash.py: $W/appended.fd: volume at 0x37c000: no _FVH signature: {back}"),
            ("a bad header checksum in the second volume", [w + "second.fd", out], 1,
             "flash.py: $W/second.fd: volume at 0x348000: header checksum is wrong (16-bit sum 0x0001): " + back),
            ("an FFS file whose image is cut", [code_path, out, w + "cut.ffs"], 1,
             f"flash.py: {code_path}: $W/cut.ffs: file 8bc0c05a-b86d-4c75-89fa-1b7c36cbe7cd at 0x0: its PE32 "
             "section: section .data (0x200 bytes at 0x400) runs past the end of the file (0x500 bytes)"),
            ("CODE missing", [w + "gone.fd", out], 1, "flash.py: $W/gone.fd: No such file or directory"),
            ("output folder missing", [code_path, w + "gone/out.fd"], 1,
             "flash.py: $W/gone/out.fd: cannot write: No such file or directory"),
            ("output over the file size limit", [code_path, out], 1, "flash.py: $W/out.fd: cannot write: File too large",
             1 << 20),
            ("no arguments", [], 2, f"flash.py: give CODE and OUT {usage}"),
            ("--before without a GUID", [code_path, out, "--before"], 2, f"flash.py: --before needs a GUID {usage}"),
            ("--before not a GUID", [code_path, out, "--before", "PcdDxe"], 2,
             f"flash.py: --before 'PcdDxe' is not a GUID of the form 8-4-4-4-12 hex digits {usage}"),
            ("unknown option", [code_path, out, "--after", "x"], 2, f"flash.py: unknown option --after {usage}"),
        ]
        for name, args, status, line, *limit in cases:
            if os.path.exists(out):
                os.unlink(out)
            rc, stdout, stderr = run([a.replace("$W/", w) for a in args], *limit)
            want = line.replace("$W/", w) + "\n" if line else ""
            left = sorted(f for f in os.listdir(work) if f.startswith(".fv-"))
            written = os.path.exists(out) and os.path.getsize(out) == len(code)
            expect(f"flash.py: {name}", (rc, stdout, stderr) == (status, "", want) and not left and
                   written == (status == 0), f"exit {rc}, {(stdout + stderr).strip() or 'no message'}"
                   f"{', left ' + ' '.join(left) if left else ''}{', written' if written and status else ''}")
    finally:
        shutil.rmtree(work)
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
