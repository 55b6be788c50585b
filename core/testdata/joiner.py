#!/usr/bin/python3
"""A joiner for the core's tests (python3-websockets, python3-nacl; and
python3-aiortc for data channels), driven by JSON lines on stdin; what it sees
comes back as JSON lines on stdout. Commands run one after another, so a list
of them fed at once plays a whole join (wait orders it).

Commands ({"cmd": NAME, ...}):
  connect  url [ca] [within]       -> connected {local} | connect_error {error}
           ca: the file of authorities for wss; within: seconds to keep
           trying while the host is not reachable yet (default: one try)
  join     token seed [nickname] [key] [sig]
           seed: 64 hex characters, the joiner's Ed25519 seed.
           key: the key text to send (default: standard Base64 of the key).
           sig: "good" (over token + key text), "keyonly" (over the key text
                alone) or "other" (by another key)   -> joined {pubkey, sig}
  send     text                    one text message, as given
  wait     ev [type] [within]      waits for an event named ev not waited for
           before (for "msg", of that message type) -> waited {wait, ok}
  relay    via channel text        through the relay port named by the last
           "admitted" (node_public_ip, relay_port) with its ticket; via "udp":
           ticket datagram and framed datagrams, tried a few times; "tcp":
           preamble with the ticket, the text, then its echo
                                   -> relay_reply {via, text} | relay_error {via, error}
  offer    labels                  a peer connection with data channels of these
                                   labels; its offer goes out after full
                                   gathering, the hub's "answer" is applied
                                   -> offer_sent, answer_applied
  dc_send  label text              one binary message (the text's bytes) on
                                   the channel of that label
  close
Events: msg {text}, closed {code}, dc_open / dc_close {label}, dc_msg {label,
text}, pc_state {state}, error {error} for a command that failed. Ends when
stdin closes; every wait is bounded.
"""
import asyncio
import base64
import ipaddress
import json
import socket
import ssl
import struct
import sys

import nacl.signing
import websockets

MAGIC = b"\x4c\x57\x01\x00"
TICKET_CHANNEL = 0xFFFE


class Events:
    """Everything emitted, so that wait can find what came before it."""

    def __init__(self):
        self.seen = []  # [event, waited for]
        self.changed = asyncio.Event()

    def emit(self, ev, **kw):
        kw["ev"] = ev
        sys.stdout.write(json.dumps(kw) + "\n")
        sys.stdout.flush()
        self.seen.append([kw, False])
        self.changed.set()

    def take(self, ev, mtype):
        for e in self.seen:
            if e[1] or e[0]["ev"] != ev:
                continue
            if mtype is not None:
                try:
                    if json.loads(e[0]["text"]).get("type") != mtype:
                        continue
                except (ValueError, AttributeError):
                    continue
            e[1] = True
            return e[0]
        return None

    async def wait(self, ev, mtype, within):
        async def until():
            while True:
                got = self.take(ev, mtype)
                if got is not None:
                    return got
                self.changed.clear()
                await self.changed.wait()
        try:
            return await asyncio.wait_for(until(), within)
        except asyncio.TimeoutError:
            return None


class Peer:
    """The joiner's one WebRTC peer connection and its data channels."""

    def __init__(self, events):
        self.events = events
        self.pc = None
        self.chans = {}

    async def offer(self, ws, labels):
        import aioice.ice
        if ipaddress.ip_address(ws.remote_address[0]).is_loopback:
            # Keep the peers on loopback: the stock lookup leaves 127.0.0.1 out.
            aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []
        from aiortc import RTCPeerConnection

        self.pc = pc = RTCPeerConnection()
        emit = self.events.emit

        @pc.on("connectionstatechange")
        def on_state():
            emit("pc_state", state=pc.connectionState)

        for label in labels:
            self.watch(pc.createDataChannel(label))
        await pc.setLocalDescription(await pc.createOffer())  # gathers every candidate
        await ws.send(json.dumps({"type": "offer", "sdp": pc.localDescription.sdp}))
        emit("offer_sent")

    def watch(self, ch):
        label, emit = ch.label, self.events.emit
        self.chans[label] = ch
        ch.on("open", lambda: emit("dc_open", label=label))
        ch.on("close", lambda: emit("dc_close", label=label))
        ch.on("message", lambda m: emit("dc_msg", label=label,
                                        text=m if isinstance(m, str) else m.decode("utf-8", "replace")))

    async def answer(self, sdp):
        from aiortc import RTCSessionDescription
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp, "answer"))
        self.events.emit("answer_applied")

    async def close(self):
        if self.pc is not None:
            await self.pc.close()


def relay_udp(addr, channel, ticket, data, tries=5):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    try:
        for _ in range(tries):  # the first datagrams may meet a tunnel still shaking hands
            s.sendto(MAGIC + struct.pack(">HH", TICKET_CHANNEL, channel) + ticket, addr)
            s.sendto(MAGIC + struct.pack(">H", channel) + data, addr)
            try:
                while True:
                    reply, _ = s.recvfrom(65541)
                    if reply[:4] == MAGIC and struct.unpack(">H", reply[4:6])[0] == channel:
                        return reply[6:]
            except socket.timeout:
                continue
        return None
    finally:
        s.close()


