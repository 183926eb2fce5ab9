#!/usr/bin/env bash
# Loopback load on the gateway's GET /health and on nginx serving a static
# file of the same answer, with wrk in the same run. Builds nothing: point
# BUILD_DIR at a build folder holding bench/gateway/bench_gateway_server.
#   BUILD_DIR=build DURATION=5s bench/gateway/run.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
[[ $build = /* ]] || build=$root/$build
bin=$build/bench/gateway/bench_gateway_server
duration=${DURATION:-5s}
nginx_workers=${NGINX_WORKERS:-auto}

source "$root/bench/lib.sh"

"$bin" >"$tmp/server.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do
  grep -q '^listening on ' "$tmp/server.out" && break
  sleep 0.05
done
addr=$(sed -n 's/^listening on //p' "$tmp/server.out")
[[ -n $addr ]] || { echo "run.sh: bench_gateway_server did not start:" >&2; cat "$tmp/server.out" >&2; exit 1; }

nport=$(free_port)
mkdir -p "$tmp/nginx/www"
printf '{"running":true,"status":"ok","uptime":0}\n' >"$tmp/nginx/www/health"
# nginx workers may run as another user: the file must be readable to them.
chmod 755 "$tmp" "$tmp/nginx" "$tmp/nginx/www" && chmod 644 "$tmp/nginx/www/health"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes $nginx_workers;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nport;
    root $tmp/nginx/www;
    location = /health { default_type application/json; }
  }
}
CONF
"$nginx" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_for_port "$nport"

echo "cores: $(nproc), wrk -t2 -c32 -d$duration, nginx workers: $nginx_workers"
load "http://$addr/health" "gateway GET /health"
load "http://127.0.0.1:$nport/health" "nginx static GET /health"
