#!/usr/bin/env bash
# The setup optimizer over the web shell: with a `claude` stand-in on PATH,
# its settings file broken and the gateway stopped, the analysis lists the
# broken configuration and the stopped gateway first, the other tools'
# installs last; starting the gateway from its suggestion makes it answer and
# turns the suggestion into connecting the tools; the configuration fix keeps
# the broken text in a snapshot and, once the file is valid, is skipped; Git
# missing from PATH is a manual step; fixing all of three suggestions
# reports its progress before each and gives each one result.
set -u
bin=${1:?usage: optimizer.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

fakebin=$tmp/fakebin
mkdir -p "$fakebin"
printf '#!/bin/sh\necho "2.1.0 (Claude Code)"\n' >"$fakebin/claude"
chmod +x "$fakebin/claude"
PATH=$fakebin:$PATH

root=$tmp/main
data=$root/roam/kavra-deck
mkdir -p "$root/.claude" "$data/configs"
broken='{"model": "claude-sonnet",'
printf '%s\n' "$broken" >"$root/.claude/settings.json"
port=$(free_port)
printf '{"port":%d,"upstreamUrl":"","userToken":"","autoStart":false}' "$port" >"$data/gateway.json"
printf '{"apiEndpoint":"http://127.0.0.1:1/v1","apiKey":"sk-e2e-upstream"}' >"$data/configs/proxy.json"
printf '{"policy":{"enabled":false,"intervalHours":24}}' >"$data/update-policy.json"
gw="http://127.0.0.1:$port"

start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
main_pid=${pids[-1]}
analyze() { rpc '{"method":"AnalyzeOptimizations","args":[]}'; }
apply() { rpc '{"method":"ApplyOptimization","args":["'"$1"'"]}' --max-time 60; }
ids() { jq -r '[.result.optimizations[].id] | join(",")' <<<"$1"; }

a=$(analyze)
check "the broken configuration and the stopped gateway lead, each urgent" \
  "$(jq -c '[.result.optimizations[] | select(.priority == 1) | [.id, .category, .autoFixable]]
    | map(select(.[0] == "fix-config-claude" or .[0] == "start-gateway"))' <<<"$a")" \
  '[["fix-config-claude","config",true],["start-gateway","gateway",true]]'
check "equal priorities in id order, installs of the seven other tools last" \
  "$(jq -r '[.result.optimizations[] | "\(.priority):\(.id)"] | join(",")' <<<"$a" | tr ',' '\n' | grep -v ':install-runtime-' | paste -sd,)" \
  "1:fix-config-claude,1:start-gateway,3:install-tool-codex,3:install-tool-gemini,3:install-tool-nullclaw,3:install-tool-openclaw,3:install-tool-picoclaw,3:install-tool-quarn,3:install-tool-zeroclaw"
check "sorted by priority, then id" \
  "$(jq '[.result.optimizations[] | [.priority, .id]] | . == sort' <<<"$a")" true
check "no connect while the gateway is stopped" "$(jq '[.result.optimizations[] | select(.id == "connect-all-tools")] | length' <<<"$a")" 0
check "git is on PATH: no install-git" "$(jq '[.result.optimizations[] | select(.id == "install-git")] | length' <<<"$a")" 0
check "the counts match the list" \
  "$(jq -c '[.result.totalCount == (.result.optimizations | length), .result.fixableCount == ([.result.optimizations[] | select(.autoFixable)] | length)]' <<<"$a")" \
  '[true,true]'
check "every entry is pending" "$(jq -r '[.result.optimizations[].status] | unique | join(",")' <<<"$a")" pending
check "the install entry's keys" \
  "$(jq -c '.result.optimizations[] | select(.id == "install-tool-codex") | [.action, .target, .title, .description]' <<<"$a")" \
  '["install-tool","codex","optimizer.installTool.title","optimizer.installTool.desc"]'

# Start the gateway from its suggestion.
listen_events "$tmp/events" 60 || exit 1
curl -s -o /dev/null -H "Authorization: Bearer tok" -d '{"event":"frontend:ready"}' "$url/emit"
check "start the gateway" "$(apply start-gateway)" '{"result":{"id":"start-gateway","status":"success","message":"gateway started"}}'
check "the gateway answers" "$(status "$gw/health")" 200
phases=""
for _ in $(seq 400); do
  phases=$(events_json "$tmp/events" | jq -r 'select(.name == "activity:event") | select(.data.id == "apply-optimization-start-gateway") | .data.phase' | paste -sd,)
  [[ $phases == *done* ]] && break
  sleep 0.05
done
check "its activity reaches done" "$phases" "start,done"
check "its activity title" \
  "$(events_json "$tmp/events" | jq -r 'select(.name == "activity:event") | select(.data.id == "apply-optimization-start-gateway" and .data.phase == "start") | "\(.data.titleZh)|\(.data.titleEn)"')" \
  "修复: start-gateway|Fix: start-gateway"
a=$(analyze)
check "no start-gateway once it runs" "$(jq '[.result.optimizations[] | select(.id == "start-gateway")] | length' <<<"$a")" 0
check "claude is not pointed at the gateway: connect the tools" \
  "$(jq -c '.result.optimizations[] | select(.id == "connect-all-tools") | [.priority, .category, .action, .title]' <<<"$a")" \
  '[1,"gateway","connect-gateway","optimizer.connectTools.title"]'

# The broken configuration.
check "fix the configuration" "$(apply fix-config-claude)" \
  '{"result":{"id":"fix-config-claude","status":"success","message":"fixed broken JSON (reset to template, old config saved as snapshot)"}}'
check "the settings file parses" "$(jq -e . "$root/.claude/settings.json" >/dev/null && echo ok)" ok
snap=$(ls "$data/snapshots/claude/"*pre-autofix*.json 2>/dev/null | head -1)
check "a pre-autofix snapshot holds the broken text" "$(jq -r .content "${snap:-/dev/null}" 2>/dev/null)" "$broken"
check "a valid file is skipped, not fixed" "$(apply fix-config-claude)" \
  '{"result":{"id":"fix-config-claude","status":"skipped","error":"config is valid, no fix needed"}}'
# The template has no key or address yet: still yellow, so still listed, now as a warning.
check "the next analysis lists it again at priority 2" \
  "$(analyze | jq -c '[.result.optimizations[] | select(.id == "fix-config-claude") | .priority]')" '[2]'

check "git is a manual step" "$(apply install-git)" \
  '{"result":{"id":"install-git","status":"skipped","error":"git must be installed manually; download from https://git-scm.com/downloads"}}'
check "an unknown id" "$(apply bogus)" '{"result":{"id":"bogus","status":"failed","error":"unknown optimization ID: bogus"}}'
kill -TERM "$main_pid"
wait_exit "$main_pid"
check "exit after SIGTERM" "$code" 0

# Git missing from PATH; its download address from the settings.
mkdir -p "$tmp/nogit/roam/kavra-deck"
printf '{"gitDownloadUrl":"http://127.0.0.1:1/git"}' >"$tmp/nogit/roam/kavra-deck/app-settings.json"
envextra=(PATH="$fakebin")
start_gui nogit || { echo "FAIL: second web shell did not start"; cat "$tmp/nogit.err"; exit 1; }
a=$(analyze)
check "without git on PATH: install-git, not auto-fixable" \
  "$(jq -c '.result.optimizations[] | select(.id == "install-git") | [.priority, .category, .action, .target, .autoFixable]' <<<"$a")" \
  '[2,"system","install-git","git",false]'
check "the counts still match" \
  "$(jq -c '[.result.totalCount == (.result.optimizations | length), .result.fixableCount == ([.result.optimizations[] | select(.autoFixable)] | length)]' <<<"$a")" \
  '[true,true]'
check "the download address from the settings" "$(apply install-git | jq -r .result.error)" \
  "git must be installed manually; download from http://127.0.0.1:1/git"
kill -TERM "${pids[-1]}"

# Every tool installed and healthy but claude, its runtimes there, no git:
# three suggestions, fixed all at once.
allbin=$tmp/allbin
mkdir -p "$allbin"
for t in claude codex gemini quarn picoclaw nullclaw zeroclaw openclaw bun; do
  printf '#!/bin/sh\necho "1.2.0"\n' >"$allbin/$t"
  chmod +x "$allbin/$t"
done
printf '#!/bin/sh\necho v22.12.0\n' >"$allbin/node"
chmod +x "$allbin/node"
h=$tmp/all
mkdir -p "$h/.claude" "$h/.codex" "$h/.gemini" "$h/.quarn" "$h/.picoclaw" "$h/.nullclaw" "$h/.zeroclaw" "$h/.openclaw"
printf '%s\n' "$broken" >"$h/.claude/settings.json"
printf 'model = "gpt-5"\n' >"$h/.codex/config.toml"
printf '{"model":{"name":"gemini-2.5-pro"}}' >"$h/.gemini/settings.json"
printf '{"env":{"QUARN_BASE_URL":"http://127.0.0.1:5"}}' >"$h/.quarn/settings.json"
for c in picoclaw nullclaw; do
  printf '{"model_list":[{"api_base":"http://127.0.0.1:5/v1","model_name":"m"}]}' >"$h/.$c/config.json"
done
printf '[provider]\napi_key = "k"\nmodel = "m"\n\n[gateway]\nport = 1\n' >"$h/.zeroclaw/config.toml"
printf '{"provider":{"api_key":"k","model":"m"},"gateway":{"port":1}}' >"$h/.openclaw/openclaw.json"
mkdir -p "$h/roam/kavra-deck/configs"
port=$(free_port)
printf '{"port":%d,"upstreamUrl":"","userToken":"","autoStart":false}' "$port" >"$h/roam/kavra-deck/gateway.json"
printf '{"apiEndpoint":"http://127.0.0.1:1/v1","apiKey":"sk-e2e-upstream"}' >"$h/roam/kavra-deck/configs/proxy.json"
printf '{"policy":{"enabled":false,"intervalHours":24}}' >"$h/roam/kavra-deck/update-policy.json"
envextra=(PATH="$allbin")
start_gui all || { echo "FAIL: third web shell did not start"; cat "$tmp/all.err"; exit 1; }
check "three suggestions" "$(ids "$(analyze)")" "fix-config-claude,start-gateway,install-git"
listen_events "$tmp/all-events" 60 || exit 1
curl -s -o /dev/null -H "Authorization: Bearer tok" -d '{"event":"frontend:ready"}' "$url/emit"
all=$(rpc '{"method":"ApplyAllOptimizations","args":[]}' --max-time 60)
check "one result per suggestion, in list order" "$(jq -c '[.result[] | [.id, .status, (.message // .error)]]' <<<"$all")" \
  '[["fix-config-claude","success","fixed broken JSON (reset to template, old config saved as snapshot)"],["start-gateway","success","gateway started"],["install-git","skipped","not auto-fixable"]]'
check "the gateway answers" "$(status "http://127.0.0.1:$port/health")" 200
check "claude's settings parse" "$(jq -e . "$h/.claude/settings.json" >/dev/null && echo ok)" ok
apply_all_events() {
  events_json "$tmp/all-events" | jq -r 'select(.name == "activity:event") | select(.data.id == "apply-all-optimizations")
    | "\(.data.phase) \(.data.progress // 0) \(.data.step // 0)/\(.data.total // 0) \(.data.detailEn // "")"'
}
for _ in $(seq 400); do apply_all_events | grep -q '^done' && break; sleep 0.05; done
check "progress before each item, then done" "$(apply_all_events | paste -sd,)" \
  "start 0 0/0 ,progress 0 1/3 fix-config-claude,progress 33 2/3 start-gateway,progress 66 3/3 install-git,done 100 0/0 Processed 3 items"
# The gateway now runs with no tool pointed at it, and claude's template still lacks a key.
check "the next analysis" "$(analyze | jq -c '[.result.optimizations[] | [.id, .priority]]')" \
  '[["connect-all-tools",1],["fix-config-claude",2],["install-git",2]]'

summary
