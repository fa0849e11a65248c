"""What every part of the soak run shares: the report, the node process and its figures from /proc,
and a prober for the relay server's /health."""

from __future__ import annotations

import os
import socket
import sys
import threading
import time
from pathlib import Path
from typing import Optional

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from fakes import FakeHTTPServer, FakeTunnelHub, NodeProcess, Reply, free_port  # noqa: E402,F401

LOOPBACK = "127.0.0.1"
MiB = 1 << 20
LISTENING = r"^local relay server listening on (\S*)$"


class Report:
    """One line per figure or check on standard output; checks are counted for the closing line."""

    def __init__(self):
        self.passed = 0
        self.failed = 0
        self.failures: list = []
        self.t0 = time.monotonic()

    def _out(self, line: str) -> None:
        print(f"[{time.monotonic() - self.t0:7.1f}s] {line}", flush=True)

    def section(self, name: str) -> None:
        self._out(f"== {name}")

    def figure(self, name: str, value, unit: str = "") -> None:
        self._out(f"figure {name} = {value}{(' ' + unit) if unit else ''}")

    def note(self, text: str) -> None:
        self._out(f"note {text}")

    def check(self, name: str, ok: bool, detail: str = "") -> bool:
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            self.failures.append(name)
        self._out(f"{'PASS' if ok else 'FAIL'} {name}{(': ' + detail) if detail else ''}")
        return ok


# --------------------------------------------------------------------------------------------------
# /proc figures
# --------------------------------------------------------------------------------------------------


def _status_kib(pid: int, key: str) -> Optional[int]:
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def rss_mib(pid: int) -> Optional[float]:
    kib = _status_kib(pid, "VmRSS")
    return None if kib is None else kib / 1024


def peak_rss_mib(pid: int) -> Optional[float]:
    kib = _status_kib(pid, "VmHWM")
    return None if kib is None else kib / 1024


def reset_peak_rss(pid: int) -> bool:
    """Start VmHWM again from the current RSS."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def fd_count(pid: int) -> Optional[int]:
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


class RssWatch:
    """Samples a process's RSS every `period` seconds; keeps the maximum seen and can raise a flag
    once it passes `ceiling` MiB (so a peer feeding the process can stop before the machine is
    exhausted)."""

    def __init__(self, pid: int, period: float = 0.02, ceiling: Optional[float] = None):
        self.pid, self.period, self.ceiling = pid, period, ceiling
        self.max = 0.0
        self.over = threading.Event()
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self) -> None:
        while not self._stop.is_set():
            r = rss_mib(self.pid)
            if r is None:
                return
            self.max = max(self.max, r)
            if self.ceiling is not None and r > self.ceiling:
                self.over.set()
            self._stop.wait(self.period)

    def stop(self) -> float:
        self._stop.set()
        self._t.join(timeout=2)
        return self.max


# --------------------------------------------------------------------------------------------------
# The node
# --------------------------------------------------------------------------------------------------


def node_binary() -> Path:
    path = Path(os.environ.get("NODE_CLIENT") or REPO / "build" / "node-client").absolute()
    if not path.is_file():
        sys.exit(f"soak: node-client binary not found at {path} (set NODE_CLIENT)")
    return path


class Node:
    """A running node-client against the given peers, with its relay server's port."""

    def __init__(self, workdir: Path, *, hub_url: str, tunnel_url: str, gateway_url: str,
                 heartbeat: int = 1, nofile: Optional[int] = None):
        self.relay_port = free_port()
        args = ["--token", "T", "--base-url", hub_url, "--tunnel-url", tunnel_url,
                "--gateway", gateway_url, "--relay-addr", f"{LOOPBACK}:{self.relay_port}",
                "--heartbeat-interval", str(heartbeat), "--config", str(workdir / "none.yaml")]
        binary = node_binary()
        workdir.mkdir(parents=True, exist_ok=True)
        if nofile is None:
            self.proc = NodeProcess(binary, args, workdir)
        else:
            # prlimit sets the limit and then executes the node in the same process.
            self.proc = NodeProcess("/usr/bin/prlimit", [f"--nofile={nofile}:{nofile}", "--",
                                                         str(binary), *args], workdir)
        self.pid = self.proc.pid
        self.proc.wait_for_line(LISTENING, timeout=10)
        deadline = time.monotonic() + 5
        while True:
            try:
                socket.create_connection((LOOPBACK, self.relay_port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)

    @property
    def alive(self) -> bool:
        return self.proc.returncode is None

    def exit_text(self) -> str:
        """How the process ended, and the last lines of its standard error."""
        rc = self.proc.returncode
        tail = [line for line in self.proc.lines() if line.strip()][-3:]
        how = f"signal {-rc}" if rc is not None and rc < 0 else f"status {rc}"
        return f"ended with {how}; last stderr: {' | '.join(tail)[-400:]}"

    def stop(self) -> None:
        self.proc.kill()


# --------------------------------------------------------------------------------------------------
# /health
# --------------------------------------------------------------------------------------------------


def health(port: int, timeout: float = 2.0) -> Optional[float]:
    """One GET /health on a fresh connection; the seconds it took, or None if it failed."""
    t0 = time.monotonic()
    try:
        with socket.create_connection((LOOPBACK, port), timeout=timeout) as s:
            s.settimeout(timeout)
            s.sendall(f"GET /health HTTP/1.1\r\nHost: {LOOPBACK}:{port}\r\nConnection: close\r\n\r\n"
                      .encode())
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
                if b'"status":"ok"' in data:
                    break
    except OSError:
        return None
    if not data.startswith(b"HTTP/1.1 200") or b'"status":"ok"' not in data:
        return None
    return time.monotonic() - t0


class HealthProbe:
    """Asks /health every `period` seconds from a thread of its own and keeps each latency."""

    def __init__(self, port: int, period: float = 0.01, timeout: float = 2.0):
        self.port, self.period, self.timeout = port, period, timeout
        self.latencies: list = []
        self.failures = 0
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self) -> None:
        while not self._stop.is_set():
            t = health(self.port, self.timeout)
            if t is None:
                self.failures += 1
            else:
                self.latencies.append(t)
            self._stop.wait(self.period)

    def stop(self) -> "HealthProbe":
        self._stop.set()
        self._t.join(timeout=self.timeout + 2)
        return self

    def percentile(self, p: float) -> Optional[float]:
        """Latency percentile in ms; a failed probe counts as the time limit."""
        values = sorted(self.latencies + [self.timeout] * self.failures)
        if not values:
            return None
        return values[min(len(values) - 1, int(len(values) * p / 100))] * 1000

    def summary(self) -> str:
        if not self.latencies and not self.failures:
            return "no probes"
        return (f"{len(self.latencies) + self.failures} probes, {self.failures} failed, "
                f"p50 {self.percentile(50):.1f} ms, p99 {self.percentile(99):.1f} ms, "
                f"max {max(self.latencies + [0]) * 1000:.1f} ms")


def percentile(values: list, p: float) -> float:
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))] if values else float("nan")
