#!/usr/bin/env bash
# The hook studio's load and recipe list over POST /rpc of the real program:
# a fixture project with user, project and local files, a managed file with
# two drop-ins (through the override, never /etc), and a plugin folder with
# an enabled and a disabled plugin. The snapshot is compared with a golden
# file after the temporary paths are replaced by {{tmp}} and {{exe}} and
# each file hash is checked against the file itself.
set -u
bin=${1:?usage: hookstudio_load.sh <kavra-deck binary> [--update]}
golden=$(dirname "$0")/hookstudio/load.golden.json
source "$(dirname "$0")/lib.sh"

exe=$(readlink -f "$bin")
root=$tmp/studio
cc=$root/cc
proj=$tmp/proj
managed=$tmp/managed/managed-settings.json
stub=$tmp/stub
mkdir -p "$cc/plugins" "$proj/.claude" "$tmp/managed/managed-settings.d" "$stub"
# A PATH with jq and nothing else the recipes ask for.
printf '#!/bin/sh\nexit 0\n' >"$stub/jq"
chmod +x "$stub/jq"

user_file() {  # user_file <with live bridge: yes|no>
  local live=""
  if [[ $1 == yes ]]; then
    live='{"type":"command","command":"'"$exe"'","args":["--hook"],"async":true,"timeout":5},'
  fi
  cat >"$cc/settings.json" <<JSON
{
  "enabledPlugins": {"beta@market": false},
  "allowedHttpHookUrls": ["http://127.0.0.1:*"],
  "hooks": {
    "Stop": [
      {"hooks": [$live
        {"type":"command","command":"$tmp/old/kavra-deck","args":["--hook"],"async":true,"timeout":5}]}
    ],
    "PreToolUse": [
      {"matcher": "Bash|PowerShell", "hooks": [
        {"type":"command","command":"$exe","args":["--bashguard"],"_kavra":"kavra-bashguard"}]}
    ],
    "stop": [{"hooks": [{"type":"http","url":"https://hooks.example.com/x"}]}]
  }
}
JSON
}
user_file yes
printf '{\n  "hooks": {\n    "Stop": [\n      {"hooks": [}\n  }\n}\n' >"$proj/.claude/settings.json"
printf '["not", "an", "object"]\n' >"$proj/.claude/settings.local.json"
printf '\xef\xbb\xbf{"disableAllHooks": true}\n' >"$managed"
printf '{"hooks": ["wrong"]}\n' >"$tmp/managed/managed-settings.d/20-b.json"
printf '{"allowManagedHooksOnly": false, "allowedHttpHookUrls": ["https://corp.example/*"]}\n' \
  >"$tmp/managed/managed-settings.d/10-a.json"
printf '{}\n' >"$tmp/managed/managed-settings.d/.hidden.json"
for p in alpha beta; do
  mkdir -p "$tmp/plugins/$p/hooks"
  printf '{"description": "%s hooks", "hooks": {"SessionStart": [{"matcher": "startup", "hooks": [{"type":"command","command":"echo %s"}]}]}}\n' \
    "$p" "$p" >"$tmp/plugins/$p/hooks/hooks.json"
done
cat >"$cc/plugins/installed_plugins.json" <<JSON
{"version": 2, "plugins": {
  "alpha@market": [{"scope": "user", "installPath": "$tmp/plugins/alpha", "version": "1.2.0"}],
  "beta@market": {"scope": "user", "installPath": "$tmp/plugins/beta", "version": "0.1.0"}
}}
JSON

envextra=(CLAUDE_CONFIG_DIR="$cc" KAVRA_HOOKS_MANAGED_SETTINGS="$managed" PATH="$stub")
start_gui studio || { echo "FAIL: program did not start"; cat "$tmp/studio.err"; exit 1; }

rpc '{"method":"HookStudioLoad","args":["'"$proj"'/"]}' >"$tmp/load.json"
python3 - "$tmp/load.json" "$tmp" "$exe" >"$tmp/normal.json" <<'PY'
import hashlib, json, sys
raw, tmp, exe = sys.argv[1], sys.argv[2], sys.argv[3]
snap = json.load(open(raw, encoding="utf-8"))["result"]
for s in snap["sets"]:
    if s["hash"]:
        want = hashlib.sha256(open(s["file"], "rb").read()).hexdigest()
        s["hash"] = "{{sha256 of the file}}" if s["hash"] == want else "WRONG " + s["hash"]
