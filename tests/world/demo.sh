#!/bin/bash
# The product as a new user meets it, on one machine: the world of the
# end-to-end tests (world.sh), a host running the real app in its namespace
# with one channel in front of the world's echo service, and a joiner running
# the real app in its own, both in a tmux session of their own; the invite
# waits in tmux's paste buffer.
#
#   demo.sh up [DIR]     brings it up (when it is up already, takes it down)
#   demo.sh down [DIR]   stops and removes everything `up` made
#
# DIR defaults to $LW_DEMO_DIR, else /tmp/lw-demo. The world's namespaces
# take their names from $LW_WORLD_ID, else "lwdemo"; the tmux server's socket
# is named after the same id. `up` attaches to the session when it runs on a
# terminal and LW_DEMO_ATTACH is not 0. Needs root, and `make build` first.
set -euo pipefail

SELF=$(readlink -f "$0")
ROOT=$(cd "$(dirname "$SELF")/../.." && pwd)
BUILD=${BUILD:-build}
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
export LW_WORLD_BIN=${LW_WORLD_BIN:-$BUILD/tests/world}
APP=${LW_APP:-$BUILD/bin/lanternweir}
WORLD=$ROOT/tests/world/world.sh

cmd=${1:-}
[ $# -gt 0 ] && shift
DIR=${1:-${LW_DEMO_DIR:-/tmp/lw-demo}}
export LW_WORLD_ID=${LW_WORLD_ID:-lwdemo}
SOCK=lw-demo-$LW_WORLD_ID
TMUX_CMD=(tmux -u -L "$SOCK" -f /dev/null)
DOMAIN=host.world.test
PORT=27015

usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$SELF" >&2; exit 2; }

is_up() { [ -f "$DIR/world/id" ] || "${TMUX_CMD[@]}" has-session -t demo 2>/dev/null; }

down() {
  "${TMUX_CMD[@]}" kill-server 2>/dev/null || true
  rm -f "${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)/$SOCK"  # the server leaves its socket behind
  if [ -d "$DIR/world" ]; then bash "$WORLD" down "$DIR/world" >/dev/null 2>&1 || true; fi
  # Only a folder this script made (it leaves a mark in it) is removed.
  if [ -f "$DIR/.lw-demo" ]; then rm -rf "$DIR"; fi
}

up() {
  [ "$(id -u)" = 0 ] || { echo "demo: needs root (network namespaces)" >&2; exit 1; }
  for p in tmux curl python3; do command -v $p >/dev/null || { echo "demo: needs $p (make deps)" >&2; exit 1; }; done
  for b in "$APP" "$LW_WORLD_BIN/lw_world_demo" "$LW_WORLD_BIN/lw_world_node"; do
    [ -x "$b" ] || { echo "demo: needs $b (make build)" >&2; exit 1; }
  done
  if is_up; then
    echo "demo: it was up in $DIR; taking it down"
    down
    return 0
  fi
  if [ -e "$DIR" ] && [ ! -f "$DIR/.lw-demo" ]; then
    echo "demo: $DIR exists and is not a demo folder; choose another (LW_DEMO_DIR)" >&2
    exit 1
  fi
  mkdir -p "$DIR"
  touch "$DIR/.lw-demo"
  UP_OK=0
  trap '[ "$UP_OK" = 1 ] || down' EXIT
  trap 'exit 1' INT TERM

  echo "demo: bringing up the world (DNS, certificate authority, STUN, regional node, echo service)..."
  bash "$WORLD" up "$DIR/world" >"$DIR/world-up.log" 2>&1 || { cat "$DIR/world-up.log" >&2; exit 1; }
  # shellcheck disable=SC1091
  . "$DIR/world/env"

  # Each party's app keeps its data under its own XDG_STATE_HOME.
  local hostData=$DIR/host/LanternWeir joinerData=$DIR/joiner/LanternWeir out
  out=$("$LW_WORLD_BIN/lw_world_demo" provision "$hostData" "$joinerData" "$DOMAIN" "$ECHO_ADDR")
  local record invite link
  record=$(sed -n 's/^record //p' <<<"$out")
  invite=$(sed -n 's/^invite //p' <<<"$out")
  link=$(sed -n 's/^link //p' <<<"$out")
  bash "$WORLD" record "$DIR/world" "_lanternweir.$DOMAIN" TXT "$record"
  printf '%s\n' "$invite" >"$DIR/invite.txt"
  printf '%s\n' "$link" >"$DIR/link.txt"

  # The two interfaces, each in its party's namespace with the world's
  # settings; a window that ends shows its last screen until closed.
  cat >"$DIR/run.sh" <<EOF
#!/bin/sh
# run.sh WHO: the app in WHO's namespace with WHO's data folder.
exec bash $(printf %q "$WORLD") exec $(printf %q "$DIR/world") "\$1" env XDG_STATE_HOME=$(printf %q "$DIR")/"\$1" \\
  HOME=$(printf %q "$DIR")/"\$1" TERM=xterm-256color $(printf %q "$APP") 2>>$(printf %q "$DIR")/"\$1".log
EOF
  LANG=C.UTF-8 "${TMUX_CMD[@]}" new-session -d -s demo -x 120 -y 36 -n host "sh $DIR/run.sh host"
  "${TMUX_CMD[@]}" set-option -gw remain-on-exit on
  "${TMUX_CMD[@]}" new-window -t demo -n joiner "sh $DIR/run.sh joiner"
  "${TMUX_CMD[@]}" set-buffer -b invite "$invite"

  echo "demo: waiting for the host to register, bring its tunnel up and get its certificate..."
  local until=$((SECONDS + 180))
  until bash "$WORLD" exec "$DIR/world" joiner curl -fsS -o /dev/null --max-time 5 \
    "https://$DOMAIN/lanternweir/health" 2>/dev/null; do
    if [ $SECONDS -ge $until ]; then
      echo "demo: the host did not come up; its log:" >&2
      cat "$DIR/host.log" >&2 2>/dev/null || true
      exit 1
    fi
    sleep 1
  done
  UP_OK=1
  trap - EXIT INT TERM

  cat <<EOF

demo: up. The host serves channel "echo" (1) in front of the echo service at $ECHO_ADDR.
In the tmux session (window "host": the host's interface; window "joiner": the joiner's):

  tmux -L $SOCK attach -t demo

In the joiner's window type:
  2               the Join tab
  j               join by invite
  Ctrl-b ]        pastes the invite (it is also in $DIR/invite.txt)
  Enter           on to the port field
  $PORT Enter     the local port the channel will be reached on

The joiner is a member already, so it is admitted at once. Then, from another shell:

  $WORLD exec $DIR/world joiner sh -c 'echo hello | nc -u -w1 127.0.0.1 $PORT'

The invite as a link: $link
Ctrl-b n switches window; make demo-down (or make demo again) removes everything.
EOF
  if [ -t 0 ] && [ -t 1 ] && [ "${LW_DEMO_ATTACH:-1}" != 0 ]; then
    "${TMUX_CMD[@]}" select-window -t demo:joiner
    exec "${TMUX_CMD[@]}" attach -t demo
  fi
}

case "$cmd" in
up) up ;;
down) down ;;
*) usage ;;
esac
