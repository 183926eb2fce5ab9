#!/usr/bin/env bash
# The WSL page's methods over the web shell, with the stand-in wsl of
# tests/e2e/wsl/fake_wsl named by KAVRA_WSL_EXE: three distributions (Ubuntu
# the default and running, alpine running, Debian stopped) whose homes are
# folders here and whose shell is Debian's dash; mirrored networking from the
# user's .wslconfig; the gateway configured on a free loopback port and
# stopped. The overview and its cache, a single probe, the gateway recipe
# written into ~/.profile and taken out again (backup, link, size limit,
# another writer), the launch in the user's terminal emulator (a stub that
# records its command and runs it), and the unsupported answer without the
# stand-in.
set -u
bin=${1:?usage: wsl.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"
fake=$(cd "$(dirname "$0")/wsl" && pwd)/fake_wsl

wsl=$tmp/wsl
mkdir -p "$wsl/running" "$wsl/homes/Debian" "$wsl/homes/alpine" "$tmp/win" "$tmp/bin"
printf 'Ubuntu 2 1\nalpine 2 0\nDebian 2 0\n' >"$wsl/distros"
: >"$wsl/running/Ubuntu"
: >"$wsl/running/alpine"
uhome=$wsl/homes/Ubuntu
mkdir -p "$uhome/.local/bin"
printf '#!/bin/sh\necho "2.1.0 (Claude Code)"\necho "second line"\n' >"$uhome/.local/bin/claude"
chmod +x "$uhome/.local/bin/claude"
printf 'export EDITOR=vi\n' >"$uhome/.profile"
original=$(cat "$uhome/.profile"; echo x)
# The .wslconfig as Windows editors often save it: UTF-16LE with a mark.
{ printf '\377\376'; printf '[wsl2]\r\nnetworkingMode = mirrored\r\n' | iconv -f UTF-8 -t UTF-16LE; } >"$tmp/win/.wslconfig"
# The terminal emulator: records what it was asked to run, then runs it.
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>%s/terminal.log\nshift\n"$@" </dev/null >/dev/null 2>&1\n' "$tmp" >"$tmp/bin/stub-term"
chmod +x "$tmp/bin/stub-term"

root=$tmp/main
data=$root/roam/kavra-deck
mkdir -p "$data"
port=$(free_port)
printf '{"port":%d,"upstreamUrl":"","userToken":"","autoStart":false}' "$port" >"$data/gateway.json"
envextra=(KAVRA_WSL_EXE="$fake" FAKE_WSL_ROOT="$wsl" USERPROFILE="$tmp/win" TERMINAL="$tmp/bin/stub-term")
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }

calls() { wc -l <"$wsl/calls.log"; }
ov=$(rpc '{"method":"WSLOverview","args":[false]}')
check "supported" "$(jq -r .result.supported <<<"$ov")" true
check "installed" "$(jq -r .result.installed <<<"$ov")" true
check "no error" "$(jq -r .result.error <<<"$ov")" ""
check "default first, then by name" "$(jq -r '[.result.distros[].name] | join(",")' <<<"$ov")" "Ubuntu,alpine,Debian"
check "the default mark" "$(jq -r '[.result.distros[].default] | join(",")' <<<"$ov")" "true,false,false"
check "networking mode" "$(jq -r .result.networkMode <<<"$ov")" mirrored
check "gateway port" "$(jq -r .result.gatewayPort <<<"$ov")" "$port"
check "gateway stopped" "$(jq -r .result.gatewayRunning <<<"$ov")" false
debian=$(jq -c '.result.distros[2]' <<<"$ov")
check "Debian stopped" "$(jq -c '[.running, .probed, .tools, .transcriptRoots, .gatewayUrl]' <<<"$debian")" '[false,false,[],[],""]'
ubuntu=$(jq -c '.result.distros[0]' <<<"$ov")
check "Ubuntu probed" "$(jq -r .probed <<<"$ubuntu")" true
check "Ubuntu home" "$(jq -r .home <<<"$ubuntu")" "$uhome"
check "every launch binary, sorted" "$(jq -r '[.tools[].id] | join(",")' <<<"$ubuntu")" \
  "claude,codex,gemini,nullclaw,openclaw,picoclaw,quarn,zeroclaw"
