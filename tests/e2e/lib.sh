# Shared by the end-to-end scripts: temporary folders, checks, and starting
# the program in web-shell mode on a clean environment. Source it after
# setting $bin.
tmp=$(mktemp -d)
pids=()
# python3 on PATH may be a version manager's shim, which starts a shell and a few
# programs on every call (most of a second on a small machine); the scripts call
# python for nearly every check, so a link to the interpreter it stands for goes
# first on PATH (a link, not a function: `python3 ... &` must leave the server's
# own pid in $!).
if python3_bin=$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null) && [[ -x "$python3_bin" ]]; then
  mkdir -p "$tmp/.python"
  ln -s "$python3_bin" "$tmp/.python/python3"
  PATH="$tmp/.python:$PATH"
fi
envextra=()
libdir=$(dirname "${BASH_SOURCE[0]}")
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
passed=0
failed=0
check() {  # check <name> <got> <want>
  if [[ "$2" == "$3" ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $1: got [$2] want [$3]"
  fi
}
summary() {
  echo "$passed passed, $failed failed"
  [[ $failed -eq 0 ]]
}

envs() {  # sets $envcmd: a clean environment rooted in $tmp/$1
  local root=$tmp/$1
  mkdir -p "$root"
  # Each root is its own user session: its own single-instance socket.
  mkdir -p -m 700 "$root/run"
  envcmd=(env -i PATH="$PATH" HOME="$root" APPDATA="$root/roam" XDG_DATA_HOME="$root/data"
    XDG_CONFIG_HOME="$root/config" XDG_RUNTIME_DIR="$root/run" KAVRA_SHELL=web KAVRA_SHELL_PORT=0 KAVRA_SHELL_TOKEN=tok
    # Outside hosts are never asked: a script may point them at loopback fakes,
    # else port 1 refuses at once. Every host the program can dial has one here.
    KAVRA_GATEWAY_URL="${KAVRA_GATEWAY_URL-http://127.0.0.1:1/v1}"
    KAVRA_HUB_URL="${KAVRA_HUB_URL:-http://127.0.0.1:1}"
    KAVRA_GITHUB_API_URL="${KAVRA_GITHUB_API_URL:-http://127.0.0.1:1}"
    KAVRA_NPM_REGISTRY_URL="${KAVRA_NPM_REGISTRY_URL:-http://127.0.0.1:1}"
    KAVRA_NODE_DIST_URL="${KAVRA_NODE_DIST_URL:-http://127.0.0.1:1}"
    KAVRA_BUN_DIST_URL="${KAVRA_BUN_DIST_URL:-http://127.0.0.1:1}"
    KAVRA_CN_MIRROR_URL="${KAVRA_CN_MIRROR_URL:-http://127.0.0.1:1}"
    KAVRA_RELEASE_NOTES_URL="${KAVRA_RELEASE_NOTES_URL:-http://127.0.0.1:1}"
    KAVRA_PRESET_FEED_URL="${KAVRA_PRESET_FEED_URL:-http://127.0.0.1:1/presets/}"
    KAVRA_CLAUDE_RELEASE_URL="${KAVRA_CLAUDE_RELEASE_URL:-http://127.0.0.1:1}"
    KAVRA_CODEX_RELEASE_URL="${KAVRA_CODEX_RELEASE_URL:-http://127.0.0.1:1}"
    KAVRA_API_URL="${KAVRA_API_URL:-http://127.0.0.1:1}"
    KAVRA_AUTH_ISSUER="${KAVRA_AUTH_ISSUER:-http://127.0.0.1:1}"
    KAVRA_INTERNET_PROBE="${KAVRA_INTERNET_PROBE:-127.0.0.1:1}"
    KAVRA_DOCTOR_TLS_HOSTS="${KAVRA_DOCTOR_TLS_HOSTS:-127.0.0.1:1}"
    KAVRA_PRICING_FEED_HOST="${KAVRA_PRICING_FEED_HOST:-127.0.0.1:1}"
    KAVRA_TELEGRAM_API="${KAVRA_TELEGRAM_API:-http://127.0.0.1:1}"
    KAVRA_SKILLS_REPO_URL="${KAVRA_SKILLS_REPO_URL:-https://127.0.0.1:1/skills.git}")
  # A sanitizer build (make asan) writes its reports where these say.
  local v
  for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
    [[ -n "${!v:-}" ]] && envcmd+=("$v=${!v}")
  done
  return 0
}

# start_in <root> <log> [args...]: starts the program in the environment of
# $tmp/<root> plus the assignments in $envextra, output in
# $tmp/<log>.out/.err; sets $url once it listens.
start_in() {
  envs "$1"
  local log=$2
  shift 2
  # Emptied here, not only by the redirection below: that one happens in the
  # started child, after this shell may already have read a restart's log and
  # found the last run's address in it.
  : >"$tmp/$log.out"
  : >"$tmp/$log.err"
  # Started directly (not through a function) so $! is the program itself.
  "${envcmd[@]}" "${envextra[@]}" "$bin" "$@" >>"$tmp/$log.out" 2>>"$tmp/$log.err" &
  pids+=($!)
  url=""
  for _ in $(seq 600); do
    url=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$tmp/$log.out" 2>/dev/null | head -1)
    [[ -n "$url" ]] && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.05
  done
  return 1
}
start_gui() {  # start_gui <name> [args...]
  local name=$1
  shift
  start_in "$name" "$name" "$@"
}

rpc() {  # rpc <body> [curl args...]
  curl -s --max-time 10 -H "Authorization: Bearer tok" -d "$1" "${@:2}" "$url/rpc"
}
status() {
  curl -s --max-time 10 -o /dev/null -w '%{http_code}' "$@"
}
# system_profile: GetSystemProfile's answer. Each probe has a few seconds of the collector's
# budget; on a loaded machine one can overrun it, so a profile with a timed-out probe is
# collected again (twice at most) before the caller looks at it.
system_profile() {
  local p
  p=$(rpc '{"method":"GetSystemProfile","args":[]}')
  for _ in 1 2; do
    [[ $(jq '[.result.probes[]? | select(.timedOut == true)] | length' <<<"$p") == 0 ]] && break
    p=$(curl -s --max-time 30 -H "Authorization: Bearer tok" -d '{"method":"RefreshSystemProfile","args":[]}' "$url/rpc")
  done
  printf '%s\n' "$p"
}
# wait_exit <pid>: sets $code to the exit code, or "timeout" after 30 s (a loaded machine may
# take a while over a shutdown; a restart before the end finds the first-instance lock held).
wait_exit() {
  code=timeout
  for _ in $(seq 600); do
    if ! kill -0 "$1" 2>/dev/null; then wait "$1"; code=$?; return; fi
    sleep 0.05
  done
}

# serve_bg <name> <command...>: starts a loopback fake in the background,
# output in $tmp/<name>.out; sets $served to the first http://127.0.0.1:<port>
# it prints, or fails with its output.
serve_bg() {
  local name=$1
  shift
  : >"$tmp/$name.out"  # see start_in
  "$@" >>"$tmp/$name.out" 2>&1 &
  pids+=($!)
  served=""
  for _ in $(seq 600); do
    served=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$tmp/$name.out" 2>/dev/null | head -1)
    [[ -n "$served" ]] && return 0
    sleep 0.05
  done
  echo "FAIL: $name did not start"
  cat "$tmp/$name.out"
  return 1
}

# free_port: a loopback port nothing listens on, for a program started next to bind. It is taken
# below the kernel's ephemeral range: a port the kernel hands out may go to an outgoing
# connection of a test running beside this one before the program binds it.
free_port() { python3 "$libdir/free_port.py"; }
# jq_ <python expression over d>: evaluates it on the JSON read from stdin.
jq_() { python3 -c 'import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1]))' "$1"; }

# start_gateway <name> [gateway.json members]: the loopback fake upstream
# (chat/fake_openai.py; its address in $up, its request log in $uplog), then
# the program in $tmp/<name> with its gateway on a free port ($gw) started at
# launch with the fake as the endpoint, and a connected app ($token). $data is
# the program's data folder.
start_gateway() {
  local name=$1 members=${2:-}
  uplog=$tmp/upstream.log
  : >"$uplog"
  : >"$tmp/up.port"  # see start_in
  python3 "$libdir/chat/fake_openai.py" "$uplog" >>"$tmp/up.port" &
  pids+=($!)
  for _ in $(seq 600); do [[ -s $tmp/up.port ]] && break; sleep 0.05; done
  up="http://127.0.0.1:$(cat "$tmp/up.port")"
  port=$(free_port)
  data=$tmp/$name/roam/kavra-deck
  mkdir -p "$data/configs"
  printf '{"port":%d,"upstreamUrl":"","userToken":"","autoStart":true%s}' "$port" "$members" >"$data/gateway.json"
  printf '{"apiEndpoint":"%s/v1","apiKey":"sk-e2e-upstream"}' "$up" >"$data/configs/proxy.json"
  # The fake is also the endpoint settings' hub: keep the background update
  # check (90 s after start) out of its request log.
  printf '{"policy":{"enabled":false,"intervalHours":24}}' >"$data/update-policy.json"
  start_in "$name" "$name" || { echo "FAIL: program did not start"; cat "$tmp/$name.err"; exit 1; }
  gw="http://127.0.0.1:$port"
  for _ in $(seq 600); do
    [[ $(status "$gw/health") == 200 ]] && break
    sleep 0.05
  done
  token=$(rpc '{"method":"RegisterApp","args":["e2e","",""]}' | jq_ 'd["result"]["token"]')
  [[ -n "$token" && "$token" != None ]] || { echo "FAIL: no app token"; exit 1; }
}

# npm_sandbox <root>: the loopback npm registry (toolops/fake_npm.py; its
# address in $reg, requests logged in $tmp/npm.log, tarballs held back while
# the file $hold exists), a private global prefix ($prefix) and stand-in
# commands ($fakebin) on PATH, and in the data folder of $tmp/<root> ($data)
# the program's own Node.js as a current major over this machine's node, the
# registry in the settings and no update checks. Sets $envextra for start_gui.
npm_sandbox() {
  local real_node real_npm nodebin
  real_node=$(command -v node) && real_npm=$(command -v npm) || return 1
  hold=$tmp/hold
  serve_bg npm python3 "$libdir/toolops/fake_npm.py" "$tmp/npm.log" "$hold" || return 1
  reg=$served
  data=$tmp/$1/roam/kavra-deck
  prefix=$tmp/npm-global
  fakebin=$tmp/fakebin
  nodebin=$data/runtime/node/bin
  mkdir -p "$data" "$prefix/bin" "$fakebin" "$nodebin"
  printf '#!/bin/sh\n[ "$1" = --version ] && { echo v24.21.0; exit 0; }\nexec %q "$@"\n' "$real_node" >"$nodebin/node"
  chmod +x "$nodebin/node"
  ln -s "$(readlink -f "$real_npm")" "$nodebin/npm"
  ln -s "$nodebin/npm" "$fakebin/npm"
  ln -s "$real_node" "$fakebin/node"
  PATH=$prefix/bin:$fakebin:/usr/bin:/bin
  printf '{"npmRegistry":"%s"}' "$reg" >"$data/app-settings.json"
  printf '{"policy":{"enabled":false,"intervalHours":24}}' >"$data/update-policy.json"
  envextra=(NPM_CONFIG_PREFIX="$prefix" npm_config_cache="$tmp/npm-cache" npm_config_userconfig="$tmp/npmrc"
    npm_config_update_notifier=false KAVRA_NPM_REGISTRY_URL="$reg" KAVRA_NODE_DIST_URL="$reg"
    KAVRA_CN_MIRROR_URL="$reg" KAVRA_BUN_DIST_URL="$reg")
}
listen_events() {  # listen_events <file> <max seconds>: /events of $url into <file>, once subscribed
  local hdr=$1.headers
  curl -s -N --max-time "$2" -D "$hdr" -H "Authorization: Bearer tok" "$url/events" >"$1" &
  pids+=($!)
  # The stream is registered before its headers go out: once they are in, no event is missed.
  for _ in $(seq 600); do grep -q '^HTTP/1.1 200' "$hdr" 2>/dev/null && return 0; sleep 0.05; done
  echo "FAIL: /events did not answer"
  return 1
}
# events_json <file>: the events an /events stream wrote into <file>, one JSON line
# {"name": ..., "data": ...} each, in the order sent.
events_json() {
  python3 - "$1" <<'PY'
import json, sys
name = None
for line in open(sys.argv[1]):
    line = line.rstrip("\n")
    if line.startswith("event: "):
        name = line[7:]
    elif line.startswith("data: "):
        print(json.dumps({"name": name, "data": json.loads(line[6:])}, ensure_ascii=False, sort_keys=True))
PY
}
