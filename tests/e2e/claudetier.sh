#!/usr/bin/env bash
# The route test end to end: the agent's settings (CLAUDE_CONFIG_DIR in the
# temporary folder) point at a loopback Anthropic-style gateway; calibration,
# its audit entry and undo, the second run that changes nothing, a refused
# key, a refused beta header, the cheaper subagent model, and a run through
# the program's own gateway to a loopback upstream, all over /rpc.
set -u
bin=${1:?usage: claudetier.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

field() { jq -r "$2" <<<"$1"; }  # field <json> <jq filter>
# The nine tier keys of the settings file (its comment line aside) as one
# compact JSON object with sorted keys.
tiers() {
  grep -v '^ *//' "$settings" | jq -cS '(if has("model") then {model} else {} end) + ((.env // {}) | with_entries(select(
    .key as $k | ["ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
    "CLAUDE_CODE_SUBAGENT_MODEL", "ANTHROPIC_DEFAULT_FABLE_MODEL", "ANTHROPIC_SMALL_FAST_MODEL",
    "CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS", "CLAUDE_CODE_GIT_BASH_PATH"] | index($k))))'
}
calibrate() { rpc '{"method":"CalibrateClaudeCode","args":[]}'; }
audit_count() {
  field "$(rpc '{"method":"ListAuditEntries","args":[0,{"operation":"claude.calibrate"}]}')" \
    '[.result[] | select(.outcome == "ok")] | length'
}

mode=$tmp/mode
log=$tmp/probes.log
echo ok >"$mode"
: >"$log"
serve_bg gateway python3 "$(dirname "$0")/claudetier/fake_anthropic.py" "$mode" "$log" || exit 1

cc=$tmp/main/claude-config
settings=$cc/settings.json
mkdir -p "$cc"
cat >"$settings" <<JSON
{
  // the user's own settings
  "model": "old-main",
  "env": {
    "ANTHROPIC_BASE_URL": "$served/v1/",
    "ANTHROPIC_AUTH_TOKEN": "tok-e2e",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL": "old-haiku",
    "ANTHROPIC_SMALL_FAST_MODEL": "old-small",
    "OTHER": "keep"
  }
}
JSON
original=$(tiers)

envextra=(CLAUDE_CONFIG_DIR="$cc")
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }

# First run: the tiers planned from sonnet and haiku, opus and fable falling back.
first=$(calibrate)
check "first run ok" "$(field "$first" '.result.reason')" ok
check "first run changed" "$(field "$first" '.result.changed')" true
check "claude reachable" "$(field "$first" '.result.claudeAvailable')" true
check "base url shown" "$(field "$first" '.result.baseUrl')" "$served/v1/"
check "probes" "$(field "$first" '[.result.probes[] | .model + ":" + .status] | join(",")')" \
  "claude-sonnet-4-5:ok,claude-haiku-4-5:ok"
check "shell" "$(field "$first" '.result.shell')" powershell
check "file tiers" "$(tiers)" \
  '{"ANTHROPIC_DEFAULT_FABLE_MODEL":"claude-sonnet-4-5","ANTHROPIC_DEFAULT_HAIKU_MODEL":"claude-haiku-4-5","ANTHROPIC_DEFAULT_OPUS_MODEL":"claude-sonnet-4-5","ANTHROPIC_DEFAULT_SONNET_MODEL":"claude-sonnet-4-5","ANTHROPIC_SMALL_FAST_MODEL":"claude-haiku-4-5","CLAUDE_CODE_SUBAGENT_MODEL":"claude-sonnet-4-5","model":"claude-sonnet-4-5"}'
check "comment kept" "$(grep -c "the user's own settings" "$settings")" 1
check "other env kept" "$(grep -c '"OTHER": "keep"' "$settings")" 1
check "one probe each plus the beta probe" "$(cat "$log" | tr '\n' ',')" \
  "claude-sonnet-4-5 plain,claude-haiku-4-5 plain,claude-sonnet-4-5 beta,"

entries=$(rpc '{"method":"ListAuditEntries","args":[0,{"operation":"claude.calibrate"}]}')
check "audit entry" "$(field "$entries" '[.result[] | [.operation, .target, .outcome] | join(" ")] | join(",")')" \
  "claude.calibrate quarn ok"
check "audit before names the file" "$(field "$entries" '.result[0].before.settingsPath')" "$settings"
id=$(field "$entries" '.result[0].id')

