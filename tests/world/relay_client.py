#!/usr/bin/env python3
"""A joiner's side of the relay port, for the world's end-to-end tests.

usage: relay_client.py udp|tcp HOST PORT CHANNEL PAYLOAD [TRIES]

udp: sends PAYLOAD as one framed datagram for CHANNEL and prints the payload
of the first framed reply for that channel. tcp: opens a relay connection for
CHANNEL (preamble without a ticket), sends PAYLOAD, closes its sending side
and prints all it reads back. A UDP datagram is sent up to TRIES times (5),
two seconds apart, while no reply comes; exit status 1 when none came.
"""
import socket
import struct
import sys

MAGIC = b"\x4c\x57\x01\x00"


def main():
    mode, host, port, channel, payload = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    tries = int(sys.argv[6]) if len(sys.argv) > 6 else 5
    data = payload.encode()
    if mode == "udp":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(2)
        for _ in range(tries):  # the first datagram may meet a tunnel still shaking hands
            s.sendto(MAGIC + struct.pack(">H", channel) + data, (host, port))
            try:
                while True:
                    reply, _ = s.recvfrom(65541)
                    if reply[:4] == MAGIC and struct.unpack(">H", reply[4:6])[0] == channel:
                        sys.stdout.write(reply[6:].decode())
                        return 0
            except socket.timeout:
                continue
        return 1
    s = socket.create_connection((host, port), timeout=10)
    s.sendall(MAGIC + struct.pack(">HH", channel, 0) + data)
    s.shutdown(socket.SHUT_WR)
    out = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        out += b
    sys.stdout.write(out.decode())
    return 0 if out else 1


if __name__ == "__main__":
    sys.exit(main())
