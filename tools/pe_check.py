#!/usr/bin/env python3
"""Checks a linked EFI driver image and the COFF objects it was linked from.

  pe_check.py check IMAGE [--objects OBJ...] [--lto-object OBJ] [--map MAP --entry NAME]
  pe_check.py sizes IMAGE [--out FILE]

`check` prints one line per property ("ok   <id>: ..." or "FAIL <id>: ...")
and exits 1 when any property fails. The objects are those the image was
linked from. Objects compiled for link-time optimisation are LLVM bitcode,
without sections, relocations or start-up lists until the link generates
their code: --lto-object names the native object the link made of them
(lld-link /lldsavetemps writes it as IMAGE.lto.obj), which is checked in
their place; bitcode without it is refused with that advice. The image must be a PE32+ x86-64 EFI
boot-service driver with an entry point, no imports, no section that is both
writable and executable, and base relocations wherever the linked code holds
absolute addresses. The objects must not carry start-up code the firmware never
runs (.CRT$XC*, .ctors, .init_array) nor reference a runtime the firmware lacks.

`sizes` prints the size of every section of the image (and writes it to FILE);
a file that is no PE32+ image is named on standard error, exit 1.

An image whose headers, section table or section data run past the end of
the file is no image (packaging/pe_rules.py, the rule fv.py and packaging.py
apply too). A usage error is one line on standard error, exit 2.
"""

import argparse
import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "packaging"))
import version  # noqa: E402  (tools/version.py, beside this file: the tree's version and usage errors)
import pe_rules  # noqa: E402  (packaging/pe_rules.py: an image lies whole in its file)

IMAGE_FILE_MACHINE_X64 = 0x8664
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
PE32_PLUS_MAGIC = 0x20B
SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11
DLLCHAR_DYNAMIC_BASE = 0x0040

SCN_CNT_CODE = 0x00000020
SCN_LNK_INFO = 0x00000200
SCN_LNK_REMOVE = 0x00000800
SCN_LNK_COMDAT = 0x00001000
SCN_LNK_NRELOC_OVFL = 0x01000000
SCN_MEM_DISCARDABLE = 0x02000000
SCN_MEM_EXECUTE = 0x20000000
SCN_MEM_READ = 0x40000000
SCN_MEM_WRITE = 0x80000000

DIR_IMPORT = 1
DIR_BASERELOC = 5
DIR_TLS = 9
DIR_IAT = 12
DIR_DELAY_IMPORT = 13

REL_BASED_ABSOLUTE = 0
REL_BASED_DIR64 = 10

REL_X64_ADDR64 = 1
REL_X64_ADDR32 = 2

SYM_CLASS_EXTERNAL = 2
SYM_CLASS_STATIC = 3
SYM_CLASS_WEAK_EXTERNAL = 105
COMDAT_SELECT_ASSOCIATIVE = 5

# Runtime pieces the firmware does not have. A reference to any of them means
# the compiler was allowed something the image cannot honour: stack probes,
# floating point, thread-safe statics, exit-time destructors, C++ runtime
# support, stack cookies, imports.
FORBIDDEN_SYMBOLS = re.compile(
    r"^(__chkstk|___chkstk_ms|__alloca|_alloca|_fltused|atexit|_onexit|_Init_thread_\w+|_tls_\w+|"
    r"__cxa_\w+|__gxx_personality\w*|_Unwind_\w+|__CxxFrameHandler\w*|__C_specific_handler|"
    r"_purecall|__std_terminate|__security_cookie|__security_check_cookie|__security_init_cookie|"
    r"__GSHandlerCheck\w*|__stack_chk_\w+|__dyn_tls_\w+|__imp_\w+|"
    r"\?\?2@\w+|\?\?3@\w+|\?\?_U@\w+|\?\?_V@\w+|_CxxThrowException|__RTDynamicCast|__RTtypeid)$")

# Memory routines that the compiler may call on its own: they are fine as long
# as the project's own code defines them.
COMPILER_HELPERS = {"memcpy", "memset", "memmove", "memcmp"}

# Start-up code lists that only a C runtime walks; in the firmware an entry
# in them is silently never run.
INIT_SECTIONS = re.compile(r"^(\.CRT\$X[CIPT]\w*|\.ctors(\..*)?|\.dtors(\..*)?|\.init_array(\..*)?|"
                           r"\.fini_array(\..*)?|\.tls(\$.*)?)$")


