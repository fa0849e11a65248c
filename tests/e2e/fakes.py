"""Fake peers for the end-to-end tests: an HTTP server (local gateway / hub REST API), a WebSocket
tunnel hub, a silent TCP server, and a runner for the node-client process.

Everything listens on 127.0.0.1 only, on ports chosen by the kernel, so tests can run in parallel.
Every wait has a timeout.
"""

from __future__ import annotations

import asyncio
import gzip as gzip_module
import http.server
import itertools
import os
import pty
import queue
import re
import select
import signal
import socket
import struct
import subprocess
import termios
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

import websockets
import websockets.exceptions

LOOPBACK = "127.0.0.1"


def free_port() -> int:
    """A port that was free a moment ago (for listeners the node opens itself)."""
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


class ReservedPort:
    """A port bound but not listening: connecting to it is refused at once, and no other test can
    take it meanwhile. Used for "peer not running" and to keep a stopped server's port."""

    def __init__(self, port: int = 0):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((LOOPBACK, port))
        self.port = self.sock.getsockname()[1]

    def release(self) -> None:
        if self.sock is not None:
            self.sock.close()
            self.sock = None


def read_message(conn, buf: bytes = b"") -> Optional[tuple]:
    """One HTTP message framed by its Content-Length (none: no body), read from conn after the bytes
    already in buf: (head, body, the bytes after it), or None when the peer closes first."""
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        rest += chunk
    return head, rest[:length], rest[length:]


