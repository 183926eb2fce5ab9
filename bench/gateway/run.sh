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
start_nginx "$nport" "  server {
    listen 127.0.0.1:$nport;
    root $tmp/nginx/www;
    location = /health { default_type application/json; }
  }"

echo "cores: $(nproc), wrk -t2 -c32 -d$duration, nginx workers: $nginx_workers"
load "http://$addr/health" "gateway GET /health"
load "http://127.0.0.1:$nport/health" "nginx static GET /health"
