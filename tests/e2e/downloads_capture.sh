#!/usr/bin/env bash
# Links into the download centre over the web shell, on a virtual X display:
# batches refused with their Chinese message while the engine stays idle; with
# the engine, captures waiting for the OK (the referer kept, a second submission
# ignored), one confirmed into a task that downloads from loopback and one
# rejected; the clipboard watcher (the text there when watching starts never
# reported, a new copy reported once, the password managers' mark honoured)
# and its accept, which keeps the link pending when the engine cannot start; a deck://download link handed to the running program; the
# end-user mode locking every method but the dismiss and stopping the watcher.
set -u
bin=${1:?usage: downloads_capture.sh <kavra-deck binary> <deck_xclip binary>}
xclip=${2:?usage: downloads_capture.sh <kavra-deck binary> <deck_xclip binary>}
if [[ -z "${DISPLAY:-}" ]]; then
  command -v xvfb-run >/dev/null || { echo "SKIP: no X display and no xvfb-run"; exit 0; }
  exec xvfb-run -a -s -noreset "$0" "$@"
fi
source "$(dirname "$0")/lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
export NODE_PATH=$here/browser/node_modules

serve_bg files python3 "$here/downloads/holdserver.py" || exit 1
files=$served

wait_for() {  # wait_for <description> <command...>: polls up to 60 s
  local what=$1
  shift
  for _ in $(seq 600); do "$@" && return 0; sleep 0.1; done
  echo "FAIL: timed out waiting for $what"
  return 1
}
copy() {  # copy <text> [hint]: a new owner of the clipboard, the old one ended
  [[ -n "${clip_pid:-}" ]] && kill "$clip_pid" 2>/dev/null && wait "$clip_pid" 2>/dev/null
  "$xclip" "$@" >"$tmp/xclip.out" 2>&1 &
  clip_pid=$!
  pids+=($clip_pid)
  wait_for "the clipboard owned" grep -q owned "$tmp/xclip.out"
}

root=$tmp/main
mkdir -p "$root/local" "$root/save"
envextra=(LOCALAPPDATA="$root/local" DISPLAY="$DISPLAY" XAUTHORITY="${XAUTHORITY:-}")
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
listen_events "$tmp/events.txt" 600 || exit 1
curl -s -o /dev/null -H "Authorization: Bearer tok" -d '{"event":"frontend:ready"}' "$url/emit"
ev() { events_json "$tmp/events.txt" | jq -c --arg n "$1" 'select(.name == $n) | .data'; }
submit() { rpc "{\"method\":\"DlSubmitURLs\",\"args\":[$1]}" --max-time 120; }
refusal() { submit "$1" | jq -r '.error // "none"'; }

check "no links" "$(refusal '{"urls":[]}')" "没有可提交的链接"
many=$(printf '"https://example.com/a",%.0s' $(seq 21)); many="[${many%,}]"
check "21 copies of one link" "$(refusal "{\"urls\":$many}")" "一次最多提交 20 个链接(收到 21 个)"
check "mailto" "$(refusal '{"urls":["mailto:a@b"]}')" "第 1 个链接不是支持的下载链接(支持 http / https / ftp / magnet / ed2k / thunder)"
check "a tab" "$(refusal '{"urls":["https://example.com/a\tb"]}')" "第 1 个链接含空白或控制字符"
check "no host" "$(refusal '{"urls":["https:///x"]}')" "第 1 个链接格式不对"
check "two links and a name" "$(refusal '{"urls":["https://example.com/a","https://example.com/b"],"fileName":"x.bin"}')" "文件名只能配合单个链接使用"
check "reserved name" "$(refusal '{"urls":["https://example.com/a"],"fileName":"CON.txt"}')" "这个文件名是系统保留名(如 CON、NUL、COM1),换一个名字"
check "ftp referer" "$(refusal '{"urls":["https://example.com/a"],"referer":"ftp://example.com/"}')" "来源页必须是 http(s) 网址"
check "the engine stayed idle" "$(rpc '{"method":"DlEngineStatus","args":[]}' | jq -r .result.state)" idle

