#!/usr/bin/env bash
# Reclaiming space over the web shell: a plan of an npm cache (by top-level
# child, a child too deep to measure refused) and of old Codex sessions, its
# 200-entry view, then the move into the temporary XDG_DATA_HOME Trash with
# its progress events; a file deleted meanwhile counts as missing, a file or
# a parent folder swapped for a link leading outside fails with "link", and a
# plan applies once.
set -u
bin=${1:?usage: diskkeeper_clean.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

root=$tmp/main
mkdir -p "$root/roam/kavra-deck"
npm=$root/.npm/_cacache
mkdir -p "$npm/index-v5/aa" "$npm/content-v2/sha512"
truncate -s 3000 "$npm/content-v2/sha512/x"
truncate -s 1000 "$npm/content-v2/sha512/y"
truncate -s 2000 "$npm/index-v5/aa/i"
truncate -s 10 "$npm/_lockfile"
deep=$npm/tmp
for i in $(seq 13); do deep=$deep/l$i; done
mkdir -p "$deep" && truncate -s 1 "$deep/f"
sessions=$root/.codex/sessions
mkdir -p "$sessions/2026/10" "$sessions/2026/11" "$sessions/2026/12"
for i in $(seq 125); do truncate -s 100 "$sessions/2026/10/r$i.jsonl" "$sessions/2026/11/r$i.jsonl"; done
touch -d '40 days ago' "$sessions"/2026/1[01]/*.jsonl
truncate -s 100 "$sessions/2026/12/new.jsonl"
truncate -s 100 "$sessions/2026/10/notes.txt"
touch -d '40 days ago' "$sessions/2026/10/notes.txt"
mkdir -p "$tmp/outside/sub" && truncate -s 77 "$tmp/outside/sub/r1.jsonl" "$tmp/outside/r2.jsonl"
for i in $(seq 125); do truncate -s 5 "$tmp/outside/r$i.jsonl"; done

start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
listen_events "$tmp/events.txt" 300 || exit 1
curl -s -o /dev/null -H "Authorization: Bearer tok" -d '{"event":"frontend:ready"}' "$url/emit"
applied() { events_json "$tmp/events.txt" | jq -c 'select(.name == "diskkeeper:apply-progress") | .data'; }

check "empty selection" "$(rpc '{"method":"DiskKeeperPlan","args":[[],0]}' | jq -r .error)" "plan-invalid: 没有选中任何位置"
check "unknown id" "$(rpc '{"method":"DiskKeeperPlan","args":[["npm-cache","x"],0]}' | jq -r .error)" "plan-invalid: 未知位置 x"
scan1=$(rpc '{"method":"DiskKeeperScan","args":[false]}' --max-time 120)
# The scan counts down to level 12, so the deepest file is not in it.
check "scan: npm cache" "$(jq -c '.result.locations[] | select(.id == "npm-cache") | .bytes' <<<"$scan1")" 6010

older=$(rpc '{"method":"DiskKeeperPlan","args":[["npm-cache"],0]}' --max-time 120 | jq -r .result.id)
plan=$(rpc '{"method":"DiskKeeperPlan","args":[["npm-cache","codex-sessions","npm-cache"],30]}' --max-time 120)
check "no error" "$(jq -r '.error // "none"' <<<"$plan")" none
check "locations once, in order" "$(jq -c '[.result.locations[] | [.id, .count, .ageDays]]' <<<"$plan")" \
  '[["npm-cache",3,0],["codex-sessions",250,30]]'
check "npm children largest first" "$(jq -c '[.result.entries[] | select(.locationId == "npm-cache") | [.path, .bytes, .isDir]]' <<<"$plan")" \
  "[[\"$npm/content-v2\",4000,true],[\"$npm/index-v5\",2000,true],[\"$npm/_lockfile\",10,false]]"
check "deep child skipped" "$(jq -c '[.result.skipped[] | [.path, .code]]' <<<"$plan")" "[[\"$npm/tmp\",\"size-unknown\"]]"
check "its reason" "$(jq -r '.result.skipped[0].reason | startswith("这个目录太大")' <<<"$plan")" true
check "truncated" "$(jq -r .result.truncated <<<"$plan")" true
check "count is all of it" "$(jq -c '[.result.count, (.result.entries | length), .result.totalBytes]' <<<"$plan")" \
  "[253,200,$((6010 + 25000))]"
check "can apply" "$(jq -r .result.canApply <<<"$plan")" true
check "the older plan is stale" "$(rpc '{"method":"DiskKeeperApply","args":["'"$older"'"]}' | jq -r .error)" \
  "plan-stale: 这个清理计划已经过期,请重新生成计划后再确认"
id=$(jq -r .result.id <<<"$plan")

# Meanwhile: one session deleted, one swapped for a link to a file outside,
# and the folder of the November sessions swapped for a link to a folder outside.
rm "$sessions/2026/10/r3.jsonl"
rm "$sessions/2026/10/r1.jsonl" && ln -s "$tmp/outside/sub" "$sessions/2026/10/r1.jsonl"
mv "$sessions/2026/11" "$tmp/november"
ln -s "$tmp/outside" "$sessions/2026/11"
before_outside=$(find "$tmp/outside" "$tmp/november" -type f | sort | xargs md5sum)

res=$(rpc '{"method":"DiskKeeperApply","args":["'"$id"'"]}' --max-time 120)
check "apply: no error" "$(jq -r '.error // "none"' <<<"$res")" none
check "moved, missing" "$(jq -c '[.result.moved, .result.missing, .result.bytes]' <<<"$res")" "[126,1,$((6010 + 12300))]"
check "failed: the link and every session under the swapped folder" \
  "$(jq -c '[.result.failed[].code] | group_by(.) | map([.[0], length])' <<<"$res")" '[["link",126]]'
check "failed text" "$(jq -r '.result.failed[0].err' <<<"$res")" "路径现在是链接或特殊文件,为安全跳过"
check "nothing outside moved" "$(find "$tmp/outside" "$tmp/november" -type f | sort | xargs md5sum)" "$before_outside"
trash=$root/data/Trash
check "entries in the Trash" "$(ls "$trash/files" | wc -l)" 126
check "trash size equals moved bytes" "$(find "$trash/files" -type f -printf '%s\n' | paste -sd+ | bc)" $((6010 + 12300))
check "info of the npm content" "$(grep '^Path=' "$trash/info/content-v2.trashinfo")" "Path=$npm/content-v2"
check "info of a session" "$(grep '^Path=' "$trash/info/r2.jsonl.trashinfo")" "Path=$sessions/2026/10/r2.jsonl"
check "an info per item" "$(ls "$trash/info" | wc -l)" 126
check "the rest stays" "$(cd "$root" && find .npm .codex/sessions/2026/10 .codex/sessions/2026/12 -type f | sort | paste -sd' ')" \
  ".codex/sessions/2026/10/notes.txt .codex/sessions/2026/12/new.jsonl .npm/_cacache/tmp/l1/l2/l3/l4/l5/l6/l7/l8/l9/l10/l11/l12/l13/f"
for _ in $(seq 600); do [[ $(applied | wc -l) -ge 1 ]] && break; sleep 0.05; done
check "progress per batch" "$(applied | jq -c '[.done, .total]' | paste -sd' ')" "[126,126]"

check "the same id again" "$(rpc '{"method":"DiskKeeperApply","args":["'"$id"'"]}' | jq -r .error)" \
  "plan-stale: 这个清理计划已经过期,请重新生成计划后再确认"
scan2=$(rpc '{"method":"DiskKeeperScan","args":[false]}' --max-time 120)
check "the next scan measures again" "$(jq -c '.result.locations[] | select(.id == "npm-cache") | .bytes' <<<"$scan2")" 0

summary
