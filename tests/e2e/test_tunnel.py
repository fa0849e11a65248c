"""The tunnel to the hub: handshake, message format, forwarding to the gateway, reconnects."""

import json
import os
import socket
import time

import pytest

from fakes import FakeHTTPServer, Reply, ReservedPort, SilentServer
from hostile import MiB, RawHub, frame

HB = "/api/nodes/heartbeat"
RES_KEYS = ["type", "rid", "status", "headers", "body"]


def compact(obj) -> str:
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def read_answer(conn, timeout=5.0):
    """Next answer from the node: one text message, compact JSON in field order, one final "\\n"."""
    raw = conn.recv(timeout)
    assert isinstance(raw, str), f"answer must be a text message, got {raw!r}"
    assert raw.endswith("\n") and "\n" not in raw[:-1], raw
    assert [k for k, _ in json.loads(raw, object_pairs_hook=list)] == RES_KEYS, raw
    return raw, json.loads(raw)


def exchange(conn, message, timeout=5.0):
    conn.send(compact(message) if isinstance(message, dict) else message)
    return read_answer(conn, timeout)


def forwarded(gateway):
    """Requests the gateway got from the tunnel (the heartbeat's /health probes left out)."""
    return [r for r in gateway.requests_to() if r.path != "/health"]


@pytest.fixture
def tunnel(start_node, tunnel_hub):
    node = start_node()
    conn = tunnel_hub.wait_connection(0, timeout=5)
    return node, conn


def test_handshake_headers_and_node_never_speaks_first(tunnel, tunnel_hub):
    node, conn = tunnel
    assert conn.path == "/tunnel"
    names = [k.lower() for k, _ in conn.headers]
    assert names.count("authorization") == 1
    assert conn.header("Authorization") == "Bearer T"
    assert conn.header("Sec-WebSocket-Version") == "13"
    assert conn.header("Host") == f"127.0.0.1:{tunnel_hub.port}"
    for absent in ("Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions", "Cookie"):
        assert conn.header(absent) is None, conn.headers
    conn.expect_no_message(1.0)  # no greeting, registration or ping payload
    assert len(tunnel_hub.attempts) == 1 and not conn.closed
    node.assert_running()


@pytest.mark.parametrize("as_binary", [False, True], ids=["text", "binary"])
def test_round_trip_exact_bytes(tunnel, gateway, as_binary):
    _, conn = tunnel
    gateway.set("/x", Reply(200, [("Content-Type", "text/plain")],
                            b'a<b>&c "q" \\ \xe2\x80\xa8\xe2\x80\xa9 \xc3\xa9 \xff'))
    request = '{"type":"req","rid":"r1","method":"GET","path":"/x?a=1","headers":{"x-trace-id":"1"},"body":""}'
    conn.send(request.encode() if as_binary else request)
    raw, _ = read_answer(conn)
    assert raw == ('{"type":"res","rid":"r1","status":200,"headers":{"content-type":"text/plain"},'
                   '"body":"a\\u003cb\\u003e\\u0026c \\"q\\" \\\\ \\u2028\\u2029 \u00e9 \\ufffd"}\n')
    [sent] = forwarded(gateway)
    assert (sent.method, sent.target, sent.body) == ("GET", "/x?a=1", b"")
    assert ("X-Trace-Id", "1") in sent.headers  # canonical form of the name
    assert sent.header("Authorization") is None  # the node adds no credentials of its own
    assert not sent.chunked


GATEWAY_OK = {"type": "res", "status": 200, "headers": {"content-type": "text/plain"}, "body": "ok"}

