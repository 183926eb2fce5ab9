#!/usr/bin/env bash
# The running AI tools through the web shell: a headless launch of a fake claude that prints
# 600 lines, starts a same-named child and a grandchild (its output ring, the listing that shows
# it once, stop of the whole tree, the session gone afterwards); kill -9 of the program ends a
# launch's whole tree; and the real Codex CLI in a pseudo terminal, listed once as codex inside
# node and ended with its native child through KillCLIProcess.
set -u
bin=${1:?usage: processes.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"
npmbin=$(cd "$(dirname "$0")/browser/node_modules/.bin" 2>/dev/null && pwd)

# gone <pid>: true once the process is gone (or only a zombie), polled for up to 30 s.
gone() {
  for _ in $(seq 600); do
    local st
    st=$(ps -o stat= -p "$1" 2>/dev/null | tr -d ' ')
    [[ -z "$st" || "$st" == Z* ]] && return 0
    sleep 0.05
  done
  return 1
}
# pid_of <file> <role>: the pid the fake wrote for that role, waited for up to 30 s.
pid_of() {
  for _ in $(seq 600); do
    local p
    p=$(awk -v r="$2" '$1 == r { print $2 }' "$1" 2>/dev/null | head -1)
    [[ -n "$p" ]] && { echo "$p"; return 0; }
    sleep 0.05
  done
  return 1
}

fake=$tmp/fakebin
mkdir -p "$fake" "$tmp/pids"
# claude <tag>: 600 lines, then a same-named child that starts a grandchild; pids in pids/<tag>.
cat >"$fake/claude" <<'SH'
#!/bin/sh
# What the program itself asks the tools it finds (versions, status) is answered at once.
case "${1:-}" in x | y) ;; *) echo "1.0.0 (fake)"; exit 0 ;; esac
f="$FAKE_PIDS/$1"
if [ "${FAKE_ROLE:-}" = child ]; then
  sleep 1000 &
  echo "grandchild $!" >>"$f"
  wait
  exit 0
fi
echo "top $$" >>"$f"
i=1
while [ $i -le 600 ]; do echo "line $i"; i=$((i + 1)); done
FAKE_ROLE=child "$0" "$1" &
echo "child $!" >>"$f"
wait
SH
cp "$fake/claude" "$fake/codex"
chmod +x "$fake/claude" "$fake/codex"

envextra=(PATH="$fake:$PATH" FAKE_PIDS="$tmp/pids")
start_gui procs || { echo "FAIL: web shell did not start"; cat "$tmp/procs.err"; exit 1; }
prog=${pids[-1]}

id=$(rpc '{"method":"LaunchTool","args":["claude",["x"]]}' | jq -r .result)
check "session id" "$([[ "$id" =~ ^claude-[0-9]+$ ]] && echo ok)" ok
top=$(pid_of "$tmp/pids/x" top)
child=$(pid_of "$tmp/pids/x" child)
grand=$(pid_of "$tmp/pids/x" grandchild)
last=""
for _ in $(seq 600); do
  last=$(rpc "{\"method\":\"GetToolOutput\",\"args\":[\"$id\",10]}" | jq -c .result)
  [[ "$last" == *'"line 600"]' ]] && break
  sleep 0.05
done
check "last ten lines" "$last" "$(printf '"line %d",' $(seq 591 600) | sed 's/,$//; s/^/[/; s/$/]/')"
check "the ring keeps 500" "$(rpc "{\"method\":\"GetToolOutput\",\"args\":[\"$id\",0]}" | jq -c '[(.result | length), .result[0]]')" '[500,"line 101"]'

l=$(rpc '{"method":"ListCLIProcesses","args":[]}')
mine=$(jq -c --arg d "$fake/" '[.result[]? | select(.command | contains($d))]' <<<"$l")
check "claude listed once, its child folded in" "$(jq -c '[.[] | [.tool, .pid]]' <<<"$mine")" "[[\"claude\",$top]]"
check "the row's fields" "$(jq -c '.[0] | [.status, .ppid > 0, .memory > 0, (.since | length > 0), .cwd, .image]' <<<"$mine")" \
  '["running",true,true,true,"","claude"]'
check "kill of pid 0" "$(rpc '{"method":"KillCLIProcess","args":[0]}' | jq -r .error)" "invalid pid 0"
check "kill of a process that is no tool" "$(rpc "{\"method\":\"KillCLIProcess\",\"args\":[$prog]}" | jq -r .error)" \
  "not a listed tool process: $prog"
check "the program survived" "$(kill -0 "$prog" && echo alive)" alive
check "degraded" "$(rpc '{"method":"ProcessListDegraded","args":[]}' | jq -r .result)" false
check "unknown tool" "$(rpc '{"method":"LaunchTool","args":["Claude",[]]}' | jq -r .error)" "unknown tool: Claude"

