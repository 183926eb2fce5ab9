#!/usr/bin/env bash
# One window per user, through the web shell on a temporary home and runtime
# folder: a later start hands its link to the running one and exits; a bare
# later start only shows it; links from another user, empty connections and
# a killed first instance's leftovers; the deck:// scheme's desktop entry.
set -u
bin=${1:?usage: single_instance.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

field() { python3 -c 'import json,sys; j=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"; }
count() { grep -c "^event: $1\$" "$tmp/events.txt" 2>/dev/null; }
# wait_count <event> <n>: polls the event stream until it holds n of them.
wait_count() {
  for _ in $(seq 200); do [[ $(count "$1") -ge $2 ]] && return 0; sleep 0.05; done
  return 1
}
# The data line after the last occurrence of an event.
last_data() { awk -v ev="event: $1" '$0 == ev {getline; d=$0} END {sub(/^data: /, "", d); print d}' "$tmp/events.txt"; }
events() {
  curl -s -N --max-time 60 -D "$tmp/events.hdr" -H "Authorization: Bearer tok" "$url/events" >"$tmp/events.txt" &
  pids+=($!)
  for _ in $(seq 200); do grep -q "text/event-stream" "$tmp/events.hdr" 2>/dev/null && break; sleep 0.05; done
  # The page listens: events are no longer held for it.
  curl -s --max-time 5 -H "Authorization: Bearer tok" -d '{"event":"frontend:ready"}' "$url/emit" >/dev/null
}
second() {  # second [args...]: a later start in A's environment; sets $code and $ms
  envs a
  local began=$(date +%s%N)
  "${envcmd[@]}" "$bin" "$@" >"$tmp/second.out" 2>"$tmp/second.err" &
  wait_exit $!
  ms=$((($(date +%s%N) - began) / 1000000))
}

start_gui a || { echo "FAIL: web shell did not start"; cat "$tmp/a.err"; exit 1; }
apid=${pids[-1]}
events
sock=$tmp/a/run/kavra-deck-$(id -un).sock
check "socket is private" "$(stat -c %a "$sock")" 600

# An open link handed over.
mkdir -p "$tmp/proj one"
second "deck://open?action=assist&cwd=$tmp/proj one"
check "hand-over exits 0" "$code" 0
echo "hand-over took ${ms} ms"
wait_count deeplink:open 1
check "open event cwd" "$(field "$(last_data deeplink:open)" 'j["cwd"]')" "$tmp/proj one"
check "open event action" "$(field "$(last_data deeplink:open)" 'j["action"]')" assist

# A bare start shows A and sends nothing; neither does --minimized.
second
check "bare start exits 0" "$code" 0
second --minimized
check "minimized start exits 0" "$code" 0

# Another user and an empty connection dispatch nothing.
link="deck://open?action=assist&cwd=$tmp"
if command -v setpriv >/dev/null && [[ $(id -u) -eq 0 ]]; then
  # The system's python: the runner's own may live in a folder nobody cannot read.
  setpriv --reuid nobody --regid nogroup --clear-groups /usr/bin/python3 - "$sock" "$link" <<'PY' 2>/dev/null
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1]); s.sendall(sys.argv[2].encode()); s.close()
PY
  check "another user cannot connect" "$?" 1
fi
python3 - "$sock" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.close()
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b" \r\n"); s.close()
PY
# A link after them all: once its event is here, the others had their turn.
second "deck://open?action=bogus"
wait_count deeplink:open-error 1
# Served on their own threads: give the earlier ones the same bound.
for _ in $(seq 20); do [[ $(count deeplink:open) -gt 1 ]] && break; sleep 0.05; done
check "only the handed-over open link was dispatched" "$(count deeplink:open)" 1
check "nothing else was sent" "$(grep -c '^event: deeplink:' "$tmp/events.txt")" 2

# A download link handed over: the running download centre takes it in.
second "deck://download?url=https%3A%2F%2Fexample.com%2Fa.zip"
# Answered once the engine, started for it, has the link: up to 60 s on a loaded machine.
for _ in $(seq 1200); do [[ $(count deeplink:download) -ge 1 ]] && break; sleep 0.05; done
got=$(last_data deeplink:download)
check "download count" "$(field "$got" 'j["count"]')" 1
check "download ok" "$(field "$got" 'j["ok"]')" True

# The scheme's desktop entry, made the default handler where xdg-mime runs.
desktop=$tmp/a/data/applications/kavra-deck-url.desktop
for _ in $(seq 100); do [[ -s $desktop ]] && break; sleep 0.05; done
check "desktop MimeType" "$(grep -c '^MimeType=x-scheme-handler/deck;$' "$desktop")" 1
check "desktop Exec" "$(grep -c "^Exec=\"$(readlink -f "$bin")\" %u\$" "$desktop")" 1
check "desktop NoDisplay" "$(grep -c '^NoDisplay=true$' "$desktop")" 1
if command -v xdg-mime >/dev/null; then
  envs a
  for _ in $(seq 100); do
    handler=$("${envcmd[@]}" xdg-mime query default x-scheme-handler/deck 2>/dev/null)
    [[ $handler == kavra-deck-url.desktop ]] && break
    sleep 0.05
  done
  check "default scheme handler" "$handler" kavra-deck-url.desktop
fi

# After kill -9 the lock is gone with A: the next start is the first instance.
kill -9 "$apid"
wait "$apid" 2>/dev/null
check "socket file left behind" "$([[ -S $sock ]] && echo yes)" yes
start_in a a2 || { echo "FAIL: no first instance after kill -9"; cat "$tmp/a2.err"; exit 1; }
check "new first instance listens" "$(grep -c 'Warning: deeplink' "$tmp/a2.err")" 0
second "deck://open?action=assist&cwd=$tmp/proj one"
check "hand-over to the new instance" "$code" 0

# Without a private folder there is no link server, and the program still runs.
mkdir -p -m 755 "$tmp/opentmp/kavra-deck-$(id -u)"
chmod 755 "$tmp/opentmp/kavra-deck-$(id -u)"
envextra=(XDG_RUNTIME_DIR= TMPDIR="$tmp/opentmp")
start_gui open || { echo "FAIL: no start without a private folder"; cat "$tmp/open.err"; exit 1; }
check "runs without a link server" "$(grep -c '^Warning: deeplink server init failed: ' "$tmp/open.err")" 1
check "no socket in the open folder" "$(ls "$tmp/opentmp/kavra-deck-$(id -u)" | wc -l)" 0
envextra=()

summary
