"""Local relay server frame: /health, routing, the header time limit, a taken address, the
browser guard, and how the hub's answers are passed through to the local caller."""

import socket
import time

import pytest

from fakes import LOOPBACK, Reply, free_port
from relayclient import (HB, LISTENING, assert_json_error, connect, endpoint_lines, hub_calls,
                         read_all, start_relay)


def health_body(addr: str) -> bytes:
    return b'{"relayAddr":"' + addr.encode() + b'","status":"ok"}\n'


@pytest.mark.parametrize("method, target, body", [
    ("GET", "/health", None),
    ("POST", "/health?x=1", b"not json at all"),  # query and body are ignored
    ("HEAD", "/health", None),
    ("DELETE", "/health", None),
])
def test_health_answers_every_method(relay, method, target, body):
    answer = relay.request(method, target, body)
    assert answer.status == 200, answer.raw
    assert answer.header("Content-Type") == "application/json"
    assert answer.body == (b"" if method == "HEAD" else health_body(relay.addr))


def test_health_reports_listen_address_as_given(start_node):
    # ":PORT" listens on every interface and is reported as written.
    port = free_port()
    relay = start_relay(start_node, opts={"relay-addr": f":{port}"})
    assert relay.addr == f":{port}"
    answer = relay.request("GET", "/health")
    assert (answer.status, answer.body) == (200, health_body(f":{port}"))


@pytest.mark.parametrize("method, target", [
    ("GET", "/nope"),
    ("POST", "/relay/"),
    ("GET", "/health/"),
    ("GET", "/blacklist/add/more"),
    ("GET", "/"),
])
def test_unknown_path_gets_plain_not_found(relay, hub, method, target):
    answer = relay.request(method, target, b'{"toNodeId":7}' if method == "POST" else None)
    assert answer.status == 404, answer.raw
    assert answer.header("Content-Type") == "text/plain; charset=utf-8"
    assert answer.header("X-Content-Type-Options") == "nosniff"
    assert answer.body == b"404 page not found\n"
    assert not hub_calls(hub)


@pytest.mark.parametrize("target, location", [
    ("//health", "/health"),
    ("/a/../health?x=1", "/health?x=1"),
    ("/./friends?page=2", "/friends?page=2"),
])
def test_unclean_path_redirects_to_clean_one(relay, hub, target, location):
    answer = relay.request("GET", target)
    assert answer.status == 301, answer.raw
    assert answer.header("Location") == location
    assert not hub_calls(hub)


