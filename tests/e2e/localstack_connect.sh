#!/usr/bin/env bash
# A local model connected to the gateway over the web shell: the preview of
# the channel and the first-place rule against a rules file holding a user
# rule and a comment line, the apply with its backup file, a gateway request
# for the model answered by the stand-in engine (the gateway's own upstream
# is a dead port), a second apply that changes nothing, the status with its
# five steps before and after the self-test, the restore byte for byte and
# its refusals, and the end-user mode locking it all.
set -u
bin=${1:?usage: localstack_connect.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

fakebin=$tmp/fakebin
mkdir -p "$fakebin" "$tmp/engine"
ln -s "$(cd "$libdir" && pwd)/localstack/ollama" "$fakebin/ollama"
PATH=$fakebin:$PATH
eport=$(free_port)
dead=$(free_port)
gport=$(free_port)
echo '[{"name":"deck-qwen3-1.7b:latest","size":1834426016}]' >"$tmp/engine/models.json"
envextra=(KAVRA_OLLAMA_URL="http://127.0.0.1:$eport" FAKE_OLLAMA_DIR="$tmp/engine" KAVRA_API_URL="https://api.maker.example")

data=$tmp/a/roam/kavra-deck
rules=$data/relay-rules.yaml
mkdir -p "$data/configs"
printf '{"port":%d,"upstreamUrl":"http://127.0.0.1:%d","userToken":"","autoStart":true}' "$gport" "$dead" >"$data/gateway.json"
printf '{"apiEndpoint":"http://127.0.0.1:%d/v1","apiKey":"sk-e2e-upstream"}' "$dead" >"$data/configs/proxy.json"
printf '{"policy":{"enabled":false,"intervalHours":24}}' >"$data/update-policy.json"
cat >"$rules" <<'EOF'
# my own routing
rules:
  - name: mine
    match_tool: codex
    prefer_endpoint_id: kavra-api
EOF
cp "$rules" "$tmp/rules.orig"
start_gui a || { echo "FAIL: web shell did not start"; cat "$tmp/a.err"; exit 1; }
gw="http://127.0.0.1:$gport"
for _ in $(seq 1200); do
  [[ $(status "$gw/health") == 200 ]] && break
  sleep 0.05
done
token=$(rpc '{"method":"RegisterApp","args":["e2e","",""]}' | jq -r .result.token)
[[ -n "$token" && "$token" != null ]] || { echo "FAIL: no app token"; exit 1; }
r=$(rpc '{"method":"LocalStackStartRuntime","args":["ollama"]}' --max-time 60)
check "engine started" "$(jq -c . <<<"$r")" '{"result":null}'
for n in "$tmp"/engine/serve-*.json; do pids+=("$(jq -r .pid "$n")"); done
# status_is <name> <jq filter over .result> <want>: the status read until it shows want (the
# engine probe of one reading may miss on a loaded machine), then checked.
status_is() {
  local got=""
  for _ in $(seq 20); do
    got=$(rpc '{"method":"LocalStackStatus","args":["qwen3-1.7b-q8"]}' --max-time 60 | jq -c ".result | $2")
    [[ $got == "$3" ]] && break
    sleep 0.5
  done
  check "$1" "$got" "$3"
}

status_is "status before" '[.connected, .checklist.next, [.checklist.steps[].state]]' \
  '[false,"connect",["done","done","done","todo","todo"]]'

r=$(rpc '{"method":"LocalStackConnectPreview","args":["qwen3-1.7b-q8"]}')
check "preview channel" "$(jq -c '.result | [.endpoint.id, .endpointAction, .endpoint.servesOnlyModelPrefix, .endpoint.url]' <<<"$r")" \
  "[\"localstack-ollama\",\"add\",\"deck-\",\"http://127.0.0.1:$eport\"]"
check "preview rule" "$(jq -c '.result | [.rule.name, .ruleAction, .rule.matchModelPrefix, .rule.preferEndpointID]' <<<"$r")" \
  '["localstack-deck-qwen3-1.7b","add","deck-qwen3-1.7b","localstack-ollama"]'
check "preview warnings" "$(jq -c '.result | [.commentsLost, .customFieldsLost, .routerWasIdle, .nothing]' <<<"$r")" \
  '[true,false,false,false]'
check "preview upstream and model name" "$(jq -c '.result | [.upstreamDiffers, .toolModelName]' <<<"$r")" \
  '[true,"deck-qwen3-1.7b"]'
check "preview rules after" "$(jq -r .result.rulesAfter <<<"$r")" "rules:
  - name: localstack-deck-qwen3-1.7b
    match_model_prefix: deck-qwen3-1.7b
    prefer_endpoint_id: localstack-ollama
  - name: mine
    match_tool: codex
    prefer_endpoint_id: kavra-api"
check "preview changed nothing" "$(cmp -s "$rules" "$tmp/rules.orig" && echo same || echo changed)" same

r=$(rpc '{"method":"LocalStackConnectApply","args":["qwen3-1.7b-q8"]}')
id=$(jq -r .result.backupId <<<"$r")
check "apply answers a backup id" "$(jq -r .result.changed <<<"$r") $([[ $id =~ ^lsb-[0-9]{8}T[0-9]{6}-[0-9a-f]{8}$ ]] && echo form)" \
  "true form"
backup=$data/localstack/backups/$id.json
check "backup file" "$(stat -c %a "$backup") $(jq -c '[.applied, .rulesExisted, .modelTag]' "$backup")" \
  '600 [true,true,"deck-qwen3-1.7b"]'
check "rules file: new rule first" "$(head -2 "$rules" | tail -1) | $(sed -n 5p "$rules")" \
  "  - name: localstack-deck-qwen3-1.7b |   - name: mine"
a=$(rpc '{"method":"ListAuditEntries","args":[0,{"operation":"localstack.connect"}]}')
check "apply audited" "$(jq -c '[.result[] | [.operation, .target, .outcome]]' <<<"$a")" \
  '[["localstack.connect","deck-qwen3-1.7b","ok"]]'

out=$(curl -s --max-time 30 -w '\n%{http_code}' -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  --data-binary '{"model":"deck-qwen3-1.7b","messages":[{"role":"user","content":"hi"}]}' "$gw/v1/chat/completions")
check "gateway request reaches the engine" "$(tail -n 1 <<<"$out") $(sed '$d' <<<"$out" | jq -r '.choices[0].message.content')" \
  "200 Hello."
check "engine saw the model" "$(jq -r .model "$tmp/engine/chat-body.json")" deck-qwen3-1.7b

r=$(rpc '{"method":"LocalStackConnectApply","args":["qwen3-1.7b-q8"]}')
check "second apply changes nothing" "$(jq -c .result <<<"$r") $(ls "$data/localstack/backups" | wc -l)" \
  '{"backupId":"","changed":false} 1'

status_is "status connected" '[.connected, .connectBackupId == "'"$id"'", [.checklist.steps[].state], .checklist.next]' \
  '[true,true,["done","done","done","done","todo"],"verify"]'
r=$(rpc '{"method":"LocalStackVerify","args":["qwen3-1.7b-q8"]}' --max-time 120)
check "self-test" "$(jq -r .result.ok <<<"$r")" true
status_is "status all done" '[.checklist.done, .checklist.next, .weightsRequest.runtimeId, (.weightsRequest.urls | length)]' \
  '[5,"","ollama",1]'

r=$(rpc "{\"method\":\"LocalStackConnectRestore\",\"args\":[\"$id\"]}")
check "restore answers" "$(jq -c . <<<"$r")" '{"result":null}'
check "rules file byte for byte" "$(cmp -s "$rules" "$tmp/rules.orig" && echo same || echo changed)" same
l=$(rpc '{"method":"GetRelayEndpoints","args":[]}')
check "channel removed" "$(jq -c '[.result[]?.id | select(. == "localstack-ollama")]' <<<"$l")" '[]'
r=$(rpc "{\"method\":\"LocalStackConnectRestore\",\"args\":[\"$id\"]}")
check "second restore" "$(jq -r .error <<<"$r")" "ls-backup: this backup was already restored"
r=$(rpc '{"method":"LocalStackConnectRestore","args":["../x"]}')
check "bad id" "$(jq -r .error <<<"$r")" "ls-input: bad backup id"
a=$(rpc '{"method":"ListAuditEntries","args":[0,{"operation":"localstack.connect.restore"}]}')
check "restores audited" "$(jq -c '[.result[] | .outcome] | sort' <<<"$a")" '["error","error","ok"]'

# The end-user mode: status locked, apply refused.
mkdir -p "$tmp/b/roam/kavra-deck"
printf '{"appMode":"enduser"}' >"$tmp/b/roam/kavra-deck/app-settings.json"
envextra=(KAVRA_OLLAMA_URL="http://127.0.0.1:$eport" FAKE_OLLAMA_DIR="$tmp/engine")
start_gui b || { echo "FAIL: second web shell did not start"; cat "$tmp/b.err"; exit 1; }
r=$(rpc '{"method":"LocalStackStatus","args":["qwen3-1.7b-q8"]}' --max-time 60)
check "locked status" "$(jq -c '[.result.locked, .result.checklist.steps]' <<<"$r")" '[true,[]]'
r=$(rpc '{"method":"LocalStackConnectApply","args":["qwen3-1.7b-q8"]}')
check "locked apply" "$(jq -r .error <<<"$r")" "ls-locked: this feature is not available in this app mode"

summary
