"""Hostile local callers of the relay server.

- 1000 connections that send part of a request header and stall: each is cut by the 5 s header
  limit, while /health answers with p99 under 50 ms.
- Many short connections (connect, GET /health, close): RSS ends flat.
- POST /relay bodies of random sizes from empty to 8 MiB: each reaches the hub whole.
- Requests that the server cannot hold (a 65,600-byte header field, a Content-Length of 1e15): a
  4xx reply, and the process keeps serving.
- Idle keep-alive connections up to the server's connection cap, with the node's descriptor limit
  set to 256: the cap is found by opening connections until the server refuses new ones or closes
  old ones; while they are held and a few more callers keep arriving, /health answers and the
  tunnel reconnects.
- Pipelined callers: each writes its blacklist additions in one go; the hub gets each once, in the
  caller's order, and every reply is a 200.
- Slow readers of large replies: a 30 MiB hub answer to a kept-alive connection's second request,
  sent 6 s after connecting and read from 8 s on (past the 5 s header limit), arrives whole.
- A crowd of stalled bodies under a descriptor limit of 256 (120 that declare 256 KiB and send half,
  more than the cap; then 80 that declare 60 MiB and send all but 1 MiB, more than the budget):
  /health answers throughout, memory stays within the budget, and goes back near its idle figure
  once the crowd has gone.
- A crowd of unfinished heads of about 1 MiB each (1000; 3000 in the full run), behind four bodies
  that send all but 1 MiB of 64 MiB and stall: peak RSS within the budget's bound, /health answered
  throughout.
- Heads held by a slow hub: 64 calls at once, each with a head of about 1 MiB, once of `a:` lines
  (about 262,000 fields) and once with as many fields as a head may hold: peak RSS reported.
- Tricklers: four callers that declare 64 MiB and send a byte a second; small POSTs are served
  meanwhile, and (full run) the tricklers are cut by the body's minimum rate.
"""

from __future__ import annotations

import json
import random
import re
import select
import socket
import threading
import time
from typing import Optional

from common import (LOOPBACK, MiB, FakeHTTPServer, FakeTunnelHub, HealthProbe, Node, Reply, RssWatch,
                    fd_count, health, percentile, rss_mib)
from hostile import HealthProbe as ProbeProcess, read_reply, status_of

HEADER_LIMIT = 5.0
SLOW = 1000
P99_LIMIT = 50.0          # ms
SHORT_FULL, SHORT_SHORT = 100_000, 20_000
RSS_FLAT = 1.5            # MiB of growth allowed across the short connections
NOFILE = 256
OPEN_AT_MOST = 2 * NOFILE
MORE_CALLERS = 16
HB = "/api/nodes/heartbeat"
RANDOM_BODIES_FULL, RANDOM_BODIES_SHORT = 60, 12
RANDOM_BODY_MAX = 8 * MiB
PIPELINED_CALLERS, PIPELINE_DEPTH = 20, 10
SLOW_READERS, LARGE_ANSWER = 4, 30 * MiB
STALLED_BODIES, STALLED_DECLARED = 200, 60 * MiB
BODY_BUDGET = 256  # MiB of request bodies held at once
RSS_BACK = 20.0    # MiB over the idle figure allowed a few seconds after the crowd has gone
HEAD_CROWD_FULL, HEAD_CROWD_SHORT = 3000, 1000
HEAD_FILL = 960 * 1024   # bytes of each unfinished head
HEAD_CROWD_BODIES = 4    # bodies of 64 MiB, all but 1 MiB sent, held beside the crowd
HELD_CALLS, HUB_DELAY = 64, 4.0
MAX_FIELDS = 1000        # fields a request head may hold
TRICKLERS, TRICKLE_SMALL_POSTS = 4, 20
MEMORY_BOUND = 400       # MiB of peak RSS over idle: the budget and each connection's base


def count_reply_body(s: socket.socket, timeout: float) -> Optional[int]:
    """Reads one 200 reply and gives the size of its body (what arrived of it), or None."""
    s.settimeout(timeout)
    head = bytearray()
    while b"\r\n\r\n" not in head:
        chunk = s.recv(65536)
        if not chunk:
            return None
        head += chunk
    head, _, first = bytes(head).partition(b"\r\n\r\n")
    m = re.search(rb"\r\nContent-Length: (\d+)", head)
    if status_of(head) != 200 or not m:
        return None
    got, want = len(first), int(m.group(1))
    while got < want:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        got += len(chunk)
    return got


