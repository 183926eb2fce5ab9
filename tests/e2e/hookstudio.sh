#!/usr/bin/env bash
# The hook studio's catalogue over POST /rpc of the real program on a
# temporary home: two calls give the same bytes, and the record matches the
# golden file (with the documentation site, a build setting, written as
# {{docBase}}); counts, orders and the telling entries are checked apart so a
# failure says what moved.
set -u
bin=${1:?usage: hookstudio.sh <kavra-deck binary> [--update]}
golden=$(dirname "$0")/hookstudio/catalogue.golden.json
source "$(dirname "$0")/lib.sh"

start_gui studio || { echo "FAIL: program did not start"; cat "$tmp/studio.err"; exit 1; }
rpc '{"method":"HookStudioSpec","args":[]}' >"$tmp/first.json"
rpc '{"method":"HookStudioSpec","args":[]}' >"$tmp/second.json"
check "two calls, same bytes" "$(cmp -s "$tmp/first.json" "$tmp/second.json" && echo same)" same

python3 - "$tmp/first.json" >"$tmp/normal.json" <<'PY'
import json, sys
raw = open(sys.argv[1], encoding="utf-8").read()
record = json.loads(raw)["result"]
base = record["docUrl"][: -len("/docs/en/hooks")]
# Indented so that a difference shows as lines.
print(json.dumps(record, indent=2, ensure_ascii=False).replace(base, "{{docBase}}"))
PY
if [[ "${2:-}" == --update ]]; then cp "$tmp/normal.json" "$golden"; fi
if cmp -s "$tmp/normal.json" "$golden"; then
  check "golden file" same same
else
  check "golden file" "differs" same
  diff "$golden" "$tmp/normal.json" | head -40
fi

facts=$(python3 - "$tmp/first.json" <<'PY'
import json, sys
s = json.load(open(sys.argv[1], encoding="utf-8"))["result"]
counts = [len(s[k]) for k in ("groups", "events", "hookTypes", "commonFields", "commonInput", "outputFields",
                              "placeholders", "envVars", "toolInputs", "locations", "toolNames")]
print("counts", *counts)
print("groups", *[g["id"] for g in s["groups"]])
print("types", *[t["type"] for t in s["hookTypes"]])
print("typeEnum", *s["commonFields"][0]["enum"])
print("fields", *[f["name"] for f in s["commonFields"]])
print("input", *[f["name"] for f in s["commonInput"]])
print("output", *[f["name"] for f in s["outputFields"]])
print("placeholders", *[p["token"] for p in s["placeholders"]])
print("env", *[v["name"] + ":" + ",".join(v["events"]) if "events" in v else v["name"] for v in s["envVars"]])
print("tools", *[t["tool"] for t in s["toolInputs"]])
print("locations", *[l["scope"] for l in s["locations"]])
print("names", *s["toolNames"])
ev = {e["name"]: e for e in s["events"]}
print("first-last", s["events"][0]["name"], s["events"][-1]["name"])
print("sessionEnd", ev["SessionEnd"]["commandTimeout"])
print("prompt", ev["UserPromptSubmit"]["commandTimeout"], "display", ev["MessageDisplay"]["commandTimeout"])
print("narrow", *[e["name"] for e in s["events"] if e.get("narrowExact")])
PY
)
line() { grep "^$1 " <<<"$facts" | cut -d' ' -f2-; }
check counts "$(line counts)" "9 33 5 5 10 5 3 3 10 5 13"
check groups "$(line groups)" "session conversation tool agent compact model files notify other"
check "handler types" "$(line types)" "command http mcp_tool prompt agent"
check "type field values" "$(line typeEnum)" "command http mcp_tool prompt agent"
check "common fields" "$(line fields)" "type if timeout statusMessage once"
check "common input" "$(line input)" \
  "session_id prompt_id transcript_path cwd scratchpad_dir permission_mode effort hook_event_name agent_id agent_type"
check "output fields" "$(line output)" "continue stopReason suppressOutput systemMessage terminalSequence"
check placeholders "$(line placeholders)" '${CLAUDE_PROJECT_DIR} ${CLAUDE_PLUGIN_ROOT} ${CLAUDE_PLUGIN_DATA}'
check "environment variables" "$(line env)" \
  "CLAUDE_ENV_FILE:SessionStart,Setup,CwdChanged,FileChanged CLAUDE_CODE_REMOTE CLAUDE_EFFORT"
check "tool input samples" "$(line tools)" "Bash PowerShell Write Edit Read Glob Grep WebFetch WebSearch Agent"
check locations "$(line locations)" "user project local managed plugin"
check "tool names" "$(line names)" \
  "Bash PowerShell Edit Write Read Glob Grep WebFetch WebSearch Agent AskUserQuestion ExitPlanMode NotebookEdit"
check "event order ends" "$(line first-last)" "SessionStart SessionEnd"
check "SessionEnd time-out" "$(line sessionEnd)" "1.5"
check "30 s and 10 s time-outs" "$(line prompt)" "30 display 10"
check "narrow exact events" "$(line narrow)" "StopFailure FileChanged"
# The catalogue reads no file: the temporary home stays empty of agent settings.
check "no agent files" "$(ls -A "$tmp/studio" | grep -c quarn)" 0
summary
