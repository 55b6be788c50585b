#!/bin/bash
# The world on one machine: every party outside the system has a stand-in
# here, each in a network namespace of its own on one bridged network, so the
# whole product runs end to end without any outside network.
#
#   world.sh up [DIR] [--owner PID]   brings it up; DIR keeps its state and logs
#   world.sh down [DIR]               stops all it started and removes it
#   world.sh status [DIR]             prints the addresses and settings
#   world.sh record [DIR] NAME TYPE [DATA]
#                                     sets NAME's records of TYPE (TXT, A, AAAA,
#                                     CNAME) in the DNS-over-HTTPS answers; no
#                                     DATA removes them
#   world.sh unsigned [DIR] DOMAIN    the node answers DOMAIN's registrations
#                                     unsigned from now on
#   world.sh exec [DIR] WHO CMD...    runs CMD in WHO's namespace (infra, node,
#                                     host, serve, chained, joiner) with the
#                                     world's settings in its environment
#
# DIR (a path beginning with / or ./) defaults to $LW_WORLD_DIR, else
# /tmp/lw-world. Namespaces are named from $LW_WORLD_ID (at most 12 bytes),
# else from the pid of `up`. With --owner the world also goes down by itself
# once that process has ended (a test that crashed).
# The programs come from $LW_WORLD_BIN (the build folder of tests/world),
# else build/tests/world under the repository.
#
# Parties (the network 10.99.0.0/24 exists only inside the namespaces):
#   infra   10.99.0.1   DNS-over-HTTPS on 443, pebble on 14000 (management
#                       15000) with pebble-challtestsrv on 8053, coturn STUN
#                       on 3478, UDP+TCP echo on 7
#   node    10.99.0.2   the regional-node stand-in: registration on 8443,
#                       WireGuard on 51820, relay ports from 40000, 80 and 443
#   serve   10.99.0.3   for a serve-mode instance
#   host    10.99.0.11  for a host registered with the node
#   chained 10.99.0.12  for a host registered through the serve-mode instance
#   joiner  10.99.0.21  for curl, browsers and joiners
# Names: node.world.test, host.world.test, host2.world.test,
# apphost.world.test, admithost.world.test, prodhost.world.test and unsigned.world.test lead to the node; serve.world.test and
# chained.world.test to the serve-mode instance; doh, acme, stun and echo
# (.world.test) to infra. Every namespace has them in /etc/netns/<ns>/hosts,
# and pebble's DNS gives the same answers (any other name: the node).
set -euo pipefail

SELF=$(readlink -f "$0")
ROOT=$(cd "$(dirname "$SELF")/../.." && pwd)
BIN=${LW_WORLD_BIN:-$ROOT/build/tests/world}

usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$SELF" >&2; exit 2; }

cmd=${1:-}
[ -n "$cmd" ] || usage
shift
DIR=${LW_WORLD_DIR:-/tmp/lw-world}
if [ $# -gt 0 ] && [[ "$1" == /* || "$1" == ./* ]]; then DIR=$1; shift; fi

NET=10.99.0
INFRA_IP=$NET.1 NODE_IP=$NET.2 SERVE_IP=$NET.3 HOST_IP=$NET.11 CHAINED_IP=$NET.12 JOINER_IP=$NET.21
ROLES="infra node serve host chained joiner"
role_ip() {
  case "$1" in
  infra) echo $INFRA_IP ;; node) echo $NODE_IP ;; serve) echo $SERVE_IP ;;
  host) echo $HOST_IP ;; chained) echo $CHAINED_IP ;; joiner) echo $JOINER_IP ;;
  *) echo "world: no party $1" >&2; return 1 ;;
  esac
}
ns_of() { echo "$(cat "$DIR/id")$(echo "$1" | cut -c1)"; }  # lw123i, lw123n, ...

has_ns() { ip netns list | awk '{print $1}' | grep -qx "$1"; }

# Starts a program in a namespace in the background; its pid goes to
# DIR/pids/NAME, its output to DIR/logs/NAME.log.
spawn() {
  local name=$1 ns=$2
  shift 2
  ip netns exec "$ns" "$@" >"$DIR/logs/$name.log" 2>&1 </dev/null &
  echo $! >"$DIR/pids/$name"
}

# Waits until the log of NAME holds WORD, or the program has gone.
wait_log() {
  local name=$1 word=$2 until=$((SECONDS + 30))
  while [ $SECONDS -lt $until ]; do
    grep -q "$word" "$DIR/logs/$name.log" 2>/dev/null && return 0
    kill -0 "$(cat "$DIR/pids/$name")" 2>/dev/null || break
    sleep 0.05
  done
  echo "world: $name did not start:" >&2
  cat "$DIR/logs/$name.log" >&2
  return 1
}

