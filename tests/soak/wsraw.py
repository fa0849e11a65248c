"""A hub tunnel endpoint written on raw sockets, so that it can misbehave in ways a WebSocket library
will not: stop reading in the middle of an answer, send a close frame and then stay silent, send
bytes that are not a frame, die half-way through a request frame, reset the connection.

Standard library only: it also runs as a separate process (hub_child.py) that the harness kills
with SIGKILL.

Answers from the node can be very large (a gateway answer of hundreds of MiB, escaped): a message is
kept whole only up to KEEP_WHOLE bytes; past that only its first PREFIX bytes are kept and the rest
is counted, which is enough to read its type, rid and status.
"""

from __future__ import annotations

import base64
import hashlib
import json
import os
import re
import select
import socket
import struct
import threading
import time
from typing import Callable, Optional

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
PREFIX = 4096
KEEP_WHOLE = 1 << 20
# The writer puts the fields in this order, so the head of a large answer is enough.
HEAD_RE = re.compile(rb'^\{"type":"([^"]*)","rid":"([^"]*)","status":(-?\d+)')


def now() -> float:
    return time.monotonic()


def frame(opcode: int, payload: bytes, fin: bool = True) -> bytes:
    """One unmasked frame, as a server writes it."""
    b0 = (0x80 if fin else 0) | opcode
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", b0, n)
    elif n < 65536:
        head = struct.pack("!BBH", b0, 126, n)
    else:
        head = struct.pack("!BBQ", b0, 127, n)
    return head + payload


def close_frame(code: Optional[int]) -> bytes:
    return frame(0x8, b"" if code is None else struct.pack("!H", code))


