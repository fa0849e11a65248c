"""Peers that misbehave where the fakes of fakes.py cannot: a hub tunnel endpoint on raw sockets (close
frames without the TCP close that should follow, framing violations, pings nobody reads the pongs
of), and an HTTP server whose answers are larger than the node holds (declared, close-delimited,
endless, gzip bombs). Plus the node's figures from /proc and a timed /health round trip.
"""

from __future__ import annotations

import functools
import gzip
import mmap
import queue
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Optional

from fakes import LOOPBACK, read_message

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "soak"))
from wsraw import close_frame, frame, listener, server_handshake, unmask  # noqa: E402,F401

MiB = 1 << 20
ANSWER_BOUND = 64 * MiB  # the largest answer body the node holds
TOO_LARGE = "answer body larger than 64 MiB"


# --------------------------------------------------------------------------------------------------
# Raw WebSocket hub
# --------------------------------------------------------------------------------------------------


class RawConn:
    """One upgraded tunnel connection; the test decides what the hub writes and whether it reads."""

    def __init__(self, sock: socket.socket, opened: float):
        self.sock = sock
        self.opened = opened
        self._buf = bytearray()

    def send(self, data: bytes) -> bool:
        try:
            self.sock.sendall(data)
            return True
        except OSError:
            return False

    def read_frames(self, timeout: float):
        """Read what the node sends until it closes the connection or timeout passes, never writing.
        Returns ([(arrival time, opcode, unmasked payload)], time of the node's close or None)."""
        frames = []
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return frames, None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return frames, None
            except OSError:
                chunk = b""
            t = time.monotonic()
            if not chunk:
                return frames, t
            self._buf += chunk
            while True:
                parsed = self._parse()
                if parsed is None:
                    break
                frames.append((t, *parsed))

    def _parse(self):
        buf = self._buf
        if len(buf) < 2:
            return None
        n, pos = buf[1] & 0x7F, 2
        if n == 126:
            if len(buf) < 4:
                return None
            n, pos = struct.unpack_from("!H", buf, 2)[0], 4
        elif n == 127:
            if len(buf) < 10:
                return None
            n, pos = struct.unpack_from("!Q", buf, 2)[0], 10
        masked = bool(buf[1] & 0x80)
        mask = bytes(buf[pos:pos + 4]) if masked else b"\0\0\0\0"
        pos += 4 if masked else 0
        if len(buf) < pos + n:
            return None
        opcode = buf[0] & 0x0F
        payload = unmask(bytes(buf[pos:pos + n]), mask, 0)
        del buf[:pos + n]
        return opcode, payload

    def close(self) -> None:
        try:
            self.sock.close()
        except OSError:
            pass


class RawHub:
    """Tunnel endpoint at ws://127.0.0.1:PORT/tunnel: accepts, completes the opening handshake, and
    hands each connection to the test. rcvbuf small: the kernel buffers little of what the node
    writes once the hub stops reading."""

    def __init__(self, rcvbuf: Optional[int] = None):
        self.sock = listener(rcvbuf)
        self.port = self.sock.getsockname()[1]
        self._conns: queue.Queue = queue.Queue()
        self._all: list = []
        self._stop = threading.Event()
        threading.Thread(target=self._accept_loop, daemon=True).start()

    @property
    def url(self) -> str:
        return f"ws://{LOOPBACK}:{self.port}/tunnel"

    def _accept_loop(self) -> None:
        self.sock.settimeout(0.1)
        while not self._stop.is_set():
            try:
                s, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            opened = time.monotonic()
            self._all.append(s)
            if server_handshake(s, timeout=5) is None:
                self._conns.put(RawConn(s, opened))
            else:
                s.close()

    def next(self, timeout: float = 5.0) -> RawConn:
        try:
            return self._conns.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no tunnel connection within {timeout}s") from None

    def close(self) -> None:
        self._stop.set()
        self.sock.close()
        for s in self._all:
            try:
                s.shutdown(socket.SHUT_RDWR)  # wakes a writer blocked on it
            except OSError:
                pass
            s.close()


# --------------------------------------------------------------------------------------------------
# HTTP server with answers larger than the bound
# --------------------------------------------------------------------------------------------------


@functools.lru_cache(maxsize=None)
def gzip_bomb() -> bytes:
    """About 65 KiB of gzip that decodes to 65 MiB of NUL bytes (six bytes each once JSON-escaped)."""
    return gzip.compress(b"\0" * (ANSWER_BOUND + MiB), compresslevel=9)


