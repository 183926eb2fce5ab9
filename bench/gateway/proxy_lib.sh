# Shared by the gateway proxy scripts (source it from bench/gateway/<script>.sh
# after `set -euo pipefail`): the fast C++ and the Node upstreams, the bare Node
# pass-through and nginx in front of them, started in a private temporary
# folder; gateway <name> <upstream> starts the real program in front of one;
# post_script, served and chat drive it. MALLOC_ARENA_MAX, when set, reaches
# the program, to compare arena counts.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
here=$root/bench/gateway
build=${BUILD_DIR:-$root/build}
[[ $build = /* ]] || build=$root/$build
bin=$build/bench/gateway/bench_fake_upstream
program=${PROGRAM:-$build/kavra-deck}  # PROGRAM=<another build>/kavra-deck compares builds
duration=${DURATION:-5s}
day_requests=${DAY_REQUESTS:-100000}
rounds=${ROUNDS:-3}
nginx_workers=${NGINX_WORKERS:-2}

source "$root/bench/lib.sh"
[[ -x $program ]] || { echo "proxy_run.sh: $program not built" >&2; exit 1; }
command -v node >/dev/null || { echo "proxy_run.sh: node not installed" >&2; exit 1; }

"$bin" >"$tmp/fast.out" 2>&1 &
pids+=($!)
fast=$(started fast.out)
node "$here/upstream.js" >"$tmp/node.out" 2>&1 &
pids+=($!)
nodeup=$(started node.out)
node "$here/passthrough.js" "${nodeup##*:}" >"$tmp/pass.out" 2>&1 &
pids+=($!)
pass=$(started pass.out)

nport=$(free_port)
start_nginx "$nport" "  upstream fake { server $fast; keepalive 64; }
  server {
    listen 127.0.0.1:$nport;
    client_max_body_size 64m;
    location / {
      proxy_pass http://fake;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
    }
  }"

# gateway <name> <upstream addr>: the program in its own clean folders with
# its gateway on a free port ($gw), the upstream as its endpoint, a connected
# app ($token) and its pid ($gwpid).
gateway() {
  local home=$tmp/$1 port
  port=$(free_port)
  local data=$home/roam/kavra-deck
  mkdir -p "$data/configs"
  printf '{"port":%d,"upstreamUrl":"","userToken":"","autoStart":true,"maxConcurrent":256}' "$port" >"$data/gateway.json"
  printf '{"apiEndpoint":"http://%s/v1","apiKey":"sk-bench"}' "$2" >"$data/configs/proxy.json"
  mkdir -p -m 700 "$home/run"
  env -i PATH="$PATH" HOME="$home" APPDATA="$home/roam" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    ${MALLOC_ARENA_MAX:+MALLOC_ARENA_MAX=$MALLOC_ARENA_MAX} XDG_RUNTIME_DIR="$home/run" KAVRA_SHELL=web KAVRA_SHELL_PORT=0 KAVRA_SHELL_TOKEN=tok KAVRA_GATEWAY_URL=http://127.0.0.1:1/v1 \
    KAVRA_HUB_URL=http://127.0.0.1:1 "$program" >"$tmp/$1.out" 2>"$tmp/$1.err" &
  gwpid=$!
  pids+=($gwpid)
  local shell=""
  for _ in $(seq 1 400); do
    shell=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$tmp/$1.out" 2>/dev/null | head -1 || true)
    [[ -n $shell ]] && curl -s -o /dev/null "http://127.0.0.1:$port/health" && break
    sleep 0.05
  done
  gw=127.0.0.1:$port
  token=$(curl -s -H "Authorization: Bearer tok" -d '{"method":"RegisterApp","args":["bench","",""]}' "$shell/rpc" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["result"]["token"])')
  gwdata=$data
}

body='{"model":"m","messages":[{"role":"user","content":"hi"}]}'
post_script() {  # post_script <file> [<body>]
  cat >"$1" <<LUA
wrk.method = "POST"
wrk.body = '${2:-$body}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $token"
LUA
}
served() { curl -s "http://$gw/deck/v1/status" | python3 -c 'import json,sys; print(json.load(sys.stdin)["totalRequests"])'; }

chat() { load "http://$1/v1/chat/completions" "$2" "$tmp/post.lua"; }  # chat <addr> <label>

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
