"""The tunnel over TLS: the hub's certificate is checked against the trusted roots and its host name."""

import json
import ssl

import pytest

from fakes import FakeTunnelHub


def tls_hub(pki, name, host):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pki / f"{name}.pem", pki / f"{name}.key")
    return FakeTunnelHub(ssl_context=ctx, host_name=host).start()


@pytest.mark.parametrize("host", ["localhost", "127.0.0.1"])
def test_trusted_certificate_connects(start_node, pki, gateway, host):
    hub = tls_hub(pki, "good", host)
    try:
        # OpenSSL takes the trusted roots from SSL_CERT_FILE when it is set.
        start_node(opts={"tunnel-url": hub.url}, env={"SSL_CERT_FILE": str(pki / "ca.pem")})
        conn = hub.wait_connection(timeout=10)
        conn.send(json.dumps({"type": "req", "rid": "t1", "method": "GET", "path": "/x"}))
        answer = json.loads(conn.recv(timeout=10))
        assert (answer["rid"], answer["status"]) == ("t1", 200)
    finally:
        hub.close()


@pytest.mark.parametrize("cert, trusted", [
    ("good", False),   # signed by a root the system does not trust
    ("other", True),   # trusted root, but issued for another host name
])
def test_untrusted_certificate_is_refused(start_node, pki, cert, trusted):
    hub = tls_hub(pki, cert, "127.0.0.1")
    try:
        env = {"SSL_CERT_FILE": str(pki / "ca.pem")} if trusted else {"SSL_CERT_FILE": "/nonexistent"}
        node = start_node(opts={"tunnel-url": hub.url}, env=env)
        _, line = node.wait_for_line(r"tunnel error: ", timeout=10)
        assert "certificate" in line.lower() or "tls" in line.lower(), line
        assert hub.connections == [] and hub.attempts == []  # no handshake request was ever sent
    finally:
        hub.close()