# name: (request message, gateway replies by path, what the gateway must see, expected answer)
FORWARD_CASES = {
    "no-rid": ({"type": "req", "method": "GET", "path": "/a"}, {},
               {"method": "GET", "target": "/a"}, {**GATEWAY_OK, "rid": ""}),
    "method-absent-is-POST": ({"type": "req", "rid": "1", "path": "/a"}, {},
                              {"method": "POST", "target": "/a"}, {**GATEWAY_OK, "rid": "1"}),
    "method-empty-is-POST": ({"type": "req", "rid": "1", "method": "", "path": "/a"}, {},
                             {"method": "POST", "target": "/a"}, {**GATEWAY_OK, "rid": "1"}),
    "method-case-kept": ({"type": "req", "rid": "1", "method": "get", "path": "/a"}, {},
                         {"method": "get", "target": "/a"}, {**GATEWAY_OK, "rid": "1"}),
    "path-absent": ({"type": "req", "rid": "1", "method": "GET"}, {},
                    {"method": "GET", "target": "/"}, {**GATEWAY_OK, "rid": "1"}),
    "path-without-slash": ({"type": "req", "rid": "1", "method": "GET", "path": "api/x"}, {},
                           {"method": "GET", "target": "/api/x"}, {**GATEWAY_OK, "rid": "1"}),
    "query-only-path": ({"type": "req", "rid": "1", "method": "GET", "path": "?q=1"}, {},
                        {"method": "GET", "target": "/?q=1"}, {**GATEWAY_OK, "rid": "1"}),
    "double-slash-path": ({"type": "req", "rid": "1", "method": "GET", "path": "//x"}, {},
                          {"method": "GET", "target": "//x"}, {**GATEWAY_OK, "rid": "1"}),
    "body-on-GET": ({"type": "req", "rid": "1", "method": "GET", "path": "/b", "body": "héllo"}, {},
                    {"method": "GET", "target": "/b", "body": "héllo".encode(),
                     "headers": {"Content-Length": "6"}}, {**GATEWAY_OK, "rid": "1"}),
    "headers": ({"type": "req", "rid": "1", "method": "PUT", "path": "/h",
                 "headers": {"": "skipped", "x-trace-id": "7", "user-agent": "ua/1",
                             "CONTENT-TYPE": "text/x"}}, {},
                {"method": "PUT", "target": "/h",
                 "headers": {"X-Trace-Id": "7", "User-Agent": "ua/1", "Content-Type": "text/x"}},
                {**GATEWAY_OK, "rid": "1"}),
    "keys-any-case-extra-ignored": ('{"TYPE":"req","Rid":"k","PATH":"/k","extra":{"a":[1]},"headers":null}',
                                    {}, {"method": "POST", "target": "/k"}, {**GATEWAY_OK, "rid": "k"}),
    "blanks-before-json": ('  \n {"type":"req","rid":"w","path":"/w"}', {},
                           {"method": "POST", "target": "/w"}, {**GATEWAY_OK, "rid": "w"}),
    "404-text": ({"type": "req", "rid": "1", "method": "GET", "path": "/nf"},
                 {"/nf": Reply(404, [("Content-Type", "text/plain; charset=utf-8")], b"not here\n")},
                 {"method": "GET", "target": "/nf"},
                 {"type": "res", "rid": "1", "status": 404,
                  "headers": {"content-type": "text/plain; charset=utf-8"}, "body": "not here\n"}),
    "500": ({"type": "req", "rid": "1", "method": "GET", "path": "/e"},
            {"/e": Reply(500, [("Content-Type", "application/json")], b'{"x":1}')},
            {"method": "GET", "target": "/e"},
            {"type": "res", "rid": "1", "status": 500,
             "headers": {"content-type": "application/json"}, "body": '{"x":1}'}),
    "204-empty-body": ({"type": "req", "rid": "1", "method": "DELETE", "path": "/d"},
                       {"/d": Reply(204, [], b"")}, {"method": "DELETE", "target": "/d"},
                       {"type": "res", "rid": "1", "status": 204, "headers": {}, "body": ""}),
    "no-content-type": ({"type": "req", "rid": "1", "method": "GET", "path": "/n"},
                        {"/n": Reply(200, [], b"plain")}, {"method": "GET", "target": "/n"},
                        {"type": "res", "rid": "1", "status": 200, "headers": {}, "body": "plain"}),
    "two-content-types": ({"type": "req", "rid": "1", "method": "GET", "path": "/t"},
                          {"/t": Reply(200, [("Content-Type", "text/a"), ("Content-Type", "text/b")], b"x")},
                          {"method": "GET", "target": "/t"},
                          {"type": "res", "rid": "1", "status": 200,
                           "headers": {"content-type": "text/a"}, "body": "x"}),
    "other-headers-not-returned": ({"type": "req", "rid": "1", "method": "GET", "path": "/o"},
                                   {"/o": Reply(200, [("Content-Type", "text/plain"), ("Set-Cookie", "a=b"),
                                                      ("X-Other", "1")], b"ok")},
                                   {"method": "GET", "target": "/o"}, {**GATEWAY_OK, "rid": "1"}),
}


