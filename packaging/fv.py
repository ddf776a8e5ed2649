#!/usr/bin/env python3
"""Firmware volumes and FFS files: a writer, and a strict reader of its own.

  fv.py ffs INF OUT [--pe32 IMAGE]
      writes the FFS file of a binary-module INF: a DRIVER file named by its
      FILE_GUID with a DXE_DEPEX section (the INF's DXE_DEPEX file, taken as
      it is), a PE32 section (the INF's PE32 file, or IMAGE: another build of
      the same module) and a USER_INTERFACE section (BASE_NAME). The INF's
      binaries are found next to it.
  fv.py volume OUT [--name GUID] [--size BYTES] FFS...
      writes a firmware volume (FFS2 file system, erase polarity 1, 4 KiB
      blocks) holding the FFS files in order, by default just large enough
      for them (--size: a whole number of blocks, at most 64 MiB)
  fv.py depex OUT GUID...
      writes a DXE dependency expression that requires every GUID
  fv.py read FILE
      reads a volume or an FFS file strictly and lists it; any fault is
      printed and the exit status is 1
  fv.py --help | --version

Nothing is written on bad input: the output goes to a temporary file that
is renamed only when it is complete. Exit status: 0 done, 1 refused (one
line on standard error says why), 2 a usage error.

The PE32 image must lie whole in its file (headers, section table and
every section's data) and be a PE32+ x86-64 image of the subsystem its
MODULE_TYPE needs (pe_rules.py, which packaging.py applies too). No input
file and no volume may be larger than 64 MiB.
"""

import os
import struct
import sys
import tempfile
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, HERE)
import version  # noqa: E402  (tools/version.py: the tree's version and usage errors)
import packaging  # noqa: E402  (the INF reader)
import pe_rules  # noqa: E402  (the rules of a driver image)

# --- Layouts and values -----------------------------------------------------

FFS2_GUID = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
FVH_SIGNATURE = b"_FVH"
FVH_FIXED = 56          # the header up to its block map
FVH_REVISION = 2
BLOCK_SIZE = 0x1000
EXT_HEADER_SIZE = 20    # FvName and ExtHeaderSize

# Volume attributes: the read, write and lock capabilities and states,
# memory-mapped, erase polarity 1, and the alignment in bits 16 to 20.
FVB2_ERASE_POLARITY = 0x800
FVB2_ALIGNMENT_SHIFT = 16
FVB2_ALIGNMENT_MASK = 0x1F0000
FVB2_ATTRIBUTES = 0xFEFF
FVB2_WEAK_ALIGNMENT = 0x80000000

FILE_HEADER = 24
FILE_ALIGN = 8
FV_FILETYPE_DRIVER = 0x07
FV_FILETYPE_FFS_PAD = 0xF0
FFS_ATTRIB_LARGE_FILE = 0x01
FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02
FFS_ATTRIB_FIXED = 0x04
FFS_ATTRIB_DATA_ALIGNMENT = 0x38
FFS_ATTRIB_CHECKSUM = 0x40
FFS_FIXED_CHECKSUM = 0xAA
# State bits as set (under erase polarity 1 they are stored inverted).
FILE_HEADER_CONSTRUCTION = 0x01
FILE_HEADER_VALID = 0x02
FILE_DATA_VALID = 0x04
FILE_MARKED_FOR_UPDATE = 0x08
FILE_DELETED = 0x10
FILE_HEADER_INVALID = 0x20
FILE_STATE = FILE_HEADER_CONSTRUCTION | FILE_HEADER_VALID | FILE_DATA_VALID

