#!/usr/bin/env python3
"""Stands in for the app: records its argv and working folder, listens on the
IPC port, reads deep-link lines, then exits with a chosen status.

Environment: STUB_RECORD (file to append records to), STUB_PORT (IPC port; STUB_ID_PORT when started with --identity, else the identity's own port),
STUB_EXITS (comma-separated exit status of the 1st, 2nd, ... run; the last
repeats; default 0), STUB_RESTART (fingerprint written to
STUB_DATA/restart-identity by a run that exits 42), STUB_LINGER (seconds to
keep accepting lines, default 1), STUB_SILENT_RUNS (how many first runs
exit without ever listening, default 0).
"""
import base64
import json
import os
import socket
import sys
import time

rec = os.environ["STUB_RECORD"]
with open(rec, "a") as f:
    f.write(json.dumps({"argv": sys.argv[1:], "cwd": os.getcwd()}) + "\n")
with open(rec) as f:
    runs = sum(1 for l in f if l.startswith('{"argv"'))
exits = [int(x) for x in os.environ.get("STUB_EXITS", "0").split(",")]
code = exits[min(runs, len(exits)) - 1]
port = int(os.environ.get("STUB_PORT", "0"))
if "--identity" in sys.argv and os.environ.get("STUB_ID_PORT"):
    port = int(os.environ["STUB_ID_PORT"])
elif "--identity" in sys.argv:
    # The identity's own port, worked out from its key as the app does.
    fp = sys.argv[sys.argv.index("--identity") + 1]
    with open(os.path.join(os.environ["STUB_DATA"], "identities", fp, "identity.json")) as f:
        key = base64.b64decode(json.load(f)["ed25519_public"])
    port = 0xC000 | (((key[0] << 8) | key[1]) & 0x3FF)


def leave():
    if code == 42 and os.environ.get("STUB_RESTART"):
        with open(os.path.join(os.environ["STUB_DATA"], "restart-identity"), "w") as f:
            f.write(os.environ["STUB_RESTART"] + "\n")
    sys.exit(code)


if runs <= int(os.environ.get("STUB_SILENT_RUNS", "0")):
    leave()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(16)
s.settimeout(0.2)
end = time.time() + float(os.environ.get("STUB_LINGER", "1"))
while time.time() < end:
    try:
        c, _ = s.accept()
    except socket.timeout:
        continue
    c.settimeout(1)
    data = b""
    try:
        while not data.endswith(b"\n"):
            b = c.recv(4096)
            if not b:
                break
            data += b
    except socket.timeout:
        pass
    c.close()
    if data:
        with open(rec, "a") as f:
            f.write(json.dumps({"line": data.decode()}) + "\n")
s.close()
leave()
