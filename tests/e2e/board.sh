#!/usr/bin/env bash
# Task worktrees and the task board through the web shell on a temporary home
# and a temporary repository: a worktree made for a task on its own branch, a
# bad task name refused, a plain folder refused, the repository pinned with
# its worktrees and counts, and the board file private to the user.
set -u
bin=${1:?usage: board.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

field() { python3 -c 'import json,sys; j=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"; }
arg() { python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' "$@"; }

envextra=(KAVRA_SHELL_DIALOGS="$tmp/dialogs.json")
start_gui a || { echo "FAIL: web shell did not start"; cat "$tmp/a.err"; exit 1; }
root=$tmp/a
repo=$root/code/app
mkdir -p "$repo" "$root/plain"
export GIT_CONFIG_GLOBAL=$root/gitconfig GIT_CONFIG_NOSYSTEM=1
: >"$GIT_CONFIG_GLOBAL"
git -C "$repo" init -q -b main
git -C "$repo" config user.email t@example.invalid
git -C "$repo" config user.name t
echo a >"$repo/a.txt"
git -C "$repo" add -A && git -C "$repo" commit -q -m base

r=$(rpc "{\"method\":\"CreateAgentWorktree\",\"args\":$(arg "$repo" fix-login)}")
check "worktree path" "$(field "$r" 'j["result"]["path"]')" "$root/code/app.deck-worktrees/fix-login"
check "worktree branch" "$(field "$r" 'j["result"]["branch"]')" "deck/fix-login"
check "branch checked out there" "$(git -C "$root/code/app.deck-worktrees/fix-login" symbolic-ref HEAD)" "refs/heads/deck/fix-login"
r=$(rpc "{\"method\":\"CreateAgentWorktree\",\"args\":$(arg "$repo" Fix)}")
check "bad name" "$(field "$r" 'j["error"]')" 'invalid worktree name "Fix": only lowercase letters, digits, and hyphens are allowed'

# The folder picker answers from the dialogs file: a folder, then a cancel.
python3 -c 'import json,sys; json.dump([sys.argv[1], None], open(sys.argv[2], "w"))' "$repo" "$tmp/dialogs.json"
r=$(rpc '{"method":"PickDirectory","args":[""]}')
check "picked folder" "$(field "$r" 'j["result"]')" "$repo"
r=$(rpc '{"method":"PickDirectory","args":["Choose"]}')
check "cancelled pick" "$(field "$r" 'j["result"]')" ""

r=$(rpc "{\"method\":\"IsGitRepo\",\"args\":$(arg "$root/plain")}")
check "plain folder is no repository" "$(field "$r" 'j["result"]')" "False"
r=$(rpc "{\"method\":\"BoardAddRepo\",\"args\":$(arg "$root/plain")}")
check "plain folder refused" "$(field "$r" 'j["error"]')" \
  "「$root/plain」不是 git 仓库:并行任务需要 git 来隔离每个任务的改动,请先在这个文件夹里 git init 或选择别的仓库"

r=$(rpc "{\"method\":\"BoardAddRepo\",\"args\":$(arg "$repo/")}")
check "pinned repo" "$(field "$r" '[(x["path"], x["pinned"], x["branch"]) for x in j["result"]["repos"]]')" \
  "[('$repo', True, 'main')]"
r=$(rpc '{"method":"BoardSnapshot","args":[]}')
check "snapshot worktrees" "$(field "$r" '[w["branch"] for w in j["result"]["repos"][0]["worktrees"]]')" \
  "['main', 'deck/fix-login']"
check "snapshot counts" "$(field "$r" 'sorted(j["result"]["counts"].items())')" \
  "[('awaiting', 0), ('error', 0), ('idle', 0), ('planning', 0), ('running', 0), ('stopped', 0), ('total', 0), ('worktree', 0)]"
check "no cards" "$(field "$r" 'j["result"]["cards"]')" "[]"
board=$root/roam/kavra-deck/board.json
check "board.json mode" "$(stat -c %a "$board")" 600
check "board.json content" "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])))' "$board")" "{'repos': ['$repo']}"

r=$(rpc "{\"method\":\"BoardRemoveRepo\",\"args\":$(arg "$repo")}")
check "unpinned" "$(field "$r" 'j["result"]["repos"]')" "[]"
r=$(rpc "{\"method\":\"ListWorktrees\",\"args\":$(arg "$repo")}")
check "worktree kept after unpinning" "$(field "$r" 'len(j["result"])')" 2

summary
