#!/usr/bin/env bash
# The site record, the fleet agent and the promoter view through the web shell,
# against a loopback account platform, fleet service and hub (site/fake_platform.py)
# and the loopback identity platform of auth/fake_idp.py: the first status call,
# enrolment offline and then online, the fleet link with the sealed credential and
# the snapshots it starts, the end-user refusal, the reseller hub saved and bound,
# and the promoter figures from the hub, from the cache and, signed in, from the
# platform.
set -u
bin=${1:?usage: site.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

field() { python3 -c 'import json,sys; j=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"; }
# An expression over the fake's request log (rows) for one path prefix.
logged() {
  python3 -c 'import json,sys; rows=[json.loads(l) for l in open(sys.argv[1])]; rows=[r for r in rows if r["path"].startswith(sys.argv[2])]; print(eval(sys.argv[3]))' \
    "$tmp/platform.log" "$1" "$2"
}
count() { logged "$1" 'len(rows)'; }
# poll <what> <shell condition>: evaluates the condition until it holds, for up to 60 s;
# a condition that never holds is a failed check.
poll() {
  for _ in $(seq 600); do
    eval "$2" && return 0
    sleep 0.1
  done
  failed=$((failed + 1))
  echo "FAIL $1: never held: $2"
  return 1
}
# Sets members of app-settings.json (the program reads it on every call).
settings() {
  python3 - "$data/app-settings.json" "$@" <<'PY'
import json, os, sys
path = sys.argv[1]
s = json.load(open(path)) if os.path.exists(path) else {}
for kv in sys.argv[2:]:
    k, v = kv.split("=", 1)
    s[k] = json.loads(v)
json.dump(s, open(path, "w"), indent=2)
PY
}
site() { python3 -c 'import json,sys; j=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$data/site.json" "$1"; }

: >"$tmp/platform.log"
serve_bg platform python3 "$(dirname "$0")/site/fake_platform.py" "$tmp/platform.log" || exit 1
plat=$served
serve_bg idp python3 "$(dirname "$0")/auth/fake_idp.py" "$tmp/idp.log" || exit 1
idp=$served
export KAVRA_AUTH_ISSUER=$idp

data=$tmp/a/roam/kavra-deck
mkdir -p "$data"
# The platform cannot be reached at first.
settings 'authPlatformUrl="http://127.0.0.1:1"'
envextra=(KAVRA_AUTH_CALLBACK_PORT="$(free_port)" BROWSER=true KAVRA_FLEET_INTERVAL_MS=300)
start_gui a || { echo "FAIL: web shell did not start"; cat "$tmp/a.err"; exit 1; }

# --- the site record ---
st=$(rpc '{"method":"SiteGetStatus","args":[]}')
check "status answer" "$(field "$st" '[j["result"][k] for k in ("enrolled","can_enroll","mode_role")]')" "[False, True, 'tenant']"
check "install id" "$(site '__import__("re").fullmatch("inst_[0-9a-f]{32}", j["install_id"]) is not None')" True
check "record" "$(site '(j["product_id"], j["fleet_opt_in"], sorted(j))')" "('deck', False, ['fleet_opt_in', 'install_id', 'product_id'])"
check "record mode" "$(stat -c %a "$data/site.json")" 600

first=$(rpc '{"method":"SiteEnroll","args":[]}')
local_id=$(field "$first" 'j["result"]["site_id"]')
check "local id" "$(field "$first" '__import__("re").fullmatch("local_[0-9a-f]{32}", j["result"]["site_id"]) is not None and j["result"]["pending_remote"]')" True
check "same local id" "$(field "$(rpc '{"method":"SiteEnroll","args":[]}')" 'j["result"]["site_id"]')" "$local_id"
check "pending in file" "$(site 'j["pending_remote"]')" True
check "link refused while pending" "$(field "$(rpc '{"method":"SiteFleetLink","args":[]}')" 'j["error"]')" "site: pending remote enroll"

settings "authPlatformUrl=\"$plat\""
online=$(rpc '{"method":"SiteEnroll","args":[]}')
check "platform id" "$(field "$online" 'j["result"]["site_id"]')" site_e2e
check "pending gone" "$(site '"pending_remote" in j')" False
check "enrol body" "$(logged /api/v1/sites/enroll 'json.loads(rows[-1]["body"])')" \
  "{'install_id': '$(site 'j["install_id"]')', 'product_id': 'deck', 'role': 'tenant'}"

# --- the fleet link and the snapshots ---
linked=$(rpc '{"method":"SiteFleetLink","args":[]}')
check "deployment" "$(field "$linked" 'j["result"]["fleet_deployment_id"] + " " + str(j["result"]["fleet_opt_in"])')" "dep_e2e True"
check "sealed credential" "$(head -c 5 "$data/site-fleet.cred")" "sbx1:"
check "credential not in clear" "$(grep -c agent-cred-1 "$data/site-fleet.cred")" 0
check "status linked" "$(field "$(rpc '{"method":"SiteGetStatus","args":[]}')" '[j["result"][k] for k in ("enrolled","fleet_linked","has_fleet_cred")]')" "[True, True, True]"
poll "a snapshot after the link" 'test "$(count /api/v1/agent/snapshot)" -ge 1'
snap='json.loads(rows[0]["body"])'
check "snapshot bearer" "$(logged /api/v1/agent/snapshot 'rows[0]["authorization"]')" "Bearer agent-cred-1"
check "snapshot body" "$(logged /api/v1/agent/snapshot "[$snap[k] for k in ('schema_version','deployment_id')] + [$snap['metadata'][k] for k in ('os','site_id','product_id')]")" \
  "[1, 'dep_e2e', 'linux', 'site_e2e', 'deck']"
check "snapshot arch" "$(logged /api/v1/agent/snapshot "$snap['metadata']['arch'] in ('amd64','arm64')")" True

# Opted out: the runner keeps ticking (every 0.3 s here) and sends nothing. An absence cannot
# be polled for, so the count is compared over a window of many beats.
check "opt out" "$(field "$(rpc '{"method":"SiteSetFleetOptIn","args":[false]}')" 'j["result"]["fleet_opt_in"]')" False
sleep 0.5  # a snapshot that was already on its way when the switch moved
before=$(count /api/v1/agent/snapshot)
sleep 3
check "no snapshot while opted out" "$(count /api/v1/agent/snapshot)" "$before"

# --- the end-user mode ---
settings 'appMode="enduser"'
check "blocked reason" "$(field "$(rpc '{"method":"SiteGetStatus","args":[]}')" 'j["result"]["blocked_reason"] + " " + str("mode_role" in j["result"])')" \
  "site: enduser cannot enroll or mutate L1 site False"
check "enrol refused" "$(field "$(rpc '{"method":"SiteEnroll","args":[]}')" 'j["error"]')" "site: enduser cannot enroll or mutate L1 site"

# --- a reseller hub saved: bound on the platform and opted in ---
settings 'appMode="reseller"'
saved=$(rpc "{\"method\":\"SaveHubEndpoint\",\"args\":[\"$plat/\",\"admin-tok\",\"acme\",\"Acme Shop\"]}")
check "hub saved" "$(field "$saved" 'j["result"]["tenantSlug"]')" acme
poll "the hub bound on the platform" 'test "$(logged /api/v1/sites/site_e2e '\''len([r for r in rows if r["method"] == "PATCH"])'\'')" -ge 1'
check "patch body" "$(logged /api/v1/sites/site_e2e '[json.loads(r["body"]) for r in rows if r["method"] == "PATCH"][-1]')" \
  "{'hub_tenant_slug': 'acme', 'hub_base_url': '$plat'}"
check "enrolled again as reseller" "$(logged /api/v1/sites/enroll 'json.loads(rows[-1]["body"])["role"]')" reseller
poll "opted in again" 'test "$(site '\''j["fleet_opt_in"]'\'')" = True'
check "named" "$(site 'j["display_name"] + " " + j["hub_tenant_slug"]')" "Acme Shop acme"
# The snapshots come back, now with the bound hub probed.
before=$(count /api/v1/agent/snapshot)
poll "snapshots resume" 'test "$(count /api/v1/agent/snapshot)" -gt "$before"'
poll "hub component" 'test "$(logged /api/v1/agent/snapshot '\''json.loads(rows[-1]["body"]).get("components", [{}])[0].get("health", {}).get("state")'\'')" = ok'
settings 'appMode="personal"'

