#!/bin/bash
# TCP through the tunnel on a longer path: our stack against the kernel's, both
# through the same wireguard-go peer (the regional node) and the same
# impairment relay, in each direction.
#
#   namespace N (node):   wireguard-go G, 10.81.0.1; the relay on 192.0.2.1
#                         (lw_wg_impair: 10 ms each way, then loss) in front
#                         of G's port; the node's kernel TCP.
#   namespace C (client): our tunnel end (lw_wgdev_peer, 10.81.0.2) and, as
#                         the reference, a second wireguard-go K (10.81.0.3)
#                         with the client's kernel TCP; both reach G through
#                         the relay over a veth pair.
#
# Paths: 20 ms round trip without loss, then with 1% loss each way. Each
# transfer of ours is timed beside the kernel's on the same path; the kernel
# senders use CUBIC (the target) and then BBR (printed beside). Ratios are
# ours / kernel throughput; the stall is the longest silence in the data
# direction during one of our transfers on the lossy path. The relay restarts
# its loss pattern before each transfer, so every sender and receiver
# compared meets the same losses of its data.
# Run as: BUILD=build bash bench/wg_path.sh   (needs root and wireguard-go)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
PEER=$(realpath "$BUILD/platform/wgdev/lw_wgdev_peer")
RELAY=$(realpath "$BUILD/bench/lw_wg_impair")
SIZE=${SIZE:-33554432}          # bytes per transfer without loss
LOSSY_SIZE=${LOSSY_SIZE:-8388608}
DELAY_MS=${DELAY_MS:-10}        # each way
LOSS=${LOSS:-0.01}
SCRIPT=tests/wg/peer.sh
NN=lwpN$$ NC=lwpC$$
for b in "$PEER" "$RELAY"; do [ -x "$b" ] || { echo "wg_path: build $b first" >&2; exit 1; }; done
if [ "$(id -u)" != 0 ] || ! command -v wireguard-go >/dev/null; then
  echo "wg_path: skipped (needs root and wireguard-go)" >&2
  exit 0
fi

hex() { echo "$1" | base64 -d | xxd -p -c 64; }
TMP=$(mktemp -d)
cleanup() {
  for ns in "$NN" "$NC"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
  done
  bash "$SCRIPT" down "$NC" >/dev/null 2>&1 || true
  bash "$SCRIPT" down "$NN" >/dev/null 2>&1 || true
  rm -rf "$TMP"
}
trap cleanup EXIT
inN() { ip netns exec "$NN" "$@"; }
inC() { ip netns exec "$NC" "$@"; }

KG=$(wg genkey); KK=$(wg genkey); KO=$(wg genkey)
PG=$(echo "$KG" | wg pubkey); PK=$(echo "$KK" | wg pubkey); PO=$(echo "$KO" | wg pubkey)
GPORT=$((40000 + RANDOM % 10000)); RPORT=$((GPORT + 1)); KPORT=$((GPORT + 2)); OPORT=$((GPORT + 3))
bash "$SCRIPT" link "$NN" 192.0.2.1/24 "$NC" 192.0.2.2/24
bash "$SCRIPT" up "$NN" --key "$KG" --port $GPORT --addr 10.81.0.1/24 --peer "$PO" --allowed 10.81.0.2/32 >/dev/null
inN wg set "$NN" peer "$PK" allowed-ips 10.81.0.3/32
bash "$SCRIPT" up "$NC" --key "$KK" --port $KPORT --addr 10.81.0.3/24 --peer "$PG" --allowed 10.81.0.1/32 \
  --endpoint 192.0.2.1:$RPORT --keepalive 1 >/dev/null

