#!/usr/bin/python3
"""Side-by-side benchmark of node-client against peers doing the same job (run by `make bench`).

Peers: nginx as the gateway and the REST hub (static files and fixed answers, one worker), nginx as a
relay doing the relay server's job (proxy_pass adding the bearer token, writing an access-log line per
request as the relay writes its own; a second one with the log off), a direct kept-alive GET for the
tunnel, one curl process for the start-up heartbeat, and Python's http.server as a gateway and hub that
writes an answer's head and body apart (split_write_peer.py). The tunnel hub is bench_hub (raw sockets, C++).

Prints one line per figure: ours, the peer's, the ratio, the target, and whether it is met. Exits 0
whatever the figures; 1 when the harness itself fails (a peer does not start, a request fails).
Standard library only, for Debian's /usr/bin/python3.
"""

import argparse
import http.client
import os
import platform
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1 << 20
# The largest answer of text_body's JSON lines whose tunnel message stays within the 64 MiB a message
# may hold: escaped, the lines take 1.16 times their size.
TUNNEL_BIG = 55 * MiB
TOKEN = "bench-token"
HERE = os.path.dirname(os.path.abspath(__file__))
CLK_TCK = os.sysconf("SC_CLK_TCK")
HEARTBEAT_BODY = '{"health":{"gateway":"ok"},"status":"online","version":"1.0.0"}'
RELAY_BODY = '{"toNodeId":7,"tool":"t","args":{}}'
FRIENDS_BODY = '{"items":[{"id":7,"contactNo":"100007","name":"seven"},{"id":8,"contactNo":"100008","name":"eight"}]}'


class HarnessError(Exception):
    pass


