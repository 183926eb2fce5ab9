#!/usr/bin/env bash
# The gateway beside a plain reverse proxy, in one run: the fast C++ upstream
# (bench_fake_upstream) direct, nginx proxy_pass in front of it, and the
# gateway (the real program) in front of it, ROUNDS times in turn, with the
# median of the rounds and of their gateway/nginx ratios; then the time to
# the first event of a streamed answer, direct and through the gateway, in
# turns over one kept connection each (ttfb.py); then requests until the
# gateway has served MILLION (1,000,000) today, and its RSS.
# Builds nothing: BUILD_DIR holds kavra-deck and bench/gateway/bench_fake_upstream.
#   BUILD_DIR=build DURATION=5s ROUNDS=5 TTFB_RUNS=2000 MILLION=1000000 NGINX_WORKERS=2 bench/gateway/fast_run.sh
#   WRK_CPUS=0-1 SERVER_CPUS=2-7 pins the load generator and the servers apart.
set -euo pipefail

source "$(dirname "$0")/proxy_lib.sh"
rounds=${ROUNDS:-5}
ttfb_runs=${TTFB_RUNS:-2000}

gateway gw-fast "$fast"
post_script "$tmp/post.lua"
if [[ -n ${SERVER_CPUS:-} ]]; then
  for p in "${pids[@]}" $(pgrep -f "nginx: worker process" || true); do
    taskset -a -cp "$SERVER_CPUS" "$p" >/dev/null 2>&1 || true
  done
fi

us() { awk -v v="$1" 'BEGIN {if (v ~ /ms$/) printf "%.0f", v * 1000; else if (v ~ /us$/) printf "%.0f", v; else if (v ~ /s$/) printf "%.0f", v * 1e6; else print v}'; }

echo "cores: $(nproc), load average: $(cut -d' ' -f1-3 /proc/loadavg), wrk -t2 -c32 -d$duration, nginx workers: $nginx_workers"
echo "non-stream chat request of ${#body} bytes, $rounds rounds"
declare -a d_rps n_rps g_rps d_p50 n_p50 g_p50 ratio added
for ((round = 1; round <= rounds; round++)); do
  echo "-- round $round"
  chat "$fast" "upstream direct (C++)"
  d_rps+=("$last_rps"); d_p50+=("$(us "$last_p50")")
  chat "127.0.0.1:$nport" "nginx proxy_pass"
  n_rps+=("$last_rps"); n_p50+=("$(us "$last_p50")")
  chat "$gw" "gateway"
  g_rps+=("$last_rps"); g_p50+=("$(us "$last_p50")")
  ratio+=("$(awk -v g="${g_rps[-1]}" -v n="${n_rps[-1]}" 'BEGIN {printf "%.3f", g / n}')")
  added+=("$((g_p50[-1] - n_p50[-1]))")
done
echo "-- medians of $rounds rounds"
printf '%-24s %10.0f req/s   p50 %s us\n' "upstream direct" "$(printf '%s\n' "${d_rps[@]}" | median)" "$(printf '%s\n' "${d_p50[@]}" | median)"
printf '%-24s %10.0f req/s   p50 %s us\n' "nginx proxy_pass" "$(printf '%s\n' "${n_rps[@]}" | median)" "$(printf '%s\n' "${n_p50[@]}" | median)"
printf '%-24s %10.0f req/s   p50 %s us\n' "gateway" "$(printf '%s\n' "${g_rps[@]}" | median)" "$(printf '%s\n' "${g_p50[@]}" | median)"
echo "gateway / nginx per round: ${ratio[*]}; median x$(printf '%s\n' "${ratio[@]}" | median)"
echo "gateway p50 minus nginx p50 per round (us): ${added[*]}; median $(printf '%s\n' "${added[@]}" | median)"
rss() { awk '/^VmRSS/ {printf "%.0f MB", $2 / 1024}' "/proc/$gwpid/status"; }
echo "gateway RSS $(rss)"

# The gateway's memory once a busy day has gone through it.
million=${MILLION:-1000000}
while (($(served) < million)); do
  ${WRK_CPUS:+taskset -c "$WRK_CPUS"} wrk -t2 -c32 -d5s -s "$tmp/post.lua" "http://$gw/v1/chat/completions" >/dev/null
done
day=$(ls "$gwdata/metering/"*.json 2>/dev/null | tail -1)
echo "-- after $(served) requests today: gateway RSS $(rss), day file $(du -m "$day" | cut -f1) MB"

echo "-- streamed answer, time to the first event ($ttfb_runs requests each, in 5 turns)"
: >"$tmp/ttfb.direct"
: >"$tmp/ttfb.gateway"
for turn in 1 2 3 4 5; do
  ${WRK_CPUS:+taskset -c "$WRK_CPUS"} python3 "$here/ttfb.py" "$fast" "$token" $((ttfb_runs / 5)) >>"$tmp/ttfb.direct"
  ${WRK_CPUS:+taskset -c "$WRK_CPUS"} python3 "$here/ttfb.py" "$gw" "$token" $((ttfb_runs / 5)) >>"$tmp/ttfb.gateway"
done
pct() { sort -g "$1" | awk -v p="$2" '{v[NR] = $1} END {i = int(NR * p + 0.999); if (i < 1) i = 1; printf "%.0f", v[i]}'; }
for which in direct gateway; do
  printf '%-24s first event p50 %s us   p90 %s us   p99 %s us\n' "stream, $which" \
    "$(pct "$tmp/ttfb.$which" 0.5)" "$(pct "$tmp/ttfb.$which" 0.9)" "$(pct "$tmp/ttfb.$which" 0.99)"
done
echo "added by the gateway at the median: $(($(pct "$tmp/ttfb.gateway" 0.5) - $(pct "$tmp/ttfb.direct" 0.5))) us"
