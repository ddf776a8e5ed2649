#!/usr/bin/env python3
"""Rebuilds an OVMF code image with FFS files added to its DXE volume.

  flash.py CODE OUT [--before GUID] [FFS...]
  flash.py --help | --version

CODE is a code image such as /usr/share/OVMF/OVMF_CODE_4M.fd. Its main
volume (FVMAIN_COMPACT) holds one volume-image file whose LZMA section
decompresses to the PEI and DXE volumes. Each FFS file (fv.py ffs) goes into
the DXE volume: into its free space after the last file, or with --before
right in front of the file of that GUID, the files after it moving up. The
volume's size stays; the sections are compressed again, the LZMA header
gets the real uncompressed size (the decompressor of the first boot stage
needs it), and the section and file sizes and checksums are written anew.
With no FFS file the image is only rebuilt.

Everything is found by GUID, and the result is read back strictly before it
is written. The code image must be volumes back to back from its first byte
to its last, each of them read strictly (fv.py's reader: headers, block
maps, checksums, every file and section, every driver image whole), with
one FVMAIN_COMPACT among them. A code image laid out otherwise is refused
with the reason; nothing is written then.

Exit status: 0 written, 1 refused or not written (one line on standard
error says why, naming the path given), 2 a usage error.
"""

import lzma
import os
import struct
import sys
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "packaging"))
import version  # noqa: E402  (tools/version.py: the tree's version and usage errors)
import fv  # noqa: E402

# The code image's layout, by name.
FVMAIN_COMPACT = uuid.UUID("48DB5E17-707C-472D-91CD-1613E7EF51B0")    # the main volume's FvName
FVMAIN_FILE = uuid.UUID("9E21FD93-9C72-4C15-8C4B-E77F1DB2D792")       # its volume-image file
LZMA_SECTION = uuid.UUID("EE4E5898-3914-4259-9D6E-DC7BD79403CF")      # LZMA GUID-defined section
DXEFV = uuid.UUID("7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1")              # the DXE volume's FvName
FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B
FV_FILETYPE_DXE_CORE = 0x05
GUID_SECTION_HEADER = 24   # common header, GUID, DataOffset, Attributes

# LZMA as the first boot stage decodes it: lc 3, lp 0, pb 2 (properties
# byte 0x5D) and a 16 MiB dictionary. Preset 1 compresses fast; the
# decoder does not care.
LZMA_FILTERS = [{"id": lzma.FILTER_LZMA1, "preset": 1, "dict_size": 16 << 20, "lc": 3, "lp": 0, "pb": 2}]
LZMA_PROPERTIES = 0x5D


class Refused(Exception):
    pass


def find_volume(code):
    """The main volume: the image is a run of volumes from its first byte to
    its last, every one of them sound, one of them named FVMAIN_COMPACT."""
    at, main = 0, []
    while at < len(code):
        try:
            volume = fv.read_volume(code, at, len(code), f"volume at {at:#x}")
        except fv.FormatError as e:
            raise Refused(f"{e}: not a code image of volumes back to back") from None
        if volume.name == FVMAIN_COMPACT:
            main.append(volume)
        at += volume.length
    if len(main) != 1:
        raise Refused(f"{len(main) or 'no'} volumes named {FVMAIN_COMPACT} (FVMAIN_COMPACT), not one")
    return main[0]


def inflate(volume):
    """(the volume-image file, its GUID section's attributes, the data)."""
    files = [f for f in volume.files if f.name == FVMAIN_FILE]
    if len(files) != 1 or files[0].kind != FV_FILETYPE_FIRMWARE_VOLUME_IMAGE:
        raise Refused(f"FVMAIN_COMPACT has no volume-image file {FVMAIN_FILE}")
    f = files[0]
    if f is not volume.files[-1]:
        raise Refused(f"file {FVMAIN_FILE} is not the last of FVMAIN_COMPACT: it could not grow")
    if len(f.sections) != 1 or f.sections[0].kind != fv.SECTION_GUID_DEFINED:
        raise Refused(f"file {FVMAIN_FILE} is not one GUID-defined section")
    s = f.sections[0]
    guid = uuid.UUID(bytes_le=bytes(s.data[:16]))
    data_offset, attributes = struct.unpack_from("<HH", s.data, 16)
    if guid != LZMA_SECTION or data_offset != GUID_SECTION_HEADER:
        raise Refused(f"the section of {FVMAIN_FILE} is {guid} with DataOffset {data_offset:#x}, "
                      f"not LZMA ({LZMA_SECTION}) at 0x18")
    packed = bytes(s.data[data_offset - fv.SECTION_HEADER:])
    if len(packed) < 13 or packed[0] != LZMA_PROPERTIES:
        raise Refused(f"the LZMA section holds no LZMA header with properties 0x5d")
    size = struct.unpack_from("<Q", packed, 5)[0]
    if size > fv.SIZE_LIMIT:
        raise Refused(f"the LZMA header's size {size:#x} is more than the {fv.SIZE_LIMIT:#x} of a volume")
    try:
        data = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE).decompress(packed, max_length=size + 1)
    except lzma.LZMAError as e:
        raise Refused(f"the LZMA section does not decompress: {e}") from None
    if size != len(data):
        raise Refused("the LZMA header's size is not the decompressed size")
    return f, attributes, data