def log(msg):
    print(f"[bench] {msg}", file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- processes

class Procs:
    """Every process the harness starts, stopped by its own id at the end."""

    def __init__(self):
        self.procs = []

    def start(self, name, argv, **kw):
        try:
            p = subprocess.Popen(argv, **kw)
        except OSError as e:
            raise HarnessError(f"{name}: cannot start {argv[0]}: {e}") from e
        p.bench_name = name
        self.procs.append(p)
        return p

    def stop(self, p):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p in self.procs:
            self.procs.remove(p)

    def stop_all(self):
        for p in reversed(list(self.procs)):
            self.stop(p)


class Lines:
    """Lines from a child's standard output, with a time limit on each."""

    def __init__(self, proc, name):
        self.proc, self.name, self.fd, self.buf = proc, name, proc.stdout.fileno(), b""

    def _more(self, timeout):
        r, _, _ = select.select([self.fd], [], [], max(timeout, 0))
        if not r:
            return False
        chunk = os.read(self.fd, 1 << 20)
        if not chunk:
            raise HarnessError(f"{self.name} exited (status {self.proc.wait()})")
        self.buf += chunk
        return True

    def read(self, timeout, or_none=False):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            if not self._more(deadline - time.monotonic()) and time.monotonic() >= deadline:
                if or_none:
                    return None
                raise HarnessError(f"{self.name}: nothing within {timeout:g} s")
        line, self.buf = self.buf.split(b"\n", 1)
        line = line.decode()
        if line.startswith("error "):
            raise HarnessError(f"{self.name}: {line[6:]}")
        return line

    def drain(self):
        while self._more(0):
            pass
        self.buf = b""


def wait_port(port, proc, name, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise HarnessError(f"{name} exited with status {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise HarnessError(f"{name} does not listen on port {port} after {timeout:g} s")


# ---------------------------------------------------------------- /proc

def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return out


def rss_bytes(pid, key="VmRSS"):
    return int(proc_status(pid)[key].split()[0]) * 1024


def cpu_seconds(pid):
    """utime + stime of the whole process (every thread, living or ended)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def context_switches(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            st = proc_status(f"{pid}/task/{tid}")
        except FileNotFoundError:
            continue
        total += int(st["voluntary_ctxt_switches"]) + int(st["nonvoluntary_ctxt_switches"])
    return total


def reset_peak(pid):
    """Sets VmHWM back to the current RSS, so that the next peak is this measurement's own."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def pin(pid, cpus):
    """Sets the CPUs of every thread the process has now (threads it starts later inherit them)."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            os.sched_setaffinity(int(tid), cpus)
        except (ProcessLookupError, FileNotFoundError):
            pass


def child_pids(pid):
    kids = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        kids.append(int(name))
            except (FileNotFoundError, ProcessLookupError):
                pass
    return kids


# ---------------------------------------------------------------- peers

def text_body(size):
    """JSON lines of the kind a gateway answers with: mostly plain text, a few escapes per line."""
    lines = []
    n = 0
    i = 0
    while n < MiB:
        line = ('{"id":%08d,"name":"item %08d","tags":["alpha","beta"],'
                '"note":"plain text, nothing to escape here"}\n' % (i, i))
        lines.append(line)
        n += len(line)
        i += 1
    block = "".join(lines).encode()[:MiB]
    if size <= MiB:
        return block[:size]
    return block * (size // MiB) + block[:size % MiB]


NGINX_COMMON = """
daemon off;
master_process on;
worker_processes 1;
pid {dir}/{name}.pid;
error_log {dir}/{name}-error.log warn;
{user}
events {{ worker_connections 1024; }}
"""

NGINX_TEMP = """
  client_body_temp_path {dir}/tmp/{name}-body;
  proxy_temp_path {dir}/tmp/{name}-proxy;
  fastcgi_temp_path {dir}/tmp/{name}-fastcgi;
  uwsgi_temp_path {dir}/tmp/{name}-uwsgi;
  scgi_temp_path {dir}/tmp/{name}-scgi;
"""

PEERS_CONF = NGINX_COMMON + """
http {{
  access_log off;
{temp}
  default_type application/octet-stream;
  types {{ application/json json; }}
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  keepalive_timeout 300s;

  # the gateway
  server {{
    listen 127.0.0.1:{gw};
    root {dir}/www;
    location = /health {{ default_type application/json; return 200 '{{"status":"ok"}}'; }}
  }}
  # the hub's REST API, small answers
  server {{
    listen 127.0.0.1:{hub};
    default_type application/json;
    location = /api/friends {{ return 200 '{friends}'; }}
    location = /api/relay {{ return 200 '{{"ok":true}}'; }}
    location / {{ return 200 '{{}}'; }}
  }}
  # the hub answering /api/friends with 64 MiB
  server {{
    listen 127.0.0.1:{bighub};
    default_type application/json;
    location = /api/friends {{ alias {dir}/www/64m.json; }}
    location / {{ return 200 '{{}}'; }}
  }}
}}
"""

# The relay writes a line per call; the nginx doing the same job writes its access-log line ({access}),
# and a second nginx with the log off shows what the line costs.
RELAY_CONF = NGINX_COMMON + """
http {{
  access_log {access};
{temp}
  tcp_nodelay on;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  proxy_http_version 1.1;
  proxy_set_header Connection "";
  proxy_set_header Authorization "Bearer {token}";
  proxy_buffer_size 16k;
  proxy_buffers 16 64k;
  proxy_busy_buffers_size 256k;
  proxy_max_temp_file_size 0;

  upstream hub {{
    server 127.0.0.1:{hub};
    keepalive 64;
    keepalive_requests 1000000;
    keepalive_timeout 300s;
  }}
  upstream bighub {{
    server 127.0.0.1:{bighub};
    keepalive 8;
  }}
  server {{
    listen 127.0.0.1:{relay};
    location = /friends {{ proxy_pass http://hub/api/friends; }}
    location = /relay {{ proxy_pass http://hub/api/relay; }}
  }}
  server {{
    listen 127.0.0.1:{bigrelay};
    location = /friends {{ proxy_pass http://bighub/api/friends; }}
  }}
}}
"""


def start_nginx(procs, d, name, template, ports, **fields):
    user = "user nobody nogroup;" if os.geteuid() == 0 else ""
    conf = os.path.join(d, f"{name}.conf")
    with open(conf, "w") as f:
        f.write(template.format(dir=d, name=name, user=user, temp=NGINX_TEMP.format(dir=d, name=name), **fields))
    err = os.path.join(d, f"{name}-error.log")
    p = procs.start(f"nginx ({name})", ["nginx", "-p", d, "-c", conf, "-e", err],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(err, "a"))
    try:
        for port in ports:
            wait_port(port, p, f"nginx ({name})")
    except HarnessError as e:
        with open(err) as f:
            raise HarnessError(f"{e}\n{f.read()}") from e
    deadline = time.monotonic() + 5
    while not (workers := child_pids(p.pid)):
        if time.monotonic() > deadline:
            raise HarnessError(f"nginx ({name}) started no worker")
        time.sleep(0.02)
    return p, workers[0]


class TunnelHub:
    """bench_hub in tunnel mode: the node's tunnel, and a direct client of the gateway."""

    def __init__(self, procs, exe, port, gw_port):
        self.proc = procs.start("bench_hub tunnel", [exe, "tunnel", str(port), str(gw_port)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        self.lines = Lines(self.proc, "bench_hub tunnel")
        if self.lines.read(10) != "listening":
            raise HarnessError("bench_hub tunnel did not start")

    def run(self, mode, path, count, timeout=300):
        self.proc.stdin.write(f"{mode} {path} {count}\n".encode())
        words = self.lines.read(timeout).split()
        if words[0] != "ok":
            raise HarnessError(f"bench_hub tunnel: {' '.join(words)}")
        return int(words[1]), [int(w) / 1e9 for w in words[2:]]


# ---------------------------------------------------------------- figures

class Table:
    def __init__(self):
        self.rows = []
        self.failed = False

    def add(self, label, ours, peer, ratio, target, verdict):
        self.rows.append((label, ours, peer, ratio, target, verdict))
        log(f"{label}: ours {ours}, peer {peer}, ratio {ratio}, target {target}: {verdict}")

    def fail(self, label, why):
        self.failed = True
        self.add(label, "FAILED", "", "", "", why)

    def print(self, out=sys.stdout):
        head = ("measure", "ours", "peer", "ratio", "target", "")
        widths = [max(len(str(r[i])) for r in self.rows + [head]) for i in range(6)]
        line = "  ".join("{:<%d}" % w for w in widths)
        print(line.format(*head), file=out)
        print("  ".join("-" * w for w in widths), file=out)
        for r in self.rows:
            print(line.format(*r), file=out)


def verdict(ok):
    return "met" if ok else "NOT met"


def ratio(a, b):
    return f"{a / b:.2f}x" if b else "n/a"


def median(xs):
    return statistics.median(xs)


def spread(xs):
    q = statistics.quantiles(xs, n=10)
    return "/".join(us(v) for v in (q[0], median(xs), q[-1]))


def ms(s):
    return f"{s * 1e3:.2f} ms"


def us(s):
    return f"{s * 1e6:.1f} us"


# ---------------------------------------------------------------- the run

class Bench:
    def __init__(self, args):
        self.a = args
        self.procs = Procs()
        self.table = Table()
        self.dir = tempfile.mkdtemp(prefix="node-bench-")
        # The nginx workers run as nobody when we are root: they must reach the files.
        os.chmod(self.dir, 0o755)
        os.makedirs(os.path.join(self.dir, "www"))
        os.makedirs(os.path.join(self.dir, "tmp"))
        p = {k: free_port() for k in ("gw", "hub", "bighub", "relay", "bigrelay", "relay_nolog", "bigrelay_nolog",
                                      "ws", "http", "node", "bignode")}
        self.ports = p

    # -- setup

    def start_peers(self):
        www = os.path.join(self.dir, "www")
        for name, size in (("small.json", 0), ("1m.json", MiB), ("55m.json", TUNNEL_BIG), ("64m.json", 64 * MiB)):
            with open(os.path.join(www, name), "wb") as f:
                f.write(b'{"ok":true,"items":[1,2,3],"note":"a small answer from the gateway"}\n'
                        if size == 0 else text_body(size))
        p = self.ports
        self.peers, _ = start_nginx(self.procs, self.dir, "peers", PEERS_CONF, [p["gw"], p["hub"], p["bighub"]],
                                    gw=p["gw"], hub=p["hub"], bighub=p["bighub"], friends=FRIENDS_BODY)
        self.nginx_relay, self.nginx_worker = start_nginx(
            self.procs, self.dir, "relay", RELAY_CONF, [p["relay"], p["bigrelay"]],
            hub=p["hub"], bighub=p["bighub"], relay=p["relay"], bigrelay=p["bigrelay"], token=TOKEN,
            access=os.path.join(self.dir, "relay-access.log"))
        _, self.nginx_nolog_worker = start_nginx(
            self.procs, self.dir, "relay-nolog", RELAY_CONF, [p["relay_nolog"], p["bigrelay_nolog"]],
            hub=p["hub"], bighub=p["bighub"], relay=p["relay_nolog"], bigrelay=p["bigrelay_nolog"], token=TOKEN,
            access="off")
        self.tunnel = TunnelHub(self.procs, self.a.hub, p["ws"], p["gw"])
        self.http = self.procs.start("bench_hub http", [self.a.hub, "http", str(p["http"])],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, bufsize=0)
        self.http_lines = Lines(self.http, "bench_hub http")
        if self.http_lines.read(10) != "listening":
            raise HarnessError("bench_hub http did not start")

    def node_argv(self, base_port, ws_url, relay_port, gw_port):
        return [self.a.node, "-token", TOKEN, "-base-url", f"http://127.0.0.1:{base_port}",
                "-tunnel-url", ws_url, "-gateway", f"http://127.0.0.1:{gw_port}",
                "-relay-addr", f"127.0.0.1:{relay_port}", "-config", "/nonexistent.yaml",
                "-heartbeat-interval", "3600"]

    def spawn_node(self, name, base_port, ws_url, relay_port, gw_port=None):
        cwd = os.path.join(self.dir, name)
        os.makedirs(cwd, exist_ok=True)
        err = open(os.path.join(self.dir, f"{name}.log"), "a")
        argv = self.node_argv(base_port, ws_url, relay_port, gw_port or self.ports["gw"])
        return self.procs.start(f"node-client ({name})", argv,
                                cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)

    # -- rows 9 and 8: idle

    def idle(self, node):
        t = self.table
        ours, peer = rss_bytes(node.pid), rss_bytes(self.nginx_worker)
        t.add("9. idle RSS", f"{ours / 1e6:.1f} MB", f"{peer / 1e6:.1f} MB (nginx relay worker)", ratio(ours, peer),
              "<= 8 MB", verdict(ours <= 8e6))

        w = self.a.idle_seconds
        log(f"counting idle wake-ups over {w:g} s")
        o0, p0 = context_switches(node.pid), context_switches(self.nginx_worker)
        time.sleep(w)
        o1, p1 = context_switches(node.pid), context_switches(self.nginx_worker)
        ours, peer = o1 - o0, p1 - p0
        t.add(f"8. idle wake-ups in {w:g} s", str(ours), f"{peer} (nginx relay worker)",
              ratio(ours, peer) if peer else "-", "0", verdict(ours == 0))

    # -- rows 1 to 3: the tunnel

    def interleaved(self, path, reps, count):
        direct, tunnel = [], []
        for i in range(reps):
            for mode in (("direct", "tunnel") if i % 2 == 0 else ("tunnel", "direct")):
                size, times = self.tunnel.run(mode, path, count)
                (direct if mode == "direct" else tunnel).extend(times)
        return direct, tunnel

    def tunnel_rows(self, node):
        # Where the threads run decides these figures: on this kind of machine waking a thread on the
        # other core costs tens of microseconds. So the hub gets one core, and the node and the gateway
        # the other: the direct GET and the tunnel then cross between cores the same number of times,
        # and the difference is the node's own work.
        cpus = sorted(os.sched_getaffinity(0))
        layout = not self.a.no_pin and len(cpus) >= 2
        if layout:
            pin(self.tunnel.proc.pid, {cpus[0]})
            for pid in [node.pid] + child_pids(self.peers.pid):
                pin(pid, {cpus[1]})
        try:
            self._tunnel_rows(node)
        finally:
            if layout:
                for pid in [self.tunnel.proc.pid, node.pid] + child_pids(self.peers.pid):
                    pin(pid, set(cpus))

    def _tunnel_rows(self, node):
        t, q = self.table, self.a.quick
        log("tunnel: warming up")
        self.interleaved("/small.json", 1, 50)
        self.interleaved("/1m.json", 1, 2)

        log("tunnel: 1 MiB answers")
        direct, tunnel = self.interleaved("/1m.json", 2 if q else 5, 10 if q else 20)
        o, p = median(tunnel), median(direct)
        log(f"tunnel 1 MiB: p10/p50/p90 tunnel {spread(tunnel)}, direct {spread(direct)}")
        # A stall that hits some of the requests makes the median jump between runs: the p90 shows it.
        t.add("1. tunnel 1 MiB round trip (median)", f"{ms(o)} (p90 {ms(statistics.quantiles(tunnel, n=10)[-1])})",
              f"{ms(p)} (direct GET)", ratio(o, p), "<= 5 ms", verdict(o <= 5e-3))

        log("tunnel: small answers")
        direct, tunnel = self.interleaved("/small.json", 2 if q else 5, 200 if q else 400)
        o, p = median(tunnel), median(direct)
        log(f"tunnel small: p10/p50/p90 tunnel {spread(tunnel)}, direct {spread(direct)}")
        t.add("2. tunnel small answer, added p50", us(o - p), f"{us(p)} (direct GET p50)",
              f"{o / p:.2f}x (tunnel/direct p50)", "<= 40 us", verdict(o - p <= 40e-6))

        log("tunnel: 55 MiB answers")
        body = TUNNEL_BIG
        times, direct, peaks = [], [], []
        reset_ok = True
        for i in range(1 if q else 3):
            reset_ok = reset_peak(node.pid) and reset_ok
            before = rss_bytes(node.pid)
            _, (rtt,) = self.tunnel.run("tunnel", "/55m.json", 1)
            peaks.append((rss_bytes(node.pid, "VmHWM") - before) / body)
            times.append(rtt)
            direct.extend(self.tunnel.run("direct", "/55m.json", 1)[1])
        o, p = median(times), median(direct)
        t.add("3. tunnel 55 MiB round trip (median)", f"{o:.3f} s", f"{p:.3f} s (direct GET)", ratio(o, p),
              "<= 0.4 s", verdict(o <= 0.4))
        peak = max(peaks)
        log("tunnel 55 MiB: peaks over idle " + ", ".join(f"{x:.2f}x" for x in peaks))
        t.add("3. tunnel 55 MiB peak RSS over idle (max)" + ("" if reset_ok else " [peak not reset]"),
              f"{peak:.2f}x body", "-", "-", "<= 1.5x body", verdict(peak <= 1.5))

    # -- rows 4 to 6: the relay under wrk

    def wrk(self, port, method, conns, seconds):
        env = dict(os.environ, BENCH_METHOD=method, BENCH_BODY=RELAY_BODY if method == "POST" else "")
        path = "/relay" if method == "POST" else "/friends"
        argv = ["wrk", "-t1", f"-c{conns}", f"-d{seconds}s", "--timeout", "5s",
                "-s", os.path.join(HERE, "wrk_report.lua"), f"http://127.0.0.1:{port}{path}"]
        r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=seconds + 30)
        for line in r.stdout.splitlines():
            if line.startswith("BENCH "):
                return {k: int(v) for k, v in (w.split("=") for w in line.split()[1:])}
        raise HarnessError(f"wrk gave no result (status {r.returncode}): {r.stdout}{r.stderr}")

    def relay_rows(self, node):
        reps = 1 if self.a.quick else 3
        secs = self.a.wrk_seconds
        sides = {"ours": (self.ports["node"], node.pid), "nginx": (self.ports["relay"], self.nginx_worker),
                 "nolog": (self.ports["relay_nolog"], self.nginx_nolog_worker)}
        log("relay: warming up")
        for side, (port, _) in sides.items():
            for method in ("GET", "POST"):
                self.wrk(port, method, 10, 1)

        results = {}  # (method, conns, side) -> list of runs
        for rep in range(reps):
            for method in ("GET", "POST"):
                for conns in (1, 10, 50):
                    order = ("ours", "nginx", "nolog") if rep % 2 == 0 else ("nolog", "nginx", "ours")
                    for side in order:
                        port, pid = sides[side]
                        log(f"relay: {method} -c{conns} {side} (run {rep + 1}/{reps})")
                        c0 = cpu_seconds(pid)
                        r = self.wrk(port, method, conns, secs)
                        r["cpu"] = cpu_seconds(pid) - c0
                        results.setdefault((method, conns, side), []).append(r)

        t = self.table
        for method, label in (("GET", "GET /friends"), ("POST", "POST /relay")):
            row = "4" if method == "GET" else "5"
            for conns in (1, 10, 50):
                runs = {side: results[(method, conns, side)] for side in sides}
                errors = {side: sum(r["connect"] + r["read"] + r["write"] + r["status"] + r["timeout"] for r in rs)
                          for side, rs in runs.items()}
                if any(errors.values()):
                    t.fail(f"{row}. relay {label} -c{conns}",
                           f"request errors: ours {errors['ours']}, nginx {errors['nginx']}, nginx log off {errors['nolog']}")
                    continue
                rps = {s: median([r["requests"] / (r["duration_us"] / 1e6) for r in rs]) for s, rs in runs.items()}
                p99 = {s: median([r["p99_us"] / 1e6 for r in rs]) for s, rs in runs.items()}
                t.add(f"{row}. relay {label} -c{conns} req/s", f"{rps['ours']:.0f}",
                      f"{rps['nginx']:.0f} (nginx; log off {rps['nolog']:.0f})",
                      f"{ratio(rps['ours'], rps['nginx'])} (log off {ratio(rps['ours'], rps['nolog'])})",
                      ">= 1.00x", verdict(rps["ours"] >= rps["nginx"]))
                t.add(f"{row}. relay {label} -c{conns} p99", ms(p99["ours"]),
                      f"{ms(p99['nginx'])} (nginx; log off {ms(p99['nolog'])})",
                      ratio(p99["ours"], p99["nginx"]), "<= nginx", verdict(p99["ours"] <= p99["nginx"]))
        for method, label in (("GET", "GET /friends"), ("POST", "POST /relay")):
            for conns in (1, 10, 50):
                cpu = {side: median([r["cpu"] / r["requests"] for r in results[(method, conns, side)]])
                       for side in sides}
                t.add(f"6. relay CPU/request {label} -c{conns}", us(cpu["ours"]),
                      f"{us(cpu['nginx'])} (nginx worker; log off {us(cpu['nolog'])})",
                      f"{ratio(cpu['ours'], cpu['nginx'])} (log off {ratio(cpu['ours'], cpu['nolog'])})",
                      "<= nginx", verdict(cpu["ours"] <= cpu["nginx"]))

    # -- row 7: the relay with a 64 MiB hub answer

    def fetch_big(self, port):
        body = 64 * MiB
        r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "--max-time", "60", "-w", "%{http_code} %{size_download} %{time_total}",
                            f"http://127.0.0.1:{port}/friends"], capture_output=True, text=True, timeout=90)
        words = r.stdout.split()
        if r.returncode != 0 or len(words) != 3 or words[0] != "200" or int(words[1]) != body:
            raise HarnessError(f"GET /friends (64 MiB) on port {port}: {r.stdout} {r.stderr.strip()}")
        return float(words[2])

    def big_relay_row(self):
        p = self.ports
        node = self.spawn_node("node-big", p["bighub"], f"ws://127.0.0.1:{p['http']}/tunnel", p["bignode"])
        wait_port(p["bignode"], node, "node-client (node-big)")
        time.sleep(1)
        body = 64 * MiB
        ours, peer, peaks, npeaks = [], [], [], []
        for i in range(1 if self.a.quick else 3):
            for side in (("ours", "nginx") if i % 2 == 0 else ("nginx", "ours")):
                pid = node.pid if side == "ours" else self.nginx_worker
                reset_peak(pid)
                before = rss_bytes(pid)
                s = self.fetch_big(p["bignode"] if side == "ours" else p["bigrelay"])
                peak = (rss_bytes(pid, "VmHWM") - before) / body
                (ours if side == "ours" else peer).append(s)
                (peaks if side == "ours" else npeaks).append(peak)
        self.procs.stop(node)
        o, n = median(ours), median(peer)
        t = self.table
        t.add("7. relay 64 MiB hub answer, time (median)", f"{o:.3f} s", f"{n:.3f} s (nginx)", ratio(o, n),
              "<= 2.00x nginx", verdict(o <= 2 * n))
        t.add("7. relay 64 MiB peak RSS over idle (max)", f"{max(peaks):.2f}x body",
              f"{max(npeaks):.2f}x body (nginx worker)", "-", "<= 1.2x body", verdict(max(peaks) <= 1.2))

    # -- rows 11 and 12: a gateway and hub that write an answer's head and body apart, Nagle on

    def wait_tunnel(self, hub, node, name):
        deadline = time.monotonic() + 15
        while (line := hub.lines.read(0.1, or_none=True)) is None:
            if node.poll() is not None:
                raise HarnessError(f"node-client exited with status {node.returncode} (see {self.dir}/{name}.log)")
            if time.monotonic() > deadline:
                raise HarnessError(f"the tunnel of {name} did not connect within 15 s")
        if line != "connected":
            raise HarnessError(f"bench_hub tunnel: {line}")

    def relay_gets(self, port, count):
        """Sequential GET /friends on one kept-alive connection to a relay: each round trip's time."""
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        times = []
        try:
            for _ in range(count):
                t0 = time.perf_counter()
                conn.request("GET", "/friends")
                r = conn.getresponse()
                r.read()
                if r.status != 200:
                    raise HarnessError(f"GET /friends on port {port}: status {r.status}")
                times.append(time.perf_counter() - t0)
        finally:
            conn.close()
        return times

    def split_rows(self):
        p = {k: free_port() for k in ("split", "one", "ws_split", "ws_one", "relay_split", "relay_one")}
        peer = self.procs.start("split_write_peer", ["/usr/bin/python3", os.path.join(HERE, "split_write_peer.py"),
                                                      str(p["split"]), str(p["one"])],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, bufsize=0)
        if Lines(peer, "split_write_peer").read(10) != "listening":
            raise HarnessError("split_write_peer did not start")
        hubs, nodes = {}, {}
        for side in ("split", "one"):
            hubs[side] = TunnelHub(self.procs, self.a.hub, p["ws_" + side], p[side])
            nodes[side] = self.spawn_node(f"node-{side}", p[side], f"ws://127.0.0.1:{p['ws_' + side]}/tunnel",
                                          p["relay_" + side], p[side])
            self.wait_tunnel(hubs[side], nodes[side], f"node-{side}")
            wait_port(p["relay_" + side], nodes[side], f"node-client (node-{side})")
        count = 20 if self.a.quick else 100
        log("split-write gateway: warming up")
        for side in ("split", "one"):
            hubs[side].run("tunnel", "/small", 5)
            self.relay_gets(p["relay_" + side], 5)
        tunnel, relay = {"split": [], "one": []}, {"split": [], "one": []}
        for rep in range(2 if self.a.quick else 4):
            for side in (("split", "one") if rep % 2 == 0 else ("one", "split")):
                tunnel[side].extend(hubs[side].run("tunnel", "/small", count)[1])
                relay[side].extend(self.relay_gets(p["relay_" + side], count))
        # The stall is the peer's and the client's together: a kept-alive client that delays its ACKs meets it.
        direct = median(hubs["split"].run("direct", "/small", 10)[1])
        log(f"split-write gateway: bench_hub's own kept-alive GET takes {ms(direct)} (p50)")
        for side in ("split", "one"):
            self.procs.stop(nodes[side])
        self.procs.stop(peer)
        t = self.table
        o, w = median(tunnel["split"]), median(tunnel["one"])
        t.add("11. tunnel, gateway writes head and body apart (p50)", ms(o), f"{ms(w)} (gateway writes once)",
              ratio(o, w), "<= +1 ms", verdict(o - w <= 1e-3))
        o, w = median(relay["split"]), median(relay["one"])
        t.add("12. relay GET, hub writes head and body apart (p50)", ms(o), f"{ms(w)} (hub writes once)",
              ratio(o, w), "<= +1 ms", verdict(o - w <= 1e-3))

    # -- row 10: exec to first heartbeat received

    def heartbeat_row(self):
        p = self.ports
        gw, hb = f"http://127.0.0.1:{p['gw']}", f"http://127.0.0.1:{p['http']}"
        curl_argv = ["curl", "-sS", "-o", "/dev/null", "--max-time", "10", f"{gw}/health", "--next",
                     "-sS", "-o", "/dev/null", "--max-time", "10", "-H", f"Authorization: Bearer {TOKEN}",
                     "-H", "Content-Type: application/json", "--data-binary", HEARTBEAT_BODY, f"{hb}/api/nodes/heartbeat"]
        ours, curl = [], []
        for i in range(3 if self.a.quick else 10):
            for side in (("ours", "curl") if i % 2 == 0 else ("curl", "ours")):
                self.http_lines.drain()
                relay_port = free_port()
                t0 = time.monotonic_ns()
                if side == "ours":
                    proc = self.spawn_node("node-start", p["http"], f"ws://127.0.0.1:{p['http']}/tunnel", relay_port)
                else:
                    proc = self.procs.start("curl", curl_argv, stdin=subprocess.DEVNULL)
                line = self.http_lines.read(10)
                if not line.startswith("heartbeat "):
                    raise HarnessError(f"bench_hub http: {line}")
                (ours if side == "ours" else curl).append((int(line.split()[1]) - t0) / 1e9)
                if side == "curl":
                    if proc.wait(10) != 0:
                        raise HarnessError(f"curl exited with status {proc.returncode}")
                    self.procs.procs.remove(proc)
                else:
                    self.procs.stop(proc)
        o, c = median(ours), median(curl)
        self.table.add("10. exec to first heartbeat received (median)", ms(o), f"{ms(c)} (curl)", ratio(o, c),
                       "<= curl", verdict(o <= c))

    # -- all of it

    def run(self):
        self.start_peers()
        p = self.ports
        log(f"starting {self.a.node}")
        node = self.spawn_node("node", p["hub"], f"ws://127.0.0.1:{p['ws']}/tunnel", p["node"])
        self.wait_tunnel(self.tunnel, node, "node")
        wait_port(p["node"], node, "node-client")
        time.sleep(self.a.settle_seconds)
        only = self.a.only
        if not only or "idle" in only:
            self.idle(node)
        if not only or "tunnel" in only:
            self.tunnel_rows(node)
        if not only or "relay" in only:
            self.relay_rows(node)
        if node.poll() is not None:
            raise HarnessError(f"node-client exited with status {node.returncode}")
        if not only or "bigrelay" in only:
            self.big_relay_row()
        if not only or "start" in only:
            self.heartbeat_row()
        if not only or "split" in only:
            self.split_rows()

    def close(self):
        self.procs.stop_all()
        if self.a.keep:
            log(f"kept {self.dir}")
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--node", default=os.environ.get("NODE_CLIENT", "build/node-client"), help="node-client binary")
    ap.add_argument("--hub", default="build-bench/bench_hub", help="bench_hub binary")
    ap.add_argument("--quick", action="store_true", help="fewer and shorter runs")
    ap.add_argument("--idle-seconds", type=float, help="window for counting idle wake-ups (30; 5 when quick)")
    ap.add_argument("--wrk-seconds", type=int, help="length of each wrk run (3; 1 when quick)")
    # Longer than the limits of the start's own calls (the first heartbeat's 10 s): the event loop's kernel
    # timer still holds the deadline of a call that ended early and wakes once when it falls due, which
    # is the tail of the start, not idling.
    ap.add_argument("--settle-seconds", type=float, default=11.0, help="wait after the node's start before the idle figures")
    ap.add_argument("--only", action="append", choices=("idle", "tunnel", "relay", "bigrelay", "start", "split"),
                    help="run only these groups of rows (idle: 8-9, tunnel: 1-3, relay: 4-6, bigrelay: 7, start: 10, "
                         "split: 11-12)")
    ap.add_argument("--no-pin", action="store_true",
                    help="leave the tunnel rows to the scheduler instead of hub on one core, node and gateway on the other")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory (configurations, logs)")
    a = ap.parse_args()
    a.node, a.hub = os.path.abspath(a.node), os.path.abspath(a.hub)
    if a.idle_seconds is None:
        a.idle_seconds = 5.0 if a.quick else 30.0
    if a.wrk_seconds is None:
        a.wrk_seconds = 1 if a.quick else 3
    for tool in ("nginx", "wrk", "curl"):
        if not shutil.which(tool):
            print(f"bench: {tool} not found (run scripts/setup)", file=sys.stderr)
            return 1
    for exe in (a.node, a.hub):
        if not os.access(exe, os.X_OK):
            print(f"bench: {exe} is not an executable", file=sys.stderr)
            return 1

    bench = Bench(a)
    started = time.monotonic()
    try:
        bench.run()
    except (HarnessError, subprocess.TimeoutExpired, OSError) as e:
        print(f"bench: harness failure: {e}", file=sys.stderr)
        a.keep = True
        return 1
    finally:
        bench.close()
        if bench.table.rows:
            print()
            print(f"node-client side by side: {a.node}")
            print(f"{os.cpu_count()} CPUs, {platform.platform()}, {'quick' if a.quick else 'full'} run, "
                  f"{time.monotonic() - started:.0f} s; medians of interleaved runs")
            print("tunnel rows: " + ("scheduler's placement" if a.no_pin else "hub on one core, node and gateway on the other")
                  + "; other rows: scheduler's placement")
            print()
            bench.table.print()
    return 1 if bench.table.failed else 0


if __name__ == "__main__":
    sys.exit(main())
