#!/usr/bin/env bash
# What the browsers see, over the web shell: DlNmhStatus with nothing
# registered, with another installation's manifest in Chrome's folder, with a
# RavoZizu folder in the local data folder, with a link of ours to a manifest
# whose relay is gone; the relay pipe handed to the agent only while the
# takeover is on, and the carried relay's ping answered through it; the
# end-user lock.
set -u
bin=${1:?usage: downloads_nmh.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

root=$tmp/main
mkdir -p "$root/local"
envextra=(LOCALAPPDATA="$root/local" USERNAME="Zoë")
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
status_() { rpc '{"method":"DlNmhStatus","args":[]}' --max-time 30; }
pipe='\\.\pipe\kavra-deck-dl-zo_c3_ab'
chrome=$root/config/google-chrome/NativeMessagingHosts
nmhdir=$root/roam/kavra-deck/download-engine/nmh

st=$(status_)
check "supported" "$(jq -r .result.supported <<<"$st")" true
check "nothing registered" "$(jq -r .result.state <<<"$st")" missing
check "four browsers in order" "$(jq -r '[.result.targets[].label] | join(",")' <<<"$st")" "Chrome,Edge,Firefox,Chromium"
check "every key missing" "$(jq -r '[.result.targets[].reason] | unique | join(",")' <<<"$st")" key-missing
check "key paths of the user" "$(jq -r '[.result.targets[].keyPath | startswith("HKCU\\")] | all' <<<"$st")" true
check "the account's pipe" "$(jq -r .result.pipe <<<"$st")" "$pipe"
# The build carries the relay program: its path in the engine's version folder, which the status does not unpack.
bin_root=$root/local/kavra-deck/download-engine/bin
relay=$(jq -r .result.relayPath <<<"$st")
check "no block" "$(jq -r .result.blockCode <<<"$st")" ""
check "can enable, bundled" "$(jq -r '[.result.canEnable, .result.bundled] | join(",")' <<<"$st")" "true,true"
check "the relay in a version folder" "$(sed -E "s|^$bin_root/[^/]+/deck-dl-nmh\$|ok|" <<<"$relay")" ok
check "nothing unpacked by the status" "$(ls -A "$bin_root" 2>/dev/null | wc -l)" 0
check "every key written" "$(jq -r '.result | keys | length' <<<"$st")" 17

# Another installation's own manifest in Chrome's folder, naming a program that exists.
mkdir -p "$chrome" "$root/opt/rz"
printf '#!/bin/sh\n' >"$root/opt/rz/relay"
printf '{"name":"com.ravozizu.nmh","path":"%s","type":"stdio"}\n' "$root/opt/rz/relay" >"$chrome/com.ravozizu.nmh.json"
st=$(status_)
check "other install" "$(jq -r '.result.targets[0] | .state + "/" + .reason' <<<"$st")" "otherInstall/points-elsewhere"
check "overall other install" "$(jq -r .result.state <<<"$st")" otherInstall
check "registry signal" "$(jq -r '.result.signals[] | select(.kind == "registry") | .detail' <<<"$st")" \
  "HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\com.ravozizu.nmh -> $chrome/com.ravozizu.nmh.json"
check "blocked by RavoZizu" "$(jq -r .result.blockCode <<<"$st")" ravozizu-installed
check "block message" "$(jq -r .result.blockMessage <<<"$st")" "浏览器扩展当前由 RavoZizu 接管；如需由 Deck 接管，请先卸载 RavoZizu。"
check "the browser's file left as it was" "$(jq -r .path "$chrome/com.ravozizu.nmh.json")" "$root/opt/rz/relay"
rm "$chrome/com.ravozizu.nmh.json"

# A RavoZizu folder in the local data folder alone blocks.
mkdir "$root/local/RavoZizu"
st=$(status_)
check "installDir signal" "$(jq -r '.result.signals[] | select(.kind == "installDir") | .detail' <<<"$st")" "$root/local/RavoZizu"
check "installDir blocks" "$(jq -r '.result.blockCode + "/" + .result.state' <<<"$st")" "ravozizu-installed/missing"
rmdir "$root/local/RavoZizu"

# A link of ours to our manifest: naming the expected relay, not unpacked yet, then a relay elsewhere that is gone.
mkdir -p "$nmhdir"
ours_() {
  jq -n --arg p "$1" '{name:"com.ravozizu.nmh",description:"x",path:$p,type:"stdio",
    allowed_origins:["chrome-extension://meleenglfggcmcajknpeeeiobnpfmahc/","chrome-extension://nglkkjbogjghekbhhcnccnpfedjbdhhd/"]}' \
    >"$nmhdir/com.ravozizu.nmh.json"
}
ln -s "$nmhdir/com.ravozizu.nmh.json" "$chrome/com.ravozizu.nmh.json"
ours_ "$relay"
st=$(status_)
check "relay missing" "$(jq -r '.result.targets[0] | .state + "/" + .reason' <<<"$st")" "broken/relay-missing"
check "overall broken" "$(jq -r .result.state <<<"$st")" broken
check "the others missing" "$(jq -r '[.result.targets[1:][].state] | unique | join(",")' <<<"$st")" missing
ours_ "$root/gone/deck-dl-nmh"
check "relay moved" "$(status_ | jq -r '.result.targets[0] | .state + "/" + .reason')" "broken/relay-moved"
rm "$chrome/com.ravozizu.nmh.json"

