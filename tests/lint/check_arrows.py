#!/usr/bin/python3
"""The folders under client/ include one another one way only (see the README's Development section).

Prints each include that runs against the arrows and exits 1 when there is one. Tests count as their
folder's code: a test that needs another folder's header says the arrow is wrong. platform/ is split
into rooms with arrows of their own; the tests' shared helpers (platform/test_support.h) stand above
them all.
"""

import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "client")

PLATFORM_ROOMS = {"platform/base", "platform/text", "platform/http", "platform/ws"}
# What each folder may include besides itself.
ALLOWED = {
    "platform/base": set(),
    "platform/text": {"platform/base"},
    "platform/http": {"platform/base", "platform/text"},
    "platform/ws": {"platform/base", "platform/text", "platform/http"},
    "platform": PLATFORM_ROOMS,  # test_support.h
    "status": PLATFORM_ROOMS,
    "ui": {"status"} | PLATFORM_ROOMS,  # the live page: reads status/, is fed through status/traffic.h
    "hub": PLATFORM_ROOMS,
    "config": PLATFORM_ROOMS,
    "tunnel": {"config", "status", "hub"} | PLATFORM_ROOMS,
    "relay": {"config", "status", "hub"} | PLATFORM_ROOMS,
    "presence": {"config", "status", "hub"} | PLATFORM_ROOMS,
    "supervise": {"tunnel", "relay", "presence", "config", "status", "hub", "ui"} | PLATFORM_ROOMS,
    ".": {"supervise", "config", "status", "hub"} | PLATFORM_ROOMS,  # main.cpp
}
# Tests of every folder may use the shared test helpers.
TEST_HELPERS = "platform/test_support.h"


def folder_of_include(path):
    """The folder an include names: a platform room, platform itself (test_support.h), or a top folder."""
    parts = path.split("/")
    if parts[0] == "platform":
        return "platform/" + parts[1] if len(parts) > 2 else "platform"
    return parts[0]


def main():
    wrong = []
    for folder, allowed in ALLOWED.items():
        path = os.path.join(ROOT, folder)
        names = os.listdir(path) if folder != "." else ["main.cpp"]
        for name in sorted(names):
            if not name.endswith((".cpp", ".h")):
                continue
            is_test = name.endswith("_test.cpp") or name == "test_support.h"
            with open(os.path.join(path, name)) as f:
                for n, line in enumerate(f, 1):
                    m = re.match(r'^\s*#\s*include\s+"([^"]+)"', line)
                    if not m or "/" not in m.group(1):
                        continue
                    if is_test and m.group(1) == TEST_HELPERS:
                        continue
                    target = folder_of_include(m.group(1))
                    if target != folder and target not in allowed:
                        wrong.append(f"client/{folder}/{name}:{n}: includes {target}/")
    folders = set()
    for d in os.listdir(ROOT):
        if os.path.isdir(os.path.join(ROOT, d)):
            folders.add(d)
    for d in os.listdir(os.path.join(ROOT, "platform")):
        if os.path.isdir(os.path.join(ROOT, "platform", d)):
            folders.add("platform/" + d)
    for unknown in sorted(folders - set(ALLOWED)):
        wrong.append(f"client/{unknown}/: a folder with no place in the arrows")
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
