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

[[ -x $bin ]] || { echo "run.sh: $bin not built" >&2; exit 1; }
command -v wrk >/dev/null || { echo "run.sh: wrk not installed" >&2; exit 1; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $nginx ]] || { echo "run.sh: nginx not installed" >&2; exit 1; }

tmp=$(mktemp -d /tmp/bench-http.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "run.sh: nothing listens on port $1" >&2
  return 1
}

# wrk's "Requests/sec" and the latency average of one run.
load() {
  local out
  out=$(wrk -t2 -c32 -d"$duration" --latency "$1")
  local rps p50 p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
    echo "run.sh: errors during the run on $1:" >&2
    echo "$out" >&2
  fi
  printf '%-34s %12s req/s   p50 %-9s p99 %s\n' "$2" "$rps" "$p50" "$p99"
}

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
