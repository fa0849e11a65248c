"""POST /relay: reading and completing the record, contact look-up through the hub's directory,
the record sent to the hub, and the hub's answer handed back."""

import re
import socket
import struct
import time

import pytest

from fakes import Reply
from relayclient import (assert_hub_call, assert_json_error, connect, endpoint_lines, hub_calls,
                         read_all)

RELAY = "/api/relay"
DIRECTORY = "/api/directory"


# body -> (record the hub receives, tool in the log line)
FORWARD = {
    "node-id-only": (b'{"toNodeId":7}',
                     b'{"toNodeId":7,"contactNo":"","tool":"sessions_send","args":null}', "sessions_send"),
    # U+3000 is Unicode white space: trimmed for the log, kept (unescaped) upstream.
    "tool-spaces-kept-upstream": ('{"toNodeId":7,"tool":"  run x \u3000"}'.encode(),
                                  '{"toNodeId":7,"contactNo":"","tool":"  run x \u3000","args":null}'.encode(),
                                  "run x"),
    "blank-tool-defaulted": (b'{"toNodeId":7,"tool":" \\n "}',
                             b'{"toNodeId":7,"contactNo":"","tool":"sessions_send","args":null}', "sessions_send"),
    "args-escaped-and-compact": (
        b'{"toNodeId":7,"args":{ "a" : "<b>&c" ,\n\t"l" : [1, 2, {"x" : null}],\n "s":"two  words" }}',
        b'{"toNodeId":7,"contactNo":"","tool":"sessions_send",'
        b'"args":{"a":"\\u003cb\\u003e\\u0026c","l":[1,2,{"x":null}],"s":"two  words"}}', "sessions_send"),
    "args-line-separator-escaped-others-kept": (
        '{"toNodeId":7,"args":["\u2028", "\\u0041\\/", 1.50e+3]}'.encode(),
        b'{"toNodeId":7,"contactNo":"","tool":"sessions_send","args":["\\u2028","\\u0041\\/",1.50e+3]}',
        "sessions_send"),
    "keys-any-case-extras-dropped": (b'{"TONODEID":8,"Tool":"t","extra":{"a":1},"ARGS":"x"}',
                                     b'{"toNodeId":8,"contactNo":"","tool":"t","args":"x"}', "t"),
    "later-member-wins-nulls-empty": (b'{"toNodeId":1,"toNodeId":3,"tool":null,"contactNo":null,"args":null}',
                                      b'{"toNodeId":3,"contactNo":"","tool":"sessions_send","args":null}',
                                      "sessions_send"),
    "only-first-value-read": (b'{"toNodeId":4} {"toNodeId":5} trailing',
                              b'{"toNodeId":4,"contactNo":"","tool":"sessions_send","args":null}', "sessions_send"),
    "id-with-contact-no-lookup": (b'{"toNodeId":5,"contactNo":" 77 \\t"}',
                                  b'{"toNodeId":5,"contactNo":"77","tool":"sessions_send","args":null}',
                                  "sessions_send"),
}


@pytest.mark.parametrize("case", FORWARD)
def test_record_forwarded_to_hub(relay, hub, case):
    body, sent, tool = FORWARD[case]
    answer = relay.request("POST", "/relay", body, headers=[("Content-Type", "text/plain")])
    # The hub's default answer (200 application/json "{}") comes back as it is.
    assert (answer.status, answer.header("Content-Type"), answer.body) == (200, "application/json", b"{}")
    [req] = hub.requests_to(RELAY)
    assert_hub_call(req, "POST", RELAY, sent, with_type=True)
    assert not hub.requests_to(DIRECTORY)  # a node id of 1 or more is never looked up
    node_id = re.search(rb'"toNodeId":(\d+)', sent).group(1).decode()
    contact = re.search(rb'"contactNo":"([^"]*)"', sent).group(1).decode()
    assert endpoint_lines(relay) == [f"local relay toNodeId={node_id} contactNo={contact} tool={tool}"]


CONTACT_BODY = '{"contactNo":"  Ab 1/\u00e4 \\n"}'.encode()
CONTACT = "Ab 1/\u00e4"
LOOKUP = "/api/directory?q=Ab+1%2F%C3%A4"  # form-encoded: "+" for the space, upper-case %XX


def items(*pairs, extra=b""):
    inner = b",".join(b'{"id":%d,"contactNo":"%s","name":"n"}' % (i, c.encode()) for i, c in pairs)
    return b'{"total":9,"items":[' + inner + b"]" + extra + b"}"


