#!/usr/bin/env bash
# The system profile through the web shell: the whole profile and its cache, one section by
# name, the operating-system, hardware and peripherals sections against what this machine says
# of itself (a stand-in nvidia-smi on PATH), and the public-address lookup against a loopback
# IP-information service that can answer, refuse with 429 or be gone.
set -u
bin=${1:?usage: sysprofile.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

# The IP-information stand-in: GET /json answers as the mode POSTed to /mode says.
serve_bg ipinfo node -e '
let mode = "ok"
const s = require("http").createServer((req, res) => {
  if (req.method === "POST" && req.url === "/mode") {
    let b = ""
    req.on("data", (c) => (b += c)).on("end", () => { mode = b; res.writeHead(204).end() })
    return
  }
  if (req.url !== "/json") return res.writeHead(404).end()
  if (mode === "429") return res.writeHead(429, { "content-type": "text/plain" }).end("slow down")
  res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify({
    ip: "203.0.113.7", city: "Hangzhou", region: "Zhejiang", country: "CN",
    loc: "30.29,120.16", org: "AS4134 Chinanet", postal: "310000" }))
})
s.listen(0, "127.0.0.1", () => console.log(`ipinfo http://127.0.0.1:${s.address().port}`))
' || exit 1
ipinfo=$served
ipinfo_pid=${pids[-1]}

# nvidia-smi as the driver's tool prints it.
mkdir -p "$tmp/fakebin"
cat >"$tmp/fakebin/nvidia-smi" <<'SH'
#!/bin/sh
if [ -n "$1" ]; then echo "NVIDIA GeForce RTX 4090, 24564, 550.54.14"; exit 0; fi
echo "| NVIDIA-SMI 550.54.14     Driver Version: 550.54.14     CUDA Version: 12.4     |"
SH
chmod +x "$tmp/fakebin/nvidia-smi"

envextra=(KAVRA_IPINFO_URL="$ipinfo" USER=deck-e2e TZ=Asia/Shanghai LANG=zh_CN.UTF-8 PATH="$tmp/fakebin:$PATH")
start_gui prof || { echo "FAIL: web shell did not start"; cat "$tmp/prof.err"; exit 1; }

p=$(system_profile)
check "schema" "$(jq -r '.result.schemaVersion' <<<"$p")" 1
check "host name" "$(jq -r '.result.identity.hostname' <<<"$p")" "$(hostname)"
check "user" "$(jq -r '.result.identity.username' <<<"$p")" deck-e2e
check "personal" "$(jq -r '.result.identity.personal' <<<"$p")" true
case $(uname -m) in aarch64 | arm64) arch=arm64 ;; *) arch=amd64 ;; esac
check "platform and arch" "$(jq -c '[.result.os.platform, .result.os.arch]' <<<"$p")" "[\"linux\",\"$arch\"]"
check "probes in table order" "$(jq -c '[.result.probes[].name]' <<<"$p")" \
  '["os","hardware","gpu-nvidia-smi","peripherals","devenv","network","proxy-candidates","power","netcost","ports","envvars","products"]'
check "power and netcost clean" "$(jq -c '[.result.probes[] | select(.name == "power" or .name == "netcost") | [.error, .timedOut]]' <<<"$p")" \
  '[[null,null],[null,null]]'
check "no battery here" "$(jq -c '[.result.hardware.power.percent, .result.hardware.power.hasBattery]' <<<"$p")" '[-1,false]'
check "cost unknown" "$(jq -r '.result.network.cost.type' <<<"$p")" unknown
lists='os.uiLanguages os.wsl.distros os.powerShell.pwsh os.terminals hardware.disks hardware.gpus hardware.displays
  peripherals.microphones peripherals.speakers peripherals.cameras devEnv.tools devEnv.python.installs devEnv.node.managers
  network.envProxies network.candidates network.adapters network.dnsServers network.ports network.mirrors
  envVars.vars envVars.aiOverrides envVars.pendingRestart envVars.path products.items facts probes'
for l in $lists; do
  check "$l is a list" "$(jq -r ".result.$l | type" <<<"$p")" array
done
check "mcpServers: the four tools" "$(jq -c '.result.products.mcpServers' <<<"$p")" '{"claude":[],"codex":[],"gemini":[],"quarn":[]}'
check "no null anywhere" "$(jq '[.result | .. | select(. == null)] | length' <<<"$p")" 0
check "first call collects" "$(jq -r '.result.fromCache' <<<"$p")" false
gen=$(jq -r '.result.generatedAt' <<<"$p")