class FormatError(Exception):
    pass


def unpack(fmt, data, offset):
    size = struct.calcsize(fmt)
    if offset < 0 or offset + size > len(data):
        raise FormatError(f"read of {size} bytes at 0x{offset:x} past the end (0x{len(data):x})")
    return struct.unpack_from(fmt, data, offset)


class Section:
    def __init__(self, name, vsize, vaddr, raw_size, raw_ptr, reloc_ptr, nrelocs, flags):
        self.name, self.vsize, self.vaddr = name, vsize, vaddr
        self.raw_size, self.raw_ptr = raw_size, raw_ptr
        self.reloc_ptr, self.nrelocs, self.flags = reloc_ptr, nrelocs, flags


def read_section_headers(data, offset, count, strtab=None):
    sections = []
    for i in range(count):
        fields = unpack("<8sIIIIIIHHI", data, offset + 40 * i)
        raw_name = fields[0].rstrip(b"\0")
        if strtab is not None and raw_name.startswith(b"/") and raw_name[1:].isdigit():
            raw_name = strtab(int(raw_name[1:]))
        name = raw_name.decode("latin-1")
        sections.append(Section(name, fields[1], fields[2], fields[3], fields[4], fields[5], fields[7], fields[9]))
    return sections


# --- PE image ---------------------------------------------------------------


class Image:
    def __init__(self, data):
        self.data = data
        try:
            pe_rules.layout(data)
        except pe_rules.PeError as e:
            raise FormatError(str(e)) from None
        (pe_offset,) = unpack("<I", data, 0x3C)
        self.machine, nsections, _, _, _, opt_size, self.characteristics = unpack("<HHIIIHH", data, pe_offset + 4)
        opt = pe_offset + 24
        (self.magic,) = unpack("<H", data, opt)
        if self.magic != PE32_PLUS_MAGIC:
            # The rest of the optional header has another layout; stop here.
            self.entry = self.subsystem = self.dll_characteristics = 0
            self.image_size = 0
            self.directories = []
            self.sections = []
            return
        (self.entry,) = unpack("<I", data, opt + 16)
        (self.image_size,) = unpack("<I", data, opt + 56)
        self.subsystem, self.dll_characteristics = unpack("<HH", data, opt + 68)
        (ndirs,) = unpack("<I", data, opt + 108)
        if 112 + 8 * ndirs > opt_size:
            raise FormatError(f"{ndirs} data directories do not fit the optional header")
        self.directories = [unpack("<II", data, opt + 112 + 8 * i) for i in range(ndirs)]
        self.sections = read_section_headers(data, opt + opt_size, nsections)
        for s in self.sections:
            if s.raw_size and s.raw_ptr + s.raw_size > len(data):
                raise FormatError(f"section {s.name} extends past the end of the file")

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def section_at(self, rva, size=1):
        for s in self.sections:
            if s.vaddr <= rva and rva + size <= s.vaddr + max(s.vsize, s.raw_size):
                return s
        return None

    def read_rva(self, rva, size):
        s = self.section_at(rva, size)
        if s is None:
            raise FormatError(f"RVA 0x{rva:x}+0x{size:x} lies in no section")
        start = rva - s.vaddr
        if start + size > s.raw_size:
            raise FormatError(f"RVA 0x{rva:x}+0x{size:x} lies past the stored data of {s.name}")
        return self.data[s.raw_ptr + start:s.raw_ptr + start + size]

    def base_relocations(self):
        """Yields (type, target RVA) of every base relocation entry."""
        rva, size = self.directory(DIR_BASERELOC)
        if size == 0:
            return
        table = self.read_rva(rva, size)
        pos = 0
        while pos < size:
            if pos + 8 > size:
                raise FormatError(f"base relocation block header at +0x{pos:x} is cut off")
            page, block_size = struct.unpack_from("<II", table, pos)
            if block_size < 8 or block_size % 2 or pos + block_size > size:
                raise FormatError(f"base relocation block at +0x{pos:x} has bad size 0x{block_size:x}")
            for off in range(pos + 8, pos + block_size, 2):
                (entry,) = struct.unpack_from("<H", table, off)
                yield entry >> 12, page + (entry & 0xFFF)
            pos += block_size


# --- COFF objects -----------------------------------------------------------


class Symbol:
    def __init__(self, index, name, value, section, storage, aux):
        self.index, self.name, self.value = index, name, value
        self.section, self.storage, self.aux = section, storage, aux