def wait_until(predicate: Callable[[], object], timeout: float, interval: float = 0.02):
    """Poll predicate until it returns something truthy; return it, or None on timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


# --------------------------------------------------------------------------------------------------
# Scriptable HTTP server (fake gateway, fake hub REST API)
# --------------------------------------------------------------------------------------------------


@dataclass
class Reply:
    """How the fake HTTP server answers one path.

    headers: list of (name, value) pairs sent exactly as given (a name may repeat). Content-Length
    is added unless headers name it, except for 1xx/204/304 and hold_body replies (declared length
    of the whole body, then cut off).
    delay: seconds to wait before answering.  hang: never answer (until the client goes away or the
    server stops).  hold_body: send the status line, headers and half of the body, then hold the
    rest back for this many seconds and close the connection.  gzip: send the body gzip-coded with
    Content-Encoding: gzip, whatever the request offered.  close: answer with Connection: close.
    """

    status: int = 200
    headers: list = field(default_factory=lambda: [("Content-Type", "text/plain")])
    body: bytes = b"ok"
    delay: float = 0.0
    hang: bool = False
    hold_body: Optional[float] = None
    gzip: bool = False
    close: bool = False


@dataclass
class Request:
    method: str  # as written on the request line, letter case untouched
    target: str  # request target exactly as written on the request line
    version: str
    headers: list  # (name, value) pairs with the names exactly as received
    body: bytes
    chunked: bool
    conn_id: int  # same number = same TCP connection (keep-alive reuse)
    time: float  # time.monotonic() when the request head arrived

    @property
    def path(self) -> str:
        return self.target.split("?", 1)[0]

    def header(self, name: str) -> Optional[str]:
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def header_names(self) -> list:
        return [k for k, _ in self.headers]


_conn_ids = itertools.count(1)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake"
    sys_version = ""

    def setup(self):
        super().setup()
        self.conn_id = next(_conn_ids)
        self.server.fake._track(self.connection, True)

    def finish(self):
        try:
            super().finish()
        finally:
            self.server.fake._track(self.connection, False)
            self.server.fake._conn_ended(self.conn_id)

    def log_message(self, *args):
        pass

    def __getattr__(self, name):
        # Any method, in any letter case ("get", "PATCH", "FOO"), reaches the same handler.
        if name.startswith("do_"):
            return self._serve
        raise AttributeError(name)

    def _read_body(self):
        te = (self.headers.get("Transfer-Encoding") or "").lower()
        if "chunked" in te:
            chunks = []
            while True:
                size_line = self.rfile.readline(65537)
                size = int(size_line.split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks), True
                chunks.append(self.rfile.read(size))
                self.rfile.readline(65537)
        length = int(self.headers.get("Content-Length") or 0)
        return (self.rfile.read(length) if length else b""), False

    def _client_gone(self, timeout: float) -> bool:
        """Wait up to timeout; True as soon as the client has closed its side."""
        r, _, _ = select.select([self.connection], [], [], timeout)
        if not r:
            return False
        try:
            return self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def _hold(self, seconds: float) -> None:
        deadline = time.monotonic() + seconds
        while not self.server.fake._stopping.is_set():
            left = deadline - time.monotonic()
            if left <= 0 or self._client_gone(min(left, 0.1)):
                return

    def _serve(self):
        fake = self.server.fake
        arrived = time.monotonic()
        parts = self.requestline.split(" ")
        method, target = parts[0], parts[1] if len(parts) > 1 else ""
        body, chunked = self._read_body()
        req = Request(method, target, self.request_version, list(self.headers.items()), body,
                      chunked, self.conn_id, arrived)
        fake._record(req)
        reply = fake.reply_for(target)
        if callable(reply):
            reply = reply(req)

        if reply.delay:
            self._hold(reply.delay)
        if reply.hang:
            self._hold(3600)
            self.close_connection = True
            return

        payload = gzip_module.compress(reply.body) if reply.gzip else reply.body
        headers = list(reply.headers)
        if reply.gzip:
            headers.append(("Content-Encoding", "gzip"))
        names = {k.lower() for k, _ in headers}
        no_body = reply.status < 200 or reply.status in (204, 304) or method.upper() == "HEAD"
        if "content-length" not in names and not (reply.status < 200 or reply.status in (204, 304)):
            headers.append(("Content-Length", str(len(payload))))
        if reply.close or reply.hold_body is not None:
            headers.append(("Connection", "close"))
            self.close_connection = True
        head = f"HTTP/1.1 {reply.status} {_reason(reply.status)}\r\n"
        head += "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
        out = head.encode("latin-1")
        if reply.hold_body is not None:
            self.wfile.write(out + payload[: len(payload) // 2])
            self.wfile.flush()
            self._hold(reply.hold_body)
            return
        self.wfile.write(out + (b"" if no_body else payload))
        self.wfile.flush()


def _reason(status: int) -> str:
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Status"


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True


class FakeHTTPServer:
    """Threaded HTTP/1.1 server on 127.0.0.1 with per-path scripted replies and a request log.

    set(path, Reply(...)) or set(path, status=..., ...) scripts a path. A path with a query is
    matched exactly first, then without its query, then the default reply applies. A callable
    taking the Request and returning a Reply may stand in for a Reply.
    stop() ends the server and keeps its port reserved (bound, not listening: connections are
    refused); start() serves again on the same port.
    """

    def __init__(self, name: str, default: Optional[Reply] = None, ssl_context=None):
        self.name = name
        self.ssl_context = ssl_context
        self.default = default or Reply()
        self.routes: dict = {}
        self.requests: list = []
        self.closed_at: dict = {}  # conn_id -> time.monotonic() when the connection was done with
        self.port: Optional[int] = None
        self._cond = threading.Condition()
        self._conns: set = set()
        self._server: Optional[_Server] = None
        self._thread: Optional[threading.Thread] = None
        self._reserved: Optional[ReservedPort] = None
        self._stopping = threading.Event()

    @property
    def url(self) -> str:
        return f"{'https' if self.ssl_context else 'http'}://{LOOPBACK}:{self.port}"

    def set(self, path: str, reply=None, **kw) -> None:
        self.routes[path] = reply if reply is not None else Reply(**kw)

    def reply_for(self, target: str):
        if target in self.routes:
            return self.routes[target]
        return self.routes.get(target.split("?", 1)[0], self.default)

    def start(self) -> "FakeHTTPServer":
        if self._reserved is not None:
            self._reserved.release()
            self._reserved = None
        self._stopping.clear()
        self._server = _Server((LOOPBACK, self.port or 0), _Handler)
        if self.ssl_context is not None:
            # HTTPS: the handshake runs as each connection is accepted.
            self._server.socket = self.ssl_context.wrap_socket(self._server.socket, server_side=True)
        self._server.fake = self
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        name=f"fake-{self.name}", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        """Go away: stop listening, cut every open connection, keep the port reserved."""
        if self._server is None:
            return
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()
        with self._cond:
            conns = list(self._conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join(timeout=5)
        self._server = None
        self._reserved = ReservedPort(self.port)

    def close(self) -> None:
        self.stop()
        if self._reserved is not None:
            self._reserved.release()
            self._reserved = None

    def _track(self, conn, opened: bool) -> None:
        with self._cond:
            (self._conns.add if opened else self._conns.discard)(conn)

    def _conn_ended(self, conn_id: int) -> None:
        with self._cond:
            self.closed_at[conn_id] = time.monotonic()
            self._cond.notify_all()

    def wait_closed(self, conn_id: int, timeout: float) -> Optional[float]:
        """When the connection conn_id ended (the peer went away or the server closed it); None if
        it is still open after timeout seconds."""
        with self._cond:
            self._cond.wait_for(lambda: conn_id in self.closed_at, timeout)
            return self.closed_at.get(conn_id)

    def _record(self, req: Request) -> None:
        with self._cond:
            self.requests.append(req)
            self._cond.notify_all()

    def requests_to(self, path: Optional[str] = None) -> list:
        with self._cond:
            return [r for r in self.requests if path is None or r.path == path]

    def wait_requests(self, path: Optional[str] = None, count: int = 1, timeout: float = 5.0) -> list:
        """Wait until at least count requests to path (any path: None) were received; return them
        all. Raises AssertionError on timeout."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                got = [r for r in self.requests if path is None or r.path == path]
                if len(got) >= count:
                    return got
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"{self.name}: expected {count} request(s) to {path!r} within {timeout}s, "
                        f"got {len(got)}; all: {[(r.method, r.target) for r in self.requests]}")
                self._cond.wait(left)


