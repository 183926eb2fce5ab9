#!/usr/bin/env bash
# Drives the built program through its command line and the loopback web
# shell, on temporary folders: mode dispatch, the /rpc protocol and its
# guards, and what a start leaves in the data folder.
set -u
bin=${1:?usage: webshell_cli.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"
run_env() {
  envs "$1"
  "${envcmd[@]}" "${@:2}"
}

# --hook spools the event and exits 0 whatever it holds; it never opens the log.
echo '{"hook_event_name":"Stop"}' | run_env hook "$bin" --hook extra args
check "--hook exit code" "$?" 0
check "--hook leaves only its spool" "$(ls "$tmp/hook/roam/kavra-deck" 2>/dev/null)" "hook-events"
# --bashguard with nothing to judge lets it pass silently and writes no files.
run_env other "$bin" --bashguard </dev/null >"$tmp/bashguard.out" 2>"$tmp/bashguard.err"
check "--bashguard exit code" "$?" 0
check "--bashguard output" "$(cat "$tmp/bashguard.out")" ""
check "--bashguard writes nothing" "$(ls "$tmp/other/roam/kavra-deck" 2>/dev/null)" ""

# The window path: upper-case --HOOK and a lone --update-supervisor are no modes.
for args in "--HOOK" "--update-supervisor"; do
  name=gui${args//-/}
  if start_gui "$name" $args; then check "$args starts the GUI" ok ok; else check "$args starts the GUI" no ok; fi
done

start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
check "GetSystemInfo" "$(rpc '{"method":"GetSystemInfo","args":[]}')" \
  "{\"result\":{\"appVersion\":\"$("$bin" --version | cut -d' ' -f2)\",\"os\":\"linux\",\"arch\":\"$(case $(uname -m) in x86_64) echo amd64;; aarch64) echo arm64;; *) uname -m;; esac)\"}}"
check "no token" "$(status -d '{"method":"GetSystemInfo","args":[]}' "$url/rpc")" 401
check "wrong token" "$(status -H 'Authorization: Bearer nope' -d '{}' "$url/rpc")" 401
check "foreign Host" "$(status -H 'Authorization: Bearer tok' -H 'Host: evil.example' -d '{}' "$url/rpc")" 403
check "foreign Origin" "$(status -H 'Authorization: Bearer tok' -H 'Origin: http://evil.example' -d '{}' "$url/rpc")" 403
check "unknown method" "$(rpc '{"method":"Nope","args":[]}')" '{"error":"unknown method \"Nope\""}'
check "argument count" "$(rpc '{"method":"GetLaunchPrefs","args":[1]}')" '{"error":"method GetLaunchPrefs: want 0 arguments, got 1"}'
check "set launch prefs" "$(rpc '{"method":"SetSkipPermissionPrompts","args":[true]}')" '{"result":null}'
check "get launch prefs" "$(rpc '{"method":"GetLaunchPrefs","args":[]}')" '{"result":{"skipPermissionPrompts":true}}'
check "launch-prefs.json mode" "$(stat -c %a "$tmp/main/roam/kavra-deck/launch-prefs.json" 2>/dev/null)" 600
check "config dir of the named store" "$(rpc '{"method":"GetConfigDir","args":[]}')" "{\"result\":\"$tmp/main/roam/kavra-deck/configs\"}"
check "open config dir" "$(rpc '{"method":"OpenConfigDir","args":[]}')" '{"result":null}'
check "set app mode" "$(rpc '{"method":"SetAppMode","args":[" Reseller "]}')" '{"result":null}'
check "get app mode" "$(rpc '{"method":"GetAppMode","args":[]}')" '{"result":"reseller"}'
check "keyring set" "$(rpc '{"method":"KeyringSet","args":["e2e","v1"]}')" '{"result":null}'
check "keyring get" "$(rpc '{"method":"KeyringGet","args":["e2e"]}')" '{"result":"v1"}'
check "keyring file sealed" "$(head -c 5 "$tmp/main/roam/kavra-deck/keyring-fallback/e2e.secret" 2>/dev/null)" "sbx1:"
check "runtime events" "$(rpc '{"method":"GetRuntimeEvents","args":[5]}')" '{"result":[]}'
check "runtime health" "$(rpc '{"method":"GetRuntimeHealthSummary","args":[]}' | grep -c '"crashCount24h":0')" 1
check "usage report" "$(rpc '{"method":"GetUsageReport","args":[7]}' | grep -c '"promptCount":0')" 1
check "undo unknown entry" "$(rpc '{"method":"UndoAuditEntry","args":["x"]}' | grep -c 'not found')" 1

# The app registry: fifteen built-ins sealed on disk, in clear for the page.
reg=$tmp/main/roam/kavra-deck/app-registry.json
check "app registry entries" "$(jq length "$reg" 2>/dev/null)" 15
check "app registry tokens sealed" "$(jq '[.[].token | startswith("sbx1:")] | all' "$reg" 2>/dev/null)" true
check "app registry file mode" "$(stat -c %a "$reg" 2>/dev/null)" 600
apps=$(rpc '{"method":"GetRegisteredApps","args":[]}')
check "registered apps over rpc" "$(jq '.result | length' <<<"$apps")" 15
check "tokens in clear over rpc" "$(jq '[.result[].token | test("^sk-deck-[0-9a-f]{32}$")] | all' <<<"$apps")" true
old_token=$(rpc '{"method":"GetRegisteredApp","args":["codex"]}' | jq -r .result.token)
new_token=$(rpc '{"method":"ResetAppToken","args":["codex"]}' | jq -r .result)
check "reset token changes it" "$([[ -n "$new_token" && "$new_token" != "$old_token" ]] && echo yes)" yes
check "reset token is the stored one" "$(rpc '{"method":"GetRegisteredApp","args":["codex"]}' | jq -r .result.token)" "$new_token"
check "launch refuses a folder with &" "$(rpc '{"method":"LaunchToolInTerminalAt","args":["codex","/tmp/a&b"]}' | jq -r .error)" \
  "bad-cwd: 工作目录 /tmp/a&b 含有字符 '&',无法安全地在终端里打开"

traces=$tmp/main/roam/kavra-deck/diagnostics/startup-traces.json
for _ in $(seq 100); do [[ -s "$traces" ]] && break; sleep 0.05; done
check "start-up trace lists services-init" "$(grep -c '"name": "services-init"' "$traces" 2>/dev/null)" 1
# The application's phases follow the process entry's, in their fixed order.
phases=$(grep -o '"name": "[a-z-]*"' "$traces" | cut -d'"' -f4 | tr '\n' ' ')
check "start-up phases in order" "${phases#*services-init }" \
  "activity-bus audit-undo-handlers upgrade-boot whitelabel-sidecar gateway-autostart config-watch update-scheduler live-watcher notify-subsystem download-engine memory routines osaware cistatus hookbridge convsearch tray-start hotkey-start "
check "deck.db created" "$(test -s "$tmp/main/roam/kavra-deck/deck.db" && echo yes)" yes
check "no start-up warnings" "$(grep -c '^Warning:' "$tmp/main.out")" 0

# SIGTERM ends the program with exit code 0.
main_pid=${pids[-1]}
kill -TERM "$main_pid"
wait_exit "$main_pid"
check "exit after SIGTERM" "$code" 0
check "database folded on shutdown" "$(ls "$tmp/main/roam/kavra-deck/deck.db-wal" 2>/dev/null | wc -l)" 0
check "final log line" "$(tail -n 1 "$tmp/main/roam/kavra-deck/logs/deck.log" | grep -c 'shutdown: complete')" 1

# A second SIGTERM while shutting down is absorbed; the next start finds the
# database intact and applies no migration twice.
start_gui main || { echo "FAIL: second start"; cat "$tmp/main.err"; exit 1; }
main_pid=${pids[-1]}
kill -TERM "$main_pid"; kill -TERM "$main_pid"
wait_exit "$main_pid"
check "exit after two SIGTERMs" "$code" 0
check "restart after two SIGTERMs warns nothing" "$(grep -c '^Warning:' "$tmp/main.out")" 0

# A database written by a newer program is reported, not downgraded.
if command -v python3 >/dev/null; then
  python3 -c 'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); c.execute("INSERT INTO schema_version(version) VALUES (99)"); c.commit()' \
    "$tmp/main/roam/kavra-deck/deck.db" 2>"$tmp/py.err" || cat "$tmp/py.err"
  start_gui main || { echo "FAIL: third start"; cat "$tmp/main.err"; exit 1; }
  # The start-up warnings are printed by a phase that may end after the shell listens.
  for _ in $(seq 200); do
    grep -q '^Warning: .*99' "$tmp/main.out" && break
    sleep 0.05
  done
  check "newer schema reported" "$(grep -c '^Warning: .*99' "$tmp/main.out")" 1
  kill -TERM "${pids[-1]}"
fi

summary
