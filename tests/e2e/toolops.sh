#!/usr/bin/env bash
# The tools page's install, update and remove methods and the first-run
# guide over /rpc and /events of the real program: the real @openai/codex
# on PATH detected at its npm version; Gemini CLI and Claude Code installed
# with npm from a loopback registry into a private global prefix; an
# unknown tool; install-all counting only the tools that installed; the
# first-run install, its refusal, and a cancelled one.
set -u
bin=${1:?usage: toolops.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
real_node=$(command -v node) || { echo "SKIP: node is not installed"; exit 0; }
real_npm=$(command -v npm) || { echo "SKIP: npm is not installed"; exit 0; }
codex_pkg=$here/browser/node_modules/@openai/codex
[[ -f $codex_pkg/package.json ]] || { echo "SKIP: the browser tests' packages are not installed"; exit 0; }

npm_sandbox main || exit 1
ln -s "$codex_pkg/bin/codex.js" "$fakebin/codex"
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
slow_rpc() { curl -s --max-time 300 -H "Authorization: Bearer tok" -d "$1" "$url/rpc"; }
curl -s --max-time 10 -H "Authorization: Bearer tok" -d '{"event":"frontend:ready"}' "$url/emit" >/dev/null
curl -s -N --max-time 900 -H "Authorization: Bearer tok" "$url/events" >"$tmp/events.txt" &
pids+=($!)
for _ in $(seq 100); do [[ -s "$tmp/events.txt" ]] && break; sleep 0.05; done
# events <name>: the data of each event of that name, one JSON text a line.
events() {
  python3 - "$tmp/events.txt" "$1" <<'PY'
import json, sys
name = None
for line in open(sys.argv[1]):
    line = line.rstrip("\n")
    if line.startswith("event: "):
        name = line[7:]
    elif line.startswith("data: ") and name == sys.argv[2]:
        print(json.dumps(json.loads(line[6:]), ensure_ascii=False, sort_keys=True))
PY
}
# activity <op id> <phase>: the last detail (or error) of that operation's phase.
activity() {
  events activity:event | python3 -c '
import json, sys
out = ""
for l in sys.stdin:
    e = json.loads(l)
    if e.get("id") == sys.argv[1] and e.get("phase") == sys.argv[2]:
        out = e.get("detailZh") or e.get("detail") or e.get("error") or "-"
print(out)' "$1" "$2"
}

# Detection: the core tools, codex at its npm version. Each version command
# has 3 seconds; on a loaded machine node's first start can take longer, so a
# detection that read no version is asked again (twice at most).
for _ in 1 2 3; do
  det=$(slow_rpc '{"method":"DetectAllTools","args":[]}')
  [[ "$(jq -r '.result.codex.version' <<<"$det")" != unknown ]] && break
done
check "core tools listed" "$(jq -c '.result | keys' <<<"$det")" '["claude","codex","gemini","nullclaw","openclaw","picoclaw","quarn","zeroclaw"]'
check "codex at its npm version" "$(jq -r '.result.codex | "\(.installed) \(.version)"' <<<"$det")" \
  "true $(jq -r .version "$codex_pkg/package.json")"

# One install from the loopback registry.
res=$(slow_rpc '{"method":"InstallTool","args":["gemini"]}')
check "gemini installed" "$(jq -c '[.result.success, .result.version]' <<<"$res")" '[true,"0.9.1"]'
check "gemini in the prefix" "$(test -f "$prefix/lib/node_modules/@google/gemini-cli/package.json" && echo yes)" yes
for _ in $(seq 100); do events tool:install:done | grep -q gemini && break; sleep 0.05; done
check "done event" "$(events tool:install:done | grep -c '"tool": "gemini"')" 1
check "done event success" "$(events tool:install:done | grep gemini)" '{"success": true, "tool": "gemini"}'
check "activity closed as installed" "$(activity install-gemini done)" "已安装"
check "one analytics line" "$(grep -c '"tool":"gemini","action":"install","success":true' "$data/analytics.jsonl")" 1

# An update of a current copy says so and lands in the history: the version
# service asks the registry first and leaves a copy at its latest alone.
res=$(slow_rpc '{"method":"UpdateTool","args":["gemini"]}')
check "update when current" "$(jq -r '.result.message' <<<"$res")" "已是这个版本"
check "update succeeded" "$(jq -r .result.success <<<"$res")" true
hist=$(rpc '{"method":"GetUpdateHistory","args":[10]}')
check "tool history entry" "$(jq -c '[.result[0].kind, .result[0].name, .result[0].outcome, .result[0].toVersion]' <<<"$hist")" \
  '["tool","gemini","success","0.9.1"]'

# An unknown tool: a failed done event and no progress.
res=$(slow_rpc '{"method":"InstallTool","args":["nope"]}')
check "unknown tool is an error" "$(jq -r '.error | test("未知工具")' <<<"$res")" true
for _ in $(seq 100); do events tool:install:done | grep -q nope && break; sleep 0.05; done
check "nope done event" "$(events tool:install:done | grep nope)" '{"success": false, "tool": "nope"}'
check "no progress for nope" "$(events tool:install:progress | grep -c nope)" 0

# The first-run install: a padded name installs claude; others are refused.
res=$(slow_rpc '{"method":"FirstRunInstallTool","args":[" Claude "]}')
check "first run installs claude" "$(jq -c '[.result.tool, .result.success]' <<<"$res")" '["claude",true]'
stages=$(events firstrun:install-stage | jq -r 'select(.tool=="claude" and .stage!="mirror") | .stage' | paste -sd' ')
check "first-run stages" "$stages" "prepare install verify done"
res=$(rpc '{"method":"FirstRunInstallTool","args":["opencode"]}')
check "opencode refused" "$(jq -r .error <<<"$res")" 'not-found: 向导只会安装推荐的工具，收到 "opencode"'
check "nothing to cancel" "$(rpc '{"method":"CancelFirstRunInstall","args":[]}' | jq -c .result)" false
plan=$(slow_rpc '{"method":"GetFirstRunPlan","args":[]}')
check "first-run plan" "$(jq -c '[.result.tool, .result.lineCheck]' <<<"$plan")" '["quarn",true]'

# Install all: one result per installable core tool in order; the tools
# without an installer fail, and the close counts only the successes.
res=$(slow_rpc '{"method":"InstallAllTools","args":[]}')
n=$(jq '.result | length' <<<"$res")
ok=$(jq '[.result[] | select(.success)] | length' <<<"$res")
check "results in the fixed order" "$(jq -c '[.result[].tool][:4]' <<<"$res")" '["quarn","claude","codex","gemini"]'
check "some failed" "$([[ $ok -lt $n && $ok -gt 0 ]] && echo yes)" yes
check "install-all counts successes" "$(activity install-all done)" "$ok/$n 安装完成"

# A cancelled first-run install: caught while its package download waits.
res=$(slow_rpc '{"method":"UninstallTool","args":["gemini"]}')
check "gemini removed" "$(jq -r .result.success <<<"$res")" true
touch "$hold"
rm -rf "$data/runtime/npm-cache"  # so npm asks the registry for the package again
: >"$tmp/npm.log"
slow_rpc '{"method":"FirstRunInstallTool","args":["gemini"]}' >"$tmp/cancelled.json" &
waiter=$!
for _ in $(seq 1200); do grep -q '^/tgz/gemini.tgz' "$tmp/npm.log" && break; sleep 0.05; done
check "cancel while running" "$(rpc '{"method":"CancelFirstRunInstall","args":[]}' | jq -c .result)" true
wait "$waiter"
rm -f "$hold"
check "cancellation error" "$(jq -r .error "$tmp/cancelled.json")" "cancelled: gemini 已取消安装"
for _ in $(seq 100); do [[ $(events tool:install:done | grep -c gemini) -ge 3 ]] && break; sleep 0.05; done
check "cancelled done event" "$(events tool:install:done | grep gemini | tail -1)" '{"success": false, "tool": "gemini"}'
summary