# LLVM bitcode, bare or in its wrapper: what the compiler writes under -flto.
BITCODE_MAGICS = (b"BC\xc0\xde", b"\xde\xc0\x17\x0b")


def is_bitcode(data):
    return data[:4] in BITCODE_MAGICS


class ObjectFile:
    def __init__(self, path, data):
        self.path = path
        if is_bitcode(data):
            raise FormatError(f"{path}: LLVM bitcode, where a native object was expected")
        self.machine, nsections, _, symtab, nsyms, opt_size, _ = unpack("<HHIIIHH", data, 0)
        if (self.machine, nsections) == (0, 0xFFFF):
            raise FormatError(f"{path}: big-object files are not read")
        header_size, sym_size = 20 + opt_size, 18
        if self.machine != IMAGE_FILE_MACHINE_X64:
            raise FormatError(f"{path}: machine 0x{self.machine:x} is not x86-64")
        strtab_offset = symtab + sym_size * nsyms

        def strtab(offset):
            start = strtab_offset + offset
            end = data.find(b"\0", start)
            if offset < 4 or end < 0:
                raise FormatError(f"{path}: bad string table offset {offset}")
            return data[start:end]

        self.sections = read_section_headers(data, header_size, nsections, strtab)
        self.symbols = {}
        i = 0
        while i < nsyms:
            raw, value, section, _, storage, naux = unpack("<8sIhHBB", data, symtab + sym_size * i)
            name = strtab(struct.unpack_from("<I", raw, 4)[0]) if raw[:4] == b"\0\0\0\0" else raw.rstrip(b"\0")
            aux = data[symtab + sym_size * (i + 1):symtab + sym_size * (i + 1 + naux)]
            self.symbols[i] = Symbol(i, name.decode("latin-1"), value, section, storage, aux)
            i += 1 + naux
        # Per section: relocations as (type, symbol index); COMDAT association.
        self.relocs = []
        for s in self.sections:
            count, start = s.nrelocs, s.reloc_ptr
            if s.flags & SCN_LNK_NRELOC_OVFL:
                (count,) = unpack("<I", data, start)
                count, start = count - 1, start + 10
            self.relocs.append([(t, sym) for _, sym, t in (unpack("<IIH", data, start + 10 * k) for k in range(count))])
        self.associated = {}
        for sym in self.symbols.values():
            if sym.storage == SYM_CLASS_STATIC and sym.section > 0 and sym.value == 0 and len(sym.aux) >= 15:
                number, selection = struct.unpack_from("<HB", sym.aux, 12)
                if selection == COMDAT_SELECT_ASSOCIATIVE:
                    self.associated.setdefault(number, []).append(sym.section)

    def is_defined(self, sym):
        return sym.section > 0 or (sym.section == 0 and sym.value != 0)  # common symbols count

    def externals(self):
        return [s for s in self.symbols.values() if s.storage in (SYM_CLASS_EXTERNAL, SYM_CLASS_WEAK_EXTERNAL)]


def live_sections(objects, entry):
    """The sections that the linker's /opt:ref keeps: everything that is not a
    COMDAT, the entry point's section, and whatever these reach through their
    relocations (associated COMDATs follow their parent)."""
    defs = {}
    for o in objects:
        for s in o.externals():
            if s.storage == SYM_CLASS_EXTERNAL and s.section > 0:
                defs.setdefault(s.name, (o, s.section))

    def target(o, sym):
        if sym.section > 0:
            return (o, sym.section)
        if sym.name in defs:
            return defs[sym.name]
        if sym.storage == SYM_CLASS_WEAK_EXTERNAL and len(sym.aux) >= 4:
            alias = o.symbols.get(struct.unpack_from("<I", sym.aux, 0)[0])
            if alias is not None and alias is not sym:
                return target(o, alias)
        return None

    work = []
    for o in objects:
        for n, s in enumerate(o.sections, 1):
            if not s.flags & (SCN_LNK_COMDAT | SCN_LNK_REMOVE | SCN_LNK_INFO | SCN_MEM_DISCARDABLE):
                work.append((o, n))
    if entry in defs:
        work.append(defs[entry])
    live = set()
    while work:
        o, n = work.pop()
        if (id(o), n) in live or not 0 < n <= len(o.sections):
            continue
        live.add((id(o), n))
        work.extend((o, child) for child in o.associated.get(n, []))
        for _, sym_index in o.relocs[n - 1]:
            sym = o.symbols.get(sym_index)
            t = target(o, sym) if sym is not None else None
            if t is not None:
                work.append(t)
    return [(o, n) for o in objects for n in range(1, len(o.sections) + 1) if (id(o), n) in live]


