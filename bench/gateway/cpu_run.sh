#!/usr/bin/env bash
# Gateway builds beside nginx proxy_pass in front of the fast C++ upstream,
# in short interleaved samples (nginx, then each build, N times), so a noisy
# machine's slow spells fall on all of them alike: per sample the req/s and
# the CPU time of the server's process per request (all its threads, user
# and system; for nginx its workers), then the medians and the median of
# each sample's gateway/nginx ratio. The servers are pinned apart from wrk.
# Builds nothing. PROGRAMS lists the executables to compare, each named after
# its folder (default: BUILD_DIR's).
#   PROGRAMS="/tmp/before/kavra-deck build/kavra-deck" N=12 SAMPLE=2s WRK_CPUS=4-5 SERVER_CPUS=6-13 bench/gateway/cpu_run.sh
set -euo pipefail

source "$(dirname "$0")/proxy_lib.sh"
wrk_cpus=${WRK_CPUS:-4-5}
server_cpus=${SERVER_CPUS:-6-13}
declare -a gws toks names gpids
for p in ${PROGRAMS:-$program}; do
  [[ $p = /* ]] || p=$root/$p
  program=$p
  name=$(basename "$(dirname "$p")")
  gateway "gw-$name" "$fast"
  gws+=("$gw"); toks+=("$token"); gpids+=("$gwpid"); names+=("$name")
done
for p in "${pids[@]}" $(pgrep -f "nginx: worker process" || true); do
  taskset -a -cp "$server_cpus" "$p" >/dev/null 2>&1 || true
done
nginx_pids=$(pgrep -f "nginx: worker process" | tr '\n' ' ')

ticks() {  # CPU ticks of all threads of the given processes
  local t=0 s
  for p in "$@"; do
    for s in /proc/"$p"/task/*/stat; do t=$((t + $(awk '{print $14 + $15}' "$s" 2>/dev/null || echo 0))); done
  done
  echo "$t"
}
sample() {  # sample <url> <token> <pid>...: "<req/s>:<CPU us per request>"
  local url=$1 a b out
  token=$2
  shift 2
  post_script "$tmp/post.lua"
  a=$(ticks "$@")
  out=$(taskset -c "$wrk_cpus" wrk -t2 -c32 -d"${SAMPLE:-2s}" -s "$tmp/post.lua" "$url" |
    awk '/^Requests\/sec/ {r = $2} /requests in/ {n = $1} END {print r, n}')
  b=$(ticks "$@")
  awk -v r="${out% *}" -v n="${out#* }" -v t=$((b - a)) -v hz="$(getconf CLK_TCK)" \
    'BEGIN {printf "%.0f:%.1f", r, t * 1e6 / hz / n}'
}

echo "cores: $(nproc), load average: $(cut -d' ' -f1-3 /proc/loadavg), wrk -t2 -c32 on $wrk_cpus, servers on $server_cpus, nginx workers: $nginx_workers"
declare -A got ratios
for ((c = 1; c <= ${N:-12}; c++)); do
  n=$(sample "http://127.0.0.1:$nport/v1/chat/completions" x $nginx_pids)
  got[nginx]+="$n "
  for ((k = 0; k < ${#gws[@]}; k++)); do
    g=$(sample "http://${gws[$k]}/v1/chat/completions" "${toks[$k]}" "${gpids[$k]}")
    got[${names[$k]}]+="$g "
    ratios[${names[$k]}]+="$(awk -v g="${g%:*}" -v n="${n%:*}" 'BEGIN {printf "%.3f", g / n}') "
  done
done
for name in nginx "${names[@]}"; do
  rps=$(tr ' ' '\n' <<<"${got[$name]}" | sed '/^$/d' | cut -d: -f1 | median)
  cpu=$(tr ' ' '\n' <<<"${got[$name]}" | sed '/^$/d' | cut -d: -f2 | median)
  line=$(printf '%-16s %8.0f req/s  %6.1f us CPU/request' "$name" "$rps" "$cpu")
  if [[ $name != nginx ]]; then
    line+=$(printf '   x%s of nginx (median of the samples)' "$(tr ' ' '\n' <<<"${ratios[$name]}" | sed '/^$/d' | median)")
  fi
  echo "$line"
done
