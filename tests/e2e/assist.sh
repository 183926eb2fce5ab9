#!/usr/bin/env bash
# The assistant panel through the web shell, with the fake coding agent on
# PATH as quarn and a temporary git repository: a task with preflight plans
# first and reaches /events as assist:event, its plan names the file it will
# touch, executing it ends idle; a restore needs confirmation, then puts the
# file back with its audit entry and leaves nothing to restore; a folder that
# does not exist blocks the task; a long diff is cut with its marker; and a
# kill -9 of the program during a hanging run leaves no agent behind.
set -u
bin=${1:?usage: assist.sh <kavra-deck binary>}
fake=$(readlink -f "${2:?usage: assist.sh <kavra-deck binary> <fake agent>}")
source "$(dirname "$0")/lib.sh"

field() { python3 -c 'import json,sys; j=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"; }
arg() { python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' "$@"; }
req() {  # req <prompt> <cwd> <preflight>: an AssistStart argument list
  python3 -c 'import json,sys; print(json.dumps([{"prompt":sys.argv[1],"cwd":sys.argv[2],"preflight":sys.argv[3]=="1"}]))' "$@"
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
envextra=(GIT_CONFIG_GLOBAL="$GIT_CONFIG_GLOBAL" GIT_CONFIG_NOSYSTEM=1 FAKE_AGENT_SCENARIO=plan
  FAKE_AGENT_LOG="$tmp/agent.log")
start_gui a || { echo "FAIL: web shell did not start"; cat "$tmp/a.err"; exit 1; }
repo=$tmp/a/code/app
mkdir -p "$repo"
git -C "$repo" init -q -b main
printf 'one\ntwo\n' >"$repo/a.txt"
printf 'base\n' >"$repo/big.txt"
git -C "$repo" add -A && git -C "$repo" commit -q -m base

curl -s -N --max-time 120 -H "Authorization: Bearer tok" "$url/events" >"$tmp/events.out" &
events_pid=$!
pids+=($events_pid)
curl -s -o /dev/null -H "Authorization: Bearer tok" -d '{"event":"frontend:ready"}' "$url/emit"

# A task with preflight plans first.
r=$(rpc "{\"method\":\"AssistStart\",\"args\":$(req "Fix a.txt" "$repo/./" 1)}")
# The answer is the thread as it stands: planning, or already awaiting when the plan was quicker.
check "start answers planning" "$(field "$r" 'j["result"]["status"] in ("planning", "awaiting")')" True
check "start in the cleaned folder" "$(field "$r" 'j["result"]["cwd"]')" "$repo"
id=$(field "$r" 'j["result"]["id"]')
check "plan awaits approval" "$(wait_status "$id" awaiting)" awaiting
v=$(rpc "{\"method\":\"AssistGetThread\",\"args\":$(arg "$id")}")
check "plan text" "$(field "$v" '"Edit a.txt" in j["result"]["thread"]["preflight"]["plan"]')" True
check "plan will touch" "$(field "$v" 'j["result"]["thread"]["preflight"]["willTouch"]')" "['a.txt']"
check "checklist" "$(field "$v" '[c["status"] for c in j["result"]["thread"]["preflight"]["checks"] if c["id"] == "cwd"]')" "['ok']"
check "not blocked" "$(field "$v" 'j["result"]["thread"]["preflight"]["blocked"]')" False
seen=no
for _ in $(seq 600); do
  if grep -q '^event: assist:event' "$tmp/events.out" && grep -q "\"threadId\":\"$id\"" "$tmp/events.out"; then
    seen=yes
    break
  fi
  sleep 0.1
done
check "assist:event on /events" "$seen" yes
# Done with the event stream: with no page listening, the folder picker below
# answers at once instead of waiting for a page to type a path.
kill "$events_pid" 2>/dev/null; wait "$events_pid" 2>/dev/null
settings=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["lastCwd"])' "$tmp/a/roam/kavra-deck/assist.json")
check "folder remembered" "$settings" "$repo"

# A start that fails leaves the remembered folder alone; one in the same folder does not rewrite the file.
before=$(stat -c %Y.%s "$tmp/a/roam/kavra-deck/assist.json")
r=$(rpc "{\"method\":\"AssistStart\",\"args\":$(req "  " "$tmp/a" 0)}")
check "empty prompt refused" "$(field "$r" 'j["error"]')" "请先写下要做的事"
check "failed start keeps the folder" "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["lastCwd"])' "$tmp/a/roam/kavra-deck/assist.json")" "$repo"
check "settings file unchanged" "$(stat -c %Y.%s "$tmp/a/roam/kavra-deck/assist.json")" "$before"

r=$(rpc "{\"method\":\"AssistRun\",\"args\":[\"$id\",0]}")
check "run answers running" "$(field "$r" 'j["result"]["status"]')" running
check "run reaches idle" "$(wait_status "$id" idle)" idle
check "checkpoint taken" "$(field "$(rpc "{\"method\":\"AssistGetThread\",\"args\":$(arg "$id")}")" '"checkpoint" in j["result"]["thread"]')" True

# Changes made after the checkpoint: one edit, one long rewrite.
printf 'one\nTWO\n' >"$repo/a.txt"
python3 -c 'import sys; open(sys.argv[1], "w").write("".join("line %06d of a long file\n" % i for i in range(20000)))' "$repo/big.txt"
p=$(rpc "{\"method\":\"AssistPreviewRestore\",\"args\":$(arg "$id")}")
check "preview lists both" "$(field "$p" 'sorted(c["path"] for c in j["result"]["changes"])')" "['a.txt', 'big.txt']"
check "all restorable" "$(field "$p" 'j["result"]["notRestorable"]')" None

rpc "{\"method\":\"AssistFileDiff\",\"args\":$(arg "$id" big.txt)}" >"$tmp/diff.json"
check "long diff cut with its marker" "$(jq_ 'd["result"].endswith("\n…(diff 过长,已截断)")' <"$tmp/diff.json")" True
check "long diff length" "$(jq_ 'len(d["result"].encode())' <"$tmp/diff.json")" $((262144 + 1 + $(printf '…(diff 过长,已截断)' | wc -c)))
d=$(rpc "{\"method\":\"AssistFileDiff\",\"args\":$(arg "$id" a.txt)}")
check "short diff whole" "$(field "$d" '"+TWO" in j["result"] and "截断" not in j["result"]')" True

r=$(rpc "{\"method\":\"AssistRestoreCheckpoint\",\"args\":[\"$id\",[\"a.txt\"],false]}")
check "restore needs confirmation" "$(field "$r" 'j["error"]')" "还原需要先预览并确认"
check "file untouched without it" "$(cat "$repo/a.txt")" $'one\nTWO'
r=$(rpc "{\"method\":\"AssistRestoreCheckpoint\",\"args\":[\"$id\",[\"a.txt\",\"not-changed.txt\"],true]}")
check "restored" "$(field "$r" 'j["result"]["restored"]')" "['a.txt']"
check "file back" "$(cat "$repo/a.txt")" $'one\ntwo'
a=$(rpc '{"method":"ListAuditEntries","args":[20,{"operation":"assist.restore"}]}')
check "audit entry" "$(field "$a" '[(e["operation"], e["target"]) for e in j["result"]]')" "[('assist.restore', 'quarn')]"
check "audit paths" "$(field "$a" 'j["result"][0]["before"]["paths"]')" "['a.txt', 'not-changed.txt']"
p=$(rpc "{\"method\":\"AssistPreviewRestore\",\"args\":$(arg "$id")}")
check "nothing left for the file" "$(field "$p" '[c["path"] for c in j["result"]["changes"]]')" "['big.txt']"
v=$(rpc "{\"method\":\"AssistGetThread\",\"args\":$(arg "$id")}")
check "thread keeps the fresh list" "$(field "$v" '[c["path"] for c in j["result"]["thread"].get("changes", [])]')" "['big.txt']"

h=$(rpc '{"method":"AssistListThreads","args":[""]}')
check "history row" "$(field "$h" '[(x["kind"], x["threadId"], x["project"]) for x in j["result"] if x["kind"] == "thread"]')" \
  "[('thread', '$id', 'app')]"

# A folder that does not exist blocks the task and its execution.
r=$(rpc "{\"method\":\"AssistStart\",\"args\":$(req "Do it" "$tmp/a/nowhere" 0)}")
bid=$(field "$r" 'j["result"]["id"]')
check "blocked start awaits" "$(field "$r" 'j["result"]["status"]')" awaiting
check "blocked report" "$(field "$r" '[c["status"] for c in j["result"]["preflight"]["checks"] if c["id"] == "cwd"]')" "['block']"
check "no folder made" "$(test -e "$tmp/a/nowhere" && echo yes || echo no)" no
r=$(rpc "{\"method\":\"AssistRun\",\"args\":[\"$bid\",0]}")
check "blocked run refused" "$(field "$r" 'j["error"]')" "预检有未解决的阻断项"
r=$(rpc '{"method":"AssistResume","args":["00000000-0000-4000-8000-000000000000","",""]}')
check "resume without folder" "$(field "$r" 'j["error"]')" "缺少会话的工作目录"
r=$(rpc "{\"method\":\"AssistResume\",\"args\":[\"00000000-0000-4000-8000-000000000000\",\"$tmp/a/nowhere\",\"go\"]}")
check "resume in a gone folder" "$(field "$r" 'j["error"]')" "会话的工作目录已不存在: $tmp/a/nowhere"
r=$(rpc '{"method":"AssistPickDirectory","args":[]}')
check "picker without dialogs file" "$(field "$r" 'j["error"]')" "no application window is available"

summary || exit 1

# A hanging agent dies with the program.
passed=0
failed=0
envextra=(GIT_CONFIG_GLOBAL="$GIT_CONFIG_GLOBAL" GIT_CONFIG_NOSYSTEM=1 FAKE_AGENT_SCENARIO=hang
  FAKE_AGENT_LOG="$tmp/hang.log" KAVRA_SHELL_DIALOGS="$tmp/dialogs.json")
start_gui b || { echo "FAIL: second start"; cat "$tmp/b.err"; exit 1; }
prog=${pids[-1]}
# In tests the web shell's folder picker answers from the dialogs file: a folder, then a cancel.
python3 -c 'import json,sys; json.dump([sys.argv[1], None], open(sys.argv[2], "w"))' "$repo" "$tmp/dialogs.json"
r=$(rpc '{"method":"AssistPickDirectory","args":[]}')
check "picked folder" "$(field "$r" 'j["result"]')" "$repo"
r=$(rpc '{"method":"AssistPickDirectory","args":[]}')
check "cancelled pick" "$(field "$r" 'j["result"]')" ""
r=$(rpc "{\"method\":\"AssistStart\",\"args\":$(req "Hang" "$repo" 0)}")
check "hang run started" "$(field "$r" 'j["result"]["status"]')" running
agent=""
for _ in $(seq 600); do
  agent=$(python3 -c '
import json, sys
for l in open(sys.argv[1]):
    d = json.loads(l)
    if "pid" in d:
        print(d["pid"]); break' "$tmp/hang.log" 2>/dev/null)
  [[ -n "$agent" ]] && break
  sleep 0.1
done
check "agent pid logged" "$([[ -n "$agent" ]] && kill -0 "$agent" 2>/dev/null && echo alive)" alive
kill -9 "$prog"
gone=no
for _ in $(seq 600); do
  if ! kill -0 "$agent" 2>/dev/null || [[ $(ps -o stat= -p "$agent" 2>/dev/null) == Z* ]]; then
    gone=yes
    break
  fi
  sleep 0.1
done
check "agent gone after kill -9" "$gone" yes
# The agent's own child belongs to its process group; end it so nothing outlives the test.
grand=$(python3 -c '
import json, sys
for l in open(sys.argv[1]):
    d = json.loads(l)
    if "grandchild" in d:
        print(d["grandchild"])' "$tmp/hang.log" 2>/dev/null)
[[ -n "$grand" ]] && kill -9 "$grand" 2>/dev/null
summary
