"""The rules a PE32+ driver image meets before anything packages it or takes
it from a volume, in one place: fv.py (writer and reader), packaging.py,
e2e/flash.py (through fv.py's reader) and tools/pe_check.py import them.

  layout(data)              the headers, the section table and every
                            section's data lie inside the file
  driver(data, module_type) layout, then PE32+, x86-64, and the subsystem
                            the INF's MODULE_TYPE needs (without a
                            MODULE_TYPE: either driver subsystem, as a DRIVER
                            file of a volume may hold)

Each raises PeError with the reason; nothing here prints.
"""

import struct

MACHINE_X64 = 0x8664
PE32PLUS_MAGIC = 0x20B

SUBSYSTEM_NAMES = {10: "application", 11: "boot-service driver", 12: "runtime driver"}
# The subsystem the image of each module type has (the INF's MODULE_TYPE).
MODULE_SUBSYSTEM = {"UEFI_APPLICATION": 10, "UEFI_DRIVER": 11, "DXE_DRIVER": 11, "DXE_RUNTIME_DRIVER": 12}
# What a DRIVER file of a firmware volume may hold.
DRIVER_SUBSYSTEMS = (11, 12)

DOS_HEADER = 0x40
COFF_HEADER = 24            # the PE signature and the file header
OPTIONAL_HEADER_MIN = 72    # up to Subsystem and DllCharacteristics, the fields read here
SECTION_HEADER = 40


class PeError(ValueError):
    """An image that breaks a rule; the message says which and where."""


class Layout:
    def __init__(self, machine, magic, subsystem, sections):
        self.machine, self.magic, self.subsystem = machine, magic, subsystem
        self.sections = sections  # [(name, file offset, size in the file)]


def _where(what, text):
    return f"{what}: {text}" if what else text


def layout(data, what=None):
    """The image's layout once its headers, section table and section data
    are known to lie inside the file; PeError otherwise."""
    size = len(data)
    if size < DOS_HEADER or data[:2] != b"MZ":
        raise PeError(_where(what, "not a PE image (no MZ header)"))
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if pe + COFF_HEADER > size or data[pe:pe + 4] != b"PE\0\0":
        raise PeError(_where(what, "not a PE image (no PE signature)"))
    machine, count, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    optional = pe + COFF_HEADER
    if optional_size < OPTIONAL_HEADER_MIN:
        raise PeError(_where(what, f"its optional header of {optional_size} bytes is shorter than "
                                   f"the {OPTIONAL_HEADER_MIN} bytes up to its Subsystem field"))
    if optional + optional_size > size:
        raise PeError(_where(what, f"its optional header ({optional_size} bytes at {optional:#x}) runs past "
                                   f"the end of the file ({size:#x} bytes)"))
    magic, = struct.unpack_from("<H", data, optional)
    headers, = struct.unpack_from("<I", data, optional + 60)
    subsystem, = struct.unpack_from("<H", data, optional + 68)
    table = optional + optional_size
    table_end = table + SECTION_HEADER * count
    if table_end > size:
        raise PeError(_where(what, f"its section table ({count} entries at {table:#x}) runs past the end "
                                   f"of the file ({size:#x} bytes)"))
    if headers > size:
        raise PeError(_where(what, f"its headers (SizeOfHeaders {headers:#x}) run past the end of the file "
                                   f"({size:#x} bytes)"))
    if table_end > headers:
        raise PeError(_where(what, f"its section table ends at {table_end:#x}, past SizeOfHeaders {headers:#x}"))
    sections = []
    for i in range(count):
        raw_name, _, _, raw_size, raw_at = struct.unpack_from("<8sIIII", data, table + SECTION_HEADER * i)
        name = raw_name.rstrip(b"\0").decode("latin-1")
        if raw_size and raw_at + raw_size > size:
            raise PeError(_where(what, f"section {name} ({raw_size:#x} bytes at {raw_at:#x}) runs past the end "
                                       f"of the file ({size:#x} bytes)"))
        sections.append((name, raw_at, raw_size))
    return Layout(machine, magic, subsystem, sections)


def subsystem_text(subsystem):
    name = SUBSYSTEM_NAMES.get(subsystem)
    return f"{subsystem} ({name})" if name else str(subsystem)


def driver(data, what=None, module_type=None):
    """A PE32+ x86-64 image whose subsystem fits module_type (or, without
    one, a boot-service or runtime driver); PeError otherwise."""
    image = layout(data, what)
    if image.magic != PE32PLUS_MAGIC:
        raise PeError(_where(what, f"not PE32+ (optional header magic {image.magic:#x}, not 0x20b)"))
    if image.machine != MACHINE_X64:
        raise PeError(_where(what, f"for machine {image.machine:#x}, not x86-64 (0x8664)"))
    if module_type is None:
        if image.subsystem not in DRIVER_SUBSYSTEMS:
            raise PeError(_where(what, f"subsystem {subsystem_text(image.subsystem)}, a DRIVER file needs a "
                                       "boot-service (11) or runtime (12) driver"))
        return image
    want = MODULE_SUBSYSTEM.get(module_type)
    if want is None:
        raise PeError(_where(what, f"MODULE_TYPE {module_type} is none of {', '.join(MODULE_SUBSYSTEM)}"))
    if image.subsystem != want:
        raise PeError(_where(what, f"subsystem {subsystem_text(image.subsystem)}, MODULE_TYPE {module_type} "
                                   f"needs {subsystem_text(want)}"))
    return image
