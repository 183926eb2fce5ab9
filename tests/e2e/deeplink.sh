#!/usr/bin/env bash
# Links that start the program, through the web shell on a temporary home:
# a provider import sent at once (held until the page listens) and replayed
# at frontend:ready, then taken once; a team link's readable reason; an open
# link's cleaned folder or its error.
set -u
bin=${1:?usage: deeplink.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

b64() { python3 -c 'import base64,sys; print(base64.urlsafe_b64encode(sys.argv[1].encode()).decode().rstrip("="))' "$1"; }
field() { python3 -c 'import json,sys; j=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"; }

# Provider import.
link="deck://import?type=provider&data=$(b64 '{"name":"Home LAN","baseUrl":"http://192.168.1.10:8000/v1/","apiKey":"sk-home-0123456789"}')"
start_gui prov "$link" || { echo "FAIL: web shell did not start"; cat "$tmp/prov.err"; exit 1; }
curl -s -N --max-time 20 -D "$tmp/events.hdr" -H "Authorization: Bearer tok" "$url/events" >"$tmp/events.txt" &
pids+=($!)
for _ in $(seq 200); do grep -q "text/event-stream" "$tmp/events.hdr" 2>/dev/null && break; sleep 0.05; done
curl -s --max-time 5 -H "Authorization: Bearer tok" -d '{"event":"frontend:ready"}' "$url/emit" >/dev/null
for _ in $(seq 100); do
  [[ $(grep -c '^event: deeplink:import$' "$tmp/events.txt" 2>/dev/null) -ge 2 ]] && break
  sleep 0.05
done
check "import sent at once and replayed" "$(grep -c '^event: deeplink:import$' "$tmp/events.txt")" 2
taken=$(rpc '{"method":"TakePendingDeeplinkImport","args":[]}')
check "pending import type" "$(field "$taken" 'j["result"]["type"]')" provider
check "pending import raw" "$(field "$taken" 'j["result"]["raw"]')" "$link"
check "normalised record" "$(field "$taken" 'json.loads(j["result"]["data"])["baseUrl"]')" "http://192.168.1.10:8000/v1"
check "masked key" "$(field "$taken" 'json.loads(j["result"]["data"])["keyMasked"]')" "sk-h…6789"
check "taken once" "$(rpc '{"method":"TakePendingDeeplinkImport","args":[]}')" '{"result":{}}'
check "nothing saved" "$(rpc '{"method":"ListCustomProviders","args":[]}')" '{"result":[]}'

# Team link without a team name, and one whose data is not base64.
start_gui team "deck://import?type=team&data=$(b64 '{"baseUrl":"http://192.168.1.20:19290","key":"mk-1"}')" || exit 1
err=$(rpc '{"method":"TakePendingDeeplinkImportError","args":[]}')
check "team reason" "$(field "$err" 'j["result"]')" \
  "{'reason': '队伍链接无效:缺少队伍名。请向队长重新要一个加入链接,或打开加入页手动复制地址和 key', 'type': 'team'}"
start_gui team2 "deck://import?type=team&data=!!" || exit 1
err=$(rpc '{"method":"TakePendingDeeplinkImportError","args":[]}')
check "damaged team reason" "$(field "$err" 'j["result"]["reason"]')" \
  "队伍链接无效:链接内容不完整或已损坏。请向队长重新要一个加入链接,或打开加入页手动复制地址和 key"

# Open links: the cleaned folder once, or the error text.
mkdir -p "$tmp/work place/sub"
start_gui open "deck://open?action=assist&cwd=$tmp//work place/sub/." || exit 1
got=$(rpc '{"method":"TakePendingDeeplinkOpen","args":[]}')
check "open folder" "$(field "$got" 'j["result"]["cwd"]')" "$tmp/work place/sub"
check "open action" "$(field "$got" 'j["result"]["action"]')" assist
check "open taken once" "$(rpc '{"method":"TakePendingDeeplinkOpen","args":[]}')" '{"result":{}}'
start_gui open2 "deck://open?action=assist&cwd=$tmp/work place/../x" || exit 1
got=$(rpc '{"method":"TakePendingDeeplinkOpen","args":[]}')
check "open error" "$(field "$got" 'j["result"]["error"]')" "deeplink: cwd 不能含 .. 段"

summary
