#!/usr/bin/env bash
# The tool configuration file table through the web shell of the real program
# on a temporary home: a missing file reads as its template and nothing is
# created; a save writes the file byte for byte at 0600, the next one keeps an
# "auto-save" snapshot first and the drift watcher stays silent about both; a
# snapshot that cannot be taken stops the save; unknown ids, the OpenCode
# .jsonc/.json choice and the health lights.
set -u
bin=${1:?usage: toolconfig.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

field() {  # field <json> <python expression on j>
  python3 -c 'import json,sys; j=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"
}
args() {  # args <values...>: a JSON /rpc body's args array
  python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' "$@"
}
call() {  # call <method> <args...>
  rpc "{\"method\":\"$1\",\"args\":$(args "${@:2}")}"
}

root=$tmp/main
mkdir -p "$root/.codex" "$root/.config/opencode"
printf 'model = "a"\n' >"$root/.codex/config.toml"
printf '// mine\n{"model": "anthropic/x",}\n' >"$root/.config/opencode/opencode.jsonc"
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }

# A missing file: its template, its path, nothing created.
zc=$(call ReadToolConfig zeroclaw)
check "zeroclaw exists" "$(field "$zc" 'j["result"]["exists"]')" False
check "zeroclaw path" "$(field "$zc" 'j["result"]["path"]')" "$root/.zeroclaw/config.toml"
check "zeroclaw template" "$(field "$zc" 'repr(j["result"]["content"])')" "\"# created by the tool's own setup command\\n\""
check "zeroclaw language" "$(field "$zc" 'j["result"]["language"]')" toml
check "nothing created" "$(test -e "$root/.zeroclaw" && echo yes || echo no)" no
quarn=$(call ReadToolConfig quarn)
check "quarn template has no final line break" "$(field "$quarn" 'j["result"]["content"].endswith("}")')" True

# Listen on /events so a drift of the saved file would show up.
listen_events "$tmp/events.out" 240
curl -s -o /dev/null -H "Authorization: Bearer tok" -d '{"event":"frontend:ready"}' "$url/emit"

text1=$'{\n  "env": {\n    "ANTHROPIC_BASE_URL": "http://127.0.0.1:19090"\n  }\n}\n'
check "first save" "$(call SaveToolConfig claude "$text1")" '{"result":null}'
python3 - "$root/.claude/settings.json" "$text1" <<'PY' >"$tmp/cmp.out"
import sys
print(open(sys.argv[1], 'rb').read() == sys.argv[2].encode())
PY
check "claude file on disk" "$(cat "$tmp/cmp.out")" True
check "claude file mode" "$(stat -c %a "$root/.claude/settings.json")" 600
snaps=$root/roam/kavra-deck/snapshots/claude
check "no snapshot of a missing file" "$(ls "$snaps" 2>/dev/null | wc -l)" 0
text2=$'{\n  "env": {\n    "ANTHROPIC_BASE_URL": "http://127.0.0.1:19091"\n  }\n}\n'
check "second save" "$(call SaveToolConfig claude "$text2")" '{"result":null}'
check "auto-save snapshot" "$(ls "$snaps" | grep -c -- '-auto-save.json$')" 1
check "snapshot holds the old text" "$(cat "$snaps"/*-auto-save.json | python3 -c 'import json,sys; print(json.load(sys.stdin)["content"] == sys.argv[1])' "$text1")" True
check "saved analytics event" "$(grep -c '"tool":"claude","action":"config","success":true' "$root/roam/kavra-deck/analytics.jsonl" 2>/dev/null)" 2

# An outside edit of another file comes through within one poll; by then the
# saved file has been scanned too and shows no drift.
printf 'model = "b"\n' >"$root/.codex/config.toml"
for _ in $(seq 500); do  # one poll is 20 s; allow 25
  grep -q 'config:drift' "$tmp/events.out" 2>/dev/null && break
  sleep 0.05
done
check "outside edit reported" "$(grep -c '"tool":"codex"' "$tmp/events.out")" 1
check "own saves not reported" "$(grep -c '"tool":"claude"' "$tmp/events.out")" 0

# A snapshot that cannot be taken: nothing is written.
rm -rf "$snaps" && printf 'x' >"$snaps"
refused=$(call SaveToolConfig claude '{}')
check "refused save" "$(field "$refused" 'j["error"].startswith("已跳过：无法备份现有配置，未覆盖 / skipped: snapshot of existing config failed: ")')" True
python3 - "$root/.claude/settings.json" "$text2" <<'PY' >"$tmp/cmp2.out"
import sys
print(open(sys.argv[1], 'rb').read() == sys.argv[2].encode())
PY
check "file kept after refusal" "$(cat "$tmp/cmp2.out")" True

# Unknown ids: the long message for the path, the short one for a read.
check "path of cursor" "$(field "$(call GetToolConfigPath cursor)" 'j["error"]')" \
  "unknown tool: cursor, expected: quarn, claude, codex, gemini, antigravity, opencode, aider, picoclaw, nullclaw, zeroclaw, openclaw"
check "read of cursor" "$(field "$(call ReadToolConfig cursor)" 'j["error"]')" "unknown tool: cursor"

# OpenCode: the .jsonc is found (checked as JSONC), then an added .json wins.
check "opencode jsonc" "$(field "$(call GetToolConfigPath opencode)" 'j["result"]')" "$root/.config/opencode/opencode.jsonc"
check "opencode jsonc health" "$(field "$(call CheckToolHealth opencode)" 'j["result"]["status"]')" green
mkdir -p "$root/config/opencode" && printf '{}' >"$root/config/opencode/opencode.json"
check "opencode json wins" "$(field "$(call GetToolConfigPath opencode)" 'j["result"]')" "$root/config/opencode/opencode.json"
all=$(call GetAllToolConfigPaths)
check "eleven paths" "$(field "$all" 'len(j["result"])')" 11

# Health lights: aider's optional file, a missing one, the saved Claude file.
check "aider health" "$(call CheckToolHealth aider)" '{"result":{"tool":"aider","status":"green","issues":[]}}'
health=$(call CheckAllToolHealth)
check "gemini missing" "$(field "$health" 'j["result"]["gemini"]["issues"]')" "['config file not found']"
check "claude green" "$(field "$health" 'j["result"]["claude"]["status"]')" green
summary
