#!/usr/bin/env bash
# `--statusline` as the agent runs it on every redraw, against a loopback
# relay reached through the gateway's settings (a loopback base URL always
# means the gateway): the stale cache is refreshed by the detached refresher
# and the next line shows the balance; the lease keeps a second redraw from
# starting another refresh; 401 and 404 leave "auth" (exit 1) and
# "unsupported" (exit 0); a stalled relay never holds up the line.
set -u
bin=${1:?usage: statusline.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"
python3() { if [[ -x /usr/bin/python3 ]]; then /usr/bin/python3 "$@"; else command python3 "$@"; fi; }

serve_bg relay python3 "$(dirname "$0")/statusline/fake_relay.py" || exit 1
relay=$served
mode() { curl -s --max-time 5 -d "$1" "$relay/_mode" >/dev/null; }
count() { curl -s --max-time 5 "$relay/_count" | jq_ 'd["count"]'; }

envs sl
root=$tmp/sl
data=$root/roam/kavra-deck
gwport=$(free_port)
mkdir -p "$root/.quarn" "$data"
cat >"$root/.quarn/settings.json" <<JSON
{
  // the agent pointed at the local gateway
  "env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:$gwport", "ANTHROPIC_AUTH_TOKEN": "app-token"}
}
JSON
echo "{\"port\":$gwport,\"upstreamUrl\":\"$relay/v1/\",\"userToken\":\"relay-token\"}" >"$data/gateway.json"
echo '{"language":"en-US"}' >"$data/app-settings.json"
fp=$(python3 -c 'import hashlib,sys; print(hashlib.sha256((sys.argv[1]+"\0"+sys.argv[2]).encode()).hexdigest()[:16])' "$relay/v1/" relay-token)
input='{"model":{"id":"claude-sonnet","display_name":"Claude Sonnet"},"context_window":{"used_percentage":42.5}}'
line() { timeout 10 "${envcmd[@]}" "$bin" --statusline <<<"$input"; }
stale_cache() {  # a cache of this source, last refreshed and read 20 minutes ago
  python3 - "$data/statusline-cache.json" "$fp" <<'PY'
import datetime, json, sys
old = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=20)).isoformat()
json.dump({"fingerprint": sys.argv[2], "state": "ok", "updatedAt": old, "balanceAt": old, "remaining": 1,
           "display": {"type": "USD", "quotaPerUnit": 500000, "usdRate": 0, "customRate": 0, "customSymbol": ""}},
          open(sys.argv[1], "w"))
PY
}
cache_state() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["state"])' "$data/statusline-cache.json" 2>/dev/null; }
wait_count() {  # wait_count <n>: polls the relay's request count, at most 2 s
  for _ in $(seq 40); do [[ $(count) -ge $1 ]] && return 0; sleep 0.05; done
  return 1
}
wait_state() {  # wait_state <state>: polls the cache, at most 2 s
  for _ in $(seq 40); do [[ $(cache_state) == "$1" ]] && return 0; sleep 0.05; done
  return 1
}

stale_cache
check "stale line" "$(line)" "Claude Sonnet · ctx 43% · balance —"
wait_count 1; check "refresh reached the relay" "$(count)" 1
check "bearer is the gateway's user token" "$(curl -s "$relay/_count" | jq_ 'd["auth"]')" "Bearer relay-token"
python3 -c '
import json, sys, time
for _ in range(40):
    try:
        c = json.load(open(sys.argv[1]))
        if c["remaining"] == 6170000: sys.exit(0)
    except Exception: pass
    time.sleep(0.05)
sys.exit(1)' "$data/statusline-cache.json"
check "cache refreshed within 2 s" $? 0
check "next line shows the balance" "$(line)" "Claude Sonnet · ctx 43% · balance \$12.34"
check "lease file" "$(stat -c %a "$data/statusline-refresh.lease")" 600

# Stale again, but the lease is younger than 30 s: no second refresh.
lease_before=$(stat -c %Y.%y "$data/statusline-refresh.lease")
stale_cache
check "second stale line" "$(line)" "Claude Sonnet · ctx 43% · balance —"
check "lease untouched" "$(stat -c %Y.%y "$data/statusline-refresh.lease")" "$lease_before"
check "no refresher running" "$(pgrep -f -x "$bin --statusline-refresh" | wc -l)" 0
check "no second request" "$(count)" 1

