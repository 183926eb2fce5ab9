#!/usr/bin/env bash
# Upstream quirk healing through the real program: an Anthropic-protocol channel
# that refuses requests carrying both credential headers is retried with one,
# the program remembers it for the next request, and the repair is written to
# the runtime event log.
set -u
bin=${1:?usage: heal.sh <kavra-deck binary>}
here=$(dirname "$0")
source "$here/lib.sh"

start_gateway heal
# The only channel: Anthropic protocol, so the chat request is converted.
rpc "{\"method\":\"SaveRelayEndpoint\",\"args\":[{\"id\":\"anth-heal\",\"name\":\"anth-heal\",\"kind\":\"custom\",\"url\":\"$up\",\"apiKey\":\"sk-ant-heal\",\"upstreamProtocol\":\"anthropic\"}]}" >/dev/null

chat() {
  curl -s --max-time 20 -w '\n%{http_code}' -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data-binary '{"model":"claude-e2e","messages":[{"role":"user","content":"hi"}]}' "$gw/v1/chat/completions"
}
# The credential headers of each request the channel saw: "both", "key" or "bearer".
seen() {
  python3 - "$uplog" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r["path"] != "/v1/messages":
        continue
    print("both" if r["xapikey"] and r["auth"] else "key" if r["xapikey"] else "bearer")
PY
}

out=$(chat)
check "healed status" "$(tail -n 1 <<<"$out")" 200
check "healed answer" "$(sed '$d' <<<"$out" | jq_ 'd["choices"][0]["message"]["content"]')" healed
check "refused, then one header" "$(seen | tr '\n' ' ')" "both key "

out=$(chat)
check "next status" "$(tail -n 1 <<<"$out")" 200
check "next request starts with X-Api-Key only" "$(seen | tail -n 1)" key
check "no second refusal" "$(seen | grep -c both)" 1

events=$data/logs/runtime-events.ndjson
found=0
for _ in $(seq 100); do
  grep -q '"upstream-heal"' "$events" 2>/dev/null && { found=1; break; }
  sleep 0.05
done
check "runtime event log has upstream-heal" "$found" 1

summary
