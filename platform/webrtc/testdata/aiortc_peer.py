#!/usr/bin/python3
"""A WebRTC peer for interop tests, signalled by JSON lines on stdin/stdout.

answer: reads {"sdp": offer}, prints {"sdp": answer}. For every channel the
        other side opens it sends the text "hello-text" and the bytes
        b"hello:" + label, and echoes each binary message as b"echo:" + data.
offer LABEL: opens channel LABEL, prints {"sdp": offer}, reads {"sdp": answer};
        on open sends the text "text-first" and the bytes b"from-aiortc" and
        prints {"ok": true} once b"echo:from-aiortc" comes back.
sink:   as answer, but it sends nothing: it counts the binary bytes of each
        channel the other side opens and, when that channel closes, prints
        {"label": ..., "bytes": n, "sha256": hex, "messages": n}.
Every mode ends when stdin closes; every wait is bounded.
"""
import asyncio
import hashlib
import json
import sys

import aioice.ice

# Keep the peers on loopback: the stock lookup leaves 127.0.0.1 out.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def read_line(loop):
    line = await asyncio.wait_for(loop.run_in_executor(None, sys.stdin.readline), 30)
    return line


async def main():
    mode = sys.argv[1]
    loop = asyncio.get_running_loop()
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    done = asyncio.Event()

    if mode == "sink":
        @pc.on("datachannel")
        def on_sink(ch):
            h = hashlib.sha256()
            seen = {"bytes": 0, "messages": 0}

            @ch.on("message")
            def on_msg(m):
                if isinstance(m, bytes):
                    h.update(m)
                    seen["bytes"] += len(m)
                    seen["messages"] += 1

            @ch.on("close")
            def on_close():
                emit({"label": ch.label, "sha256": h.hexdigest(), **seen})

    if mode == "answer":
        @pc.on("datachannel")
        def on_dc(ch):
            label = ch.label

            @ch.on("message")
            def on_msg(m):
                if isinstance(m, bytes):
                    ch.send(b"echo:" + m)

            ch.send("hello-text")
            ch.send(b"hello:" + label.encode())

    if mode in ("answer", "sink"):
        offer = json.loads(await read_line(loop))
        await pc.setRemoteDescription(RTCSessionDescription(offer["sdp"], "offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        emit({"sdp": pc.localDescription.sdp})
    else:
        ch = pc.createDataChannel(sys.argv[2])

        @ch.on("open")
        def on_open():
            ch.send("text-first")
            ch.send(b"from-aiortc")

        @ch.on("message")
        def on_msg(m):
            if m == b"echo:from-aiortc":
                emit({"ok": True})
                done.set()

        await pc.setLocalDescription(await pc.createOffer())
        emit({"sdp": pc.localDescription.sdp})
        answer = json.loads(await read_line(loop))
        await pc.setRemoteDescription(RTCSessionDescription(answer["sdp"], "answer"))
        try:
            await asyncio.wait_for(done.wait(), 20)
        except asyncio.TimeoutError:
            emit({"ok": False})

    # Stay up until the test closes our stdin.
    await asyncio.wait_for(loop.run_in_executor(None, sys.stdin.read), 60)
    await pc.close()


asyncio.run(main())
