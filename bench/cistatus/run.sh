#!/usr/bin/env bash
# A forced CIStatusOverview over many project repositories with a slow gh:
# the program in web-shell mode on a fresh home, REPOS folders whose origin
# names github.com (never contacted) and a stub gh first on PATH that sleeps
# GH_SLEEP seconds before every answer. Prints, per run, the wall time of the
# call and how many repositories got their newest run, timed out, or failed.
#   BUILD_DIR=build REPOS=40 GH_SLEEP=1 RUNS=3 bench/cistatus/run.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
[[ $build = /* ]] || build=$root/$build
bin=$build/kavra-deck
repos=${REPOS:-40}
sleep_s=${GH_SLEEP:-1}
runs=${RUNS:-3}
[[ -x $bin ]] || { echo "run.sh: $bin not built" >&2; exit 1; }

tmp=$(mktemp -d /tmp/bench-cistatus.XXXXXX)
pid=""
cleanup() {
  [[ -n $pid ]] && kill -TERM "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

stub=$tmp/stub
mkdir -p "$stub"
cat >"$stub/gh" <<SH
#!/bin/sh
sleep $sleep_s
[ "\$1" = auth ] && exit 0
echo '[{"databaseId":1,"name":"CI","status":"completed","conclusion":"success","url":"https://github.com/o/r/actions/runs/1","createdAt":"2026-01-01T00:00:00Z","headBranch":"main"}]'
SH
chmod +x "$stub/gh"

folders=()
for i in $(seq "$repos"); do
  d=$tmp/src/r$i
  mkdir -p "$d"
  git -C "$d" init -q
  git -C "$d" remote add origin "https://github.com/o/r$i.git"
  folders+=("\"$d\"")
done
list=$(IFS=,; echo "[${folders[*]}]")

for r in $(seq "$runs"); do
  home=$tmp/run$r
  mkdir -p "$home/roam/kavra-deck"
  mkdir -p -m 700 "$home/run"
  echo '{"enabled":true}' >"$home/roam/kavra-deck/cistatus.json"
  env -i PATH="$stub:$PATH" HOME="$home" APPDATA="$home/roam" XDG_CONFIG_HOME="$home/config" \
    XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" KAVRA_SHELL=web KAVRA_SHELL_PORT=0 KAVRA_SHELL_TOKEN=bench \
    "$bin" >"$home/out" 2>"$home/err" &
  pid=$!
  url=""
  for _ in $(seq 400); do
    url=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$home/out" 2>/dev/null | head -1) && [[ -n $url ]] && break
    sleep 0.025
  done
  [[ -n $url ]] || { echo "run $r: program did not start" >&2; cat "$home/err" >&2; exit 1; }
  start=$(date +%s.%N)
  curl -s --max-time 120 -H "Authorization: Bearer bench" \
    -d "{\"method\":\"CIStatusOverview\",\"args\":[$list,true]}" "$url/rpc" >"$home/overview.json"
  end=$(date +%s.%N)
  python3 - "$home/overview.json" "$start" "$end" "$r" <<'PY'
import json, sys
o = json.load(open(sys.argv[1]))["result"]
repos = o["repos"]
seen = sum(1 for x in repos if "lastRun" in x)
timed = sum(1 for x in repos if "deadline exceeded" in x.get("lastError", ""))
other = sum(1 for x in repos if x.get("lastError") and "deadline exceeded" not in x["lastError"])
print(f"run {sys.argv[4]}: {float(sys.argv[3]) - float(sys.argv[2]):.2f} s for {len(repos)} repositories: "
      f"{seen} with their newest run, {timed} timed out, {other} other errors")
PY
  kill -TERM "$pid"
  wait "$pid" || true
  pid=""
done
