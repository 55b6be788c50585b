# Sourced by the HTTP benchmarks after setting `root` (the repository): the
# bench server's path, a temp folder, and the processes to stop on exit
# (`pids`), plus nginx with one worker process answering "Hello, world!" to
# every request, as the peer our server is measured against.
BUILD=${BUILD:-build}
DUR=${DUR:-10}
server="$root/$BUILD/platform/http/lw_http_benchserver"
[ -x "$server" ] || server="$BUILD/platform/http/lw_http_benchserver"
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT

# nginx_hello DIR [LISTEN_FLAGS] [SERVER_LINES]
#   Writes DIR/nginx.conf, starts nginx in the background on a free loopback
#   port with LISTEN_FLAGS after the address (e.g. "ssl http2") and
#   SERVER_LINES in its server block; sets NGINX_PORT and NGINX_PID. The caller
#   stops NGINX_PID.
nginx_hello() {
  local dir=$1 listen=${2:-} extra=${3:-}
  NGINX_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir;
  proxy_temp_path $dir;
  fastcgi_temp_path $dir;
  uwsgi_temp_path $dir;
  scgi_temp_path $dir;
  server {
    listen 127.0.0.1:$NGINX_PORT $listen;
    $extra
    default_type text/plain;
    location / { return 200 "Hello, world!"; }
  }
}
CONF
  nginx -c "$dir/nginx.conf" -p "$dir" &
  NGINX_PID=$!
}
