"""-check: the configuration loaded, merged and validated as a start would, printed with the token
masked and the origin of each value; and the warning for a relay server beyond loopback."""

import json
import urllib.request

import pytest

from fakes import free_port, strip_stamp, wait_until

ARGV0 = "./node-client"


def check(start_node, *args, opts=None, timeout=10):
    node = start_node("-check", *args, opts=opts, argv0=ARGV0)
    rc = node.wait(timeout=timeout)
    return rc, node


def report(node) -> dict:
    """The report's "name: value  [origin]" lines as {name: (value, origin)}."""
    out = {}
    for line in node.stdout.decode().splitlines():
        if line.endswith("]") and "  [" in line:
            head, origin = line[:-1].split("  [", 1)
            name, value = head.split(": ", 1)
            out[name] = (value, origin)
    return out


def test_check_prints_values_origins_and_masks_the_token(start_node, hub, workdir):
    cfg = workdir / "c.yaml"
    cfg.write_text(f"server:\n  baseUrl: {hub.url}/\nheartbeat:\n  intervalSeconds: 7\n"
                   "node:\n  token: secret-in-file\n")
    cfg.chmod(0o600)
    rc, node = check(start_node, opts={"config": str(cfg), "token": None, "base-url": None,
                                       "tunnel-url": None, "gateway": "http://127.0.0.1:9//",
                                       "relay-addr": "127.0.0.1:18790"})
    assert rc == 0, node.stderr
    assert node.stderr == b""
    lines = node.stdout.decode().splitlines()
    assert lines[0] == f"config file: {cfg}" and lines[-1] == "configuration OK", lines
    assert report(node) == {
        "baseUrl": (hub.url, f"server.baseUrl in {cfg}"),
        "tunnelUrl": (hub.url.replace("http://", "ws://") + "/tunnel", f"derived from server.baseUrl in {cfg}"),
        "token": ("*** (14 characters)", f"node.token in {cfg}"),
        "gateway": ("http://127.0.0.1:9", "-gateway"),
        "heartbeatSeconds": ("7", f"heartbeat.intervalSeconds in {cfg}"),
        "relayAddr": ("127.0.0.1:18790", "-relay-addr"),
    }
    assert b"secret-in-file" not in node.stdout + node.stderr
    assert hub.requests_to() == []  # nothing is started


@pytest.mark.parametrize("opts, config, message", [
    ({"base-url": "not-a-url", "tunnel-url": None}, None,
     'invalid base URL "not-a-url" (from -base-url): missing protocol scheme'),
    ({"relay-addr": ":65536"}, None,
     'invalid relay address ":65536" (from -relay-addr): port "65536" is out of range (0-65535)'),
    ({"gateway": None}, "gateway:\n  localUrl: no-scheme\n",
     'invalid gateway URL "no-scheme" (from gateway.localUrl in {cfg}): missing protocol scheme'),
    ({"token": None}, "node:\n  name: x\n", None),  # no token anywhere: a start would prompt
    ({}, "server: [\n", "configuration file {cfg}: yaml: "),
], ids=["bad-base", "bad-port", "bad-gateway-in-file", "no-token", "yaml-error"])
def test_check_refuses_with_one_line_and_status_1(start_node, copied_binary, workdir, opts, config, message):
    cfg = workdir / "c.yaml"
    cfg.write_text(config or "")
    node = start_node("-check", opts={"config": str(cfg), **opts}, binary=copied_binary, argv0=ARGV0)
    assert node.wait(timeout=10) == 1
    assert node.stdout == b""
    lines = node.lines()
    assert len(lines) == 1, lines
    got = strip_stamp(lines[0])
    if message is None:
        assert got.startswith("node token is required (none given") and "ask on the console" in got, got
    else:
        assert got.startswith(message.format(cfg=cfg)), got
    # The console is never asked.
    assert not (copied_binary.parent / "token.txt").exists()


BEYOND = "the local relay server listens on {addr}, beyond loopback"


@pytest.mark.parametrize("addr, beyond", [
    ("0.0.0.0:18790", True),
    ("[::]:18790", True),
    (":18790", True),
    ("192.0.2.1:18790", True),
    ("127.0.0.1:18790", False),
    ("127.1.2.3:18790", False),
    ("[::1]:18790", False),
    ("localhost:18790", False),
])
def test_check_warns_for_a_relay_beyond_loopback(start_node, addr, beyond):
    rc, node = check(start_node, opts={"relay-addr": addr})
    assert rc == 0, node.stderr
    warnings = [line for line in node.stdout.decode().splitlines() if line.startswith("warning: ")]
    if beyond:
        assert len(warnings) == 1 and BEYOND.format(addr=addr) in warnings[0], warnings
        assert "node token" in warnings[0] and "authenticating proxy" in warnings[0]
    else:
        assert warnings == []


def status(port):
    """/status once the relay server accepts connections (its "listening" line comes before the listen)."""
    def get():
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/status", timeout=5) as answer:
                return json.loads(answer.read())
        except OSError:
            return None
    return wait_until(get, timeout=5)


def test_start_beyond_loopback_warns_once_and_status_says_so(start_node):
    port = free_port()
    node = start_node(opts={"relay-addr": f"0.0.0.0:{port}"})
    node.wait_for_line(r"^warning: the local relay server listens on 0\.0\.0\.0:\d+, beyond loopback", timeout=5)
    node.wait_for_line(r"^local relay server listening on ", timeout=5)
    assert status(port)["relayBeyondLoopback"] is True
    assert len([m for m in node.messages() if m.startswith("warning: ")]) == 1
    node.assert_running()

    local = start_node()  # 127.0.0.1 and a free port
    addr = next(a for a in local.args if a.startswith("127.0.0.1:"))
    local.wait_for_line(r"^local relay server listening on ", timeout=5)
    assert status(int(addr.rsplit(":", 1)[1]))["relayBeyondLoopback"] is False
    assert not [m for m in local.messages() if m.startswith("warning: ")]
