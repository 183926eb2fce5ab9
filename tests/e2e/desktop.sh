#!/usr/bin/env bash
# The desktop settings of the running program over POST /rpc on a fresh home:
# the toast settings in notify.json (status, an empty kinds list, a refused
# quiet-hours pair), the test toast off and without a session bus, the window
# preferences, a cold-start open link taken once, the hotkey defaults, and a
# screenshot without a display and on a 1024x768 virtual display.
set -u
bin=${1:?usage: desktop.sh <kavra-deck binary>}
if [[ -z "${DISPLAY:-}" && -z "${DECK_DESKTOP_NO_XVFB:-}" ]]; then
  command -v xvfb-run >/dev/null || { echo "SKIP: no X display and no xvfb-run"; exit 0; }
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi
source "$(dirname "$0")/lib.sh"
field() { jq -r "$2" <<<"$1"; }

start_gui a || { echo "FAIL: program did not start"; cat "$tmp/a.err"; exit 1; }
notify=$tmp/a/roam/kavra-deck/notify.json
s=$(rpc '{"method":"GetDesktopNotifyStatus","args":[]}')
check "platform" "$(field "$s" .result.platform)" linux
check "kinds in order" "$(field "$s" '.result.kinds | join(",")')" \
  "session_done,budget_alert,quota_low,quota_reset,routine_done,tool_stuck,ci_failed,needs_input,api_error,distill_hint,download_done,download_failed,download_approval"
# On Linux registering writes the icon file only: no registry key is named.
check "writes" "$(field "$s" '.result.registryWrites | join("|")')" "$tmp/a/roam/kavra-deck/appicon.png"
check "not registered" "$(field "$s" .result.registered)" false

r=$(rpc '{"method":"SaveDesktopNotifyConfig","args":[{"enabled":false,"kindsRev":2}]}')
check "save without kinds" "$r" '{"result":null}'
check "stored kinds" "$(jq -c .desktop.kinds "$notify")" '[]'
check "stored kindsRev" "$(jq -c .desktop.kindsRev "$notify")" 4
before=$(sha256sum "$notify")
r=$(rpc '{"method":"SaveDesktopNotifyConfig","args":[{"enabled":true,"quietFrom":"23:00"}]}')
check "half quiet hours refused" "$(field "$r" .error)" "静音时段需要同时填写开始和结束时间"
check "file unchanged" "$(sha256sum "$notify")" "$before"

r=$(rpc '{"method":"TestDesktopNotification","args":[]}')
check "test while off" "$(field "$r" .error)" "desktop-off: 系统通知还没开启,请先打开「在系统通知中心提醒我」"
rpc '{"method":"SaveDesktopNotifyConfig","args":[{"enabled":true,"kinds":["session_done"]}]}' >/dev/null
r=$(rpc '{"method":"TestDesktopNotification","args":[]}')
check "test without a bus" "$(field "$r" '.error | startswith("unavailable: 系统通知当前不可用")')" true

r=$(rpc '{"method":"SaveDesktopPrefs","args":[{"startMinimized":true,"closeToTray":true}]}')
check "close to tray needs a restart" "$(field "$r" .result.restartRequired)" true
check "autostart location" "$(field "$r" .result.autostart.location)" "~/config/autostart/kavra-deck.desktop"
check "no autostart error" "$(field "$r" '.result | has("autostartError")')" false

check "hotkeys" "$(field "$(rpc '{"method":"HotkeyList","args":[]}')" '[.result[] | .key + "=" + .shortcut] | join(",")')" \
  "captureToAssist=,quickSwitch=Ctrl+Shift+P,show-live=CommandOrControl+Shift+L,showWindow=Ctrl+Shift+W,summonAssist="

mkdir -p "$tmp/work"
r=$(rpc '{"method":"CaptureScreen","args":["'"$tmp/work"'"]}')
check "no display" "$(field "$r" .error)" "unsupported: 当前系统不支持截屏"
check "nothing staged" "$([[ -e $tmp/work/.kavra ]] && echo yes || echo no)" no

# A cold-start open link: the six keys once, then nothing. A link without an
# action is refused by the parse and handed over as its error.
start_gui link 'deck://open?action=assist&thread=t1' || { echo "FAIL: second start"; exit 1; }
got=$(rpc '{"method":"TakePendingDeeplinkOpen","args":[]}')
check "open link" "$(jq -cS .result <<<"$got")" '{"action":"assist","cwd":"","page":"","tab":"","thread":"t1","tool":""}'
check "taken once" "$(rpc '{"method":"TakePendingDeeplinkOpen","args":[]}')" '{"result":{}}'
start_gui link2 'deck://open?page=assist&thread=t1' || { echo "FAIL: third start"; exit 1; }
check "link without action" "$(rpc '{"method":"TakePendingDeeplinkOpen","args":[]}')" \
  '{"result":{"error":"deeplink: open 缺少 action"}}'

# On the virtual display: the whole screen as a PNG, the staged copy and its .gitignore.
if [[ -n "${DISPLAY:-}" ]]; then
  envextra=(DISPLAY="$DISPLAY" XAUTHORITY="${XAUTHORITY:-}")
  start_gui x || { echo "FAIL: start on the display"; exit 1; }
  r=$(rpc '{"method":"CaptureScreen","args":["'"$tmp/work"'"]}')
  img=$(field "$r" .result.imagePath)
  check "image in the capture folder" "$(dirname "$img")" "$tmp/x/roam/kavra-deck/captures"
  size=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]) if d[:8]==b"\x89PNG\r\n\x1a\n" else "not a png")' "$img")
  check "png size" "$size" 1024x768
  check "bytes" "$(field "$r" .result.bytes)" "$(stat -c %s "$img")"
  copy=$(field "$r" .result.workspacePath)
  check "staged copy" "$(dirname "$copy")" "$tmp/work/.kavra/captures"
  check "same picture" "$(cmp -s "$img" "$copy" && echo same)" same
  check "gitignore" "$(tail -1 "$tmp/work/.kavra/captures/.gitignore")" '*'
  check "listed" "$(field "$(rpc '{"method":"CaptureList","args":[0]}')" '.result[0].imagePath')" "$img"
fi
summary
