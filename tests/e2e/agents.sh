#!/usr/bin/env bash
# Agent profiles and the assistant panel's settings through the web shell of
# the real program on a temporary home: the five profile methods round-trip a
# profile (newest first, refusals in the system's words), the assistant
# picker with the built-in assistant first and a Codex profile marked
# unsupported, and assist.json saved privately, read back, and a damaged one
# kept aside while it reads as the defaults.
set -u
bin=${1:?usage: agents.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

field() {  # field <json> <jq filter>
  jq -rc "$2" <<<"$1"
}
call() {  # call <method> <JSON args array>
  rpc "{\"method\":\"$1\",\"args\":$2}"
}

root=$tmp/main
data=$root/roam/kavra-deck
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
mkdir -p "$root/work"
: >"$root/plain.txt"

a=$(call CreateAgent "[{\"name\":\"reviewer\",\"toolType\":\"claude\",\"modelId\":\"claude-sonnet-4\",\"tags\":[\"web\"],\"mcpServers\":[\"github\"],\"permissions\":{\"allowFiles\":true},\"workDir\":\"$root/work\",\"budgetLimitCurrency\":2.5}]")
aid=$(field "$a" .result.id)
check "created id is a UUID" "$(field "$a" '.result.id | test("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")')" true
check "default icon" "$(field "$a" .result.icon)" "🤖"
check "budget defaults" "$(field "$a" '[.result.budgetPeriod, .result.budgetPolicy]')" '["monthly","pause"]'
check "no token limit" "$(field "$a" '.result | has("budgetLimitTokens")')" false
check "work folder" "$(field "$a" .result.workDir)" "$root/work"

b=$(call CreateAgent '[{"name":"porter","toolType":"codex","modelId":"gpt-5-codex"}]')
bid=$(field "$b" .result.id)
l=$(call ListAgents '[null]')
check "newest first" "$(field "$l" '[.result[].name]')" '["porter","reviewer"]'
l=$(call ListAgents '[{"tag":"web"}]')
check "tag filter" "$(field "$l" '[.result[].name]')" '["reviewer"]'

u=$(call UpdateAgent "[\"$aid\",{\"systemPrompt\":\"Review only.\",\"tags\":[]}]")
check "updated prompt" "$(field "$u" .result.systemPrompt)" "Review only."
check "tags cleared" "$(field "$u" .result.tags)" "[]"
g=$(call GetAgent "[\"$aid\"]")
check "read back" "$(field "$g" '[.result.systemPrompt, .result.permissions.allowFiles, .result.mcpServers[0]]')" '["Review only.",true,"github"]'

r=$(call CreateAgent '[{"name":"x","toolType":"Claude","modelId":"m"}]')
check "capital tool type refused" "$(field "$r" .error)" 'invalid tool type: "Claude"'
r=$(call CreateAgent "[{\"name\":\"x\",\"toolType\":\"claude\",\"modelId\":\"m\",\"workDir\":\"$root/plain.txt\"}]")
check "file as work folder refused" "$(field "$r" .error)" "workDir \"$root/plain.txt\" is not a directory"
r=$(call UpdateAgent '["nope",{"name":"x"}]')
check "update unknown" "$(field "$r" .error)" "agent not found: nope"

# The picker: the built-in assistant first, then the profiles newest first.
p=$(call AssistListAssistants '[]')
check "Quarn first" "$(field "$p" '.result[0]')" '{"id":"","name":"Quarn","icon":"✨","toolType":"quarn","model":"","supported":true}'
check "codex unsupported" "$(field "$p" "[.result[] | select(.id == \"$bid\") | .supported, .note]")" '[false,"即将支持:面板目前只能驱动 Quarn"]'
check "claude supported" "$(field "$p" "[.result[] | select(.id == \"$aid\") | .supported, has(\"note\")]")" '[true,false]'

r=$(call DeleteAgent "[\"$bid\"]")
check "deleted" "$(field "$r" .result)" null
r=$(call GetAgent "[\"$bid\"]")
check "gone" "$(field "$r" .error)" "agent not found"

# Each creation is recorded in the usage log, in the background.
creates() { grep -c '"action":"create"' "$data/analytics.jsonl" 2>/dev/null; }
for _ in $(seq 1200); do [[ "$(creates)" == 2 ]] && break; sleep 0.05; done
check "analytics create events" "$(creates)" 2
check "analytics tools" "$(grep '"action":"create"' "$data/analytics.jsonl" | jq -rs '[.[].tool] | sort | join(",")')" "claude,codex"

# Panel settings: defaults, a round trip, a private file.
s=$(call AssistGetSettings '[]')
check "settings defaults" "$(field "$s" .result)" '{"preflightByDefault":true,"ignoreEnvApiKey":false,"lastCwd":""}'
r=$(call AssistSaveSettings '[{"preflightByDefault":false,"ignoreEnvApiKey":true,"lastCwd":"/srv/app"}]')
check "settings saved" "$(field "$r" .result)" null
s=$(call AssistGetSettings '[]')
check "settings read back" "$(field "$s" .result)" '{"preflightByDefault":false,"ignoreEnvApiKey":true,"lastCwd":"/srv/app"}'
check "assist.json private" "$(stat -c %a "$data/assist.json")" 600

# A damaged file reads as the defaults and is kept aside before anything replaces it.
printf '{"ignoreEnvApiKey": tr' >"$data/assist.json"
s=$(call AssistGetSettings '[]')
check "damaged reads as defaults" "$(field "$s" .result)" '{"preflightByDefault":true,"ignoreEnvApiKey":false,"lastCwd":""}'
copies=("$data"/assist.json.corrupt-*)
check "one corrupt copy" "${#copies[@]}" 1
check "copy holds the damage" "$(cat "${copies[0]}")" '{"ignoreEnvApiKey": tr'
call AssistSaveSettings '[{"preflightByDefault":true,"ignoreEnvApiKey":true,"lastCwd":""}]' >/dev/null
check "still one copy after the save" "$(ls "$data"/assist.json.corrupt-* | wc -l)" 1
check "saved over it" "$(jq -c . "$data/assist.json")" '{"preflightByDefault":true,"ignoreEnvApiKey":true,"lastCwd":""}'

summary
