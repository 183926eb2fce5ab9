#!/usr/bin/env bash
# Start-up to exit of `kavra-deck --statusline` on the agent's status JSON, per
# source path (the official API: no source; a relay named in the agent's env;
# the local gateway: gateway.json with a sealed token opened through the key
# file), with a fresh cache so no refresher starts, and the gateway path again
# while a refresher hangs on a stalled loopback relay. Beside them in the same
# run: a trivial executable that only reads its input, and ccstatusline from
# npm run with node on the same input (skipped when npm cannot install it).
#   BUILD_DIR=build RUNS=100 bench/cli-modes/statusline.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
[[ $build = /* ]] || build=$root/$build
bin=$build/kavra-deck
runs=${RUNS:-100}
[[ -x $bin ]] || { echo "statusline.sh: $bin not built" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "statusline.sh: hyperfine is missing (scripts/deps.sh bench)" >&2; exit 1; }

tmp=$(mktemp -d /tmp/bench-statusline.XXXXXX)
relay_pid=""
cleanup() {
  [[ -n $relay_pid ]] && kill -TERM "$relay_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

source "$root/bench/cli-modes/lib.sh"
build_feed_helpers "$tmp"

# The status JSON the agent sends on a redraw (about 1 KB).
cat >"$tmp/input.json" <<'JSON'
{"hook_event_name":"Status","session_id":"5f0c9a1e-bench","transcript_path":"/home/u/.claude/projects/shop/5f0c9a1e-bench.jsonl","cwd":"/home/u/src/shop","model":{"id":"claude-sonnet-4-5","display_name":"Claude Sonnet"},"workspace":{"current_dir":"/home/u/src/shop","project_dir":"/home/u/src/shop"},"version":"2.0.0","output_style":{"name":"default"},"cost":{"total_cost_usd":0.42,"total_duration_ms":120000,"total_api_duration_ms":40000,"total_lines_added":12,"total_lines_removed":3},"context_window":{"used_percentage":42.5,"total_input_tokens":85000,"total_output_tokens":4000,"context_window_size":200000},"exceeds_200k_tokens":false}
JSON

# ccstatusline, installed once into the build folder.
ccs=""
npm_dir=$build/bench-npm
if [[ ! -d $npm_dir/node_modules/ccstatusline ]] && command -v npm >/dev/null; then
  npm install --silent --no-audit --no-fund --prefix "$npm_dir" ccstatusline@2.2.30 >/dev/null 2>&1 || true
fi
if [[ -d $npm_dir/node_modules/ccstatusline ]]; then
  main=$(node -e 'const p=require(process.argv[1]); const b=p.bin; console.log(typeof b==="string"?b:Object.values(b)[0])' \
    "$npm_dir/node_modules/ccstatusline/package.json")
  ccs="$npm_dir/node_modules/ccstatusline/$main"
fi

python3 - "$tmp/relay.py" <<'PY'
import sys
open(sys.argv[1], "w").write('''
import threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
class H(BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        time.sleep(60)  # a relay that never answers within the refresh's bounds
s = ThreadingHTTPServer(("127.0.0.1", 0), H)
s.daemon_threads = True
print("http://127.0.0.1:%d" % s.server_address[1], flush=True)
s.serve_forever()
''')
PY
python3 "$tmp/relay.py" >"$tmp/relay.out" 2>&1 &
relay_pid=$!
relay=""
for _ in $(seq 200); do relay=$(grep -o 'http://127[.0-9:]*' "$tmp/relay.out" || true); [[ -n $relay ]] && break; sleep 0.025; done
[[ -n $relay ]] || { echo "statusline.sh: the stalled relay did not start" >&2; exit 1; }

# home <name> <ANTHROPIC_BASE_URL> [gateway upstream]: a user with the agent's
# settings, a master key file, gateway.json (sealed token) and a fresh cache.
home() {
  local h=$tmp/$1 base=$2 upstream=${3:-}
  mkdir -p "$h/.quarn" "$h/roam/kavra-deck" "$h/data/kavra-deck-keys"
  python3 - "$h" "$base" "$upstream" <<'PY'
import base64, datetime, hashlib, json, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
h, base, upstream = sys.argv[1:4]
key = os.urandom(32)
open(f"{h}/data/kavra-deck-keys/master.key", "wb").write(key)
os.chmod(f"{h}/data/kavra-deck-keys/master.key", 0o600)
def seal(text):
    kid = hashlib.sha256(b"kavra-deck key id\0" + key).digest()[:8]
    aad = b"KDP\x01" + kid
    nonce = os.urandom(12)
    return "sbx1:" + base64.b64encode(aad + nonce + AESGCM(key).encrypt(nonce, text.encode(), aad)).decode()
env = {"ANTHROPIC_BASE_URL": base, "ANTHROPIC_AUTH_TOKEN": "sk-relay-key"} if base else {}
json.dump({"env": env, "model": "claude-sonnet-4-5"}, open(f"{h}/.quarn/settings.json", "w"))
data = f"{h}/roam/kavra-deck"
json.dump({"language": "en"}, open(f"{data}/app-settings.json", "w"))
src = (base, "sk-relay-key")
if upstream:
    json.dump({"port": int(base.rsplit(":", 1)[1]), "upstreamUrl": upstream, "userToken": seal("ut-gateway")},
              open(f"{data}/gateway.json", "w"))
    src = (upstream, "ut-gateway")
fp = hashlib.sha256((src[0] + "\0" + src[1]).encode()).hexdigest()[:16]
now = datetime.datetime.now(datetime.timezone.utc)
json.dump({"fingerprint": fp, "state": "ok", "updatedAt": "2100-01-01T00:00:00Z", "balanceAt": now.isoformat(),
           "remaining": 6170000, "display": {"type": "USD", "quotaPerUnit": 500000, "usdRate": 0, "customRate": 0,
           "customSymbol": ""}}, open(f"{data}/statusline-cache.json", "w"), separators=(",", ":"))
PY
}
home official ""
home relay "https://relay.example/v1"
home gateway "http://127.0.0.1:19090" "$relay/v1"
home hung "http://127.0.0.1:19090" "$relay/v1"

as() {  # as <name> <command...>: the command in that user's environment
  local h=$tmp/$1
  shift
  env -i PATH="$PATH" HOME="$h" APPDATA="$h/roam" XDG_DATA_HOME="$h/data" XDG_CONFIG_HOME="$h/config" "$@"
}
for name in official relay gateway; do
  echo "$name: $(as "$name" "$tmp/feed" "$tmp/input.json" "$bin" --statusline)"
done

cmds=()
labels=()
for name in official relay gateway; do
  cmds+=("env -i HOME=$tmp/$name APPDATA=$tmp/$name/roam XDG_DATA_HOME=$tmp/$name/data $tmp/feed $tmp/input.json $bin --statusline")
  labels+=("--statusline, $name")
done
cmds+=("env -i HOME=$tmp/relay $tmp/feed $tmp/input.json $tmp/trivial"); labels+=("trivial executable")
if [[ -n $ccs ]]; then
  cmds+=("env -i HOME=$tmp/relay PATH=$PATH $tmp/feed $tmp/input.json $(command -v node) $ccs"); labels+=("ccstatusline (node)")
fi
# env -i is in every command, so its own start cancels out between them.
bench() {  # bench <result> <runs> <command...>
  local out=$1 n=$2
  shift 2
  hyperfine -N --style none --warmup 10 --runs "$n" --export-json "$out" "$@" >"$tmp/hyperfine.out" 2>&1 ||
    { cat "$tmp/hyperfine.out" >&2; exit 1; }
}
bench "$tmp/result.json" "$runs" "${cmds[@]}"

# A refresher hanging on the stalled relay (it gives up after 10 s): the cache
# is made stale once and the first line starts it; the lease holds every later
# run off for 30 s. Measured at once, beside the trivial executable again.
python3 - "$tmp/hung/roam/kavra-deck/statusline-cache.json" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c["updatedAt"] = "2000-01-01T00:00:00Z"
json.dump(c, open(sys.argv[1], "w"))
PY
running() { pgrep -f -x "$bin --statusline-refresh" >/dev/null; }
as hung "$tmp/feed" "$tmp/input.json" "$bin" --statusline >/dev/null
for _ in $(seq 200); do running && break; sleep 0.025; done
running || { echo "statusline.sh: no refresher started" >&2; exit 1; }
# At most 40 pairs, so all of them fall inside the refresher's 10 s wait.
bench "$tmp/hung.json" $((runs < 40 ? runs : 40)) \
  "env -i HOME=$tmp/hung APPDATA=$tmp/hung/roam XDG_DATA_HOME=$tmp/hung/data $tmp/feed $tmp/input.json $bin --statusline" \
  "env -i HOME=$tmp/relay $tmp/feed $tmp/input.json $tmp/trivial"
running && hung=yes || hung=no

python3 - "$tmp/result.json" "$tmp/hung.json" "${labels[@]}" "--statusline, gateway, refresher hanging" "trivial executable (same run)" <<'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"] + json.load(open(sys.argv[2]))["results"]
print("| command | median | mean | CPU (user+sys) |")
print("|---|---|---|---|")
for label, r in zip(sys.argv[3:], results):
    print(f"| {label} | {statistics.median(r['times']) * 1000:.2f} ms | {r['mean'] * 1000:.2f} ms | {(r['user'] + r['system']) * 1000:.2f} ms |")
PY
[[ -n $ccs ]] || echo "(ccstatusline skipped: npm could not install it)"
echo "refresher still hanging after its runs: $hung"
if ldd "$bin" | grep -Eiq 'sqlite|curl|ssl|crypto|glib|secret|gtk|boost|kavra-deck-core'; then
  echo "statusline.sh: a heavy library is linked" >&2
  exit 1
fi