c=$(rpc '{"method":"GetSystemProfile","args":[]}')
check "second call from the cache" "$(jq -c '[.result.fromCache, .result.generatedAt]' <<<"$c")" "[true,\"$gen\"]"
r=$(rpc '{"method":"RefreshSystemProfile","args":[]}')
check "refresh collects" "$(jq -r '.result.fromCache' <<<"$r")" false
later=$(python3 -c 'import sys
from datetime import datetime
a, b = (datetime.fromisoformat(x) for x in sys.argv[1:])
print(b > a)' "$gen" "$(jq -r '.result.generatedAt' <<<"$r")")
check "refresh is later" "$later" True

check "envvars in capitals" "$(rpc '{"method":"GetSystemProfileSection","args":["ENVVARS"]}' | jq -r '.result | type')" object
check "unknown section" "$(rpc '{"method":"GetSystemProfileSection","args":["disk"]}' | jq -r .error)" 'unknown profile section "disk"'

# The operating system as this machine describes itself.
os=$(rpc '{"method":"GetSystemProfileSection","args":["os"]}')
(
  . /etc/os-release
  echo "${PRETTY_NAME:-}"
  echo "${VARIANT_ID:-${ID:-}}"
  echo "${VERSION_ID:-}"
) >"$tmp/osrel"
check "product name" "$(jq -r .result.productName <<<"$os")" "$(sed -n 1p "$tmp/osrel")"
check "edition" "$(jq -r .result.edition <<<"$os")" "$(sed -n 2p "$tmp/osrel")"
check "display version" "$(jq -r .result.displayVersion <<<"$os")" "$(sed -n 3p "$tmp/osrel")"
check "kernel build" "$(jq -r .result.build <<<"$os")" "$(uname -r)"
check "platform" "$(jq -r .result.platform <<<"$os")" linux
check "zone" "$(jq -c '[.result.timeZone, .result.timeZoneOffset]' <<<"$os")" '["China Standard Time","+08:00"]'
check "locale" "$(jq -c '[.result.locale, .result.uiLanguages[0], .result.ansiCodePage]' <<<"$os")" '["zh-CN","zh-CN",65001]'
[[ $(id -u) == 0 ]] && admin=true || admin=false
check "admin" "$(jq -r .result.isAdmin <<<"$os")" "$admin"
check "no wsl" "$(jq -r .result.wsl.installed <<<"$os")" false
check "terminals listed as not installed" \
  "$(jq -c '[.result.terminals[] | select(.id == "windows-terminal" or .id == "git-bash") | .installed]' <<<"$os")" '[false,false]'

hw=$(rpc '{"method":"GetSystemProfileSection","args":["hardware"]}')
check "cpu model" "$(jq -r .result.cpu.model <<<"$hw")" "$(grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*: *//')"
check "logical processors" "$(jq -r .result.cpu.logicalProcessors <<<"$hw")" "$(nproc)"
memkb=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo)
check "memory" "$(jq -r .result.memory.totalBytes <<<"$hw")" "$((memkb * 1024))"
check "memory GB" "$(jq -r .result.memory.totalGB <<<"$hw")" \
  "$(python3 -c 'import sys, decimal; v = decimal.Decimal(int(sys.argv[1]) * 1024) / (1 << 30); print(float(v.quantize(decimal.Decimal("0.1"), rounding=decimal.ROUND_HALF_UP)))' "$memkb")"
check "system disk" "$(jq -c '[.result.disks[] | select(.roles | index("system")) | .root]' <<<"$hw")" '["/"]'
check "nvidia-smi" "$(jq -c '.result.nvidiaSmi | [.available, .gpus, .driverVersion, .cudaVersion]' <<<"$hw")" \
  '[true,[{"name":"NVIDIA GeForce RTX 4090","memoryMB":24564}],"550.54.14","12.4"]'
check "nvidia-smi path" "$(jq -r .result.nvidiaSmi.path <<<"$hw")" "$tmp/fakebin/nvidia-smi"

pe=$(rpc '{"method":"GetSystemProfileSection","args":["peripherals"]}')
if [[ ! -e /proc/asound/pcm && ! -d /sys/class/video4linux && ! -d /sys/class/bluetooth ]]; then
  check "no peripherals here" "$(jq -c '.result | [.microphones, .speakers, .cameras, .bluetooth.adapterPresent]' <<<"$pe")" '[[],[],[],false]'
fi
check "consent unknown" "$(jq -c '.result | [.microphoneAccess.effective, .cameraAccess.effective]' <<<"$pe")" '["unknown","unknown"]'

# The public address, only when asked.
n=$(rpc '{"method":"ProbeSystemPublicNetwork","args":[]}')
check "public network" "$(jq -c .result <<<"$n")" \
  '{"ip":"203.0.113.7","country":"CN","region":"Zhejiang","city":"Hangzhou","org":"AS4134 Chinanet"}'
curl -s -o /dev/null -d 429 "$ipinfo/mode"
check "429" "$(rpc '{"method":"ProbeSystemPublicNetwork","args":[]}' | jq -c .result)" \
  '{"ip":"","country":"","error":"429 Too Many Requests"}'
kill "$ipinfo_pid"
wait "$ipinfo_pid" 2>/dev/null
gone=$(rpc '{"method":"ProbeSystemPublicNetwork","args":[]}')
check "no service: only the error" "$(jq -c '.result | [.ip, .country, (.error | length > 0), (keys | length)]' <<<"$gone")" '["","",true,3]'

summary