# --- the checks -------------------------------------------------------------


class Report:
    def __init__(self):
        self.failed = []

    def check(self, name, ok, detail):
        print(f"{'ok  ' if ok else 'FAIL'} {name}: {detail}")
        if not ok:
            self.failed.append(name)


def flags_text(flags):
    return "".join(c if flags & bit else "-" for c, bit in (("R", SCN_MEM_READ), ("W", SCN_MEM_WRITE),
                                                           ("X", SCN_MEM_EXECUTE)))


def check_image(report, image, absolute_fixups):
    report.check("magic", image.magic == PE32_PLUS_MAGIC, f"optional header magic 0x{image.magic:x}")
    report.check("machine", image.machine == IMAGE_FILE_MACHINE_X64, f"machine 0x{image.machine:x}")
    if image.magic != PE32_PLUS_MAGIC:
        return
    report.check("subsystem", image.subsystem == SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, f"subsystem {image.subsystem}")
    entry_section = image.section_at(image.entry)
    report.check("entry", image.entry != 0 and entry_section is not None and bool(entry_section.flags & SCN_MEM_EXECUTE),
                 f"entry point RVA 0x{image.entry:x} in {entry_section.name if entry_section else 'no section'}")

    imports = [d for d in (DIR_IMPORT, DIR_IAT, DIR_DELAY_IMPORT) if image.directory(d)[1] != 0]
    idata = [s.name for s in image.sections if s.name.startswith(".idata")]
    report.check("imports", not imports and not idata,
                 f"import directories {imports or 'empty'}, import sections {idata or 'none'}")
    report.check("tls", image.directory(DIR_TLS)[1] == 0 and not any(s.name.startswith(".tls") for s in image.sections),
                 "no thread-local storage")

    wx = [s.name for s in image.sections if s.flags & SCN_MEM_WRITE and s.flags & SCN_MEM_EXECUTE]
    report.check("wx", not wx, f"writable and executable sections: {wx or 'none'}")

    # Base relocations: every entry must be a 64-bit fix-up (or padding) of an
    # address inside the image; the table must not be missing where the
    # linked code holds absolute addresses, and the image must stay relocatable.
    problems = []
    if image.characteristics & IMAGE_FILE_RELOCS_STRIPPED:
        problems.append("relocations stripped")
    if not image.dll_characteristics & DLLCHAR_DYNAMIC_BASE:
        problems.append("not marked relocatable")
    dir64 = 0
    try:
        for kind, rva in image.base_relocations():
            if kind == REL_BASED_DIR64 and image.section_at(rva, 8) is not None:
                dir64 += 1
            elif kind != REL_BASED_ABSOLUTE:
                problems.append(f"entry of type {kind} at RVA 0x{rva:x}")
                break
    except FormatError as e:
        problems.append(str(e))
    if absolute_fixups is None:
        if dir64 == 0:
            problems.append("no base relocations (and no objects given to tell whether they are needed)")
    elif absolute_fixups and dir64 == 0:
        problems.append(f"no base relocations, but the linked code holds {absolute_fixups} absolute addresses")
    rva, size = image.directory(DIR_BASERELOC)
    needed = "unknown" if absolute_fixups is None else absolute_fixups
    report.check("relocs", not problems,
                 f"{dir64} 64-bit base relocations in 0x{size:x} bytes at RVA 0x{rva:x}, absolute addresses in "
                 f"the linked code: {needed}" + (f"; {'; '.join(problems)}" if problems else ""))


def check_objects(report, objects, entry):
    init = [f"{o.path}:{s.name}" for o in objects for s in o.sections if INIT_SECTIONS.match(s.name)]
    report.check("init-sections", not init, f"start-up code lists: {init or 'none'}")

    defined = {s.name for o in objects for s in o.externals() if o.is_defined(s)}
    referenced = {s.name for o in objects for s in o.externals() if not o.is_defined(s)}
    forbidden = sorted(n for n in defined | referenced if FORBIDDEN_SYMBOLS.match(n))
    report.check("runtime", not forbidden, f"runtime symbols: {forbidden or 'none'}")
    unresolved = sorted(referenced - defined)
    report.check("unresolved", not unresolved, f"symbols no object defines: {unresolved or 'none'}")
    helpers = sorted(COMPILER_HELPERS & referenced)
    if helpers:
        print(f"info compiler helpers used (defined by the project): {helpers}")

    live = live_sections(objects, entry)
    return sum(1 for o, n in live for kind, _ in o.relocs[n - 1] if kind in (REL_X64_ADDR64, REL_X64_ADDR32))


