#!/usr/bin/env bash
# Skills from git through the web shell on a temporary home: a built-in
# source cloned from a loopback HTTPS git server (its throw-away CA given to
# git through GIT_SSL_CAINFO), installed, installed again as "same", refused as a
# conflict; a linked sub-folder, an http:// address and "../x" refused with no
# checkout left behind; the upstream proxy of the endpoint settings used when
# enabled (a loopback CONNECT proxy logs it) and not when disabled or without
# an address; team and starter marks on the scan; showing a folder through
# xdg-open.
set -u
bin=${1:?usage: skills_git.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"
here=$(cd "$(dirname "$0")" && pwd)

root=$tmp/main
home=$root
data=$root/roam/kavra-deck
mkdir -p "$root/tmp" "$tmp/bin" "$tmp/srv"
put() { mkdir -p "$(dirname "$1")"; printf '%s' "$2" >"$1"; }

# The repository: the pdf skill, a sub-folder that is a link out of the
# checkout, a folder that is no skill.
src=$tmp/repo
put "$src/skills/pdf/SKILL.md" $'---\nname: pdf\ndescription: Fill and merge PDF forms\n---\nUse the script.\n'
put "$src/skills/pdf/scripts/fill.py" $'print("fill")\n'
put "$src/skills/docx/README.md" 'no skill'
ln -s ../../../.. "$src/skills/escape"
git init -q -b main "$src"
git -C "$src" add -A
git -C "$src" -c user.name=e2e -c user.email=e2e@localhost commit -qm fixture
git clone -q --bare "$src" "$tmp/srv/skills.git"
git -C "$tmp/srv/skills.git" config uploadpack.allowFilter true
git -C "$tmp/srv/skills.git" config uploadpack.allowAnySHA1InWant true

serve_bg gitsrv python3 "$here/skills/git_https.py" serve "$tmp/tls" "$tmp/srv" || exit 1
gitsrv=${served#http://}
repo=${served/http:/https:}/skills.git
proxylog=$tmp/proxy.log
: >"$proxylog"
serve_bg proxy python3 "$here/skills/git_https.py" proxy "$proxylog" || exit 1
proxy=$served

# git as the program finds it: the real one, each run's arguments logged.
gitlog=$tmp/git.log
real_git=$(command -v git)
cat >"$tmp/bin/git" <<SH
#!/bin/sh
{ printf '%s' "PROMPT=\$GIT_TERMINAL_PROMPT GCM=\$GCM_INTERACTIVE NOSYSTEM=\$GIT_CONFIG_NOSYSTEM"; for a in "\$@"; do printf ' [%s]' "\$a"; done; echo; } >>"$gitlog"
exec "$real_git" "\$@"
SH
cat >"$tmp/bin/xdg-open" <<SH
#!/bin/sh
printf '%s\n' "\$*" >>"$tmp/opened"
SH
chmod +x "$tmp/bin/git" "$tmp/bin/xdg-open"

# A team pack's ledger and an applied starter pack's record.
put "$data/teampack/ledger.json" '{"entries":[{"path":"'"$home"'/.claude/skills/team-skill","kind":"skill","packName":"平台组技能包","sourceId":"src-9"},
  {"path":"'"$home"'/.claude/agents","kind":"skill","packName":"delivered folder"}]}'
put "$data/starterpack/web.json" '{"packId":"web-starter","packTitle":{"zh":"网页入门包","en":"Web starter"},"status":"applied",
  "spec":{"files":[{"path":"'"$home"'/.claude/skills/starter-skill/SKILL.md"},{"path":"'"$home"'/.claude/settings.json"}]}}'
put "$home/.claude/skills/team-skill/SKILL.md" $'---\nname: team-skill\ndescription: From the team\n---\n'
put "$home/.claude/skills/starter-skill/SKILL.md" $'---\nname: starter-skill\ndescription: From a starter pack\n---\n'
put "$home/.claude/agents/reviewer.md" $'---\nname: reviewer\ndescription: Reviews\n---\n'
# Endpoint settings with the upstream proxy switched on but no address: the
# page cannot save that, a hand-edited file can; git must get no proxy.
put "$data/configs/proxy.json" '{"apiEndpoint":"","apiKey":"","upstreamProxy":{"enabled":true,"url":"   "}}'

envextra=(PATH="$tmp/bin:$PATH" KAVRA_SKILLS_REPO_URL="$repo" GIT_SSL_CAINFO="$tmp/tls/ca.pem" TMPDIR="$root/tmp")
start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
main_pid=${pids[-1]}

install() {  # install <source id> <repo> <subdir> <overwrite>
  rpc '{"method":"SkillsInstallFromGit","args":["'"$1"'","'"$2"'","'"$3"'","claude","user","",'"$4"']}' --max-time 70
}
left() { ls -A "$root/tmp" | tr '\n' ' '; }

check "the built-in source points at the local server" \
  "$(rpc '{"method":"SkillsSources","args":[]}' | jq -r '.result[] | select(.id == "anthropic-skill-pdf") | .repo + " " + .subdir')" \
  "$repo skills/pdf"

