"""Supervised like a service: SIGHUP reloads, SIGUSR1/SIGUSR2 are ignored, the service manager hears
READY/STATUS/WATCHDOG/RELOADING/STOPPING on its notify socket, GET /ready, and the metrics an
operator alerts on (checked with promtool)."""

import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

from fakes import FakeHTTPServer, Reply, SilentServer, free_port, wait_until
from relayclient import assert_json_error, connect, start_relay

HB = "/api/nodes/heartbeat"
TOKEN_A = "Tk-first-7Qx"
TOKEN_B = "Tk-second-3Wp"
JSON = [("Content-Type", "application/json")]


def lines_with(node, text):
    return [m for m in node.messages() if text in m]


def write_config(path, tunnel_hub, gateway_url, relay_addr, token, extra=""):
    path.write_text(f"server:\n  tunnelUrl: {tunnel_hub.url}\n"
                    f"node:\n  token: {token}\n"
                    f"gateway:\n  localUrl: {gateway_url}\n"
                    f"relay:\n  listenAddr: {relay_addr}\n" + extra)


def start_from_file(start_node, path, hub, *extra):
    """A node whose token, gateway, tunnel and relay address come from the file at path."""
    return start_relay(start_node, *extra, opts={"config": str(path), "token": None, "gateway": None,
                                                 "tunnel-url": None, "relay-addr": None,
                                                 "base-url": hub.url})


def reload(node, timeout=5):
    since = time.monotonic()
    node.proc.send_signal(signal.SIGHUP)
    _, line = node.wait_for_line(r"^reload(: | failed: )", timeout=timeout, after=since)
    return line


def tunnel_answer(conn, rid, path):
    conn.send(json.dumps({"type": "req", "rid": rid, "method": "GET", "path": path}))
    answer = json.loads(conn.recv(timeout=5))
    assert answer["rid"] == rid
    return answer


# --- Signals --------------------------------------------------------------------------------------

@pytest.mark.parametrize("sig", [signal.SIGUSR1, signal.SIGUSR2], ids=["SIGUSR1", "SIGUSR2"])
def test_user_signals_are_ignored_with_one_line(start_node, tunnel_hub, sig):
    node = start_node()
    conn = tunnel_hub.wait_connection(0, timeout=5)
    for count in (1, 2):  # one at a time: a signal sent while the same one is pending merges with it
        node.proc.send_signal(sig)
        wait_until(lambda: len(lines_with(node, f"received {sig.name}")) >= count, timeout=3)
    assert lines_with(node, f"received {sig.name}") == [f"received {sig.name}: ignored"] * 2, node.messages()
    time.sleep(0.2)
    node.assert_running()
    assert not conn.closed


def test_reload_without_changes_restarts_nothing(tmp_path, start_node, hub, tunnel_hub, gateway):
    path = tmp_path / "node.yaml"
    write_config(path, tunnel_hub, gateway.url, f"127.0.0.1:{free_port()}", TOKEN_A)
    relay = start_from_file(start_node, path, hub)
    conn = tunnel_hub.wait_connection(0, timeout=5)
    assert reload(relay.node) == "reload: nothing changed"
    assert lines_with(relay.node, "reloading") == ["reloading: received SIGHUP"]
    time.sleep(0.5)
    assert not conn.closed and len(tunnel_hub.attempts) == 1
    assert len(lines_with(relay.node, "listening on")) == 1
    relay.node.assert_running()


