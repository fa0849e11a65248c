"""Fixtures: the binary under test, fake gateway, fake hub (REST and tunnel), and a process starter.

Run:  NODE_CLIENT=/abs/path/node-client /usr/bin/python3 -m pytest tests/e2e -n 4 -q
"""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from fakes import FakeHTTPServer, FakeTunnelHub, NodeProcess, Reply, free_port
from relayclient import start_relay

REPO = Path(__file__).resolve().parents[2]

JSON_OK = Reply(200, [("Content-Type", "application/json")], b"{}")


@pytest.fixture(scope="session")
def node_binary() -> Path:
    path = Path(os.environ.get("NODE_CLIENT") or REPO / "build" / "node-client").absolute()
    if not path.is_file():
        pytest.fail(f"node-client binary not found at {path} (set NODE_CLIENT)")
    return path


@pytest.fixture
def gateway():
    """Fake local gateway; every path answers 200 text/plain "ok" unless scripted."""
    server = FakeHTTPServer("gateway").start()
    yield server
    server.close()


@pytest.fixture
def hub():
    """Fake hub REST API; every path answers 200 application/json {} unless scripted."""
    server = FakeHTTPServer("hub", default=JSON_OK).start()
    yield server
    server.close()


@pytest.fixture
def tunnel_hub():
    """Fake hub tunnel endpoint (WebSocket) at ws://127.0.0.1:PORT/tunnel."""
    server = FakeTunnelHub().start()
    yield server
    server.close()


@pytest.fixture
def workdir(tmp_path) -> Path:
    """Empty working directory for the node, so no stray ./config.yaml or token.txt is seen."""
    d = tmp_path / "work"
    d.mkdir()
    return d


@pytest.fixture
def copied_binary(node_binary, tmp_path) -> Path:
    """A copy of the binary in a directory of its own: the token file lives beside the executable,
    so tests of the token file never touch the build directory."""
    d = tmp_path / "bin"
    d.mkdir()
    dest = d / "node-client"
    shutil.copy2(node_binary, dest)
    return dest


@pytest.fixture
def node_args(hub, tunnel_hub, gateway, workdir) -> dict:
    """Options of a full run against the fakes, in order; a test may replace or drop (None) any."""
    return {
        "token": "T",
        "base-url": hub.url,
        "tunnel-url": tunnel_hub.url,
        "gateway": gateway.url,
        "relay-addr": "<fresh>",  # replaced by a free port at each start
        "config": str(workdir.parent / "none.yaml"),
    }


@pytest.fixture
def start_node(node_binary, workdir, node_args):
    """start_node(*extra_args, opts={...}, defaults=True, binary=None, cwd=None, stdin="devnull",
    env=None, argv0=None) -> NodeProcess. Options from node_args (unless defaults=False), updated
    by opts (a None value drops an option), then extra_args. Every process started here is ended
    by its own pid when the test ends."""
    procs = []

    def start(*extra, opts=None, defaults=True, binary=None, cwd=None, stdin="devnull", env=None,
              argv0=None):
        options = dict(node_args) if defaults else {}
        options.update(opts or {})
        if options.get("relay-addr") == "<fresh>":
            options["relay-addr"] = f"127.0.0.1:{free_port()}"
        args = []
        for name, value in options.items():
            if value is not None:
                args += [f"--{name}", str(value)]
        args += [str(a) for a in extra]
        proc = NodeProcess(binary or node_binary, args, cwd or workdir, stdin=stdin, env=env,
                           argv0=argv0)
        procs.append(proc)
        return proc

    yield start
    for proc in procs:
        proc.kill()


@pytest.fixture
def relay(start_node):
    """A node started against the fakes, once its relay server accepts connections. Afterwards its
    standard error must hold no sanitizer report (builds with sanitizers)."""
    relay = start_relay(start_node)
    yield relay
    err = relay.node.stderr.decode("utf-8", "replace")
    assert "Sanitizer" not in err and "runtime error:" not in err, err


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """A private CA and server certificates signed by it: "good" for localhost and 127.0.0.1, "other"
    for another name only, "hub" for hub.example."""
    d = tmp_path_factory.mktemp("pki")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
            "-subj", "/CN=test root", "-days", "2", cwd=d)
    for name, san in [("good", "DNS:localhost,IP:127.0.0.1"), ("other", "DNS:other.example"),
                      ("hub", "DNS:hub.example")]:
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
                "-subj", f"/CN={name}", cwd=d)
        (d / f"{name}.ext").write_text(f"subjectAltName={san}\n")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext", cwd=d)
    return d
