#!/usr/bin/env python3
"""HTTPS server on loopback for client and DNS-over-HTTPS tests.

usage: https_fixture.py CERT KEY [ANSWERS_JSON [REQUEST_LOG]]

Prints the chosen port on the first line of standard output, then serves
until killed. Routes:
  /echo            JSON of method, path, headers and body of the request
  /status/N        answers with status N
  /redirect?to=U   302 to U
  /big?n=N         N bytes of "x"
  /slow?ms=M       waits M ms, then answers "late"
  /stall?n=N&ms=M  sends headers and N bytes, waits M ms, then the rest
  anything else    looked up in ANSWERS_JSON (re-read on every request) by
                   path: {"status": 200, "body": "text"} or {"json": {...}};
                   a missing entry is a 404. Each such request is appended to
                   REQUEST_LOG as one JSON line (path with query, Accept).
                   When ANSWERS_JSON has a "dns" object, /dns-query and /resolve
                   answer as a DNS-over-HTTPS JSON resolver from it instead:
                   {"dns": {"name": [{"type": 16, "data": "..."}]}} gives the
                   records of the asked name and type (CNAMEs always), Status 3
                   for a name it lacks.

FIXTURE_LISTEN=ip:port listens there instead of a free loopback port.
"""
import json
import os
import socket
import ssl
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, ctype="text/plain", extra=None):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        u = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(u.query)
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        if u.path == "/echo":
            out = {"method": self.command, "path": self.path,
                   "headers": [[k, v] for k, v in self.headers.items()],
                   "body": body.decode("utf-8", "replace")}
            self.send(200, json.dumps(out), "application/json", {"X-Fixture": "yes"})
        elif u.path.startswith("/status/"):
            self.send(int(u.path[len("/status/"):]), "status body")
        elif u.path == "/redirect":
            self.send(302, "moved", extra={"Location": q["to"][0]})
        elif u.path == "/big":
            self.send(200, "x" * int(q["n"][0]))
        elif u.path == "/slow":
            time.sleep(int(q["ms"][0]) / 1000)
            self.send(200, "late")
        elif u.path == "/stall":
            first, ms = int(q["n"][0]), int(q["ms"][0])
            self.send_response(200)
            self.send_header("Content-Length", str(first + 4))
            self.end_headers()
            self.wfile.write(b"y" * first)
            self.wfile.flush()
            time.sleep(ms / 1000)
            self.wfile.write(b"done")
        else:
            self.answer(u)

    def answer(self, u):
        answers = {}
        if len(sys.argv) > 3:
            with open(sys.argv[3]) as f:
                answers = json.load(f)
        if len(sys.argv) > 4:
            with open(sys.argv[4], "a") as f:
                f.write(json.dumps({"path": self.path, "accept": self.headers.get("Accept", "")}) + "\n")
        if "dns" in answers and u.path in ("/dns-query", "/resolve"):
            self.resolve(answers["dns"], urllib.parse.parse_qs(u.query))
            return
        a = answers.get(u.path)
        if a is None:
            self.send(404, "no answer")
        elif "json" in a:
            self.send(a.get("status", 200), json.dumps(a["json"]), "application/json")
        else:
            self.send(a.get("status", 200), a.get("body", ""), "application/json")

    TYPES = {"A": 1, "CNAME": 5, "TXT": 16, "AAAA": 28}

    def resolve(self, zone, q):
        name = q.get("name", [""])[0].lower().rstrip(".")
        want = q.get("type", ["A"])[0].upper()
        want = self.TYPES.get(want, int(want) if want.isdigit() else 0)
        if name not in zone:
            self.send(200, json.dumps({"Status": 3, "Question": [{"name": name, "type": want}]}),
                      "application/dns-json")
            return
        answer = [{"name": name + ".", "type": r["type"], "TTL": 60, "data": r["data"]}
                  for r in zone[name] if r["type"] in (want, 5)]
        self.send(200, json.dumps({"Status": 0, "Question": [{"name": name, "type": want}], "Answer": answer}),
                  "application/dns-json")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


def main():
    host, _, port = os.environ.get("FIXTURE_LISTEN", "127.0.0.1:0").rpartition(":")
    srv = ThreadingHTTPServer((host.strip("[]"), int(port)), Handler)
    srv.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print(srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
