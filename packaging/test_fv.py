#!/usr/bin/env python3
"""Tests of fv.py: the FFS file and volume it writes from the real INF and
images, byte by byte against the published layouts; the same output read by
UEFIExtract (package uefitool-cli) as an independent reader; bad input that
must be refused with its one line and nothing written; damaged volumes that
its own reader must refuse. The damaged inputs start from a small PE32+
fixture (PE_FIXTURE below) whose offsets are written out, so each case
states its whole refusal line.

  test_fv.py PACKAGING_DIR FIRMWARE_BUILD_DIR
"""

import os
import re
import resource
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
OTHER_GUID_BYTES = bytes.fromhex("3c7a1e5d" "4f2b" "6d4c" "8e9f0a1b2c3d4e5f")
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


def run(*args, file_limit=None):
    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))
    r = subprocess.run([sys.executable, os.path.join(HERE, "fv.py"), *args], capture_output=True, text=True,
                       preexec_fn=limit if file_limit else None)
    return r.returncode, r.stdout + r.stderr


def pe_fixture(machine=0x8664, magic=0x20B, subsystem=11):
    """A PE32+ image of 0x600 bytes: the PE signature at 0x40, the 240-byte
    optional header at 0x58 (SizeOfHeaders 0x200), two section headers at
    0x148, .text with 0x200 bytes at 0x200 and .data with 0x200 at 0x400."""
    data = bytearray(0x600)
    data[0:2] = b"MZ"
    struct.pack_into("<I", data, 0x3C, 0x40)
    struct.pack_into("<4sHHIIIHH", data, 0x40, b"PE\0\0", machine, 2, 0, 0, 0, 240, 0x22)
    struct.pack_into("<H", data, 0x58, magic)
    struct.pack_into("<I", data, 0x58 + 16, 0x1000)        # AddressOfEntryPoint
    struct.pack_into("<II", data, 0x58 + 32, 0x1000, 0x200)  # SectionAlignment, FileAlignment
    struct.pack_into("<II", data, 0x58 + 56, 0x3000, 0x200)  # SizeOfImage, SizeOfHeaders
    struct.pack_into("<HH", data, 0x58 + 68, subsystem, 0x40)
    struct.pack_into("<I", data, 0x58 + 108, 16)           # NumberOfRvaAndSizes
    struct.pack_into("<8sIIII12xI", data, 0x148, b".text", 0x200, 0x1000, 0x200, 0x200, 0x60000020)
    struct.pack_into("<8sIIII12xI", data, 0x170, b".data", 0x200, 0x2000, 0x200, 0x400, 0xC0000040)
    data[0x200:0x600] = bytes(range(256)) * 4
    return bytes(data)


PE_FIXTURE = pe_fixture()


def ffs_file(name_bytes, kind, body):
    """An FFS file without attributes: State 0x07 under erase polarity 1,
    data checksum 0xAA."""
    header = bytearray(name_bytes + b"\0\0" + bytes([kind, 0]) + (24 + len(body)).to_bytes(3, "little") + b"\0")
    header[16] = -sum(header) & 0xFF
    header[17], header[23] = 0xAA, 0xF8
    return bytes(header) + bytes(body)


def ffs_driver(name_bytes, *sections):
    """A DRIVER file (type 7) of the given sections (type, body), each
    4-byte aligned."""
    body = bytearray()
    for kind, data in sections:
        body += b"\0" * (-len(body) % 4) + (4 + len(data)).to_bytes(3, "little") + bytes([kind]) + data
    return ffs_file(name_bytes, 0x07, body)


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
        real_image_tests(pkg, build, work)
        refusal_tests(pkg, build, work)
        damaged_volume_tests(pkg, work)
        depex_tests(work)
    finally:
        shutil.rmtree(work)

    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