def test_reload_moves_gateway_relay_and_token(tmp_path, start_node, hub, tunnel_hub, gateway):
    """Gateway, relay address and token change at once: the tunnel reconnects with the new token and
    forwards to the new gateway, the heartbeat uses both, the relay server moves."""
    other = FakeHTTPServer("gateway2").start()
    try:
        other.set("/where", status=200, body=b"second")
        gateway.set("/where", status=200, body=b"first")
        path = tmp_path / "node.yaml"
        old_addr, new_addr = f"127.0.0.1:{free_port()}", f"127.0.0.1:{free_port()}"
        write_config(path, tunnel_hub, gateway.url, old_addr, TOKEN_A)
        relay = start_from_file(start_node, path, hub)
        node = relay.node
        first = tunnel_hub.wait_connection(0, timeout=5)
        assert tunnel_answer(first, "a", "/where")["body"] == "first"

        write_config(path, tunnel_hub, other.url, new_addr, TOKEN_B)
        since = time.monotonic()
        assert reload(node) == (f"reload: gateway {gateway.url} -> {other.url}, "
                                f"relay {old_addr} -> {new_addr}, token changed")
        reloaded = time.monotonic()
        assert first.wait_closed(5) and first.close_code_from_node == 1001
        second = tunnel_hub.wait_connection(1, timeout=5)
        assert second.header("Authorization") == f"Bearer {TOKEN_B}"
        assert tunnel_answer(second, "b", "/where")["body"] == "second"
        # The restarted heartbeat carries the new token. (The first heartbeat, sent at start, may reach
        # the hub after the reload on a busy machine: it carries the old one.)
        beat = wait_until(lambda: [b for b in hub.requests_to(HB)
                                   if b.time > reloaded and b.header("Authorization") == f"Bearer {TOKEN_B}"],
                          timeout=5)
        assert beat, [(b.time - reloaded, b.header("Authorization")) for b in hub.requests_to(HB)]
        assert other.wait_requests("/health", timeout=5)

        node.wait_for_line(rf"^local relay server listening on {new_addr}$", timeout=5, after=since)
        new_port = int(new_addr.rsplit(":", 1)[1])
        wait_until(lambda: _accepts(new_port), timeout=5)
        with pytest.raises(OSError):
            connect(relay.port, timeout=1).close()
        relay.port = new_port
        assert relay.request("GET", "/friends").status == 200
        assert hub.requests_to("/api/friends")[-1].header("Authorization") == f"Bearer {TOKEN_B}"
        assert TOKEN_A.encode() not in node.stderr and TOKEN_B.encode() not in node.stderr
        assert not lines_with(node, "error")
        node.assert_running()
    finally:
        other.close()


