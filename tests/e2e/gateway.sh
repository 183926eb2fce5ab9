#!/usr/bin/env bash
# The gateway of the real program started by autoStart on a free loopback
# port: the token-less routes and their Host check, the route patterns, the
# settings file, and StartGateway over /rpc while running and while another
# process holds the port.
set -u
bin=${1:?usage: gateway.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

port=$(free_port)
data=$tmp/gw/roam/kavra-deck
mkdir -p "$data/configs"
printf '{"port":%d,"upstreamUrl":"","userToken":"","autoStart":true}' "$port" >"$data/gateway.json"
# The upstream address and key are copied from the endpoint settings at launch.
printf '{"apiEndpoint":"http://127.0.0.1:1","apiKey":"sk-e2e-upstream"}' >"$data/configs/proxy.json"

start_gui gw || { echo "FAIL: program did not start"; cat "$tmp/gw.err"; exit 1; }
gw="http://127.0.0.1:$port"
for _ in $(seq 200); do
  [[ $(status "$gw/health") == 200 ]] && break
  sleep 0.05
done

body=$(curl -s "$gw/health")
[[ "$body" =~ ^\{\"running\":true,\"status\":\"ok\",\"uptime\":[0-9]+\}$ ]] && ok=yes || ok="$body"
check "health body" "$ok" yes
check "health ends in a newline" "$(curl -s "$gw/health" | tail -c 1 | od -An -c | tr -d ' ')" '\n'

headers=$(curl -s -D - -o "$tmp/status.json" "$gw/deck/v1/status")
check "status x-source-code" "$(grep -ci '^X-Source-Code: https://' <<<"$headers")" 1
check "status link" "$(grep -c 'rel="license"; title="AGPL-3.0 Corresponding Source"' <<<"$headers")" 1
check "status body" "$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(sorted(d), d["running"], d["port"])' "$tmp/status.json")" \
  "['connectedApps', 'port', 'running', 'totalRequests'] True $port"
check "balance without billing" "$(status "$gw/deck/v1/balance")" 503
check "balance body" "$(curl -s "$gw/deck/v1/balance")" '{"error":"login required or billing unavailable"}'

# A page that reached the listener through a rebound DNS name sends its own host.
check "foreign host health" "$(status -H 'Host: rebind.example' "$gw/health")" 403
check "foreign host balance" "$(status -H "Host: rebind.example:$port" "$gw/deck/v1/balance")" 403
check "localhost host" "$(status -H "Host: localhost:$port" "$gw/health")" 200

check "v1beta redirect" "$(status "$gw/v1beta")" 301
check "unknown path" "$(status "$gw/zzz")" 404
check "model route needs a token" "$(status "$gw/v1/chat/completions")" 401
check "deck models needs a token" "$(status "$gw/deck/v1/models")" 401

check "gateway.json mode" "$(stat -c %a "$data/gateway.json")" 600
check "gateway.json sealed token" "$(grep -c '"userToken": "sbx1:' "$data/gateway.json")" 1
check "gateway.json no clear token" "$(grep -c 'sk-e2e-upstream' "$data/gateway.json")" 0

check "start while running" "$(rpc '{"method":"StartGateway","args":[]}')" \
  "{\"error\":\"gateway is already running on port $port\"}"
check "stop" "$(rpc '{"method":"StopGateway","args":[]}')" '{"result":null}'
check "url after stop" "$(rpc '{"method":"GetGatewayURL","args":[]}')" '{"result":""}'

# Another process takes the port.
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1)
print("held", flush=True); time.sleep(30)' "$port" >"$tmp/holder.out" &
pids+=($!)
for _ in $(seq 100); do grep -q held "$tmp/holder.out" 2>/dev/null && break; sleep 0.05; done
answer=$(rpc '{"method":"StartGateway","args":[]}')
want="port $port is in use by another process — try a different port in Settings, or close the conflicting program: "
[[ "$answer" == "{\"error\":\"$want"* ]] && ok=yes || ok="$answer"
check "start on a taken port" "$ok" yes
check "not running after refusal" "$(rpc '{"method":"GetGatewayStatus","args":[]}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["result"]["running"])')" False

summary
