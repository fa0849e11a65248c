"""The tunnel stays truthfully alive: pings are answered while a request is forwarded, requests that
arrive meanwhile are served in order, a close from the hub lets the request in flight finish, and a
hub that vanishes is noticed by TCP keep-alive."""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import time
from pathlib import Path

import pytest

from fakes import FakeTunnelHub, NodeProcess, Reply, free_port
from hostile import RawHub, close_frame, frame
from test_tunnel import compact, forwarded, read_answer

TEXT, CLOSE = 0x1, 0x8


@pytest.fixture
def pinging_hub():
    """A websockets hub with the library's own keep-alive: a ping every second, one second to answer,
    else it closes the tunnel with 1011."""
    hub = FakeTunnelHub(ping_interval=1, ping_timeout=1).start()
    yield hub
    hub.close()


@pytest.fixture
def raw_hub():
    hub = RawHub()
    yield hub
    hub.close()


def request(rid, path):
    return compact({"type": "req", "rid": rid, "method": "GET", "path": path})


def ping_rtt(conn) -> float:
    started = time.monotonic()
    assert conn.ping(b"alive?", timeout=1), "no pong within a second"
    return time.monotonic() - started


def test_pinging_hub_keeps_the_tunnel_through_a_slow_gateway_call(start_node, pinging_hub, gateway):
    gateway.set("/slow", Reply(200, [("Content-Type", "text/plain")], b"done", delay=5))
    start_node(opts={"tunnel-url": pinging_hub.url})
    conn = pinging_hub.wait_connection(0)
    sent = time.monotonic()
    conn.send(request("s", "/slow"))
    gateway.wait_requests("/slow", timeout=3)
    rtts = []
    while time.monotonic() - sent < 4:
        rtts.append(ping_rtt(conn))
        time.sleep(0.4)
    _, answer = read_answer(conn, timeout=5)
    assert (answer["rid"], answer["status"], answer["body"]) == ("s", 200, "done")
    assert time.monotonic() - sent >= 4.8
    assert max(rtts) < 0.5, rtts  # prompt: not held until the gateway call ends
    assert not conn.closed and len(pinging_hub.connections) == 1


def test_requests_arriving_during_a_forwarded_request_are_served_in_order(start_node, tunnel_hub, gateway):
    gateway.set("/slow", Reply(200, [("Content-Type", "text/plain")], b"slow", delay=1.5))
    start_node()
    conn = tunnel_hub.wait_connection(0)
    conn.send(request("r1", "/slow"))
    gateway.wait_requests("/slow", timeout=3)
    for i in (2, 3, 4):
        conn.send(request(f"r{i}", f"/fast{i}"))
    assert ping_rtt(conn) < 0.5  # read meanwhile, and still one request at a time
    answers = [read_answer(conn, timeout=5)[1] for _ in range(4)]
    assert [a["rid"] for a in answers] == ["r1", "r2", "r3", "r4"]
    assert [a["status"] for a in answers] == [200] * 4
    conn.expect_no_message(0.5)  # one answer each
    got = forwarded(gateway)
    assert [r.path for r in got] == ["/slow", "/fast2", "/fast3", "/fast4"]
    assert got[1].time - got[0].time >= 1.4, "the next request must wait for the one in flight"


# name: (the gateway's reply, the answer's status, seconds from the hub's close to the answer)
CLOSE_DURING_CALL = {
    "call-ends-within-the-grace": (Reply(200, [("Content-Type", "text/plain")], b"late", delay=1), 200, 1.0),
    "call-outlasts-the-grace": (Reply(hang=True), 502, 3.0),  # aborted when the 3 s grace is over
}


@pytest.mark.parametrize("case", CLOSE_DURING_CALL)
def test_hub_close_during_a_forwarded_request(start_node, raw_hub, gateway, case):
    # Like a stop: the request in flight is answered (within the grace, else aborted with 502), then
    # the close frame is answered with the hub's code and the node reconnects.
    reply, status, after = CLOSE_DURING_CALL[case]
    gateway.set("/held", reply)
    node = start_node(opts={"tunnel-url": raw_hub.url})
    conn = raw_hub.next()
    conn.send(frame(TEXT, request("h", "/held").encode()))
    gateway.wait_requests("/held", timeout=3)
    conn.send(frame(TEXT, request("queued", "/never").encode()))
    closed = time.monotonic()
    conn.send(close_frame(4000))
    frames, eof = conn.read_frames(timeout=after + 3)
    assert [op for _, op, _ in frames] == [TEXT, CLOSE], (frames, node.messages())
    (t_answer, _, body), (t_close, _, payload) = frames
    answer = json.loads(body)
    assert (answer["rid"], answer["status"]) == ("h", status), answer
    assert after - 0.3 <= t_answer - closed <= after + 1.0, t_answer - closed
    assert payload == struct.pack("!H", 4000)
    assert t_close - t_answer < 0.5 and eof is not None
    assert [r.path for r in forwarded(gateway)] == ["/held"]  # the queued request is dropped
    node.wait_for_line(r"^tunnel error: websocket: close 4000$", timeout=3)
    raw_hub.next(timeout=5)


