"""Start of the program: option parsing, usage listing, configuration file, validation.

Every case also passes a full set of options pointing at the fakes (with --token), so a build that
wrongly carries on runs harmlessly against them (and the test fails on the missing exit).
"""

import json
import os
import time
import urllib.request

import pytest

from fakes import ReservedPort, strip_stamp

OPTIONS = [  # (name, value kind), in the order the listing must show them: ascending by name
    ("base-url", "string"),
    ("check", ""),
    ("config", "string"),
    ("description", "string"),
    ("gateway", "string"),
    ("heartbeat-interval", "int"),
    ("name", "string"),
    ("relay-addr", "string"),
    ("tags", "string"),
    ("token", "string"),
    ("token-file", "file"),
    ("tunnel-url", "string"),
    ("version", ""),
]
DESCRIPTIONS = {
    "check": "check the configuration, print it with the token masked, and exit",
    "config": ' (default "./config.yaml")',
    "token-file": "read the node token from file (mode 0600 or stricter)",
    "version": "print the version and exit",
}

ARGV0 = "./node-client"
HB = "/api/nodes/heartbeat"


def usage(argv0: str) -> bytes:
    text = f"Usage of {argv0}:\n"
    for name, kind in OPTIONS:
        text += f"  -{name} {kind}".rstrip() + f"\n    \t{DESCRIPTIONS.get(name, '')}\n"
    return text.encode()


def run_to_exit(start_node, *args, opts=None, timeout=10):
    node = start_node(*args, opts=opts, argv0=ARGV0)
    rc = node.wait(timeout=timeout)
    return rc, node


@pytest.mark.parametrize("flag", ["-help", "-h", "--help", "--h"])
def test_help_prints_usage_and_exits_0(start_node, flag):
    rc, node = run_to_exit(start_node, flag)
    assert rc == 0
    # The listing names the program as it was invoked, not its resolved path.
    assert node.stderr == usage(ARGV0)
    assert node.stdout == b""


@pytest.mark.parametrize("args, first_line", [
    (["-x"], "flag provided but not defined: -x"),
    (["--nope=1"], "flag provided but not defined: -nope"),
    (["--base-url"], "flag needs an argument: -base-url"),
    (["-heartbeat-interval", "abc"], 'invalid value "abc" for flag -heartbeat-interval: parse error'),
    (["-heartbeat-interval=1.5"], 'invalid value "1.5" for flag -heartbeat-interval: parse error'),
    (["--heartbeat-interval", "9223372036854775808"],
     'invalid value "9223372036854775808" for flag -heartbeat-interval: value out of range'),
    (["---token", "T"], "bad flag syntax: ---token"),
    (["-=T"], "bad flag syntax: -=T"),
], ids=["unknown", "unknown-eq", "missing-arg", "bad-int", "fraction", "out-of-range",
        "three-dashes", "eq-after-dash"])
def test_option_errors_exit_2_with_message_and_usage(start_node, args, first_line):
    rc, node = run_to_exit(start_node, *args)
    assert rc == 2
    assert node.stderr == first_line.encode() + b"\n" + usage(ARGV0)
    assert node.stdout == b""


def assert_one_fatal_line(rc, node) -> str:
    assert rc == 1
    lines = node.lines()
    assert len(lines) == 1 and node.stderr.endswith(b"\n"), node.stderr
    assert node.stdout == b""
    return strip_stamp(lines[0])


@pytest.mark.parametrize("opts, message", [
    ({"base-url": "   ", "tunnel-url": None}, "baseUrl is required"),
    ({"token": " \t "}, "node token is required"),
    ({"gateway": " "}, "gateway localUrl is required"),
    # The first failing test decides the message: base URL, then token, then gateway.
    ({"base-url": " ", "tunnel-url": None, "token": " ", "gateway": " "}, "baseUrl is required"),
    ({"token": " ", "gateway": " "}, "node token is required"),
    # A URL that does not parse is no reason to refuse the start (below); a blank is.
    ({"base-url": "not-a-url", "tunnel-url": None, "token": " "}, "node token is required"),
], ids=["blank-base-url", "blank-token", "blank-gateway", "base-first", "token-before-gateway",
        "token-after-bad-base"])
def test_validation_failure_is_one_fatal_line(start_node, opts, message):
    rc, node = run_to_exit(start_node, opts=opts)
    assert assert_one_fatal_line(rc, node) == message


def test_blank_base_url_in_the_file_is_the_same_line(start_node, workdir):
    cfg = workdir / "c.yaml"
    cfg.write_text('server:\n  baseUrl: " "\n')
    rc, node = run_to_exit(start_node, opts={"config": str(cfg), "base-url": None, "tunnel-url": None})
    assert assert_one_fatal_line(rc, node) == "baseUrl is required"