def dxe_volume(data):
    """The DXE volume inside the decompressed sections."""
    try:
        parts = fv.read_sections(data, 0, len(data), "decompressed sections", 1)
    except fv.FormatError as e:
        raise Refused(str(e))
    volumes = [s.volume for s in parts if s.volume is not None and s.volume.name == DXEFV]
    if len(volumes) != 1:
        raise Refused(f"the decompressed sections hold no volume named {DXEFV} (DXEFV)")
    if not any(f.kind == FV_FILETYPE_DXE_CORE for f in volumes[0].files):
        raise Refused("DXEFV holds no DXE core")
    return volumes[0]


def add_files(data, volume, files, before):
    """data with the files placed in the volume."""
    names = {f.name for f in volume.files}
    blob = bytearray()
    for path, ffs in files:
        try:
            f = fv.read_file(ffs, 0, len(ffs), 0xFF, path)
        except fv.FormatError as e:
            raise Refused(str(e))
        if f.size != len(ffs):
            raise Refused(f"{path}: {len(ffs) - f.size} bytes after the file's end")
        if f.name in names:
            raise Refused(f"{path}: DXEFV already holds a file named {f.name}")
        names.add(f.name)
        blob += ffs + b"\xff" * (fv.align(len(ffs), fv.FILE_ALIGN) - len(ffs))
    end = volume.offset + volume.length
    if before is None:
        at = volume.free
    else:
        targets = [f for f in volume.files if f.name == before]
        if not targets:
            raise Refused(f"DXEFV holds no file {before} to put the files before")
        at = targets[0].offset
        moved = [f for f in volume.files if f.offset >= at]
        if any(fv.file_alignment(f.attributes) > fv.FILE_ALIGN for f in moved):
            raise Refused(f"a file after {before} asks for more than 8-byte alignment; moving it is not supported")
    if volume.free + len(blob) > end:
        raise Refused(f"DXEFV has {end - volume.free:#x} bytes free, the files need {len(blob):#x}")
    out = bytearray(data)
    tail = bytes(data[at:volume.free])
    out[at:at + len(blob)] = blob
    out[at + len(blob):at + len(blob) + len(tail)] = tail
    return out


def rebuild(code, files, before=None):
    main = find_volume(code)
    if not main.attributes & fv.FVB2_ERASE_POLARITY:
        raise Refused("FVMAIN_COMPACT has erase polarity 0")
    image_file, attributes, data = inflate(main)
    dxe = dxe_volume(data)
    data = add_files(data, dxe, files, before)
    try:
        dxe_volume(bytes(data))
    except Refused as e:
        raise Refused(f"the DXE volume with the files added does not read back: {e}")
    packed = bytearray(lzma.compress(bytes(data), format=lzma.FORMAT_ALONE, filters=LZMA_FILTERS))
    struct.pack_into("<Q", packed, 5, len(data))
    body = LZMA_SECTION.bytes_le + struct.pack("<HH", GUID_SECTION_HEADER, attributes) + bytes(packed)
    new_file = fv.ffs_file(image_file.name, image_file.kind, fv.section(fv.SECTION_GUID_DEFINED, body),
                           image_file.attributes)
    end = main.offset + main.length
    if image_file.offset + len(new_file) > end:
        raise Refused(f"the compressed file takes {len(new_file):#x} bytes, FVMAIN_COMPACT has "
                      f"{end - image_file.offset:#x} from it")
    out = bytearray(code)
    out[image_file.offset:end] = new_file + b"\xff" * (end - image_file.offset - len(new_file))
    check = find_volume(bytes(out))
    if inflate(check)[2] != bytes(data):
        raise Refused("the rebuilt image does not decompress to the volumes written")
    return bytes(out)


def arguments(args):
    """(CODE, OUT, FFS paths, --before GUID or None); UsageError otherwise."""
    paths, before = [], None
    i = 0
    while i < len(args):
        if args[i] == "--before":
            if i + 1 >= len(args):
                raise version.UsageError("--before needs a GUID")
            if before is not None:
                raise version.UsageError("--before given twice")
            try:
                before = fv.parse_guid(args[i + 1], "--before")
            except fv.FormatError as e:
                raise version.UsageError(str(e)) from None
            i += 2
        elif args[i].startswith("--"):
            raise version.UsageError(f"unknown option {args[i]}")
        else:
            paths.append(args[i])
            i += 1
    if len(paths) < 2:
        raise version.UsageError("give CODE and OUT")
    return paths[0], paths[1], paths[2:], before


def main(argv):
    if version.help_or_version(argv, "flash.py", __doc__):
        return 0
    try:
        code_path, out_path, ffs_paths, before = arguments(argv[1:])
    except version.UsageError as e:
        return version.usage_error("flash.py", str(e))
    try:
        code = fv.read_input(code_path)
        files = [(p, fv.read_input(p)) for p in ffs_paths]
        image = rebuild(code, files, before)
    except Refused as e:
        print(f"flash.py: {code_path}: {e}", file=sys.stderr)
        return 1
    except fv.FormatError as e:
        print(f"flash.py: {e}", file=sys.stderr)
        return 1
    try:
        fv.write_whole(out_path, image)
    except OSError as e:
        print(f"flash.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
