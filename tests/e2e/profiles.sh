#!/usr/bin/env bash
# Model profiles through the web shell of the real program on a temporary
# home: a profile saved against a channel of the channel store (name trimmed,
# tool ids made canonical, UTC times, the file's layout), the refusals of a
# long name and a vanished channel, a second save, the ledger view with a
# plain-JSON ledger and its discard, the current channel choice saved as a
# profile, and the white-label lock.
set -u
bin=${1:?usage: profiles.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

field() {  # field <json> <jq filter>
  jq -rc "$2" <<<"$1"
}
call() {  # call <method> <JSON args array>
  rpc "{\"method\":\"$1\",\"args\":$2}"
}

root=$tmp/main
data=$root/roam/kavra-deck
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }

r=$(call SaveRelayEndpoint '[{"id":"ch-e2e","name":"e2e","kind":"custom","url":"http://127.0.0.1:1/v1","apiKey":"sk-e2e"}]')
check "channel saved" "$(field "$r" 'has("error")')" false

# Saved: a fresh 24-hex id, the trimmed name, canonical keys, UTC times.
p=$(call SaveProfile '[{"name":"  工作  ","mapping":{"claude_code":"ch-e2e"},"models":{"claude-code":"m1"}}]')
id=$(field "$p" .result.id)
check "id is 24 hex" "$(field "$p" '.result.id | test("^[0-9a-f]{24}$")')" true
check "name trimmed" "$(field "$p" .result.name)" "工作"
check "mapping keyed claude" "$(field "$p" .result.mapping)" '{"claude":"ch-e2e"}'
check "models keyed claude" "$(field "$p" .result.models)" '{"claude":"m1"}'
check "createdAt in UTC" "$(field "$p" '.result.createdAt | endswith("Z")')" true
file=$data/profiles/$id.json
check "file indented by two spaces" "$(sed -n 2p "$file")" "  \"id\": \"$id\","
check "no final line break" "$(tail -c 1 "$file" | od -An -c | tr -d ' ')" "}"
check "file private" "$(stat -c %a "$file")" 600
l=$(call ListProfiles '[]')
check "listed" "$(field "$l" '[.result[].id]')" "[\"$id\"]"

# Refusals, in the system's own words.
long=$(printf '名%.0s' $(seq 81))
r=$(call SaveProfile "[{\"name\":\"$long\"}]")
check "81 characters refused" "$(field "$r" .error)" "档案名称太长(最多 80 个字),请缩短后重试"
r=$(call SaveProfile '[{"name":"x","mapping":{"codex":"gone"}}]')
check "vanished channel refused" "$(field "$r" .error)" "档案里为 codex 选的渠道已不存在,请到渠道页确认后重新选择渠道再保存"
r=$(call SaveProfile '[{"id":"0123456789abcdef","name":"x"}]')
check "unknown id" "$(field "$r" .error)" "档案不存在,可能已被删除,请刷新列表"

# A second save keeps createdAt and moves updatedAt.
again=$(field "$p" '.result | .name = "工作二" | .createdAt = "2001-01-01T00:00:00Z"')
p2=$(call SaveProfile "[$again]")
check "createdAt kept" "$(field "$p2" .result.createdAt)" "$(field "$p" .result.createdAt)"
check "updatedAt moved" "$([[ "$(field "$p2" .result.updatedAt)" != "$(field "$p" .result.updatedAt)" ]] && echo moved)" moved
check "renamed on disk" "$(jq -r .name "$file")" "工作二"

# The current channel choice as a profile, with the model Claude Code's own settings name.
mkdir -p "$root/.claude"
printf '{\n  "env": {"ANTHROPIC_MODEL": " m-now "}\n}\n' >"$root/.claude/settings.json"
r=$(call SaveToolRelayMapping '[{"claude":"ch-e2e","codex":"ch-e2e"}]')
check "mapping saved" "$(field "$r" .error)" null
c=$(call SaveCurrentAsProfile '["  当前  "]')
check "current as profile" "$(field "$c" '[.result.name, .result.mapping, .result.models]')" \
  '["当前",{"claude":"ch-e2e","codex":"ch-e2e"},{"claude":"m-now"}]'
check "current deleted" "$(field "$(call DeleteProfile "[$(field "$c" .result.id | jq -R .)]")" .error)" null
check "deleted twice" "$(field "$(call DeleteProfile "[$(field "$c" .result.id | jq -R .)]")" .error)" \
  "档案不存在,可能已被删除,请刷新列表"

# Activation needs the running gateway: refused before any mapping or file changes.
r=$(call ActivateProfile "[\"$id\"]")
check "activate without gateway" "$(field "$r" .error)" "网关未启动,先启动网关:工具配置会指向本机网关,网关没开时工具会全部连不上"
check "mapping untouched" "$(field "$(call GetToolRelayMapping '[]')" .result)" '{"claude":"ch-e2e","codex":"ch-e2e"}'
check "restore with no ledger" "$(field "$(call RestoreProfile '["all"]')" .result)" '{"outcomes":[]}'

# Ledgers: none yet; a plain-JSON ledger shows as its tool with no keys; discard removes it.
s=$(call GetProfileState '[]')
check "no ledgers" "$(field "$s" .result)" "[]"
mkdir -p -m 700 "$data/profiles/state"
printf '{"tool":"claude","profileId":"%s"}' "$id" >"$data/profiles/state/claude.json"
s=$(call GetProfileState '[]')
check "plain ledger row" "$(field "$s" '[.result[] | [.tool, .keys, .profileId]]')" '[["claude",[],""]]'
r=$(call DiscardProfileState '["claude_code"]')
check "discard answers" "$(field "$r" .error)" null
check "ledger gone" "$(test -e "$data/profiles/state/claude.json" && echo yes || echo no)" no

# The white-label lock: editing refused, reading still works.
settings=$(call GetAppSettings '[]' | jq -c '.result | .appMode = "enduser" | .lockedHubUrl = "http://127.0.0.1:1"')
r=$(call SaveAppSettings "[$settings]")
check "lock set" "$(field "$r" .error)" null
locked="白标版本不能修改模型档案,请联系你的经销商 / model profiles cannot be changed in a white-label build"
check "SaveProfile locked" "$(field "$(call SaveProfile '[{"name":"y"}]')" .error)" "$locked"
check "SaveCurrentAsProfile locked" "$(field "$(call SaveCurrentAsProfile '["y"]')" .error)" "$locked"
check "DeleteProfile locked" "$(field "$(call DeleteProfile "[\"$id\"]")" .error)" "$locked"
check "ActivateProfile locked" "$(field "$(call ActivateProfile "[\"$id\"]")" .error)" "$locked"
check "RestoreProfile locked" "$(field "$(call RestoreProfile '["all"]')" .error)" "$locked"
check "DiscardProfileState locked" "$(field "$(call DiscardProfileState '["claude"]')" .error)" "$locked"
l=$(call ListProfiles '[]')
check "still listed" "$(field "$l" '[.result[].name]')" '["工作二"]'
check "state still readable" "$(field "$(call GetProfileState '[]')" .result)" "[]"
check "file kept" "$(test -e "$file" && echo yes || echo no)" yes

summary