check "claude from ~/.local/bin" "$(jq -r '.tools[] | select(.id == "claude") | .path' <<<"$ubuntu")" "$uhome/.local/bin/claude"
check "its first version line" "$(jq -r '.tools[] | select(.id == "claude") | .version' <<<"$ubuntu")" "2.1.0 (Claude Code)"
check "codex not found" "$(jq -c '.tools[] | select(.id == "codex") | [.path, .version]' <<<"$ubuntu")" '["",""]'
check "host address (mirrored)" "$(jq -r .hostAddress <<<"$ubuntu")" 127.0.0.1
check "gateway URL" "$(jq -r .gatewayUrl <<<"$ubuntu")" "http://127.0.0.1:$port"
check "unreachable" "$(jq -r .reachable <<<"$ubuntu")" unreachable
check "its detail" "$(jq -r .reachDetail <<<"$ubuntu")" connect-failed
check "the hint" "$(jq -r .reachHint <<<"$ubuntu")" gateway-down
check "no probe errors" "$(jq -r .error <<<"$ubuntu")" ""
n=$(calls)
ov2=$(rpc '{"method":"WSLOverview","args":[false]}')
check "a second call runs no wsl" "$(calls)" "$n"
check "the same computation" "$(jq -r .result.checkedAt <<<"$ov2")" "$(jq -r .result.checkedAt <<<"$ov")"

probe=$(rpc '{"method":"WSLProbeDistro","args":["Debian"]}')
check "Debian probed on request" "$(jq -c '[.result.probed, .result.running, .result.hostAddress]' <<<"$probe")" \
  '[true,true,"127.0.0.1"]'
check "the cached view takes it" \
  "$(rpc '{"method":"WSLOverview","args":[false]}' | jq -r '.result.distros[2].probed')" true
check "a name with a blank" "$(rpc '{"method":"WSLProbeDistro","args":["a b"]}' | jq -r .error)" \
  'bad-distro: 发行版名 "a b" 不合法'
check "an unknown name" "$(rpc '{"method":"WSLProbeDistro","args":["Arch"]}' | jq -r .error)" \
  'not-found: 没有名为 Arch 的发行版,刷新后再试'
check "transcript roots (none readable here)" "$(rpc '{"method":"WSLTranscriptRoots","args":[]}')" '{"result":[]}'

# The gateway recipe.
recipe=$(rpc '{"method":"WSLGatewayRecipe","args":["Ubuntu"]}')
check "the variables in order" "$(jq -r '[.result.vars[].name] | join(",")' <<<"$recipe")" \
  "ANTHROPIC_BASE_URL,ANTHROPIC_AUTH_TOKEN,OPENAI_BASE_URL,OPENAI_API_KEY,GOOGLE_GEMINI_BASE_URL,GEMINI_API_KEY"
check "secret on the tokens" "$(jq -r '[.result.vars[].secret] | join(",")' <<<"$recipe")" \
  "false,true,false,true,false,true"
check "claude's base URL" "$(jq -r '.result.vars[0].value' <<<"$recipe")" "http://127.0.0.1:$port"
check "codex's base URL ends /v1" "$(jq -r '.result.vars[2].value' <<<"$recipe")" "http://127.0.0.1:$port/v1"
check "tokens are there" "$(jq -r '[.result.vars[] | select(.secret) | (.value | length > 0)] | all' <<<"$recipe")" true
check "not installed yet" "$(jq -c '[.result.installed, .result.upToDate]' <<<"$recipe")" '[false,false]'
check "profile path" "$(jq -r .result.profilePath <<<"$recipe")" "$uhome/.profile"
check "one line per variable" "$(jq -r '.result.lines | length' <<<"$recipe")" 6
check "no note for bash" "$(jq -r .result.shellNote <<<"$recipe")" ""

applied=$(rpc '{"method":"WSLGatewayApply","args":["Ubuntu"]}')
check "applied" "$(jq -r .result.changed <<<"$applied")" true
backup=$(jq -r .result.backupPath <<<"$applied")
check "the backup's name" "$(grep -cE "^$uhome/\.profile\.kavra-deck\.bak\.[0-9]{8}-[0-9]{6}$" <<<"$backup")" 1
check "the backup holds the earlier file" "$(cat "$backup"; echo x)" "$original"
check "the block is in ~/.profile" "$(grep -c '^# >>> kavra-deck:wsl-gateway >>>$' "$uhome/.profile")" 1
check "a login shell sees the gateway" "$(env -i HOME="$uhome" dash -lc 'echo $ANTHROPIC_BASE_URL')" \
  "http://127.0.0.1:$port"
check "and the token" "$(env -i HOME="$uhome" dash -lc 'echo $ANTHROPIC_AUTH_TOKEN')" "$(jq -r '.result.vars[1].value' <<<"$recipe")"
check "now up to date" \
  "$(rpc '{"method":"WSLGatewayRecipe","args":["Ubuntu"]}' | jq -c '[.result.installed, .result.upToDate]')" '[true,true]'
check "applying again changes nothing" \
  "$(rpc '{"method":"WSLGatewayApply","args":["Ubuntu"]}' | jq -c '[.result.changed, .result.backupPath]')" '[false,""]'
