#!/usr/bin/env bash
# The gateway's added cost of the activity meter's request hook and the
# context-overhead observer: wrk -t2 -c32 on non-stream chat requests of
# 44 B, 50 KB and 5 MB through bench_chat_road without and with both hooks,
# in one run. Builds nothing: point BUILD_DIR at a build folder holding
# bench/gateway/bench_chat_road.
#   BUILD_DIR=build DURATION=5s bench/gateway/hooks_run.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
[[ $build = /* ]] || build=$root/$build
bin=$build/bench/gateway/bench_chat_road
duration=${DURATION:-5s}
source "$root/bench/lib.sh"

# A 44-byte request, and requests padded to 50 KB and 5 MB that carry eight
# tool definitions of one MCP server, so the observer has something to measure.
python3 - "$tmp" <<'PY'
import json, sys
d = sys.argv[1]
open(f"{d}/44b.json", "w").write('{"model":"m","messages":[{"role":"user"}]}  ')
def padded(size):
    tools = [{"type": "function", "function": {"name": f"mcp__srv__t{i}", "parameters": {"type": "object"}}}
             for i in range(8)]
    body = {"model": "m", "messages": [{"role": "system", "content": "s"}, {"role": "user", "content": ""}],
            "tools": tools}
    body["messages"][1]["content"] = "x" * max(0, size - len(json.dumps(body)))
    return json.dumps(body)
open(f"{d}/50kb.json", "w").write(padded(50 * 1024))
open(f"{d}/5mb.json", "w").write(padded(5 * 1024 * 1024))
PY

echo "cores: $(nproc), wrk -t2 -c32 -d$duration, non-stream chat requests"
for mode in off on; do
  "$bin" $([[ $mode == on ]] && echo hooks) >"$tmp/server-$mode.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 1 200); do
    grep -q '^token ' "$tmp/server-$mode.out" && break
    sleep 0.05
  done
  gateway=$(sed -n 's/^gateway //p' "$tmp/server-$mode.out")
  token=$(sed -n 's/^token //p' "$tmp/server-$mode.out")
  [[ -n $token ]] || { echo "hooks_run.sh: bench_chat_road did not start" >&2; exit 1; }
  for size in 44b 50kb 5mb; do
    cat >"$tmp/post-$size.lua" <<LUA
local f = io.open("$tmp/$size.json", "rb")
wrk.body = f:read("*a")
f:close()
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $token"
wrk.headers["User-Agent"] = "claude-cli/2.0"
LUA
    # A 5 MB body takes longer than wrk's default 2 s timeout under 32 connections.
    out=$(wrk -t2 -c32 -d"$duration" --timeout 30s --latency -s "$tmp/post-$size.lua" "http://$gateway/v1/chat/completions")
    grep -q "Non-2xx\|Socket errors" <<<"$out" && echo "$out" >&2
    printf '%-16s %10s req/s   p50 %-9s p99 %s\n' "$size, hooks $mode" "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
      "$(awk '$1 == "50%" {print $2}' <<<"$out")" "$(awk '$1 == "99%" {print $2}' <<<"$out")"
  done
  # A request cut off by wrk at the end may keep the gateway's stop waiting; the
  # figures are in, so the server is not waited for long.
  kill "$pid"
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$pid" 2>/dev/null || true
done
