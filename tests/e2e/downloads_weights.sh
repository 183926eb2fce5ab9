#!/usr/bin/env bash
# Model-weight downloads over the web shell with the carried engine and two
# loopback mirrors: a plan sizes one link by its range answer (HEAD refused)
# and one by HEAD, checks the disk and is kept under a "wp" identifier for 15
# minutes; a prefix rule moves a link onto the second mirror; a link with a
# user name is refused by number. The start brings the stopped engine up and
# the files arrive byte for byte; a used plan cannot start again. A link
# larger than the disk plans as short and starts nothing. The import guide
# names the finished file; cancelling a finished task keeps the file; tasks
# not made here, and too many ids, are refused.
set -u
bin=${1:?usage: downloads_weights.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
export NODE_PATH=$here/browser/node_modules

serve_bg origin python3 "$here/downloads/weightserver.py" || exit 1
origin=$served
serve_bg mirror python3 "$here/downloads/weightserver.py" || exit 1
mirror=$served

root=$tmp/main
save=$tmp/weights/save
mkdir -p "$root/local"
envextra=(LOCALAPPDATA="$root/local")
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }

wait_for() {  # wait_for <description> <command...>: polls up to 90 s
  local what=$1
  shift
  for _ in $(seq 900); do "$@" && return 0; sleep 0.1; done
  echo "FAIL: timed out waiting for $what"
  return 1
}
plan() {  # plan <urls JSON array> [rewrites JSON array]
  rpc "{\"method\":\"DlWeightsPlan\",\"args\":[{\"runtimeId\":\"ollama\",\"urls\":$1,\"saveDir\":\"$save\",\"rewrites\":${2:-[]}}]}" --max-time 60
}

check "idle before any start" "$(rpc '{"method":"DlEngineStatus","args":[]}' | jq -r .result.state)" idle

p=$(plan "[\"$origin/a/first.gguf\",\"$origin/b/second.gguf\"]")
check "sizes" "$(jq -c '[.result.items[].sizeBytes]' <<<"$p")" "[1234,2048]"
check "names" "$(jq -c '[.result.items[].fileName]' <<<"$p")" '["first.gguf","second.gguf"]'
check "total" "$(jq .result.totalBytes <<<"$p")" 3282
check "size known" "$(jq .result.sizeKnown <<<"$p")" true
check "disk checked" "$(jq .result.diskChecked <<<"$p")" true
check "disk ok" "$(jq .result.diskOk <<<"$p")" true
check "save folder" "$(jq -r .result.saveDir <<<"$p")" "$save"
plan_id=$(jq -r .result.planId <<<"$p")
check "plan id form" "$([[ "$plan_id" =~ ^wp[0-9a-f]{24}$ ]] && echo yes)" yes
expires=$(jq -r .result.expiresAt <<<"$p")
ahead=$(($(date -d "$expires" +%s) - $(date +%s)))
check "expires 15 minutes ahead" "$([[ $ahead -ge 880 && $ahead -le 901 ]] && echo yes || echo "$ahead s")" yes
check "nothing made by planning" "$([[ -e "$save" ]] && echo made || echo none)" none

r=$(plan "[\"$origin/a/first.gguf\",\"$origin/b/second.gguf\"]" "[{\"from\":\"$origin/a\",\"to\":\"$mirror/mirror-a/\"}]")
check "rule rewrites the first" "$(jq -c '[.result.items[].rewritten]' <<<"$r")" "[true,false]"
check "the new link" "$(jq -r '.result.items[0].url' <<<"$r")" "$mirror/mirror-a/first.gguf"
check "the link as typed" "$(jq -r '.result.items[0].originalUrl' <<<"$r")" "$origin/a/first.gguf"
check "sized on the mirror" "$(jq '.result.items[0].sizeBytes' <<<"$r")" 1234

