"""Raw-socket client for the node's local relay server, and a starter that waits until it serves.

Requests are written byte for byte as given (so odd targets, lower-case methods, missing Host
headers and half-sent headers are possible) and the answer is parsed by hand, so the exact status,
header lines and body bytes can be checked.
"""

from __future__ import annotations

import json
import socket
import time
from dataclasses import dataclass
from typing import Optional

from fakes import LOOPBACK

LISTENING = r"^local relay server listening on (\S*)$"
HB = "/api/nodes/heartbeat"
# Headers the HTTP client may add on its own to a hub call; anything else is an extra.
CLIENT_HEADERS = {"host", "user-agent", "accept-encoding", "connection", "content-length"}


@dataclass
class Answer:
    status: int
    headers: list  # (name, value) pairs as received
    body: bytes
    raw: bytes

    def header(self, name: str) -> Optional[str]:
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def all(self, name: str) -> list:
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def json(self):
        return json.loads(self.body)


def connect(port: int, timeout: float = 5.0) -> socket.socket:
    """Connect to 127.0.0.1:port, retrying briefly while the server is still coming up."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection((LOOPBACK, port), timeout=timeout)
        except OSError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.05)


def read_all(sock: socket.socket, timeout: float) -> bytes:
    """Everything the peer sends until it closes its side (or the timeout passes)."""
    sock.settimeout(timeout)
    data = bytearray()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return bytes(data)


def _dechunk(data: bytes) -> bytes:
    out = bytearray()
    while True:
        line, _, data = data.partition(b"\r\n")
        size = int(line.split(b";", 1)[0].strip(), 16)
        if size == 0:
            return bytes(out)
        out += data[:size]
        data = data[size + 2:]


def parse(raw: bytes, head_only: bool = False) -> Answer:
    head, sep, rest = raw.partition(b"\r\n\r\n")
    assert sep, f"incomplete answer: {raw!r}"
    lines = head.decode("latin-1").split("\r\n")
    version, status, *_ = lines[0].split(" ", 2)
    assert version in ("HTTP/1.0", "HTTP/1.1"), lines[0]
    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
    answer = Answer(int(status), headers, rest, raw)
    if head_only:
        return answer
    if "chunked" in (answer.header("Transfer-Encoding") or "").lower():
        answer.body = _dechunk(rest)
    elif answer.header("Content-Length") is not None:
        assert len(rest) == int(answer.header("Content-Length")), f"length mismatch: {raw!r}"
    return answer


class Relay:
    """The relay server of one running node."""

    def __init__(self, node, addr: str):
        self.node = node
        self.addr = addr  # as the node reports it in its "listening" line
        self.port = int(addr.rsplit(":", 1)[1])

    def send_raw(self, data: bytes, timeout: float = 10.0, head_only: bool = False) -> Answer:
        """Write data on a fresh connection and read the answer up to the connection's end (the
        request should ask for that: HTTP/1.0 or "Connection: close")."""
        with connect(self.port) as sock:
            sock.sendall(data)
            raw = read_all(sock, timeout)
        return parse(raw, head_only)

    def request(self, method: str, target: str, body: Optional[bytes] = None,
                headers: Optional[list] = None, host: Optional[str] = "127.0.0.1",
                timeout: float = 10.0) -> Answer:
        """One HTTP/1.1 request with "Connection: close". host=None leaves the Host header out
        (and switches to HTTP/1.0, where that is allowed); headers are (name, value) pairs."""
        version = "HTTP/1.1" if host is not None else "HTTP/1.0"
        lines = [f"{method} {target} {version}"]
        if host is not None:
            lines.append(f"Host: {host}:{self.port}" if host == "127.0.0.1" else f"Host: {host}")
        for k, v in headers or []:
            lines.append(f"{k}: {v}")
        if body is not None:
            lines.append(f"Content-Length: {len(body)}")
        lines.append("Connection: close")
        data = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + (body or b"")
        return self.send_raw(data, timeout, head_only=method.upper() == "HEAD")


def start_relay(start_node, *extra, opts=None, **kw) -> Relay:
    """Start a node, wait for its "listening" line, and return its relay server. Other keywords go to
    start_node (env=..., say)."""
    node = start_node(*extra, opts=opts, **kw)
    _, msg = node.wait_for_line(LISTENING, timeout=10)
    addr = msg.rsplit(" ", 1)[1]
    relay = Relay(node, addr)
    connect(relay.port).close()
    return relay


def json_error(message: str) -> bytes:
    """Body of the relay server's JSON error replies."""
    return json.dumps({"error": message}, separators=(",", ":")).encode() + b"\n"


def assert_json_error(answer: Answer, status: int, message: str) -> None:
    assert (answer.status, answer.header("Content-Type"), answer.body) == \
        (status, "application/json", json_error(message)), answer.raw


def assert_hub_call(req, method: str, target: str, body: bytes, with_type: bool) -> None:
    """A request the fake hub received: exact method, target and body, the node token once, and
    Content-Type application/json exactly when the call carries a body."""
    assert (req.method, req.target, req.body) == (method, target, body)
    assert req.header("Authorization") == "Bearer T"
    allowed = CLIENT_HEADERS | {"authorization"} | ({"content-type"} if with_type else set())
    names = [n.lower() for n in req.header_names()]
    assert set(names) <= allowed and names.count("authorization") == 1, req.headers
    if with_type:
        assert req.header("Content-Type") == "application/json"
    else:
        assert req.header("Content-Type") is None and not req.chunked


BARRIER = "log-barrier"


def hub_calls(hub) -> list:
    """Requests the fake hub received apart from the heartbeats and the log barriers."""
    return [r for r in hub.requests_to() if r.path != HB and BARRIER not in r.target]


def endpoint_lines(relay: Relay) -> list:
    """Log lines of the endpoints so far (the server's own lines left out). Standard error is read
    by a thread of its own, so a last call is logged and awaited first: the lines before it have
    then all arrived."""
    marker = f"{BARRIER}-{time.monotonic_ns()}"
    relay.request("GET", f"/friends?{marker}")  # logged before the hub is called, reachable or not
    relay.node.wait_for_line(rf"^local friends query={marker}$", timeout=5)
    return [m for m in relay.node.messages()
            if m.startswith("local ") and "server" not in m and BARRIER not in m]
