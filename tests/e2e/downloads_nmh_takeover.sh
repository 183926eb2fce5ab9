#!/usr/bin/env bash
# Taking the browsers over and giving them back, over the web shell: the
# preview, the apply with its links, sidecar and backup, the audit entry, a
# spent plan; the heal at the next start after the relay moved; then
# --dl-nmh-restore with the program stopped, run twice, a manifest the user
# edited left where it is, and the undo of an apply in the audit journal.
set -u
bin=${1:?usage: downloads_nmh_takeover.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

root=$tmp/main
mkdir -p "$root/local"
envextra=(LOCALAPPDATA="$root/local" USERNAME="Zoë")
pipe='\\.\pipe\kavra-deck-dl-zo_c3_ab'
data=$root/roam/kavra-deck/download-engine
chrome=$root/config/google-chrome/NativeMessagingHosts
links=("$chrome" "$root/config/microsoft-edge/NativeMessagingHosts" "$root/.mozilla/native-messaging-hosts"
  "$root/config/chromium/NativeMessagingHosts")

take_over() {
  start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
  plan=$(rpc '{"method":"DlNmhPlan","args":[]}' --max-time 30)
  id=$(jq -r .result.planId <<<"$plan")
  applied=$(rpc "{\"method\":\"DlNmhApply\",\"args\":[\"$id\"]}" --max-time 120)
}
stop_main() {
  kill -TERM "${pids[-1]}"
  wait_exit "${pids[-1]}"
  check "the program stopped" "$code" 0
}
restore() { "${envcmd[@]}" LOCALAPPDATA="$root/local" "$bin" --dl-nmh-restore >"$tmp/r.out" 2>"$tmp/r.err"; rc=$?; }

take_over
check "a 24-hex plan id" "$(grep -cE '^[0-9a-f]{24}$' <<<"$id")" 1
check "four keys, none before" "$(jq -r '[.result.keys[] | .label + ":" + .before] | join(",")' <<<"$plan")" \
  "Chrome:,Edge:,Firefox:,Chromium:"
check "files in order" "$(jq -r '[.result.files[].role] | join(",")' <<<"$plan")" "manifest-chromium,manifest-firefox,sidecar"
chromium_after=$(jq -r '.result.files[0].after' <<<"$plan")
check "two origins" "$(jq -r '.allowed_origins | join(",")' <<<"$chromium_after")" \
  "chrome-extension://meleenglfggcmcajknpeeeiobnpfmahc/,chrome-extension://nglkkjbogjghekbhhcnccnpfedjbdhhd/"
check "two-space text with a final line feed" "$(jq -r '.result.files[0].after | (startswith("{\n  \"name\"") and endswith("}\n"))' <<<"$plan")" true
check "no policy, restart needed" "$(jq -r '[.result.policy, .result.engineRestartRequired] | map(tostring) | join(",")' <<<"$plan")" "null,true"
check "applied" "$(jq -r .result.message <<<"$applied")" "已启用浏览器扩展接管。"
check "changed items" "$(jq -r '.result.changed | join(",")' <<<"$applied")" \
  "com.ravozizu.nmh.json,com.ravozizu.nmh.firefox.json,ravozizu_nmh.relay.json,Chrome,Edge,Firefox,Chromium"
check "Chrome's link to our manifest" "$(readlink "$chrome/com.ravozizu.nmh.json")" "$data/nmh/com.ravozizu.nmh.json"
relay=$(jq -r .result.relay <<<"$plan")
sidecar=$(dirname "$relay")/ravozizu_nmh.relay.json
check "the sidecar's pipe and program" "$(jq -r '.pipe + " " + .launch.exe + " " + (.launch.args | join(","))' "$sidecar")" \
  "$pipe $(readlink -f "$bin") --minimized"
