"""Every accepted size is carried whole, both ways, on the tunnel and on the relay: sizes around the
1 MiB at which decoding and encoding move off the event loop, and the largest size accepted (for a
tunnel answer: the largest whose message, the body escaped, is 64 MiB)."""

import hashlib
import json

import pytest

from fakes import Reply
from relayclient import hub_calls
from test_tunnel import compact, forwarded, read_answer

KiB, MiB = 1 << 10, 1 << 20
OFF_LOOP = MiB  # messages and bodies from this size on are decoded and encoded off the loop
LARGEST = 64 * MiB  # the largest tunnel message and relay body accepted

SIZES = [512 * KiB, MiB - 64, MiB, MiB + 1, 3 * MiB]
SIZE_IDS = ["512KiB", "1MiB-64", "1MiB", "1MiB+1", "3MiB"]


def text_of(size: int) -> str:
    """ASCII text of exactly `size` bytes whose end shows whether it arrived whole."""
    if size == 0:
        return ""
    return ("0123456789abcdef" * (size // 16 + 1))[: size - 1] + "Z"


def digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


@pytest.fixture
def tunnel(start_node, tunnel_hub):
    node = start_node()
    conn = tunnel_hub.wait_connection(0, timeout=5)
    return node, conn


def request_message(body: str) -> str:
    return compact({"type": "req", "rid": "s", "method": "POST", "path": "/sz", "body": body})


def body_for_message(size: int) -> str:
    """A body whose request message is exactly `size` bytes."""
    return text_of(size - len(request_message("")))


# Body sizes, then whole messages just below, at and just above the off-loop size, and the largest
# message accepted.
REQUESTS = [(len(request_message(text_of(n))), text_of(n)) for n in SIZES] + [
    (n, body_for_message(n)) for n in (OFF_LOOP - 1, OFF_LOOP, OFF_LOOP + 1, LARGEST)]
REQUEST_IDS = [f"body-{i}" for i in SIZE_IDS] + ["message-1MiB-1", "message-1MiB", "message-1MiB+1",
                                                  "message-64MiB"]


@pytest.mark.parametrize("size,body", REQUESTS, ids=REQUEST_IDS)
def test_tunnel_request_of_each_size_arrives_whole(tunnel, gateway, size, body):
    node, conn = tunnel
    message = request_message(body)
    assert len(message) == size
    conn.send(message, timeout=60)
    _, answer = read_answer(conn, timeout=60)
    assert (answer["rid"], answer["status"]) == ("s", 200)
    [got] = forwarded(gateway)
    assert (len(got.body), digest(got.body)) == (len(body), digest(body.encode()))
    node.assert_running()


# An answer's message: this head, the body escaped, and its closing quote, brace and line feed.
ANSWER_HEAD = '{"type":"res","rid":"a","status":200,"headers":{"content-type":"text/plain"},"body":"'
LARGEST_PLAIN_ANSWER = LARGEST - len(ANSWER_HEAD) - 3  # plain text: its message is exactly 64 MiB
LARGEST_CONTROL_ANSWER = LARGEST_PLAIN_ANSWER // 6  # control bytes: each escaped to six


def ask(conn, gateway, body: bytes):
    gateway.set("/sz", Reply(200, [("Content-Type", "text/plain")], body))
    conn.send(compact({"type": "req", "rid": "a", "method": "GET", "path": "/sz"}))
    return read_answer(conn, timeout=60)


@pytest.mark.parametrize("size", SIZES + [LARGEST_PLAIN_ANSWER], ids=SIZE_IDS + ["message-64MiB"])
def test_tunnel_answer_of_each_size_arrives_whole(tunnel, gateway, size):
    node, conn = tunnel
    body = text_of(size).encode()
    raw, answer = ask(conn, gateway, body)
    assert answer["status"] == 200
    got = answer["body"].encode()
    assert (len(got), digest(got)) == (size, digest(body))
    assert len(raw.encode()) <= LARGEST
    node.assert_running()


# The message bound counts the body as escaped: at it the answer arrives whole, one byte past it the
# hub gets a 502 saying why, and the tunnel carries on.
@pytest.mark.parametrize("body, fits", [
    (b"\x01" * LARGEST_CONTROL_ANSWER, True),
    (b"\x01" * (LARGEST_CONTROL_ANSWER + 1), False),
    (text_of(LARGEST_PLAIN_ANSWER + 1).encode(), False),
], ids=["control-bytes-at-the-bound", "control-bytes-past-it", "plain-text-past-it"])
def test_tunnel_answer_message_bound(tunnel, gateway, body, fits):
    node, conn = tunnel
    raw, answer = ask(conn, gateway, body)
    if fits:
        assert answer["status"] == 200 and answer["body"].encode() == body
        assert len(raw.encode()) <= LARGEST
    else:
        assert answer["status"] == 502 and answer["headers"] == {"content-type": "application/json"}
        error = json.loads(answer["body"])["error"]
        assert error.startswith("answer too large for the tunnel: its message would be "), error
        assert error.endswith(" bytes, more than 64 MiB"), error
    _, answer = ask(conn, gateway, b"small")
    assert (answer["status"], answer["body"]) == (200, "small")
    node.assert_running()


def relay_body(size: int) -> bytes:
    """A /relay record of exactly `size` bytes: the padding is the args string."""
    empty = b'{"toNodeId":7,"tool":"t","args":""}'
    return b'{"toNodeId":7,"tool":"t","args":"' + text_of(size - len(empty)).encode() + b'"}'


@pytest.mark.parametrize("size", SIZES + [LARGEST], ids=SIZE_IDS + ["64MiB"])
def test_relay_call_of_each_size_reaches_the_hub_whole(relay, hub, size):
    body = relay_body(size)
    answer = relay.request("POST", "/relay", body, headers=[("Content-Type", "application/json")],
                           timeout=60)
    assert answer.status == 200, answer.raw[:300]
    [call] = hub_calls(hub)
    record = json.loads(call.body)
    assert record["toNodeId"] == 7 and record["tool"] == "t"
    args = json.loads(body)["args"]
    assert (len(record["args"]), digest(record["args"].encode())) == (len(args), digest(args.encode()))
    relay.node.assert_running()


@pytest.mark.parametrize("size", SIZES + [LARGEST], ids=SIZE_IDS + ["64MiB"])
def test_relay_answer_of_each_size_arrives_whole(relay, hub, size):
    body = text_of(size).encode()
    hub.set("/api/friends", Reply(200, [("Content-Type", "application/json")], body))
    answer = relay.request("GET", "/friends", timeout=60)
    assert answer.status == 200
    assert (len(answer.body), digest(answer.body)) == (size, digest(body))
    relay.node.assert_running()
