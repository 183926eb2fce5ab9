#!/usr/bin/env bash
# Updating and rolling back a package tool on the real program over /rpc and
# /events. A fake codex sits in an npm global folder on PATH and reads its
# version from a file; a fake npm rewrites that file and logs each install.
# The first start only records 0.140.0; the second, at 0.141.0, holds one
# outside change until it is dismissed. An update to 0.142.0 backs the
# settings up first, records history and reports with a probe; rollbacks
# walk back through the history; the tools page's update goes through the
# same road; a backup that cannot be written cancels before npm runs.
set -u
bin=${1:?usage: toolupdate.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

home=$tmp/main
data=$home/roam/kavra-deck
npmg=$tmp/npm-global
pkg=$npmg/lib/node_modules/@openai/codex
mkdir -p "$data" "$pkg/bin" "$npmg/bin" "$tmp/fakebin" "$home/.codex"
printf 'model = "gpt-5"\n' >"$home/.codex/config.toml"
cat >"$pkg/bin/codex" <<SH
#!/bin/sh
case "\$1" in
  --version) echo "codex-cli \$(cat $tmp/codex-version)" ;;
  features) echo "features ok" ;;
esac
SH
chmod +x "$pkg/bin/codex"
ln -s "$pkg/bin/codex" "$npmg/bin/codex"
cat >"$tmp/fakebin/npm" <<SH
#!/bin/sh
echo "\$*" >>$tmp/npm.log
[ "\$1" = install ] || exit 0
v=\${3##*@}
[ "\$v" = latest ] && v=0.150.0
echo "\$v" >$tmp/codex-version
SH
chmod +x "$tmp/fakebin/npm"
: >"$tmp/npm.log"
printf '{"policy":{"enabled":false,"intervalHours":24}}' >"$data/update-policy.json"
PATH=$npmg/bin:$tmp/fakebin:/usr/bin:/bin

call() {  # call <method> [json args]: the /rpc answer
  rpc "{\"method\":\"$1\",\"args\":${2:-[]}}" --max-time 120
}
get() {  # get <answer> <python expression on j, the answer's result>
  python3 -c 'import json,sys; d=json.loads(sys.argv[1]); j=d.get("result", d); print(eval(sys.argv[2]))' "$1" "$2"
}
state() {  # state <python expression on s, toolversions.json>
  python3 -c 'import json,sys
try: s=json.load(open(sys.argv[1]))
except Exception: s={}
print(eval(sys.argv[2]))' "$data/toolversions.json" "$1" 2>/dev/null
}
stop_main() {
  kill "${pids[-1]}" 2>/dev/null
  wait "${pids[-1]}" 2>/dev/null
}

# First start at 0.140.0: the start-up pass only records what it saw.
echo 0.140.0 >"$tmp/codex-version"
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
for _ in $(seq 200); do [[ $(state 's["lastSeen"].get("codex")') == 0.140.0 ]] && break; sleep 0.05; done
check "first start: seen" "$(state 's["lastSeen"].get("codex")')" 0.140.0
check "first start: nothing pending" "$(get "$(call GetPendingVersionChanges)" 'j')" "[]"
stop_main

# Second start at 0.141.0: one outside change with its probe.
echo 0.141.0 >"$tmp/codex-version"
start_in main main2 || { echo "FAIL: web shell did not start again"; cat "$tmp/main2.err"; exit 1; }
# The stream first: what start-up sent is held until the page says it is ready.
curl -s -N --max-time 300 -H "Authorization: Bearer tok" "$url/events" >"$tmp/events.txt" &
pids+=($!)
for _ in $(seq 100); do [[ -s "$tmp/events.txt" ]] && break; sleep 0.05; done
curl -s --max-time 10 -H "Authorization: Bearer tok" -d '{"event":"frontend:ready"}' "$url/emit" >/dev/null
for _ in $(seq 200); do
  r=$(call GetPendingVersionChanges)
  [[ $(get "$r" 'len(j)') == 1 ]] && break
  sleep 0.05
done
check "outside change" "$(get "$r" '[(p["tool"], p["from"], p["to"], p["source"]) for p in j]')" \
  "[('codex', '0.140.0', '0.141.0', 'external')]"
check "outside change: probe" "$(get "$r" '(j[0]["probe"]["method"], j[0]["probe"]["version"], j[0]["canRollback"])')" \
  "('live', '0.141.0', True)"
check "dismiss" "$(get "$(call DismissVersionChange '["codex"]')" 'd.get("error")')" None
check "dismissed" "$(get "$(call GetPendingVersionChanges)" 'j')" "[]"

# The check before an update names the files the backup will hold.
r=$(call GetPreUpdateCheck '["codex", "0.142.0"]')
check "pre-update check" "$(get "$r" '(j["current"], j["target"], j["backup"]["enabled"], j["origin"], j["canPinVersion"])')" \
  "('0.141.0', '0.142.0', True, 'npm', True)"
check "pre-update files" "$(get "$r" '"'"$home"'/.codex/config.toml" in j["backup"]["files"]')" True

# An update to 0.142.0.
r=$(call UpgradeTool '["codex", "0.142.0"]')
check "update" "$(get "$r" '(j["install"]["success"], j["install"]["version"])')" "(True, '0.142.0')"
check "update report" "$(get "$r" '(j["report"]["from"], j["report"]["to"], j["report"]["source"], j["report"]["probe"]["method"], j["report"]["canRollback"])')" \
  "('0.141.0', '0.142.0', 'deck', 'live', True)"
check "npm ran" "$(tail -1 "$tmp/npm.log")" "install -g @openai/codex@0.142.0"
check "sweep has the new probe" "$(get "$(call GetCompatSweep)" '[(p["tool"], p["version"]) for p in j]')" "[('codex', '0.142.0')]"
backup=$(get "$r" 'j["report"]["backupId"]')
check "backup folder" "$(ls "$data/upgrade-backups/codex" | grep -c -- '-before-upgrade$')" 1
check "backup named" "$(ls "$data/upgrade-backups/codex")" "$backup"
check "backup holds config" "$(grep -l 'gpt-5' "$data/upgrade-backups/codex/$backup"/*config.toml | wc -l)" 1
check "history" "$(state '[(c["from"], c["to"], c["source"], c.get("backupId") == "'"$backup"'") for c in s["history"]["codex"]]')" \
  "[('0.140.0', '0.141.0', 'external', False), ('0.141.0', '0.142.0', 'deck', True)]"
check "update history" "$(python3 -c 'import json,sys; e=json.load(open(sys.argv[1])); e=e if isinstance(e,list) else e.get("entries",e); l=e[-1]; print(l["kind"], l["name"], l["fromVersion"], l["toVersion"], l["outcome"])' "$data/update-history.json")" \
  "tool codex 0.141.0 0.142.0 success"

# Rollbacks walk back through the history, then run out.
r=$(call RollbackToolWithReport '["codex"]')
check "rollback" "$(get "$r" '(j["install"]["success"], j["install"]["message"], j["report"]["source"], j["report"]["to"], j["report"]["canRollback"])')" \
  "(True, '已回退到 0.141.0', 'rollback', '0.141.0', False)"
check "rollback reinstalled" "$(cat "$tmp/codex-version")" 0.141.0
r=$(call RollbackToolWithReport '["codex"]')
check "second rollback" "$(get "$r" '(j["install"]["success"], j["report"]["from"], j["report"]["to"])')" \
  "(True, '0.141.0', '0.140.0')"
r=$(call RollbackTool '["codex"]')
check "nothing left" "$(get "$r" '(j["success"], j["message"])')" \
  "(False, '没有可回退的版本记录(只记录经 Deck 完成的更新和 Deck 发现的版本变化)')"

# The tools page's update hands the package tool to the same road.
r=$(call UpdateTool '["codex"]')
check "tools page update" "$(get "$r" '(j["success"], j["version"])')" "(True, '0.150.0')"
check "tools page: backup" "$(ls "$data/upgrade-backups/codex" | grep -c -- '-before-upgrade$')" 2
check "tools page: history" "$(state '[(c["from"], c["to"], c["source"]) for c in s["history"]["codex"]][-1]')" \
  "('0.140.0', '0.150.0', 'deck')"

# A backup that cannot be written: npm is never run.
rm -rf "$data/upgrade-backups/codex"
echo blocked >"$data/upgrade-backups/codex"
runs=$(wc -l <"$tmp/npm.log")
r=$(call UpgradeTool '["codex", "0.151.0"]')
check "blocked backup" "$(get "$r" '(j["install"]["success"], j["install"]["message"].startswith("升级前备份配置失败，已取消升级 / config backup failed, update cancelled: "), j["report"])')" \
  "(False, True, None)"
check "npm not run" "$(wc -l <"$tmp/npm.log")" "$runs"
check "version kept" "$(cat "$tmp/codex-version")" 0.150.0

# The activity operations as the page saw them.
activity() {  # activity <op id>: the phases of that operation, in order
  python3 - "$tmp/events.txt" "$1" <<'PY'
import json, sys
name, out = None, []
for line in open(sys.argv[1]):
    line = line.rstrip("\n")
    if line.startswith("event: "):
        name = line[7:]
    elif line.startswith("data: ") and name == "activity:event":
        e = json.loads(line[6:])
        if e.get("id") == sys.argv[2]:
            out.append(e["phase"])
print(" ".join(out))
PY
}
for _ in $(seq 100); do [[ $(activity update-codex) == *error ]] && break; sleep 0.05; done
check "activity update-codex" "$(activity update-codex)" "start done start done start error"
check "activity rollback-codex" "$(activity rollback-codex)" "start done start done start error"
check "version events" "$(grep -c '^event: tool:version-changed' "$tmp/events.txt")" 1
check "sweep events" "$(grep -c '^event: compat:sweep' "$tmp/events.txt" | awk '{print ($1 >= 4)}')" 1

# A version text that is no release number never reaches npm.
runs=$(wc -l <"$tmp/npm.log")
check "odd version refused" "$(get "$(call UpgradeTool '["codex", "file:../x"]')" 'd.get("error", "")[:6]')" "版本号无效:"
check "odd version: npm not run" "$(wc -l <"$tmp/npm.log")" "$runs"

summary
