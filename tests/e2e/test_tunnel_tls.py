"""The tunnel over TLS: the hub's certificate is checked against the trusted roots and its host name."""

import json
import ssl
import subprocess

import pytest

from fakes import FakeTunnelHub


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """A private CA and two server certificates signed by it: one for localhost and 127.0.0.1, one for
    another name only."""
    d = tmp_path_factory.mktemp("pki")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
            "-subj", "/CN=test root", "-days", "2", cwd=d)
    for name, san in [("good", "DNS:localhost,IP:127.0.0.1"), ("other", "DNS:other.example")]:
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
                "-subj", f"/CN={name}", cwd=d)
        (d / f"{name}.ext").write_text(f"subjectAltName={san}\n")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext", cwd=d)
    return d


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
