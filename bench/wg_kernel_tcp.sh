#!/bin/bash
# TCP between the kernel's stack and ours through wireguard-go, both ways:
# a wireguard-go peer in a network namespace of its own, our tunnel end in a
# process run inside the same namespace (underlay on its loopback). Prints the
# time for SIZE bytes each way and the kernel's TCP counters for each run
# (retransmitted segments, segments queued out of order).
# Run as: BUILD=build bash bench/wg_kernel_tcp.sh   (needs root and wireguard-go)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
PEER=$(realpath "$BUILD/platform/wgdev/lw_wgdev_peer")
# 64 MiB: at ~100 MB/s a 16 MiB transfer lasts 0.15 s, and the start of the
# connection and the scheduling of four processes made it swing by a third.
SIZE=${SIZE:-67108864}
MIB=$((SIZE / 1048576))MiB
NS=lwbK$$
SCRIPT=tests/wg/peer.sh
[ -x "$PEER" ] || { echo "wg_kernel_tcp: build $PEER first" >&2; exit 1; }
if [ "$(id -u)" != 0 ] || [ ! -f "$SCRIPT" ] || ! command -v wireguard-go >/dev/null; then
  echo "wg_kernel_tcp: skipped (needs root, wireguard-go and $SCRIPT)" >&2
  exit 0
fi

hex() { echo "$1" | base64 -d | xxd -p -c 64; }
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # A process started through a shell function in the background is a child
  # of a subshell: end everything still running in the namespace.
  ip netns pids "$NS" 2>/dev/null | xargs -r kill 2>/dev/null || true
  bash "$SCRIPT" down "$NS" >/dev/null 2>&1 || true
  rm -f "${NSTAT_HISTORY:-}"
  rm -rf "${TMP:-}"
}
trap cleanup EXIT

KG=$(wg genkey); KO=$(wg genkey); PG=$(echo "$KG" | wg pubkey); PO=$(echo "$KO" | wg pubkey)
GPORT=$((40000 + RANDOM % 10000)); OPORT=$((GPORT + 1))
bash "$SCRIPT" up "$NS" --key "$KG" --port $GPORT --addr 10.79.0.1/24 --peer "$PO" --allowed 10.79.0.2/32 >/dev/null
export NSTAT_HISTORY=$(mktemp)  # nstat's default history is shared by every namespace
run() { ip netns exec "$NS" "$@"; }

# The kernel side: "send HOST PORT SIZE" (prints seconds), "recv PORT" (prints
# the byte count) or "echo PORT" (echoes one connection in 16 KiB steps).
KTCP='
import socket, sys, time
if sys.argv[1] == "send":
    s = socket.create_connection((sys.argv[2], int(sys.argv[3])), timeout=60)
    buf = bytes(65536); left = int(sys.argv[4]); t = time.monotonic()
    while left > 0:
        left -= s.send(buf[:min(left, len(buf))])
    s.shutdown(socket.SHUT_WR)
    while s.recv(65536): pass
    print(f"{time.monotonic() - t:.3f}")
elif sys.argv[1] == "echo":
    l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind(("10.79.0.1", int(sys.argv[2]))); l.listen(1); l.settimeout(60)
    print("ready", flush=True)
    c, _ = l.accept(); c.settimeout(60)
    while True:
        d = c.recv(16384)
        if not d: break
        c.sendall(d)
    c.shutdown(socket.SHUT_WR); c.close()
else:
    l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind(("10.79.0.1", int(sys.argv[2]))); l.listen(1); l.settimeout(60)
    print("ready", flush=True)
    c, _ = l.accept(); c.settimeout(60); n = 0
    while True:
        d = c.recv(1 << 20)
        if not d: break
        n += len(d)
    c.close()
    print(n, flush=True)
