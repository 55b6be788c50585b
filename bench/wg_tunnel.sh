#!/bin/bash
# One TCP flow through our tunnel between two processes on loopback, against
# one iperf3 flow between two wireguard-go peers in namespaces joined by a
# veth pair (kernel TCP over wireguard-go); and the idle memory of a client
# device. Run as: BUILD=build bash bench/wg_tunnel.sh  (the wireguard-go half needs root)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
PEER=$BUILD/platform/wgdev/lw_wgdev_peer
SECS=${SECS:-10}
SCRIPT=tests/wg/peer.sh
# Namespaces unique to this run: a bench beside another run never takes its peers down.
NA=lwbA$$ NB=lwbB$$
[ -x "$PEER" ] || { echo "wg_tunnel: build $PEER first" >&2; exit 1; }

hex() { echo "$1" | base64 -d | xxd -p -c 64; }
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ "$(id -u)" = 0 ] && [ -f "$SCRIPT" ]; then
    bash "$SCRIPT" down "$NA" >/dev/null 2>&1 || true
    bash "$SCRIPT" down "$NB" >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT

KA=$(wg genkey); KB=$(wg genkey); PA=$(echo "$KA" | wg pubkey); PB=$(echo "$KB" | wg pubkey)
PA_PORT=$((40000 + RANDOM % 10000)); PB_PORT=$((PA_PORT + 1))

# Ours: a receiving process and a sending one.
"$PEER" --key "$(hex "$KA")" --port $PA_PORT --addr 10.77.0.1 --peer "$(hex "$PB")" --allowed 10.77.0.2/32 \
  --serve-tcp 5001 >/dev/null &
pids+=($!)
sleep 0.3
ours=$("$PEER" --key "$(hex "$KB")" --port $PB_PORT --addr 10.77.0.2 --peer "$(hex "$PA")" --allowed 10.77.0.1/32 \
  --endpoint 127.0.0.1:$PA_PORT --send-tcp 10.77.0.1:5001 --seconds "$SECS" | awk '/^tcp_flow/ {print $2}')
echo "bench: wg.tcp_flow $ours MB/s"

# Idle memory of a client device with a live session (keepalive every 25 s).
"$PEER" --key "$(hex "$KB")" --port $PB_PORT --addr 10.77.0.2 --peer "$(hex "$PA")" --allowed 10.77.0.1/32 \
  --endpoint 127.0.0.1:$PA_PORT --keepalive 25 --idle 30 >/dev/null &
idle=$!
pids+=($idle)
sleep 3
rss=$(awk '/^VmRSS/ {print $2}' /proc/$idle/status)
echo "bench: wg.idle_rss_client $((rss / 1024)).$(( (rss % 1024) * 10 / 1024 )) MiB"
kill $idle 2>/dev/null || true

if [ "$(id -u)" != 0 ] || [ ! -f "$SCRIPT" ] || ! command -v wireguard-go >/dev/null || ! command -v iperf3 >/dev/null; then
  echo "wg_tunnel: wireguard-go pair skipped (needs root, wireguard-go, iperf3 and $SCRIPT)" >&2
  exit 0
fi

# The reference pair: kernel TCP over two wireguard-go devices across a veth pair.
bash "$SCRIPT" down "$NA" >/dev/null 2>&1 || true
bash "$SCRIPT" down "$NB" >/dev/null 2>&1 || true
bash "$SCRIPT" link "$NA" 192.0.2.1/24 "$NB" 192.0.2.2/24
bash "$SCRIPT" up "$NA" --key "$KA" --port 51900 --addr 10.78.0.1/24 --peer "$PB" --allowed 10.78.0.2/32 \
  --endpoint 192.0.2.2:51901 >/dev/null
bash "$SCRIPT" up "$NB" --key "$KB" --port 51901 --addr 10.78.0.2/24 --peer "$PA" --allowed 10.78.0.1/32 \
  --endpoint 192.0.2.1:51900 >/dev/null
# (the first TCP SYN starts the handshake; TCP retries it)
ip netns exec "$NA" iperf3 -s -1 -B 10.78.0.1 >/dev/null 2>&1 &
pids+=($!)
sleep 0.5
bps=$(ip netns exec "$NB" iperf3 -c 10.78.0.1 -t "$SECS" -J | python3 -c \
  'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"])')
go=$(python3 -c "print(f'{$bps / 8 / 1e6:.1f}')")
echo "bench: wg.tcp_flow_wireguard_go $go MB/s"
echo "bench: wg.tcp_flow_ratio_wireguard_go $(python3 -c "print(f'{$ours / $go:.2f}')") x"
