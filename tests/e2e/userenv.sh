#!/usr/bin/env bash
# The user's environment reaches shells started outside the program: a tool
# connected over the web shell is seen by new login and interactive bash
# shells, the revert takes everything away again and leaves the start-up
# files byte for byte as they were, and odd values come through unchanged.
set -u
bin=${1:?usage: userenv.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

root=$tmp/main
mkdir -p "$root"
# A Debian-like pair: .profile without a final line break sourcing .bashrc,
# which stops early for shells that are not interactive.
cat >"$root/.bashrc" <<'RC'
# ~/.bashrc
case $- in
    *i*) ;;
      *) return;;
esac
alias ll='ls -l'
RC
printf '%s' '# ~/.profile
if [ -n "$BASH_VERSION" ] && [ -f "$HOME/.bashrc" ]; then
    . "$HOME/.bashrc"
fi
PATH="$HOME/bin:$PATH"' >"$root/.profile"
cp "$root/.bashrc" "$tmp/bashrc.before"
cp "$root/.profile" "$tmp/profile.before"

# A new shell of the user: nothing of the program's own environment.
shell() { env -i HOME="$root" PATH=/usr/bin:/bin TERM=dumb "$@" 2>/dev/null </dev/null; }

start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
main_pid=${pids[-1]}
data=$root/roam/kavra-deck
envsh=$data/env.sh
session=$root/config/environment.d/60-kavra-deck.conf
hive=$root/roam/kavra-deck-hkcu.json

applied=$(rpc '{"method":"ToolRegistryConnectApply","args":["qwen-code","gpt-5"]}')
check "apply writes three variables" "$(jq -c .result.applied <<<"$applied")" '["OPENAI_BASE_URL","OPENAI_API_KEY","OPENAI_MODEL"]'
check "the hint names the new terminals" "$(jq -r .result.hint <<<"$applied" | grep -c '新开的终端会读到新值')" 1
for mode in -lc -ic; do
  check "bash $mode sees the base URL" "$(shell bash $mode 'echo $OPENAI_BASE_URL')" http://localhost:19090/v1
  check "bash $mode sees the model" "$(shell bash $mode 'echo $OPENAI_MODEL')" gpt-5
done
check "bash -lc sees the key of the hive" "$(shell bash -lc 'echo $OPENAI_API_KEY')" \
  "$(jq -r .Environment.OPENAI_API_KEY.data "$hive")"
check "env.sh is private" "$(stat -c %a "$envsh" "$data")" $'600\n700'
check "the session file is private" "$(stat -c %a "$session" 2>/dev/null)" 600
check "the session file holds the base URL" "$(grep -c '^OPENAI_BASE_URL="http://localhost:19090/v1"$' "$session")" 1

# Applying again changes nothing in the start-up files.
rpc '{"method":"ToolRegistryConnectApply","args":["qwen-code","gpt-5"]}' >/dev/null
check "one marked line in .bashrc" "$(grep -c '# kavra-deck env$' "$root/.bashrc")" 1
check "one marked line in .profile" "$(grep -c '# kavra-deck env$' "$root/.profile")" 1
check "no .zshrc made" "$(ls -A "$root" | grep -c '^\.zshrc$')" 0

ids=$(jq -c .result.rollbackIds <<<"$applied")
reverted=$(rpc '{"method":"ToolRegistryConnectRevert","args":["qwen-code",'"$ids"']}')
check "revert restores all three" "$(jq '.result.reverted | length' <<<"$reverted")" 3
for mode in -lc -ic; do
  check "bash $mode no longer sees the base URL" "$(shell bash $mode 'echo "[$OPENAI_BASE_URL]"')" "[]"
done
check "env.sh gone" "$(test -e "$envsh" && echo present || echo gone)" gone
check "session file gone" "$(test -e "$session" && echo present || echo gone)" gone
check ".bashrc as before" "$(cmp -s "$root/.bashrc" "$tmp/bashrc.before" && echo same || echo differs)" same
check ".profile as before" "$(cmp -s "$root/.profile" "$tmp/profile.before" && echo same || echo differs)" same

# A variable of the hive with quotes, $, backticks, backslashes and line
# breaks, published by the next change, reaches the shells exactly.
odd=$'it\'s "quoted" $HOME ${PATH} `id` $(id) \\n \\\\\nsecond line\n\n'
printf '%s' "$odd" >"$tmp/odd.want"
jq --arg v "$odd" '.Environment.KAVRA_E2E_ODD = {"type":"REG_SZ","data":$v}' "$hive" >"$tmp/hive.json" &&
  cp "$tmp/hive.json" "$hive"
applied=$(rpc '{"method":"ToolRegistryConnectApply","args":["qwen-code","gpt-5"]}')
check "second apply" "$(jq '.result.applied | length' <<<"$applied")" 3
for run in "bash -lc" "bash -ic"; do
  shell $run 'printf %s "$KAVRA_E2E_ODD"' >"$tmp/odd.got"
  check "$run reads the odd value exactly" "$(cmp -s "$tmp/odd.got" "$tmp/odd.want" && echo same || od -c "$tmp/odd.got")" same
done
shell sh -c '. "$1"; printf %s "$KAVRA_E2E_ODD"' sh "$envsh" >"$tmp/odd.got"
check "sh reads the odd value exactly" "$(cmp -s "$tmp/odd.got" "$tmp/odd.want" && echo same || od -c "$tmp/odd.got")" same
ids=$(jq -c .result.rollbackIds <<<"$applied")
rpc '{"method":"ToolRegistryConnectRevert","args":["qwen-code",'"$ids"']}' >/dev/null
check "the connection is gone again" "$(shell bash -lc 'echo "[$OPENAI_MODEL]"')" "[]"
shell bash -lc 'printf %s "$KAVRA_E2E_ODD"' >"$tmp/odd.got"
check "the other variable stays" "$(cmp -s "$tmp/odd.got" "$tmp/odd.want" && echo same || echo differs)" same
check "one marked line after all" "$(grep -c '# kavra-deck env$' "$root/.bashrc")" 1

kill -TERM "$main_pid"
wait_exit "$main_pid"
check "exit after SIGTERM" "$code" 0
summary
