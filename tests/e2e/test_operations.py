"""Running as a service: what the node says it is doing, how it stops, and what it shows of its
state (-version, GET /status, GET /metrics)."""

import datetime
import json
import re
import signal
import threading
import time

import pytest

from fakes import ReservedPort, Reply, wait_until
from relayclient import assert_json_error, start_relay

HB = "/api/nodes/heartbeat"
HEALTHY = b'{"health":{"gateway":"ok"},"status":"online","version":"1.0.0"}'
DOWN = b'{"health":{"gateway":"down"},"status":"degraded","version":"1.0.0"}'
TOKEN = "Tk-9f3Zq-distinct"  # never to be seen in any line


def refused_line(where, status, source="-token"):
    """The line for a refused token: it names the source the token came from."""
    return f"the hub refused the node token on {where} (status {status}); check the token from {source}"


def lines_with(node, text):
    return [m for m in node.messages() if text in m]


# --- What it is doing -----------------------------------------------------------------------------

@pytest.mark.parametrize("config", ["missing", "file"])
def test_start_line_names_the_settings_but_never_the_token(start_node, hub, tunnel_hub, gateway,
                                                           workdir, config):
    if config == "file":
        # Token, tunnel and gateway from the file; the line shows the normalised values.
        path = workdir / "node.yaml"
        path.write_text(f"server:\n  tunnelUrl: {tunnel_hub.url}\n"
                        f"node:\n  token: {TOKEN}\n"
                        f"gateway:\n  localUrl: {gateway.url}//\n")
        opts = {"config": str(path), "token": None, "tunnel-url": None, "gateway": None,
                "base-url": hub.url + "/"}
        shown = str(path)
    else:
        path = workdir.parent / "none.yaml"
        opts = {"token": TOKEN}
        shown = f"{path} (not found: options and defaults apply)"
    node = start_node(opts=opts)
    _, listening = node.wait_for_line(r"^local relay server listening on ", timeout=10)
    relay_addr = listening.rsplit(" ", 1)[1]
    tunnel_hub.wait_connection(0, timeout=5)
    node.wait_for_line(r"^tunnel connected to ", timeout=5)
    msgs = node.messages()
    start = (f"node-client 1.0.0 starting: config {shown}, hub {hub.url}, tunnel {tunnel_hub.url}, "
             f"gateway {gateway.url}, relay {relay_addr}")
    assert lines_with(node, "starting") == [start]
    assert msgs.index(start) < msgs.index(listening)
    assert TOKEN.encode() not in node.stderr + node.stdout
    assert hub.wait_requests(HB)[0].header("Authorization") == f"Bearer {TOKEN}"
    node.assert_running()


def test_tunnel_connected_after_each_handshake(start_node, tunnel_hub):
    node = start_node()
    first = tunnel_hub.wait_connection(0, timeout=5)
    node.wait_for_line(r"^tunnel connected to ", timeout=5)
    first.close(1000)  # the hub ends it; the node comes back after its backoff
    tunnel_hub.wait_connection(1, timeout=5)
    node.wait_for_line(r"^tunnel connected to ", timeout=5, after=first.closed_at)
    assert lines_with(node, "tunnel connected") == [f"tunnel connected to {tunnel_hub.url}"] * 2


@pytest.mark.parametrize("status, refused, refusal", [
    # Two refused handshakes (the second after the 2-second backoff, the third attempt 4 seconds
    # later): a refused token is said once, not at each retry.
    (401, 2, refused_line("the tunnel handshake", 401)),
    (403, 1, refused_line("the tunnel handshake", 403)),
    (503, 1, None),  # not about the token
], ids=["401-twice", "403", "503"])
def test_refused_handshakes_then_connected(start_node, tunnel_hub, status, refused, refusal):
    tunnel_hub.refuse_status = status
    node = start_node()
    tunnel_hub.wait_attempts(refused, timeout=5)
    tunnel_hub.refuse_status = None  # the next attempt succeeds
    tunnel_hub.wait_connection(0, timeout=8)
    node.wait_for_line(r"^tunnel connected to ", timeout=5)
    assert lines_with(node, "refused the node token") == ([refusal] if refusal else [])
    assert lines_with(node, "tunnel connected") == \
        [f"tunnel connected to {tunnel_hub.url} after {refused + 1} attempts"]
    assert len(lines_with(node, "tunnel error: ")) == refused
    node.assert_running()