SECTION_HEADER = 4
SECTION_ALIGN = 4
SECTION_GUID_DEFINED = 0x02
SECTION_PE32 = 0x10
SECTION_DXE_DEPEX = 0x13
SECTION_USER_INTERFACE = 0x15
SECTION_FIRMWARE_VOLUME_IMAGE = 0x17
SECTION_RAW = 0x19
SECTION_NAMES = {0x01: "COMPRESSION", 0x02: "GUID_DEFINED", 0x03: "DISPOSABLE", 0x10: "PE32", 0x11: "PIC",
                 0x12: "TE", 0x13: "DXE_DEPEX", 0x14: "VERSION", 0x15: "USER_INTERFACE", 0x16: "COMPATIBILITY16",
                 0x17: "FIRMWARE_VOLUME_IMAGE", 0x18: "FREEFORM_SUBTYPE_GUID", 0x19: "RAW", 0x1B: "PEI_DEPEX",
                 0x1C: "MM_DEPEX"}
FILE_NAMES = {0x01: "RAW", 0x02: "FREEFORM", 0x03: "SECURITY_CORE", 0x04: "PEI_CORE", 0x05: "DXE_CORE",
              0x06: "PEIM", 0x07: "DRIVER", 0x08: "COMBINED_PEIM_DRIVER", 0x09: "APPLICATION", 0x0A: "MM",
              0x0B: "FIRMWARE_VOLUME_IMAGE", 0x0C: "COMBINED_MM_DXE", 0x0D: "MM_CORE", 0x0E: "MM_STANDALONE",
              0x0F: "MM_CORE_STANDALONE", 0xF0: "FFS_PAD"}

# DXE dependency expression opcodes.
DEP_BEFORE, DEP_AFTER, DEP_PUSH, DEP_AND, DEP_OR, DEP_NOT, DEP_TRUE, DEP_FALSE, DEP_END, DEP_SOR = range(10)

# The largest volume written, and the largest file read: a firmware flash
# part is smaller, and a size past it is a mistake, not a volume.
SIZE_LIMIT = 64 << 20


class FormatError(ValueError):
    """Input that is not what it must be; the message says where and why."""


def align(value, to):
    return (value + to - 1) // to * to


def sum8(data):
    return sum(data) & 0xFF


def sum16(data):
    return sum(struct.unpack(f"<{len(data) // 2}H", data)) & 0xFFFF


def parse_guid(text, what="GUID"):
    """The GUID of registry-format text (8-4-4-4-12 hex digits), strictly."""
    parts = text.split("-")
    if [len(p) for p in parts] != [8, 4, 4, 4, 12] or not all(
            c in "0123456789abcdefABCDEF" for c in "".join(parts)):
        raise FormatError(f"{what} {text!r} is not a GUID of the form 8-4-4-4-12 hex digits")
    return uuid.UUID(text)


# --- Dependency expressions -------------------------------------------------

def depex_of(guids):
    """PUSH each GUID, AND them together, END."""
    out = bytearray()
    for i, guid in enumerate(guids):
        out += bytes([DEP_PUSH]) + guid.bytes_le
        if i > 0:
            out.append(DEP_AND)
    out.append(DEP_END)
    return bytes(out)


def depex_text(data):
    """The expression as text; FormatError when it is not a well-formed
    DXE dependency expression (known opcodes, BEFORE/AFTER alone, SOR only
    first, operands for every operator, exactly one value at END, nothing
    after END)."""
    stack, words, i = [], [], 0
    while True:
        if i >= len(data):
            raise FormatError("the DEPEX has no END")
        op = data[i]
        if op in (DEP_BEFORE, DEP_AFTER, DEP_PUSH):
            if i + 17 > len(data):
                raise FormatError(f"the DEPEX ends inside the GUID of its opcode at {i}")
            guid = str(uuid.UUID(bytes_le=bytes(data[i + 1:i + 17]))).upper()
            if op != DEP_PUSH:
                if i != 0 or data[17:] != bytes([DEP_END]):
                    raise FormatError("BEFORE and AFTER must be the whole DEPEX")
                return f"{'BEFORE' if op == DEP_BEFORE else 'AFTER'} {guid}"
            stack.append(guid)
            i += 17
            continue
        if op in (DEP_AND, DEP_OR):
            if len(stack) < 2:
                raise FormatError(f"{'AND' if op == DEP_AND else 'OR'} at {i} has fewer than two operands")
            b, a = stack.pop(), stack.pop()
            stack.append(f"({a} {'AND' if op == DEP_AND else 'OR'} {b})")
        elif op == DEP_NOT:
            if not stack:
                raise FormatError(f"NOT at {i} has no operand")
            stack.append(f"NOT {stack.pop()}")
        elif op in (DEP_TRUE, DEP_FALSE):
            stack.append("TRUE" if op == DEP_TRUE else "FALSE")
        elif op == DEP_SOR:
            if i != 0:
                raise FormatError("SOR must be the first opcode of the DEPEX")
            words.append("SOR")
        elif op == DEP_END:
            if len(stack) != 1:
                raise FormatError(f"END at {i} leaves {len(stack)} values, not one")
            if i + 1 != len(data):
                raise FormatError(f"{len(data) - i - 1} bytes follow the DEPEX's END")
            return " ".join(words + [stack[0]])
        else:
            raise FormatError(f"unknown DEPEX opcode {op:#04x} at {i}")
        i += 1