def _refuses(port):
    """One connection attempt: True when nothing listens on the port."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return False
    except ConnectionRefusedError:
        return True


def _accepts(port):
    try:
        connect(port, timeout=1).close()
        return True
    except OSError:
        return False


def test_reload_of_the_token_alone_keeps_the_relay_listening(tmp_path, start_node, hub, tunnel_hub,
                                                              gateway):
    path = tmp_path / "node.yaml"
    addr = f"127.0.0.1:{free_port()}"
    write_config(path, tunnel_hub, gateway.url, addr, TOKEN_A)
    relay = start_from_file(start_node, path, hub)
    tunnel_hub.wait_connection(0, timeout=5)
    held = connect(relay.port)  # an idle keep-alive caller; a rebind would close it
    try:
        write_config(path, tunnel_hub, gateway.url, addr, TOKEN_B)
        assert reload(relay.node) == "reload: token changed"
        assert relay.request("GET", "/friends").status == 200
        assert hub.requests_to("/api/friends")[-1].header("Authorization") == f"Bearer {TOKEN_B}"
        assert len(lines_with(relay.node, "listening on")) == 1
        held.settimeout(0.3)
        with pytest.raises(socket.timeout):
            held.recv(1)  # still open: nothing restarted the server
    finally:
        held.close()
    tunnel_hub.wait_connection(1, timeout=5)  # the tunnel carries the token: it reconnects


def test_reload_to_a_busy_port_keeps_the_relay_where_it_was(tmp_path, start_node, hub, tunnel_hub, gateway):
    path = tmp_path / "node.yaml"
    old_addr = f"127.0.0.1:{free_port()}"
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    new_addr = f"127.0.0.1:{taken.getsockname()[1]}"
    try:
        write_config(path, tunnel_hub, gateway.url, old_addr, TOKEN_A)
        relay = start_from_file(start_node, path, hub)
        node = relay.node
        write_config(path, tunnel_hub, gateway.url, new_addr, TOKEN_B)
        assert reload(node) == f"reload: relay {old_addr} -> {new_addr}, token changed"
        _, line = node.wait_for_line(r"^reload: the local relay server keeps listening on ", timeout=5)
        assert line == (f"reload: the local relay server keeps listening on {old_addr}: "
                        f"listen tcp {new_addr}: bind: Address already in use"), line
        # Still serving where it was, with the token the reload brought.
        assert relay.request("GET", "/health").json() == {"relayAddr": old_addr, "status": "ok"}
        assert relay.request("GET", "/metrics").status == 200
        assert relay.request("GET", "/ready").status in (200, 503)
        assert relay.request("GET", "/friends").status == 200
        assert hub.requests_to("/api/friends")[-1].header("Authorization") == f"Bearer {TOKEN_B}"
        assert not lines_with(node, "local relay server error")
    finally:
        taken.close()
    # Once the port is free, the next reload moves the relay server.
    since = time.monotonic()
    assert reload(node) == f"reload: relay {old_addr} -> {new_addr}"
    node.wait_for_line(rf"^local relay server listening on {new_addr}$", timeout=5, after=since)
    relay.port = int(new_addr.rsplit(":", 1)[1])
    assert relay.request("GET", "/health").json() == {"relayAddr": new_addr, "status": "ok"}
    node.assert_running()


def test_reload_that_moves_the_relay_lets_a_call_in_flight_finish(tmp_path, start_node, hub, tunnel_hub,
                                                                  gateway):
    """A call the hub takes longer than the stop's 3-second grace to answer still gets the hub's answer
    after the relay server moved: only new connections go to the new address."""
    hub.set("/api/friends", Reply(200, JSON, b'{"friends":["late"]}', delay=4))
    path = tmp_path / "node.yaml"
    old_addr, new_addr = (f"127.0.0.1:{port}" for port in two_free_ports())
    write_config(path, tunnel_hub, gateway.url, old_addr, TOKEN_A)
    relay = start_from_file(start_node, path, hub)
    answers = []
    caller = threading.Thread(target=lambda: answers.append(relay.request("GET", "/friends", timeout=15)))
    caller.start()
    hub.wait_requests("/api/friends", timeout=5)
    write_config(path, tunnel_hub, gateway.url, new_addr, TOKEN_A)
    moved = time.monotonic()
    assert reload(relay.node) == f"reload: relay {old_addr} -> {new_addr}"
    relay.node.wait_for_line(rf"^local relay server listening on {new_addr}$", timeout=5, after=moved)
    new_port = int(new_addr.rsplit(":", 1)[1])
    assert wait_until(lambda: _accepts(new_port), timeout=5)
    # The old listener closes as the new one opens (within a turn of the event loop).
    assert wait_until(lambda: _refuses(relay.port), timeout=1), "the old address still takes connections"
    caller.join(15)
    assert answers and (answers[0].status, answers[0].body) == (200, b'{"friends":["late"]}'), answers
    assert answers[0].header("Connection") == "close"
    assert time.monotonic() - moved >= 3.0  # past the grace a stop would have given it
    assert len(hub.requests_to("/api/friends")) == 1
    relay.node.assert_running()


def two_free_ports():
    first = free_port()
    second = wait_until(lambda: (p := free_port()) != first and p, timeout=1)
    return first, second


def silent_tunnel_config(path, silent, gateway, relay_addr, token):
    """A configuration whose tunnel URL names a server that accepts the connection and never answers."""
    class Hub:
        url = f"ws://127.0.0.1:{silent.port}/tunnel"
    write_config(path, Hub, gateway.url, relay_addr, token)


def test_reload_ends_a_hanging_dial_at_once(tmp_path, start_node, hub, tunnel_hub, gateway):
    silent = SilentServer()
    try:
        path = tmp_path / "node.yaml"
        addr = f"127.0.0.1:{free_port()}"
        silent_tunnel_config(path, silent, gateway, addr, TOKEN_A)
        node = start_from_file(start_node, path, hub).node
        assert wait_until(lambda: silent.conns, timeout=5)  # the dial waits for the handshake's answer
        write_config(path, tunnel_hub, gateway.url, addr, TOKEN_A)
        sent = time.monotonic()
        node.proc.send_signal(signal.SIGHUP)
        tunnel_hub.wait_connection(0, timeout=5)
        assert tunnel_hub.attempts[0].time - sent < 1.0
        assert wait_until(lambda: silent.conns[0].closed_at, timeout=2)
        assert not lines_with(node, "tunnel error"), node.messages()  # a dial given up is no error
        node.assert_running()
    finally:
        silent.close()


def test_stop_ends_a_hanging_dial_at_once(tmp_path, start_node, hub, gateway):
    silent = SilentServer()
    try:
        path = tmp_path / "node.yaml"
        silent_tunnel_config(path, silent, gateway, f"127.0.0.1:{free_port()}", TOKEN_A)
        node = start_from_file(start_node, path, hub).node
        assert wait_until(lambda: silent.conns, timeout=5)
        sent = time.monotonic()
        node.proc.send_signal(signal.SIGTERM)
        assert node.wait(timeout=5) == 0
        assert time.monotonic() - sent < 1.0
        assert node.messages()[-1] == "stopping: received SIGTERM", node.messages()
    finally:
        silent.close()


@pytest.mark.parametrize("change, reason", [
    ("gateway:\n  localUrl: \" \"\n", "gateway localUrl is required"),
    ("heartbeat:\n  intervalSeconds: 99999999999\n", "heartbeat intervalSeconds 99999999999 is too large"),
    ("node: [unclosed\n", None),  # the YAML reader's own text
    ("no-token", "node token is required"),
], ids=["blank-gateway", "interval-too-large", "bad-yaml", "no-token"])
def test_invalid_reload_keeps_the_running_configuration(tmp_path, start_node, hub, tunnel_hub, gateway,
                                                        change, reason):
    path = tmp_path / "node.yaml"
    addr = f"127.0.0.1:{free_port()}"
    write_config(path, tunnel_hub, gateway.url, addr, TOKEN_A)
    relay = start_from_file(start_node, path, hub)
    conn = tunnel_hub.wait_connection(0, timeout=5)
    if change == "no-token":
        write_config(path, tunnel_hub, gateway.url, addr, "''")
    else:
        path.write_text(path.read_text().replace("gateway:", "old-gateway:") + change
                        if "gateway" in change else path.read_text() + change)
    line = reload(relay.node)
    assert line.startswith("reload failed: ") and line.endswith("; the running configuration stays"), line
    if reason:
        assert reason in line, line
    assert relay.request("GET", "/friends").status == 200
    assert hub.requests_to("/api/friends")[-1].header("Authorization") == f"Bearer {TOKEN_A}"
    assert tunnel_answer(conn, "x", "/ok")["status"] == 200
    assert not conn.closed and len(tunnel_hub.attempts) == 1
    relay.node.assert_running()


# --- The service manager's socket -----------------------------------------------------------------

class NotifySocket:
    """A unix datagram socket standing in for the service manager's; collects what arrives."""

    def __init__(self, path):
        self.path = str(path)
        self.on_ready = None  # called on the receiving thread when READY=1 arrives
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages = []  # (time, text)
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        self.sock.settimeout(0.1)
        while not self._stop:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            if data == b"READY=1" and self.on_ready:
                self.on_ready()
            self.messages.append((time.monotonic(), data.decode()))

    def texts(self, prefix=""):
        return [m for _, m in self.messages if m.startswith(prefix)]

    def wait(self, prefix, count=1, timeout=5):
        return wait_until(lambda: len(self.texts(prefix)) >= count and self.texts(prefix), timeout)

    def close(self):
        self._stop = True
        self._thread.join(1)
        self.sock.close()