# directory answer -> node id sent on, or None for 404 "contact not found"
LOOKUPS = {
    "exact-match-wins": (Reply(200, [("Content-Type", "application/json")],
                               items((3, "Ab 1/\u00e4 "), (4, "ab 1/\u00e4"), (5, CONTACT), (6, CONTACT))), 5),
    "no-match-first-item": (Reply(200, [], items((3, "AB 1/\u00e4"), (4, " Ab 1/\u00e4"))), 3),
    "any-2xx-and-type": (Reply(201, [("Content-Type", "text/html")], items((11, "x"))), 11),
    "id-zero-kept": (Reply(200, [], items((0, CONTACT))), 0),
    "no-items": (Reply(200, [], b'{"items":[]}'), None),
    "items-null": (Reply(200, [], b'{"items":null}'), None),
    "items-absent": (Reply(200, [], b'{"total":1}'), None),
    "status-500": (Reply(500, [], items((3, CONTACT))), None),
    "status-404": (Reply(404, [], items((3, CONTACT))), None),
    "not-json": (Reply(200, [], b"<html>"), None),
    "id-not-integer": (Reply(200, [], b'{"items":[{"id":"3","contactNo":"x"}]}'), None),
    "hub-unreachable": ("stop", None),
}


@pytest.mark.parametrize("case", LOOKUPS)
def test_contact_resolved_through_directory(relay, hub, case):
    reply, node_id = LOOKUPS[case]
    if reply == "stop":
        hub.stop()
    else:
        hub.set(DIRECTORY, reply)
    answer = relay.request("POST", "/relay", CONTACT_BODY)
    if node_id is None:
        assert_json_error(answer, 404, "contact not found")
        assert not hub.requests_to(RELAY) and not endpoint_lines(relay)
    else:
        assert answer.status == 200, answer.raw
        [req] = hub.requests_to(RELAY)
        sent = ('{"toNodeId":%d,"contactNo":"%s","tool":"sessions_send","args":null}'
                % (node_id, CONTACT)).encode()
        assert_hub_call(req, "POST", RELAY, sent, with_type=True)
        assert endpoint_lines(relay) == [f"local relay toNodeId={node_id} contactNo={CONTACT} tool=sessions_send"]
    if reply != "stop":
        [lookup] = hub.requests_to(DIRECTORY)
        assert_hub_call(lookup, "GET", LOOKUP, b"", with_type=False)


@pytest.mark.parametrize("body, message", [
    (b'{"toNodeId":0,"contactNo":" \\t "}', "missing fields"),
    (b'{"toNodeId":-4}', "missing fields"),
    (b"{}", "missing fields"),
    (b"null", "missing fields"),
    (b"", "invalid body"),
    (b"[]", "invalid body"),
    (b'[{"toNodeId":7}]', "invalid body"),
    (b"7", "invalid body"),
    (b'"x"', "invalid body"),
    (b'{"toNodeId":"7"}', "invalid body"),
    (b'{"toNodeId":1.5}', "invalid body"),
    (b'{"toNodeId":1e2}', "invalid body"),
    (b'{"toNodeId":9223372036854775808}', "invalid body"),
    (b'{"toNodeId":7,"contactNo":5}', "invalid body"),
    (b'{"toNodeId":7', "invalid body"),
])
def test_bad_body_refused_without_hub_call(relay, hub, body, message):
    answer = relay.request("POST", "/relay", body)
    assert_json_error(answer, 400, message)
    assert not hub_calls(hub) and not endpoint_lines(relay)


@pytest.mark.parametrize("method", ["GET", "PUT", "post"])
def test_other_methods_refused(relay, hub, method):
    answer = relay.request(method, "/relay", b'{"toNodeId":7}' if method != "GET" else None)
    assert_json_error(answer, 405, "method not allowed")
    assert answer.header("Allow") is None
    assert not hub_calls(hub) and not endpoint_lines(relay)


def test_hub_refusal_passed_through(relay, hub):
    hub.set(RELAY, Reply(403, [("Content-Type", "application/json; charset=utf-8"), ("X-Custom", "1")],
                         b'{"error":"peer blocked you","code":7}'))
    answer = relay.request("POST", "/relay", b'{"toNodeId":7}')
    assert (answer.status, answer.header("Content-Type"), answer.body) == \
        (403, "application/json; charset=utf-8", b'{"error":"peer blocked you","code":7}')
    assert answer.header("X-Custom") is None


def test_caller_reset_cancels_hub_call(relay, hub):
    hub.set(RELAY, Reply(200, [("Content-Type", "application/json")], b"{}", delay=20))
    sock = connect(relay.port)
    body = b'{"toNodeId":7}'
    sock.sendall(b"POST /relay HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
    [req] = hub.wait_requests(RELAY, timeout=5)
    # Other callers are served meanwhile; nothing reaches this one before the hub answers.
    assert relay.request("GET", "/health").status == 200
    assert read_all(sock, timeout=0.3) == b""
    # A reset: a caller that only closes its side is still answered (see test_relay_hostile_callers).
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()
    gone = time.monotonic()
    closed = hub.wait_closed(req.conn_id, timeout=10)
    assert closed is not None, "the hub call was still open 10 s after the caller left"
    assert closed - gone < 5.0, closed - gone
    # The server carries on.
    assert relay.request("GET", "/health").status == 200
    relay.node.assert_running()
