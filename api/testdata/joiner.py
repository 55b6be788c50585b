#!/usr/bin/python3
"""A scripted joiner for the hub's tests: one signalling WebSocket
(python3-websockets) and, on demand, WebRTC peer connections (aiortc), driven
by JSON lines on stdin. Everything it sees comes back as JSON lines on stdout.

Commands ({"cmd": NAME, ...}):
  connect  url [origin] [ca] [local_port] [rcvbuf] [brief]
                                            -> connected {local} | connect_error {error}
                                            (brief: msg events carry the first
                                            64 characters and the size only)
  join     token [nickname] [pubkey]        signs token+pubkey with a fresh
                                            Ed25519 key -> joined {pubkey, sig}
  send     text                             one text message, as given
  pause / resume                            stop / restart reading the socket
  offer    labels [ice] [strip]             a new peer connection with these
                                            channels; its offer goes out after
                                            full gathering -> offer_sent {pc}
                                            (strip: without its candidates, so
                                            the host cannot reach it)
  open     label                            one more channel on the newest
                                            peer connection
  dc_send  label (hex | text)               on the newest channel of that label
  abort                                     drop the connection (reset, no
                                            close frame) -> aborted
  close                                     close it normally
Events: msg {text}, closed {code}, answer_applied {pc}, dc_open / dc_close
{label, pc}, dc_msg {label, pc, hex | text}, and for "file:" channels file
{label, size, sha256, messages} when the channel closes.
Ends when stdin closes; every wait is bounded.
"""
import asyncio
import base64
import hashlib
import json
import socket
import ssl
import struct
import sys
from urllib.parse import urlparse

import aioice.ice
import nacl.signing
import websockets

# Keep the peers on loopback: the stock lookup leaves 127.0.0.1 out.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []

from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription  # noqa: E402


def emit(ev, **kw):
    kw["ev"] = ev
    sys.stdout.write(json.dumps(kw) + "\n")
    sys.stdout.flush()


class Joiner:
    def __init__(self):
        self.ws = None
        self.reader = None
        self.pcs = []
        self.chans = {}  # label -> newest channel with it
        self.brief = False

    async def connect(self, c):
        u = urlparse(c["url"])
        kw = {"max_size": None, "ping_interval": None, "open_timeout": 10, "close_timeout": 2}
        if c.get("origin"):
            kw["origin"] = c["origin"]
        if u.scheme == "wss":
            ctx = ssl.create_default_context(cafile=c.get("ca"))
            kw["ssl"] = ctx
        self.brief = c.get("brief", False)
        if c.get("local_port") or c.get("rcvbuf"):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if c.get("rcvbuf"):
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, c["rcvbuf"])
            s.bind(("127.0.0.1", c.get("local_port", 0)))
            s.settimeout(10)
            s.connect((u.hostname, u.port))
            s.setblocking(False)
            kw["sock"] = s
            if u.scheme == "wss":
                kw["server_hostname"] = u.hostname
        try:
            self.ws = await websockets.connect(c["url"], **kw)
        except Exception as e:  # reported to the test, which decides
            emit("connect_error", error=repr(e))
            return
        host, port = self.ws.transport.get_extra_info("sockname")[:2]
        emit("connected", local=f"{host}:{port}")
        self.reader = asyncio.ensure_future(self.read())

    async def read(self):
        ws = self.ws
        try:
            async for m in ws:
                if isinstance(m, bytes):
                    m = m.decode("utf-8", "replace")
                if self.brief:
                    emit("msg", text=m[:64], size=len(m))
                else:
                    emit("msg", text=m)
                try:
                    j = json.loads(m)
                except ValueError:
                    continue
                if isinstance(j, dict) and j.get("type") == "answer" and self.pcs:
                    n = len(self.pcs) - 1
                    await self.pcs[n].setRemoteDescription(RTCSessionDescription(j["sdp"], "answer"))
                    emit("answer_applied", pc=n)
        except websockets.ConnectionClosed:
            pass
        emit("closed", code=ws.close_code)

    async def join(self, c):
        key = nacl.signing.SigningKey.generate()
        pub = c.get("pubkey") or base64.b64encode(bytes(key.verify_key)).decode()
        sig = base64.b64encode(key.sign((c["token"] + pub).encode()).signature).decode()
        m = {"type": "join", "token": c["token"], "pubkey": pub, "sig": sig}
        if c.get("nickname"):
            m["nickname"] = c["nickname"]
        await self.ws.send(json.dumps(m))
        emit("joined", pubkey=pub, sig=sig)

    def watch(self, ch, n):
        label = ch.label
        got = {"bytes": hashlib.sha256(), "size": 0, "messages": 0}

        @ch.on("open")
        def on_open():
            emit("dc_open", label=label, pc=n)

        @ch.on("message")
        def on_msg(m):
            if label.startswith("file:"):
                got["bytes"].update(m)
                got["size"] += len(m)
                got["messages"] += 1
            elif isinstance(m, bytes):
                emit("dc_msg", label=label, pc=n, hex=m.hex())
            else:
                emit("dc_msg", label=label, pc=n, text=m)

        @ch.on("close")
        def on_close():
            if label.startswith("file:"):
                emit("file", label=label, size=got["size"], sha256=got["bytes"].hexdigest(),
                     messages=got["messages"])
            emit("dc_close", label=label, pc=n)

        if ch.readyState == "open":
            on_open()
        self.chans[label] = ch

    async def offer(self, c):
        servers = [RTCIceServer(urls=u) for u in c.get("ice", [])]
        pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))
        n = len(self.pcs)
        self.pcs.append(pc)

        @pc.on("connectionstatechange")
        def on_state():
            emit("pc_state", pc=n, state=pc.connectionState)

        for label in c["labels"]:
            self.watch(pc.createDataChannel(label), n)
        await pc.setLocalDescription(await pc.createOffer())  # gathers every candidate
        sdp = pc.localDescription.sdp
        if c.get("strip"):
            sdp = "".join(l for l in sdp.splitlines(True) if not l.startswith("a=candidate:"))
        await self.ws.send(json.dumps({"type": "offer", "sdp": sdp}))
        emit("offer_sent", pc=n)

    async def run(self, c):
        cmd = c["cmd"]
        if cmd == "connect":
            await self.connect(c)
        elif cmd == "join":
            await self.join(c)
        elif cmd == "send":
            await self.ws.send(c["text"])
        elif cmd == "pause":
            self.ws.transport.pause_reading()
        elif cmd == "resume":
            self.ws.transport.resume_reading()
        elif cmd == "offer":
            await self.offer(c)
        elif cmd == "open":
            self.watch(self.pcs[-1].createDataChannel(c["label"]), len(self.pcs) - 1)
        elif cmd == "dc_send":
            ch = self.chans[c["label"]]
            ch.send(bytes.fromhex(c["hex"]) if "hex" in c else c["text"])
        elif cmd == "abort":
            s = self.ws.transport.get_extra_info("socket")
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.ws.transport.abort()
            emit("aborted")
        elif cmd == "close":
            await self.ws.close()

    async def stop(self):
        for pc in self.pcs:
            await pc.close()
        if self.ws is not None:
            self.ws.transport.abort()


async def main():
    loop = asyncio.get_running_loop()
    j = Joiner()
    while True:
        line = await asyncio.wait_for(loop.run_in_executor(None, sys.stdin.readline), 300)
        if not line:
            break
        try:
            await asyncio.wait_for(j.run(json.loads(line)), 30)
        except Exception as e:  # the test sees it and fails with it
            emit("error", error=repr(e), line=line.strip())
    await asyncio.wait_for(j.stop(), 10)


asyncio.run(main())
