#!/bin/bash
# A wireguard-go peer in a network namespace of its own, the real peer of the
# tunnel tests and benchmarks. Needs root, /dev/net/tun, wireguard-go,
# wireguard-tools and iproute2.
#
#   peer.sh up NAME --key PRIV --port PORT --addr IP/CIDR --peer PUB --allowed IP/CIDR
#                   [--endpoint IP:PORT] [--psk PSK] [--keepalive SECS]
#       Starts wireguard-go as interface NAME in namespace NAME (made when
#       missing), listening on PORT inside the namespace. Keys are base64, as
#       `wg genkey` prints them. A process run in the namespace reaches the
#       peer at 127.0.0.1:PORT.
#   peer.sh link NAME1 IP1/CIDR NAME2 IP2/CIDR
#       Joins two namespaces with a veth pair (run it before `up`, so the
#       first handshake has a path).
#   peer.sh down NAME
#       Ends that peer's wireguard-go and deletes its namespace.
#
# NAME is at most 13 bytes (the veth of `link` adds two) and unique on the
# machine: wireguard-go's control socket, /var/run/wireguard/NAME.sock, is
# one path for every namespace, and suites running side by side must never
# take down each other's peers.
set -euo pipefail

RUN=${TMPDIR:-/tmp}/lw-wg-peer
mkdir -p "$RUN"

usage() { sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

has_ns() { ip netns list | awk '{print $1}' | grep -qx "$1"; }
make_ns() {
  has_ns "$1" && return 0
  ip netns add "$1"
  ip -n "$1" link set lo up
}

up() {
  local name=$1; shift
  local key="" port="" addr="" peer="" allowed="" endpoint="" psk="" keepalive=""
  while [ $# -ge 2 ]; do
    case "$1" in
      --key) key=$2 ;; --port) port=$2 ;; --addr) addr=$2 ;; --peer) peer=$2 ;;
      --allowed) allowed=$2 ;; --endpoint) endpoint=$2 ;; --psk) psk=$2 ;;
      --keepalive) keepalive=$2 ;;
      *) echo "peer.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift 2
  done
  [ $# -eq 0 ] || { echo "peer.sh: option $1 without a value" >&2; exit 2; }
  for v in key port addr peer allowed; do
    [ -n "${!v}" ] || { echo "peer.sh: --$v is required" >&2; exit 2; }
  done

  make_ns "$name"
  local sock=/var/run/wireguard/$name.sock
  # In the foreground (-f) so that $! is wireguard-go itself: `ip netns exec`
  # replaces itself with the program.
  ip netns exec "$name" wireguard-go -f "$name" >"$RUN/$name.log" 2>&1 &
  echo $! >"$RUN/$name.pid"
  # Until its control socket is there, or it died: a busy machine may take
  # many seconds to start it.
  local until=$((SECONDS + 60))
  while [ $SECONDS -lt $until ]; do
    [ -S "$sock" ] && break
    kill -0 "$(cat "$RUN/$name.pid")" 2>/dev/null || break
    sleep 0.05
  done
  [ -S "$sock" ] || { echo "peer.sh: wireguard-go did not start, see $RUN/$name.log" >&2; exit 1; }

  # Secrets go through files only this user reads, never through arguments.
  secrets=$(umask 077 && mktemp -d "$RUN/$name.keys.XXXXXX")
  trap 'rm -rf "$secrets"' EXIT
  printf '%s\n' "$key" >"$secrets/private"
  local args=(private-key "$secrets/private" listen-port "$port" peer "$peer" allowed-ips "$allowed")
  [ -n "$endpoint" ] && args+=(endpoint "$endpoint")
  [ -n "$keepalive" ] && args+=(persistent-keepalive "$keepalive")
  if [ -n "$psk" ]; then
    printf '%s\n' "$psk" >"$secrets/psk"
    args+=(preshared-key "$secrets/psk")
  fi
  ip netns exec "$name" wg set "$name" "${args[@]}"
  ip -n "$name" addr add "$addr" dev "$name"
  ip -n "$name" link set "$name" mtu 1420 up
}

link() {
  [ $# -eq 4 ] || usage
  make_ns "$1"
  make_ns "$3"
  ip link add "v-$1" netns "$1" type veth peer name "v-$3" netns "$3"
  ip -n "$1" addr add "$2" dev "v-$1"
  ip -n "$1" link set "v-$1" up
  ip -n "$3" addr add "$4" dev "v-$3"
  ip -n "$3" link set "v-$3" up
}

down() {
  local name=$1 pidfile=$RUN/$1.pid
  if [ -f "$pidfile" ]; then
    local pid
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 60); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$pidfile"
  fi
  if has_ns "$name"; then ip netns del "$name"; fi
  rm -f "/var/run/wireguard/$name.sock" "$RUN/$name.log"
}

[ $# -ge 2 ] || usage
cmd=$1; name=$2; shift 2
[ ${#name} -le 15 ] || { echo "peer.sh: name $name is longer than 15 bytes" >&2; exit 2; }
case "$cmd" in
  up) up "$name" "$@" ;;
  link) link "$name" "$@" ;;
  down) down "$name" ;;
  *) usage ;;
esac
