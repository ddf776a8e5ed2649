#!/usr/bin/env python3
"""The version every tool of this tree reports with --version: what
`git describe --always --dirty` says of the source tree (the commit, and
"-dirty" when files differ from it), or "unknown" outside a git checkout.

  version.py                  prints the version
  version.py --header FILE    writes FILE, a C header defining HSTI_VERSION,
                              and leaves it untouched when it already says so

The build writes the header for the C++ tools and hstiview.efi; the Python
tools import this module. Neither needs a network.
"""

import os
import subprocess
import sys

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def version(source_dir=SOURCE_DIR):
    try:
        run = subprocess.run(["git", "-C", source_dir, "describe", "--always", "--dirty"],
                             capture_output=True, text=True, timeout=30, check=False)
    except (OSError, subprocess.SubprocessError):
        return "unknown"
    text = run.stdout.strip()
    return text if run.returncode == 0 and text else "unknown"


def header_text(value):
    quoted = value.replace("\\", "\\\\").replace('"', '\\"')
    return ("// Written by tools/version.py: the version the tools report.\n"
            "#pragma once\n"
            f'#define HSTI_VERSION "{quoted}"\n')


def write_header(path, value):
    text = header_text(value)
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def help_or_version(argv, name, doc):
    """Answers a tool's lone --help (its usage, on standard output) or
    --version; True when it did, and the tool then exits 0."""
    if len(argv) == 2 and argv[1] in ("-h", "--help"):
        print(doc.strip())
        return True
    if len(argv) == 2 and argv[1] == "--version":
        print(f"{name} {version()}")
        return True
    return False


def main(argv):
    if len(argv) == 1:
        print(version())
        return 0
    if len(argv) == 2 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(argv) == 3 and argv[1] == "--header":
        try:
            write_header(argv[2], version())
        except OSError as e:
            print(f"version.py: cannot write {argv[2]}: {e.strerror}", file=sys.stderr)
            return 1
        return 0
    print("usage: version.py [--header FILE]", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