dst=$home/.claude/skills/pdf
got=$(install anthropic-skill-pdf https://ignored.invalid/x ignored false)
check "installed from the built-in source" "$(jq -r .result.dstPath <<<"$got")" "$dst"
check "its files" "$(cat "$dst/scripts/fill.py")" 'print("fill")'
check "no backup for a new skill" "$(jq -r '.result.backupManifest // "none"' <<<"$got")" none
check "no checkout left" "$(left)" ""
check "the clone's arguments" "$(grep -m1 ' \[clone\]' "$gitlog" | sed "s|$root/tmp/deck-skillsmgr-git-[0-9]*|<tmp>|")" \
  "PROMPT=0 GCM=never NOSYSTEM=1 [-c] [core.symlinks=false] [clone] [--depth] [1] [--filter=blob:none] [--sparse] [--] [$repo] [<tmp>]"
check "only the sub-folder checked out" "$(grep -c ' \[sparse-checkout\] \[set\] \[skills/pdf\]$' "$gitlog")" 1
check "no tunnel with an enabled proxy of no address" "$(wc -l <"$proxylog")" 0
check "the blank proxy as stored" "$(rpc '{"method":"GetProxySettings","args":[]}' | jq -c .result.upstreamProxy)" '{"enabled":true,"url":"   "}'

stamp=$(stat -c %Y.%i "$dst/SKILL.md")
got=$(install anthropic-skill-pdf "" "" false)
check "again: same, nothing written" "$(jq -c .result <<<"$got") $(stat -c %Y.%i "$dst/SKILL.md")" "{\"dstPath\":\"$dst\"} $stamp"
check "no backup folder" "$(ls "$data/skills-backup" 2>&1 | grep -c 'No such')" 1

printf 'edited\n' >"$dst/SKILL.md"
check "different content without consent" "$(install anthropic-skill-pdf "" "" false | jq -r .error)" \
  "conflict: 目标已存在且内容不同,需要显式确认覆盖"
check "the edit stays" "$(cat "$dst/SKILL.md")" edited
got=$(install anthropic-skill-pdf "" "" true)
check "with consent: a backup first" "$(jq -r .result.backupManifest <<<"$got" | grep -c "^$data/skills-backup/")" 1

check "a linked sub-folder" "$(install "" "$repo" skills/escape false | jq -r .error)" \
  "invalid: 子目录解析失败,已拒绝(可能是仓库里的符号链接试图逃出检出目录)"
check "a folder without SKILL.md" "$(install "" "$repo" skills/docx false | jq -r .error | cut -d: -f1-2)" \
  "invalid: skills/docx 下没有 SKILL.md,这不是一个有效的技能目录"
check "an http address" "$(install "" "${repo/https:/http:}" skills/pdf false | jq -r .error)" \
  "invalid: 仓库地址必须是 https:// 开头的地址"
check "a climbing sub-folder" "$(install "" "$repo" ../x false | jq -r .error)" "invalid: 子目录不能越出仓库: ../x"
check "an unknown source" "$(install no-such "$repo" skills/pdf false | jq -r .error)" "not-found: 没有这个内置源: no-such"
check "no checkout left after refusals" "$(left)" ""
check "nothing installed from them" "$(ls "$home/.claude/skills" | tr '\n' ' ')" "pdf starter-skill team-skill "

# The upstream proxy of the endpoint settings.
save_proxy() {
  rpc '{"method":"SaveProxySettings","args":[{"apiEndpoint":"","apiKey":"","upstreamProxy":{"enabled":'"$1"',"url":"'"$2"'"}}]}' | jq -c .
}
check "proxy saved" "$(save_proxy true " $proxy ")" '{"result":null}'
: >"$gitlog"
got=$(install anthropic-skill-pdf "" "" true)
check "installed through the proxy" "$(jq -r .result.dstPath <<<"$got")" "$dst"
check "the proxy tunnelled the clone" "$(sort -u "$proxylog")" "CONNECT $gitsrv"
check "the clone's proxy settings" "$(grep -m1 ' \[clone\]' "$gitlog" | grep -o '\[-c\] \[http[s]*\.proxy=[^]]*\]' | tr '\n' ' ')" \
  "[-c] [http.proxy=$proxy] [-c] [https.proxy=$proxy] "
check "proxy disabled" "$(save_proxy false "$proxy")" '{"result":null}'
: >"$gitlog"
: >"$proxylog"
check "installed without it" "$(install anthropic-skill-pdf "" "" true | jq -r .result.dstPath)" "$dst"
check "no -c proxy settings" "$(grep ' \[clone\]' "$gitlog" | grep -c 'proxy=')" 0
check "no tunnel" "$(wc -l <"$proxylog")" 0
check "no checkout left at the end" "$(left)" ""

# Provenance on the scan.
marks=$(rpc '{"method":"SkillsScan","args":[[], true]}' |
  jq -r '[.result.items[] | select(.toolId == "claude") | "\(.kind)/\(.name)=\(.provenance // "")/\(.provenanceLabel // "")"] | sort | join(" ")')
check "team, starter and unmarked items" "$marks" \
  "agent/reviewer=/ skill/pdf=/ skill/starter-skill=starter/网页入门包 skill/team-skill=team/平台组技能包"

# Showing a folder.
check "open a file" "$(rpc '{"method":"SkillsOpen","args":["'"$dst/SKILL.md"'"]}' | jq -c .)" '{"result":null}'
for _ in $(seq 100); do [[ -s $tmp/opened ]] && break; sleep 0.05; done
check "xdg-open got its folder" "$(cat "$tmp/opened" 2>/dev/null)" "$dst"
check "open a removed path" "$(rpc '{"method":"SkillsOpen","args":["'"$home/.claude/skills/gone"'"]}' | jq -r .error | cut -d: -f1-2)" \
  "not-found: 这个路径已经不存在了,重新扫描一下看看"

kill -TERM "$main_pid"
wait_exit "$main_pid"
check "exit after SIGTERM" "$code" 0
[[ $failed -gt 0 ]] && { tail -20 "$tmp/main.err"; tail -30 "$data/logs/deck.log"; }
summary
