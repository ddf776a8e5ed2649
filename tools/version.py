#!/usr/bin/env python3
"""The version every tool of this tree reports with --version: what
`git describe --always --dirty` says of the source tree (the commit, and
"-dirty" when files differ from it), or "unknown" outside a git checkout.

  version.py                  prints the version
  version.py --header FILE    writes FILE, a C header defining HSTI_VERSION,
                              and leaves it untouched when it already says so
  version.py --help | --version

The build writes the header for the C++ tools and hstiview.efi; the Python
tools import this module. Neither needs a network.

It also holds what every tool of the tree does with its command line: a
usage error is one line on standard error, "TOOL: what was wrong (TOOL
--help shows the usage)", and exit status 2; --help prints the usage on
standard output and --version the version, both exit 0.
"""

import argparse
import os
import signal
import subprocess
import sys

# Every tool imports this module: a reader that closes the tool's output
# early (`| head`) ends the tool quietly, as it ends cat, not with a
# traceback.
if hasattr(signal, "SIGPIPE"):
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def version(source_dir=SOURCE_DIR):
    try:
        run = subprocess.run(["git", "-C", source_dir, "describe", "--always", "--dirty"],
                             capture_output=True, text=True, timeout=30, check=False)
    except (OSError, subprocess.SubprocessError):
        return "unknown"
    text = run.stdout.strip()
    return text if run.returncode == 0 and text else "unknown"


def c_string(value):
    """value as the inside of a C string literal."""
    return value.replace("\\", "\\\\").replace('"', '\\"')


def header_text(value):
    return ("// Written by tools/version.py: the version the tools report.\n"
            "#pragma once\n"
            f'#define HSTI_VERSION "{c_string(value)}"\n')


def write_if_changed(path, text):
    """Writes text to path unless the file already holds it, so that a
    build does not see a generated file change when nothing did."""
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def write_header(path, value):
    write_if_changed(path, header_text(value))


USAGE_ERROR = 2   # the exit status of a usage error, in every tool


class UsageError(Exception):
    """A command line the tool does not take; the message says what was wrong."""


def usage_error(name, message):
    """Prints the one line of a usage error of tool `name`; returns its exit status."""
    print(f"{name}: {message} ({name} --help shows the usage)", file=sys.stderr)
    return USAGE_ERROR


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


class ArgumentParser(argparse.ArgumentParser):
    """argparse with the tree's answer to a usage error (one line, exit 2)
    and a --version option. The tool's name is the first word of prog."""

    def __init__(self, *args, version_option=True, **kwargs):
        super().__init__(*args, **kwargs)
        if version_option:
            # git is asked only when the version is asked for.
            self.add_argument("--version", action=_VersionAction, nargs=0, help="print the version and exit")

    def error(self, message):
        sys.exit(usage_error(self.prog.split()[0], message))

    def add_subparsers(self, **kwargs):
        kwargs.setdefault("parser_class", _SubParser)
        return super().add_subparsers(**kwargs)


class _SubParser(ArgumentParser):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, version_option=False, **kwargs)


class _VersionAction(argparse.Action):
    def __call__(self, parser, namespace, values, option_string=None):
        print(f"{parser.prog.split()[0]} {version()}")
        parser.exit(0)


def main(argv):
    if help_or_version(argv, "version.py", __doc__):
        return 0
    if len(argv) == 1:
        print(version())
        return 0
    if argv[1] == "--header":
        if len(argv) != 3:
            return usage_error("version.py", "--header takes one FILE")
        try:
            write_header(argv[2], version())
        except OSError as e:
            print(f"version.py: cannot write {argv[2]}: {e.strerror}", file=sys.stderr)
            return 1
        return 0
    return usage_error("version.py", f"unknown argument {argv[1]!r}")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