# --- the promoter view ---
ps=$(field "$(rpc '{"method":"GetProxySettings","args":[]}')" 'json.dumps(j["result"])')
ps=$(python3 -c 'import json,sys; s=json.loads(sys.argv[1]); s["apiEndpoint"]=sys.argv[2]; s["userToken"]="ut-1"; print(json.dumps({"method":"SaveProxySettings","args":[s]}))' "$ps" "$plat")
check "hub token saved" "$(rpc "$ps")" '{"result":null}'
info=$(rpc '{"method":"PromoterGetInfo","args":[]}')
check "hub figures" "$(field "$info" '[j["result"][k] for k in ("aff_code","total_referrals","total_earned","pending_earned","currency","needs_login")]')" \
  "['HUB7', 4, 12.5, 1.5, 'USD', False]"
check "share link" "$(field "$info" 'j["result"]["share_link"]')" "https://kavra.ai/deck?ref=HUB7"
check "share link method" "$(field "$(rpc '{"method":"PromoterGetShareLink","args":[]}')" 'j["result"]')" "https://kavra.ai/deck?ref=HUB7"
check "cache written" "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["info"]["aff_code"])' "$data/promoter-cache.json")" HUB7
curl -s -X POST "$plat/_control/hub-down" >/dev/null
check "cached while the hub is down" "$(field "$(rpc '{"method":"PromoterGetInfo","args":[]}')" '[j["result"][k] for k in ("aff_code","total_earned","currency")]')" \
  "['HUB7', 12.5, 'USD']"
