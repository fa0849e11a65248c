"""Answers whose framing is broken, unusual or cut off, written byte for byte by a scripted server that
stands for the hub (relay routes) and for the gateway (tunnel requests): each must give the same
outcome on both paths, a whole body or a 502 error, never a partial or raw body passed as success."""

import gzip
import json
import socket
import threading

import pytest

from fakes import LOOPBACK, ScriptedServer, read_message, reset_after, wait_until
from relayclient import start_relay
from test_tunnel import exchange

PLAIN = b"hello, chunked gzip\n" * 3
GZ = gzip.compress(PLAIN)
GZ_CHUNKED = b"%x\r\n" % len(GZ) + GZ + b"\r\n0\r\n\r\n"


def head(status: str, *fields: str) -> bytes:
    return (f"HTTP/1.1 {status}\r\n" + "".join(f + "\r\n" for f in fields) + "\r\n").encode("latin-1")


# name: (raw answer, expected outcome on either path: ("ok", body) or ("error", part of the error text))
FRAMING = {
    "two-lengths": (head("200 OK", "Content-Length: 3", "Content-Length: 4") + b"abcd", ("error", "bad Content-Length")),
    # A length that fits 64 bits is a length, refused for its size; one past 2^64 - 1 is no length.
    "twenty-digit-length": (head("200 OK", "Content-Length: 12345678901234567890") + b"abc",
                            ("error", "answer body larger than")),
    "length-past-64-bits": (head("200 OK", "Content-Length: 18446744073709551616") + b"abc",
                            ("error", "bad Content-Length")),
    "unusable-length-list": (head("200 OK", "Content-Length: 3, 4") + b"abcd", ("error", "bad Content-Length")),
    "length-with-leading-zeros": (head("200 OK", "Content-Length: 0003") + b"abc", ("ok", b"abc")),
    "gzip-then-chunked": (head("200 OK", "Transfer-Encoding: gzip, chunked") + GZ_CHUNKED, ("ok", PLAIN)),
    "codings-on-two-lines": (head("200 OK", "Transfer-Encoding: gzip", "Transfer-Encoding: chunked") + GZ_CHUNKED,
                             ("ok", PLAIN)),
    "chunked-then-gzip": (head("200 OK", "Transfer-Encoding: chunked, gzip") + GZ_CHUNKED,
                          ("error", "unsupported Transfer-Encoding")),
    "status-000": (head("000 Zero", "Content-Length: 2") + b"{}", ("error", 'malformed HTTP status code \\"000\\"')),
    "status-099": (head("099 Low", "Content-Length: 2") + b"{}", ("error", 'malformed HTTP status code \\"099\\"')),
    "cr-in-header-value": (head("200 OK", "Content-Type: text/html\rSet-Cookie: injected=1", "Content-Length: 2") + b"{}",
                           ("error", "line break or NUL")),
    "nul-in-header-value": (head("200 OK", "X-A: a\0b", "Content-Length: 2") + b"{}", ("error", "line break or NUL")),
    "empty-gzip-body": (head("200 OK", "Content-Encoding: gzip", "Content-Length: 0"), ("ok", b"")),
    "empty-chunked-gzip-body": (head("200 OK", "Content-Encoding: gzip", "Transfer-Encoding: chunked") + b"0\r\n\r\n",
                                ("ok", b"")),
    "lf-only-chunk-lines": (head("200 OK", "Transfer-Encoding: chunked") + b"3\nabc\n0\n\n", ("ok", b"abc")),
    "redirect-body-cut-short": (head("302 Found", "Location: ?case=plain", "Content-Length: 50") + b"short",
                                ("ok", b"{}")),
    "declared-length-short": (head("200 OK", "Content-Length: 10") + b"abcd", ("error", "answer cut off after 4 bytes")),
    "no-last-chunk": (head("200 OK", "Transfer-Encoding: chunked") + b"4\r\nabcd\r\n",
                      ("error", "answer cut off after 4 bytes")),
    "reset-mid-body": (reset_after(head("200 OK", "Content-Length: 10") + b"abcd"), ("error", "answer cut off after 4 bytes")),
    # No upgrade can be carried on: a 101 is refused, other interim answers are passed over.
    "switching-protocols": (head("101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade"),
                            ("error", "a 101 Switching Protocols answer cannot be passed on")),
    "early-hints-then-final": (head("103 Early Hints", "Link: </a.css>; rel=preload") + head("200 OK", "Content-Length: 2")
                               + b"{}", ("ok", b"{}")),
}


@pytest.fixture
def scripted():
    server = ScriptedServer()
    yield server
    server.close()


def script_for(server, raw):
    # The redirect row's own answer comes first; the request it leads to gets the plain answer.
    first = [raw]

    def script(conn):
        data = first.pop() if first else ScriptedServer.OK
        if callable(data):
            data(conn)
            return
        conn.sendall(data)
        conn.shutdown(socket.SHUT_WR)

    server.script = script


def test_framing_table_through_the_relay(start_node, scripted):
    relay = start_relay(start_node, opts={"base-url": scripted.url})
    for name, (raw, (kind, want)) in FRAMING.items():
        script_for(scripted, raw)
        answer = relay.request("GET", f"/friends?case={name}")
        if kind == "ok":
            assert (answer.status, answer.body) == (200, want), (name, answer.raw)
        else:
            assert answer.status == 502 and answer.header("Content-Type") == "application/json", (name, answer.raw)
            assert want.encode() in answer.body, (name, answer.raw)
        assert b"injected" not in answer.raw, (name, answer.raw)
    relay.node.assert_running()


