#!/usr/bin/env bash
# The claw-family tools' restore through the web shell of the real program
# on a temporary home: the init command, a NullClaw file with its original
# backup put back (the replaced text kept as .deck-undone, the backup renamed
# .deck-bak.restored), a PicoClaw key file the program created removed with
# its marker, and the original-config view seeing the restore point first.
set -u
bin=${1:?usage: claw_restore.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

root=$tmp/main
mkdir -p "$root/.nullclaw" "$root/.picoclaw"
printf '{"deck":true}\n' >"$root/.nullclaw/config.json"
printf '{"mine":12345678901234567890}' >"$root/.nullclaw/config.json.deck-bak"
printf 'model_list: {}\n' >"$root/.picoclaw/.security.yml"
printf 'created by Deck; delete this file together with the config to undo' >"$root/.picoclaw/.security.yml.deck-new"
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }

check "init command" "$(rpc '{"method":"GetClawInitCommand","args":[" ZeroClaw "]}' | jq -r .result)" "zeroclaw quickstart"
check "restore point seen" "$(rpc '{"method":"GetOriginalConfigBackup","args":["nullclaw"]}' | jq -r .result.available)" true

res=$(rpc '{"method":"RestoreClawConfig","args":["nullclaw"]}')
check "nullclaw restored" "$(jq -c '[.result.success, .result.files[0].restored, .result.message]' <<<"$res")" \
  '[true,true,"已还原 1 个文件；还原前的内容另存为「.deck-undone」文件，想撤销可以用它"]'
check "original back digit for digit" "$(cat "$root/.nullclaw/config.json")" '{"mine":12345678901234567890}'
check "replaced text kept" "$(cat "$root/.nullclaw/config.json.deck-undone")" '{"deck":true}'
check "backup renamed" "$(test -f "$root/.nullclaw/config.json.deck-bak.restored" && ! test -e "$root/.nullclaw/config.json.deck-bak" && echo yes)" yes

res=$(rpc '{"method":"RestoreClawConfig","args":["picoclaw"]}')
check "picoclaw created file removed" "$(jq -c '[.result.success, .result.files[1].restored]' <<<"$res")" '[true,true]'
check "key file and marker gone" "$(ls -A "$root/.picoclaw")" ".security.yml.deck-undone"

res=$(rpc '{"method":"RestoreClawConfig","args":["zeroclaw"]}')
check "nothing to restore" "$(jq -r .result.message <<<"$res")" "没有可还原的内容：Deck 还没有改过这个工具的设置"
check "unknown tool" "$(rpc '{"method":"RestoreClawConfig","args":["clawd"]}' | jq -r .error)" "未知的 claw 类工具: clawd"
summary
