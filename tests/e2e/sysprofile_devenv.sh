#!/usr/bin/env bash
# The developer-tool and products sections of the system profile through the web shell: a fake
# node in two folders of PATH (the first found, the second shadowed), a fake git with its
# version and settings by scope, a planted Go/bin/go in the working folder that must never run,
# and the MCP servers of Claude Code and Gemini CLI in the temporary home.
set -u
bin=${1:?usage: sysprofile_devenv.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

mkdir -p "$tmp/n1" "$tmp/n2" "$tmp/g" "$tmp/wd/Go/bin"
for d in n1 n2; do
  printf '#!/bin/sh\necho v20.11.0\n' >"$tmp/$d/node"
  chmod +x "$tmp/$d/node"
done
# git as it answers: its version, and the settings by scope from a file the test rewrites.
cat >"$tmp/g/git" <<SH
#!/bin/sh
case "\$1" in
  --version) echo "git version 2.43.0" ;;
  config) cat "$tmp/gitconfig" ;;
esac
SH
chmod +x "$tmp/g/git"
printf 'global\tuser.name=Deck User\nglobal\tuser.email=deck@example.com\nlocal\tuser.email=repo@example.com\n' >"$tmp/gitconfig"
# Planted where a Windows location built on an unset variable would point.
printf '#!/bin/sh\ntouch "%s"\necho go version go1.22.1 linux/amd64\n' "$tmp/planted-go-ran" >"$tmp/wd/Go/bin/go"
chmod +x "$tmp/wd/Go/bin/go"

root=$tmp/dev
mkdir -p "$root/.gemini"
cat >"$root/.claude.json" <<'JSON'
{"mcpServers": {"x": {"command": "/usr/bin/npx", "args": ["-y", "@scope/server-x"]}}}
JSON
cat >"$root/.gemini/settings.json" <<'JSON'
{
  // the program's own memory bridge
  "mcpServers": {"memory": {"command": "kavra-deck", "args": ["--memory-mcp"]}}
}
JSON

envextra=(PATH="$tmp/n1:$tmp/n2:$tmp/g:$PATH")
cd "$tmp/wd" || exit 1
start_gui dev || { echo "FAIL: web shell did not start"; cat "$tmp/dev.err"; exit 1; }

p=$(system_profile)
check "probes in table order" "$(jq -c '[.result.probes[].name]' <<<"$p")" \
  '["os","hardware","gpu-nvidia-smi","peripherals","devenv","network","proxy-candidates","power","netcost","ports","envvars","products"]'
check "devenv and products clean" \
  "$(jq -c '[.result.probes[] | select(.name == "devenv" or .name == "products") | [.error, .timedOut]]' <<<"$p")" \
  '[[null,null],[null,null]]'

dev=$(jq -c '.result.devEnv' <<<"$p")
tool() { jq -c --arg id "$1" '.tools[] | select(.id == $id)' <<<"$dev"; }
check "node" "$(tool node | jq -c '[.installed, .version, .path, .shadowed[0], (.issues | index("shadowed") != null)]')" \
  "[true,\"20.11.0\",\"$tmp/n1/node\",\"$tmp/n2/node\",true]"
check "node's first copy is not shadowed" "$(tool node | jq -c --arg p "$tmp/n1/node" '.shadowed | index($p)')" null
check "tools by category, then id" "$(jq -c '[.tools[] | [.category, .id]] | . == sort' <<<"$dev")" true
check "27 tools and python at least" "$(jq -c '.tools | length >= 28' <<<"$dev")" true
check "git" "$(tool git | jq -c '[.installed, .version, .path]')" "[true,\"2.43.0\",\"$tmp/g/git\"]"
check "git identity" "$(jq -r .git.hasUserIdentity <<<"$dev")" true
check "no relative tool path" "$(jq -c '[.tools[] | select(.path != null and (.path | startswith("/") | not)) | .path]' <<<"$dev")" '[]'
check "the planted go never ran" "$([[ -e $tmp/planted-go-ran ]] && echo ran || echo no)" no

prod=$(jq -c '.result.products' <<<"$p")
check "mcp servers" "$(jq -c .mcpServers <<<"$prod")" \
  '{"claude":["npx","server-x"],"codex":[],"gemini":["kavra-deck","recallo-server"],"quarn":[]}'
check "the catalogue's products" "$(jq -c '[.items[].id]' <<<"$prod")" \
  '["deck","recallo","brenn","orvek","corlan","fabrin","local-models","tollen","davro"]'
check "products section by name" "$(rpc '{"method":"GetSystemProfileSection","args":["products"]}' | jq -c '.result.mcpServers.claude')" \
  '["npx","server-x"]'

# Only the repository's e-mail left: no identity, seen by a fresh collection.
printf 'global\tuser.name=Deck User\nlocal\tuser.email=repo@example.com\n' >"$tmp/gitconfig"
r=$(rpc '{"method":"RefreshSystemProfile","args":[]}')
check "local e-mail only" "$(jq -r .result.devEnv.git.hasUserIdentity <<<"$r")" false
check "still never ran" "$([[ -e $tmp/planted-go-ran ]] && echo ran || echo no)" no

summary
