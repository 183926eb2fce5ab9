#!/usr/bin/env bash
# The download-source switches on the real program over /rpc. With the
# official npm, Node.js and Bun sources at a closed port and a loopback
# mirror answering, the automatic change-over fills all three sources, stores
# them in app-settings.json and hands them to the running installers (the next
# runtime downloads ask the mirror); a page save keeps the change-over's
# record; the notice is acknowledged; the undo empties only the fields still
# holding the mirror and opts out, until a manual change-over opts back in.
# A second program with answering official sources: "not-needed"; with the
# mirror down too: "mirror-unreachable"; with manifest-only installs:
# "restricted".
set -u
bin=${1:?usage: mirrors.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

fake=$(dirname "$0")/mirrors/fake_source.py
serve_bg mirror python3 "$fake" "$tmp/mirror.log" "$tmp/mirror.down" || exit 1
mirror=$served
serve_bg official python3 "$fake" "$tmp/official.log" "$tmp/official.down" || exit 1
official=$served

call() {  # call <method> [json args]: the /rpc answer
  rpc "{\"method\":\"$1\",\"args\":${2:-[]}}" --max-time 60
}
get() {  # get <answer> <python expression on j, the answer's result>
  python3 -c 'import json,sys; d=json.loads(sys.argv[1]); j=d.get("result", d); print(eval(sys.argv[2]))' "$1" "$2"
}
stored() {  # stored <python expression on s>: over the main program's app-settings.json
  python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$data/app-settings.json" "$1"
}

# No Node.js or Bun of the machine's: the runtime installs download.
envextra=(PATH=/nonexistent KAVRA_NODE_DIST_URL=http://127.0.0.1:1 KAVRA_BUN_DIST_URL=http://127.0.0.1:1
  KAVRA_CN_MIRROR_URL="$mirror")
data=$tmp/main/roam/kavra-deck
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }

st=$(call GetMirrorStatus)
check "status before" "$(get "$st" '(j["active"], j["canUndo"], j["noticePending"], j["optedOut"])')" \
  "(False, False, False, False)"

: >"$tmp/mirror.log"
res=$(call AutoEnableMirrorsIfNeeded)
check "auto" "$(get "$res" '(j["success"], j["changed"], j["code"], j["applied"])')" \
  "(True, True, 'applied', ['npm', 'node', 'bun'])"
check "auto: status" \
  "$(get "$res" '(j["status"]["noticePending"], j["status"]["canUndo"], j["status"]["source"], j["status"]["reason"])')" \
  "(True, True, 'auto', 'official-unreachable:bun,node,npm')"
check "mirror probed by range" "$(sort "$tmp/mirror.log" | tr '\n' '|')" \
  "/ bytes=0-1023|/-/binary/bun/bun-v1.4.2/SHASUMS256.txt bytes=0-1023|/-/binary/node/v24.21.0/SHASUMS256.txt bytes=0-1023|"
check "stored sources" "$(stored '(s["npmRegistry"], s["nodeDistMirror"], s["bunDistMirror"])')" \
  "('$mirror', '$mirror/-/binary/node/', '$mirror/-/binary/bun/')"
check "stored record" "$(stored '(s["mirrorAuto"]["source"], s["mirrorAuto"]["setNpm"], s["mirrorAuto"]["setNode"], s["mirrorAuto"]["setBun"])')" \
  "('auto', True, True, True)"

# The running installers took the new bases: the runtime downloads ask the
# mirror (whose files fail the pinned checksums, so nothing is installed).
: >"$tmp/mirror.log"
res=$(call InstallDependency '["bun"]')
check "bun install fails on the fake" "$(get "$res" 'j["success"]')" False
check "bun from the mirror" "$(grep -c '^/-/binary/bun/bun-v1.4.2/bun-linux-' "$tmp/mirror.log")" 1
res=$(call InstallDependency '["nodejs"]')
check "node install fails on the fake" "$(get "$res" 'j["success"]')" False
check "node from the mirror" "$(grep -c '^/-/binary/node/v24.21.0/node-v24.21.0-linux-' "$tmp/mirror.log")" 1

