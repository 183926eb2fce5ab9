#!/usr/bin/env bash
# The local model stack over the web shell: the engine's install plan on this
# platform, an install run through the controller, the engine started
# detached (a stand-in `ollama` first on PATH, at KAVRA_OLLAMA_URL on a free
# loopback port) and still answering after the program has exited; then the
# end-user mode and a machine without the engine.
set -u
bin=${1:?usage: localstack.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

fakebin=$tmp/fakebin
mkdir -p "$fakebin" "$tmp/engine"
ln -s "$(cd "$libdir" && pwd)/localstack/ollama" "$fakebin/ollama"
shopt -s nullglob
basepath=$PATH
PATH=$fakebin:$basepath
port=$(free_port)
engine=http://127.0.0.1:$port
envextra=(KAVRA_OLLAMA_URL="$engine" FAKE_OLLAMA_DIR="$tmp/engine")
start_gui a || { echo "FAIL: web shell did not start"; cat "$tmp/a.err"; exit 1; }
app=${pids[-1]}

r=$(rpc '{"method":"LocalStackInstallPlan","args":["ollama"]}')
check "plan for this platform" "$(jq -c '[.result.tool, .result.env.goos]' <<<"$r")" '["ollama","linux"]'
check "manual is the only step" "$(jq -c '[.result.steps[].id]' <<<"$r")" '["manual"]'
check "native and winget skipped" \
  "$(jq -c '[.result.skipped[] | select(.id == "native" or .id == "winget") | [.id, .code]]' <<<"$r")" \
  '[["native","platform"],["winget","not-windows"]]'
check "the vendor's download page" "$(jq -r '.result.manualUrl' <<<"$r")" "https://ollama.com/download/linux"
check "unknown runtime" "$(rpc '{"method":"LocalStackInstallPlan","args":["lmstudio"]}' | jq -r .error)" \
  "ls-input: unknown runtime"

run=$(rpc '{"method":"InstallPlanStart","args":["ollama"]}')
check "install run started" "$(jq -r '.result.tool' <<<"$run")" ollama
id=$(jq -r '.result.id' <<<"$run")
steps=""
for _ in $(seq 400); do
  steps=$(rpc "{\"method\":\"InstallPlanStatus\",\"args\":[\"$id\"]}" | jq -c '[.result.plan.steps[]?.id]')
  [[ "$steps" != "[]" ]] && break
  sleep 0.05
done
check "the run follows the engine's plan" "$steps" '["manual"]'

check "not running before the start" "$(rpc '{"method":"DetectLocalModels","args":[]}' | jq -r .result.ollama.running)" false
r=$(rpc '{"method":"LocalStackStartRuntime","args":["ollama"]}' --max-time 60)
check "start answers" "$(jq -c . <<<"$r")" '{"result":null}'
notes=("$tmp"/engine/serve-*.json)
check "one engine started" "${#notes[@]}" 1
note=$(cat "${notes[0]}")
epid=$(jq -r .pid <<<"$note")
pids+=("$epid")
check "serve at the engine's address" "$(jq -c '[.args, .host]' <<<"$note")" "[[\"serve\"],\"127.0.0.1:$port\"]"
# Fields 5 and 6 of /proc/<pid>/stat: process group and session.
appsid=$(awk '{print $6}' "/proc/$app/stat")
apppgrp=$(awk '{print $5}' "/proc/$app/stat")
check "a session of its own" "$(jq -r ".sid != $appsid and .pgrp != $apppgrp and .ppid != $app" <<<"$note")" true
d=$(rpc '{"method":"DetectLocalModels","args":[]}')
check "running with its version" "$(jq -c '[.result.ollama.running, .result.ollama.version]' <<<"$d")" '[true,"0.12.3"]'
r=$(rpc '{"method":"LocalStackStartRuntime","args":["ollama"]}' --max-time 60)
check "second start answers" "$(jq -c . <<<"$r")" '{"result":null}'
notes=("$tmp"/engine/serve-*.json)
check "second start started nothing" "${#notes[@]}" 1

kill -TERM "$app"
wait_exit "$app"
check "program exited" "$([[ $code != timeout ]] && echo yes)" yes
check "engine outlives the program" "$(curl -s --max-time 5 "$engine/api/version" | jq -r .version)" 0.12.3

# The white-label end-user mode: every entry is locked, the controller's too.
mkdir -p "$tmp/b/roam/kavra-deck"
printf '{"appMode":"enduser"}' >"$tmp/b/roam/kavra-deck/app-settings.json"
closed=$(free_port)
envextra=(KAVRA_OLLAMA_URL="http://127.0.0.1:$closed" FAKE_OLLAMA_DIR="$tmp/engine")
start_gui b || { echo "FAIL: end-user web shell did not start"; cat "$tmp/b.err"; exit 1; }
locked="ls-locked: this feature is not available in this app mode"
check "start locked" "$(rpc '{"method":"LocalStackStartRuntime","args":["ollama"]}' | jq -r .error)" "$locked"
check "install run locked" "$(rpc '{"method":"InstallPlanStart","args":["ollama"]}' | jq -r .error)" "$locked"
check "plan locked" "$(rpc '{"method":"LocalStackInstallPlan","args":["ollama"]}' | jq -r .error)" "$locked"

# No engine on PATH or in the install folder.
PATH=$basepath
start_gui c || { echo "FAIL: third web shell did not start"; cat "$tmp/c.err"; exit 1; }
check "no engine program" "$(rpc '{"method":"LocalStackStartRuntime","args":["ollama"]}' | jq -r .error)" \
  "ls-no-runtime: the engine program was not found"
notes=("$tmp"/engine/serve-*.json)
check "nothing else was started" "${#notes[@]}" 1

summary
