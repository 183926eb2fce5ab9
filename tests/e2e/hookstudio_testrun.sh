#!/usr/bin/env bash
# The hook studio's test bench and reveal over POST /rpc of the real program:
# the sample payload without running anything, the confirmation, a bash hook's
# decision, the time-out that takes the hook's whole process group with it,
# the output cap, an HTTP hook to a loopback server with its header variables
# and the URL allow-list, and opening a settings folder through a stub
# xdg-open placed first on PATH.
set -u
bin=${1:?usage: hookstudio_testrun.sh <kavra-deck binary> [--update]}
golden=$(dirname "$0")/hookstudio/sample_pretooluse.golden.json
source "$(dirname "$0")/lib.sh"

cc=$tmp/cc
proj=$tmp/proj
stub=$tmp/stub
mkdir -p "$cc" "$proj/.claude" "$stub"
printf '{\n  "hooks": {}\n}\n' >"$cc/settings.json"
cat >"$stub/xdg-open" <<SH
#!/bin/sh
printf '%s\n' "\$*" >>"$tmp/opened"
SH
chmod +x "$stub/xdg-open"

# The loopback hook server: every request's path and headers go to a file.
cat >"$tmp/hookserver.py" <<'PY'
import http.server, json, sys
log = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(log, "a") as f:
            f.write(json.dumps({"path": self.path, "headers": dict(self.headers.items()), "body": body.decode()}) + "\n")
        out = b'{"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask"}}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print("http://127.0.0.1:%d" % s.server_port, flush=True)
s.serve_forever()
PY
serve_bg hookserver python3 "$tmp/hookserver.py" "$tmp/requests.jsonl" || exit 1
hookurl=$served

envextra=(CLAUDE_CONFIG_DIR="$cc" KAVRA_HOOKS_MANAGED_SETTINGS="$tmp/managed.json" PATH="$stub:$PATH"
  HOOK_TOKEN=s3cret HOOK_PRIVATE=private)
start_gui bench || { echo "FAIL: program did not start"; cat "$tmp/bench.err"; exit 1; }
home=$tmp/bench

# test <handler JSON> [extra request members]: the result of HookStudioTest.
test_run() {
  rpc '{"method":"HookStudioTest","args":[{"scope":"user","event":"PreToolUse","matcherIndex":0,"handlerIndex":0,
    "matcher":"Bash","projectDir":"'"$proj"'","handler":'"$1"${2:+,$2}'}]}' >"$tmp/result.json"
}
field() { python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["result"]; print(eval(sys.argv[2]))' "$tmp/result.json" "$1"; }

marker=$tmp/ran
test_run '{"type":"command","command":"touch '"$marker"'"}' '"sampleOnly":true'
field 'r["payload"]' | sed -e "s#$proj#{{proj}}#g" -e "s#$home#{{home}}#g" >"$tmp/sample.json"
if [[ "${2:-}" == --update ]]; then cp "$tmp/sample.json" "$golden"; fi
if cmp -s "$tmp/sample.json" "$golden"; then check "sample payload" golden golden; else
  check "sample payload" "differs" golden
  diff "$golden" "$tmp/sample.json" | head -20
fi
check "sample only runs nothing" "$(field 'r["success"], r["ran"], r["explain"]') $([[ -e $marker ]] && echo ran || echo none)" \
  "(True, False, []) none"

test_run '{"type":"command","command":"touch '"$marker"'"}'
check "confirmation required" "$(field 'r["code"], r["message"], r["runnable"]') $([[ -e $marker ]] && echo ran || echo none)" \
  "('confirm-required', '试运行会在本机真的执行这条 hook,请先确认', True) none"

deny='read -r -d \"\" input; [[ $input == *tool_name* ]] && echo \"{\\\"hookSpecificOutput\\\":{\\\"hookEventName\\\":\\\"PreToolUse\\\",\\\"permissionDecision\\\":\\\"deny\\\",\\\"permissionDecisionReason\\\":\\\"no\\\"}}\"'
test_run '{"type":"command","command":"'"$deny"'"}' '"confirmed":true'
check "bash hook denies" "$(field 'r["runner"], r["exitCode"], r["outcome"], [e["code"] for e in r["explain"]]')" \
  "('bash', 0, 'deny', ['permission-deny'])"

test_run '{"type":"command","command":"echo $$ > '"$tmp"'/pgid; sleep 100 & sleep 100; wait","timeout":1}' '"confirmed":true'
check "time-out" "$(field 'r["timedOut"], r["exitCode"], r["timeoutSec"]')" "(True, -1, 1)"
pgid=$(cat "$tmp/pgid")
left=yes
for _ in $(seq 600); do
  if ! kill -0 -- "-$pgid" 2>/dev/null; then left=no; break; fi
  sleep 0.1
done
check "no process of the hook's group left" "$left" no

test_run '{"type":"command","command":"head -c 100000 /dev/zero | tr \"\\\\0\" x"}' '"confirmed":true'
check "output cap" "$(field 'len(r["stdout"]), r.get("stdoutTruncated")')" "(65536, True)"

http_handler='{"type":"http","url":"'"$hookurl"'/hook","headers":{"X-Token":"Bearer ${HOOK_TOKEN}","X-Private":"[$HOOK_PRIVATE]"},"allowedEnvVars":["HOOK_TOKEN"]}'
test_run "$http_handler" '"confirmed":true'
check "http hook answered" "$(field 'r["runner"], r["httpStatus"], r["outcome"]')" "('http', 200, 'ask')"
sent=$(python3 -c '
import json, sys
r = [json.loads(l) for l in open(sys.argv[1])]
h = {k.lower(): v for k, v in r[-1]["headers"].items()}
print(len(r), r[-1]["path"], h.get("content-type"), h.get("x-token"), h.get("x-private"), "tool_name" in r[-1]["body"])' "$tmp/requests.jsonl")
check "http request" "$sent" "1 /hook application/json Bearer s3cret [] True"

printf '{"allowedHttpHookUrls": ["https://hooks.example/*"], "hooks": {}}\n' >"$cc/settings.json"
test_run "$http_handler" '"confirmed":true'
check "url outside the allow-list" "$(field 'r["success"], r["code"], r["params"]["url"]')" \
  "(False, 'http-not-allowed', '$hookurl/hook')"
check "server saw nothing more" "$(wc -l <"$tmp/requests.jsonl" | tr -d ' ')" 1

reveal() { rpc '{"method":"HookStudioReveal","args":["'"$1"'"]}'; }
check "reveal refuses other files" "$(reveal "$tmp/elsewhere.json")" '{"error":"只能打开 hooks 设置文件或备份所在的目录"}'
check "reveal of the user settings" "$(reveal "$cc/settings.json")" '{"result":null}'
opened=""
for _ in $(seq 600); do
  opened=$(cat "$tmp/opened" 2>/dev/null)
  [[ -n "$opened" ]] && break
  sleep 0.1
done
check "xdg-open got the folder" "$opened" "$cc"

summary
