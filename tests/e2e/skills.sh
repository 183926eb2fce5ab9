#!/usr/bin/env bash
# The skills manager through the web shell on a temporary home: the scan of
# fixture skills and commands against a golden report, a copy planned new,
# same and different with its backup and the restore of it, the zip export,
# and sending items to the Trash of $XDG_DATA_HOME.
set -u
bin=${1:?usage: skills.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"
here=$(cd "$(dirname "$0")" && pwd)

root=$tmp/main
home=$root
proj=$root/work/proj
data=$root/roam/kavra-deck
mkdir -p "$home"
put() { mkdir -p "$(dirname "$1")"; printf '%s' "$2" >"$1"; }
put "$home/.claude/skills/pdf/SKILL.md" $'---\nname: pdf\ndescription: Fill and merge PDF forms\n---\nUse the script.\n'
put "$home/.claude/skills/pdf/scripts/fill.py" $'print("fill")\n'
mkdir -p "$home/.claude/skills/Broken"
put "$home/.claude/skills/wrong/SKILL.md" $'---\nname: Wrong Name\n---\n'
put "$home/.agents/skills/review/SKILL.md" $'---\nname: review\ndescription: Review a change\n---\n'
put "$proj/.gemini/commands/ship.toml" $'description = "Ship it"\nprompt = "Release the build"\n'
put "$proj/.gemini/commands/nested/plan.toml" $'prompt = "  Plan the work  "\n'
put "$proj/.gemini/commands/bad.toml" $'prompt = \n'
put "$proj/.gemini/commands/notes.md" 'not a toml command'

start_gui main || { echo "FAIL: web shell did not start"; cat "$tmp/main.err"; exit 1; }
main_pid=${pids[-1]}

# The report with the temporary root written as $ROOT, each id checked
# against its tool, scope, kind and path, and the times checked then dropped.
normalise() {
  python3 -c '
import hashlib, json, re, sys
root = sys.argv[1]
d = json.load(sys.stdin)
if "error" in d: print(json.dumps(d)); sys.exit()
r = d["result"]
assert re.match(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$", r.pop("scannedAt"))
for it in r["items"] or []:
    key = it["dir"] if it["kind"] == "skill" else it["path"]
    want = hashlib.sha256("\0".join([it["toolId"], it["scope"], it["kind"], key]).encode()).hexdigest()[:16]
    it["id"] = "<id of its tool, scope, kind and path>" if it["id"] == want else "WRONG " + it["id"]
    m = it.pop("modifiedAt")
    it["modified"] = "zero" if m == "0001-01-01T00:00:00Z" else "set"
print(json.dumps(r, indent=2, ensure_ascii=False).replace(root, "$ROOT"))
' "$root"
}

scan=$(rpc '{"method":"SkillsScan","args":[["'"$proj"'", "relative/x"], false]}' | normalise)
if [[ "${UPDATE_GOLDEN:-}" == 1 ]]; then printf '%s\n' "$scan" >"$here/skills/scan_golden.json"; fi
check "scan matches the golden report" "$(diff <(printf '%s\n' "$scan") "$here/skills/scan_golden.json" && echo same)" same

# Copy: new, then same, then different with consent and a backup.
pdf=$home/.claude/skills/pdf
plan=$(rpc '{"method":"SkillsCopyPlan","args":["'"$pdf"'","skill","cursor","user",""]}')
check "plan into Cursor is new" "$(jq -r .result.conflict <<<"$plan")" new
check "plan's destination" "$(jq -r .result.dstPath <<<"$plan")" "$home/.cursor/skills/pdf"
applied=$(rpc '{"method":"SkillsCopyApply","args":['"$(jq -c .result <<<"$plan")"',false]}')
check "copy written" "$(cat "$home/.cursor/skills/pdf/scripts/fill.py")" 'print("fill")'
check "no backup for a new copy" "$(jq -r '.result.backupManifest // "none"' <<<"$applied")" none
check "plan again is same" "$(rpc '{"method":"SkillsCopyPlan","args":["'"$pdf"'","skill","cursor","user",""]}' | jq -r .result.conflict)" same
printf 'edited by hand\n' >"$home/.cursor/skills/pdf/SKILL.md"
plan=$(rpc '{"method":"SkillsCopyPlan","args":["'"$pdf"'","skill","cursor","user",""]}')
check "edited destination is different" "$(jq -r .result.conflict <<<"$plan")" different
check "overwrite needs consent" "$(rpc '{"method":"SkillsCopyApply","args":['"$(jq -c .result <<<"$plan")"',false]}' | jq -r .error)" \
  "conflict: 目标已存在且内容不同,需要显式确认覆盖"
applied=$(rpc '{"method":"SkillsCopyApply","args":['"$(jq -c .result <<<"$plan")"',true]}')
manifest=$(jq -r .result.backupManifest <<<"$applied")
check "backup manifest in skills-backup" "$(grep -cE "^$data/skills-backup/[0-9]{8}-[0-9]{6}\.[0-9]{9}/manifest.json$" <<<"$manifest")" 1
check "manifest names the overwritten folder" "$(jq -r .originalPath "$manifest" 2>/dev/null)" "$home/.cursor/skills/pdf"
check "backup holds the old content" "$(cat "$(dirname "$manifest")/content/pdf/SKILL.md")" "edited by hand"
check "destination now the source" "$(cmp -s "$pdf/SKILL.md" "$home/.cursor/skills/pdf/SKILL.md" && echo equal)" equal

restored=$(rpc '{"method":"SkillsRestore","args":["'"$manifest"'"]}')
check "restore answers the folder" "$(jq -r .result.dstPath <<<"$restored")" "$home/.cursor/skills/pdf"
check "old content back" "$(cat "$home/.cursor/skills/pdf/SKILL.md")" "edited by hand"
again=$(jq -r .result.backupManifest <<<"$restored")
check "restore backed up what it replaced" "$(cmp -s "$pdf/SKILL.md" "$(dirname "$again")/content/pdf/SKILL.md" && echo equal)" equal
check "a manifest outside skills-backup is refused" \
  "$(cp "$manifest" "$tmp/m.json"; rpc '{"method":"SkillsRestore","args":["'"$tmp/m.json"'"]}' | jq -r .error | cut -d: -f1-2)" \
  "invalid: 备份清单路径不合法,已拒绝"
check "a source named .. is refused" "$(rpc '{"method":"SkillsCopyPlan","args":["'"$pdf/.."'","skill","codex","user",""]}' | jq -r .error)" \
  "invalid: 源路径不是一个具体的条目,已拒绝: $pdf/.."

# Export: kind/tool/name/... entries without times, and the manifest.
out=$tmp/exports
zip=$(rpc '{"method":"SkillsExport","args":[[{"path":"'"$pdf"'","kind":"skill","toolId":"claude","scope":"user","name":"pdf"},
  {"path":"'"$proj/.gemini/commands/ship.toml"'","kind":"command","toolId":"gemini","scope":"project","name":"ship"}],"'"$out"'"]}' | jq -r .result)