# --- a hub that vanishes ---------------------------------------------------------------------------

def keepalive_timer_seconds(port: int):
    """The keep-alive timer of the node's established connection to port, from ss; None if none."""
    out = subprocess.run(["ss", "-tno", "state", "established", f"( dport = :{port} )"],
                         capture_output=True, text=True, timeout=10).stdout
    m = re.search(r"timer:\(keepalive,(?:(\d+)min)?(?:(\d+)sec)?(?:(\d+)ms)?", out)
    if not m:
        return None
    minutes, seconds, ms = (int(g or 0) for g in m.groups())
    return minutes * 60 + seconds + ms / 1000


def test_tunnel_keep_alive_probes_after_15_seconds_idle(start_node, tunnel_hub):
    if shutil.which("ss") is None:
        pytest.skip("needs ss (iproute2)")
    start_node()
    tunnel_hub.wait_connection(0)
    left = keepalive_timer_seconds(tunnel_hub.port)
    assert left is not None, "no keep-alive timer on the tunnel's socket"
    assert 10 <= left <= 15, left  # 15 s after the last sign of life, not the platform's 2 hours


HUB_SCRIPT = """
import socket, sys, time
sys.path.insert(0, sys.argv[2])
from wsraw import server_handshake
s = socket.socket()
s.bind((sys.argv[1], 0))
s.listen(1)
print(s.getsockname()[1], flush=True)
conn, _ = s.accept()
server_handshake(conn)
print("upgraded", flush=True)
time.sleep(600)
"""


@pytest.mark.skipif(not os.environ.get("NODE_CLIENT_SLOW_TESTS"),
                    reason="takes about 70 s at the real timing: set NODE_CLIENT_SLOW_TESTS=1")
def test_dead_hub_is_noticed_within_a_minute(node_binary, workdir):
    # The node and a hub in network namespaces of their own, joined by veth; then every packet of
    # the hub is dropped. The tunnel must end (and be logged) about 15 + 15 x 3 = 60 s after the
    # last sign of life.
    if os.geteuid() != 0 or not shutil.which("ip") or not shutil.which("iptables"):
        pytest.skip("needs root, ip and iptables for network namespaces")
    node_ns, hub_ns = f"nc-node-{os.getpid()}", f"nc-hub-{os.getpid()}"
    node_link, hub_link = f"ncn{os.getpid()}", f"nch{os.getpid()}"

    def ip(*args):
        subprocess.run(["ip", *args], check=True, capture_output=True, timeout=10)

    hub = node = None
    try:
        ip("netns", "add", node_ns)
        ip("netns", "add", hub_ns)
        ip("link", "add", node_link, "netns", node_ns, "type", "veth", "peer", "name", hub_link, "netns", hub_ns)
        ip("-n", node_ns, "addr", "add", "10.199.0.1/24", "dev", node_link)
        ip("-n", node_ns, "link", "set", node_link, "up")
        ip("-n", node_ns, "link", "set", "lo", "up")
        ip("-n", hub_ns, "addr", "add", "10.199.0.2/24", "dev", hub_link)
        ip("-n", hub_ns, "link", "set", hub_link, "up")
        soak = str(Path(__file__).resolve().parents[1] / "soak")
        hub = subprocess.Popen(["ip", "netns", "exec", hub_ns, sys.executable, "-c", HUB_SCRIPT, "10.199.0.2", soak],
                               stdout=subprocess.PIPE, text=True)
        port = int(hub.stdout.readline())
        args = ["netns", "exec", node_ns, str(node_binary), "--token", "T",
                "--base-url", "http://127.0.0.1:1", "--tunnel-url", f"ws://10.199.0.2:{port}/tunnel",
                "--gateway", "http://127.0.0.1:1", "--relay-addr", f"127.0.0.1:{free_port()}",
                "--config", str(workdir.parent / "none.yaml")]
        node = NodeProcess("/usr/sbin/ip" if os.path.exists("/usr/sbin/ip") else shutil.which("ip"), args, workdir)
        assert hub.stdout.readline().strip() == "upgraded"
        node.wait_for_line(r"^tunnel connected to ", timeout=10)
        upgraded = time.monotonic()
        for chain in ("INPUT", "OUTPUT"):
            subprocess.run(["ip", "netns", "exec", hub_ns, "iptables", "-A", chain, "-j", "DROP"], check=True,
                           timeout=10)
        t_err, msg = node.wait_for_line(r"^tunnel error: ", timeout=90)
        took = t_err - upgraded
        print(f"dead hub noticed after {took:.1f} s: {msg}")
        assert msg == "tunnel error: websocket: read: Connection timed out"
        assert 58 <= took <= 63, took
    finally:
        if node is not None:
            node.kill()
        if hub is not None:
            hub.kill()
            hub.wait(timeout=10)
        for ns in (node_ns, hub_ns):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=10)