def warnings(node):
    return [m for m in node.messages() if m.startswith("warning: ")]


# A base URL that does not parse starts: the heartbeat logs "heartbeat request error" every period and
# the tunnel "tunnel error" at each attempt, after one warning line per URL at start.
@pytest.mark.parametrize("base, tunnel", [
    ("http://127.0.0.1 bad:9", "ws://127.0.0.1 bad:9/tunnel"),
    ("127.0.0.1:9", "127.0.0.1:9/tunnel"),
], ids=["blank-in-host", "no-scheme"])
def test_base_url_that_does_not_parse_starts_and_fails_each_use(start_node, hub, base, tunnel):
    node = start_node("--heartbeat-interval", "1", opts={"base-url": base, "tunnel-url": None})
    node.wait_for_line(r"^local relay server listening on ", timeout=5)
    for pattern in (r"^heartbeat request error: ", r"^tunnel error: "):
        first, _ = node.wait_for_line(pattern, timeout=5)
        second, _ = node.wait_for_line(pattern, timeout=5, after=first + 0.5)  # the next period, the next attempt
    assert [m.split(" (")[0] for m in warnings(node)] == [
        f'warning: invalid base URL "{base}"', f'warning: invalid tunnel URL "{tunnel}"']
    assert "each heartbeat and each relay call to the hub will fail" in warnings(node)[0]
    assert warnings(node)[1].endswith("; each tunnel attempt will fail")
    assert hub.requests_to() == []
    node.assert_running()


def test_gateway_of_slashes_starts_with_an_empty_gateway(start_node, hub, tunnel_hub):
    node = start_node("--heartbeat-interval", "1", opts={"gateway": "///"})
    conn = tunnel_hub.wait_connection(0, timeout=5)
    conn.send(json.dumps({"type": "req", "rid": "r", "method": "GET", "path": "/x"}))
    answer = json.loads(conn.recv(timeout=5))
    assert (answer["rid"], answer["status"]) == ("r", 502), answer
    beats = hub.wait_requests(HB, count=2, timeout=5)
    assert {b.body for b in beats} == {b'{"health":{"gateway":"down"},"status":"degraded","version":"1.0.0"}'}
    assert warnings(node) == ['warning: invalid gateway URL "" (from -gateway): missing protocol scheme; each tunnel '
                              'request will be answered 502 and each heartbeat will report the gateway down']
    node.assert_running()


# A relay address that cannot be listened on is reported by the relay server after its "listening"
# line; the tunnel and the heartbeat go on.
@pytest.mark.parametrize("addr, reason", [
    ("127.0.0.1:99999", 'port "99999" is out of range (0-65535)'),
    (":+80", 'port "+80" is not a decimal number'),
    ("127.0.0.1", "missing port in address"),
], ids=["port-99999", "port-plus", "no-port"])
def test_relay_address_that_cannot_listen_is_a_run_time_error(start_node, hub, tunnel_hub, addr, reason):
    node = start_node(opts={"relay-addr": addr})
    node.wait_for_line(r"^local relay server error: ", timeout=5)
    msgs = node.messages()
    listening = msgs.index(f"local relay server listening on {addr}")
    assert msgs[listening + 1] == f"local relay server error: listen tcp {addr}: {reason}", msgs
    assert hub.wait_requests(HB, timeout=5) and tunnel_hub.wait_connection(0, timeout=5)
    node.assert_running()


def test_relay_port_edges_start(start_node):
    # 65535, the largest port, is accepted (and may be taken: only the start matters here); 0 asks for
    # any free port, and the line after the "listening" one names the port bound.
    node = start_node(opts={"relay-addr": "127.0.0.1:0"})
    _, line = node.wait_for_line(r"^local relay server bound to 127\.0\.0\.1:(\d+)$", timeout=5)
    port = int(line.rsplit(":", 1)[1])
    assert 0 < port < 65536
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=5) as answer:
        assert json.loads(answer.read()) == {"relayAddr": "127.0.0.1:0", "status": "ok"}
    msgs = node.messages()
    assert msgs.index("local relay server listening on 127.0.0.1:0") < msgs.index(f"local relay server bound to 127.0.0.1:{port}")
    edge = start_node(opts={"relay-addr": "127.0.0.1:65535"})
    edge.wait_for_line(r"^local relay server (listening on|error)", timeout=5)
    time.sleep(0.3)
    edge.assert_running()
    # A port given as it is bound gets no second line.
    assert not [m for m in edge.messages() if m.startswith("local relay server bound to")]


