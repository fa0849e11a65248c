#!/usr/bin/python3
"""The folders under client/ include one another one way only (see the README's Development section).

Prints each include that runs against the arrows and exits 1 when there is one. Tests count as their
folder's code: a test that needs another folder's header says the arrow is wrong.
"""

import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "client")

# What each folder may include besides itself.
ALLOWED = {
    "platform": set(),
    "status": {"platform"},
    "hub": {"platform"},
    "config": {"platform"},
    "tunnel": {"config", "status", "hub", "platform"},
    "relay": {"config", "status", "hub", "platform"},
    "presence": {"config", "status", "hub", "platform"},
    "supervise": {"tunnel", "relay", "presence", "config", "status", "hub", "platform"},
    ".": {"supervise", "config", "status", "hub", "platform"},  # main.cpp
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/')


def main():
    wrong = []
    for folder, allowed in ALLOWED.items():
        path = os.path.join(ROOT, folder)
        names = os.listdir(path) if folder != "." else ["main.cpp"]
        for name in sorted(names):
            if not name.endswith((".cpp", ".h")):
                continue
            with open(os.path.join(path, name)) as f:
                for n, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m and m.group(1) != folder and m.group(1) not in allowed:
                        wrong.append(f"client/{folder}/{name}:{n}: includes {m.group(1)}/")
    folders = {d for d in os.listdir(ROOT) if os.path.isdir(os.path.join(ROOT, d))}
    for unknown in sorted(folders - set(ALLOWED)):
        wrong.append(f"client/{unknown}/: a folder with no place in the arrows")
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
