#!/usr/bin/env bash
# Background install runs over /rpc and /events of the real program: the
# first run method sweeps run folders older than a day; with
# every download source refused the plan skips the network routes and a run
# fails as unavailable with its next steps; with a loopback npm registry
# Gemini CLI installs in the background (numbered events, one finishing
# event, then the done event; a second start answers the running run); a
# Claude Code run caught in its package download is cancelled and undone.
set -u
bin=${1:?usage: installruns.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"
command -v node >/dev/null || { echo "SKIP: node is not installed"; exit 0; }
command -v npm >/dev/null || { echo "SKIP: npm is not installed"; exit 0; }

# state_of <run id>: the run's state once it has finished (polled with a bound), else its last one.
state_of() {
  local st=""
  for _ in $(seq 1200); do
    st=$(rpc "{\"method\":\"InstallPlanStatus\",\"args\":[\"$1\"]}" | jq -r .result.state)
    [[ $st == succeeded || $st == failed || $st == cancelled ]] && break
    sleep 0.05
  done
  echo "$st"
}

# All sources refused (lib.sh points every host at a closed port). Run
# folders of earlier installs: one two days old, one fresh.
PATH=/usr/bin:/bin
runs=$tmp/off/data/kavra-deck/cache/installers/gemini
mkdir -p "$runs/old-1" "$runs/fresh-1"
touch -d '2 days ago' "$runs/old-1"
start_gui off || { echo "FAIL: web shell did not start"; cat "$tmp/off.err"; exit 1; }
check "no sweep before the first run method" "$(test -d "$runs/old-1" && echo kept)" kept
prev=$(curl -s --max-time 60 -H "Authorization: Bearer tok" -d '{"method":"InstallPlanPreview","args":["gemini"]}' "$url/rpc")
check "preview skips npm and bun as unreachable" \
  "$(jq -c '[.result.plan.skipped[] | select(.id=="npm" or .id=="bun") | .code]' <<<"$prev")" \
  '["npm-unreachable","npm-unreachable"]'
for _ in $(seq 200); do [[ -d $runs/old-1 ]] || break; sleep 0.05; done
check "old run folder swept" "$(test -d "$runs/old-1" && echo kept || echo gone)" gone
check "fresh run folder kept" "$(test -d "$runs/fresh-1" && echo kept)" kept
check "only the manual steps left" "$(jq -c '[.result.plan.steps[].id]' <<<"$prev")" '["manual"]'
run=$(rpc '{"method":"InstallPlanStart","args":["gemini"]}')
id=$(jq -r .result.id <<<"$run")
check "first run id" "$([[ $id =~ ^ip-[0-9]{13}-1$ ]] && echo ok)" ok
check "unfinished at start" "$(jq -r .result.finishedAt <<<"$run")" "0001-01-01T00:00:00Z"
check "failed run" "$(state_of "$id")" failed
end=$(rpc "{\"method\":\"InstallPlanStatus\",\"args\":[\"$id\"]}")
check "class unavailable" "$(jq -r .result.result.failure.class <<<"$end")" unavailable
check "next steps" "$(jq -c '[.result.result.failure.next[].action]' <<<"$end")" '["enable-mirror","retry","open-url"]'
check "unknown run" "$(rpc '{"method":"InstallPlanStatus","args":["nope"]}' | jq -r .error)" "not-found: install run nope"
check "nothing active" "$(rpc '{"method":"InstallPlanActive","args":[]}' | jq -c .result)" "[]"
check "latest of a tool never started" "$(rpc '{"method":"InstallPlanLatest","args":["codex"]}' | jq -c .)" '{"result":null}'

# The loopback registry, as the tools page's install test sets it up.
npm_sandbox main || exit 1
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
curl -s --max-time 10 -H "Authorization: Bearer tok" -d '{"event":"frontend:ready"}' "$url/emit" >/dev/null
curl -s -N --max-time 900 -H "Authorization: Bearer tok" "$url/events" >"$tmp/events.txt" &
pids+=($!)
for _ in $(seq 100); do [[ -s "$tmp/events.txt" ]] && break; sleep 0.05; done
# events: every event as one JSON line {"name": ..., "data": ...}, in the order sent.
events() {
  python3 - "$tmp/events.txt" <<'PY'
import json, sys
name = None
for line in open(sys.argv[1]):
    line = line.rstrip("\n")
    if line.startswith("event: "):
        name = line[7:]
    elif line.startswith("data: "):
        print(json.dumps({"name": name, "data": json.loads(line[6:])}, ensure_ascii=False))
PY
}
# run_events <run id>: the installplan events of that run.
run_events() { events | jq -c --arg id "$1" 'select(.name=="installplan:event" and .data.runId==$id) | .data'; }

# A background install held at its package download: a second start answers the same run.
touch "$hold"
run=$(rpc '{"method":"InstallPlanStart","args":["gemini"]}')
id=$(jq -r .result.id <<<"$run")
again=$(rpc '{"method":"InstallPlanStart","args":["gemini"]}')
check "second start: same run" "$(jq -r .result.id <<<"$again")" "$id"
check "second start: no error" "$(jq -r '.error // "none"' <<<"$again")" none
check "listed as active" "$(rpc '{"method":"InstallPlanActive","args":[]}' | jq -r '.result[0].id')" "$id"
rm -f "$hold"
check "gemini succeeded" "$(state_of "$id")" succeeded
check "gemini in the prefix" "$(test -f "$prefix/lib/node_modules/@google/gemini-cli/package.json" && echo yes)" yes
for _ in $(seq 200); do events | grep -q '"tool:install:done"' && break; sleep 0.05; done
seqs=$(run_events "$id" | jq -r .seq | paste -sd' ')
want=$(seq -s' ' 1 "$(run_events "$id" | wc -l)")
check "events numbered from 1" "$seqs" "$want"
check "one final succeeded" "$(run_events "$id" | jq -r .kind | grep -cE '^(succeeded|failed|cancelled)$')" 1
check "the last is succeeded" "$(run_events "$id" | tail -1 | jq -r .kind)" succeeded
order=$(events | jq -r 'select((.name=="installplan:event" and .data.kind=="succeeded") or .name=="tool:install:done") | .name' | paste -sd' ')
check "done after the finishing event" "$order" "installplan:event tool:install:done"
check "done payload" "$(events | jq -c 'select(.name=="tool:install:done") | .data')" '{"tool":"gemini","success":true}'
check "latest" "$(rpc '{"method":"InstallPlanLatest","args":["gemini"]}' | jq -r '[.result.id, .result.state] | join(" ")')" \
  "$id succeeded"
check "activity closed as installed" \
  "$(events | jq -r 'select(.name=="activity:event" and .data.id=="install-gemini" and .data.phase=="done") | .data.detailZh')" "已安装"
check "one analytics line" "$(grep -c '"tool":"gemini","action":"install","success":true' "$data/analytics.jsonl")" 1
check "cancel of a finished run" "$(rpc "{\"method\":\"InstallPlanCancel\",\"args\":[\"$id\"]}" | jq -c .result)" false

# A run caught in its package download is cancelled and its changes undone.
touch "$hold"
: >"$tmp/npm.log"
run=$(rpc '{"method":"InstallPlanStart","args":["claude"]}')
cid=$(jq -r .result.id <<<"$run")
for _ in $(seq 1200); do grep -q '^/tgz/claude.tgz' "$tmp/npm.log" && break; sleep 0.05; done
check "cancel while running" "$(rpc "{\"method\":\"InstallPlanCancel\",\"args\":[\"$cid\"]}" | jq -c .result)" true
check "claude cancelled" "$(state_of "$cid")" cancelled
rm -f "$hold"
for _ in $(seq 200); do events | grep -q '"tool":"claude","success"' && break; sleep 0.05; done
tail2=$(run_events "$cid" | jq -r '"\(.kind)/\(.stage)"' | tail -2 | paste -sd' ')
check "rollback, then cancelled" "$tail2" "stage/rollback cancelled/done"
check "claude done payload" "$(events | jq -c 'select(.name=="tool:install:done" and .data.tool=="claude") | .data')" \
  '{"tool":"claude","success":false}'
check "cancelled activity" \
  "$(events | jq -r 'select(.name=="activity:event" and .data.id=="install-claude" and .data.phase=="error") | .data.error')" "已取消"
check "cancel again" "$(rpc "{\"method\":\"InstallPlanCancel\",\"args\":[\"$cid\"]}" | jq -c .result)" false
summary