check "zip in the chosen folder" "$(grep -cE "^$out/deck-skills-[0-9]{8}-[0-9]{6}\.zip$" <<<"$zip")" 1
check "zip entries, deflated, no times, no extra fields" "$(python3 -c '
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
bad = [i.filename for i in z.infolist() if i.date_time != (1980, 0, 0, 0, 0, 0) or i.extra or i.compress_type != 8 or i.external_attr]
m = json.loads(z.read("manifest.json"))
print(sorted(z.namelist()), bad, [e["zipPath"] for e in m["items"]], z.read("skill/claude/pdf/scripts/fill.py").decode().strip())
' "$zip")" "['command/gemini/ship/ship.toml', 'manifest.json', 'skill/claude/pdf/SKILL.md', 'skill/claude/pdf/scripts/fill.py'] [] ['skill/claude/pdf', 'command/gemini/ship'] print(\"fill\")"
check "a kind outside the three is refused" \
  "$(rpc '{"method":"SkillsExport","args":[[{"path":"'"$pdf"'","kind":"../up","toolId":"claude","scope":"user","name":"pdf"}],"'"$out"'"]}' | jq -r .error)" \
  "invalid: 不支持的条目类型: ../up"

# Recycle: into the Trash with its info, a folder over 4,000 files refused, a gone path missing.
mkdir -p "$home/big"
(cd "$home/big" && seq -f 'f%g' 4001 | xargs touch)
recycled=$(rpc '{"method":"SkillsRecycle","args":[["'"$home/.agents/skills/review"'","'"$home/.claude/skills/gone"'","'"$home/big"'"]]}')
check "recycle outcomes" "$(jq -c '[.result[] | [.path, .status, (.err // "")]]' <<<"$recycled")" \
  "[[\"$home/.claude/skills/gone\",\"missing\",\"\"],[\"$home/big\",\"error\",\"too-large: 体积超过安全上限,请用文件管理器手动处理\"],[\"$home/.agents/skills/review\",\"ok\",\"\"]]"
trash=$root/data/Trash
check "item in the Trash" "$(cat "$trash/files/review/SKILL.md" | head -2 | tail -1)" "name: review"
check "its trashinfo" "$(sed -n 2p "$trash/info/review.trashinfo")" "Path=$home/.agents/skills/review"
check "its deletion date" "$(grep -cE '^DeletionDate=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}$' "$trash/info/review.trashinfo")" 1
check "the big folder stays" "$(ls "$home/big" | wc -l)" 4001
check "the scan no longer lists it" "$(rpc '{"method":"SkillsScan","args":[[], false]}' | jq '[.result.items[] | select(.name == "review")] | length')" 0

kill -TERM "$main_pid"
wait_exit "$main_pid"
check "exit after SIGTERM" "$code" 0
summary
