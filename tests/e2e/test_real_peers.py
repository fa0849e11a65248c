"""The HTTP client against real peers: squid as the proxy (plain requests and CONNECT, with and
without Basic auth), nginx as a hub that keeps connections alive for one second, so that stale
pooled connections are met on every run, and nginx as a gateway that compresses its answers."""

import gzip
import time
import urllib.request

import pytest

from fakes import Reply, wait_until
from realpeers import Nginx, Squid
from relayclient import start_relay
from test_https_hub import HB, https_hub
from test_tunnel import exchange

PROXY_ENV = ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy")


@pytest.fixture
def peers(tmp_path):
    started = []

    def start(kind, *args, **kw):
        peer = kind(tmp_path / f"{kind.__name__.lower()}{len(started)}", *args, **kw)
        started.append(peer)
        return peer
    yield start
    for peer in reversed(started):
        peer.remove()


def proxy_env(**values):
    env = {name: "" for name in PROXY_ENV}
    env.update(values)
    return env


@pytest.mark.parametrize("auth", [False, True], ids=["open", "basic-auth"])
def test_plain_hub_through_squid(start_node, hub, peers, auth):
    squid = peers(Squid, {"hub.example": "127.0.0.1"}, users={"node": "s3cret"} if auth else None)
    proxy = squid.url.replace("http://", "http://node:s3cret@") if auth else squid.url
    relay = start_relay(start_node, opts={"base-url": f"http://hub.example:{hub.port}"},
                        env=proxy_env(HTTP_PROXY=proxy))
    answer = relay.request("GET", "/friends?page=1")
    assert (answer.status, answer.body) == (200, b"{}"), answer.raw
    [req] = hub.requests_to("/api/friends")
    assert req.target == "/api/friends?page=1" and req.header("Authorization") == "Bearer T"
    assert req.header("Proxy-Authorization") is None  # squid keeps the proxy's credentials
    squid.stop()  # its log is written out when it ends
    assert any("/api/friends" in line for line in squid.access_lines()), squid.access_lines()


@pytest.mark.parametrize("auth", [False, True], ids=["open", "basic-auth"])
def test_https_hub_through_squid_connect(start_node, pki, peers, auth):
    hub = https_hub(pki, "hub")
    try:
        squid = peers(Squid, {"hub.example": "127.0.0.1"}, users={"node": "s3cret"} if auth else None)
        proxy = squid.url.replace("http://", "http://node:s3cret@") if auth else squid.url
        relay = start_relay(start_node, opts={"base-url": f"https://hub.example:{hub.port}"},
                            env={**proxy_env(HTTPS_PROXY=proxy), "SSL_CERT_FILE": str(pki / "ca.pem")})
        for _ in range(2):
            answer = relay.request("GET", "/friends")
            assert (answer.status, answer.body) == (200, b'{"ok":1}'), answer.raw
        assert len(hub.requests_to("/api/friends")) == 2
        squid.stop()  # a tunnel is logged once it ends
        assert any("CONNECT hub.example" in line for line in squid.access_lines()), squid.access_lines()
    finally:
        hub.close()


def test_squid_refuses_wrong_proxy_credentials(start_node, pki, peers):
    hub = https_hub(pki, "hub")
    try:
        squid = peers(Squid, {"hub.example": "127.0.0.1"}, users={"node": "s3cret"})
        relay = start_relay(start_node, opts={"base-url": f"https://hub.example:{hub.port}"},
                            env={**proxy_env(HTTPS_PROXY=squid.url.replace("http://", "http://node:wrong@")),
                                 "SSL_CERT_FILE": str(pki / "ca.pem")})
        answer = relay.request("GET", "/friends")
        assert answer.status == 502 and b"the proxy answered 407" in answer.body, answer.raw
        assert hub.requests_to("/api/friends") == []
    finally:
        hub.close()


# Gaps between calls around nginx's one-second keep-alive: the pooled connection is reused, met as it
# is being closed, or already closed. A GET always succeeds (it is sent again on a fresh connection). A
# POST is never sent twice: one that crosses nginx's close on the wire fails with a 502 and does not
# reach the hub, and every POST answered 200 reached it exactly once.
@pytest.mark.parametrize("gap", [0.9, 1.0, 1.1])
def test_nginx_hub_with_one_second_keep_alive(start_node, peers, gap):
    nginx = peers(Nginx, "1s")
    relay = start_relay(start_node, opts={"base-url": nginx.url})
    accepted = 0
    for _ in range(3):
        answer = relay.request("POST", "/blacklist/add", b'{"blockedNodeId":9}')
        if gap == 1.0 and answer.status == 502:
            pass  # met nginx's close: a failure, never a repeat
        else:
            assert (answer.status, answer.body) == (200, b'{"ok":1}'), answer.raw
            accepted += 1
        answer = relay.request("GET", "/friends")
        assert (answer.status, answer.body) == (200, b'{"ok":1}'), answer.raw
        time.sleep(gap)
    def posts():
        return [r for r in nginx.requests() if r.startswith("POST /api/blacklist")]
    assert wait_until(lambda: len(posts()) >= accepted, timeout=3)
    time.sleep(0.2)
    assert posts() == ["POST /api/blacklist/node/add"] * accepted, nginx.requests()
    relay.node.assert_running()


# nginx compresses what it serves whenever the request offers gzip: the node's own offer, or the
# hub's Accept-Encoding passed on. Either way the hub gets the text itself, never the coded bytes.
@pytest.mark.parametrize("hub_headers", [{}, {"accept-encoding": "gzip"}], ids=["node-offers", "hub-asks"])
def test_nginx_gateway_with_gzip(start_node, tunnel_hub, peers, hub_headers):
    text = ("line of text with <markup> & \u00e9 accents\n" * 4000).encode()
    nginx = peers(Nginx, "10s", files={"page.txt": text}, gzip=True)
    start_node(opts={"gateway": nginx.url})
    conn = tunnel_hub.wait_connection(0, timeout=5)
    _, answer = exchange(conn, {"type": "req", "rid": "g", "method": "GET", "path": "/files/page.txt",
                                "headers": hub_headers})
    assert (answer["status"], answer["body"]) == (200, text.decode())
    # nginx did compress it: asked the same way, it answers in gzip.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    direct = opener.open(urllib.request.Request(f"{nginx.url}/files/page.txt", headers={"Accept-Encoding": "gzip"}),
                         timeout=5)
    assert direct.headers["Content-Encoding"] == "gzip" and gzip.decompress(direct.read()) == text