# Second run against the same gateway: nothing written, nothing recorded.
stamp=$(stat -c %i "$settings"; md5sum <"$settings")
second=$(calibrate)
check "second run ok" "$(field "$second" '.result.reason')" ok
check "second run unchanged" "$(field "$second" '.result.changed')" false
check "file untouched" "$(stat -c %i "$settings"; md5sum <"$settings")" "$stamp"
check "no second audit entry" "$(audit_count)" 1

check "undo" "$(rpc "{\"method\":\"UndoAuditEntry\",\"args\":[\"$id\"]}")" '{"result":null}'
check "undo restores the nine keys" "$(tiers)" "$original"
check "undo keeps the rest" "$(grep -c '"OTHER": "keep"' "$settings")" 1

# Calibrated again, the subagent can move to the cheaper haiku tier.
check "third run changed" "$(field "$(calibrate)" '.result.changed')" true
suggestion=$(rpc '{"method":"SuggestCheaperSubagentModel","args":[]}')
check "suggestion" "$(field "$suggestion" '.result | [.reason, .current, .suggested, (.savingPct | tostring)] | join(" ")')" \
  "ok claude-sonnet-4-5 claude-haiku-4-5 66.7"
check "apply" "$(rpc '{"method":"ApplySubagentModel","args":["claude-haiku-4-5"]}')" '{"result":null}'
check "subagent written" "$(field "$(tiers)" '.CLAUDE_CODE_SUBAGENT_MODEL')" claude-haiku-4-5
check "untested model refused" "$(field "$(rpc '{"method":"ApplySubagentModel","args":["gpt-4o"]}')" '.error')" \
  '"gpt-4o" 不是已实测可用的档位模型,请先运行线路实测'

# A key the gateway refuses: one probe, reason auth, the file as it was.
before=$(tiers)
: >"$log"
echo auth >"$mode"
refused=$(calibrate)
check "auth reason" "$(field "$refused" '.result.reason')" auth
check "auth success" "$(field "$refused" '.result.success')" false
check "exactly one probe" "$(field "$refused" '.result.probes | length')" 1
check "one request sent" "$(wc -l <"$log")" 1
check "auth leaves the file" "$(tiers)" "$before"

# A gateway refusing the experimental-beta header gets the toggle.
echo beta >"$mode"
beta=$(calibrate)
check "beta run ok" "$(field "$beta" '.result.reason')" ok
check "beta compat listed" "$(field "$beta" '.result.compat | join(",")')" CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS=1
check "beta toggle written" "$(field "$(tiers)" '.CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS')" 1

# Through the program's own gateway, as users run it: the settings name the
# gateway with an app token, and the loopback upstream behind it lists one
# model of another family, which then fills every tier.
cc=$tmp/via/claude-config
settings=$cc/settings.json
mkdir -p "$cc"
envextra=(CLAUDE_CONFIG_DIR="$cc")
start_gateway via
printf '{"env":{"ANTHROPIC_BASE_URL":"%s","ANTHROPIC_AUTH_TOKEN":"%s"}}' "$gw" "$token" >"$settings"
via=$(calibrate)
check "via gateway ok" "$(field "$via" '.result.reason')" ok
check "via gateway probes" "$(field "$via" '[.result.probes[] | .model + ":" + .status] | join(",")')" plain:ok
check "via gateway no claude" "$(field "$via" '.result.claudeAvailable')" false
check "via gateway message" "$(field "$via" '.result.message')" "首选模型线路暂不可用,已切到实测可用的 plain;开通后重新校准即可切回"
check "via gateway tiers" "$(tiers)" \
  '{"ANTHROPIC_DEFAULT_FABLE_MODEL":"plain","ANTHROPIC_DEFAULT_HAIKU_MODEL":"plain","ANTHROPIC_DEFAULT_OPUS_MODEL":"plain","ANTHROPIC_DEFAULT_SONNET_MODEL":"plain","CLAUDE_CODE_SUBAGENT_MODEL":"plain","model":"plain"}'
# The probe and the beta probe reached the upstream with its own key, not the app token.
check "upstream saw the probe" "$(jq -sr '[.[] | select(.method == "POST") | (.body | fromjson | .model) + " " + .auth] | join(",")' "$uplog")" \
  "plain Bearer sk-e2e-upstream,plain Bearer sk-e2e-upstream"

summary
