#!/bin/bash
# pebble (an ACME test CA) with pebble-challtestsrv as its DNS (every name is
# 127.0.0.1), on loopback ports that were free when it started, so suites
# running side by side never meet. Needs pebble, pebble-challtestsrv, openssl,
# curl and python3.
#
#   pebble.sh start DIR HTTP01_PORT TLSALPN01_PORT [OWNER_PID]
#   pebble.sh stop DIR
#
# start writes DIR/env, lines of NAME=value:
#   ACME_DIRECTORY  https://127.0.0.1:<port>/dir (served with ACME_TLS_CA)
#   ACME_TLS_CA     the certificate of that HTTPS server, for clients to trust
#   ACME_ROOT_URL   https://127.0.0.1:<port>/roots/0: the root that signs the
#                   certificates pebble issues (new at every start)
# pebble validates HTTP-01 at 127.0.0.1:HTTP01_PORT and TLS-ALPN-01 at
# 127.0.0.1:TLSALPN01_PORT: the test listens there and passes the ports.
# A start after a stop in the same DIR keeps every port (clients keep their
# directory URL) and gives a CA with no memory of the last one.
# stop ends only the processes this DIR's start began; with OWNER_PID they
# also end by themselves once that process is gone (a test that crashed).
set -euo pipefail

cmd=${1:-}
DIR=${2:-}
[ -n "$DIR" ] || { sed -n '2,22p' "$0"; exit 2; }
mkdir -p "$DIR/tls"

# Four loopback ports free now: the directory, pebble's management, the DNS
# (UDP and TCP) and challtestsrv's management.
free_ports() {
  python3 - <<'EOF'
import socket
held, ports = [], []
while len(ports) < 4:
    t = socket.socket()
    t.bind(("127.0.0.1", 0))
    p = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", p))
    except OSError:
        t.close()
        continue
    held += [t, u]
    ports.append(p)
print(*ports)
EOF
}

stop() {
  for p in pebble challtestsrv watch; do
    f="$DIR/$p.pid"
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    kill "$pid" 2>/dev/null || true
    # Wait for it to go, so a start right after finds its ports free.
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$f"
  done
}

# Waits until the directory answers (a loaded machine may take a while), or
# either process has gone.
up() {
  local dir_url=$1 until=$((SECONDS + 60))
  while [ $SECONDS -lt $until ]; do
    curl -fs --max-time 10 --cacert "$DIR/tls/cert.pem" "$dir_url" >/dev/null 2>&1 && return 0
    kill -0 "$(cat "$DIR/pebble.pid")" 2>/dev/null || return 1
    kill -0 "$(cat "$DIR/challtestsrv.pid")" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

start_once() {
  local http01=$1 tlsalpn01=$2 dir_port mgmt_port dns_port chall_port
  read -r dir_port mgmt_port dns_port chall_port <"$DIR/ports"
  cat >"$DIR/config.json" <<EOF
{ "pebble": { "listenAddress": "127.0.0.1:$dir_port", "managementListenAddress": "127.0.0.1:$mgmt_port",
  "certificate": "$DIR/tls/cert.pem", "privateKey": "$DIR/tls/key.pem",
  "httpPort": $http01, "tlsPort": $tlsalpn01, "ocspResponderURL": "", "externalAccountBindingRequired": false } }
EOF
  # Only the DNS of challtestsrv: its challenge servers stay off, the test
  # answers challenges itself.
  pebble-challtestsrv -dns01 "127.0.0.1:$dns_port" -management "127.0.0.1:$chall_port" \
    -defaultIPv4 127.0.0.1 -defaultIPv6 "" -http01 "" -https01 "" -tlsalpn01 "" \
    >"$DIR/challtestsrv.log" 2>&1 &
  echo $! >"$DIR/challtestsrv.pid"
  PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 PEBBLE_AUTHZREUSE=0 \
    pebble -config "$DIR/config.json" -dnsserver "127.0.0.1:$dns_port" -strict=false >"$DIR/pebble.log" 2>&1 &
  echo $! >"$DIR/pebble.pid"
  if ! up "https://127.0.0.1:$dir_port/dir"; then
    stop
    return 1
  fi
  cat >"$DIR/env" <<EOF
ACME_DIRECTORY=https://127.0.0.1:$dir_port/dir
ACME_TLS_CA=$DIR/tls/cert.pem
ACME_ROOT_URL=https://127.0.0.1:$mgmt_port/roots/0
EOF
}

case "$cmd" in
start)
  [ $# -ge 4 ] || { sed -n '2,22p' "$0"; exit 2; }
  if [ ! -f "$DIR/tls/cert.pem" ]; then  # pebble's own HTTPS certificate
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
      -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
      -keyout "$DIR/tls/key.pem" -out "$DIR/tls/cert.pem" 2>/dev/null
  fi
  if [ -f "$DIR/ports" ]; then
    start_once "$3" "$4" || { cat "$DIR/pebble.log" "$DIR/challtestsrv.log" >&2; exit 1; }
  else
    # A port found free may be taken before pebble binds it: try new ones.
    for attempt in 1 2 3; do
      free_ports >"$DIR/ports"
      start_once "$3" "$4" && break
      if [ "$attempt" = 3 ]; then
        cat "$DIR/pebble.log" "$DIR/challtestsrv.log" >&2
        exit 1
      fi
    done
  fi
  if [ -n "${5:-}" ]; then
    owner=$5
    (
      while kill -0 "$owner" 2>/dev/null; do sleep 1; done
      kill "$(cat "$DIR/pebble.pid")" "$(cat "$DIR/challtestsrv.pid")" 2>/dev/null || true
    ) >/dev/null 2>&1 </dev/null &
    echo $! >"$DIR/watch.pid"
  fi
  echo "pebble up: $(head -1 "$DIR/env")"
  ;;
stop) stop ;;
*) sed -n '2,22p' "$0"; exit 2 ;;
esac