# Waits until a TCP port in a namespace accepts.
wait_port() {
  local ns=$1 ip=$2 port=$3 until=$((SECONDS + 30))
  while [ $SECONDS -lt $until ]; do
    ip netns exec "$ns" bash -c "exec 3<>/dev/tcp/$ip/$port" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "world: nothing listens on $ip:$port" >&2
  return 1
}

make_certs() {
  local d=$DIR/tls
  mkdir -p "$d"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$d/ca.key" -out "$d/ca.pem" \
    -days 7 -subj "/CN=lanternweir world CA $(cat "$DIR/id")" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  leaf() {
    local name=$1 san=$2
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$d/$name.key" -out "$d/$name.csr" \
      -subj "/CN=$name" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" >"$d/$name.ext"
    openssl x509 -req -in "$d/$name.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 7 \
      -out "$d/$name.pem" -extfile "$d/$name.ext" 2>/dev/null
  }
  leaf infra "IP:$INFRA_IP,DNS:doh.world.test,DNS:acme.world.test"
  # The node answers on 8443 under every domain it serves.
  leaf node "IP:$NODE_IP,DNS:node.world.test,DNS:*.world.test"
}

hosts_file() {
  cat <<EOF
127.0.0.1 localhost
::1 localhost
$INFRA_IP doh.world.test acme.world.test stun.world.test echo.world.test
$NODE_IP node.world.test host.world.test host2.world.test unsigned.world.test apphost.world.test admithost.world.test prodhost.world.test
$SERVE_IP serve.world.test chained.world.test
EOF
}

# The DNS-over-HTTPS answers file, changed by a rename so the fixture never
# reads half of it.
record() {
  local name=$1 type=$2 data=${3:-}
  python3 - "$DIR/doh.json" "$name" "$type" "$data" <<'EOF'
import json, os, sys
path, name, rtype, data = sys.argv[1], sys.argv[2].lower().rstrip("."), sys.argv[3].upper(), sys.argv[4]
code = {"A": 1, "CNAME": 5, "TXT": 16, "AAAA": 28}[rtype]
try:
    with open(path) as f:
        doc = json.load(f)
except FileNotFoundError:
    doc = {"dns": {}}
rs = [r for r in doc["dns"].get(name, []) if r["type"] != code]
if data:
    rs.append({"type": code, "data": '"%s"' % data if code == 16 else data})
if rs:
    doc["dns"][name] = rs
else:
    doc["dns"].pop(name, None)
with open(path + ".tmp", "w") as f:
    json.dump(doc, f, indent=1)
os.replace(path + ".tmp", path)
EOF
}

write_env() {
  cat >"$DIR/env" <<EOF
WORLD_DIR=$DIR
WORLD_ID=$(cat "$DIR/id")
NS_INFRA=$(ns_of infra)
NS_NODE=$(ns_of node)
NS_SERVE=$(ns_of serve)
NS_HOST=$(ns_of host)
NS_CHAINED=$(ns_of chained)
NS_JOINER=$(ns_of joiner)
INFRA_IP=$INFRA_IP
NODE_IP=$NODE_IP
SERVE_IP=$SERVE_IP
HOST_IP=$HOST_IP
CHAINED_IP=$CHAINED_IP
JOINER_IP=$JOINER_IP
NODE_NAME=node.world.test
NODE_KEY=$(cat "$DIR/node/node.pub")
NODE_API=node.world.test:8443
NODE_WG=$NODE_IP:51820
HOST_DOMAIN=host.world.test
SERVE_DOMAIN=serve.world.test
CHAINED_DOMAIN=chained.world.test
ECHO_ADDR=$INFRA_IP:7
WORLD_CA=$DIR/tls/ca.pem
ACME_ROOT=$DIR/tls/pebble-root.pem
LANTERNWEIR_DOH_PRIMARY=$INFRA_IP
LANTERNWEIR_DOH_SECONDARY=$INFRA_IP
LANTERNWEIR_EXTRA_CA=$DIR/tls/trust.pem
LANTERNWEIR_ACME_DIRECTORY=https://$INFRA_IP:14000/dir
LANTERNWEIR_STUN_SERVERS=stun:$INFRA_IP:3478
CURL_CA_BUNDLE=$DIR/tls/trust.pem
EOF
}

