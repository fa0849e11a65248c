"""Hub deaths while requests flow on the tunnel.

One node runs against a hub that accepts a tunnel connection, keeps requests flowing on it (paced,
a few unanswered at a time, some to a slow gateway path), and then dies in one of several ways. The
hub's listening socket lives for the whole run; each connection is one episode:

    fin            the hub closes its side (FIN) and waits for the node to close
    rst            the hub resets the connection (SO_LINGER 0)
    kill9          the connection belongs to a separate hub process, killed with SIGKILL
    mid_request    the hub sends half of a request frame, then FIN
    mid_answer     the hub asks for a large answer, stops reading part-way through it while the
                   node is writing, then resets
    fin_mid_answer the hub asks for a large answer, closes its side (FIN) once it has begun and
                   reads on: the answer must arrive whole before the node closes
    close_silence  the hub sends a close frame and then neither sends nor closes
    garbage        the hub sends bytes that are no frame (RSV bits set), then stays silent
    silent         the hub accepts the TCP connection and never answers the opening handshake

Among the flow, every tenth request is a POST whose body has a random size from empty to 8 MiB
(on both sides of the size from which the node decodes off its event loop); the gateway checks that
it arrived whole.

Short episodes (under a second or so) and long ones (over 10 s) alternate as long, short, short:
the node then waits 1, 2 and 4 seconds, which keeps many deaths in little time and shows the reset
after a long connection next to the doubling; one run of quick deaths in a row (full run) shows
the doubling up to the 60 s cap.

Checked: every answer carries the rid of a request sent on the same connection, with the gateway's
echo of that request, and no rid is answered twice; every request that stayed on a live connection
long enough was answered; the node's waits between attempts follow the backoff rule; after a close
frame or a framing violation the node closes within about a second; descriptor count and RSS end
where they were after the first large answers (one written whole, one abandoned mid-write).
"""

from __future__ import annotations

import json
import os
import random
import signal
import socket
import subprocess
import threading
import time
from dataclasses import dataclass, field
from typing import Optional

import wsraw
from common import MiB, FakeHTTPServer, Node, Reply, fd_count, percentile, rss_mib

KINDS = ("fin", "rst", "kill9", "mid_request", "mid_answer", "fin_mid_answer", "close_silence", "garbage",
         "silent")

LONG = 10.4          # a long episode lives at least this long (the node's reset threshold is 10 s)
WINDOW = 3           # unanswered requests at most
INTERVAL = 0.04      # seconds between requests
SLOW_EVERY = 10      # every tenth request goes to the slow gateway path
SLOW_DELAY = 0.15
QUIET = 0.5          # no slow request in the last half second before a death
GRACE = 2.0          # a request that stayed this long on a live, read connection must be answered
BIG = 16 * MiB       # the large answer
SIZED_EVERY = 10     # every tenth request carries a body of a random size...
SIZED_MAX = 8 * MiB  # ...from empty to this
CLOSE_LIMIT = 2.0    # after a close frame or a violation, the node closes within this (1 s + slack)
GIVE_UP = 5.0        # the hub ends a connection the node holds after an ending
HANDSHAKE_LIMIT = 30.0
WAIT_LOW, WAIT_HIGH, WAIT_REL = 0.15, 0.6, 0.05  # backoff wait tolerances (s, s, relative)
RSS_GROWTH = 32.0    # MiB: two large answers' worth
FD_GROWTH = 3


@dataclass
class Slot:
    kind: str
    long: bool
    life: float
    big_first: bool = False


@dataclass
class Episode:
    idx: int
    slot: Slot
    t_accept: Optional[float] = None
    t_cut: Optional[float] = None    # from here on, requests need not be answered
    t_end: Optional[float] = None    # the connection ended, as the node saw it
    died: bool = False
    close_delay: Optional[float] = None   # close_silence/garbage/fin: node's close after the ending
    close_code: Optional[int] = None
    big_rid: Optional[str] = None         # fin_mid_answer: the answer being written at the FIN
    notes: list = field(default_factory=list)
    fds: Optional[int] = None
    rss: Optional[float] = None