def test_refused_token_line_names_the_token_file_used(start_node, hub, tunnel_hub, workdir):
    token_file = workdir / "token"
    token_file.write_text(TOKEN + "\n")
    token_file.chmod(0o600)
    tunnel_hub.refuse_status = 401
    hub.set(HB, status=401, headers=[("Content-Type", "application/json")], body=b"{}")
    node = start_node("-token-file", token_file, opts={"token": None})
    source = f"-token-file {token_file}"
    node.wait_for_line(r"on the tunnel handshake", timeout=5)
    node.wait_for_line(r"on a heartbeat", timeout=5)
    assert sorted(lines_with(node, "refused the node token")) == [refused_line("a heartbeat", 401, source),
                                                                 refused_line("the tunnel handshake", 401, source)]
    assert TOKEN.encode() not in node.stderr


def beats_after(hub, since, body=None):
    return [b for b in hub.requests_to(HB) if b.time > since and (body is None or b.body == body)]


def test_heartbeat_refusal_is_said_once_per_change(start_node, hub):
    node = start_node("--heartbeat-interval", "1")
    since = 0.0
    for status in (401, 401, 200, 403):
        hub.set(HB, status=status, headers=[("Content-Type", "application/json")], body=b"{}")
        since = time.monotonic()
        assert wait_until(lambda: beats_after(hub, since), timeout=4), f"no heartbeat answered {status}"
    time.sleep(0.3)
    assert lines_with(node, "refused the node token") == [refused_line("a heartbeat", 401),
                                                         refused_line("a heartbeat", 403)]
    node.assert_running()


# Gateway states, one after the other; each holds for two heartbeats. Only changes are logged:
# down (at start, or after being up) and up again after being down.
GATEWAY_STATES = {
    "up-at-start": (["up", "500", "up"], ["down", "up"]),
    "down-at-start": (["stopped", "up"], ["down", "up"]),
}


@pytest.mark.parametrize("states, expected", GATEWAY_STATES.values(), ids=GATEWAY_STATES.keys())
def test_gateway_health_changes_are_logged_once_each(start_node, hub, gateway, states, expected):
    url = gateway.url
    node, stopped = None, False
    for state in states:
        if state == "stopped":
            gateway.stop()  # the port stays reserved: probes are refused
        elif stopped:
            gateway.start()
        stopped = state == "stopped"
        if not stopped:
            gateway.set("/health", status=200 if state == "up" else int(state))
        since = time.monotonic()
        node = node or start_node("--heartbeat-interval", "1")
        body = HEALTHY if state == "up" else DOWN
        assert wait_until(lambda: len(beats_after(hub, since, body)) >= 2, timeout=5), \
            f"two heartbeats saying {state!r} did not come"
    time.sleep(0.2)
    got = [m for m in node.messages() if m.startswith("gateway")]
    words = ["up" if m == "gateway is up" else "down" if m.startswith(f"gateway {url} is down: ") else m
             for m in got]
    assert words == expected, got
    assert all(len(m) > len(f"gateway {url} is down: ") for m in got if "down" in m), got
    node.assert_running()


# --- No secret in any line ---------------------------------------------------------------------------

SECRET = "pa55-w0rd-7Rq"


def with_user(url, password=SECRET):
    scheme, rest = url.split("://", 1)
    return f"{scheme}://node:{password}@{rest}"


def test_a_url_password_is_masked_in_every_line_and_in_status(tmp_path, start_node, hub, tunnel_hub):
    """Start line, warnings, tunnel errors, the gateway's state, a refused and an accepted reload, /status:
    the password of a URL shows as xxxxx wherever the URL is shown."""
    dead = ReservedPort()
    path = tmp_path / "node.yaml"
    gateway = with_user(f"http://127.0.0.1:{dead.port}")

    def write(base, tunnel):
        path.write_text(f"server:\n  baseUrl: {base}\n  tunnelUrl: {tunnel}\ngateway:\n  localUrl: {gateway}\n")

    # A tunnel URL with user information fails each attempt before any traffic.
    write(with_user(hub.url), with_user(tunnel_hub.url))
    relay = start_relay(start_node, "--heartbeat-interval", "1",
                        opts={"config": str(path), "base-url": None, "tunnel-url": None, "gateway": None})
    node = relay.node
    node.wait_for_line(r"^tunnel error: ", timeout=5)
    node.wait_for_line(r"^gateway .* is down: ", timeout=5)
    status = relay.request("GET", "/status")
    assert SECRET.encode() not in status.body and "xxxxx" in status.json()["tunnel"]["lastError"], status.body
    write(with_user(hub.url, "other-" + SECRET), with_user(tunnel_hub.url))
    assert reload(node).startswith('reload failed: invalid tunnel URL "ws://node:xxxxx@')
    write(with_user(hub.url, "other-" + SECRET), tunnel_hub.url)
    assert reload(node) == f"reload: hub password changed, tunnel {with_user(tunnel_hub.url, 'xxxxx')} -> {tunnel_hub.url}"
    tunnel_hub.wait_connection(0, timeout=5)
    masked = [m for m in node.messages() if "xxxxx" in m]
    for prefix in ("node-client 1.0.0 starting: ", "warning: invalid tunnel URL", "tunnel error: ", "gateway http",
                   "reload failed: ", "reload: hub "):
        assert [m for m in masked if m.startswith(prefix)], (prefix, node.messages())
    assert SECRET.encode() not in node.stderr + node.stdout
    node.assert_running()
    dead.release()