one="$files/file/one.bin?size=100000"
two="$files/file/two.bin?size=100000"
r=$(submit "{\"urls\":[\"$one\",\"$one\",\"$two\"],\"referer\":\"https://page.example/list\",\"source\":\"e2e\"}")
check "two accepted" "$(jq -c '.result | [.accepted, .ignored, .failed, (.transactionIds | length)]' <<<"$r")" "[2,0,0,2]"
ci=$(rpc '{"method":"DlConnectInfo","args":[]}')
ws=$(jq -r .result.wsUrl <<<"$ci")
token=$(jq -r .result.token <<<"$ci")
origin=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$tmp/main.out" | head -1)
bridge() { node "$here/downloads/bridge_call.cjs" "$ws" "$token" "$origin" "$@"; }
list=$(bridge agent.capture.list '{}')
check "both wait with the referer" "$(jq -c '[.[] | [.url, .referrer]]' <<<"$list")" \
  "[[\"$one\",\"https://page.example/list\"],[\"$two\",\"https://page.example/list\"]]"
check "again: ignored" "$(submit "{\"urls\":[\"$one\",\"$two\"]}" | jq -c '.result | [.accepted, .ignored]')" "[0,2]"
tx1=$(jq -r '.[0].transactionId' <<<"$list")
tx2=$(jq -r '.[1].transactionId' <<<"$list")
task=$(bridge agent.capture.confirm "{\"transactionIds\":[\"$tx1\"]}" | jq -r '.taskIds[0]')
wait_for "the confirmed task finished" bash -c "[[ \$(node '$here/downloads/bridge_call.cjs' '$ws' '$token' '$origin' daemon.task.get '{\"taskId\":\"$task\"}' | jq .status) == 3 ]]"
check "rejected" "$(bridge agent.capture.reject "{\"transactionIds\":[\"$tx2\"]}" | jq .rejected)" 1
check "nothing waits" "$(bridge agent.capture.list '{}' | jq length)" 0

# The clipboard: what is there when watching starts is never reported.
copy "https://example.com/before.zip"
check "watching on" "$(rpc '{"method":"DlSetClipboardWatch","args":[true]}')" '{"result":null}'
check "the switch stored" "$(jq -r .clipboardWatch "$root/roam/kavra-deck/download-engine/prefs.json")" true
check "the switch audited" "$(rpc '{"method":"ListAuditEntries","args":[50,{"operation":"dl.clipboard.watch"}]}' |
  jq -c '[.result[] | [.before.enabled, .after.enabled]]')" "[[false,true]]"
copy "链接 https://example.com/a.zip，谢谢"
wait_for "the clipboard hit" bash -c "grep -q 'dl:clipboard:hit' '$tmp/events.txt'"
check "one link hit" "$(ev dl:clipboard:hit | jq -c .)" '{"count":1}'
check "pending" "$(rpc '{"method":"DlClipboardPending","args":[]}' | jq -c .result)" '["https://example.com/a.zip"]'
copy "https://example.com/secret.zip" secret
copy "https://example.com/a.zip"
copy "https://example.com/marker.zip"
wait_for "the marker hit" bash -c "[[ \$($(declare -f events_json); events_json '$tmp/events.txt' | grep -c clipboard:hit) -ge 2 ]]"
check "neither the secret nor the repeat" "$(rpc '{"method":"DlClipboardPending","args":[]}' | jq -c .result)" '["https://example.com/marker.zip"]'
check "the links now on the clipboard" "$(rpc '{"method":"DlClipboardLinks","args":[]}' | jq -c .result)" '["https://example.com/marker.zip"]'
r=$(rpc '{"method":"DlClipboardAccept","args":[]}' --max-time 120)
check "accepted" "$(jq -c '.result.accepted' <<<"$r")" 1
check "the list emptied" "$(rpc '{"method":"DlClipboardPending","args":[]}' | jq -c .result)" '[]'
check "the page asked to show the tasks" "$(ev dl:focus | tail -1 | jq -c .)" '{"tab":"tasks"}'
check "the link waits in the engine" "$(bridge agent.capture.list '{}' | jq -r '.[].url')" "https://example.com/marker.zip"