def schedule(full: bool, rng: random.Random) -> list:
    def quick(kind):
        return Slot(kind, False, rng.uniform(0.3, 1.5))

    def long(kind):
        return Slot(kind, True, rng.uniform(LONG + 0.1, LONG + 0.5))

    if not full:
        slots = [long("fin"), quick("rst"), quick("garbage"), long("mid_answer"), quick("kill9"),
                 quick("mid_request"), long("close_silence"), quick("silent"), quick("fin_mid_answer")]
        slots[0].big_first = True
        return slots
    long_kinds = [k for k in KINDS if k != "silent"]
    slots = [long("fin")]
    slots[0].big_first = True
    for i in range(66):
        if i in (10, 40):
            slots.append(Slot("silent", True, HANDSHAKE_LIMIT))  # the node's own handshake limit
        else:
            slots.append(long(long_kinds[i % len(long_kinds)]))
        slots.append(quick(KINDS[(2 * i) % len(KINDS)]))
        slots.append(quick(KINDS[(2 * i + 1) % len(KINDS)]))
        if i == 20:  # quick deaths in a row: waits 2, 4, ... 60, 60
            for j in range(5):
                slots.append(quick(("rst", "fin", "kill9", "mid_request", "garbage")[j]))
    return slots


class Ledger:
    """Every request sent and every answer seen, by rid."""

    def __init__(self):
        self.lock = threading.Lock()
        self.sent: dict = {}      # rid -> (episode, t, path, partial)
        self.answers: dict = {}   # rid -> [(episode, t, status, body, type, size)]
        self.stray: list = []     # answers to rids never sent
        self.bad: list = []

    def event(self, idx: int, ev: dict) -> None:
        with self.lock:
            if ev["ev"] == "sent":
                self.sent[ev["rid"]] = (idx, ev["t"], ev["path"], ev.get("partial", False))
            elif ev["ev"] == "answer":
                rec = (idx, ev["t"], ev["status"], ev.get("body"), ev.get("type"), ev.get("size"))
                if ev["rid"] in self.sent:
                    self.answers.setdefault(ev["rid"], []).append(rec)
                else:
                    self.stray.append((ev["rid"], rec))
            elif ev["ev"] == "bad":
                self.bad.append((idx, ev["what"]))