class BigAnswerServer:
    """Answers targets under big_path with an answer too large to hold, in the way given by mode;
    every other target (the heartbeat, the gateway probe) gets a small 200 JSON answer.

    modes: "declared" (Content-Length bound + 1, all of it sent), "close-delimited" (no length,
    bound + 1 bytes, then close), "endless" (chunked, never ends), "gzip-bomb" (gzip that decodes past
    the bound, sent whatever the request offered)."""

    def __init__(self, mode: str, big_path: str):
        self.mode = mode
        self.big_path = big_path
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((LOOPBACK, 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.heads: list = []  # request heads (bytes) that reached big_path
        self._stop = threading.Event()
        threading.Thread(target=self._accept_loop, daemon=True).start()

    @property
    def url(self) -> str:
        return f"http://{LOOPBACK}:{self.port}"

    def _accept_loop(self) -> None:
        self.sock.settimeout(0.1)
        while not self._stop.is_set():
            try:
                s, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self._serve, args=(s,), daemon=True).start()

    def _serve(self, s: socket.socket) -> None:
        try:
            with s:
                s.settimeout(30)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = s.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                head = data.split(b"\r\n\r\n", 1)[0]
                target = head.split(b" ", 2)[1].decode("latin-1")
                if not target.startswith(self.big_path):
                    s.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                              b"Connection: close\r\n\r\n{}")
                    return
                self.heads.append(head)
                self._big(s)
        except OSError:
            pass  # the node gave up on the answer: what is wanted

    def _big(self, s: socket.socket) -> None:
        piece = b"a" * MiB
        if self.mode == "gzip-bomb":
            bomb = gzip_bomb()
            s.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(bomb) + bomb)
            s.recv(1)  # until the node closes
            return
        if self.mode == "endless":
            s.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n")
            chunk = b"%x\r\n" % len(piece) + piece + b"\r\n"
            while not self._stop.is_set():
                s.sendall(chunk)
            return
        if self.mode == "declared":
            s.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n"
                      % (ANSWER_BOUND + 1))
        else:
            s.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n")
        for _ in range(ANSWER_BOUND // MiB):
            s.sendall(piece)
        s.sendall(b"a")
        if self.mode == "declared":
            s.recv(1)  # until the node closes

    def close(self) -> None:
        self._stop.set()
        self.sock.close()


# --------------------------------------------------------------------------------------------------
# Replies read off raw relay connections
# --------------------------------------------------------------------------------------------------


def status_of(raw: bytes) -> Optional[int]:
    """The status of a raw HTTP reply, or None when the bytes are not one."""
    try:
        return int(raw.split(b" ", 2)[1]) if raw.startswith(b"HTTP/") else None
    except (ValueError, IndexError):
        return None


def read_reply(sock: socket.socket, timeout: float) -> Optional[tuple]:
    """One reply on a kept-alive connection: (status, body), or None (closed, reset, late)."""
    sock.settimeout(timeout)
    try:
        message = read_message(sock)
    except (OSError, ValueError):
        return None
    return None if message is None else (status_of(message[0]), message[1])


# --------------------------------------------------------------------------------------------------
# The node's figures
# --------------------------------------------------------------------------------------------------


@functools.lru_cache(maxsize=None)
def sanitized(binary) -> bool:
    """Whether the binary was built with AddressSanitizer. Its memory figures then count the
    sanitizer's shadow memory and its quarantine of freed blocks, not what the program holds."""
    with open(binary, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        return m.find(b"__asan_init") >= 0


def status_mib(pid: int, key: str) -> float:
    """A memory figure of /proc/PID/status (VmRSS, VmHWM) in MiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    raise AssertionError(f"{key} not in /proc/{pid}/status")


def health_rtt(port: int, timeout: float = 2.0) -> float:
    """One GET /health on a fresh connection; seconds from connecting to the end of the reply."""
    t0 = time.monotonic()
    with socket.create_connection((LOOPBACK, port), timeout=timeout) as s:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    took = time.monotonic() - t0
    assert data.startswith(b"HTTP/1.1 200 ") and data.endswith(b'"status":"ok"}\n'), data
    return took


_PROBE = r"""
import select, socket, sys, time
port, period = int(sys.argv[1]), float(sys.argv[2])
request = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
first = True
while not select.select([sys.stdin], [], [], period)[0]:
    t = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(request)
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        rtt = time.monotonic() - t if data.startswith(b"HTTP/1.1 200 ") else -1
    except OSError:
        rtt = -1
    if not first:  # the first one warms the probe up
        print(t, rtt, flush=True)
    first = False
"""


class HealthProbe:
    """GET /health again and again from a process of its own (so that the test's own work, under
    Python's global lock, cannot delay it). stop() gives [(start time, round trip or None)]; the
    times are time.monotonic() of this process too (one system-wide clock)."""

    def __init__(self, port: int, period: float = 0.005):
        self.proc = subprocess.Popen([sys.executable, "-c", _PROBE, str(port), str(period)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def stop(self) -> list:
        self.proc.stdin.close()  # the probe's signal to stop
        out = self.proc.stdout.read()
        self.proc.wait(timeout=10)
        samples = []
        for line in out.decode().split("\n"):
            if line:
                t, rtt = (float(x) for x in line.split())
                samples.append((t, None if rtt < 0 else rtt))
        return samples