@pytest.mark.parametrize("message, routes, sent, expected", FORWARD_CASES.values(),
                         ids=FORWARD_CASES.keys())
def test_forwarding(tunnel, gateway, message, routes, sent, expected):
    _, conn = tunnel
    for path, reply in routes.items():
        gateway.set(path, reply)
    _, answer = exchange(conn, message)
    assert answer == expected
    [got] = forwarded(gateway)
    assert (got.method, got.target) == (sent["method"], sent["target"])
    assert got.body == sent.get("body", b"")
    assert not got.chunked
    assert got.header("Host") == f"127.0.0.1:{gateway.port}"
    for name, value in sent.get("headers", {}).items():
        assert [v for k, v in got.headers if k.lower() == name.lower()] == [value], got.headers
        assert (name, value) in got.headers, f"header name not in canonical form: {got.headers}"
    assert "" not in [k for k, _ in got.headers]


def assert_error_answer(answer, rid):
    assert answer["type"] == "res" and answer["rid"] == rid
    assert answer["status"] == 502
    assert answer["headers"] == {"content-type": "application/json"}
    body = json.loads(answer["body"])
    assert list(body) == ["error"] and isinstance(body["error"], str) and body["error"]
    assert answer["body"].startswith('{"error":"') and not answer["body"].endswith("\n")


@pytest.mark.parametrize("case", ["gateway-not-running", "blank-in-header-name",
                                  "line-break-in-header-value", "invalid-method"])
def test_failed_gateway_call_answers_502(tunnel, gateway, case):
    _, conn = tunnel
    message = {"type": "req", "rid": "e1", "method": "GET", "path": "/p", "headers": {}}
    if case == "gateway-not-running":
        gateway.stop()
    elif case == "blank-in-header-name":
        message["headers"] = {"bad name": "1"}
    elif case == "line-break-in-header-value":
        message["headers"] = {"x-a": "1\r\nX-Injected: yes"}
    else:
        message["method"] = "GE T"
    _, answer = exchange(conn, message)
    assert_error_answer(answer, "e1")
    if case != "gateway-not-running":
        time.sleep(0.3)
        assert forwarded(gateway) == []  # nothing was sent to the gateway
    _, answer = exchange(conn, {"type": "req", "rid": "next", "path": "/n"})  # tunnel stays
    assert answer["rid"] == "next"


@pytest.mark.parametrize("status, method, body", [
    (301, "GET", b""), (302, "GET", b""), (303, "GET", b""), (307, "POST", b"data"),
    (308, "POST", b"data")])
def test_redirects_are_followed(tunnel, gateway, status, method, body):
    _, conn = tunnel
    gateway.set("/from", Reply(status, [("Location", "/to")], b""))
    gateway.set("/to", Reply(200, [("Content-Type", "text/plain")], b"final"))
    _, answer = exchange(conn, {"type": "req", "rid": "r", "method": "POST", "path": "/from",
                                "body": "data", "headers": {"x-keep": "1"}})
    assert (answer["status"], answer["body"]) == (200, "final")
    first, second = forwarded(gateway)
    assert (second.method, second.target, second.body) == (method, "/to", body)
    assert second.header("X-Keep") == "1"  # same host: headers repeated
    assert second.header("Referer") == gateway.url + "/from"


