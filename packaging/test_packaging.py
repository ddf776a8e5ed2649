#!/usr/bin/env python3
"""Tests of packaging.py on the real files and on copies with one fault each.

  test_packaging.py DIR UEFI_H IMAGE DEPEX
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import packaging  # noqa: E402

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
    # (what is wrong, inf, fdf, header, image, a word of the expected problem)
    cases = [
        ("FDF FILE GUID differs", inf, fdf.replace(file_guid, other_guid), header, image, "FILE DRIVER GUID"),
        ("INF names another binary", inf.replace("PE32|hsti.efi", "PE32|Hsti.efi"), fdf, header, image, "PE32 binary"),
        ("DEPEX names the SMM Communication protocol",
         inf.replace("  gPcdProtocolGuid", "  gEfiSmmCommunicationProtocolGuid"), fdf, header, image,
         "not a GUID of the code"),
        ("DEPEX with OR", inf.replace("  gPcdProtocolGuid", "  gPcdProtocolGuid OR gPcdProtocolGuid"), fdf, header,
         image, "joined by AND"),
        ("DEPEX as an expression, not a comment", inf.replace("#  gPcdProtocolGuid", "  gPcdProtocolGuid"), fdf,
         header, image, "outside a comment"),
        ("code's PCD GUID differs", inf, fdf, header.replace("0x11B34006", "0x11B34007"), image, "does not state"),
        ("not a DXE driver", inf.replace("= DXE_DRIVER", "= UEFI_DRIVER"), fdf, header, image, "MODULE_TYPE"),
        ("rule missing", inf, fdf.replace("DXE_DRIVER.HSTI_BINARY]", "DXE_DRIVER.BINARY]"), header, image, "no rule"),
        ("FDF PE32 section names another file", inf, fdf.replace("HstiDxe/hsti.efi", "HstiDxe/other.efi"), header,
         image, "SECTION PE32"),
        ("image is an application", inf, fdf, header, subsystem(image, 10), "subsystem 10"),
    ]
    for name, i, f, h, img, word in cases:
        found = packaging.check(i, f, h, "hsti.efi", img, depex)
        expect(f"refused: {name}", any(word in p for p in found), "; ".join(found) or "no problem reported")

    print(f"{len(cases) + 2 - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
