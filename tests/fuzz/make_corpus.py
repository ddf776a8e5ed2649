#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>/)
from the cases the unit tests use. Each input follows the layout described at
the top of its target's source. Crash inputs found later are added to the
corpus directories by hand, under a name that says what they show.

  make_corpus.py              writes the corpora
  make_corpus.py --help | --version"""
import os
import re
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import version  # noqa: E402  (tools/version.py: the tree's version)

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

# The platform's table, from the host side's one witness of it (the
# kPlatform* constants of emu/standard.h).
WITNESS = os.path.join(HERE, "..", "..", "emu", "standard.h")


def read_witness(path=WITNESS):
    with open(path) as f:
        text = f.read()

    def value(name, pattern):
        m = re.search(r"\b" + name + r"\b[^=]*=\s*" + pattern, text)
        if not m:
            raise SystemExit(f"make_corpus.py: no {name} in {path}")
        return m.group(1)

    def array(name):
        return [int(v, 16) for v in re.findall(r"0x[0-9A-Fa-f]+", value(name, r"\{([^}]*)\}"))]

    return (value("kPlatformImplementationId", r'"([^"]*)"'), int(value("kPlatformFeatureBytes", r"(\d+)")),
            array("kPlatformRequired"), array("kPlatformImplemented"), int(value("kPlatformTableSize", r"(\d+)")),
            int(value("kPlatformErrorOffset", r"(\d+)")))


PLATFORM_ID, FEATURE_BYTES, REQUIRED, IMPLEMENTED, TABLE_SIZE, ERROR_OFFSET = read_witness()


def u8(v):
    return struct.pack("<B", v & 0xFF)


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def u64(v):
    return struct.pack("<Q", v & 0xFFFFFFFFFFFFFFFF)


def chars(text):
    return text.encode("utf-16-le")


def table(role=1, ident=PLATFORM_ID, n=FEATURE_BYTES, error_bytes=256, version=3, size=None):
    """The platform's table (its required and implemented bytes when n is
    the platform's), or one of another shape with implemented byte 4 = 05."""
    t = bytearray(524 + 3 * n + error_bytes)
    t[0:4] = u32(version)
    t[4:8] = u32(role)
    idb = chars(ident)[:512]
    t[8 : 8 + len(idb)] = idb
    t[520:524] = u32(n)
    if n == FEATURE_BYTES:
        t[524 : 524 + n] = bytes(REQUIRED)
        t[524 + n : 524 + 2 * n] = bytes(IMPLEMENTED)
    elif n > 4:
        t[524 + n + 4] = 5
    if size is not None:
        t = t[:size] + bytearray(max(0, size - len(t)))
    return bytes(t)


