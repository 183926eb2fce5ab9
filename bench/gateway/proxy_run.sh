#!/usr/bin/env bash
# The gateway as a proxy, beside what a proxy could cost, in one run:
#  1. small non-stream chat with a Node upstream: the upstream direct and the
#     gateway (the real program) in turns, ROUNDS times, then a bare Node
#     pass-through (passthrough.js);
#  2. the same with the fast C++ upstream (bench_fake_upstream): direct,
#     nginx proxy_pass, the gateway;
#  3. 100,000 requests into the same day, then the gateway again, with its
#     RSS and the day file's size;
#  4. the Anthropic road (/v1/messages, turned into chat for the same upstream,
#     whose answers each have an id the activity meter keeps): the gateway,
#     then ROAD_REQUESTS (3 x DAY_REQUESTS) more requests on it, then again,
#     with its RSS;
#  5. 64 concurrent 1 MiB chat requests: statuses, wall time, the gateway's
#     peak RSS over that batch.
# Builds nothing: BUILD_DIR holds kavra-deck and bench/gateway/bench_fake_upstream.
#   BUILD_DIR=build DURATION=5s DAY_REQUESTS=100000 ROAD_REQUESTS=300000 ROUNDS=3 bench/gateway/proxy_run.sh
set -euo pipefail

source "$(dirname "$0")/proxy_lib.sh"

rss() { awk '/^VmRSS/ {printf "%.0f MB", $2 / 1024}' "/proc/$1/status"; }
peak() { awk '/^VmHWM/ {printf "%.0f MB", $2 / 1024}' "/proc/$1/status"; }

echo "cores: $(nproc), wrk -t2 -c32 -d$duration, non-stream chat request of ${#body} bytes"
echo "-- Node upstream"
gateway gw-node "$nodeup"
post_script "$tmp/post.lua"
# A single Node process's rate swings by a third from one run to the next, so
# the upstream direct and the gateway take turns, and the ratio is the median
# of the rounds' ratios.
ratios=()
for ((round = 1; round <= rounds; round++)); do
  chat "$nodeup" "upstream direct (Node)"
  direct=$last_rps
  chat "$gw" "gateway"
  ratios+=("$(awk -v g="$last_rps" -v d="$direct" 'BEGIN {printf "%.3f", g / d}')")
done
echo "gateway / direct per round: ${ratios[*]}; median x$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')"
chat "$pass" "bare Node pass-through"
kill "$gwpid" && wait "$gwpid" 2>/dev/null || true

echo "-- C++ upstream"
gateway gw-fast "$fast"
post_script "$tmp/post.lua"
chat "$fast" "upstream direct (C++)"
chat "127.0.0.1:$nport" "nginx proxy_pass"
chat "$gw" "gateway, fresh data folder"
echo "gateway RSS $(rss "$gwpid")"

echo "-- after $day_requests requests in the day"
while (($(served) < day_requests)); do
  wrk -t2 -c32 -d2s -s "$tmp/post.lua" "http://$gw/v1/chat/completions" >/dev/null
done
chat "$gw" "gateway"
day=$(ls "$gwdata/metering/"*.json 2>/dev/null | tail -1)
echo "gateway RSS $(rss "$gwpid"), day file $(du -m "$day" | cut -f1) MB"

echo "-- the Anthropic road: /v1/messages to the C++ upstream"
post_script "$tmp/messages.lua" '{"model":"m","max_tokens":16,"messages":[{"role":"user","content":"hi"}]}'
load "http://$gw/v1/messages" "gateway, /v1/messages" "$tmp/messages.lua"
echo "gateway RSS $(rss "$gwpid")"
road_requests=${ROAD_REQUESTS:-$((3 * day_requests))}
until=$(($(served) + road_requests))
while (($(served) < until)); do
  wrk -t2 -c32 -d2s -s "$tmp/messages.lua" "http://$gw/v1/messages" >/dev/null
done
load "http://$gw/v1/messages" "gateway, $road_requests requests later" "$tmp/messages.lua"
echo "gateway RSS $(rss "$gwpid") after $(served) requests in all"

echo "-- 64 concurrent 1 MiB chat requests"
echo 5 >"/proc/$gwpid/clear_refs"  # the peak RSS counts from here
node "$here/big_bodies.js" "http://$gw/v1/chat/completions" "$token" 64 1
echo "gateway peak RSS over the batch $(peak "$gwpid")"
