#!/usr/bin/env bash
# `--hook` as the coding agent runs it: fixture events on standard input give
# byte-exact spool lines in the data folder; broken, nameless and oversized
# events exit 0 and write nothing; parallel runs leave whole lines; the ping
# reaches a listener on the private socket; nothing ever goes to stdout.
set -u
bin=${1:?usage: hookbridge.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"
# The system interpreter: a version-manager shim costs a shell start per call.
python3() { if [[ -x /usr/bin/python3 ]]; then /usr/bin/python3 "$@"; else command python3 "$@"; fi; }

envs hook
envcmd+=(TZ=UTC)
spool=$tmp/hook/roam/kavra-deck/hook-events
hook() { "${envcmd[@]}" "$bin" --hook >"$tmp/out" 2>"$tmp/err"; }
events() { cat "$spool"/*.jsonl 2>/dev/null | python3 -c '
import json, re, sys
for line in sys.stdin.read().split("\n")[:-1]:
    j = json.loads(line)
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z", j["receivedAt"]), j["receivedAt"]
    assert line == "{\"receivedAt\":\"%s\",\"event\":%s}" % (j["receivedAt"], json.dumps(j["event"], ensure_ascii=False, separators=(",", ":"), sort_keys=True)), line
    print(line[line.index(",\"event\":") + 9:-1])
'; }

# Broken input first: nothing may be written, not even the folder.
printf 'not json' | hook; check "non-JSON exit" $? 0
printf '{"hook_event_name":7}' | hook; check "numeric name exit" $? 0
python3 -c 'import sys; sys.stdout.write("{\"hook_event_name\":\"Stop\",\"pad\":\"" + "x" * (8 * 1024 * 1024 - 34) + "\"}")' >"$tmp/big"
check "fixture is 8 MiB + 1" "$(stat -c %s "$tmp/big")" $((8 * 1024 * 1024 + 1))
hook <"$tmp/big"; check "oversized exit" $? 0
check "nothing spooled" "$(ls -A "$tmp/hook/roam/kavra-deck" 2>/dev/null)" ""
# Exactly 8 MiB still decodes.
python3 -c 'import sys; sys.stdout.write("{\"hook_event_name\":\"Stop\",\"pad\":\"" + "x" * (8 * 1024 * 1024 - 35) + "\"}")' | hook
check "8 MiB event spooled" "$(events)" '{"hook_event_name":"Stop"}'
rm -rf "$spool"

zh=$(python3 -c 'print("汉" * 1500, end="")')
zh1000=$(python3 -c 'print("汉" * 1000 + "…", end="")')
printf '%s' '{"hook_event_name":"SessionStart","session_id":"s1","cwd":"  /src/shop ","source":"startup","transcript_path":"/t/s1.jsonl","model":"m"}' | hook
printf '%s' '{"hook_event_name":"UserPromptSubmit","session_id":"s1","prompt":"No, that is wrong"}' | hook
printf '%s' "{\"hook_event_name\":\"Notification\",\"session_id\":\"s1\",\"notification_type\":\"idle_prompt\",\"title\":\"   \",\"message\":\"$zh\"}" | hook
printf '%s' '{"hook_event_name":"Stop","session_id":"s1","last_assistant_message":{"content":[{"type":"text","text":"done, see /home/alice/x"},{"type":"tool_use"},{"type":"text","text":"bye"}]},"stop_hook_active":false}' | hook
check "stdout never written" "$(cat "$tmp/out")" ""
check "stderr quiet" "$(cat "$tmp/err")" ""
want='{"cwd":"/src/shop","hook_event_name":"SessionStart","session_id":"s1","source":"startup","transcript_path":"/t/s1.jsonl"}
{"correction":"true","hook_event_name":"UserPromptSubmit","session_id":"s1"}
{"hook_event_name":"Notification","message":"'"$zh1000"'","notification_type":"idle_prompt","session_id":"s1","title":""}
{"hook_event_name":"Stop","last_assistant_message":"done, see ~/x\nbye","session_id":"s1"}'
check "spool lines" "$(events)" "$want"
check "one day file" "$(ls "$spool")" "$(date -u +%Y%m%d).001.jsonl"
check "private folder and file" "$(stat -c %a "$spool" "$spool"/*.jsonl | tr '\n' ' ')" "700 600 "

# 64 bridges at once: 64 whole lines.
rm -rf "$spool"
pad=$(printf 'y%.0s' $(seq 900))
for i in $(seq 64); do
  printf '{"hook_event_name":"PostToolUse","tool_name":"Bash","session_id":"p%s","message":"%s"}' "$i" "$pad" |
    "${envcmd[@]}" "$bin" --hook &
done
wait
check "64 whole lines" "$(events | sort -u | wc -l)" 64

# The ping: one "deck://hook" on the private socket when someone listens.
sock=$tmp/hook/run/kavra-deck-$(id -un).sock
python3 - "$sock" >"$tmp/ping" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(8); s.settimeout(30)
open(sys.argv[1] + ".ready", "w").close()
c, _ = s.accept(); data = b""
while True:
    b = c.recv(100)
    if not b: break
    data += b
print(data.decode())
PY
pids+=($!)
for _ in $(seq 200); do [[ -e $sock.ready ]] && break; sleep 0.05; done
printf '{"hook_event_name":"Stop"}' | hook; check "exit with a listener" $? 0
wait "${pids[-1]}"
check "ping received" "$(cat "$tmp/ping")" "deck://hook"

# The executable the agent runs on every event maps no heavy library.
check "light executable" "$(ldd "$bin" | grep -Eio 'sqlite|curl|ssl|crypto|glib|secret|gtk|boost|re2|fmt|kavra-deck-core' | sort -u | tr '\n' ' ')" ""

summary
