#!/usr/bin/env bash
# Planted secrets: every secret-bearing field of every save method of the web
# shell gets a value of its own; afterwards no file under the program's folders
# holds any of them in clear (the key from the plaintext proxy.json of an older
# version included), the values still read back after a restart, and the data
# folder is 0700 with every file in it 0600 or narrower.
set -u
bin=${1:?usage: secrets.sh <kavra-deck binary>}
here=$(dirname "$0")
source "$here/lib.sh"

start_gateway secrets
root=$tmp/secrets
ok() { jq_ '"ok" if "error" not in d else d["error"]'; }
secret() { echo "planted-$1-c0ffee"; }

rpc "{\"method\":\"SaveProxySettings\",\"args\":[{\"apiEndpoint\":\"$up/v1\",\"apiKey\":\"$(secret proxy-key)\",
  \"userToken\":\"$(secret proxy-user-token)\",
  \"upstreamProxy\":{\"enabled\":false,\"url\":\"http://u:$(secret upstream-proxy)@127.0.0.1:1\"}}]}" >"$tmp/r1"
check "SaveProxySettings" "$(ok <"$tmp/r1")" ok
rpc "{\"method\":\"SaveCustomProvider\",\"args\":[{\"id\":\"\",\"name\":\"planted\",\"baseUrl\":\"https://planted.example.com/v1\",
  \"apiKey\":\"$(secret custom-key)\",\"defaultModels\":null,\"headers\":{\"X-Planted\":\"$(secret custom-header)\"}}]}" >"$tmp/r2"
check "SaveCustomProvider" "$(ok <"$tmp/r2")" ok
rpc "{\"method\":\"SaveRelayEndpoint\",\"args\":[{\"id\":\"\",\"name\":\"planted\",\"kind\":\"custom\",\"url\":\"https://relay.example.com/v1\",
  \"apiKey\":\"$(secret relay-key)\",\"extraKeys\":[\"$(secret relay-extra-key)\"],
  \"extraBody\":{\"metadata\":{\"token\":\"$(secret relay-extra-body)\"}},\"latencyMs\":0,\"healthy\":false}]}" >"$tmp/r3"
check "SaveRelayEndpoint" "$(ok <"$tmp/r3")" ok
settings=$(rpc '{"method":"GetAppSettings","args":[]}' | python3 -c '
import json, sys
s = json.load(sys.stdin)["result"]
s.setdefault("observability", {})["headers"] = {"Authorization": "Bearer '"$(secret otlp-header)"'"}
s.setdefault("reseller", {})["adminToken"] = "'"$(secret reseller-admin)"'"
print(json.dumps({"method": "SaveAppSettings", "args": [s]}))')
check "SaveAppSettings" "$(rpc "$settings" | ok)" ok
config=$(rpc '{"method":"GetGatewayConfig","args":[]}' | python3 -c '
import json, sys
c = json.load(sys.stdin)["result"]
c["userToken"] = "'"$(secret gateway-user-token)"'"
c["fallbacks"] = [{"name": "fb", "url": "https://fb.example.com/v1", "token": "'"$(secret gateway-fallback)"'",
                   "priority": 1, "protocol": "openai"}]
print(json.dumps({"method": "SaveGatewayConfig", "args": [c]}))')
check "SaveGatewayConfig" "$(rpc "$config" | ok)" ok
check "KeyringSet" "$(rpc "{\"method\":\"KeyringSet\",\"args\":[\"planted\",\"$(secret keyring)\"]}" | ok)" ok

planted=(sk-e2e-upstream "$token")
for f in proxy-key proxy-user-token upstream-proxy custom-key custom-header relay-key relay-extra-key relay-extra-body \
  otlp-header reseller-admin gateway-user-token gateway-fallback keyring; do
  planted+=("$(secret "$f")")
done
scan() {  # every planted value found in clear under the program's folders
  for s in "${planted[@]}"; do
    grep -rlaF -- "$s" "$root" 2>/dev/null | sed "s|^$root/||;s|$| holds $s|"
  done
}
check "no secret in clear" "$(scan)" ""

# Sealed is not lost: the values read back after a restart.
kill -TERM "${pids[-1]}"
wait_exit "${pids[-1]}"
start_in secrets secrets2 || { echo "FAIL: program did not restart"; cat "$tmp/secrets2.err"; exit 1; }
check "proxy key read back" "$(rpc '{"method":"GetProxySettings","args":[]}' | jq_ 'd["result"]["apiKey"]')" "$(secret proxy-key)"
check "custom header read back" \
  "$(rpc '{"method":"ListCustomProviders","args":[]}' | jq_ 'd["result"][0]["headers"]["X-Planted"]')" "$(secret custom-header)"
check "keyring read back" "$(rpc '{"method":"KeyringGet","args":["planted"]}' | jq_ 'd["result"]')" "$(secret keyring)"
check "no secret in clear after the restart" "$(scan)" ""

check "data folder mode" "$(stat -c %a "$data")" 700
check "folders in it 0700" "$(find "$data" -type d -perm /077 | sed "s|^$data|.|")" ""
# upgrade-state.json (versions and migration results, nothing secret) is 0644 by design.
check "files in it 0600" "$(find "$data" -type f -perm /077 ! -name upgrade-state.json | sed "s|^$data|.|")" ""
check "a database exists" "$(ls "$data" | grep -c '^deck.db$')" 1

summary
