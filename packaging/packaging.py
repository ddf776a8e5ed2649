#!/usr/bin/env python3
"""The EDK II packaging files of the HSTI driver (HstiDxe.inf, HstiDxe.fdf).

  packaging.py depex INF UEFI_H OUT
      writes the binary DXE dependency expression that the INF's [Depex]
      section states (as a comment), with the GUIDs the driver's code uses
      (base/uefi.h)
  packaging.py check INF FDF UEFI_H IMAGE DEPEX
      checks that the INF, the FDF lines, the code, the image and the
      dependency expression agree; prints each problem, exits 1 on any
  packaging.py --help | --version

A file that cannot be read, or an INF, FDF or header that is not UTF-8
text, is one line on standard error with exit status 1; a command line it
does not take, one line with exit status 2. The image must be what fv.py
packs (pe_rules.py): whole in its file, PE32+ x86-64, of the subsystem the
INF's MODULE_TYPE needs.

The [Depex] section of the binary INF states the expression as a comment,
as built modules do; the EDK II C names in it map to the code's GUID
constants through NAMES below. hsti.depex, written from it, is what a
platform build and fv.py put into the DXE_DEPEX section.
"""

import os
import re
import struct
import sys
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, HERE)
import version  # noqa: E402  (tools/version.py: the tree's version and usage errors)
import pe_rules  # noqa: E402  (the rules of a driver image, shared with fv.py)

# EDK II C name -> the constant in base/uefi.h
NAMES = {"gPcdProtocolGuid": "kPcdProtocolGuid"}

# Dependency expression opcodes, as PI defines them.
DEPEX_PUSH = 0x02
DEPEX_AND = 0x03
DEPEX_END = 0x08

GUID_TEXT = r"[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}"

# The [Defines] entries read here: each must be stated once.
SINGLE_DEFINES = ("BASE_NAME", "FILE_GUID", "MODULE_TYPE")
TEXT_LIMIT = 1 << 20   # INF, FDF and header files are far smaller


class InfError(ValueError):
    """A packaging file that cannot be read as it must be; the message says why."""


def read_text(path, limit=TEXT_LIMIT):
    """The UTF-8 text of a packaging file; InfError (naming the path and
    where) for a file that cannot be read, is too large or is not text."""
    data = read_binary(path, limit, ", not a packaging text file")
    if b"\0" in data:
        line = data.count(b"\n", 0, data.index(b"\0")) + 1
        raise InfError(f"{path}: line {line} holds a NUL byte: not a text file")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as e:
        line = data.count(b"\n", 0, e.start) + 1
        column = e.start - (data.rfind(b"\n", 0, e.start) + 1) + 1
        raise InfError(f"{path}: line {line} is not UTF-8 text (byte {data[e.start]:#04x} at column {column})") \
            from None


def sections(text):
    """{section header: [lines]} of an INF or FDF text, comments removed."""
    out, current = {}, None
    for raw in text.splitlines():
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith("[") and line.endswith("]"):
            current = line[1:-1].strip()
            out.setdefault(current, [])
        elif current is not None:
            out[current].append(line)
    return out


def defines(inf):
    """{key: value} of the [Defines] section; InfError when one of the
    entries read here is stated more than once."""
    values, seen = {}, {}
    for line in sections(inf).get("Defines", []):
        if "=" in line:
            key, value = (part.strip() for part in line.split("=", 1))
            seen[key] = seen.get(key, 0) + 1
            values[key] = value
    for key in SINGLE_DEFINES:
        if seen.get(key, 0) > 1:
            raise InfError(f"[Defines] states {key} {seen[key]} times: ambiguous, give it once")
    return values


def binaries(inf):
    """{file type: file name} of the INF's [Binaries.X64] section; InfError
    when a file type is listed more than once."""
    files = {}
    for line in sections(inf).get("Binaries.X64", []):
        fields = [f.strip() for f in line.split("|")]
        if len(fields) >= 2:
            if fields[0] in files:
                raise InfError(f"[Binaries.X64] lists {fields[0]} more than once ({files[fields[0]]} and "
                               f"{fields[1]}): ambiguous, give one")
            files[fields[0]] = fields[1]
    return files


def depex_names(inf):
    """The C names of the [Depex] section, which may only AND them. A binary
    module states its expression as a comment there (the build takes the
    DXE_DEPEX file); an expression outside a comment is refused."""
    lines, current = [], None
    for raw in inf.splitlines():
        line = raw.strip()
        if line.startswith("[") and line.endswith("]"):
            current = line[1:-1].strip()
        elif current == "Depex" and line:
            if not line.startswith("#"):
                raise ValueError(f"[Depex] holds {line!r} outside a comment; a binary module's expression is "
                                 "a comment, its DXE_DEPEX file is what the build uses")
            lines.append(line.lstrip("#").strip())
    words = " ".join(lines).split()
    names = words[0::2]
    joins = words[1::2]
    if not words or any(j != "AND" for j in joins):
        raise ValueError(f"[Depex] must be C names joined by AND, got: {' '.join(words) or 'nothing'}")
    return names


def code_guid(header, constant):
    """The GUID of `inline constexpr EFI_GUID constant = {...}` in header."""
    m = re.search(re.escape(constant) + r"\s*=\s*\{([^;]*)\};", header)
    if not m:
        raise ValueError(f"{constant} not found in the code")
    values = [int(v, 16) for v in re.findall(r"0x[0-9A-Fa-f]+", m.group(1))]
    if len(values) != 11:
        raise ValueError(f"{constant}: {len(values)} numbers, not 11")
    try:
        return uuid.UUID(bytes_le=struct.pack("<IHH8B", *values))
    except struct.error:
        raise ValueError(f"{constant}: a number too wide for its field of the GUID") from None


