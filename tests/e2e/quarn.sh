#!/usr/bin/env bash
# Quarn on the real program over /rpc: its settings written for the gateway
# (kept members, private mode, the cloud refused), a relative
# QUARN_CONFIG_DIR used as given, the install from a fake source checkout
# with a fake Bun, the install without a checkout, and a terminal launch
# whose key holds shell syntax reaching Quarn only through the environment
# (a fake terminal records its arguments and environment).
set -u
bin=${1:?usage: quarn.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

fakebin=$tmp/fakebin
checkout=$tmp/checkout/quarn
mkdir -p "$fakebin" "$checkout/scripts" "$checkout/bin"
# Bun: its own version, and the checkout's entry script's.
cat >"$fakebin/bun" <<'EOF'
#!/bin/sh
[ "$1" = --version ] && { echo 1.2.9; exit 0; }
echo "quarn 0.7.1"
EOF
# The terminal: records its arguments and environment, opens nothing.
cat >"$fakebin/fake-term" <<EOF
#!/bin/sh
printf '%s\n' "\$@" >"$tmp/term.argv"
env >"$tmp/term.env"
EOF
# The checkout's install script: counts its runs and installs a launcher.
cat >"$checkout/scripts/install-quarn.sh" <<EOF
#!/bin/bash
echo run >>"$tmp/install.runs"
mkdir -p "\$HOME/.local/bin"
printf '#!/bin/sh\necho quarn 0.7.1\n' >"\$HOME/.local/bin/quarn"
chmod +x "\$HOME/.local/bin/quarn"
EOF
: >"$checkout/bin/quarn.js"
chmod +x "$fakebin/bun" "$fakebin/fake-term" "$checkout/scripts/install-quarn.sh"
PATH=$fakebin:/usr/bin:/bin
slow_rpc() { curl -s --max-time 120 -H "Authorization: Bearer tok" -d "$1" "$url/rpc"; }

# The gateway credentials come from Quarn's own settings in this run.
export KAVRA_GATEWAY_URL=
envextra=(KAVRA_QUARN_ROOT="$checkout" TERMINAL=fake-term)
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
home=$tmp/main
settings=$home/.quarn/settings.json

check "settings path" "$(rpc '{"method":"QuarnSettingsPath","args":[]}' | jq -r .result)" "$settings"
res=$(rpc '{"method":"ConfigureQuarnGateway","args":["http://127.0.0.1:19090","sk-deck-x"]}')
check "configure answers" "$(jq -c . <<<"$res")" '{"result":null}'
check "new file is private" "$(stat -c %a "$settings")" 600
check "env written" "$(jq -c .env "$settings")" \
  '{"ANTHROPIC_AUTH_TOKEN":"sk-deck-x","ANTHROPIC_BASE_URL":"http://127.0.0.1:19090","ANTHROPIC_MODEL":"glm-4-flash","QUARN_API_KEY":"sk-deck-x","QUARN_BASE_URL":"http://127.0.0.1:19090","QUARN_MODEL":"glm-4-flash"}'
# Other members survive, numbers as written.
python3 - "$settings" <<'PY'
import sys
p = sys.argv[1]
text = open(p).read().rstrip()
open(p, "w").write(text[:-1] + ',\n  "theme": "dark",\n  "zoom": 1.50\n}')
PY
rpc '{"method":"ConfigureQuarnGateway","args":[" http://127.0.0.1:19090 ","sk-deck-y"]}' >/dev/null
check "other members kept" "$(jq -c '[.theme, .env.QUARN_API_KEY]' "$settings")" '["dark","sk-deck-y"]'
check "number kept as written" "$(grep -c '"zoom": 1.50' "$settings")" 1
before=$(sha256sum <"$settings")
res=$(rpc '{"method":"ConfigureQuarnGateway","args":["https://api.anthropic.com","k"]}')
check "cloud refused" "$(jq -r .error <<<"$res")" \
  'refusing Anthropic cloud URL "https://api.anthropic.com" — use company New API gateway'
check "cloud wrote nothing" "$(sha256sum <"$settings")" "$before"

# Installing from the checkout: the script once, the version detected.
det=$(slow_rpc '{"method":"DetectAllTools","args":[]}')
check "checkout detected" "$(jq -c '.result.quarn | [.installed, .path, .version]' <<<"$det")" \
  "[true,\"$checkout/bin/quarn.js\",\"0.7.1\"]"
res=$(slow_rpc '{"method":"InstallTool","args":["quarn"]}')
check "installed" "$(jq -c '[.result.success, .result.version]' <<<"$res")" '[true,"0.7.1"]'
check "script ran once" "$(wc -l <"$tmp/install.runs")" 1
res=$(slow_rpc '{"method":"UninstallTool","args":["quarn"]}')
check "uninstall is manual" "$(jq -c '[.result.success, (.result.message | contains("请手动从 PATH 移除 quarn"))]' <<<"$res")" \
  '[false,true]'

# A key holding shell syntax: only the child's environment carries it.
python3 - "$settings" <<'PY'
import json, sys
p = sys.argv[1]
d = json.load(open(p))
d["env"]["QUARN_API_KEY"] = "sk-deck-z&echo owned"
open(p, "w").write(json.dumps(d))
PY
res=$(rpc '{"method":"LaunchToolInTerminalAt","args":["quarn",""]}')
check "launch answers" "$(jq -c . <<<"$res")" '{"result":null}'
for _ in $(seq 100); do [[ -s $tmp/term.env ]] && break; sleep 0.05; done
check "key in the child's environment" "$(grep -c '^QUARN_API_KEY=sk-deck-z&echo owned$' "$tmp/term.env")" 1
check "model in the child's environment" "$(grep -c '^ANTHROPIC_MODEL=glm-4-flash$' "$tmp/term.env")" 1
check "key not in the arguments" "$(grep -c owned "$tmp/term.argv")" 0
script=$(grep -o "bash '[^']*'" "$tmp/term.argv" | head -1 | sed "s/^bash '//; s/'$//")
check "launch script names quarn" "$(grep -c "^$home/.local/bin/quarn$" "$script")" 1
check "key not in the launch script" "$(grep -c owned "$script")" 0

# Another user: a relative QUARN_CONFIG_DIR is used as given, and with no
# checkout the install says where to put one.
envextra=(KAVRA_QUARN_ROOT="$tmp/none" QUARN_CONFIG_DIR=rel/dir)
start_gui other || { echo "FAIL: second web shell did not start"; cat "$tmp/other.err"; exit 1; }
check "relative settings path" "$(rpc '{"method":"QuarnSettingsPath","args":[]}' | jq -r .result)" rel/dir/settings.json
res=$(slow_rpc '{"method":"InstallTool","args":["quarn"]}')
check "no checkout" "$(jq -c '[.result.success, (.result.message | contains("KAVRA_QUARN_ROOT"))]' <<<"$res")" '[false,true]'
check "no second script run" "$(wc -l <"$tmp/install.runs")" 1
summary
