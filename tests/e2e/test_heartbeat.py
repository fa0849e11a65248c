"""Heartbeat to the hub and the gateway health probe before each one."""

import time

import pytest

from fakes import Reply, ReservedPort

HB = "/api/nodes/heartbeat"
HEALTHY = b'{"health":{"gateway":"ok"},"status":"online","version":"1.0.0"}'
DOWN = b'{"health":{"gateway":"down"},"status":"degraded","version":"1.0.0"}'

# Headers the client may add by itself; anything else on a heartbeat is an extra (curl's
# "Accept: */*" or "Expect: 100-continue", say).
ALLOWED_HEADERS = {"host", "user-agent", "content-length", "content-type", "authorization",
                   "accept-encoding", "connection"}


def assert_heartbeat(req, body):
    assert req.method == "POST"
    assert req.target == HB
    assert req.body == body
    assert len(HEALTHY) == 63 and len(DOWN) == 67
    assert req.header("Authorization") == "Bearer T"
    assert req.header("Content-Type") == "application/json"
    assert req.header("Content-Length") == str(len(body)) and not req.chunked
    assert {n.lower() for n in req.header_names()} <= ALLOWED_HEADERS, req.headers
    assert [n.lower() for n in req.header_names()].count("authorization") == 1


def setup_gateway(gateway, case):
    if case == "not-running":
        gateway.stop()
    elif case == "301-to-200":
        gateway.set("/health", status=301, headers=[("Location", "/healthy")], body=b"")
        gateway.set("/healthy", status=200)
    elif case == "held-body":
        # Status and headers at once, then the body is held back: healthy once the 3-second
        # limit has cut the body off.
        gateway.set("/health", Reply(200, body=b"x" * 100, hold_body=20))
    else:
        status = int(case)
        gateway.set("/health", status=status, body=b"" if status in (204, 304) else b"body")


@pytest.mark.parametrize("case, expected", [
    ("200", HEALTHY), ("204", HEALTHY), ("301-to-200", HEALTHY), ("held-body", HEALTHY),
    ("304", DOWN), ("404", DOWN), ("500", DOWN), ("not-running", DOWN),
])
def test_heartbeat_reports_gateway_health(start_node, hub, gateway, case, expected):
    setup_gateway(gateway, case)
    node = start_node()
    beat = hub.wait_requests(HB, timeout=7)[0]
    assert_heartbeat(beat, expected)
    probes = gateway.requests_to()
    if case != "not-running":
        assert probes and probes[0].target == "/health"
    if case == "301-to-200":
        assert [p.target for p in probes[:2]] == ["/health", "/healthy"]
    for probe in probes:
        assert probe.method == "GET" and probe.body == b""
        assert probe.header("Authorization") is None  # the node token never goes to the gateway
        assert probe.time < beat.time  # probe first, then the post
    node.assert_running()
    assert not [m for m in node.messages() if m.startswith("heartbeat")]


def started_at(node, tunnel_hub):
    """When the node's activities started: its first tunnel attempt, which startup makes at once
    beside the heartbeat loop. (Process start would also count the loading of the binary, slow
    under sanitizers.)"""
    first = tunnel_hub.wait_attempts(1, timeout=5)[0].time
    assert first - node.started < 3.0
    return first


def test_first_heartbeat_at_once_then_every_period(start_node, hub, gateway, tunnel_hub):
    node = start_node("--heartbeat-interval", "1")
    beats = hub.wait_requests(HB, count=4, timeout=6)
    assert abs(beats[0].time - started_at(node, tunnel_hub)) < 0.8, \
        "the first heartbeat must not wait for a period"
    gaps = [b.time - a.time for a, b in zip(beats, beats[1:4])]
    assert all(0.6 <= g <= 1.4 for g in gaps), gaps
    # One probe before each heartbeat, after the previous one.
    probes = gateway.requests_to("/health")
    for prev, beat in zip([None] + beats[:3], beats[:4]):
        lo = prev.time if prev else 0
        assert any(lo < p.time < beat.time for p in probes), "no probe before a heartbeat"


