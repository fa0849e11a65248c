"""Hostile local gateways: answers that never end, answers above the 64 MiB bound, a small gzip body
that decodes to hundreds of MiB (alone, and deflated once more as a stacked coding), and a gateway that
stalls half-way through its body.

Each case runs a fresh node (so its peak RSS belongs to that case alone) with the tunnel on a raw
hub (wsraw) that sends the one request and reads the answer, however large, without holding it.
Checked: the request gets exactly one answer, 502 once the bound is passed; the node stays alive
and serves /health; its peak RSS stays within 3 x 64 MiB. While the gateway stalls, /health and
the heartbeats go on; in the full run the stalled request is answered 502 at the 120 s limit.
"""

from __future__ import annotations

import socket
import threading
import time
import zlib
from typing import Optional

import wsraw
from common import (MiB, FakeHTTPServer, HealthProbe, Node, Reply, RssWatch, health, peak_rss_mib,
                    reset_peak_rss)

BOUND = 64 * MiB
PEAK_LIMIT = 1.5 * BOUND / MiB     # MiB: the body held once, and a little
GUARD = 4 * PEAK_LIMIT             # MiB: an endless stream stops feeding a node past this
ENDLESS_CAP = 2 << 30              # bytes an endless answer sends at most
LARGE = 80 * MiB
BOMB_DECODED = 256 * MiB
STALL_SENT, STALL_TOTAL = 512 * 1024, 1 * MiB
FORWARD_LIMIT = 120.0
HB = "/api/nodes/heartbeat"


def gzip_of_zeros(n: int) -> bytes:
    comp = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = bytes(MiB)
    out = [comp.compress(block) for _ in range(n // MiB)]
    out.append(comp.flush())
    return b"".join(out)


class HostileGateway:
    """Raw HTTP/1.1 server on 127.0.0.1: /health answers at once; the other paths misbehave."""

    def __init__(self):
        self.bomb = gzip_of_zeros(BOMB_DECODED)
        self.stacked = zlib.compress(self.bomb, 9)  # the bomb deflated once more: "gzip, deflate"
        self.stop_stream = threading.Event()    # set: an endless answer stops (connection reset)
        self.release_stall = threading.Event()  # set: a stalled answer is cut (connection reset)
        self.sent: dict = {}
        self.sock = wsraw.listener()
        self.port = self.sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._closing = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self) -> None:
        self._closing.set()
        self.release_stall.set()
        self.stop_stream.set()
        self.sock.close()

    def _accept(self) -> None:
        while not self._closing.is_set():
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    @staticmethod
    def _reset(c: socket.socket) -> None:
        try:
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
        except OSError:
            pass
        c.close()

    def _serve(self, c: socket.socket) -> None:
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    chunk = c.recv(65536)
                    if not chunk:
                        c.close()
                        return
                    buf += chunk
                head, buf = buf.split(b"\r\n\r\n", 1)
                path = head.split(b"\r\n", 1)[0].split(b" ")[1].decode("latin-1").split("?")[0]
                if not self._answer(c, path):
                    return
        except OSError:
            c.close()

    def _answer(self, c: socket.socket, path: str) -> bool:
        """Write the answer for path; False when the connection is done with."""
        if path.startswith("/endless"):
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n")
            chunk = b"%x\r\n" % (64 * 1024) + b"x" * (64 * 1024) + b"\r\n"
            sent = 0
            while not self.stop_stream.is_set() and sent < ENDLESS_CAP:
                try:
                    c.sendall(chunk)
                except OSError:
                    break
                sent += 64 * 1024
                self.sent[path] = sent
            self._reset(c)
            return False
        if path.startswith("/large"):
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % LARGE)
            piece = b"y" * MiB
            for i in range(LARGE // MiB):
                c.sendall(piece)
                self.sent[path] = (i + 1) * MiB
            return True
        if path.startswith("/bomb"):
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                      b"Content-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(self.bomb) + self.bomb)
            self.sent[path] = len(self.bomb)
            return True
        if path.startswith("/stacked"):
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                      b"Content-Encoding: gzip, deflate\r\nContent-Length: %d\r\n\r\n" % len(self.stacked) + self.stacked)
            self.sent[path] = len(self.stacked)
            return True
        if path.startswith("/stall"):
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % STALL_TOTAL
                      + b"z" * STALL_SENT)
            deadline = time.monotonic() + FORWARD_LIMIT + 30
            c.settimeout(0.1)
            while not self.release_stall.is_set() and time.monotonic() < deadline:
                try:
                    if c.recv(1) == b"":
                        break  # the node gave up
                except socket.timeout:
                    continue
                except OSError:
                    break
            self._reset(c)
            return False
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok")
        return True


