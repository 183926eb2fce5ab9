#!/usr/bin/env bash
# Loopback load on bench_http_server (GET /json, GET /stream) and on nginx
# answering the same 44-byte JSON, with wrk. Builds nothing: point BUILD_DIR
# at a build folder holding bench/http/bench_http_server.
#   BUILD_DIR=build-http DURATION=5s bench/http/run.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
[[ $build = /* ]] || build=$root/$build
bin=$build/bench/http/bench_http_server
duration=${DURATION:-5s}
nginx_workers=${NGINX_WORKERS:-auto}
json='{"status":"ok","message":"hello from bench"}'

source "$root/bench/lib.sh"

"$bin" --port 0 >"$tmp/server.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do
  grep -q '^listening on ' "$tmp/server.out" && break
  sleep 0.05
done
addr=$(sed -n 's/^listening on //p' "$tmp/server.out")
[[ -n $addr ]] || { echo "run.sh: bench_http_server did not start:" >&2; cat "$tmp/server.out" >&2; exit 1; }

nport=$(free_port)
start_nginx "$nport" "  server {
    listen 127.0.0.1:$nport;
    location = /json {
      default_type application/json;
      return 200 '$json';
    }
  }"

echo "cores: $(nproc), wrk -t2 -c32 -d$duration, nginx workers: $nginx_workers"
load "http://$addr/json" "bench_http_server GET /json"
load "http://$addr/stream" "bench_http_server GET /stream"
load "http://127.0.0.1:$nport/json" "nginx GET /json"
