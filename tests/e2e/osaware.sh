#!/usr/bin/env bash
# Who listens on the local ports, the OS-aware snapshot and the keep-awake switch, through the
# web shell. It runs in a network namespace of its own, so the watched proxy port 7890 is free
# for the test's listener whatever this machine runs.
set -u
bin=${1:?usage: osaware.sh <kavra-deck binary>}
if [[ "${KAVRA_OSAWARE_NETNS:-}" != 1 ]]; then
  export KAVRA_OSAWARE_NETNS=1
  if unshare --net true 2>/dev/null; then
    exec unshare --net -- "$0" "$@"
  fi
  exec unshare --user --map-root-user --net -- "$0" "$@"
fi
ip link set lo up
source "$(dirname "$0")/lib.sh"

# The test's proxy stand-in: a plain listener on the watched port.
python3 -c 'import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 7890))
s.listen()
print("ready", flush=True)
time.sleep(600)' >"$tmp/listener.out" &
lpid=$!
pids+=("$lpid")
for _ in $(seq 200); do grep -q ready "$tmp/listener.out" 2>/dev/null && break; sleep 0.05; done

port=$(free_port)
data=$tmp/aw/roam/kavra-deck
mkdir -p "$data/configs"
printf '{"port":%d,"upstreamUrl":"","userToken":"","autoStart":true}' "$port" >"$data/gateway.json"
printf '{"apiEndpoint":"http://127.0.0.1:1","apiKey":"sk-e2e-upstream"}' >"$data/configs/proxy.json"
start_gui aw || { echo "FAIL: program did not start"; cat "$tmp/aw.err"; exit 1; }
deck=${pids[-1]}

# Right after start nothing is collected yet: neutral readings and the live counts.
snap=$(rpc '{"method":"OSAwareSnapshot","args":[]}')
check "snapshot before a profile" \
  "$(jq -c '.result | [.ready, .ports, .power.percent, .networkCost.type, .keepAwake.enabled, .routines, .liveAssist]' <<<"$snap")" \
  '[false,[],-1,"unknown",true,{"enabled":0,"heavy":0,"running":0},0]'
check "keep-awake reasons listed" "$(jq -c '.result.keepAwake.reasons' <<<"$snap")" '[]'

for _ in $(seq 200); do
  [[ $(status "http://127.0.0.1:$port/health") == 200 ]] && break
  sleep 0.05
done
p=$(system_profile)
check "ports probe clean" "$(jq -c '[.result.probes[] | select(.name == "ports") | .error]' <<<"$p")" '[null]'
check "ports scanned" "$(jq -c '.result.network.portsScanned' <<<"$p")" true
check "gateway port" "$(jq -c '.result.network.gatewayPort' <<<"$p")" "$port"
check "ports" "$(jq -c '.result.network.ports' <<<"$p")" \
  "[{\"port\":7890,\"pid\":$lpid,\"process\":\"python3\",\"role\":\"proxy\",\"self\":false},{\"port\":$port,\"pid\":$deck,\"process\":\"kavra-deck\",\"role\":\"gateway\",\"self\":true}]"

snap=$(rpc '{"method":"OSAwareSnapshot","args":[]}')
check "snapshot from the profile" "$(jq -c '.result | [.ready, .collectedAt, .gatewayPort, .portsScanned, (.ports | length)]' <<<"$snap")" \
  "$(jq -c --argjson port "$port" '.result | [true, .generatedAt, $port, true, 2]' <<<"$p")"

owner=$(rpc '{"method":"PortOwner","args":[7890]}')
check "owner of 7890" "$(jq -c .result <<<"$owner")" \
  "{\"port\":7890,\"busy\":true,\"owner\":{\"port\":7890,\"pid\":$lpid,\"process\":\"python3\",\"role\":\"proxy\",\"self\":false}}"
owner=$(rpc "{\"method\":\"PortOwner\",\"args\":[$port]}")
check "owner of the gateway port" "$(jq -c '.result | [.busy, .owner.role, .owner.self, .owner.pid]' <<<"$owner")" "[true,\"gateway\",true,$deck]"
check "port 0" "$(rpc '{"method":"PortOwner","args":[0]}' | jq -r .error)" '端口号无效:0'
check "port 70000" "$(rpc '{"method":"PortOwner","args":[70000]}' | jq -r .error)" '端口号无效:70000'
free=$(free_port)
check "a free port" "$(rpc "{\"method\":\"PortOwner\",\"args\":[$free]}" | jq -c .result)" "{\"port\":$free,\"busy\":false}"

# Turning keep-awake off is kept in osaware.json and survives a restart.
check "turn off" "$(rpc '{"method":"KeepAwakeSetEnabled","args":[false]}' | jq -c 'has("error")')" false
check "osaware.json" "$(cat "$data/osaware.json")" $'{\n  "keepAwake": false\n}'
check "status off" "$(rpc '{"method":"KeepAwakeStatus","args":[]}' | jq -c '.result | [.enabled, .reasons]')" '[false,[]]'
kill -TERM "$deck"
wait_exit "$deck"
start_gui aw || { echo "FAIL: program did not start again"; cat "$tmp/aw.err"; exit 1; }
check "off after a restart" "$(rpc '{"method":"KeepAwakeStatus","args":[]}' | jq -c .result.enabled)" false

# The settings file's place taken by a folder: the save fails and nothing changes.
rm -f "$data/osaware.json"
mkdir "$data/osaware.json"
err=$(rpc '{"method":"KeepAwakeSetEnabled","args":[true]}' | jq -r .error)
check "failed save" "${err%%:*}:" '保存防睡眠设置失败:'
check "still off" "$(rpc '{"method":"KeepAwakeStatus","args":[]}' | jq -c .result.enabled)" false

summary