@pytest.fixture
def notify_socket(tmp_path):
    sock = NotifySocket(tmp_path / "notify.sock")
    yield sock
    sock.close()


def test_service_manager_hears_ready_status_watchdog_reload_and_stop(start_node, tunnel_hub, hub,
                                                                      notify_socket):
    # The tunnel's first attempt is refused: READY=1 waits for the attempt, not for its success.
    tunnel_hub.refuse_status = 503
    port = free_port()
    accepting = []
    notify_socket.on_ready = lambda: accepting.append(_accepts(port))
    node = start_node("--heartbeat-interval", "1", opts={"relay-addr": f"127.0.0.1:{port}"},
                      env={"NOTIFY_SOCKET": notify_socket.path, "WATCHDOG_USEC": "400000"})
    assert notify_socket.wait("READY=1")
    assert accepting[0] is True  # the relay server listened before READY=1
    ready_at = next(t for t, m in notify_socket.messages if m == "READY=1")
    listening_at, _ = node.wait_for_line(r"^local relay server listening on ", timeout=5)
    first_attempt = tunnel_hub.wait_attempts(1, timeout=5)[0].time
    # Log lines and handshakes reach the test by other ways than the datagram: a little slack.
    assert listening_at <= ready_at + 0.25 and first_attempt <= ready_at + 0.5
    assert notify_socket.wait("STATUS=tunnel connecting, heartbeat ")

    tunnel_hub.refuse_status = None
    hub.set(HB, status=401, headers=JSON, body=b"{}")
    assert notify_socket.wait("STATUS=tunnel connected, heartbeat refused (status 401)", timeout=8)
    hub.set(HB, status=200, headers=JSON, body=b"{}")
    assert notify_socket.wait("STATUS=tunnel connected, heartbeat ok", timeout=4)
    statuses = notify_socket.texts("STATUS=")
    assert all(a != b for a, b in zip(statuses, statuses[1:])), statuses  # sent only on a change

    # The keep-alive at half the watchdog period: about 5 a second.
    before = len(notify_socket.texts("WATCHDOG=1"))
    time.sleep(1.0)
    assert 3 <= len(notify_socket.texts("WATCHDOG=1")) - before <= 8

    node.proc.send_signal(signal.SIGHUP)
    node.wait_for_line(r"^reload: nothing changed$", timeout=5)
    assert notify_socket.wait("READY=1", count=2)
    texts = [m for _, m in notify_socket.messages if not m.startswith(("WATCHDOG", "STATUS"))]
    assert texts[0] == "READY=1" and texts[1].startswith("RELOADING=1\nMONOTONIC_USEC=") and \
        texts[2] == "READY=1", texts
    node.proc.send_signal(signal.SIGTERM)
    assert node.wait(timeout=6) == 0
    assert notify_socket.texts("STOPPING=1") == ["STOPPING=1"]