def test_hanging_gateway_gives_back_to_back_heartbeats(start_node, hub, gateway, tunnel_hub):
    # Each probe takes the whole 3-second limit; with a 1-second period the next heartbeat starts
    # as soon as the previous one ends, and two never run at once.
    gateway.set("/health", hang=True)
    node = start_node("--heartbeat-interval", "1")
    beats = hub.wait_requests(HB, count=3, timeout=14)[:3]
    probes = gateway.requests_to("/health")
    assert all(b.body == DOWN for b in beats)
    events = sorted([(p.time, "probe") for p in probes] + [(b.time, "beat") for b in beats])
    kinds = [kind for t, kind in events if t <= beats[2].time]
    assert kinds == ["probe", "beat"] * 3, kinds
    assert abs(probes[0].time - started_at(node, tunnel_hub)) < 0.8
    for probe, beat in zip(probes, beats):
        assert 2.7 <= beat.time - probe.time <= 3.8  # the probe's 3-second limit
    gaps = [b.time - a.time for a, b in zip(beats, beats[1:])]
    assert all(2.6 <= g <= 3.8 for g in gaps), gaps


def test_unreachable_hub_logs_each_period_and_recovers(start_node, hub):
    hub.stop()  # port kept reserved: connections are refused
    node = start_node("--heartbeat-interval", "1")
    times = []
    for _ in range(3):
        t, _ = node.wait_for_line(r"^heartbeat error: \S", timeout=5,
                                        after=times[-1] + 0.01 if times else 0)
        times.append(t)
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert all(0.6 <= g <= 1.4 for g in gaps), gaps  # one line per period, no more
    hub.start()
    beat = hub.wait_requests(HB, timeout=3)[0]
    assert beat.body == HEALTHY
    time.sleep(1.5)
    assert not [t for t, l in node.timed_lines() if " heartbeat error: " in l and t > beat.time]
    node.assert_running()


@pytest.mark.parametrize("status, lines", [
    (500, []),
    # A refused token is said once, not at every heartbeat.
    (401, ["the hub refused the node token on a heartbeat (status 401); check the token from -token"]),
])
def test_hub_error_status_is_not_logged_but_a_refused_token_once(start_node, hub, status, lines):
    hub.set(HB, status=status, headers=[("Content-Type", "application/json")], body=b'{"error":"no"}')
    node = start_node("--heartbeat-interval", "1")
    hub.wait_requests(HB, count=3, timeout=5)
    assert [m for m in node.messages() if "heartbeat" in m] == lines, node.lines()
    node.assert_running()


def test_unreachable_hub_logs_error_each_period(start_node, hub, gateway):
    # A hub that refuses connections is logged at every period (an unparsable base URL gives "heartbeat
    # request error" instead: test_startup.py).
    dead = ReservedPort()
    try:
        node = start_node("--heartbeat-interval", "1", opts={"base-url": f"http://127.0.0.1:{dead.port}"})
        node.wait_for_line(r"^heartbeat error: ", timeout=5)
        time.sleep(2.3)
        msgs = node.messages()
        errors = [m for m in msgs if m.startswith("heartbeat error: ")]
        assert 2 <= len(errors) <= 4, msgs
        assert not [m for m in msgs if m.startswith("heartbeat request error: ")]
        # The probe still runs first each period.
        assert len(gateway.requests_to("/health")) >= len(errors)
        assert hub.requests_to() == []
        node.assert_running()
    finally:
        dead.release()


def test_heartbeat_path_is_appended_to_base_url_path(start_node, hub):
    start_node(opts={"base-url": hub.url + "/prefix//"})
    beat = hub.wait_requests(timeout=5)[0]
    assert beat.target == "/prefix" + HB


@pytest.mark.parametrize("value, one_second", [
    ("0x1", True), ("0b1", True), ("0o1", True), ("01", True), ("+1", True),
    ("0", False), ("-3", False),
])
def test_heartbeat_interval_option_forms(start_node, hub, value, one_second):
    # Integers with a base prefix or a sign are accepted; 0 and negative values are ignored, so
    # the 15-second default applies and no second heartbeat comes soon.
    node = start_node("--heartbeat-interval", value)
    if one_second:
        beats = hub.wait_requests(HB, count=2, timeout=4)
        assert 0.5 <= beats[1].time - beats[0].time <= 1.6
    else:
        hub.wait_requests(HB, count=1, timeout=4)
        time.sleep(2.0)
        assert len(hub.requests_to(HB)) == 1
    node.assert_running()
