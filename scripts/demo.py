#!/usr/bin/python3
"""One-command demo: a local hub and gateway, the client between them, one request each way.

    make demo                                      (builds first)
    /usr/bin/python3 scripts/demo.py --binary build/node-client

Starts a small hub (REST API and tunnel WebSocket) and a gateway on free loopback ports, runs the
client against them, sends one request from the hub through the tunnel to the gateway and one call
from a local program through the relay server to the hub, prints each step and what came back,
then stops everything. Exits 0 when every step got the answer it should, 1 otherwise. Uses the
test suite's fake peers (tests/e2e/fakes.py); needs Debian's python3-websockets.
"""

from __future__ import annotations

import argparse
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from fakes import (FakeHTTPServer, FakeTunnelHub, NodeProcess, Reply,  # noqa: E402
                   free_port, wait_until)

TOKEN = "demo-node-token"  # made up for the demo hub, which accepts nothing else
GREETING = {"greeting": "hello from the gateway"}
STEPS = 6


class StepFailed(Exception):
    pass


class Demo:
    def __init__(self, binary: Path):
        self.binary = binary
        self.step_no = 0
        self.node = None
        self.log_seen = 0

    # --- output -----------------------------------------------------------------------------------

    def step(self, text: str) -> None:
        self.show_node_log()
        self.step_no += 1
        print(f"\n[{self.step_no}/{STEPS}] {text}", flush=True)

    @staticmethod
    def say(text: str) -> None:
        print(f"      {text}", flush=True)

    def show_node_log(self) -> None:
        """Print the client's log lines that arrived since the last call."""
        if self.node is None:
            return
        lines = self.node.lines()
        for line in lines[self.log_seen:]:
            print(f"      node-client | {line}", flush=True)
        self.log_seen = len(lines)

    # --- the peers --------------------------------------------------------------------------------

    def hub_relay(self, req) -> Reply:
        """The demo hub's /api/relay: accepts the node token only, confirms what it was given."""
        if req.header("Authorization") != f"Bearer {TOKEN}":
            return Reply(401, [("Content-Type", "application/json")], b'{"error":"bad token"}')
        sent = json.loads(req.body)
        answer = {"delivered": True, "toNodeId": sent.get("toNodeId"), "tool": sent.get("tool")}
        return Reply(200, [("Content-Type", "application/json")],
                     json.dumps(answer, separators=(",", ":")).encode())

    def run(self) -> None:
        with tempfile.TemporaryDirectory(prefix="node-client-demo-") as work:
            gateway = FakeHTTPServer("gateway").start()
            hub = FakeHTTPServer("hub", default=Reply(200, [("Content-Type", "application/json")],
                                                      b"{}")).start()
            tunnel = FakeTunnelHub().start()
            try:
                self.scenario(Path(work), gateway, hub, tunnel)
            finally:
                self.stop_node()
                tunnel.close()
                hub.close()
                gateway.close()

    def scenario(self, work: Path, gateway, hub, tunnel) -> None:
        gateway.set("/hello", Reply(200, [("Content-Type", "application/json")],
                                    json.dumps(GREETING).encode()))
        hub.set("/api/relay", self.hub_relay)

        self.step("Local hub and gateway")
        self.say(f"hub REST API    {hub.url}")
        self.say(f"hub tunnel      {tunnel.url}")
        self.say(f"gateway         {gateway.url}")

        relay_addr = f"127.0.0.1:{free_port()}"
        args = ["-token", TOKEN, "-base-url", hub.url, "-tunnel-url", tunnel.url,
                "-gateway", gateway.url, "-relay-addr", relay_addr,
                "-config", str(work / "no-config.yaml")]
        shown = " ".join("<demo token>" if a == TOKEN else a for a in args)
        self.step("Start the client")
        self.say(f"{self.binary} {shown}")
        self.node = NodeProcess(self.binary, args, work, stdin="devnull")

        conn = self.wait(lambda: tunnel.connections[0] if tunnel.connections else None,
                         "the client did not open the tunnel")
        if conn.header("Authorization") != f"Bearer {TOKEN}":
            raise StepFailed("the tunnel handshake did not carry the node token")
        self.say(f"hub: tunnel opened on {conn.path}, node token accepted")
        self.node.wait_for_line(r"^local relay server listening on ", timeout=10)
        relay_port = int(relay_addr.rsplit(":", 1)[1])
        self.wait(lambda: self.port_open(relay_port), f"the relay server on {relay_addr} does not accept")
        self.say(f"relay server accepting on {relay_addr}")

        self.step("Hub -> tunnel -> client -> gateway, and the answer back on the tunnel")
        request = {"type": "req", "rid": "demo-1", "method": "GET", "path": "/hello?from=hub",
                   "headers": {"Accept": "application/json"}, "body": ""}
        sent = json.dumps(request, separators=(",", ":"))
        self.say(f"hub sends:      {sent}")
        conn.send(sent)
        raw = conn.recv(timeout=15)
        self.say(f"hub receives:   {raw.strip()}")
        answer = json.loads(raw)
        if (answer.get("type"), answer.get("rid"), answer.get("status")) != ("res", "demo-1", 200):
            raise StepFailed(f"unexpected tunnel answer: {raw!r}")
        if json.loads(answer.get("body") or "null") != GREETING:
            raise StepFailed(f"the tunnel answer does not carry the gateway's body: {raw!r}")
        seen = gateway.requests_to("/hello")
        if not seen:
            raise StepFailed("the gateway never saw the request")
        self.say(f"gateway saw:    {seen[0].method} {seen[0].target}")

        self.step("Local program -> relay server -> hub (the client adds the node token)")
        body = json.dumps({"toNodeId": 42, "tool": "echo", "args": {"text": "hi"}}, separators=(",", ":"))
        self.say(f"POST http://{relay_addr}/relay  {body}")
        status, ctype, reply = self.http(relay_port, "POST", "/relay", body.encode())
        self.say(f"answer:         {status} {ctype} {reply.decode('utf-8', 'replace').strip()}")
        calls = hub.requests_to("/api/relay")
        if status != 200 or not calls:
            raise StepFailed(f"the relay call was not answered by the hub (status {status})")
        if json.loads(reply) != {"delivered": True, "toNodeId": 42, "tool": "echo"}:
            raise StepFailed(f"unexpected relay answer: {reply!r}")
        self.say(f"hub saw:        {calls[0].method} {calls[0].path} {calls[0].body.decode()} "
                 f"(with the node token)")

        self.step("Heartbeat (sent at start, then every 15 s)")
        beats = hub.wait_requests("/api/nodes/heartbeat", count=1, timeout=10)
        self.say(f"hub saw:        POST /api/nodes/heartbeat {beats[0].body.decode()}")

        self.step("Stop the client")
        self.stop_node(report=True)

    # --- helpers ----------------------------------------------------------------------------------

    def wait(self, predicate, failure: str, timeout: float = 10.0):
        value = wait_until(lambda: predicate() or self.node_ended(), timeout)
        if not value:
            raise StepFailed(failure)
        return value

    def node_ended(self) -> bool:
        if self.node is not None and self.node.returncode is not None:
            self.show_node_log()
            raise StepFailed(f"node-client ended early with status {self.node.returncode}")
        return False

    @staticmethod
    def port_open(port: int) -> bool:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    @staticmethod
    def http(port: int, method: str, path: str, body: bytes):
        # http.client talks straight to the address: no proxy from the environment gets in between.
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
        try:
            conn.request(method, path, body=body, headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            return resp.status, resp.getheader("Content-Type"), resp.read()
        finally:
            conn.close()

    def stop_node(self, report: bool = False) -> None:
        node = self.node
        if node is None or node.returncode is not None:
            return
        os.kill(node.pid, signal.SIGTERM)
        try:
            rc = node.wait(timeout=8)
        except subprocess.TimeoutExpired:
            node.kill()
            if report:
                raise StepFailed("node-client did not stop within 8 s of SIGTERM")
            return
        finally:
            if report:
                self.show_node_log()
        node.kill()  # reaps and closes its pipes
        if report:
            how = f"exit status {rc}" if rc >= 0 else f"ended by signal {signal.Signals(-rc).name}"
            self.say(f"SIGTERM sent; node-client stopped ({how})")
            if rc not in (0, -signal.SIGTERM):
                raise StepFailed(f"node-client stopped with status {rc}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default=str(REPO / "build" / "node-client"),
                        help="the node-client executable (default: build/node-client)")
    binary = Path(parser.parse_args().binary).absolute()
    if not binary.is_file():
        print(f"demo: {binary} not found; build it first (make build)", file=sys.stderr)
        return 1
    demo = Demo(binary)
    started = time.monotonic()
    try:
        demo.run()
    except (StepFailed, AssertionError) as e:
        demo.show_node_log()
        print(f"\ndemo FAILED at step {demo.step_no}: {e}", flush=True)
        return 1
    print(f"\ndemo OK: tunnel round trip, relay call and heartbeat all answered "
          f"({time.monotonic() - started:.1f} s)", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
