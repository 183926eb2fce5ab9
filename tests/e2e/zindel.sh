#!/usr/bin/env bash
# The sibling products over the web shell: the seven rows, Tollen's status
# from a loopback stand-in answering 404 (available) then 503 (not), Tollen
# opened through a stub xdg-open with the user's platform token, the local
# and desktop refusals, and Fabrin made downloadable by a manifest override.
set -u
bin=${1:?usage: zindel.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

mkdir -p "$tmp/stub" "$tmp/files" "$tmp/t"
cat >"$tmp/stub/xdg-open" <<SH
#!/bin/sh
printf '%s\n' "\$1" >>"$tmp/opened.txt"
SH
chmod +x "$tmp/stub/xdg-open"
printf '#!/bin/sh\ntouch "%s/installer-ran"\n' "$tmp" >"$tmp/files/kavra-fabrin-setup"
printf '404' >"$tmp/status"
cat >"$tmp/site.py" <<'PY'
import http.server, sys, os
import ssl
root, status_file = sys.argv[1], sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        name = os.path.join(root, os.path.basename(self.path))
        if self.path.startswith("/dl/") and os.path.isfile(name):
            body = open(name, "rb").read()
            self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
            return
        self.send_response(int(open(status_file).read())); self.send_header("Content-Length", "0"); self.end_headers()
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
if len(sys.argv) > 3:  # TLS with the given certificate and key: the manifest takes https:// only
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
    s.socket = ctx.wrap_socket(s.socket, server_side=True)
print("http://127.0.0.1:%d" % s.server_port, flush=True)
s.serve_forever()
PY
serve_bg site python3 "$tmp/site.py" "$tmp/files" "$tmp/status" || exit 1
site=$served
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null || { echo "FAIL: no certificate"; exit 1; }
serve_bg files python3 "$tmp/site.py" "$tmp/files" "$tmp/status" "$tmp/cert.pem" "$tmp/key.pem" || exit 1
files=https://${served#http://}

sha=$(sha256sum "$tmp/files/kavra-fabrin-setup" | cut -d' ' -f1 | tr a-f A-F)
data=$tmp/a/roam/kavra-deck
mkdir -p "$data"
python3 - "$data/tool_manifest_overrides.json" "$files" "$sha" <<'PY'
import json, sys
path, files, sha = sys.argv[1:]
json.dump({"updated_at": "2026-01-01T00:00:00Z", "tools": {"kavra-fabrin": {"type": "binary", "platforms": {
    "linux/amd64": {"url": files + "/dl/kavra-fabrin-setup", "sha256": sha}}}}}, open(path, "w"))
PY

envextra=(PATH="$tmp/stub:$PATH" TMPDIR="$tmp/t" KAVRA_ZINDEL_TOLLEN_URL="$site/app?x=1"
  KAVRA_ZINDEL_CORLAN_URL="$site/corlan" KAVRA_ZINDEL_FABRIN_RELEASES_URL="$site/fabrin")
start_gui a || { echo "FAIL: web shell did not start"; cat "$tmp/a.err"; exit 1; }

r=$(rpc '{"method":"GetZindelProducts","args":[]}')
check "seven rows" "$(jq -r '[.result[].id] | join(",")' <<<"$r")" "tollen,fabrin,recallo,brenn,orvek,corlan,davro"
check "descriptions" "$(jq -r '.result[0].description' <<<"$r")" "A 股策略生成与回测平台(网页版)"

r=$(rpc '{"method":"CheckZindelStatus","args":[]}' --max-time 30)
check "tollen up on 404" "$(jq -c '.result[0] | [.productId, .available, (.latencyMs >= 0)]' <<<"$r")" '["tollen",true,true]'
check "seven statuses" "$(jq '.result | length' <<<"$r")" 7
check "recallo not running" "$(jq -c '.result[2] | [.available, .latencyMs]' <<<"$r")" '[false,0]'
printf '503' >"$tmp/status"
r=$(rpc '{"method":"CheckZindelStatus","args":[]}' --max-time 30)
check "tollen down on 503" "$(jq -c '.result[0].available' <<<"$r")" false

s=$(rpc '{"method":"GetProxySettings","args":[]}')
s=$(python3 -c 'import json,sys; s=json.loads(sys.argv[1])["result"]; s["userToken"]="ut 1"; print(json.dumps({"method":"SaveProxySettings","args":[s]}))' "$s")
check "token saved" "$(rpc "$s")" '{"result":null}'
check "launch tollen" "$(rpc '{"method":"LaunchZindelProduct","args":["tollen"]}')" '{"result":null}'
for _ in $(seq 600); do [[ -s $tmp/opened.txt ]] && break; sleep 0.05; done
check "opened with token" "$(head -1 "$tmp/opened.txt")" "$site/app?token=ut+1&x=1"
check "recallo" "$(jq -r .error <<<"$(rpc '{"method":"LaunchZindelProduct","args":["recallo"]}')")" "请在本机启动该产品(Deck 只观察,不代为启动)"
check "fabrin" "$(jq -r .error <<<"$(rpc '{"method":"LaunchZindelProduct","args":["fabrin"]}')")" "product not installed"
check "unknown" "$(jq -r .error <<<"$(rpc '{"method":"LaunchZindelProduct","args":["zzz"]}')")" 'unknown Zindel product: "zzz"'

# The override (an https:// address, as the manifest requires) is merged
# into the manifest once the start-up refresh is done.
ok=false
for _ in $(seq 600); do
  [[ $(jq -r .result <<<"$(rpc '{"method":"IsFabrinDownloadable","args":[]}')") == true ]] && { ok=true; break; }
  sleep 0.05
done
check "downloadable" "$ok" true
# The program's HTTP client trusts the system's certificate store only, so the
# loopback TLS host is refused: the download is asked of the manifest's
# address and fails as a download (the digest and installer steps are
# covered by the zindel unit tests over plain loopback HTTP).
d=$(rpc '{"method":"DownloadFabrin","args":[]}' --max-time 60)
check "download asked of the manifest address" "$(jq -r '.error | startswith("download failed: ") and contains("/dl/kavra-fabrin-setup")' <<<"$d")" true
check "nothing started" "$([[ -e $tmp/installer-ran ]] && echo started || echo no)" no

summary
