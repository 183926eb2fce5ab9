#!/usr/bin/env bash
# The settings bundle on the real program over /rpc: an export without keys
# is a private ZIP whose tool files carry the marker in place of tokens,
# header values and TOML keys, with prompts untouched and the manifest last;
# the preview lists the six components; an import over this machine's own
# Claude Code file keeps its real token and leaves a private backup; both are
# audited. Entries outside their folders are ignored, a schema 2 bundle is
# refused with both numbers, and a seventh import leaves five backups.
set -u
bin=${1:?usage: configsync.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

zipit=$(dirname "$0")/configsync/zipit.py
home=$tmp/main
data=$home/roam/kavra-deck
mkdir -p "$home/.claude" "$home/.codex" "$data/prompts"
printf '{"env":{"ANTHROPIC_AUTH_TOKEN":"sk-claude-real","ANTHROPIC_BASE_URL":"http://127.0.0.1:5"},"maxTokens":8192,"http_headers":{"X-Goog-Api-Key":"g-secret"}}' \
  >"$home/.claude/settings.json"
printf 'model = "o3"\napi_key = "sk-codex-real"\n' >"$home/.codex/config.toml"
printf 'Review with token = visible\n' >"$data/prompts/review.md"
printf '{"theme":"dark","language":"zh"}' >"$data/app-settings.json"
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }

field() {  # field <json> <python expression on j>
  python3 -c 'import json,sys; j=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"
}
inzip() {  # inzip <zip> <python expression on z>
  python3 -c 'import json,sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"
}

out=$tmp/out/deck-config
mkdir -p "$tmp/out"
res=$(rpc "{\"method\":\"ExportConfigBundle\",\"args\":[\"$out\",false]}")
check "export manifest" "$(field "$res" '(j["result"]["includesKeys"], j["result"]["components"])')" \
  "(False, ['app-settings', 'tool-configs', 'prompts'])"
zip=$out.zip
check "bundle is private" "$(stat -c %a "$zip")" 600
check "claude file redacted" "$(inzip "$zip" '(lambda c: (c["env"]["ANTHROPIC_AUTH_TOKEN"], c["http_headers"]["X-Goog-Api-Key"], c["maxTokens"], c["env"]["ANTHROPIC_BASE_URL"]))(json.loads(z.read("tool-configs/claude-settings.json")))')" \
  "('__REDACTED__', '__REDACTED__', 8192, 'http://127.0.0.1:5')"
check "toml key redacted" "$(inzip "$zip" 'z.read("tool-configs/codex-config.toml").decode()' | tr '\n' '|')" \
  'model = "o3"|api_key = "__REDACTED__"||'
check "prompt untouched" "$(inzip "$zip" 'z.read("prompts/review.md").decode()')" "Review with token = visible"
check "manifest last" "$(inzip "$zip" '(z.namelist()[-1], json.loads(z.read("manifest.json"))["includesKeys"])')" "('manifest.json', False)"
check "no key in the bundle" "$(inzip "$zip" 'sum(b"sk-" in z.read(n) or b"g-secret" in z.read(n) for n in z.namelist())')" 0
audit=$(rpc '{"method":"ListAuditEntries","args":[10,{"operation":"config.export"}]}')
check "export audited" "$(field "$audit" '[(e["operation"], e["outcome"]) for e in j["result"]]')" "[('config.export', 'ok')]"

res=$(rpc "{\"method\":\"PreviewImportBundle\",\"args\":[\"$zip\"]}")
check "preview" "$(field "$res" '[(c["key"], c["action"], c["redacted"]) for c in j["result"]["components"]]')" \
  "[('app-settings', 'overwrite', False), ('custom-providers', 'skip', False), ('tool-configs', 'overwrite', True), ('mcp-presets', 'skip', False), ('prompts', 'overwrite', False), ('snapshots', 'skip', False)]"

# This machine's file: another token, another limit.
printf '{"env":{"ANTHROPIC_AUTH_TOKEN":"sk-claude-mine"},"maxTokens":100}' >"$home/.claude/settings.json"
res=$(rpc "{\"method\":\"ApplyImportBundle\",\"args\":[\"$zip\",{\"tool-configs\":true}]}")
check "import written" "$(field "$res" 'j["result"]')" "['tool-configs']"
check "own token kept" "$(field "$(cat "$home/.claude/settings.json")" '(j["env"]["ANTHROPIC_AUTH_TOKEN"], j["maxTokens"])')" \
  "('sk-claude-mine', 8192)"
check "own toml key kept" "$(grep -c '^api_key = "sk-codex-real"$' "$home/.codex/config.toml")" 1
backup=$(ls "$home/.claude/" | grep '^settings.json.before-import-' | head -1)
check "backup holds the old file" "$(cat "$home/.claude/$backup")" '{"env":{"ANTHROPIC_AUTH_TOKEN":"sk-claude-mine"},"maxTokens":100}'
check "backup is private" "$(stat -c %a "$home/.claude/$backup")" 600
audit=$(rpc '{"method":"ListAuditEntries","args":[10,{"operation":"config.import"}]}')
check "import audited" "$(field "$audit" '[(e["operation"], e["outcome"]) for e in j["result"]]')" "[('config.import', 'ok')]"

# Entries that leave their folder.
settings_before=$(sha256sum <"$data/app-settings.json")
python3 "$zipit" "$tmp/evil.zip" "prompts/../app-settings.json=evil" "/etc/x=evil" "prompts//etc/x=evil" "prompts/ok.md=fine" \
  'manifest.json={"schemaVersion":1,"components":["prompts","app-settings"]}'
res=$(rpc "{\"method\":\"ApplyImportBundle\",\"args\":[\"$tmp/evil.zip\",{\"prompts\":true,\"app-settings\":true}]}")
check "escaping entries ignored" "$(field "$res" 'j["result"]')" "['prompts']"
check "settings untouched" "$(sha256sum <"$data/app-settings.json")" "$settings_before"
check "nothing under etc" "$(test -e "$data/prompts/etc" || test -e /etc/x && echo written || echo absent)" absent

python3 "$zipit" "$tmp/v2.zip" 'manifest.json={"schemaVersion":2,"components":[]}'
res=$(rpc "{\"method\":\"PreviewImportBundle\",\"args\":[\"$tmp/v2.zip\"]}")
check "schema 2 refused" "$(field "$res" 'j["error"]')" "unsupported bundle schema v2 (this build understands v1)"

# Six earlier imports' backups, then a seventh import: the five newest stay.
rm -f "$home/.claude/settings.json.before-import-"*
for i in 1 2 3 4 5 6; do printf 'old %d' "$i" >"$home/.claude/settings.json.before-import-20200101-00000$i"; done
res=$(rpc "{\"method\":\"ApplyImportBundle\",\"args\":[\"$zip\",{\"tool-configs\":true}]}")
check "seventh import" "$(field "$res" 'j["result"]')" "['tool-configs']"
check "five backups kept" "$(ls "$home/.claude/" | grep '^settings.json.before-import-' | sed 's/.*-import-//' | sort | head -4 | tr '\n' ' ')" \
  "20200101-000003 20200101-000004 20200101-000005 20200101-000006 "
check "five in all" "$(ls "$home/.claude/" | grep -c '^settings.json.before-import-')" 5
summary
