#!/usr/bin/env bash
# The environment-variable and network sections of the system profile through the web shell:
# secrets masked before they leave the program (an API key, proxies with a password, with and
# without a scheme), categories, AI overrides and the order of the variables, the search path
# with a repeated and a missing folder, the package mirrors from variables and a cargo
# configuration in the temporary home, and the proxy candidates from the proxy detection.
set -u
bin=${1:?usage: sysprofile_envnet.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

root=$tmp/net
mkdir -p "$root/.cargo" "$tmp/bin"
cat >"$root/.cargo/config.toml" <<'TOML'
[source.crates-io]
replace-with = "ustc"

[source.ustc]
registry = "sparse+https://mirrors.ustc.edu.cn/crates.io-index/"
TOML
key=$(python3 -c 'import random, string
r = random.SystemRandom()
a = string.ascii_letters + string.digits
while True:
    k = "".join(r.choice(a) for _ in range(40))
    if any(c.islower() for c in k) and any(c.isupper() for c in k) and any(c.isdigit() for c in k):
        print(k)
        break')
envextra=(OPENAI_API_KEY="$key" GITHUB_TOKEN=ghp_0123456789abcdefghijABCDEFGHIJ012345 GOPATH="$root/go"
  GOOGLE_APPLICATION_CREDENTIALS="$root/gcp.json"
  HTTPS_PROXY=http://u:pw@127.0.0.1:7890 HTTP_PROXY=u:pw@127.0.0.1:7891
  NPM_CONFIG_REGISTRY=https://registry.npmmirror.com GOPROXY=https://proxy.golang.org,direct
  PATH="$tmp/bin:$PATH:$tmp/bin/:$tmp/missing")
start_gui net || { echo "FAIL: web shell did not start"; cat "$tmp/net.err"; exit 1; }

p=$(system_profile)
check "probes in table order" "$(jq -c '[.result.probes[].name]' <<<"$p")" \
  '["os","hardware","gpu-nvidia-smi","peripherals","devenv","network","proxy-candidates","power","netcost","ports","envvars","products"]'
check "the three probes clean" \
  "$(jq -c '[.result.probes[] | select(.name == "network" or .name == "proxy-candidates" or .name == "envvars") | [.error, .timedOut]]' <<<"$p")" \
  '[[null,null],[null,null],[null,null]]'

ev=$(jq -c '.result.envVars' <<<"$p")
var() { jq -c --arg n "$1" '.vars[] | select(.name == $n)' <<<"$ev"; }
check "api key" "$(var OPENAI_API_KEY | jq -c '[.category, .isSecret, .masked, has("value"), .length, .affects]')" \
  "[\"ai\",true,\"${key:0:3}…(40)\",false,40,[\"codex\",\"aider\",\"opencode\"]]"
check "api key among the overrides" \
  "$(jq -c '.aiOverrides[] | select(.name == "OPENAI_API_KEY") | [.isSecret, .masked, .affects]' <<<"$ev")" \
  "[true,\"${key:0:3}…(40)\",[\"codex\",\"aider\",\"opencode\"]]"
check "github token" "$(var GITHUB_TOKEN | jq -c '[.category, .isSecret, has("value")]')" '["ci",true,false]'
check "gopath" "$(var GOPATH | jq -c '[.category, .isSecret, .value]')" "[\"path\",false,\"$root/go\"]"
check "google credentials" "$(var GOOGLE_APPLICATION_CREDENTIALS | jq -c '[.category, .isSecret]')" '["other",true]'
check "https proxy in vars" "$(var HTTPS_PROXY | jq -r .value)" 'http://u:***@127.0.0.1:7890'
check "http proxy without scheme" "$(var HTTP_PROXY | jq -r .value)" 'u:***@127.0.0.1:7891'
check "sorted by capitalised name" "$(jq -c '[.vars[].name | ascii_upcase] | . == sort' <<<"$ev")" true
check "total" "$(jq -c '.total == (.vars | length)' <<<"$ev")" true
check "no password anywhere" "$(grep -c 'pw@' <<<"$p")" 0
check "no key anywhere" "$(grep -c "$key" <<<"$p")" 0
check "path: the repeated folder" "$(jq -c --arg d "$tmp/bin/" '[.path[] | select(.dir == $d) | [.exists, .duplicate]]' <<<"$ev")" '[[true,true]]'
check "path: the first is no repeat" "$(jq -c --arg d "$tmp/bin" '[.path[] | select(.dir == $d) | .duplicate]' <<<"$ev")" '[null]'
check "path: the missing folder" "$(jq -c --arg d "$tmp/missing" '[.path[] | select(.dir == $d) | .exists]' <<<"$ev")" '[false]'

net=$(jq -c '.result.network' <<<"$p")
check "env proxies" "$(jq -c '.envProxies' <<<"$net")" \
  '[{"name":"HTTP_PROXY","value":"u:***@127.0.0.1:7891"},{"name":"HTTPS_PROXY","value":"http://u:***@127.0.0.1:7890"}]'
check "mirrors" "$(jq -c '[.mirrors[] | [.ecosystem, .url, .isCnMirror]]' <<<"$net")" \
  '[["cargo","https://mirrors.ustc.edu.cn/crates.io-index/",true],["go","https://proxy.golang.org",false],["npm","https://registry.npmmirror.com",true]]'
check "mirror sources" "$(jq -c '[.mirrors[].source]' <<<"$net")" \
  "[\"$root/.cargo/config.toml\",\"GOPROXY\",\"NPM_CONFIG_REGISTRY\"]"
check "candidate from the proxy detection" \
  "$(jq -c '[.candidates[] | select(.source == "env" and .port == 7890) | .url]' <<<"$net")" '["http://127.0.0.1:7890"]'
check "no loopback adapter" "$(jq -c '[.adapters[] | select(.kind == "loopback")] | length' <<<"$net")" 0
if [[ -r /proc/sys/net/ipv6/conf/all/disable_ipv6 ]]; then
  [[ $(cat /proc/sys/net/ipv6/conf/all/disable_ipv6) == 1 ]] && v6=false || v6=true
else
  v6=false
fi
check "ipv6" "$(jq -r .ipv6Enabled <<<"$net")" "$v6"
check "system proxy off without a desktop setting" "$(jq -c .systemProxy <<<"$net")" '{"enabled":false,"autoDetect":false}'
check "network section by name" "$(rpc '{"method":"GetSystemProfileSection","args":["network"]}' | jq -c '.result.mirrors | length')" 3

# GNOME's proxy setting, as the desktop keeps it in a key file: manual mode is an enabled
# system proxy with its servers and the hosts that go direct.
mkdir -p "$tmp/desk/config/glib-2.0/settings"
cat >"$tmp/desk/config/glib-2.0/settings/keyfile" <<'INI'
[system/proxy]
mode='manual'
ignore-hosts=['localhost', '.corp.lan']

[system/proxy/http]
host='127.0.0.1'
port=7890

[system/proxy/https]
host='127.0.0.1'
port=7890
INI
envextra=(GSETTINGS_BACKEND=keyfile)
start_gui desk || { echo "FAIL: web shell did not start"; cat "$tmp/desk.err"; exit 1; }
if [[ -e /usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml ]]; then
  d=$(rpc '{"method":"GetSystemProfileSection","args":["network"]}')
  check "desktop proxy" "$(jq -c .result.systemProxy <<<"$d")" \
    '{"enabled":true,"server":"http=127.0.0.1:7890;https=127.0.0.1:7890","bypass":"localhost;.corp.lan","autoDetect":false}'
  check "desktop proxy as a candidate" "$(jq -c '[.result.candidates[] | select(.source == "system") | .url]' <<<"$d")" \
    '["http://127.0.0.1:7890"]'
fi

summary
