"""Calls to a hub over HTTPS: the certificate is checked against the trusted roots and the host name,
straight or through an HTTP proxy's CONNECT tunnel."""

import socket
import ssl
import threading

import pytest

from fakes import FakeHTTPServer, LOOPBACK, Reply
from relayclient import start_relay

HB = "/api/nodes/heartbeat"


def https_hub(pki, cert):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pki / f"{cert}.pem", pki / f"{cert}.key")
    return FakeHTTPServer("https hub", default=Reply(200, [("Content-Type", "application/json")], b'{"ok":1}'),
                          ssl_context=ctx).start()


class ConnectProxy:
    """An HTTP proxy that only tunnels: it answers CONNECT with 200 and then joins the caller to one fixed
    address, whatever host was asked for. It records the request heads it got."""

    def __init__(self, target_port: int):
        self.target_port = target_port
        self.heads = []
        self.sock = socket.socket()
        self.sock.bind((LOOPBACK, 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self._stop = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                conn.close()
                return
            head += chunk
        self.heads.append(head.split(b"\r\n\r\n")[0].decode("latin-1"))
        upstream = socket.create_connection((LOOPBACK, self.target_port))
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

        def pump(a, b):
            try:
                while data := a.recv(65536):
                    b.sendall(data)
            except OSError:
                pass
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=pump, args=(conn, upstream), daemon=True).start()
        pump(upstream, conn)

    def close(self):
        self._stop = True
        self.sock.close()


def test_trusted_hub_gets_heartbeats_and_relay_calls(start_node, pki):
    hub = https_hub(pki, "good")
    try:
        relay = start_relay(start_node, opts={"base-url": hub.url},
                            env={"SSL_CERT_FILE": str(pki / "ca.pem")})
        [beat] = hub.wait_requests(HB, timeout=10)[:1]
        assert beat.header("Authorization") == "Bearer T"
        answer = relay.request("GET", "/friends?page=2")
        assert (answer.status, answer.body) == (200, b'{"ok":1}')
        assert hub.requests_to("/api/friends")[0].target == "/api/friends?page=2"
    finally:
        hub.close()


@pytest.mark.parametrize("cert, roots", [("other", "ca.pem"), ("good", None)],
                         ids=["wrong-host-name", "unknown-root"])
def test_untrusted_hub_certificate_fails_the_call(start_node, pki, cert, roots):
    hub = https_hub(pki, cert)
    try:
        env = {"SSL_CERT_FILE": str(pki / roots) if roots else "/nonexistent"}
        relay = start_relay(start_node, opts={"base-url": hub.url}, env=env)
        _, line = relay.node.wait_for_line(r"^heartbeat error: ", timeout=10)
        assert "certificate" in line.lower(), line
        answer = relay.request("GET", "/friends")
        assert answer.status == 502 and b"certificate" in answer.body.lower()
        assert hub.requests_to() == []  # nothing was ever sent in the clear
    finally:
        hub.close()


def test_https_hub_through_a_proxy_tunnel(start_node, pki, tunnel_hub):
    hub = https_hub(pki, "hub")
    proxy = ConnectProxy(hub.port)
    try:
        env = {"SSL_CERT_FILE": str(pki / "ca.pem"),
               "HTTPS_PROXY": f"http://user:p%40ss@{LOOPBACK}:{proxy.port}"}
        node = start_node(opts={"base-url": "https://hub.example"}, env=env)
        [beat] = hub.wait_requests(HB, timeout=10)[:1]
        assert beat.header("Authorization") == "Bearer T"
        head = proxy.heads[0].split("\r\n")
        assert head[0] == "CONNECT hub.example:443 HTTP/1.1"
        # "user:p@ss", percent-decoded from the proxy URL, in base64.
        assert "Proxy-Authorization: Basic dXNlcjpwQHNz" in head
        node.assert_running()
    finally:
        proxy.close()
        hub.close()