class RelayAbuse:
    def __init__(self, report, workdir, full: bool):
        self.r, self.workdir, self.full = report, workdir, full

    def run(self) -> None:
        r = self.r
        r.section("hostile local callers")
        self.gateway = FakeHTTPServer("gateway").start()
        self.hub = FakeHTTPServer("hub", default=Reply(200, [("Content-Type", "application/json")], b"{}")).start()
        self.tunnel = FakeTunnelHub().start()
        try:
            node = self._node("relay")
            # First, on a fresh heap: memory freed by other work would hide a small leak for a while.
            self._short_connections(node)
            self._slow_headers(node)
            node = self._poison(node)
            node = self._random_bodies(node)
            self._pipelined(node)
            self._slow_readers(node)
            self._tricklers(node)
            node.stop()
            self._cap()
            self._stalled_bodies()
            self._head_crowd()
            self._held_heads()
        finally:
            self.tunnel.close()
            self.hub.close()
            self.gateway.close()

    def _node(self, name: str, nofile: Optional[int] = None) -> Node:
        before = len(self.tunnel.connections)
        node = Node(self.workdir / name, hub_url=self.hub.url, tunnel_url=self.tunnel.url,
                    gateway_url=self.gateway.url, heartbeat=1, nofile=nofile)
        self.tunnel.wait_connection(before, timeout=10)
        return node

    # --- slow headers ---

    def _slow_headers(self, node: Node) -> None:
        r = self.r
        port = node.relay_port
        probe = HealthProbe(port, period=0.005)
        time.sleep(0.3)
        ep = select.epoll()
        opened: dict = {}
        refused = 0
        for _ in range(SLOW):
            s = socket.socket()
            s.settimeout(2)
            try:
                s.connect((LOOPBACK, port))
                s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: slow\r\nX-Slow: abc" % port)
            except OSError:
                refused += 1
                s.close()
                continue
            s.setblocking(False)
            ep.register(s.fileno(), select.EPOLLIN | select.EPOLLRDHUP)
            opened[s.fileno()] = (s, time.monotonic())
        held = len(opened)
        cut, replied = [], 0
        deadline = time.monotonic() + HEADER_LIMIT + 7
        while opened and time.monotonic() < deadline:
            for fd, _ in ep.poll(0.05):
                s, t = opened.pop(fd)
                after = time.monotonic() - t
                ep.unregister(fd)
                try:
                    if s.recv(65536):
                        replied += 1
                except OSError:
                    pass
                s.close()
                cut.append(after)
        probe.stop()
        for s, _ in opened.values():
            s.close()
        ep.close()
        at_once = [c for c in cut if c < 0.5]
        early = [c for c in cut if 0.5 <= c < HEADER_LIMIT - 0.5]
        late = [c for c in cut if c > HEADER_LIMIT + 2]
        timed = [c for c in cut if c >= 0.5]
        r.figure("relay.slow_headers.cut_after_s",
                 f"{len(cut)}/{held} cut, min {min(timed or [0]):.2f}, median {percentile(timed, 50):.2f}, "
                 f"max {max(timed or [0]):.2f}; {len(at_once) + refused} refused or closed at once; "
                 f"{len(opened)} never cut; {replied} got a reply")
        r.figure("relay.slow_headers.health_ms", probe.summary())
        r.check("relay: slow-header connections cut at the 5 s header limit",
                not opened and not early and not late and timed,
                f"{len(opened)} never cut, {len(early)} cut early, {len(late)} cut late")
        p99 = probe.percentile(99)
        r.check("relay: /health p99 under 50 ms during 1000 slow-header connections",
                p99 is not None and p99 < P99_LIMIT and probe.failures == 0,
                f"p99 {p99:.1f} ms, {probe.failures} failed" if p99 is not None else "no probe")

    # --- short connections ---

    def _short_connections(self, node: Node) -> None:
        r = self.r
        n = SHORT_FULL if self.full else SHORT_SHORT
        port, pid = node.relay_port, node.pid
        req = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port
        rss: list = []
        errors = 0
        t0 = time.monotonic()
        for i in range(n):
            if i % (n // 10) == 0:
                rss.append(rss_mib(pid))
            try:
                with socket.create_connection((LOOPBACK, port), timeout=5) as s:
                    s.sendall(req)
                    data = b""
                    while True:
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                if not data.startswith(b"HTTP/1.1 200"):
                    errors += 1
            except OSError:
                errors += 1
                if not node.alive:
                    break
        took = time.monotonic() - t0
        time.sleep(1.0)
        end = rss_mib(pid)
        rss.append(end)
        base = rss[1] if len(rss) > 2 else rss[0]
        r.figure("relay.short_connections", f"{n} in {took:.1f} s ({n / took:.0f}/s), {errors} failed")
        r.figure("relay.short_connections.rss_mib", " ".join(f"{x:.1f}" for x in rss if x is not None))
        if base is None or end is None:
            r.check("relay: RSS flat across short connections", False, node.exit_text())
            return
        per_conn = (end - base) * MiB / (n * 0.9)
        r.figure("relay.short_connections.rss_growth", f"{end - base:.2f} MiB after the first tenth "
                                                       f"({per_conn:.0f} bytes per connection)")
        r.check("relay: RSS flat across short connections", end - base <= RSS_FLAT and errors == 0,
                f"{base:.1f} -> {end:.1f} MiB (allowed +{RSS_FLAT}), {errors} failed")

    # --- requests the server cannot hold ---

    def _poison(self, node: Node) -> Node:
        r = self.r
        rows = [
            ("a 65,600-byte header field",
             lambda p: b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Big: %s\r\nConnection: close\r\n\r\n"
             % (p, b"a" * 65600)),
            ("Content-Length 1e15 on POST /relay",
             lambda p: b"POST /relay HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
             b"Content-Length: 1000000000000000\r\nConnection: close\r\n\r\n{" % p),
        ]
        for name, build in rows:
            if not node.alive:
                node = self._node("relay-again")
            raw = b""
            try:
                with socket.create_connection((LOOPBACK, node.relay_port), timeout=5) as s:
                    s.sendall(build(node.relay_port))
                    s.settimeout(5)
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        raw += chunk
            except OSError:
                pass
            time.sleep(0.5)
            status = status_of(raw)
            alive = node.alive
            h = health(node.relay_port) if alive else None
            r.figure(f"relay.poison.{name.replace(' ', '_')}",
                     f"reply {status if status else 'none'}; node {'alive' if alive else node.exit_text()}")
            r.check(f"relay: {name} gets a 4xx and the node serves on",
                    status is not None and 400 <= status < 500 and alive and h is not None,
                    f"reply {status}, {'alive' if alive else 'process gone'}, /health "
                    f"{'ok' if h is not None else 'failed'}")
        return node

    # --- bodies of random sizes ---

    def _random_bodies(self, node: Node) -> Node:
        """POST /relay bodies of random sizes from empty to 8 MiB: each reaches the hub whole and is
        answered, on both sides of the size from which the node decodes and encodes off its loop."""
        r, rng = self.r, random.Random(23)
        count = RANDOM_BODIES_FULL if self.full else RANDOM_BODIES_SHORT
        empty = b'{"toNodeId":7,"tool":"t","args":""}'
        bad = []
        for i in range(count):
            size = rng.randrange(len(empty), RANDOM_BODY_MAX + 1)
            pad = size - len(empty)
            body = b'{"toNodeId":7,"tool":"t","args":"' + b"r" * pad + b'"}'
            before = len(self.hub.requests_to("/api/relay"))
            reply = None
            try:
                with socket.create_connection((LOOPBACK, node.relay_port), timeout=30) as s:
                    s.sendall(b"POST /relay HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                              b"Content-Length: %d\r\nConnection: close\r\n\r\n" % (node.relay_port, size) + body)
                    reply = read_reply(s, 30)
            except OSError as e:
                bad.append((size, f"{type(e).__name__}"))
            calls = self.hub.requests_to("/api/relay")[before:]
            got = len(json.loads(calls[-1].body)["args"]) if calls else None
            status = reply[0] if reply else None
            if status != 200 or got != pad:
                bad.append((size, f"reply {status}, hub saw args of {got} bytes"))
            if not node.alive:
                bad.append((size, node.exit_text()))
                node = self._node(f"relay-sizes-{i}")
        r.figure("relay.random_bodies", f"{count} bodies up to {RANDOM_BODY_MAX // MiB} MiB")
        r.check("relay: bodies of random sizes up to 8 MiB reach the hub whole and are answered", not bad,
                f"{len(bad)} wrong; first: {bad[:3]}")
        return node

    # --- the connection cap ---

    def _cap(self) -> None:
        r = self.r
        node = self._node("relay-cap", nofile=NOFILE)
        port, pid = node.relay_port, node.pid
        req = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port
        held: list = []
        more: list = []
        evicted = refused = unanswered = 0
        peak = 0
        in_a_row = 0
        started = time.monotonic()
        try:
            for _ in range(OPEN_AT_MOST):
                s, reply = None, None
                try:
                    s = socket.create_connection((LOOPBACK, port), timeout=1)
                    s.sendall(req)
                    reply = read_reply(s, 1.5)
                except OSError:
                    pass
                if reply is not None and reply[0] == 200:
                    held.append(s)
                    in_a_row = 0
                else:
                    if s is None:
                        refused += 1
                    else:
                        unanswered += 1
                        s.close()
                    in_a_row += 1
                # Connections the server closed since (the oldest idle ones, under a cap).
                if held:
                    readable, _, _ = select.select(held, [], [], 0)
                    for c in readable:
                        held.remove(c)
                        c.close()
                        evicted += 1
                peak = max(peak, len(held))
                if in_a_row >= 3:
                    break
            fds = fd_count(pid)
            how = ("oldest idle closed to make room" if evicted else
                   "new connections refused or closed" if refused or unanswered else "no limit met")
            r.figure("relay.cap.idle_connections_held", f"{peak} at most ({how}; {evicted} closed by the "
                     f"server, {refused} refused, {unanswered} unanswered; node fds {fds}/{NOFILE})")
            # Callers keep coming: a few more connections, each with a request, not waited for.
            for _ in range(MORE_CALLERS):
                try:
                    c = socket.create_connection((LOOPBACK, port), timeout=1)
                    c.sendall(req)
                    more.append(c)
                except OSError:
                    pass
            hb0 = len(self.hub.requests_to(HB))
            t_hold = time.monotonic()
            h = None
            for _ in range(3):
                h = health(port, timeout=2)
                if h is not None:
                    break
            r.check("relay: /health answers while idle callers hold the cap", h is not None,
                    f"{h * 1000:.1f} ms" if h is not None else "3 attempts failed (2 s each)")
            before = len(self.tunnel.connections)
            self.tunnel.connections[-1].abort()
            t0 = time.monotonic()
            try:
                self.tunnel.wait_connection(before, timeout=15)
                back = time.monotonic() - t0
            except AssertionError:
                back = None
            r.check("relay: the tunnel reconnects while idle callers hold the cap", back is not None,
                    f"{back:.1f} s after the hub dropped it" if back is not None else
                    f"no new tunnel connection in 15 s; last log: "
                    f"{[m for m in node.proc.messages() if 'tunnel' in m][-1:]}")
            hbs = len(self.hub.requests_to(HB)) - hb0
            r.figure("relay.cap.heartbeats_while_held", f"{hbs} in {time.monotonic() - t_hold:.0f} s")
            r.figure("relay.cap.elapsed", f"{time.monotonic() - started:.0f}", "s")
        finally:
            for c in held + more:
                c.close()
            node.stop()

    # --- pipelined callers ---

    def _pipelined(self, node: Node) -> None:
        r = self.r
        port = node.relay_port
        before = len(self.hub.requests_to("/api/blacklist/node/add"))
        statuses: dict = {}

        def caller(c: int) -> None:
            data = b""
            for i in range(PIPELINE_DEPTH):
                body = b'{"blockedNodeId":%d}' % (c * 1000 + i + 1)
                close = b"Connection: close\r\n" if i == PIPELINE_DEPTH - 1 else b""
                data += (b"POST /blacklist/add HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n%s\r\n"
                         % (port, len(body), close) + body)
            raw = b""
            try:
                with socket.create_connection((LOOPBACK, port), timeout=10) as s:
                    s.sendall(data)
                    while chunk := s.recv(65536):
                        raw += chunk
            except OSError:
                pass
            statuses[c] = [int(m) for m in re.findall(rb"HTTP/1\.1 (\d{3}) ", raw)]

        threads = [threading.Thread(target=caller, args=(c,)) for c in range(PIPELINED_CALLERS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        ids = [json.loads(q.body)["blockedNodeId"] for q in self.hub.requests_to("/api/blacklist/node/add")[before:]]
        in_order = all([i for i in ids if i // 1000 == c] == [c * 1000 + k + 1 for k in range(PIPELINE_DEPTH)]
                       for c in range(PIPELINED_CALLERS))
        all_ok = all(statuses.get(c) == [200] * PIPELINE_DEPTH for c in range(PIPELINED_CALLERS))
        r.figure("relay.pipelined", f"{PIPELINED_CALLERS} callers x {PIPELINE_DEPTH}: hub got {len(ids)} "
                 f"additions, {len(set(ids))} distinct; replies "
                 f"{sum(len(v) for v in statuses.values())}")
        r.check("relay: pipelined requests reach the hub once each, in order, each answered 200",
                in_order and all_ok and len(ids) == PIPELINED_CALLERS * PIPELINE_DEPTH,
                f"in order: {in_order}, all 200: {all_ok}, {len(ids)} at the hub")

    # --- slow readers of large replies ---

    def _slow_readers(self, node: Node) -> None:
        r = self.r
        port = node.relay_port
        self.hub.set("/api/friends", Reply(200, [("Content-Type", "application/json")], b"x" * LARGE_ANSWER))
        got: list = []

        def reader() -> None:
            t0 = time.monotonic()
            size = None
            try:
                with socket.create_connection((LOOPBACK, port), timeout=20) as s:
                    s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
                    read_reply(s, 5)
                    time.sleep(max(0.0, t0 + 6 - time.monotonic()))
                    s.sendall(b"GET /friends HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
                    time.sleep(max(0.0, t0 + 8 - time.monotonic()))
                    size = count_reply_body(s, 30)
            except OSError:
                pass
            got.append(size)

        probe = HealthProbe(port, period=0.02)
        threads = [threading.Thread(target=reader) for _ in range(SLOW_READERS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        probe.stop()
        self.hub.routes.pop("/api/friends", None)
        r.figure("relay.slow_readers", f"{SLOW_READERS} readers of {LARGE_ANSWER // MiB} MiB from 8 s: "
                 f"{[g if g is None else round(g / MiB, 1) for g in got]} MiB; /health {probe.summary()}")
        r.check("relay: a large reply read late, on a second request sent late, arrives whole",
                got == [LARGE_ANSWER] * SLOW_READERS and probe.failures == 0,
                f"{got}, /health failures {probe.failures}")

    # --- a crowd of stalled bodies ---

    def _stalled_bodies(self) -> None:
        r = self.r
        node = self._node("relay-bodies", nofile=NOFILE)
        port, pid = node.relay_port, node.pid
        time.sleep(0.5)
        idle = rss_mib(pid) or 0.0
        probe = HealthProbe(port, period=0.02)
        watch = RssWatch(pid)
        crowd: list = []
        replies: dict = {}
        # First small bodies, more than the cap, all within the budget (the cap's pressure: the
        # longest stalled make room); then large ones, most of each sent (the budget's).
        piece = b" " * MiB
        for i in range(STALLED_BODIES):
            small = i < STALLED_BODIES * 3 // 5
            declared = MiB // 4 if small else STALLED_DECLARED
            try:
                s = socket.create_connection((LOOPBACK, port), timeout=2)
                s.settimeout(2)
                s.sendall(b"POST /relay HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n\r\n"
                          % (port, declared))
                crowd.append(s)
                s.sendall(piece[:MiB // 8] if small else piece)
                for _ in range(0 if small else declared // MiB - 2):
                    s.sendall(piece)
            except OSError:
                pass
        time.sleep(3)
        for s in crowd:
            try:
                s.setblocking(False)
                data = s.recv(100)
                status = status_of(data) if data else "closed"
            except BlockingIOError:
                status = "held"
            except OSError:
                status = "reset"
            replies[status] = replies.get(status, 0) + 1
        for s in crowd:
            s.close()
        probe.stop()
        peak = watch.stop()
        time.sleep(3)
        after = rss_mib(pid) or 0.0
        r.figure("relay.stalled_bodies", f"{len(crowd)} of {STALLED_BODIES} connected; replies {replies}; "
                 f"RSS idle {idle:.1f}, peak {peak:.1f}, 3 s after {after:.1f} MiB; /health {probe.summary()}")
        r.check("relay: /health answers while stalled bodies crowd the cap", probe.failures == 0,
                probe.summary())
        r.check("relay: stalled bodies stay within the body budget",
                peak - idle <= BODY_BUDGET + 64, f"peak {peak:.1f} MiB over idle {idle:.1f}")
        r.check("relay: memory goes back near idle once the crowd has gone", after - idle <= RSS_BACK,
                f"{idle:.1f} -> {after:.1f} MiB")
        node.stop()

    # --- a crowd of unfinished heads ---

    def _head_crowd(self) -> None:
        """Unfinished heads of about 1 MiB each on many connections at once, sent while four large
        bodies are held: every byte counts against one budget, so the node's memory stays within its
        bound, and /health answers throughout."""
        r = self.r
        node = self._node("relay-heads")
        port, pid = node.relay_port, node.pid
        time.sleep(0.5)
        idle = rss_mib(pid) or 0.0
        count = HEAD_CROWD_FULL if self.full else HEAD_CROWD_SHORT
        probe = ProbeProcess(port, period=0.02)  # a process of its own: the senders hold this one's lock
        watch = RssWatch(pid, period=0.01)
        bodies = []
        declared = 64 * MiB
        piece = b" " * MiB
        for _ in range(HEAD_CROWD_BODIES):
            try:
                s = socket.create_connection((LOOPBACK, port), timeout=5)
                s.sendall(b"POST /relay HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n\r\n"
                          % (port, declared))
                for _ in range(declared // MiB - 1):
                    s.sendall(piece)
                bodies.append(s)
            except OSError:
                pass
        line = b"X-Fill: " + b"f" * 1014 + b"\r\n"
        head = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port
        head += line * ((HEAD_FILL - len(head)) // len(line))
        crowd: list = []
        lock = threading.Lock()
        started = time.monotonic()

        def sender(n: int) -> None:
            for _ in range(n):
                try:
                    s = socket.create_connection((LOOPBACK, port), timeout=5)
                    s.settimeout(5)
                    with lock:
                        crowd.append(s)
                    s.sendall(head)
                except OSError:
                    pass

        threads = [threading.Thread(target=sender, args=(count // 4,)) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        sent = time.monotonic() - started
        time.sleep(HEADER_LIMIT + 1.0)  # every head has met its end: refused, or cut at the header limit
        outcomes: dict = {}
        for s in crowd + bodies:
            try:
                s.settimeout(0.02)  # (a socket whose send timed out may claim to block when it has ended)
                data = s.recv(100)
                status = status_of(data) if data else "closed"
            except socket.timeout:
                status = "held"
            except OSError:
                status = "reset"
            outcomes[status] = outcomes.get(status, 0) + 1
        for s in crowd + bodies:
            s.close()
        samples = probe.stop()
        rtts = [rtt * 1000 for _, rtt in samples if rtt is not None]
        failed = sum(1 for _, rtt in samples if rtt is None)
        health_text = (f"{len(samples)} probes, {failed} failed, p50 {percentile(rtts, 50):.1f} ms, "
                       f"p99 {percentile(rtts, 99):.1f} ms, max {max(rtts + [0]):.1f} ms")
        peak = watch.stop()
        time.sleep(3)
        after = rss_mib(pid) or 0.0
        r.figure("relay.head_crowd", f"{len(crowd)} heads of {HEAD_FILL // 1024} KiB sent in {sent:.1f} s beside "
                 f"{len(bodies)} bodies of 63 MiB; outcomes {outcomes}; RSS idle {idle:.1f}, peak {peak:.1f}, "
                 f"3 s after {after:.1f} MiB")
        r.figure("relay.head_crowd.health", health_text)
        r.check("relay: /health answers throughout a crowd of 1 MiB heads", failed == 0 and node.alive, health_text)
        r.check(f"relay: a crowd of 1 MiB heads beside large bodies stays within {MEMORY_BOUND} MiB",
                peak - idle <= MEMORY_BOUND, f"peak {peak:.1f} MiB over idle {idle:.1f}")
        r.check("relay: memory goes back near idle once the heads have gone", after - idle <= RSS_BACK,
                f"{idle:.1f} -> {after:.1f} MiB")
        node.stop()

    # --- heads held by a slow hub ---

    def _held_heads(self) -> None:
        """64 calls at once whose heads are about 1 MiB each, held while the hub takes its time:
        their parsed form stays a small multiple of their bytes."""
        r = self.r
        node = self._node("relay-held-heads")
        port, pid = node.relay_port, node.pid
        self.hub.set("/api/friends", Reply(200, [("Content-Type", "application/json")], b"{}", delay=HUB_DELAY))
        time.sleep(0.5)
        idle = rss_mib(pid) or 0.0
        request = b"GET /friends HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port
        room = (1 << 20) - len(request) - 2
        value = room // MAX_FIELDS - 8
        kinds = {
            "a: lines": b"a:\r\n" * (room // 4),
            f"{MAX_FIELDS} fields": b"".join(b"F%04d: %s\r\n" % (i, b"v" * value) for i in range(MAX_FIELDS - 1)),
        }
        try:
            for name, fields in kinds.items():
                statuses: list = []
                watch = RssWatch(pid, period=0.01)

                def call() -> None:
                    reply = None
                    try:
                        with socket.create_connection((LOOPBACK, port), timeout=HUB_DELAY + 10) as s:
                            s.sendall(request + fields + b"\r\n")
                            reply = read_reply(s, HUB_DELAY + 10)
                    except OSError:
                        pass
                    statuses.append(reply[0] if reply else None)

                threads = [threading.Thread(target=call) for _ in range(HELD_CALLS)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(timeout=HUB_DELAY + 20)
                peak = watch.stop()
                counted = {st: statuses.count(st) for st in set(statuses)}
                head_mib = (len(request) + len(fields) + 2) / MiB
                nfields = fields.count(b"\n")
                r.figure(f"relay.held_heads.{name.replace(' ', '_').replace(':', '')}",
                         f"{HELD_CALLS} calls with {nfields} fields in {head_mib:.2f} MiB each: "
                         f"replies {counted}; RSS idle {idle:.1f}, peak {peak:.1f} MiB "
                         f"({(peak - idle) / HELD_CALLS:.2f} MiB a call)")
                r.check(f"relay: 64 held calls with heads of {name} stay within {MEMORY_BOUND} MiB",
                        peak - idle <= MEMORY_BOUND and node.alive, f"peak {peak:.1f} MiB over idle {idle:.1f}")
                time.sleep(1)
        finally:
            self.hub.routes.pop("/api/friends", None)
            node.stop()

    # --- tricklers ---

    def _tricklers(self, node: Node) -> None:
        """Four callers that declare 64 MiB and send a byte a second hold only what they sent: small
        POSTs are served meanwhile. In the full run they are then cut by the body's minimum rate."""
        r = self.r
        port = node.relay_port
        tricklers = []
        for _ in range(TRICKLERS):
            s = socket.create_connection((LOOPBACK, port), timeout=5)
            s.sendall(b"POST /relay HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n\r\n{"
                      % (port, 64 * MiB))
            tricklers.append(s)
        stop = threading.Event()

        def trickle() -> None:
            while not stop.wait(1.0):
                for s in tricklers:
                    try:
                        s.send(b" ")
                    except OSError:
                        pass

        threading.Thread(target=trickle, daemon=True).start()
        time.sleep(1.5)
        served = []
        body = b'{"toNodeId":7,"tool":"t"}'
        for _ in range(TRICKLE_SMALL_POSTS):
            reply = None
            try:
                with socket.create_connection((LOOPBACK, port), timeout=5) as s:
                    s.sendall(b"POST /relay HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n"
                              b"Connection: close\r\n\r\n" % (port, len(body)) + body)
                    reply = read_reply(s, 5)
            except OSError:
                pass
            served.append(reply[0] if reply else None)
        r.figure("relay.tricklers.small_posts", f"{TRICKLERS} tricklers of 64 MiB; small POSTs: "
                 f"{ {st: served.count(st) for st in set(served)} }")
        r.check("relay: small POSTs are served while four tricklers declare 64 MiB each",
                served == [200] * TRICKLE_SMALL_POSTS, f"{served}")
        if self.full:
            started = time.monotonic()
            ended = []
            for s in tricklers:
                s.settimeout(90)
                try:
                    data = s.recv(100)
                    ended.append((status_of(data), round(time.monotonic() - started + 1.5, 1)))
                except OSError:
                    ended.append((None, None))
            r.figure("relay.tricklers.cut", f"{ended} (status, seconds after the head)")
            r.check("relay: tricklers are cut by the body's minimum rate with 408",
                    all(st == 408 for st, _ in ended), f"{ended}")
        stop.set()
        for s in tricklers:
            s.close()
