#!/usr/bin/env bash
# The activity meter and the context-overhead report of the real program:
# chat requests through the gateway (a loopback fake upstream) give
# "flow:tick" frames on /events naming the request's model, and the frames
# stop when the traffic does; the ambient preference survives a restart;
# requests with forty tools of one MCP server get the heavy-server advice.
set -u
bin=${1:?usage: flow.sh <kavra-deck binary>}
here=$(dirname "$0")
source "$here/lib.sh"

start_gateway flow
prog=${pids[-1]}
field() { jq_ "$2" <<<"$1"; }

chat() {  # chat <json body> [curl args...]: prints the status
  curl -s --max-time 20 -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' --data-binary "$1" "${@:2}" "$gw/v1/chat/completions"
}
# frames <file>: the flow:tick payloads seen so far, one JSON object a line.
frames() {
  python3 - "$1" <<'PY'
import json, sys
event = None
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    line = line.rstrip("\n")
    if line.startswith("event: "):
        event = line[7:]
    elif line.startswith("data: ") and event == "flow:tick":
        print(line[6:])
PY
}
count_frames() { frames "$1" | wc -l; }

curl -s -N --max-time 60 -H "Authorization: Bearer tok" "$url/events" >"$tmp/events.out" &
pids+=($!)
# The stream sends nothing until an event comes: wait until its connection is up, or the first
# request's start signal may go out before the stream is there to carry it.
shell_port=${url##*:}
for _ in $(seq 300); do
  ss -Htnp state established "( dport = :$shell_port )" 2>/dev/null | grep -q "pid=${pids[-1]}," && break
  sleep 0.05
done
curl -s -o /dev/null -H "Authorization: Bearer tok" -d '{"event":"frontend:ready"}' "$url/emit"

check "idle meter snapshot" "$(rpc '{"method":"GetFlowSnapshot","args":[]}' | jq_ 'len(d["result"]["models"])')" 0
for i in 1 2 3; do
  check "chat $i" "$(chat '{"model":"plain","messages":[{"role":"user","content":"hi"}]}')" 200
done

# The finished requests are held a few seconds for a transcript turn with
# their id, then booked: the model heat names the model.
named=no
for _ in $(seq 600); do
  if frames "$tmp/events.out" | python3 -c '
import json, sys
sys.exit(0 if any(m["model"] == "plain" for l in sys.stdin for m in json.loads(l)["models"]) else 1)'; then
    named=yes
    break
  fi
  sleep 0.1
done
check "a frame names the model" "$named" yes
check "start signals in the frames" "$(frames "$tmp/events.out" | python3 -c '
import json, sys
print(sum(1 for l in sys.stdin for e in json.loads(l)["events"] if e["phase"] == "start" and e["model"] == "plain"))')" 3
snap=$(rpc '{"method":"GetFlowSnapshot","args":[]}')
check "snapshot source is the app" "$(field "$snap" 'd["result"]["sources"][0]["source"]["kind"]')" gateway-app
check "snapshot turns" "$(field "$snap" 'd["result"]["totals"]["turns"] >= 1')" True
check "frames carry the ambient flag" "$(frames "$tmp/events.out" | tail -n 1 | jq_ 'd["ambientEnabled"]')" True

# No traffic: the frames stop (the rate of three small answers is below the
# hot threshold, so no frame follows the last booking's).
settled=no
last=$(count_frames "$tmp/events.out")
for _ in $(seq 60); do
  sleep 1
  now=$(count_frames "$tmp/events.out")
  if [[ $now -eq $last ]]; then
    sleep 2
    [[ $(count_frames "$tmp/events.out") -eq $now ]] && settled=yes && break
  fi
  last=$now
done
check "frames stop without traffic" "$settled" yes

# Forty tools of one MCP server in every request.
body=$(python3 -c '
import json
tools = [{"type": "function", "function": {"name": "mcp__big__tool_%d" % i, "description": "d" * 600,
          "parameters": {"type": "object"}}} for i in range(40)]
print(json.dumps({"model": "plain", "messages": [{"role": "user", "content": "hi"}], "tools": tools}))')
check "tools chat" "$(chat "$body" -H 'User-Agent: claude-cli/2.0 (external, cli)')" 200
report=$(rpc '{"method":"ContextDietReport","args":[]}')
tool_of() { field "$report" "[t for t in d['result']['tools'] if t['tool'] == 'claude'][0]$1"; }
check "report tool" "$(tool_of '["samples"]')" 1
check "heavy_server kind" "$(tool_of '["advice"][0]["kind"]')" heavy_server
check "heavy_server server" "$(tool_of '["advice"][0]["server"]')" big
check "heavy_server text" "$(tool_of '["advice"][0]["text"]' | python3 -c '
import re, sys
t = sys.stdin.read().strip()
ok = re.fullmatch(r"MCP 服务器「big」的 40 个工具定义每次请求约 \d+\.\dk tokens\(占 \d+%\)。这次任务用不到它的话,先在项目里停用。", t)
print("ok" if ok else t)')" ok
check "many tools without deferral" "$(tool_of '["advice"][1]["kind"]')" no_deferral

# The ambient preference: saved, and read back after a restart.
check "set ambient off" "$(rpc '{"method":"SetFlowAmbient","args":[false]}')" '{"result":null}'
check "flow.json" "$(cat "$data/flow.json")" '{"ambient":false}'
check "flow.json mode" "$(stat -c %a "$data/flow.json")" 644
kill -TERM "$prog"
wait_exit "$prog"
check "first run ended" "$code" 0
start_in flow flow2 || { echo "FAIL: restart"; cat "$tmp/flow2.err"; exit 1; }
check "ambient after restart" "$(rpc '{"method":"GetFlowAmbient","args":[]}')" '{"result":false}'
check "snapshot flag after restart" "$(rpc '{"method":"GetFlowSnapshot","args":[]}' | jq_ 'd["result"]["ambientEnabled"]')" False
summary
