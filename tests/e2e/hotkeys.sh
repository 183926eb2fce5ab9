#!/usr/bin/env bash
# Global hotkeys of the running program on a virtual X display: a chord from
# hotkey.json fires its event on /events, a chord another X client holds is
# logged as a failed registration while the others register, and a damaged
# hotkey.json is kept as a bad copy while the defaults apply.
set -u
bin=${1:?usage: hotkeys.sh <kavra-deck binary> <deck_xkeys binary>}
xkeys=${2:?usage: hotkeys.sh <kavra-deck binary> <deck_xkeys binary>}
if [[ -z "${DISPLAY:-}" ]]; then
  command -v xvfb-run >/dev/null || { echo "SKIP: no X display and no xvfb-run"; exit 0; }
  # -noreset: the program starts twice, and a connection made while Xvfb resets
  # after its last client left fails.
  exec xvfb-run -a -s -noreset "$0" "$@"
fi
source "$(dirname "$0")/lib.sh"

wait_for() {  # wait_for <file> <pattern>
  for _ in $(seq 200); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
events() {
  curl -s -N --max-time 60 -D "$tmp/$1.hdr" -H "Authorization: Bearer tok" "$url/events" >"$tmp/$1.events" &
  pids+=($!)
  wait_for "$tmp/$1.hdr" "text/event-stream"
  curl -s --max-time 5 -H "Authorization: Bearer tok" -d '{"event":"frontend:ready"}' "$url/emit" >/dev/null
}
envextra=(DISPLAY="$DISPLAY" XAUTHORITY="${XAUTHORITY:-}")

# Another X client holds Ctrl+Shift+W (X modifier bits: Shift 1 + Control 4).
# It keeps the grab until its standard input closes: a pipe this script holds
# open, so nothing outlives the script to keep the test's output open.
mkfifo "$tmp/hold.in"
"$xkeys" hold 5 w <"$tmp/hold.in" >"$tmp/hold.out" &
holder=$!
pids+=($holder)
exec 7>"$tmp/hold.in"
wait_for "$tmp/hold.out" "held" || echo "FAIL: the other client did not grab"

mkdir -p "$tmp/a/roam/kavra-deck"
printf '{"quickSwitch":"Alt+Q"}' >"$tmp/a/roam/kavra-deck/hotkey.json"
start_gui a || { echo "FAIL: web shell did not start"; cat "$tmp/a.err"; exit 1; }
events a
log=$tmp/a/roam/kavra-deck/logs/deck.log
wait_for "$log" "hotkey registration failed" || echo "FAIL: no registration failure logged"
check "held chord logged" "$(grep -c 'hotkey registration failed: binding=showWindow shortcut=Ctrl+Shift+W err=' "$log")" 1
check "only the held chord failed" "$(grep -c 'hotkey registration failed' "$log")" 1

"$xkeys" press Alt_L q
wait_for "$tmp/a.events" "^event: hotkey:quickSwitch" || echo "FAIL: Alt+Q gave no hotkey:quickSwitch"
check "Alt+Q event" "$(grep -c '^event: hotkey:quickSwitch' "$tmp/a.events")" 1
# Ctrl+Shift+P, the old default of quickSwitch, is not bound any more; the
# default chord of show-live registered beside Alt+Q. Events keep their order.
"$xkeys" press Control_L Shift_L p
"$xkeys" press Control_L Shift_L l
wait_for "$tmp/a.events" "^event: hotkey:show-live" || echo "FAIL: Ctrl+Shift+L gave no hotkey:show-live"
check "Ctrl+Shift+P unbound" "$(grep -c '^event: hotkey:quickSwitch' "$tmp/a.events")" 1
kill -TERM "${pids[-2]}" 2>/dev/null
wait_exit "${pids[-2]}"

# A damaged file: a bad copy, the defaults (Ctrl+Shift+P fires quickSwitch), the line on stderr.
mkdir -p "$tmp/b/roam/kavra-deck"
printf '{"quickSwitch":' >"$tmp/b/roam/kavra-deck/hotkey.json"
kill -TERM "$holder" 2>/dev/null
start_gui b || { echo "FAIL: second start"; cat "$tmp/b.err"; exit 1; }
events b
"$xkeys" press Control_L Shift_L p
wait_for "$tmp/b.events" "^event: hotkey:quickSwitch" || echo "FAIL: the default chord gave no event"
check "corrupt line" "$(grep -c 'hotkey: corrupt hotkey.json, falling back to defaults: ' "$tmp/b.err")" 1
bad=$(ls "$tmp/b/roam/kavra-deck" | grep -c '^hotkey.json.bad-')
check "bad copy kept" "$bad" 1
check "bad copy content" "$(cat "$tmp/b/roam/kavra-deck"/hotkey.json.bad-*)" '{"quickSwitch":'

summary
