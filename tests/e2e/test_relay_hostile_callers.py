"""Hostile local callers of the relay server: requests it cannot hold, heads at their size and field
limits, a flood of short connections, idle and stalled callers up to the descriptor limit, bytes past
the shared budget and tricklers, callers that half-close, framing a proxy in front could read
differently, pipelined requests, request lines over the limit, absolute-form targets naming another
host, a redirect too long to send, forged log lines, raw query bytes, and a loop kept busy by a large
tunnel answer."""

import json
import re
import select
import socket
import subprocess
import threading
import time

import pytest

from fakes import LOOPBACK, NodeProcess, Reply, free_port
from hostile import MiB, HealthProbe, health_rtt, read_reply, sanitized, status_mib, status_of
from relayclient import connect, endpoint_lines, hub_calls, read_all, start_relay
from test_tunnel import exchange, forwarded


def send_and_read(port: int, data: bytes, timeout: float = 5.0):
    """Write data on a fresh connection (from a thread of its own, so that a server that answers
    before reading it all is seen) and read until the server closes. Gives (reply bytes, whether the
    server closed within timeout, seconds until the first reply byte or None)."""
    sock = connect(port)

    def write():
        try:
            sock.sendall(data)
        except OSError:
            pass
    writer = threading.Thread(target=write, daemon=True)
    started = time.monotonic()
    writer.start()
    raw, first, closed = b"", None, False
    deadline = started + timeout
    try:
        while time.monotonic() < deadline:
            sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                break
            except OSError:  # reset: the server closed with bytes of ours unread
                closed = True
                break
            if not chunk:
                closed = True
                break
            if first is None:
                first = time.monotonic() - started
            raw += chunk
    finally:
        sock.close()
    return raw, closed, first


def assert_still_serving(relay, tunnel_hub=None):
    relay.node.assert_running()
    assert health_rtt(relay.port) < 1.0
    if tunnel_hub is not None:  # the same tunnel connection still carries requests
        conn = tunnel_hub.wait_connection(0)
        _, answer = exchange(conn, {"type": "req", "rid": "after", "method": "GET", "path": "/after"})
        assert (answer["rid"], answer["status"]) == ("after", 200)
        assert len(tunnel_hub.connections) == 1


# --- requests the server cannot hold ---------------------------------------------------------------

def health_with_fields(*fields: bytes) -> bytes:
    return (b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"".join(b"%s\r\n" % f for f in fields)
            + b"Connection: close\r\n\r\n")


@pytest.mark.parametrize("request_bytes", [
    health_with_fields(b"X-Big: " + b"a" * 65600),
    health_with_fields(*(b"X-F%d: %s" % (i, b"b" * 60000) for i in range(18))),  # 1.08 MB in all
], ids=["one-field-65600-bytes", "header-over-1-MiB"])
def test_header_too_large_gets_431(relay, tunnel_hub, request_bytes):
    raw, closed, _ = send_and_read(relay.port, request_bytes)
    assert status_of(raw) == 431, raw[:200]
    assert closed
    assert_still_serving(relay, tunnel_hub)


def head_of_size(size: int) -> bytes:
    """A GET /health head of exactly size bytes, its empty line included, in fields of at most 60,000."""
    head = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
    while len(head) + 2 < size:
        pad = min(60000, size - 2 - len(head) - len(b"X-P: \r\n"))
        head += b"X-P: " + b"p" * pad + b"\r\n"
    assert len(head) + 2 == size
    return head + b"\r\n"


def head_with_fields(count: int, line: bytes = b"a:") -> bytes:
    """A GET /health head with count fields (Host and Connection among them)."""
    return (b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            + (line + b"\r\n") * (count - 2) + b"\r\n")