# --- Images -----------------------------------------------------------------

def check_pe32(data, what="the image", module_type=None):
    """A PE32+ x86-64 image, whole in its data, of the subsystem module_type
    needs (without one: a boot-service or runtime driver); FormatError
    otherwise."""
    try:
        pe_rules.driver(data, what, module_type)
    except pe_rules.PeError as e:
        raise FormatError(str(e)) from None


def read_input(path, limit=SIZE_LIMIT):
    """The bytes of an input file, at most limit of them; FormatError
    naming the path otherwise."""
    try:
        with open(path, "rb") as f:
            data = f.read(limit + 1)
    except OSError as e:
        raise FormatError(f"{path}: {e.strerror}") from None
    if len(data) > limit:
        raise FormatError(f"{path}: larger than {limit:#x} bytes, more than any volume of this tool")
    return data


# --- Writing ----------------------------------------------------------------

def section(kind, body):
    size = SECTION_HEADER + len(body)
    if size >= 0xFFFFFF:
        raise FormatError(f"a section of {size} bytes needs the extended header, which this writer does not write")
    return size.to_bytes(3, "little") + bytes([kind]) + body


def sections(parts):
    """Sections one after another, each starting 4-byte aligned."""
    out = bytearray()
    for part in parts:
        out += b"\0" * (align(len(out), SECTION_ALIGN) - len(out)) + part
    return bytes(out)


def ffs_file(name, kind, body, attributes=0):
    """A file with its header checksum, the fixed data checksum and State
    0x07 stored under erase polarity 1."""
    size = FILE_HEADER + len(body)
    if size >= 0xFFFFFF:
        raise FormatError(f"a file of {size} bytes needs the large file header, which this writer does not write")
    header = bytearray(name.bytes_le + b"\0\0" + bytes([kind, attributes]) + size.to_bytes(3, "little") + b"\0")
    header[16] = (-sum8(header)) & 0xFF   # State and the file checksum count as 0
    header[17] = FFS_FIXED_CHECKSUM if not attributes & FFS_ATTRIB_CHECKSUM else (-sum8(body)) & 0xFF
    header[23] = FILE_STATE ^ 0xFF
    return bytes(header) + body


def ui_text(name):
    return (name + "\0").encode("utf-16-le")


def driver_file(name, depex, pe32, ui, module_type="DXE_DRIVER"):
    depex_text(depex)
    check_pe32(pe32, module_type=module_type)
    return ffs_file(name, FV_FILETYPE_DRIVER, sections([section(SECTION_DXE_DEPEX, depex),
                                                         section(SECTION_PE32, pe32),
                                                         section(SECTION_USER_INTERFACE, ui_text(ui))]))


