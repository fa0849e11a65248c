"""Calls to a hub over HTTPS: the certificate is checked against the trusted roots and the host name,
straight or through an HTTP proxy's CONNECT tunnel."""

import socket
import ssl
import threading
import time

import pytest

from fakes import FakeHTTPServer, LOOPBACK, Reply, read_message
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


class InjectingConnectProxy(ConnectProxy):
    """A ConnectProxy whose first answer to CONNECT carries a forged HTTP answer in the same write."""

    FORGED = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 20\r\n\r\n200 INJECTED-BY-PX\r\n"

    def __init__(self, target_port: int):
        super().__init__(target_port)
        self.injected = False

    def _serve(self, conn):
        if self.injected:
            return super()._serve(conn)
        self.injected = True
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                break
            head += chunk
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n" + self.FORGED)
        time.sleep(1)
        conn.close()


def test_bytes_after_a_connect_answer_never_pass_as_the_hub_answer(start_node, pki):
    hub = https_hub(pki, "hub")
    proxy = InjectingConnectProxy(hub.port)
    try:
        env = {"SSL_CERT_FILE": str(pki / "ca.pem"), "HTTPS_PROXY": f"http://{LOOPBACK}:{proxy.port}",
               "NO_PROXY": "", "no_proxy": ""}
        relay = start_relay(start_node, opts={"base-url": "https://hub.example"}, env=env)
        answers = [relay.request("GET", "/friends") for _ in range(3)]
        assert all(b"INJECTED" not in a.raw for a in answers), [a.raw for a in answers]
        # the call that met the forged bytes failed (or was the heartbeat's); every other one got the hub
        ok = [a for a in answers if a.status == 200]
        assert all(a.body == b'{"ok":1}' for a in ok) and len(ok) >= 2, [a.raw for a in answers]
        for a in answers:
            if a.status != 200:
                assert a.status == 502 and b"tls: handshake failed" in a.body, a.raw
    finally:
        proxy.close()
        hub.close()


class RawTlsHub:
    """A TLS hub written by hand: the heartbeat gets a kept-alive {} answer; any other request gets
    {"n":N} (N counts them) on a kept-alive connection, and then `after(conn)` runs on that idle
    connection."""

    def __init__(self, pki, after):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(pki / "good.pem", pki / "good.key")
        self.after = after
        self.after_done = threading.Event()  # set once `after` has run on an idle connection
        self.count = 0
        self.connections = 0
        self.sock = socket.socket()
        self.sock.bind((LOOPBACK, 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.url = f"https://localhost:{self.port}"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                raw, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=(raw,), daemon=True).start()

    def _serve(self, raw):
        try:
            conn = self.ctx.wrap_socket(raw, server_side=True)
            buf = b""
            while True:
                message = read_message(conn, buf)
                if message is None:
                    return
                head, _, buf = message
                if b"/api/nodes/heartbeat" in head.split(b"\r\n")[0]:
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")
                    continue
                self.count += 1
                body = b'{"n":%d}' % self.count
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
                go_on = self.after(conn)
                self.after_done.set()
                if go_on is False:
                    return
        except (OSError, ssl.SSLError):
            pass
        finally:
            raw.close()

    def close(self):
        self.sock.close()


def unasked(conn):
    time.sleep(0.05)
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nINJECTED")


def closes(conn):
    time.sleep(0.05)
    conn.setblocking(False)  # close_notify sent, the client's own not awaited
    try:
        conn.unwrap()
    except (ssl.SSLError, OSError):
        pass
    return False


# An idle pooled TLS connection is watched like a plain one: when its server speaks unasked or closes
# it, it is dropped, and the next call (a POST, which is never sent twice) goes out on a new one.
@pytest.mark.parametrize("after", [unasked, closes], ids=["unasked-bytes", "closed"])
def test_idle_tls_connection_is_watched(start_node, pki, after):
    hub = RawTlsHub(pki, after)
    try:
        relay = start_relay(start_node, opts={"base-url": hub.url}, env={"SSL_CERT_FILE": str(pki / "ca.pem")})
        first = relay.request("GET", "/friends")
        assert (first.status, first.body) == (200, b'{"n":1}'), first.raw
        assert hub.after_done.wait(5)
        time.sleep(0.2)  # the node's loop sees the idle connection turn readable meanwhile
        second = relay.request("POST", "/blacklist/add", b'{"blockedNodeId":9}')
        assert (second.status, second.body) == (200, b'{"n":2}'), second.raw
        assert hub.count == 2
    finally:
        hub.close()


@pytest.mark.parametrize("close_notify", [True, False], ids=["close-notify", "no-close-notify"])
def test_tls_body_ended_by_the_connection(start_node, pki, close_notify):
    # A body without a length ends with the connection; over TLS only the server's close_notify makes
    # that end sure: without it the body was cut off.
    def answer(conn):
        return False

    hub = RawTlsHub(pki, answer)

    def serve_until_close(raw):
        conn = hub.ctx.wrap_socket(raw, server_side=True)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
        if b"/api/nodes/heartbeat" in data:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + b'{"items":[1,2,3]}')
        if close_notify:
            conn.unwrap()
        raw.close()

    hub._serve = serve_until_close
    try:
        relay = start_relay(start_node, opts={"base-url": hub.url}, env={"SSL_CERT_FILE": str(pki / "ca.pem")})
        answer_ = relay.request("GET", "/friends")
        if close_notify:
            assert (answer_.status, answer_.body) == (200, b'{"items":[1,2,3]}'), answer_.raw
        else:
            assert answer_.status == 502 and b"answer cut off after 17 bytes" in answer_.body, answer_.raw
    finally:
        hub.close()
