#!/usr/bin/env bash
# Account billing through the web shell against a loopback hub and account
# platform (billing/fake_billing.py) and the loopback identity platform of
# auth/fake_idp.py: the hub read with the user token of the endpoint settings
# and its refusal text, a product id kept one query parameter, the recommended
# model without any client, checkouts after a sign-in with fresh idempotency
# keys, a platform refusal, and the top-up page handed to the browser.
set -u
bin=${1:?usage: billing.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

field() { python3 -c 'import json,sys; j=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"; }
# The JSON lines of the billing fake's log for one path, as a Python list in $1's expression.
logged() {
  python3 -c 'import json,sys; rows=[json.loads(l) for l in open(sys.argv[1])]; rows=[r for r in rows if r["path"]==sys.argv[2]]; print(eval(sys.argv[3]))' \
    "$tmp/billing.log" "$1" "$2"
}
wait_for() {  # wait_for <file> <pattern> <count>
  for _ in $(seq 400); do
    [[ $(grep -c -- "$2" "$1" 2>/dev/null) -ge $3 ]] && return 0
    sleep 0.05
  done
  return 1
}

: >"$tmp/billing.log"
serve_bg idp python3 "$(dirname "$0")/auth/fake_idp.py" "$tmp/idp.log" || exit 1
idp=$served
serve_bg bill python3 "$(dirname "$0")/billing/fake_billing.py" "$tmp/billing.log" || exit 1
bill=$served
export KAVRA_AUTH_ISSUER=$idp KAVRA_HUB_URL=$idp

# The browser is a script that notes each address it is asked to open.
mkdir -p "$tmp/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s"\n' "$tmp/opened.txt" >"$tmp/bin/xdg-open"
chmod +x "$tmp/bin/xdg-open"
export PATH="$tmp/bin:$PATH"

# The account platform of these checks is the billing fake.
data=$tmp/a/roam/kavra-deck
mkdir -p "$data"
printf '{"authPlatformUrl":"%s"}\n' "$bill" >"$data/app-settings.json"
port=$(free_port)
envextra=(KAVRA_AUTH_CALLBACK_PORT="$port" BROWSER=true)

start_gui a || { echo "FAIL: web shell did not start"; cat "$tmp/a.err"; exit 1; }

# No hub client can be built yet: the basic model, and no request.
check "recommended without client" "$(field "$(rpc '{"method":"GetRecommendedConfig","args":["claude"]}')" 'j["result"]["model"]')" \
  "claude-haiku-4-5"
check "no client error" "$(field "$(rpc '{"method":"BillingGetUserInfo","args":[]}')" 'j["error"]')" \
  "user token not configured: login with your Kavra account or paste a token in Proxy Settings"

save_token() {
  local s
  s=$(field "$(rpc '{"method":"GetProxySettings","args":[]}')" 'json.dumps(j["result"])')
  s=$(python3 -c 'import json,sys; s=json.loads(sys.argv[1]); s["apiEndpoint"]=sys.argv[2]; s["userToken"]=sys.argv[3]; print(json.dumps({"method":"SaveProxySettings","args":[s]}))' \
    "$s" "$bill" "$1")
  check "save token $1" "$(rpc "$s")" '{"result":null}'
}

save_token ut-1
check "token sealed" "$(grep -c 'ut-1' "$data/configs/proxy.json")" 0
info=$(rpc '{"method":"BillingGetUserInfo","args":[]}')
check "remaining" "$(field "$info" 'j["result"]["remaining_quota"]')" 750
check "user name" "$(field "$info" 'j["result"]["username"]')" ana
check "bearer" "$(logged /api/v2/deck/user/info 'rows[-1]["authorization"]')" "Bearer ut-1"

overview=$(rpc '{"method":"BillingGetIdentityOverview","args":["a&b=c"]}')
check "overview" "$(field "$overview" 'j["result"]["account"]["kavra_id"]')" K7
check "product id escaped" "$(logged /api/v2/user/identity-overview 'rows[-1]["query"]')" "product_id=a%26b%3Dc"

save_token ut-revoked
check "refusal text" "$(field "$(rpc '{"method":"BillingGetUserInfo","args":[]}')" 'j["error"]')" \
  "get user info: 登录已过期或 Token 无效，请重新登录或更换 Token (HTTP 401): token revoked"

# The platform needs a sign-in.
check "not signed in" "$(field "$(rpc '{"method":"BillingSubscribe","args":["plan-pro","alipay"]}')" 'j["error"]')" \
  "未登录:请先用 Kavra 账户登录"

curl -s -N --max-time 120 -D "$tmp/events.hdr" -H "Authorization: Bearer tok" "$url/events" >"$tmp/events.txt" &
pids+=($!)
for _ in $(seq 200); do grep -q "text/event-stream" "$tmp/events.hdr" 2>/dev/null && break; sleep 0.05; done
# Events are held until the page says it is ready.
curl -s --max-time 5 -H "Authorization: Bearer tok" -d '{"event":"frontend:ready"}' "$url/emit" >/dev/null
rpc '{"method":"Login","args":[]}' --max-time 60 >"$tmp/login.json" &
loginpid=$!
wait_for "$tmp/events.txt" '^event: auth:login-url$' 1 || echo "FAIL: no login url"
login_url=$(grep -A1 '^event: auth:login-url$' "$tmp/events.txt" | grep '^data:' | head -1 |
  python3 -c 'import json,sys; print(json.loads(sys.stdin.read()[5:])["url"])')
check "browser page" "$(curl -s -L --max-time 10 -o /dev/null -w '%{http_code}' "$login_url")" 200
wait "$loginpid"
check "signed in" "$(field "$(cat "$tmp/login.json")" 'j["result"]["is_logged_in"]')" True

for n in 1 2; do
  paid=$(rpc '{"method":"BillingSubscribe","args":["plan-pro","alipay"]}')
  check "checkout $n" "$(field "$paid" 'j["result"]["trade_no"] + " " + j["result"]["payment_url"]')" "o1 https://pay.example.test/o1"
done
check "checkout bearer" "$(logged /api/v1/subscriptions/checkout 'rows[-1]["authorization"]')" "Bearer at-1"
check "keys differ" "$(logged /api/v1/subscriptions/checkout 'len(set(r["idempotency"] for r in rows))')" 2
check "keys are v4" "$(logged /api/v1/subscriptions/checkout 'all(__import__("re").fullmatch("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", r["idempotency"]) is not None for r in rows)')" True
check "product deck" "$(logged /api/v1/subscriptions/checkout '[json.loads(r["body"])["product_id"] for r in rows]')" "['deck', 'deck']"
check "platform refusal" "$(field "$(rpc '{"method":"BillingSubscribe","args":["bad","alipay"]}')" 'j["error"]')" \
  "checkout subscription: Hub 返回异常状态 (HTTP 400)"

# Only web addresses reach the browser; a top-up address carries one from=kavra-deck.
check "javascript refused" "$(field "$(rpc '{"method":"BillingOpenTopup","args":["javascript:alert(1)"]}')" 'j["error"]')" \
  'unsupported URL scheme "javascript": only http and https are allowed'
check "topup opened" "$(rpc '{"method":"BillingOpenTopup","args":["https://pay.example.test/top?from=evil&b=1"]}')" '{"result":null}'
wait_for "$tmp/opened.txt" 'pay.example.test/top' 1 || echo "FAIL: top-up page not opened"
check "topup address" "$(grep 'pay.example.test/top' "$tmp/opened.txt")" "https://pay.example.test/top?b=1&from=kavra-deck"
check "nothing else opened" "$(grep -c 'javascript' "$tmp/opened.txt")" 0

summary
