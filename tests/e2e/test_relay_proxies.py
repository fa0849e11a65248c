"""The directory, friends and blacklist endpoints: what reaches the hub (URL, query, body,
headers), their log lines, refusals, and failures towards the hub."""

import json

import pytest

from fakes import Reply
from relayclient import assert_hub_call, assert_json_error, endpoint_lines, hub_calls


def only_hub_call(hub):
    calls = hub_calls(hub)
    assert len(calls) == 1, [(r.method, r.target) for r in calls]
    return calls[0]


# incoming query (None: no "?") -> query sent to the hub (None: the URL ends in /api/directory)
DIRECTORY_QUERIES = [
    ("contactNo=123", "contactNo=123&q=123"),
    ("contactNo=+123+", "contactNo=+123+&q=123"),
    ("keyword=abc&contactNo=123", "contactNo=123&keyword=abc"),
    ("q=x&contactNo=123", "contactNo=123&q=x"),
    ("q=&contactNo=123", "contactNo=123&q=123"),
    ("b=2&a=1", "a=1&b=2"),
    ("flag&b=1", "b=1&flag="),
    (None, None),
    ("", None),
    ("a=1;b=2&c=%zz&d=4&e=%41", "d=4&e=A"),  # pairs with ";" or a bad escape are dropped
    ("q=+&keyword=%20&contactNo=%2012%09", "contactNo=+12%09&keyword=+&q=12"),
    ("q=2&q=1&contactNo=x", "contactNo=x&q=2&q=1"),
    ("q=+&q=y&contactNo=5", "contactNo=5&q=5"),  # every "q" replaced
    ("contactNo=&q=", "contactNo=&q="),
    ("x=a%20b~*%2f-_.%C3%A4&&", "x=a+b~%2A%2F-_.%C3%A4"),
    ("b=1&B=2&a=3&a=0", "B=2&a=3&a=0&b=1"),
]


@pytest.mark.parametrize("incoming, forwarded", DIRECTORY_QUERIES)
def test_directory_query_reencoded(relay, hub, incoming, forwarded):
    target = "/directory" if incoming is None else f"/directory?{incoming}"
    answer = relay.request("GET", target)
    assert (answer.status, answer.body) == (200, b"{}"), answer.raw
    upstream = "/api/directory" if forwarded is None else f"/api/directory?{forwarded}"
    assert_hub_call(only_hub_call(hub), "GET", upstream, b"", with_type=False)
    assert endpoint_lines(relay) == [f"local directory query={forwarded or ''}"]


@pytest.mark.parametrize("target, upstream, line", [
    ("/friends?page=2&size=10", "/api/friends?page=2&size=10", "local friends query=page=2&size=10"),
    ("/friends", "/api/friends", "local friends query="),
    ("/friends?", "/api/friends", "local friends query="),
    ("/friends?a=1;b=%zz&&c=%41+", "/api/friends?a=1;b=%zz&&c=%41+", "local friends query=a=1;b=%zz&&c=%41+"),
    ("/blacklist?a=1;b=%zz&&c=%41+", "/api/blacklist/node?a=1;b=%zz&&c=%41+", None),
    ("/friends?a=<b>&c={d}|\"", "/api/friends?a=<b>&c={d}|\"", 'local friends query=a=<b>&c={d}|"'),
    ("/blacklist", "/api/blacklist/node", None),
])
def test_friends_and_blacklist_query_forwarded_as_received(relay, hub, target, upstream, line):
    answer = relay.request("GET", target, headers=[("Content-Type", "application/json")])
    assert (answer.status, answer.body) == (200, b"{}"), answer.raw
    assert_hub_call(only_hub_call(hub), "GET", upstream, b"", with_type=False)
    assert endpoint_lines(relay) == ([line] if line else [])


