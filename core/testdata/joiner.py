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
  close
Events: msg {text}, closed {code}. Ends when stdin closes; waits are bounded.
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


async def reader(ws):
    try:
        async for m in ws:
            emit("msg", text=m if isinstance(m, str) else m.decode("utf-8", "replace"))
        emit("closed", code=ws.close_code)
    except websockets.ConnectionClosed as e:
        emit("closed", code=e.code)


async def main():
    loop = asyncio.get_running_loop()
    ws = None
    task = None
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
                task = asyncio.ensure_future(reader(ws))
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
        elif cmd == "close":
            await ws.close()
    if ws is not None:
        await ws.close()
    if task is not None:
        await asyncio.wait_for(task, 5)


asyncio.run(main())