check "stop" "$(rpc "{\"method\":\"StopToolSession\",\"args\":[\"$id\"]}" | jq -c .error)" null
gone "$top" && gone "$child" && gone "$grand" && ended=yes || ended=no
check "stop ends the tool, its child and its grandchild" "$ended" yes
res=""
for _ in $(seq 600); do
  res=$(rpc "{\"method\":\"GetToolSessionResult\",\"args\":[\"$id\"]}" | jq -c '.result | [.found, .killed]')
  [[ "$res" == '[true,true]' ]] && break
  sleep 0.05
done
check "recorded as stopped" "$res" '[true,true]'
check "no output afterwards" "$(rpc "{\"method\":\"GetToolOutput\",\"args\":[\"$id\",10]}" | jq -r .error)" "session not found: $id"

# kill -9 of the program: the launch's whole tree ends with it.
id2=$(rpc '{"method":"LaunchTool","args":["codex",["y"]]}' | jq -r .result)
check "second launch" "$([[ "$id2" =~ ^codex-[0-9]+ ]] && echo ok)" ok
top2=$(pid_of "$tmp/pids/y" top)
grand2=$(pid_of "$tmp/pids/y" grandchild)
kill -9 "$prog"
gone "$top2" && gone "$grand2" && ended=yes || ended=no
check "kill -9 of the program ends the fake and its grandchild" "$ended" yes
[[ $ended == no ]] && kill -9 "$top2" "$grand2" 2>/dev/null

# The real Codex CLI: node runs the package's script through the npm link, and starts the
# native codex; the listing shows one codex row for it, the node host (the program's own
# version probes of codex may show beside it while they run).
if [[ -x "$npmbin/codex" ]]; then
  envextra=(PATH="$npmbin:$PATH")
  start_gui real || { echo "FAIL: web shell did not start"; cat "$tmp/real.err"; exit 1; }
  realprog=${pids[-1]}
  mkdir -p "$tmp/codexhome"
  HOME="$tmp/codexhome" PATH="$npmbin:$PATH" setsid script -qc codex /dev/null </dev/null >"$tmp/codex.tty" 2>&1 &
  scriptpid=$!
  pids+=($scriptpid)
  # node starts the native codex a moment after it is listed; a loaded machine may take a while.
  row="" listing=""
  deadline=$((SECONDS + 120))
  while ((SECONDS < deadline)); do
    listing=$(rpc '{"method":"ListCLIProcesses","args":[]}')
    # script runs codex through sh -c, and a shell that does not exec its last command stays
    # between them: the row's parent is script or that shell.
    under=$(ps -o pid= --ppid "$scriptpid" | tr -d ' ' | jq -cs --argjson s "$scriptpid" '. + [$s]')
    row=$(jq -c --argjson u "${under:-[]}" '[.result[]? | select(.tool == "codex" and (.ppid as $p | $u | index($p)))]' <<<"$listing" 2>/dev/null)
    [[ "$row" != "[]" && -n "$row" ]] && ps -o pid= --ppid "$(jq -r '.[0].pid' <<<"$row")" | grep -q . && break
    sleep 0.1
  done
  got=$(jq -c '[.[] | [.tool, .host, .image]]' <<<"$row")
  check "codex listed once" "$got" '[["codex","node","node"]]'
  if [[ "$got" != '[["codex","node","node"]]' ]]; then
    echo "--- the listing ---"; echo "$listing" | head -c 4000; echo
    echo "--- under script ($scriptpid) ---"
    ps -eo pid,ppid,stat,etimes,args | awk -v s="$scriptpid" 'NR == 1 { print; next } { row[NR] = $0; pp[NR] = $2; id[NR] = $1 }
      END { want[s] = 1; for (round = 0; round < 6; round++) for (i in row) if (pp[i] in want) want[id[i]] = 1
            for (i in row) if (id[i] in want) print row[i] }'
    echo "--- codex's terminal ---"; tr -c '[:print:]\n' ' ' <"$tmp/codex.tty" | head -c 2000; echo
  fi
  host=$(jq -r '.[0].pid' <<<"$row")
  native=$(ps -o pid= --ppid "$host" | head -1 | tr -d ' ')
  check "the native codex under node" "$(ps -o comm= -p "$native" 2>/dev/null)" codex
  all=$(rpc '{"method":"ListCLIProcesses","args":[]}')
  check "its native child is not listed" "$(jq -c --argjson n "${native:-0}" '[.result[]? | select(.pid == $n)] | length' <<<"$all")" 0
  check "kill codex" "$(rpc "{\"method\":\"KillCLIProcess\",\"args\":[$host]}" | jq -c .error)" null
  gone "$host" && gone "$native" && ended=yes || ended=no
  check "the node host and the native child ended" "$ended" yes
  kill -9 "$scriptpid" 2>/dev/null
  kill -TERM "$realprog" 2>/dev/null
  wait_exit "$realprog"
else
  echo "FAIL: the Codex CLI of tests/e2e/browser is not installed (scripts/deps.sh)"
  failed=$((failed + 1))
fi

summary
