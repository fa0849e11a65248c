"""The live page at /ui, used as a person would: a real headless Chromium, driven over the WebDriver
protocol (plain HTTP to chromedriver, from the standard library), against the node and the fakes.

Every run writes a screenshot of the page to build/ui-screenshot.png.
"""

from __future__ import annotations

import base64
import json
import os
import shutil
import signal
import subprocess
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from conftest import REPO
from fakes import FakeHTTPServer, Reply, free_port, wait_until
from relayclient import start_relay

CHROMIUM = "/usr/bin/chromium"
SCREENSHOT = REPO / "build" / "ui-screenshot.png"
TOKEN = "tok-7c1e9d-never-shown"
# Texts a request carries that must never reach the page: a header value, bodies, query values.
SECRETS = ["HDR-8d2f", "BODY-41aa", "ANSWER-90be", "QUERY-5e07", TOKEN]
# A foreign site's name, resolved by the browser alone to loopback.
FOREIGN = "foreign.test"

# Talks only to chromedriver on loopback, whatever proxy the environment names.
_direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class Browser:
    """One chromedriver and one Chromium session, spoken to over WebDriver's HTTP protocol."""

    def __init__(self, profile: Path, log: Path):
        driver = shutil.which("chromedriver")
        if driver is None or not os.path.exists(CHROMIUM):
            pytest.skip("chromium and chromium-driver are not installed (scripts/setup installs them)")
        self.port = free_port()
        self.log = log.open("wb")
        self.driver = subprocess.Popen([driver, f"--port={self.port}"], stdout=self.log, stderr=subprocess.STDOUT,
                                       start_new_session=True)
        self.session = None
        if not wait_until(self._driver_ready, timeout=20, interval=0.1):
            self.close()
            raise AssertionError(f"chromedriver did not come up; its log: {log.read_text(errors='replace')}")
        args = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", "--no-proxy-server", f"--user-data-dir={profile}",
                "--window-size=1280,1000", f"--host-resolver-rules=MAP {FOREIGN} 127.0.0.1"]
        caps = {"capabilities": {"alwaysMatch": {"goog:chromeOptions": {"binary": CHROMIUM, "args": args}}}}
        self.session = self._call("POST", "/session", caps)["sessionId"]
        self._call("POST", self._path("/timeouts"), {"script": 10000, "pageLoad": 15000})

    def _driver_ready(self) -> bool:
        try:
            with _direct.open(f"http://127.0.0.1:{self.port}/status", timeout=2) as r:
                return json.load(r)["value"]["ready"]
        except (OSError, ValueError, KeyError):
            return False

    def _path(self, tail: str) -> str:
        return f"/session/{self.session}{tail}"

    def _call(self, method: str, path: str, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with _direct.open(req, timeout=60) as r:
                return json.load(r)["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError(f"WebDriver {method} {path}: {e.read().decode(errors='replace')}") from None

    def open(self, url: str) -> None:
        self._call("POST", self._path("/url"), {"url": url})

    def run(self, script: str, *args):
        """The value of a script's body (it may `return`), run in the page."""
        return self._call("POST", self._path("/execute/sync"), {"script": script, "args": list(args)})

    def run_async(self, script: str, *args):
        """A script that ends by calling its last argument with the result."""
        return self._call("POST", self._path("/execute/async"), {"script": script, "args": list(args)})

    def text(self, selector: str) -> str:
        return self.run("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", selector)

    def wait(self, script: str, timeout: float, *args):
        """Runs script until it gives something truthy; gives that, or None after timeout seconds."""
        return wait_until(lambda: self.run(script, *args), timeout=timeout, interval=0.05)

    def screenshot(self, path: Path) -> None:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(base64.b64decode(self._call("GET", self._path("/screenshot"))))

    def close(self) -> None:
        if self.session is not None:
            try:
                self._call("DELETE", self._path(""))
            except (AssertionError, OSError):
                pass
        # The driver, then whatever it started that outlived the session, each by its own pid.
        for pid in [self.driver.pid, *_members_of_group(self.driver.pid)]:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        try:
            self.driver.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(self.driver.pid, signal.SIGKILL)
            self.driver.wait(timeout=10)
        self.log.close()


def _members_of_group(pgid: int) -> list:
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == pgid:
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        fields = stat.rsplit(")", 1)[1].split()
        if int(fields[2]) == pgid:  # the fields after the name: state, ppid, pgrp, ...
            pids.append(int(entry))
    return pids


@pytest.fixture
def browser(tmp_path):
    b = Browser(tmp_path / "profile", tmp_path / "chromedriver.log")
    yield b
    b.close()


@pytest.fixture
def node(start_node, node_args, tunnel_hub, gateway):
    node_args["token"] = TOKEN
    relay = start_relay(start_node, opts={"heartbeat-interval": 1})
    conn = tunnel_hub.wait_connection(0, timeout=5)
    yield relay, conn
    err = relay.node.stderr.decode("utf-8", "replace")
    assert "Sanitizer" not in err and "runtime error:" not in err, err


def tunnel_request(conn, rid: str, method: str, path: str, headers=None, body: str = "") -> dict:
    conn.send(json.dumps({"type": "req", "rid": rid, "method": method, "path": path,
                          "headers": headers or {}, "body": body}))
    answer = json.loads(conn.recv(timeout=5))
    assert answer["rid"] == rid
    return answer


ROWS = """return Array.from(document.querySelectorAll('#rows tr')).map(
    (tr) => [tr.dataset.kind].concat(Array.from(tr.cells).map((td) => td.textContent)));"""


def test_page_shows_the_node_and_its_traffic_live(node, browser, tunnel_hub, gateway, hub):
    relay, conn = node
    page = f"http://127.0.0.1:{relay.port}/ui"
    browser.open(page)
    assert browser.wait("return document.getElementById('tunnel-state').textContent === 'connected'", 5), \
        browser.text("#tunnel-state")
    assert browser.text("#version") == "1.0.0"
    assert browser.wait("return document.getElementById('heartbeat-state').textContent === 'accepted'", 5)
    assert browser.text("#gateway-state") == "healthy"

    gateway.set("/chat", Reply(200, [("Content-Type", "application/json")], b'{"reply":"ANSWER-90be"}'))
    gateway.set("/missing", Reply(404, [("Content-Type", "text/plain")], b"no such page"))
    assert tunnel_request(conn, "r1", "POST", "/chat?session=QUERY-5e07&lang=en", {"x-api-key": "HDR-8d2f"},
                          '{"text":"BODY-41aa"}')["status"] == 200
    friends = relay.request("GET", "/friends?q=QUERY-5e07", headers=[("X-Trace", "HDR-8d2f")])
    assert friends.status == 200
    # Both rows, newest first, within 2 s of their answers.
    assert browser.wait("return document.querySelectorAll('#rows tr').length === 2", 2.0), browser.run(ROWS)
    rows = browser.run(ROWS)
    (relay_kind, _, relay_route, relay_method, relay_path, relay_status, *_), \
        (tunnel_kind, _, tunnel_route, tunnel_method, tunnel_path, tunnel_status, _, tunnel_in, tunnel_out) = rows[:2]
    assert (relay_kind, relay_route, relay_method, relay_path, relay_status) == \
        ("relay", "relay /friends", "GET", "/friends?q=***", "200")
    assert (tunnel_kind, tunnel_route, tunnel_method, tunnel_path, tunnel_status) == \
        ("tunnel", "tunnel", "POST", "/chat?session=***&lang=***", "200")
    assert (tunnel_in, tunnel_out) == ("20 B", "23 B")

    # Errors stand out.
    assert tunnel_request(conn, "r2", "GET", "/missing")["status"] == 404
    assert relay.request("GET", "/nowhere").status == 404
    assert browser.wait("return document.querySelectorAll('#rows tr.warn').length === 2", 2.0)
    gateway.stop()
    assert tunnel_request(conn, "r3", "GET", "/hello")["status"] == 502
    assert browser.wait("return document.querySelectorAll('#rows tr.error').length === 1", 2.0)
    gateway.start()
    for i in range(4):
        tunnel_request(conn, f"r{4 + i}", "GET", f"/hello?n={i}")
    relay.request("POST", "/relay", body=b'{"toNodeId":42,"tool":"echo","args":{"text":"BODY-41aa"}}')
    browser.wait("return document.querySelectorAll('#rows tr').length === 10", 2.0)
    assert browser.wait("return document.querySelectorAll('#latency polyline, #latency circle').length >= 2", 2.0)
    browser.screenshot(SCREENSHOT)

    # Nothing secret reached the page, nor the data it reads.
    html = browser.run("return document.documentElement.outerHTML;")
    data = relay.request("GET", "/ui/data").body.decode()
    for secret in SECRETS:
        assert secret not in html and secret not in data, secret

    # The hub goes away: the page says so.
    tunnel_hub.stop()
    assert browser.wait("return document.getElementById('tunnel-state').textContent === 'reconnecting'", 3), \
        browser.text("#tunnel-state")
    assert browser.wait("return document.querySelector('#strip-tunnel rect.warn') !== null", 2)

    # The node goes away: the page says it is not answering, and keeps what it showed.
    relay.node.kill()
    assert browser.wait("return document.getElementById('live').textContent.startsWith('node not answering')", 3)
    assert len(browser.run(ROWS)) == 10


def test_other_origins_cannot_read_the_page(node, browser):
    relay, _ = node
    other = FakeHTTPServer("other", default=Reply(200, [("Content-Type", "text/html")],
                                                  b"<!doctype html><title>elsewhere</title>")).start()
    try:
        fetch = """const done = arguments[arguments.length - 1];
            fetch(arguments[0]).then((r) => r.text()).then((t) => done('read: ' + t), (e) => done('refused: ' + e));"""
        data = f"http://127.0.0.1:{relay.port}/ui/data"
        before = relay.request("GET", "/ui/data").json()["last"]
        # A foreign site: the relay refuses it, and the browser gives the script nothing.
        browser.open(f"http://{FOREIGN}:{other.port}/")
        assert browser.run_async(fetch, data).startswith("refused: TypeError")
        # A page on loopback but of another port is another origin too: the answer carries no leave
        # to share it, so the browser keeps it from the script.
        browser.open(f"http://127.0.0.1:{other.port}/")
        assert browser.run_async(fetch, data).startswith("refused: TypeError")

        rows = relay.request("GET", f"/ui/data?since={before}").json()["rows"]
        assert [(r["path"], r["status"]) for r in rows] == [("/ui/data", 403)]  # the foreign origin's

        # DNS rebinding: the foreign name pointed at the relay gets the refusal, not the page.
        browser.open(f"http://{FOREIGN}:{relay.port}/ui")
        assert "forbidden host" in browser.run("return document.body.textContent;")
        assert browser.run("return document.getElementById('tunnel-state');") is None
    finally:
        other.close()