def write(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def hsti_table():
    def seed(name, first, second=table(size=None), index=4, mask=5, flags=0):
        write("hsti_table", name, u8(flags) + u16(len(first)) + first + u16(len(second)) + second + u32(index) + u8(mask))

    full_error = bytearray(table())
    for i in range(ERROR_OFFSET, TABLE_SIZE):
        full_error[i] = 0x41
    odd = bytearray(table(n=5, error_bytes=2))
    long_id = bytearray(table(ident="A" * 255))
    no_id_end = bytearray(table(ident="A" * 256))
    seed("platform_798", table())
    seed("size_523", table(n=0, error_bytes=0, size=523))
    seed("size_524_n0", table(n=0, error_bytes=0))
    seed("size_526_n0", table(n=0, error_bytes=2))
    seed("error_string_full", bytes(full_error))
    seed("n5_size_541_odd_error_string", bytes(odd))
    seed("odd_error_area", table(error_bytes=255))
    seed("version_2", table(version=2))
    seed("version_4", table(version=4))
    seed("role_0", table(role=0))
    seed("role_5", table(role=5))
    seed("role_4", table(role=4))
    seed("role_2_required_cleared", table(role=2))
    seed("id_255_chars", bytes(long_id))
    seed("id_256_chars", bytes(no_id_end))
    seed("n_one_too_many", table(n=6, error_bytes=0, size=524 + 17))
    seed("replace_900", table(), table(error_bytes=900 - 542))
    seed("replace_523", table(), table(size=523))
    seed("replace_role_change", table(role=3), table(role=1, ident="Another ID"))
    seed("replace_own_buffer", table(), table(), flags=8)
    seed("verified_index_n", table(), index=6)
    seed("verified_index_last", table(), index=5, mask=0x80)


def aip_answers():
    # count, order, byte index, mask; per instance: types status, type count,
    # type mask, info status, role, ID choice, size, patches, set status.
    def inst(types_status=0, count=1, mask=1, info_status=0, role=1, ident=0, size=TABLE_SIZE, patches=(), set_status=0):
        b = u8(types_status) + u8(count) + u8(mask) + u8(info_status) + u8(role) + u8(ident) + u16(size)
        b += u8(len(patches)) + b"".join(u16(o) + u8(v) for o, v in patches)
        return b + u8(set_status)

    def seed(name, instances, order=0, index=4, mask=5):
        write("aip_answers", name, u8(len(instances)) + u8(order) + u32(index) + u8(mask) + b"".join(instances))

    seed("none", [])
    seed("own_first", [inst()], order=1)
    seed("other_platform_table", [inst()])
    seed("other_role_3", [inst(role=3)])
    seed("other_id", [inst(ident=1)])
    seed("id_unterminated", [inst(ident=2)])
    seed("id_prefix", [inst(ident=3)])
    seed("types_fail", [inst(types_status=4)])
    seed("types_null", [inst(mask=0x10)])
    seed("types_none_hsti", [inst(count=3, mask=0)])
    seed("types_third", [inst(count=3, mask=4)])
    seed("types_zero_count", [inst(count=0)])
    seed("info_fail", [inst(info_status=5)])
    seed("info_warning", [inst(info_status=1, types_status=2)])
    seed("copy_7_bytes", [inst(size=7)])
    seed("copy_short_id", [inst(size=30)])
    seed("copy_no_verified_byte", [inst(size=535)])
    seed("copy_large_n", [inst(patches=((520, 0xFF), (521, 0xFF)))])
    seed("set_fails", [inst(set_status=6)])
    seed("four_mixed", [inst(types_status=3), inst(role=2), inst(ident=1), inst()], index=5, mask=0xFF)


def heap_hob(handle, data, persistence=1, valid=1, signature=0x50414548, length=None, size=None):
    size = len(data) if size is None else size
    body = u32(signature) + u32(handle) + u32(size) + u8(persistence) + u8(valid) + b"\0\0" + data
    guid = struct.pack("<IHH8B", 0xD97D161A, 0x16CD, 0x4ADA, 0xB9, 0xF6, 0xAE, 0xC3, 0xF9, 0xFC, 0xCC, 0x2C)
    total = 24 + len(body)
    total = (total + 7) & ~7 if length is None else length
    hob = u16(4) + u16(total) + u32(0) + guid + body
    return hob + bytes(max(0, total - len(hob)))


def hob_import():
    def seed(name, hobs, flags=0, fail=None):
        write("hob_import", name, u8(flags) + (u8(fail) if fail is not None else b"") + b"".join(hobs))

    other = u16(4) + u16(32) + u32(0) + bytes(range(16)) + bytes(8)
    seed("empty", [])
    seed("one_heap_hob", [heap_hob(0xA019, bytes(range(24)))])
    seed("same_handle_twice", [heap_hob(0x10, b"first"), heap_hob(0x10, b"second")])
    seed("invalid_and_bad_signature", [heap_hob(1, b"x", valid=0), heap_hob(2, b"y", signature=0x12345678), heap_hob(3, b"z")])
    seed("runtime_and_size_0", [heap_hob(5, b"", persistence=8), heap_hob(6, bytes(40), persistence=7)])
    seed("other_guid_hob_between", [other, heap_hob(7, b"abc")])
    seed("length_too_short_for_data", [heap_hob(8, bytes(64), length=48)])
    seed("length_zero", [heap_hob(9, b"q"), u16(4) + u16(0) + u32(0)])
    seed("odd_lengths", [heap_hob(10, b"abc", length=43), heap_hob(11, b"de", length=42)])
    seed("claimed_size_past_list", [heap_hob(12, b"", size=0xFFFFFFFF)])
    seed("no_end_hob", [heap_hob(13, b"tail")], flags=1)
    seed("fail_second_node", [heap_hob(14, b"a"), heap_hob(15, b"b"), heap_hob(16, b"c")], flags=2, fail=2)


def format_():
    def seed(name, fmt, values=(), size=512, mode=0):
        vals = list(values) + [0] * (8 - len(values))
        write("format", name, u8(mode) + u16(size) + b"".join(u64(v) for v in vals) + fmt)

    seed("size_1", b"abc", size=1)
    seed("size_4_cut", b"abcdef", size=4)
    seed("widths", b"%5d|%-5d|%05d|%-05d", [42] * 4)
    seed("signs", b"%05d %+05d %08.3d % d %+ d", [-42, 42, 7, 42, 42])
    seed("separators", b"%,d %,d %,10d %,05d", [1234567, -1234567, 1234567, 1234])
    seed("zero_precision", b"%d %.0d %+.0d %5.0d", [0, 0, 0, 0])
    seed("hex", b"%x %8X %x %lx %x %+x", [31, 31, 2**64 - 1, 2**64 - 1, 0x123456789, 31])
    seed("pointer", b"%p %16p", [0x1234ABCD, 0x1234ABCD])
    seed("unsigned", b"%u %lu %+u % u", [2**64 - 1, 2**64 - 1, 5, 5])
    seed("chars", b"%c%c%c", [0x4142, 0, 10])
    seed("star", b"%*d %3*d %.3.5d", [6, 42, 6, 42, 7])
    seed("status", b"%r %r %r %r %r %.3r", [0, 2**63 | 14, 6, 2**63 | 34, 2**63, 2**63 | 14])
    seed("percent", b"%% %5% %z %5")
    seed("line_breaks", b"a\nb\n\rc\r\nd\re\n\n%\n")
    seed("min_int", b"%ld", [2**63])
    seed("huge_width", b"%*d", [2**64 - 1, 1], size=64)
    seed("strings", b"%a %.2a %.5a %.a %5.0a %08a %s %S %g %t", [1, 1, 1, 1, 1, 1, 0, 1, 1, 0], mode=1)
    seed("null_pointers", b"%a %s %S %g %t", [0] * 5, mode=1)
    seed("wide_units", b"%s|%7s|%-7.4S|%.2s|%a", [3, 3, 3, 3, 3], mode=1)
    seed("char_low_byte_zero", b"%c|%3c|%c|%c", [0x4100, 0x0100, 0x10000, 0xFFFF0041])
    seed("many_stops", b"%%%%%%%%%%%%%%%%%%a\tb\x01c\x0bd\re\n\rf%d|%5lx|%r\r", [7, 0x123456789, 2**63 | 2**40 | 14])


def fabric():
    def by_die(socket, die):
        return 0x8000 | (socket << 8) | (die << 10)

    def req(length, target, attr=0):
        shift = 0
        while length > 0xFFFF:
            length >>= 1
            shift += 1
        return u8(shift) + u16(length) + u16(target) + u8(attr)

    def seed(name, topo, limits, low, high, reqs, ranges=(0,) * 8):
        b = u32(topo) + u8(limits) + u8(3) + u64(low) + u64(high) + b"".join(u32(r) for r in ranges)
        write("fabric", name, b + b"".join(reqs))

    def bus(first, last, socket, die):
        return (last << 24) | (first << 16) | (socket << 11) | (die << 9) | 3

    coproc = req(0x100000, by_die(0, 0))
    seed("one_die", 0x1, 0, 0x80000000, 0x480000000, [coproc, req(12 << 20, by_die(0, 0)), req(1 << 40, by_die(0, 0), 0x40)])
    seed("four_dies", 0xF, 0xFF, 0x80000000, 0x880000000, [coproc, req(0x8000, by_die(0, 1)), req(0xFFFFFF, by_die(0, 2)),
                                                          req(0x1000000, by_die(0, 3)), req(1 << 36, by_die(1, 0), 0x40)])
    seed("two_sockets_two_dies", 0x23, 0, 0x80000000, 0x480000000, [coproc, req(0x10000, by_die(1, 1)), req(0x10000, by_die(1, 2))])
    seed("two_sockets_four_dies", 0x2F, 0, 0x40000000, 0xFD00000000, [req(0x10000, by_die(1, 3), 0x40)])
    seed("three_dies", 0x7, 0, 0x80000000, 0x100000000, [req(0x10000, by_die(0, 3), 0x40)])
    seed("bus_ranges", 0x3, 0, 0x80000000, 0x480000000, [req(0x10000, 0x20), req(0x10000, 0x80), req(0x10000, 0x81)],
         ranges=(bus(0, 0x7F, 0, 0), bus(0x80, 0xFF, 0, 1), 0, 0, 0, 0, 0, 0))
    seed("kinds_2_3_and_zero", 0x1, 0, 0x80000000, 0x480000000, [req(0x10000, 0x8000, 0x80), req(0x10000, 0x8000, 0xC0),
                                                                 u8(48) + u16(0) + u16(0x8000) + u8(0)])
    seed("too_large", 0x1, 0, 0x80000000, 0x480000000, [req(1 << 44, by_die(0, 0)), req(1 << 47, by_die(0, 0), 0x40)])
    seed("disabled_die", 0x1, 0, 0x80000000, 0x480000000, [req(0x10000, by_die(1, 2))])
    seed("low_top_above_space", 0x1, 0, 0xF8000000, 0x480000000, [coproc])
    seed("no_dies", 0x0, 0, 0x80000000, 0x480000000, [coproc])

    # Another driver rewrites a region: below or above (bit 3), slot, field
    # 0-3 (Base, Size, UsedTop, UsedBottom), value.
    def poke(below, slot, field, value):
        return u8(0xFF) + u8((8 if below else 0) | slot) + u8(field) + u64(value)

    table = u8(48) + u16(0) + u16(by_die(0, 0)) + u8(0)  # lays the table out, hands out nothing
    seed("region_wraps", 0x1, 0, 0x80000000, 0x480000000,
         [table, poke(True, 0, 0, 0xFFFFFFFFFF000000), poke(True, 0, 1, 0x2000000), req(0x10000, by_die(0, 0)),
          poke(False, 0, 0, 0xFFFFFFFFFF000000), poke(False, 0, 1, 0x2000000), req(0x10000, by_die(0, 0), 0x40)])
    seed("region_crosses_4g", 0x1, 0, 0x80000000, 0x480000000,
         [table, poke(True, 0, 0, 0xFFF00000), poke(True, 0, 1, 0x200000), coproc,
          poke(False, 1, 0, 0x80000000), req(0x10000, by_die(0, 1), 0x40)])
    seed("region_past_above_end", 0x1, 0, 0x80000000, 0x480000000,
         [table, poke(False, 0, 0, 0xFFFC00000000), poke(False, 0, 1, 0x200000000), req(0x10000, by_die(0, 0), 0x40)])
    seed("used_counts_rewritten", 0x3, 0xFF, 0x80000000, 0x480000000,
         [coproc, poke(True, 0, 2, 0), coproc, poke(True, 1, 3, 0xFFFFFFFFFFFFFFF0), req(12 << 20, by_die(0, 0))])


def heap_images():
    def alloc(image, handle, size, persistence=4, failing=False):
        return u8(image | ((4 if failing else 0))) + u8(handle) + u16(size) + u8(persistence)

    def locate(image, handle):
        return u8(image | 2) + u8(handle)

    write("heap_images", "create_find_both", alloc(0, 1, 16) + locate(1, 1) + alloc(1, 2, 0) + locate(0, 2))
    write("heap_images", "exists_in_other", alloc(0, 3, 8) + alloc(1, 3, 8))
    write("heap_images", "bad_persistence", alloc(0, 4, 8, 0) + alloc(1, 4, 8, 9) + alloc(0, 4, 8, 8))
    write("heap_images", "no_memory", alloc(1, 5, 32, 8, failing=True) + alloc(1, 5, 32, 8) + locate(0, 5))
    write("heap_images", "many", b"".join(alloc(i & 1, i, 100 * i, 1 + i % 8) for i in range(16)))

    # Damage to the shared links: how (bits 0-2: 0 forward link to itself,
    # 1 forward link to `to`, 2 null forward link, 3 back link to `to`, 4 the
    # head's back link to a stray record, 5 null, 6 to `to`, 7 the head's
    # forward link to `to`; bits 3-7: the node, 0 the head), to.
    def damage(how, at=0, to=0):
        return u8(6) + u8(how | (at << 3)) + u8(to)

    three = alloc(0, 1, 8) + alloc(1, 2, 8) + alloc(0, 3, 8)
    write("heap_images", "node_linked_to_itself", three + damage(0, at=2) + locate(1, 9) + alloc(0, 9, 8) + locate(0, 2))
    write("heap_images", "cycle_of_two", three + damage(1, at=3, to=2) + locate(0, 9) + alloc(1, 9, 8))
    write("heap_images", "null_forward_link", three + damage(2, at=1) + locate(1, 3) + alloc(0, 3, 8) + locate(1, 3))
    write("heap_images", "lying_back_link", three + damage(3, at=2, to=3) + locate(0, 3) + alloc(1, 9, 8))
    write("heap_images", "head_back_link_stray", three + damage(4) + alloc(0, 9, 8, 8) + alloc(1, 10, 8))
    write("heap_images", "head_back_link_null", three + damage(5) + alloc(0, 9, 8))
    write("heap_images", "head_back_link_not_tail", three + damage(6, to=1) + alloc(1, 9, 8) + locate(0, 3))
    write("heap_images", "head_skips_nodes", three + damage(7, to=3) + locate(1, 1) + alloc(0, 1, 8) + locate(1, 1))


def main(argv):
    if version.help_or_version(argv, "make_corpus.py", __doc__):
        return 0
    if len(argv) > 1:
        return version.usage_error("make_corpus.py", f"takes no arguments, got {argv[1]!r}")
    hsti_table()
    aip_answers()
    hob_import()
    format_()
    fabric()
    heap_images()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