def relay_tcp(addr, channel, ticket, data):
    with socket.create_connection(addr, timeout=10) as s:
        s.sendall(MAGIC + struct.pack(">HH", channel, len(ticket)) + ticket + data)
        out = b""
        while len(out) < len(data):
            b = s.recv(65536)
            if not b:
                break
            out += b
        return out


class Joiner:
    def __init__(self):
        self.events = Events()
        self.peer = Peer(self.events)
        self.ws = None
        self.task = None
        self.admitted = None  # the last "admitted" message

    async def reader(self):
        ws, emit = self.ws, self.events.emit
        try:
            async for m in ws:
                text = m if isinstance(m, str) else m.decode("utf-8", "replace")
                emit("msg", text=text)
                try:
                    j = json.loads(text)
                except ValueError:
                    continue
                if not isinstance(j, dict):
                    continue
                if j.get("type") == "admitted":
                    self.admitted = j
                elif j.get("type") == "answer" and self.peer.pc is not None:
                    await self.peer.answer(j["sdp"])
            emit("closed", code=ws.close_code)
        except websockets.ConnectionClosed as e:
            emit("closed", code=e.code)

    async def connect(self, c):
        kw = {"ping_interval": None}
        if c["url"].startswith("wss:"):
            kw["ssl"] = ssl.create_default_context(cafile=c.get("ca"))
        until = asyncio.get_running_loop().time() + c.get("within", 0)
        while True:
            try:
                self.ws = await asyncio.wait_for(websockets.connect(c["url"], **kw), 10)
                break
            except Exception as e:  # reported to the test, which fails on it
                if asyncio.get_running_loop().time() >= until:
                    self.events.emit("connect_error", error=str(e))
                    return
                await asyncio.sleep(1)
        local = self.ws.transport.get_extra_info("sockname")
        self.events.emit("connected", local="%s:%d" % (local[0], local[1]))
        self.task = asyncio.ensure_future(self.reader())

    async def join(self, c):
        sk = nacl.signing.SigningKey(bytes.fromhex(c["seed"]))
        key = c.get("key") or base64.b64encode(bytes(sk.verify_key)).decode()
        how = c.get("sig", "good")
        msg = (key if how == "keyonly" else c["token"] + key).encode()
        signer = nacl.signing.SigningKey.generate() if how == "other" else sk
        sig = base64.b64encode(signer.sign(msg).signature).decode()
        await self.ws.send(json.dumps({"type": "join", "token": c["token"], "pubkey": key, "sig": sig,
                                       "nickname": c.get("nickname", "")}))
        self.events.emit("joined", pubkey=key, sig=sig)

    async def relay(self, c):
        via = c["via"]
        if self.admitted is None:
            self.events.emit("relay_error", via=via, error="not admitted")
            return
        addr = (self.admitted["node_public_ip"], self.admitted["relay_port"])
        ticket = base64.b64decode(self.admitted["ticket"])
        fn = relay_udp if via == "udp" else relay_tcp
        try:
            got = await asyncio.get_running_loop().run_in_executor(None, fn, addr, c["channel"], ticket,
                                                                   c["text"].encode())
        except OSError as e:
            self.events.emit("relay_error", via=via, error=str(e))
            return
        if got is None:
            self.events.emit("relay_error", via=via, error="no reply")
        else:
            self.events.emit("relay_reply", via=via, text=got.decode("utf-8", "replace"))

    async def run(self, c):
        cmd = c["cmd"]
        if cmd == "connect":
            await self.connect(c)
        elif cmd == "join":
            await self.join(c)
        elif cmd == "send":
            await self.ws.send(c["text"])
        elif cmd == "wait":
            got = await self.events.wait(c["ev"], c.get("type"), c.get("within", 30))
            self.events.emit("waited", wait=c["ev"], ok=got is not None)
        elif cmd == "relay":
            await self.relay(c)
        elif cmd == "offer":
            await asyncio.wait_for(self.peer.offer(self.ws, c["labels"]), 30)
        elif cmd == "dc_send":
            try:
                self.peer.chans[c["label"]].send(c["text"].encode())  # binary, as traffic goes
            except Exception as e:  # a closed channel: the test sees it
                self.events.emit("error", error=repr(e))
        elif cmd == "close":
            await self.ws.close()

    async def stop(self):
        await asyncio.wait_for(self.peer.close(), 10)
        if self.ws is not None:
            await self.ws.close()
        if self.task is not None:
            await asyncio.wait_for(self.task, 5)


async def main():
    loop = asyncio.get_running_loop()
    j = Joiner()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        await j.run(json.loads(line))
    await j.stop()


asyncio.run(main())