def reload(node, timeout=5):
    since = time.monotonic()
    node.proc.send_signal(signal.SIGHUP)
    _, line = node.wait_for_line(r"^reload(: | failed: )", timeout=timeout, after=since)
    return line


# --- Stopping -------------------------------------------------------------------------------------

class InFlight:
    """One relay call made on a thread of its own; its answer and when it came."""

    def __init__(self, relay, target):
        self.answer = self.error = self.at = None
        self.thread = threading.Thread(target=self._run, args=(relay, target), daemon=True)
        self.thread.start()

    def _run(self, relay, target):
        try:
            self.answer = relay.request("GET", target, timeout=10)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.error = e
        self.at = time.monotonic()

    def result(self, timeout):
        self.thread.join(timeout)
        assert self.answer is not None, f"no reply to the relay call ({self.error!r})"
        return self.answer


def in_flight_stop(start_node, hub, gateway, tunnel_hub, hub_reply, gateway_reply=None):
    """A node with a tunnel request held by the gateway and a relay call held by the hub."""
    gateway.set("/slow", gateway_reply or Reply(hang=True))
    hub.set("/api/friends", hub_reply)
    relay = start_relay(start_node)
    conn = tunnel_hub.wait_connection(0, timeout=5)
    conn.send(json.dumps({"type": "req", "rid": "held", "method": "GET", "path": "/slow"}))
    call = InFlight(relay, "/friends")
    gateway.wait_requests("/slow", timeout=5)
    hub.wait_requests("/api/friends", timeout=5)
    return relay.node, conn, call


# The hub's answer to the relay call in flight and what the local caller must get; the gateway's
# answer to the tunnel request in flight and the status the hub must get.
STOPS = {
    "SIGTERM-both-answer": (signal.SIGTERM, Reply(200, [("Content-Type", "application/json")],
                                                  b'{"friends":[]}', delay=1), 200,
                            Reply(200, body=b"late", delay=1.5), 200),
    "SIGINT-both-silent": (signal.SIGINT, Reply(hang=True), 502, Reply(hang=True), 502),
}


@pytest.mark.parametrize("sig, hub_reply, relay_status, gateway_reply, tunnel_status", STOPS.values(),
                         ids=STOPS.keys())
def test_signal_stops_cleanly_with_requests_in_flight(start_node, hub, gateway, tunnel_hub,
                                                     sig, hub_reply, relay_status, gateway_reply,
                                                     tunnel_status):
    node, conn, call = in_flight_stop(start_node, hub, gateway, tunnel_hub, hub_reply, gateway_reply)
    sent = time.monotonic()
    node.proc.send_signal(sig)
    assert node.wait(timeout=6) == 0
    ended = time.monotonic() - sent
    assert ended <= 5.0, ended
    assert lines_with(node, "stopping") == [f"stopping: received {sig.name}"]
    # The stop itself logs no error.
    assert node.messages()[-1] == f"stopping: received {sig.name}", node.messages()

    # The tunnel request in flight is answered from the gateway when it finishes within the 3-second
    # grace, with 502 once the grace is over; then the tunnel is closed 1001.
    answer = json.loads(conn.recv(timeout=1))
    assert (answer["rid"], answer["status"]) == ("held", tunnel_status), answer
    assert conn.wait_closed(2)
    assert conn.close_code_from_node == 1001
    if tunnel_status == 200:
        assert answer["body"] == "late"
    else:
        assert 2.5 <= conn.closed_at - sent, conn.closed_at - sent

    # The local caller gets the hub's answer, or a clear error once the hub has had ~3 seconds.
    reply = call.result(timeout=2)
    if relay_status == 200:
        assert (reply.status, reply.body) == (200, b'{"friends":[]}'), reply.raw
    else:
        assert reply.status == 502 and reply.header("Content-Type") == "application/json", reply.raw
        assert isinstance(json.loads(reply.body)["error"], str)
        assert 2.0 <= call.at - sent <= 4.5, call.at - sent


