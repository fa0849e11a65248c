"""A hub and a gateway that misbehave (issue 12): tunnel endings that the hub never completes, pongs
nobody reads, answers in every content coding, header bytes HTTP does not allow, a log reader that
stalls, an overlong UTF-8 space in the token, and answers larger than the node holds."""

import fcntl
import gzip
import json
import os
import re
import struct
import subprocess
import termios
import threading
import time
import zlib

import pytest

from fakes import PROXY_VARS, STAMP_RE, Reply, free_port, wait_until
from hostile import (ANSWER_BOUND, TOO_LARGE, BigAnswerServer, RawHub, close_frame, frame,
                     health_rtt, sanitized, status_mib)
from relayclient import connect, start_relay
from test_tunnel import assert_error_answer, exchange, forwarded

CLOSE = 0x8
PING = 0x9
MEMORY_CEILING_MIB = 200  # the answer bound is 64 MiB; what is held stays near it


@pytest.fixture
def raw_hub():
    hub = RawHub()
    yield hub
    hub.close()


def masked_text(payload: bytes) -> bytes:
    """A masked frame, which a server must never send."""
    mask = b"\x01\x02\x03\x04"
    return bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def over_64_mib(conn):
    # A binary message one byte past the 64 MiB the node accepts, written whole.
    conn.send(struct.pack("!BBQ", 0x82, 127, ANSWER_BOUND + 1))
    conn.send(b"\0" * (ANSWER_BOUND + 1))


# name: (what the hub writes, the payload of the node's close frame: exact bytes, or a status code
# that must open it)
ENDINGS = {
    # the hub's reason text is not echoed: the reply carries the code alone
    "close-with-code": (frame(CLOSE, struct.pack("!H", 4000) + b"bye"), struct.pack("!H", 4000)),
    "close-without-code": (close_frame(None), b""),
    "reserved-opcode": (b"\x83\x00", 1002),
    "rsv1-without-extension": (b"\xc1\x01a", 1002),
    "masked-server-frame": (masked_text(b"a"), 1002),
    "invalid-utf8-text": (frame(0x1, b'{"type":"req","rid":"\xff"}'), 1007),
    "ping-over-125-bytes": (frame(PING, b"p" * 126), 1002),
    "fragmented-ping": (frame(PING, b"p", fin=False), 1002),
    "message-over-64-mib": (over_64_mib, 1009),
}


def flood(conn, until: float) -> float:
    """Send data frames as fast as the node takes them, until it resets the connection (then return
    when) or until the time given (then return infinity)."""
    conn.sock.settimeout(2)
    burst = frame(0x2, b"x" * 65536) * 16
    while time.monotonic() < until:
        if not conn.send(burst):
            return time.monotonic()
    return float("inf")


# The hub after the node's close frame: it never closes and stays silent, or keeps sending.
AFTER_CLOSE = ["silent", "flood"]


@pytest.mark.parametrize("after", AFTER_CLOSE)
@pytest.mark.parametrize("case", ENDINGS)
def test_hub_after_close_frame_cannot_hold_tunnel(start_node, raw_hub, case, after):
    # After its own close frame the node gives the hub about a second to close TCP, by the clock and
    # whatever the hub sends meanwhile, then closes it itself, logs the ending and reconnects after
    # the usual backoff (2 s after a quick failure).
    send, expected = ENDINGS[case]
    if after == "flood" and callable(send):
        pytest.skip("the message over 64 MiB is itself a flood")
    node = start_node(opts={"tunnel-url": raw_hub.url})
    conn = raw_hub.next()
    sent_at = time.monotonic()
    if callable(send):
        threading.Thread(target=send, args=(conn,), daemon=True).start()
    else:
        conn.send(send)
    frames, eof = conn.read_frames(timeout=5)
    assert [op for _, op, _ in frames] == [CLOSE], frames
    closed_at, _, payload = frames[0]
    if isinstance(expected, bytes):
        assert payload == expected
    else:
        assert len(payload) >= 2 and struct.unpack("!H", payload[:2])[0] == expected, payload
    assert closed_at - sent_at < 2.0
    assert eof is not None, "the node never ended its side after its close frame"
    if after == "flood":
        reset_at = flood(conn, until=closed_at + 8)
        assert reset_at - closed_at <= 1.6, "the flood kept the connection open"
    # Ended for good, not only half-closed: the loop logs the ending, and bytes from the hub are
    # then refused (reset). (The hub may see the close frame late when it is busy sending.)
    t_err, _ = node.wait_for_line(r"^tunnel error: \S", timeout=3)
    assert t_err - closed_at <= 1.6, t_err - closed_at
    assert wait_until(lambda: not conn.send(b"\x89\x00"), timeout=1.0), "TCP connection still open"
    second = raw_hub.next(timeout=5)
    assert 1.3 <= second.opened - t_err <= 3.0, second.opened - t_err
    node.assert_running()