def unmask(data: bytes, mask: bytes, offset: int) -> bytes:
    n = len(data)
    if n == 0:
        return b""
    k = offset % 4
    m = (mask[k:] + mask[:k]) * (n // 4 + 1)
    return (int.from_bytes(data, "little") ^ int.from_bytes(m[:n], "little")).to_bytes(n, "little")


def request_message(rid: str, path: str, method: str = "GET", body: str = "") -> bytes:
    return json.dumps({"type": "req", "rid": rid, "method": method, "path": path, "headers": {},
                       "body": body}, separators=(",", ":")).encode()


def server_handshake(sock: socket.socket, timeout: float = 10.0) -> Optional[str]:
    """Read the node's opening handshake and accept it. Returns None on success, else why not."""
    sock.settimeout(timeout)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return "closed during the handshake"
            data += chunk
            if len(data) > 65536:
                return "handshake request too long"
    except OSError as e:
        return f"handshake read: {e}"
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    key = None
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "sec-websocket-key":
            key = value.strip()
    if not key:
        return "no Sec-WebSocket-Key"
    accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
    sock.sendall((f"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
    sock.settimeout(None)
    return None


class HubConn:
    """One accepted and upgraded tunnel connection.

    A reader thread parses the node's frames and reports through on_event(dict):
      {"ev": "answer", "t", "rid", "status", "type", "size", "body": str or None}
      {"ev": "bad", "t", "what"}       a message that is not a tunnel answer
      {"ev": "close_frame", "t", "code"}
      {"ev": "eof", "t", "how"}        the node closed (or reset) the connection
    Requests are written from the caller's thread with send_request(), which reports
      {"ev": "sent", "t", "rid", "path"}.
    """

    def __init__(self, sock: socket.socket, on_event: Callable[[dict], None]):
        self.sock = sock
        self.on_event = on_event
        self.send_lock = threading.Lock()
        self.outstanding: set = set()
        self.lock = threading.Lock()
        self.pause_after = None   # stop reading once a message has this many bytes so far
        self.paused = threading.Event()
        self.mark_after = None    # set `marked` (and read on) once a message has this many bytes so far
        self.marked = threading.Event()
        self.eof = threading.Event()
        self.eof_at: Optional[float] = None
        self.close_code: Optional[int] = None
        self.close_frame_at: Optional[float] = None
        self._quit = threading.Event()
        self._thread = threading.Thread(target=self._read_loop, daemon=True)
        self._thread.start()

    # --- writing ---

    def send_raw(self, data: bytes) -> bool:
        try:
            with self.send_lock:
                self.sock.sendall(data)
            return True
        except OSError:
            return False

    def send_request(self, rid: str, path: str, partial: bool = False, body: Optional[str] = None) -> bool:
        msg = request_message(rid, path) if body is None else request_message(rid, path, "POST", body)
        data = frame(0x1, msg)
        with self.lock:
            self.outstanding.add(rid)
        self.on_event({"ev": "sent", "t": now(), "rid": rid, "path": path, "partial": partial})
        return self.send_raw(data[: len(data) // 2] if partial else data)

    def outstanding_count(self) -> int:
        with self.lock:
            return len(self.outstanding)

    # --- endings ---

    def stop_reader(self) -> None:
        self._quit.set()
        self._thread.join(timeout=5)

    def half_close(self) -> None:
        """FIN: no more bytes from the hub; keep reading what the node still sends."""
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def reset(self) -> None:
        """RST: drop the connection at once."""
        self.stop_reader()
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.sock.close()

    def close(self) -> None:
        self.stop_reader()
        try:
            self.sock.close()
        except OSError:
            pass

    # --- reading ---

    def _read_loop(self) -> None:
        buf = bytearray()
        msg_prefix = bytearray()
        msg_whole: Optional[bytearray] = bytearray()
        msg_size = 0
        msg_started = False
        # current frame
        hdr = None  # (fin, opcode, length, mask)
        got = 0
        ctrl = bytearray()
        poller = select.poll()
        poller.register(self.sock, select.POLLIN)
        while not self._quit.is_set():
            if self.paused.is_set():
                self._quit.wait(0.05)
                continue
            if not poller.poll(20):
                continue
            try:
                chunk = self.sock.recv(1 << 20)
            except ConnectionResetError:
                self._ended("reset")
                return
            except OSError:
                self._ended("error")
                return
            if not chunk:
                self._ended("fin")
                return
            buf += chunk
            while True:
                if hdr is None:
                    if len(buf) < 2:
                        break
                    b0, b1 = buf[0], buf[1]
                    n = b1 & 0x7F
                    pos = 2
                    if n == 126:
                        if len(buf) < 4:
                            break
                        n = struct.unpack_from("!H", buf, 2)[0]
                        pos = 4
                    elif n == 127:
                        if len(buf) < 10:
                            break
                        n = struct.unpack_from("!Q", buf, 2)[0]
                        pos = 10
                    masked = bool(b1 & 0x80)
                    if len(buf) < pos + (4 if masked else 0):
                        break
                    mask = bytes(buf[pos:pos + 4]) if masked else b"\0\0\0\0"
                    pos += 4 if masked else 0
                    del buf[:pos]
                    hdr = (bool(b0 & 0x80), b0 & 0x0F, n, mask)
                    got = 0
                    ctrl = bytearray()
                    if not masked or b0 & 0x70:
                        self.on_event({"ev": "bad", "t": now(),
                                       "what": f"frame header {b0:#04x} {b1:#04x} (unmasked or RSV)"})
                fin, opcode, length, mask = hdr
                take = min(len(buf), length - got)
                if take == 0 and length > 0:
                    break
                piece = bytes(buf[:take])
                del buf[:take]
                if opcode >= 0x8:
                    ctrl += unmask(piece, mask, got)
                else:
                    if not msg_started:
                        msg_started = True
                    if len(msg_prefix) < PREFIX:
                        head = piece[: PREFIX - len(msg_prefix)]
                        msg_prefix += unmask(head, mask, got)
                    if msg_whole is not None:
                        if msg_size + len(piece) <= KEEP_WHOLE:
                            msg_whole += unmask(piece, mask, got)
                        else:
                            msg_whole = None
                    msg_size += len(piece)
                    if self.pause_after is not None and msg_size >= self.pause_after:
                        self.paused.set()
                    if self.mark_after is not None and msg_size >= self.mark_after:
                        self.marked.set()
                got += take
                if got < length:
                    break
                hdr = None
                if opcode == 0x8:
                    code = struct.unpack("!H", ctrl[:2])[0] if len(ctrl) >= 2 else None
                    self.close_code, self.close_frame_at = code, now()
                    self.on_event({"ev": "close_frame", "t": self.close_frame_at, "code": code})
                elif opcode == 0x9:
                    self.send_raw(frame(0xA, bytes(ctrl)))
                elif opcode == 0xA:
                    pass
                elif fin:
                    self._message(bytes(msg_prefix), None if msg_whole is None else bytes(msg_whole),
                                  msg_size)
                    msg_prefix, msg_whole, msg_size, msg_started = bytearray(), bytearray(), 0, False
                if self.paused.is_set():
                    break

    def _ended(self, how: str) -> None:
        self.eof_at = now()
        self.eof.set()
        self.on_event({"ev": "eof", "t": self.eof_at, "how": how})

    def _message(self, prefix: bytes, whole: Optional[bytes], size: int) -> None:
        t = now()
        if whole is not None:
            try:
                obj = json.loads(whole)
                ok = (isinstance(obj, dict) and isinstance(obj.get("rid"), str)
                      and isinstance(obj.get("status"), int) and whole.endswith(b"\n"))
            except ValueError:
                ok = False
            if not ok:
                self.on_event({"ev": "bad", "t": t, "what": f"not an answer: {whole[:120]!r}"})
                return
            ev = {"ev": "answer", "t": t, "rid": obj["rid"], "status": obj["status"],
                  "type": obj.get("type"), "size": size,
                  "body": obj.get("body") if isinstance(obj.get("body"), str) else None}
        else:
            m = HEAD_RE.match(prefix)
            if not m:
                self.on_event({"ev": "bad", "t": t, "what": f"large message, head {prefix[:120]!r}"})
                return
            body_head = prefix[m.end():]
            ev = {"ev": "answer", "t": t, "rid": m.group(2).decode(), "status": int(m.group(3)),
                  "type": m.group(1).decode(), "size": size, "body": None,
                  "body_head": body_head[:300].decode("utf-8", "replace")}
        with self.lock:
            self.outstanding.discard(ev["rid"])
        self.on_event(ev)


def wait_eof(conn: HubConn, timeout: float) -> Optional[float]:
    """When the node closed its side, or None if it has not within timeout."""
    if conn.eof.wait(timeout):
        return conn.eof_at
    return None


def json_line(ev: dict) -> str:
    return json.dumps(ev, separators=(",", ":"))


def listener(rcvbuf: Optional[int] = None) -> socket.socket:
    """A listening socket on 127.0.0.1. rcvbuf small keeps the node's writes from vanishing into the
    kernel's buffers when the hub stops reading."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    return s


def pace_requests(conn: HubConn, rid_prefix: str, until: float, *, window: int, interval: float,
                  slow_every: int, slow_quiet_from: float, counter: list, sized_every: int = 0,
                  rng=None, sized_max: int = 0) -> None:
    """Keep requests flowing until `until`: at most `window` unanswered, one every `interval`;
    every slow_every-th request goes to the slow path, except after slow_quiet_from; every
    sized_every-th one is a POST to /sz/RID/SIZE whose body is SIZE bytes, SIZE drawn from
    0..sized_max by rng."""
    while True:
        t = now()
        if t >= until or conn.eof.is_set():
            return
        if conn.outstanding_count() < window:
            n = counter[0]
            counter[0] += 1
            rid = f"{rid_prefix}-{n}"
            slow = slow_every and n % slow_every == slow_every - 1 and t < slow_quiet_from
            if sized_every and n % sized_every == sized_every // 2:
                size = rng.randrange(sized_max + 1)
                sent = conn.send_request(rid, f"/sz/{rid}/{size}", body="b" * size)
            else:
                sent = conn.send_request(rid, f"/{'slow' if slow else 'e'}/{rid}")
            if not sent:
                return
        time.sleep(min(interval, max(0.0, until - now())))


def pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