def check_map(report, map_text, image, entry):
    """The entry point must be the named function (the link map tells where it is)."""
    m = re.search(r"^\s*([0-9a-f]{4}):([0-9a-f]{8})\s+" + re.escape(entry) + r"\s+([0-9a-f]{16})\s", map_text,
                  re.MULTILINE | re.IGNORECASE)
    if m is None:
        report.check("entry-symbol", False, f"{entry} is not in the link map")
        return
    (base,) = re.findall(r"Preferred load address is ([0-9a-f]+)", map_text, re.IGNORECASE) or ["0"]
    rva = int(m.group(3), 16) - int(base, 16)
    report.check("entry-symbol", rva == image.entry, f"{entry} at RVA 0x{rva:x}, entry point 0x{image.entry:x}")


def run_check(args):
    report = Report()
    try:
        with open(args.image, "rb") as f:
            image = Image(f.read())
        objects, bitcode = [], []
        for path in args.objects or []:
            with open(path, "rb") as f:
                data = f.read()
            if is_bitcode(data):
                bitcode.append(path)
            else:
                objects.append(ObjectFile(path, data))
        if bitcode and not args.lto_object:
            raise FormatError(f"{bitcode[0]} and {len(bitcode) - 1} more: LLVM bitcode (compiled with -flto); "
                              "name the native object the link generated with --lto-object (lld-link "
                              "/lldsavetemps writes it as IMAGE.lto.obj)")
        if args.lto_object:
            with open(args.lto_object, "rb") as f:
                objects.append(ObjectFile(args.lto_object, f.read()))
        map_text = None
        if args.map:
            with open(args.map, encoding="latin-1") as f:
                map_text = f.read()
    except (OSError, FormatError) as e:
        report.check("format", False, str(e))
        return report
    fixups = check_objects(report, objects, args.entry) if objects else None
    check_image(report, image, fixups)
    if map_text is not None:
        check_map(report, map_text, image, args.entry)
    return report


def run_sizes(args):
    try:
        with open(args.image, "rb") as f:
            data = f.read()
        image = Image(data)
        if image.magic != PE32_PLUS_MAGIC:
            raise FormatError(f"optional header magic 0x{image.magic:x}: not a PE32+ image")
    except OSError as e:
        print(f"pe_check.py: cannot read {args.image}: {e.strerror}", file=sys.stderr)
        return 1
    except FormatError as e:
        print(f"pe_check.py: {args.image}: {e}", file=sys.stderr)
        return 1
    lines = [f"{'section':<10} {'memory':>8} {'file':>8}  flags"]
    for s in image.sections:
        lines.append(f"{s.name:<10} {s.vsize:>8} {s.raw_size:>8}  {flags_text(s.flags)}")
    lines.append(f"{'image':<10} {image.image_size:>8} {len(data):>8}")
    text = "\n".join(lines) + "\n"
    sys.stdout.write(f"{args.image}:\n{text}")
    if args.out:
        try:
            with open(args.out, "w") as f:
                f.write(text)
        except OSError as e:
            print(f"pe_check.py: cannot write {args.out}: {e.strerror}", file=sys.stderr)
            return 1
    return 0


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    parser = version.ArgumentParser(prog="pe_check.py", description=__doc__,
                                    formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    check = sub.add_parser("check", help="check an image (and its objects)")
    check.add_argument("image")
    check.add_argument("--objects", nargs="*", help="the objects the image was linked from")
    check.add_argument("--lto-object", help="the native object the link generated from the bitcode objects")
    check.add_argument("--map", help="the link map (to match the entry point to --entry)")
    check.add_argument("--entry", default="DriverEntryPoint")
    sizes = sub.add_parser("sizes", help="print the size of every section")
    sizes.add_argument("image")
    sizes.add_argument("--out")
    args = parser.parse_args(argv)
    if args.command == "sizes":
        return run_sizes(args)
    report = run_check(args)
    if report.failed:
        print(f"{args.image}: {len(report.failed)} checks failed: {', '.join(report.failed)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