def test_stop_during_a_heartbeat_logs_no_error(start_node, hub, tunnel_hub):
    hub.set(HB, Reply(hang=True))
    node = start_node()
    hub.wait_requests(HB, timeout=5)
    tunnel_hub.wait_connection(0, timeout=5)
    node.proc.send_signal(signal.SIGTERM)
    assert node.wait(timeout=6) == 0
    assert node.messages()[-1] == "stopping: received SIGTERM", node.messages()


def test_signal_while_the_tunnel_waits_to_reconnect(start_node, tunnel_hub):
    tunnel_hub.stop()
    node = start_node()
    node.wait_for_line(r"^tunnel error: ", timeout=5)
    sent = time.monotonic()
    node.proc.send_signal(signal.SIGTERM)
    assert node.wait(timeout=5) == 0
    assert time.monotonic() - sent <= 5.0
    assert lines_with(node, "stopping") == ["stopping: received SIGTERM"]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_second_signal_ends_at_once(start_node, hub, gateway, tunnel_hub, sig):
    # A silent hub keeps the first stop waiting on the relay call for up to 3 seconds.
    node, _, _ = in_flight_stop(start_node, hub, gateway, tunnel_hub, Reply(hang=True))
    node.proc.send_signal(sig)
    node.wait_for_line(r"^stopping: ", timeout=2)
    time.sleep(0.3)
    node.assert_running()
    again = time.monotonic()
    node.proc.send_signal(sig)
    rc = node.wait(timeout=3)
    assert time.monotonic() - again < 1.0
    assert rc != 0, "a second signal must not wait for the clean stop"


# --- State ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("flag", ["-version", "--version"])
def test_version_flag(start_node, flag):
    node = start_node(flag)
    assert node.wait(timeout=5) == 0
    # The heartbeat's version, then the commit and the build date.
    first, second = node.stdout.decode().splitlines()
    assert first == "node-client 1.0.0"
    assert re.fullmatch(r"commit [0-9a-f]{7,40}(-modified)?, built \d{4}-\d\d-\d\d", second), second
    assert node.stderr == b""  # nothing started


def tunnel_request(conn, rid, path):
    conn.send(json.dumps({"type": "req", "rid": rid, "method": "GET", "path": path}))
    answer = json.loads(conn.recv(timeout=5))
    assert answer["rid"] == rid
    return answer["status"]


@pytest.fixture(params=["all-up", "all-down"])
def busy_relay(request, start_node, hub, gateway, tunnel_hub):
    """A node after some traffic: two tunnel requests (answered 200 and 404) and two GET /friends
    (2xx), or with the hub, its tunnel and the gateway all gone and two GET /friends (the hub
    unreachable: 5xx)."""
    if request.param == "all-down":
        hub.stop()
        tunnel_hub.stop()
        gateway.stop()
    relay = start_relay(start_node, "--heartbeat-interval", "1")
    if request.param == "all-up":
        gateway.set("/nf", status=404)
        conn = tunnel_hub.wait_connection(0, timeout=5)
        assert [tunnel_request(conn, "a", "/ok"), tunnel_request(conn, "b", "/nf")] == [200, 404]
        hub.wait_requests(HB, timeout=5)
    else:
        for pattern in (r"^tunnel error: ", r"^heartbeat error: ", r" is down: "):
            relay.node.wait_for_line(pattern, timeout=5)
    friends = [relay.request("GET", "/friends").status for _ in range(2)]
    assert friends == ([200, 200] if request.param == "all-up" else [502, 502])
    return request.param, relay