def test_framing_table_through_the_tunnel(start_node, scripted, tunnel_hub):
    start_node(opts={"gateway": scripted.url})
    conn = tunnel_hub.wait_connection(0, timeout=5)
    for i, (name, (raw, (kind, want))) in enumerate(FRAMING.items()):
        script_for(scripted, raw)
        rid = f"f{i}"
        _, answer = exchange(conn, {"type": "req", "rid": rid, "method": "GET", "path": f"/p?case={name}",
                                    "headers": {}}, timeout=10)
        assert answer["rid"] == rid
        if kind == "ok":
            assert (answer["status"], answer["body"]) == (200, want.decode()), (name, answer)
        else:
            assert answer["status"] == 502, (name, answer)
            assert want.replace('\\"', '"') in json.loads(answer["body"])["error"], (name, answer)


# Every relay route that passes a hub answer on: (method, target, body)
ROUTES = {
    "relay": ("POST", "/relay", b'{"toNodeId":7}'),
    "friends": ("GET", "/friends", None),
    "directory": ("GET", "/directory?contactNo=1", None),
    "blacklist": ("GET", "/blacklist", None),
    "blacklist-add": ("POST", "/blacklist/add", b'{"blockedNodeId":9}'),
    "blacklist-remove": ("POST", "/blacklist/remove", b'{"blockedNodeId":9}'),
}

WHOLE = head("200 OK", "Content-Type: application/json", "Content-Length: 11") + b'{"items":1}'
CUT_OFF = {
    "declared-length-short": head("200 OK", "Content-Type: application/json", "Content-Length: 20") + b'{"items":',
    "no-last-chunk": head("200 OK", "Content-Type: application/json", "Transfer-Encoding: chunked") + b"9\r\n{\"items\":\r\n",
    "reset-mid-body": reset_after(head("200 OK", "Content-Type: application/json", "Content-Length: 20") + b'{"items":'),
}


@pytest.mark.parametrize("route", ROUTES)
def test_cut_off_hub_answer_is_a_502_on_every_route(start_node, scripted, route):
    method, target, body = ROUTES[route]
    relay = start_relay(start_node, opts={"base-url": scripted.url})
    for form, raw in CUT_OFF.items():
        scripted.script = raw
        answer = relay.request(method, target, body)
        assert answer.status == 502 and answer.header("Content-Type") == "application/json", (form, answer.raw)
        error = answer.json()["error"]
        assert "answer cut off after 9 bytes" in error, (form, error)
        assert b'{"items":' not in answer.body.replace(b"\\", b""), (form, answer.raw)
    # one log line per cut-off answer
    def cut_lines():
        return [m for m in relay.node.messages() if m.startswith("local relay: hub ") and "answer cut off after 9 bytes" in m]
    wait_until(lambda: len(cut_lines()) >= len(CUT_OFF), timeout=3)
    assert len(cut_lines()) == len(CUT_OFF), relay.node.messages()
    scripted.script = WHOLE
    answer = relay.request(method, target, body)
    assert (answer.status, answer.header("Content-Type"), answer.body) == (200, "application/json", b'{"items":1}')


# --- an answer before the request's body was read ---------------------------------------------------

class EarlyAnswerServer:
    """Answers a request to `path` as soon as its head has arrived and closes without reading its body
    (the bytes it never read make the close a reset), as a server refusing a body does. Other requests
    (the heartbeat, the gateway's health probe) are read whole and get a plain 200."""

    def __init__(self, path: str, answer: bytes):
        self.path, self.answer = path.encode(), answer
        self.sock = socket.socket()
        self.sock.bind((LOOPBACK, 0))
        self.sock.listen(16)
        self.url = f"http://{LOOPBACK}:{self.sock.getsockname()[1]}"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            try:
                buf = b""
                while b"\r\n\r\n" not in buf:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                if buf.split(b" ", 2)[1].startswith(self.path):
                    conn.sendall(self.answer)
                    return
                if read_message(conn, buf) is not None:
                    conn.sendall(ScriptedServer.OK[:-4] + b"Connection: close\r\n\r\n{}")
            except OSError:
                pass

    def close(self):
        self.sock.close()


TOO_LARGE_BODY = b'{"error":"too large"}'
EARLY_413 = head("413 Payload Too Large", "Content-Type: application/json",
                 f"Content-Length: {len(TOO_LARGE_BODY)}", "Connection: close") + TOO_LARGE_BODY
LARGE = 32 << 20  # far more than the kernel buffers on both sides take in


def test_early_413_to_a_large_post_through_the_tunnel(start_node, tunnel_hub):
    gateway = EarlyAnswerServer("/upload", EARLY_413)
    try:
        start_node(opts={"gateway": gateway.url})
        conn = tunnel_hub.wait_connection(0, timeout=5)
        _, answer = exchange(conn, {"type": "req", "rid": "u", "method": "POST", "path": "/upload",
                                    "body": "x" * LARGE}, timeout=30)
        assert (answer["status"], answer["headers"], answer["body"]) == (
            413, {"content-type": "application/json"}, TOO_LARGE_BODY.decode())
        _, answer = exchange(conn, {"type": "req", "rid": "n", "method": "GET", "path": "/next"})
        assert (answer["rid"], answer["status"]) == ("n", 200)
    finally:
        gateway.close()


def test_early_413_to_a_large_post_through_the_relay(start_node):
    hub = EarlyAnswerServer("/api/relay", EARLY_413)
    try:
        relay = start_relay(start_node, opts={"base-url": hub.url})
        body = b'{"toNodeId":7,"tool":"t","args":"' + b"x" * LARGE + b'"}'
        answer = relay.request("POST", "/relay", body, timeout=30)
        assert (answer.status, answer.header("Content-Type"), answer.body) == (413, "application/json", TOO_LARGE_BODY)
        relay.node.assert_running()
    finally:
        hub.close()
