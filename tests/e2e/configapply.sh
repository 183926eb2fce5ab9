#!/usr/bin/env bash
# Change plans end to end on temporary folders: build, apply and undo through
# the web shell's /rpc, and a process killed between two file writes whose
# transaction the next start of the program rolls back.
set -u
bin=${1:?usage: configapply.sh <kavra-deck binary> <crash child>}
child=${2:?usage: configapply.sh <kavra-deck binary> <crash child>}
source "$(dirname "$0")/lib.sh"

root=$tmp/home
mkdir -p "$root"
journal=$root/roam/kavra-deck/configapply

start() { start_in home "$1"; }  # start <log>
stop() {
  kill -TERM "${pids[-1]}" 2>/dev/null
  wait "${pids[-1]}" 2>/dev/null
}
field() {  # field <json> <jq-like python expression on j>
  python3 -c 'import json,sys; j=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"
}

# 1. An apply killed between its two writes leaves a "started" record.
mkdir -p "$root/tool"
printf '{"a": "old"}\n' >"$root/tool/a.json"
printf 'b old bytes\n' >"$root/tool/b.conf"
mkdir -p "$journal"
"$child" "$journal" "$tmp/ready" "$root/tool/a.json" '{"a": "new"}' "$root/tool/b.conf" 'b new' 2>/dev/null &
cpid=$!
for _ in $(seq 400); do [[ -e "$tmp/ready" ]] && break; sleep 0.025; done
kill -KILL "$cpid"
wait "$cpid" 2>/dev/null
check "child stopped after its first write" "$(cat "$root/tool/a.json")" '{"a": "new"}'
txfile=$(ls "$journal" | head -1)
txid=${txfile%.json}
check "interrupted record is started" "$(grep -c '"state": "started"' "$journal/$txfile")" 1

# 2. The next start rolls it back and says so.
start main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
line=""
for _ in $(seq 200); do
  line=$(grep 'configapply: rolled back' "$tmp/main.out")
  [[ -n "$line" ]] && break
  sleep 0.05
done
check "recovery line" "$line" "configapply: rolled back 1 interrupted transaction(s) on startup: [$txid]"
# deck.log is written by the logger's own thread, a moment after the line is printed.
logged=0
for _ in $(seq 200); do
  logged=$(grep -c "rolled back 1 interrupted transaction(s) on startup: \[$txid\]" "$root/roam/kavra-deck/logs/deck.log" 2>/dev/null)
  [[ $logged -ge 1 ]] && break
  sleep 0.05
done
check "recovery in deck.log" "$logged" 1
check "a holds its old bytes" "$(cat "$root/tool/a.json")" '{"a": "old"}'
check "b holds its old bytes" "$(cat "$root/tool/b.conf")" 'b old bytes'
check "record rolled back" "$(grep -c '"state": "rolledback"' "$journal/$txfile")" 1

# 3. Build, apply, undo through /rpc.
target=$root/tool/new.json
plan=$(rpc "{\"method\":\"BuildChangePlan\",\"args\":[\"save-single-file\",{\"path\":\"$target\",\"content\":\"{\\\"k\\\": 1}\\n\"}]}")
check "plan has an id" "$(field "$plan" 'len(j["result"]["id"])')" 36
check "plan diff summary" "$(field "$plan" 'j["result"]["changes"][0]["diffSummary"]')" "+1 -0"
planjson=$(field "$plan" 'json.dumps(j["result"])')
res=$(rpc "{\"method\":\"ApplyChangePlan\",\"args\":[$planjson]}")
check "apply succeeded" "$(field "$res" 'j["result"]["success"]')" True
check "apply phase" "$(field "$res" 'j["result"]["phase"]')" done
check "file written" "$(cat "$target")" '{"k": 1}'
applied=$(field "$res" 'j["result"]["txID"]')
check "journal record applied" "$(field "$(cat "$journal/$applied.json")" 'j["state"]')" applied
check "journal record hash" "$(field "$(cat "$journal/$applied.json")" 'len(j["postHashes"]["'"$target"'"])')" 64
check "journal record mode" "$(stat -c %a "$journal/$applied.json")" 600

# The plan again after an outside edit: its `before` no longer matches, so
# it is a conflict and the edit stays.
printf '{"k": 2}\n' >"$target"
res=$(rpc "{\"method\":\"ApplyChangePlan\",\"args\":[$planjson]}")
check "stale plan is a conflict" "$(field "$res" 'j["result"]["phase"]')" validate
check "conflict has next steps" "$(field "$res" 'j["result"]["nextSteps"][0]["action"]')" rebuild_plan
check "conflict wrote nothing" "$(cat "$target")" '{"k": 2}'

res=$(rpc "{\"method\":\"Revert\",\"args\":[\"$applied\",false]}")
check "revert after an edit is a conflict" "$(field "$res" 'j["result"]["conflicts"][0]["reason"]')" "应用之后这个文件又被改动过"
check "revert changed nothing" "$(cat "$target")" '{"k": 2}'
printf '{"k": 1}\n' >"$target"
res=$(rpc "{\"method\":\"Revert\",\"args\":[\"$applied\",false]}")
check "revert succeeded" "$(field "$res" 'j["result"]["success"]')" True
check "created file removed again" "$([[ -e "$target" ]] && echo present || echo absent)" absent

# A failure is a result with the phase and plain-language next steps.
res=$(rpc '{"method":"ApplyChangePlan","args":[{"id":"p","changes":[{"path":"relative","kind":"create","after":"x"}]}]}')
check "failed apply phase" "$(field "$res" 'j["result"]["phase"]')" validate
check "failed apply next step" "$(field "$res" 'j["result"]["nextSteps"][0]["label"]')" "查看详细日志"
# A snapshot copies the tool's main file as it is now.
mkdir -p "$root/.claude"
printf '{"a":1}\n' >"$root/.claude/settings.json"
res=$(rpc '{"method":"TakeConfigSnapshot","args":["claude","x"]}')
check "snapshot taken" "$(field "$res" 'j.get("error", "ok")')" ok
res=$(rpc '{"method":"ListConfigSnapshots","args":["claude"]}')
# The drift watcher may also keep a copy of the outside edit; the one asked for is labelled x.
check "snapshot list" "$(field "$res" '" ".join(str(s["size"]) for s in j["result"] if s["label"] == "x")')" "8"
check "snapshots folder is private" "$(stat -c %a "$root/roam/kavra-deck/snapshots")" 700
stop

summary
