#!/usr/bin/env bash
# The claw-family connect of the real program over /rpc, with stand-in
# picoclaw, nullclaw and zeroclaw programs on PATH and an endpoint in
# configs/proxy.json: PicoClaw's main file without the key and its key file,
# a NullClaw file keeping its members and a 20-digit number with one original
# backup, ZeroClaw's check rolling a write back or, when it failed before the
# write too, keeping it and asking for its own set-up; the coming-soon answer
# of an install.
set -u
bin=${1:?usage: claw_connect.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

home=$tmp/main
fakebin=$tmp/fakebin
mkdir -p "$fakebin"
for tool in picoclaw nullclaw; do
  printf '#!/bin/sh\necho "%s 0.3.1"\n' "$tool" >"$fakebin/$tool"
done
# ZeroClaw objects to its settings once the program has written them.
cat >"$fakebin/zeroclaw" <<'SH'
#!/bin/sh
[ "$1" = "--version" ] && { echo "zeroclaw 0.5.0"; exit 0; }
[ -f "$HOME/.zeroclaw/always-fail" ] && { echo "no workspace yet"; exit 1; }
[ -f "$HOME/.zeroclaw/config.toml" ] && { echo "unknown field uri" >&2; exit 1; }
echo ok
SH
chmod +x "$fakebin"/*
PATH=$fakebin:/usr/local/bin:/usr/bin:/bin

data=$home/roam/kavra-deck
mkdir -p "$data/configs" "$home/.nullclaw" "$home/.zeroclaw"
printf '{"apiEndpoint":"http://127.0.0.1:5/v1/","apiKey":"sk-e2e-upstream"}' >"$data/configs/proxy.json"
null_orig='{"theme": "dark", "budget": 12345678901234567890}'
printf '%s' "$null_orig" >"$home/.nullclaw/config.json"
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }

connect_all() { curl -s --max-time 90 -H "Authorization: Bearer tok" -d '{"method":"ConfigureAllProxy","args":[]}' "$url/rpc"; }
res=$(connect_all)
check "only zeroclaw failed" "$(jq -c '.result | with_entries(select(.value != "")) | keys' <<<"$res")" '["zeroclaw"]'
check "zeroclaw rejection" "$(jq -r '.result.zeroclaw' <<<"$res")" \
  "写入 ZeroClaw 配置失败: ZeroClaw 不接受刚写入的配置，Deck 已自动还原为原来的内容。原因：unknown field uri。下一步：请先在终端运行 zeroclaw quickstart 完成初始化，再回来点「重试」"
check "zeroclaw rolled back" "$(ls -A "$home/.zeroclaw")" ""

pico=$home/.picoclaw
entry=$(jq -c '.model_list[] | select(.model_name == "code-deck")' "$pico/config.json")
check "picoclaw entry base" "$(jq -r '.api_base | endswith("/v1")' <<<"$entry")" true
check "picoclaw entry has no key" "$(jq -c '[has("api_key"), has("api_keys")]' <<<"$entry")" '[false,false]'
check "picoclaw default" "$(jq -r .agents.defaults.model_name "$pico/config.json")" code-deck
key=$(sed -n 's/^ *- //p' "$pico/.security.yml")
check "picoclaw key file holds the key" "$([[ -n "$key" ]] && grep -c -- "$key" "$pico/config.json")" 0
check "picoclaw created marker" "$(test -f "$pico/config.json.deck-new" && echo yes)" yes

null=$home/.nullclaw/config.json
check "nullclaw members kept" "$(jq -r .theme "$null")" dark
check "nullclaw number digit for digit" "$(grep -cE '"budget": 12345678901234567890([,}]|$)' "$null")" 1
check "nullclaw primary" "$(jq -r .agents.defaults.model.primary "$null")" "custom:http://127.0.0.1:5/v1/claude-sonnet-4-20250514"
check "nullclaw original kept" "$(cat "$null.deck-bak")" "$null_orig"
connect_all >/dev/null
check "second connect keeps the first original" "$(cat "$null.deck-bak")" "$null_orig"

res=$(rpc '{"method":"RestoreClawConfig","args":["picoclaw"]}')
check "picoclaw restored" "$(jq -c '[.result.success, [.result.files[].restored]]' <<<"$res")" '[true,[true,true]]'
check "picoclaw created files gone" "$(ls -A "$pico" | sort | tr '\n' ' ')" ".security.yml.deck-undone config.json.deck-undone "

# Failing before the write as well: the files stay and the hookup reports the set-up step.
touch "$home/.zeroclaw/always-fail"
res=$(curl -s --max-time 90 -H "Authorization: Bearer tok" -d '{"method":"AutoConfigureToolsForGateway","args":[]}' "$url/rpc")
check "zeroclaw needs init" "$(jq -c '.result[] | select(.tool == "zeroclaw") | [.success, .needsInit, .initCommand]' <<<"$res")" \
  '[true,true,"zeroclaw quickstart"]'
check "zeroclaw file kept" "$(grep -c '^      \[providers.models.anthropic.code_deck\]$' "$home/.zeroclaw/config.toml")" 1

res=$(rpc '{"method":"InstallTool","args":["picoclaw"]}')
check "picoclaw coming soon" "$(jq -c '[.result.success, .result.message]' <<<"$res")" \
  '[false,"picoclaw 暂未发布稳定版 — Kavra 上架后在 Deck 中刷新即可一键安装"]'
summary
