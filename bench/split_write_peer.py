#!/usr/bin/python3
"""A gateway and hub in Python's http.server, serving on two ports (run by bench/side_by_side.py).

  split_write_peer.py SPLIT_PORT ONE_PORT

On SPLIT_PORT each answer goes out as http.server writes it: the head in one write, the body in a
second, on a socket with Nagle's algorithm on (as many small services run). The body then waits for
the peer's ACK of the head, which a peer that delays its ACKs sends only when its timer fires. On
ONE_PORT the same answer goes out in one write. Both keep connections alive (HTTP/1.1).

Every GET is answered with a small JSON body, every POST (the heartbeat) with {}. Prints "listening"
once both ports accept.
"""

import http.server
import sys
import threading

BODY = b'{"items":[{"id":7,"contactNo":"100007","name":"seven"},{"id":8,"contactNo":"100008","name":"eight"}]}'


class SplitWrite(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()  # the head: one write
        self.wfile.write(body)  # the body: a second write

    def do_GET(self):
        self.answer(BODY)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.answer(b"{}")

    def log_message(self, *args):
        pass


class OneWrite(SplitWrite):
    def answer(self, body):
        head = (f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        self.wfile.write(head + body)


def main():
    servers = [http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), SplitWrite),
               http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[2])), OneWrite)]
    for s in servers:
        s.daemon_threads = True
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("listening", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
