"""-check: the configuration loaded, merged and validated as a start would, printed with the token
masked and the origin of each value; and the warning for a relay server beyond loopback."""

import ipaddress
import json
import socket
import urllib.request

import pytest

from fakes import free_port, strip_stamp, wait_until
from relayclient import Relay, assert_json_error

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
    # Where a start would fail, -check fails with the start's line, and says where the blank came from.
    ({"base-url": " ", "tunnel-url": None}, None, "baseUrl is required (-base-url is blank)"),
    ({"token": " "}, None, "node token is required (-token is blank)"),
    ({"gateway": None}, 'gateway:\n  localUrl: " "\n', "gateway localUrl is required (gateway.localUrl in {cfg} is blank)"),
    ({"token": None}, "node:\n  name: x\n", None),  # no token anywhere: a start would prompt
    ({}, "server: [\n", "configuration file {cfg}: yaml: "),
    # What a start would run with and fail at every use, -check refuses, naming the option or key.
    ({"base-url": "not-a-url", "tunnel-url": None}, None,
     'invalid base URL "not-a-url" (from -base-url): missing protocol scheme'),
    ({"base-url": "ftp://hub.example", "tunnel-url": None}, None,
     'invalid base URL "ftp://hub.example" (from -base-url): scheme must be http or https'),
    ({"tunnel-url": "http://hub.example/tunnel"}, None,
     'invalid tunnel URL "http://hub.example/tunnel" (from -tunnel-url): scheme must be ws or wss'),
    ({"tunnel-url": "wss://u:secret@hub.example/tunnel"}, None,
     'invalid tunnel URL "wss://u:xxxxx@hub.example/tunnel" (from -tunnel-url): user information is not allowed'),
    ({"gateway": "ws://127.0.0.1:9"}, None,
     'invalid gateway URL "ws://127.0.0.1:9" (from -gateway): scheme must be http or https'),
    ({"gateway": None}, "gateway:\n  localUrl: no-scheme\n",
     'invalid gateway URL "no-scheme" (from gateway.localUrl in {cfg}): missing protocol scheme'),
    ({"gateway": "///"}, None, 'invalid gateway URL "" (from -gateway): missing protocol scheme'),
    ({"token": "tok\r\nX-Injected: 1"}, None,
     "invalid node token (from -token): it holds a CR byte, which no header value may carry"),
    ({"token": None}, 'node:\n  token: "tok\\0"\n',
     "invalid node token (from node.token in {cfg}): it holds a NUL byte, which no header value may carry"),
    ({"token": "tok\x1b[0m"}, None, "invalid node token (from -token): it holds a 0x1B byte, which no header value may carry"),
    ({"relay-addr": ":65536"}, None,
     'invalid relay address ":65536" (from -relay-addr): port "65536" is out of range (0-65535)'),
], ids=["blank-base", "blank-token", "blank-gateway-in-file", "no-token", "yaml-error", "base-not-a-url",
        "base-ftp", "tunnel-http", "tunnel-userinfo", "gateway-ws", "gateway-in-file", "gateway-slashes",
        "token-crlf", "token-nul", "token-escape", "bad-port"])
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
    assert "secret" not in got
    # The console is never asked.
    assert not (copied_binary.parent / "token.txt").exists()


def test_unknown_keys_are_reported_by_check_only(start_node, workdir):
    cfg = workdir / "odd.yaml"
    cfg.write_text("server:\n  baseURL: http://elsewhere\nservers:\n  x: 1\n")
    rc, node = check(start_node, opts={"config": str(cfg)})
    assert rc == 0, node.stderr
    out = node.stdout.decode().splitlines()
    assert out[out.index("configuration OK") + 1:] == [
        f'configuration file {cfg}: unknown key "server.baseURL" ignored',
        f'configuration file {cfg}: unknown section "servers" ignored']
    # A start passes over them without a word, as the configuration file's rules say.
    node = start_node(opts={"config": str(cfg)})
    node.wait_for_line(r"^local relay server listening on ", timeout=5)
    assert not [m for m in node.messages() if "unknown key" in m or "unknown section" in m], node.messages()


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


def loopback_name():
    """A name other than localhost that this machine resolves to a loopback address (Debian maps its
    host name to 127.0.1.1), or None."""
    name = socket.gethostname()
    try:
        return name if name != "localhost" and ipaddress.ip_address(socket.gethostbyname(name)).is_loopback else None
    except OSError:
        return None


# Loopback is decided from the address bound, not from its spelling: a name or a mapped address that
# lands on loopback gets the Host check (no DNS rebinding), no warning, and /status says so.
@pytest.mark.parametrize("host", ["name", "127.1", "[::ffff:127.0.0.1]"], ids=["host-name", "short-form", "mapped"])
def test_relay_bound_to_loopback_by_any_spelling_checks_the_host(start_node, hub, host):
    if host == "name":
        host = loopback_name()
        if host is None:
            pytest.skip("no host name of this machine resolves to loopback")
    port = free_port()
    node = start_node(opts={"relay-addr": f"{host}:{port}"})
    node.wait_for_line(r"^local relay server listening on ", timeout=5)
    assert status(port)["relayBeyondLoopback"] is False
    relay = Relay(node, f"127.0.0.1:{port}")
    assert_json_error(relay.request("GET", "/friends", host="attacker.example"), 403, "forbidden host")
    assert hub.requests_to("/api/friends") == []
    assert relay.request("GET", "/friends").status == 200
    assert not [m for m in node.messages() if m.startswith("warning: ")], node.messages()