# "send HOST PORT SIZE CC" prints the seconds until the receiver closed;
# "recv ADDR PORT" takes one connection, prints "ready" first and the byte
# count at the end.
KTCP='
import socket, sys, time
if sys.argv[1] == "send":
    s = socket.socket()
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, sys.argv[5].encode())
    s.settimeout(120); s.connect((sys.argv[2], int(sys.argv[3])))
    buf = bytes(65536); left = int(sys.argv[4]); t = time.monotonic()
    while left > 0:
        left -= s.send(buf[:min(left, len(buf))])
    s.shutdown(socket.SHUT_WR)
    while s.recv(65536): pass
    print(f"{time.monotonic() - t:.3f}")
else:
    l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind((sys.argv[2], int(sys.argv[3]))); l.listen(1); l.settimeout(120)
    print("ready", flush=True)
    c, _ = l.accept(); c.settimeout(120); n = 0
    while True:
        d = c.recv(1 << 20)
        if not d: break
        n += len(d)
    c.close()
    print(n, flush=True)
'
ready() {
  for _ in $(seq 200); do
    grep -q "^$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "wg_path: $1 never printed $2" >&2
  exit 1
}
mbps() { python3 -c "print(f'{$1 / $2 / 1e6:.2f}')"; }
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }

relay_pid=""
k_endpoint() { inN wg show "$NN" endpoints | awk -v k="$PK" '$1 == k {print $2}'; }
start_relay() {  # LOSS
  [ -z "$relay_pid" ] || { kill "$relay_pid"; wait "$relay_pid" 2>/dev/null || true; }
  local before
  before=$(k_endpoint)
  # (started with ip netns exec itself, not a function, so $! is the relay)
  ip netns exec "$NN" "$RELAY" --listen 192.0.2.1:$RPORT --target 127.0.0.1:$GPORT --delay-ms "$DELAY_MS" --loss "$1" \
    --seed $$ >"$TMP/relay.out" 2>"$TMP/relay.err" &
  relay_pid=$!
  ready "$TMP/relay.out" ready
  # K's keepalive (every second) reaches G through the new relay, and G
  # answers K at the relay's new upstream port from then on.
  for _ in $(seq 200); do
    local now
    now=$(k_endpoint)
    [ -n "$now" ] && [ "$now" != "(none)" ] && [ "$now" != "$before" ] && return 0
    sleep 0.05
  done
  echo "wg_path: the reference peer never reached the node through the relay" >&2
  exit 1
}
# The relay's report for the transfer just run: the longest silence (ms) in
# direction $1 ("up": client to node, "down": node to client).
run_gap() {
  : >"$TMP/relay.err"
  kill -USR1 "$relay_pid"
  for _ in $(seq 100); do grep -q "^lw_wg_impair: down" "$TMP/relay.err" && break; sleep 0.02; done
  awk -v d="$1" '$2 == d {sub("max_gap_ms=", "", $6); print $6}' "$TMP/relay.err"
}