# --------------------------------------------------------------------------------------------------
# Fake tunnel hub (WebSocket server)
# --------------------------------------------------------------------------------------------------


class TunnelConn:
    """One accepted tunnel connection, driven from the test thread."""

    def __init__(self, hub: "FakeTunnelHub", ws, index: int):
        self.hub = hub
        self.ws = ws
        self.index = index
        self.path = ws.path
        self.headers = list(ws.request_headers.raw_items())
        self.opened = time.monotonic()
        self.closed_at: Optional[float] = None
        self.close_code_from_node: Optional[int] = None
        self._messages: queue.Queue = queue.Queue()
        self._closed = threading.Event()

    def header(self, name: str) -> Optional[str]:
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def _run(self, coro, timeout: float):
        return asyncio.run_coroutine_threadsafe(coro, self.hub.loop).result(timeout)

    def send(self, message, timeout: float = 5.0) -> None:
        """Send one data message: str → text frame, bytes → binary frame."""
        self._run(self.ws.send(message), timeout)

    def send_raw(self, data: bytes) -> None:
        """Write bytes straight to the TCP stream, bypassing the framing."""
        self.hub.loop.call_soon_threadsafe(self.ws.transport.write, data)

    def recv(self, timeout: float = 5.0):
        """Next data message from the node (str for text, bytes for binary)."""
        try:
            return self._messages.get(timeout=timeout)[1]
        except queue.Empty:
            raise AssertionError(f"no message from the node within {timeout}s "
                                 f"(connection closed: {self.closed})") from None

    def expect_no_message(self, duration: float) -> None:
        try:
            _, msg = self._messages.get(timeout=duration)
        except queue.Empty:
            return
        raise AssertionError(f"unexpected message from the node: {msg!r}")

    def ping(self, data: bytes = b"", timeout: float = 3.0) -> bool:
        """Send a ping; True when the matching pong came back in time."""
        async def go():
            waiter = await self.ws.ping(data)
            try:
                await asyncio.wait_for(waiter, timeout)
                return True
            except asyncio.TimeoutError:
                return False
        return self._run(go(), timeout + 2)

    def close(self, code: int = 1000, reason: str = "", timeout: float = 8.0) -> int:
        """Start the closing handshake; return the code of the node's close frame (1006: none)."""
        self._run(self.ws.close(code, reason), timeout)
        return self.ws.close_code

    def abort(self) -> None:
        """Drop the TCP connection without a closing handshake."""
        self.hub.loop.call_soon_threadsafe(self.ws.transport.abort)

    @property
    def closed(self) -> bool:
        return self._closed.is_set()

    def wait_closed(self, timeout: float) -> bool:
        return self._closed.wait(timeout)


@dataclass
class Attempt:
    time: float
    path: str
    headers: list


