#!/usr/bin/env bash
# Start-up of the program in web-shell mode, from process start to "GUI
# ready", over fresh data folders: the median of RUNS starts, with the median
# of each start-up phase. Reads the start-up trace the program writes.
#   BUILD_DIR=build RUNS=10 bench/startup/run.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
[[ $build = /* ]] || build=$root/$build
bin=$build/kavra-deck
runs=${RUNS:-10}
[[ -x $bin ]] || { echo "run.sh: $bin not built" >&2; exit 1; }

tmp=$(mktemp -d /tmp/bench-startup.XXXXXX)
pid=""
cleanup() {
  [[ -n $pid ]] && kill -TERM "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

for i in $(seq "$runs"); do
  home=$tmp/run$i
  mkdir -p "$home"
  mkdir -p -m 700 "$home/run"
  env -i PATH="$PATH" HOME="$home" APPDATA="$home/roam" XDG_CONFIG_HOME="$home/config" \
    XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" KAVRA_SHELL=web KAVRA_SHELL_PORT=0 KAVRA_SHELL_TOKEN=bench \
    "$bin" >"$home/out" 2>"$home/err" &
  pid=$!
  trace=$home/roam/kavra-deck/diagnostics/startup-traces.json
  for _ in $(seq 400); do [[ -s $trace ]] && break; sleep 0.025; done
  [[ -s $trace ]] || { echo "run $i: no start-up trace" >&2; cat "$home/err" >&2; exit 1; }
  kill -TERM "$pid"
  wait "$pid" || true
  pid=""
  cp "$trace" "$tmp/trace$i.json"
done

python3 - "$tmp" "$runs" <<'PY'
import json, statistics, sys, collections
tmp, runs = sys.argv[1], int(sys.argv[2])
ready, phases = [], collections.OrderedDict()
for i in range(1, runs + 1):
    t = json.load(open(f"{tmp}/trace{i}.json"))[-1]
    ready.append(t["guiReadyMs"])
    for p in t["phases"]:
        phases.setdefault(p["name"], []).append(p["durationMs"])
print(f"start to GUI ready, median of {runs}: {statistics.median(ready)} ms (min {min(ready)}, max {max(ready)})")
for name, ms in phases.items():
    print(f"  {name:<22} median {statistics.median(ms)} ms")
PY
