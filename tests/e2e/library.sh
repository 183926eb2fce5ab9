#!/usr/bin/env bash
# The library page's methods through the web shell on a temporary home: rule
# templates written into a project (written, already present, appended with
# its marker), each write a transaction that Revert takes back; a refresh
# from a loopback manifest and its failures; prompts saved, listed, deleted,
# exported and imported through the dialog answers file, then cleared; the
# agent templates.
set -u
bin=${1:?usage: library.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"
here=$(cd "$(dirname "$0")" && pwd)

root=$tmp/main
data=$root/roam/kavra-deck
proj=$root/work/proj
mkdir -p "$proj"
serve_bg manifest python3 "$here/library/fake_manifest.py" "$tmp/manifest.log" || exit 1
manifest=$served
: >"$tmp/manifest.log"
printf '["%s", "%s", null, null]' "$tmp/out/prompts.json" "$tmp/out/prompts.json" >"$tmp/dialogs.json"
mkdir -p "$tmp/out"
envextra=(KAVRA_SHELL_DIALOGS="$tmp/dialogs.json")
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
main_pid=${pids[-1]}

txs() { ls "$data/configapply" 2>/dev/null | grep -E '^tx-.*\.json$' | sort; }
newtx() { comm -13 <(printf '%s\n' "$1") <(txs) | sed 's/\.json$//'; }
template() { rpc '{"method":"RulesMarketList","args":[]}' | jq -c --arg id "$1" '.result[] | select(.id == $id)'; }
write() {  # write <template json> <format>
  rpc '{"method":"RulesMarketWrite","args":["'"$proj"'",'"$1"',"'"$2"'",false]}' | jq -c .result
}

# Rule templates into a project.
check "ten built-in templates" "$(rpc '{"method":"RulesMarketList","args":[]}' | jq '.result | length')" 10
next=$(template nextjs-best-practices)
golang=$(template golang-api-service)
before=$(txs)
check "first write" "$(write "$next" cursorrules)" \
  '{"success":true,"message":"written","path":"'"$proj"'/.cursorrules"}'
tx1=$(newtx "$before")
check "one transaction" "$(wc -w <<<"$tx1")" 1
check "the file is the template and a line feed" "$(cmp -s <(jq -j '.content + "\n"' <<<"$next") "$proj/.cursorrules" && echo same)" same
first=$(sha256sum <"$proj/.cursorrules")
before=$(txs)
check "again" "$(write "$next" cursorrules)" \
  '{"success":true,"message":"already present","path":"'"$proj"'/.cursorrules","skipped":true}'
check "no transaction for it" "$(newtx "$before")" ""
check "file unchanged" "$(sha256sum <"$proj/.cursorrules")" "$first"
check "a second template" "$(write "$golang" cursorrules)" \
  '{"success":true,"message":"appended","path":"'"$proj"'/.cursorrules","appended":true}'
tx2=$(newtx "$before")
check "its own transaction" "$(wc -w <<<"$tx2")" 1
check "its marker after the separator" "$(grep -A1 -x -- '---' "$proj/.cursorrules" | tail -1)" "<!-- rules-market: golang-api-service -->"
check "its text without the AGENTS.md heading" "$(grep -c '^# Project Rules' "$proj/.cursorrules")" 0
check "into CLAUDE.md with its heading" "$(write "$golang" claude_md | jq -r .message; head -1 "$proj/CLAUDE.md")" $'written\n# CLAUDE.md'
check "the journal names the plan's file" "$(jq -r '.preExisted | keys[0]' "$data/configapply/$tx2.json")" "$proj/.cursorrules"

check "revert the append" "$(rpc '{"method":"Revert","args":["'"$tx2"'",false]}' | jq -r .result.success)" true
check "back to the first template alone" "$(sha256sum <"$proj/.cursorrules")" "$first"
check "revert the first write" "$(rpc '{"method":"Revert","args":["'"$tx1"'",false]}' | jq -r .result.success)" true
check "the new file is gone again" "$([[ -e "$proj/.cursorrules" ]] && echo present || echo absent)" absent
check "an empty project folder" "$(rpc '{"method":"RulesMarketWrite","args":["",'"$next"',"cursorrules",false]}' | jq -c .result)" \
  '{"success":false,"message":"rulesmarket.WriteRuleToProject: projectDir must not be empty"}'

# Refresh from the loopback manifest.
check "an empty address" "$(rpc '{"method":"RulesMarketRefresh","args":[""]}' | jq -c .result)" \
  '{"success":false,"message":"url required"}'
check "refresh" "$(rpc '{"method":"RulesMarketRefresh","args":["'"$manifest/rules.json"'"]}' | jq -c .result)" \
  '{"success":true,"message":"ok"}'
listed=$(rpc '{"method":"RulesMarketList","args":[]}')
check "the manifest's new template listed" "$(jq -r '.result | length, (.[] | select(.id == "team-house-style") | .name)' <<<"$listed")" $'11\nTeam House Style'
check "its django-web replaces the built-in one" "$(jq -r '[.result[] | select(.id == "django-web")] | length, .[0].name, .[0].etag' <<<"$listed")" \
  $'1\nDjango (team)\n"t1"'
check "cache names its address" "$(jq -r .url "$data/rulesmarket/cache.json")" "$manifest/rules.json"
cache=$(sha256sum <"$data/rulesmarket/cache.json")
check "fresh: not fetched again" "$(rpc '{"method":"RulesMarketRefresh","args":["'"$manifest/rules.json"'"]}' | jq -r .result.message; wc -l <"$tmp/manifest.log")" $'ok\n1'
refused=$(rpc '{"method":"RulesMarketRefresh","args":["'"$manifest/broken"'"]}' | jq -c .result)
check "a 500 is a failure" "$refused" '{"success":false,"message":"rulesmarket: manifest server answered 500"}'
check "another address was asked" "$(tail -1 "$tmp/manifest.log")" /broken
check "the cache stays" "$(sha256sum <"$data/rulesmarket/cache.json")" "$cache"
check "a file address is refused" "$(rpc '{"method":"RulesMarketRefresh","args":["file:///etc/passwd"]}' | jq -r .result.message)" \
  'rulesmarket: build request: manifest address "file:///etc/passwd" is not an http or https URL'
check "still eleven" "$(rpc '{"method":"RulesMarketList","args":[]}' | jq '.result | length')" 11

# Prompts.
prompts() { rpc '{"method":"ListPrompts","args":["'"${1:-all}"'"]}'; }
check "no prompts yet" "$(prompts | jq -c .result)" "[]"
for body in '{"name":"Review","category":"coding","content":"Review this.","tags":["r"]}' \
  '{"name":"Plan","category":"analysis","content":"Plan this."}' \
  '{"name":"Gone","category":"coding","content":"x"}'; do
  check "save" "$(rpc '{"method":"SavePrompt","args":['"$body"']}' | jq -c .)" '{"result":null}'
done
check "three saved, each its own file" "$(prompts | jq '.result | map(.id) | unique | length'; ls "$data/prompts" | wc -l)" $'3\n3'
check "listed by category" "$(prompts coding | jq -r '[.result[].name] | sort | join(",")')" "Gone,Review"
gone=$(prompts | jq -r '.result[] | select(.name == "Gone") | .id')
check "delete" "$(rpc '{"method":"DeletePrompt","args":["'"$gone"'"]}' | jq -c .)" '{"result":null}'
check "delete again" "$(rpc '{"method":"DeletePrompt","args":["'"$gone"'"]}' | jq -r .error)" "prompt not found: $gone"
check "an id that leaves the folder" "$(rpc '{"method":"SavePrompt","args":[{"id":"../x","name":"x"}]}' | jq -r .error)" 'invalid ID: "../x"'

check "export to the chosen file" "$(rpc '{"method":"ExportPrompts","args":[]}' | jq -r .result)" "$tmp/out/prompts.json"
check "two prompts exported" "$(jq -r '[.[].name] | sort | join(",")' "$tmp/out/prompts.json")" "Plan,Review"
check "import them" "$(rpc '{"method":"ImportPrompts","args":[]}' | jq -r .result)" 2
all=$(prompts)
check "imported as new copies" "$(jq -r '[.result[] | select(.id | test("^import-[0-9]{13}-[01]$")) | .name] | sort | join(",")' <<<"$all")" "Plan,Review"
check "originals kept" "$(jq '.result | length' <<<"$all")" 4
check "a copy keeps its tags and creation time" \
  "$(jq -r '[.result[] | select(.name == "Review")] | (.[0].tags == .[1].tags) and (.[0].createdAt == .[1].createdAt)' <<<"$all")" true
check "export cancelled" "$(rpc '{"method":"ExportPrompts","args":[]}' | jq -c .)" '{"result":""}'
check "import cancelled" "$(rpc '{"method":"ImportPrompts","args":[]}' | jq -c .)" '{"result":-1}'
check "clear all user prompts" "$(rpc '{"method":"ClearAllUserPrompts","args":[]}' | jq -r .result)" 4
check "the store is empty" "$(prompts | jq -c .result)" "[]"
check "built-in prompts stay" "$(rpc '{"method":"GetBuiltinPrompts","args":[]}' | jq '.result | length')" 8

# Agent templates.
check "five agent templates" "$(rpc '{"method":"ListBuiltinTemplates","args":[]}' | jq -r '.result | length, .[0].id, .[4].id')" \
  $'5\nsales.openclaw\ncompliance.claude'
check "finance.gemini is monthly" "$(rpc '{"method":"GetBuiltinTemplate","args":["finance.gemini"]}' | jq -r .result.budgetPeriod)" monthly
check "the id is exact" "$(rpc '{"method":"GetBuiltinTemplate","args":["Finance.Gemini"]}' | jq -r .error)" \
  'agent template "Finance.Gemini" not found'

kill -TERM "$main_pid"
wait_exit "$main_pid"
check "exit after SIGTERM" "$code" 0
summary
