#!/usr/bin/env bash
# The doctor's methods over the web shell: a user PATH with a folder that is
# gone and one folder twice, and a configuration folder that refuses new
# files, are reported; the removal fix changes the PATH through the journal
# and is audited; bad fix and backup ids are refused; a reinstall that hangs
# holds the one fix slot until it is cancelled.
set -u
bin=${1:?usage: doctor.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

root=$tmp/main
mkdir -p "$root/roam" "$root/bin" "$root/claude"
missing=$root/gone/bin
# The user PATH as the hive keeps it.
cat >"$root/roam/kavra-deck-hkcu.json" <<JSON
{"Environment": {"Path": {"type": "REG_EXPAND_SZ", "data": "$missing:$root/bin:$root/bin/"}}}
JSON
# A configuration folder that refuses new files: a 0500 folder, or for root
# (which writes through folder modes) a read-only file system mounted there
# in the program's own mount namespace.
readonly_cfg=yes
if [[ $(id -u) -ne 0 ]]; then
  chmod 0500 "$root/claude"
elif unshare -rm sh -c 'mount -t tmpfs -o ro tmpfs "$1"' sh "$root/claude" 2>/dev/null; then
  cat >"$tmp/ro-run.sh" <<SH
#!/bin/sh
exec unshare -rm sh -c 'mount -t tmpfs -o ro tmpfs "\$0" && exec "\$@"' "$root/claude" "$bin" "\$@"
SH
  chmod +x "$tmp/ro-run.sh"
  bin=$tmp/ro-run.sh
else
  readonly_cfg=no
  echo "note: no way to make a read-only folder as root here; the read-only configuration check is left out"
fi
# A Node.js distribution that accepts and never answers.
serve_bg hang python3 -c '
import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
print("http://127.0.0.1:%d" % s.getsockname()[1], flush=True)
held = []
while True:
    c, _ = s.accept(); held.append(c)
'
envextra=(CLAUDE_CONFIG_DIR="$root/claude" KAVRA_NODE_DIST_URL="$served" KAVRA_CN_MIRROR_URL="$served")
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
main_pid=${pids[-1]}

report=$(rpc '{"method":"RunDoctor","args":[]}')
finding() { jq -c --arg id "$1" '.result.findings[] | select(.id == $id)' <<<"$report"; }
orphan=$(finding "path-orphan:$missing")
check "the orphan" "$(jq -r '[.severity, .domain, .fixId, .fixLabel, .reversible] | join(",")' <<<"$orphan")" \
  "warn,path,path-remove:$missing,从 PATH 移除,true"
dup=$(finding "path-duplicate:$root/bin/#1")
check "the duplicate names the kept entry" "$(jq -r .detail <<<"$dup")" \
  "已保留 $root/bin，重复项 $root/bin/ 需手动从「设置→环境变量」或系统 PATH 编辑器中移除"
if [[ $readonly_cfg == yes ]]; then
  check "the read-only configuration folder" "$(finding config-not-writable:claude | jq -r .severity)" critical
fi
check "every finding has the eight keys" \
  "$(jq -c '[.result.findings[] | keys_unsorted] | unique' <<<"$report")" \
  '[["id","severity","domain","title","detail","fixId","fixLabel","reversible"]]'
check "the run took its time" "$(jq '.result.durationMs >= 0' <<<"$report")" true

# The removal fix.
applied=$(rpc '{"method":"ApplyDoctorFix","args":["path-remove:'"$missing"'"]}')
check "removed" "$(jq -r '[.result.success, .result.message, .result.rollbackId] | join(",")' <<<"$applied")" \
  "true,已从 PATH 移除 $missing,"
check "the hive's Path" "$(jq -r '.Environment.Path.data' "$root/roam/kavra-deck-hkcu.json")" "$root/bin:$root/bin/"
check "env.sh no longer names it" "$(grep -c "$missing" "$root/roam/kavra-deck/env.sh")" 0
check "one path_remove in the journal" \
  "$(cat "$root"/roam/kavra-deck/rollback/*.json | jq -s '[.[] | select(.action == "path_remove")] | length')" 1
check "audited" "$(cat "$root"/roam/kavra-deck/audit/* | grep '"doctor.fix"' | grep -c 'success')" 1
check "a new run no longer lists it" \
  "$(rpc '{"method":"RunDoctor","args":[]}' | jq --arg id "path-orphan:$missing" '[.result.findings[] | select(.id == $id)] | length')" 0
check "path-remove: alone" "$(rpc '{"method":"ApplyDoctorFix","args":["path-remove:"]}' | jq -r .error)" \
  "doctor: path-remove: missing target directory"
check "an unknown fix" "$(rpc '{"method":"ApplyDoctorFix","args":["bogus"]}' | jq -r .error)" 'doctor: unknown fix id "bogus"'
check "a bad backup id" "$(rpc '{"method":"RestoreDoctorFix","args":["a.b"]}' | jq -r .error)" '无效的备份编号 "a.b"'
check "no backups" "$(rpc '{"method":"ListDoctorFixBackups","args":[]}' | jq -c .result)" '[]'
check "the backup folder was never made" "$(test -e "$root/roam/kavra-deck/doctor-backups" && echo made || echo none)" none

# One fix at a time.
rpc '{"method":"ApplyDoctorFix","args":["node-reinstall"]}' >"$tmp/first.json" &
first=$!
for _ in $(seq 600); do
  busy=$(rpc '{"method":"ApplyDoctorFix","args":["node-reinstall"]}')
  if [[ $(jq -r .result.success <<<"$busy") == false ]] && [[ $(jq -r .result.message <<<"$busy") == 另一项修复* ]]; then
    break
  fi
  sleep 0.1
done
check "a second apply is refused while one runs" "$(jq -r .result.message <<<"$busy")" \
  "另一项修复还在进行中，请等它完成或先取消，再试一次。"
check "cancel the running fix" "$(rpc '{"method":"CancelDoctorFix","args":[]}' | jq -c .result)" true
for _ in $(seq 600); do kill -0 "$first" 2>/dev/null || break; sleep 0.1; done
check "the first apply returned" "$(kill -0 "$first" 2>/dev/null && echo running || echo returned)" returned
check "it did not succeed" "$(jq -r .result.success "$tmp/first.json")" false
check "nothing left to cancel" "$(rpc '{"method":"CancelDoctorFix","args":[]}' | jq -c .result)" false

kill -TERM "$main_pid"
wait_exit "$main_pid"
check "exit after SIGTERM" "$code" 0
summary