userlink=${origin/http:\/\//http://someone@}
check "a link with a user name" "$(plan "[\"$userlink/a/first.gguf\"]" | jq -r .error)" \
  "dl-weights: 第 1 个链接不能用：必须是 http 或 https 开头、不带账号密码的完整直链"

s=$(rpc "{\"method\":\"DlWeightsStart\",\"args\":[\"$plan_id\"]}" --max-time 180)
check "two task ids" "$(jq '.result.taskIds | length' <<<"$s")" 2
check "engine started by the start" "$(rpc '{"method":"DlEngineStatus","args":[]}' | jq -r .result.state)" running
ids=$(jq -c .result.taskIds <<<"$s")
first=$(jq -r '.[0]' <<<"$ids")
progress() { rpc "{\"method\":\"DlWeightsProgress\",\"args\":[$ids]}" | jq -r '[.result[].state] | join(",")'; }
both_done() { [[ $(progress) == completed,completed ]]; }
wait_for "both completed" both_done
check "both rows completed" "$(progress)" "completed,completed"
for f in first.gguf second.gguf; do
  curl -s -o "$tmp/$f.want" "$origin/bytes/$f"
  check "$f equals the served bytes" "$(cmp -s "$tmp/$f.want" "$save/$f" && echo same || echo differs)" same
done
check "a used plan" "$(rpc "{\"method\":\"DlWeightsStart\",\"args\":[\"$plan_id\"]}" | jq -r .error)" \
  "dl-weights: 这份下载计划已过期，请重新检查一次"
check "registry file private" "$(stat -c %a "$root/roam/kavra-deck/download-engine/weights-tasks.json")" 600

ci=$(rpc '{"method":"DlConnectInfo","args":[]}')
shell_origin=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$tmp/main.out" | head -1)
bridge() { node "$here/downloads/bridge_call.cjs" "$(jq -r .result.wsUrl <<<"$ci")" "$(jq -r .result.token <<<"$ci")" "$shell_origin" "$@"; }
count_tasks() { bridge daemon.task.list '{}' | jq length; }
before=$(count_tasks)

h=$(plan "[\"$origin/h/huge.gguf\"]")
check "huge: disk not ok" "$(jq .result.diskOk <<<"$h")" false
check "huge: short" "$(jq '.result.shortBytes > 0' <<<"$h")" true
e=$(rpc "{\"method\":\"DlWeightsStart\",\"args\":[\"$(jq -r .result.planId <<<"$h")\"]}" --max-time 60 | jq -r .error)
check "huge: start refused" "${e%%约*}约" "dl-disk: 磁盘空间不够，还差约"
check "huge: the amount" "$([[ "$e" =~ 约\ [0-9]+\.[0-9]\ GB$ ]] && echo yes || echo "$e")" yes
check "huge: no task" "$(count_tasks)" "$before"

g=$(rpc "{\"method\":\"DlWeightsImportGuide\",\"args\":[\"$first\"]}")
check "guide path" "$(jq -r .result.path <<<"$g")" "$save/first.gguf"
check "guide runtime" "$(jq -r .result.runtimeId <<<"$g")" ollama
check "guide text names the file" "$(jq -r '.result.text | contains("'"$save"'/first.gguf")' <<<"$g")" true
check "a step names the file" "$(jq -r '[.result.steps[] | (.text // "") | contains("'"$save"'/first.gguf")] | any' <<<"$g")" true

foreign=$(bridge daemon.task.create "{\"request\":{\"url\":\"$origin/b/second.gguf\",\"fileName\":\"other.gguf\",\"saveDir\":\"$tmp/weights/other\"}}" | jq -r .taskId)
check "a foreign task is refused" "$(rpc "{\"method\":\"DlWeightsCancel\",\"args\":[\"$foreign\"]}" | jq -r .error)" \
  "dl-weights: 这不是权重下载创建的任务，请在下载中心里管理它"
many=$(jq -cn '[range(21) | "t\(.)"]')
check "21 ids" "$(rpc "{\"method\":\"DlWeightsProgress\",\"args\":[$many]}" | jq -r .error)" "dl-weights: 一次最多查询 20 个任务"

check "cancel a finished task" "$(rpc "{\"method\":\"DlWeightsCancel\",\"args\":[\"$first\"]}" --max-time 30)" '{"result":null}'
check "its file stays" "$(cmp -s "$tmp/first.gguf.want" "$save/first.gguf" && echo kept || echo gone)" kept
first_gone() { [[ $(rpc "{\"method\":\"DlWeightsProgress\",\"args\":[[\"$first\"]]}" | jq -r '.result[0].state') == missing ]]; }
wait_for "the task gone" first_gone
check "no longer a weights task" "$(rpc "{\"method\":\"DlWeightsCancel\",\"args\":[\"$first\"]}" | jq -r .error)" \
  "dl-weights: 这不是权重下载创建的任务，请在下载中心里管理它"

rpc '{"method":"DlStopEngine","args":[]}' --max-time 60 >/dev/null
summary
