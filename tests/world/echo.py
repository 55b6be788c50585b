#!/usr/bin/env python3
"""UDP and TCP echo on one address, the target of the world's channels.

usage: echo.py IP PORT

Every UDP datagram goes back to its sender as it came; every TCP connection
gets its bytes back until it closes its side. Runs until killed.
"""
import socket
import sys
import threading


def udp(ip, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ip, port))
    while True:
        data, src = s.recvfrom(65535)
        s.sendto(data, src)


def tcp_conn(c):
    with c:
        while True:
            data = c.recv(65536)
            if not data:
                c.shutdown(socket.SHUT_WR)
                return
            c.sendall(data)


def main():
    ip, port = sys.argv[1], int(sys.argv[2])
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    t.bind((ip, port))
    t.listen(64)
    threading.Thread(target=udp, args=(ip, port), daemon=True).start()
    print("ready", flush=True)
    while True:
        c, _ = t.accept()
        threading.Thread(target=tcp_conn, args=(c,), daemon=True).start()


if __name__ == "__main__":
    main()