@pytest.mark.parametrize("request_bytes, status", [
    (head_of_size(MiB), 200),
    (head_of_size(MiB + 1), 431),
    (head_with_fields(1000), 200),
    (head_with_fields(1001), 431),
    (head_with_fields((MiB - 1024) // 4), 431),  # a head just under 1 MiB of "a:" lines: 261,888 fields
], ids=["head-at-1-MiB", "head-1-MiB-plus-1", "1000-fields", "1001-fields", "1-MiB-of-empty-fields"])
def test_head_size_and_field_count_at_their_limits(relay, request_bytes, status):
    raw, closed, first = send_and_read(relay.port, request_bytes)
    assert status_of(raw) == status, raw[:200]
    assert closed and first < 1.0
    assert_still_serving(relay)


def post_relay(framing: bytes, body: bytes) -> bytes:
    return b"POST /relay HTTP/1.1\r\nHost: 127.0.0.1\r\n" + framing + b"\r\n" + body


def chunked_stream(total: int) -> bytes:
    piece = b"%x\r\n" % MiB + b" " * MiB + b"\r\n"
    return b"4\r\n{\"to\r\n" + piece * (total // MiB) + b"0\r\n\r\n"


@pytest.mark.parametrize("request_bytes, at_once", [
    (post_relay(b"Content-Length: 1000000000000000\r\n", b"{"), True),
    (post_relay(b"Content-Length: %d\r\n" % (64 * MiB + 1), b"{"), True),
    (post_relay(b"Transfer-Encoding: chunked\r\n", chunked_stream(65 * MiB)), False),
], ids=["declared-1e15", "declared-64-MiB-plus-1", "chunked-over-64-MiB"])
def test_body_too_large_gets_413(relay, hub, tunnel_hub, node_binary, request_bytes, at_once):
    raw, closed, first = send_and_read(relay.port, request_bytes, timeout=15)
    assert status_of(raw) == 413, raw[:200]
    assert closed
    if at_once:
        assert first < 1.0, "the declared length alone must be enough to refuse"
    assert not hub_calls(hub)
    if not sanitized(node_binary):
        assert status_mib(relay.node.pid, "VmHWM") < 200
    assert_still_serving(relay, tunnel_hub)


def test_rss_flat_across_short_connections(relay, node_binary):
    if sanitized(node_binary):
        pytest.skip("the sanitizer's quarantine of freed blocks grows RSS by design")
    request = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"

    def connections(n):
        for _ in range(n):
            with socket.create_connection((LOOPBACK, relay.port), timeout=5) as s:
                s.sendall(request)
                data = b""
                while chunk := s.recv(4096):
                    data += chunk
                assert data.startswith(b"HTTP/1.1 200 "), data

    connections(2000)  # warm-up: buffers and caches reach their working size
    before = status_mib(relay.node.pid, "VmRSS")
    connections(20000)
    time.sleep(0.2)
    after = status_mib(relay.node.pid, "VmRSS")
    assert after - before < 1.5, f"RSS {before:.1f} -> {after:.1f} MiB across 20,000 connections"


# --- descriptors -----------------------------------------------------------------------------------

def test_idle_callers_at_descriptor_limit_never_reach_tunnel(node_binary, node_args, workdir,
                                                             tunnel_hub):
    # The node runs with 256 descriptors (soft and hard). More idle keep-alive callers than that
    # arrive one after another: each new one is served, the oldest idle ones are closed to make
    # room, and the tunnel still reconnects.
    port = free_port()
    options = {**node_args, "relay-addr": f"127.0.0.1:{port}"}
    args = ["--nofile=256:256", "--", str(node_binary)]
    args += [x for k, v in options.items() for x in (f"--{k}", str(v))]
    node = NodeProcess("/usr/bin/prlimit", args, workdir)  # prlimit runs the node in its own process
    held: list = []
    try:
        first_tunnel = tunnel_hub.wait_connection(0)
        with open(f"/proc/{node.pid}/limits") as f:
            assert re.search(r"^Max open files +256 +256 ", f.read(), re.M)
        request = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        closed_by_server: list = []
        for i in range(300):
            s = connect(port)
            s.sendall(request)
            reply = read_reply(s, 2.0)
            assert reply is not None and reply[0] == 200, f"caller {i} not served"
            held.append(s)
            still_open = [c for c in held if c not in closed_by_server]
            readable, _, _ = select.select(still_open, [], [], 0)
            for c in readable:
                if c.recv(1, socket.MSG_PEEK) == b"":
                    closed_by_server.append(c)
        assert closed_by_server, "no idle connection was closed: the server has no cap"
        order = [held.index(c) for c in closed_by_server]
        assert sorted(order) == list(range(len(order))), f"not the oldest closed first: {order[:20]}"
        assert len(held) - len(closed_by_server) < 256 - 16
        assert health_rtt(port) < 1.0
        # The tunnel reconnects while the callers hold the cap.
        dropped = time.monotonic()
        first_tunnel.abort()
        second = tunnel_hub.wait_connection(1, timeout=5)
        assert second.opened - dropped < 3.5
        node.assert_running()
    finally:
        for s in held:
            s.close()
        node.kill()


@pytest.mark.parametrize("stalled", [
    b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: a",
    b"POST /relay HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{",
], ids=["heads", "bodies"])
def test_stalled_callers_at_the_cap_make_room(node_binary, node_args, workdir, stalled):
    # 256 descriptors: a cap of 96. More callers than that stall in their request; each newcomer is
    # still served, the connection longest without a byte closed to make room.
    port = free_port()
    options = {**node_args, "relay-addr": f"127.0.0.1:{port}"}
    args = ["--nofile=256:256", "--", str(node_binary)]
    args += [x for k, v in options.items() for x in (f"--{k}", str(v))]
    node = NodeProcess("/usr/bin/prlimit", args, workdir)
    held: list = []
    try:
        connect(port).close()
        for _ in range(120):
            s = connect(port)
            s.sendall(stalled)
            held.append(s)
        time.sleep(0.2)
        assert health_rtt(port) < 1.0
        closed = [i for i, s in enumerate(held) if select.select([s], [], [], 0)[0] and s.recv(1) == b""]
        assert closed and closed == list(range(len(closed))), f"not the longest stalled first: {closed[:20]}"
        node.assert_running()
    finally:
        for s in held:
            s.close()
        node.kill()


def test_tricklers_hold_only_what_they_sent(relay, hub, node_binary):
    # Four callers declare 64 MiB each (the whole 256 MiB budget, were room taken on declaration) and
    # send a byte now and then: they hold only those bytes, and small POSTs are served meanwhile.
    head = b"POST /relay HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % (64 * MiB)
    tricklers = [connect(relay.port) for _ in range(4)]
    try:
        for s in tricklers:
            s.sendall(head + b"{")
        for i in range(5):
            time.sleep(0.1)
            for s in tricklers:
                s.sendall(b" ")
            answer = relay.request("POST", "/relay", b'{"toNodeId":%d}' % (i + 1))
            assert answer.status == 200, answer.raw[:300]
        assert len(hub.requests_to("/api/relay")) == 5
        for s in tricklers:  # still read, not refused
            s.setblocking(False)
            with pytest.raises(BlockingIOError):
                s.recv(1)
    finally:
        for s in tricklers:
            s.close()
    if not sanitized(node_binary):
        assert status_mib(relay.node.pid, "VmHWM") < 50


def test_when_the_budget_is_short_the_stalled_give_way(relay, hub, node_binary):
    # Four callers send all but 1 MiB of 64 MiB bodies and stall: 252 MiB of the 256 MiB budget. A
    # newcomer's whole 64 MiB body is served once they have stalled a while; some of them give way,
    # each with 503 and Retry-After, and memory stays near the budget.
    body = b'{"toNodeId":7}' + b" " * (64 * MiB - 14)
    head = b"POST /relay HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % len(body)
    stalled = []
    try:
        for _ in range(4):
            s = connect(relay.port)
            s.sendall(head + body[:-MiB])
            stalled.append(s)
        time.sleep(4)  # their progress fades
        raw, closed, _ = send_and_read(relay.port, head + body, timeout=30)
        assert status_of(raw) == 200, raw[:300]
        gave_way = 0
        for s in stalled:
            reply = read_all(s, timeout=0.5)
            if reply:
                assert status_of(reply) == 503 and b"\r\nRetry-After: 1\r\n" in reply, reply[:300]
                gave_way += 1
        assert gave_way >= 1
    finally:
        for s in stalled:
            s.close()
    assert len(hub.requests_to("/api/relay")) == 1
    if not sanitized(node_binary):
        assert status_mib(relay.node.pid, "VmHWM") < 400


@pytest.mark.parametrize("path, body, upstream", [
    ("/relay", b'{"toNodeId":7}', "/api/relay"),
    ("/blacklist/add", b'{"blockedNodeId":42}', "/api/blacklist/node/add"),
    ("/blacklist/remove", b'{"blockedNodeId":42}', "/api/blacklist/node/remove"),
], ids=["relay", "blacklist-add", "blacklist-remove"])
def test_half_closed_caller_gets_the_hubs_answer(relay, hub, path, body, upstream):
    # A POST followed at once by a half-close (no more requests follow): the hub gets each call once and
    # the caller gets the hub's answer, never a 502 for a call the hub ran. The hub takes a moment, so
    # the half-close arrives while the call runs.
    hub.set(upstream, Reply(200, [("Content-Type", "application/json")], b'{"done":true}', delay=0.1))
    for _ in range(5):
        sock = connect(relay.port)
        sock.sendall(b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n%s"
                     % (path.encode(), len(body), body))
        sock.shutdown(socket.SHUT_WR)
        raw = read_all(sock, timeout=5)
        sock.close()
        assert status_of(raw) == 200 and raw.endswith(b'{"done":true}'), raw[:300]
    assert len(hub.requests_to(upstream)) == 5


def test_dial_without_descriptors_names_the_cause(node_binary, node_args, workdir):
    # Nine descriptors (soft and hard) leave none for the tunnel's and the heartbeat's sockets.
    if sanitized(node_binary):
        # The sanitizers' runtime needs descriptors of its own: UBSan's type check probes memory
        # through a pipe and, without one, reports every object it looks at as having a bad vptr.
        pytest.skip("sanitizer builds cannot run out of descriptors")
    options = {**node_args, "relay-addr": f"127.0.0.1:{free_port()}"}
    args = ["--nofile=9:9", "--", str(node_binary)]
    args += [x for k, v in options.items() for x in (f"--{k}", str(v))]
    node = NodeProcess("/usr/bin/prlimit", args, workdir)
    try:
        _, tunnel = node.wait_for_line(r"^tunnel error: dial ")
        assert tunnel.endswith(": socket: too many open files"), tunnel
        _, heartbeat = node.wait_for_line(r"^heartbeat error: ")
        assert heartbeat.endswith(": socket: too many open files"), heartbeat
        node.assert_running()
    finally:
        node.kill()


def test_start_without_descriptors_ends_with_its_cause(node_binary, node_args, workdir):
    # Seven descriptors leave none for the event loop's signal pipe: the start ends with a line, not an abort.
    if sanitized(node_binary):
        pytest.skip("sanitizer builds cannot run out of descriptors")
    options = {**node_args, "relay-addr": f"127.0.0.1:{free_port()}"}
    argv = ["/usr/bin/prlimit", "--nofile=7:7", "--", str(node_binary)]
    argv += [x for k, v in options.items() for x in (f"--{k}", str(v))]
    r = subprocess.run(argv, cwd=workdir, stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
    err = r.stderr.decode()
    assert r.returncode == 1, err
    assert re.search(r"node-client stopped: .*Too many open files", err), err
    assert "terminate called" not in err


# --- framing ---------------------------------------------------------------------------------------

BODY = b'{"toNodeId":7}'
CHUNKED = b"%x\r\n" % len(BODY) + BODY + b"\r\n0\r\n\r\n"
# Read as a request of its own by a server that took the framing differently: it would reach the hub.
SMUGGLED = b"GET /friends?smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def chunked_relay(chunks: bytes) -> bytes:
    return post_relay(b"Transfer-Encoding: chunked\r\n", chunks)


def health(*fields: bytes, line: bytes = b"GET /health HTTP/1.1") -> bytes:
    return line + b"\r\n" + b"".join(f + b"\r\n" for f in fields) + b"\r\n"


FRAMING = {
    "te-xchunked": post_relay(b"Transfer-Encoding: xchunked\r\n", CHUNKED + SMUGGLED),
    "te-chunked-identity": post_relay(b"Transfer-Encoding: chunked, identity\r\n", CHUNKED + SMUGGLED),
    "te-identity": post_relay(b"Transfer-Encoding: identity\r\n", CHUNKED + SMUGGLED),
    "te-obs-folded": post_relay(b"Transfer-Encoding:\r\n chunked\r\n", CHUNKED + SMUGGLED),
    "te-and-content-length": post_relay(b"Transfer-Encoding: chunked\r\nContent-Length: %d\r\n"
                                        % len(CHUNKED), CHUNKED + SMUGGLED),
    "content-lengths-differ": post_relay(b"Content-Length: %d\r\nContent-Length: %d\r\n"
                                         % (len(BODY), len(BODY) + len(SMUGGLED)), BODY + SMUGGLED),
    "two-hosts": health(b"Host: 127.0.0.1", b"Host: localhost"),
    "http11-without-host": health(),
    "chunk-size-zz": chunked_relay(b"zz\r\n" + BODY + b"\r\n0\r\n\r\n"),
    "chunk-size-over-64-bits": chunked_relay(b"10000000000000000\r\n" + BODY + b"\r\n0\r\n\r\n"),
    "chunk-data-without-crlf": chunked_relay(b"%x\r\n" % len(BODY) + BODY + b"XX0\r\n\r\n"),
    "bare-lf": health(b"Host: 127.0.0.1\nX-A: 1"),
    "control-byte-in-value": health(b"Host: 127.0.0.1", b"X-A: a\x01b"),
    "blank-before-colon": health(b"Host: 127.0.0.1", b"X-A : 1"),
    # Lists with an empty element, which a proxy in front may count differently.
    "content-length-leading-comma": post_relay(b"Content-Length: ,%d\r\n" % len(BODY), BODY + SMUGGLED),
    "content-length-double-comma": post_relay(b"Content-Length: %d,,%d\r\n" % (len(BODY), len(BODY)),
                                              BODY + SMUGGLED),
    "content-length-trailing-comma": post_relay(b"Content-Length: %d,\r\n" % len(BODY), BODY + SMUGGLED),
    "content-length-then-trailing-comma": post_relay(b"Content-Length: %d\r\nContent-Length: %d,\r\n"
                                                     % (len(BODY), len(BODY)), BODY + SMUGGLED),
    "content-length-then-empty": post_relay(b"Content-Length: %d\r\nContent-Length:\r\n" % len(BODY),
                                            BODY + SMUGGLED),
    "te-chunked-comma": post_relay(b"Transfer-Encoding: chunked,\r\n", CHUNKED + SMUGGLED),
    "te-comma-chunked": post_relay(b"Transfer-Encoding: ,chunked\r\n", CHUNKED + SMUGGLED),
    "te-then-empty": post_relay(b"Transfer-Encoding: chunked\r\nTransfer-Encoding:\r\n", CHUNKED + SMUGGLED),
    "te-empty-then-chunked": post_relay(b"Transfer-Encoding:\r\nTransfer-Encoding: chunked\r\n", CHUNKED + SMUGGLED),
    # Every line ended by LF alone: answered at once, not after the header limit.
    "bare-lf-only": b"GET /health HTTP/1.1\nHost: 127.0.0.1\n\n",
}


@pytest.mark.parametrize("case", FRAMING)
def test_ambiguous_framing_gets_400_and_close(relay, hub, case):
    raw, closed, first = send_and_read(relay.port, FRAMING[case])
    assert status_of(raw) == 400, raw[:300]
    assert first < 1.0
    assert raw.count(b"HTTP/1.") == 1, raw  # nothing of the body was taken as a request
    assert closed
    assert not hub_calls(hub)
    assert_still_serving(relay)


def test_http10_without_host_is_served(relay):
    raw, closed, _ = send_and_read(relay.port, health(line=b"GET /health HTTP/1.0"))
    assert status_of(raw) == 200 and raw.endswith(b'"status":"ok"}\n'), raw
    assert closed


def test_redirect_to_clean_form_of_the_longest_path(relay, hub):
    # "GET " + path + " HTTP/1.1": 65,534 bytes, just under the request line limit.
    answer = relay.request("GET", "/" + "a/./" * 16380)
    assert answer.status == 301, answer.raw[:300]
    assert answer.header("Location") == "/" + "a/" * 16380
    assert not hub_calls(hub)


@pytest.mark.parametrize("line_bytes, status", [(65536, 200), (65537, 414), (1 << 20, 414)],
                         ids=["at-64-KiB", "64-KiB-plus-1", "1-MiB"])
def test_request_line_limit(relay, line_bytes, status):
    prefix, suffix = b"GET /health?q=", b" HTTP/1.1"
    line = prefix + b"a" * (line_bytes - len(prefix) - len(suffix)) + suffix
    raw, closed, first = send_and_read(relay.port, line + b"\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    assert status_of(raw) == status, raw[:200]
    assert closed and first < 1.0


def test_absolute_form_target_naming_another_host_is_refused(relay, hub):
    raw, _, _ = send_and_read(relay.port, b"GET http://evil.example/friends HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                          b"Connection: close\r\n\r\n")
    assert status_of(raw) == 403 and raw.endswith(b'{"error":"forbidden host"}\n'), raw
    assert not hub_calls(hub)
    raw, _, _ = send_and_read(relay.port, b"GET http://127.0.0.1/friends?a=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                          b"Connection: close\r\n\r\n")
    assert status_of(raw) == 200, raw
    assert [r.target for r in hub_calls(hub)] == ["/api/friends?a=1"]


# --- pipelined callers -----------------------------------------------------------------------------

def add(n: int, close: bool = False) -> bytes:
    body = b'{"blockedNodeId":%d}' % n
    return (b"POST /blacklist/add HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n%s\r\n"
            % (len(body), b"Connection: close\r\n" if close else b"") + body)


def friends(tag: str, close: bool = False) -> bytes:
    return (b"GET /friends?n=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n"
            % (tag.encode(), b"Connection: close\r\n" if close else b""))


SMUGGLED_GET = b"GET /friends?smuggled=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
PIPELINES = {
    # (writes, pause between writes in seconds, hub targets in order, replies)
    "two-in-one-write-then-singles": (
        [friends("A") + friends("B"), friends("C"), friends("D"), friends("E", close=True)], 0.05,
        ["/api/friends?n=" + t for t in "ABCDE"], 5),
    "three-adds-in-one-write-then-four": (
        [add(1) + add(2) + add(3), add(4), add(5), add(6), add(7, close=True)], 0.05,
        ["/api/blacklist/node/add"] * 7, 7),
    "body-that-reads-as-a-request": (
        [b"POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % len(SMUGGLED_GET)
         + SMUGGLED_GET + friends("after", close=True)], 0, ["/api/friends?n=after"], 2),
    "second-half-half-a-second-later": (
        [friends("late")[:20], friends("late")[20:] + friends("next", close=True)], 0.5,
        ["/api/friends?n=late", "/api/friends?n=next"], 2),
}


@pytest.mark.parametrize("case", PIPELINES)
def test_pipelined_requests_reach_the_hub_once_each_in_order(relay, hub, case):
    writes, pause, targets, replies = PIPELINES[case]
    sock = connect(relay.port)
    try:
        for i, data in enumerate(writes):
            if i:
                time.sleep(pause)
            sock.sendall(data)
        raw = b""
        sock.settimeout(10.0)
        while chunk := sock.recv(65536):  # the last request closes the connection
            raw += chunk
    finally:
        sock.close()
    statuses = []
    while raw:
        head, _, rest = raw.partition(b"\r\n\r\n")
        length = int(re.search(rb"\r\nContent-Length: (\d+)", head).group(1))
        statuses.append(status_of(head))
        raw = rest[length:]
    assert statuses == [200] * replies
    calls = hub_calls(hub)
    assert [r.target for r in calls] == targets
    if case.startswith("three-adds"):
        assert [json.loads(r.body)["blockedNodeId"] for r in calls] == list(range(1, 8))


# --- log lines and raw queries ---------------------------------------------------------------------

@pytest.mark.parametrize("contact, tool, line", [
    ("a\nb", "x\r\ny\u001b", "local relay toNodeId=7 contactNo=a\\nb tool=x\\r\\ny\\x1b"),
    ("1\r\n2024/01/01 00:00:00 tunnel error: forged", "t",
     "local relay toNodeId=7 contactNo=1\\r\\n2024/01/01 00:00:00 tunnel error: forged tool=t"),
], ids=["cr-lf-esc", "forged-line"])
def test_control_bytes_escaped_in_relay_log_line(relay, hub, contact, tool, line):
    body = json.dumps({"toNodeId": 7, "contactNo": contact, "tool": tool}).encode()
    answer = relay.request("POST", "/relay", body)
    assert answer.status == 200, answer.raw
    # Every stderr line keeps its date-and-time prefix (checked by endpoint_lines).
    assert endpoint_lines(relay) == [line]
    assert not [m for m in relay.node.messages() if m.startswith("tunnel error: forged")]
    # Only the log escapes: the hub gets the values as sent.
    [req] = hub.requests_to("/api/relay")
    assert (json.loads(req.body)["contactNo"], json.loads(req.body)["tool"]) == (contact, tool)


@pytest.mark.parametrize("target, upstream, line", [
    ("/friends?a=\xc3\xa9", "/api/friends?a=\xc3\xa9", "local friends query=a=\u00e9"),
    ("/friends?a=1#x", "/api/friends?a=1#x", "local friends query=a=1#x"),
    ("/blacklist?b=\xff#y", "/api/blacklist/node?b=\xff#y", None),
], ids=["non-ascii", "hash", "blacklist"])
def test_raw_query_reaches_hub_byte_for_byte(relay, hub, target, upstream, line):
    # Targets are written as latin-1, so "\xc3\xa9" stands for those two bytes; the fake hub reads
    # its request line the same way.
    answer = relay.request("GET", target)
    assert answer.status == 200, answer.raw
    [req] = hub_calls(hub)
    assert req.target == upstream
    assert endpoint_lines(relay) == ([line] if line else [])


# --- a responsive loop -----------------------------------------------------------------------------

def test_health_answers_quickly_while_large_tunnel_answer_is_written(start_node, tunnel_hub, gateway, node_binary):
    body = ("0123456789abcdefghijklmnopqrstu\u00e9" * (48 * MiB // 32)).encode()
    gateway.set("/large", Reply(200, [("Content-Type", "text/plain")], body))
    relay = start_relay(start_node)
    conn = tunnel_hub.wait_connection(0)
    time.sleep(0.2)
    probe = HealthProbe(relay.port, period=0.002)
    try:
        conn.send('{"type":"req","rid":"L","method":"GET","path":"/large"}')
        raw = conn.recv(timeout=60)
        answered = time.monotonic()  # before the answer is parsed here
    finally:
        samples = probe.stop()
    answer = json.loads(raw)
    assert answer["status"] == 200 and len(answer["body"]) == len(body.decode())
    [req] = forwarded(gateway)
    during = [rtt for t, rtt in samples if req.time <= t <= answered]
    assert len(during) >= 5, during
    assert None not in during
    # A sanitizer build spends several times longer on each slice of the answer: there the loop must
    # keep answering, but its latency is no figure.
    if not sanitized(node_binary):
        assert max(during) < 0.05, sorted(during)[-5:]
