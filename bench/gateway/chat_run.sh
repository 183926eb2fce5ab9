#!/usr/bin/env bash
# The chat road's added cost: wrk -t2 -c32 on a small non-stream chat request
# straight to the fake upstream and through the gateway, in the same run;
# then the time to the first streamed byte of a short stream, both ways.
# Builds nothing: point BUILD_DIR at a build folder holding
# bench/gateway/bench_chat_road.
#   BUILD_DIR=build DURATION=5s TTFB_RUNS=200 bench/gateway/chat_run.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
[[ $build = /* ]] || build=$root/$build
bin=$build/bench/gateway/bench_chat_road
duration=${DURATION:-5s}
runs=${TTFB_RUNS:-200}

[[ -x $bin ]] || { echo "chat_run.sh: $bin not built" >&2; exit 1; }
command -v wrk >/dev/null || { echo "chat_run.sh: wrk not installed" >&2; exit 1; }
tmp=$(mktemp -d /tmp/bench-chat.XXXXXX)
pid=""
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

"$bin" >"$tmp/server.out" 2>&1 &
pid=$!
for _ in $(seq 1 200); do
  grep -q '^token ' "$tmp/server.out" && break
  sleep 0.05
done
upstream=$(sed -n 's/^upstream //p' "$tmp/server.out")
gateway=$(sed -n 's/^gateway //p' "$tmp/server.out")
token=$(sed -n 's/^token //p' "$tmp/server.out")
[[ -n $token ]] || { echo "chat_run.sh: bench_chat_road did not start:" >&2; cat "$tmp/server.out" >&2; exit 1; }

body='{"model":"m","messages":[{"role":"user","content":"hi"}]}'
cat >"$tmp/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $token"
LUA

load() {  # load <url> <label>
  local out rps p50 p99
  out=$(wrk -t2 -c32 -d"$duration" --latency -s "$tmp/post.lua" "$1")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
    echo "chat_run.sh: errors during the run on $1:" >&2
    echo "$out" >&2
  fi
  printf '%-28s %12s req/s   p50 %-9s p99 %s\n' "$2" "$rps" "$p50" "$p99"
}

ttfb() {  # ttfb <url> <label>: median and p99 of curl's time to the first byte
  local sbody='{"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]}'
  for _ in $(seq "$runs"); do
    curl -s -N -o /dev/null -w '%{time_starttransfer}\n' -H 'Content-Type: application/json' \
      -H "Authorization: Bearer $token" -d "$sbody" "$1"
  done | sort -n | awk -v label="$2" '{v[NR] = $1} END {
    printf "%-28s first byte median %.0f µs   p99 %.0f µs   (%d runs)\n", label, v[int((NR + 1) / 2)] * 1e6,
      v[int(NR * 0.99 + 0.999)] * 1e6, NR}'
}

echo "cores: $(nproc), wrk -t2 -c32 -d$duration, non-stream chat request of ${#body} bytes"
load "http://$upstream/v1/chat/completions" "upstream direct"
load "http://$gateway/v1/chat/completions" "through the gateway"
ttfb "http://$upstream/v1/chat/completions" "stream, upstream direct"
ttfb "http://$gateway/v1/chat/completions" "stream, through the gateway"
