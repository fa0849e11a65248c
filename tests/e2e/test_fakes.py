"""Quick checks of the fakes themselves, so a failing end-to-end test is not blamed on them."""

import asyncio
import http.client
import socket
import threading
import urllib.error
import urllib.request

import pytest
import websockets

from fakes import FakeHTTPServer, FakeTunnelHub, Reply, ReservedPort


def test_http_fake_records_requests_as_sent_and_scripts_replies():
    server = FakeHTTPServer("check").start()
    try:
        server.set("/two", Reply(201, [("Content-Type", "text/a"), ("Content-Type", "text/b")], b"x"))
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
        conn.request("get", "//x?a=1", headers={"x-Trace-ID": "1"})
        assert conn.getresponse().read() == b"ok"
        conn.request("POST", "/two", body=b"abc")
        resp = conn.getresponse()
        assert (resp.status, resp.msg.get_all("Content-Type"), resp.read()) == (201, ["text/a", "text/b"], b"x")
        conn.close()
        first, second = server.requests
        assert (first.method, first.target, first.path) == ("get", "//x?a=1", "//x")
        assert ("x-Trace-ID", "1") in first.headers
        assert second.body == b"abc" and first.conn_id == second.conn_id
    finally:
        server.close()


def test_stopped_http_fake_refuses_then_serves_again_on_same_port():
    server = FakeHTTPServer("check").start()
    port = server.port
    try:
        server.stop()
        with pytest.raises(urllib.error.URLError):
            urllib.request.urlopen(server.url + "/", timeout=2)
        server.start()
        assert server.port == port
        assert urllib.request.urlopen(server.url + "/", timeout=2).read() == b"ok"
    finally:
        server.close()


def test_reserved_port_refuses_connections():
    reserved = ReservedPort()
    try:
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", reserved.port), timeout=2)
    finally:
        reserved.release()


def test_tunnel_fake_round_trip_ping_close_and_refusal():
    hub = FakeTunnelHub().start()
    result = {}

    async def client():
        async with websockets.connect(hub.url, extra_headers={"Authorization": "Bearer T"}) as ws:
            await ws.send("echo:" + await ws.recv())
            try:
                await ws.recv()
            except websockets.exceptions.ConnectionClosed:
                result["code"] = ws.close_code
    thread = threading.Thread(target=lambda: asyncio.run(client()))
    thread.start()
    try:
        conn = hub.wait_connection(0, timeout=5)
        assert conn.path == "/tunnel" and conn.header("authorization") == "Bearer T"
        conn.send("hi")
        assert conn.recv(3) == "echo:hi"
        assert conn.ping(b"p")
        assert conn.close(4000) == 4000
        thread.join(5)
        assert result["code"] == 4000
        hub.refuse_status = 401

        async def refused():
            with pytest.raises(websockets.exceptions.InvalidStatusCode) as err:
                async with websockets.connect(hub.url):
                    pass
            return err.value.status_code
        assert asyncio.run(refused()) == 401
        assert len(hub.attempts) == 2 and len(hub.connections) == 1
    finally:
        thread.join(5)
        hub.close()
