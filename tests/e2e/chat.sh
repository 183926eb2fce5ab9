#!/usr/bin/env bash
# The OpenAI Chat road of the real program against a loopback fake upstream:
# the failure answers in the order the walls are checked, the stream relay
# (usage asked for, keep-alive comments in a pause), the thinking-budget
# resend, the relayed 400 bodies and the request log over /rpc.
set -u
bin=${1:?usage: chat.sh <kavra-deck binary>}
here=$(dirname "$0")
source "$here/lib.sh"

# A short keep-alive tick, so a pause of a second shows the comments.
envextra=(KAVRA_GATEWAY_KEEPALIVE_TICK_MS=200)
start_gateway chat ',"maxConcurrent":2'

chat() {  # chat <json body> [curl args...]: prints the body, then the status on the last line
  curl -s --max-time 20 -w '\n%{http_code}' -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data-binary "$1" "${@:2}" "$gw/v1/chat/completions"
}
code_of() { tail -n 1 <<<"$1"; }
body_of() { sed '$d' <<<"$1"; }
err_code() { body_of "$1" | jq_ 'd["error"]["code"] + "/" + d["error"]["type"]'; }

# A plain answer: metered under the upstream's model and served by "primary".
out=$(chat '{"model":"plain","messages":[{"role":"user","content":"hi"}]}' -H 'Cookie: c=1' -H 'X-Stainless-OS: Linux' -D "$tmp/h1")
check "plain status" "$(code_of "$out")" 200
check "plain answer" "$(body_of "$out" | jq_ 'd["choices"][0]["message"]["content"]')" hi
check "upstream request id relayed" "$(grep -ci '^x-request-id: up-req' "$tmp/h1")" 1
check "upstream cookie dropped" "$(grep -ci '^set-cookie' "$tmp/h1")" 0
last() { tail -n 1 "$uplog" | jq_ "$1"; }
check "upstream key sent" "$(last 'd["auth"]')" "Bearer sk-e2e-upstream"
check "client cookie not forwarded" "$(last 'd["cookie"]')" ""
for _ in $(seq 100); do
  log=$(rpc '{"method":"GetRequestLog","args":[10,"",""]}')
  [[ "$log" == *servedBy* ]] && break
  sleep 0.05
done
check "request log servedBy" "$(jq_ 'd["result"][0]["servedBy"] + " " + str(d["result"][0]["statusCode"])' <<<"$log")" "primary 200"

# A stream: usage is asked for, the tidy repairs the empty finish reason.
out=$(chat '{"model":"stream","stream":true,"messages":[{"role":"user","content":"hi"}]}' -N)
check "stream status" "$(code_of "$out")" 200
check "stream asked for usage" "$(last 'json.loads(d["body"])["stream_options"]["include_usage"]')" True
check "stream tidied" "$(grep -c '"finish_reason":null' <<<"$out")" 2
check "stream done" "$(grep -c '^data: \[DONE\]' <<<"$out")" 1

# A pause in the stream: keep-alive comments arrive, the stream still ends.
out=$(chat '{"model":"pause","pause_s":1.5,"stream":true,"messages":[{"role":"user","content":"hi"}]}' -N)
n=$(grep -c '^: keepalive$' <<<"$out")
[[ $n -ge 2 ]] && ok=yes || ok="$n in [$out]"
check "keepalive during a pause" "$ok" yes
check "pause stream done" "$(grep -c '^data: \[DONE\]' <<<"$out")" 1

# The thinking-budget complaint is resent once with the rectified values.
before=$(wc -l <"$uplog")
out=$(chat '{"model":"think","max_tokens":8000,"thinking":{"type":"enabled","budget_tokens":10000}}')
check "think resent status" "$(code_of "$out")" 200
check "think upstream calls" "$(($(wc -l <"$uplog") - before))" 2
check "think resent body" "$(last 'd["body"]')" '{"max_tokens":32001,"model":"think","thinking":{"budget_tokens":10000,"type":"enabled"}}'

# Rejections: the whole body of a large 400, and an overflow normalised.
out=$(chat '{"model":"big400"}')
check "big 400 status" "$(code_of "$out")" 400
check "big 400 whole body" "$(body_of "$out" | jq_ 'len(d["error"]["message"])')" 10000
out=$(chat '{"model":"overflow"}')
check "overflow" "$(code_of "$out") $(err_code "$out")" "400 context_length_exceeded/invalid_request_error"

# Body size: a declared length over 128 MiB is refused unread; exactly 128 MiB passes.
answer=$(python3 - "$port" "$token" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n"
           "Content-Type: application/json\r\nContent-Length: 134217729\r\n\r\n" % sys.argv[2]).encode())
s.settimeout(10)
data = b""
while b"\r\n\r\n" not in data:
    part = s.recv(65536)
    if not part:
        break
    data += part
