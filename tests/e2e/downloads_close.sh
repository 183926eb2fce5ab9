#!/usr/bin/env bash
# Closing the window (POST /close) while a download runs: the program stays,
# the page is asked once, the tray answer is refused without a tray, and
# "pause-quit" pauses the task and quits; without downloads the close quits
# at once, and an answer with no question open has expired.
set -u
bin=${1:?usage: downloads_close.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"
here=$(cd "$(dirname "$0")" && pwd)

serve_bg files python3 "$here/downloads/holdserver.py" || exit 1
files=$served

root=$tmp/main
mkdir -p "$root/local" "$root/save"
envextra=(LOCALAPPDATA="$root/local")
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
main=${pids[-1]}
listen_events "$tmp/events.txt" 600 || exit 1
curl -s -o /dev/null -H "Authorization: Bearer tok" -d '{"event":"frontend:ready"}' "$url/emit"

ev() { events_json "$tmp/events.txt" | jq -c --arg n "$1" 'select(.name == $n) | .data'; }
wait_for() {  # wait_for <description> <command...>: polls up to 60 s
  local what=$1
  shift
  for _ in $(seq 600); do "$@" && return 0; sleep 0.1; done
  echo "FAIL: timed out waiting for $what"
  return 1
}
close() { curl -s --max-time 20 -X POST -H "Authorization: Bearer tok" "$url/close" | jq -c .closing; }

check "no question open: tray has expired" "$(rpc '{"method":"DlResolveClose","args":["tray"]}' | jq -r .error)" \
  "dl-timeout: 这次确认已过期，请重新关闭窗口。"
check "no question open: cancel does nothing" "$(rpc '{"method":"DlResolveClose","args":["cancel"]}' | jq -c .error)" null

st=$(rpc '{"method":"DlEnsureEngine","args":[]}' --max-time 120)
check "engine running" "$(jq -r .result.state <<<"$st")" running
ci=$(rpc '{"method":"DlConnectInfo","args":[]}')
ws=$(jq -r .result.wsUrl <<<"$ci")
token=$(jq -r .result.token <<<"$ci")
origin=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$tmp/main.out" | head -1)
bridge() { node "$here/downloads/bridge_call.cjs" "$ws" "$token" "$origin" "$@"; }
export NODE_PATH=$here/browser/node_modules
# Held by the server, so it stays active until the program is gone.
id=$(bridge daemon.task.create "{\"request\":{\"url\":\"$files/file/slow.bin?size=400000&hold=g1\",\"fileName\":\"slow.bin\",\"saveDir\":\"$root/save\",\"segments\":1}}" | jq -r .taskId)
check "task created" "$([[ -n "$id" && "$id" != null ]] && echo yes)" yes
wait_for "the task active in the summary" bash -c "$(declare -f events_json); events_json '$tmp/events.txt' | jq -e -s 'map(select(.name == \"dl:summary\" and .data.active >= 1)) | length > 0' >/dev/null"

check "the close is held" "$(close)" false
wait_for "the close question" bash -c "$(declare -f events_json); events_json '$tmp/events.txt' | jq -e -s 'map(select(.name == \"dl:close-request\")) | length > 0' >/dev/null"
check "the question's counts" "$(ev dl:close-request)" '{"active":1,"queued":0,"tray":false}'
check "a second close is held too" "$(close)" false
check "asked once" "$(ev dl:close-request | wc -l)" 1
check "no tray to hide in" "$(rpc '{"method":"DlResolveClose","args":["tray"]}' | jq -r .error)" \
  "dl-engine-config: 这台电脑上没有系统托盘，窗口收起后没法再打开。请选「暂停下载并退出」，或「取消」回到窗口。"
check "an unknown choice" "$(rpc '{"method":"DlResolveClose","args":["later"]}' | jq -r .error)" "dl-engine-config: 未知的关闭选项: later"
check "still running" "$(kill -0 "$main" 2>/dev/null && echo yes)" yes

check "pause-quit answered" "$(rpc '{"method":"DlResolveClose","args":["pause-quit"]}' --max-time 30 | jq -c .error)" null
wait_exit "$main"
check "the program quit" "$code" 0
check "no expiry after the answer" "$(ev dl:close-request-expired | wc -l)" 0
check "the engine paused the task before the quit" \
  "$(grep -q 'Download GID#[0-9a-f]* paused' "$root/roam/kavra-deck/download-engine/engine/logs/aria2.log" && echo yes)" yes

# The same user again: with nothing downloading the close quits at once.
start_in main main2 || { echo "FAIL: web shell did not restart"; cat "$tmp/main2.err"; exit 1; }
main=${pids[-1]}
check "nothing running: the close goes through" "$(close)" true
wait_exit "$main"
check "quit at once" "$code" 0

summary