# The agent gets the pipe only while the takeover is on.
agent_pipe() {
  local pid
  pid=$(tr -dc 0-9 <"$root/roam/kavra-deck/download-engine/agent.pid")
  tr '\0' '\n' <"/proc/$pid/environ" | sed -n 's/^RAVOZIZU_NMH_PIPE=//p'
}
check "engine starts" "$(rpc '{"method":"DlEnsureEngine","args":[]}' --max-time 120 | jq -r .result.state)" running
check "no pipe without the takeover" "$(agent_pipe)" ""
check "stop" "$(rpc '{"method":"DlStopEngine","args":[]}' --max-time 60)" '{"result":null}'
printf '{"version":1,"enabled":true,"pipe":""}' >"$root/roam/kavra-deck/download-engine/nmh-backup.json"
check "engine starts again" "$(rpc '{"method":"DlEnsureEngine","args":[]}' --max-time 120 | jq -r .result.state)" running
check "the account's pipe in the agent" "$(agent_pipe)" "$pipe"
st=$(status_)
check "enabled, running, no restart" \
  "$(jq -r '[.result.enabled, .result.engineRunning, .result.engineNeedsRestart] | join(",")' <<<"$st")" "true,true,false"
# The unpacked relay, with a sidecar naming that pipe, takes a browser's ping to the agent and its pong back.
check "the relay unpacked" "$([[ -x $relay ]] && echo yes)" yes
jq -n --arg p "$pipe" '{pipe:$p,launch:{exe:"",args:[]}}' >"$(dirname "$relay")/ravozizu_nmh.relay.json"
frame='import struct,sys; m=sys.argv[1].encode(); sys.stdout.buffer.write(struct.pack("<I",len(m))+m)'
unframe='import struct,sys; d=sys.stdin.buffer.read(); n=struct.unpack("<I",d[:4])[0]; print(d[4:4+n].decode())'
check "ping through the relay" "$(python3 -c "$frame" '{"type":"ping","id":1}' |
  timeout 60 "${envcmd[@]}" "$relay" chrome-extension://meleenglfggcmcajknpeeeiobnpfmahc/ | python3 -c "$unframe")" \
  '{"type":"pong","id":1}'
rpc '{"method":"DlStopEngine","args":[]}' --max-time 60 >/dev/null

# The end-user mode.
envextra=(LOCALAPPDATA="$tmp/eu/local")
mkdir -p "$tmp/eu/roam/kavra-deck"
printf '{"appMode":"enduser"}\n' >"$tmp/eu/roam/kavra-deck/app-settings.json"
start_gui eu || { echo "FAIL: end-user start"; cat "$tmp/eu.err"; exit 1; }
check "locked" "$(status_ | jq -r .error)" "dl-locked: 下载中心在该模式下不可用"
summary