def test_ready_comes_when_the_relay_server_cannot_listen(start_node, notify_socket):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    try:
        node = start_node(opts={"relay-addr": f"127.0.0.1:{taken.getsockname()[1]}"},
                          env={"NOTIFY_SOCKET": notify_socket.path})
        assert notify_socket.wait("READY=1")
        node.wait_for_line(r"^local relay server error: .*: Address already in use$", timeout=3)
        node.assert_running()
    finally:
        taken.close()


def test_nothing_is_sent_without_a_notify_socket(start_node, tunnel_hub, notify_socket):
    # The socket exists, but the node is not told about it.
    node = start_node(env={"WATCHDOG_USEC": "200000"})
    tunnel_hub.wait_connection(0, timeout=5)
    time.sleep(0.6)
    node.assert_running()
    assert notify_socket.messages == []


# --- /ready ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("state, status, body", [
    ("ready", 200, b"ready\n"),
    ("tunnel-down", 503, b"not ready: tunnel not connected\n"),
    ("heartbeat-refused", 503, b"not ready: the hub refused the last heartbeat\n"),
    ("heartbeat-failed", 503, b"not ready: the last heartbeat failed\n"),
])
def test_ready_in_each_state(start_node, hub, tunnel_hub, state, status, body):
    if state == "tunnel-down":
        tunnel_hub.stop()
    elif state == "heartbeat-refused":
        hub.set(HB, status=403, headers=JSON, body=b"{}")
    elif state == "heartbeat-failed":
        hub.set(HB, status=500, headers=JSON, body=b"{}")
    relay = start_relay(start_node)
    hub.wait_requests(HB, timeout=5)
    if state != "tunnel-down":
        tunnel_hub.wait_connection(0, timeout=5)
    # The hub has the heartbeat; the node may not have read the answer yet.
    answer = wait_until(lambda: (a := relay.request("GET", "/ready")).body == body and a, timeout=3)
    assert answer, relay.request("GET", "/ready").raw
    assert answer.status == status
    assert answer.header("Content-Type") == "text/plain; charset=utf-8"
    assert relay.request("HEAD", "/ready").status == status
    assert relay.request("GET", "/health").status == 200  # /health keeps its meaning


def test_ready_follows_the_tunnel(start_node, hub, tunnel_hub):
    relay = start_relay(start_node)
    conn = tunnel_hub.wait_connection(0, timeout=5)
    assert wait_until(lambda: relay.request("GET", "/ready").status == 200, timeout=5)
    conn.close(1000)
    assert wait_until(lambda: relay.request("GET", "/ready").status == 503, timeout=3)
    tunnel_hub.wait_connection(1, timeout=5)
    assert wait_until(lambda: relay.request("GET", "/ready").status == 200, timeout=3)


# --- Metrics --------------------------------------------------------------------------------------

PROMTOOL = shutil.which("promtool")


def check_metrics(text):
    """promtool's lint of one scrape; its findings are the failure."""
    assert PROMTOOL, "promtool not installed (scripts/setup installs the prometheus package)"
    r = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True, text=True,
                       timeout=30)
    assert (r.returncode, r.stdout + r.stderr) == (0, ""), r.stdout + r.stderr


def scrape(relay):
    answer = relay.request("GET", "/metrics")
    assert answer.status == 200, answer.raw
    text = answer.body.decode()
    check_metrics(text)
    samples = {}
    for line in text.splitlines():
        if not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            samples[key] = float(value)
    return samples


ROUTES = ["/relay", "/directory", "/friends", "/blacklist", "/blacklist/add", "/blacklist/remove",
          "/health", "other"]
CLASSES = ["other", "1xx", "2xx", "3xx", "4xx", "5xx"]