class FakeTunnelHub:
    """WebSocket server (websockets 10.4) on 127.0.0.1, run on its own event loop in a thread.

    attempts: every opening handshake request that arrived (refused ones included).
    refuse_status: when set (e.g. 401), handshakes are answered with that status instead of 101.
    ping_interval, ping_timeout: the library's own keep-alive (None: no pings); a pong that does not
    come within ping_timeout makes the library close the connection with 1011.
    """

    def __init__(self, ssl_context=None, host_name: str = LOOPBACK, ping_interval: Optional[float] = None,
                 ping_timeout: Optional[float] = None):
        self.ssl_context = ssl_context  # serve wss with this context
        self.host_name = host_name      # the host written in url
        self.ping_interval = ping_interval
        self.ping_timeout = ping_timeout
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self.loop.run_forever, name="fake-tunnel", daemon=True)
        self._thread.start()
        self.port: Optional[int] = None
        self.refuse_status: Optional[int] = None
        self.attempts: list = []
        self.connections: list = []
        self._cond = threading.Condition()
        self._server = None
        self._reserved: Optional[ReservedPort] = None

    @property
    def url(self) -> str:
        scheme = "wss" if self.ssl_context else "ws"
        return f"{scheme}://{self.host_name}:{self.port}/tunnel"

    def _call(self, coro, timeout: float = 15.0):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def start(self) -> "FakeTunnelHub":
        if self._reserved is not None:
            self._reserved.release()
            self._reserved = None

        async def go():
            return await websockets.serve(
                self._handler, LOOPBACK, self.port or 0,
                process_request=self._process_request,
                ping_interval=self.ping_interval, ping_timeout=self.ping_timeout,
                max_size=None, max_queue=None, close_timeout=3,
                compression=None, ssl=self.ssl_context)
        self._server = self._call(go())
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    def stop(self) -> None:
        """Go away: close every connection (1001), stop listening, keep the port reserved."""
        if self._server is None:
            return
        server = self._server
        self._server = None

        async def go():
            server.close()
            await server.wait_closed()
        self._call(go())
        self._reserved = ReservedPort(self.port)

    def close(self) -> None:
        try:
            self.stop()
        finally:
            if self._reserved is not None:
                self._reserved.release()
            self.loop.call_soon_threadsafe(self.loop.stop)
            self._thread.join(timeout=5)

    async def _process_request(self, path, request_headers):
        with self._cond:
            self.attempts.append(Attempt(time.monotonic(), path, list(request_headers.raw_items())))
            self._cond.notify_all()
        if self.refuse_status is not None:
            return http.HTTPStatus(self.refuse_status), [("Content-Type", "text/plain")], b"refused\n"
        return None

    async def _handler(self, ws, path=None):
        with self._cond:
            conn = TunnelConn(self, ws, len(self.connections))
            self.connections.append(conn)
            self._cond.notify_all()
        try:
            async for message in ws:
                conn._messages.put((time.monotonic(), message))
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            conn.closed_at = time.monotonic()
            conn.close_code_from_node = ws.close_code
            conn._closed.set()

    def wait_attempts(self, count: int, timeout: float) -> list:
        with self._cond:
            if not self._cond.wait_for(lambda: len(self.attempts) >= count, timeout):
                raise AssertionError(f"expected {count} handshake attempt(s) within {timeout}s, "
                                     f"got {len(self.attempts)}")
            return list(self.attempts)

    def wait_connection(self, index: int = 0, timeout: float = 5.0) -> TunnelConn:
        """The index-th accepted tunnel connection (0 = first), waiting for it if needed."""
        with self._cond:
            if not self._cond.wait_for(lambda: len(self.connections) > index, timeout):
                raise AssertionError(f"tunnel connection #{index + 1} not made within {timeout}s "
                                     f"({len(self.attempts)} handshake attempt(s) seen)")
            return self.connections[index]


