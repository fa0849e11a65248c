"""A hub in a process of its own, for the harness to kill with SIGKILL.

It takes the harness's listening socket as an inherited descriptor, accepts one tunnel connection,
keeps requests flowing on it until it is killed, and reports every event as one JSON line on
standard output (flushed at once, so nothing it saw is lost when it dies).

    hub_child.py FD RID_PREFIX WINDOW INTERVAL SLOW_EVERY SLOW_QUIET_AFTER

SLOW_QUIET_AFTER: seconds after the accept from which no more slow requests are sent (the harness
kills the hub a little later, and wants the node to notice at once).
"""

import os
import socket
import sys
import time

import wsraw


def main() -> None:
    fd, prefix = int(sys.argv[1]), sys.argv[2]
    window, interval, slow_every = int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
    quiet_after = float(sys.argv[6])
    out = sys.stdout

    def emit(ev: dict) -> None:
        out.write(wsraw.json_line(ev) + "\n")
        out.flush()

    lst = socket.socket(fileno=fd)
    lst.settimeout(120)
    sock, _ = lst.accept()
    accepted = wsraw.now()
    emit({"ev": "accept", "t": accepted, "pid": os.getpid()})
    why = wsraw.server_handshake(sock)
    if why:
        emit({"ev": "handshake_failed", "t": wsraw.now(), "why": why})
        time.sleep(3600)
    emit({"ev": "upgraded", "t": wsraw.now()})
    conn = wsraw.HubConn(sock, emit)
    wsraw.pace_requests(conn, prefix, wsraw.now() + 3600, window=window, interval=interval,
                        slow_every=slow_every, slow_quiet_from=accepted + quiet_after, counter=[0])
    time.sleep(3600)


if __name__ == "__main__":
    main()
