#!/usr/bin/python3
"""The fixed workload `make build` trains the release build's profile on (profile-guided optimisation).

Runs an instrumented node-client against local peers and drives the paths the benchmark measures:
tunnel requests with small and 1 MiB answers (bench_hub tunnel as the hub, a kept-alive gateway here),
relay GET /friends and POST /relay on kept-alive connections from four callers at once (bench_hub http as
the hub's REST API), and the heartbeat. The node is then stopped with SIGTERM so that it writes its
profile on the way out. About ten seconds; standard library only, for Debian's /usr/bin/python3.
Exits 1 when a peer or the node fails.
"""

import argparse
import http.client
import http.server
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from side_by_side import (MiB, RELAY_BODY, TOKEN, HarnessError, Lines, Procs,  # noqa: E402
                          TunnelHub, free_port, text_body, wait_port)

SMALL = b'{"ok":true,"items":[1,2,3],"note":"a small answer from the gateway"}\n'
FILES = {"/small.json": SMALL, "/1m.json": text_body(MiB), "/health": b'{"status":"ok"}'}


class Gateway(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = FILES.get(self.path.split("?")[0])
        self.send_response(200 if body is not None else 404)
        body = body if body is not None else b"{}"
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def relay_caller(port, rounds, failures):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        for i in range(rounds):
            if i % 3 == 2:
                conn.request("POST", "/relay", body=RELAY_BODY, headers={"Content-Type": "application/json"})
            else:
                conn.request("GET", "/friends")
            r = conn.getresponse()
            r.read()
            if r.status != 200:
                failures.append(f"relay answered {r.status}")
                return
    except OSError as e:
        failures.append(f"relay: {e}")
    finally:
        conn.close()


def train(a):
    procs = Procs()
    gw = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Gateway)
    gw.daemon_threads = True
    threading.Thread(target=gw.serve_forever, daemon=True).start()
    gw_port = gw.server_address[1]
    hub_port, ws_port, relay_port = free_port(), free_port(), free_port()
    work = tempfile.TemporaryDirectory(prefix="node-train-")
    try:
        hub = procs.start("bench_hub http", [a.hub, "http", str(hub_port)],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, bufsize=0)
        if Lines(hub, "bench_hub http").read(10) != "listening":
            raise HarnessError("bench_hub http did not start")
        tunnel = TunnelHub(procs, a.hub, ws_port, gw_port)
        node = procs.start("node-client", [
            a.node, "-token", TOKEN, "-base-url", f"http://127.0.0.1:{hub_port}",
            "-tunnel-url", f"ws://127.0.0.1:{ws_port}/ws", "-gateway", f"http://127.0.0.1:{gw_port}",
            "-relay-addr", f"127.0.0.1:{relay_port}", "-config", "/nonexistent.yaml",
            "-heartbeat-interval", "1"], cwd=work.name, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        wait_port(relay_port, node, "node-client")
        if tunnel.lines.read(10) != "connected":
            raise HarnessError("the node did not open its tunnel")

        failures = []
        callers = [threading.Thread(target=relay_caller, args=(relay_port, a.relay_rounds, failures))
                   for _ in range(4)]
        for c in callers:
            c.start()
        tunnel.run("tunnel", "/small.json", a.small_rounds)
        tunnel.run("tunnel", "/1m.json", a.big_rounds)
        for c in callers:
            c.join()
        if failures:
            raise HarnessError(failures[0])

        node.send_signal(15)
        if node.wait(10) != 0:
            raise HarnessError(f"node-client exited with status {node.returncode}")
    finally:
        procs.stop_all()
        gw.shutdown()
        work.cleanup()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--node", required=True, help="the instrumented node-client")
    ap.add_argument("--hub", required=True, help="bench_hub")
    ap.add_argument("--relay-rounds", type=int, default=3000, help="relay calls per caller (four callers)")
    ap.add_argument("--small-rounds", type=int, default=3000, help="tunnel requests with a small answer")
    ap.add_argument("--big-rounds", type=int, default=40, help="tunnel requests with a 1 MiB answer")
    a = ap.parse_args()
    a.node, a.hub = os.path.abspath(a.node), os.path.abspath(a.hub)
    started = time.monotonic()
    try:
        train(a)
    except (HarnessError, OSError, subprocess.SubprocessError) as e:
        print(f"pgo_train: {e}", file=sys.stderr)
        return 1
    print(f"pgo_train: trained in {time.monotonic() - started:.1f} s", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