def test_redirect_to_another_host_drops_credentials(tunnel, gateway):
    other = FakeHTTPServer("other").start()
    try:
        # "localhost" is another host name than the gateway's 127.0.0.1.
        gateway.set("/from", Reply(302, [("Location", f"http://localhost:{other.port}/to")], b""))
        other.set("/to", Reply(200, [("Content-Type", "text/plain")], b"elsewhere"))
        _, conn = tunnel
        _, answer = exchange(conn, {"type": "req", "rid": "x", "method": "GET", "path": "/from",
                                    "headers": {"authorization": "Bearer secret", "cookie": "c=1",
                                                "x-keep": "1"}})
        assert (answer["status"], answer["body"]) == (200, "elsewhere")
        [got] = other.requests_to("/to")
        assert got.header("X-Keep") == "1"
        assert got.header("Authorization") is None and got.header("Cookie") is None
    finally:
        other.close()


@pytest.mark.parametrize("redirects, status", [(9, 200), (11, 502)])
def test_redirect_chain_limit(tunnel, gateway, redirects, status):
    _, conn = tunnel
    for i in range(redirects):
        gateway.set(f"/c{i}", Reply(302, [("Location", f"/c{i + 1}")], b""))
    gateway.set(f"/c{redirects}", Reply(200, [("Content-Type", "text/plain")], b"end"))
    _, answer = exchange(conn, {"type": "req", "rid": "c", "method": "GET", "path": "/c0"})
    if status == 200:
        assert (answer["status"], answer["body"]) == (200, "end")
    else:
        assert_error_answer(answer, "c")


def test_nothing_carries_over_between_messages(tunnel, gateway):
    _, conn = tunnel
    exchange(conn, {"type": "req", "rid": "1", "method": "PUT", "path": "/first",
                    "headers": {"x-a": "1"}, "body": "data"})
    _, answer = exchange(conn, {"type": "req", "path": "/second"})
    assert answer["rid"] == ""
    first, second = forwarded(gateway)
    assert (second.method, second.target, second.body) == ("POST", "/second", b"")
    assert second.header("X-A") is None


def test_gateway_connection_is_reused(tunnel, gateway):
    _, conn = tunnel
    exchange(conn, {"type": "req", "rid": "1", "method": "GET", "path": "/one"})
    exchange(conn, {"type": "req", "rid": "2", "method": "GET", "path": "/two"})
    one, two = forwarded(gateway)
    assert one.conn_id == two.conn_id


def test_no_descriptor_leak_over_many_requests(tunnel, gateway):
    # Answers of every kind (success, error status, a request refused before sending, a gateway
    # that refuses connections) must release their connections and handles: the number of open
    # descriptors stays flat.
    node, conn = tunnel
    gateway.set("/e", Reply(500, [("Content-Type", "text/plain")], b"e"))

    def round_of_requests():
        for _ in range(10):
            exchange(conn, {"type": "req", "rid": "a", "method": "GET", "path": "/ok"})
            exchange(conn, {"type": "req", "rid": "b", "method": "GET", "path": "/e"})
            exchange(conn, {"type": "req", "rid": "c", "method": "GET", "path": "/x",
                            "headers": {"bad name": "1"}})
        gateway.stop()
        for _ in range(10):
            assert exchange(conn, {"type": "req", "rid": "d", "path": "/down"})[1]["status"] == 502
        gateway.start()

    round_of_requests()
    before = len(os.listdir(f"/proc/{node.pid}/fd"))
    for _ in range(3):
        round_of_requests()
    after = len(os.listdir(f"/proc/{node.pid}/fd"))
    assert after - before <= 3, (before, after)


def test_large_messages_both_ways(tunnel, gateway):
    _, conn = tunnel
    big_answer = ("0123456789abcdef" * 131072).encode()  # 2 MiB
    gateway.set("/big", Reply(200, [("Content-Type", "text/plain")], big_answer))
    big_body = "é" * 300000
    raw, answer = exchange(conn, {"type": "req", "rid": "b", "method": "POST", "path": "/big",
                                  "body": big_body}, timeout=20)
    assert answer["body"] == big_answer.decode()
    [got] = forwarded(gateway)
    assert got.body == big_body.encode()


# --- Messages that are ignored, and messages that end the connection ---------------------------

