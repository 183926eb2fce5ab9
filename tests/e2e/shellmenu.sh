#!/usr/bin/env bash
# The folder context menu through the web shell on a temporary home: install
# with its keys in the hive and the file-manager files, a second install with
# its backup, a concurrent change refused, a generated entry handing its folder
# to the running program, restore, uninstall removing the files, and a
# hand-edited backup refused.
set -u
bin=${1:?usage: shellmenu.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"

field() { python3 -c 'import json,sys; j=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"; }
count() { grep -c "^event: $1\$" "$tmp/events.txt" 2>/dev/null; }
wait_count() {
  for _ in $(seq 200); do [[ $(count "$1") -ge $2 ]] && return 0; sleep 0.05; done
  return 1
}
last_data() { awk -v ev="event: $1" '$0 == ev {getline; d=$0} END {sub(/^data: /, "", d); print d}' "$tmp/events.txt"; }

start_gui a || { echo "FAIL: web shell did not start"; cat "$tmp/a.err"; exit 1; }
curl -s -N --max-time 90 -D "$tmp/events.hdr" -H "Authorization: Bearer tok" "$url/events" >"$tmp/events.txt" &
pids+=($!)
for _ in $(seq 200); do grep -q "text/event-stream" "$tmp/events.hdr" 2>/dev/null && break; sleep 0.05; done
curl -s --max-time 5 -H "Authorization: Bearer tok" -d '{"event":"frontend:ready"}' "$url/emit" >/dev/null

root=$tmp/a
data=$root/roam/kavra-deck
hive=$root/roam/kavra-deck-hkcu.json
share=$root/data
menu_keys() {
  python3 - "$hive" <<'PY'
import json, sys
roots = ["software\\classes\\directory\\shell\\kavradeck", "software\\classes\\directory\\background\\shell\\kavradeck"]
keys = [k for k in json.load(open(sys.argv[1])) if any(k.lower() == r or k.lower().startswith(r + "\\") for r in roots)]
items = {k.rsplit("\\", 1)[-1] for k in keys if k.lower().rsplit("\\", 2)[-2] == "shell" and k.count("\\") in (6, 7)}
print(len(keys), " ".join(sorted(i for i in items if i[:2].isdigit())))
PY
}

# The scheme registration writes the hive at start; let it finish first.
for _ in $(seq 200); do grep -q 'Classes\\\\deck' "$hive" 2>/dev/null && break; sleep 0.05; done

r=$(rpc '{"method":"ShellMenuInstall","args":[["assist","distill"],false]}')
check "install items" "$(field "$r" 'j["result"]["items"]')" "['assist', 'distill']"
check "first install takes no backup" "$(field "$r" 'j["result"]["backupFile"]')" ""
check "hive keys" "$(menu_keys)" "12 01-assist 02-distill"
check "dolphin menu is executable" "$(stat -c %a "$share/kio/servicemenus/kavra-deck.desktop")" 755
check "nautilus entries" "$(ls "$share/nautilus/scripts/Kavra Deck" | sort | tr '\n' '|')" "沉淀这个项目|用 Deck 助手在此工作|"
check "nemo actions" "$(ls "$share/nemo/actions" | tr '\n' ' ')" \
  "kavra-deck-01-assist-background.nemo_action kavra-deck-01-assist.nemo_action kavra-deck-02-distill-background.nemo_action kavra-deck-02-distill.nemo_action "
r=$(rpc '{"method":"ShellMenuStatus","args":[]}')
check "status installed" "$(field "$r" 'j["result"]["status"]["installed"], j["result"]["status"]["partial"], j["result"]["supported"]')" "(True, False, True)"
check "status program path" "$(field "$r" 'j["result"]["exePath"] == j["result"]["status"]["installedExe"] != ""')" True
wait_count shellmenu:changed 1
check "install event" "$(count shellmenu:changed)" 1

# A second install backs the first one up.
r=$(rpc '{"method":"ShellMenuInstall","args":[["distill"],false]}')
first_backup=$(field "$r" 'j["result"]["backupFile"]')
check "backup name" "$(grep -cE '^backup-[0-9]{8}-[0-9]{6}\.[0-9]{3}\.json$' <<<"$first_backup")" 1
check "backup is private" "$(stat -c %a "$data/shellmenu/$first_backup")" 600
r=$(rpc '{"method":"ShellMenuBackups","args":[]}')
check "backup reason" "$(field "$r" '[(b["reason"], b["items"]) for b in j["result"]]')" "[('before-install', ['assist', 'distill'])]"
check "smaller menu, fewer files" "$(ls "$share/nautilus/scripts/Kavra Deck" | tr '\n' '|')" "沉淀这个项目|"

# A change while another runs is refused: the first is held inside its
# first read of the hive (a FIFO in its place, its writer waiting for a word)
# until the second has answered; then the real file goes back and the held
# read gets the hive's content.
cp "$hive" "$tmp/hive.copy"
rm "$hive" && mkfifo -m 600 "$hive"
python3 - "$hive" "$tmp/hive.copy" "$tmp/arrived" "$tmp/release" <<'PY' &
import os, sys, time
fifo, copy, arrived, release = sys.argv[1:]
fd = os.open(fifo, os.O_WRONLY)  # returns once the program opens it to read
open(arrived, "w").close()
for _ in range(2000):
    if os.path.exists(release):
        break
    time.sleep(0.01)
data = open(copy, "rb").read()
os.replace(copy, fifo)  # later reads find the real file
os.write(fd, data)
os.close(fd)
PY
feeder=$!
pids+=($feeder)
# Held on purpose: give it longer than the usual ten seconds.
rpc '{"method":"ShellMenuInstall","args":[["assist"],false]}' --max-time 90 >"$tmp/held.json" &
held=$!
for _ in $(seq 400); do [[ -e "$tmp/arrived" ]] && break; sleep 0.025; done
check "the held install reads the hive" "$([[ -e "$tmp/arrived" ]] && echo yes)" yes
r=$(rpc '{"method":"ShellMenuUninstall","args":[]}')
check "concurrent change refused" "$(field "$r" 'j["error"]')" "busy: 另一项右键菜单操作还没结束,请稍后再试"
touch "$tmp/release"
wait "$feeder"
wait "$held"
check "held install finished" "$(field "$(cat "$tmp/held.json")" 'j["result"]["items"]')" "['assist']"
check "no event for the refused change" "$(wait_count shellmenu:changed 3 && count shellmenu:changed)" 3

# A generated entry, run on a folder while the program runs, opens it there.
mkdir -p "$tmp/proj one/sub&x=1"
folder="$tmp/proj one/sub&x=1"
envs a
"${envcmd[@]}" "$data/shellmenu/01-assist.sh" "$folder"
check "entry script hands over" "$?" 0
wait_count deeplink:open 1
check "open action" "$(field "$(last_data deeplink:open)" 'j["action"]')" assist
# The entry passes "<folder>/."; the link parser cleans it to the folder.
check "open folder" "$(field "$(last_data deeplink:open)" 'j["cwd"]')" "$folder"

# Restore and uninstall, each with its event; uninstall removes the files.
r=$(rpc "{\"method\":\"ShellMenuRestore\",\"args\":[\"$first_backup\"]}")
check "restore items" "$(field "$r" 'j["result"]["items"]')" "['assist', 'distill']"
check "restored keys" "$(menu_keys)" "12 01-assist 02-distill"
r=$(rpc '{"method":"ShellMenuUninstall","args":[]}')
check "uninstall items" "$(field "$r" 'j["result"]["items"]')" "[]"
check "uninstall backup" "$(field "$r" 'j["result"]["backupFile"] != ""')" True
wait_count shellmenu:changed 5
check "restore and uninstall events" "$(count shellmenu:changed)" 5
check "hive keys gone" "$(menu_keys)" "0 "
check "projection gone" "$(ls "$share/kio/servicemenus" "$share/nemo/actions" 2>/dev/null | grep -c kavra-deck; ls -d "$share/nautilus/scripts/Kavra Deck" 2>/dev/null | wc -l)" "0
0"
check "no entry scripts left" "$(ls "$data/shellmenu" | grep -c '\.sh$')" 0

# A backup edited to reach outside the menu keys is refused and not listed.
python3 - "$data/shellmenu/$first_backup" <<'PY'
import json, sys
b = json.load(open(sys.argv[1]))
b["keys"][2]["path"] = "Environment"
json.dump(b, open(sys.argv[1], "w"), indent=2)
PY
r=$(rpc "{\"method\":\"ShellMenuRestore\",\"args\":[\"$first_backup\"]}")
check "edited backup refused" "$(field "$r" 'j["error"].startswith("invalid: 备份里含有越界的键,拒绝还原: out-of-scope:")')" True
r=$(rpc '{"method":"ShellMenuBackups","args":[]}')
check "edited backup not listed" "$(field "$r" "[b['file'] for b in j['result'] if b['file'] == '$first_backup']")" "[]"
check "hive untouched by the refusal" "$(menu_keys)" "0 "
summary
