#!/usr/bin/env python3
"""Release server stand-in: serves a folder over HTTPS on 127.0.0.1.

Usage: release_server.py ROOT CERT KEY PORTFILE
With CERT and KEY given as "-" it serves plain HTTP instead. A file with a
sibling named <file>.403 is refused with 403 Forbidden.
Paths with a leading mode segment misbehave on purpose:
  /cut-once/<file>  the first request gets half the body, then the connection closes
  /cut/<file>       every request is cut half-way
  /stall/<file>     half the body, then nothing until the client gives up
  /slow/<file>      the body in 20 chunks, 0.15 s apart (progress a person can watch)
Each request's path is appended to ROOT/../requests.log.
"""
import http.server
import os
import socketserver
import ssl
import sys
import threading
import time

root, cert, key, portfile = sys.argv[1:5]
log_path = os.path.join(os.path.dirname(os.path.abspath(root)), "requests.log")
seen = set()
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        with lock:
            with open(log_path, "a") as f:
                f.write(path + "\n")
        mode = ""
        for m in ("cut-once", "cut", "stall", "slow"):
            if path.startswith("/" + m + "/"):
                mode, path = m, path[len(m) + 1:]
                break
        file = os.path.normpath(os.path.join(root, path.lstrip("/")))
        if file.startswith(os.path.abspath(root)) and os.path.isfile(file + ".403"):
            self.send_response(403)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if not file.startswith(os.path.abspath(root)) or not os.path.isfile(file):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        size = os.path.getsize(file)
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        limit = size
        if mode in ("cut", "stall") or (mode == "cut-once" and self.path not in seen):
            limit = size // 2
        with lock:
            seen.add(self.path)
        with open(file, "rb") as f:
            sent = 0
            step = max(1, size // 20) if mode == "slow" else 1 << 20
            while sent < limit:
                if mode == "slow" and sent:
                    self.wfile.flush()
                    time.sleep(0.15)
                chunk = f.read(min(step, limit - sent))
                if not chunk:
                    break
                self.wfile.write(chunk)
                sent += len(chunk)
        if mode == "stall":
            self.wfile.flush()
            time.sleep(30)
        if limit < size:
            self.close_connection = True
            self.wfile.flush()
            self.connection.shutdown(2)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


srv = Server(("127.0.0.1", 0), Handler)
if cert != "-":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
with open(portfile + ".tmp", "w") as f:
    f.write(str(srv.server_address[1]))
os.rename(portfile + ".tmp", portfile)
srv.serve_forever()