def test_chunked_body_and_second_request_on_one_connection(relay, hub):
    sock = connect(relay.port)
    try:
        sock.sendall(b"POST /relay HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"5\r\n{\"toN\r\n9\r\nodeId\":7}\r\n0\r\n\r\n"
                     b"GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        raw = read_all(sock, timeout=10)
    finally:
        sock.close()
    first, sep, rest = raw.partition(b"\r\n\r\n{}")
    assert sep and first.startswith(b"HTTP/1.1 200 "), raw
    assert rest.startswith(b"HTTP/1.1 200 ") and rest.endswith(health_body(relay.addr)), raw
    [req] = hub.requests_to("/api/relay")
    assert req.body == b'{"toNodeId":7,"contactNo":"","tool":"sessions_send","args":null}'


def test_half_sent_header_is_cut_off_without_reply_while_others_are_served(relay):
    slow = connect(relay.port)
    try:
        opened = time.monotonic()
        slow.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: ")
        # Another caller is served while the first one dawdles.
        answer = relay.request("GET", "/health")
        assert answer.status == 200
        assert time.monotonic() - opened < 3.0
        data = read_all(slow, timeout=12)
        elapsed = time.monotonic() - opened
    finally:
        slow.close()
    assert data == b"", f"expected the connection closed without a reply, got {data!r}"
    assert 4.0 <= elapsed <= 8.0, elapsed
    relay.node.assert_running()


def test_taken_address_is_logged_and_the_rest_carries_on(start_node, hub, tunnel_hub):
    holder = socket.socket()
    holder.bind((LOOPBACK, 0))
    holder.listen(1)
    addr = f"{LOOPBACK}:{holder.getsockname()[1]}"
    try:
        node = start_node(opts={"relay-addr": addr})
        t_listen, msg = node.wait_for_line(LISTENING, timeout=10)
        assert msg == f"local relay server listening on {addr}"
        t_err, msg = node.wait_for_line(r"^local relay server error: \S", timeout=10)
        assert t_err >= t_listen
        assert [m for m in node.messages() if m.startswith("local relay server")] == \
            [f"local relay server listening on {addr}", msg]
        # Tunnel and heartbeat are unaffected.
        tunnel_hub.wait_connection(0, timeout=5)
        hub.wait_requests(HB, timeout=7)
        node.assert_running()
    finally:
        holder.close()


# Browser guard: on a loopback listen address only loopback Host names are served, and a
# foreign Origin is refused on any listen address (a web page must not drive the relay).
SERVED = None
BAD_HOST = "forbidden host"
BAD_ORIGIN = "forbidden origin"


def assert_guard(relay, host, origin, expected):
    """GET /health with that Host and Origin is served, or refused with the expected message."""
    headers = [("Origin", origin)] if origin is not None else []
    answer = relay.request("GET", "/health", headers=headers, host=host)
    if expected is SERVED:
        assert (answer.status, answer.body) == (200, health_body(relay.addr)), answer.raw
    else:
        assert_json_error(answer, 403, expected)


@pytest.mark.parametrize("host, origin, expected", [
    ("localhost", None, SERVED),
    ("localhost:1234", None, SERVED),
    ("127.8.9.10:80", None, SERVED),
    ("[::1]:8080", None, SERVED),
    ("[::1]", None, SERVED),
    ("evil.example", None, BAD_HOST),
    ("evil.example:18790", None, BAD_HOST),
    ("localhost.evil.example", None, BAD_HOST),
    ("127.0.0.1.evil.example", None, BAD_HOST),
    ("0.0.0.0", None, BAD_HOST),
    ("[::2]", None, BAD_HOST),
    ("127.0.0.1", "http://localhost:3000", SERVED),
    ("127.0.0.1", "http://127.0.0.1", SERVED),
    ("127.0.0.1", "http://[::1]:5173", SERVED),
    ("127.0.0.1", "http://evil.example", BAD_ORIGIN),
    ("127.0.0.1", "https://localhost.evil.example", BAD_ORIGIN),
    ("127.0.0.1", "http://localhost@evil.example", BAD_ORIGIN),
    ("127.0.0.1", "http://127.0.0.1.evil.example", BAD_ORIGIN),
    ("127.0.0.1", "null", BAD_ORIGIN),
    (None, None, SERVED),  # HTTP/1.0 without any Host header
])
def test_browser_guard_on_loopback_address(relay, host, origin, expected):
    assert_guard(relay, host, origin, expected)


@pytest.mark.parametrize("host, origin, expected", [
    ("evil.example", None, SERVED),
    ("192.0.2.1:9", "http://localhost:3000", SERVED),
    ("127.0.0.1", "http://evil.example", BAD_ORIGIN),
    ("127.0.0.1", "null", BAD_ORIGIN),
])
def test_browser_guard_on_all_interfaces(start_node, host, origin, expected):
    relay = start_relay(start_node, opts={"relay-addr": f":{free_port()}"})
    assert_guard(relay, host, origin, expected)


@pytest.mark.parametrize("method, target, body, header", [
    ("POST", "/relay", b'{"toNodeId":7}', ("Origin", "http://evil.example")),
    ("POST", "/blacklist/add", b'{"blockedNodeId":1}', ("Origin", "null")),
    ("GET", "/friends?page=1", None, ("Host", "evil.example")),
])
def test_browser_guard_keeps_refused_calls_from_the_hub(relay, hub, method, target, body, header):
    name, value = header
    if name == "Host":
        answer = relay.request(method, target, body, host=value)
    else:
        answer = relay.request(method, target, body, headers=[header])
    assert answer.status == 403, answer.raw
    assert not hub_calls(hub)
    assert not endpoint_lines(relay)


# Hub answers passed through unchanged: status, first Content-Type (application/json when none),
# body; no other hub header reaches the caller.
PASS_THROUGH = {
    "html-404": (Reply(404, [("Content-Type", "text/html"), ("Set-Cookie", "s=1"), ("X-Custom", "1"),
                             ("Cache-Control", "no-store")], b"<html>gone</html>"),
                 404, "text/html", b"<html>gone</html>"),
    "no-type": (Reply(200, [], b'{"items":[]}'), 200, "application/json", b'{"items":[]}'),
    "empty-type": (Reply(200, [("Content-Type", "")], b"x"), 200, "application/json", b"x"),
    "two-types": (Reply(200, [("Content-Type", "text/a"), ("Content-Type", "text/b")], b"y"),
                  200, "text/a", b"y"),
    "503": (Reply(503, [("Content-Type", "text/plain"), ("Retry-After", "5")], b"busy"),
            503, "text/plain", b"busy"),
    "204": (Reply(204, [("X-Custom", "1")], b""), 204, None, b""),
    # an answer cut off part-way is not passed on (its text, not its bytes, is checked)
    "cut-off": (Reply(207, [("Content-Type", "text/plain")], b"0123456789" * 10, hold_body=0.3),
                502, "application/json", "answer cut off after 50 bytes: read tcp: unexpected EOF"),
    "gzip": (Reply(200, [("Content-Type", "text/plain")], b"hello " * 50, gzip=True),
             200, "text/plain", b"hello " * 50),
}


@pytest.mark.parametrize("case", PASS_THROUGH)
def test_hub_answer_passed_through(relay, hub, case):
    reply, status, ctype, body = PASS_THROUGH[case]
    hub.set("/api/blacklist/node", reply)
    answer = relay.request("GET", "/blacklist")
    assert answer.status == status, answer.raw
    if ctype is not None:
        assert answer.all("Content-Type") == [ctype]
    if isinstance(body, str):
        assert body in answer.json()["error"], answer.raw
    else:
        assert answer.body == body
    for name in ("Set-Cookie", "X-Custom", "Cache-Control", "Retry-After", "Content-Encoding"):
        assert answer.header(name) is None, answer.raw
    assert len(hub.requests_to("/api/blacklist/node")) == 1
