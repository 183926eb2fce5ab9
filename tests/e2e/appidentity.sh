#!/usr/bin/env bash
# The toast identity over POST /rpc of the real program on a fresh data
# folder: nothing is registered yet, and the preview lists the display name
# first, then the built-in icon in the data folder.
set -u
bin=${1:?usage: appidentity.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

start_gui ident || { echo "FAIL: program did not start"; cat "$tmp/ident.err"; exit 1; }
status_json=$(rpc '{"method":"AppIdentityStatus","args":[]}')
check "status registered" "$(jq -r '.result.registered' <<<"$status_json")" false
preview=$(rpc '{"method":"AppIdentityPreview","args":[]}')
check "preview rows" "$(jq -r '.result | length' <<<"$preview")" 2
check "first row" "$(jq -r '.result[0].value + "=" + .result[0].data' <<<"$preview")" "DisplayName=Deck"
check "second row" "$(jq -r '.result[1].value + "=" + .result[1].data' <<<"$preview")" \
  "IconUri=$tmp/ident/roam/kavra-deck/appicon.png"
check "key" "$(jq -r '.result[0].key' <<<"$preview")" 'HKCU\Software\Classes\AppUserModelId\kavra-deck'
# A preview writes nothing.
check "no icon written" "$([[ -e $tmp/ident/roam/kavra-deck/appicon.png ]] && echo written || echo none)" none
summary