def real_image_tests(pkg, build, work):
    """The file and volumes of the real INF and image, byte by byte and as
    UEFIExtract reads them."""
    for name in ("hsti.efi", "hsti.depex"):
        shutil.copy(os.path.join(build, name), work)
    inf_text = open(os.path.join(pkg, "HstiDxe.inf")).read()
    inf = os.path.join(work, "HstiDxe.inf")
    open(inf, "w").write(inf_text)
    image = open(os.path.join(work, "hsti.efi"), "rb").read()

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

    # The real image cut to 1000 and 7000 bytes, its headers intact: the
    # section data runs past the end.
    for size in (1000, 7000):
        cut = os.path.join(work, f"cut{size}.efi")
        open(cut, "wb").write(image[:size])
        target = os.path.join(work, "out.bin")
        rc, out = run("ffs", inf, target, "--pe32", cut)
        expect(f"refused: the real image cut to {size} bytes",
               rc == 1 and re.fullmatch(rf"fv\.py: {re.escape(cut)}: section \.\w+ \(0x[0-9a-f]+ bytes at "
                                        rf"0x[0-9a-f]+\) runs past the end of the file \({size:#x} bytes\)\n", out)
               and not os.path.exists(target), f"exit {rc}, {out.strip()}")


def refusal_tests(pkg, build, work):
    """Each case: the files of a fresh work folder (HstiDxe.inf, the build's
    hsti.depex, hsti.efi = PE_FIXTURE) changed as the case says, one fv.py
    command, its exit status and its whole standard error ($W is the
    folder). Nothing may be written, and no temporary file left."""
    inf_text = open(os.path.join(pkg, "HstiDxe.inf")).read()
    depex = open(os.path.join(build, "hsti.depex"), "rb").read()
    w = work + "/"
    inf, target = w + "HstiDxe.inf", w + "out.bin"
    ffs_cmd = ("ffs", inf, target)

    def inf_with(old, new):
        assert old in inf_text, old
        return {"HstiDxe.inf": inf_text.replace(old, new, 1)}

    def image(data):
        return {"hsti.efi": data}

    def patched(offset, fmt, value):
        data = bytearray(PE_FIXTURE)
        struct.pack_into(fmt, data, offset, value)
        return bytes(data)

    latin1 = inf_text.encode().replace(b"## @file\n", b"## @file\n# Caf\xe9 build\n", 1)
    raw = {"raw.ffs": ffs_file(OTHER_GUID_BYTES, 0x01, b"\0" * 0x1000)}
    cut_ffs = ffs_driver(FILE_GUID_BYTES, (0x13, PCD_DEPEX), (0x10, PE_FIXTURE[:0x500]))
    guid_usage = "is not a GUID of the form 8-4-4-4-12 hex digits (fv.py --help shows the usage)"
    usage = "(fv.py --help shows the usage)"
    cases = [
        # The INF.
        ("no FILE_GUID", inf_with(f"FILE_GUID      = {FILE_GUID}\n", ""), ffs_cmd, 1,
         "fv.py: $W/HstiDxe.inf: [Defines] has no FILE_GUID"),
        ("FILE_GUID one digit short", inf_with(FILE_GUID, FILE_GUID[:-1]), ffs_cmd, 1,
         "fv.py: $W/HstiDxe.inf: FILE_GUID '8BC0C05A-B86D-4C75-89FA-1B7C36CBE7C' is not a GUID of the form "
         "8-4-4-4-12 hex digits"),
        ("FILE_GUID not hex", inf_with(FILE_GUID, FILE_GUID[:-1] + "Z"), ffs_cmd, 1,
         "fv.py: $W/HstiDxe.inf: FILE_GUID '8BC0C05A-B86D-4C75-89FA-1B7C36CBE7CZ' is not a GUID of the form "
         "8-4-4-4-12 hex digits"),
        ("FILE_GUID stated twice", inf_with("  MODULE_TYPE", f"  FILE_GUID      = {OTHER_GUID}\n  MODULE_TYPE"),
         ffs_cmd, 1, "fv.py: $W/HstiDxe.inf: [Defines] states FILE_GUID 2 times: ambiguous, give it once"),
        ("BASE_NAME stated twice", inf_with("  MODULE_TYPE", "  BASE_NAME      = OtherDxe\n  MODULE_TYPE"),
         ffs_cmd, 1, "fv.py: $W/HstiDxe.inf: [Defines] states BASE_NAME 2 times: ambiguous, give it once"),
        ("no BASE_NAME", inf_with("  BASE_NAME      = HstiDxe\n", ""), ffs_cmd, 1,
         "fv.py: $W/HstiDxe.inf: [Defines] has no BASE_NAME"),
        ("not a DXE driver", inf_with("= DXE_DRIVER", "= UEFI_DRIVER"), ffs_cmd, 1,
         "fv.py: $W/HstiDxe.inf: MODULE_TYPE is UEFI_DRIVER, a DRIVER file needs DXE_DRIVER"),
        ("PE32 listed twice", inf_with("  DXE_DEPEX|", "  PE32|other.efi|*\n  DXE_DEPEX|"), ffs_cmd, 1,
         "fv.py: $W/HstiDxe.inf: [Binaries.X64] lists PE32 more than once (hsti.efi and other.efi): "
         "ambiguous, give one"),
        ("no DXE_DEPEX binary", inf_with("DXE_DEPEX|hsti.depex|*", ""), ffs_cmd, 1,
         "fv.py: $W/HstiDxe.inf: [Binaries.X64] lists no DXE_DEPEX file"),
        ("DXE_DEPEX file missing", inf_with("DXE_DEPEX|hsti.depex", "DXE_DEPEX|gone.depex"), ffs_cmd, 1,
         "fv.py: $W/gone.depex: No such file or directory"),
        ("Latin-1 comment in the INF", {"HstiDxe.inf": latin1}, ffs_cmd, 1,
         "fv.py: $W/HstiDxe.inf: line 2 is not UTF-8 text (byte 0xe9 at column 6)"),
        ("a binary file as the INF", {}, ("ffs", w + "hsti.efi", target), 1,
         "fv.py: $W/hsti.efi: line 1 holds a NUL byte: not a text file"),
        # The DEPEX.
        ("DEPEX without END", {"hsti.depex": PCD_DEPEX[:-1]}, ffs_cmd, 1,
         "fv.py: $W/hsti.depex: the DEPEX has no END"),
        ("DEPEX AND of one value", {"hsti.depex": PCD_DEPEX[:-1] + b"\x03\x08"}, ffs_cmd, 1,
         "fv.py: $W/hsti.depex: AND at 17 has fewer than two operands"),
        ("DEPEX with bytes after END", {"hsti.depex": PCD_DEPEX + b"\x08"}, ffs_cmd, 1,
         "fv.py: $W/hsti.depex: 1 bytes follow the DEPEX's END"),
        # The image: what it is.
        ("image is PE32, not PE32+", image(pe_fixture(magic=0x10B)), ffs_cmd, 1,
         "fv.py: $W/hsti.efi: not PE32+ (optional header magic 0x10b, not 0x20b)"),
        ("image for IA-32", image(pe_fixture(machine=0x14C)), ffs_cmd, 1,
         "fv.py: $W/hsti.efi: for machine 0x14c, not x86-64 (0x8664)"),
        ("image is an application", image(pe_fixture(subsystem=10)), ffs_cmd, 1,
         "fv.py: $W/hsti.efi: subsystem 10 (application), MODULE_TYPE DXE_DRIVER needs 11 (boot-service driver)"),
        ("runtime driver under MODULE_TYPE DXE_DRIVER", image(pe_fixture(subsystem=12)), ffs_cmd, 1,
         "fv.py: $W/hsti.efi: subsystem 12 (runtime driver), MODULE_TYPE DXE_DRIVER needs 11 (boot-service driver)"),
        ("image has no PE signature", image(patched(0x40, "<I", 0x00455000)), ffs_cmd, 1,
         "fv.py: $W/hsti.efi: not a PE image (no PE signature)"),
        # The image: whole in its file.
        ("image cut inside its optional header", image(PE_FIXTURE[:0x100]), ffs_cmd, 1,
         "fv.py: $W/hsti.efi: its optional header (240 bytes at 0x58) runs past the end of the file (0x100 bytes)"),
        ("image cut inside its section table", image(PE_FIXTURE[:0x150]), ffs_cmd, 1,
         "fv.py: $W/hsti.efi: its section table (2 entries at 0x148) runs past the end of the file (0x150 bytes)"),
        ("image cut inside its headers", image(PE_FIXTURE[:0x1A0]), ffs_cmd, 1,
         "fv.py: $W/hsti.efi: its headers (SizeOfHeaders 0x200) run past the end of the file (0x1a0 bytes)"),
        ("image cut inside its last section", image(PE_FIXTURE[:0x500]), ffs_cmd, 1,
         "fv.py: $W/hsti.efi: section .data (0x200 bytes at 0x400) runs past the end of the file (0x500 bytes)"),
        ("section table past SizeOfHeaders", image(patched(0x58 + 60, "<I", 0x180)), ffs_cmd, 1,
         "fv.py: $W/hsti.efi: its section table ends at 0x198, past SizeOfHeaders 0x180"),
        # Volumes.
        ("files too large for the volume", raw, ("volume", target, "--size", "0x1000", w + "raw.ffs"), 1,
         "fv.py: the files take 4192 bytes with the volume header, more than the volume's 4096"),
        ("volume size not whole blocks", {}, ("volume", target, "--size", "0x1800", w + "hsti.ffs"), 1,
         "fv.py: a volume size of 6144 bytes is not a whole number of 4096-byte blocks"),
        ("volume size of 2 TiB", {}, ("volume", target, "--size", "0x20000000000", w + "hsti.ffs"), 1,
         "fv.py: a volume size of 0x20000000000 bytes is more than the 0x4000000 this tool writes"),
        ("volume of an image, not an FFS file", {}, ("volume", target, w + "hsti.efi"), 1,
         "fv.py: FFS file 1: file 00005a4d-0000-0000-0000-000000000000 at 0x0 has size 0x0, outside the volume"),
        ("the same file twice", {}, ("volume", target, w + "hsti.ffs", w + "hsti.ffs"), 1,
         "fv.py: volume: two files named 8bc0c05a-b86d-4c75-89fa-1b7c36cbe7cd"),
        ("an input without end", {}, ("volume", target, "/dev/zero"), 1,
         "fv.py: /dev/zero: larger than 0x4000000 bytes, more than any volume of this tool"),
        ("FFS file whose image is cut", {"cut.ffs": cut_ffs}, ("volume", target, w + "cut.ffs"), 1,
         "fv.py: FFS file 1: file 8bc0c05a-b86d-4c75-89fa-1b7c36cbe7cd at 0x0: its PE32 section: section .data "
         "(0x200 bytes at 0x400) runs past the end of the file (0x500 bytes)"),
        # The output.
        ("output folder missing", {}, ("volume", w + "gone/out.bin", w + "hsti.ffs"), 1,
         "fv.py: $W/gone/out.bin: cannot write: No such file or directory"),
        ("output over the file size limit", {}, ("volume", target, w + "hsti.ffs"), 1,
         "fv.py: $W/out.bin: cannot write: File too large", {"file_limit": 1024}),
        # The command line.
        ("no command", {}, (), 2, "fv.py: give one of ffs, volume, depex, read " + usage),
        ("unknown command", {}, ("pack", inf), 2,
         "fv.py: unknown command 'pack': give one of ffs, volume, depex, read " + usage),
        ("ffs without OUT", {}, ("ffs", inf), 2, "fv.py: ffs takes INF OUT [--pe32 IMAGE] " + usage),
        ("unknown option", {}, ("ffs", inf, target, "--pe", w + "hsti.efi"), 2, "fv.py: unknown option --pe " + usage),
        ("--pe32 without a value", {}, ("ffs", inf, target, "--pe32"), 2, "fv.py: --pe32 needs a value " + usage),
        ("volume name not a GUID", {}, ("volume", target, "--name", "volume-1", w + "hsti.ffs"), 2,
         "fv.py: --name 'volume-1' " + guid_usage),
        ("volume size not a number", {}, ("volume", target, "--size", "4k", w + "hsti.ffs"), 2,
         "fv.py: --size '4k' is not a number " + usage),
        ("depex GUID not a GUID", {}, ("depex", target, "PCD"), 2, "fv.py: GUID 'PCD' " + guid_usage),
        ("read of two files", {}, ("read", w + "hsti.ffs", w + "hsti.ffs"), 2, "fv.py: read takes FILE " + usage),
    ]
    for name, files, command, status, line, *options in cases:
        for f in os.listdir(work):
            path = os.path.join(work, f)
            shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)
        open(inf, "w").write(inf_text)
        open(w + "hsti.depex", "wb").write(depex)
        open(w + "hsti.efi", "wb").write(PE_FIXTURE)
        shutil.copy(w + "hsti.efi", w + "fixture.efi")
        rc, out = run("ffs", inf, w + "hsti.ffs", "--pe32", w + "fixture.efi")
        if rc != 0:
            expect(f"refused: {name}: the fixture's FFS file", False, out)
            continue
        for f, content in files.items():
            open(w + f, "wb").write(content.encode() if isinstance(content, str) else content)
        rc, out = run(*command, **(options[0] if options else {}))
        left = sorted(f for f in os.listdir(work) if f.startswith(".fv-") or f == "out.bin")
        want = line.replace("$W/", w) + "\n"
        expect(f"refused: {name}", (rc, out) == (status, want) and not left,
               f"exit {rc}, {out.strip() or 'no message'}{', left ' + ' '.join(left) if left else ''}")

    open(target, "wb").write(b"kept")
    open(inf, "w").write(inf_text.replace(FILE_GUID, "not-a-guid"))
    rc, out = run(*ffs_cmd)
    expect("refused: an existing output stays as it was", rc == 1 and open(target, "rb").read() == b"kept", out)