def test_pong_that_cannot_be_written_ends_connection(start_node):
    # The hub floods pings and never reads: once the node's send buffer is full a pong cannot be
    # written within its second, and the connection ends like a read error.
    hub = RawHub(rcvbuf=4096)
    stop = threading.Event()
    try:
        node = start_node(opts={"tunnel-url": hub.url})
        conn = hub.next()
        conn.sock.settimeout(None)  # whole frames only: a write cut by a timeout would break framing
        burst = frame(PING, b"p" * 125) * 64
        started = time.monotonic()

        def flood():
            while not stop.is_set() and conn.send(burst):
                pass
        threading.Thread(target=flood, daemon=True).start()
        t_err, msg = node.wait_for_line(r"^tunnel error: \S", timeout=15)
        stop.set()
        second = hub.next(timeout=5)
        assert 1.3 <= second.opened - t_err <= 3.0, (second.opened - t_err, msg)
        assert t_err - started < 12
        node.assert_running()
    finally:
        stop.set()
        hub.close()


# --- codings ---------------------------------------------------------------------------------------

PLAIN = "plain text é <&> ".encode() * 20


def raw_deflate(data: bytes) -> bytes:
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


# name: (Content-Encoding, the body the peer sends, the error the node gives or None when PLAIN arrives).
# The body never reaches the hub coded: a coding the node decodes is removed, any other is a 502.
CODINGS = {
    "gzip": ("gzip", gzip.compress(PLAIN), None),
    "x-gzip": ("x-gzip", gzip.compress(PLAIN), None),
    "deflate": ("deflate", zlib.compress(PLAIN), None),
    "raw-deflate": ("deflate", raw_deflate(PLAIN), None),
    "gzip-twice": ("gzip, gzip", gzip.compress(gzip.compress(PLAIN)), None),
    "deflate-then-gzip": ("deflate, gzip", gzip.compress(zlib.compress(PLAIN)), None),
    "identity": ("identity", PLAIN, None),
    "br": ("br", b"\x1b\x0b\x00\xf8\xa5\x42\x20\x26\x00\x10\x03\x80\x00\xff", 'unsupported Content-Encoding "br"'),
    "zstd": ("zstd", b"\x28\xb5\x2f\xfd\x00\x58\x01\x00\x00", 'unsupported Content-Encoding "zstd"'),
    "unknown": ("x-private", b"private \x00\x01 coding", 'unsupported Content-Encoding "x-private"'),
    "gzip-then-br": ("gzip, br", b"\x1b\x0b\x00\xf8", 'unsupported Content-Encoding "br"'),
    "broken-gzip": ("gzip", gzip.compress(PLAIN)[:-12], "gzip: unexpected EOF"),
}


def coded_reply(coding: str) -> Reply:
    name, body, _ = CODINGS[coding]
    return Reply(203, [("Content-Type", "text/plain; charset=utf-8"), ("Content-Encoding", name)], body)


# What the hub's request names: the gateway gets the node's offer of gzip, or the hub's own header
# (and no offer); the answer is decoded either way.
HUB_HEADERS = {
    "none": ({}, "gzip"),
    "own-accept-encoding": ({"accept-encoding": "gzip, br, zstd"}, "gzip, br, zstd"),
    "range": ({"range": "bytes=0-"}, None),
}


@pytest.mark.parametrize("asked", HUB_HEADERS)
def test_coded_gateway_answers_reach_the_hub_decoded_or_as_502(start_node, tunnel_hub, gateway, asked):
    start_node()
    conn = tunnel_hub.wait_connection(0)
    headers, offered = HUB_HEADERS[asked]
    for i, (coding, (_, _, error)) in enumerate(CODINGS.items()):
        gateway.set(f"/c{i}", coded_reply(coding))
        _, answer = exchange(conn, {"type": "req", "rid": coding, "method": "GET", "path": f"/c{i}",
                                    "headers": headers})
        if error is None:
            assert (answer["status"], answer["body"]) == (203, PLAIN.decode()), (coding, answer)
            assert answer["headers"] == {"content-type": "text/plain; charset=utf-8"}, coding
        else:
            assert_error_answer(answer, coding)
            assert error in json.loads(answer["body"])["error"], (coding, answer["body"])
    for got in forwarded(gateway):
        assert [v for k, v in got.headers if k.lower() == "accept-encoding"] == ([offered] if offered else [])


