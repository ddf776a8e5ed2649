#!/usr/bin/env python3
"""Writes the kit's version files: the header hsti_kit/version.h and, for
each library named, a C++ source defining that library's version symbol.

  kit_version.py INCLUDE_DIR SOURCE_DIR LIBRARY...

The version is the tree's (tools/version.py). A header names the symbol of
the library it belongs to, so a driver built with the headers of one kit and
a library of another fails to link; the text "hsti-kit-version V" in every
library is what the kit's CMake package compares with the header. Files are
rewritten only when their text changes.
"""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import version  # noqa: E402


def tag(value):
    return re.sub(r"[^A-Za-z0-9]", "_", value)


def main(argv):
    if version.help_or_version(argv, "kit_version.py", __doc__):
        return 0
    if len(argv) < 4:
        return version.usage_error("kit_version.py", "needs INCLUDE_DIR, SOURCE_DIR and at least one LIBRARY")
    include_dir, source_dir, libraries = argv[1], argv[2], argv[3:]
    value = version.version()
    quoted = version.c_string(value)
    version.write_if_changed(os.path.join(include_dir, "hsti_kit", "version.h"),
          "/* Written by kit/kit_version.py: the version of this kit. Every kit\n"
          " * header names its library's version symbol, so that headers and\n"
          " * libraries of different kits do not link together. */\n"
          "#ifndef HSTI_KIT_VERSION_H\n"
          "#define HSTI_KIT_VERSION_H\n"
          f'#define HSTI_KIT_VERSION "{quoted}"\n'
          f"#define HSTI_KIT_VERSION_TAG {tag(value)}\n"
          "#define HSTI_KIT_VERSION_USE(lib) HSTI_KIT_VERSION_USE_(lib, HSTI_KIT_VERSION_TAG)\n"
          "#define HSTI_KIT_VERSION_USE_(lib, t) HSTI_KIT_VERSION_USE__(lib, t)\n"
          "#define HSTI_KIT_VERSION_USE__(lib, t)                                      \\\n"
          "  HSTI_KIT_EXTERN_C_BEGIN extern const char HstiKitVersion_##lib##_##t[];    \\\n"
          "  HSTI_KIT_EXTERN_C_END                                                      \\\n"
          "  static const char* const HstiKitVersionUse_##lib __attribute__((used)) = \\\n"
          "      HstiKitVersion_##lib##_##t;\n"
          "#endif\n")
    for library in libraries:
        version.write_if_changed(os.path.join(source_dir, f"kit_version_{library}.cpp"),
              "// Written by kit/kit_version.py: the version symbol of one kit library.\n"
              f'extern "C" const char HstiKitVersion_{library}_{tag(value)}[] = "hsti-kit-version {quoted}";\n')


if __name__ == "__main__":
    sys.exit(main(sys.argv))