up() {
  local owner=""
  while [ $# -gt 0 ]; do
    case "$1" in
    --owner) owner=$2; shift 2 ;;
    *) usage ;;
    esac
  done
  [ "$(id -u)" = 0 ] || { echo "world: needs root (network namespaces)" >&2; exit 1; }
  for p in ip openssl python3 pebble pebble-challtestsrv turnserver curl; do
    command -v $p >/dev/null || { echo "world: needs $p" >&2; exit 1; }
  done
  [ -x "$BIN/lw_world_node" ] || { echo "world: needs $BIN/lw_world_node (build target lw_world_node)" >&2; exit 1; }
  if [ -f "$DIR/id" ] && has_ns "$(ns_of infra)"; then
    echo "world: already up in $DIR (world.sh down $DIR first)" >&2
    exit 1
  fi
  mkdir -p "$DIR/pids" "$DIR/logs" "$DIR/node"
  echo "${LW_WORLD_ID:-lw$(($$ % 100000))}" >"$DIR/id"
  # Whatever fails from here on leaves nothing behind.
  UP_OK=0
  trap '[ "$UP_OK" = 1 ] || down >/dev/null 2>&1 || true' EXIT
  trap 'exit 1' INT TERM

  # The network: a bridge in infra, one veth into it for every other party.
  local infra
  infra=$(ns_of infra)
  for r in $ROLES; do
    local ns
    ns=$(ns_of "$r")
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    mkdir -p "/etc/netns/$ns"
    hosts_file >"/etc/netns/$ns/hosts"
  done
  ip -n "$infra" link add br0 type bridge
  ip -n "$infra" addr add "$INFRA_IP/24" dev br0
  ip -n "$infra" link set br0 up
  for r in $ROLES; do
    [ "$r" = infra ] && continue
    local ns
    ns=$(ns_of "$r")
    ip -n "$ns" link add eth0 type veth peer name "v$r" netns "$infra"
    ip -n "$infra" link set "v$r" master br0 up
    ip -n "$ns" addr add "$(role_ip "$r")/24" dev eth0
    ip -n "$ns" link set eth0 up
  done

  make_certs
  cat "$DIR/tls/ca.pem" >"$DIR/tls/trust.pem"
  echo '{"dns": {}}' >"$DIR/doh.json"

  # DNS-over-HTTPS, both resolvers in one.
  spawn doh "$infra" env FIXTURE_LISTEN=$INFRA_IP:443 python3 "$ROOT/tests/records/https_fixture.py" \
    "$DIR/tls/infra.pem" "$DIR/tls/infra.key" "$DIR/doh.json"
  # UDP and TCP echo.
  spawn echo "$infra" python3 "$ROOT/tests/world/echo.py" "$INFRA_IP" 7
  # STUN.
  spawn coturn "$infra" turnserver -n --stun-only --no-cli --no-tls --no-dtls --no-rfc5780 \
    --listening-ip="$INFRA_IP" --listening-port=3478 --pidfile="$DIR/coturn.pid" --log-file=stdout
  # pebble validates challenges at the names' ports 80 and 443, which
  # pebble-challtestsrv points at the node (or the serve-mode instance).
  cat >"$DIR/pebble.json" <<EOF
{ "pebble": { "listenAddress": "$INFRA_IP:14000", "managementListenAddress": "$INFRA_IP:15000",
  "certificate": "$DIR/tls/infra.pem", "privateKey": "$DIR/tls/infra.key",
  "httpPort": 80, "tlsPort": 443, "ocspResponderURL": "", "externalAccountBindingRequired": false } }