print(data.split(b"\r\n")[0].decode())
PY
)
check "declared oversize refused" "$answer" "HTTP/1.1 413 Request Entity Too Large"
python3 -c '
import sys
pre = b"{\"model\":\"plain\",\"pad\":\""
post = b"\"}"
sys.stdout.buffer.write(pre + b"a" * (134217728 - len(pre) - len(post)) + post)' >"$tmp/big.json"
# The bound only keeps a hung upload from holding the test: on a loaded
# machine 128 MiB through the gateway and the Python upstream takes a while.
out=$(curl -s --max-time 200 -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" \
  -H 'Content-Type: application/json' --data-binary @"$tmp/big.json" "$gw/v1/chat/completions")
check "exactly 128 MiB accepted" "$out" 200
check "upstream got all of it" "$(last 'd["size"]')" 134217728
printf 'a' >>"$tmp/big.json"
out=$(curl -s --max-time 60 -w '\n%{http_code}' -H "Authorization: Bearer $token" \
  -H 'Content-Type: application/json' --data-binary @"$tmp/big.json" "$gw/v1/chat/completions")
check "one byte more" "$(code_of "$out") $(err_code "$out")" "413 request_too_large/invalid_request_error"
rm -f "$tmp/big.json"

# Concurrency: two held streams fill maxConcurrent 2; a third is refused at once.
for i in 1 2; do
  chat '{"model":"hold","stream":true}' -N >"$tmp/hold$i.out" &
  pids+=($!)
done
for _ in $(seq 200); do
  [[ $(grep -c '\\"model\\":\\"hold\\"' "$uplog") -ge 2 ]] && break
  sleep 0.05
done
out=$(chat '{"model":"plain"}')
check "no free slot" "$(code_of "$out") $(err_code "$out")" "429 rate_limit_exceeded/rate_limit_exceeded"
touch "$uplog.release"
wait "${pids[-1]}" "${pids[-2]}"
check "held streams finish" "$(grep -c '^data: \[DONE\]' "$tmp/hold1.out" "$tmp/hold2.out" | cut -d: -f2 | tr '\n' ' ')" "1 1 "

# A client that leaves mid-stream frees its request before the upstream's pause ends.
curl -s -N --max-time 1 -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d '{"model":"pause","pause_s":8,"stream":true}' "$gw/v1/chat/completions"
active=""
for _ in $(seq 80); do
  active=$(rpc '{"method":"GetGatewayStatus","args":[]}' | jq_ 'd["result"]["activeConns"]')
  [[ $active == 0 ]] && break
  sleep 0.05
done
check "left stream released" "$active" 0

# DLP blocks a private key before anything else is asked.
out=$(chat '{"model":"plain","messages":[{"role":"user","content":"-----BEGIN PRIVATE KEY-----"}]}')
check "dlp" "$(code_of "$out") $(err_code "$out")" "451 dlp_blocked/dlp_blocked"

# The budget wall: a session cap of one token, already spent.
rpc '{"method":"BudgetSetConfig","args":[{"enabled":true,"sessionTokens":1}]}' >/dev/null
out=$(chat '{"model":"plain"}')
check "budget" "$(code_of "$out") $(err_code "$out")" "429 spend_cap_reached/spend_cap_reached"
case $(body_of "$out" | jq_ 'd["error"]["message"]') in
  # The session wall names what lifts it (a reset of the session, or a higher limit).
  "Kavra Deck budget wall: session token cap reached: "*" / 1. Reset the session usage or raise the session token limit under Usage → Budget settings.") ok=yes ;;
  *) ok=no ;;
esac
check "budget message" "$ok" yes

# Configuration walls come before the budget.
cfg() { printf '{"port":%d,"upstreamUrl":"%s","userToken":"%s","autoStart":true,"maxConcurrent":2}' "$port" "$1" "$2"; }
rpc "{\"method\":\"SaveGatewayConfig\",\"args\":[$(cfg "$up" "")]}" >/dev/null
out=$(chat '{"model":"plain"}')
check "no user token" "$(code_of "$out") $(err_code "$out")" "402 no_balance/no_balance"
rpc "{\"method\":\"SaveGatewayConfig\",\"args\":[$(cfg "" "sk")]}" >/dev/null
out=$(chat '{"model":"plain"}')
check "no upstream" "$(code_of "$out") $(err_code "$out")" "503 gateway_not_configured/gateway_not_configured"

# Every upstream failed.
rpc '{"method":"BudgetSetConfig","args":[{"enabled":false}]}' >/dev/null
rpc "{\"method\":\"SaveGatewayConfig\",\"args\":[$(cfg "http://127.0.0.1:1" "sk")]}" >/dev/null
out=$(chat '{"model":"plain"}')
check "upstream down" "$(code_of "$out") $(err_code "$out")" "502 upstream_error/upstream_error"
case $(body_of "$out" | jq_ 'd["error"]["message"]') in "all upstreams failed: "*) ok=yes ;; *) ok=no ;; esac
check "upstream down message" "$ok" yes

summary
