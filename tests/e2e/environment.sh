#!/usr/bin/env bash
# The Environment page's methods over the web shell: a variable set there is
# seen by new login and interactive bash shells and its journal entry undoes
# it; PATH folders are refused, listed, added once and undone one by one; the
# autostart switch writes an XDG entry Debian's validator accepts, journalled
# and undone; git's identity comes from the user's own configuration.
set -u
bin=${1:?usage: environment.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

root=$tmp/main
mkdir -p "$root"
printf '[user]\n\tname = Ada Lovelace\n\temail = ada@example.test\n' >"$root/.gitconfig"
# A new shell of the user: nothing of the program's own environment.
shell() { env -i HOME="$root" PATH=/usr/bin:/bin TERM=dumb "$@" 2>/dev/null </dev/null; }

start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
main_pid=${pids[-1]}
journal=$root/roam/kavra-deck/rollback
entry=$root/config/autostart/kavra-deck.desktop
history() { rpc '{"method":"GetRollbackHistory","args":[]}'; }

# A variable: journalled first, seen by new shells, undone by its entry.
check "set a variable" "$(rpc '{"method":"SetEnvironmentVariable","args":["KAVRA_T","a b"]}')" '{"result":null}'
h=$(history)
check "one entry" "$(jq '.result | length' <<<"$h")" 1
check "its action" "$(jq -r '.result[0].action' <<<"$h")" env_set
check "its new value" "$(jq -r '.result[0].newValue' <<<"$h")" "KAVRA_T=a b"
check "it did not exist" "$(jq -r '.result[0].oldExists' <<<"$h")" false
id=$(jq -r '.result[0].id' <<<"$h")
check "the entry file is private" "$(stat -c %a "$journal/$id.json" "$journal")" $'600\n700'
check "the file records no executable" "$(jq 'has("oldExePath")' "$journal/$id.json")" false
for mode in -lc -ic; do
  check "bash $mode sees the variable" "$(shell bash $mode 'echo "$KAVRA_T"')" "a b"
done
check "undo the variable" "$(rpc '{"method":"ApplyRollback","args":["'"$id"'"]}')" '{"result":null}'
for mode in -lc -ic; do
  check "bash $mode no longer sees it" "$(shell bash $mode 'echo "[$KAVRA_T]"')" "[]"
done
check "the applied entry is gone" "$(test -e "$journal/$id.json" && echo present || echo gone)" gone
again=$(rpc '{"method":"ApplyRollback","args":["'"$id"'"]}')
check "applying it again is refused" "$(jq -r .error <<<"$again" | grep -c "^rollback entry \"$id\" not found: ")" 1
check "the undo journalled the delete" "$(history | jq -r '[.result[].action] | join(",")')" "env_delete"

# The user PATH.
before=$(history | jq '.result | length')
bad=$(rpc '{"method":"AddToPath","args":["/x:/y"]}')
check "a folder with a separator is refused" "$(jq -r .error <<<"$bad")" \
  'directory must not contain a PATH separator or control character: "/x:/y"'
check "nothing journalled for it" "$(history | jq '.result | length')" "$before"
mkdir -p "$root/tools/bin" "$root/later/bin"
printf '#!/bin/sh\necho tool ran\n' >"$root/tools/bin/kavra-e2e-tool"
chmod +x "$root/tools/bin/kavra-e2e-tool"
rpc '{"method":"AddToPath","args":["'"$root/tools/bin"'"]}' >/dev/null
first=$(history | jq -r '.result[0] | select(.action == "path_add") | .id')
check "the add is journalled" "$(jq -r '.action' "$journal/$first.json")" path_add
env_json=$(rpc '{"method":"GetSystemEnvironment","args":[]}')
check "the folder is listed as existing" \
  "$(jq -c --arg d "$root/tools/bin" '[.result.pathEntries[] | select(.dir == $d) | .exists]' <<<"$env_json")" '[true]'
