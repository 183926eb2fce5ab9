#!/usr/bin/env bash
# The update centre of the real program on temporary folders: the self-test's
# probe and the default policy of a fresh data folder, a policy change with its
# audit record and file, the program's own check against a fake GitHub (and a
# hub whose plain-http download address is refused), one shared run for two
# checks at once, and a failed check keeping the last good summary.
set -u
bin=${1:?usage: updates.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

# A fresh data folder: the probe reads the real interval, and nothing is written.
envs selftest
"${envcmd[@]}" "$bin" --selftest >"$tmp/selftest.out" 2>"$tmp/selftest.err"
check "--selftest updatecenter" "$(grep '^PROBE updatecenter' "$tmp/selftest.out")" "PROBE updatecenter: OK (intervalHours=24)"
check "--selftest writes no policy" "$(ls "$tmp/selftest/roam/kavra-deck/update-policy.json" 2>/dev/null)" ""

serve_bg fake node "$libdir/updates/fake_release.mjs" || exit 1
fake=$served
export KAVRA_GITHUB_API_URL=$fake

start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
main_pid=${pids[-1]}
data=$tmp/main/roam/kavra-deck
policy=$data/update-policy.json

state=$(rpc '{"method":"GetUpdateCenterState","args":[]}')
check "fresh policy" "$(jq -c .result.policy <<<"$state")" '{"enabled":true,"intervalHours":24}'
check "fresh state has no check" "$(jq -c '.result | has("lastCheckAt")' <<<"$state")" false
check "no policy file yet" "$(ls "$policy" 2>/dev/null)" ""

check "zero hours refused" "$(rpc '{"method":"SetUpdateCheckPolicy","args":[true,0]}' | jq -r .error)" \
  "updater: intervalHours must be >= 1, got 0"
audit=$(rpc '{"method":"ListAuditEntries","args":[10,{"operation":"update.check_policy"}]}')
check "refusal audited" "$(jq -r '[.result[] | .operation + ":" + .outcome] | join(",")' <<<"$audit")" "update.check_policy:error"
check "policy saved" "$(rpc '{"method":"SetUpdateCheckPolicy","args":[false,6]}' | jq -c .)" '{"result":null}'
check "policy file is compact" "$(cat "$policy")" '{"policy":{"enabled":false,"intervalHours":6}}'
check "policy file mode" "$(stat -c %a "$policy")" 644

# The program's own check: the .sha256 asset is skipped for the platform build.
self=$(rpc '{"method":"CheckSelfUpdate","args":[]}')
check "self latest" "$(jq -r .result.latestVersion <<<"$self")" 9.9.9
check "self update available" "$(jq -r .result.updateAvailable <<<"$self")" true
check "self download is the platform asset" "$(jq -r .result.downloadUrl <<<"$self")" https://github.example/dl/kavra-deck-linux
now=$(rpc '{"method":"RunUpdateCheckNow","args":[]}')
check "check now names deck" "$(jq -c '.result.selfUpdate | [.name, .latestVersion, .updateAvailable]' <<<"$now")" '["deck","9.9.9",true]'
state=$(rpc '{"method":"GetUpdateCenterState","args":[]}')
check "last summary stored" "$(jq -r .result.lastSummary.selfUpdate.latestVersion <<<"$state")" 9.9.9
check "last summary in the file" "$(jq -r .lastSummary.selfUpdate.latestVersion "$policy")" 9.9.9
first_at=$(jq -r .result.lastCheckAt <<<"$state")

# A hub in the endpoint settings whose download address is plain http: refused, GitHub stands.
printf '{"apiEndpoint":"%s","apiKey":""}' "$fake" >"$tmp/proxy.json"
check "endpoint saved" "$(rpc "{\"method\":\"SaveProxySettings\",\"args\":[$(cat "$tmp/proxy.json")]}" | jq -c .)" '{"result":null}'
self=$(rpc '{"method":"CheckSelfUpdate","args":[]}')
check "hub asked" "$(curl -s "$fake/__count" | jq .hub)" 1
check "plain-http hub refused, GitHub stands" "$(jq -c '.result | [.latestVersion, .downloadUrl]' <<<"$self")" \
  '["9.9.9","https://github.example/dl/kavra-deck-linux"]'

# Two checks at once while GitHub is slow: one request reaches it.
before=$(curl -s "$fake/__count" | jq .github)
curl -s -X POST -d '{"status":200,"delayMs":1500}' "$fake/__mode" >/dev/null
rpc '{"method":"RunUpdateCheckNow","args":[]}' >"$tmp/run1.json" &
r1=$!
rpc '{"method":"RunUpdateCheckNow","args":[]}' >"$tmp/run2.json" &
r2=$!
wait "$r1" "$r2"
check "shared run: one GitHub request" "$(($(curl -s "$fake/__count" | jq .github) - before))" 1
check "both callers got the summary" "$(jq -r .result.selfUpdate.latestVersion "$tmp/run1.json" "$tmp/run2.json" | tr '\n' ' ')" "9.9.9 9.9.9 "

# A failing check: the error reaches the caller, the last good summary stays, the time moves.
curl -s -X POST -d '{"status":500,"delayMs":0}' "$fake/__mode" >/dev/null
check "failing check reports" "$(rpc '{"method":"RunUpdateCheckNow","args":[]}' | jq -r .error)" \
  "update check failed: hub mirror unavailable (hub release mirror returned a disallowed download_url: scheme \"http\" not allowed (must be https)) and GitHub unavailable (GitHub API returned HTTP 500 for kavra-ai/kavra-deck)"
state=$(rpc '{"method":"GetUpdateCenterState","args":[]}')
check "failed check keeps the summary" "$(jq -r .result.lastSummary.selfUpdate.latestVersion <<<"$state")" 9.9.9
later_at=$(jq -r .result.lastCheckAt <<<"$state")
# RFC 3339 times of one zone, compared by their seconds and then their fraction.
later() { python3 -c 'import re,sys; k=lambda s: (lambda m: (m[1], (m[2] or "").ljust(9, "0")))(re.match(r"([^.Z+]*)(?:\.(\d+))?", s)); print(k(sys.argv[2]) > k(sys.argv[1]))' "$1" "$2"; }
check "failed check moves lastCheckAt" "$(later "$first_at" "$later_at")" True
check "file keeps the summary" "$(jq -r .lastSummary.selfUpdate.latestVersion "$policy")" 9.9.9
check "file has the new time" "$(jq -r .lastCheckAt "$policy")" "$later_at"
check "history starts empty" "$(rpc '{"method":"GetUpdateHistory","args":[0]}' | jq -c .result)" "[]"

kill -TERM "$main_pid"
wait_exit "$main_pid"
check "exit after SIGTERM" "$code" 0
summary
