#!/usr/bin/python3
# Stand-ins for what the hub's endpoints reach, each on a free loopback port
# printed as the first line of output:
#   udp-echo    sends every datagram back unchanged (a relay port that answers)
#   udp-silent  takes datagrams and never answers
#   udp-garble  answers every datagram with bytes that are no echo
#   http        an HTTP server that answers every request with what it was
#               asked: method, path and query, Host and X-Forwarded-For, as JSON
import http.server
import json
import socket
import sys

mode = sys.argv[1]

if mode.startswith("udp-"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    print(s.getsockname()[1], flush=True)
    while True:
        data, peer = s.recvfrom(65535)
        if mode == "udp-echo":
            s.sendto(data, peer)
        elif mode == "udp-garble":
            s.sendto(b"not an echo", peer)
elif mode == "http":

    class Echo(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self):
            body = json.dumps({
                "method": self.command,
                "target": self.path,
                "host": self.headers.get("Host", ""),
                "xff": self.headers.get_all("X-Forwarded-For", []),
            }).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("X-Target", "python")
            self.end_headers()
            self.wfile.write(body)

        do_GET = do_POST = answer

        def log_message(self, *args):
            pass

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo)
    print(srv.server_address[1], flush=True)
    srv.serve_forever()
else:
    sys.exit("unknown mode " + mode)
