#!/usr/bin/env bash
# The model checks end to end: a custom provider pointing at a loopback relay,
# the health check and the authenticity check started through /rpc, their
# progress and done events read from /events, and the cache files they leave.
set -u
bin=${1:?usage: modelchecks.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

field() {  # field <json> <python expression on j>
  python3 -c 'import json,sys; j=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"
}
# event_data <name>: the data of the first event of that name read so far.
event_data() {
  python3 - "$tmp/events.txt" "$1" <<'PY'
import sys
name = None
for line in open(sys.argv[1], encoding="utf-8"):
    line = line.rstrip("\n")
    if line.startswith("event: "):
        name = line[7:]
    elif line.startswith("data: ") and name == sys.argv[2]:
        print(line[6:])
        break
PY
}
wait_event() {  # wait_event <name>
  for _ in $(seq 200); do
    grep -q "^event: $1\$" "$tmp/events.txt" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

python3 "$(dirname "$0")/modelchecks/fake_relay.py" e2e-key >"$tmp/relay.port" &
pids+=($!)
for _ in $(seq 100); do [[ -s "$tmp/relay.port" ]] && break; sleep 0.05; done
relay="http://127.0.0.1:$(head -1 "$tmp/relay.port")/v1"

# Only the custom provider is checked: the hosted channel has no address here.
KAVRA_GATEWAY_URL="" start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
curl -s -N --max-time 60 -D "$tmp/events.hdr" -H "Authorization: Bearer tok" "$url/events" >"$tmp/events.txt" &
pids+=($!)
# The reader must be connected before the page says it is ready.
for _ in $(seq 200); do grep -q "text/event-stream" "$tmp/events.hdr" 2>/dev/null && break; sleep 0.05; done
check "events stream open" "$(grep -c 'text/event-stream' "$tmp/events.hdr")" 1
check "page ready" "$(status -H 'Authorization: Bearer tok' -d '{"event":"frontend:ready"}' "$url/emit")" 204

saved=$(rpc "{\"method\":\"SaveCustomProvider\",\"args\":[{\"name\":\"Loop relay\",\"baseUrl\":\"$relay\",\"apiKey\":\"e2e-key\",\"defaultModels\":[\"claude-sonnet-5-5\",\"gpt-4\"]}]}")
id=$(field "$saved" 'j["result"]["id"]')

check "health check starts" "$(rpc '{"method":"RunModelHealthCheck","args":[true]}')" '{"result":null}'
wait_event "model:test:done" || echo "FAIL: no model:test:done"
progress=$(event_data "model:test:progress")
check "progress names the provider" "$(field "$progress" 'j["providerId"]')" "custom:$id"
check "progress status" "$(field "$progress" 'j["status"]')" ok
done_list=$(event_data "model:test:done")
check "done lists the run" "$(field "$done_list" 'len(j)')" 1
check "done has the models" "$(field "$done_list" '",".join(j[0]["models"])')" "claude-sonnet-5-5,gpt-4"
cache=$tmp/main/roam/kavra-deck/model-health-cache.json
check "health cache written" "$(field "$(cat "$cache")" 'j[0]["status"]')" ok
check "health cache mode" "$(stat -c %a "$cache")" 600
check "last health results" "$(field "$(rpc '{"method":"GetLastHealthCheckResults","args":[]}')" 'j["result"][0]["providerId"]')" "custom:$id"
check "no key in the cache" "$(grep -c e2e-key "$cache")" 0

check "auth check starts" "$(rpc '{"method":"RunModelAuthCheck","args":[true]}')" '{"result":null}'
wait_event "model:auth:done" || echo "FAIL: no model:auth:done"
auth=$(event_data "model:auth:done")
check "dated answer matches" "$(field "$auth" 'j[0]["verdict"] + " " + j[0]["reportedModel"]')" "match claude-sonnet-5-5-20261001"
check "other model is a mismatch" "$(field "$auth" 'j[1]["verdict"] + " " + j[1]["reportedModel"]')" "mismatch gpt-4o-mini"
check "auth cache written" "$(field "$(cat "$tmp/main/roam/kavra-deck/model-auth-cache.json")" 'len(j)')" 2

summary