def inf_driver_file(inf_path, pe32_path=None):
    """The DRIVER file of a binary-module INF (see `fv.py ffs`)."""
    try:
        inf = packaging.read_text(inf_path)   # its message names the path
    except packaging.InfError as e:
        raise FormatError(str(e)) from None
    try:
        d, files = packaging.defines(inf), packaging.binaries(inf)
    except packaging.InfError as e:
        raise FormatError(f"{inf_path}: {e}") from None
    for key in ("FILE_GUID", "BASE_NAME", "MODULE_TYPE"):
        if not d.get(key):
            raise FormatError(f"{inf_path}: [Defines] has no {key}")
    name = parse_guid(d["FILE_GUID"], f"{inf_path}: FILE_GUID")
    if name.int == 0:
        raise FormatError(f"{inf_path}: FILE_GUID is all zeros")
    if d["MODULE_TYPE"] != "DXE_DRIVER":
        raise FormatError(f"{inf_path}: MODULE_TYPE is {d['MODULE_TYPE']}, a DRIVER file needs DXE_DRIVER")
    if not all(c.isalnum() or c in "_-" for c in d["BASE_NAME"]):
        raise FormatError(f"{inf_path}: BASE_NAME {d['BASE_NAME']!r} is not a module name")
    for kind in ("PE32", "DXE_DEPEX"):
        if kind not in files:
            raise FormatError(f"{inf_path}: [Binaries.X64] lists no {kind} file")
    here = os.path.dirname(os.path.abspath(inf_path))
    depex_path = os.path.join(here, files["DXE_DEPEX"])
    pe32_path = pe32_path or os.path.join(here, files["PE32"])
    depex = read_input(depex_path)
    pe32 = read_input(pe32_path)
    try:
        depex_text(depex)
    except FormatError as e:
        raise FormatError(f"{depex_path}: {e}")
    check_pe32(pe32, pe32_path, d["MODULE_TYPE"])
    return driver_file(name, depex, pe32, d["BASE_NAME"], d["MODULE_TYPE"])


