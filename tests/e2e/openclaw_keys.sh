#!/usr/bin/env bash
# OpenClaw and the API keys through the real program over /rpc: with only an
# old Node.js on PATH and no portable Node.js to be had, the OpenClaw install
# stops before any package run and points to the website; a commented
# openclaw.json is changed by OpenClaw's own batch set command (stand-in
# program) and no batch file stays behind; the key list shows the tools' keys
# masked, and an update lands in the file each tool reads, comments kept.
set -u
bin=${1:?usage: openclaw_keys.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

home=$tmp/main
fakebin=$tmp/fakebin
mkdir -p "$fakebin"
printf '#!/bin/sh\necho v20.11.1\n' >"$fakebin/node"
cat >"$fakebin/bun" <<SH
#!/bin/sh
[ "\$1" = "--version" ] && { echo 1.4.2; exit 0; }
echo "\$@" >>"$tmp/bun.log"
SH
printf '#!/bin/sh\necho "picoclaw 0.3.1"\n' >"$fakebin/picoclaw"
# OpenClaw stand-in: records its calls, copies the batch file it is handed
# and takes its settings as the real one would.
cat >"$fakebin/openclaw" <<SH
#!/bin/sh
[ "\$1" = "--version" ] && { echo 2026.9.6; exit 0; }
echo "\$*" >>"$tmp/openclaw.log"
if [ "\$2" = set ]; then
  cp "\$4" "$tmp/batch.copy"; stat -c %a "\$4" >"$tmp/batch.mode"
  printf '{"set-by":"openclaw"}\n' >"$home/.openclaw/openclaw.json"
fi
exit 0
SH
chmod +x "$fakebin"/*
PATH=$fakebin:/usr/local/bin:/usr/bin:/bin

data=$home/roam/kavra-deck
mkdir -p "$data/configs" "$home/.openclaw" "$home/.gemini" "$home/.claude" "$home/.codex"
printf '{"apiEndpoint":"http://127.0.0.1:5/v1/","apiKey":"sk-e2e-upstream"}' >"$data/configs/proxy.json"
oc_orig=$'{\n  // my own notes\n  "gateway": {"port": 18789}\n}\n'
printf '%s' "$oc_orig" >"$home/.openclaw/openclaw.json"
printf '# my gemini notes\nGEMINI_API_KEY=gm-old-123456\nOTHER=1\n' >"$home/.gemini/.env"
printf '{\n  // mine\n  "env": {"ANTHROPIC_AUTH_TOKEN": "sk-deck-claude-1"}\n}\n' >"$home/.claude/settings.json"
cat >"$home/.codex/config.toml" <<'TOML'
model_provider = "kavra-deck"

[model_providers.kavra-deck]
base_url = "http://127.0.0.1:5/v1"
experimental_bearer_token = "sk-deck-codex-1"
TOML
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
long() { curl -s --max-time 120 -H "Authorization: Bearer tok" -d "$1" "$url/rpc"; }

res=$(long '{"method":"InstallTool","args":["openclaw"]}')
check "openclaw install refused" "$(jq -r .result.success <<<"$res")" false
check "node message" "$(jq -r '.result.message | startswith("OpenClaw 需要较新的 Node.js，Deck 想先替你准备一份，但没有成功：")' <<<"$res")" true
check "help url" "$(jq -r '.result.helpUrl | startswith("https://")' <<<"$res")" true
check "no package run" "$(grep -c add "$tmp/bun.log" 2>/dev/null || echo 0)" 0

res=$(long '{"method":"ConfigureAllProxy","args":[]}')
check "openclaw connected" "$(jq -r '.result.openclaw // ""' <<<"$res")" ""
check "openclaw calls" "$(cat "$tmp/openclaw.log")" $'config validate\nconfig set --batch-file '"$(sed -n 2p "$tmp/openclaw.log" | cut -d' ' -f4)"$'\nconfig validate'
check "batch endpoint" "$(jq -r '.[0].value' "$tmp/batch.copy")" "http://127.0.0.1:5"
check "batch has a key" "$(jq -r '[.[].path] | index("models.providers.kavra-deck.apiKey") != null' "$tmp/batch.copy")" true
check "batch mode" "$(cat "$tmp/batch.mode")" 600
check "no batch file left" "$(ls -A "$data/tmp" 2>/dev/null)" ""
check "openclaw original kept" "$(cat "$home/.openclaw/openclaw.json.deck-bak")" "${oc_orig%$'\n'}"

res=$(rpc '{"method":"ListAllAPIKeys","args":[]}')
check "listed" "$(jq -c '[.result[] | [.tool, .key, .maskedValue]]' <<<"$res")" \
  '[["claude","env.ANTHROPIC_AUTH_TOKEN","sk-d****"],["codex","experimental_bearer_token","sk-d****"],["gemini","GEMINI_API_KEY","gm-o****"],["picoclaw","model_list[code-deck].api_key","sk-e****"]]'
pico_key=$(sed -n 's/^ *- //p' "$home/.picoclaw/.security.yml")
for secret in sk-deck-claude-1 sk-deck-codex-1 gm-old-123456 "$pico_key"; do
  check "no key in clear" "$(grep -c -- "$secret" <<<"$res")" 0
done

res=$(rpc '{"method":"UpdateAPIKey","args":["gemini","GEMINI_API_KEY","gm-new-654321"]}')
check "gemini update" "$(jq -c .error <<<"$res")" null
check "gemini file" "$(cat "$home/.gemini/.env")" $'# my gemini notes\nGEMINI_API_KEY=gm-new-654321\nOTHER=1'
res=$(rpc '{"method":"UpdateAPIKey","args":["picoclaw","model_list[code-deck].api_key","sk-pico-new-1"]}')
check "picoclaw update" "$(jq -c .error <<<"$res")" null
check "picoclaw key file" "$(sed -n 's/^ *- //p' "$home/.picoclaw/.security.yml")" sk-pico-new-1
res=$(rpc '{"method":"UpdateAPIKey","args":["codex","OPENAI_API_KEY","sk-x"]}')
check "codex still ours" "$(grep -c 'experimental_bearer_token = "sk-x"' "$home/.codex/config.toml")" 1
summary