@pytest.mark.parametrize("message", [
    '{"type":"REQ","rid":"x","path":"/ignored"}',
    '{"type":"req ","rid":"x","path":"/ignored"}',
    '{"type":"res","rid":"x","path":"/ignored"}',
    '{"rid":"x","path":"/ignored"}',
    'null',
], ids=["REQ", "req-blank", "res", "no-type", "null"])
def test_messages_without_type_req_are_ignored(tunnel, tunnel_hub, gateway, message):
    node, conn = tunnel
    conn.send(message)
    _, answer = exchange(conn, {"type": "req", "rid": "after", "path": "/after"})
    assert answer["rid"] == "after"  # the first answer is for the following request
    assert [r.path for r in forwarded(gateway)] == ["/after"]
    assert not conn.closed and len(tunnel_hub.connections) == 1
    assert not [m for m in node.messages() if m.startswith("tunnel error")]


@pytest.mark.parametrize("message", [
    "",
    "not json",
    '{"type":"req","rid":"t","path":"/bad"',
    '[{"type":"req","rid":"a","path":"/bad"}]',
    '"req"',
    "42",
    "true",
    '{"type":"req","rid":5,"path":"/bad"}',
    '{"type":"req","rid":"h","path":"/bad","headers":{"a":["x"]}}',
    '{"type":"req","rid":"o","path":"/bad","body":{}}',
], ids=["empty", "not-json", "truncated", "array", "string", "number", "boolean", "number-rid",
        "list-header-value", "object-body"])
def test_undecodable_message_ends_connection_and_node_reconnects(tunnel, tunnel_hub, gateway, message):
    node, conn = tunnel
    conn.send(message)
    assert conn.wait_closed(5), "the node must end the tunnel connection"
    node.wait_for_line(r"^tunnel error: \S", timeout=3)
    conn.expect_no_message(0.1)
    second = tunnel_hub.wait_connection(1, timeout=5)
    # A short-lived connection doubles the wait: 2 seconds before the next attempt.
    assert 1.3 <= second.opened - conn.closed_at <= 3.0
    assert forwarded(gateway) == []
    _, answer = exchange(second, {"type": "req", "rid": "again", "path": "/again"})
    assert answer["rid"] == "again"


def test_requests_answered_one_at_a_time_in_order(tunnel, gateway):
    _, conn = tunnel
    gateway.set("/slow", Reply(200, [("Content-Type", "text/plain")], b"slow", delay=1.0))
    conn.send(compact({"type": "req", "rid": "r1", "method": "GET", "path": "/slow"}))
    conn.send(compact({"type": "req", "rid": "r2", "method": "GET", "path": "/fast"}))
    assert read_answer(conn)[1]["rid"] == "r1"
    assert read_answer(conn)[1]["rid"] == "r2"
    slow, fast = forwarded(gateway)
    assert fast.time - slow.time >= 0.9, "the second request must wait for the first answer"


def test_only_first_json_value_of_a_message_is_handled(tunnel, gateway):
    _, conn = tunnel
    conn.send('{"type":"req","rid":"a","path":"/one"} {"type":"req","rid":"b","path":"/two"}')
    assert read_answer(conn)[1]["rid"] == "a"
    conn.expect_no_message(1.0)
    assert [r.path for r in forwarded(gateway)] == ["/one"]
    assert exchange(conn, {"type": "req", "rid": "c", "path": "/three"})[1]["rid"] == "c"


def test_ping_is_answered(tunnel):
    _, conn = tunnel
    assert conn.ping(b"are you there", timeout=3)
    assert exchange(conn, {"type": "req", "rid": "p", "path": "/p"})[1]["rid"] == "p"


def test_close_frame_is_echoed_and_node_reconnects(tunnel, tunnel_hub):
    node, conn = tunnel
    assert conn.close(4000, "bye") == 4000
    node.wait_for_line(r"^tunnel error: ", timeout=3)
    second = tunnel_hub.wait_connection(1, timeout=5)
    assert 1.3 <= second.opened - conn.closed_at <= 3.0
    assert exchange(second, {"type": "req", "rid": "x", "path": "/x"})[1]["rid"] == "x"


