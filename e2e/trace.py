#!/usr/bin/env python3
"""Reads the port writes of a QEMU `-trace memory_region_ops_write` log.

  trace.py ports TRACE            every write to ports 0x80 and 0xE0, in order
  trace.py codes TRACE            the 32-bit codes on port 0x80, named
  trace.py text TRACE             the debug text framed on port 0x80
  trace.py stop TRACE CODE        checks a fatal stop with CODE (exit 1 if absent)
  trace.py watch FIFO OUT PID LIMIT [CODE]
                                  copies a running QEMU's trace and stops QEMU
  trace.py --help | --version

An empty file, or one without a single memory_region_ops_write line, is not
a trace: said on standard error, exit 1. A bad command line is one line on
standard error, exit 2.

QEMU splits an OUT to port 0x80 into byte writes to 0x80..0x83 (the region
'ioport80' takes one byte at a time); consecutive byte writes from 0x80
upward are joined back into one value of that width. Port 0xE0 takes a
16-bit OUT whole.
"""

import os
import re
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import version  # noqa: E402  (tools/version.py: the tree's version and usage errors)

LINE = re.compile(r"addr 0x([0-9a-f]+) value 0x([0-9a-f]+) size (\d+)")

# The names of the driver's port 0x80 codes, from the one table of them
# that the driver and the host tools compile in.
CODES_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hw", "port_codes.def")
CODE_LINE = re.compile(r'^\s*PORT_(PROGRESS|STOP)\(\s*(0x[0-9A-Fa-f]+)\s*,\s*\w+\s*,\s*"([^"]*)"\s*,\s*"([^"]*)"\s*\)')


def read_codes(path=CODES_FILE):
    """(progress, stops): code -> "where: what" for each kind."""
    progress, stops = {}, {}
    with open(path) as f:
        for line in f:
            m = CODE_LINE.match(line)
            if m:
                table = stops if m.group(1) == "STOP" else progress
                table[int(m.group(2), 16)] = f"{m.group(3)}: {m.group(4)}"
    return progress, stops


PROGRESS, STOPS = read_codes()
FRAME_START = 0x5F535452  # port sink text frame markers
FRAME_END = 0x5F454E44


def port_writes(lines):
    """Yields (port, width, value) for writes to ports 0x80..0x83 and 0xE0,
    from an iterable of trace lines (a value is yielded once the write after
    it shows that it is complete)."""
    pending = None  # [port, width, value] of a 0x80 write being joined
    for line in lines:
        if "ioport80" not in line and "addr 0xe0 " not in line:
            continue
        m = LINE.search(line)
        if not m:
            continue
        addr, value, size = int(m.group(1), 16), int(m.group(2), 16), int(m.group(3))
        if 0x80 <= addr <= 0x83 and "ioport80" in line:
            if pending and addr == 0x80 + pending[1] and size == 1:
                pending[2] |= value << (8 * pending[1])
                pending[1] += 1
                continue
            if pending:
                yield tuple(pending)
            pending = [addr, size, value] if addr == 0x80 else None
            if pending is None:
                yield (addr, size, value)
            continue
        if pending:
            yield tuple(pending)
            pending = None
        if addr == 0xE0:
            yield (0xE0, size, value)
    if pending:
        yield tuple(pending)


class NotATrace(Exception):
    pass


class TraceFile:
    """The lines of a trace file; once they are read, `check()` raises
    NotATrace for an empty file or one without a trace line."""

    def __init__(self, path):
        self.path = path
        self.lines = 0
        self.trace_lines = 0

    def __iter__(self):
        with open(self.path, "r", errors="replace") as f:
            for line in f:
                self.lines += 1
                if line.startswith("memory_region_ops_write"):
                    self.trace_lines += 1
                yield line

    def check(self):
        if self.lines == 0:
            raise NotATrace(f"{self.path} is empty: no trace to read")
        if self.trace_lines == 0:
            raise NotATrace(f"{self.path} is not a QEMU trace: none of its {self.lines} lines is a "
                            "memory_region_ops_write line (-trace memory_region_ops_write -D FILE writes them)")


class StopWatch:
    """Follows the writes for a fatal stop with `code`: the 0xDEAD on port
    0xE0, the code on port 0x80, then complete display cycles."""

    def __init__(self, code):
        self.code = code
        self.cycle = display_cycle(code)
        self.state = "wait"  # wait -> dead -> cycles (-> broken)
        self.words = 0
        self.cycles = 0

    def feed(self, port, width, value):
        if self.state == "wait":
            if port == 0xE0 and width == 2 and value == 0xDEAD:
                self.state = "dead"
        elif port == 0x80 and width == 4:
            if self.state == "dead":
                self.state = "cycles" if value == self.code else "wait"
            elif self.state == "cycles":
                if value != self.cycle[self.words % 6]:
                    self.state = "broken"
                    return
                self.words += 1
                self.cycles = self.words // 6

    @property
    def found(self):
        return self.state in ("cycles", "broken")


def display_cycle(code):
    """The six low 32-bit words the fatal stop writes in every cycle."""
    v = (0xDEAD << 48) | (code << 16)
    words = []
    for _ in range(6):
        v = ((v << 8) | (v >> 56)) & 0xFFFFFFFFFFFFFFFF
        words.append(v & 0xFFFFFFFF)
    return words


def name_code(value):
    if value in PROGRESS:
        return PROGRESS[value]
    if value in STOPS:
        return "stop code: " + STOPS[value]
    return ""