EOF
  spawn challtestsrv "$infra" pebble-challtestsrv -dns01 "$INFRA_IP:8053" -management "$INFRA_IP:8055" \
    -defaultIPv4 "$NODE_IP" -defaultIPv6 "" -http01 "" -https01 "" -tlsalpn01 ""
  spawn pebble "$infra" env PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 PEBBLE_AUTHZREUSE=0 \
    pebble -config "$DIR/pebble.json" -dnsserver "$INFRA_IP:8053" -strict=false
  # The node.
  spawn node "$(ns_of node)" env LANTERNWEIR_DOH_PRIMARY=$INFRA_IP LANTERNWEIR_DOH_SECONDARY=$INFRA_IP \
    LANTERNWEIR_EXTRA_CA="$DIR/tls/trust.pem" "$BIN/lw_world_node" --dir "$DIR/node" --name node.world.test \
    --public-ip "$NODE_IP" --cert "$DIR/tls/node.pem" --key "$DIR/tls/node.key"

  wait_log echo ready
  wait_log node ready
  wait_port "$infra" "$INFRA_IP" 443
  wait_port "$infra" "$INFRA_IP" 8055
  wait_port "$infra" "$INFRA_IP" 15000
  for name in serve.world.test chained.world.test; do
    ip netns exec "$infra" curl -fsS -o /dev/null -d "{\"host\":\"$name\",\"addresses\":[\"$SERVE_IP\"]}" \
      "http://$INFRA_IP:8055/add-a"
  done
  for name in doh.world.test acme.world.test stun.world.test echo.world.test; do
    ip netns exec "$infra" curl -fsS -o /dev/null -d "{\"host\":\"$name\",\"addresses\":[\"$INFRA_IP\"]}" \
      "http://$INFRA_IP:8055/add-a"
  done
  # The root that signs pebble's certificates is new at every start.
  local until=$((SECONDS + 30))
  until ip netns exec "$infra" curl -fsS --cacert "$DIR/tls/ca.pem" -o "$DIR/tls/pebble-root.pem" \
    "https://$INFRA_IP:15000/roots/0" 2>/dev/null; do
    [ $SECONDS -lt $until ] || { echo "world: pebble did not start:" >&2; cat "$DIR/logs/pebble.log" >&2; false; }
    sleep 0.1
  done
  cat "$DIR/tls/ca.pem" "$DIR/tls/pebble-root.pem" >"$DIR/tls/trust.pem"
  record "_lanternweir.node.world.test" TXT "v=lw1 node=$(cat "$DIR/node/node.pub")"
  write_env

  if [ -n "$owner" ]; then
    # shellcheck disable=SC2016 # expanded by the inner shell
    setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; exec bash "$2" down "$3"' \
      watch "$owner" "$SELF" "$DIR" >/dev/null 2>&1 </dev/null &
    echo $! >"$DIR/pids/watch"
  fi
  UP_OK=1
  trap - INT TERM
  status
}

down() {
  [ -f "$DIR/id" ] || return 0
  for f in "$DIR"/pids/*; do
    [ -f "$f" ] || continue
    [ "$(cat "$f")" = $$ ] && continue  # the watcher is this very process
    kill "$(cat "$f")" 2>/dev/null || true
  done
  # Whatever else runs in the namespaces (hosts and joiners that tests
  # started) goes with them.
  for r in $ROLES; do
    local ns
    ns=$(ns_of "$r")
    has_ns "$ns" || continue
    local pids
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    # shellcheck disable=SC2086 # one word per pid
    [ -z "$pids" ] || kill $pids 2>/dev/null || true
  done
  local until=$((SECONDS + 5))
  for r in $ROLES; do
    local ns
    ns=$(ns_of "$r")
    has_ns "$ns" || continue
    while [ -n "$(ip netns pids "$ns" 2>/dev/null)" ] && [ $SECONDS -lt $until ]; do sleep 0.05; done
    local pids
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    # shellcheck disable=SC2086 # one word per pid
    [ -z "$pids" ] || kill -9 $pids 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
  rm -f "$DIR"/pids/* "$DIR/id" "$DIR/env"
}

status() {
  [ -f "$DIR/env" ] || { echo "world: not up in $DIR"; return 1; }
  echo "world up in $DIR"
  cat "$DIR/env"
  for f in "$DIR"/pids/*; do
    [ -f "$f" ] || continue
    local s=running
    kill -0 "$(cat "$f")" 2>/dev/null || s=gone
    echo "process $(basename "$f") $(cat "$f") $s"
  done
  echo "registered hosts: $(ip netns exec "$(ns_of node)" curl -fsS --max-time 5 --cacert "$DIR/tls/ca.pem" \
    "https://$NODE_IP:8443/world/hosts" 2>/dev/null || echo unknown)"
}

case "$cmd" in
up) up "$@" ;;
down) down ;;
status) status ;;
record)
  [ $# -ge 2 ] || usage
  record "$@"
  ;;
unsigned)
  [ $# -eq 1 ] || usage
  python3 - "$DIR/node/settings.json" "$1" <<'EOF'
import json, os, sys
path, domain = sys.argv[1], sys.argv[2].lower()
try:
    with open(path) as f:
        doc = json.load(f)
except FileNotFoundError:
    doc = {}
doc.setdefault("unsigned", [])
if domain not in doc["unsigned"]:
    doc["unsigned"].append(domain)
with open(path + ".tmp", "w") as f:
    json.dump(doc, f)
os.replace(path + ".tmp", path)
EOF
  ;;
exec)
  [ $# -ge 2 ] || usage
  who=$1
  shift
  role_ip "$who" >/dev/null
  set -a
  # shellcheck disable=SC1091
  . "$DIR/env"
  set +a
  exec ip netns exec "$(ns_of "$who")" "$@"
  ;;
*) usage ;;
esac
