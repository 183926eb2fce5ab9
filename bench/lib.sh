# Shared by the load scripts: wrk and nginx checks, a private temporary
# folder whose servers are stopped on exit, free ports, and one wrk run.
# Source it after setting $bin (the server under test) and $duration.
[[ -x $bin ]] || { echo "run.sh: $bin not built" >&2; exit 1; }
command -v wrk >/dev/null || { echo "run.sh: wrk not installed" >&2; exit 1; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $nginx ]] || { echo "run.sh: nginx not installed" >&2; exit 1; }

tmp=$(mktemp -d /tmp/bench-load.XXXXXX)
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

# started <log>: the address a server printed as "listening on <addr>" in $tmp/<log>.
started() {
  local addr=""
  for _ in $(seq 1 200); do
    addr=$(sed -n 's/^listening on //p' "$tmp/$1" 2>/dev/null || true)
    [[ -n $addr ]] && break
    sleep 0.05
  done
  [[ -n $addr ]] || { echo "run.sh: $1 did not start:" >&2; cat "$tmp/$1" >&2; exit 1; }
  echo "$addr"
}

# start_nginx <port> <inside of the http block>: nginx ($nginx_workers workers, else
# auto) on 127.0.0.1:<port>, its files under $tmp/nginx, no access log; returns
# once it listens.
start_nginx() {
  mkdir -p "$tmp/nginx"
  cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes ${nginx_workers:-auto};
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
$2
}
CONF
  "$nginx" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' &
  pids+=($!)
  wait_for_port "$1"
}

# load <url> <label> [wrk script]: one wrk run; prints requests/s, the latency
# average, p50 and p99. WRK_CPUS=<list> runs wrk on those cores only.
load() {
  local out rps lat p50 p99
  out=$(${WRK_CPUS:+taskset -c "$WRK_CPUS"} wrk -t2 -c32 -d"$duration" --latency ${3:+-s "$3"} "$1")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  lat=$(awk '$1 == "Latency" {print $2; exit}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
    echo "run.sh: errors during the run on $1:" >&2
    echo "$out" >&2
  fi
  last_rps=$rps  # for callers that compare runs
  last_p50=$p50
  printf '%-34s %12s req/s   latency avg %-9s p50 %-9s p99 %s\n' "$2" "$rps" "$lat" "$p50" "$p99"
}