'
TMP=$(mktemp -d)
# Waits (at most 10 s) for a kernel-side helper to print "ready" into $1.
ready() {
  for _ in $(seq 200); do
    grep -q '^ready' "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "wg_kernel_tcp: the kernel side did not start" >&2
  exit 1
}
# Datagrams wireguard-go's own sockets dropped so far (their receive buffers
# overflowing), apart from any other socket in the namespace: ours included.
peer_drops() { run ss -uamnp 2>/dev/null | awk '
  /users:\(\("wireguard-go"/ { wg = 1; next }
  /skmem:/ { if (wg && match($0, /,d[0-9]+\)/)) n += substr($0, RSTART + 2, RLENGTH - 3); wg = 0 }
  END { print n + 0 }'; }
counters() { run nstat -sz TcpRetransSegs TcpExtTCPOFOQueue TcpExtTCPTimeouts TcpExtDelayedACKLost UdpRcvbufErrors 2>/dev/null |
  awk '/^(Tcp|Udp)/ {printf "%s=%s ", $1, $2}'; }

# One transfer each way per round, three rounds in turn: a transfer takes
# well under a second here, and a moment's noise on the machine moves one
# by a tenth, so each direction's figure is its median, taken from transfers
# made a moment apart. Drops, retransmissions and duplicates are summed over
# the rounds.
ROUNDS=${ROUNDS:-3}
in_secs=() out_secs=() in_retrans=0 out_drops=0 out_peer_drops=0 out_dups=0
# kernel -> ours
kernel_to_ours() {
  # (ip netns exec itself, not a function, so that $! is our process)
  ip netns exec "$NS" "$PEER" --key "$(hex "$KO")" --port $OPORT --addr 10.79.0.2 --peer "$(hex "$PG")" \
    --allowed 10.79.0.1/32 --endpoint 127.0.0.1:$GPORT --keepalive 25 --serve-tcp 5002 >/dev/null &
  local srv=$!
  pids+=($srv)
  # The keepalive makes our end start the handshake (wireguard-go has no
  # endpoint for it); a later round's process starts a new session, which
  # answers a ping once it is in place.
  for _ in $(seq 100); do run ping -c1 -W0.2 10.79.0.2 >/dev/null 2>&1 && break; sleep 0.05; done
  run nstat -n >/dev/null
  local secs
  secs=$(run python3 -c "$KTCP" send 10.79.0.2 5002 "$SIZE")
  echo "wg_kernel_tcp: kernel->ours $secs s $(counters)" >&2
  in_secs+=("$secs")
  in_retrans=$((in_retrans + $(run nstat -sz TcpRetransSegs | awk '/^Tcp/ {print $2}')))
  kill $srv 2>/dev/null || true
  wait $srv 2>/dev/null || true
}
# ours -> kernel
# The kernel side's output goes to a file (a coprocess's descriptors vanish
# the moment it exits, which made reading its answer fail now and then).
ours_to_kernel() {
  local recv_out=$TMP/recv
  run python3 -c "$KTCP" recv 5003 >"$recv_out" &
  local recv_pid=$!
  pids+=($recv_pid)
  ready "$recv_out"
  run nstat -n >/dev/null
  local drops0 secs got
  drops0=$(peer_drops)
  secs=$(run "$PEER" --key "$(hex "$KO")" --port $((OPORT + 1)) --addr 10.79.0.2 --peer "$(hex "$PG")" \
    --allowed 10.79.0.1/32 --endpoint 127.0.0.1:$GPORT --send-tcp 10.79.0.1:5003 --bytes "$SIZE" |
    awk '/^tcp_bytes/ {print $2}')
  wait "$recv_pid" || true
  got=$(sed -n 2p "$recv_out")
  echo "wg_kernel_tcp: ours->kernel $secs s, received $got $(counters)" >&2
  out_secs+=("$secs")
  out_drops=$((out_drops + $(run nstat -sz UdpRcvbufErrors | awk '/^Udp/ {print $2}')))
  out_peer_drops=$((out_peer_drops + $(peer_drops) - drops0))
  out_dups=$((out_dups + $(run nstat -sz TcpExtDelayedACKLost | awk '/^Tcp/ {print $2}')))
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
for _ in $(seq "$ROUNDS"); do
  kernel_to_ours
  ours_to_kernel
done
secs=$(median "${in_secs[@]}")
echo "bench: wg.kernel_to_ours_${MIB}_time $secs s"
in_mbps=$(python3 -c "print(f'{$SIZE / $secs / 1e6:.1f}')")
echo "bench: wg.kernel_to_ours_MBps $in_mbps MB/s"
echo "bench: wg.kernel_to_ours_retrans $in_retrans segments"
secs=$(median "${out_secs[@]}")
echo "bench: wg.ours_to_kernel_${MIB}_time $secs s"
out_mbps=$(python3 -c "print(f'{$SIZE / $secs / 1e6:.1f}')")
echo "bench: wg.ours_to_kernel_MBps $out_mbps MB/s"
# Ours sending against ours receiving, on the same path in the same run.
echo "bench: wg.ours_to_kernel_ratio_reverse $(python3 -c "print(f'{$out_mbps / $in_mbps:.2f}')") x"
echo "bench: wg.ours_to_kernel_dropped $out_drops datagrams"
echo "bench: wg.ours_to_kernel_dropped_at_peer $out_peer_drops datagrams"
echo "bench: wg.ours_to_kernel_duplicates $out_dups segments"

# both ways at once: ours sends through an echo server on the kernel side
run python3 -c "$KTCP" echo 5004 >"$TMP/echo" &
pids+=($!)
ready "$TMP/echo"
run nstat -n >/dev/null
secs=$(run "$PEER" --key "$(hex "$KO")" --port $((OPORT + 2)) --addr 10.79.0.2 --peer "$(hex "$PG")" \
  --allowed 10.79.0.1/32 --endpoint 127.0.0.1:$GPORT --echo-tcp 10.79.0.1:5004 --bytes "$SIZE" |
  awk '/^tcp_echo/ {print $2}')
echo "wg_kernel_tcp: echo $(counters)" >&2
echo "bench: wg.echo_kernel_${MIB}_time $secs s"
echo "bench: wg.echo_kernel_MBps $(python3 -c "print(f'{$SIZE / $secs / 1e6:.1f}')") MB/s"