def depex_bytes(inf, header):
    out = bytearray()
    for i, name in enumerate(depex_names(inf)):
        if name not in NAMES:
            raise ValueError(f"[Depex] names {name}, which is not a GUID of the code")
        out += bytes([DEPEX_PUSH]) + code_guid(header, NAMES[name]).bytes_le
        if i > 0:
            out.append(DEPEX_AND)
    out.append(DEPEX_END)
    return bytes(out)


def check(inf, fdf, header, image_name, image, depex):
    """The problems found, as a list of messages (empty: all agree)."""
    problems = []
    try:
        d, files = defines(inf), binaries(inf)
    except InfError as e:
        return [f"INF {e}"]
    if d.get("MODULE_TYPE") != "DXE_DRIVER":
        problems.append(f"INF MODULE_TYPE is {d.get('MODULE_TYPE')}, not DXE_DRIVER")
    file_guid = d.get("FILE_GUID", "")
    if not re.fullmatch(GUID_TEXT, file_guid) or uuid.UUID(file_guid).int == 0:
        problems.append(f"INF FILE_GUID {file_guid!r} is not a GUID")
    if files.get("PE32") != image_name:
        problems.append(f"INF PE32 binary is {files.get('PE32')}, the production image is {image_name}")
    depex_file = files.get("DXE_DEPEX")
    if depex_file is None:
        problems.append("INF lists no DXE_DEPEX binary")
    try:
        want = depex_bytes(inf, header)
        if depex != want:
            problems.append(f"the built DEPEX is {depex.hex()}, the INF's [Depex] gives {want.hex()}")
        for name in depex_names(inf):
            guid = str(code_guid(header, NAMES[name])).upper()
            if guid not in inf.upper():
                problems.append(f"the INF does not state {name} = {guid}")
    except ValueError as e:
        problems.append(str(e))
    # The image as fv.py takes it: whole, and of the INF's module type.
    module_type = d.get("MODULE_TYPE") if d.get("MODULE_TYPE") in pe_rules.MODULE_SUBSYSTEM else "DXE_DRIVER"
    try:
        pe_rules.driver(image, f"the image {image_name}", module_type)
    except pe_rules.PeError as e:
        problems.append(str(e))

    # The FDF: the INF by name, a rule for the override it names, and the
    # direct FILE form with the same GUID and file names.
    m = re.search(r"INF\s+RuleOverride\s*=\s*(\w+)\s+\S*?([\w.]+\.inf)\b", fdf)
    if not m:
        problems.append("the FDF has no INF line with a RuleOverride")
    else:
        if m.group(2) != "HstiDxe.inf":
            problems.append(f"the FDF's INF line names {m.group(2)}, not HstiDxe.inf")
        if f"[Rule.Common.DXE_DRIVER.{m.group(1)}]" not in fdf:
            problems.append(f"the FDF has no rule [Rule.Common.DXE_DRIVER.{m.group(1)}]")
    m = re.search(r"FILE\s+DRIVER\s*=\s*(" + GUID_TEXT + r")", fdf)
    if not m or m.group(1).upper() != file_guid.upper():
        problems.append(f"the FDF's FILE DRIVER GUID is {m.group(1) if m else 'missing'}, the INF's is {file_guid}")
    for kind, name in (("PE32", image_name), ("DXE_DEPEX", depex_file)):
        m = re.search(r"SECTION\s+" + kind + r"\s*=\s*(\S+)", fdf)
        if not m or m.group(1).rsplit("/", 1)[-1] != name:
            problems.append(f"the FDF's SECTION {kind} is {m.group(1) if m else 'missing'}, not .../{name}")
    return problems


def main(argv):
    if version.help_or_version(argv, "packaging.py", __doc__):
        return 0
    command = argv[1] if len(argv) > 1 else None
    takes = {"depex": 3, "check": 5}
    if command not in takes:
        return version.usage_error("packaging.py", "give depex or check" if command is None else
                                   f"unknown command {command!r}: give depex or check")
    if len(argv) != 2 + takes[command]:
        return version.usage_error("packaging.py", "depex takes INF UEFI_H OUT" if command == "depex" else
                                   "check takes INF FDF UEFI_H IMAGE DEPEX")
    try:
        if command == "depex":
            data = depex_bytes(read_text(argv[2]), read_text(argv[3]))
            try:
                with open(argv[4], "wb") as f:
                    f.write(data)
            except OSError as e:
                raise InfError(f"{argv[4]}: cannot write: {e.strerror}") from None
            return 0
        inf, fdf, header = (read_text(p) for p in argv[2:5])
        image, depex = (read_binary(p) for p in argv[5:7])
    except ValueError as e:
        print(f"packaging.py: {e}", file=sys.stderr)
        return 1
    problems = check(inf, fdf, header, os.path.basename(argv[5]), image, depex)
    for p in problems:
        print(f"packaging.py: {p}")
    if not problems:
        print("packaging.py: INF, FDF, code, image and DEPEX agree")
    return 1 if problems else 0


IMAGE_LIMIT = 16 << 20   # a driver image, or a DEPEX: far smaller


def read_binary(path, limit=IMAGE_LIMIT, too_large=""):
    """At most limit bytes of a file; InfError naming the path for one that
    cannot be read or is larger (`too_large` ends that message)."""
    try:
        with open(path, "rb") as f:
            data = f.read(limit + 1)
    except OSError as e:
        raise InfError(f"{path}: {e.strerror}") from None
    if len(data) > limit:
        raise InfError(f"{path}: larger than {limit} bytes{too_large}")
    return data


if __name__ == "__main__":
    sys.exit(main(sys.argv))
