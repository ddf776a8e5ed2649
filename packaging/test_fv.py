#!/usr/bin/env python3
"""Tests of fv.py: the FFS file and volume it writes from the real INF and
images, byte by byte against the published layouts; the same output read by
UEFIExtract (package uefitool-cli) as an independent reader; bad input that
must be refused with nothing written; damaged volumes that its own reader
must refuse.

  test_fv.py PACKAGING_DIR FIRMWARE_BUILD_DIR
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fv  # noqa: E402

# Literals from the published definitions.
FILE_GUID = "8BC0C05A-B86D-4C75-89FA-1B7C36CBE7CD"
FILE_GUID_BYTES = bytes.fromhex("5ac0c08b" "6db8" "754c" "89fa1b7c36cbe7cd")
FFS2_GUID_BYTES = bytes.fromhex("78e58c8c" "3d8a" "1c4f" "9935896185c32dd3")
# PUSH <PCD protocol 11B34006-D85B-4D0A-A290-D5A571310EF7> END
PCD_DEPEX = bytes.fromhex("02" "0640b311" "5bd8" "0a4d" "a290d5a571310ef7" "08")
VOLUME_NAME = "0F4A1C2E-5B6D-4E7F-8091-A2B3C4D5E6F7"
VOLUME_NAME_BYTES = bytes.fromhex("2e1c4a0f" "6d5b" "7f4e" "8091a2b3c4d5e6f7")
OTHER_GUID = "5D1E7A3C-2B4F-4C6D-8E9F-0A1B2C3D4E5F"
TOP_FILE_NOTE = "not a single Volume Top File"   # UEFIExtract says it of every volume but a boot one

failures = []
passed = 0


def expect(name, ok, detail=""):
    global passed
    print(f"{'PASS' if ok else 'FAIL'} {name}{': ' + detail if detail else ''}")
    if ok:
        passed += 1
    else:
        failures.append(name)


def run(*args):
    r = subprocess.run([sys.executable, os.path.join(HERE, "fv.py"), *args], capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def u24(data, at):
    return int.from_bytes(data[at:at + 3], "little")


def uefiextract(path):
    """(its complaints, the rows of its report) for a volume file."""
    r = subprocess.run(["UEFIExtract", path, "report"], capture_output=True, text=True)
    complaints = [line for line in (r.stdout + r.stderr).splitlines() if line.strip() and TOP_FILE_NOTE not in line]
    rows = []
    report = path + ".report.txt"
    if os.path.exists(report):
        for line in open(report).read().splitlines()[1:]:
            rows.append([c.strip() for c in line.split("|")])
        os.unlink(report)
    return complaints, rows


def check_ffs(ffs, image):
    """The DRIVER file of HstiDxe.inf, field by field."""
    header = ffs[:24]
    counted = bytearray(header)
    counted[17] = counted[23] = 0
    size = u24(ffs, 20)
    problems = []
    if header[:16] != FILE_GUID_BYTES:
        problems.append(f"name {header[:16].hex()}")
    if header[18] != 0x07 or header[19] != 0:
        problems.append(f"type {header[18]:#x} attributes {header[19]:#x}, not DRIVER (7) without attributes")
    if size != len(ffs):
        problems.append(f"size field {size:#x}, file {len(ffs):#x}")
    if sum(counted) % 256 != 0:
        problems.append("header checksum does not sum to 0")
    if header[17] != 0xAA or header[23] != 0xF8:
        problems.append(f"file checksum {header[17]:#x} State {header[23]:#x}, not 0xaa and 0xf8")
    # DXE_DEPEX at 24, PE32 at the next 4-byte boundary, then USER_INTERFACE.
    at, want = 24, [(0x13, PCD_DEPEX), (0x10, image), (0x15, "HstiDxe\0".encode("utf-16-le"))]
    for kind, body in want:
        at = (at + 3) // 4 * 4
        if ffs[at + 3] != kind or u24(ffs, at) != 4 + len(body) or ffs[at + 4:at + 4 + len(body)] != body:
            problems.append(f"section at {at:#x} is type {ffs[at + 3]:#x} of {u24(ffs, at):#x} bytes, not "
                            f"{kind:#x} with the expected {len(body)} bytes")
            break
        at += 4 + len(body)
    if at != len(ffs):
        problems.append(f"{len(ffs) - at} bytes after the UI section")
    return problems


def check_volume(vol, ffs):
    """The volume of one file with a name, field by field."""
    problems = []
    zero, fs, length, sig, attributes, hlen, _, ext, reserved, rev = struct.unpack_from("<16s16sQ4sIHHHBB", vol)
    if zero != b"\0" * 16 or fs != FFS2_GUID_BYTES or sig != b"_FVH" or rev != 2 or reserved != 0:
        problems.append("zero vector, FFS2 GUID, _FVH or revision 2 wrong")
    if length != len(vol) or length % 4096:
        problems.append(f"FvLength {length:#x} for {len(vol):#x} bytes")
    if not attributes & 0x800 or (attributes >> 16) & 0x1F < 3:
        problems.append(f"attributes {attributes:#x}: erase polarity 1 and at least 8-byte alignment expected")
    if hlen != 72 or sum(struct.unpack("<36H", vol[:72])) % 65536 != 0:
        problems.append(f"HeaderLength {hlen} or its 16-bit sum wrong")
    if struct.unpack_from("<4I", vol, 56) != (length // 4096, 4096, 0, 0):
        problems.append(f"block map {struct.unpack_from('<4I', vol, 56)}")
    pad = vol[0x48:0x48 + 24]
    if ext != 0x60 or pad[18] != 0xF0 or u24(pad, 20) != 24 + 20 or vol[0x60:0x70] != VOLUME_NAME_BYTES or \
            struct.unpack_from("<I", vol, 0x70)[0] != 20:
        problems.append("the extension header is not a 20-byte FvName in a pad file at 0x48")
    if vol[0x78:0x78 + len(ffs)] != ffs:
        problems.append("the file is not at 0x78")
    if set(vol[0x74:0x78]) != {0xFF} or set(vol[0x78 + len(ffs):]) != {0xFF}:
        problems.append("gaps and free space are not 0xFF")
    return problems


def main(argv):
    pkg, build = argv[1], argv[2]
    if shutil.which("UEFIExtract") is None:
        expect("UEFIExtract present", False, "UEFIExtract is missing (Debian package uefitool-cli; "
               "scripts/install-deps.sh installs it)")
    work = tempfile.mkdtemp(prefix="test_fv.")
    try:
        for name in ("hsti.efi", "hsti.depex"):
            shutil.copy(os.path.join(build, name), work)
        inf_text = open(os.path.join(pkg, "HstiDxe.inf")).read()
        inf = os.path.join(work, "HstiDxe.inf")
        open(inf, "w").write(inf_text)
        image = open(os.path.join(work, "hsti.efi"), "rb").read()

        # The file and a volume of it, byte by byte.
        ffs_path, vol_path = os.path.join(work, "hsti.ffs"), os.path.join(work, "hsti.fv")
        rc, out = run("ffs", inf, ffs_path)
        expect("ffs from the INF", rc == 0, out.strip())
        ffs = open(ffs_path, "rb").read() if rc == 0 else b"\0" * 64
        problems = check_ffs(ffs, image)
        expect("ffs layout: DRIVER file, checksums, DXE_DEPEX, PE32, UI", not problems, "; ".join(problems))
        rc, out = run("volume", vol_path, "--name", VOLUME_NAME, ffs_path)
        expect("volume of the file", rc == 0, out.strip())
        vol = open(vol_path, "rb").read() if rc == 0 else b"\0" * 128
        problems = check_volume(vol, ffs)
        expect("volume layout: header, block map, name, file at 0x78, free space", not problems, "; ".join(problems))
        rc, out = run("read", vol_path)
        expect("own reader lists it", rc == 0 and "DXE_DEPEX" in out and "11B34006-D85B-4D0A-A290-D5A571310EF7" in out
               and '"HstiDxe"' in out, out.strip().splitlines()[-1] if out.strip() else "no output")

        # Two drivers (the second from an INF with another GUID and name),
        # read by UEFIExtract.
        other_inf = os.path.join(work, "Other.inf")
        open(other_inf, "w").write(inf_text.replace(FILE_GUID, OTHER_GUID).replace("= HstiDxe", "= OtherDxe"))
        two = os.path.join(work, "two.fv")
        rc1, out1 = run("ffs", other_inf, os.path.join(work, "other.ffs"))
        rc2, out2 = run("volume", two, "--name", VOLUME_NAME, ffs_path, os.path.join(work, "other.ffs"))
        expect("volume of two files", rc1 == 0 and rc2 == 0, (out1 + out2).strip())
        for path, files in ((vol_path, [(FILE_GUID, "HstiDxe")]),
                            (two, [(FILE_GUID, "HstiDxe"), (OTHER_GUID, "OtherDxe")])):
            complaints, rows = uefiextract(path)
            got = [(r[0], r[1], " | ".join(c.lstrip("- ") for c in r[5:])) for r in rows if len(r) >= 6]
            want = [("Image", "UEFI", "UEFI image"), ("Volume", "FFSv2", VOLUME_NAME)]
            for guid, ui in files:
                want += [("File", "DXE driver", f"{guid} | {ui}"), ("Section", "DXE dependency", "DXE dependency section"),
                         ("Section", "PE32 image", "PE32 image section"), ("Section", "UI", "UI section")]
            want.append(("Free space", "", "Volume free space"))
            expect(f"UEFIExtract reads {os.path.basename(path)}", not complaints and got == want,
                   "; ".join(complaints) or f"report {got}")

        # Bad input: refused with a message, nothing written, an existing
        # output left alone.
        def inf_with(old, new):
            def setup():
                open(inf, "w").write(inf_text.replace(old, new))
            return setup

        def depex_bytes(data):
            def setup():
                open(inf, "w").write(inf_text)
                open(os.path.join(work, "hsti.depex"), "wb").write(data)
            return setup

        def image_patched(offset_in_pe, value, width=2):
            def setup():
                open(inf, "w").write(inf_text)
                shutil.copy(os.path.join(build, "hsti.depex"), work)
                data = bytearray(image)
                pe = struct.unpack_from("<I", data, 0x3C)[0]
                data[pe + offset_in_pe:pe + offset_in_pe + width] = value.to_bytes(width, "little")
                open(os.path.join(work, "hsti.efi"), "wb").write(data)
            return setup

        def restore():
            open(inf, "w").write(inf_text)
            shutil.copy(os.path.join(build, "hsti.depex"), work)
            shutil.copy(os.path.join(build, "hsti.efi"), work)

        target = os.path.join(work, "out.bin")
        ffs_cmd = ("ffs", inf, target)
        cases = [
            ("no FILE_GUID", inf_with(f"FILE_GUID      = {FILE_GUID}", ""), ffs_cmd, "no FILE_GUID"),
            ("FILE_GUID one digit short", inf_with(FILE_GUID, FILE_GUID[:-1]), ffs_cmd, "is not a GUID"),
            ("FILE_GUID not hex", inf_with(FILE_GUID, FILE_GUID[:-1] + "Z"), ffs_cmd, "is not a GUID"),
            ("no BASE_NAME", inf_with("BASE_NAME      = HstiDxe", ""), ffs_cmd, "no BASE_NAME"),
            ("not a DXE driver", inf_with("= DXE_DRIVER", "= UEFI_DRIVER"), ffs_cmd, "needs DXE_DRIVER"),
            ("no DXE_DEPEX binary", inf_with("DXE_DEPEX|hsti.depex|*", ""), ffs_cmd, "lists no DXE_DEPEX"),
            ("DXE_DEPEX file missing", inf_with("DXE_DEPEX|hsti.depex", "DXE_DEPEX|gone.depex"), ffs_cmd,
             "gone.depex: No such file"),
            ("DEPEX without END", depex_bytes(PCD_DEPEX[:-1]), ffs_cmd, "has no END"),
            ("DEPEX AND of one value", depex_bytes(PCD_DEPEX[:-1] + b"\x03\x08"), ffs_cmd, "fewer than two"),
            ("DEPEX with bytes after END", depex_bytes(PCD_DEPEX + b"\x08"), ffs_cmd, "follow the DEPEX's END"),
            ("image is PE32, not PE32+", image_patched(24, 0x10B), ffs_cmd, "not PE32+"),
            ("image for IA-32", image_patched(4, 0x14C), ffs_cmd, "not x86-64"),
            ("image is an application", image_patched(24 + 68, 10), ffs_cmd, "subsystem 10"),
            ("image has no PE signature", image_patched(0, 0x4550 << 8, 4), ffs_cmd, "no PE signature"),
            ("file too large for the volume", restore, ("volume", target, "--size", "0x1000", ffs_path),
             "more than the volume's"),
            ("volume size not whole blocks", restore, ("volume", target, "--size", "0x1800", ffs_path),
             "whole number of 4096-byte blocks"),
            ("volume of an image, not an FFS file", restore, ("volume", target, os.path.join(work, "hsti.efi")),
             "FFS file 1"),
            ("the same file twice", restore, ("volume", target, ffs_path, ffs_path), "two files named"),
            ("volume name not a GUID", restore, ("volume", target, "--name", "volume-1", ffs_path), "is not a GUID"),
        ]
        for name, setup, command, word in cases:
            setup()
            if os.path.exists(target):
                os.unlink(target)
            rc, out = run(*command)
            left = sorted(f for f in os.listdir(work) if f.startswith(".fv-") or f == "out.bin")
            expect(f"refused: {name}", rc == 1 and word in out and not left,
                   f"exit {rc}, {out.strip() or 'no message'}{', left ' + ' '.join(left) if left else ''}")
        restore()
        open(target, "wb").write(b"kept")
        inf_with(FILE_GUID, "not-a-guid")()
        rc, out = run(*ffs_cmd)
        expect("refused: an existing output stays as it was", rc == 1 and open(target, "rb").read() == b"kept", out)
        restore()

        # Damaged copies of the two-file volume: its own reader refuses each;
        # UEFIExtract flags the checksum faults as well.
        good = open(two, "rb").read()
        first = 0x78
        second = first + (u24(good, first + 20) + 7) // 8 * 8

        def damaged(*edits):
            data = bytearray(good)
            for at, value in edits:
                data[at] = value
            return bytes(data)

        length = len(good)
        cases = [
            ("volume header checksum", damaged((50, good[50] ^ 1)), "header checksum is wrong", True),
            ("signature", damaged((40, ord("X"))), "no _FVH signature", False),
            ("FvLength past the end", damaged((33, good[33] + 1)), "does not fit", False),
            ("block map short of FvLength", damaged((56, good[56] - 1), (50, (good[50] + 1) & 0xFF),
                                                     (51, good[51] + (good[50] == 0xFF))), "block map covers", False),
            ("file header checksum", damaged((second + 16, good[second + 16] ^ 1)), "header checksum is wrong", True),
            ("file checksum", damaged((second + 17, 0x55)), "not 0xaa", True),
            ("file State", damaged((second + 23, 0xFC)), "State", False),
            ("section past the file end", damaged((second + 24, 0xFF), (second + 25, 0xFF)), "outside its file",
             False),
            ("DEPEX section without END", damaged((second + 24 + 21, 0x03)), "DXE_DEPEX section", False),
            ("data in the free space", damaged((length - 1, 0x00)), "free space", False),
        ]
        for name, data, word, flagged in cases:
            path = os.path.join(work, "damaged.fv")
            open(path, "wb").write(data)
            rc, out = run("read", path)
            mine = rc == 1 and word in out
            complaints, _ = uefiextract(path)
            theirs = not flagged or any("invalid" in c for c in complaints)
            expect(f"damaged volume: {name}", mine and theirs,
                   f"own reader: {out.strip()}" + (f"; UEFIExtract: {'; '.join(complaints) or 'nothing'}" if flagged else ""))

        # The dependency expressions the reader takes and refuses.
        guid = PCD_DEPEX[1:17]
        depexes = [
            (b"\x06\x08", "TRUE"),
            (b"\x09\x02" + guid + b"\x08", "SOR 11B34006-D85B-4D0A-A290-D5A571310EF7"),
            (b"\x00" + guid + b"\x08", "BEFORE 11B34006-D85B-4D0A-A290-D5A571310EF7"),
            (b"\x02" + guid + b"\x06\x04\x05\x08", "NOT (11B34006-D85B-4D0A-A290-D5A571310EF7 OR TRUE)"),
            (b"\x02" + guid + b"\x09\x08", None),
            (b"\x00" + guid + b"\x06\x03\x08", None),
            (b"\x05\x08", None),
            (b"\x06\x06\x08", None),
            (b"\x0A\x08", None),
        ]
        for data, text in depexes:
            try:
                got = fv.depex_text(data)
            except fv.FormatError as e:
                got = None
                detail = str(e)
            else:
                detail = got
            expect(f"DEPEX {data.hex()}: {'reads as ' + text if text else 'refused'}", got == text, detail)
        rc, _ = run("depex", target, "11B34006-D85B-4D0A-A290-D5A571310EF7", VOLUME_NAME)
        expect("depex of two GUIDs is PUSH PUSH AND END",
               rc == 0 and open(target, "rb").read() == PCD_DEPEX[:-1] + b"\x02" + VOLUME_NAME_BYTES + b"\x03\x08")
    finally:
        shutil.rmtree(work)

    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
