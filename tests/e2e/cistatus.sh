#!/usr/bin/env bash
# CI status in the real program over POST /rpc on a temporary home, with a
# stub `gh` and `xdg-open` first on PATH and a project whose origin names
# github.com (never contacted): the overview with the newest run and the gh
# state, a newly failed run as one ci_failed notice and one event-routine run
# (on the bus, then with notifications off straight to the routines), the
# run-page opener, the blank repository refusal and the back-off of a
# failing check.
set -u
bin=${1:?usage: cistatus.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"
field() { jq -r "$2" <<<"$1"; }

stub=$tmp/stub
mkdir -p "$stub"
# Answers from files beside it: auth_code (exit of auth status), runs.json,
# fail (stderr of a failing run list), sleep (seconds before answering).
cat >"$stub/gh" <<'SH'
#!/bin/sh
d=$(dirname "$0")
echo "$*" >>"$d/calls"
[ -f "$d/sleep" ] && sleep "$(cat "$d/sleep")"
if [ "$1" = auth ]; then exit "$(cat "$d/auth_code" 2>/dev/null || echo 0)"; fi
if [ -f "$d/fail" ]; then cat "$d/fail" >&2; exit 1; fi
cat "$d/runs.json"
SH
cat >"$stub/xdg-open" <<'SH'
#!/bin/sh
echo "$1" >>"$(dirname "$0")/opened"
SH
chmod +x "$stub/gh" "$stub/xdg-open"
PATH="$stub:$PATH"

proj=$tmp/src/r
mkdir -p "$proj"
git -C "$proj" init -q
git -C "$proj" remote add origin https://github.com/o/r.git
runs() {  # runs <id> <conclusion>: the newest run, created now
  printf '[{"databaseId":%d,"name":"CI","status":"completed","conclusion":"%s","url":"https://github.com/o/r/actions/runs/%d","createdAt":"%s","headBranch":"main"}]' \
    "$1" "$2" "$1" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" >"$stub/runs.json"
}
runs 100 success

data=$tmp/ci/roam/kavra-deck
mkdir -p "$data"
echo '{"enabled":true}' >"$data/notify.json"
start_gui ci || { echo "FAIL: program did not start"; cat "$tmp/ci.err"; exit 1; }
overview() { rpc "{\"method\":\"CIStatusOverview\",\"args\":[[\"$proj\"],$1]}"; }

o=$(overview true)
check "off by default" "$(field "$o" '.result | [.enabled, .intervalMin, .cliInstalled, .cliLoggedIn] | map(tostring) | join(",")')" \
  "false,3,true,true"
check "listed, not yet checked" "$(field "$o" '.result.repos[0] | [.repo, .supported, .enabled, has("lastRun")] | map(tostring) | join(",")')" \
  "o/r,true,true,false"
check "on" "$(rpc '{"method":"CIStatusSetEnabled","args":[true]}')" '{"result":null}'
check "stored" "$(jq -c . "$data/cistatus.json")" '{"enabled":true,"intervalMin":3,"repoEnabled":{}}'

routine=$(rpc '{"method":"RoutineSave","args":[{"name":"ci watch","enabled":true,"schedule":{"kind":"event","event":{"kind":"ci_failed"}},"action":{"kind":"digest","digestDays":1},"notify":false}]}')
rid=$(field "$routine" .result.id)
[[ -n $rid && $rid != null ]] || { echo "FAIL: routine not saved: $routine"; exit 1; }

o=$(overview true)
check "newest run" "$(field "$o" '.result.repos[0] | [.lastRun.id, .lastRun.conclusion, .branch, .consecutiveFailures] | map(tostring) | join(",")')" \
  "100,success,main,0"
check "no notice for a success" "$(rpc '{"method":"GetRecentNotifications","args":[]}' | jq '[.result[] | select(.kind=="ci_failed")] | length')" 0

runs 101 failure
overview true >/dev/null
overview true >/dev/null
notices() { rpc '{"method":"GetRecentNotifications","args":[]}' | jq -c '[.result[] | select(.kind=="ci_failed") | .title]'; }
check "one notice for the failure" "$(notices)" '["o/r · main 分支 · CI 工作流失败"]'
# The trigger details of routine $rid's runs, once it has one (bounded wait).
routine_runs() {
  local got=""
  for _ in $(seq 600); do
    got=$(rpc "{\"method\":\"RoutineRuns\",\"args\":[\"$rid\",10]}" | jq -c '[.result[] | .triggerDetail]')
    [[ $got != '[]' ]] && break
    sleep 0.1
  done
  echo "$got"
}
check "routine run" "$(routine_runs)" '["CI 失败 · o/r · main 分支 · CI 工作流失败"]'

o=$(overview true)
check "failures counted" "$(field "$o" '.result.repos[0].consecutiveFailures')" 3

echo 1 >"$stub/auth_code"
o=$(overview true)
check "signed out" "$(field "$o" '.result | [.cliInstalled, .cliLoggedIn] | map(tostring) | join(",")')" "true,false"
rm "$stub/auth_code"

r=$(rpc '{"method":"CIStatusOpenRun","args":["http://github.com/o/r/actions/runs/1"]}')
check "plain http refused" "$(field "$r" .error)" "不是有效的 GitHub 运行链接"
r=$(rpc '{"method":"CIStatusOpenRun","args":["https://gitlab.com/o/r/actions/runs/1"]}')
check "other host refused" "$(field "$r" .error)" "不是有效的 GitHub 运行链接"
check "run page opened" "$(rpc '{"method":"CIStatusOpenRun","args":["HTTPS://GitHub.com:443/o/r/actions/runs/1"]}')" '{"result":null}'
for _ in $(seq 600); do [[ -s $stub/opened ]] && break; sleep 0.1; done
check "opener given" "$(cat "$stub/opened" 2>/dev/null)" "https://GitHub.com:443/o/r/actions/runs/1"

before=$(cat "$data/cistatus.json")
r=$(rpc '{"method":"CIStatusSetRepoEnabled","args":["  ",true]}')
check "blank repository" "$(field "$r" .error)" "仓库不能为空"
check "file untouched" "$(cat "$data/cistatus.json")" "$before"

# A failing check waits one interval, then twice as long.
check "interval" "$(rpc '{"method":"CIStatusSetInterval","args":[1]}')" '{"result":null}'
echo "HTTP 502: server error" >"$stub/fail"
wait_for() {  # seconds between the last check and the next
  python3 -c '
import json, sys
from datetime import datetime
r = json.loads(sys.argv[1])["result"]["repos"][0]
p = lambda s: datetime.fromisoformat(s.replace("Z", "+00:00"))
print(round((p(r["nextCheckAt"]) - p(r["lastCheckedAt"])).total_seconds()), r.get("lastError", ""))' "$1"
}
check "first back-off" "$(wait_for "$(overview true)")" "60 gh run list o/r: exit status 1: HTTP 502: server error"
check "second back-off" "$(wait_for "$(overview true)")" "120 gh run list o/r: exit status 1: HTTP 502: server error"
rm "$stub/fail"

# With notifications off there is no bus: the failure still reaches the routine.
kill -TERM "${pids[-1]}"
wait_exit "${pids[-1]}"
check "clean exit" "$code" 0
echo '{"enabled":false}' >"$data/notify.json"
start_gui ci || { echo "FAIL: program did not restart"; cat "$tmp/ci.err"; exit 1; }
routine=$(rpc '{"method":"RoutineSave","args":[{"name":"ci watch 2","enabled":true,"schedule":{"kind":"event","event":{"kind":"ci_failed"}},"action":{"kind":"digest","digestDays":1},"notify":false}]}')
rid=$(field "$routine" .result.id)
runs 102 failure
overview true >/dev/null
check "no bus, no notices" "$(rpc '{"method":"GetRecentNotifications","args":[]}' | jq -c '.result')" '[]'
check "routine run without a bus" "$(routine_runs)" '["CI 失败 · o/r · main 分支 · CI 工作流失败"]'
summary