@pytest.mark.parametrize("target, body, upstream, sent", [
    ("/blacklist/add?x=1&blockedNodeId=9", b'{"blockedNodeId":42}',
     "/api/blacklist/node/add", b'{"blockedNodeId":42,"contactNo":""}'),
    ("/blacklist/remove", b'{"blockedNodeId":-3}',
     "/api/blacklist/node/remove", b'{"blockedNodeId":-3,"contactNo":""}'),
    ("/blacklist/add", b'{"contactNo":"  <55> &\\t","Extra":1,"BLOCKEDNODEID":null}',
     "/api/blacklist/node/add", b'{"blockedNodeId":0,"contactNo":"\\u003c55\\u003e \\u0026"}'),
    ("/blacklist/remove?q=1", b'{"ContactNo":"8","blockedNodeId":7,"blockedNodeId":9} junk',
     "/api/blacklist/node/remove", b'{"blockedNodeId":9,"contactNo":"8"}'),
])
def test_blacklist_change_forwarded(relay, hub, target, body, upstream, sent):
    answer = relay.request("POST", target, body)
    assert (answer.status, answer.body) == (200, b"{}"), answer.raw
    assert_hub_call(only_hub_call(hub), "POST", upstream, sent, with_type=True)
    assert endpoint_lines(relay) == []


@pytest.mark.parametrize("path, body, message", [
    ("/blacklist/remove", b'{"blockedNodeId":0,"contactNo":"   "}', "missing fields"),
    ("/blacklist/add", b"{}", "missing fields"),
    ("/blacklist/add", b"null", "missing fields"),
    ("/blacklist/add", b"", "invalid body"),
    ("/blacklist/remove", b"[]", "invalid body"),
    ("/blacklist/add", b'{"blockedNodeId":"1"}', "invalid body"),
    ("/blacklist/remove", b'{"blockedNodeId":2.5}', "invalid body"),
    ("/blacklist/add", b'{"contactNo":1}', "invalid body"),
])
def test_blacklist_bad_body_refused(relay, hub, path, body, message):
    assert_json_error(relay.request("POST", path, body), 400, message)
    assert not hub_calls(hub)


@pytest.mark.parametrize("method, path", [
    ("GET", "/blacklist/add"),
    ("GET", "/blacklist/remove"),
    ("POST", "/friends"),
    ("PUT", "/blacklist"),
    ("POST", "/directory"),
    ("get", "/directory"),
    ("HEAD", "/directory"),
])
def test_wrong_method_refused(relay, hub, method, path):
    body = b'{"blockedNodeId":1}' if method in ("POST", "PUT") else None
    answer = relay.request(method, path, body)
    if method == "HEAD":
        assert (answer.status, answer.header("Content-Type"), answer.body) == (405, "application/json", b"")
    else:
        assert_json_error(answer, 405, "method not allowed")
    assert not hub_calls(hub)
    assert endpoint_lines(relay) == []


def test_hub_unauthorised_passed_through(relay, hub):
    hub.set("/api/blacklist/node", Reply(401, [("Content-Type", "text/plain; charset=utf-8"),
                                               ("WWW-Authenticate", "Bearer")], b"bad token\n"))
    answer = relay.request("GET", "/blacklist")
    assert (answer.status, answer.header("Content-Type"), answer.body) == \
        (401, "text/plain; charset=utf-8", b"bad token\n")
    assert answer.header("WWW-Authenticate") is None


@pytest.mark.parametrize("method, target, body", [
    ("GET", "/directory?contactNo=1", None),
    ("GET", "/friends?page=1", None),
    ("GET", "/blacklist", None),
    ("POST", "/blacklist/add", b'{"blockedNodeId":1}'),
    ("POST", "/blacklist/remove", b'{"contactNo":"5"}'),
    ("POST", "/relay", b'{"toNodeId":1}'),
])
def test_unreachable_hub_gives_502(relay, hub, method, target, body):
    hub.stop()  # port kept reserved: connections are refused
    answer = relay.request(method, target, body)
    assert (answer.status, answer.header("Content-Type")) == (502, "application/json"), answer.raw
    assert answer.body.endswith(b"}\n") and answer.body.count(b"\n") == 1
    reply = json.loads(answer.body)
    assert list(reply) == ["error"] and isinstance(reply["error"], str) and reply["error"].strip()
