#!/usr/bin/env bash
# The disk keeper over the web shell: a scan of a home folder with old
# transcripts, an npm cache, a uv cache behind a refused variable, a cache too
# deep to walk whole and a location that cannot be read; its progress on
# /events, the report kept ten minutes unless forced, and a location's folder
# opened with the file manager found first on PATH.
set -u
bin=${1:?usage: diskkeeper.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

root=$tmp/main
data=$root/roam/kavra-deck
mkdir -p "$root" "$data"
# Transcripts: a 600 MB log of 91 days ago, a .json of the same age and an old
# log in the project's memory folder; only the first is reclaimable.
proj=$root/.claude/projects/p
mkdir -p "$proj/memory"
truncate -s 600M "$proj/big.jsonl"
truncate -s 1000 "$proj/meta.json"
truncate -s 2000 "$proj/memory/notes.jsonl"
touch -d '91 days ago' "$proj/big.jsonl" "$proj/meta.json" "$proj/memory/notes.jsonl"
mkdir -p "$root/.npm/_cacache/index"
truncate -s 300 "$root/.npm/_cacache/index/a"
truncate -s 700 "$root/.npm/_cacache/b"
mkdir -p "$root/cache/uv"
truncate -s 5 "$root/cache/uv/x"
# A build cache 13 levels deep: counted down to level 12.
deep=$root/cache/go-build
for i in $(seq 13); do deep=$deep/l$i; mkdir -p "$deep"; truncate -s 1 "$deep/f"; done
# A location that cannot be read: the tool's folder is a plain file.
printf 'not a folder' >"$root/.codex"
# And, where permissions hold (not for root), a folder nobody may list.
if [[ $(id -u) != 0 ]]; then mkdir -p "$root/.gemini/tmp" && chmod 000 "$root/.gemini/tmp"; fi
printf '{}' >"$data/model-catalog.json"
# The file manager: a stand-in that writes down what it was asked to open.
mkdir -p "$tmp/stub"
cat >"$tmp/stub/xdg-open" <<SH
#!/bin/sh
printf '%s\n' "\$1" >>"$tmp/opened.txt"
SH
chmod +x "$tmp/stub/xdg-open"
envextra=(PATH="$tmp/stub:$PATH" XDG_CACHE_HOME="$root/cache" UV_CACHE_DIR="$root")

start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
listen_events "$tmp/events.txt" 300 || exit 1
curl -s -o /dev/null -H "Authorization: Bearer tok" -d '{"event":"frontend:ready"}' "$url/emit"
progress() { events_json "$tmp/events.txt" | jq -c 'select(.name == "diskkeeper:progress") | .data'; }
wait_progress() {  # wait_progress <count>
  for _ in $(seq 600); do [[ $(progress | wc -l) -ge $1 ]] && return 0; sleep 0.05; done
  return 1
}

first=$(rpc '{"method":"DiskKeeperScan","args":[false]}' --max-time 120)
loc() { jq -c --arg id "$1" ".result.locations[] | select(.id == \$id) | $2" <<<"$first"; }
check "no error" "$(jq -r '.error // "none"' <<<"$first")" none
check "platform" "$(jq -r .result.platform <<<"$first")" linux
check "can clean" "$(jq -r .result.canClean <<<"$first")" true
check "transcript days" "$(jq -r .result.transcriptDays <<<"$first")" 90
# 39 records less the five for Windows and the two for macOS; the download engine's are Windows only.
check "checked counts the absent locations" "$(jq -r .result.checked <<<"$first")" 32
check "fewer present than checked" "$(jq -r '.result.locations | length < 32' <<<"$first")" true
check "transcripts: all three files" "$(loc claude-projects .bytes)" $((600 * 1024 * 1024 + 3000))
check "transcripts: only the old log outside memory" "$(loc claude-projects .oldBytes)" $((600 * 1024 * 1024))
check "transcripts: files" "$(loc claude-projects '[.files, .oldFiles]')" "[3,1]"
check "transcripts: path" "$(loc claude-projects .path)" "\"$root/.claude/projects\""
check "npm cache from the unix record" "$(loc npm-cache '[.path, .bytes, .oldBytes]')" "[\"$root/.npm/_cacache\",1000,1000]"
check "no windows record" \
  "$(jq -c '[.result.locations[].id | select(. == "ollama-logs" or startswith("deck-download-engine"))]' <<<"$first")" "[]"
check "home in UV_CACHE_DIR is refused" "$(loc uv-cache .path)" "\"$root/cache/uv\""
check "too deep: partial, no message" "$(loc go-build '[.partial, .files, has("err")]')" "[true,12,false]"
check "the report is partial" "$(jq -r .result.partial <<<"$first")" true
check "unreadable: present with its error" "$(loc codex-sessions '[.bytes, (.err | length > 0)]')" "[0,true]"
if [[ $(id -u) != 0 ]]; then
  check "unlistable folder: present with its error" "$(loc gemini-tmp '[.bytes, (.err | length > 0)]')" "[0,true]"
  chmod 700 "$root/.gemini/tmp"
fi
check "categories in order" "$(jq -c '[.result.categories[].category]' <<<"$first")" \
  '["transcripts","caches","models","logs","deck"]'
check "system disk first" "$(jq -r '.result.disks[0].system' <<<"$first")" true
old=$(jq -c '.result.advice[] | select(.kind == "transcripts_old")' <<<"$first")
check "old transcripts advice" "$(jq -r .title <<<"$old")" "90 天前的会话记录占了 600 MB"
check "its preselection" "$(jq -c '[.locationIds, .preselect, .severity]' <<<"$old")" '[["claude-projects"],true,"warn"]'

# One progress event per checked location, numbered 1 to n.
wait_progress 32 || echo "FAIL: progress events did not arrive"
check "progress count" "$(progress | wc -l)" 32
check "progress done 1..n" "$(progress | jq -r .done | paste -sd' ')" "$(seq -s' ' 1 32)"
check "progress total" "$(progress | jq -r .total | sort -u)" 32
check "progress names a location" "$(progress | jq -r 'select(.current == "claude-projects") | .current')" claude-projects

# Within ten minutes the same report and no event; force measures again.
second=$(rpc '{"method":"DiskKeeperScan","args":[false]}' --max-time 120)
check "cached report" "$(jq -r .result.scannedAt <<<"$second")" "$(jq -r .result.scannedAt <<<"$first")"
truncate -s 1000 "$root/cache/uv/y"
forced=$(rpc '{"method":"DiskKeeperScan","args":[true]}' --max-time 120)
check "forced: a new scan" "$(jq -r '.result.scannedAt != "'"$(jq -r .result.scannedAt <<<"$first")"'"' <<<"$forced")" true
check "forced: measured again" "$(jq -c '.result.locations[] | select(.id == "uv-cache") | .bytes' <<<"$forced")" 1005
wait_progress 64 || echo "FAIL: the forced scan's events did not arrive"
check "the cached answer sent no event" "$(progress | wc -l)" 64

# Opening a location: its folder, or the folder that holds a file.
check "open transcripts" "$(rpc '{"method":"DiskKeeperOpen","args":["claude-projects"]}')" '{"result":null}'
for _ in $(seq 400); do grep -qx "$root/.claude/projects" "$tmp/opened.txt" 2>/dev/null && break; sleep 0.05; done
check "the opener got the folder" "$(cat "$tmp/opened.txt" 2>/dev/null)" "$root/.claude/projects"
check "open the model catalog" "$(rpc '{"method":"DiskKeeperOpen","args":["deck-model-catalog"]}')" '{"result":null}'
for _ in $(seq 400); do [[ $(wc -l <"$tmp/opened.txt" 2>/dev/null) -ge 2 ]] && break; sleep 0.05; done
check "the opener got the data folder" "$(tail -1 "$tmp/opened.txt" 2>/dev/null)" "$data"
check "unknown location" "$(rpc '{"method":"DiskKeeperOpen","args":["x"]}' | jq -r .error)" "location-not-found: 没有这个位置:x"

summary
