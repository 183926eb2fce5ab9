#!/usr/bin/env bash
# The runtime methods of the tools page on the real program, with no Bun on
# PATH: a Bun mirror serving a zip that is not the pinned release file makes
# InstallDependency("bun") fail the integrity check with nothing installed and
# no fallback, announced on /events; CheckDependencies lists each runtime's
# tools as the install chain decides.
set -u
bin=${1:?usage: runtimes.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

field() {  # field <json> <python expression on j>
  python3 -c 'import json,sys; j=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"
}

# Only system folders on PATH, so a Bun of the user's is not found.
PATH=/usr/local/bin:/usr/bin:/bin
command -v bun >/dev/null && { echo "SKIP: bun is installed system-wide"; exit 0; }

: >"$tmp/dist.log"
serve_bg dist python3 "$(dirname "$0")/runtimes/fake_dist.py" "$tmp/dist.log" || exit 1
data=$tmp/main/roam/kavra-deck
mkdir -p "$data"
printf '{"bunDistMirror":"%s/bun"}' "$served" >"$data/app-settings.json"
envextra=(KAVRA_BUN_DIST_URL=http://127.0.0.1:1 KAVRA_NODE_DIST_URL=http://127.0.0.1:1 KAVRA_CN_MIRROR_URL=http://127.0.0.1:1)
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }

listen_events "$tmp/events.out" 60
curl -s -o /dev/null -H "Authorization: Bearer tok" -d '{"event":"frontend:ready"}' "$url/emit"

check "CheckBunInstalled" "$(rpc '{"method":"CheckBunInstalled","args":[]}')" '{"result":false}'
res=$(curl -s --max-time 60 -H "Authorization: Bearer tok" -d '{"method":"InstallDependency","args":["bun"]}' "$url/rpc")
check "bun install fails" "$(field "$res" 'j["result"]["success"]')" False
check "runtime id" "$(field "$res" 'j["result"]["runtimeId"]')" bun
check "integrity wording" "$(field "$res" '"integrity check failed" in j["result"]["message"]')" True
check "no fallback ran" "$(field "$res" '"备用安装" in j["result"]["message"]')" False
check "mirror asked" "$(cat "$tmp/dist.log")" "/bun/bun-v1.4.2/bun-linux-x64.zip"
check "no runtime/bun" "$(test -e "$data/runtime/bun" && echo present || echo absent)" absent
check "download discarded" "$(ls "$tmp/main/data/kavra-deck/cache/bun" 2>/dev/null | wc -l)" 0
for _ in $(seq 100); do
  grep -q 'tool:install:done' "$tmp/events.out" 2>/dev/null && grep -q '"phase":"error"' "$tmp/events.out" && break
  sleep 0.05
done
done_line=$(grep -A1 '^event: tool:install:done' "$tmp/events.out" | grep '^data:' | head -1)
check "done event" "$(grep -c '"tool":"bun"' <<<"$done_line")" 1
check "done event fails" "$(grep -c '"success":false' <<<"$done_line")" 1
op=$(grep -A1 '^event: activity:event' "$tmp/events.out" | grep '"id":"install-runtime-bun"' | grep '"phase":"error"' | head -1)
check "activity error" "$(grep -c 'integrity check failed' <<<"$op")" 1
check "usage record" "$(grep -c '"tool":"runtime:bun","action":"install","success":false' "$data/usage.jsonl" "$data"/*.jsonl 2>/dev/null | awk -F: '{s+=$NF} END {print s+0}')" 1

deps=$(rpc '{"method":"CheckDependencies","args":[]}')
check "runtimes" "$(field "$deps" '[r["id"] for r in j["result"]["runtimes"]]')" "['nodejs', 'bun', 'none']"
check "node for openclaw" "$(field "$deps" 'sorted(j["result"]["runtimes"][0]["tools"])')" "['openclaw']"
check "bun for quarn and openclaw" "$(field "$deps" 'sorted(j["result"]["runtimes"][1]["tools"])')" "['openclaw', 'quarn']"
check "standalone six" "$(field "$deps" 'len(j["result"]["runtimes"][2]["tools"])')" 6
check "standalone name" "$(field "$deps" 'j["result"]["runtimes"][2]["name"]')" Standalone
check "not all met" "$(field "$deps" 'j["result"]["allMet"]')" False

# The install chain off: Node.js for five tools.
envextra+=("KAVRA_INSTALL_CHAIN= OFF ")
start_gui off || { echo "FAIL: web shell did not start"; cat "$tmp/off.err"; exit 1; }
deps=$(rpc '{"method":"CheckDependencies","args":[]}')
check "chain off: node for five" "$(field "$deps" 'sorted(j["result"]["runtimes"][0]["tools"])')" \
  "['claude', 'codex', 'gemini', 'openclaw', 'quarn']"
summary