check "backup 0600, enabled" "$(stat -c %a "$data/nmh-backup.json") $(jq -r .enabled "$data/nmh-backup.json")" "600 true"
check "every browser ours" "$(rpc '{"method":"DlNmhStatus","args":[]}' --max-time 30 | jq -r '[.result.targets[].state] | unique | join(",")')" ours
check "audited" "$(rpc '{"method":"ListAuditEntries","args":[20,{"operation":"dl.nmh.apply"}]}' | jq -r '.result | length')" 1
check "a spent plan" "$(rpc "{\"method\":\"DlNmhApply\",\"args\":[\"$id\"]}" --max-time 60 | jq -r .result.code)" plan-expired
check "the failed apply audited too" "$(rpc '{"method":"ListAuditEntries","args":[20,{"operation":"dl.nmh.apply"}]}' | jq -r '.result | length')" 2
stop_main

# The engine's version folder changes under the takeover (the relay moved): the next start heals.
moved=$root/local/kavra-deck/download-engine/bin/0.0.0-old/deck-dl-nmh
for f in com.ravozizu.nmh.json com.ravozizu.nmh.firefox.json; do
  jq --arg p "$moved" '.path = $p' "$data/nmh/$f" >"$tmp/m.json" && cp "$tmp/m.json" "$data/nmh/$f"
done
start_gui main || { echo "FAIL: second start"; cat "$tmp/main.err"; exit 1; }
healed=
for _ in $(seq 600); do
  healed=$(rpc '{"method":"DlNmhStatus","args":[]}' --max-time 30 | jq -r .result.state)
  [[ $healed == ours ]] && break
  sleep 0.1
done
check "healed at start" "$healed" ours
check "audited as a heal" \
  "$(rpc '{"method":"ListAuditEntries","args":[20,{"operation":"dl.nmh.apply"}]}' | jq -r '[.result[].after.planId] | index("heal") != null')" true
check "the manifest names the relay again" "$(jq -r .path "$data/nmh/com.ravozizu.nmh.json")" "$relay"
stop_main

restore
check "restored" "$rc $(cat "$tmp/r.out")" "0 [kavra-dl-nmh-restore] 已还原到启用之前的样子。"
for d in "${links[@]}"; do check "no link in $d" "$(ls -A "$d" 2>/dev/null | wc -l)" 0; done
check "the folders it made are gone" "$(ls -d "$root/.mozilla" "$root/config/google-chrome" "$data/nmh" 2>/dev/null | wc -l)" 0
check "sidecar and backup gone" "$(ls "$sidecar" "$data/nmh-backup.json" 2>/dev/null | wc -l)" 0
restore
check "nothing left" "$rc $(cat "$tmp/r.out")" "0 [kavra-dl-nmh-restore] 没有需要还原的内容。"

# A manifest the user edited after the takeover stays.
take_over
check "applied again" "$(jq -r .result.success <<<"$applied")" true
stop_main
printf '{"edited":true}\n' >"$data/nmh/com.ravozizu.nmh.json"
restore
check "edited manifest kept" "$rc $(cat "$tmp/r.out")" \
  "0 [kavra-dl-nmh-restore] 已还原。有 1 项在启用之后被其他程序改过，已保持原样：[com.ravozizu.nmh.json]。"
check "its text" "$(cat "$data/nmh/com.ravozizu.nmh.json")" '{"edited":true}'
rm "$data/nmh/com.ravozizu.nmh.json"

# Undoing the apply in the audit journal gives the browsers back.
take_over
check "applied for the undo" "$(jq -r .result.success <<<"$applied")" true
entry=$(rpc '{"method":"ListAuditEntries","args":[20,{"operation":"dl.nmh.apply"}]}' | jq -r '.result[0].id')
check "undo" "$(rpc "{\"method\":\"UndoAuditEntry\",\"args\":[\"$entry\"]}" --max-time 60)" '{"result":null}'
check "no link after the undo" "$(ls -A "$chrome" 2>/dev/null | wc -l)" 0
check "nothing left to restore" "$(rpc '{"method":"DlNmhRestore","args":[]}' --max-time 60 | jq -r .result.message)" "没有需要还原的内容。"
stop_main
summary