@pytest.mark.parametrize("frame", [
    b"\x83\x00",  # reserved data opcode 3
    b"\xc1\x01a",  # RSV1 set though no extension was agreed
    b"\x81\x81\x01\x02\x03\x04" + bytes([ord("a") ^ 1]),  # masked frame from the server
], ids=["reserved-opcode", "rsv1", "masked"])
def test_framing_violation_closes_with_1002_and_reconnects(tunnel, tunnel_hub, frame):
    node, conn = tunnel
    conn.send_raw(frame)
    assert conn.wait_closed(5)
    assert conn.close_code_from_node == 1002
    node.wait_for_line(r"^tunnel error: \S", timeout=3)
    second = tunnel_hub.wait_connection(1, timeout=5)
    assert exchange(second, {"type": "req", "rid": "ok", "path": "/ok"})[1]["rid"] == "ok"


def test_hub_half_close_mid_answer_gets_the_answer_then_the_end(start_node, gateway):
    # The hub ends its side (FIN) while a 40 MiB answer is being written, and keeps reading: the node
    # writes the answer whole, then closes, logs the hub's close as the reason (never a write on a
    # descriptor closed under it) and reconnects.
    size = 40 * MiB
    gateway.set("/big", Reply(200, [("Content-Type", "text/plain")], b"x" * size))
    hub = RawHub()
    try:
        node = start_node(opts={"tunnel-url": hub.url})
        conn = hub.next()
        conn.send(frame(0x1, compact({"type": "req", "rid": "big", "method": "GET", "path": "/big"}).encode()))
        conn.sock.settimeout(15)
        conn._buf += conn.sock.recv(65536)  # the answer has begun
        conn.sock.shutdown(socket.SHUT_WR)
        frames, eof = conn.read_frames(timeout=30)
        assert eof is not None, "the node did not close after the answer"
        message = b"".join(payload for _, _, payload in frames)
        head = b'{"type":"res","rid":"big","status":200,"headers":{"content-type":"text/plain"},"body":"'
        assert len(message) == len(head) + size + 3
        assert message.startswith(head) and message.endswith(b'x"}\n')
        _, line = node.wait_for_line(r"^tunnel error: ", timeout=5)
        assert line == "tunnel error: websocket: connection closed by the hub without a close frame"
        hub.next(timeout=5)
        node.assert_running()
        err = node.stderr.decode("utf-8", "replace")
        assert "Sanitizer" not in err and "runtime error:" not in err and "Bad file descriptor" not in err, err
    finally:
        hub.close()


# --- Connecting and reconnecting -----------------------------------------------------------------

def test_refused_handshake_backs_off_2_then_4_seconds(start_node, tunnel_hub):
    tunnel_hub.refuse_status = 401
    node = start_node()
    attempts = tunnel_hub.wait_attempts(3, timeout=10)
    assert attempts[0].time - node.started < 3.0  # the first attempt starts at once
    assert abs(attempts[1].time - attempts[0].time - 2) <= 0.7
    assert abs(attempts[2].time - attempts[1].time - 4) <= 0.7
    assert all(a.headers and dict((k.lower(), v) for k, v in a.headers)["authorization"] == "Bearer T"
               for a in attempts)
    assert len([m for m in node.messages() if m.startswith("tunnel error: ")]) >= 2
    node.assert_running()


def test_long_connection_resets_backoff_to_1_second(start_node, tunnel_hub):
    # Two quick refusals raise the wait to 4 s; a connection that then lasts 10 s or more resets it
    # so the next attempt follows 1 s after that connection ends.
    tunnel_hub.refuse_status = 401
    start_node()
    tunnel_hub.wait_attempts(2, timeout=5)
    tunnel_hub.refuse_status = None
    conn = tunnel_hub.wait_connection(0, timeout=7)
    time.sleep(max(0.0, conn.opened + 10.5 - time.monotonic()))
    conn.close(1000)
    second = tunnel_hub.wait_connection(1, timeout=5)
    assert 0.4 <= second.opened - conn.closed_at <= 1.8


@pytest.mark.parametrize("url", ["http://127.0.0.1:{port}/tunnel", "ws://user:pw@127.0.0.1:{port}/tunnel"],
                         ids=["http-scheme", "user-info"])
