#!/usr/bin/env bash
# The tool registry through the web shell: the catalogue list and its event,
# connecting a tool to the gateway through the user's hive and undoing it,
# and the download manifest fetched from a fake hub on loopback at start-up.
set -u
bin=${1:?usage: toolreg.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

# A fake hub on a free loopback port: the manifest path answers this file.
cat >"$tmp/manifest.json" <<'JSON'
{"generated_at":"2026-04-02T00:00:00Z","tools":{"kavra-fabrin":{"type":"binary","latest_version":"1.2.0",
 "platforms":{"windows/amd64":{"url":"https://dl.example/f.exe","sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}}}}}
JSON
serve_bg hub node -e '
const fs = require("fs")
const body = fs.readFileSync(process.argv[1])
const s = require("http").createServer((req, res) => {
  if (req.url !== "/api/v2/tools/download-manifest") return res.writeHead(404).end()
  res.writeHead(200, { "content-type": "application/json" }).end(body)
})
s.listen(0, "127.0.0.1", () => console.log(`hub http://127.0.0.1:${s.address().port}`))
' "$tmp/manifest.json" || exit 1
hub=$served
export KAVRA_HUB_URL=$hub

start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
main_pid=${pids[-1]}
data=$tmp/main/roam/kavra-deck

# The start-up refresh fills the cache from the hub.
cache=$data/tool_manifest_cache.json
for _ in $(seq 200); do [[ -s "$cache" ]] && break; sleep 0.05; done
check "manifest cache from the hub" "$(jq -r '.manifest.tools["kavra-fabrin"].latest_version' "$cache" 2>/dev/null)" 1.2.0
check "manifest cache mode" "$(stat -c %a "$cache" 2>/dev/null)" 600
view=$(rpc '{"method":"GetToolManifestAdminView","args":[]}')
check "admin view holds the claw family back" \
  "$(jq -r '.result.rows[] | select(.name=="picoclaw") | .status' <<<"$view")" coming-soon
check "override with http refused" \
  "$(rpc '{"method":"SaveToolManifestEntry","args":["x",{"type":"binary","platforms":{"windows/amd64":{"url":"http://h/x","sha256":"'"$(printf 'a%.0s' {1..64})"'"}}}]}' | jq -r .error)" \
  'x: download URL for windows/amd64 must be an https:// address with a host (got "http://h/x")'
check "override without a hash refused" \
  "$(rpc '{"method":"SaveToolManifestEntry","args":["x",{"type":"binary","platforms":{"windows/amd64":{"url":"https://h/x"}}}]}' | jq -r .error)" \
  'x: download for windows/amd64 needs its SHA-256 as 64 hexadecimal digits (got "")'

# Events reach /events once the page said it is ready.
curl -s --max-time 10 -H "Authorization: Bearer tok" -d '{"event":"frontend:ready"}' "$url/emit" >/dev/null
curl -s -N --max-time 30 -H "Authorization: Bearer tok" "$url/events" >"$tmp/events.txt" &
pids+=($!)
# A forced list detects again and emits; repeated until the reader has connected.
for _ in $(seq 50); do
  list=$(rpc '{"method":"ToolRegistryList","args":[true]}')
  grep -q 'toolreg:updated' "$tmp/events.txt" && break
done
check "list has the whole catalogue" "$(jq '.result.tools | length' <<<"$list")" 72
check "list is sorted" "$(jq '[.result.tools[] | [(if .detect.installed then 0 else 1 end), (if .isNew then 0 else 1 end), -.tool.starsK, (.tool.name | ascii_downcase)]] as $k | $k == ($k | sort)' <<<"$list")" true
check "toolreg:updated on /events" "$(grep -m1 -c '^event: toolreg:updated' "$tmp/events.txt")" 1
check "event carries the counts" "$(grep -m1 -A1 '^event: toolreg:updated' "$tmp/events.txt" | grep -c '"installed"')" 1

check "install command preview" "$(rpc '{"method":"ToolRegistryInstallCommand","args":["qwen-code"]}' | jq -r .result)" \
  "npm i -g @qwen-code/qwen-code@latest"
check "core tool install refused" "$(rpc '{"method":"ToolRegistryInstall","args":["claude"]}' | jq -r .error)" \
  "core: Claude Code 由 Deck 深度支持,请到工具页安装"

# Connect qwen-code: the gateway address of the settings (none yet: 19090).
hive=$tmp/main/roam/kavra-deck-hkcu.json
applied=$(rpc '{"method":"ToolRegistryConnectApply","args":["qwen-code","gpt-5"]}')
check "apply writes three variables" "$(jq -c .result.applied <<<"$applied")" '["OPENAI_BASE_URL","OPENAI_API_KEY","OPENAI_MODEL"]'
check "apply returns rollback ids" "$(jq '[.result.rollbackIds[] | test("^[A-Za-z0-9-]{1,64}$")] | length' <<<"$applied")" 3
check "hive holds the base URL" "$(grep -c 'http://localhost:19090/v1' "$hive")" 1
check "hive holds the model" "$(grep -c '"gpt-5"' "$hive")" 1
ids=$(jq -c .result.rollbackIds <<<"$applied")
reverted=$(rpc '{"method":"ToolRegistryConnectRevert","args":["qwen-code",'"$ids"']}')
check "revert restores all three" "$(jq '.result.reverted | length' <<<"$reverted")" 3
check "hive no longer holds the base URL" "$(grep -c 'localhost:19090' "$hive")" 0
check "bad rollback id refused" "$(rpc '{"method":"ToolRegistryConnectRevert","args":["qwen-code",["a_b"]]}' | jq -r .error)" \
  '回滚记录编号 "a_b" 不合法'

kill -TERM "$main_pid"
wait_exit "$main_pid"
check "exit after SIGTERM" "$code" 0
summary
