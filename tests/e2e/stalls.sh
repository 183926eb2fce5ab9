#!/usr/bin/env bash
# Stalled request bodies against the real program's gateway: 64 clients that
# send one byte of their body and then nothing neither hold the concurrency
# slots nor the server, so a 65th ordinary request is answered while they
# stall; the stalled connections are closed at the body idle timeout (10 s)
# and the server's threads go back to their count before the stall.
set -u
bin=${1:?usage: stalls.sh <kavra-deck binary>}
here=$(dirname "$0")
source "$here/lib.sh"

# Two slots: 64 stalled bodies would lock the route out if they held them.
start_gateway stalls ',"maxConcurrent":2'
prog=${pids[-1]}
gwport=${gw##*:}
threads() { ls "/proc/$prog/task" | wc -l; }
chat() {  # chat <seconds>: the status of one ordinary chat request
  curl -s -o /dev/null -w '%{http_code}' --max-time "$1" -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' --data-binary '{"model":"plain","messages":[{"role":"user","content":"hi"}]}' \
    "$gw/v1/chat/completions"
}

# Warm: the threads an ordinary request brings up are part of the base.
check "warm-up request" "$(chat 10)" 200
check "second warm-up request" "$(chat 10)" 200
base=$(threads)

python3 "$here/hardening/stall_clients.py" "$gwport" /v1/chat/completions "$token" 64 40 >"$tmp/stall.out" &
stallers=$!
pids+=($stallers)
for _ in $(seq 200); do grep -q '^ready' "$tmp/stall.out" && break; sleep 0.05; done
check "stalled clients sent" "$(head -1 "$tmp/stall.out")" ready
# Every stalled body is being read by the server before the 65th arrives:
# what each stalled client sent is taken in, nothing waits in its socket.
taken_in() { ss -Htn state established "( sport = :$gwport )" | awk '$1 == 0' | wc -l; }
for _ in $(seq 200); do (($(taken_in) >= 64)) && break; sleep 0.05; done
check "stalled bodies being read" "$(( $(taken_in) >= 64 ))" 1

# Served while all 64 still hold their connections (they are closed at the
# 10 s idle timeout, and the stall client ends only once every one is), so the
# stalled bodies did not keep it waiting; how fast is a figure for bench/.
check "65th request served" "$(chat 8)" 200
check "served before the stalled connections were closed" "$(kill -0 "$stallers" 2>/dev/null && echo yes)" yes
check "program still up" "$(kill -0 "$prog" 2>/dev/null && echo up)" up

# Closed at the idle timeout: not before it, and not long after.
wait "$stallers"
result=$(tail -1 "$tmp/stall.out")
check "stalled connections closed" "$(jq_ 'd["closed"]' <<<"$result")" 64
check "closed at the idle timeout" "$(jq_ '"yes" if 9.5 <= d["min"] and d["max"] <= 20 else d' <<<"$result")" yes
check "stalled bodies answered as unreadable" "$(jq_ 'd["statuses"]' <<<"$result")" "['HTTP/1.1 400 Bad Request']"

# Handler threads leave once idle (30 s); the pool keeps two spare ones.
now=$(threads)
for _ in $(seq 900); do
  now=$(threads)
  ((now <= base + 2)) && break
  sleep 0.1
done
((now <= base + 2)) && back=yes || back="$now threads, base $base"
check "threads back to their base count" "$back" yes
check "served after the stall" "$(chat 10)" 200

summary
