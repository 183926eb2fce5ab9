#!/usr/bin/env bash
# Files handed to the carried engine over /rpc: a torrent uploads and the agent
# keeps its bytes under the id it answered; a wrong type, a file one byte over
# 4 MiB and an upload while the engine is stopped are refused with their reason.
# A new access key: the running agent restarted with it, the old key refused,
# state.json holding the new one sealed.
set -u
bin=${1:?usage: downloads_blobs.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

root=$tmp/main
mkdir -p "$root/local" "$root/files"
envextra=(LOCALAPPDATA="$root/local")
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }

upload() { rpc "$(jq -cn --arg k "$1" --arg p "$2" '{method:"DlUploadBlob",args:[$k,$p]}')" --max-time 70; }
printf 'd4:infod4:name8:demo.isoee' >"$root/files/demo.torrent"
printf 'notes' >"$root/files/notes.txt"
head -c 4194305 /dev/zero >"$root/files/big.torrent"

check "stopped engine" "$(upload torrents "$root/files/demo.torrent" | jq -r .error)" "dl-busy: 引擎未运行,请先启动下载引擎"
check "still idle" "$(rpc '{"method":"DlEngineStatus","args":[]}' | jq -r .result.state)" idle

check "engine running" "$(rpc '{"method":"DlEnsureEngine","args":[]}' --max-time 120 | jq -r .result.state)" running
r=$(upload torrents "$root/files/demo.torrent")
id=$(jq -r .result <<<"$r")
check "an id answered" "$([[ $id =~ ^[0-9a-f]{32}$ ]] && echo yes || echo "$r")" yes
stored=$(find "$root" -path "*/blobs/torrents/$id" -type f | head -1)
check "the agent keeps the bytes" "$(cat "$stored" 2>/dev/null)" 'd4:infod4:name8:demo.isoee'
check "a text file" "$(upload torrents "$root/files/notes.txt" | jq -r .error)" "dl-file: 文件类型不对,需要 .torrent 文件"
check "one byte over" "$(upload torrents "$root/files/big.torrent" | jq -r .error)" "dl-file: 文件超过 4 MB 上限"
check "a plugin must be a package" "$(upload plugins "$root/files/demo.torrent" | jq -r .error)" "dl-file: 文件类型不对,需要 .fxplug / .zip 文件"

data=$root/roam/kavra-deck/download-engine
agent_key() { tr '\0' '\n' <"/proc/$(tr -dc 0-9 <"$data/agent.pid")/environ" | sed -n 's/^RAVOZIZU_TOKEN=//p'; }
old=$(agent_key)
sealed_before=$(jq -r .sealedAccessKey "$data/state.json")
check "rotation answers running" "$(rpc '{"method":"DlRotateAccessKey","args":[]}' --max-time 120 | jq -r .result.state)" running
new=$(agent_key)
check "the agent has another key" "$([[ ${#new} -ge 16 && "$new" != "$old" ]] && echo yes)" yes
port=$(rpc '{"method":"DlEngineStatus","args":[]}' | jq -r .result.agentPort)
blob() { curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $1" --data-binary 'd4:infoe' "http://127.0.0.1:$port/api/web/blobs/torrents"; }
check "the old key is refused" "$(blob "$old")" 401
check "the new key is taken" "$(blob "$new")" 200
sealed_after=$(jq -r .sealedAccessKey "$data/state.json")
check "state.json holds another sealed key" "$([[ $sealed_after == sbx1:* && "$sealed_after" != "$sealed_before" ]] && echo yes)" yes
check "never in clear" "$(grep -rlF -- "$new" "$root/roam" "$root/config" "$root/data" 2>/dev/null | wc -l)" 0

summary