snap["loadedAt"] = "{{time}}"
text = json.dumps(snap, indent=2, ensure_ascii=False)
print(text.replace(exe, "{{exe}}").replace(tmp, "{{tmp}}"))
PY
if [[ "${2:-}" == --update ]]; then cp "$tmp/normal.json" "$golden"; fi
if cmp -s "$tmp/normal.json" "$golden"; then
  check "load golden file" same same
else
  check "load golden file" "differs" same
  diff "$golden" "$tmp/normal.json" | head -60
fi

facts=$(python3 - "$tmp/load.json" <<'PY'
import json, sys
s = json.load(open(sys.argv[1], encoding="utf-8"))["result"]
print("sets", *[x["scope"] for x in s["sets"]])
print("errors", *[f'{e["code"]}@{e.get("line", 0)}:{e.get("col", 0)}' for e in s["errors"]])
user = s["sets"][0]["events"]
marks = [h.get("managedKind", "-") for g in user["Stop"] for h in g["handlers"]]
marks += [h.get("managedKind", "-") for g in user["PreToolUse"] for h in g["handlers"]]
print("marks", *marks)
print("plugins", *[x["pluginId"] for x in s["sets"] if x["scope"] == "plugin"])
print("stale", *[f'{i["event"]}/{i["matcherIndex"]}/{i["handlerIndex"]}' for i in s["issues"] if i["code"] == "managed-stale"])
print("bridge", s["bridgeInstalled"])
p = s["policy"]
print("policy", p["disableAllHooks"], p.get("disabledBy"), p["allowManagedHooksOnly"], *p["allowedHttpHookUrls"])
PY
)
line() { grep "^$1 " <<<"$facts" | cut -d' ' -f2-; }
check "sets in load order" "$(line sets)" "user project local managed managed managed plugin"
check "load errors" "$(line errors)" "invalid-json@4:19 not-object@1:1 hooks-not-object@0:0"
check "own handlers marked" "$(line marks)" "bridge bridge bashguard"
check "disabled plugin left out" "$(line plugins)" "alpha@market"
check "moved copy is stale" "$(line stale)" "Stop/0/1"
check "live bridge in the user scope" "$(line bridge)" True
check "merged policy" "$(line policy)" "True managed False http://127.0.0.1:* https://corp.example/*"

recipes() {
  rpc '{"method":"HookStudioRecipes","args":[]}' | python3 -c '
import json, sys
r = json.load(sys.stdin)["result"]
print(r["bridgeInstalled"])
for v in r["recipes"]:
    if v["id"] in ("format-on-edit", "subagent-log", "notify-on-stop"):
        reqs = ",".join(q["id"] + ("+" if q["found"] else "-") for q in v["requirements"])
        print(v["id"], reqs or "none", v["missing"], v["installable"], v.get("blockedCode", "-"))'
}
check "recipes with the bridge" "$(recipes | tr '\n' ' ')" \
  "True format-on-edit prettier-,jq+ 1 True - notify-on-stop none 0 False already-present subagent-log jq+ 0 True - "
user_file no
check "recipes without a live bridge" "$(recipes | tr '\n' ' ')" \
  "False format-on-edit prettier-,jq+ 1 True - notify-on-stop none 0 False bridge-missing subagent-log jq+ 0 True - "
check "bridge flag of the load" "$(rpc '{"method":"HookStudioLoad","args":[""]}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["result"]["bridgeInstalled"])')" False

# No home at all: no HOME and a user without a password entry (a user
# namespace with an unmapped user id). The load refuses, the recipes answer.
if unshare --user --map-user=4242 --map-group=4242 true 2>/dev/null; then
  printf '#!/bin/sh\nunset HOME\nexec unshare --user --map-user=4242 --map-group=4242 "%s" "$@"\n' "$exe" >"$tmp/nohome.sh"
  chmod +x "$tmp/nohome.sh"
  real=$bin
  bin=$tmp/nohome.sh
  envextra=(KAVRA_HOOKS_MANAGED_SETTINGS="$managed" PATH="$stub:/usr/bin:/bin")
  start_in nohome nohome || { echo "FAIL: program without a home did not start"; cat "$tmp/nohome.err"; exit 1; }
  bin=$real
  check "no home: load refused" "$(rpc '{"method":"HookStudioLoad","args":[""]}' | python3 -c 'import json,sys; print(json.load(sys.stdin).get("error"))')" \
    "no-home: 找不到用户目录,无法确定设置文件位置"
  check "no home: recipes answer" "$(rpc '{"method":"HookStudioRecipes","args":[]}' | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["result"]["recipes"]))')" 14
else
  echo "note: user namespaces unavailable here; the no-home case is covered by the bindings' unit test"
fi
summary
