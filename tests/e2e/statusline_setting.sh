#!/usr/bin/env bash
# The status-line switch over /rpc: enabling over another party's line
# without confirmation answers "conflict" and writes nothing; with it the line
# is ours and undoing the audit entry puts the other line back; the command
# written runs through a shell; after the program moves to another folder and
# starts again, the line names the new path.
set -u
src_bin=${1:?usage: statusline_setting.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

field() { jq -r "$2" <<<"$1"; }
# A copy of the program (the executable and its libraries) in a folder with a space.
place() {
  mkdir -p "$1"
  cp "$src_bin" "$(dirname "$src_bin")"/libkavra-deck-*.so "$1/"
}
place "$tmp/first place"
bin="$tmp/first place/kavra-deck"

settings=$tmp/main/.quarn/settings.json
mkdir -p "$(dirname "$settings")"
cat >"$settings" <<'JSON'
{
  // the user's own line
  "statusLine": {"type": "command", "command": "ccstatusline --compact", "padding": 2}
}
JSON
other=$(grep -v '^ *//' "$settings" | jq -c .statusLine)
line() { grep -v '^ *//' "$settings" | jq -c .statusLine; }

start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
got=$(rpc '{"method":"GetClaudeStatusLine","args":[]}')
check "other party's line" "$(field "$got" '.result | [.success, .state, .command] | map(tostring) | join(" ")')" \
  "true other ccstatusline --compact"

before=$(sha256sum <"$settings")
got=$(rpc '{"method":"SetClaudeStatusLine","args":[true,false]}')
check "conflict" "$(field "$got" '.result | [.success, .state, .reason] | map(tostring) | join(" ")')" "false other conflict"
check "conflict message" "$(field "$got" '.result.message')" "Quarn 已有自定义状态栏,确认后才会替换(可撤销)"
check "nothing written" "$(sha256sum <"$settings")" "$before"

want="'$bin' --statusline"
got=$(rpc '{"method":"SetClaudeStatusLine","args":[true,true]}')
check "replaced" "$(field "$got" '.result | [.success, .state] | map(tostring) | join(" ")')" "true ours"
check "answer names the command" "$(field "$got" '.result.command')" "$want"
check "file holds our line" "$(line)" "$(jq -nc --arg c "$want" '{type: "command", command: $c, padding: 0}')"
check "comment kept" "$(grep -c "the user's own line" "$settings")" 1

# The command as the agent runs it: through a shell, status JSON on stdin.
printed=$(sh -c "$(line | jq -r .command)" <<<'{"model":{"id":"m-1","display_name":"Claude Sonnet"},"context_window":{"used_percentage":42.5}}')
check "the written command runs" "$printed" "Claude Sonnet · 上下文 43%"

entries=$(rpc '{"method":"ListAuditEntries","args":[0,{"operation":"claude.statusline"}]}')
check "one audit entry" "$(field "$entries" '[.result[] | .target + " " + .outcome] | join(",")')" "quarn ok"
check "before holds their line" "$(field "$entries" '.result[0].before.statusLine | tojson')" "$other"
id=$(field "$entries" '.result[0].id')
check "undo" "$(rpc "{\"method\":\"UndoAuditEntry\",\"args\":[\"$id\"]}")" '{"result":null}'
check "their line is back" "$(line)" "$other"

# Ours again, then the program moves and starts anew: the repair follows it.
got=$(rpc '{"method":"SetClaudeStatusLine","args":[true,true]}')
check "ours again" "$(field "$got" '.result.state')" ours
kill -TERM "${pids[-1]}"
wait_exit "${pids[-1]}"
check "stopped" "$code" 0
mv "$tmp/first place" "$tmp/second place"
bin="$tmp/second place/kavra-deck"
start_gui main || { echo "FAIL: web shell did not restart"; cat "$tmp/main.err"; exit 1; }
want="'$bin' --statusline"
for _ in $(seq 1200); do [[ $(line | jq -r .command) == "$want" ]] && break; sleep 0.05; done
check "line names the new path" "$(line | jq -r .command)" "$want"
got=$(rpc '{"method":"GetClaudeStatusLine","args":[]}')
check "still ours" "$(field "$got" '.result.state')" ours
entries=$(rpc '{"method":"ListAuditEntries","args":[0,{"operation":"claude.statusline"}]}')
check "the repair is on record" "$(field "$entries" '[.result[] | select(.after.statusLine.command == "'"$want"'")] | length')" 1

# Switched off: the key goes.
got=$(rpc '{"method":"SetClaudeStatusLine","args":[false,false]}')
check "off" "$(field "$got" '.result.state')" off
check "key removed" "$(line)" null
summary
