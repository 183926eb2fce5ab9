#!/usr/bin/env bash
# Task board actions through the web shell with the fake coding agent on PATH
# as quarn (it hangs until stopped) and a temporary pinned repository: a task
# started without a name gets its own worktree and branch, /events carries
# board:changed and the audit journal "board.start"; commit is refused while
# the task runs, and after the stop commit, a squash merge and the worktree's
# removal bring the change to main; a conflicting merge answers ok:false with
# the file and leaves main as it was; a bad task name leaves no worktree.
set -u
bin=${1:?usage: board_tasks.sh <kavra-deck binary> <fake agent>}
fake=$(readlink -f "${2:?usage: board_tasks.sh <kavra-deck binary> <fake agent>}")
source "$(dirname "$0")/lib.sh"

field() { python3 -c 'import json,sys; j=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"; }
arg() { python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' "$@"; }
task() {  # task <repo> <name> <prompt>: a BoardStartTask argument list
  python3 -c 'import json,sys; print(json.dumps([{"repoPath":sys.argv[1],"name":sys.argv[2],"prompt":sys.argv[3]}]))' "$@"
}
# wait_status <thread> <status>: polls the thread (60 s at most); prints the last status.
wait_status() {
  local s=""
  for _ in $(seq 600); do
    s=$(field "$(rpc "{\"method\":\"AssistGetThread\",\"args\":$(arg "$1")}")" 'j["result"]["thread"]["status"]')
    [[ "$s" == "$2" ]] && break
    sleep 0.1
  done
  echo "$s"
}

mkdir -p "$tmp/bin"
ln -s "$fake" "$tmp/bin/quarn"
export PATH="$tmp/bin:$PATH"
export GIT_CONFIG_GLOBAL=$tmp/gitconfig GIT_CONFIG_NOSYSTEM=1
printf '[user]\n\temail = t@example.invalid\n\tname = t\n' >"$GIT_CONFIG_GLOBAL"
envextra=(GIT_CONFIG_GLOBAL="$GIT_CONFIG_GLOBAL" GIT_CONFIG_NOSYSTEM=1 FAKE_AGENT_SCENARIO=hang)
start_gui a || { echo "FAIL: web shell did not start"; cat "$tmp/a.err"; exit 1; }
repo=$tmp/a/code/app
mkdir -p "$repo"
git -C "$repo" init -q -b main
printf 'one\n' >"$repo/a.txt"
git -C "$repo" add -A && git -C "$repo" commit -q -m base
r=$(rpc "{\"method\":\"BoardAddRepo\",\"args\":$(arg "$repo")}")
check "repository pinned" "$(field "$r" '[x["path"] for x in j["result"]["repos"]]')" "['$repo']"

curl -s -N --max-time 240 -H "Authorization: Bearer tok" "$url/events" >"$tmp/events.out" &
pids+=($!)
curl -s -o /dev/null -H "Authorization: Bearer tok" -d '{"event":"frontend:ready"}' "$url/emit"

# A task without a name: task-MMDD-HHMM on deck/ beside the repository.
r=$(rpc "{\"method\":\"BoardStartTask\",\"args\":$(task "$repo" "" "Write notes")}")
branch=$(field "$r" 'j["result"]["branch"]')
name=${branch#deck/}
wt=$(field "$r" 'j["result"]["worktreePath"]')
id=$(field "$r" 'j["result"]["threadId"]')
title=$(field "$r" 'j["result"]["title"]')
check "task branch" "$(python3 -c 'import re,sys; print(bool(re.fullmatch(r"deck/task-\d{4}-\d{4}", sys.argv[1])))' "$branch")" True
check "task worktree" "$wt" "$repo.deck-worktrees/$name"
check "card repository" "$(field "$r" '(j["result"]["repoPath"], j["result"]["project"], j["result"]["status"])')" \
  "('$repo', 'app', 'running')"
check "worktree on its branch" "$(git -C "$wt" symbolic-ref --short HEAD)" "$branch"
seen=no
for _ in $(seq 600); do
  grep -q '^event: board:changed' "$tmp/events.out" && { seen=yes; break; }
  sleep 0.1
done
check "board:changed on /events" "$seen" yes
a=$(rpc '{"method":"ListAuditEntries","args":[20,{"operation":"board.start"}]}')
check "board.start audited" "$(field "$a" '[(e["target"], e["before"], e["after"]) for e in j["result"]]')" \
  "[('$repo', {'name': '$name'}, {'worktree': '$wt', 'thread': '$id'})]"
v=$(rpc '{"method":"BoardSnapshot","args":[]}')
check "card on the board" "$(field "$v" '[(c["threadId"], c["worktreePath"]) for c in j["result"]["cards"]]')" "[('$id', '$wt')]"

# What the agent would have written.
printf 'notes\n' >"$wt/notes.md"
r=$(rpc "{\"method\":\"BoardCommitWorktree\",\"args\":$(arg "$repo" "$wt" "add notes")}")
check "commit refused while running" "$(field "$r" 'j["error"]')" "任务「$title」还在这个工作区里运行,请先停止它或等它完成"
check "nothing committed" "$(git -C "$wt" status --porcelain)" "?? notes.md"
r=$(rpc "{\"method\":\"AssistStop\",\"args\":$(arg "$id")}")
check "stop answers" "$(field "$r" 'j.get("error")')" None
check "task stopped" "$(wait_status "$id" stopped)" stopped

r=$(rpc "{\"method\":\"BoardWorktreeDiff\",\"args\":$(arg "$repo" "$wt")}")
check "diff lists the new file" "$(field "$r" 'j["result"]["dirtyFiles"]')" "['notes.md']"
r=$(rpc "{\"method\":\"BoardCommitWorktree\",\"args\":$(arg "$repo" "$wt" "add notes")}")
check "committed" "$(field "$r" '(j["result"]["files"], j["result"]["branch"])')" "(['notes.md'], '$branch')"
r=$(rpc "{\"method\":\"BoardMerge\",\"args\":[\"$repo\",\"$wt\",true,\"squash notes\"]}")
check "squash merge" "$(field "$r" '(j["result"]["ok"], j["result"]["squash"], j["result"]["conflicts"])')" "(True, True, [])"
check "main holds the change" "$(git -C "$repo" show main:notes.md)" notes
check "one squashed commit" "$(git -C "$repo" log -1 --format='%s %P' main | wc -w)" 3
r=$(rpc "{\"method\":\"RemoveWorktree\",\"args\":[\"$repo\",\"$wt\",false]}")
check "worktree removed" "$(field "$r" 'j.get("error")')" None
check "folder gone" "$([[ -e "$wt" ]] && echo yes || echo no)" no
a=$(rpc '{"method":"ListAuditEntries","args":[20,{"operation":"board."}]}')
check "audit trail" "$(field "$a" '[e["operation"] for e in j["result"]]')" "['board.merge', 'board.commit', 'board.start']"

# A merge that conflicts is undone and answered, not failed.
r=$(rpc "{\"method\":\"BoardStartTask\",\"args\":$(task "$repo" "clash" "Edit a")}")
cw=$(field "$r" 'j["result"]["worktreePath"]')
cid=$(field "$r" 'j["result"]["threadId"]')
rpc "{\"method\":\"AssistStop\",\"args\":$(arg "$cid")}" >/dev/null
check "second task stopped" "$(wait_status "$cid" stopped)" stopped
printf 'task\n' >"$cw/a.txt"
r=$(rpc "{\"method\":\"BoardCommitWorktree\",\"args\":$(arg "$repo" "$cw" "task edit")}")
check "task edit committed" "$(field "$r" 'j["result"]["files"]')" "['a.txt']"
printf 'main\n' >"$repo/a.txt"
git -C "$repo" commit -q -am "main edit"
head=$(git -C "$repo" rev-parse HEAD)
r=$(rpc "{\"method\":\"BoardMerge\",\"args\":[\"$repo\",\"$cw\",false,\"\"]}")
check "conflict answered" "$(field "$r" '(j.get("error"), j["result"]["ok"], j["result"]["conflicts"])')" "(None, False, ['a.txt'])"
check "main HEAD unchanged" "$(git -C "$repo" rev-parse HEAD)" "$head"
check "main status clean" "$(git -C "$repo" status --porcelain)" ""
check "main file kept" "$(cat "$repo/a.txt")" main

# A bad name is refused before any worktree exists.
before=$(git -C "$repo" worktree list | wc -l)
r=$(rpc "{\"method\":\"BoardStartTask\",\"args\":$(task "$repo" "Fix_1" "x")}")
check "bad name" "$(field "$r" 'j["error"]')" "任务名「Fix_1」不可用:只能用小写字母、数字和连字符,例如 fix-login"
check "no worktree for it" "$(git -C "$repo" worktree list | wc -l) $([[ -e "$repo.deck-worktrees/Fix_1" ]] && echo yes || echo no)" "$before no"

summary
