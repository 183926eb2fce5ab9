#!/usr/bin/env bash
# Routines in the real program on a temporary home: the ready-made templates
# and the digest preview over POST /rpc, and what start-up does to a seeded
# deck.db (a run cut off by an exit is closed, a slot missed by more than a
# day is dropped and the routine moved on without a run).
set -u
bin=${1:?usage: routines.sh <kavra-deck binary>}
source "$(dirname "$0")/lib.sh"
envextra=(TZ=UTC)
data=$tmp/rt/roam/kavra-deck

start_gui rt || { echo "FAIL: program did not start"; cat "$tmp/rt.err"; exit 1; }
rpc '{"method":"RoutineTemplates","args":[]}' >"$tmp/templates.json"
check "templates" "$(python3 - "$tmp/templates.json" <<'PY'
import json, sys
rows = json.load(open(sys.argv[1], encoding="utf-8"))["result"]
want = [
    ("repo-checkup", "每日仓库体检", {"kind": "daily", "at": "09:00"}, "assist", True),
    ("dependency-audit", "每周依赖安全审计", {"kind": "weekly", "at": "09:30", "weekdays": [1]}, "assist", True),
    ("todo-triage", "夜间整理待办", {"kind": "daily", "at": "22:00"}, "assist", False),
    ("doc-drift", "文档漂移检查", {"kind": "weekly", "at": "17:00", "weekdays": [5]}, "assist", True),
    ("weekly-digest", "每周用量摘要", {"kind": "weekly", "at": "09:00", "weekdays": [1]}, "digest", True),
    ("daily-digest", "每日用量摘要", {"kind": "daily", "at": "20:00"}, "digest", True),
    ("nightly-distill", "夜间沉淀", {"kind": "daily", "at": "23:30"}, "distill", True),
    ("post-commit-checkup", "提交后体检", {"kind": "event", "event": {"kind": "git_commit", "cooldownMinutes": 60}}, "assist", True),
    ("ci-failure-triage", "CI 失败自动诊断", {"kind": "event", "event": {"kind": "ci_failed", "cooldownMinutes": 60}}, "assist", True),
    ("hook-posttooluse-test", "改完文件自动跑测试", {"kind": "event", "event": {"kind": "cli_hook", "cooldownMinutes": 10, "hookEvent": "PostToolUse", "hookMatcher": "^(Edit|Write)$"}}, "assist", True),
    ("hook-stop-worklog", "完成后整理工作日志", {"kind": "event", "event": {"kind": "cli_hook", "cooldownMinutes": 15, "hookEvent": "Stop"}}, "assist", True),
    ("hook-sessionend-distill", "会话结束自动沉淀", {"kind": "event", "event": {"kind": "cli_hook", "cooldownMinutes": 60, "hookEvent": "SessionEnd"}}, "distill", True),
]
bad = []
if len(rows) != 12: bad.append("count %d" % len(rows))
for row, (id_, name, sched, kind, notify) in zip(rows, want):
    got = (row["id"], row["name"], row["schedule"], row["action"]["kind"], row["notify"])
    if got != (id_, name, sched, kind, notify): bad.append(repr(got))
    if kind == "assist" and not row["action"].get("prompt"): bad.append(id_ + " has no prompt")
    if kind != "assist" and "prompt" in row["action"]: bad.append(id_ + " has a prompt")
r = {row["id"]: row for row in rows}
if r["repo-checkup"]["action"]["budgetUsd"] != 0.5 or r["hook-stop-worklog"]["action"]["budgetUsd"] != 0.3: bad.append("budgets")
if r["hook-stop-worklog"]["action"]["prompt"] != "仓库 {{cwd}} 里命令行工具刚完成一轮回复({{event}})。请只读地看一眼最近的改动(例如未提交的改动),用简体中文写一行工作日志:做了什么、改了哪些文件,不超过 40 字。不要修改任何文件。": bad.append("worklog prompt")
if r["daily-digest"]["description"] != "每天晚上汇总今天的用量与花费,和昨天对比,不调用模型。": bad.append("digest description")
if not r["repo-checkup"]["action"]["prompt"].startswith("请只读地检查这个仓库,不要修改任何文件、不要执行会产生副作用的命令。依次看:\n1. "): bad.append("checkup prompt")
print("; ".join(bad) or "ok")
PY
)" ok

