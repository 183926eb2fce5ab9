#!/usr/bin/env bash
# Sign-in through the web shell against a loopback identity platform, account
# platform and hub (auth/fake_idp.py, whose token endpoint checks the PKCE
# verifier): a forged state, a cancel, a sign-in on the fallback port, the
# sealed session across a restart, provisioning with one retry after a 502,
# a refresh while the issuer is down, and the sign-out.
set -u
bin=${1:?usage: auth.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

field() { python3 -c 'import json,sys; j=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"; }
# wait_for <file> <pattern> <count>: until the file has count lines matching.
wait_for() {
  for _ in $(seq 400); do
    [[ $(grep -c -- "$2" "$1" 2>/dev/null) -ge $3 ]] && return 0
    sleep 0.05
  done
  return 1
}
# The URL of the n-th auth:login-url event.
login_url() {
  grep -A1 '^event: auth:login-url$' "$tmp/events.txt" | grep '^data:' | sed -n "${1}p" |
    python3 -c 'import json,sys; print(json.loads(sys.stdin.read()[5:])["url"])'
}
query() { python3 -c 'import sys,urllib.parse as u; print(dict(u.parse_qsl(u.urlsplit(sys.argv[1]).query))[sys.argv[2]])' "$1" "$2"; }
# login_bg <n>: Login in the background, its answer in $tmp/login<n>.json.
login_bg() {
  rpc '{"method":"Login","args":[]}' --max-time 60 >"$tmp/login$1.json" &
  loginpid=$!
}
events() {
  curl -s -N --max-time 120 -D "$tmp/events.hdr" -H "Authorization: Bearer tok" "$url/events" >"$tmp/events.txt" &
  pids+=($!)
  for _ in $(seq 200); do grep -q "text/event-stream" "$tmp/events.hdr" 2>/dev/null && break; sleep 0.05; done
  curl -s --max-time 5 -H "Authorization: Bearer tok" -d '{"event":"frontend:ready"}' "$url/emit" >/dev/null
}

serve_bg idp python3 "$(dirname "$0")/auth/fake_idp.py" "$tmp/idp.log" || exit 1
idp=$served
export KAVRA_AUTH_ISSUER=$idp KAVRA_HUB_URL=$idp
port=$(free_port)
envextra=(KAVRA_AUTH_CALLBACK_PORT="$port" BROWSER=true)
data=$tmp/a/roam/kavra-deck

start_gui a || { echo "FAIL: web shell did not start"; cat "$tmp/a.err"; exit 1; }
app=${pids[-1]}
events

# A callback with a forged state ends the attempt.
login_bg 1
wait_for "$tmp/events.txt" '^event: auth:login-url$' 1 || echo "FAIL: no login url"
u=$(login_url 1)
redirect=$(query "$u" redirect_uri)
check "forged state page" "$(status "$redirect?code=x&state=forged")" 400
wait "$loginpid"
check "forged state" "$(field "$(cat "$tmp/login1.json")" 'j["error"]')" "login failed: state mismatch: possible CSRF attack"

# CancelLogin ends a waiting sign-in.
login_bg 2
wait_for "$tmp/events.txt" '^event: auth:login-url$' 2 || echo "FAIL: no second login url"
check "cancel answers" "$(rpc '{"method":"CancelLogin","args":[]}')" '{"result":true}'
wait "$loginpid"
check "cancelled" "$(field "$(cat "$tmp/login2.json")" 'j["error"]')" "cancelled: 已取消登录"
check "nothing to cancel" "$(rpc '{"method":"CancelLogin","args":[]}')" '{"result":false}'

# With the first port taken the sign-in falls back, says so before the URL, and
# blocks until the browser follows the authorization redirect.
python3 -c 'import socket,sys,time; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1",int(sys.argv[1]))); s.listen(); print("held", flush=True); time.sleep(120)' "$port" >"$tmp/holder.out" &
holder=$!
pids+=($holder)
wait_for "$tmp/holder.out" held 1 || { echo "FAIL: port $port could not be held"; exit 1; }
login_bg 3
wait_for "$tmp/events.txt" '^event: auth:login-url$' 3 || echo "FAIL: no third login url"
order=$(grep -E '^event: auth:login-(url|port-fallback)$' "$tmp/events.txt" | tail -2 | tr '\n' ' ')
check "fallback before url" "$order" "event: auth:login-port-fallback event: auth:login-url "
u=$(login_url 3)
# The next free one of the three after it: another test may hold port+1 meanwhile.
redirect=$(query "$u" redirect_uri)
fallback=none
for p in $((port + 1)) $((port + 2)) $((port + 3)); do
  [[ $redirect == "http://localhost:$p/auth/callback" ]] && fallback=ok
done
check "fallback redirect $redirect" "$fallback" ok
check "login blocks" "$(cat "$tmp/login3.json")" ""
check "browser page" "$(curl -s -L --max-time 10 -o /dev/null -w '%{http_code}' "$u")" 200
wait "$loginpid"
kill "$holder" 2>/dev/null
check "signed in" "$(field "$(cat "$tmp/login3.json")" 'j["result"]["is_logged_in"]')" True
check "profile" "$(field "$(cat "$tmp/login3.json")" 'j["result"]["user"]["email"]')" "ada@example.test"
check "platform account" "$(field "$(cat "$tmp/login3.json")" 'j["result"]["platform"]["kavra_id"]')" K7
check "verifier checked" "$(grep -c '^POST /token$' "$tmp/idp.log")" 1
check "sealed file" "$(head -c 5 "$data/auth.enc")" "sbx1:"
check "file mode" "$(stat -c %a "$data/auth.enc")" 600
check "principal" "$(field "$(rpc '{"method":"GetCurrentPrincipal","args":[]}')" 'j["result"]')" "user:ada@example.test"

# Provisioning: a 502 is retried once; the token lands in the session and the endpoint settings.
wait_for "$tmp/events.txt" '^event: auth:gateway-provisioned$' 1 || echo "FAIL: no provisioned event"
check "provision attempts" "$(grep -c '^POST /api/v2/deck/provision$' "$tmp/idp.log")" 2
check "no failure event" "$(grep -c '^event: auth:gateway-provision-failed$' "$tmp/events.txt")" 0
check "gateway token held" "$(field "$(rpc '{"method":"GetAuthState","args":[]}')" 'j["result"]["has_gateway_token"]')" True
check "proxy.json token" "$(python3 -c 'import json,sys; print(bool(json.load(open(sys.argv[1])).get("userToken")))' "$data/configs/proxy.json")" True
check "proxy.json endpoint" "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["apiEndpoint"])' "$data/configs/proxy.json")" "$idp"
check "token not in clear" "$(grep -c 'sk-gw-hosted-1' "$data/configs/proxy.json" "$data/auth.enc" | grep -vc ':0$')" 0

# The session survives a restart and names the user in audit records from the start.
kill -TERM "$app"
wait_exit "$app"
start_gui a || { echo "FAIL: restart"; cat "$tmp/a.err"; exit 1; }
check "restored" "$(field "$(rpc '{"method":"GetAuthState","args":[]}')" 'j["result"]["is_logged_in"]')" True
check "restored principal" "$(field "$(rpc '{"method":"GetCurrentPrincipal","args":[]}')" 'j["result"]')" "user:ada@example.test"

# A refresh while the issuer is down keeps the session.
kill "${pids[0]}"
for _ in $(seq 100); do [[ $(status "$idp/.well-known/openid-configuration") == 000 ]] && break; sleep 0.05; done
refreshed=$(rpc '{"method":"RefreshAuth","args":[]}' --max-time 40)
check "refresh failed" "$(field "$refreshed" 'j["error"].startswith("refresh failed: ")')" True
check "still signed in" "$(field "$(rpc '{"method":"GetAuthState","args":[]}')" 'j["result"]["is_logged_in"]')" True

# Signing out removes the file and the principal.
check "logout" "$(rpc '{"method":"Logout","args":[]}')" '{"result":null}'
check "file removed" "$([[ -e $data/auth.enc ]] && echo present || echo gone)" gone
check "desktop principal" "$(field "$(rpc '{"method":"GetCurrentPrincipal","args":[]}')" 'j["result"]')" "desktop-user"
check "signed out" "$(field "$(rpc '{"method":"GetAuthState","args":[]}')" 'j["result"]["is_logged_in"]')" False
check "retry needs a sign-in" "$(field "$(rpc '{"method":"RetryGatewayProvision","args":[]}')" 'j["error"]')" "not-logged-in: 请先登录账号"

summary
