#!/usr/bin/env bash
# The doctor's tool, certificate and download-engine checks and fixes over the
# web shell: two copies of claude on the user PATH and a portable Node.js
# folder without its program are reported; a loopback TLS server whose chain
# ends in a company root that SSL_CERT_FILE trusts is previewed, trusted
# through NODE_EXTRA_CA_CERTS and restored, and refused when the id, the
# variable or the server is wrong; the running engine is restarted with its
# stage, a cut-short engine program is reported and brought back whole; the
# end-user mode leaves the engine alone.
set -u
bin=${1:?usage: doctor_tools.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

root=$tmp/main
data=$root/roam/kavra-deck
mkdir -p "$root/roam" "$root/first" "$root/second" "$data/runtime/node"
for d in first second; do
  printf '#!/bin/sh\necho %s\n' "$d" >"$root/$d/claude"
  chmod +x "$root/$d/claude"
done
cat >"$root/roam/kavra-deck-hkcu.json" <<JSON
{"Environment": {"Path": {"type": "REG_EXPAND_SZ", "data": "$root/first:$root/second"}}}
JSON

# A company root and a server certificate for localhost it signed.
certs=$tmp/certs
mkdir -p "$certs"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$certs/root.key" -out "$certs/root.pem" \
  -days 30 -subj "/O=Test Corp/CN=Test Corp Root" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$certs/leaf.key" -out "$certs/leaf.csr" \
  -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$certs/leaf.ext"
openssl x509 -req -in "$certs/leaf.csr" -CA "$certs/root.pem" -CAkey "$certs/root.key" -CAcreateserial \
  -out "$certs/leaf.pem" -days 30 -extfile "$certs/leaf.ext" 2>/dev/null
cat "$certs/leaf.pem" "$certs/root.pem" >"$certs/chain.pem"
fp=$(openssl x509 -in "$certs/root.pem" -outform DER | sha256sum | cut -c1-64)
FP=$(tr a-f A-F <<<"$fp")

serve_bg tls python3 -c '
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
print("http://127.0.0.1:%d" % s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(10)
    try:
        ctx.wrap_socket(c, server_side=True).close()
    except Exception:
        c.close()
' "$certs/chain.pem" "$certs/leaf.key" || exit 1
tls_pid=${pids[-1]}
tls_port=${served##*:}

envextra=(LOCALAPPDATA="$root/local" SSL_CERT_FILE="$certs/root.pem" SSL_CERT_DIR="$certs/none"
  KAVRA_DOCTOR_TLS_HOSTS="localhost:$tls_port")
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
main_pid=${pids[-1]}

report=$(rpc '{"method":"RunDoctor","args":[]}' --max-time 60)
finding() { jq -c --arg id "$1" '.result.findings[]? | select(.id == $id)' <<<"$report"; }
check "the shadowed claude" "$(finding tool-shadow:claude | jq -r .detail)" \
  "生效版本（PATH 中最先出现）: $root/first/claude；其余: $root/second/claude"
node=$(finding portable-node-missing)
check "the portable Node.js without its program" "$(jq -r '[.detail, .fixId, .severity] | join(",")' <<<"$node")" \
  "$data/runtime/node/bin/node,node-reinstall,warn"
check "no certificate finding off Windows" "$(jq '[.result.findings[]? | select(.domain == "network")] | length' <<<"$report")" 0

# Trusting the company root.
preview=$(rpc '{"method":"PreviewDoctorFix","args":["cert-extra-ca:'"$fp"'"]}' --max-time 30)
pemfile=$data/certs/corporate-root-${fp:0:12}.pem
check "the fix id in upper case" "$(jq -r .result.fixId <<<"$preview")" "cert-extra-ca:$FP"
check "the label in the first step" "$(jq -r '.result.steps[0]' <<<"$preview")" \
  "这张证书已经被 Windows 信任：「Test Corp Root」，SHA-256 指纹 $FP。"
check "file and variable as changes" "$(jq -c '[.result.changes[] | [.target, .after]]' <<<"$preview")" \
  "[[\"证书文件\",\"$pemfile\"],[\"环境变量 NODE_EXTRA_CA_CERTS\",\"$pemfile\"]]"

applied=$(rpc '{"method":"ApplyDoctorFix","args":["cert-extra-ca:'"$fp"'"]}' --max-time 30)
check "trusted" "$(jq -r '[.result.success, .result.message] | join(",")' <<<"$applied")" \
  "true,已信任这张证书。请关闭并重新打开终端和编程工具后再试；不满意可以「还原」。"
rollback=$(jq -r .result.rollbackId <<<"$applied")
check "the certificate file is 0644" "$(stat -c %a "$pemfile" 2>/dev/null)" 644
check "one certificate block" "$(grep -c 'BEGIN CERTIFICATE' "$pemfile")" 1
check "equal to the root" "$(openssl x509 -in "$pemfile" -outform DER | sha256sum | cut -c1-64)" "$fp"
check "the variable in the user environment" \
  "$(jq -r '.Environment.NODE_EXTRA_CA_CERTS.data' "$root/roam/kavra-deck-hkcu.json")" "$pemfile"
check "env.sh names it" "$(grep -c "NODE_EXTRA_CA_CERTS=.*corporate-root-${fp:0:12}.pem" "$data/env.sh")" 1
backups=$(rpc '{"method":"ListDoctorFixBackups","args":[]}')
check "the backup listed" "$(jq -r --arg id "$rollback" '.result[] | select(.id == $id) | .summary' <<<"$backups")" \
  "信任公司根证书「Test Corp Root」（环境变量 NODE_EXTRA_CA_CERTS）"
check "a second trust is refused naming the value" \
  "$(rpc '{"method":"ApplyDoctorFix","args":["cert-extra-ca:'"$fp"'"]}' --max-time 30 | jq -r .result.message)" \
  "未做任何修改：NODE_EXTRA_CA_CERTS 已经指向 $pemfile，Deck 不会覆盖你已有的设置"
restored=$(rpc '{"method":"RestoreDoctorFix","args":["'"$rollback"'"]}')
check "restored" "$(jq -r .result.message <<<"$restored")" "已撤销对环境变量的修改。已打开的终端需要重开。"
check "the variable is gone" "$(jq -r '.Environment.NODE_EXTRA_CA_CERTS // "gone"' "$root/roam/kavra-deck-hkcu.json")" gone
check "env.sh no longer names it" "$(grep -c NODE_EXTRA_CA_CERTS "$data/env.sh")" 0
check "the file is gone" "$(test -e "$pemfile" && echo there || echo gone)" gone

short=${fp:0:63}
check "63 digits in the preview" "$(rpc '{"method":"PreviewDoctorFix","args":["cert-extra-ca:'"$short"'"]}' | jq -r .error)" \
  "缺少要信任的证书指纹，请重新体检后再试"
check "63 digits in the apply" "$(rpc '{"method":"ApplyDoctorFix","args":["cert-extra-ca:'"$short"'"]}' | jq -r .result.message)" \
  "未做任何修改：缺少要信任的证书指纹，请重新体检后再试"
kill "$tls_pid"
wait "$tls_pid" 2>/dev/null
check "the server gone" "$(rpc '{"method":"ApplyDoctorFix","args":["cert-extra-ca:'"$fp"'"]}' --max-time 30 | jq -r .result.message)" \
  "未做任何修改：现在连不上用于检测的网站，无法确认要信任哪张证书，请联网后重新体检"
check "nothing left behind" "$(ls "$data/certs" 2>/dev/null | wc -l)" 0

# The download engine, running, restarted with its stage.
st=$(rpc '{"method":"DlEnsureEngine","args":[]}' --max-time 120)
check "the engine runs" "$(jq -r .result.state <<<"$st")" running
version=$(jq -r .result.engineVersion <<<"$st")
vdir=$root/local/kavra-deck/download-engine/bin/$version
listen_events "$tmp/events.txt" 120 || exit 1
# Events wait until the page says it listens.
curl -s -o /dev/null -H "Authorization: Bearer tok" -d '{"event":"frontend:ready"}' "$url/emit"
restart=$(rpc '{"method":"ApplyDoctorFix","args":["dl-engine-restart"]}' --max-time 120)
check "restarted" "$(jq -r '[.result.success, .result.message] | join(",")' <<<"$restart")" \
  "true,下载引擎已重新启动，下载会自动续传。"
for _ in $(seq 600); do grep -q 'doctor:fix-stage' "$tmp/events.txt" && break; sleep 0.05; done
check "the stage event" "$(events_json "$tmp/events.txt" | jq -c 'select(.name == "doctor:fix-stage") | .data')" \
  '{"fixId":"dl-engine-restart","stage":"prepare"}'

# An engine program cut short.
daemon=$(cd "$vdir" && ls | grep -i daemon | head -1)
size=$(stat -c %s "$vdir/$daemon")
head -c $((size - 1)) "$vdir/$daemon" >"$tmp/cut" && chmod 0755 "$tmp/cut" && mv "$tmp/cut" "$vdir/$daemon"
report=$(rpc '{"method":"RunDoctor","args":[]}' --max-time 60)
damaged=$(finding dl-engine:files-damaged)
check "the damaged program named" "$(jq -r '.detail | startswith("以下文件有问题：'"$daemon"'（文件不完整）。")' <<<"$damaged")" true
check "its fix" "$(jq -r '[.fixId, .fixLabel] | join(",")' <<<"$damaged")" "dl-engine-restart,重新准备并重启下载引擎"
restart=$(rpc '{"method":"ApplyDoctorFix","args":["dl-engine-restart"]}' --max-time 120)
check "restarted again" "$(jq -r .result.success <<<"$restart")" true
check "the program whole again" "$(stat -c %s "$vdir/$daemon")" "$size"
report=$(rpc '{"method":"RunDoctor","args":[]}' --max-time 60)
check "no damage reported" "$(finding dl-engine:files-damaged | wc -l)" 0

kill -TERM "$main_pid"
wait_exit "$main_pid"
check "exit after SIGTERM" "$code" 0

# The end-user mode: no engine finding, and the fix has nothing to do.
mkdir -p "$tmp/eu/roam/kavra-deck"
printf '{"appMode":"enduser"}\n' >"$tmp/eu/roam/kavra-deck/app-settings.json"
envextra=(LOCALAPPDATA="$tmp/eu/local")
start_gui eu || { echo "FAIL: end-user start"; cat "$tmp/eu.err"; exit 1; }
eu_pid=${pids[-1]}
check "no engine finding" \
  "$(rpc '{"method":"RunDoctor","args":[]}' --max-time 60 | jq '[.result.findings[]? | select(.domain == "download")] | length')" 0
check "the fix answers" "$(rpc '{"method":"ApplyDoctorFix","args":["dl-engine-restart"]}' | jq -r '[.result.success, .result.message] | join(",")')" \
  "false,当前模式下下载中心不可用，无需处理。"
kill -TERM "$eu_pid"
wait_exit "$eu_pid"
summary
