#!/usr/bin/env bash
# The tool version service on the real program over /rpc. One loopback fake
# is the npm mirror of the settings and the release-notes service; a fake
# codex 0.45.0 is on PATH. The report of codex has the fake's latest version,
# the notes in between newest first from the JSON feed, how far behind it is
# and the update; a second report within the cache time asks nothing; with a
# schema 2 feed a refresh reads the RSS items. Skipping the latest version
# writes toolversions.json at 0644 and hides the update; a damaged state file
# is kept aside as a .corrupt- copy. A tool outside the four asks nothing.
set -u
bin=${1:?usage: toolversions.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

serve_bg fake python3 "$(dirname "$0")/toolversions/fake_services.py" "$tmp/fake.log" "$tmp/schema2" || exit 1
fake=$served

call() {  # call <method> [json args]: the /rpc answer
  rpc "{\"method\":\"$1\",\"args\":${2:-[]}}" --max-time 60
}
get() {  # get <answer> <python expression on j, the answer's result>
  python3 -c 'import json,sys; d=json.loads(sys.argv[1]); j=d.get("result", d); print(eval(sys.argv[2]))' "$1" "$2"
}
asked() { grep -c "$1" "$tmp/fake.log" || true; }

mkdir -p "$tmp/bin" "$tmp/main/roam/kavra-deck"
printf '#!/bin/sh\necho "codex-cli 0.45.0"\n' >"$tmp/bin/codex"
chmod +x "$tmp/bin/codex"
data=$tmp/main/roam/kavra-deck
printf '{"npmRegistry": "%s/"}\n' "$fake" >"$data/app-settings.json"
envextra=(PATH="$tmp/bin:$PATH" KAVRA_RELEASE_NOTES_URL="$fake")
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }

: >"$tmp/fake.log"
r=$(call GetToolVersionReport '["opencode", true]')
check "opencode" "$(get "$r" '(j["supported"], j["behind"], j["notes"])')" "(False, -1, [])"
check "opencode asks nothing" "$(wc -l <"$tmp/fake.log")" 0

r=$(call GetToolVersionReport '["codex", true]')
check "codex report" "$(get "$r" '(j["supported"], j["installed"], j["current"], j["latest"], j["notesSource"])')" \
  "(True, True, '0.45.0', '0.46.0', 'fendle')"
check "codex notes" "$(get "$r" '([n["version"] for n in j["notes"]], j["behind"], j["updateAvailable"])')" \
  "(['0.46.0', '0.45.1'], 2, True)"
check "user agent" "$(sort -u <"$tmp/fake.log" | awk '{print $2}' | sort -u)" "kavra-deck"

before=$(asked /latest)
call GetToolVersionReport '["codex", false]' >/dev/null
check "second report: no registry request" "$(asked /latest)" "$before"

touch "$tmp/schema2"
r=$(call GetToolVersionReport '["codex", true]')
check "schema 2: RSS" "$(get "$r" '(j["notesSource"], [(n["version"], n["tag"], n["hook"], n.get("publishedAt")) for n in j["notes"]])')" \
  "('fendle-feed', [('0.46.0', 'v0.46.0', 'from the feed', '2025-10-07')])"

r=$(call SkipToolVersion '["codex", "0.46.0"]')
check "skip" "$(get "$r" 'd.get("error")')" None
check "state mode" "$(stat -c %a "$data/toolversions.json")" 644
check "state skipped" "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["skipped"])' "$data/toolversions.json")" \
  "{'codex': '0.46.0'}"
r=$(call GetToolVersionReport '["codex", false]')
check "skipped: no update" "$(get "$r" '(j["skipped"], j["updateAvailable"])')" "('0.46.0', False)"

# A damaged state file is kept aside when the next program reads it.
kill "${pids[-1]}" 2>/dev/null
wait "${pids[-1]}" 2>/dev/null
printf '{"skipped": {' >"$data/toolversions.json"
start_in main main2 || { echo "FAIL: web shell did not start again"; cat "$tmp/main2.err"; exit 1; }
r=$(call GetToolVersionReport '["codex", false]')
check "damaged: empty state" "$(get "$r" 'j.get("skipped")')" None
check "damaged: corrupt copy" "$(ls "$data" | grep -c '^toolversions.json.corrupt-')" 1
check "damaged: copy kept" "$(cat "$data"/toolversions.json.corrupt-*)" '{"skipped": {'

summary