removed=$(rpc '{"method":"WSLGatewayRemove","args":["Ubuntu"]}')
check "removed" "$(jq -r .result.changed <<<"$removed")" true
check "the file is as before" "$(cat "$uhome/.profile"; echo x)" "$original"

# A link stays a link; a large file is left alone; another writer wins.
ahome=$wsl/homes/alpine
mkdir -p "$ahome/dotfiles"
printf 'umask 022\n' >"$ahome/dotfiles/profile"
ln -s "$ahome/dotfiles/profile" "$ahome/.profile"
check "apply through a link" "$(rpc '{"method":"WSLGatewayApply","args":["alpine"]}' | jq -r .result.changed)" true
check "still a link" "$(test -L "$ahome/.profile" && echo link)" link
check "the target changed" "$(grep -c 'kavra-deck:wsl-gateway' "$ahome/dotfiles/profile")" 2
rm "$ahome/.profile"
head -c 10240 /dev/zero | tr '\0' '#' >"$ahome/.profile"
echo >>"$ahome/.profile"
check "a profile over the limit" "$(rpc '{"method":"WSLGatewayApply","args":["alpine"]}' | jq -r .error)" \
  "too-large: ~/.profile 超过 10240 字节,请手动添加"
printf 'mine\n' >"$uhome/.profile"
: >"$wsl/change-before-write"
check "a change between read and write" "$(rpc '{"method":"WSLGatewayApply","args":["Ubuntu"]}' | jq -r .error)" \
  "conflict: ~/.profile 在预览之后被改动过,请重新打开接入方法再写入"
check "the other writer's content stays" "$(cat "$uhome/.profile")" $'mine\n# changed by another editor'

# Opening a tool in the terminal.
launch() { rpc '{"method":"WSLLaunchTool","args":['"$1"']}'; }
check "launch claude" "$(launch '"Ubuntu","claude",""')" '{"result":null}'
for _ in $(seq 600); do grep -q -- '--cd' "$wsl/calls.log" && break; sleep 0.05; done
# The terminal's shell hands ~ and $SHELL over untouched, as Windows Terminal does.
check "the terminal got the line" "$(grep -cF -- "$fake -d Ubuntu --cd '~' -- exec '\$SHELL' -lic " "$tmp/terminal.log")" 1
check "wsl got the words" "$(grep -cxF -- "-d Ubuntu --cd ~ -- exec \$SHELL -lic 'claude'" "$wsl/calls.log")" 1
printf '{"skipPermissionPrompts":true}' >"$data/launch-prefs.json"
check "launch with prompts skipped" "$(launch '"Ubuntu","claude",""')" '{"result":null}'
for _ in $(seq 600); do grep -q -- 'skip-permissions' "$wsl/calls.log" && break; sleep 0.05; done
check "the permission flag follows the preference" \
  "$(grep -cxF -- "-d Ubuntu --cd ~ -- exec \$SHELL -lic 'claude --dangerously-skip-permissions'" "$wsl/calls.log")" 1
check "a folder of another distribution" "$(launch '"Ubuntu","claude","\\\\wsl$\\alpine\\root"' | jq -r .error)" \
  'bad-cwd: 目录 \\wsl$\alpine\root 属于发行版 alpine,不是 Ubuntu'
n=$(calls)
check "an unknown tool" "$(launch '"Ubuntu","vim",""' | jq -r .error)" 'not-found: unknown tool "vim"'
check "refused before any wsl run" "$(calls)" "$n"

# Without the stand-in there is no WSL here, and nothing is run to find out.
printf '#!/bin/sh\necho ran >>%s/wsl-ran\n' "$tmp" >"$tmp/bin/wsl.exe"
cp "$tmp/bin/wsl.exe" "$tmp/bin/wsl"
chmod +x "$tmp/bin/wsl.exe" "$tmp/bin/wsl"
envextra=(FAKE_WSL_ROOT="$wsl" PATH="$tmp/bin:$PATH")
start_gui bare || { echo "FAIL: second web shell did not start"; cat "$tmp/bare.err"; exit 1; }
bare=$(rpc '{"method":"WSLOverview","args":[true]}')
check "unsupported view" "$(jq -c '.result | {supported, installed, distros, error}' <<<"$bare")" \
  '{"supported":false,"installed":false,"distros":[],"error":"unsupported: WSL 只在 Windows 上可用"}'
check "probe refused" "$(rpc '{"method":"WSLProbeDistro","args":["Ubuntu"]}' | jq -r .error)" \
  "unsupported: WSL 只在 Windows 上可用"
check "no wsl was run" "$(test -e "$tmp/wsl-ran" && echo ran || echo none)" none

summary
