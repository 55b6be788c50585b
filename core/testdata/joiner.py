#!/usr/bin/python3
"""A joiner's signalling side for the core's tests (python3-websockets,
python3-nacl), driven by JSON lines on stdin; what it sees comes back as
JSON lines on stdout.

Commands ({"cmd": NAME, ...}):
  connect url                      -> connected {local} | connect_error {error}
  join    token seed [nickname] [key] [sig]
          seed: 64 hex characters, the joiner's Ed25519 seed.
          key: the key text to send (default: standard Base64 of the key).
          sig: "good" (over token + key text), "keyonly" (over the key text
               alone) or "other" (by another key)   -> joined {pubkey, sig}
  send    text                     one text message, as given
  offer   labels                   (python3-aiortc) a peer connection with data
                                   channels of these labels; its offer goes out
                                   after full gathering, the hub's "answer" is
                                   applied               -> offer_sent
  dc_send label text               one binary message (the text's bytes) on
                                   the channel of that label
  close
Events: msg {text}, closed {code}, answer_applied, dc_open / dc_close {label},
dc_msg {label, text}, pc_state {state}, error {error} for a command that
failed. Ends when stdin closes; waits are bounded.
"""
import asyncio
import base64
import json
import sys

import nacl.signing
import websockets


def emit(ev, **kw):
    kw["ev"] = ev
    sys.stdout.write(json.dumps(kw) + "\n")
    sys.stdout.flush()


class Peer:
    """The joiner's one WebRTC peer connection and its data channels."""

    def __init__(self):
        self.pc = None
        self.chans = {}

    async def offer(self, ws, labels):
        import aioice.ice
        # Keep the peers on loopback: the stock lookup leaves 127.0.0.1 out.
        aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []
        from aiortc import RTCPeerConnection

        self.pc = pc = RTCPeerConnection()

        @pc.on("connectionstatechange")
        def on_state():
            emit("pc_state", state=pc.connectionState)

        for label in labels:
            self.watch(pc.createDataChannel(label))
        await pc.setLocalDescription(await pc.createOffer())  # gathers every candidate
        await ws.send(json.dumps({"type": "offer", "sdp": pc.localDescription.sdp}))
        emit("offer_sent")

    def watch(self, ch):
        label = ch.label
        self.chans[label] = ch
        ch.on("open", lambda: emit("dc_open", label=label))
        ch.on("close", lambda: emit("dc_close", label=label))
        ch.on("message", lambda m: emit("dc_msg", label=label,
                                        text=m if isinstance(m, str) else m.decode("utf-8", "replace")))

    async def answer(self, sdp):
        from aiortc import RTCSessionDescription
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp, "answer"))
        emit("answer_applied")

    async def close(self):
        if self.pc is not None:
            await self.pc.close()


async def reader(ws, peer):
    try:
        async for m in ws:
            text = m if isinstance(m, str) else m.decode("utf-8", "replace")
            emit("msg", text=text)
            try:
                j = json.loads(text)
            except ValueError:
                continue
            if isinstance(j, dict) and j.get("type") == "answer" and peer.pc is not None:
                await peer.answer(j["sdp"])
        emit("closed", code=ws.close_code)
    except websockets.ConnectionClosed as e:
        emit("closed", code=e.code)


async def main():
    loop = asyncio.get_running_loop()
    ws = None
    task = None
    peer = Peer()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        c = json.loads(line)
        cmd = c["cmd"]
        if cmd == "connect":
            try:
                ws = await asyncio.wait_for(websockets.connect(c["url"], ping_interval=None), 10)
                local = ws.transport.get_extra_info("sockname")
                emit("connected", local="%s:%d" % (local[0], local[1]))
                task = asyncio.ensure_future(reader(ws, peer))
            except Exception as e:  # reported to the test, which fails on it
                emit("connect_error", error=str(e))
        elif cmd == "join":
            sk = nacl.signing.SigningKey(bytes.fromhex(c["seed"]))
            key = c.get("key") or base64.b64encode(bytes(sk.verify_key)).decode()
            how = c.get("sig", "good")
            msg = (key if how == "keyonly" else c["token"] + key).encode()
            signer = nacl.signing.SigningKey.generate() if how == "other" else sk
            sig = base64.b64encode(signer.sign(msg).signature).decode()
            await ws.send(json.dumps({"type": "join", "token": c["token"], "pubkey": key, "sig": sig,
                                      "nickname": c.get("nickname", "")}))
            emit("joined", pubkey=key, sig=sig)
        elif cmd == "send":
            await ws.send(c["text"])
        elif cmd == "offer":
            await asyncio.wait_for(peer.offer(ws, c["labels"]), 30)
        elif cmd == "dc_send":
            try:
                peer.chans[c["label"]].send(c["text"].encode())  # binary, as traffic goes
            except Exception as e:  # a closed channel: the test sees it
                emit("error", error=repr(e))
        elif cmd == "close":
            await ws.close()
    await asyncio.wait_for(peer.close(), 10)
    if ws is not None:
        await ws.close()
    if task is not None:
        await asyncio.wait_for(task, 5)


asyncio.run(main())