rpc '{"method":"AddToPath","args":["'"$root/tools/bin/"'"]}' >/dev/null
check "adding it again journals nothing" "$(history | jq '.result | length')" $((before + 1))
check "a login shell runs the folder's program" "$(shell bash -lc 'kavra-e2e-tool')" "tool ran"
rpc '{"method":"AddToPath","args":["'"$root/later/bin"'"]}' >/dev/null
check "undo the first add" "$(rpc '{"method":"ApplyRollback","args":["'"$first"'"]}')" '{"result":null}'
entries=$(rpc '{"method":"GetSystemEnvironment","args":[]}' | jq -r '[.result.pathEntries[].dir] | join(",")')
check "the later folder stays" "$entries" "$root/later/bin"
check "login shells lose only the first folder" \
  "$(shell bash -lc 'case ":$PATH:" in *:'"$root"'/tools/bin:*) echo first;; *:'"$root"'/later/bin:*) echo later;; esac')" later

# Git, as the user configured it.
git_json=$(jq -c .result.git <<<"$env_json")
check "git is found" "$(jq -r .installed <<<"$git_json")" true
check "git's version" "$(jq -r .version <<<"$git_json")" "$(git --version)"
check "git's user name" "$(jq -r .userName <<<"$git_json")" "Ada Lovelace"
check "git's e-mail" "$(jq -r .userEmail <<<"$git_json")" "ada@example.test"

# Autostart.
status=$(rpc '{"method":"AutostartStatus","args":[]}')
check "autostart off at first" "$(jq -r .result.enabled <<<"$status")" false
check "its location" "$(jq -r .result.location <<<"$status")" "~/config/autostart/kavra-deck.desktop"
check "the planned command names this program" "$(jq -r .result.plannedCommand <<<"$status")" "\"$(readlink -f "$bin")\" --minimized"
on=$(rpc '{"method":"SetAutostartEnabled","args":[true]}')
check "enabled" "$(jq -r .result.enabled <<<"$on")" true
check "minimised as the setting says" "$(jq -r .result.args <<<"$on")" --minimized
check "not stale" "$(jq -r '[.result.exeStale, .result.needsRefresh] | join(",")' <<<"$on")" "false,false"
check "the entry names this program" "$(grep -c "^Exec=\"$(readlink -f "$bin")\" --minimized$" "$entry")" 1
check "desktop-file-validate accepts it" "$(desktop-file-validate "$entry" 2>&1; echo "rc=$?")" "rc=0"
check "AutostartStatus says enabled" "$(rpc '{"method":"AutostartStatus","args":[]}' | jq -r .result.enabled)" true
on_id=$(history | jq -r '.result[0] | select(.action == "autostart_enable") | .id')
check "the enable is journalled" "$(jq -r '[.oldExists, has("oldExePath")] | join(",")' "$journal/$on_id.json")" "false,false"
check "undo the enable" "$(rpc '{"method":"ApplyRollback","args":["'"$on_id"'"]}')" '{"result":null}'
check "the entry is gone" "$(test -e "$entry" && echo present || echo gone)" gone
check "autostart off again" "$(rpc '{"method":"AutostartStatus","args":[]}' | jq -r .result.enabled)" false

# An entry left by another copy of the program.
mkdir -p "$(dirname "$entry")"
printf '[Desktop Entry]\nType=Application\nName=Kavra Deck\nExec="/opt/old copy/kavra-deck" --minimized\n' >"$entry"
stale=$(rpc '{"method":"AutostartStatus","args":[]}')
check "another executable is stale" "$(jq -r '[.result.exeStale, .result.needsRefresh] | join(",")' <<<"$stale")" "true,true"
check "the registered executable" "$(jq -r .result.registeredExe <<<"$stale")" "/opt/old copy/kavra-deck"
rpc '{"method":"SaveDesktopPrefs","args":[{"startMinimized":false,"closeToTray":false}]}' >/dev/null
moved=$(rpc '{"method":"AutostartStatus","args":[]}')
check "saving the preferences moves the entry to this program" \
  "$(jq -r '[.result.registeredExe, .result.args, .result.needsRefresh] | join(",")' <<<"$moved")" "$(readlink -f "$bin"),,false"

kill -TERM "$main_pid"
wait_exit "$main_pid"
check "exit after SIGTERM" "$code" 0
summary
