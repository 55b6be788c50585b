#!/usr/bin/python3
"""A channel's local service for the hub's tests: a UDP echo and a TCP echo on
loopback, both on one port (a channel has one local address). Prints
{"port": port}, then echoes until stdin closes."""
import json
import socket
import sys
import threading


def udp(s):
    while True:
        data, peer = s.recvfrom(65535)
        s.sendto(data, peer)


def tcp_conn(c):
    with c:
        while True:
            data = c.recv(16384)
            if not data:
                return
            c.sendall(data)


def tcp(s):
    while True:
        c, _ = s.accept()
        threading.Thread(target=tcp_conn, args=(c,), daemon=True).start()


for _ in range(50):
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    t.bind(("127.0.0.1", 0))
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", t.getsockname()[1]))
        break
    except OSError:  # that UDP port is taken: try another pair
        t.close()
        u.close()
t.listen(16)
threading.Thread(target=udp, args=(u,), daemon=True).start()
threading.Thread(target=tcp, args=(t,), daemon=True).start()
print(json.dumps({"port": t.getsockname()[1]}), flush=True)
sys.stdin.read()
