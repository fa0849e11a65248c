#!/usr/bin/python3
"""Chaos and soak run of the built node-client against local peers (127.0.0.1 only).

    NODE_CLIENT=build/node-client /usr/bin/python3 tests/soak/soak.py [--mode full|short]
                                                                      [--only relay,gateway,tunnel]

Prints one line per figure and per check, then "soak: N passed, M failed"; exits 1 when a check
failed. The full run takes about 35 minutes, the short one (for CI) under 3.
"""

from __future__ import annotations

import argparse
import resource
import shutil
import sys
import tempfile
import time
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import Report, node_binary  # noqa: E402
from gateway_abuse import GatewayAbuse  # noqa: E402
from relay_abuse import RelayAbuse  # noqa: E402
from tunnel_chaos import TunnelChaos  # noqa: E402

SECTIONS = ("relay", "gateway", "tunnel")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mode", choices=("full", "short"), default="full")
    ap.add_argument("--only", default=",".join(SECTIONS),
                    help="comma-separated sections to run (default: all)")
    args = ap.parse_args()
    only = [s for s in args.only.split(",") if s]
    for s in only:
        if s not in SECTIONS:
            ap.error(f"unknown section {s!r}")

    # A thousand held connections on our side, and as many on the node's.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 16384 if hard == resource.RLIM_INFINITY else min(hard, 16384)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    full = args.mode == "full"
    report = Report()
    report.note(f"mode {args.mode}, binary {node_binary()}, sections {', '.join(only)}")
    workdir = Path(tempfile.mkdtemp(prefix="node-soak-"))
    started = time.monotonic()
    try:
        for name in only:
            part = {"relay": RelayAbuse, "gateway": GatewayAbuse, "tunnel": TunnelChaos}[name](
                report, workdir, full)
            try:
                part.run()
            except Exception:  # a broken harness part is a failed check, and the others still run
                report.check(f"{name}: section ran to its end", False,
                             traceback.format_exc().strip().splitlines()[-1])
                traceback.print_exc()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    report.figure("soak.elapsed", f"{time.monotonic() - started:.0f}", "s")
    for name in report.failures:
        print(f"failed: {name}")
    print(f"soak: {report.passed} passed, {report.failed} failed", flush=True)
    return 1 if report.failed else 0


if __name__ == "__main__":
    sys.exit(main())