# The page saves its settings between change-over and undo, without the
# record and with a Node.js source of the user's own.
page=$(call GetAppSettings)
page=$(get "$page" 'json.dumps({**{k: v for k, v in j.items() if k not in ("mirrorAuto", "mirrorAutoOptOut")}, "nodeDistMirror": "https://node.corp.example/"})')
check "page save" "$(rpc "{\"method\":\"SaveAppSettings\",\"args\":[$page]}")" '{"result":null}'
check "record kept, user source" "$(stored '(s["mirrorAuto"]["source"], s["mirrorAuto"]["reason"], s["nodeDistMirror"])')" \
  "('auto', 'official-unreachable:bun,node,npm', 'https://node.corp.example/')"

res=$(call AcknowledgeMirrorNotice)
check "ack" "$(get "$res" '(j["success"], j["code"], j["status"]["noticePending"], j["status"]["canUndo"])')" \
  "(True, 'acknowledged', False, True)"
check "ack stored" "$(stored 's["mirrorAuto"]["acknowledged"]')" True

res=$(call UndoCNMirrors)
check "undo" "$(get "$res" '(j["success"], j["changed"], j["code"], j["applied"])')" \
  "(True, True, 'undone', ['npm', 'bun'])"
check "undo: opted out" "$(get "$res" '(j["status"]["optedOut"], j["status"]["canUndo"])')" "(True, False)"
check "undo: stored" "$(stored '(s.get("npmRegistry", ""), s.get("nodeDistMirror"), s.get("bunDistMirror", ""), "mirrorAuto" in s, s["mirrorAutoOptOut"])')" \
  "('', 'https://node.corp.example/', '', False, True)"

res=$(call AutoEnableMirrorsIfNeeded)
check "after undo: opted out" "$(get "$res" '(j["success"], j["code"], j["changed"])')" "(True, 'opted-out', False)"

res=$(call EnableCNMirrors)
check "manual" "$(get "$res" '(j["success"], j["code"], j["applied"])')" "(True, 'applied', ['npm', 'bun'])"
check "manual: opted in, no notice" \
  "$(get "$res" '(j["status"]["optedOut"], j["status"]["noticePending"], j["status"]["source"])')" "(False, False, 'manual')"
check "manual: stored" "$(stored '(s["npmRegistry"], s.get("mirrorAutoOptOut", False), s["mirrorAuto"]["reason"])')" \
  "('$mirror', False, 'manual')"

# A second program whose official sources answer.
envextra=(PATH=/nonexistent KAVRA_NPM_REGISTRY_URL="$official" KAVRA_NODE_DIST_URL="$official"
  KAVRA_BUN_DIST_URL="$official" KAVRA_CN_MIRROR_URL="$mirror")
data=$tmp/other/roam/kavra-deck
start_gui other || { echo "FAIL: second program did not start"; cat "$tmp/other.err"; exit 1; }
res=$(call AutoEnableMirrorsIfNeeded)
check "official up" "$(get "$res" '(j["success"], j["code"], j["changed"], j["status"]["active"])')" \
  "(True, 'not-needed', False, False)"
check "official probed" "$(sort "$tmp/official.log" | tr '\n' '|')" \
  "/ bytes=0-1023|/dist/v24.21.0/SHASUMS256.txt bytes=0-1023|/oven-sh/bun/releases/download/bun-v1.4.2/SHASUMS256.txt bytes=0-1023|"
check "nothing stored" "$(test -e "$data/app-settings.json" && stored 's.get("npmRegistry", "")' || echo '')" ""

touch "$tmp/official.down" "$tmp/mirror.down"
res=$(call AutoEnableMirrorsIfNeeded)
check "both down" "$(get "$res" '(j["success"], j["code"], j["changed"])')" "(False, 'mirror-unreachable', False)"
res=$(call EnableCNMirrors)
check "manual, mirror down" "$(get "$res" '(j["success"], j["code"])')" "(False, 'mirror-unreachable')"

rm -f "$tmp/mirror.down"
check "manifest-only on" "$(rpc '{"method":"SaveAppSettings","args":[{"manifestOnlyInstalls":true}]}')" '{"result":null}'
res=$(call AutoEnableMirrorsIfNeeded)
check "auto restricted" "$(get "$res" '(j["success"], j["code"], j["changed"])')" "(True, 'restricted', False)"
res=$(call EnableCNMirrors)
check "manual restricted" "$(get "$res" '(j["success"], j["code"], j["status"]["active"])')" "(False, 'restricted', False)"
summary
