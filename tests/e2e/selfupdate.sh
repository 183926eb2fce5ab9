#!/usr/bin/env bash
# The program's own update on temporary folders: the update supervisor mode
# over small stand-in builds (healthy, rolled back, an unreadable plan),
# ApplySelfUpdate over /rpc against a fake release whose build this program
# refuses without a release-signing key, and the whole gate with this program
# as the new build followed by the user's rollback.
set -u
bin=${1:?usage: selfupdate.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

# plan <dir> <to-version>: a plan for the stand-in builds in <dir>.
plan() {
  cat >"$1/state/self-update-pending.json" <<JSON
{
  "exePath": "$1/app/kavra-deck",
  "previousPath": "$1/app/kavra-deck.previous",
  "stateDir": "$1/state",
  "fromVersion": "1.0.0",
  "toVersion": "$2",
  "nonce": "n0nce",
  "parentPid": 0,
  "healthTimeoutMs": 20000,
  "createdAt": "2026-01-01T00:00:00Z"
}
JSON
}
# builds <dir> <new build body>: the new build at the executable path, the old one at ".previous".
builds() {
  mkdir -p "$1/app" "$1/state"
  printf '#!/bin/sh\n%s\n' "$2" >"$1/app/kavra-deck"
  printf '#!/bin/sh\ntouch "%s/restarted"\n' "$1" >"$1/app/kavra-deck.previous"
  chmod 755 "$1/app/kavra-deck" "$1/app/kavra-deck.previous"
}
supervise() {  # supervise <dir>: runs the mode, sets $code
  envs sup
  "${envcmd[@]}" "$bin" --update-supervisor "$1/state/self-update-pending.json" >"$1/out" 2>"$1/err"
  code=$?
}

# Healthy: the new build writes its marker with the nonce it was given and the plan's version.
d=$tmp/healthy
builds "$d" 'printf "{\"version\":\"v1.1.0\",\"pid\":$$,\"nonce\":\"%s\",\"at\":\"2026-01-01T00:00:00Z\"}" "$KAVRA_DECK_HEALTH_NONCE" >"$KAVRA_DECK_HEALTH_MARKER"'
plan "$d" 1.1.0
supervise "$d"
check "healthy: exit 0" "$code" 0
check "healthy: plan and marker gone, no outcome" "$(ls "$d/state")" ""
check "healthy: previous kept" "$(ls "$d/app")" "$(printf 'kavra-deck\nkavra-deck.previous')"

# A marker naming another version than the plan's is refused.
d=$tmp/downgrade
builds "$d" 'printf "{\"version\":\"0.9.0\",\"nonce\":\"%s\"}" "$KAVRA_DECK_HEALTH_NONCE" >"$KAVRA_DECK_HEALTH_MARKER"'
plan "$d" 1.1.0
supervise "$d"
check "older build: exit 1" "$code" 1
check "older build: reason" "$(jq -r .reason "$d/state/self-update-outcome.json")" "新版本报告的版本 0.9.0 与要更新到的 1.1.0 不一致"

# A new build that exits at once: rolled back, the old build restarted.
d=$tmp/quits
builds "$d" 'exit 0'
plan "$d" 1.1.0
supervise "$d"
check "quits: exit 1" "$code" 1
outcome=$d/state/self-update-outcome.json
check "quits: outcome" "$(jq -c '[.kind, .reason, .fromVersion, .toVersion]' "$outcome")" '["rolled_back","新版本启动后立即退出","1.0.0","1.1.0"]'
check "quits: outcome mode" "$(stat -c %a "$outcome")" 644
check "quits: rejected build at .failed" "$(grep -c 'exit 0' "$d/app/kavra-deck.failed")" 1
check "quits: previous back in place" "$(grep -c restarted "$d/app/kavra-deck")" 1
check "quits: no .previous left" "$(ls "$d/app/kavra-deck.previous" 2>/dev/null)" ""
for _ in $(seq 100); do [[ -e $d/restarted ]] && break; sleep 0.05; done
check "quits: old build restarted" "$(ls "$d/restarted" 2>/dev/null)" "$d/restarted"
check "quits: stderr" "$(grep "^update supervisor" "$d/err")" "update supervisor: rolled_back: 新版本启动后立即退出"
check "quits: plan gone" "$(ls "$d/state/self-update-pending.json" 2>/dev/null)" ""

# A plan that is not JSON: exit 2, nothing moved, nothing started.
d=$tmp/badplan
builds "$d" 'exit 0'
echo 'not json' >"$d/state/self-update-pending.json"
supervise "$d"
check "bad plan: exit 2" "$code" 2
check "bad plan: stderr" "$(grep -c '^update supervisor: read plan:' "$d/err")" 1
check "bad plan: nothing moved" "$(ls "$d/app" | tr '\n' ' ')" "kavra-deck kavra-deck.previous "
check "bad plan: nothing started" "$(ls "$d/restarted" 2>/dev/null)" ""

# ApplySelfUpdate over /rpc, from a copy of the program so the download lands beside it.
serve_bg fake node "$libdir/updates/fake_release.mjs" || exit 1
fake=$served
curl -s -X POST -d '{"status":200,"delayMs":0,"localAssets":true}' "$fake/__mode" >/dev/null
export KAVRA_GITHUB_API_URL=$fake
inst=$tmp/inst
mkdir -p "$inst"
core=$(dirname "$(readlink -f "$bin")")/libkavra-deck-core.so
[[ -f $core ]] || core=$(dirname "$(readlink -f "$bin")")/../libkavra-deck-core.so
cp "$(readlink -f "$bin")" "$inst/kavra-deck"
ln "$(readlink -f "$core")" "$inst/libkavra-deck-core.so" 2>/dev/null || cp "$core" "$inst/libkavra-deck-core.so"
ORIG_BIN=$(readlink -f "$bin")
bin=$inst/kavra-deck
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
main_pid=${pids[-1]}
ready=$(rpc '{"method":"InspectSelfUpdate","args":[]}')
check "readiness" "$(jq -c '.result | [.scope, .exePath, .canApply, has("nextStepKey")]' <<<"$ready")" "[\"portable\",\"$inst/kavra-deck\",true,false]"
apply=$(rpc '{"method":"ApplySelfUpdate","args":[]}' --max-time 60)
check "no key, no update" "$(jq -r .error <<<"$apply")" "update signature check failed: no release-signing key in this build"
check "the build was downloaded and checked" "$(curl -s "$fake/__count" | jq .dl)" 1
check "no .new left" "$(ls "$inst" | tr '\n' ' ')" "kavra-deck libkavra-deck-core.so "
hist=$(rpc '{"method":"GetUpdateHistory","args":[0]}')
check "failure recorded" "$(jq -c '.result[0] | [.kind, .name, .fromVersion, .outcome, .error]' <<<"$hist")" \
  '["self","deck","0.1.0","failed","update signature check failed: no release-signing key in this build"]'
check "program still runs" "$(kill -0 "$main_pid" && echo yes)" yes

kill -TERM "$main_pid"
wait_exit "$main_pid"
check "exit after SIGTERM" "$code" 0

# The whole gate with this program as the new build: the supervisor starts it,
# the page's first frontend:ready writes the marker, the supervisor keeps it;
# then the user's rollback puts the previous build back.
g=$tmp/gate
mkdir -p "$g/state"
printf '#!/bin/sh\ntouch "%s/restarted"\n' "$g" >"$inst/kavra-deck.previous"
chmod 755 "$inst/kavra-deck.previous"
envs gate
state=$tmp/gate/roam/kavra-deck
mkdir -p "$state"
cat >"$state/self-update-pending.json" <<JSON
{"exePath":"$inst/kavra-deck","previousPath":"$inst/kavra-deck.previous","stateDir":"$state",
 "fromVersion":"0.0.5","toVersion":"0.1.0","releaseNotes":"gate notes","nonce":"e2e-nonce","parentPid":0,
 "healthTimeoutMs":60000,"createdAt":"2026-01-01T00:00:00Z"}
JSON
"${envcmd[@]}" "$ORIG_BIN" --update-supervisor "$state/self-update-pending.json" >"$tmp/gate.out" 2>"$tmp/gate.err" &
sup_pid=$!
pids+=($sup_pid)
url=""
for _ in $(seq 200); do
  url=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$tmp/gate.out" 2>/dev/null | head -1)
  [[ -n "$url" ]] && break
  sleep 0.05
done
check "gate: new build listens" "$([[ -n $url ]] && echo yes)" yes
new_pid=$(pgrep -f "^$inst/kavra-deck\$" | head -1)
pids+=($new_pid)
check "gate: plan kept while supervised" "$(ls "$state/self-update-pending.json" 2>/dev/null)" "$state/self-update-pending.json"
curl -s -o /dev/null -H "Authorization: Bearer tok" -d '{"event":"frontend:ready"}' "$url/emit"
wait_exit "$sup_pid"
check "gate: supervisor exit 0" "$code" 0
check "gate: no plan, marker or outcome" "$(ls "$state" | grep -c '^self-update')" 0
hist=$(rpc '{"method":"GetUpdateHistory","args":[0]}')
check "gate: success recorded" "$(jq -c '[.result[] | [.fromVersion, .toVersion, .outcome]]' <<<"$hist")" '[["0.0.5","0.1.0","success"]]'
sum=$(rpc '{"method":"GetUpgradeSummary","args":[]}')
check "gate: rollback offered" "$(jq -c '.result | [.rollbackAvailable, .previousVersion]' <<<"$sum")" '[true,"0.0.5"]'
rpc '{"method":"RollbackSelfUpdate","args":[]}' >/dev/null
# Not a child of this shell (the supervisor started it): polled.
for _ in $(seq 100); do kill -0 "$new_pid" 2>/dev/null || break; sleep 0.05; done
check "rollback: this build ended" "$(kill -0 "$new_pid" 2>/dev/null || echo gone)" gone
for _ in $(seq 100); do [[ -e $g/restarted ]] && break; sleep 0.05; done
check "rollback: previous build started" "$(ls "$g/restarted" 2>/dev/null)" "$g/restarted"
check "rollback: previous build in place" "$(grep -c restarted "$inst/kavra-deck")" 1
check "rollback: this build set aside" "$(cmp -s "$inst/kavra-deck.rolledback" "$ORIG_BIN" && echo same)" same
check "rollback: history entry first" "$(jq -c '.[-1] | [.kind, .fromVersion, .toVersion, .outcome]' "$state/update-history.json")" '["self","0.1.0","0.0.5","rolled_back"]'
summary
