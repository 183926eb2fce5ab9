#!/usr/bin/env bash
# The fact tags of a collected profile and the machine class through the web shell. It runs in
# a network namespace of its own, so the watched proxy port 7890 is free for the test's
# listener whatever this machine runs.
set -u
bin=${1:?usage: machineclass.sh <kavra-deck binary>}
if [[ "${KAVRA_MCLASS_NETNS:-}" != 1 ]]; then
  export KAVRA_MCLASS_NETNS=1
  if unshare --net true 2>/dev/null; then
    exec unshare --net -- "$0" "$@"
  fi
  exec unshare --user --map-root-user --net -- "$0" "$@"
fi
ip link set lo up
source "$(dirname "$0")/lib.sh"

# The test's proxy stand-in: a plain listener on the watched port.
python3 -c 'import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 7890))
s.listen()
print("ready", flush=True)
time.sleep(600)' >"$tmp/listener.out" &
pids+=("$!")
for _ in $(seq 200); do grep -q ready "$tmp/listener.out" 2>/dev/null && break; sleep 0.05; done

port=$(free_port)
data=$tmp/mc/roam/kavra-deck
mkdir -p "$data/configs"
printf '{"port":%d,"upstreamUrl":"","userToken":"","autoStart":true}' "$port" >"$data/gateway.json"
printf '{"apiEndpoint":"http://127.0.0.1:1","apiKey":"sk-e2e-upstream"}' >"$data/configs/proxy.json"
envextra=(TZ=Asia/Shanghai OPENAI_API_KEY=sk-e2e-0123456789abcdefABCDEF NPM_CONFIG_REGISTRY=https://registry.npmmirror.com)
start_gui mc || { echo "FAIL: program did not start"; cat "$tmp/mc.err"; exit 1; }
for _ in $(seq 400); do
  [[ $(status "http://127.0.0.1:$port/health") == 200 ]] && break
  sleep 0.05
done

p=$(system_profile)
facts=$(jq -c '.result.facts' <<<"$p")
check "facts sorted without repeats" "$(jq -c '. == (unique)' <<<"$facts")" true
has() { jq -r --arg t "$1" 'index($t) != null' <<<"$facts"; }
memkb=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo)
gib=$(python3 -c "import math; print(int(math.floor($memkb * 1024 / 2**30 + 0.5)))")
arch=$(jq -r '.result.os.arch' <<<"$p")
for t in os:linux "arch:$arch" "ram:${gib}gb" "cpu-threads:$(nproc)" tz:+08:00 region-hint:cn env-override:codex \
  mirror:npm cn-mirror:npm port:7890:busy net:proxy-7890 gateway-port:self gpu:none mic:none; do
  check "fact $t" "$(has "$t")" true
done
check "facts section" "$(rpc '{"method":"GetSystemProfileSection","args":["facts"]}' | jq -c '.result == '"$facts")" true

# The class the rules give for this machine (no display adapter here, no WSL).
want=$(jq -r '.result.hardware | (.memory.totalGB) as $m | (.displays | length) as $d |
  if $m > 0 and $m < 8 then "thin_client" elif $d == 0 and $m >= 16 then "lab_server" else "dev_laptop" end' <<<"$p")
rec=$(rpc '{"method":"RecommendMachineClass","args":[""]}')
check "recommendation" "$(jq -r '.result.class' <<<"$rec")" "$want"
check "recommendation reason" "$(jq -r '.result.policy.reason | length > 0' <<<"$rec")" true
check "nothing saved yet" "$(rpc '{"method":"GetSavedMachineClass","args":[]}' | jq -c '[.result, .error]')" '[null,null]'

applied=$(rpc '{"method":"ApplyMachineClass","args":["gpu_workstation"]}')
check "applied override" "$(jq -c '.result | [.class, .policy.defaultQuarnModel, .policy.reason]' <<<"$applied")" \
  '["gpu_workstation","local","user override"]'
check "machine-class.json" "$(jq -c . "$data/machine-class.json")" "$(jq -c .result <<<"$applied")"
check "routing-hook flag" "$(jq -c . "$data/routing-hook-pref.json")" '{"enabled":true}'
check "routing hook view" "$(rpc '{"method":"RoutingHookConfigView","args":[]}' | jq -c .result.routing_hook_enabled)" true
check "saved record" "$(rpc '{"method":"GetSavedMachineClass","args":[]}' | jq -c .result)" "$(jq -c .result <<<"$applied")"

summary
