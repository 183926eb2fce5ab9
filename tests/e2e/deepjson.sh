#!/usr/bin/env bash
# JSON nested 9,990 deep (inside the parser's limit) to the web shell's /rpc
# and to every model route of the gateway, with the program on small stacks
# (ulimit -s 1024 sets the default stack of every thread it does not size
# itself): each answers an error and the program stays up. Also: the Host
# rule on the model routes, and a client key in the query never forwarded.
set -u
bin=${1:?usage: deepjson.sh <kavra-deck binary>}
here=$(dirname "$0")
source "$here/lib.sh"

ulimit -s 1024
start_gateway deep
prog=${pids[-1]}
deep() {  # deep <n> <prefix> <suffix>: prefix, n nested arrays, suffix
  python3 -c 'import sys; n=int(sys.argv[1]); sys.stdout.write(sys.argv[2] + "["*n + "]"*n + sys.argv[3])' "$@"
}
post() {  # post <path> <body file> [curl args...]: the status
  curl -s -o "$tmp/answer" -w '%{http_code}' --max-time 20 -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' --data-binary "@$2" "${@:3}" "$gw$1"
}
up() { kill -0 "$prog" 2>/dev/null && [[ $(status "$gw/health") == 200 ]] && echo up; }

deep 9990 '{"method":"GetSystemInfo","args":[' ']}' >"$tmp/rpc.json"
code=$(curl -s -o "$tmp/rpc.out" -w '%{http_code}' --max-time 20 -H "Authorization: Bearer tok" \
  --data-binary "@$tmp/rpc.json" "$url/rpc")
check "deep /rpc refused" "$code" 400
check "deep /rpc error" "$(jq_ '"exceeded max depth" in d["error"]' <"$tmp/rpc.out")" True
check "up after deep /rpc" "$(up)" up

schema=$(deep 4995 '' '')
contents='"contents":[{"role":"user","parts":[{"text":"hi"}]}]'
gem=/v1beta/models/gemini-x:generateContent
cases=(
  "gemini parameters|$gem|{$contents,\"tools\":[{\"functionDeclarations\":[{\"name\":\"f\",\"parameters\":$(deep 9990 '' '')}]}]}"
  "gemini response schema|$gem|{$contents,\"generationConfig\":{\"responseMimeType\":\"application/json\",\"responseSchema\":$(deep 9990 '' '')}}"
  "gemini whole body|$gem|$(deep 9990 '' '')"
  "gemini stream parameters|/v1beta/models/gemini-x:streamGenerateContent?alt=sse|{$contents,\"tools\":[{\"functionDeclarations\":[{\"name\":\"f\",\"parameters\":$(deep 9990 '' '')}]}]}"
  "chat tools|/v1/chat/completions|{\"model\":\"plain\",\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}],\"tools\":[{\"type\":\"function\",\"function\":{\"name\":\"f\",\"parameters\":$(deep 9990 '' '')}}]}"
  "anthropic tools|/v1/messages|{\"model\":\"plain\",\"max_tokens\":5,\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}],\"tools\":[{\"name\":\"f\",\"input_schema\":$(deep 9990 '' '')}]}"
  "responses tools|/v1/responses|{\"model\":\"plain\",\"input\":\"hi\",\"tools\":[{\"type\":\"function\",\"name\":\"f\",\"parameters\":$(deep 9990 '' '')}]}"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name path body <<<"$c"
  printf '%s' "$body" >"$tmp/body.json"
  code=$(post "$path" "$tmp/body.json")
  check "$name answered" "$([[ $code =~ ^[2-5][0-9][0-9]$ ]] && echo yes || echo "status $code")" yes
  check "up after $name" "$(up)" up
done
# Gemini normalises schemas itself: too deep a one is refused in its dialect.
printf '%s' "{$contents,\"tools\":[{\"functionDeclarations\":[{\"name\":\"f\",\"parameters\":$schema}]}]}" >"$tmp/body.json"
check "deep gemini schema refused" "$(post "$gem" "$tmp/body.json")" 400
check "deep gemini schema error" "$(jq_ 'd["error"]["status"]' <"$tmp/answer")" INVALID_ARGUMENT

# A foreign Host is refused on the model routes too, even with a valid token.
printf '%s' '{"model":"plain","messages":[{"role":"user","content":"hi"}]}' >"$tmp/body.json"
check "foreign host refused" "$(post /v1/chat/completions "$tmp/body.json" -H 'Host: evil.example')" 403
# A client key in the query is the gateway's, never the upstream's.
before=$(wc -l <"$uplog")
check "query key request" "$(post '/v1/chat/completions?key=client-key-e2e&x=1' "$tmp/body.json")" 200
check "query key not forwarded" "$(tail -n +$((before + 1)) "$uplog" | grep -c 'client-key-e2e')" 0
check "other query kept" "$(tail -n 1 "$uplog" | jq_ 'd["path"]')" "/v1/chat/completions?x=1"
check "up at the end" "$(up)" up

summary
