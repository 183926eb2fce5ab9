#!/usr/bin/env bash
# The Codex and Gemini CLI installers of the real program: with stand-in
# gemini and codex programs on PATH and an endpoint in configs/proxy.json,
# ConfigureAllProxy over /rpc writes ~/.gemini/.env (the base without "/v1")
# and ~/.codex/config.toml (the base with "/v1"); Claude Code, not found,
# is left alone.
set -u
bin=${1:?usage: cli_installers.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

fakebin=$tmp/fakebin
mkdir -p "$fakebin"
for tool in gemini codex; do
  printf '#!/bin/sh\necho "%s 0.9.1"\n' "$tool" >"$fakebin/$tool"
  chmod +x "$fakebin/$tool"
done
PATH=$fakebin:/usr/local/bin:/usr/bin:/bin
command -v claude >/dev/null && { echo "SKIP: claude is installed system-wide"; exit 0; }

home=$tmp/main
data=$home/roam/kavra-deck
mkdir -p "$data/configs"
printf '{"apiEndpoint":"http://127.0.0.1:5/v1/","apiKey":"sk-e2e-upstream"}' >"$data/configs/proxy.json"
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }

res=$(curl -s --max-time 60 -H "Authorization: Bearer tok" -d '{"method":"ConfigureAllProxy","args":[]}' "$url/rpc")
check "no failures" "$(jq_ 'sorted(k for k,v in d["result"].items() if v)' <<<"$res")" "[]"
env_file=$home/.gemini/.env
check "gemini base" "$(grep '^GOOGLE_GEMINI_BASE_URL=' "$env_file")" "GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:5"
check "gemini key" "$(grep -c '^GEMINI_API_KEY=sk-e2e-upstream$' "$env_file")" 1
check "gemini sign-in" "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["security"]["auth"]["selectedType"])' "$home/.gemini/settings.json")" gemini-api-key
toml=$home/.codex/config.toml
check "codex base" "$(grep -c '^base_url = "http://127.0.0.1:5/v1"$' "$toml")" 1
check "codex provider" "$(grep -c '^model_provider = "kavra-deck"$' "$toml")" 1
check "codex backup" "$(test -f "$home/.codex/.kavra-deck-connect.json" && echo yes)" yes
check "claude untouched" "$(test -e "$home/.claude/settings.json" && echo written || echo absent)" absent
summary
