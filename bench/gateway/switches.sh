#!/usr/bin/env bash
# What one proxied request costs the gateway: for one connection and for 32,
# the upstream (the fast C++ fake) called directly and through the gateway,
# with the gateway's CPU time and its threads' context switches over the run
# (the counts per request are what to compare between builds).
#   BUILD_DIR=build DURATION=3s CONNS="1 32" bench/gateway/switches.sh
set -euo pipefail

source "$(dirname "$0")/proxy_lib.sh"

gateway gw-fast "$fast"
post_script "$tmp/post.lua"
cpu() { awk '{print $14+$15}' "/proc/$gwpid/stat"; }
csw() { cat /proc/"$gwpid"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {n+=$2} END {print n}'; }
hz=$(getconf CLK_TCK)
for c in ${CONNS:-1 32}; do
  for target in "$fast" "$gw"; do
    label=direct; [[ $target == "$gw" ]] && label=gateway
    before=$(cpu); n0=$(served); s0=$(csw)
    out=$(wrk -t1 -c"$c" -d"$duration" --latency -s "$tmp/post.lua" "http://$target/v1/chat/completions")
    after=$(cpu); n1=$(served); s1=$(csw)
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out"); p50=$(awk '/ 50%/ {print $2}' <<<"$out")
    n=$((n1 - n0))
    if ((n > 0)); then
      extra=$(awk -v t=$((after - before)) -v s=$((s1 - s0)) -v n=$n -v hz="$hz" \
        'BEGIN {printf "gateway CPU %.0f us/request, %.2f switches/request", t * 1e6 / hz / n, s / n}')
    else
      extra=""
    fi
    printf '%-8s c=%-3s %10s req/s  p50 %-9s %s\n' "$label" "$c" "$rps" "$p50" "$extra"
  done
done