class GatewayAbuse:
    def __init__(self, report, workdir, full: bool):
        self.r, self.workdir, self.full = report, workdir, full

    def run(self) -> None:
        r = self.r
        r.section("hostile gateway")
        self.gw = HostileGateway()
        r.figure("gateway.bomb", f"{len(self.gw.bomb) / 1024:.0f} KiB gzip -> {BOMB_DECODED // MiB} MiB of NUL bytes")
        r.figure("gateway.stacked_bomb", f"{len(self.gw.stacked) / 1024:.1f} KiB of deflate over that gzip")
        self.hub = FakeHTTPServer("hub", default=Reply(200, [("Content-Type", "application/json")], b"{}")).start()
        try:
            self._bounded("endless", "/endless", 60)
            self._bounded("too-large", "/large", 60)
            self._bounded("gzip-bomb", "/bomb", 180)
            self._bounded("stacked-bomb", "/stacked", 180)
            self._stall()
        finally:
            self.gw.close()
            self.hub.close()

    # --- one node with a raw hub ---

    def _start(self, name: str):
        lst = wsraw.listener()
        node = Node(self.workdir / f"gateway-{name}", hub_url=self.hub.url,
                    tunnel_url=f"ws://127.0.0.1:{lst.getsockname()[1]}/tunnel", gateway_url=self.gw.url,
                    heartbeat=1)
        lst.settimeout(10)
        sock, _ = lst.accept()
        lst.close()
        why = wsraw.server_handshake(sock)
        assert why is None, why
        answers: list = []
        cond = threading.Condition()

        def on_event(ev):
            if ev["ev"] == "answer":
                with cond:
                    answers.append(ev)
                    cond.notify_all()
        conn = wsraw.HubConn(sock, on_event)
        return node, conn, answers, cond

    @staticmethod
    def _wait_answer(answers, cond, timeout: float) -> Optional[dict]:
        with cond:
            cond.wait_for(lambda: answers, timeout)
            return answers[0] if answers else None

    @staticmethod
    def _error_text(ans: dict) -> str:
        text = ans.get("body") if ans.get("body") is not None else ans.get("body_head", "")
        return (text or "")[:100]

    def _bounded(self, name: str, path: str, timeout: float) -> None:
        r = self.r
        node, conn, answers, cond = self._start(name)
        try:
            reset_peak_rss(node.pid)
            watch = RssWatch(node.pid, ceiling=GUARD)
            self.gw.stop_stream = watch.over  # an endless answer stops once the node passes the guard
            t0 = time.monotonic()
            conn.send_request(f"{name}-1", path)
            ans = self._wait_answer(answers, cond, timeout)
            took = time.monotonic() - t0
            time.sleep(0.3)
            peak = max(watch.stop(), peak_rss_mib(node.pid) or 0.0)
            guarded = watch.over.is_set()
            watch.over.set()
            alive = node.alive
            h = health(node.relay_port) if alive else None
            sent = self.gw.sent.get(path, 0)
            r.figure(f"gateway.{name}.answer",
                     "none" if ans is None else
                     f"status {ans['status']} after {took:.1f} s, {ans['size'] / MiB:.1f} MiB message, "
                     f"body {self._error_text(ans)!r}")
            r.figure(f"gateway.{name}.gateway_sent_mib", f"{sent / MiB:.0f}")
            r.figure(f"gateway.{name}.peak_rss_mib", f"{peak:.0f}"
                     + (f" (the gateway stopped feeding it at {GUARD:.0f} MiB)" if guarded and path == "/endless" else ""))
            r.check(f"gateway {name}: answered 502", ans is not None and ans["status"] == 502
                    and len(answers) == 1 and ans["rid"] == f"{name}-1",
                    "no answer" if ans is None else f"status {ans['status']}, {len(answers)} answer(s)")
            r.check(f"gateway {name}: node alive and serving /health", alive and h is not None,
                    "" if alive else node.exit_text())
            r.check(f"gateway {name}: peak RSS within 1.5 x 64 MiB", peak <= PEAK_LIMIT,
                    f"{peak:.0f} MiB (limit {PEAK_LIMIT:.0f})")
        finally:
            conn.close()
            node.stop()

    def _stall(self) -> None:
        r = self.r
        node, conn, answers, cond = self._start("stall")
        self.gw.release_stall.clear()
        watch_for = FORWARD_LIMIT + 15 if self.full else 8.0
        try:
            hb_before = len(self.hub.requests_to(HB))
            probe = HealthProbe(node.relay_port, period=0.1, timeout=2.0)
            t0 = time.monotonic()
            conn.send_request("stall-1", "/stall")
            ans = self._wait_answer(answers, cond, watch_for)
            during = time.monotonic() - t0
            probe.stop()
            hbs = len(self.hub.requests_to(HB)) - hb_before
            r.figure("gateway.stall.health_while_stalled", probe.summary())
            r.figure("gateway.stall.heartbeats_while_stalled", f"{hbs} in {during:.0f} s")
            r.check("gateway stall: /health and heartbeats go on while the gateway stalls",
                    probe.failures == 0 and probe.latencies and max(probe.latencies) < 1.0
                    and hbs >= during / 3,
                    f"{probe.failures} /health failures, {hbs} heartbeats in {during:.0f} s")
            if self.full:
                took = time.monotonic() - t0
                r.figure("gateway.stall.answer", "none" if ans is None else
                         f"status {ans['status']} after {took:.1f} s, body {self._error_text(ans)!r}")
                r.check("gateway stall: answered 502 at the 120 s limit",
                        ans is not None and ans["status"] == 502
                        and FORWARD_LIMIT - 5 <= took <= FORWARD_LIMIT + 10,
                        "no answer" if ans is None else f"status {ans['status']} after {took:.1f} s")
            else:
                early = ans
                self.gw.release_stall.set()  # the gateway now drops the connection
                t1 = time.monotonic()
                ans = early or self._wait_answer(answers, cond, 10)
                r.figure("gateway.stall.answer_after_cut", "none" if ans is None else
                         f"status {ans['status']} {time.monotonic() - t1:.1f} s after the gateway dropped "
                         f"the connection, body {self._error_text(ans)!r}")
                r.check("gateway stall: a cut answer is answered 502, once",
                        early is None and ans is not None and ans["status"] == 502 and len(answers) == 1,
                        "answered before the cut" if early is not None else
                        ("no answer" if ans is None else f"status {ans['status']}, {len(answers)} answer(s)"))
            r.check("gateway stall: node alive", node.alive, "" if node.alive else node.exit_text())
        finally:
            self.gw.release_stall.set()
            conn.close()
            node.stop()
