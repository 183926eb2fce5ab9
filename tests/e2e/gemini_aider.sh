#!/usr/bin/env bash
# The Gemini CLI settings' end of life and their move to Antigravity, and
# aider's detection and credentials, through the web shell of the real
# program on a temporary home: today's day count, the masked preview, the
# apply into the file KAVRA_ANTIGRAVITY_CONFIG names (0600, the key in clear)
# with a "pre-migrate" snapshot of the file it replaces, the refusal of a
# Gemini file with a comment; a fake aider on PATH, and a user channel's key
# written into ~/.aider.conf.yml (created 0600, then one line replaced with
# the comments kept, and an unparsable file refused).
set -u
bin=${1:?usage: gemini_aider.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

field() {  # field <json> <python expression on j>
  python3 -c 'import json,sys; j=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"
}
call() {  # call <method>: a method without arguments
  rpc "{\"method\":\"$1\",\"args\":[]}"
}

root=$tmp/main
target=$tmp/elsewhere/antigravity.json
mkdir -p "$root/.gemini" "$tmp/fakebin"
printf '{\n  "apiKey": "AIzaSyE2eKey0123456789",\n  "model": {"name": "gemini-2.5-pro"}\n}\n' >"$root/.gemini/settings.json"
printf '#!/bin/sh\necho "aider 0.86.1"\n' >"$tmp/fakebin/aider"
chmod 755 "$tmp/fakebin/aider"
PATH="$tmp/fakebin:$PATH"
envextra=(KAVRA_ANTIGRAVITY_CONFIG="$target")
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }

# End of life: the fixed date, the successor and today's whole days (UTC).
status=$(call GetGeminiDeprecationStatus)
check "deprecated" "$(field "$status" 'j["result"]["isDeprecated"]')" True
check "eol date" "$(field "$status" 'j["result"]["eolDate"]')" 2026-06-18
check "successor" "$(field "$status" 'j["result"]["successorTool"]')" antigravity
today=$(python3 -c 'import datetime as d; print((d.date(2026,6,18) - d.datetime.now(d.timezone.utc).date()).days)')
check "days remaining" "$(field "$status" 'j["result"]["daysRemaining"]')" "$today"

# The preview masks the key in both places and writes nothing.
plan=$(call BuildGeminiMigrationPlan)
check "plan target" "$(field "$plan" 'j["result"]["targetPath"]')" "$target"
check "plan fields" "$(field "$plan" '[(f["geminiField"], f["value"]) for f in j["result"]["fields"]]')" \
  "[('apiKey', 'AIza****'), ('model.name', 'gemini-2.5-pro')]"
check "proposed key masked" "$(field "$plan" 'j["result"]["proposed"]["apiKey"]')" 'AIza****'
check "preview wrote nothing" "$(test -e "$target" && echo yes || echo no)" no

# The apply writes the key in clear at 0600 and names the file.
applied=$(call ApplyGeminiMigration)
check "apply result" "$applied" \
  "{\"result\":{\"tool\":\"gemini\",\"success\":true,\"message\":\"Migration applied — antigravity config written to $target\"}}"
check "antigravity file mode" "$(stat -c %a "$target" 2>/dev/null)" 600
check "antigravity file" "$(python3 -c 'import sys; print(repr(open(sys.argv[1]).read()))' "$target")" \
  "'{\\n  \"apiKey\": \"AIzaSyE2eKey0123456789\",\\n  \"model\": {\\n    \"name\": \"gemini-2.5-pro\"\\n  },\\n  \"general\": {}\\n}'"

# A second apply keeps the file it replaces as a "pre-migrate" snapshot.
first=$(cat "$target")
printf '{"apiKey": "AIzaSyE2eSecond456789"}' >"$root/.gemini/settings.json"
check "second apply" "$(field "$(call ApplyGeminiMigration)" 'j["result"]["success"]')" True
snaps=$root/roam/kavra-deck/snapshots/antigravity
check "pre-migrate snapshot" "$(ls "$snaps" 2>/dev/null | grep -c -- '-pre-migrate.json$')" 1
check "snapshot holds the old file" \
  "$(cat "$snaps"/*-pre-migrate.json | python3 -c 'import json,sys; print(json.load(sys.stdin)["content"] == sys.argv[1])' "$first")" True

# A comment makes the Gemini file unreadable for both methods; nothing is written.
printf '// mine\n{"apiKey": "AIzaSyE2eThird0123456"}\n' >"$root/.gemini/settings.json"
before=$(cat "$target")
bad=$(call BuildGeminiMigrationPlan)
check "plan refused" "$(field "$bad" 'j["error"].startswith("failed to parse Gemini config '"$root"'/.gemini/settings.json: ")')" True
bad=$(call ApplyGeminiMigration)
check "apply refused" "$(field "$bad" '(j["result"]["success"], j["result"]["message"].startswith("migration plan failed: failed to parse Gemini config "))')" \
  "(False, True)"
check "target kept" "$(cat "$target")" "$before"

# aider: the fake program on PATH.
check "aider detected" "$(call DetectAider)" \
  "{\"result\":{\"installed\":true,\"path\":\"$tmp/fakebin/aider\",\"version\":\"0.86.1\"}}"

# No channel with a key yet: nothing is written.
none=$(call InjectAiderCredentials)
check "no credentials" "$(field "$none" 'j["result"]["message"]')" \
  "no relay credentials available — add an endpoint with an API key in Gateway → Relay first"
check "no aider file" "$(test -e "$root/.aider.conf.yml" && echo yes || echo no)" no

saved=$(rpc '{"method":"SaveRelayEndpoint","args":[{"id":"","name":"mine","kind":"custom","url":"https://relay.example.com/v1","apiKey":"sk-e2e-aider","latencyMs":0,"healthy":false}]}')
check "channel saved" "$saved" '{"result":null}'
injected=$(call InjectAiderCredentials)
check "inject" "$injected" '{"result":{"tool":"aider","success":true,"message":"Aider credentials injected successfully"}}'
check "aider file" "$(cat "$root/.aider.conf.yml")" \
  $'anthropic-api-key: sk-e2e-aider\nopenai-api-key: sk-e2e-aider\nopenai-api-base: "https://relay.example.com/v1"'
check "aider file mode" "$(stat -c %a "$root/.aider.conf.yml")" 600

# An existing file: the one line is replaced and its comments stay.
printf '# my settings\nmodel: sonnet\n# rotated monthly\nopenai-api-key: sk-old\n# end\n' >"$root/.aider.conf.yml"
check "inject again" "$(field "$(call InjectAiderCredentials)" 'j["result"]["success"]')" True
check "line replaced, comments kept" "$(cat "$root/.aider.conf.yml")" \
  $'# my settings\nmodel: sonnet\n# rotated monthly\nopenai-api-key: sk-e2e-aider\nanthropic-api-key: sk-e2e-aider\nopenai-api-base: "https://relay.example.com/v1"\n# end'
check "auto-save snapshot" "$(ls "$root/roam/kavra-deck/snapshots/aider" 2>/dev/null | grep -c -- '-auto-save.json$')" 1

# An unparsable file is refused with the Chinese text and stays as it was.
printf 'model: [unclosed\n' >"$root/.aider.conf.yml"
refused=$(call InjectAiderCredentials)
check "unparsable refused" "$(field "$refused" 'j["result"]["message"].startswith("credential injection failed: 拒绝覆盖无法解析的 aider 配置 '"$root"'/.aider.conf.yml(请先修复该文件,或从快照还原后重试): ")')" True
check "unparsable kept" "$(cat "$root/.aider.conf.yml")" 'model: [unclosed'
summary