# An engine that cannot start: the accept fails and the link stays pending.
# The programs' folder is a file, so the engine cannot be unpacked.
mkdir -p "$tmp/broken/local/kavra-deck/download-engine" && : >"$tmp/broken/local/kavra-deck/download-engine/bin"
saved_url=$url
saved_env=("${envextra[@]}")
envextra=(LOCALAPPDATA="$tmp/broken/local" DISPLAY="$DISPLAY" XAUTHORITY="${XAUTHORITY:-}")
start_gui noeng || { echo "FAIL: second program"; cat "$tmp/noeng.err"; exit 1; }
noeng_pid=${pids[-1]}
listen_events "$tmp/noeng-events.txt" 300 || exit 1
curl -s -o /dev/null -H "Authorization: Bearer tok" -d '{"event":"frontend:ready"}' "$url/emit"
check "watching on there" "$(rpc '{"method":"DlSetClipboardWatch","args":[true]}')" '{"result":null}'
for _ in $(seq 20); do
  copy "https://example.com/stuck.zip"
  for _ in $(seq 30); do grep -q 'dl:clipboard:hit' "$tmp/noeng-events.txt" && break 2; sleep 0.1; done
done
check "a hit there" "$(grep -c 'dl:clipboard:hit' "$tmp/noeng-events.txt")" 1
check "the accept fails" "$(rpc '{"method":"DlClipboardAccept","args":[]}' --max-time 120 | jq -r '.error | split(":")[0]')" dl-extract
check "the link still pending" "$(rpc '{"method":"DlClipboardPending","args":[]}' | jq -c .result)" '["https://example.com/stuck.zip"]'
kill -TERM "$noeng_pid" 2>/dev/null
url=$saved_url
envextra=("${saved_env[@]}")

# A deck://download link handed to the running program.
envs main
"${envcmd[@]}" "${envextra[@]}" "$bin" 'deck://download?url=https%3A%2F%2Fexample.com%2Fdeep.zip' >"$tmp/second.out" 2>&1
wait_for "the deep link waiting" bash -c "node '$here/downloads/bridge_call.cjs' '$ws' '$token' '$origin' agent.capture.list '{}' | grep -q deep.zip"
check "the page asked to show the tasks again" "$([[ $(ev dl:focus | wc -l) -ge 2 ]] && echo yes)" yes

# The end-user mode, while the program runs: locked, the watcher gone within 3 s.
printf '{"appMode":"enduser"}\n' >"$root/roam/kavra-deck/app-settings.json"
locked="dl-locked: 下载中心在该模式下不可用"
check "submit locked" "$(refusal '{"urls":["https://example.com/a"]}')" "$locked"
for m in DlClipboardLinks DlClipboardPending DlClipboardAccept; do
  check "$m locked" "$(rpc "{\"method\":\"$m\",\"args\":[]}" | jq -r .error)" "$locked"
done
check "switch locked" "$(rpc '{"method":"DlSetClipboardWatch","args":[false]}' | jq -r .error)" "$locked"
check "dismiss answers" "$(rpc '{"method":"DlClipboardDismiss","args":[]}')" '{"result":null}'
# Nothing to poll for: what must not happen is a hit, so the capture loop's next pass (3 s) is let by.
sleep 4
hits=$(events_json "$tmp/events.txt" | grep -c clipboard:hit)
copy "https://example.com/after-lock.zip"
"${envcmd[@]}" "${envextra[@]}" "$bin" 'deck://download?url=https%3A%2F%2Fexample.com%2Flocked.zip' >"$tmp/third.out" 2>&1
wait_for "the locked answer" bash -c "$(declare -f events_json); events_json '$tmp/events.txt' | jq -e 'select(.name == \"deeplink:download\" and .data.code == \"locked\")' >/dev/null"
check "no hit in the end-user mode" "$(events_json "$tmp/events.txt" | grep -c clipboard:hit)" "$hits"
rpc '{"method":"DlStopEngine","args":[]}' --max-time 60 >/dev/null
summary