def print_codes(writes):
    """The 32-bit values on port 0x80 outside port sink text frames, named;
    a fatal stop's display cycle is shown once with its repeat count."""
    in_frame = False
    stop = None  # (code, words seen since the announcement)
    printed = 0
    for port, width, value in writes:
        printed += 1
        if port == 0xE0:
            print(f"port 0xe0: 0x{value:04x}" + (" fatal stop" if value == 0xDEAD else ""))
            if value == 0xDEAD:
                stop = [None, 0]
            continue
        if port != 0x80 or width != 4:
            continue
        if value == FRAME_START:
            in_frame = True
            continue
        if value == FRAME_END:
            in_frame = False
            continue
        if in_frame:
            continue
        if stop is not None:
            if stop[0] is None:
                stop[0] = value
                print(f"port 0x80: 0x{value:08x} {name_code(value)}".rstrip())
                continue
            stop[1] += 1
            if stop[1] <= 6:
                print(f"port 0x80: 0x{value:08x} display step {stop[1]}")
            continue
        print(f"port 0x80: 0x{value:08x} {name_code(value)}".rstrip())
    if stop is not None and stop[1] > 6:
        print(f"port 0x80: display cycle written {stop[1] / 6:.1f} times in all")
    if printed == 0:
        print("(no writes to port 0x80 or 0xE0 in the trace)")


def port_text(writes):
    """The text of every port sink frame, in order."""
    out = []
    in_frame = False
    for port, width, value in writes:
        if port != 0x80:
            continue
        if width == 4 and value == FRAME_START:
            in_frame = True
        elif width == 4 and value == FRAME_END:
            in_frame = False
        elif in_frame and width == 1:
            out.append(chr(value))
    return "".join(out).replace("\r\n", "\n")


UsageError = version.UsageError


def number(text, what):
    """A number of the command line (decimal, or hex after 0x)."""
    try:
        value = int(text, 0)
    except ValueError:
        raise UsageError(f"{what} {text!r} is not a number (decimal, or hex after 0x)") from None
    if value < 0:
        raise UsageError(f"{what} {text} is negative")
    return value


ARGUMENTS = {"ports": 1, "codes": 1, "text": 1, "stop": 2}


def main(argv):
    if len(argv) >= 2 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(argv) == 2 and argv[1] == "--version":
        print(f"trace.py {version.version()}")
        return 0
    try:
        return run(argv)
    except UsageError as e:
        return version.usage_error("trace.py", str(e))
    except NotATrace as e:
        print(f"trace.py: {e}", file=sys.stderr)
        return 1


def run(argv):
    if len(argv) < 2 or argv[1] not in ("ports", "codes", "text", "stop", "watch"):
        raise UsageError("give one of ports, codes, text, stop, watch" if len(argv) < 2 else
                         f"unknown command {argv[1]!r}: give one of ports, codes, text, stop, watch")
    cmd = argv[1]
    if cmd == "watch":
        if len(argv) not in (6, 7):
            raise UsageError("watch takes FIFO OUT PID LIMIT [CODE]")
        return watch(argv[2:4] + [number(argv[4], "PID"), number(argv[5], "LIMIT")] +
                     [number(a, "CODE") for a in argv[6:]])
    if len(argv) != 2 + ARGUMENTS[cmd]:
        raise UsageError(f"{cmd} takes TRACE" + (" CODE" if cmd == "stop" else ""))
    trace = TraceFile(argv[2])
    if cmd == "ports":
        for port, width, value in port_writes(trace):
            print(f"port 0x{port:02x} size {width} value 0x{value:0{2 * width}x}")
        trace.check()
        return 0
    if cmd == "codes":
        writes = list(port_writes(trace))
        trace.check()
        print_codes(writes)
        return 0
    if cmd == "text":
        text = port_text(port_writes(trace))
        trace.check()
        sys.stdout.write(text)
        return 0
    code = number(argv[3], "CODE")
    if code > 0xFFFFFFFF:
        raise UsageError(f"CODE {argv[3]} is wider than 32 bits")
    stop = StopWatch(code)
    for write in port_writes(trace):
        stop.feed(*write)
    trace.check()
    if not stop.found:
        print(f"no fatal stop 0x{code:x}: no 0xDEAD on port 0xe0 followed by 0x{code:08x} on port 0x80")
        return 1
    held = stop.cycles >= 2
    print(f"fatal stop 0x{code:08x}: 0xDEAD on port 0xe0, 0x{code:08x} on port 0x80, "
          f"{stop.cycles} display cycle{'' if stop.cycles == 1 else 's'} of " +
          " ".join(f"{w:08x}" for w in stop.cycle) + ("" if held else " (a held stop shows at least 2)"))
    return 0 if held else 1


def watch(args):
    """watch FIFO OUT PID LIMIT [CODE]: copies QEMU's trace from FIFO to OUT
    and stops QEMU (PID) once OUT passes LIMIT bytes or, with CODE, once the
    fatal stop of CODE has shown three display cycles. Prints why it ended:
    eof, trace-limit or stopped."""
    fifo, out_path, pid, limit = args[0], args[1], args[2], args[3]
    stop = StopWatch(args[4]) if len(args) > 4 else None
    reason = "eof"
    written = 0
    with open(fifo, "r", errors="replace") as src, open(out_path, "w") as out:
        def lines():
            nonlocal written
            for line in src:
                out.write(line)
                written += len(line)
                yield line
        for write in port_writes(lines()):
            if stop is not None:
                stop.feed(*write)
                if stop.cycles >= 3:
                    reason = "stopped"
                    break
            if written > limit:
                reason = "trace-limit"
                break
        if reason != "eof":
            out.flush()
            os.kill(pid, signal.SIGTERM)
            for _ in src:  # let QEMU write until it exits
                pass
    print(reason)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except OSError as e:
        print(f"trace.py: cannot read {e.filename}: {e.strerror}", file=sys.stderr)
        sys.exit(1)
