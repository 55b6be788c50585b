#!/usr/bin/env python3
"""A raw HTTP/2 client for the server's tests, built on python3-h2 over TLS.

Usage: h2_peer.py HOST:PORT SCENARIO

It writes frames exactly as each scenario says (several frames in one TLS
write where the order on the wire matters), and prints what it saw as lines
the test reads: "settings ...", "running <handlers>", "status <path> <code>",
"reset <path> <code>" (before the answer ended), "stopped <path> <code>"
(after it), "closed" (the server ended the connection).
A PING answered by the server marks that every frame sent before it has been
read and acted on. The server's /ctl path, asked over HTTP/1.1 on a
connection of its own, tells how many handlers run and releases blocked ones.
"""
import json
import socket
import ssl
import sys
import time
import urllib.request

import h2.config
import h2.connection
import h2.events
import h2.settings

ADDR = sys.argv[1]
HOST, PORT = ADDR.rsplit(":", 1)
PORT = int(PORT)


def tls_context(alpn):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(alpn)
    return ctx


def ctl(query=""):
    """Asks the server's control path over HTTP/1.1 (a separate connection)."""
    url = "https://%s/ctl%s" % (ADDR, query)
    with urllib.request.urlopen(url, context=tls_context(["http/1.1"]), timeout=10) as r:
        return json.loads(r.read())


class Peer:
    def __init__(self):
        raw = socket.create_connection((HOST, PORT), timeout=15)
        self.sock = tls_context(["h2"]).wrap_socket(raw, server_hostname=HOST)
        assert self.sock.selected_alpn_protocol() == "h2", self.sock.selected_alpn_protocol()
        self.conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.send()
        self.settings = None
        self.paths = {}
        self.status = {}
        self.bodies = {}
        self.ended = set()
        self.pings = set()
        self.closed = False
        self.resets = set()

    def send(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def open(self, path, extra=(), flush=True, method="GET"):
        """Opens a stream; a GET ends with its headers, a POST's body follows."""
        sid = self.conn.get_next_available_stream_id()
        headers = [(":method", method), (":scheme", "https"), (":authority", ADDR), (":path", path)]
        self.conn.send_headers(sid, headers + list(extra), end_stream=method == "GET")
        self.paths[sid] = path
        if flush:
            self.send()
        return sid

    def wait_closed(self):
        """Reads until the server ends the connection; prints "closed"."""
        try:
            self.pump(lambda: False, timeout=10)
        except ConnectionError:
            print("closed", flush=True)
            self.closed = True

    def reset(self, sid, flush=True):
        self.conn.reset_stream(sid, error_code=8)  # CANCEL
        self.ended.add(sid)
        if flush:
            self.send()

    def pump(self, until, timeout=15):
        end = time.monotonic() + timeout
        while not until():
            if time.monotonic() > end:
                raise TimeoutError("no answer from the server")
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("server closed the connection")
            for ev in self.conn.receive_data(data):
                self.event(ev)
            self.send()

    def event(self, ev):
        if isinstance(ev, h2.events.RemoteSettingsChanged):
            self.settings = {k: v.new_value for k, v in ev.changed_settings.items()}
        elif isinstance(ev, h2.events.ResponseReceived):
            self.status[ev.stream_id] = dict(ev.headers)[b":status"].decode()
        elif isinstance(ev, h2.events.DataReceived):
            self.bodies[ev.stream_id] = self.bodies.get(ev.stream_id, b"") + ev.data
            self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, h2.events.StreamEnded):
            self.ended.add(ev.stream_id)
            print("status %s %s" % (self.paths.get(ev.stream_id), self.status.get(ev.stream_id)), flush=True)
        elif isinstance(ev, h2.events.StreamReset):
            word = "stopped" if ev.stream_id in self.ended else "reset"
            print("%s %s %d" % (word, self.paths.get(ev.stream_id), ev.error_code), flush=True)
            self.ended.add(ev.stream_id)
            self.resets.add(ev.stream_id)
        elif isinstance(ev, h2.events.PingAckReceived):
            self.pings.add(ev.ping_data)

    def sync(self):
        """Returns once the server has acted on everything sent before."""
        tag = ("%08d" % (len(self.pings) + 1)).encode()
        self.conn.ping(tag)
        self.send()
        self.pump(lambda: tag in self.pings)

    def wait(self, sids):
        self.pump(lambda: all(s in self.ended for s in sids))


