#!/usr/bin/env bash
# The download centre over the web shell with the carried engine: idle in the
# lazy start mode, ensured with its status and unpacking events, the key
# sealed in state.json, the agent running from the unpacked folder; tasks made
# through the bridge with the session token from a loopback server, the live
# summary and the finished notices (one, then five merged); the agent killed
# and restarted, the engine stopped with nothing left; the end-user lock, and
# the "always" start mode starting the engine with the next start.
set -u
bin=${1:?usage: downloads.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
export NODE_PATH=$here/browser/node_modules

serve_bg files python3 "$here/downloads/holdserver.py" || exit 1
files=$served

root=$tmp/main
mkdir -p "$root/local" "$root/save"
envextra=(LOCALAPPDATA="$root/local" KAVRA_NOTIFY_RECORD="$tmp/notices.jsonl")
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
listen_events "$tmp/events.txt" 600 || exit 1
curl -s -o /dev/null -H "Authorization: Bearer tok" -d '{"event":"frontend:ready"}' "$url/emit"
# Desktop notices on, so the download ones are handed to the notifier.
rpc '{"method":"SaveDesktopNotifyConfig","args":[{"enabled":true,"kinds":["download_done","download_failed","download_approval"]}]}' >/dev/null

ev() { events_json "$tmp/events.txt" | jq -c --arg n "$1" 'select(.name == $n) | .data'; }
wait_for() {  # wait_for <description> <command...>: polls up to 60 s
  local what=$1
  shift
  for _ in $(seq 600); do "$@" && return 0; sleep 0.1; done
  echo "FAIL: timed out waiting for $what"
  return 1
}

check "idle at first" "$(rpc '{"method":"DlEngineStatus","args":[]}' | jq -r .result.state)" idle
check "lazy by default" "$(rpc '{"method":"DlGetPrefs","args":[]}' | jq -r .result.startMode)" lazy
check "no bridge while idle" "$(rpc '{"method":"DlConnectInfo","args":[]}' | jq -r '.error | split(":")[0]')" dl-busy

st=$(rpc '{"method":"DlEnsureEngine","args":[]}' --max-time 120)
check "ensure answers running" "$(jq -r .result.state <<<"$st")" running
check "status events in order" \
  "$(ev dl:engine:status | jq -r .state | awk '$0=="extracting"||$0=="starting"||$0=="running"' | uniq | tr '\n' ' ')" \
  "extracting starting running "
check "last unpacking report is whole" "$(ev dl:engine:extract | tail -1 | jq '.done == .total and .total > 0')" true

data=$root/roam/kavra-deck/download-engine
pid=$(cat "$data/agent.pid" | tr -dc 0-9)
check "agent.pid names the running agent" "$(jq -r .result.pid <<<"$st")" "$pid"
version=$(jq -r .result.engineVersion <<<"$st")
exe=$(readlink "/proc/$pid/exe")
check "agent runs from the unpacked folder" "$(dirname "$exe")" "$root/local/kavra-deck/download-engine/bin/$version"
key=$(tr '\0' '\n' <"/proc/$pid/environ" | sed -n 's/^RAVOZIZU_TOKEN=//p')
check "the agent has a key" "$([[ ${#key} -ge 16 ]] && echo yes)" yes
check "state.json holds it sealed" "$(grep -c '"sbx1:' "$data/state.json")" 1
check "nowhere in clear" "$(grep -rlF -- "$key" "$root/roam" "$root/config" "$root/data" 2>/dev/null | wc -l)" 0

ci=$(rpc '{"method":"DlConnectInfo","args":[]}')
ws=$(jq -r .result.wsUrl <<<"$ci")
token=$(jq -r .result.token <<<"$ci")
origin=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$tmp/main.out" | head -1)
bridge() { node "$here/downloads/bridge_call.cjs" "$ws" "$token" "$origin" "$@"; }
create() {  # create <name> <hold group>
  bridge daemon.task.create "{\"request\":{\"url\":\"$files/file/$1?size=200000&hold=$2\",\"fileName\":\"$1\",\"saveDir\":\"$root/save\",\"segments\":1}}" |
    jq -r .taskId
}
check "a wrong token is refused" "$(node "$here/downloads/bridge_call.cjs" "$ws" nope "$origin" system.snapshot '{}' >/dev/null 2>&1; echo $?)" 2

one=$(create one.bin g1)
check "task created" "$([[ -n "$one" && "$one" != null ]] && echo yes)" yes
wait_for "the task active in the summary" bash -c "$(declare -f events_json); events_json '$tmp/events.txt' | jq -e -s 'map(select(.name == \"dl:summary\" and .data.active >= 1)) | length > 0' >/dev/null"
curl -s -o /dev/null "$files/release/g1"
wait_for "the task finished" bash -c "[[ \$(node '$here/downloads/bridge_call.cjs' '$ws' '$token' '$origin' daemon.task.get '{\"taskId\":\"$one\"}' | jq .status) == 3 ]]"
check "file on disk" "$(stat -c %s "$root/save/one.bin" 2>/dev/null)" 200000
wait_for "the summary back to zero" bash -c "$(declare -f events_json); events_json '$tmp/events.txt' | jq -s -c '[.[] | select(.name == \"dl:summary\")] | last | .data.active' | grep -qx 0"
notices() { jq -c 'select(.Tool == "download" or .tool == "download")' "$tmp/notices.jsonl" 2>/dev/null; }
wait_for "the finished notice" bash -c "grep -q download_done '$tmp/notices.jsonl' 2>/dev/null"
check "one notice titled with its file" "$(notices | jq -r '(.Kind // .kind) + "|" + (.Title // .title)')" "download_done|one.bin"

ids=()
for i in 1 2 3 4 5; do ids+=("$(create "five-$i.bin" g5)"); done
for id in "${ids[@]}"; do
  wait_for "task $id under way" bash -c "[[ \$(node '$here/downloads/bridge_call.cjs' '$ws' '$token' '$origin' daemon.task.get '{\"taskId\":\"$id\"}' | jq .status) == 1 ]]"
done
curl -s -o /dev/null "$files/release/g5"
wait_for "the merged notice" bash -c "[[ \$(grep -c download_done '$tmp/notices.jsonl') -ge 2 ]]"
# Let a straggler's notice arrive if it was split (it must not be).
wait_for "all five on disk" bash -c "[[ \$(ls '$root/save' | grep -c '^five-') == 5 ]]"
check "five make one notice" "$(notices | tail -n +2 | jq -r '.Title // .title')" "5 个下载已完成"

kill -9 "$pid"
wait_for "restarted" bash -c "$(declare -f events_json); events_json '$tmp/events.txt' | jq -e -s 'map(select(.name == \"dl:engine:status\" and .data.state == \"running\" and .data.restartCount == 1)) | length > 0' >/dev/null"
check "restarting before running again" \
  "$(ev dl:engine:status | jq -r 'select(.state == "restarting" or (.state == "running" and .restartCount == 1)) | .state' | uniq | head -2 | tr '\n' ' ')" \
  "restarting running "
newpid=$(rpc '{"method":"DlEngineStatus","args":[]}' | jq -r .result.pid)
check "a new agent" "$([[ "$newpid" != "$pid" && "$newpid" -gt 0 ]] && echo yes)" yes

check "stop answers" "$(rpc '{"method":"DlStopEngine","args":[]}' --max-time 60)" '{"result":null}'
engine_procs() {
  local n=0 p
  for p in /proc/[0-9]*; do
    [[ "$(readlink "$p/exe" 2>/dev/null)" == "$root/local/kavra-deck/download-engine/bin/"* ]] && n=$((n + 1))
  done
  echo $n
}
wait_for "no engine process" bash -c "[[ \$($(declare -f engine_procs); root='$root'; engine_procs) == 0 ]]"
check "no agent or daemon left" "$(engine_procs)" 0

# The "always" start mode: the next start brings the engine up by itself.
r=$(rpc '{"method":"DlSavePrefs","args":[{"startMode":"always","followDeckProxy":true,"notifyDone":true,"notifyFailed":true,"notifyApproval":true}]}')
check "prefs saved" "$r" '{"result":null}'
check "stored" "$(jq -r .startMode "$data/prefs.json")" always
kill -TERM "${pids[1]}" 2>/dev/null
wait_for "the first program gone" bash -c "! kill -0 ${pids[1]} 2>/dev/null"
start_gui main || { echo "FAIL: second start"; cat "$tmp/main.err"; exit 1; }
wait_for "the engine started by itself" bash -c "[[ \$(curl -s -H 'Authorization: Bearer tok' -d '{\"method\":\"DlEngineStatus\",\"args\":[]}' '$url/rpc' | jq -r .result.state) == running ]]"
check "resumed at start" "$(rpc '{"method":"DlEngineStatus","args":[]}' | jq -r '.result.state // .error')" running
rpc '{"method":"DlStopEngine","args":[]}' --max-time 60 >/dev/null

# Download links given at start are answered once the page is ready: a
# malformed one as invalid, a good one handed to the centre, which takes it
# in to wait for the user's OK.
cold() {  # cold <name> <link>: the deeplink:download answers after frontend:ready
  start_gui "$1" "$2" || { echo "FAIL: cold start $1"; cat "$tmp/$1.err"; return 1; }
  local prog=${pids[-1]}
  listen_events "$tmp/$1-events.txt" 60 || return 1
  curl -s -o /dev/null -H "Authorization: Bearer tok" -d '{"event":"frontend:ready"}' "$url/emit"
  wait_for "the $1 link answered" bash -c "grep -q deeplink:download '$tmp/$1-events.txt'"
  events_json "$tmp/$1-events.txt" | jq -c 'select(.name == "deeplink:download") | .data | [.count, .ok, .code]'
  # Called in a command substitution, so the program is this subshell's own:
  # the script's cleanup never hears of it.
  kill -TERM "$prog" "${pids[-1]}" 2>/dev/null
  wait_exit "$prog"
}
check "malformed link after ready" "$(cold bad 'deck://download?url=gopher%3A%2F%2Fx')" '[0,false,"invalid"]'
check "good link after ready" "$(cold good 'deck://download?url=http%3A%2F%2F127.0.0.1%3A9%2Fa.bin')" '[1,true,null]'

# The end-user mode: only the locked state.
envextra=(LOCALAPPDATA="$tmp/eu/local")
mkdir -p "$tmp/eu/roam/kavra-deck"
printf '{"appMode":"enduser"}\n' >"$tmp/eu/roam/kavra-deck/app-settings.json"
start_gui eu || { echo "FAIL: end-user start"; cat "$tmp/eu.err"; exit 1; }
check "locked state" "$(rpc '{"method":"DlEngineStatus","args":[]}' | jq -c .result)" \
  "$(rpc '{"method":"DlEngineStatus","args":[]}' | jq -c '.result | select(.state == "locked")')"
check "locked is the state" "$(rpc '{"method":"DlEngineStatus","args":[]}' | jq -r .result.state)" locked
check "prefs still answer" "$(rpc '{"method":"DlGetPrefs","args":[]}' | jq -r .result.startMode)" lazy
check "ensure refused" "$(rpc '{"method":"DlEnsureEngine","args":[]}' | jq -r .error)" "dl-locked: 下载中心在该模式下不可用"
check "nothing unpacked" "$(ls -A "$tmp/eu/local" 2>/dev/null | wc -l)" 0
summary
