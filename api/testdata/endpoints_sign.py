#!/usr/bin/python3
# Signs a file request the way a joiner does, independently of our own code:
#   endpoints_sign.py SEED_HEX HASH CHANNEL_ID UNIX_TS
# prints the query "ch=..&pk=..&sig=..&ts=.." for /lanternweir/files/HASH.
import base64
import sys
import urllib.parse

import nacl.signing

seed, h, ch, ts = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
key = nacl.signing.SigningKey(bytes.fromhex(seed))
pk = base64.b64encode(bytes(key.verify_key)).decode().rstrip("=")
sig = key.sign(f"{h}\n{ch}\n{ts}\n{pk}".encode()).signature
sig = base64.b64encode(sig).decode().rstrip("=")
q = urllib.parse.urlencode({"ch": ch, "pk": pk, "sig": sig, "ts": ts})
print(q)
