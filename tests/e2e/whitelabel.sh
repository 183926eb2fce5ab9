#!/usr/bin/env bash
# Delivery lanes and the white-label package through the web shell of the
# real program on temporary homes: the lane and hub connection methods, the
# New-API probe against a loopback fake, a package built from this very
# program, its copy started on a fresh home (locked to the hub), the same copy
# with an edited or a re-indented sidecar, the package zip, and the end-user
# refusals.
set -u
bin=${1:?usage: whitelabel.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

field() { jq -rc "$2" <<<"$1"; }
call() { rpc "{\"method\":\"$1\",\"args\":$2}"; }
# Building and zipping copy and deflate the program's libraries (over 300 MB
# in a debug build, minutes of deflate on a loaded machine): their calls get
# longer than the usual ten seconds.
slow_call() { rpc "{\"method\":\"$1\",\"args\":$2}" --max-time 400; }
# wait_for <seconds*20> <command...>: polls until the command succeeds.
wait_for() {
  local n=$1
  shift
  for _ in $(seq "$n"); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
settings=$tmp/main/roam/kavra-deck/app-settings.json

r=$(call SetDeliveryLane '[" NewAPI "]')
check "lane answered" "$(field "$r" .result.lane)" newapi
check "lane stored" "$(jq -r .deliveryLane "$settings")" newapi

before=$(cat "$settings")
r=$(call SaveHubEndpoint '["https://hub.acme.example","   ","acme",""]')
check "blank token refused" "$(field "$r" .error)" "Hub URL 与 Admin Token 均为必填"
check "nothing written" "$(cat "$settings")" "$before"

# A New-API server that refuses the key with an empty body.
cat >"$tmp/fake401.py" <<'PY'
import http.server
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(401)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print("http://127.0.0.1:%d" % s.server_port, flush=True)
s.serve_forever()
PY
serve_bg fake401 python3 "$tmp/fake401.py" || exit 1
r=$(call ProbeNewAPI "[\"$served/\",\"sk-e2e\"]")
check "probe not ok" "$(field "$r" .result.ok)" false
check "probe status" "$(field "$r" .result.statusCode)" 401
check "probe status line" "$(field "$r" .result.error)" "401 Unauthorized"

pkg=$tmp/pkg
printf '\0\0\1\0' >"$tmp/brand.ico"
r=$(slow_call BuildWhiteLabelPackage "[{\"brandName\":\"Acme Cloud!\",\"hubUrl\":\"https://hub.acme.example\",\"tenantSlug\":\"acme\",\"primaryColor\":\"#1e88e5\",\"outputDir\":\"$pkg\",\"iconPath\":\"$tmp/brand.ico\"}]")
check "icon step skipped on an ELF program" "$(field "$r" '.result.notes[0]')" "base binary is not a Windows PE — icon replacement skipped"
check "binary named after the brand" "$(field "$r" .result.binaryPath)" "$pkg/acme-cloud-Deck"
check "sidecar beside it" "$(field "$r" .result.sidecarPath)" "$pkg/whitelabel.json"
check "copy executable" "$(stat -c %a "$pkg/acme-cloud-Deck")" 755
check "core library carried" "$([[ -f $pkg/libkavra-deck-core.so ]] && echo yes)" yes
check "sidecar 0644" "$(stat -c %a "$pkg/whitelabel.json")" 644
check "binary digest" "$(field "$r" .result.binarySha256)" "$(sha256sum "$pkg/acme-cloud-Deck" | cut -d' ' -f1)"
h=$(call ListWhiteLabelBuilds '[0]')
check "history lists the build" "$(field "$h" '.result[0].brandName')" "Acme Cloud!"

# Zipped with a leftover copy beside the files.
echo leftover >"$pkg/whitelabel.json.tmp"
mkdir -p "$pkg/docs" && echo readme >"$pkg/docs/README.txt"
z=$(slow_call ZipWhiteLabelOutputDir "[\"$pkg/\"]")
check "zip beside the folder" "$(field "$z" .result)" "$pkg.zip"
check "zip entries" "$(python3 - "$pkg.zip" <<'PY'
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
bad = [i.filename for i in z.infolist() if i.date_time != (1980, 0, 0, 0, 0, 0) or i.compress_type != zipfile.ZIP_DEFLATED]
names = sorted(i.filename for i in z.infolist())
assert z.testzip() is None
print("bad" if bad else ",".join(n for n in names if not n.startswith("libkavra-deck-")))
PY
)" "acme-cloud-Deck,docs/README.txt,whitelabel.json"
check "zip mode" "$(stat -c %a "$pkg.zip")" 644
check "no temporary zip left" "$(ls "$tmp" | grep -c '\.tmp$')" 0
rm -f "$pkg/whitelabel.json.tmp"

# The copy on a fresh home locks itself to the hub.
copy_settings=$tmp/copy/roam/kavra-deck/app-settings.json
locked() { [[ -f $copy_settings ]] && [[ $(jq -r .appMode "$copy_settings") == enduser ]]; }
main_url=$url
bin_saved=$bin
bin=$pkg/acme-cloud-Deck
start_gui copy || { echo "FAIL: the copy did not start"; cat "$tmp/copy.err"; exit 1; }
wait_for 200 locked
check "copy in the end-user mode" "$(jq -r .appMode "$copy_settings")" enduser
check "copy bound to the hub" "$(jq -r .lockedHubUrl "$copy_settings")" "https://hub.acme.example"
check "brand applied" "$(jq -r .brandName "$copy_settings")" "Acme Cloud!"

# Every lane change and builder method refuses there; reads still answer.
lock="当前为白标终端用户模式,不能打包白标安装包;如需打包请使用经销商版 Deck"
check "lane refused" "$(field "$(call SetDeliveryLane '["newapi"]')" .error)" "白标模式下不能更改交付车道"
check "hub save refused" "$(field "$(call SaveHubEndpoint '["https://x.example","t","",""]')" .error)" "白标模式下不能更改 Hub 连接"
check "hub clear refused" "$(field "$(call ClearHubEndpoint '[]')" .error)" "白标模式下不能清除 Hub 连接"
check "newapi refused" "$(field "$(call ConnectNewAPILane '["https://n.example","sk"]')" .error)" "白标模式下不能切换到独立 newapi"
check "status still answers" "$(field "$(call GetDeliveryStatus '[]')" .result.hubUrl)" "https://hub.acme.example"
check "build refused" "$(field "$(call BuildWhiteLabelPackage '[{"brandName":"x","hubUrl":"https://h"}]')" .error)" "$lock"
check "preview refused" "$(field "$(call PreviewWhiteLabelLogo '["aGk="]')" .error)" "$lock"
check "history refused" "$(field "$(call ListWhiteLabelBuilds '[0]')" .error)" "$lock"
check "preflight refused" "$(field "$(call WhiteLabelPreflight '["https://h",""]')" .error)" "$lock"
check "open refused" "$(field "$(call OpenWhiteLabelOutputDir "[\"$pkg\"]")" .error)" "$lock"
check "zip refused" "$(field "$(call ZipWhiteLabelOutputDir "[\"$pkg\"]")" .error)" "$lock"
kill -TERM "${pids[-1]}"
wait_exit "${pids[-1]}"

# An edited brand stops the start with the banner and exit code 1.
cp "$pkg/whitelabel.json" "$tmp/sidecar.orig"
jq '.brand_name = "Evil Cloud"' "$tmp/sidecar.orig" >"$pkg/whitelabel.json"
envs edited
"${envcmd[@]}" "$bin" >"$tmp/edited.out" 2>"$tmp/edited.err" &
pid=$!
pids+=($pid)
wait_exit $pid
check "edited sidecar exit code" "$code" 1
check "banner" "$(grep -c 'FATAL: white-label sidecar present but UNVERIFIABLE' "$tmp/edited.err")" 1
check "reason" "$(grep '^Reason:' "$tmp/edited.err")" "Reason: sidecar verification failed: hmac mismatch"
check "edited copy wrote no settings" "$([[ -e $tmp/edited/roam/kavra-deck/app-settings.json ]] && echo written)" ""

# The same values re-indented by hand still verify.
jq --indent 4 . "$tmp/sidecar.orig" >"$pkg/whitelabel.json"
start_gui reindented || { echo "FAIL: the re-indented copy did not start"; cat "$tmp/reindented.err"; exit 1; }
re_settings=$tmp/reindented/roam/kavra-deck/app-settings.json
wait_for 200 test -f "$re_settings"
check "re-indented copy locked" "$(jq -r .appMode "$re_settings" 2>/dev/null)" enduser
bin=$bin_saved
url=$main_url

summary