def test_coded_hub_answers_reach_the_relay_caller_decoded_or_as_502(relay, hub):
    for coding, (_, _, error) in CODINGS.items():
        hub.set("/api/friends", coded_reply(coding))
        answer = relay.request("GET", f"/friends?coding={coding}")
        if error is None:
            assert (answer.status, answer.body) == (203, PLAIN), (coding, answer.raw)
            assert answer.header("Content-Encoding") is None, coding
        else:
            assert (answer.status, answer.header("Content-Type")) == (502, "application/json"), (coding, answer.raw)
            assert error in answer.json()["error"], (coding, answer.body)
    for got in hub.requests_to("/api/friends"):
        assert [v for k, v in got.headers if k.lower() == "accept-encoding"] == ["gzip"]
    relay.node.assert_running()


# --- header bytes ----------------------------------------------------------------------------------

@pytest.mark.parametrize("name, value, sent", [
    ("x-a", "a\x01b", None),
    ("x-a", "a\x1bb", None),
    ("x-a", "a\x7fb", None),
    ("x-a", "a\x00b", None),
    ("x@a", "1", None),
    ("x-\u00e9", "1", None),
    ("x-a", "a\tb", "a\tb"),
    ("x-a", "\u00e9", "\u00e9".encode().decode("latin-1")),  # the fake reads header bytes as latin-1
], ids=["SOH", "ESC", "DEL", "NUL", "name-at-sign", "name-non-ascii", "TAB", "non-ascii-value"])
def test_header_bytes_http_does_not_allow_are_refused(start_node, tunnel_hub, gateway, name, value, sent):
    start_node()
    conn = tunnel_hub.wait_connection(0)
    _, answer = exchange(conn, {"type": "req", "rid": "h", "method": "GET", "path": "/h",
                                "headers": {name: value}})
    if sent is None:
        assert_error_answer(answer, "h")
        time.sleep(0.3)
        assert forwarded(gateway) == []  # nothing at all reached the gateway
    else:
        assert answer["status"] == 200
        [got] = forwarded(gateway)
        assert got.header("X-A") == sent


# --- the log ---------------------------------------------------------------------------------------

def pipe_fill(fd: int) -> int:
    buf = bytearray(4)
    fcntl.ioctl(fd, termios.FIONREAD, buf)
    return int.from_bytes(buf, "little")


