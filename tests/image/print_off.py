#!/usr/bin/env python3
"""An image built with debug print off holds no printing code.

    print_off.py off=MAP on=MAP

Reads two lld-link maps: `off` of an image built with print off (the
production image), `on` of one built with print on. A sink's Print and
GetFilter functions are named ...SinkPrint and ...SinkGetFilter; the text
engine's functions start with Format. The print-off map must hold none of
them; the print-on map must hold some of each kind, so that a change of the
names or of the map's format cannot turn the first check into one that
passes by finding nothing.
"""

import re
import sys

# A map line: "  0001:00000392       NAME   ADDRESS   OBJECT". MSVC-style
# names start with "?" and end the identifier at "@".
LINE = re.compile(r"^\s*[0-9a-fA-F]{4}:[0-9a-fA-F]{8}\s+(\S+)\s")
KINDS = {
    "sink print": re.compile(r"Sink(Print|GetFilter)$"),
    "text engine": re.compile(r"^Format"),
}


def identifiers(path):
    with open(path, encoding="latin-1") as f:
        for line in f:
            m = LINE.match(line)
            if m:
                yield m.group(1).lstrip("?").split("@", 1)[0]


def printing(path):
    found = {kind: sorted({n for n in identifiers(path) if rx.search(n)}) for kind, rx in KINDS.items()}
    return {kind: names for kind, names in found.items() if names}


def main(argv):
    args = dict(a.split("=", 1) for a in argv[1:])
    failed = False
    left = printing(args["off"])
    for kind, names in left.items():
        print(f"FAIL: the print-off image {args['off']} holds {kind} code: {', '.join(names)}")
        failed = True
    seen = printing(args["on"])
    for kind in KINDS:
        if kind not in seen:
            print(f"FAIL: the print-on image {args['on']} holds no {kind} code: the names are not what this check looks for")
            failed = True
    if not failed:
        print(f"print-off image: no sink print or text engine code ({len(seen['sink print'])} and "
              f"{len(seen['text engine'])} such functions in the print-on image)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
