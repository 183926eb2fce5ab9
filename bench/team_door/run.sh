#!/usr/bin/env bash
# The team's front door under load, beside its upstream called directly, in one run:
#  1. GET /status through the door, as the status page and as JSON;
#  2. POST /v1/chat/completions (a small chat, then a streamed one) with the fast C++
#     upstream (bench_fake_upstream): the upstream direct, through the door, and through
#     nginx proxy_pass (keep-alive upstream) as the cost of one proxy hop;
#  3. the same small chat with the engine stand-in of the end-to-end tests
#     (tests/e2e/team/fake_engine.py, which checks the member key and charges its
#     token in SQLite per call): the stand-in direct, then through the door.
# The door is bench_door_server: the program's door server and proxy with one known
# key and the per-key caps lifted. Builds nothing: BUILD_DIR holds
# bench/team_door/bench_door_server and bench/gateway/bench_fake_upstream.
#   BUILD_DIR=build DURATION=5s NGINX_WORKERS=2 bench/team_door/run.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
[[ $build = /* ]] || build=$root/$build
bin=$build/bench/team_door/bench_door_server
upstream=$build/bench/gateway/bench_fake_upstream
stand_in=$root/tests/e2e/team/fake_engine.py
duration=${DURATION:-5s}
nginx_workers=${NGINX_WORKERS:-2}

source "$root/bench/lib.sh"
[[ -x $upstream ]] || { echo "run.sh: $upstream not built" >&2; exit 1; }

# door <name> <engine addr> <key>: a door in front of the engine; its address in $door.
door() {
  "$bin" --engine "http://$2" --key "$3" >"$tmp/$1.out" 2>&1 &
  pids+=($!)
  door=$(started "$1.out")
}

# script <file> <key> <body>: a wrk script posting the body with the key as bearer.
script() {
  cat >"$1" <<LUA
wrk.method = "POST"
wrk.body = '$3'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $2"
LUA
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "x%.2f", a / b}'; }

chat='{"model":"m","messages":[{"role":"user","content":"hi"}]}'
stream='{"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]}'

"$upstream" >"$tmp/fast.out" 2>&1 &
pids+=($!)
fast=$(started fast.out)
nport=$(free_port)
start_nginx "$nport" "  upstream fast { server $fast; keepalive 64; }
  server {
    listen 127.0.0.1:$nport;
    location / {
      proxy_pass http://fast;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_buffering off;
    }
  }"

# The stand-in engine in a folder of its own, with one enabled member token.
mkdir -p "$tmp/engine"
eport=$(free_port)
(cd "$tmp/engine" && exec env PORT="$eport" BIND_HOST=127.0.0.1 SQLITE_PATH=engine.db python3 "$stand_in" >"$tmp/engine.out" 2>&1) &
pids+=($!)
wait_for_port "$eport"
curl -sf --noproxy '*' -d '{"name":"bench","remain_quota":1000000000000}' "http://127.0.0.1:$eport/__control/add_token" >/dev/null
key=sk-$(python3 -c 'import sqlite3, sys; print(sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True).execute("SELECT key FROM tokens").fetchone()[0])' "$tmp/engine/engine.db")

echo "cores: $(nproc), wrk -t2 -c32 -d$duration, nginx workers: $nginx_workers"
echo "-- the door alone"
door door-fast "$fast" sk-bench
load "http://$door/status" "door GET /status (page)"
cat >"$tmp/status.lua" <<'LUA'
wrk.headers["Accept"] = "application/json"
LUA
load "http://$door/status" "door GET /status (JSON)" "$tmp/status.lua"

echo "-- C++ upstream"
script "$tmp/chat.lua" sk-bench "$chat"
script "$tmp/stream.lua" sk-bench "$stream"
load "http://$fast/v1/chat/completions" "upstream direct, chat" "$tmp/chat.lua"
direct=$last_rps
load "http://$door/v1/chat/completions" "door, chat" "$tmp/chat.lua"
echo "door / direct: $(ratio "$last_rps" "$direct")"
load "http://127.0.0.1:$nport/v1/chat/completions" "nginx proxy_pass, chat" "$tmp/chat.lua"
echo "nginx / direct: $(ratio "$last_rps" "$direct")"
load "http://$fast/v1/chat/completions" "upstream direct, stream" "$tmp/stream.lua"
direct=$last_rps
load "http://$door/v1/chat/completions" "door, stream" "$tmp/stream.lua"
echo "door / direct: $(ratio "$last_rps" "$direct")"
load "http://127.0.0.1:$nport/v1/chat/completions" "nginx proxy_pass, stream" "$tmp/stream.lua"
echo "nginx / direct: $(ratio "$last_rps" "$direct")"

echo "-- the engine stand-in (Python)"
door door-engine "127.0.0.1:$eport" "$key"
script "$tmp/member.lua" "$key" "$chat"
load "http://127.0.0.1:$eport/v1/chat/completions" "stand-in direct, chat" "$tmp/member.lua"
direct=$last_rps
load "http://$door/v1/chat/completions" "door, chat" "$tmp/member.lua"
echo "door / direct: $(ratio "$last_rps" "$direct")"