def test_every_series_exists_from_the_start_and_scrapes_are_not_counted(start_node, hub, tunnel_hub):
    hub.stop()  # nothing is accepted, nothing connects
    tunnel_hub.stop()
    relay = start_relay(start_node)
    for target in ("/status", "/ready", "/metrics"):
        relay.request("GET", target)
    samples = scrape(relay)
    for route in ROUTES:
        for cls in CLASSES:
            assert samples[f'node_client_relay_requests_total{{route="{route}",class="{cls}"}}'] == 0
    for cls in CLASSES:
        assert samples[f'node_client_tunnel_requests_total{{class="{cls}"}}'] == 0
    assert not [k for k in samples if '"/status"' in k or '"/metrics"' in k or '"/ready"' in k]
    for key in ("node_client_tunnel_last_connected_timestamp_seconds",
                "node_client_heartbeat_last_success_timestamp_seconds"):
        assert samples[key] == 0, key
    assert samples["node_client_ready"] == 0
    now = time.time()
    assert now - 30 <= samples["process_start_time_seconds"] <= now
    assert 3 <= samples["process_open_fds"] < samples["process_max_fds"]
    assert 1 << 20 <= samples["process_resident_memory_bytes"] <= 1 << 30
    assert 0 <= samples["process_cpu_seconds_total"] < 30
    status = relay.request("GET", "/status").json()
    assert status["relayRequests"]["/friends"] == dict(zip(CLASSES[1:], [0] * 5))
    assert "/status" not in status["relayRequests"] and "/ready" not in status["relayRequests"]


def outcomes(samples):
    return [samples[f'node_client_heartbeats_total{{outcome="{o}"}}'] for o in ("ok", "refused", "error")]


def test_heartbeat_and_tunnel_metrics_through_refusals_failures_and_recovery(start_node, hub,
                                                                            tunnel_hub):
    hub.set(HB, status=401, headers=JSON, body=b"{}")
    tunnel_hub.refuse_status = 401
    relay = start_relay(start_node, "--heartbeat-interval", "1")
    node = relay.node
    samples = wait_until(lambda: (s := scrape(relay)) and outcomes(s)[1] >= 2 and s, timeout=5)
    assert samples and outcomes(samples) == [0, samples["node_client_heartbeats_failed_total"], 0]
    assert samples["node_client_heartbeat_last_success_timestamp_seconds"] == 0
    assert samples["node_client_heartbeat_last_timestamp_seconds"] > 0
    assert wait_until(lambda: scrape(relay)["node_client_tunnel_dial_failures_total"] >= 2, timeout=6)
    assert samples["node_client_tunnel_last_connected_timestamp_seconds"] == 0

    hub.set(HB, status=502, headers=JSON, body=b"{}")  # an error, not a refusal
    assert wait_until(lambda: outcomes(scrape(relay))[2] >= 1, timeout=3)
    hub.stop()  # and no answer at all
    assert wait_until(lambda: outcomes(scrape(relay))[2] >= 2, timeout=4)
    failures = scrape(relay)["node_client_heartbeats_failed_total"]

    hub.start()
    hub.set(HB, status=200, headers=JSON, body=b"{}")
    tunnel_hub.refuse_status = None
    tunnel_hub.wait_connection(0, timeout=10)
    node.wait_for_line(r"^heartbeat accepted again after \d+ failures$", timeout=4)
    samples = scrape(relay)
    ok, refused, error = outcomes(samples)
    assert ok >= 1 and refused >= 2 and error >= 2
    assert samples["node_client_heartbeats_failed_total"] == refused + error >= failures
    assert time.time() - samples["node_client_heartbeat_last_success_timestamp_seconds"] < 3
    assert time.time() - samples["node_client_tunnel_last_connected_timestamp_seconds"] < 10
    dials = samples["node_client_tunnel_dial_failures_total"]
    assert dials >= 2

    recovered = lines_with(node, "heartbeat accepted again")
    assert len(recovered) == 1 and recovered[0].endswith(f"after {int(refused + error)} failures")
    beat = relay.request("GET", "/status").json()["heartbeat"]
    # A heartbeat may have been accepted between the two reads.
    assert (beat["byOutcome"]["refused"], beat["byOutcome"]["error"]) == (refused, error)
    assert beat["byOutcome"]["ok"] >= ok and beat["failed"] == refused + error
    assert beat["result"] == "ok" and beat["lastAccepted"]
    assert relay.request("GET", "/status").json()["tunnel"]["failedDials"] == dials
