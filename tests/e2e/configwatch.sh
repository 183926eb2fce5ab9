#!/usr/bin/env bash
# The drift watcher, the recovery notices and the self-test of the real
# program on temporary folders: an outside edit of Codex's config.toml reaches
# /events as config:drift within one poll (20 s) with an "external-edit"
# snapshot; a damaged state file is noticed until acknowledged; --selftest
# prints its eight probes and the verdict.
set -u
bin=${1:?usage: configwatch.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

field() {  # field <json> <python expression on j>
  python3 -c 'import json,sys; j=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"
}

# --selftest: eight probe lines and the verdict; the services this build
# does not carry fail honestly, so the exit code is 1.
envs selftest
"${envcmd[@]}" "$bin" --selftest >"$tmp/selftest.out" 2>"$tmp/selftest.err"
check "--selftest exit code" "$?" 1
check "--selftest probe lines" "$(grep -c '^PROBE ' "$tmp/selftest.out")" 8
check "--selftest probe order" "$(grep '^PROBE ' "$tmp/selftest.out" | cut -d' ' -f2 | tr -d ':' | tr '\n' ' ')" \
  "services gatewaySrv instMgr configwatch runtimelog updatecenter dlengine memory "
check "--selftest configwatch" "$(grep '^PROBE configwatch' "$tmp/selftest.out")" "PROBE configwatch: OK (intervalSeconds=20)"
check "--selftest instMgr" "$(grep '^PROBE instMgr' "$tmp/selftest.out")" "PROBE instMgr: OK"
check "--selftest carried engine" "$(grep '^PROBE dlengine' "$tmp/selftest.out" | sed 's/engine [^ ]* embedded/engine V embedded/')" "PROBE dlengine: OK (engine V embedded)"
check "--selftest verdict" "$(tail -1 "$tmp/selftest.out")" 'SELFTEST FAIL: probe "memory" did not pass'

root=$tmp/main
mkdir -p "$root/.codex" "$root/roam/kavra-deck"
printf 'model = "a"\n' >"$root/.codex/config.toml"
printf '{broken' >"$root/roam/kavra-deck/custom-providers.json"
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }

# Recovery notices: the damaged custom-provider file, then gone once acknowledged.
notices=$(rpc '{"method":"GetStateRecoveryNotices","args":[]}')
check "one notice" "$(field "$notices" 'len(j["result"])')" 1
check "notice kind" "$(field "$notices" 'j["result"][0]["kind"]')" unreadable
check "notice text" "$(field "$notices" 'j["result"][0]["message"].startswith("「状态文件」损坏(自定义渠道文件 custom-providers.json 已损坏(")')" True
check "notice next step" "$(field "$notices" 'j["result"][0]["nextStep"]')" "请从导出的配置或快照还原,或重新填写相关设置;不要手动删除该文件。"
check "ack" "$(rpc '{"method":"AckStateRecoveryNotices","args":[]}')" '{"result":null}'
check "no notices after ack" "$(rpc '{"method":"GetStateRecoveryNotices","args":[]}')" '{"result":[]}'

# Drift: listen on /events, say the page is ready, edit the file from outside.
status_json=$(rpc '{"method":"GetDriftWatchStatus","args":[]}')
check "watch enabled" "$(field "$status_json" 'j["result"]["enabled"]')" True
check "watch interval" "$(field "$status_json" 'j["result"]["intervalSeconds"]')" 20
listen_events "$tmp/events.out" 40
curl -s -o /dev/null -H "Authorization: Bearer tok" -d '{"event":"frontend:ready"}' "$url/emit"
printf 'model = "b"\n' >"$root/.codex/config.toml"
for _ in $(seq 500); do  # one poll is 20 s; allow 25
  grep -q 'config:drift' "$tmp/events.out" 2>/dev/null && break
  sleep 0.05
done
check "config:drift on /events" "$(grep -c 'config:drift' "$tmp/events.out")" 1
check "drift names codex" "$(grep -c '"tool":"codex"' "$tmp/events.out")" 1
check "external-edit snapshot" "$(ls "$root/roam/kavra-deck/snapshots/codex/" 2>/dev/null | grep -c -- '-external-edit.json$')" 1
events=$(rpc '{"method":"GetDriftEvents","args":[0]}')
check "drift event kept" "$(field "$events" 'j["result"][0]["kind"]')" modified
check "state file" "$(stat -c %a "$root/roam/kavra-deck/configwatch-state.json" 2>/dev/null)" 600
targets=$(rpc '{"method":"GetConfigWriteTargets","args":[]}')
check "write targets" "$(field "$targets" '[t["tool"] for t in j["result"]][:3]')" "['aider', 'antigravity', 'claude']"
summary