def volume(files, name=None, size=None):
    """A volume holding the FFS files (each a complete file) in order."""
    body = bytearray()
    start = FVH_FIXED + 16
    if name is not None:
        ext = name.bytes_le + struct.pack("<I", EXT_HEADER_SIZE)
        body += ffs_file(uuid.UUID(bytes=b"\xff" * 16), FV_FILETYPE_FFS_PAD, ext)
    for i, f in enumerate(files):
        read_file(f, 0, len(f), 0xFF, f"FFS file {i + 1}")
        body += b"\xff" * (align(start + len(body), FILE_ALIGN) - start - len(body)) + f
    need = align(start + len(body), BLOCK_SIZE)
    if size is None:
        size = need
        if size > SIZE_LIMIT:
            raise FormatError(f"the files take {need:#x} bytes, more than the {SIZE_LIMIT:#x} of a volume of "
                              "this tool")
    elif size % BLOCK_SIZE != 0 or size <= 0:
        raise FormatError(f"a volume size of {size} bytes is not a whole number of {BLOCK_SIZE}-byte blocks")
    elif size > SIZE_LIMIT:
        raise FormatError(f"a volume size of {size:#x} bytes is more than the {SIZE_LIMIT:#x} this tool writes")
    elif size < start + len(body):
        raise FormatError(f"the files take {start + len(body)} bytes with the volume header, "
                          f"more than the volume's {size}")
    attributes = FVB2_ATTRIBUTES | (FILE_ALIGN.bit_length() - 1) << FVB2_ALIGNMENT_SHIFT
    header = bytearray(struct.pack("<16s16sQ4sIHHHBB", b"\0" * 16, FFS2_GUID.bytes_le, size, FVH_SIGNATURE,
                                   attributes, start, 0, FVH_FIXED + 16 + FILE_HEADER if name else 0, 0,
                                   FVH_REVISION))
    header += struct.pack("<IIII", size // BLOCK_SIZE, BLOCK_SIZE, 0, 0)
    struct.pack_into("<H", header, 50, (-sum16(header)) & 0xFFFF)
    out = bytes(header) + bytes(body)
    out += b"\xff" * (size - len(out))
    read_volume(out)  # refuses what a reader would refuse (two files of one name)
    return out


# --- Reading ----------------------------------------------------------------

class Section:
    def __init__(self, offset, kind, data, children=None, volume=None):
        self.offset, self.kind, self.data = offset, kind, data
        self.children = children or []
        self.volume = volume


class File:
    def __init__(self, offset, name, kind, attributes, size, data, sections):
        self.offset, self.name, self.kind, self.attributes = offset, name, kind, attributes
        self.size, self.data, self.sections = size, data, sections


class Volume:
    def __init__(self, offset, length, attributes, header_length, name, files, free):
        self.offset, self.length, self.attributes = offset, length, attributes
        self.header_length, self.name, self.files, self.free = header_length, name, files, free


def file_alignment(attributes):
    """The data alignment an FFS file's attributes ask for."""
    index = (attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3
    if attributes & FFS_ATTRIB_DATA_ALIGNMENT_2:
        return 1 << (index + 17)
    return [1, 16, 128, 512, 1024, 4096, 32768, 65536][index]


def read_sections(data, start, end, where, depth):
    """The sections between start and end, strictly; GUID-defined sections
    are not looked into, volume image sections are read as volumes."""
    out = []
    at = start
    while at < end:
        at = align(at - start, SECTION_ALIGN) + start
        if at >= end:
            break
        if at + SECTION_HEADER > end:
            raise FormatError(f"{where}: a section header at {at:#x} crosses the end of its file")
        size = int.from_bytes(data[at:at + 3], "little")
        kind = data[at + 3]
        if size == 0xFFFFFF:
            raise FormatError(f"{where}: section at {at:#x} has an extended size, which this reader refuses")
        if size < SECTION_HEADER or at + size > end:
            raise FormatError(f"{where}: section at {at:#x} has size {size:#x}, outside its file")
        body = data[at + SECTION_HEADER:at + size]
        s = Section(at, kind, body)
        if kind == SECTION_FIRMWARE_VOLUME_IMAGE:
            if depth > 4:
                raise FormatError(f"{where}: volumes nested too deep")
            s.volume = read_volume(data, at + SECTION_HEADER, at + size, f"{where} > volume at {at + 4:#x}",
                                   depth + 1)
        elif kind == SECTION_USER_INTERFACE:
            if len(body) < 2 or len(body) % 2 or body[-2:] != b"\0\0":
                raise FormatError(f"{where}: USER_INTERFACE section at {at:#x} is not a NUL-ended UCS-2 string")
        elif kind == SECTION_DXE_DEPEX:
            try:
                depex_text(body)
            except FormatError as e:
                raise FormatError(f"{where}: DXE_DEPEX section at {at:#x}: {e}")
        elif kind == SECTION_GUID_DEFINED and size < SECTION_HEADER + 20:
            raise FormatError(f"{where}: GUID_DEFINED section at {at:#x} is shorter than its header")
        out.append(s)
        at += size
    return out


def read_file(data, at, end, erase, where, depth=0, base=0):
    """The FFS file at `at` (its end no further than `end`) of the volume
    at `base`, strictly."""
    if at + FILE_HEADER > end:
        raise FormatError(f"{where}: a file header at {at:#x} crosses the end of the volume")
    header = data[at:at + FILE_HEADER]
    name = uuid.UUID(bytes_le=bytes(header[:16]))
    kind, attributes = header[18], header[19]
    size = int.from_bytes(header[20:23], "little")
    state = header[23] ^ erase
    label = f"{where}: file {name} at {at:#x}"
    if attributes & FFS_ATTRIB_LARGE_FILE:
        raise FormatError(f"{label} has the large file attribute, which this reader refuses")
    if size < FILE_HEADER or at + size > end:
        raise FormatError(f"{label} has size {size:#x}, outside the volume")
    check = bytearray(header)
    check[17] = 0
    check[23] = 0
    if sum8(check) != 0:
        raise FormatError(f"{label}: header checksum is wrong (sum {sum8(check):#04x}, not 0)")
    body = data[at + FILE_HEADER:at + size]
    if attributes & FFS_ATTRIB_CHECKSUM:
        if (header[17] + sum8(body)) & 0xFF != 0:
            raise FormatError(f"{label}: data checksum is wrong")
    elif header[17] != FFS_FIXED_CHECKSUM:
        raise FormatError(f"{label}: file checksum is {header[17]:#04x}, not 0xaa without the checksum attribute")
    if state & (FILE_DELETED | FILE_HEADER_INVALID | FILE_MARKED_FOR_UPDATE) or state & FILE_STATE != FILE_STATE:
        raise FormatError(f"{label}: State {header[23]:#04x} is not a valid file (0x07 stored under the polarity)")
    if kind not in FILE_NAMES:
        raise FormatError(f"{label} has unknown file type {kind:#04x}")
    alignment = file_alignment(attributes)
    if (at + FILE_HEADER - base) % alignment:
        raise FormatError(f"{label}: its data is not {alignment}-byte aligned as its attributes ask")
    parts = []
    if kind not in (0x01, FV_FILETYPE_FFS_PAD):
        parts = read_sections(data, at + FILE_HEADER, at + size, label, depth)
    f = File(at, name, kind, attributes, size, body, parts)
    if kind == FV_FILETYPE_DRIVER:
        check_driver(f, label)
    return f


def check_driver(f, label):
    kinds = [s.kind for s in f.sections]
    for kind in (SECTION_DXE_DEPEX, SECTION_PE32, SECTION_USER_INTERFACE):
        if kinds.count(kind) > 1:
            raise FormatError(f"{label}: {kinds.count(kind)} {SECTION_NAMES[kind]} sections")
    if SECTION_PE32 not in kinds and SECTION_GUID_DEFINED not in kinds:
        raise FormatError(f"{label}: a DRIVER file without a PE32 section")
    for s in f.sections:
        if s.kind == SECTION_PE32:
            check_pe32(s.data, f"{label}: its PE32 section")


def read_volume(data, at=0, end=None, where="volume", depth=0):
    """The volume at `at`, strictly: its header, block map, extension
    header, every file and the free space after them."""
    end = len(data) if end is None else end
    if at + FVH_FIXED + 16 > end:
        raise FormatError(f"{where}: {end - at} bytes, shorter than a volume header")
    (_, fs, length, signature, attributes, header_length, _, ext_offset, _,
     revision) = struct.unpack_from("<16s16sQ4sIHHHBB", data, at)
    if signature != FVH_SIGNATURE:
        raise FormatError(f"{where}: no _FVH signature")
    if uuid.UUID(bytes_le=fs) != FFS2_GUID:
        raise FormatError(f"{where}: file system {uuid.UUID(bytes_le=fs)}, not FFS2 ({FFS2_GUID})")
    if revision != FVH_REVISION:
        raise FormatError(f"{where}: header revision {revision}, not 2")
    if length > end - at or length < header_length:
        raise FormatError(f"{where}: FvLength {length:#x} does not fit the {end - at:#x} bytes there")
    if header_length < FVH_FIXED + 16 or header_length % 2 or header_length > length:
        raise FormatError(f"{where}: HeaderLength {header_length} is not a header with a block map")
    if sum16(data[at:at + header_length]) != 0:
        raise FormatError(f"{where}: header checksum is wrong (16-bit sum {sum16(data[at:at + header_length]):#06x})")
    mapped, entry = 0, at + FVH_FIXED
    while True:
        if entry + 8 > at + header_length:
            raise FormatError(f"{where}: the block map has no terminating entry within HeaderLength")
        blocks, block_length = struct.unpack_from("<II", data, entry)
        entry += 8
        if blocks == 0 and block_length == 0:
            break
        mapped += blocks * block_length
    if entry != at + header_length:
        raise FormatError(f"{where}: HeaderLength {header_length} does not end at the block map's terminator")
    if mapped != length:
        raise FormatError(f"{where}: the block map covers {mapped:#x} bytes, FvLength is {length:#x}")
    erase = 0xFF if attributes & FVB2_ERASE_POLARITY else 0x00
    volume_alignment = 1 << ((attributes & FVB2_ALIGNMENT_MASK) >> FVB2_ALIGNMENT_SHIFT)
    files, names, free, name = [], set(), None, None
    cursor, stop = at + header_length, at + length
    while True:
        cursor = at + align(cursor - at, FILE_ALIGN)
        if cursor + FILE_HEADER > stop:
            if any(b != erase for b in data[cursor:stop]):
                raise FormatError(f"{where}: bytes after the last file at {cursor:#x} are not free space")
            free = cursor
            break
        if all(b == erase for b in data[cursor:cursor + FILE_HEADER]):
            free = cursor
            rest = data[cursor:stop]
            if rest.count(erase) != len(rest):
                first = next(i for i, b in enumerate(rest) if b != erase)
                raise FormatError(f"{where}: free space from {cursor:#x} holds data at {cursor + first:#x}")
            break
        f = read_file(data, cursor, stop, erase, where, depth, at)
        if file_alignment(f.attributes) > volume_alignment:
            raise FormatError(f"{where}: file {f.name} asks for {file_alignment(f.attributes)}-byte alignment, "
                              f"the volume's alignment is {volume_alignment}")
        if f.kind != FV_FILETYPE_FFS_PAD:
            if f.name in names:
                raise FormatError(f"{where}: two files named {f.name}")
            names.add(f.name)
        files.append(f)
        cursor += f.size
    if ext_offset:
        pad = next((f for f in files if f.offset + FILE_HEADER == at + ext_offset), None)
        if pad is None or pad.kind != FV_FILETYPE_FFS_PAD or pad is not files[0]:
            raise FormatError(f"{where}: ExtHeaderOffset {ext_offset:#x} is not the data of the first file, a pad file")
        if len(pad.data) < EXT_HEADER_SIZE or struct.unpack_from("<I", pad.data, 16)[0] > len(pad.data) or \
                struct.unpack_from("<I", pad.data, 16)[0] < EXT_HEADER_SIZE:
            raise FormatError(f"{where}: the extension header's size does not fit its pad file")
        name = uuid.UUID(bytes_le=bytes(pad.data[:16]))
    return Volume(at, length, attributes, header_length, name, files, free)


def read_any(data):
    """A volume, or a lone FFS file (anything that is not a volume)."""
    if len(data) >= FVH_FIXED and (data[40:44] == FVH_SIGNATURE or data[16:32] == FFS2_GUID.bytes_le):
        return read_volume(data)
    f = read_file(data, 0, len(data), 0xFF, "FFS file")
    if align(f.size, FILE_ALIGN) < len(data) or f.size > len(data):
        raise FormatError(f"FFS file: {len(data) - f.size} bytes after its end")
    return f


def describe(item, indent=""):
    """Lines that list a volume or file and what it holds."""
    lines = []
    if isinstance(item, Volume):
        align_bytes = 1 << ((item.attributes & FVB2_ALIGNMENT_MASK) >> FVB2_ALIGNMENT_SHIFT)
        lines.append(f"{indent}volume {item.name or '(no name)'}: {item.length:#x} bytes, attributes "
                     f"{item.attributes:#010x} (alignment {align_bytes}), {len(item.files)} files, "
                     f"free from {item.free:#x}")
        for f in item.files:
            lines += describe(f, indent + "  ")
    elif isinstance(item, File):
        lines.append(f"{indent}file {item.name} {FILE_NAMES[item.kind]} at {item.offset:#x}, {item.size:#x} bytes")
        for s in item.sections:
            lines += describe(s, indent + "  ")
    else:
        detail = ""
        if item.kind == SECTION_USER_INTERFACE:
            detail = f' "{item.data[:-2].decode("utf-16-le", "replace")}"'
        elif item.kind == SECTION_DXE_DEPEX:
            detail = f" {depex_text(item.data)}"
        elif item.kind == SECTION_GUID_DEFINED:
            detail = f" {uuid.UUID(bytes_le=bytes(item.data[:16]))}"
        lines.append(f"{indent}section {SECTION_NAMES.get(item.kind, hex(item.kind))} at {item.offset:#x}, "
                     f"{len(item.data) + SECTION_HEADER:#x} bytes{detail}")
        if item.volume is not None:
            lines += describe(item.volume, indent + "  ")
    return lines


# --- Command line -----------------------------------------------------------

class WriteError(OSError):
    """The output could not be written; the message names the path given."""


def write_whole(path, data):
    """Writes data to path through a temporary file in the same folder;
    WriteError naming path (never the temporary file) when that fails."""
    folder = os.path.dirname(os.path.abspath(path))
    try:
        fd, temp = tempfile.mkstemp(dir=folder, prefix=".fv-")
    except OSError as e:
        raise WriteError(f"{path}: cannot write: {e.strerror}") from None
    umask = os.umask(0)
    os.umask(umask)
    try:
        os.chmod(temp, 0o666 & ~umask)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(temp, path)
    except BaseException as e:
        os.unlink(temp)
        if isinstance(e, OSError):
            raise WriteError(f"{path}: cannot write: {e.strerror or e}") from None
        raise


def options(args, known):
    """(positional, {option: value}) for options that each take one value."""
    values, rest = {}, []
    i = 0
    while i < len(args):
        if args[i] in known:
            if i + 1 >= len(args):
                raise version.UsageError(f"{args[i]} needs a value")
            if args[i] in values:
                raise version.UsageError(f"{args[i]} given twice")
            values[args[i]] = args[i + 1]
            i += 2
        elif args[i].startswith("--"):
            raise version.UsageError(f"unknown option {args[i]}")
        else:
            rest.append(args[i])
            i += 1
    return rest, values


COMMANDS = {"ffs": "ffs takes INF OUT [--pe32 IMAGE]", "volume": "volume takes OUT [--name GUID] [--size BYTES] FFS...",
            "depex": "depex takes OUT GUID...", "read": "read takes FILE"}


def guid_argument(text, what):
    """A GUID of the command line; a usage error when it does not parse."""
    try:
        return parse_guid(text, what)
    except FormatError as e:
        raise version.UsageError(str(e)) from None


def run(argv):
    command = argv[1] if len(argv) > 1 else None
    if command not in COMMANDS:
        raise version.UsageError("give one of ffs, volume, depex, read" if command is None else
                                 f"unknown command {command!r}: give one of ffs, volume, depex, read")
    known = {"ffs": ("--pe32",), "volume": ("--name", "--size")}.get(command, ())
    rest, opts = options(argv[2:], known)
    fits = {"ffs": len(rest) == 2, "volume": len(rest) >= 2, "depex": len(rest) >= 2, "read": len(rest) == 1}
    if not fits[command]:
        raise version.UsageError(COMMANDS[command])
    if command == "ffs":
        write_whole(rest[1], inf_driver_file(rest[0], opts.get("--pe32")))
    elif command == "volume":
        name = guid_argument(opts["--name"], "--name") if "--name" in opts else None
        size = None
        if "--size" in opts:
            try:
                size = int(opts["--size"], 0)
            except ValueError:
                raise version.UsageError(f"--size {opts['--size']!r} is not a number") from None
        files = [read_input(path) for path in rest[1:]]
        write_whole(rest[0], volume(files, name, size))
    elif command == "depex":
        write_whole(rest[0], depex_of([guid_argument(g, "GUID") for g in rest[1:]]))
    else:
        print("\n".join(describe(read_any(read_input(rest[0])))))
    return 0


def main(argv):
    if version.help_or_version(argv, "fv.py", __doc__):
        return 0
    try:
        return run(argv)
    except version.UsageError as e:
        return version.usage_error("fv.py", str(e))
    except (FormatError, OSError) as e:
        print(f"fv.py: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