BAD_CONFIGS = {
    "syntax-error": "server:\n  baseUrl: [unclosed\n",
    "duplicate-key": "server:\n  baseUrl: http://a\n  baseUrl: http://b\n",
    "interval-text": "heartbeat:\n  intervalSeconds: abc\n",
    "tags-scalar": "node:\n  tags: one\n",
    "section-scalar": "server: just-text\n",
    "mapping-for-text": "gateway:\n  localUrl:\n    nested: 1\n",
}


@pytest.mark.parametrize("content", BAD_CONFIGS.values(), ids=BAD_CONFIGS.keys())
def test_bad_config_file_is_one_fatal_line(start_node, workdir, content):
    cfg = workdir / "bad.yaml"
    cfg.write_text(content)
    rc, node = run_to_exit(start_node, opts={"config": str(cfg)})
    # The line names the file.
    assert assert_one_fatal_line(rc, node).startswith(f"configuration file {cfg}: ")


def test_config_path_that_is_a_directory_is_fatal(start_node, workdir):
    cfg = workdir / "cfgdir"
    cfg.mkdir()
    rc, node = run_to_exit(start_node, opts={"config": str(cfg)})
    # The file system's error text names the path that could not be read.
    assert str(cfg) in assert_one_fatal_line(rc, node)


def test_log_stamp_is_local_time(start_node):
    before = time.time()
    rc, node = run_to_exit(start_node, opts={"gateway": " "})
    after = time.time()
    line = node.lines()[0]
    stamp = time.mktime(time.strptime(line[:19], "%Y/%m/%d %H:%M:%S"))
    assert int(before) - 1 <= stamp <= after + 1, line


# --- Options and configuration file reach the running program ------------------------------------

def test_options_syntax_forms(start_node, hub):
    """-name=value, last value wins, parsing stops at "--" and at the first non-option argument."""
    cases = [
        ["-token=A1"],
        ["--token", "B", "--token", "A2"],
        ["-token", "A3", "--", "-token", "B"],
        ["-token", "A4", "stray", "-x"],
    ]
    nodes = [start_node(*args, opts={"token": None}) for args in cases]
    for i, node in enumerate(nodes):
        expected = f"Bearer A{i + 1}"
        assert hub_wait_token(hub, expected), (expected, node.stderr)
        node.assert_running()


def hub_wait_token(hub, value, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if any(r.header("Authorization") == value for r in hub.requests_to(HB)):
            return True
        time.sleep(0.05)
    return False


def test_config_file_supplies_settings(start_node, hub, tunnel_hub, gateway, workdir):
    # Every setting comes from ./config.yaml (the default path, resolved against the working
    # directory). A number given for a text key is taken as written; a key differing only in
    # letter case and an unknown section are ignored.
    (workdir / "config.yaml").write_text(
        "server:\n"
        f"  baseUrl: {hub.url}\n"
        f"  tunnelUrl: {tunnel_hub.url}\n"
        "node:\n"
        "  token: 12345\n"
        "  Token: wrong\n"
        "  tags: [a, b]\n"
        "gateway:\n"
        f"  localUrl: {gateway.url}/\n"
        "heartbeat:\n"
        "  intervalSeconds: 1\n"
        "extra:\n"
        "  anything: 1\n")
    node = start_node(opts={"token": None, "base-url": None, "tunnel-url": None, "gateway": None,
                            "config": None})
    beats = hub.wait_requests(HB, count=2, timeout=5)
    assert [b.header("Authorization") for b in beats[:2]] == ["Bearer 12345"] * 2
    assert 0.5 <= beats[1].time - beats[0].time <= 1.6  # the file's 1-second period
    assert gateway.wait_requests("/health")[0].target == "/health"  # trailing slash stripped
    conn = tunnel_hub.wait_connection(0, timeout=5)
    assert conn.header("Authorization") == "Bearer 12345"
    node.assert_running()


def test_options_override_config_file(start_node, hub, workdir):
    dead = ReservedPort()
    try:
        cfg = workdir / "c.yaml"
        cfg.write_text("server:\n"
                       f"  baseUrl: http://127.0.0.1:{dead.port}\n"
                       "node:\n  token: filetok\n"
                       "heartbeat:\n  intervalSeconds: 1\n")
        # An interval of 0 on the command line is ignored: the file's 1 second applies.
        node = start_node("--heartbeat-interval", "0", opts={"config": str(cfg), "token": "opt"})
        beats = hub.wait_requests(HB, count=2, timeout=5)
        assert beats[0].header("Authorization") == "Bearer opt"
        assert 0.5 <= beats[1].time - beats[0].time <= 1.6
        node.assert_running()
    finally:
        dead.release()
