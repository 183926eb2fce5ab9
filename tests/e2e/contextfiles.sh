#!/usr/bin/env bash
# The context-file editor end to end over the web shell's /rpc on temporary
# folders: a tool's file (or its template) read, a project CLAUDE.md saved
# through a change plan, an outside edit between preview and apply kept, the
# undo from the journal, the path and size rules, an altered plan refused,
# and the white-label end-user mode refusing to plan.
set -u
bin=${1:?usage: contextfiles.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

home=$tmp/home
data=$home/roam/kavra-deck
proj=$home/proj
mkdir -p "$proj" "$data"
start_in home main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }

# call <out> <method> <python expression of the argument list>: the answer in $tmp/<out>.
call() {
  python3 -c 'import json,sys; print(json.dumps({"method": sys.argv[1], "args": eval(sys.argv[2])}))' "$2" "$3" \
    >"$tmp/body.json"
  curl -s --max-time 30 -H "Authorization: Bearer tok" --data-binary @"$tmp/body.json" "$url/rpc" >"$tmp/$1"
}
# get <out> <python expression over the answer d>
get() { jq_ "$2" <"$tmp/$1"; }
plan_of() { echo "json.load(open('$tmp/$1'))['result']"; }

# 1. A tool's own file without one: the template, not there yet, where the tool keeps it.
call f GetContextFile '["claude", "user"]'
check "claude user path" "$(get f 'd["result"]["path"]')" "$home/.claude/CLAUDE.md"
check "claude user exists" "$(get f 'd["result"]["exists"]')" False
check "claude template" "$(get f 'repr(d["result"]["content"])')" \
  "'# Project Context\\n\\nDescribe your project, coding standards, and any relevant context here.\\n'"
check "claude scope kept" "$(get f 'd["result"]["scope"]')" user
call f GetContextFile '["Claude", "user"]'
check "capital C refused" "$(get f 'd["error"]')" "unknown tool: Claude"
mkdir -p "$home/.gemini" && printf 'gem rules\n' >"$home/.gemini/GEMINI.md"
call f GetContextFile '["gemini", "global"]'
check "existing file read" "$(get f 'd["result"]["content"]+str(d["result"]["exists"])')" "gem rules
True"

# 2. Plan, apply, undo of a project CLAUDE.md.
file=$proj/CLAUDE.md
printf 'old rules\n' >"$file"
call plan BuildContextFilePlan "['$file', 'new rules\\n']"
check "plan intent" "$(get plan 'd["result"]["intent"]')" save-context-file
check "plan kind" "$(get plan 'd["result"]["changes"][0]["kind"]')" update
check "plan diff" "$(get plan '"+new rules" in d["result"]["changes"][0]["unifiedDiff"]')" True
call res ApplyContextFilePlan "[$(plan_of plan)]"
check "apply succeeded" "$(get res 'd["result"]["success"]')" True
check "file written" "$(cat "$file")" "new rules"
tx=$(get res 'd["result"]["txID"]')

# An outside edit after the preview: a failed result, the edit stays.
call plan2 BuildContextFilePlan "['$file', 'mine\\n']"
printf 'edited outside\n' >"$file"
call res2 ApplyContextFilePlan "[$(plan_of plan2)]"
check "stale apply failed" "$(get res2 'd["result"]["success"]')" False
check "stale apply phase" "$(get res2 'd["result"]["phase"]')" pending
check "stale apply no error" "$(get res2 '"error" in d')" False
check "outside edit kept" "$(cat "$file")" "edited outside"

# The undo finds the file changed since the save and says so; forced, it puts the old text back.
call u UndoContextFileSave "['$tx', False]"
check "undo conflict" "$(get u 'd["result"]["success"], len(d["result"].get("conflicts", []))')" "(False, 1)"
check "conflict left the file" "$(cat "$file")" "edited outside"
printf 'new rules\n' >"$file"
call u UndoContextFileSave "['$tx', False]"
check "undo succeeded" "$(get u 'd["result"]["success"]')" True
check "old text back" "$(cat "$file")" "old rules"
call u UndoContextFileSave "['no-such-tx', False]"
check "unknown record" "$(get u 'd["result"]["rawError"].startswith("找不到这次保存的记录(超过 14 天的记录会被清理): ")')" True

# 3. Paths and sizes.
call r BuildContextFilePlan "['$proj/README.md', 'x']"
check "README refused" "$(get r 'd["error"].startswith("refusing to write")')" True
call r BuildContextFilePlan "['proj/CLAUDE.md', 'x']"
check "relative refused" "$(get r 'd["error"]')" 'context file path must be an absolute, clean path: "proj/CLAUDE.md"'
call r BuildContextFilePlan "['$file', 'x' * 1048577]"
check "1048577 bytes refused" "$(get r 'd["error"]')" "上下文文件内容过大(1048577 字节,上限 1048576):请精简后再保存"
call big BuildContextFilePlan "['$file', 'x' * 1048576]"
check "1048576 bytes planned" "$(get big 'len(d["result"]["changes"][0]["after"])')" 1048576
call r ApplyContextFilePlan "[$(plan_of big)]"
check "1048576 bytes applied" "$(get r 'd["result"]["success"]')" True
check "1048576 bytes on disk" "$(stat -c %s "$file")" 1048576

# A plan whose intent was changed is refused before anything is written.
call plan3 BuildContextFilePlan "['$file', 'short\\n']"
call r ApplyContextFilePlan "[dict($(plan_of plan3), intent='save-single-file')]"
check "altered intent refused" "$(get r 'd["result"]["success"], d["result"]["phase"]')" "(False, 'pending')"
check "altered intent texts" "$(get r 'd["result"]["whatHappened"]')" "这份变更计划不是合法的上下文文件保存,已拒绝写入。"
check "altered intent wrote nothing" "$(stat -c %s "$file")" 1048576

# 4. The white-label end-user mode.
printf '{"appMode": "enduser"}\n' >"$data/app-settings.json"
call r BuildContextFilePlan "['$file', 'x']"
check "end user refused" "$(get r 'd["error"]')" "当前为白标终端用户模式,不能编辑工具的上下文文件;如需修改请联系你的服务提供方"
call r ApplyContextFilePlan "[$(plan_of plan3)]"
check "end user apply" "$(get r 'd["result"]["whatHappened"]')" "白标终端用户模式下不能编辑上下文文件。"
check "end user wrote nothing" "$(stat -c %s "$file")" 1048576

summary
