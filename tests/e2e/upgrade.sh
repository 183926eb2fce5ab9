#!/usr/bin/env bash
# The upgrade boot of the real program on temporary folders: a version change
# found from upgrade-state.json and its summary until dismissed, a fresh data
# folder, the move of the gateway's legacy fallbacks into the channel store
# (once), a rejected self-update left by the health gate, and a rollback
# without a previous build.
set -u
bin=${1:?usage: upgrade.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

version=$("$bin" --version | grep -o '[0-9][0-9.]*' | head -1)
stop() {  # stop <pid>
  kill -TERM "$1"
  wait_exit "$1"
  check "exit after SIGTERM" "$code" 0
}

# An older version ran last: an upgrade, open until dismissed.
d=$tmp/up/roam/kavra-deck
mkdir -p "$d"
echo '{"schemaVersion":1}' >"$d/app-settings.json"
echo '{"lastRunVersion":"0.0.9","applied":{},"failed":{}}' >"$d/upgrade-state.json"
start_gui up || { echo "FAIL: did not start"; cat "$tmp/up.err"; exit 1; }
sum=$(rpc '{"method":"GetUpgradeSummary","args":[]}')
check "upgrade: summary" "$(jq -c '.result | [.transitionKind, .from, .to, .isFirstRunAfterUpgrade, .shouldAutoOpen, .hasReport]' <<<"$sum")" \
  "[\"upgrade\",\"0.0.9\",\"$version\",true,true,true]"
check "upgrade: history names the change" "$(jq -c '[.result.history[] | [.kind, .from, .to]]' <<<"$sum")" "[[\"upgrade\",\"0.0.9\",\"$version\"]]"
check "upgrade: dismiss" "$(rpc '{"method":"DismissUpgradeSummary","args":[]}' | jq -c .)" '{"result":null}'
check "upgrade: closed for good" "$(rpc '{"method":"GetUpgradeSummary","args":[]}' | jq .result.shouldAutoOpen)" false
check "upgrade: state names the running version" "$(jq -r .lastRunVersion "$d/upgrade-state.json")" "$version"
check "upgrade: state mode" "$(stat -c %a "$d/upgrade-state.json")" 644
check "upgrade: state is indented" "$(sed -n 2p "$d/upgrade-state.json" | cut -c1-3)" '  "'
stop "${pids[-1]}"

# A fresh data folder: nothing to report, every list an array.
start_gui fresh || { echo "FAIL: did not start"; cat "$tmp/fresh.err"; exit 1; }
sum=$(rpc '{"method":"GetUpgradeSummary","args":[]}')
check "fresh: kind and report" "$(jq -c '.result | [.transitionKind, .hasReport, .shouldAutoOpen, .to]' <<<"$sum")" "[\"fresh\",false,false,\"$version\"]"
check "fresh: lists" "$(jq -c '.result | [.migrationsApplied, .migrationsFailed, .toolCompatFindings, .history | length]' <<<"$sum")" '[0,0,0,1]'
check "fresh: lists are arrays" "$(jq -c '.result | [.migrationsApplied, .migrationsFailed, .toolCompatFindings] | map(type)' <<<"$sum")" '["array","array","array"]'
check "fresh: no compatibility engine" "$(jq .result.toolCompatAvailable <<<"$sum")" false
check "fresh: no rollback" "$(jq .result.rollbackAvailable <<<"$sum")" false
# No previous build: the rollback refuses and writes no history entry.
check "rollback without previous" "$(rpc '{"method":"RollbackSelfUpdate","args":[]}' | jq -r .error)" "没有可回退的上个版本"
check "rollback wrote no history" "$(rpc '{"method":"GetUpdateHistory","args":[0]}' | jq -c .result)" "[]"
stop "${pids[-1]}"

# Two legacy fallbacks and no channels: moved at the first start, never again.
d=$tmp/fb/roam/kavra-deck
mkdir -p "$d"
cat >"$d/gateway.json" <<'JSON'
{"port":1,"autoStart":false,"fallbacks":[{"name":"old-a","url":"https://a.example/v1","token":"ta"},{"name":"old-b","url":"https://b.example/v1","token":"tb"}]}
JSON
start_gui fb || { echo "FAIL: did not start"; cat "$tmp/fb.err"; exit 1; }
channels() { jq -c '[.[] | select(.url == "https://a.example/v1" or .url == "https://b.example/v1") | .url]' "$d/relay-endpoints.json"; }
check "fallbacks: two channels" "$(channels)" '["https://a.example/v1","https://b.example/v1"]'
check "fallbacks: gone from gateway.json" "$(jq -c '.fallbacks // [] | length' "$d/gateway.json")" 0
backup=$(ls -d "$d"/deck-migration-backups/*-gateway-fallbacks-to-relay 2>/dev/null | head -1)
check "fallbacks: backup folder" "$([[ -n $backup && -f $backup/gateway.json ]] && stat -c %a "$backup")" 700
check "fallbacks: backup holds the old list" "$(jq -c '.fallbacks | length' "$backup/gateway.json")" 2
sum=$(rpc '{"method":"GetUpgradeSummary","args":[]}')
check "fallbacks: reported" "$(jq -c '[.result.migrationsApplied[].id]' <<<"$sum")" '["gateway-fallbacks-to-relay"]'
stop "${pids[-1]}"
before=$(ls "$d/deck-migration-backups" | wc -l)
start_gui fb || { echo "FAIL: did not restart"; cat "$tmp/fb.err"; exit 1; }
check "fallbacks: second start moves nothing" "$(channels)" '["https://a.example/v1","https://b.example/v1"]'
check "fallbacks: no new backup" "$(ls "$d/deck-migration-backups" | wc -l)" "$before"
stop "${pids[-1]}"

# The health gate rolled an update back: the summary says so, the history too, the file is gone.
d=$tmp/gate/roam/kavra-deck
mkdir -p "$d"
cat >"$d/self-update-outcome.json" <<'JSON'
{"kind":"rolled_back","fromVersion":"0.1.0","toVersion":"0.2.0","reason":"新版本启动后立即退出","at":"2026-12-15T10:00:00Z"}
JSON
start_gui gate || { echo "FAIL: did not start"; cat "$tmp/gate.err"; exit 1; }
sum=$(rpc '{"method":"GetUpgradeSummary","args":[]}')
check "gate: failed update" "$(jq -c '.result.failedUpdate | [.kind, .from, .to, .reason]' <<<"$sum")" '["rolled_back","0.1.0","0.2.0","新版本启动后立即退出"]'
check "gate: opens by itself" "$(jq .result.shouldAutoOpen <<<"$sum")" true
hist=$(rpc '{"method":"GetUpdateHistory","args":[0]}')
check "gate: history" "$(jq -c '[.result[] | [.kind, .name, .fromVersion, .toVersion, .outcome, .error]]' <<<"$hist")" \
  '[["self","deck","0.1.0","0.2.0","failed","health gate: 新版本启动后立即退出"]]'
check "gate: outcome consumed" "$(ls "$d/self-update-outcome.json" 2>/dev/null)" ""
check "gate: dismiss clears it" "$(rpc '{"method":"DismissUpgradeSummary","args":[]}' >/dev/null; rpc '{"method":"GetUpgradeSummary","args":[]}' | jq -c '.result | [has("failedUpdate"), .shouldAutoOpen]')" '[false,false]'
stop "${pids[-1]}"
summary