kill -TERM "${pids[-1]}"
wait_exit "${pids[-1]}"
[[ -f $data/deck.db ]] || { echo "FAIL: no deck.db in $data"; exit 1; }

# A daily routine three days late, and a run the last exit cut off.
late=$(date -u -d '-3 days' +%Y-%m-%dT09:00:00Z)
sqlite3 "$data/deck.db" <<SQL
INSERT INTO routines (id, name, enabled, schedule, action, notify, next_run_at, created_at, updated_at)
VALUES ('late', 'late', 1, '{"kind":"daily","at":"09:00"}', '{"kind":"digest","digestDays":1}', 1,
        '$late', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');
INSERT INTO routine_runs (id, routine_id, trigger, status, started_at)
VALUES ('cut', 'late', 'schedule', 'running', '$late');
SQL

# Gateway usage: two requests today, one three days ago, two in the week before.
mkdir -p "$data/metering"
day() { date -u -d "$1" +%F; }
record() {  # record <id> <date> <tokensIn> <tokensOut> <cachedHit>
  printf '{"id":"%s","appId":"e2e","model":"e2e-unpriced-model","tokensIn":%d,"tokensOut":%d,"latencyMs":5,"cachedHit":%s,"statusCode":200,"timestamp":"%sT00:00:01Z","cacheCreateTokens":0,"cacheReadTokens":0}' "$1" "$3" "$4" "$5" "$2"
}
# The model is unlisted, so it costs the fallback price (3 USD a million tokens in, 15 out).
echo "[$(record a "$(day today)" 1000000 0 true),$(record b "$(day today)" 500000 100000 false)]" >"$data/metering/$(day today).json"
echo "[$(record c "$(day '-3 days')" 0 200000 false)]" >"$data/metering/$(day '-3 days').json"
echo "[$(record d "$(day '-8 days')" 1000000 0 false)]" >"$data/metering/$(day '-8 days').json"
echo "[$(record e "$(day '-9 days')" 0 0 false)]" >"$data/metering/$(day '-9 days').json"
echo "[$(record f "$(day '-14 days')" 1000000 0 false)]" >"$data/metering/$(day '-14 days').json"

start_gui rt || { echo "FAIL: program did not restart"; cat "$tmp/rt.err"; exit 1; }
q() { sqlite3 "$data/deck.db" "$1"; }
for _ in $(seq 100); do
  [[ $(q "SELECT status FROM routine_runs WHERE id='cut'") == failed ]] && break
  sleep 0.05
done
check "cut-off run" "$(q "SELECT status || '|' || error || '|' || (finished_at != '') FROM routine_runs WHERE id='cut'")" \
  "failed|应用在运行途中退出|1"
check "late slot dropped without a run" "$(q "SELECT COUNT(*) FROM routine_runs WHERE routine_id='late'")" 1
next=$(q "SELECT next_run_at FROM routines WHERE id='late'")
now=$(date -u +%Y-%m-%dT%H:%M:%SZ)
check "next run moved past now" "$([[ $next > $now && $next == *T09:00:00Z ]] && echo yes || echo "$next")" yes

rpc '{"method":"RoutinePreviewDigest","args":[7]}' >"$tmp/digest.json"
want_title="近一周用量摘要($(date -u +%m-%d))"
want_body="请求 3 次(↑ 50%),花费 \$9.00(↑ 200%)。
输入 1.5M tokens,输出 300.0k tokens,缓存命中 1 次。
用得最多:e2e-unpriced-model 3 次 \$9.00。
最忙的一天是 $(day today):2 次,\$6.00(占 67%)。"
check "digest title" "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["result"]["title"])' "$tmp/digest.json")" "$want_title"
check "digest body" "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["result"]["body"])' "$tmp/digest.json")" "$want_body"
check "digest calls" "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["result"]["calls"])' "$tmp/digest.json")" 3
summary