def damaged_volume_tests(pkg, work):
    """Damaged copies of a volume of two DRIVER files of PE_FIXTURE (named
    VOLUME_NAME: header at 0, the name's pad file at 0x48, HstiDxe at 0x78,
    0x648 bytes: DXE_DEPEX at +0x18, PE32 at +0x30, UI at +0x634; OtherDxe
    at 0x6c0, 0x64a bytes; free space from 0xd10): fv.py read refuses each with its
    line; UEFIExtract flags the checksum faults as well."""
    w = work + "/"
    inf_text = open(os.path.join(pkg, "HstiDxe.inf")).read()
    open(w + "HstiDxe.inf", "w").write(inf_text)
    open(w + "Other.inf", "w").write(inf_text.replace(FILE_GUID, OTHER_GUID).replace("= HstiDxe", "= OtherDxe"))
    open(w + "hsti.efi", "wb").write(PE_FIXTURE)
    outs = [run("ffs", w + "HstiDxe.inf", w + "a.ffs"), run("ffs", w + "Other.inf", w + "b.ffs"),
            run("volume", w + "two.fv", "--name", VOLUME_NAME, w + "a.ffs", w + "b.ffs")]
    good = open(w + "two.fv", "rb").read() if all(rc == 0 for rc, _ in outs) else b""
    expect("the fixture's volume of two files is 4096 bytes", len(good) == 0x1000, " ".join(o for _, o in outs))
    if len(good) != 0x1000:
        return

    def damaged(*edits):
        data = bytearray(good)
        for at, value in edits:
            data[at] = value
        return bytes(data)

    checksum_plus_one = bytearray(good)
    struct.pack_into("<H", checksum_plus_one, 50, (struct.unpack_from("<H", good, 50)[0] + 1) & 0xFFFF)
    checksum_plus_one = bytes(checksum_plus_one)
    other = "volume: file 5d1e7a3c-2b4f-4c6d-8e9f-0a1b2c3d4e5f at 0x6c0"
    cut_pe = ffs_driver(FILE_GUID_BYTES, (0x13, PCD_DEPEX), (0x10, PE_FIXTURE[:0x500]))
    cases = [
        ("volume header checksum one more", checksum_plus_one, True,
         "volume: header checksum is wrong (16-bit sum 0x0001)"),
        ("signature", damaged((40, ord("X"))), False, "volume: no _FVH signature"),
        ("FvLength past the end", damaged((33, 0x11)), False,
         "volume: FvLength 0x1100 does not fit the 0x1000 bytes there"),
        ("block map short of FvLength", damaged((56, 0), (50, (good[50] + 1) & 0xFF),
                                                 (51, (good[51] + (good[50] == 0xFF)) & 0xFF)), False,
         "volume: the block map covers 0x0 bytes, FvLength is 0x1000"),
        ("file header checksum one more", damaged((0x6C0 + 16, (good[0x6C0 + 16] + 1) & 0xFF)), True,
         f"{other}: header checksum is wrong (sum 0x01, not 0)"),
        ("file checksum", damaged((0x6C0 + 17, 0x55)), True,
         f"{other}: file checksum is 0x55, not 0xaa without the checksum attribute"),
        ("file State", damaged((0x6C0 + 23, 0xFC)), False,
         f"{other}: State 0xfc is not a valid file (0x07 stored under the polarity)"),
        ("section past the file end", damaged((0x6D8, 0xFF), (0x6D9, 0xFF)), False,
         f"{other}: section at 0x6d8 has size 0xffff, outside its file"),
        ("DEPEX section without END", damaged((0x6D8 + 21, 0x03)), False,
         f"{other}: DXE_DEPEX section at 0x6d8: AND at 17 has fewer than two operands"),
        ("PE32 image of subsystem 0", damaged((0x6F0 + 4 + 0x9C, 0)), False,
         f"{other}: its PE32 section: subsystem 0, a DRIVER file needs a boot-service (11) or runtime (12) driver"),
        ("PE32 image with its section data past its section",
         damaged((0x6F0 + 4 + 0x170 + 16, 0x01), (0x6F0 + 4 + 0x170 + 17, 0x04)), False,
         f"{other}: its PE32 section: section .data (0x401 bytes at 0x400) runs past the end of the file "
         "(0x600 bytes)"),
        ("data in the free space", damaged((0xFFF, 0x00)), False, "volume: free space from 0xd10 holds data at 0xfff"),
        ("a lone FFS file whose image is cut", cut_pe, False,
         "FFS file: file 8bc0c05a-b86d-4c75-89fa-1b7c36cbe7cd at 0x0: its PE32 section: section .data (0x200 bytes "
         "at 0x400) runs past the end of the file (0x500 bytes)"),
    ]
    for name, data, flagged, line in cases:
        path = w + "damaged.fv"
        open(path, "wb").write(data)
        rc, out = run("read", path)
        mine = (rc, out) == (1, f"fv.py: {line}\n")
        complaints, _ = uefiextract(path)
        theirs = not flagged or any("invalid" in c for c in complaints)
        expect(f"damaged volume: {name}", mine and theirs,
               f"own reader: exit {rc}, {out.strip()}" +
               (f"; UEFIExtract: {'; '.join(complaints) or 'nothing'}" if flagged else ""))


def depex_tests(work):
    """The dependency expressions the reader takes and refuses."""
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
    target = os.path.join(work, "out.depex")
    rc, _ = run("depex", target, "11B34006-D85B-4D0A-A290-D5A571310EF7", VOLUME_NAME)
    expect("depex of two GUIDs is PUSH PUSH AND END",
           rc == 0 and open(target, "rb").read() == PCD_DEPEX[:-1] + b"\x02" + VOLUME_NAME_BYTES + b"\x03\x08")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
