#!/usr/bin/env bash
# Provider import end to end on a temporary home: the scan reads a CC Switch
# database, the Quarn settings and Codex's config.toml and shows only masked
# keys; importing one candidate as a custom provider stores it and leaves an
# audit entry. The other tools' files stay as they were.
set -u
bin=${1:?usage: provimport.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

root=$tmp/home
mkdir -p "$root/.quarn" "$root/.codex" "$root/.cc-switch"
cat >"$root/.quarn/settings.json" <<'JSON'
{"env": {"ANTHROPIC_BASE_URL": "https://quarn-relay.example.com", "ANTHROPIC_AUTH_TOKEN": "sk-quarn-abcdefghijklmnop"}}
JSON
cat >"$root/.codex/config.toml" <<'TOML'
model_provider = "relay"
model = "gpt-5"

[model_providers.relay]
name = "Codex Relay"
base_url = "https://codex-relay.example.com/v1"
experimental_bearer_token = "sk-codex-0123456789"
TOML
python3 - "$root/.cc-switch/cc-switch.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.executescript("""
CREATE TABLE providers (id TEXT, app_type TEXT, name TEXT, settings_config TEXT, website_url TEXT,
                        category TEXT, sort_index INTEGER, created_at INTEGER);
INSERT INTO providers VALUES ('p1', 'claude', 'Switch Relay',
  '{"env":{"ANTHROPIC_BASE_URL":"https://switch.example.com","ANTHROPIC_API_KEY":"sk-switch-0123456789abcdef"}}', '', '', 1, 1);
""")
db.close()
PY
before=$(cat "$root/.quarn/settings.json" "$root/.codex/config.toml" "$root/.cc-switch/cc-switch.db" | sha256sum)

field() {  # field <json> <python expression on j>
  python3 -c 'import json,sys; j=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"
}

start_gui home || { echo "FAIL: web shell did not start"; cat "$tmp/home.err"; exit 1; }

scan=$(rpc '{"method": "ScanProviderImport", "args": []}')
check "three sources found" "$(field "$scan" '[s["found"] for s in j["result"]["sources"]]')" "[True, True, True]"
check "three candidates" "$(field "$scan" 'len(j["result"]["candidates"])')" 3
check "masked keys" "$(field "$scan" '[c["keys"][0]["masked"] for c in j["result"]["candidates"]]')" \
  "['sk-s…cdef', 'sk-q…mnop', 'sk-c…6789']"
for key in sk-switch-0123456789abcdef sk-quarn-abcdefghijklmnop sk-codex-0123456789; do
  check "key $key not shown" "$(grep -c "$key" <<<"$scan")" 0
done
id=$(field "$scan" 'j["result"]["candidates"][2]["id"]')

imported=$(rpc "{\"method\": \"ImportProviders\", \"args\": [[{\"id\": \"$id\", \"target\": \"custom\"}]]}")
check "one added" "$(field "$imported" 'j["result"]["added"]')" 1
check "item added" "$(field "$imported" 'j["result"]["items"][0]["action"]')" added

list=$(rpc '{"method": "ListCustomProviders", "args": []}')
check "custom provider stored" "$(field "$list" '[(p["name"], p["baseUrl"], p["defaultModels"]) for p in j["result"]]')" \
  "[('Codex Relay', 'https://codex-relay.example.com/v1', ['gpt-5'])]"

audit=$(rpc '{"method": "ListAuditEntries", "args": [50, {"operation": "provider.import"}]}')
check "audit entry" "$(field "$audit" '[(e["operation"], e["target"], e["outcome"]) for e in j["result"]]')" \
  "[('provider.import', 'scan', 'ok')]"
check "no key in the audit entry" "$(grep -c sk-codex <<<"$audit")" 0

check "other tools' files unchanged" \
  "$(cat "$root/.quarn/settings.json" "$root/.codex/config.toml" "$root/.cc-switch/cc-switch.db" | sha256sum)" "$before"

summary