def test_unusable_tunnel_url_fails_without_network_traffic(start_node, url):
    silent = SilentServer()
    try:
        node = start_node(opts={"tunnel-url": url.format(port=silent.port)})
        t1, _ = node.wait_for_line(r"^tunnel error: \S", timeout=3)
        t2, _ = node.wait_for_line(r"^tunnel error: \S", timeout=5, after=t1 + 0.01)
        assert 1.3 <= t2 - t1 <= 3.0
        assert silent.conns == []  # no connection was even opened
        node.assert_running()
    finally:
        silent.close()


@pytest.mark.parametrize("make_opts, path", [
    (lambda port: {"tunnel-url": f"ws://127.0.0.1:{port}/tunnel/"}, "/tunnel/"),
    (lambda port: {"tunnel-url": f"WS://127.0.0.1:{port}/tunnel"}, "/tunnel"),
    (lambda port: {"tunnel-url": None, "base-url": f"http://127.0.0.1:{port}///"}, "/tunnel"),
    (lambda port: {"tunnel-url": None, "base-url": f"http://127.0.0.1:{port}/api/"}, "/api/tunnel"),
    (lambda port: {"tunnel-url": f"ws://127.0.0.1:{port}/tunnel?node=1"}, "/tunnel?node=1"),
], ids=["trailing-slash-kept", "scheme-any-case", "derived-from-base", "derived-with-path", "query"])
def test_tunnel_url_forms(start_node, tunnel_hub, make_opts, path):
    start_node(opts=make_opts(tunnel_hub.port))
    conn = tunnel_hub.wait_connection(0, timeout=5)
    assert conn.path == path
    assert conn.header("Authorization") == "Bearer T"


def test_hub_restart_reconnects_and_requests_work_again(tunnel, tunnel_hub):
    node, conn = tunnel
    assert exchange(conn, {"type": "req", "rid": "1", "path": "/a"})[1]["rid"] == "1"
    tunnel_hub.stop()
    assert conn.wait_closed(5)
    node.wait_for_line(r"^tunnel error: ", timeout=5)
    time.sleep(1.0)
    tunnel_hub.start()  # same port
    second = tunnel_hub.wait_connection(1, timeout=12)
    assert exchange(second, {"type": "req", "rid": "2", "path": "/b"})[1]["rid"] == "2"
    node.assert_running()


def test_proxy_variables_never_apply_to_loopback(start_node, hub, tunnel_hub, gateway):
    dead = ReservedPort()
    try:
        proxy = f"http://127.0.0.1:{dead.port}"
        env = {name: proxy for name in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                        "ALL_PROXY", "all_proxy")}
        start_node(env=env)
        assert hub.wait_requests(HB, timeout=5)[0].header("Authorization") == "Bearer T"
        conn = tunnel_hub.wait_connection(0, timeout=5)
        _, answer = exchange(conn, {"type": "req", "rid": "p", "method": "GET", "path": "/p"})
        assert answer["status"] == 200 and [r.path for r in forwarded(gateway)] == ["/p"]
    finally:
        dead.release()


def test_silent_hub_handshake_is_given_up(start_node):
    # Long (about 30 s) but kept in the normal run: a hub that accepts TCP and never answers the
    # handshake must not hold the tunnel loop for ever, and is the only way to see that bound.
    silent = SilentServer()
    try:
        node = start_node(opts={"tunnel-url": f"ws://127.0.0.1:{silent.port}/tunnel"})
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not (silent.conns and b"\r\n\r\n" in silent.conns[0].data):
            time.sleep(0.05)
        assert silent.conns, "the node never connected"
        first = silent.conns[0]
        assert first.data.startswith(b"GET /tunnel HTTP/1.1\r\n")
        deadline = time.monotonic() + 45
        while time.monotonic() < deadline and first.closed_at is None:
            time.sleep(0.1)
        assert first.closed_at is not None, "handshake never given up"
        assert 20 <= first.closed_at - first.opened <= 40
        node.wait_for_line(r"^tunnel error: ", timeout=3)
        # The attempt lasted 10 s or more, so the next one follows after 1 s.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and len(silent.conns) < 2:
            time.sleep(0.05)
        assert len(silent.conns) >= 2
        assert 0.4 <= silent.conns[1].opened - first.closed_at <= 2.0
    finally:
        silent.close()