def test_stalled_log_reader_never_stalls_the_loop(node_binary, node_args, workdir, tunnel_hub, hub):
    # Standard error is a pipe nobody reads: /health and the tunnel keep answering while log lines
    # pile up; once the pipe is read again the lines come whole and in order, and one line says how
    # many were dropped.
    port = free_port()
    options = {**node_args, "relay-addr": f"127.0.0.1:{port}"}
    args = [str(node_binary)] + [x for k, v in options.items() for x in (f"--{k}", str(v))]
    read_end, write_end = os.pipe()
    env = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
    proc = subprocess.Popen(args, cwd=str(workdir), env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=write_end)
    os.close(write_end)
    try:
        conn = tunnel_hub.wait_connection(0)
        relay_sock = connect(port)
        pad = "x" * 8000
        sent = 0

        def friends(query: str) -> None:
            relay_sock.sendall(f"GET /friends?{query} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            data = b""
            while not data.endswith(b"{}"):
                chunk = relay_sock.recv(65536)
                assert chunk, "relay connection closed"
                data += chunk

        relay_sock.settimeout(5)
        while sent < 500:  # 4 MB of log lines: the pipe and the log queue both fill
            friends(f"q={sent}-{pad}")
            sent += 1
        assert pipe_fill(read_end) >= 60000, "standard error should be full by now"

        rtts = [health_rtt(port) for _ in range(10)]
        assert max(rtts) < 0.2, rtts
        _, answer = exchange(conn, {"type": "req", "rid": "t", "method": "GET", "path": "/t"}, timeout=3)
        assert answer["status"] == 200
        friends(f"q={sent}-{pad}")  # still served, its line dropped or kept
        sent += 1

        # Read again, then log a marker and wait for it.
        collected = bytearray()

        def drain():
            while True:
                chunk = os.read(read_end, 65536)
                if not chunk:
                    return
                collected.extend(chunk)
        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        time.sleep(0.3)
        friends("end-marker")
        assert wait_until(lambda: b"query=end-marker\n" in collected, timeout=5), bytes(collected[-500:])
    finally:
        proc.kill()
        proc.wait(timeout=10)
    reader.join(timeout=5)
    seqs, dropped = [], []
    for line in bytes(collected).decode("utf-8").split("\n")[:-1]:  # whole lines only
        m = STAMP_RE.match(line)
        assert m, f"line not whole: {line[:200]!r}"
        msg = m.group(7)
        if (d := re.fullmatch(r"(\d+) log lines dropped while standard error was not being read", msg)):
            dropped.append(int(d.group(1)))
        elif (f := re.fullmatch(r"local friends query=q=(\d+)-(x*)", msg)):
            assert f.group(2) == pad, f"line cut: {line[:100]!r}..."
            seqs.append(int(f.group(1)))
        elif seqs or dropped:
            assert msg == "local friends query=end-marker", msg[:200]
        # else: a line of the start, before the first query
    assert len(dropped) == 1 and dropped[0] > 0, dropped
    assert seqs == sorted(seqs) and len(set(seqs)) == len(seqs), "lines out of order or repeated"
    assert len(seqs) + dropped[0] == sent, (len(seqs), dropped, sent)


# --- the token -------------------------------------------------------------------------------------

@pytest.mark.parametrize("token, sent", [
    ("T\udcc0\udca0", "Bearer T\xc0\xa0"),  # bytes C0 A0: an overlong space, not white space
    ("T\u00a0", "Bearer T"),                # U+00A0 (C2 A0): white space, trimmed
    ("\u3000T\u2003", "Bearer T"),
], ids=["overlong-space-kept", "nbsp-trimmed", "ideographic-and-em-space-trimmed"])
def test_only_real_unicode_white_space_is_trimmed(start_node, hub, token, sent):
    start_node(opts={"token": token})  # "\udcXX": the raw byte XX on the command line
    [first, *_] = hub.wait_requests("/api/nodes/heartbeat", timeout=5)
    assert first.header("Authorization") == sent  # header bytes read as latin-1


# --- answers larger than the node holds ------------------------------------------------------------

BIG_MODES = ["declared", "close-delimited", "endless", "gzip-bomb"]


@pytest.mark.parametrize("mode", BIG_MODES)
def test_gateway_answer_too_large_gives_502_and_memory_stays_bounded(start_node, node_binary,
                                                                    tunnel_hub, mode):
    gateway = BigAnswerServer(mode, "/big")
    try:
        node = start_node(opts={"gateway": gateway.url})
        conn = tunnel_hub.wait_connection(0)
        _, answer = exchange(conn, {"type": "req", "rid": "b", "method": "GET", "path": "/big"},
                             timeout=30)
        assert_error_answer(answer, "b")
        assert TOO_LARGE in json.loads(answer["body"])["error"], answer["body"]
        node.assert_running()
        if not sanitized(node_binary):
            assert status_mib(node.pid, "VmHWM") < MEMORY_CEILING_MIB
        # The tunnel carries on.
        _, answer = exchange(conn, {"type": "req", "rid": "n", "method": "GET", "path": "/small"})
        assert (answer["rid"], answer["status"]) == ("n", 200)
    finally:
        gateway.close()


@pytest.mark.parametrize("mode", BIG_MODES)
def test_hub_answer_too_large_gives_502_on_relay(start_node, node_binary, mode):
    hub = BigAnswerServer(mode, "/api/friends")
    try:
        relay = start_relay(start_node, opts={"base-url": hub.url})
        answer = relay.request("GET", "/friends?a=1", timeout=30)
        assert (answer.status, answer.header("Content-Type")) == (502, "application/json"), answer.raw[:300]
        assert TOO_LARGE in json.loads(answer.body)["error"], answer.body
        relay.node.assert_running()
        if not sanitized(node_binary):
            assert status_mib(relay.node.pid, "VmHWM") < MEMORY_CEILING_MIB
        assert relay.request("GET", "/health").status == 200
    finally:
        hub.close()