def reset_before_start(p):
    # Each request is reset in the same write that opens it: the server reads
    # both frames together and must never start its handler.
    for _ in range(40):
        sid = p.open("/count", flush=False)
        p.reset(sid, flush=False)
        p.send()
    p.sync()
    p.wait([p.open("/ok")])


def concurrency_cap(p):
    cap = p.settings[h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS]
    first = [p.open("/block") for _ in range(cap)]
    deadline = time.monotonic() + 15
    while ctl()["running"] < cap:
        if time.monotonic() > deadline:
            raise TimeoutError("the first handlers never all ran")
        time.sleep(0.01)
    # The client's streams end while their handlers still run: the protocol
    # allows as many new ones, but the server runs no more handlers at once.
    for sid in first:
        p.reset(sid)
    second = [p.open("/block") for _ in range(cap - 1)]
    waiting = p.open("/count")  # queued behind the cap, then reset: never runs
    p.sync()
    print("running %d" % ctl()["running"], flush=True)
    p.reset(waiting)
    p.sync()
    ctl("?release=1")
    p.wait(second)


def header_list(p):
    s = p.settings
    print("settings max_concurrent=%d max_header_list=%d" % (
        s.get(h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS, -1),
        s.get(h2.settings.SettingCodes.MAX_HEADER_LIST_SIZE, -1)), flush=True)
    # 10 fields of 7000 bytes: 70 KiB decoded, sent as HEADERS and CONTINUATION frames.
    over = [("x-big-%d" % i, "v" * 7000) for i in range(10)]
    under = [("x-big-%d" % i, "v" * 6000) for i in range(10)]
    a = p.open("/count", over)
    p.wait([a])
    b = p.open("/ok", under)
    p.wait([b])


def idle_limit(p):
    # A handler running past the idle limit keeps the connection; once
    # nothing runs, the idle limit closes it.
    sid = p.open("/block")
    time.sleep(1.0)
    ctl("?release=1")
    p.wait([sid])
    p.wait_closed()


def answer_before_body(p):
    # The handler answers without reading the body: once the answer is out,
    # the server asks the client to stop sending, and the connection, with
    # no stream left, closes at the idle limit.
    sid = p.open("/ok", method="POST", flush=False)
    p.conn.send_data(sid, b"x" * 1000)
    p.send()
    p.pump(lambda: sid in p.resets)
    p.wait_closed()


def trickle(p):
    # A body sent 10 bytes every 50 ms, far below the server's minimum rate:
    # the handler's read fails once the grace time has passed.
    sid = p.open("/drain", method="POST")
    end = time.monotonic() + 10
    p.sock.settimeout(0.05)
    while sid not in p.ended:
        if time.monotonic() > end:
            raise TimeoutError("no answer from the server")
        if sid not in p.status:
            p.conn.send_data(sid, b"x" * 10)
            p.send()
        try:
            data = p.sock.recv(65536)
        except socket.timeout:
            continue
        if not data:
            raise ConnectionError("server closed the connection")
        for ev in p.conn.receive_data(data):
            p.event(ev)
        p.send()
    p.sock.settimeout(15)


def main():
    scenario = sys.argv[2]
    p = Peer()
    p.pump(lambda: p.settings is not None)
    {"reset-before-start": reset_before_start, "concurrency-cap": concurrency_cap,
     "header-list": header_list, "idle-limit": idle_limit,
     "answer-before-body": answer_before_body, "trickle": trickle}[scenario](p)
    if not p.closed:
        p.conn.close_connection()
        p.send()
    p.sock.close()
    print("end", flush=True)


if __name__ == "__main__":
    main()
