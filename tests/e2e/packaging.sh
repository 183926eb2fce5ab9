#!/usr/bin/env bash
# The packager over the web shell: a Claude Code configuration compiled by a
# stand-in bun first on PATH at the path the save dialog answers, a cancelled
# dialog running nothing, and release downloads from a loopback release API
# into the download cache (cached on the second call, the Linux asset picked
# over a macOS x86_64 build, a bad version refused before any request, a 404).
set -u
bin=${1:?usage: packaging.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

mkdir -p "$tmp/stub"
cat >"$tmp/stub/bun" <<SH
#!/bin/sh
printf '%s\n' "\$*" >>"$tmp/bun-calls"
cp "\$5" "$tmp/script.ts"
printf 'compiled' >"\$7"
SH
chmod +x "$tmp/stub/bun"

cat >"$tmp/api.py" <<'PY'
import http.server, json, sys
log = open(sys.argv[1], "a", buffering=1)
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        log.write(self.path + "\n")
        base = "http://127.0.0.1:%d" % self.server.server_port
        if self.path == "/repos/acme/tool/releases/tags/v1.2.3":
            names = ["tool-x86_64-apple-darwin.tar.gz", "tool-linux-x64", "tool-linux-arm64"]
            body = json.dumps({"tag_name": "v1.2.3", "assets": [{"name": n, "browser_download_url": base + "/dl/" + n} for n in names]}).encode()
        elif self.path.startswith("/dl/"):
            body = ("program " + self.path[4:]).encode()
        else:
            self.send_response(404); self.end_headers(); return
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print("http://127.0.0.1:%d" % s.server_port, flush=True)
s.serve_forever()
PY
serve_bg api python3 "$tmp/api.py" "$tmp/api.log" || exit 1
api=$served
: >"$tmp/api.log"

export KAVRA_GITHUB_API_URL=$api
envextra=(PATH="$tmp/stub:$PATH" KAVRA_SHELL_DIALOGS="$tmp/dialogs.json" LOCALAPPDATA="$tmp/a/local" TMPDIR="$tmp/t")
mkdir -p "$tmp/t"
start_gui a || { echo "FAIL: web shell did not start"; cat "$tmp/a.err"; exit 1; }

# Packaging: a save answer, then a cancel.
python3 -c 'import json,sys; json.dump([sys.argv[1], None], open(sys.argv[2], "w"))' "$tmp/out dir/claude-custom" "$tmp/dialogs.json"
mkdir -p "$tmp/out dir"
cfg='{"method":"PackageClaudeConfig","args":[{"model":"claude-opus-4","apiKey":"sk-ant-test"}]}'
r=$(rpc "$cfg" --max-time 60)
check "package path" "$(jq -r '.result // .error' <<<"$r")" "$tmp/out dir/claude-custom"
case $(uname -m) in aarch64|arm64) plat=linux-arm64 ;; *) plat=linux-x64 ;; esac
check "bun args" "$(sed -E 's#[^ ]*/claude-package-[A-Za-z0-9]+/#<tmp>/#' "$tmp/bun-calls")" \
  "build --compile --target bun-$plat <tmp>/claude-wrapper.ts --outfile $tmp/out dir/claude-custom"
check "output written" "$(cat "$tmp/out dir/claude-custom")" compiled
check "script carries the settings" "$(grep -c '^const SETTINGS = .*"model":"claude-opus-4".*"apiKey":"sk-ant-test"' "$tmp/script.ts")" 1
check "script carries the folder as JSON" "$(grep -cE '^const BUILT_CONFIG_DIR = "[^"]*/claude-config-[A-Za-z0-9]+";$' "$tmp/script.ts")" 1
check "temporary folders removed" "$(find "$tmp/t" -mindepth 1 -maxdepth 1 | wc -l)" 0
r=$(rpc "$cfg")
check "cancelled" "$(jq -c '[.result, .error]' <<<"$r")" '["",null]'
check "nothing ran" "$(wc -l <"$tmp/bun-calls")" 1

# Release downloads.
want=$tmp/a/local/kavra-deck/cache/tool/v1.2.3/tool-$plat
r=$(rpc '{"method":"DownloadRustBinary","args":["acme","tool","","v1.2.3"]}' --max-time 60)
check "download path" "$(jq -r '.result // .error' <<<"$r")" "$want"
check "linux asset" "$(cat "$want")" "program tool-$plat"
check "requests" "$(cat "$tmp/api.log" | tr '\n' ' ')" "/repos/acme/tool/releases/tags/v1.2.3 /dl/tool-$plat "
: >"$tmp/api.log"
r=$(rpc '{"method":"DownloadRustBinary","args":["acme","tool","","v1.2.3"]}')
check "cached path" "$(jq -r '.result // .error' <<<"$r")" "$want"
r=$(rpc '{"method":"DownloadRustBinary","args":["acme","tool","","../x"]}')
check "bad version" "$(jq -r '.error' <<<"$r")" 'invalid version: "../x"'
check "no request made" "$(wc -c <"$tmp/api.log")" 0
r=$(rpc '{"method":"DownloadCodexBinary","args":["v9"]}')
check "404" "$(jq -r '.error' <<<"$r")" "failed to fetch release info: HTTP 404"
check "codex asked" "$(cat "$tmp/api.log")" "/repos/openai/codex/releases/tags/v9"
r=$(rpc '{"method":"DownloadRustBinary","args":["","tool","",""]}')
check "owner required" "$(jq -r '.error' <<<"$r")" "rust packager: owner and repo are required"

summary