# kernel -> ours: the node's kernel sends to our listener (serve_ours first).
ours_serving=""
serve_ours() {
  ip netns exec "$NC" "$PEER" --key "$(hex "$KO")" --port $OPORT --addr 10.81.0.2 --peer "$(hex "$PG")" \
    --allowed 10.81.0.1/32 --endpoint 192.0.2.1:$RPORT --keepalive 1 --serve-tcp 5002 >/dev/null &
  ours_serving=$!
  for _ in $(seq 100); do
    inN wg show "$NN" latest-handshakes | awk -v k="$PO" '$1 == k && $2 > 0 {f = 1} END {exit !f}' && return 0
    sleep 0.1
  done
  echo "wg_path: our tunnel end never reached the node" >&2
  exit 1
}
stop_serving() { kill "$ours_serving"; wait "$ours_serving" 2>/dev/null || true; }
kernel_to_ours() {  # SIZE CC
  run_gap down >/dev/null
  inN python3 -c "$KTCP" send 10.81.0.2 5002 "$1" "$2"
}
# kernel -> kernel: the node's kernel sends to the client's kernel.
kernel_to_kernel() {  # SIZE CC
  inC python3 -c "$KTCP" recv 10.81.0.3 5003 >"$TMP/krecv" &
  local r=$!
  ready "$TMP/krecv" ready
  run_gap down >/dev/null
  inN python3 -c "$KTCP" send 10.81.0.3 5003 "$1" "$2"
  wait $r || true
}
# ours -> kernel: our tunnel end sends to the node's kernel.
ours_to_kernel() {  # SIZE
  inN python3 -c "$KTCP" recv 10.81.0.1 5004 >"$TMP/nrecv" &
  local r=$!
  ready "$TMP/nrecv" ready
  run_gap up >/dev/null
  inC "$PEER" --key "$(hex "$KO")" --port $((OPORT + 1)) --addr 10.81.0.2 --peer "$(hex "$PG")" \
    --allowed 10.81.0.1/32 --endpoint 192.0.2.1:$RPORT --send-tcp 10.81.0.1:5004 --bytes "$1" |
    awk '/^tcp_bytes/ {print $2}'
  wait $r || true
}
# kernel -> kernel the other way: the client's kernel sends to the node's.
client_kernel_to_node() {  # SIZE CC
  inN python3 -c "$KTCP" recv 10.81.0.1 5005 >"$TMP/nrecv2" &
  local r=$!
  ready "$TMP/nrecv2" ready
  run_gap up >/dev/null
  inC python3 -c "$KTCP" send 10.81.0.1 5005 "$1" "$2"
  wait $r || true
}

# One path: prints its figures under the name $1.
measure() {  # NAME LOSS SIZE
  local name=$1 size=$3
  start_relay "$2"
  local o_in k_in kb_in o_out k_out kb_out gap_in gap_out
  serve_ours
  o_in=$(kernel_to_ours "$size" cubic);   gap_in=$(run_gap down)
  k_in=$(kernel_to_kernel "$size" cubic)
  kb_in=$(kernel_to_kernel "$size" bbr)
  local ob_in
  ob_in=$(kernel_to_ours "$size" bbr)
  stop_serving
  o_out=$(ours_to_kernel "$size");        gap_out=$(run_gap up)
  k_out=$(client_kernel_to_node "$size" cubic)
  kb_out=$(client_kernel_to_node "$size" bbr)
  echo "wg_path: $name seconds: kernel->ours cubic $o_in bbr $ob_in, kernel->kernel cubic $k_in bbr $kb_in;" \
    "ours->kernel $o_out, kernel->kernel cubic $k_out bbr $kb_out; gaps ${gap_in}/${gap_out} ms" >&2
  local r_in r_out rb_in rb_out
  r_in=$(ratio "$k_in" "$o_in"); r_out=$(ratio "$k_out" "$o_out")
  rb_in=$(ratio "$kb_in" "$ob_in"); rb_out=$(ratio "$kb_out" "$o_out")
  echo "bench: wg.${name}_kernel_to_ours_MBps $(mbps "$size" "$o_in") MB/s"
  echo "bench: wg.${name}_ours_to_kernel_MBps $(mbps "$size" "$o_out") MB/s"
  echo "bench: wg.${name}_kernel_cubic_MBps $(mbps "$size" "$k_in") MB/s"
  echo "bench: wg.${name}_ratio_kernel_kernel_to_ours $r_in x"
  echo "bench: wg.${name}_ratio_kernel_ours_to_kernel $r_out x"
  echo "bench: wg.${name}_ratio_kernel $(python3 -c "print(min($r_in, $r_out))") x"
  echo "bench: wg.${name}_ratio_kernel_bbr_kernel_to_ours $rb_in x"
  echo "bench: wg.${name}_ratio_kernel_bbr_ours_to_kernel $rb_out x"
  echo "bench: wg.${name}_stall_max $(python3 -c "print(f'{max($gap_in, $gap_out) / 1000:.2f}')") s"
}

for p in ${PATHS:-path20ms lossy}; do
  case $p in
    path20ms) measure path20ms 0 "$SIZE" ;;
    lossy) measure lossy "$LOSS" "$LOSSY_SIZE" ;;
  esac
done
