#!/usr/bin/env bash
# HTTP/1.1 keep-alive requests per second for a 13-byte answer: our server
# against nginx with one worker process, both measured here with wrk -t2 -c32.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib/http.bash"  # $server, $tmp, pids stopped on exit, nginx_hello

rps() { # url -> requests/s
  wrk -t2 -c32 -d"${DUR}s" "$1" | awk '/Requests\/sec/ {print $2}'
}

"$server" 127.0.0.1:0 $((DUR * 3 + 30)) >"$tmp/addr" &
pids+=($!)
for _ in $(seq 50); do [ -s "$tmp/addr" ] && break; sleep 0.1; done
ours_addr=$(head -1 "$tmp/addr")

nginx_hello "$tmp"
pids+=("$NGINX_PID")
port=$NGINX_PORT
for _ in $(seq 50); do curl -s "http://127.0.0.1:$port/" >/dev/null && break; sleep 0.1; done

[ "$(curl -s "http://$ours_addr/")" = "Hello, world!" ] || { echo "our server does not answer" >&2; exit 1; }
[ "$(curl -s "http://127.0.0.1:$port/")" = "Hello, world!" ] || { echo "nginx does not answer" >&2; exit 1; }

ours=$(rps "http://$ours_addr/")
theirs=$(rps "http://127.0.0.1:$port/")
echo "bench: http.h1_keepalive_13b ${ours} req/s"
echo "bench: http.h1_keepalive_13b_nginx_1worker ${theirs} req/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "bench: http.h1_keepalive_ratio_nginx %.2f x\n", a / b }'
