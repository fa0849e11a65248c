"""The one-command demo (`make demo`, scripts/demo.py): the whole round trip against the binary under
test, and a failing exit when the client does not do its part."""

import subprocess
import sys
from pathlib import Path

DEMO = Path(__file__).resolve().parents[2] / "scripts" / "demo.py"


def run_demo(binary, timeout=60):
    return subprocess.run([sys.executable, str(DEMO), "--binary", str(binary)], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout)


def test_demo_round_trip(node_binary):
    r = run_demo(node_binary)
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout
    for seen in ['hub receives:   {"type":"res","rid":"demo-1","status":200,',
                 "gateway saw:    GET /hello?from=hub",
                 'answer:         200 application/json {"delivered":true,"toNodeId":42,"tool":"echo"}',
                 "hub saw:        POST /api/nodes/heartbeat",
                 "[6/6] Stop the client",
                 "demo OK"]:
        assert seen in out, out
    assert "demo-node-token" not in out  # the token is never shown
    assert "Sanitizer" not in out and "runtime error:" not in out, out


def test_demo_fails_when_the_client_does_nothing(tmp_path):
    idle = tmp_path / "node-client"
    idle.write_text("#!/bin/sh\nexit 0\n")
    idle.chmod(0o755)
    r = run_demo(idle, timeout=30)
    assert r.returncode == 1, r.stdout + r.stderr
    assert "demo FAILED at step 2: node-client ended early with status 0" in r.stdout, r.stdout
