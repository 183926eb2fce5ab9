#!/usr/bin/env bash
# The tray of the running program through its record file (no desktop shows
# an icon here): the colour and tooltip follow the gateway within one
# refresh, the menu speaks the settings' language with one relay entry per
# channel and the download centre's block, and the log says why no icon is shown.
set -u
bin=${1:?usage: tray.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

# field <file> <python expression over d>
field() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$1" "$2" 2>/dev/null; }
wait_field() {  # wait_field <file> <expression> <want>: up to 60 s
  local end=$((SECONDS + 60))
  while ((SECONDS < end)); do
    [[ "$(field "$1" "$2")" == "$3" ]] && return 0
    sleep 0.05
  done
  return 1
}

port=$(free_port)
for lang in zh en; do
  data=$tmp/$lang/roam/kavra-deck
  mkdir -p "$data/configs"
  printf '{"language":"%s"}' "$lang" >"$data/app-settings.json"
  # An endpoint the gateway can start with; nothing is ever sent to it.
  printf '{"apiEndpoint":"http://127.0.0.1:1","apiKey":"sk-e2e-upstream"}' >"$data/configs/proxy.json"
  printf '{"port":%d,"upstreamUrl":"","userToken":"","autoStart":false}' "$port" >"$data/gateway.json"
done

# First start: the channels are added; the menu is built at start, so the
# second start shows them.
rec=$tmp/zh.tray.json
envextra=(KAVRA_TRAY_RECORD="$rec")
start_gui zh || { echo "FAIL: web shell did not start"; cat "$tmp/zh.err"; exit 1; }
# No channel yet: the router has nothing to pick.
wait_field "$rec" 'd["tooltip"]' "[○] Kavra Deck | Gateway stopped | Relay: no healthy endpoint" ||
  echo "FAIL: no stopped tooltip: $(field "$rec" 'd["tooltip"]')"
for ch in alpha beta; do
  rpc "{\"method\":\"SaveRelayEndpoint\",\"args\":[{\"id\":\"ch-$ch\",\"name\":\"$ch\",\"kind\":\"custom\",\"url\":\"http://127.0.0.1:1/v1\",\"apiKey\":\"sk-tray-$ch\"}]}" >/dev/null
done
kill -TERM "${pids[-1]}"
wait_exit "${pids[-1]}"
rm -f "$rec"
start_gui zh || { echo "FAIL: second start"; cat "$tmp/zh.err"; exit 1; }

wait_field "$rec" 'len(d["items"])' 17 || echo "FAIL: no menu: $(cat "$rec" 2>/dev/null)"
check "stopped with a pick" "$(field "$rec" 'd["tooltip"]')" "[○] Kavra Deck | Gateway stopped | Relay: alpha"
check "grey icon" "$(field "$rec" 'd["icon"]')" "[149, 165, 166]"
check "unsupported" "$(field "$rec" 'd["supported"]')" "False"
check "titles zh" "$(field "$rec" '"|".join(i.get("title","-") for i in d["items"])')" \
  "显示主窗口|隐藏到托盘|-|快速切换线路…|启动/停止网关|切换中转 →|打开最近的会话|-|没有进行中的下载|打开下载中心|新建下载…|全部暂停下载|全部继续下载|-|打开配置文件夹|-|退出"
relay='[i for i in d["items"] if i.get("title")=="切换中转 →"][0]'
check "relay entries" "$(field "$rec" "\"|\".join(c[\"title\"] for c in $relay[\"children\"] if c[\"title\"] in (\"alpha\",\"beta\"))")" "alpha|beta"
logged=""
for _ in $(seq 200); do  # deck.log is written by the logger's own thread
  grep -q 'tray: unsupported: no display' "$tmp/zh/roam/kavra-deck/logs/deck.log" 2>/dev/null && logged=logged && break
  sleep 0.05
done
check "why no icon" "$logged" logged

started=$(rpc '{"method":"StartGateway","args":[]}')
check "gateway started" "$started" '{"result":null}'
wait_field "$rec" 'd["tooltip"].startswith("[?] Kavra Deck | Gateway :'"$port"'")' True ||
  echo "FAIL: the tooltip did not follow the gateway: $(field "$rec" 'd["tooltip"]')"
check "running tooltip" "$(field "$rec" 'd["tooltip"].split(" | Relay: ")[0]')" "[?] Kavra Deck | Gateway :$port"
check "relay part" "$(field "$rec" '" | Relay: " in d["tooltip"]')" "True"
check "grey while the quota is unknown" "$(field "$rec" 'd["icon"]')" "[149, 165, 166]"
rpc '{"method":"StopGateway","args":[]}' >/dev/null
kill -TERM "${pids[-1]}"
wait_exit "${pids[-1]}"
check "clean exit" "$code" 0

rec=$tmp/en.tray.json
envextra=(KAVRA_TRAY_RECORD="$rec")
start_gui en || { echo "FAIL: english start"; cat "$tmp/en.err"; exit 1; }
wait_field "$rec" 'len(d["items"])' 17 || echo "FAIL: no english menu"
check "titles en" "$(field "$rec" '"|".join(i.get("title","-") for i in d["items"])')" \
  "Show Window|Hide to Tray|-|Switch Provider...|Toggle Gateway|Switch Relay →|Open Last Conversation|-|No active downloads|Open Download Center|New Download...|Pause All Downloads|Resume All Downloads|-|Open Config Folder|-|Quit"

summary
