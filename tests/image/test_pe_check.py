#!/usr/bin/env python3
"""Tests of the image checker: damaged copies of a good probe image, probes
linked wrongly, and objects that need a runtime, must each fail the property
they break, and only that one.

Usage: test_pe_check.py checker=PATH reloc=EFI reloc_map=MAP reloc_objs=A,B reloc_lto=OBJ
                        fixed=EFI fixed_lto=OBJ dead=EFI dead_objs=A,B dead_lto=OBJ
                        runtime_objs=A,B [unittest args]

The probes' objects are bitcode (link-time optimised); *_lto is the native
object each link generated of them. runtime_objs are native objects.
"""

import contextlib
import importlib.util
import io
import os
import struct
import sys
import tempfile
import unittest

PATHS = {}


def load_checker(path):
    found = importlib.util.spec_from_file_location("pe_check", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


class Checker(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = load_checker(PATHS["checker"])
        with open(PATHS["reloc"], "rb") as f:
            cls.good = f.read()
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_checker(self, image, objects=None, lto=None, map_path=None, entry=None):
        """Runs `check` on image (bytes or a path); returns (exit code, failed ids, output)."""
        if isinstance(image, bytes):
            path = os.path.join(self.tmp.name, "image.efi")
            with open(path, "wb") as f:
                f.write(image)
            image = path
        argv = ["check", image]
        if objects is not None:
            argv += ["--objects"] + objects
        if lto is not None:
            argv += ["--lto-object", lto]
        if map_path:
            argv += ["--map", map_path]
        if entry:
            argv += ["--entry", entry]
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            code = self.pe.main(argv)
        text = out.getvalue()
        failed = {line.split()[1].rstrip(":") for line in text.splitlines() if line.startswith("FAIL ")}
        return code, failed, text

    def assert_fails_only(self, expected, image, **kw):
        code, failed, text = self.run_checker(image, **kw)
        self.assertEqual(code, 1 if expected else 0, text)
        self.assertEqual(failed, set(expected), text)
        return text

    # Offsets into the good image.
    def layout(self, data):
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        opt = pe + 24
        opt_size = struct.unpack_from("<H", data, pe + 20)[0]
        sections = opt + opt_size
        names = [data[sections + 40 * i:sections + 40 * i + 8].rstrip(b"\0")
                 for i in range(struct.unpack_from("<H", data, pe + 6)[0])]
        return pe, opt, sections, names

    def patched(self, fmt, offset, *values):
        data = bytearray(self.good)
        struct.pack_into(fmt, data, offset, *values)
        return bytes(data)

    def section_header(self, name):
        _, _, sections, names = self.layout(self.good)
        return sections + 40 * names.index(name)

    def reloc_table_offset(self):
        _, opt, _, _ = self.layout(self.good)
        rva = struct.unpack_from("<I", self.good, opt + 112 + 8 * 5)[0]
        header = self.section_header(b".reloc")
        vaddr, _, raw_ptr = struct.unpack_from("<III", self.good, header + 12)
        return raw_ptr + rva - vaddr

    def objects(self, key):
        return PATHS[key].split(",")

    def test_good_image_passes_every_check(self):
        text = self.assert_fails_only([], PATHS["reloc"], objects=self.objects("reloc_objs"),
                                      lto=PATHS["reloc_lto"], map_path=PATHS["reloc_map"])
        self.assertRegex(text, r"ok   relocs: [1-9]\d* 64-bit base relocations")

    def test_damaged_headers_fail_their_check(self):
        pe, opt, _, _ = self.layout(self.good)
        text_flags = self.section_header(b".text") + 36
        flags = struct.unpack_from("<I", self.good, text_flags)[0]
        cases = [
            ("wx", self.patched("<I", text_flags, flags | 0x80000000)),
            ("machine", self.patched("<H", pe + 4, 0x14C)),
            ("subsystem", self.patched("<H", opt + 68, 10)),
            ("entry", self.patched("<I", opt + 16, 0)),
            ("entry", self.patched("<I", opt + 16, 0x7FFFFFF0)),
            ("imports", self.patched("<II", opt + 112 + 8 * 1, 0x1000, 0x28)),
            ("imports", self.patched("<II", opt + 112 + 8 * 12, 0x1000, 0x10)),
            ("imports", self.patched("<8s", self.section_header(b".rdata"), b".idata")),
            ("tls", self.patched("<II", opt + 112 + 8 * 9, 0x1000, 0x28)),
            ("relocs", self.patched("<II", opt + 112 + 8 * 5, 0, 0)),
            ("relocs", self.patched("<H", pe + 22, struct.unpack_from("<H", self.good, pe + 22)[0] | 1)),
            ("relocs", self.patched("<H", opt + 70, struct.unpack_from("<H", self.good, opt + 70)[0] & ~0x40)),
            ("relocs", self.patched("<I", self.reloc_table_offset() + 4, 6)),
            ("relocs", self.patched("<I", self.reloc_table_offset() + 4, 0x10000)),
            ("relocs", self.patched("<H", self.reloc_table_offset() + 8, 0x3000)),
        ]
        for expected, image in cases:
            with self.subTest(expected=expected, case=cases.index((expected, image))):
                self.assert_fails_only([expected], image, objects=self.objects("reloc_objs"),
                                       lto=PATHS["reloc_lto"])

    def test_pe32_image_fails_without_reading_further(self):
        _, opt, _, _ = self.layout(self.good)
        self.assert_fails_only(["magic"], self.patched("<H", opt, 0x10B))

    def test_truncated_or_foreign_files_fail_cleanly(self):
        for data in (self.good[:0x90], self.good[:0x200], b"", b"MZ" + b"\0" * 62, b"\x7fELF" + b"\0" * 200):
            with self.subTest(size=len(data)):
                self.assert_fails_only(["format"], data)

    def test_sizes_of_a_file_that_is_no_image_say_so(self):
        # One line on standard error and exit 1, no traceback.
        # The last section's data ends at the end of the file: one byte less
        # and it runs past.
        cut = len(self.good) - 1
        _, _, table, names = self.layout(self.good)
        raw_size, raw_ptr = struct.unpack_from("<II", self.good, table + 40 * (len(names) - 1) + 16)
        self.assertEqual(raw_ptr + raw_size, len(self.good))
        for name, data, reason in (("text", b"not an image\n", "not a PE image (no MZ header)"),
                                   ("elf", b"\x7fELF" + b"\0" * 200, "not a PE image (no MZ header)"),
                                   ("no PE", b"MZ" + b"\0" * 62, "not a PE image (no PE signature)"),
                                   ("cut", self.good[:cut], f"section {names[-1].decode()} (0x{raw_size:x} bytes at "
                                    f"0x{raw_ptr:x}) runs past the end of the file (0x{cut:x} bytes)"),
                                   ("pe32", self.patched("<H", self.layout(self.good)[1], 0x10B),
                                    "optional header magic 0x10b: not a PE32+ image")):
            with self.subTest(name=name):
                path = os.path.join(self.tmp.name, name + ".efi")
                with open(path, "wb") as f:
                    f.write(data)
                out, err = io.StringIO(), io.StringIO()
                with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                    code = self.pe.main(["sizes", path])
                self.assertEqual((code, out.getvalue(), err.getvalue()), (1, "", f"pe_check.py: {path}: {reason}\n"))

    def test_image_linked_without_relocations_fails(self):
        text = self.assert_fails_only(["relocs"], PATHS["fixed"], objects=self.objects("reloc_objs"),
                                      lto=PATHS["fixed_lto"])
        self.assertIn("relocations stripped", text)
        self.assertIn("absolute addresses", text)

    def test_unreached_pointer_table_needs_no_relocations(self):
        # The linker drops the table, so an image without relocations is right;
        # without the objects the checker cannot know and insists on them.
        self.assert_fails_only([], PATHS["dead"], objects=self.objects("dead_objs"), lto=PATHS["dead_lto"])
        self.assert_fails_only(["relocs"], PATHS["dead"])

    def test_objects_needing_a_runtime_fail(self):
        text = self.assert_fails_only(["runtime", "init-sections", "unresolved"], PATHS["reloc"],
                                      objects=self.objects("reloc_objs") + self.objects("runtime_objs"),
                                      lto=PATHS["reloc_lto"])
        for name in ("__chkstk", "_fltused", "atexit", "_Init_thread_header", "_tls_index", ".CRT$XCU", "memcpy"):
            self.assertIn(name, text)

    def test_bitcode_objects_need_the_native_object_of_the_link(self):
        text = self.assert_fails_only(["format"], PATHS["reloc"], objects=self.objects("reloc_objs"))
        self.assertIn("LLVM bitcode", text)
        self.assertIn("--lto-object", text)
        # Bitcode in place of that native object is refused as well.
        text = self.assert_fails_only(["format"], PATHS["reloc"], objects=self.objects("reloc_objs"),
                                      lto=self.objects("reloc_objs")[0])
        self.assertIn("LLVM bitcode", text)

    def test_entry_point_must_be_the_named_function(self):
        self.assert_fails_only(["entry-symbol"], PATHS["reloc"], map_path=PATHS["reloc_map"], entry="kProbeTable")
        self.assert_fails_only(["entry-symbol"], PATHS["reloc"], map_path=PATHS["reloc_map"], entry="NoSuchSymbol")


if __name__ == "__main__":
    rest = [sys.argv[0]]
    for arg in sys.argv[1:]:
        key, sep, value = arg.partition("=")
        if sep and not arg.startswith("-"):
            PATHS[key] = value
        else:
            rest.append(arg)
    unittest.main(argv=rest, verbosity=2)