# The refresher itself: 401 is "auth" with exit 1, 404 "unsupported" with 0.
mode 401
"${envcmd[@]}" "$bin" --statusline-refresh >"$tmp/refresh.out" 2>&1; check "401 exit" $? 1
check "401 state" "$(cache_state)" auth
check "refresher prints nothing" "$(cat "$tmp/refresh.out")" ""
check "rejected line" "$(line)" "Claude Sonnet · ctx 43% · balance — (key rejected)"
mode 404
"${envcmd[@]}" "$bin" --statusline-refresh >/dev/null 2>&1; check "404 exit" $? 0
check "404 state" "$(cache_state)" unsupported
check "unsupported line" "$(line)" "Claude Sonnet · ctx 43%"

# A stalled relay: the line comes at once and the pipe closes with it (the
# refresher holds none of our descriptors).
mode stall
stale_cache
rm -f "$data/statusline-refresh.lease"
before=$(count)
got=$(line); rc=$?
check "line while the relay stalls" "$got" "Claude Sonnet · ctx 43% · balance —"
check "stalled exit" "$rc" 0
wait_count $((before + 1)); check "the refresher is waiting on the relay" "$(count)" $((before + 1))
got=$(line); rc=$?
check "again while it hangs" "$got|$rc" "Claude Sonnet · ctx 43% · balance —|0"
mode ok

# Input beyond 1 MiB is drained, not left for the agent to block on.
python3 -c 'import sys; sys.stdout.write("{\"model\":{\"id\":\"big\"},\"pad\":\"" + "x" * (2 << 20) + "\"}")' >"$tmp/big"
got=$(timeout 10 "${envcmd[@]}" "$bin" --statusline <"$tmp/big"); rc=$?
check "oversized input" "${got%% · *}|$rc" "big|0"

# A sealed token the key file cannot open: the core is loaded for that read
# alone (the Secret Service's turn), prints nothing of its own, and the line
# comes without a balance.
envs sealed
sroot=$tmp/sealed
mkdir -p "$sroot/.quarn" "$sroot/roam/kavra-deck"
cp "$root/.quarn/settings.json" "$sroot/.quarn/settings.json"
blob=$(python3 -c 'import base64; print("sbx1:" + base64.b64encode(b"KDP\x01" + b"\x07" * 8 + b"\x00" * 40).decode())')
echo "{\"port\":$gwport,\"upstreamUrl\":\"$relay\",\"userToken\":\"$blob\"}" >"$sroot/roam/kavra-deck/gateway.json"
got=$(timeout 10 "${envcmd[@]}" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent "$bin" --statusline <<<"$input" 2>"$tmp/sealed.err"); rc=$?
check "unopenable token" "$got|$rc" "Claude Sonnet · 上下文 43%|0"
check "no refresh without a source" "$(ls "$sroot/roam/kavra-deck")" gateway.json
check "the core's opener is exported" "$(nm -D --defined-only "$(dirname "$bin")/libkavra-deck-core.so" | grep -c ' kavra_deck_open_sealed$')" 1

# A reader that went away before the line: still exit 0, no SIGPIPE.
rc=$(python3 - "$bin" "$input" "${envcmd[@]:2}" <<'PY'
import os, subprocess, sys
r, w = os.pipe()
os.close(r)
env = dict(kv.split("=", 1) for kv in sys.argv[3:])
p = subprocess.run([sys.argv[1], "--statusline"], input=sys.argv[2].encode(), stdout=w, env=env)
print(p.returncode)
PY
)
check "closed stdout" "$rc" 0

# No refresher may outlive the test and write into a removed folder.
for _ in $(seq 400); do pgrep -f -x "$bin --statusline-refresh" >/dev/null || break; sleep 0.05; done
check "ldd shows no heavy library" "$(ldd "$bin" | grep -cvE 'linux-vdso|libstdc\+\+|libm\.so|libgcc_s|libc\.so|ld-linux')" 0
summary
