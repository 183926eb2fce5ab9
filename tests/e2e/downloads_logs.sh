#!/usr/bin/env bash
# The engine's logs over /rpc: the live tail and the export to a zip chosen in
# the save dialog (answered from a file). The archive holds the program's own
# logs, the engine programs' logs and status.json; no entry holds the engine's
# access key, links keep only scheme, host and path ("?…" for their query),
# and the home folder shows as "~". A cancelled save writes nothing.
set -u
bin=${1:?usage: downloads_logs.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"
here=$(cd "$(dirname "$0")" && pwd)

serve_bg files python3 "$here/downloads/holdserver.py" || exit 1
files=$served

root=$tmp/main
mkdir -p "$root/local" "$root/save"
# Save answers in order: a path without an extension, a cancel, a ".ZIP" path.
python3 -c 'import json,sys; json.dump([sys.argv[1], None, sys.argv[2]], open(sys.argv[3], "w"))' \
  "$root/out/engine-logs" "$root/out/Upper.ZIP" "$tmp/dialogs.json"
envextra=(LOCALAPPDATA="$root/local" KAVRA_SHELL_DIALOGS="$tmp/dialogs.json")
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }

tail_lines() { rpc "{\"method\":\"DlEngineLogTail\",\"args\":[$1]}"; }
check "a tail before any start is a list" "$(tail_lines 50 | jq -r '.result | type')" array

check "engine running" "$(rpc '{"method":"DlEnsureEngine","args":[]}' --max-time 120 | jq -r .result.state)" running
data=$root/roam/kavra-deck/download-engine
key=$(tr '\0' '\n' <"/proc/$(tr -dc 0-9 <"$data/agent.pid")/environ" | sed -n 's/^RAVOZIZU_TOKEN=//p')
check "the agent's key is known" "$([[ ${#key} -ge 16 ]] && echo yes)" yes

# A download whose link carries a query: the engine logs the full link.
ci=$(rpc '{"method":"DlConnectInfo","args":[]}')
origin=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$tmp/main.out" | head -1)
export NODE_PATH=$here/browser/node_modules
link="$files/file/small.bin?size=2000&token=Se3cretQuery"
id=$(node "$here/downloads/bridge_call.cjs" "$(jq -r .result.wsUrl <<<"$ci")" "$(jq -r .result.token <<<"$ci")" "$origin" \
  daemon.task.create "{\"request\":{\"url\":\"$link\",\"fileName\":\"small.bin\",\"saveDir\":\"$root/save\"}}" | jq -r .taskId)
check "task created" "$([[ -n "$id" && "$id" != null ]] && echo yes)" yes
# The engine programs' own logs folders: one log with the key and a link with a password, one file that is no log.
mkdir -p "$data/agent/logs" "$data/engine/logs"
printf 'login with %s\nfetch https://bob:pw@example.com/a/b.iso?sig=1.\n' "$key" >"$data/agent/logs/2024-05-01.log"
printf 'not a log %s\n' "$key" >"$data/engine/logs/notes.txt"

added="task $id added: ${files}/file/small.bin?…"
got=""
for _ in $(seq 100); do
  got=$(tail_lines 500 | jq -r --arg a "$added" '.result[] | select(endswith($a))')
  [[ -n "$got" ]] && break
  sleep 0.1
done
check "the tail shows the link without its query" "$([[ -n "$got" ]] && echo yes || tail_lines 20)" yes
check "the tail never shows the query" "$(tail_lines 500 | jq -r '.result[]' | grep -c 'Se3cretQuery')" 0
check "the tail is bounded" "$(tail_lines 10000 | jq '.result | length <= 500')" true
check "one line at least" "$(tail_lines 0 | jq '.result | length')" 1

r=$(rpc '{"method":"DlExportLogs","args":[]}' --max-time 60)
check "the export adds .zip" "$(jq -r '.result // .error' <<<"$r")" "$root/out/engine-logs.zip"
zip=$root/out/engine-logs.zip
check "nothing at the bare path" "$([[ -e $root/out/engine-logs ]] && echo yes || echo no)" no
check "the archive is 0644" "$(stat -c %a "$zip" 2>/dev/null)" 644
entries() { python3 -c 'import sys,zipfile; print(" ".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' "$1"; }
check "the archive's entries" "$(entries "$zip")" "agent/2024-05-01.log daemon/aria2.log deck/agent.log deck/manager.log status.json"
entry() { python3 -c 'import sys,zipfile; sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]).decode())' "$zip" "$1"; }
holding() {  # the entries holding the text
  python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); print(" ".join(n for n in z.namelist() if sys.argv[2].encode() in z.read(n)))' "$zip" "$1"
}
check "no entry holds the key" "$(holding "$key")" ""
check "no entry holds the query" "$(holding Se3cretQuery)" ""
check "no entry holds the home folder" "$(holding "$root/")" ""
check "the agent log's link" "$(entry deck/agent.log | grep -c -F "$added")" 1
check "the engine program's own log" "$(entry agent/2024-05-01.log)" $'login with ***\nfetch https://example.com/a/b.iso?….'
check "the manager log is there" "$(entry deck/manager.log | grep -q -- '-> running' && echo yes)" yes
check "status.json is the state" "$(entry status.json | jq -r .state)" running
check "no time stamps" "$(python3 -c 'import sys,zipfile; print(sorted({i.date_time[0] for i in zipfile.ZipFile(sys.argv[1]).infolist()}))' "$zip")" "[1980]"

check "a cancelled save" "$(rpc '{"method":"DlExportLogs","args":[]}' | jq -c '[.result, .error]')" '["",null]'
check "a .ZIP path is kept" "$(rpc '{"method":"DlExportLogs","args":[]}' --max-time 60 | jq -r '.result // .error')" "$root/out/Upper.ZIP"
check "written there" "$(entries "$root/out/Upper.ZIP" | grep -c status.json)" 1

summary