class SilentServer:
    """Accepts TCP connections, reads whatever arrives, never writes a byte."""

    @dataclass
    class Conn:
        opened: float
        sock: socket.socket
        data: bytearray = field(default_factory=bytearray)
        closed_at: Optional[float] = None

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((LOOPBACK, 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.conns: list = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        threading.Thread(target=self._accept_loop, daemon=True).start()

    def _accept_loop(self):
        self.sock.settimeout(0.1)
        while not self._stop.is_set():
            try:
                s, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            c = SilentServer.Conn(time.monotonic(), s)
            with self._lock:
                self.conns.append(c)
            threading.Thread(target=self._drain, args=(c,), daemon=True).start()

    def _drain(self, c):
        c.sock.settimeout(0.1)
        while not self._stop.is_set():
            try:
                data = c.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                data = b""
            if not data:
                c.closed_at = time.monotonic()
                return
            c.data += data

    def close(self):
        self._stop.set()
        self.sock.close()
        with self._lock:
            for c in self.conns:
                c.sock.close()


# --------------------------------------------------------------------------------------------------
# The node-client process
# --------------------------------------------------------------------------------------------------

STAMP_RE = re.compile(r"^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) (.*)$", re.S)

PROXY_VARS = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
              "no_proxy", "NO_PROXY")


def strip_stamp(line: str) -> str:
    """Check a log line's "YYYY/MM/DD HH:MM:SS " prefix and return the message behind it."""
    m = STAMP_RE.match(line)
    assert m, f"log line without a date-and-time prefix: {line!r}"
    y, mo, d, h, mi, s = (int(x) for x in m.groups()[:6])
    assert 1 <= mo <= 12 and 1 <= d <= 31 and h < 24 and mi < 60 and s < 61, line
    return m.group(7)


class NodeProcess:
    """The binary under test, started in its own working directory.

    stderr is collected line by line with arrival times (time.monotonic()); stdout as raw bytes
    (the token prompt has no line end). stdin is either /dev/null ("devnull"), closed at once
    ("closed", same effect: end of input), a pipe ("pipe") written with write(), or a terminal
    ("tty"): a pseudo-terminal whose slave is the child's stdin and stdout; write() types on it,
    stdout is what the terminal shows, and tty_attrs() reads the terminal's settings (the slave
    stays open here, so they can still be read once the child has gone).
    """

    def __init__(self, binary, args, cwd, stdin: str = "devnull", env: Optional[dict] = None,
                 argv0: Optional[str] = None):
        self.args = list(args)
        full_env = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
        if env:
            full_env.update(env)
        self.tty_master = self.tty_slave = None
        if stdin == "tty":
            self.tty_master, self.tty_slave = pty.openpty()
            stdin_arg = stdout_arg = self.tty_slave
        else:
            stdin_arg = subprocess.PIPE if stdin in ("pipe", "closed") else subprocess.DEVNULL
            stdout_arg = subprocess.PIPE
        self.started = time.monotonic()
        self.proc = subprocess.Popen([argv0 or str(binary), *self.args], executable=str(binary),
                                     cwd=str(cwd), env=full_env, stdin=stdin_arg,
                                     stdout=stdout_arg, stderr=subprocess.PIPE)
        self.pid = self.proc.pid
        if stdin == "closed":
            self.proc.stdin.close()
        self._cond = threading.Condition()
        self._err = bytearray()
        self._err_lines: list = []  # (time, str)
        self._out = bytearray()
        self._eof = {"out": False, "err": False}
        threading.Thread(target=self._pump, args=(self.proc.stderr, "err"), daemon=True).start()
        if self.tty_master is not None:
            threading.Thread(target=self._pump_tty, daemon=True).start()
        else:
            threading.Thread(target=self._pump, args=(self.proc.stdout, "out"), daemon=True).start()

    def _pump(self, stream, which):
        fd = stream.fileno()
        pending = b""
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            now = time.monotonic()
            with self._cond:
                if not chunk:
                    if which == "err" and pending:
                        self._err_lines.append((now, pending.decode("utf-8", "replace")))
                    self._eof[which] = True
                    self._cond.notify_all()
                    return
                if which == "out":
                    self._out += chunk
                else:
                    self._err += chunk
                    pending += chunk
                    *whole, pending = pending.split(b"\n")
                    for line in whole:
                        self._err_lines.append((now, line.decode("utf-8", "replace")))
                self._cond.notify_all()

    def _pump_tty(self):
        # The slave stays open here, so the master never reports an end: stop once the child has
        # ended and nothing more is waiting.
        while True:
            ended = self.proc.poll() is not None
            r, _, _ = select.select([self.tty_master], [], [], 0.05)
            chunk = b""
            if r:
                try:
                    chunk = os.read(self.tty_master, 65536)
                except OSError:
                    chunk = b""
            with self._cond:
                if chunk:
                    self._out += chunk
                elif ended or r:
                    self._eof["out"] = True
                    self._cond.notify_all()
                    return
                self._cond.notify_all()

    def tty_attrs(self) -> list:
        """termios.tcgetattr() of the terminal that is the child's stdin."""
        return termios.tcgetattr(self.tty_slave)

    # --- output ---

    @property
    def stderr(self) -> bytes:
        with self._cond:
            return bytes(self._err)

    @property
    def stdout(self) -> bytes:
        with self._cond:
            return bytes(self._out)

    def lines(self) -> list:
        """Complete stderr lines so far, without their line ends."""
        with self._cond:
            return [line for _, line in self._err_lines]

    def timed_lines(self) -> list:
        with self._cond:
            return list(self._err_lines)

    def messages(self) -> list:
        """Log messages so far, date-and-time prefix checked and removed."""
        return [strip_stamp(line) for line in self.lines()]

    def wait_for_line(self, pattern: str, timeout: float = 5.0, after: float = 0.0):
        """First stderr line at or after monotonic time `after` whose message (prefix removed when
        present) matches the regex; returns (arrival time, message)."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for t, line in self._err_lines:
                    m = STAMP_RE.match(line)
                    msg = m.group(7) if m else line
                    if t >= after and rx.search(msg):
                        return t, msg
                left = deadline - time.monotonic()
                if left <= 0 or (self._eof["err"] and self.proc.poll() is not None):
                    raise AssertionError(f"no stderr line matching {pattern!r} within {timeout}s; "
                                         f"stderr so far: {self._err.decode('utf-8', 'replace')!r}")
                self._cond.wait(min(left, 0.2))

    def wait_stdout(self, predicate: Callable[[bytes], bool], timeout: float = 5.0) -> bytes:
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate(bytes(self._out)):
                left = deadline - time.monotonic()
                if left <= 0 or self._eof["out"]:
                    raise AssertionError(f"stdout condition not met within {timeout}s; "
                                         f"stdout: {bytes(self._out)!r}; stderr: {bytes(self._err)!r}")
                self._cond.wait(min(left, 0.2))
            return bytes(self._out)

    # --- input ---

    def write(self, data: bytes) -> None:
        if self.tty_master is not None:
            os.write(self.tty_master, data)
            return
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def close_stdin(self) -> None:
        self.proc.stdin.close()

    # --- life ---

    @property
    def returncode(self):
        return self.proc.poll()

    def wait(self, timeout: float) -> int:
        """Wait for the process to end by itself and for its output to be collected."""
        rc = self.proc.wait(timeout=timeout)
        with self._cond:
            self._cond.wait_for(lambda: self._eof["err"] and self._eof["out"], timeout=5)
        return rc

    def assert_running(self) -> None:
        assert self.proc.poll() is None, (f"node-client ended with status {self.proc.returncode}; "
                                          f"stderr: {self.stderr.decode('utf-8', 'replace')!r}")

    def kill(self) -> None:
        """End this process by its own pid and reap it."""
        if self.proc.poll() is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        with self._cond:  # let the readers reach end of output before their pipes are closed
            self._cond.wait_for(lambda: self._eof["err"] and self._eof["out"], timeout=3)
        for s in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if s is not None:
                try:
                    s.close()
                except OSError:
                    pass
        for fd in (self.tty_master, self.tty_slave):
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass
        self.tty_master = self.tty_slave = None


class ScriptedServer:
    """An HTTP/1.1 server that writes raw answers byte for byte. Requests to `passing` paths (the
    heartbeat, the gateway's health probe) get a plain 200 and keep their connection; any other request
    gets the current script: bytes to write (then the connection is closed), or a callable given the
    socket. `requests` holds each request's first line."""

    OK = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"

    def __init__(self, passing=("/api/nodes/heartbeat", "/health")):
        self.passing = passing
        self.script = self.OK
        self.requests = []
        self._lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((LOOPBACK, 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.url = f"http://{LOOPBACK}:{self.port}"
        threading.Thread(target=self._accept, daemon=True).start()

    def scripted(self) -> list:
        with self._lock:
            return [r for r in self.requests if not any(p in r for p in self.passing)]

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _read_request(self, conn, buf: bytes):
        message = read_message(conn, buf)
        if message is None:
            return None, b""
        head, _, rest = message
        return head.split(b"\r\n")[0].decode("latin-1"), rest

    def _serve(self, conn):
        buf = b""
        try:
            while True:
                line, buf = self._read_request(conn, buf)
                if line is None:
                    return
                with self._lock:
                    self.requests.append(line)
                if any(p in line for p in self.passing):
                    conn.sendall(self.OK)
                    continue
                script = self.script
                if callable(script):
                    script(conn)
                else:
                    conn.sendall(script)
                    conn.shutdown(socket.SHUT_WR)
                    while conn.recv(65536):
                        pass
                return
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.sock.close()


def reset_after(data: bytes):
    """A script that writes data, then resets the connection (no orderly close)."""
    def script(conn):
        conn.sendall(data)
        time.sleep(0.05)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return script
