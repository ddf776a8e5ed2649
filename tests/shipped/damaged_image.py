"""hsti-shipped on changed copies of the production image: a changed byte of
code makes the check report a difference, and a damaged header is refused
with its reason before anything runs.

usage: damaged_image.py HSTI_SHIPPED IMAGE.efi [--host print]

With --host print the image is the one built with debug print on: a changed
character of a debug message, and a changed port of the debugger channel,
must each be reported as a difference.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile


def run(tool, image, *args):
    p = subprocess.run([tool, image, *args], capture_output=True, text=True, timeout=120)
    return p.returncode, p.stdout + p.stderr


def main():
    tool, image = sys.argv[1], sys.argv[2]
    host = sys.argv[3:]
    original = open(image, "rb").read()
    pe = struct.unpack_from("<I", original, 0x3C)[0]
    opt = pe + 24
    sections = opt + struct.unpack_from("<H", original, pe + 20)[0]
    reloc_rva = struct.unpack_from("<I", original, opt + 112 + 5 * 8)[0]

    def file_offset(rva):
        for i in range(struct.unpack_from("<H", original, pe + 6)[0]):
            h = sections + 40 * i
            size, va, _, raw = struct.unpack_from("<IIII", original, h + 8)
            if va <= rva < va + size:
                return raw + rva - va
        raise SystemExit("rva %#x in no section" % rva)

    def rdata_rva():
        for i in range(struct.unpack_from("<H", original, pe + 6)[0]):
            h = sections + 40 * i
            if original[h:h + 6] == b".rdata":
                return struct.unpack_from("<I", original, h + 12)[0]
        raise SystemExit("no .rdata")

    # The first progress code the entry writes to port 0x80, 0xB000A5C4.
    code = original.find(struct.pack("<I", 0xB000A5C4))
    first_entry = file_offset(reloc_rva) + 8
    cases = [
        ("a changed progress code", code, b"\xC5", 1, "DIFFERENT default"),
        ("entry point in read-only data", opt + 16, struct.pack("<I", rdata_rva()), 1, "is not in code"),
        ("a HIGHLOW relocation", first_entry + 1,
         bytes([0x30 | (original[first_entry + 1] & 0x0F)]), 1, "relocation type 3"),
        ("a section past the image", sections + 40 * 1 + 8, struct.pack("<I", 0x100000), 1, "outside the image"),
    ]
    if host:
        message = original.find(b"Kex.SendC2PCMD Exit")
        channel = original.find(struct.pack("<I", 0xC0BF99CC))
        assert message >= 0 and channel >= 0, "no debug message or channel port in the image"
        cases = [
            ("a changed debug message", message + 15, b"F", 1, "DIFFERENT default"),
            ("a changed debugger channel port", channel, b"\xCD", 1, "DIFFERENT debugger header, direct"),
        ]
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copy(image[:-4] + ".map", os.path.join(tmp, "copy.map"))
        copy = os.path.join(tmp, "copy.efi")
        for what, at, patch, want_rc, want_text in cases:
            assert at >= 0, what
            data = bytearray(original)
            data[at:at + len(patch)] = patch
            open(copy, "wb").write(data)
            scenario = want_text[len("DIFFERENT "):] if want_text.startswith("DIFFERENT ") else "default"
            rc, out = run(tool, copy, "--only", scenario, *host)
            ok = rc == want_rc and want_text in out
            print("%s %s: exit %d" % ("ok  " if ok else "FAIL", what, rc))
            if not ok:
                print(out[-2000:])
                failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