def test_status_after_traffic(busy_relay):
    state, relay = busy_relay
    answer = relay.request("GET", "/status")
    assert answer.status == 200 and answer.header("Content-Type") == "application/json", answer.raw
    status = answer.json()
    assert set(status) == {"version", "uptimeSeconds", "ready", "tunnel", "heartbeat", "gateway",
                           "tunnelRequests", "relayBeyondLoopback", "relayRequests", "process"}, status
    assert status["relayBeyondLoopback"] is False  # the relay listens on 127.0.0.1
    assert status["version"] == "1.0.0"
    assert 0 <= status["uptimeSeconds"] <= 30
    tunnel, beat, gateway = status["tunnel"], status["heartbeat"], status["gateway"]
    assert set(tunnel) == {"connected", "since", "lastConnected", "reconnects", "failedDials",
                           "lastError"}
    assert set(beat) == {"last", "lastAccepted", "result", "outcome", "sent", "failed", "byOutcome"}
    assert set(status["process"]) == {"startTime", "openFds", "maxFds", "residentBytes", "cpuSeconds"}
    assert_recent(status["process"]["startTime"])
    assert set(gateway) == {"healthy", "lastError"}
    assert tunnel["reconnects"] == 0
    assert beat["sent"] >= 1 and isinstance(beat["outcome"], str) and beat["outcome"]
    assert_recent(beat["last"])
    classes = ["1xx", "2xx", "3xx", "4xx", "5xx"]
    if state == "all-up":
        assert tunnel["connected"] is True
        assert_recent(tunnel["since"])
        assert beat["failed"] == 0 and beat["result"] == "ok"
        assert beat["byOutcome"] == {"ok": beat["sent"], "refused": 0, "error": 0}
        assert status["ready"] is True
        assert_recent(tunnel["lastConnected"])
        assert (gateway["healthy"], gateway["lastError"]) == (True, "")
        assert status["tunnelRequests"] == dict(zip(classes, [0, 1, 0, 1, 0]))
        assert status["relayRequests"]["/friends"] == dict(zip(classes, [0, 2, 0, 0, 0]))
    else:
        assert tunnel["connected"] is False and tunnel["lastError"]
        assert beat["failed"] == beat["sent"] == beat["byOutcome"]["error"]
        assert beat["lastAccepted"] is None and beat["result"] == "error"
        assert status["ready"] is False and tunnel["failedDials"] >= 1
        assert gateway["healthy"] is False and gateway["lastError"]
        assert status["tunnelRequests"] == dict(zip(classes, [0] * 5))
        assert status["relayRequests"]["/friends"] == dict(zip(classes, [0, 0, 0, 0, 2]))


def assert_recent(stamp):
    """An ISO 8601 UTC time stamp within the last minute."""
    assert isinstance(stamp, str), stamp
    when = datetime.datetime.fromisoformat(stamp.replace("Z", "+00:00"))
    age = datetime.datetime.now(datetime.timezone.utc) - when
    assert datetime.timedelta(seconds=-2) <= age <= datetime.timedelta(seconds=60), stamp


def parse_metrics(text):
    """Samples of a Prometheus text exposition {"name{labels}": value}; every sample's metric has
    a # HELP and a # TYPE line before it."""
    helped, typed, samples = set(), set(), {}
    for line in text.splitlines():
        if line.startswith("# HELP "):
            helped.add(line.split(" ")[2])
        elif line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ")
            assert kind in ("counter", "gauge"), line
            typed.add(name)
        else:
            key, value = line.rsplit(" ", 1)
            name = key.split("{", 1)[0]
            assert name in helped and name in typed, f"{name} has no HELP or TYPE before it"
            samples[key] = float(value)
    return samples


def test_metrics_after_traffic(busy_relay):
    state, relay = busy_relay
    answer = relay.request("GET", "/metrics")
    assert answer.status == 200, answer.raw
    assert answer.header("Content-Type").startswith("text/plain"), answer.raw
    samples = parse_metrics(answer.body.decode())
    up = 1 if state == "all-up" else 0
    cls = "2xx" if state == "all-up" else "5xx"
    assert samples['node_client_info{version="1.0.0"}'] == 1
    assert samples["node_client_tunnel_connected"] == up
    assert samples["node_client_gateway_up"] == up
    assert samples[f'node_client_relay_requests_total{{route="/friends",class="{cls}"}}'] == 2
    assert samples['node_client_heartbeats_total{outcome="ok"}' if up else
                   'node_client_heartbeats_total{outcome="error"}'] >= 1
    if state == "all-up":
        assert samples['node_client_tunnel_requests_total{class="2xx"}'] == 1
        assert samples['node_client_tunnel_requests_total{class="4xx"}'] == 1


@pytest.mark.parametrize("method, target, header, status, message", [
    ("GET", "/status", ("Origin", "http://evil.example"), 403, "forbidden origin"),
    ("GET", "/metrics", ("Origin", "http://evil.example"), 403, "forbidden origin"),
    ("GET", "/status", ("Host", "evil.example"), 403, "forbidden host"),
    ("POST", "/status", None, 405, "method not allowed"),
    ("POST", "/metrics", None, 405, "method not allowed"),
    ("GET", "/ready", ("Origin", "http://evil.example"), 403, "forbidden origin"),
    ("GET", "/ready", ("Host", "evil.example"), 403, "forbidden host"),
    ("POST", "/ready", None, 405, "method not allowed"),
])
def test_state_routes_are_guarded(relay, hub, method, target, header, status, message):
    if header and header[0] == "Host":
        answer = relay.request(method, target, host=header[1])
    else:
        answer = relay.request(method, target, b"" if method == "POST" else None,
                               headers=[header] if header else [])
    assert_json_error(answer, status, message)
