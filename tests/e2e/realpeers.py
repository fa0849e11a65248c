"""Real peers started for a test on free loopback ports, each with its own configuration, pid and log
files in a directory of the test's own (never as a system service), and stopped by their own pid."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from fakes import LOOPBACK, free_port


def _wait_listening(port: int, proc: subprocess.Popen, log: Path, timeout: float = 15.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"exited with {proc.returncode}: {log.read_text(errors='replace') if log.exists() else ''}")
        try:
            socket.create_connection((LOOPBACK, port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"not listening on {port}: {log.read_text(errors='replace') if log.exists() else ''}")


def _stop(proc: subprocess.Popen) -> None:
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Squid:
    """squid as a forward proxy for plain requests and CONNECT. hosts maps names to addresses (squid
    reads them from a hosts file of its own); users, when given, makes Basic auth required."""

    def __init__(self, workdir: Path, hosts: dict, users: dict = None):
        binary = shutil.which("squid") or "/usr/sbin/squid"
        if not os.path.exists(binary):
            pytest.skip("squid is not installed (scripts/setup installs it)")
        # Squid started as root works as its own unprivileged user, which must reach its files: they go
        # in a directory of their own under /tmp (the test's directory is private to this user).
        self.dir = Path(tempfile.mkdtemp(prefix="squid-"))
        os.chmod(self.dir, 0o777)
        self.port = free_port()
        self.url = f"http://{LOOPBACK}:{self.port}"
        (self.dir / "hosts").write_text("".join(f"{addr} {name}\n" for name, addr in hosts.items()))
        lines = [
            f"http_port {LOOPBACK}:{self.port}",
            f"pid_filename {self.dir}/squid.pid",
            f"cache_log {self.dir}/cache.log",
            f"access_log {self.dir}/access.log",
            f"hosts_file {self.dir}/hosts",
            f"coredump_dir {self.dir}",
            "cache deny all",
            "cache_mem 4 MB",
            "pinger_enable off",
            "shutdown_lifetime 0 seconds",
            "dns_nameservers 127.0.0.1",
            "acl CONNECT method CONNECT",
        ]
        if users:
            passwd = self.dir / "passwd"
            entries = []
            for user, password in users.items():
                digest = subprocess.run(["openssl", "passwd", "-apr1", password], check=True,
                                        capture_output=True, text=True).stdout.strip()
                entries.append(f"{user}:{digest}\n")
            passwd.write_text("".join(entries))
            os.chmod(passwd, 0o644)
            lines += [f"auth_param basic program /usr/lib/squid/basic_ncsa_auth {passwd}",
                      "auth_param basic realm test", "acl users proxy_auth REQUIRED",
                      "http_access allow users", "http_access deny all"]
        else:
            lines += ["http_access allow all"]
        conf = self.dir / "squid.conf"
        conf.write_text("\n".join(lines) + "\n")
        self.proc = subprocess.Popen([binary, "-N", "-f", str(conf)], stdout=subprocess.DEVNULL,
                                     stderr=open(self.dir / "stderr.log", "wb"), start_new_session=True)
        _wait_listening(self.port, self.proc, self.dir / "cache.log")

    def access_lines(self) -> list:
        path = self.dir / "access.log"
        return path.read_text().splitlines() if path.exists() else []

    def stop(self) -> None:
        _stop(self.proc)

    def remove(self) -> None:
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Nginx:
    """nginx as a hub that keeps connections alive for keepalive seconds and answers every path with a
    small JSON body; its access log records each request's method and path. files (name: bytes) are
    served under /files/, gzip-coded for a client that offers gzip when gzip is set."""

    def __init__(self, workdir: Path, keepalive: str = "1s", files: dict = None, gzip: bool = False):
        binary = shutil.which("nginx") or "/usr/sbin/nginx"
        if not os.path.exists(binary):
            pytest.skip("nginx is not installed (scripts/setup installs it)")
        self.dir = workdir
        self.dir.mkdir(parents=True, exist_ok=True)
        os.chmod(self.dir, 0o777)
        self.port = free_port()
        self.url = f"http://{LOOPBACK}:{self.port}"
        d = self.dir
        (d / "www").mkdir(exist_ok=True)
        for name, data in (files or {}).items():
            (d / "www" / name).write_bytes(data)
        coding = "gzip on; gzip_types *; gzip_min_length 1;" if gzip else ""
        conf = d / "nginx.conf"
        conf.write_text(f"""
daemon off;
master_process off;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log {d}/access.log;
  log_format plain '$request_method $uri';
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  keepalive_timeout {keepalive};
  server {{
    listen {LOOPBACK}:{self.port};
    access_log {d}/requests.log plain;
    default_type application/json;
    {coding}
    location / {{ return 200 '{{"ok":1}}'; }}
    location /files/ {{ alias {d}/www/; }}
  }}
}}
""")
        self.proc = subprocess.Popen([binary, "-p", str(d), "-c", str(conf)], stdout=subprocess.DEVNULL,
                                     stderr=open(d / "stderr.log", "wb"), start_new_session=True)
        _wait_listening(self.port, self.proc, d / "error.log")

    def requests(self) -> list:
        path = self.dir / "requests.log"
        return path.read_text().splitlines() if path.exists() else []

    def stop(self) -> None:
        _stop(self.proc)

    remove = stop
