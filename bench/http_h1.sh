#!/usr/bin/env bash
# HTTP/1.1 keep-alive requests per second for a 13-byte answer: our server
# against nginx with one worker process, both measured here with wrk -t2 -c32.
set -euo pipefail
BUILD=${BUILD:-build}
DUR=${DUR:-10}
root=$(cd "$(dirname "$0")/.." && pwd)
server="$root/$BUILD/platform/http/lw_http_benchserver"
[ -x "$server" ] || server="$BUILD/platform/http/lw_http_benchserver"
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT

rps() { # url -> requests/s
  wrk -t2 -c32 -d"${DUR}s" "$1" | awk '/Requests\/sec/ {print $2}'
}

"$server" 127.0.0.1:0 $((DUR * 3 + 30)) >"$tmp/addr" &
pids+=($!)
for _ in $(seq 50); do [ -s "$tmp/addr" ] && break; sleep 0.1; done
ours_addr=$(head -1 "$tmp/addr")

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$tmp/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp;
  proxy_temp_path $tmp;
  fastcgi_temp_path $tmp;
  uwsgi_temp_path $tmp;
  scgi_temp_path $tmp;
  server {
    listen 127.0.0.1:$port;
    default_type text/plain;
    location / { return 200 "Hello, world!"; }
  }
}
CONF
nginx -c "$tmp/nginx.conf" -p "$tmp" &
pids+=($!)
for _ in $(seq 50); do curl -s "http://127.0.0.1:$port/" >/dev/null && break; sleep 0.1; done

[ "$(curl -s "http://$ours_addr/")" = "Hello, world!" ] || { echo "our server does not answer" >&2; exit 1; }
[ "$(curl -s "http://127.0.0.1:$port/")" = "Hello, world!" ] || { echo "nginx does not answer" >&2; exit 1; }

ours=$(rps "http://$ours_addr/")
theirs=$(rps "http://127.0.0.1:$port/")
echo "bench: http.h1_keepalive_13b ${ours} req/s"
echo "bench: http.h1_keepalive_13b_nginx_1worker ${theirs} req/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "bench: http.h1_keepalive_ratio_nginx %.2f x\n", a / b }'
