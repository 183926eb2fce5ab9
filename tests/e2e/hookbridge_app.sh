#!/usr/bin/env bash
# The hook bridge inside the running program, over the web shell's /rpc:
# installing writes the nine handlers into the agent's settings; a Stop event
# spooled by `--hook` reaches the recent list through the deck://hook ping and
# raises the finished-turn notice (recorded to a file); after a restart the
# event is still listed and counted and no notice is raised again; switching
# the rule off silences the next Stop at once.
set -u
bin=${1:?usage: hookbridge_app.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

root=$tmp/app
notices=$tmp/notices.jsonl
mkdir -p "$root/claude"
envextra=(CLAUDE_CONFIG_DIR="$root/claude" KAVRA_NOTIFY_RECORD="$notices" TZ=UTC)
data=$root/roam/kavra-deck
settings=$root/claude/settings.json

hook() { printf '%s' "$1" | "${envcmd[@]}" "${envextra[@]}" "$bin" --hook; }
recent() { rpc '{"method":"HookBridgeRecent","args":[50,{"event":"","matcher":""}]}'; }
# wait_for <python expression over d> <rpc body>: polls for up to 60 s.
wait_for() {
  local expr=$1 body=$2
  for _ in $(seq 600); do
    [[ "$(rpc "$body" | jq_ "$expr" 2>/dev/null)" == True ]] && return 0
    sleep 0.1
  done
  return 1
}
# The bridge has polled once when its offsets are on disk.
wait_bridge() {
  for _ in $(seq 600); do
    [[ -f $data/hook-events/offset.json ]] && return 0
    sleep 0.1
  done
  return 1
}
stop_app() {
  kill -TERM "${pids[-1]}"
  wait_exit "${pids[-1]}"
  check "program stopped" "$code" 0
}
notice_titles() { [[ -f $notices ]] && python3 -c '
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    print(json.loads(line)["title"])' "$notices"; }

start_gui app || { echo "FAIL: program did not start"; cat "$tmp/app.err"; exit 1; }
wait_bridge || { echo "FAIL: the bridge never polled"; exit 1; }

check "install" "$(rpc '{"method":"HookBridgeInstall","args":[[]]}' | jq_ 'd.get("error")')" None
check "nine handlers" "$(python3 -c '
import json, sys
hooks = json.load(open(sys.argv[1]))["hooks"]
ours = [e for e, groups in hooks.items() for g in groups for h in g["hooks"] if h.get("args") == ["--hook"]]
print(len(ours), len(set(ours)))' "$settings")" "9 9"
check "status installed" "$(rpc '{"method":"HookBridgeStatus","args":[]}' | jq_ 'd["result"]["installed"]')" True

start=$(date +%s%N)
hook '{"hook_event_name":"Stop","session_id":"e2e-1","cwd":"/work/shop","last_assistant_message":"done"}'
seen=0
# The 10-second tick would also find it: the ping shows in a time well below that.
for _ in $(seq 100); do
  if [[ "$(recent | jq_ '[e["sessionId"] for e in d["result"]] == ["e2e-1"]')" == True ]]; then seen=1; break; fi
  sleep 0.05
done
check "Stop listed through the ping" "$seen" 1
echo "ping to listed: $(( ($(date +%s%N) - start) / 1000000 )) ms"
for _ in $(seq 600); do [[ -n "$(notice_titles)" ]] && break; sleep 0.1; done
check "notice title" "$(notice_titles)" "shop · 任务完成,等你处理"
check "notice file private" "$(stat -c %a "$notices")" 600
check "stats count the turn" "$(rpc '{"method":"HookBridgeStats","args":[14]}' | jq_ 'len(d["result"]["days"]), d["result"]["days"][-1]["turns"]')" "(14, 1)"

stop_app
start_gui app || { echo "FAIL: program did not restart"; cat "$tmp/app.err"; exit 1; }
wait_for '[e["sessionId"] for e in d["result"]] == ["e2e-1"]' \
  '{"method":"HookBridgeRecent","args":[50,{"event":"stop","matcher":""}]}'
check "still listed after restart" "$?" 0
check "still counted after restart" "$(rpc '{"method":"HookBridgeStats","args":[1]}' | jq_ 'd["result"]["days"][-1]["turns"]')" 1
check "no notice raised again" "$(notice_titles | wc -l)" 1

check "rule off" "$(rpc '{"method":"HookBridgeSetRule","args":["session_done",false]}' | jq_ 'd["result"]["rules"]["session_done"]')" False
hook '{"hook_event_name":"Stop","session_id":"e2e-2","cwd":"/work/shop"}'
# A StopFailure after it still notifies, so the Stop has been through the dispatcher.
hook '{"hook_event_name":"StopFailure","session_id":"e2e-2","cwd":"/work/shop","error_details":"overloaded"}'
for _ in $(seq 600); do [[ $(notice_titles | wc -l) -ge 2 ]] && break; sleep 0.1; done
check "only the API error notified" "$(notice_titles | tail -n +2 | wc -l) $(python3 -c '
import json, sys
print(json.loads(open(sys.argv[1], encoding="utf-8").readlines()[-1])["kind"])' "$notices")" "1 api_error"
check "both listed" "$(recent | jq_ '[e["sessionId"] for e in d["result"]][-2:]')" "['e2e-2', 'e2e-2']"
check "rule kept in hookbridge.json" "$(jq_ 'd["rules"]["session_done"]' <"$data/hookbridge.json")" False

check "uninstall" "$(rpc '{"method":"HookBridgeUninstall","args":[]}' | jq_ 'd.get("error")')" None
check "status removed" "$(rpc '{"method":"HookBridgeStatus","args":[]}' | jq_ 'd["result"]["installed"]')" False
stop_app
summary
