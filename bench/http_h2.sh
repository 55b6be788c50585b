#!/usr/bin/env bash
# HTTP/2 against HTTP/1.1 on the same TLS port of our server, and against nginx
# with http2 and one worker, for a 13-byte answer:
#  - requests/s with many at once: h2load -c100 -m10 (h2) against wrk -c100 (h1);
#  - the time of one request with one in flight on one connection (h2load for
#    both protocols, so the client's own cost is the same);
#  - ours against nginx under the same h2load load.
# Every measurement runs for DUR seconds; everything started is stopped on exit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib/http.bash"  # $server, $tmp, pids stopped on exit, nginx_hello

# h2load's requests/s. When the time is up h2load drops the requests still in
# flight and counts them as failed, so only more failures than that (c x m)
# mean something went wrong. Args: in-flight bound, then h2load options.
h2rps() {
  local inflight=$1 out failed
  shift
  out=$(h2load -D "$DUR" --warm-up-time=1 "$@" 2>&1)
  failed=$(awk '/^requests:/ {print $10}' <<<"$out")
  if [ -z "$failed" ] || [ "$failed" -gt "$inflight" ]; then
    echo "h2load $*: requests failed" >&2
    grep -v 'Process Request Failure' <<<"$out" >&2
    exit 1
  fi
  awk '/^finished in/ {print $4}' <<<"$out"
}
wrkrps() { # url
  wrk -t2 -c100 -d"${DUR}s" "$1" | awk '/Requests\/sec/ {print $2}'
}

"$server" 127.0.0.1:0 $((DUR * 8 + 60)) tls >"$tmp/addr" &
pids+=($!)
for _ in $(seq 50); do [ -s "$tmp/addr" ] && break; sleep 0.1; done
ours="https://$(head -1 "$tmp/addr")/"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
# nginx ends a connection after 1000 requests by default; h2load would then
# spend the run reconnecting, so it keeps its connections like ours does.
nginx_hello "$tmp" "ssl http2" \
  "ssl_certificate $tmp/cert.pem; ssl_certificate_key $tmp/key.pem; keepalive_requests 100000000;"
pids+=("$NGINX_PID")
port=$NGINX_PORT
theirs="https://127.0.0.1:$port/"
for _ in $(seq 50); do curl -sk "$theirs" >/dev/null && break; sleep 0.1; done

for u in "$ours" "$theirs"; do
  [ "$(curl -sk --http2 "$u")" = "Hello, world!" ] || { echo "$u does not answer over h2" >&2; exit 1; }
done
[ "$(curl -sk --http1.1 "$ours")" = "Hello, world!" ] || { echo "$ours does not answer over HTTP/1.1" >&2; exit 1; }

h1=$(wrkrps "$ours")
h2=$(h2rps 1000 -t2 -c100 -m10 "$ours")
h1one=$(h2rps 1 --h1 -c1 -m1 "$ours")
h2one=$(h2rps 1 -c1 -m1 "$ours")
nginx=$(h2rps 1000 -t2 -c100 -m10 "$theirs")

echo "bench: http.h1_tls_req_per_s ${h1} req/s"
echo "bench: http.h2_req_per_s ${h2} req/s"
awk -v a="$h2" -v b="$h1" 'BEGIN { printf "bench: http.h2_req_per_s_ratio_h1 %.2f x\n", a / b }'
awk -v r="$h1one" 'BEGIN { printf "bench: http.h1_single_stream_ms %.3f ms\n", 1000 / r }'
awk -v r="$h2one" 'BEGIN { printf "bench: http.h2_single_stream_ms %.3f ms\n", 1000 / r }'
awk -v a="$h1one" -v b="$h2one" 'BEGIN { printf "bench: http.h2_single_stream_ratio_h1 %.2f x\n", a / b }'
echo "bench: http.h2_nginx_1worker_req_per_s ${nginx} req/s"
awk -v a="$h2" -v b="$nginx" 'BEGIN { printf "bench: http.h2_ratio_nginx %.2f x\n", a / b }'