curl -s -X POST "$plat/_control/hub-up" >/dev/null
before=$(count /api/v1/account/me/referrer)
check "invalid code" "$(rpc '{"method":"PromoterBindReferrer","args":["a.b"]}')" '{"result":{"bound":false,"reason":"invalid"}}'
check "no request for it" "$(count /api/v1/account/me/referrer)" "$before"
check "signed out" "$(field "$(rpc '{"method":"PromoterReferrerStatus","args":[]}')" 'j["result"]["reason"]')" signed_out

# --- signed in through the identity platform ---
curl -s -N --max-time 120 -D "$tmp/events.hdr" -H "Authorization: Bearer tok" "$url/events" >"$tmp/events.txt" &
pids+=($!)
poll "event stream" 'grep -q "text/event-stream" "$tmp/events.hdr" 2>/dev/null'
curl -s --max-time 5 -H "Authorization: Bearer tok" -d '{"event":"frontend:ready"}' "$url/emit" >/dev/null
enrolls=$(count /api/v1/sites/enroll)
rpc '{"method":"Login","args":[]}' --max-time 60 >"$tmp/login.json" &
loginpid=$!
poll "login url" 'grep -q '\''^event: auth:login-url$'\'' "$tmp/events.txt"'
login_url=$(grep -A1 '^event: auth:login-url$' "$tmp/events.txt" | grep '^data:' | head -1 |
  python3 -c 'import json,sys; print(json.loads(sys.stdin.read()[5:])["url"])')
check "browser page" "$(curl -s -L --max-time 10 -o /dev/null -w '%{http_code}' "$login_url")" 200
wait "$loginpid"
check "signed in" "$(field "$(cat "$tmp/login.json")" 'j["result"]["is_logged_in"]')" True
# The sign-in enrols the site again in the background, now with the user's token.
poll "enrolment after sign-in" 'test "$(count /api/v1/sites/enroll)" -gt "$enrolls"'
check "enrol bearer" "$(logged /api/v1/sites/enroll 'rows[-1]["authorization"]')" "Bearer at-1"
plat_info=$(rpc '{"method":"PromoterGetInfo","args":[]}')
check "platform figures" "$(field "$plat_info" '[j["result"][k] for k in ("aff_code","total_referrals","total_earned","pending_earned","currency")]')" \
  "['PLAT9', 9, 88.5, 0, 'CNY']"
check "referral bearer" "$(logged /api/v1/account/me/referral 'rows[-1]["authorization"]')" "Bearer at-1"
ref=$(rpc '{"method":"PromoterReferrerStatus","args":[]}')
check "referrer eligible" "$(field "$ref" '(j["result"]["eligible"], j["result"]["days_left"])')" "(True, 5)"
check "probe sent an empty code" "$(logged /api/v1/account/me/referrer 'json.loads(rows[-1]["body"])')" "{'aff_code': ''}"
check "referrer bound" "$(rpc '{"method":"PromoterBindReferrer","args":[" HUB7 "]}')" '{"result":{"bound":true,"reason":""}}'
check "bound trimmed" "$(logged /api/v1/account/me/referrer 'json.loads(rows[-1]["body"])')" "{'aff_code': 'HUB7'}"

summary
