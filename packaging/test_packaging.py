#!/usr/bin/env python3
"""Tests of packaging.py on the real files and on copies with one fault each,
through its check and as a program (whole standard error and exit status).

  test_packaging.py DIR UEFI_H IMAGE DEPEX
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import packaging  # noqa: E402
from test_fv import pe_fixture  # noqa: E402  (the small PE32+ image with its offsets written out)

# The PCD protocol's GUID 11B34006-D85B-4D0A-A290-D5A571310EF7 in its byte
# layout, between PUSH (0x02) and END (0x08).
PCD_DEPEX = bytes.fromhex("02" "0640b311" "5bd8" "0a4d" "a290d5a571310ef7" "08")


def main(argv):
    directory, header_path, image_path, depex_path = argv[1:5]
    inf = open(os.path.join(directory, "HstiDxe.inf")).read()
    fdf = open(os.path.join(directory, "HstiDxe.fdf")).read()
    header = open(header_path).read()
    image = open(image_path, "rb").read()
    depex = open(depex_path, "rb").read()
    failures = []

    def expect(name, ok, detail=""):
        print(f"{'PASS' if ok else 'FAIL'} {name}{': ' + detail if detail else ''}")
        if not ok:
            failures.append(name)

    problems = packaging.check(inf, fdf, header, "hsti.efi", image, depex)
    expect("real files agree", not problems, "; ".join(problems))
    expect("built DEPEX is PUSH <PCD protocol> END", depex == PCD_DEPEX, depex.hex())

    def subsystem(data, value):
        data = bytearray(data)
        pe = int.from_bytes(data[0x3C:0x40], "little")
        data[pe + 24 + 68:pe + 24 + 70] = value.to_bytes(2, "little")
        return bytes(data)

    other_guid = "0F4A1C2E-5B6D-4E7F-8091-A2B3C4D5E6F7"
    file_guid = packaging.defines(inf)["FILE_GUID"]
    # (what is wrong, inf, fdf, header, image, the problems found)
    cases = [
        ("FDF FILE GUID differs", inf, fdf.replace(file_guid, other_guid), header, image,
         ["the FDF's FILE DRIVER GUID is 0F4A1C2E-5B6D-4E7F-8091-A2B3C4D5E6F7, the INF's is "
          "8BC0C05A-B86D-4C75-89FA-1B7C36CBE7CD"]),
        ("INF names another binary", inf.replace("PE32|hsti.efi", "PE32|Hsti.efi"), fdf, header, image,
         ["INF PE32 binary is Hsti.efi, the production image is hsti.efi"]),
        ("DEPEX names the SMM Communication protocol",
         inf.replace("  gPcdProtocolGuid", "  gEfiSmmCommunicationProtocolGuid"), fdf, header, image,
         ["[Depex] names gEfiSmmCommunicationProtocolGuid, which is not a GUID of the code"]),
        ("DEPEX with OR", inf.replace("  gPcdProtocolGuid", "  gPcdProtocolGuid OR gPcdProtocolGuid"), fdf, header,
         image, ["[Depex] must be C names joined by AND, got: gPcdProtocolGuid OR gPcdProtocolGuid"]),
        ("DEPEX as an expression, not a comment", inf.replace("#  gPcdProtocolGuid", "  gPcdProtocolGuid"), fdf,
         header, image, ["[Depex] holds 'gPcdProtocolGuid' outside a comment; a binary module's expression is a "
                         "comment, its DXE_DEPEX file is what the build uses"]),
        ("code's PCD GUID differs", inf, fdf, header.replace("0x11B34006", "0x11B34007"), image,
         ["the built DEPEX is 020640b3115bd80a4da290d5a571310ef708, the INF's [Depex] gives "
          "020740b3115bd80a4da290d5a571310ef708",
          "the INF does not state gPcdProtocolGuid = 11B34007-D85B-4D0A-A290-D5A571310EF7"]),
        ("code's PCD GUID with a number too wide", inf, fdf, header.replace("0x11B34006", "0x11B340060"), image,
         ["kPcdProtocolGuid: a number too wide for its field of the GUID"]),
        ("not a DXE driver", inf.replace("= DXE_DRIVER", "= UEFI_DRIVER"), fdf, header, image,
         ["INF MODULE_TYPE is UEFI_DRIVER, not DXE_DRIVER"]),
        ("rule missing", inf, fdf.replace("DXE_DRIVER.HSTI_BINARY]", "DXE_DRIVER.BINARY]"), header, image,
         ["the FDF has no rule [Rule.Common.DXE_DRIVER.HSTI_BINARY]"]),
        ("FDF PE32 section names another file", inf, fdf.replace("HstiDxe/hsti.efi", "HstiDxe/other.efi"), header,
         image, ["the FDF's SECTION PE32 is HstiPkg/HstiDxe/other.efi, not .../hsti.efi"]),
        ("image is an application", inf, fdf, header, subsystem(image, 10),
         ["the image hsti.efi: subsystem 10 (application), MODULE_TYPE DXE_DRIVER needs 11 (boot-service driver)"]),
    ]
    for name, i, f, h, img, want in cases:
        found = packaging.check(i, f, h, "hsti.efi", img, depex)
        expect(f"refused: {name}", found == want, "; ".join(found) or "no problem reported")

    # The image as fv.py takes it (the same rule, pe_rules.py), and INF
    # lines that say one thing twice: each the one problem found.
    fixture = pe_fixture()
    exact = [
        ("image cut inside its last section", inf, fixture[:0x500],
         "the image hsti.efi: section .data (0x200 bytes at 0x400) runs past the end of the file (0x500 bytes)"),
        ("image cut inside its headers", inf, fixture[:0x1A0],
         "the image hsti.efi: its headers (SizeOfHeaders 0x200) run past the end of the file (0x1a0 bytes)"),
        ("runtime driver under MODULE_TYPE DXE_DRIVER", inf, pe_fixture(subsystem=12),
         "the image hsti.efi: subsystem 12 (runtime driver), MODULE_TYPE DXE_DRIVER needs 11 (boot-service driver)"),
        ("image for IA-32", inf, pe_fixture(machine=0x14C), "the image hsti.efi: for machine 0x14c, not x86-64 (0x8664)"),
        ("FILE_GUID stated twice", inf.replace("  MODULE_TYPE", f"  FILE_GUID      = {other_guid}\n  MODULE_TYPE"),
         fixture, "INF [Defines] states FILE_GUID 2 times: ambiguous, give it once"),
        ("MODULE_TYPE stated twice", inf.replace("  MODULE_TYPE", "  MODULE_TYPE    = UEFI_DRIVER\n  MODULE_TYPE"),
         fixture, "INF [Defines] states MODULE_TYPE 2 times: ambiguous, give it once"),
        ("PE32 listed twice", inf.replace("  DXE_DEPEX|", "  PE32|hsti.efi|*\n  DXE_DEPEX|"), fixture,
         "INF [Binaries.X64] lists PE32 more than once (hsti.efi and hsti.efi): ambiguous, give one"),
    ]
    for name, i, img, line in exact:
        found = packaging.check(i, fdf, header, "hsti.efi", img, depex)
        expect(f"refused: {name}", found == [line], "; ".join(found) or "no problem reported")

    # As a program: one line on standard error for what cannot be read,
    # exit 1; a usage error is one line, exit 2.
    work = tempfile.mkdtemp(prefix="test_packaging.")
    try:
        w = work + "/"
        for name, text in (("HstiDxe.inf", inf), ("HstiDxe.fdf", fdf), ("uefi.h", header)):
            open(w + name, "w").write(text)
        open(w + "hsti.efi", "wb").write(image)
        open(w + "hsti.depex", "wb").write(depex)
        open(w + "Latin1.inf", "wb").write(inf.encode().replace(b"## @file\n", b"## @file\n# Caf\xe9 build\n", 1))
        check_args = [w + "HstiDxe.fdf", w + "uefi.h", w + "hsti.efi", w + "hsti.depex"]
        usage = "(packaging.py --help shows the usage)"
        runs = [
            ("the real files agree", ["check", w + "HstiDxe.inf"] + check_args, 0,
             "packaging.py: INF, FDF, code, image and DEPEX agree\n", ""),
            ("Latin-1 comment in the INF", ["check", w + "Latin1.inf"] + check_args, 1, "",
             "packaging.py: $W/Latin1.inf: line 2 is not UTF-8 text (byte 0xe9 at column 6)\n"),
            ("a binary file as the INF", ["check", w + "hsti.efi"] + check_args, 1, "",
             "packaging.py: $W/hsti.efi: line 1 holds a NUL byte: not a text file\n"),
            ("INF missing", ["depex", w + "gone.inf", w + "uefi.h", w + "out.depex"], 1, "",
             "packaging.py: $W/gone.inf: No such file or directory\n"),
            ("DEPEX output folder missing", ["depex", w + "HstiDxe.inf", w + "uefi.h", w + "gone/out.depex"], 1, "",
             "packaging.py: $W/gone/out.depex: cannot write: No such file or directory\n"),
            ("no command", [], 2, "", f"packaging.py: give depex or check {usage}\n"),
            ("unknown command", ["agree"], 2, "", f"packaging.py: unknown command 'agree': give depex or check {usage}\n"),
            ("check short of DEPEX", ["check", w + "HstiDxe.inf"] + check_args[:-1], 2, "",
             f"packaging.py: check takes INF FDF UEFI_H IMAGE DEPEX {usage}\n"),
        ]
        for name, args, status, out, err in runs:
            r = subprocess.run([sys.executable, os.path.join(HERE, "packaging.py"), *args], capture_output=True,
                               text=True)
            got = (r.returncode, r.stdout, r.stderr)
            expect(f"packaging.py: {name}", got == (status, out, err.replace("$W/", w)), repr(got))
    finally:
        shutil.rmtree(work)

    print(f"{len(cases) + len(exact) + len(runs) + 2 - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