class TunnelChaos:
    def __init__(self, report, workdir, full: bool, seed: int = 17, slots: Optional[list] = None):
        self.r = report
        self.slots = slots
        self.full = full
        self.rng = random.Random(seed)
        self.workdir = workdir
        self.ledger = Ledger()
        self.episodes: list = []
        self.big_done_at: Optional[int] = None

    # --- peers ---

    def _gateway_reply(self, req):
        if req.path.startswith("/sz/"):
            # The declared size is the path's last segment: a body that arrived other than whole fails.
            whole = len(req.body) == int(req.path.rsplit("/", 1)[1]) and not req.body.strip(b"b")
            return Reply(200 if whole else 500, [("Content-Type", "text/plain")], f"echo {req.target}".encode())
        if req.path.startswith("/big/"):
            return Reply(200, [("Content-Type", "text/plain")], self.big_body)
        delay = SLOW_DELAY if req.path.startswith("/slow/") else 0.0
        return Reply(200, [("Content-Type", "text/plain")], f"echo {req.target}".encode(), delay=delay)

    def run(self) -> None:
        r = self.r
        r.section("hub deaths while requests flow")
        self.big_body = b"a" * BIG
        gateway = FakeHTTPServer("gateway", default=self._gateway_reply).start()
        hub = FakeHTTPServer("hub", default=Reply(200, [("Content-Type", "application/json")], b"{}")).start()
        self.listener = wsraw.listener(rcvbuf=128 * 1024)
        port = self.listener.getsockname()[1]
        node = Node(self.workdir / "tunnel", hub_url=hub.url, tunnel_url=f"ws://127.0.0.1:{port}/tunnel",
                    gateway_url=gateway.url, heartbeat=2)
        self.node = node
        slots = self.slots or schedule(self.full, self.rng)
        started = time.monotonic()
        try:
            for idx, slot in enumerate(slots):
                ep = Episode(idx, slot)
                self.episodes.append(ep)
                expected = self._expected_wait()
                accept_timeout = expected + 15.0
                if slot.kind == "kill9":
                    self._kill9(ep, accept_timeout)
                else:
                    self._in_process(ep, accept_timeout)
                if ep.t_accept is None:
                    r.note(f"episode {idx} ({slot.kind}): the node made no new tunnel connection within "
                           f"{accept_timeout:.0f} s; {'it is alive' if node.alive else node.exit_text()}")
                    break
                if not node.alive:
                    r.note(f"episode {idx}: node {node.exit_text()}")
                    break
        finally:
            elapsed = time.monotonic() - started
            self.listener.close()
            self._checks(elapsed)
            node.stop()
            gateway.close()
            hub.close()

    def _expected_wait(self) -> float:
        """Backoff the node should be using now, from the durations seen (for time limits only)."""
        backoff = 1.0
        for ep in self.episodes[:-1]:
            if ep.t_end is None or ep.t_accept is None:
                continue
            backoff = 1.0 if ep.t_end - ep.t_accept >= 10 else min(backoff * 2, 60.0)
        return backoff

    def _sample(self, ep: Episode) -> None:
        ep.fds = fd_count(self.node.pid)
        ep.rss = rss_mib(self.node.pid)

    # --- one episode in this process ---

    def _in_process(self, ep: Episode, accept_timeout: float) -> None:
        slot = ep.slot
        self.listener.settimeout(accept_timeout)
        try:
            sock, _ = self.listener.accept()
        except socket.timeout:
            return
        ep.t_accept = wsraw.now()
        if slot.kind == "silent":
            self._silent(ep, sock)
            return
        why = wsraw.server_handshake(sock)
        if why:
            ep.notes.append(why)
            ep.t_end = wsraw.now()
            sock.close()
            return
        conn = wsraw.HubConn(sock, lambda ev: self.ledger.event(ep.idx, ev))
        self._sample(ep)
        if slot.big_first:
            rid = f"c{ep.idx}-big"
            conn.send_request(rid, f"/big/{rid}")
            deadline = wsraw.now() + 60
            while conn.outstanding_count() and wsraw.now() < deadline and not conn.eof.is_set():
                time.sleep(0.01)
            if conn.outstanding_count() == 0:
                self.big_done_at = ep.idx
        death_at = ep.t_accept + slot.life
        flow_until = death_at - (1.5 if slot.kind == "mid_answer" else 0.0)
        wsraw.pace_requests(conn, f"c{ep.idx}", flow_until, window=WINDOW, interval=INTERVAL,
                            slow_every=SLOW_EVERY, slow_quiet_from=flow_until - QUIET, counter=[0],
                            sized_every=SIZED_EVERY, rng=self.rng, sized_max=SIZED_MAX)
        if conn.eof.is_set():
            ep.notes.append("the node closed the connection by itself")
            ep.t_cut = ep.t_end = conn.eof_at
            conn.close()
            return
        kind = slot.kind
        ep.died = True
        if kind == "rst":
            ep.t_cut = ep.t_end = wsraw.now()
            conn.reset()
        elif kind in ("fin", "mid_request"):
            if kind == "mid_request":
                rid = f"c{ep.idx}-half"
                conn.send_request(rid, f"/e/{rid}", partial=True)
            ep.t_cut = wsraw.now()
            conn.half_close()
            t = wsraw.wait_eof(conn, GIVE_UP)
            ep.close_delay = None if t is None else t - ep.t_cut
            ep.t_end = t if t is not None else wsraw.now()
            conn.reset() if t is None else conn.close()
        elif kind == "fin_mid_answer":
            rid = f"c{ep.idx}-big"
            conn.mark_after = 256 * 1024
            conn.send_request(rid, f"/big/{rid}")
            if not conn.marked.wait(15):
                ep.notes.append("the large answer did not start within 15 s")
            ep.t_cut = wsraw.now()
            conn.half_close()
            t = wsraw.wait_eof(conn, GIVE_UP)
            ep.close_delay = None if t is None else t - ep.t_cut
            ep.t_end = t if t is not None else wsraw.now()
            ep.big_rid = rid
            conn.reset() if t is None else conn.close()
        elif kind == "mid_answer":
            rid = f"c{ep.idx}-big"
            conn.pause_after = 256 * 1024
            conn.send_request(rid, f"/big/{rid}")
            ep.t_cut = wsraw.now()
            if not conn.paused.wait(15):
                ep.notes.append("the large answer did not start within 15 s")
            else:
                # The node is now blocked writing to a hub that does not read.
                time.sleep(max(0.5, death_at - wsraw.now()))
            ep.t_end = wsraw.now()
            conn.reset()
        elif kind in ("close_silence", "garbage"):
            ep.t_cut = wsraw.now()
            if kind == "close_silence":
                conn.send_raw(wsraw.close_frame(1001))
            else:
                conn.send_raw(b"\xf3\x05" + bytes(self.rng.randrange(256) for _ in range(29)))
            t = wsraw.wait_eof(conn, GIVE_UP)
            ep.close_code = conn.close_code if conn.close_frame_at is not None else None
            ep.close_delay = None if t is None else t - ep.t_cut
            ep.t_end = t if t is not None else wsraw.now()
            conn.reset() if t is None else conn.close()
        else:
            raise AssertionError(kind)

    def _silent(self, ep: Episode, sock: socket.socket) -> None:
        """Accept and say nothing. Quick: then FIN. Long: wait for the node's handshake limit."""
        ep.died = True
        ep.t_cut = ep.t_accept

        def wait_close(timeout: float) -> Optional[float]:
            deadline = wsraw.now() + timeout
            sock.settimeout(0.1)
            while wsraw.now() < deadline:
                try:
                    if sock.recv(65536) == b"":
                        return wsraw.now()
                except socket.timeout:
                    continue
                except OSError:
                    return wsraw.now()
            return None

        if ep.slot.long:
            t = wait_close(HANDSHAKE_LIMIT + 10)
            ep.close_delay = None if t is None else t - ep.t_accept
            ep.t_end = t if t is not None else wsraw.now()
        else:
            time.sleep(ep.slot.life)
            t_fin = wsraw.now()
            sock.shutdown(socket.SHUT_WR)
            t = wait_close(GIVE_UP)
            ep.close_delay = None if t is None else t - t_fin
            ep.t_end = t if t is not None else wsraw.now()
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
        except OSError:
            pass
        sock.close()

    # --- one episode in a hub process of its own ---

    def _kill9(self, ep: Episode, accept_timeout: float) -> None:
        fd = self.listener.fileno()
        here = os.path.dirname(os.path.abspath(__file__))
        child = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(here, "hub_child.py"), str(fd), f"c{ep.idx}", str(WINDOW),
             str(INTERVAL), str(SLOW_EVERY), str(max(0.0, ep.slot.life - QUIET))],
            pass_fds=(fd,), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=here)
        accepted = threading.Event()

        def pump():
            for line in child.stdout:
                try:
                    ev = json.loads(line)
                except ValueError:
                    continue
                if ev["ev"] == "accept":
                    ep.t_accept = ev["t"]
                    accepted.set()
                elif ev["ev"] in ("upgraded",):
                    pass
                elif ev["ev"] == "handshake_failed":
                    ep.notes.append(ev["why"])
                else:
                    self.ledger.event(ep.idx, ev)

        reader = threading.Thread(target=pump, daemon=True)
        reader.start()
        try:
            if not accepted.wait(accept_timeout):
                return
            time.sleep(0.2)
            self._sample(ep)
            time.sleep(max(0.0, ep.t_accept + ep.slot.life - wsraw.now()))
            ep.died = True
            ep.t_cut = ep.t_end = wsraw.now()
        finally:
            os.kill(child.pid, signal.SIGKILL)
            child.wait(timeout=10)
            reader.join(timeout=10)
            child.stdout.close()

    # --- checks ---

    def _checks(self, elapsed: float) -> None:
        r = self.r
        eps = [e for e in self.episodes if e.t_accept is not None]
        deaths = [e for e in eps if e.died]
        kinds = {e.slot.kind for e in deaths}
        r.figure("tunnel.elapsed", f"{elapsed:.0f}", "s")
        r.figure("tunnel.deaths", len(deaths), ", ".join(f"{k} {sum(e.slot.kind == k for e in deaths)}"
                                                          for k in KINDS))
        want = 200 if self.full else len(KINDS)
        r.check("tunnel: hub deaths done", len(deaths) >= want and kinds == set(KINDS),
                f"{len(deaths)} deaths (wanted {want}), kinds missing: {sorted(set(KINDS) - kinds) or 'none'}")
        for e in self.episodes:
            for n in e.notes:
                r.note(f"episode {e.idx} ({e.slot.kind}): {n}")

        self._check_answers(eps)
        self._check_backoff(eps)
        self._check_endings(deaths)
        self._check_resources(eps)
        r.check("tunnel: node alive at the end", self.node.alive,
                "" if self.node.alive else self.node.exit_text())

    def _check_answers(self, eps: list) -> None:
        r, led = self.r, self.ledger
        by_idx = {e.idx: e for e in eps}
        doubled, wrong, lost, missing_ok = [], [], [], 0
        with led.lock:
            for rid, (idx, t_sent, path, partial) in led.sent.items():
                answers = led.answers.get(rid, [])
                if len(answers) > 1:
                    doubled.append(rid)
                for a_idx, t, status, body, typ, size in answers:
                    expect_body = None if path.startswith("/big/") else f"echo {path}"
                    if partial:
                        wrong.append((rid, "answered a request that never fully arrived"))
                    elif a_idx != idx:
                        wrong.append((rid, f"sent on connection {idx}, answered on {a_idx}"))
                    elif typ != "res" or status != 200:
                        wrong.append((rid, f"type {typ!r} status {status}"))
                    elif expect_body is not None and body != expect_body:
                        wrong.append((rid, f"body {str(body)[:60]!r}"))
                    elif expect_body is None and (size or 0) < BIG:
                        wrong.append((rid, f"large answer of {size} bytes"))
                if answers or partial:
                    continue
                e = by_idx.get(idx)
                cut = e.t_cut if e and e.t_cut is not None else None
                if cut is not None and cut - t_sent >= GRACE:
                    lost.append((rid, f"sent {cut - t_sent:.1f} s before the connection's end"))
                else:
                    missing_ok += 1
            sent = len(led.sent)
            answered = len(led.answers)
            stray = list(led.stray)
            bad = list(led.bad)
        r.figure("tunnel.requests_sent", sent)
        r.figure("tunnel.requests_answered", answered)
        r.figure("tunnel.unanswered_on_dying_connections", missing_ok)
        for rid, rec in stray[:5]:
            wrong.append((rid, f"answer to a rid never sent (connection {rec[0]})"))
        for idx, what in bad[:5]:
            wrong.append((f"conn {idx}", what))
        r.check("tunnel: no answer lost", not lost,
                f"{len(lost)} lost" + (f"; first: {lost[:3]}" if lost else ""))
        r.check("tunnel: no answer doubled", not doubled,
                f"{len(doubled)} doubled" + (f"; first: {doubled[:3]}" if doubled else ""))
        r.check("tunnel: every answer has its request's rid", not wrong and not stray and not bad,
                f"{len(wrong) + max(0, len(stray) - 5) + max(0, len(bad) - 5)} wrong"
                + (f"; first: {wrong[:3]}" if wrong else ""))

    def _check_backoff(self, eps: list) -> None:
        r = self.r
        candidates = (1, 2, 4, 8, 16, 32, 60)
        backoff = 1.0
        checked, bad, skipped, deviations = 0, [], 0, []
        seen = set()
        for prev, cur in zip(eps, eps[1:]):
            if prev.t_end is None or cur.idx != prev.idx + 1:
                skipped += 1
                continue
            dur = prev.t_end - prev.t_accept
            gap = cur.t_accept - prev.t_end
            if 9.5 <= dur < 10.5:
                skipped += 1
                backoff = min(candidates, key=lambda c: abs(c - gap))
                continue
            backoff = 1.0 if dur >= 10 else min(backoff * 2, 60.0)
            checked += 1
            deviations.append(gap - backoff)
            if backoff - WAIT_LOW <= gap <= backoff + WAIT_HIGH + WAIT_REL * backoff:
                seen.add(int(backoff))
            else:
                bad.append(f"after episode {prev.idx} ({prev.slot.kind}, {dur:.1f} s) waited "
                           f"{gap:.2f} s, expected {backoff:.0f} s")
                backoff = min(candidates, key=lambda c: abs(c - gap))
        if deviations:
            r.figure("tunnel.backoff_wait_deviation_ms",
                     f"median {percentile(deviations, 50) * 1000:.0f}, "
                     f"max {max(deviations) * 1000:.0f}, min {min(deviations) * 1000:.0f}")
        r.figure("tunnel.backoff_waits_seen", ", ".join(f"{w} s" for w in sorted(seen)))
        r.check("tunnel: waits between attempts follow the backoff rule", checked > 0 and not bad,
                f"{checked} waits checked, {len(bad)} off, {skipped} not checkable"
                + (f"; {'; '.join(bad[:4])}" if bad else ""))

    def _check_endings(self, deaths: list) -> None:
        r = self.r
        for kinds, limit, what, code in ((("close_silence",), CLOSE_LIMIT, "close frame", 1001),
                                          (("garbage",), CLOSE_LIMIT, "framing violation", 1002),
                                          (("fin", "mid_request", "silent", "fin_mid_answer"), GIVE_UP, "FIN",
                                           None)):
            eps = [e for e in deaths if e.slot.kind in kinds and not (e.slot.kind == "silent" and e.slot.long)]
            if not eps:
                continue
            held = [e for e in eps if e.close_delay is None or e.close_delay > limit]
            delays = [e.close_delay for e in eps if e.close_delay is not None]
            codes = sorted({str(e.close_code) for e in eps})
            r.figure(f"tunnel.close_after_{kinds[0]}",
                     f"{len(eps) - len(held)}/{len(eps)} closed within {limit:.0f} s"
                     + (f", max {max(delays):.2f} s" if delays else "")
                     + (f", node's close codes {', '.join(codes)}" if code else ""))
            detail = ""
            if held:
                e = held[0]
                detail = (f"{len(held)} of {len(eps)} connections still open {GIVE_UP:.0f} s after "
                          f"the hub's {what} (first: episode {e.idx}, {'long' if e.slot.long else 'short'})")
            bad_code = [e for e in eps if code is not None and e.close_code not in (code,)]
            if code is not None and bad_code:
                detail += (("; " if detail else "") + f"close reply code {bad_code[0].close_code} "
                           f"(episode {bad_code[0].idx}), expected {code}")
            r.check(f"tunnel: the node closes after the hub's {what}", not held and not bad_code, detail)
        silent_long = [e for e in deaths if e.slot.kind == "silent" and e.slot.long]
        if silent_long:
            ok = all(e.close_delay is not None and e.close_delay <= HANDSHAKE_LIMIT + 3 for e in silent_long)
            r.check("tunnel: a hub silent after accept is given up at the handshake limit", ok,
                    ", ".join("never" if e.close_delay is None else f"{e.close_delay:.1f} s"
                              for e in silent_long))

        half = [e for e in deaths if e.slot.kind == "fin_mid_answer" and e.big_rid]
        if half:
            with self.ledger.lock:
                whole = [e for e in half if any(status == 200 and (size or 0) >= BIG
                                                for _, _, status, _, _, size in self.ledger.answers.get(e.big_rid, []))]
            r.check("tunnel: the answer being written when the hub half-closes arrives whole",
                    len(whole) == len(half), f"{len(whole)} of {len(half)}")

    def _check_resources(self, eps: list) -> None:
        r = self.r
        # The baseline comes after the first large answer written whole and the first one abandoned
        # mid-write: the allocator keeps what each of them needed, once.
        if self.big_done_at is None:
            r.note("the first large answer never completed; baseline taken without it")
        abandoned = [e.idx for e in eps if e.slot.kind == "mid_answer" and e.died]
        start = max(0 if self.big_done_at is None else self.big_done_at, abandoned[0] if abandoned else 0) + 1
        samples = [(e.idx, e.fds, e.rss) for e in eps if e.idx >= start and e.fds is not None
                   and e.rss is not None]
        if len(samples) < 2:
            r.check("tunnel: descriptors and RSS end flat", False, "too few samples")
            return
        base_fd, last_fd = samples[0][1], samples[-1][1]
        base_rss, last_rss = samples[0][2], samples[-1][2]
        max_fd = max(s[1] for s in samples)
        max_rss = max(s[2] for s in samples)
        r.figure("tunnel.node_fds", f"after the first large answers (episode {samples[0][0]}) {base_fd}, "
                                    f"end {last_fd}, max {max_fd}")
        r.figure("tunnel.node_rss_mib", f"after the first large answers {base_rss:.1f}, end {last_rss:.1f}, "
                                        f"max {max_rss:.1f}")
        r.check("tunnel: descriptors end flat", last_fd <= base_fd + FD_GROWTH,
                f"{base_fd} -> {last_fd} (allowed +{FD_GROWTH})")
        r.check("tunnel: RSS ends flat", last_rss <= base_rss + RSS_GROWTH,
                f"{base_rss:.1f} -> {last_rss:.1f} MiB (allowed +{RSS_GROWTH:.0f})")
